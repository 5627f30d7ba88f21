// The window bundles' checker. Every bundle must hold exactly the window's
// message keys, every text must parse with the message script the window
// ships, English must follow the message contract, and each translation must
// keep English's placeholders (names and types), select options, rich tags and
// the product name, use its own language's plural categories, and contain no
// markup other than the two reviewed tags. A text that fails to parse would
// silently show English in the window, which is why this runs with the tests.
//
//   node tests/web/check_bundles.mjs [--dir DIR] [--locales a,b] [--allow-untranslated]
//
// Strict by default: a translated bundle may not keep English texts outside the
// contract's allow-list. --allow-untranslated accepts texts identical to
// English (the bundles start as copies of English until translated).
//
// Typography, from the contract's noBreakSpaces: in the languages it lists, a
// number and its unit (or percent sign) are never joined by a breakable space,
// nor (French) a word and its colon, semicolon, question or exclamation mark or
// guillemet, so that a line never breaks between them.
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(HERE, "../..");
export const PRODUCT = "Brelo Compute";

// The message script in a context of its own, with the engine's Intl.
export function loadI18n(file = path.join(ROOT, "app/web/i18n.js")) {
  const context = vm.createContext({});
  vm.runInContext(fs.readFileSync(file, "utf8"), context, { filename: file });
  return context.I18N;
}

export function readKeys(file = path.join(HERE, "message_keys.txt")) {
  return fs.readFileSync(file, "utf8").split("\n").map((l) => l.trim()).filter(Boolean);
}

export function readContract(file = path.join(HERE, "message_contract.json")) {
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

// What a message promises its caller: the values it reads with their types,
// the options of each select, the exact (=N) options and categories of each
// plural, and its rich tags with their nesting ("b", "link", "b/link").
export function signature(nodes) {
  const values = {};
  const selects = {};
  const plurals = [];
  const tags = [];
  const addType = (name, type) => {
    const types = new Set((values[name] || "").split("|").filter(Boolean));
    types.add(type);
    values[name] = [...types].sort().join("|");
  };
  const walk = (list, tagPath) => {
    for (const node of list) {
      if (node.type === "arg") addType(node.name, node.format ? node.format + (node.style ? ":" + node.style : "") : "text");
      else if (node.type === "tag") {
        const p = tagPath ? tagPath + "/" + node.name : node.name;
        tags.push(p);
        walk(node.children, p);
      } else if (node.type === "select" || node.type === "plural") {
        addType(node.name, node.type);
        const keys = Object.keys(node.options);
        if (node.type === "select") {
          const all = new Set([...(selects[node.name] || []), ...keys]);
          selects[node.name] = [...all].sort();
        } else {
          plurals.push({ name: node.name, categories: keys.filter((k) => !k.startsWith("=")).sort(),
            exact: keys.filter((k) => k.startsWith("=")).sort() });
        }
        for (const k of keys) walk(node.options[k], tagPath);
      }
    }
  };
  walk(nodes, "");
  tags.sort();
  return { values, selects, plurals, tags };
}

// Spaces a line may break at (the no-break ones, U+00A0, U+2007 and U+202F, are not).
export const BREAKABLE = "[ \\t\\u1680\\u2000-\\u2006\\u2008-\\u200a\\u205f\\u3000]+";
// A number in a message: digits, a plural's #, or an argument ({n}, {n, number, …}).
const NUMBER = "(?:\\p{Nd}|#|\\{\\s*\\w+\\s*(?:,\\s*number\\s*(?:,\\s*\\w+\\s*)?)?\\})";
// Scripts written without spaces between words: a unit there needs no word end after it.
const UNSPACED = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]$/u;
const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");

// The places in a text where a line could break though the language's
// typography forbids it, each as the text around the space. rules is one
// language's entry of the contract's noBreakSpaces ({units, before, after}).
export function breakableSpaces(text, rules) {
  const patterns = [];
  // Longest unit first, so that each number is reported once.
  const units = [...((rules && rules.units) || [])].sort((a, b) => b.length - a.length)
    .map((unit) => escapeRe(unit) + (UNSPACED.test(unit) ? "" : "(?![\\p{L}\\p{M}\\p{N}’'])"));
  if (units.length) patterns.push(NUMBER + BREAKABLE + "(?:" + units.join("|") + ")");
  for (const mark of (rules && rules.before) || []) patterns.push("\\S" + BREAKABLE + escapeRe(mark));
  for (const mark of (rules && rules.after) || []) patterns.push(escapeRe(mark) + BREAKABLE + "\\S");
  return patterns.flatMap((p) => [...text.matchAll(new RegExp(p, "gu"))].map((m) => m[0]));
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const sortedObject = (o) => Object.fromEntries(Object.keys(o || {}).sort().map((k) => [k, o[k]]));
const count = (text, word) => text.split(word).length - 1;
const REVIEWED = /<(?!\/?(?:b|link)>)/;

// The contract's view of one key, in signature form (without plurals).
function contracted(entry) {
  return {
    values: sortedObject(entry && entry.values),
    selects: sortedObject(Object.fromEntries(Object.entries((entry && entry.selects) || {}).map(([k, v]) => [k, [...v].sort()]))),
    tags: [...((entry && entry.tags) || [])].sort(),
  };
}

// Checks the bundles ({code: parsed JSON}); English ("en") is the reference.
// Answers a list of problems, each naming the bundle and the key.
export function checkBundles({ bundles, keys, contract, I18N, allowUntranslated = false }) {
  const problems = [];
  const say = (code, key, what) => problems.push(`${code} ${key}: ${what}`);
  const wanted = new Set(keys);
  const registry = I18N.LOCALES.map((l) => l.code);
  const mayEqual = (code, key) => {
    const allow = contract.mayEqualEnglish || {};
    return (allow["*"] || []).includes(key) || (allow[code] || []).includes(key);
  };

  for (const key of Object.keys(contract.messages || {})) {
    if (!wanted.has(key)) say("contract", key, "not a message key");
  }
  const en = bundles.en ? I18N.flatten(bundles.en) : null;
  if (!en) {
    problems.push("en: the English bundle is missing");
    return problems;
  }

  const parsed = {};
  for (const code of Object.keys(bundles)) {
    if (!registry.includes(code)) { problems.push(`${code}: not a language of the registry`); continue; }
    const flat = I18N.flatten(bundles[code]);
    const rules = new Intl.PluralRules(code).resolvedOptions().pluralCategories.slice().sort();
    for (const key of Object.keys(flat)) {
      if (!wanted.has(key)) say(code, key, "extra key");
    }
    for (const key of keys) {
      if (!(key in flat)) { say(code, key, "missing key"); continue; }
      const text = flat[key];
      if (typeof text !== "string" || text === "") { say(code, key, "not a non-empty text"); continue; }
      let nodes;
      try {
        nodes = I18N.parse(text);
      } catch (e) {
        say(code, key, "does not parse: " + e.message);
        continue;
      }
      if (REVIEWED.test(text)) say(code, key, "markup other than <b> and <link>");
      const sig = signature(nodes);
      parsed[code] = parsed[code] || {};
      parsed[code][key] = sig;
      const english = code === "en" ? null : en[key];
      const untranslated = code !== "en" && text === english;
      if (untranslated && !allowUntranslated && !mayEqual(code, key)) say(code, key, "still the English text");
      // An untranslated copy keeps English's plural forms; the window falls
      // back to "other" for the categories it lacks until it is translated.
      if (!(untranslated && allowUntranslated)) {
        for (const p of sig.plurals) {
          if (!same(p.categories, rules)) say(code, key, `plural ${p.name} has ${p.categories.join(",")}; ${code} needs ${rules.join(",")}`);
        }
      }
      // A text left in English keeps English typography.
      if (!untranslated) {
        for (const where of breakableSpaces(text, (contract.noBreakSpaces || {})[code])) {
          say(code, key, `breakable space in ${JSON.stringify(where)}`);
        }
      }
      if (code !== "en" && typeof english === "string" && count(text, PRODUCT) !== count(english, PRODUCT)) {
        say(code, key, `"${PRODUCT}" must stay as in English`);
      }
    }
  }

  // English against the contract; the translations against English.
  const reference = parsed.en || {};
  for (const key of keys) {
    const sig = reference[key];
    if (!sig) continue;
    const want = contracted((contract.messages || {})[key]);
    const have = { values: sortedObject(sig.values), selects: sortedObject(sig.selects), tags: sig.tags };
    if (!same(have.values, want.values)) say("en", key, `values ${JSON.stringify(have.values)}, contract ${JSON.stringify(want.values)}`);
    if (!same(have.selects, want.selects)) say("en", key, `select options ${JSON.stringify(have.selects)}, contract ${JSON.stringify(want.selects)}`);
    if (!same(have.tags, want.tags)) say("en", key, `tags ${have.tags.join(",")}, contract ${want.tags.join(",")}`);
  }
  for (const code of Object.keys(parsed)) {
    if (code === "en") continue;
    for (const [key, sig] of Object.entries(parsed[code])) {
      const ref = reference[key];
      if (!ref) continue;
      if (!same(sortedObject(sig.values), sortedObject(ref.values))) {
        say(code, key, `placeholders ${JSON.stringify(sortedObject(sig.values))}, English ${JSON.stringify(sortedObject(ref.values))}`);
      }
      if (!same(sortedObject(sig.selects), sortedObject(ref.selects))) say(code, key, "select options differ from English");
      if (!same(sig.tags, ref.tags)) say(code, key, `tags ${sig.tags.join(",") || "none"}, English ${ref.tags.join(",") || "none"}`);
    }
  }
  return problems;
}

export function readBundles(dir, codes) {
  const bundles = {};
  for (const code of codes) {
    const file = path.join(dir, code + ".json");
    if (!fs.existsSync(file)) { bundles[code] = {}; continue; }
    bundles[code] = JSON.parse(fs.readFileSync(file, "utf8"));
  }
  return bundles;
}

function main(argv) {
  let dir = path.join(ROOT, "app/web/locales");
  let only = null;
  let allowUntranslated = false;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--dir") dir = path.resolve(argv[++i]);
    else if (argv[i] === "--locales") only = argv[++i].split(",").map((s) => s.trim()).filter(Boolean);
    else if (argv[i] === "--allow-untranslated") allowUntranslated = true;
    else { console.error("usage: check_bundles.mjs [--dir DIR] [--locales a,b] [--allow-untranslated]"); return 2; }
  }
  const I18N = loadI18n();
  const codes = I18N.LOCALES.map((l) => l.code).filter((c) => c === "en" || !only || only.includes(c));
  let bundles;
  try {
    bundles = readBundles(dir, codes);
  } catch (e) {
    console.error(String(e.message || e));
    return 1;
  }
  const problems = checkBundles({ bundles, keys: readKeys(), contract: readContract(), I18N, allowUntranslated });
  for (const p of problems) console.error(p);
  if (problems.length) {
    console.error(`${problems.length} problem(s) in ${dir}`);
    return 1;
  }
  console.log(`${codes.length} bundle(s) in ${dir}: ${readKeys().length} keys each, all consistent`);
  return 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
