// What a person sees when texts and figures are long, odd or hostile: a word
// of 300 characters wraps where it must instead of scrolling the page
// sideways, while labels and identifiers never break inside a word; names
// from outside cannot reorder the sentence around them; absurd figures show
// "—"; and the small parts (the theme switch, the bonus tile, the legal
// titles) sit where they belong.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

let server;
before(async () => { server = await h.startServer(); });
after(async () => {
  await h.closeBrowser();
  await server.close();
});

const ONBOARDED = { "brelo.onboarded": true };
const RUN = { state: "run" };
const HARDWARE = { os: "linux", arch: "x86_64", cpu: "Ryzen 7 5800X", ram_mb: 32768, gpu: "RTX 3060", vram_mb: 12288 };
const ESTIMATE = {
  low_usd: "9.000000000", high_usd: "24.000000000", period: "month",
  base: { low_usd: "3.500000000", high_usd: "9.000000000" }, multiplier: 3.0, multiplier_end: "2027-03-01T12:00:00Z",
  assumptions: { utilization: 0.35, hours_per_day: 14.0, electricity_usd_per_kwh: 0.15, avg_watts: 180.0, electricity_cost_usd: "4.100000000" },
};
const DEVICE = { device_id: "dev_test_1", name: "Studio-7", status: "active", tier: "established", connection: "online", activity: "idle" };
const CONSENT_VIEW = { kind: "hw_identifiers", version: "2026-11-19.draft-2", text: "Hardware identifiers: board serial, disk serial.",
  text_sha256: "3f1d0c3b9a7e5d2c1b0a99887766554433221100ffeeddccbbaa998877665544", decision: null, refused_message: "refused" };

const snap = (status = {}, rest = {}) => h.snapshot({ status, hardware: HARDWARE, ...rest });
const enrolling = (signin, over = {}) => snap({ connection: "not_enrolled" }, { device_id: null, hw_consent: "accepted", signin, ...over });

async function openStep(p, step, s) {
  await h.setStatus(p, s);
  await p.page.evaluate((name) => goStep(name), step);
  await p.settle();
}

// Runs in the page: the words (runs between spaces) of the elements that
// `selector` finds whose letters stand on more than one line.
function brokenWords(selector) {
  const out = [];
  for (const el of document.querySelectorAll(selector)) {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (const m of n.data.matchAll(/\S+/g)) {
        const tops = new Set();
        for (let i = m.index; i < m.index + m[0].length; i++) {
          const range = document.createRange();
          range.setStart(n, i);
          range.setEnd(n, i + 1);
          const box = range.getBoundingClientRect();
          if (box.width > 0) tops.add(Math.round(box.top / 4));
        }
        if (tops.size > 1) out.push(m[0]);
      }
    }
  }
  return out;
}

const LONG = "x".repeat(150) + "y".repeat(150);
// Korean keeps its words whole: one of 300 syllables must still break.
const LONG_KOREAN = "가".repeat(150) + "나".repeat(150);

// Where one word of 300 characters can come from, and the screen that shows it
// with `word` there.
const HOSTILE = [
  ["a model name on Home", async (p, word) => {
    await h.setStatus(p, snap({ decision: RUN, job: { model_id: word, since_ms: h.START_TIME } }));
    await h.openView(p, "home");
  }],
  ["the agent's last error on Home", async (p, word) => {
    await h.setStatus(p, snap({ connection: "offline", last_error: word }));
    await h.openView(p, "home");
  }],
  ["graphics card and processor names on Home", async (p, word) => {
    await h.setStatus(p, snap({}, { hardware: { ...HARDWARE, gpu: word, cpu: word } }));
    await h.openView(p, "home");
  }],
  ["an error text on Earnings", async (p, word) => {
    await h.setRules(p, { estimate: { error: word }, earnings: { error: word } });
    await h.setStatus(p, snap());
    await h.openView(p, "earnings");
  }],
  ["a device name and a model name on Device", async (p, word) => {
    await h.setRules(p, { device: { result: { ...DEVICE, name: word } } });
    await h.setStatus(p, snap({}, { performance: [{ model_id: word, benchmark_id: "b1", finished_ms: h.START_TIME,
      measured: { unit: "token", per_second: 41, runs: 3, backend: "quortensor-cpu" }, received: true }] }));
    await h.openView(p, "device");
  }],
  ["an update check's answer in Settings", async (p, word) => {
    await h.setRules(p, { "cmd:check_update": { error: `The update check failed: https://updates.example.test/${word}` } });
    await h.setStatus(p, snap());
    await h.openView(p, "settings");
    await p.page.click("#check-update");
    await p.settle();
  }],
  ["a payout account's chain and status on Earnings", async (p, word) => {
    await h.setRules(p, { wallets: { result: [{ chain: word, address: "0x4f3a9c21d7e8b6a5c4d3e2f1a0b9c8d7e6f5a4b3", status: word }] } });
    await h.setStatus(p, snap());
    await h.openView(p, "earnings");
  }],
  ["a sign-in code", (p, word) => openStep(p, "signin", snap({ connection: "not_signed_in" }, { signed_in: false, device_id: null,
    hw_consent: null, signin: { state: "pending", user_code: word, verification_uri: "https://example.test/device",
      expires_at_ms: h.START_TIME + 600000 } }))],
  ["a consent version", async (p, word) => {
    await h.setRules(p, { "hw_consent.get": { result: { ...CONSENT_VIEW, version: word } } });
    await openStep(p, "consent", enrolling({ state: "idle" }, { hw_consent: null }));
  }],
  ["a device to replace", (p, word) => openStep(p, "device", enrolling({ state: "choose_replace",
    candidates: [{ device_id: "dev_7Qk2", name: word, last_seen_day: "2026-10-02" }] }))],
  ["a registration error", (p, word) => openStep(p, "device", enrolling({ state: "error", code: "x_new", message: word }))],
];

test("one word of 300 characters, Latin or Korean, wraps inside its box and never scrolls the page sideways, 380 and 1040 px wide", async () => {
  const found = [];
  for (const [code, word] of [["en", LONG], ["ar", LONG], ["ko", LONG_KOREAN]]) {
    for (const width of [380, 1040]) {
      const p = await h.openPage(server, { storage: { ...ONBOARDED, "brelo.locale": code }, locale: code,
        viewport: { width, height: 800 }, reducedMotion: "reduce" });
      for (const [label, show] of HOSTILE) {
        await show(p, word);
        assert.ok(await p.page.evaluate((w) => document.getElementById("app").textContent.includes(w), word), label);
        for (const line of await p.page.evaluate(h.overflows)) found.push(`${code} ${width} px, ${label}: ${line}`);
      }
      await p.close();
    }
  }
  assert.deepEqual(found, []);
});

test("a name carrying a right-to-left override cannot reorder the words around it", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED, reducedMotion: "reduce" });
  const model = "speech\u202Esmall";
  await h.setStatus(p, snap({ decision: RUN, job: { model_id: model, since_ms: h.START_TIME } }));
  await h.openView(p, "home");
  const chars = await p.page.evaluate(h.charLefts, ".hero-sub");
  const text = chars.map((c) => c[0]).join("");
  // the sentence after the name still reads left to right, after the name
  const after = " job in the sandbox".replace(/ /g, "");
  const at = text.indexOf(after);
  assert.ok(at > 0, text);
  const tail = chars.slice(at, at + after.length);
  assert.ok(tail.every((c, i) => i === 0 || c[1] > tail[i - 1][1]), JSON.stringify(tail));
  const name = chars.slice(text.indexOf("speech"), at);
  assert.ok(name.every((c) => c[1] < tail[0][1]), `${JSON.stringify(name)} before ${JSON.stringify(tail[0])}`);

  // a device to replace, named the same way: "Replace" stays before it
  await openStep(p, "device", enrolling({ state: "choose_replace",
    candidates: [{ device_id: "dev_7Qk2", name: "Studio\u202E-7", last_seen_day: "2026-10-02" }] }));
  const item = await p.page.evaluate(h.charLefts, ".replace-choice strong");
  const word = item.slice(0, "Replace".length);
  assert.equal(word.map((c) => c[0]).join(""), "Replace");
  assert.ok(word.every((c, i) => i === 0 || c[1] > word[i - 1][1]), JSON.stringify(word));
  assert.ok(item.slice(word.length).every((c) => c[1] > word[word.length - 1][1]), JSON.stringify(item));
  await p.close();
});

test("absurd figures show a dash, and a negative electricity cost reads as a credit", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED, reducedMotion: "reduce", rules: { estimate: { result: {
    ...ESTIMATE, multiplier: 1e308, assumptions: { ...ESTIMATE.assumptions, hours_per_day: 1e37, utilization: 1e308,
      electricity_usd_per_kwh: 1e300, electricity_cost_usd: "-4.100000000" } } } } });
  await h.setStatus(p, h.snapshot({ status: { jobs_completed: 12345678901234567890123456789012345678, jobs_abandoned: 1e308 },
    worked_today_s: 1e308, hardware: { ...HARDWARE, ram_mb: 1e308, vram_mb: 2.77e300 } }));
  await h.openView(p, "home");
  const home = await p.page.evaluate(() => ({
    worked: document.querySelector(".today-value").textContent,
    counts: [...document.querySelectorAll(".metrics .value")].map((v) => v.textContent),
  }));
  assert.deepEqual(home, { worked: "—", counts: ["—", "—"] });
  await h.openView(p, "earnings");
  const tiles = await p.page.$$eval(".tile .value", (els) => els.map((e) => e.textContent));
  assert.equal(tiles[1], "×—");
  // money coming back, not a cost written with a hyphen for its minus
  assert.equal(tiles[2], "+$4.10");
  for (const view of ["home", "earnings", "device"]) {
    await h.openView(p, view);
    const text = await p.page.evaluate(() => document.getElementById("main").innerText);
    assert.doesNotMatch(text, /e\+|\d{16}|Infinity|NaN/, `${view}: ${text}`);
  }
  await p.close();
});

// Runs in the page: the labels and values of the label lists whose last
// character stands alone on a line, or whose last two characters stand
// apart from the character before them on one line with no space between.
function looseEnds() {
  const out = [];
  for (const cell of document.querySelectorAll("#main :is(.hw-row, .about-row) > :is(dt, dd)")) {
    const chars = [];  // the characters' boxes, each marked when a space comes before it
    let spaced = false;
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (let i = 0; i < n.data.length; i++) {
        if (n.data[i].trim() === "") { spaced = true; continue; }
        const range = document.createRange();
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        // a character that begins a line also has an empty box at the end of the line before
        const box = [...range.getClientRects()].filter((r) => r.width > 0).pop();
        if (box) chars.push({ box, spaced });
        spaced = false;
      }
    }
    const [third, second, last] = [chars.at(-3), chars.at(-2), chars.at(-1)];
    const text = cell.textContent.trim();
    if (second && last.box.top > second.box.top + 2) out.push(`${text}: its last character alone`);
    if (third && !second.spaced && Math.abs(second.box.top - third.box.top) <= 2 && second.box.left - third.box.right > 1.5) {
      out.push(`${text}: a gap before its last two characters`);
    }
  }
  return out;
}

// Runs in the page: each label list's label column as a share of the list.
function labelShares() {
  return [...document.querySelectorAll("#main :is(.hw-list, .about-list)")].filter((list) => list.getClientRects().length > 0)
    .map((list) => list.querySelector("dt").getBoundingClientRect().width / list.getBoundingClientRect().width);
}

// Labels of the hardware list, at widths where their column is narrowest:
// German words never break (the column grows for one that must not), while
// Japanese and Chinese labels wrap where their rules allow and keep the
// column at 38 % of the list, and neither they nor the values leave one
// character alone on a line.
const LABEL_RULES = [
  ["de", async (p) => p.page.evaluate(brokenWords, ".hw-row dt")],
  ...["ja", "zh-CN"].map((code) => [code, async (p) => [...await p.page.evaluate(h.forbiddenLineStarts, ".hw-row dt"),
    ...(await p.page.evaluate(labelShares)).filter((share) => share > 0.385).map((share) => `label column ${Math.round(share * 100)} %`),
    ...await p.page.evaluate(looseEnds)]]),
];

test("labels wrap between words, or in Japanese and Chinese where their rules allow within 38 % of the list, never leaving one character alone", async () => {
  const found = [];
  for (const [code, faults] of LABEL_RULES) {
    for (const width of [780, 900, 1040]) {
      const p = await h.openPage(server, { storage: { ...ONBOARDED, "brelo.locale": code }, locale: code,
        viewport: { width, height: 800 }, reducedMotion: "reduce" });
      await h.setStatus(p, snap({ backend: "quortensor-cuda" }, { key_storage: "software_dev" }));
      await h.openView(p, "home");
      for (const w of await faults(p)) found.push(`${code} ${width} px, Home: ${w}`);
      await openStep(p, "device", snap({}, { signin: { state: "done" }, device_id: "dev_new_1", key_storage: "software_dev" }));
      for (const w of await faults(p)) found.push(`${code} ${width} px, setup: ${w}`);
      for (const line of await p.page.evaluate(h.overflows)) found.push(`${code} ${width} px, setup: ${line}`);
      await p.close();
    }
  }
  assert.deepEqual(found, []);
});

const EARNINGS = { as_of: "2026-11-17", this_week_verified_usd: "3.100000000",
  totals: { pending: "2.310000000", in_escrow: "6.870000000", in_review: "0.120000000", releasable: "1.250000000", sent: "4.800000000" },
  probation: { active: true, ends_on: "2026-12-05", escrow_days: 21 }, alerts: [] };
const SIGNED_OUT = snap({ connection: "not_signed_in" }, { signed_in: false, device_id: null, signin: { state: "idle" }, hw_consent: null });

// The screens and setup steps with most of their texts; closed disclosures
// are opened, so that their texts are laid out too.
const KOREAN_SCREENS = [
  ...[["Home", "home", snap({ decision: RUN, job: { model_id: "speech-small", since_ms: h.START_TIME } })],
    ["Home, waiting", "home", snap()], ["Earnings", "earnings", snap()], ["Device", "device", snap({ backend: "quortensor-cuda" })],
    ["Settings", "settings", snap({ connection: "not_enrolled" }, { device_id: null })]]
    .map(([label, view, s]) => [label, async (p) => {
      await h.setStatus(p, s);
      await h.openView(p, view);
    }]),
  ["setup: welcome", (p) => openStep(p, "welcome", SIGNED_OUT)],
  ["setup: sign-in", (p) => openStep(p, "signin", SIGNED_OUT)],
  ["setup: consent", (p) => openStep(p, "consent", enrolling({ state: "idle" }, { hw_consent: null }))],
  ["setup: done", (p) => openStep(p, "device", snap({}, { signin: { state: "done" }, device_id: "dev_new_1", key_storage: "software_dev" }))],
];

test("Korean breaks only between words on every screen and setup step, 380 to 1040 px wide, and nothing runs out of its box", async () => {
  const p = await h.openPage(server, { storage: { ...ONBOARDED, "brelo.locale": "ko" }, locale: "ko", reducedMotion: "reduce",
    rules: { estimate: { result: ESTIMATE }, earnings: { result: EARNINGS }, device: { result: DEVICE }, "hw_consent.get": { result: CONSENT_VIEW } } });
  const found = new Map();  // each fault with the first width that shows it
  for (const [label, show] of KOREAN_SCREENS) {
    await p.page.setViewportSize({ width: 1040, height: 800 });
    await show(p);
    await p.page.evaluate(() => { for (const d of document.querySelectorAll("#main details")) d.open = true; });
    // 20 px apart: a break after the footer's link shows across 24 px
    for (let width = 380; width <= 1040; width += 20) {
      await p.page.setViewportSize({ width, height: 800 });
      for (const line of [...await p.page.evaluate(h.forbiddenLineStarts, "#app"), ...await p.page.evaluate(h.overflows)]) {
        if (!found.has(`${label}: ${line}`)) found.set(`${label}: ${line}`, width);
      }
    }
  }
  await p.close();
  assert.deepEqual([...found].map(([fault, width]) => `${width} px, ${fault}`), []);
});

// Runs in the page: the characters as a person sees them (graphemes) of the
// label lists' labels and values whose parts stand in two elements, and
// each value's part that never wraps.
function cutCharacters() {
  const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });
  const cut = [];
  const kept = [];
  for (const cell of document.querySelectorAll("#main :is(.hw-row, .about-row) > :is(dt, dd)")) {
    let text = "";
    const owners = [];  // the element that holds each UTF-16 unit of the cell's text
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      text += n.data;
      for (let i = 0; i < n.data.length; i++) owners.push(n.parentElement);
    }
    for (const { segment, index } of graphemes.segment(text)) {
      if (new Set(owners.slice(index, index + segment.length)).size > 1) cut.push(`${text.trim()}: ${segment}`);
    }
    const pair = cell.querySelector(".last-two");
    if (cell.tagName === "DD" && pair) kept.push(pair.textContent);
  }
  return { cut, kept };
}

test("a name ending in an emoji sequence, a flag or a decomposed accent before a Han character keeps each character whole and its last two together", async () => {
  const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });
  const p = await h.openPage(server, { storage: { ...ONBOARDED, "brelo.locale": "zh-CN" }, locale: "zh-CN",
    viewport: { width: 780, height: 800 }, reducedMotion: "reduce" });
  const found = [];
  for (const name of ["工作站👩\u200d💻图", "东京🇯🇵图", "Cafe\u0301图"]) {
    await h.setStatus(p, snap({}, { hardware: { ...HARDWARE, cpu: name } }));
    await h.openView(p, "home");
    const { cut, kept } = await p.page.evaluate(cutCharacters);
    found.push(...cut);
    const lastTwo = [...graphemes.segment(name)].slice(-2).map((g) => g.segment).join("");
    if (!kept.includes(lastTwo)) found.push(`${name}: its last two kept as ${JSON.stringify(kept)}`);
  }
  await p.close();
  assert.deepEqual(found, []);
});

test("Chinese quotation marks around a device name are full-width, from a Chinese face, not narrow Latin ones", async () => {
  const p = await h.openPage(server, { storage: { ...ONBOARDED, "brelo.locale": "zh-CN" }, locale: "zh-CN", reducedMotion: "reduce" });
  await openStep(p, "device", enrolling({ state: "choose_replace",
    candidates: [{ device_id: "dev_7Qk2", name: "Studio-7", last_seen_day: "2026-10-02" }] }));
  // each quotation mark's width in ems of its text
  const marks = await p.page.evaluate(() => {
    const item = document.querySelector(".replace-choice strong");
    const size = parseFloat(getComputedStyle(item).fontSize);
    const out = [];
    const walker = document.createTreeWalker(item, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (let i = 0; i < n.data.length; i++) {
        if (!"“”".includes(n.data[i])) continue;
        const range = document.createRange();
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        out.push([n.data[i], Math.round(range.getBoundingClientRect().width / size * 100) / 100]);
      }
    }
    return out;
  });
  assert.equal(marks.length, 2, JSON.stringify(marks));
  for (const [mark, ems] of marks) assert.ok(ems > 0.8, `${mark} is ${ems} em wide`);
  await p.close();
});

// Runs in the page: the label lists on screen whose values do not all start
// at the same x (each as its class and the values' start edges).
function raggedLists() {
  const out = [];
  for (const list of document.querySelectorAll("#main :is(.hw-list, .about-list)")) {
    const starts = [...list.querySelectorAll("dd")].filter((dd) => dd.getClientRects().length > 0)
      .map((dd) => dd.getBoundingClientRect().left);
    if (starts.length > 1 && Math.max(...starts) - Math.min(...starts) > 1) {
      out.push(`${list.className} ${JSON.stringify(starts.map(Math.round))}`);
    }
  }
  return out;
}

test("each label list has one label column: its values start at one x (Japanese, German, Chinese)", async () => {
  const found = [];
  for (const code of ["ja", "de", "zh-CN"]) {
    for (const width of [780, 1040]) {
      const p = await h.openPage(server, { storage: { ...ONBOARDED, "brelo.locale": code }, locale: code,
        viewport: { width, height: 800 }, reducedMotion: "reduce" });
      const s = snap({ backend: "quortensor-cuda" }, { key_storage: "software_dev" });
      for (const view of ["home", "settings"]) {
        await h.setStatus(p, s);
        await h.openView(p, view);
        assert.ok(await p.page.evaluate(() => document.querySelector("#main :is(.hw-list, .about-list)") !== null), view);
        for (const list of await p.page.evaluate(raggedLists)) found.push(`${code} ${width} px, ${view}: ${list}`);
      }
      await openStep(p, "device", snap({}, { signin: { state: "done" }, device_id: "dev_new_1", key_storage: "software_dev" }));
      for (const list of await p.page.evaluate(raggedLists)) found.push(`${code} ${width} px, setup: ${list}`);
      await p.close();
    }
  }
  assert.deepEqual(found, []);
});

test("the consent version never breaks at its hyphens", async () => {
  for (const code of ["en", "de", "ar"]) {
    const p = await h.openPage(server, { storage: { ...ONBOARDED, "brelo.locale": code }, locale: code, reducedMotion: "reduce",
      rules: { "hw_consent.get": { result: CONSENT_VIEW } } });
    await openStep(p, "consent", enrolling({ state: "idle" }, { hw_consent: null }));
    const broken = [];
    for (let width = 360; width <= 1040; width += 8) {
      await p.page.setViewportSize({ width, height: 800 });
      for (const w of await p.page.evaluate(brokenWords, "#consent-text + p")) {
        if (w.includes("2026")) broken.push(`${width} px: ${w}`);
      }
    }
    assert.deepEqual(broken, [], code);
    await p.close();
  }
});

test("the theme switch is as wide as its buttons, the bonus badge wraps without an indent, a legal title keeps its icon", async () => {
  const p = await h.openPage(server, { storage: { ...ONBOARDED, "brelo.locale": "ar" }, locale: "ar", reducedMotion: "reduce",
    rules: { estimate: { result: ESTIMATE }, "hw_consent.get": { result: CONSENT_VIEW } } });
  await h.setStatus(p, snap());
  await h.openView(p, "settings");
  const segmented = await p.page.evaluate(() => {
    const box = document.querySelector(".segmented").getBoundingClientRect();
    const card = document.querySelector(".segmented").parentElement.getBoundingClientRect();
    const buttons = [...document.querySelectorAll(".segmented button")].map((b) => b.getBoundingClientRect());
    const left = Math.min(...buttons.map((b) => b.left));
    const right = Math.max(...buttons.map((b) => b.right));
    return { narrower: box.width < card.width / 2, filled: box.right - right < 6 && left - box.left < 6, atStart: card.right - box.right < 30 };
  });
  assert.deepEqual(segmented, { narrower: true, filled: true, atStart: true });

  // the bonus tile in tiles narrow enough to put its badge on a line of its own
  await h.openView(p, "earnings");
  let wrapped = 0;
  for (const code of ["en", "ar"]) {
    await p.page.evaluate((c) => chooseLocale(c), code);
    await p.settle();
    for (let width = 780; width <= 1040; width += 20) {
      await p.page.setViewportSize({ width, height: 800 });
      const badge = await p.page.evaluate(() => {
        const label = document.querySelector(".tile.bonus .label");
        const b = label.querySelector(".badge").getBoundingClientRect();
        const first = document.createRange();
        first.selectNodeContents(label.firstChild);
        const own = b.top >= first.getBoundingClientRect().bottom - 1;
        const box = label.getBoundingClientRect();
        return { own, indent: getComputedStyle(label).direction === "rtl" ? box.right - b.right : b.left - box.left };
      });
      if (badge.own) wrapped++;
      assert.ok(!badge.own || Math.abs(badge.indent) < 1, `${code} ${width} px: the badge stands ${badge.indent} px in from the label's start`);
    }
  }
  assert.ok(wrapped > 0, "no width put the badge on a line of its own");
  await p.page.evaluate(() => chooseLocale("ar"));

  // a legal title that wraps at 380 px has its link icon right after its last word
  await p.page.setViewportSize({ width: 380, height: 800 });
  await openStep(p, "consent", enrolling({ state: "idle" }, { hw_consent: null }));
  const gaps = await p.page.evaluate(() => [...document.querySelectorAll(".legal-docs button")].map((b) => {
    const text = document.createRange();
    text.selectNodeContents(b.querySelector(".icon").previousSibling);
    const rects = [...text.getClientRects()];
    const last = rects[rects.length - 1];
    const icon = b.querySelector(".icon").getBoundingClientRect();
    return Math.round(icon.left - last.right);
  }));
  for (const gap of gaps) assert.ok(gap >= 0 && gap < 12, `the icon stands ${gap} px after the title`);
  // and, in Arabic, each of its lines ends at the right edge of the title, where the page's lines start
  const loose = await p.page.evaluate(() => [...document.querySelectorAll(".legal-docs button")].flatMap((b) => {
    const text = document.createRange();
    text.selectNodeContents(b);
    const box = b.getBoundingClientRect();
    const lines = new Map();
    for (const r of text.getClientRects()) lines.set(Math.round(r.top), Math.max(lines.get(Math.round(r.top)) || 0, r.right));
    return [...lines.values()].map((right) => Math.round(box.right - right)).filter((gap) => gap > 8);
  }));
  assert.deepEqual(loose, [], "a legal title's lines sit left in a right-to-left page");
  await p.close();
});
