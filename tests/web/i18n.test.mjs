// The message script in a context of its own with the engine's Intl: tag
// matching, the message reader's faults, rendering, formatting (with the time
// zone of child processes set west and east of Greenwich), catalogues and
// the document's language and direction.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { execFileSync } from "node:child_process";
import { BREAKABLE, ROOT, loadI18n } from "./check_bundles.mjs";

const SCRIPT = path.join(ROOT, "app/web/i18n.js");
const I18N = loadI18n(SCRIPT);
const EN = JSON.parse(fs.readFileSync(path.join(ROOT, "app/web/locales/en.json"), "utf8"));

// A catalogue over one message under the key "m".
const one = (text, code = "en") => I18N.create(code, { m: text }, {});

test("language tags match the registry or nothing", () => {
  const cases = [
    ["en", "en"], [" EN ", "en"], ["EN_us", "en"], ["en-US", "en"], ["pt-PT", "pt-BR"], ["pt_br", "pt-BR"],
    ["pt", "pt-BR"], ["zh-TW", "zh-CN"], ["zh-Hant-TW", "zh-CN"], ["ar-EG", "ar"], ["de-DE", "de"], ["fr-CA", "fr"],
    ["e", null], ["english", null], ["xx", null], ["", null], ["en-", null], ["de_DE.UTF-8", null], ["1de", null],
    ["en-x-abcdefghi", null], [null, null], [undefined, null], [42, null],
  ];
  for (const [tag, want] of cases) assert.equal(I18N.match(tag), want, String(tag));
  // A list: the first usable entry wins; unusable ones are skipped.
  assert.equal(I18N.match(["english", "xx", "ja-JP", "de"]), "ja");
  assert.equal(I18N.match([]), null);
  assert.equal(I18N.resolve("xx"), "en");
  assert.equal(I18N.resolve("ko_KR"), "ko");
  assert.equal(I18N.info("ja").name, "日本語");
  assert.equal(I18N.info("nope").code, "en");
});

test("the registry: twelve languages, English first, only Arabic right to left", () => {
  assert.equal(I18N.LOCALES.length, 12);
  assert.equal(I18N.DEFAULT, "en");
  assert.equal(I18N.LOCALES[0].code, "en");
  assert.deepEqual([...I18N.LOCALES.filter((l) => l.dir === "rtl").map((l) => l.code)], ["ar"]);
  assert.deepEqual([...I18N.TAGS], ["b", "link"]);
});

test("the registry and quor-app's locale table list the same codes in the same order, each with both bundles", () => {
  const header = fs.readFileSync(path.join(ROOT, "app/i18n.h"), "utf8");
  const table = header.match(/LOCALE_TABLE\s*=\s*\{([^}]*)\}/);
  assert.ok(table, "LOCALE_TABLE in app/i18n.h");
  const native = [...table[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual([...I18N.LOCALES.map((l) => l.code)], native);
  for (const code of native) {
    assert.ok(fs.existsSync(path.join(ROOT, "app/web/locales", code + ".json")), "window bundle " + code);
    assert.ok(fs.existsSync(path.join(ROOT, "app/i18n", code + ".json")), "native bundle " + code);
  }
});

test("flatten gives dotted keys; arrays and other non-objects are leaves", () => {
  const flat = I18N.flatten({ a: { b: "x", c: { d: "y" } }, e: ["p", "q"], f: 3, g: null, __proto__x: "z" });
  assert.deepEqual({ ...flat }, { "a.b": "x", "a.c.d": "y", e: ["p", "q"], f: 3, g: null, __proto__x: "z" });
  assert.equal(Object.getPrototypeOf(flat), null);
  assert.deepEqual({ ...I18N.flatten(null) }, {});
  assert.deepEqual({ ...I18N.flatten(["a"]) }, {});
  // A key named like one of Object's own members is an ordinary key.
  assert.equal(I18N.create("en", JSON.parse('{"constructor":"c","__proto__":{"x":"y"}}'), {}).t("__proto__.x"), "y");
});

test("every parse fault is named, with its position and the message", () => {
  const cases = [
    ["{}", "expected a name", 1],
    ["{n, }", "expected a name", 4],
    ["{a b}", "expected , or }", 3],
    ["{a, number, percent x}", "expected }", 20],
    ["{d, date, short}", "expected }", 8],
    ["{n, plural one {x}}", "expected ,", 11],
    ["{n, plural, one x}", "expected {", 16],
    ["{a, money}", "unknown type money", 4],
    ["{a, number, currency}", "unknown number style currency", 12],
    ["{n, plural, =x {a} other {b}}", "bad exact value", 12],
    ["{n, plural, =1.5 {a} other {b}}", "bad exact value", 12],
    ["{n, plural, one {a} one {b} other {c}}", "duplicate option one", 20],
    ["{n, plural, one {a}}", "plural without other", 20],
    ["{k, select, a {x}}", "select without other", 18],
    ["a}", "unexpected }", 1],
    ["<b>x</link>", "unexpected </link>", 4],
    ["</b>", "unexpected </b>", 0],
    ["<b>{n, plural, other {x</b>}}</b>", "unexpected </b>", 23],
    ["{n, plural, one {# day} other {# days", "missing }", 37],
    ["{n, plural, other {x}", "missing }", 21],
    ["<b>x", "missing </b>", 4],
    ["{k, select, other {<link>x}}", "missing </link>", 26],
    ["'{abc", "unterminated quote", 0],
  ];
  for (const [message, reason, position] of cases) {
    assert.throws(() => I18N.parse(message), (e) => {
      assert.equal(e.name, "SyntaxError", message);
      assert.equal(e.reason, reason, message);
      assert.equal(e.position, position, message);
      assert.ok(e.message.includes(reason) && e.message.includes(String(position)) && e.message.includes(JSON.stringify(message)), e.message);
      return true;
    });
  }
});

test("messages render values, plurals, selects and quotes", () => {
  const P = "{n, plural, =0 {none} =1 {just one} one {# item} other {# items}}";
  const cases = [
    // An exact option wins over the category; # is the locale number.
    [P, { n: 0 }, "none"],
    [P, { n: 1 }, "just one"],
    [P, { n: 1234 }, "1,234 items"],
    ["{n, plural, one {# item} other {# items}}", { n: 1 }, "1 item"],
    ["{n, plural, one {# item} other {# items}}", { n: "1" }, "1 item"],
    // Not a number: other, and # shows the dash.
    ["{n, plural, one {# item} other {# items}}", {}, "— items"],
    ["{n, plural, one {# item} other {# items}}", { n: null }, "— items"],
    ["{n, plural, one {# item} other {# items}}", { n: "" }, "— items"],
    // A select falls back to other; inside a plural, # keeps the plural's number.
    ["{k, select, a {A} other {O}}", { k: "a" }, "A"],
    ["{k, select, a {A} other {O}}", { k: "zz" }, "O"],
    ["{k, select, a {A} other {O}}", { k: null }, "O"],
    ["{k, select, a {A} other {O}}", {}, "O"],
    ["{k, select, toString {T} other {O}}", { k: "constructor" }, "O"],
    ["{n, plural, other {{k, select, a {# a} other {# o}}}}", { n: 3, k: "a" }, "3 a"],
    // Missing values show their name, null the dash.
    ["Hello {name}", {}, "Hello {name}"],
    ["Hello {name}", undefined, "Hello {name}"],
    ["Hello {name}", { name: null }, "Hello —"],
    ["{x, number}", {}, "{x}"],
    ["{x, number}", { x: null }, "—"],
    ["{x, number}", { x: "abc" }, "—"],
    ["{x, number, integer}", { x: 2.7 }, "3"],
    ["{x, number, percent}", { x: 0.355 }, "36%"],
    ["{x}", { x: 0 }, "0"],
    // Quotes.
    ["it''s", {}, "it's"],
    ["it's {x}", { x: 1 }, "it's 1"],
    ["'{'", {}, "{"],
    ["'{name}' stays", {}, "{name} stays"],
    ["a '}' b", {}, "a } b"],
    ["'{it''s}'", {}, "{it's}"],
    ["'<b>'x'</b>'", {}, "<b>x</b>"],
    ["{n, plural, other {'#' is #}}", { n: 5 }, "# is 5"],
    ["'#' outside", {}, "'#' outside"],
    ["# outside", {}, "# outside"],
    // A less-than sign that opens no reviewed tag is text.
    ["a < b <i>c</i>", {}, "a < b <i>c</i>"],
    ["x <b>bold</b> <link>go</link>", {}, "x bold go"],
  ];
  for (const [message, values, want] of cases) assert.equal(one(message).t("m", values), want, message);
});

test("plurals take the language's own categories", () => {
  const ar = "{n, plural, zero {z} one {o} two {t} few {f} many {m} other {x}}";
  assert.deepEqual([0, 1, 2, 3, 11, 100].map((n) => one(ar, "ar").t("m", { n })), ["z", "o", "t", "f", "m", "x"]);
  // A category the text lacks falls back to other.
  assert.equal(one("{n, plural, one {o} other {x}}", "ar").t("m", { n: 3 }), "x");
  assert.equal(one("{n, plural, one {o} other {x}}", "ja").t("m", { n: 1 }), "x");
  assert.equal(one("{n, plural, one {o} other {x}}", "fr").t("m", { n: 0 }), "o");
});

test("rich mode escapes text and values and hands the tags to the caller", () => {
  const c = one("<b>{amount}</b> & <link>web {x}</link> 'quoted'");
  const tags = { b: (s) => "<strong>" + s + "</strong>", link: (s) => '<button data-link="dashboard">' + s + "</button>" };
  assert.equal(c.rich("m", { amount: "<img>", x: '"q"' }, tags),
    '<strong>&lt;img&gt;</strong> &amp; <button data-link="dashboard">web &quot;q&quot;</button> &#39;quoted&#39;');
  assert.equal(c.rich("m", { amount: 1, x: 2 }), "1 &amp; web 2 &#39;quoted&#39;");
  assert.equal(c.t("m", { amount: "<img>", x: 2 }), "<img> & web 2 'quoted'");
  assert.equal(c.rich("m", {}, {}), "{amount} &amp; web {x} &#39;quoted&#39;");
  assert.equal(one("x").rich("<nokey>"), "&lt;nokey&gt;");
});

test("a catalogue falls back to English, then to the key", () => {
  const en = { a: { ok: "English {x}", broken: "English broken", empty: "English empty", only: "English only" } };
  const de = { a: { ok: "Deutsch {x}", broken: "{n, plural, one {# Tag", empty: "" }, extra: "nur hier" };
  const c = I18N.create("de-AT", de, en);
  assert.equal(c.locale, "de");
  assert.equal(c.t("a.ok", { x: 1 }), "Deutsch 1");
  assert.equal(c.t("a.broken"), "English broken");
  assert.equal(c.t("a.empty"), "English empty");
  assert.equal(c.t("a.only"), "English only");
  assert.equal(c.t("nowhere.at.all"), "nowhere.at.all");
  assert.equal(c.has("a.only"), true);
  assert.equal(c.has("nowhere"), false);
  assert.equal(I18N.create("de", { a: { x: "{" } }, { a: { x: "{" } }).t("a.x"), "a.x");
  assert.equal(I18N.create("xx", {}, {}).locale, "en");
});

test("formatters: numbers, percent (Turkish puts the sign first), dates, lists, weekdays", () => {
  const en = I18N.create("en", {}, {}).fmt;
  const tr = I18N.create("tr", {}, {}).fmt;
  const de = I18N.create("de", {}, {}).fmt;
  assert.equal(en.number(1234.5), "1,234.5");
  assert.equal(de.number("1234.5"), new Intl.NumberFormat("de").format(1234.5));
  for (const bad of [undefined, null, "", " ", "abc", "1e999", NaN, Infinity, true, {}]) assert.equal(en.number(bad), "—", String(bad));
  assert.equal(tr.percent(0.35), new Intl.NumberFormat("tr", { style: "percent", maximumFractionDigits: 0 }).format(0.35));
  assert.ok(tr.percent(0.35).startsWith("%"), tr.percent(0.35));
  assert.equal(one("{r, number, percent}", "tr").t("m", { r: 0.35 }), tr.percent(0.35));
  assert.equal(en.percent(0.35), "35%");
  assert.equal(en.list(["a", "b", "c"]), "a, b, and c");
  assert.equal(de.list(["Mo", "So"]), new Intl.ListFormat("de", { type: "conjunction", style: "long" }).format(["Mo", "So"]));
  assert.equal(en.list("x"), "—");
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 7, -1].map((i) => en.weekday(i)), ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Mon", "Sun"]);
  for (const bad of [undefined, null, "", "not a date"]) {
    assert.equal(en.date(bad), "—");
    assert.equal(en.time(bad), "—");
  }
  assert.equal(en.relative(-1, "day"), "yesterday");
});

// Formats in a child process whose time zone is tz.
function inZone(tz) {
  const script = `
    const vm = require("node:vm"), fs = require("node:fs");
    const ctx = vm.createContext({});
    vm.runInContext(fs.readFileSync(${JSON.stringify(SCRIPT)}, "utf8"), ctx);
    const fmt = ctx.I18N.create("en", {}, {}).fmt;
    process.stdout.write(JSON.stringify({
      zone: Intl.DateTimeFormat().resolvedOptions().timeZone,
      day: fmt.date("2026-11-12"),
      firstDay: fmt.date("2027-01-01"),
      weekdays: [0, 1, 2, 3, 4, 5, 6].map((i) => fmt.weekday(i)),
      instant: fmt.date("2026-11-12T03:00:00Z"),
      ms: fmt.date(Date.UTC(2026, 10, 12, 23, 0)),
      time: fmt.time(Date.UTC(2026, 10, 12, 23, 5)),
    }));`;
  return JSON.parse(execFileSync(process.execPath, ["-e", script], { env: { ...process.env, TZ: tz }, encoding: "utf8" }));
}

test("day-only dates and weekday names do not move with the time zone; instants are local", () => {
  const west = inZone("America/Los_Angeles");
  const east = inZone("Asia/Tokyo");
  assert.equal(west.zone, "America/Los_Angeles");
  assert.equal(east.zone, "Asia/Tokyo");
  for (const r of [west, east]) {
    assert.equal(r.day, "Nov 12, 2026");
    assert.equal(r.firstDay, "Jan 1, 2027");
    assert.deepEqual(r.weekdays, ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]);
  }
  // 03:00 UTC is the evening before in Los Angeles; 23:00 UTC the next morning in Tokyo.
  assert.equal(west.instant, "Nov 11, 2026");
  assert.equal(east.instant, "Nov 12, 2026");
  assert.equal(west.ms, "Nov 12, 2026");
  assert.equal(east.ms, "Nov 13, 2026");
  const at = (timeZone) => new Intl.DateTimeFormat("en", { hour: "2-digit", minute: "2-digit", timeZone }).format(Date.UTC(2026, 10, 12, 23, 5));
  assert.equal(west.time, at("America/Los_Angeles"));
  assert.equal(east.time, at("Asia/Tokyo"));
  assert.match(west.time, /^03:05/);
});

test("formatters are made once per kind, locale and options", () => {
  const made = {};
  const counted = (name) => new Proxy(Intl[name], {
    construct(target, args) { made[name] = (made[name] || 0) + 1; return new target(...args); },
  });
  const context = vm.createContext({
    Intl: { NumberFormat: counted("NumberFormat"), DateTimeFormat: counted("DateTimeFormat"), PluralRules: counted("PluralRules"),
      ListFormat: counted("ListFormat"), RelativeTimeFormat: counted("RelativeTimeFormat") },
  });
  vm.runInContext(fs.readFileSync(SCRIPT, "utf8"), context);
  const I = context.I18N;
  for (let round = 0; round < 3; round++) {
    const c = I.create("fr", { m: "{n, plural, one {# jour} other {# jours}} {r, number, percent} {d, date}" }, {});
    c.t("m", { n: 2, r: 0.5, d: "2026-11-12" });
    c.fmt.weekday(round);
    c.fmt.list(["a", "b"]);
    c.fmt.time(0);
  }
  // number (#) and number (percent); plural; date (UTC day), weekday, time; list.
  assert.deepEqual({ ...made }, { NumberFormat: 2, PluralRules: 1, DateTimeFormat: 3, ListFormat: 1 });
});

test("use sets the document's language and direction; the globals follow the active catalogue", () => {
  const attributes = {};
  const context = vm.createContext({ document: { documentElement: { setAttribute: (k, v) => { attributes[k] = v; } } } });
  vm.runInContext(fs.readFileSync(SCRIPT, "utf8"), context);
  const I = context.I18N;
  assert.equal(I.locale(), "en");
  assert.equal(I.t("nav.home"), "nav.home");  // English with no messages until the first use
  assert.equal(I.use("ar", {}, EN), "ar");
  assert.deepEqual(attributes, { lang: "ar", dir: "rtl" });
  assert.equal(I.dir(), "rtl");
  assert.equal(I.t("nav.home"), "Home");
  assert.equal(I.fmt.number(1234.5), new Intl.NumberFormat("ar").format(1234.5));
  assert.equal(I.use("pt-PT", { nav: { home: "Início" } }, EN), "pt-BR");
  assert.deepEqual(attributes, { lang: "pt-BR", dir: "ltr" });
  assert.equal(I.t("nav.home"), "Início");
  assert.equal(I.rich("earnings.footer", { amount: "$1.00", date: "x" }, { b: (s) => "[" + s + "]" }),
    "Verified this week: [$1.00]. As of x. Detailed history is on the web dashboard.");
});

test("applyDom sets texts and the four allowed attributes, never markup", () => {
  const element = (attrs) => ({
    attrs: { ...attrs }, textContent: "English",
    getAttribute(k) { return this.attrs[k] ?? null; },
    setAttribute(k, v) { this.attrs[k] = v; },
  });
  const text = element({ "data-i18n": "nav.home" });
  const attr = element({ "data-i18n-attr": " title : shell.themeToggleTitle ;aria-label:shell.themeToggle; onclick:nav.home; href:nav.home;bad" });
  const markup = element({ "data-i18n": "m" });
  const root = {
    querySelectorAll: (sel) => sel === "[data-i18n]" ? [text, markup] : sel === "[data-i18n-attr]" ? [attr] : [],
    matches: () => false,
  };
  const context = vm.createContext({ document: root });
  vm.runInContext(fs.readFileSync(SCRIPT, "utf8"), context);
  context.I18N.use("en", { ...EN, m: "<b>x</b> <img src=x>" }, EN);
  context.I18N.applyDom();
  assert.equal(text.textContent, "Home");
  assert.equal(markup.textContent, "x <img src=x>");
  assert.deepEqual(attr.attrs, {
    "data-i18n-attr": attr.attrs["data-i18n-attr"],
    title: "Switch between light and dark",
    "aria-label": "Switch theme",
  });
});

test("every bundle renders every key, plain and rich, without leaving a value's name behind", () => {
  const contract = JSON.parse(fs.readFileSync(path.join(ROOT, "tests/web/message_contract.json"), "utf8")).messages;
  const sample = { text: "x", number: 2, "number:percent": 0.5, plural: 2, select: "other", date: "2026-11-12", time: 0 };
  const tags = { b: (s) => "<strong>" + s + "</strong>", link: (s) => "<button>" + s + "</button>" };
  for (const { code } of I18N.LOCALES) {
    const bundle = JSON.parse(fs.readFileSync(path.join(ROOT, "app/web/locales", code + ".json"), "utf8"));
    const c = I18N.create(code, bundle, EN);
    for (const key of Object.keys(I18N.flatten(EN))) {
      const values = {};
      for (const [name, type] of Object.entries(contract[key]?.values || {})) values[name] = sample[type.split("|")[0]];
      assert.ok(c.has(key), `${code} ${key}`);
      const plain = c.t(key, values);
      const rich = c.rich(key, values, tags);
      assert.doesNotMatch(plain, /\{[A-Za-z0-9_]+\}/, `${code} ${key}`);
      assert.doesNotMatch(rich.replace(/<\/?(strong|button)>/g, ""), /[<>]/, `${code} ${key}`);
      if (code === "en") assert.doesNotMatch(plain, /Windows/, key);  // a Linux desktop app names no other system
    }
  }
});

test("a Japanese date ending in 日 runs straight on into the word after it", () => {
  const contract = JSON.parse(fs.readFileSync(path.join(ROOT, "tests/web/message_contract.json"), "utf8")).messages;
  const bundle = JSON.parse(fs.readFileSync(path.join(ROOT, "app/web/locales/ja.json"), "utf8"));
  const c = I18N.create("ja", bundle, EN);
  const date = c.fmt.date("2026-11-12");
  assert.equal(date, "2026年11月12日");
  const keys = Object.keys(contract).filter((key) => contract[key].values && contract[key].values.date);
  assert.ok(keys.length >= 5, keys.join(", "));
  // a space there, breakable or not, would stand where Japanese has none
  const spaced = keys.map((key) => c.t(key, { date, days: 3, amount: "$1.00", model: "m", backend: "b" }))
    .filter((text) => /\s/u.test(text.split(date)[1]?.charAt(0) ?? ""));
  assert.deepEqual(spaced, []);
});

test("Japanese, Chinese and Korean texts, with the values the page puts in, read as the languages write them", () => {
  // each text with values made as the page makes them: a clock offset, the
  // unnamed device, a day, a round count, a setup step, the language's own
  // name
  const cases = [
    ["clock.behind", (c) => ({ offset: c.t("clock.minutes", { count: 5 }) })],
    ["clock.ahead", (c) => ({ offset: c.t("clock.seconds", { count: 40 }) })],
    ["onboarding.device.replace.item", (c) => ({ name: c.t("onboarding.device.replace.unnamed") })],
    ["estimate.bonusHintEnds", (c) => ({ date: c.fmt.date("2026-12-16") })],
    ["payout.resumes", (c) => ({ date: c.fmt.date("2026-12-16") })],
    ["reliability.since", (c) => ({ date: c.fmt.date("2026-12-16") })],
    ["bench.progress", () => ({ ratio: 0.5, rounds: 3 })],
    ["onboarding.step", () => ({ current: 2, total: 4 })],
    ["onboarding.stepPermission", () => ({ current: 3, total: 4 })],
    ["onboarding.progress", () => ({ current: 1, total: 4 })],
    ["settings.language.changed", (c) => ({ name: I18N.info(c.locale).name })],
    ["hero.signedOut.authFailed", () => ({})],
    ["onboarding.device.errors.keyChanged", () => ({})],
    ["loading.starting", () => ({})],
  ];
  const cjk = "[\\p{sc=Han}\\p{sc=Hiragana}\\p{sc=Katakana}\\u30fc]";
  const spaced = new RegExp(cjk + "\\s+" + cjk, "u");
  const counted = new RegExp("\\p{Nd}" + BREAKABLE + cjk, "u");
  const faults = [
    ["a space between two Chinese or Japanese characters", (text) => spaced.test(text)],
    ["a breakable space before a counter", (text) => counted.test(text)],
    // "다시 로그인하여 기기를 다시 등록하세요", "请重新登录以重新注册"
    ["\"again\" twice in one sentence", (text) => text.split(/[.。!！?？]/u)
      .some((sentence) => (sentence.match(/다시|重新/gu) || []).length > 1)],
    // "{name}(으)로": a screen reader reads the brackets out
    ["Korean particles to choose from in brackets", (text) => /\(\p{sc=Hangul}+\)/u.test(text)],
    ["the product name as a Korean verb's object without its particle", (text) => /Brelo Compute \p{sc=Hangul}+하/u.test(text)],
  ];
  const found = [];
  for (const code of ["ja", "zh-CN", "ko"]) {
    const bundle = JSON.parse(fs.readFileSync(path.join(ROOT, "app/web/locales", code + ".json"), "utf8"));
    const c = I18N.create(code, bundle, EN);
    for (const [key, values] of cases) {
      const text = c.t(key, values(c));
      for (const [what, seen] of faults) if (seen(text, code)) found.push(`${code} ${key}, ${what}: ${text}`);
    }
  }
  assert.deepEqual(found, []);
});
