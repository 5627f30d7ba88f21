// The bundle checker: the shipped bundles pass, and each kind of fault in a
// bundle is found and named with its language and key.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync, spawnSync } from "node:child_process";
import { ROOT, breakableSpaces, checkBundles, loadI18n, readContract, readKeys } from "./check_bundles.mjs";

const CHECKER = path.join(ROOT, "tests/web/check_bundles.mjs");
const I18N = loadI18n();
const KEYS = readKeys();
const CONTRACT = readContract();
const EN = JSON.parse(fs.readFileSync(path.join(ROOT, "app/web/locales/en.json"), "utf8"));
const copy = (o) => JSON.parse(JSON.stringify(o));

// Sets (or, with undefined, deletes) the text at a dotted key.
function put(bundle, key, text) {
  const parts = key.split(".");
  let node = bundle;
  for (const p of parts.slice(0, -1)) node = node[p] = node[p] || {};
  if (text === undefined) delete node[parts.at(-1)];
  else node[parts.at(-1)] = text;
  return bundle;
}

const check = (bundles, allowUntranslated = true, contract = CONTRACT) =>
  checkBundles({ bundles, keys: KEYS, contract, I18N, allowUntranslated });

test("the key list holds 432 distinct keys, none inside another", () => {
  assert.equal(KEYS.length, 432);
  assert.equal(new Set(KEYS).size, 432);
  for (const key of KEYS) assert.ok(!KEYS.some((other) => other.startsWith(key + ".")), key);
});

test("the shipped bundles pass, untranslated texts allowed", () => {
  const out = execFileSync(process.execPath, [CHECKER, "--allow-untranslated"], { encoding: "utf8" });
  assert.match(out, /12 bundle\(s\)/);
});

test("each fault is found and named", () => {
  const cases = [
    ["missing key", "de", (b) => put(b, "hero.down.title", undefined), "de hero.down.title: missing key"],
    ["extra key", "de", (b) => put(b, "hero.down.extra", "Mehr"), "de hero.down.extra: extra key"],
    ["parse error", "de", (b) => put(b, "hero.offline.subRetry", "Neuer Versuch in {seconds, plural, one {# Sekunde"),
      "de hero.offline.subRetry: does not parse: missing }"],
    ["empty text", "de", (b) => put(b, "nav.home", ""), "de nav.home: not a non-empty text"],
    ["not a text", "de", (b) => put(b, "nav.home", ["Start"]), "de nav.home: not a non-empty text"],
    ["placeholder renamed", "de", (b) => put(b, "hero.earning.subModel", "Ein {modell}-Auftrag läuft in der Sandbox."),
      "de hero.earning.subModel: placeholders"],
    ["placeholder type changed", "de", (b) => put(b, "hw.gigabytes", "{value}\u00a0GB"), "de hw.gigabytes: placeholders"],
    ["wrong plural categories", "fr", (b) => put(b, "clock.seconds", "{count, plural, one {#\u00a0seconde} other {#\u00a0secondes}}"),
      "fr clock.seconds: plural count has one,other; fr needs many,one,other"],
    ["plural category missing in Arabic", "ar", (b) => put(b, "clock.seconds", "{count, plural, one {ثانية} other {#\u00a0ثانية}}"),
      "ar clock.seconds: plural count has one,other; ar needs few,many,one,other,two,zero"],
    ["foreign tag", "de", (b) => put(b, "earnings.footer", "Diese Woche: <b>{amount}</b>. Stand {date}. <i>Mehr</i> im <link>Web</link>."),
      "de earnings.footer: markup other than <b> and <link>"],
    ["tag dropped", "de", (b) => put(b, "home.today.noLimit", "Kein Tageslimit."), "de home.today.noLimit: tags none, English link"],
    ["select option renamed", "de", (b) => put(b, "device.state",
      "{connection, select, online {Online} other {Offline}}{activity, select, idle {, frei} working {, arbeitet} pausiert {, pausiert} other {}}{pausedBy, select, user {. Von dir pausiert.} mardo {. Von Brelo Compute pausiert.} other {}}"),
      "de device.state: select options differ from English"],
    ["product name translated", "de", (b) => put(b, "loading.starting", "Brelo Rechnen startet…"),
      "de loading.starting: \"Brelo Compute\" must stay as in English"],
    ["unit cut off from its number", "de", (b) => put(b, "hero.waiting.thermal.sub", "Pausiert, bis die Temperatur unter dein Limit von {limit, number} °C fällt."),
      "de hero.waiting.thermal.sub: breakable space in \"{limit, number} °C\""],
    ["percent sign cut off", "de", (b) => put(b, "reliability.bonus", "+{pct} % auf geprüfte Arbeit"), "de reliability.bonus: breakable space in \"{pct} %\""],
    ["French colon cut off", "fr", (b) => put(b, "home.mode", "Mode : {mode}"), "fr home.mode: breakable space in \"e :\""],
    ["English off its contract", "en", (b) => put(b, "toast.saveFailed", "Could not save: {reason}"), "en toast.saveFailed: values"],
    ["not a registry language", "xx", () => copy(EN), "xx: not a language of the registry"],
  ];
  for (const [name, code, fault, want] of cases) {
    const bundles = { en: copy(EN), [code]: fault(copy(EN)) };
    if (code === "en") delete bundles.de;
    const problems = check(bundles);
    assert.equal(problems.length, 1, `${name}: ${problems.join("\n")}`);
    assert.ok(problems[0].startsWith(want), `${name}: ${problems[0]}`);
  }
});

test("a number keeps its unit, and French its marks, on one line", () => {
  const NB = CONTRACT.noBreakSpaces;
  const cases = [
    // code, text, the places found
    ["fr", "Mettre en pause 1 heure", ["1 heure"]],
    ["fr", "Mettre en pause 1\u00a0heure", []],
    ["fr", "{count, plural, one {# minute} many {# minutes} other {# minutes}}", ["# minute", "# minutes", "# minutes"]],
    ["fr", "{h}\u202fh {m} min", ["{m} min"]],
    ["fr", "Étape {current, number} sur {total, number} · TPM 2.0", []],        // no unit after the numbers
    ["fr", "Une tâche {model} s’exécute", []],                                  // an elided word is no unit
    ["fr", "Hypothèse\u00a0: «\u00a0Lancer\u00a0»\u202f; prêt\u202f?", []],
    ["fr", "Hypothèse : « Lancer » ; prêt ?", ["e :", "» ;", "t ?", "r »", "« L"]],
    ["de", "Limit von {limit, number} °C und {hours, number} Std./Tag", ["{limit, number} °C", "{hours, number} Std."]],
    ["de", "Nach 10 Minutenpausen", []],                                        // a longer word, not the unit
    ["de", "Schritt 1 von 3", []],
    ["ja", "{minutes, plural, other {# 分間}}離席すると", ["# 分間"]],             // no word end needed in Japanese
    ["en", "{value, number} GB", []],                                          // English has no such rule
  ];
  for (const [code, text, want] of cases) assert.deepEqual(breakableSpaces(text, NB[code]), want, `${code}: ${text}`);
  // A text left in English keeps its spaces; once translated it must not.
  const fr = put(copy(EN), "toast.pausedHour", "Paused for 1 hour");
  assert.deepEqual(check({ en: EN, fr }), []);
  put(fr, "toast.pausedHour", "En pause pendant 1 heure");
  assert.deepEqual(check({ en: EN, fr }), ["fr toast.pausedHour: breakable space in \"1 heure\""]);
});

test("strict mode refuses English left in a translation, outside the allow-list", () => {
  // A German bundle translated except one text, and one allowed identical text.
  const de = copy(EN);
  const flat = I18N.flatten(EN);
  for (const key of KEYS) {
    const text = flat[key];
    // A stand-in translation that keeps every placeholder, tag and plural form.
    put(de, key, text.replace(/^/, "·"));
  }
  put(de, "nav.home", "Home");
  put(de, "schedule.window", flat["schedule.window"]);
  // The stand-in keeps English's spaces; the typography has a test of its own.
  const contract = { ...CONTRACT, noBreakSpaces: {} };
  assert.deepEqual(check({ en: EN, de }, false, contract), ["de nav.home: still the English text"]);
  assert.deepEqual(check({ en: EN, de }, true, contract), []);
  // Plural forms are checked in a translated text even with the allowance.
  put(de, "clock.seconds", "{count, plural, other {# Sekunden}}");
  assert.deepEqual(check({ en: EN, de }, true, contract), ["de clock.seconds: plural count has other; de needs one,other"]);
});

test("the command line exits non-zero and names the key", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "bundles-"));
  try {
    fs.writeFileSync(path.join(dir, "en.json"), JSON.stringify(EN));
    fs.writeFileSync(path.join(dir, "ja.json"), JSON.stringify(put(copy(EN), "settings.remove.confirmLabel", "{word} と入力")));
    const ok = spawnSync(process.execPath, [CHECKER, "--dir", dir, "--locales", "ja", "--allow-untranslated"], { encoding: "utf8" });
    assert.equal(ok.status, 0, ok.stderr);
    fs.writeFileSync(path.join(dir, "ja.json"), JSON.stringify(put(copy(EN), "settings.remove.confirmLabel", "{wort} と入力")));
    const bad = spawnSync(process.execPath, [CHECKER, "--dir", dir, "--locales", "ja", "--allow-untranslated"], { encoding: "utf8" });
    assert.equal(bad.status, 1);
    assert.match(bad.stderr, /^ja settings\.remove\.confirmLabel: placeholders/m);
    // Strict mode over untranslated copies fails.
    const strict = spawnSync(process.execPath, [CHECKER, "--dir", dir, "--locales", "ja"], { encoding: "utf8" });
    assert.equal(strict.status, 1);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
