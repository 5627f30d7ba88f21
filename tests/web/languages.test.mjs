// Every screen in each of the eleven translations, in a real browser: no
// placeholder left in braces and no text fallen back to English; Arabic laid
// out right to left with its left-to-right islands; nothing wider than its
// box in a 380 px window; and screenshots of the longest and the other-script
// languages for a person to look at.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";
import { loadI18n } from "./check_bundles.mjs";

const I18N = loadI18n();
const LANGUAGES = I18N.LOCALES.map((l) => l.code).filter((c) => c !== "en");

let server;
before(async () => { server = await h.startServer(); });
after(async () => {
  await h.closeBrowser();
  await server.close();
});

// ---------------------------------------------------------------------------
// How a fallback to English is recognised
//
// The page does not mark which message a text on screen came from, so the
// sweep works from the texts themselves. Every English message is cut into
// its literal runs (the words between placeholders, plural and select
// options and tags); a run with at least three letters, trimmed of spaces and
// punctuation, is a witness of that message. For a language, a witness that
// occurs (as whole words) anywhere in that language's own bundle is dropped:
// the translation keeps those words itself ("Brelo Compute", "CPU", a term a
// language borrows), so seeing them proves nothing. Every remaining witness
// must not occur, as whole words and with the same case, in the text the
// screen carries: its text nodes and its aria-label, title, placeholder and
// alt attributes, wherever they are in the page (a screen reader's text and a
// closed disclosure's count too). Text the page marks as being in another
// language (lang="en": the legal titles, the agent's consent text; the
// language list's native names) is what it says it is and is left out. The
// fixtures below carry only names that are no English words of a message
// (CPU and model names, error codes), so the agent's own texts cannot be
// taken for a fallen-back message.

const flatten = (bundle) => I18N.flatten(JSON.parse(h.BUNDLES[bundle]));
const EN = flatten("en");

function runs(nodes, out = []) {
  for (const n of nodes) {
    if (n.type === "text") out.push(n.value);
    else if (n.type === "tag") runs(n.children, out);
    else if (n.type === "plural" || n.type === "select") for (const option of Object.values(n.options)) runs(option, out);
  }
  return out;
}

const EDGE = /^[\s\p{P}\p{S}]+|[\s\p{P}\p{S}]+$/gu;
const WORD = /[\p{L}\p{N}]/u;

// Whether `part` occurs in `text` with no letter or digit right before or after.
function occursAsWords(text, part) {
  for (let at = text.indexOf(part); at !== -1; at = text.indexOf(part, at + 1)) {
    const before = at > 0 ? text[at - 1] : "";
    const after = text[at + part.length] || "";
    if (!WORD.test(before) && !WORD.test(after)) return true;
  }
  return false;
}

// English witnesses: run text → the keys it comes from.
const WITNESSES = new Map();
for (const [key, message] of Object.entries(EN)) {
  for (const run of runs(I18N.parse(message))) {
    const part = run.replace(EDGE, "");
    if ((part.match(/\p{L}/gu) || []).length < 3) continue;
    if (!WITNESSES.has(part)) WITNESSES.set(part, new Set());
    WITNESSES.get(part).add(key);
  }
}

// The witnesses that would betray an English text in a language's screens.
function witnessesFor(code) {
  const own = Object.values(flatten(code)).map((m) => [m, ...runs(I18N.parse(m))].join("\n")).join("\n");
  return [...WITNESSES.keys()].filter((part) => !occursAsWords(own, part));
}
const ACTIVE = Object.fromEntries(LANGUAGES.map((c) => [c, witnessesFor(c)]));

// Runs in the page: the texts the screen carries, with where they are.
function pageTexts() {
  const lang = document.documentElement.lang;
  const out = [];
  const where = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}${el.classList.length ? "." + [...el.classList].join(".") : ""}`;
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        if (child.data.trim()) out.push([child.data, where(node)]);
        continue;
      }
      if (child.nodeType !== Node.ELEMENT_NODE || ["SCRIPT", "STYLE", "NOSCRIPT", "TEMPLATE"].includes(child.tagName)) continue;
      const own = child.getAttribute("lang");
      if (own !== null && own !== lang) continue;
      for (const a of ["aria-label", "title", "placeholder", "alt"]) {
        const v = child.getAttribute(a);
        if (v && v.trim()) out.push([v, `${where(child)}[${a}]`]);
      }
      walk(child);
    }
  };
  walk(document.body);
  return out;
}

// What is wrong with the texts of one screen in a language.
function findings(code, label, texts) {
  const out = [];
  for (const [text, where] of texts) {
    if (/[{}]/.test(text)) out.push(`${code} ${label}: braces in ${where}: ${JSON.stringify(text)}`);
    for (const part of ACTIVE[code]) {
      if (occursAsWords(text, part)) {
        out.push(`${code} ${label}: English in ${where}: ${JSON.stringify(part)} (${[...WITNESSES.get(part)].join(", ")})`);
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Fixtures: screens that between them show every message a snapshot can call up

const ONBOARDED = { "brelo.onboarded": true };
const HOUR = 3600000;
const RUN = { state: "run" };
const pauseFor = (reason) => ({ state: "pause", reason });
const HARDWARE = { os: "linux", arch: "x86_64", cpu: "Ryzen 7 5800X", ram_mb: 32768, gpu: "RTX 3060", vram_mb: 12288 };
const NOTICES = { paused_by: null, recovery_in_progress: true, reverify_required: true };
const PERFORMANCE = [
  { model_id: "text-small", benchmark_id: "b1", measured: { unit: "token", per_second: 412.6, runs: 3, backend: "quortensor-cuda" },
    finished_ms: h.START_TIME - 86400000, received: true },
  { model_id: "speech-small", benchmark_id: "b2", measured: { unit: "audio_second", per_second: 12.34, runs: 3, backend: "onnxruntime" },
    finished_ms: h.START_TIME, received: false },
];
const bench = (state, measured = null) => ({ benchmark_id: "b3", state, started_ms: h.START_TIME - 460000, duration_s: 1200,
  segments: 4, model_id: "speech-small", measured });
const MEASURED = { unit: "token", per_second: 55.5, runs: 1, backend: "quortensor-cpu" };
const WINDOWS = [{ days: 31, start_min: 1320, end_min: 420 }, { days: 96, start_min: 540, end_min: 1080 },
  { days: 127, start_min: 0, end_min: 360 }, { days: 5, start_min: 600, end_min: 660 }];

const snap = (status = {}, rest = {}) => h.snapshot({ status, hardware: HARDWARE, ...rest });
const withSettings = (over, status = {}, rest = {}) => snap(status, { settings: h.settings(over), ...rest });

// Home: the hero in each of its states, with the banners and figures around it.
const HOME = [
  ["earning, every notice, clock behind, daily limit", withSettings({ daily_cap_hours: 4 },
    { decision: RUN, job: { model_id: "speech-small", since_ms: h.START_TIME - 5000 }, notices: NOTICES, clock_offset_s: 300,
      backend: "quortensor-cuda" }, { worked_today_s: 3900 })],
  ["earning without a model, paused on the account, clock ahead", snap({ decision: RUN, job: { model_id: null, since_ms: 0 },
    notices: { ...NOTICES, paused_by: "user" }, clock_offset_s: -30 }, { hardware: { ...HARDWARE, gpu: null, vram_mb: null } })],
  ["benchmark", snap({ decision: RUN, benchmark: bench("running") })],
  ["paused by the network", snap({ notices: { ...NOTICES, paused_by: "mardo" } })],
  ["paused on the account", snap({ notices: { paused_by: "user", recovery_in_progress: false, reverify_required: false } })],
  ["paused for an hour", withSettings({ paused_until_ms: h.START_TIME + HOUR })],
  ["paused here", snap({ decision: pauseFor("paused_by_user") })],
  ["idle", snap({ decision: RUN })],
  ...["user_active", "fullscreen", "on_battery", "battery_low", "thermal", "outside_schedule", "daily_cap_reached"]
    .map((reason) => [`waiting: ${reason}`, snap({ decision: pauseFor(reason) })]),
  ["paused for a reason the page does not know", snap({ decision: pauseFor("x_unknown") })],
  ["offline with a retry time and the last problem", snap({ connection: "offline", reconnect_in_s: 12, last_error: "ECONNREFUSED" })],
  ["connecting", snap({ connection: "connecting" })],
  ["signed out", snap({ connection: "not_signed_in" })],
  ["sign-in refused", snap({ connection: "auth_failed" })],
  ["not registered", snap({ connection: "not_enrolled" })],
  ["update required", snap({ connection: "update_required" })],
  ["removed", snap({ connection: "revoked" })],
  ["agent not running", { error: "ECONNREFUSED" }],
];

const ESTIMATE = {
  low_usd: "9.000000000", high_usd: "24.000000000", period: "month",
  base: { low_usd: "3.500000000", high_usd: "9.000000000" }, multiplier: 3.0, multiplier_end: "2027-03-01T12:00:00Z",
  assumptions: { utilization: 0.35, hours_per_day: 14.0, electricity_usd_per_kwh: 0.15, avg_watts: 180.0, electricity_cost_usd: "4.100000000" },
};
const EARNINGS = {
  as_of: "2026-12-14", this_week_verified_usd: "3.140000000",
  totals: { pending: "2.310000000", in_escrow: "6.870000000", in_review: "0.120000000", releasable: "1.250000000",
    sent: "4.800000000", clawed_back: "0.500000000" },
  probation: { active: true, escrow_days: 21, ends_on: "2026-12-24" }, alerts: [],
};
const WALLETS = { data: [
  { chain: "base", address: "0x4f3a9c21d7e8b6a5c4d3e2f1a0b9c8d7e6f5a4b3", status: "active" },
  { chain: "base", address: "0x9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b", status: "pending", payout_freeze_until: "2026-12-22T00:00:00Z" },
] };
// Home's actions and the theme button, with the snapshot they are pressed on.
const homeSnap = (label) => HOME.find(([l]) => l === label)[1];
const ANNOUNCED = [
  ["paused for an hour", homeSnap("idle"), "#pause"],
  ["resumed", homeSnap("paused for an hour"), "#resume"],
  ["reconnecting", homeSnap("offline with a retry time and the last problem"), "#reconnect"],
  ["the theme switched", homeSnap("idle"), "#theme-toggle"],
  ["the theme switched back", homeSnap("idle"), "#theme-toggle"],
];

// Earnings: each row replaces the server views' answers before the view is opened again.
const EARNINGS_VIEWS = [
  ["a launch bonus, probation with an end, two payout accounts",
    { estimate: { result: ESTIMATE }, earnings: { result: EARNINGS }, wallets: { result: WALLETS } }],
  ["no bonus, probation without an end, no payout account",
    { estimate: { result: { ...ESTIMATE, multiplier: 1 } },
      earnings: { result: { ...EARNINGS, probation: { active: true, escrow_days: 21 } } }, wallets: { result: { data: [] } } }],
  ["a launch bonus without an end, nothing earned yet", { estimate: { result: { ...ESTIMATE, multiplier: 2, multiplier_end: null } }, earnings: { result: { as_of: "2026-12-14", this_week_verified_usd: "0", totals: {} } } }],
  ["every server view failed", { estimate: { error: "E503" }, earnings: { error: "E503" }, wallets: { error: "E503" } }],
];

const DEVICE = {
  device_id: "dev_test_1", name: "Studio-7", status: "active", tier: "established", benchmark_date: "2026-11-12",
  connection: "online", activity: "working", paused_by: null,
  reliability: { tier: "stable", since_day: "2026-11-12", benefits: { queue_priority: "higher", bonus_pct: 5.0 },
    improve: ["keep_regular_hours", "avoid_disconnects", "finish_accepted_jobs", "build_tenure", "verify_identity", "use_hardware_key"] },
};
// Device: the snapshot and the server's device view.
const DEVICE_VIEWS = [
  ["measured, a running benchmark, every improvement hint, four schedule windows",
    withSettings({ mode: "scheduled", schedule: WINDOWS, daily_cap_hours: 4 }, { decision: RUN, benchmark: bench("running", MEASURED),
      backend: "quortensor-cuda" }, { performance: PERFORMANCE }),
    { result: DEVICE }],
  ["a software key, a finished benchmark, probation, paused on the account",
    withSettings({ mode: "always_on", benchmark_now: false }, { benchmark: bench("sent", MEASURED) },
      { key_storage: "software_dev", trust_ceiling: "capped", performance: [] }),
    { result: { ...DEVICE, status: "benchmarking", tier: "probation", benchmark_date: null, connection: "offline", activity: "paused",
      paused_by: "user", reliability: { tier: "probation", benefits: { queue_priority: "standard" }, improve: [] } } }],
  ["a stopped benchmark, no benchmark yet on the server, the network's pause",
    withSettings({ mode: "idle_only" }, { benchmark: bench("stopped") }, { trust_ceiling: "full", device_id: null }),
    { result: { ...DEVICE, status: "suspended", tier: "trusted", benchmark_date: "", activity: "paused", paused_by: "mardo",
      reliability: { tier: "less_stable", benefits: { queue_priority: "highest", bonus_pct: 0 }, improve: ["verify_identity"] } } }],
  ["no sandbox yet, a window without days, another runtime, the top tier",
    withSettings({ mode: "scheduled", schedule: [{ days: 0, start_min: 60, end_min: 120 }] }, { sandbox: null, backend: "onnxruntime-directml" }),
    { result: { ...DEVICE, status: "probation", reliability: { tier: "premium", benefits: { queue_priority: "highest", bonus_pct: 10 } } } }],
  ["removed on the server, no reliability tier yet",
    withSettings({}, { backend: "quortensor-metal" }),
    { result: { ...DEVICE, status: "revoked", activity: null, reliability: { tier: "unpredictable" } } }],
  ["without reliability", withSettings({}), { result: { ...DEVICE, reliability: null } }],
  ["the server's view failed, no benchmark", withSettings({}, { benchmark: null }), { error: "E503" }],
  ["the server's view still loading", withSettings({}, { benchmark: null }), { hang: true }],
];

// Settings: the snapshot, then the buttons pressed on the screen.
const SETTINGS_VIEWS = [
  ["scheduled with windows and a daily limit, an update",
    withSettings({ mode: "scheduled", schedule: WINDOWS.slice(0, 2), daily_cap_hours: 2.5 }),
    { "cmd:check_update": { result: { available: true, version: "0.3.0" } } }, ["#check-update"]],
  ["signed out, the permission refused, up to date",
    snap({ connection: "not_signed_in" }, { signed_in: false, device_id: null, hw_consent: "refused" }),
    { "cmd:check_update": { result: { available: false } } }, ["#check-update"]],
  ["not registered, never asked, no settings, the update check failed, the recovery form",
    snap({ connection: "not_enrolled" }, { device_id: null, hw_consent: null, settings: null }),
    { "cmd:check_update": { error: "E503" } }, ["#check-update", "#recover-start"]],
];

// Setup: the step, the snapshot, and the registration's own record where a
// screen shows the page's time limit.
const SIGNED_OUT = snap({ connection: "not_signed_in" }, { signed_in: false, device_id: null, signin: { state: "idle" }, hw_consent: null });
const PENDING = snap({ connection: "not_signed_in" }, { signed_in: false, device_id: null, hw_consent: null,
  signin: { state: "pending", user_code: "WDJB-MJHT", verification_uri: "https://example.test/device", expires_at_ms: h.START_TIME + 600000 } });
const enrolling = (signin, over = {}) => snap({ connection: "not_enrolled" }, { device_id: null, hw_consent: "accepted", signin, ...over });
const CONSENT_VIEW = { kind: "hw_identifiers", version: "2026-11-19.draft-2", text: "Hardware identifiers: board serial, disk serial.",
  text_sha256: "3f1d0c3b9a7e5d2c1b0a99887766554433221100ffeeddccbbaa998877665544", decision: null, refused_message: "E_HW_REFUSED" };
const SETUP = [
  ["welcome", "welcome", SIGNED_OUT],
  ["sign in", "signin", SIGNED_OUT],
  ["sign in after an expired sign-in", "signin", snap({ connection: "not_signed_in" },
    { signed_in: false, device_id: null, hw_consent: null, signin: { state: "error", code: "signin_expired" } })],
  ["sign in, the agent not running", "signin", { error: "ECONNREFUSED" }],
  ["the sign-in code", "signin", PENDING],
  ["signed in", "signin", enrolling({ state: "idle" })],
  ["this device before signing in", "device", SIGNED_OUT],
  ["the permission", "consent", enrolling({ state: "idle" }, { hw_consent: null })],
  ["the permission refused", "consent", enrolling({ state: "consent_required" }, { hw_consent: "refused" })],
  ["ready to register", "device", enrolling({ state: "idle" })],
  ["registering", "device", enrolling({ state: "enrolling" })],
  ["replace a device", "device", enrolling({ state: "choose_replace", candidates: [
    { device_id: "dev_7Qk2", name: "Studio-7", last_seen_day: "2026-10-02" }, { device_id: "dev_9Xa1", name: null, last_seen_day: null }] })],
  ...["hardware_in_use", "device_limit", "consent_refused", "replace_not_confirmed", "hw_ids_required", "attestation_invalid"]
    .map((code) => [`refused: ${code}`, "device", enrolling({ state: "blocked", code, message: "E_BLOCKED" })]),
  ...["signin_expired", "no_answer", "key_changed"]
    .map((code) => [`failed: ${code}`, "device", enrolling({ state: "error", code, message: "E_FAILED" })]),
  ["a state the page does not know", "device", enrolling({ state: "x_new" })],
  ["the page's time limit", "device", enrolling({ state: "enrolling" }), { timedOut: true }],
  ["registered, a running benchmark, a software key", "device", withSettings({}, { benchmark: bench("running", MEASURED) },
    { signin: { state: "done" }, device_id: "dev_new_1", key_storage: "software_dev", performance: PERFORMANCE })],
  ["registered, never on battery", "device", withSettings({ never_on_battery: true, benchmark_now: false }, {},
    { signin: { state: "done" }, device_id: "dev_new_1" })],
];

// ---------------------------------------------------------------------------
// Driving one page through the screens

// Walks a page through every screen; `visit(label)` runs on each.
async function everyScreen(p, visit) {
  await h.openView(p, "home");
  for (const [label, s] of HOME) {
    await h.setStatus(p, s);
    await visit(`home: ${label}`);
  }
  // what Home's actions and the theme button announce and toast
  await h.setRules(p, { pause: { result: null }, resume: { result: null }, reconnect: { result: null } });
  for (const [label, s, button] of ANNOUNCED) {
    await h.setStatus(p, s);
    await p.page.click(button);
    await p.advance(30, 30);
    await visit(`home: ${label}`);
  }
  await h.setStatus(p, snap());
  for (const [label, rules] of EARNINGS_VIEWS) {
    await h.setRules(p, rules);
    await h.openView(p, "earnings");
    await visit(`earnings: ${label}`);
    if (label === EARNINGS_VIEWS[0][0]) {
      await h.openView(p, "home");
      await visit("home: the estimate line with a launch bonus");
    }
  }
  for (const [label, s, device] of DEVICE_VIEWS) {
    await h.setStatus(p, s);
    await h.setRules(p, { device });
    // an answer still on record stands until the next one; the loading
    // state is the one before any
    if (device.hang) await p.page.evaluate(() => { S.device = null; });
    await h.openView(p, "device");
    await visit(`device: ${label}`);
  }
  for (const [label, s, rules, presses] of SETTINGS_VIEWS) {
    await h.setStatus(p, s);
    await h.setRules(p, rules);
    await h.openView(p, "settings");
    for (const selector of presses) {
      await p.page.click(selector);
      await p.settle();
    }
    await visit(`settings: ${label}`);
  }
  await h.setRules(p, { "hw_consent.get": { result: CONSENT_VIEW } });
  for (const [label, step, s, enroll] of SETUP) {
    await h.setStatus(p, s);
    await p.page.evaluate(([name, record]) => {
      Object.assign(S.enroll, { timedOut: false }, record || {});
      goStep(name);
    }, [step, enroll]);
    await p.settle();
    await visit(`setup: ${label}`);
  }
}

const openIn = (code, opts = {}) => h.openPage(server, {
  storage: { ...ONBOARDED, "brelo.locale": code, ...(opts.storage || {}) },
  locale: code,
  ...opts,
});

// ---------------------------------------------------------------------------
// The sweep

test("the fallback finder sees an English text and a placeholder left in braces", async () => {
  const p = await openIn("de");
  await p.page.evaluate(([a, b]) => {
    document.getElementById("main").insertAdjacentHTML("beforeend", `<div id="probe"><p>${a}</p><button type="button" aria-label="{n} min">x</button></div>`);
    document.querySelector("#main h1").title = b;
  }, [h.en("settings.remove.title"), h.en("nav.earnings")]);
  const found = findings("de", "probe", await p.page.evaluate(pageTexts));
  for (const expected of ['[title]: "Earnings" (nav.earnings', 'English in p: "Remove this device" (settings.remove.title)',
    'braces in button[aria-label]: "{n} min"']) {
    assert.ok(found.some((f) => f.includes(expected)), `${expected}\n${found.join("\n")}`);
  }
  // the German page as it is has neither
  await p.page.evaluate(() => {
    document.querySelector("#main h1").removeAttribute("title");
    document.getElementById("probe").remove();
  });
  assert.deepEqual(findings("de", "probe", await p.page.evaluate(pageTexts)), []);
  await p.close();
});

for (const code of LANGUAGES) {
  test(`${code}: every screen with no English text and no braces left`, async () => {
    const p = await openIn(code);
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), code);
    const found = [];
    let screens = 0;
    await everyScreen(p, async (label) => {
      screens++;
      found.push(...findings(code, label, await p.page.evaluate(pageTexts)));
    });
    assert.equal(screens, HOME.length + ANNOUNCED.length + 1 + EARNINGS_VIEWS.length + DEVICE_VIEWS.length + SETTINGS_VIEWS.length + SETUP.length);
    assert.deepEqual(found, []);
    await p.close();
  });
}

// ---------------------------------------------------------------------------
// Screenshots, for a person to look at: no text cut off or overflowing, each
// script in its own glyphs, Arabic mirrored.

const RICH_RULES = { estimate: { result: ESTIMATE }, earnings: { result: EARNINGS }, wallets: { result: WALLETS } };
const RICH_HOME = homeSnap("earning, every notice, clock behind, daily limit");
const RICH_SETTINGS = SETTINGS_VIEWS[0][1];

// Opens a screen of the page: Home and Settings with their richest snapshot.
const SHOW = {
  async home(p) {
    await h.setStatus(p, RICH_HOME);
    await h.openView(p, "home");
  },
  async earnings(p) {
    await h.setStatus(p, RICH_HOME);
    await h.openView(p, "earnings");
  },
  async settings(p) {
    await h.setStatus(p, RICH_SETTINGS);
    await h.setRules(p, SETTINGS_VIEWS[0][2]);
    await h.openView(p, "settings");
    await p.page.click("#check-update");
    await p.settle();
  },
  async consent(p) {
    await h.setRules(p, { "hw_consent.get": { result: CONSENT_VIEW } });
    await h.setStatus(p, enrolling({ state: "idle" }, { hw_consent: null }));
    await p.page.evaluate(() => goStep("consent"));
    await p.settle();
  },
  async code(p) {
    await h.setStatus(p, PENDING);
    await p.page.evaluate(() => goStep("signin"));
    await p.settle();
  },
};

// The window made as tall as the page, so that the sticky sidebar stands as
// it does in a window of that size.
async function shoot(p, name, width) {
  await p.page.setViewportSize({ width, height: 760 });
  const height = await p.page.evaluate(() => document.documentElement.scrollHeight);
  await p.page.setViewportSize({ width, height: Math.max(760, height) });
  await h.screenshot(p, name);
  await p.page.setViewportSize({ width, height: 760 });
}

test("screenshots: Home, Earnings and Settings in German and French, 380 and 1040 px wide", async () => {
  for (const code of ["de", "fr"]) {
    const p = await openIn(code, { rules: RICH_RULES });
    for (const screen of ["home", "earnings", "settings"]) {
      await SHOW[screen](p);
      for (const width of [380, 1040]) await shoot(p, `lang-${code}-${screen}-${width}`, width);
    }
    await p.close();
  }
});

test("screenshots: Home, Settings and two setup steps in Arabic, Hindi, Japanese and Korean, light and dark, 380 and 1040 px wide", async () => {
  for (const code of ["ar", "hi", "ja", "ko"]) {
    const p = await openIn(code, { rules: RICH_RULES });
    for (const scheme of ["light", "dark"]) {
      await p.page.emulateMedia({ colorScheme: scheme });
      await p.page.evaluate(() => { S.onboardStep = null; setView("home"); });  // out of setup
      for (const screen of ["home", "settings", "consent", "code"]) {
        await SHOW[screen](p);
        for (const width of [380, 1040]) await shoot(p, `lang-${code}-${screen}-${scheme}-${width}`, width);
      }
    }
    await p.close();
  }
});

// ---------------------------------------------------------------------------
// Right to left

// Whether characters stand left to right in their own order.
const readsLeftToRight = (chars) => chars.length > 1 && chars.every((c, i) => i === 0 || c[1] > chars[i - 1][1]);

// The characters of `amount` where it stands inside a longer text.
function charsOf(chars, amount) {
  const text = chars.map((c) => c[0]).join("");
  const at = text.indexOf(amount);
  assert.ok(at >= 0, `${amount} in ${text}`);
  return chars.slice(at, at + amount.length);
}

function box(selector, pseudo) {
  const el = document.querySelector(selector);
  const r = el.getBoundingClientRect();
  const out = { left: r.left, right: r.right, width: r.width };
  if (pseudo) {
    // a pseudo-element's place from its resolved offsets and its transform
    const cs = getComputedStyle(el, pseudo);
    const shift = cs.transform === "none" ? 0 : new DOMMatrix(cs.transform).m41;
    out.pseudoLeft = r.left + parseFloat(cs.left) + shift;
    out.pseudoRight = out.pseudoLeft + parseFloat(cs.width);
  }
  return out;
}

const mirrored = (selector) => getComputedStyle(document.querySelector(selector)).transform;
const FLIPPED = "matrix(-1, 0, 0, 1, 0, 0)";

test("Arabic lays out right to left; the sign-in code, amounts, legal titles and consent text stay left to right", async () => {
  const p = await openIn("ar", { rules: RICH_RULES, reducedMotion: "reduce" });
  const { page } = p;
  await page.evaluate(`window.geometry = { box: ${box} }`);
  assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ["ar", "rtl"]);

  // Home: the sidebar on the right, the current view's bar on its right edge,
  // the orb right of the hero's words, labels right of their values
  await SHOW.home(p);
  const home = await page.evaluate(() => {
    const { box } = window.geometry;
    const aside = box("aside");
    const tab = box('#tabs [aria-current="page"]', "::before");
    return { asideAtRight: Math.round(aside.right) === innerWidth, barAtRight: Math.abs(tab.pseudoRight - tab.right) < 1,
      orbRight: box(".hero .orb").left > box(".hero-body").right,
      labelRight: box(".hw-row dt").left > box(".hw-row dd").right,
      arrow: getComputedStyle(document.querySelector('.estimate-line .icon[data-icon="arrow"]')).transform,
      arrowAtLeft: box('.estimate-line .icon[data-icon="arrow"]').right < box(".estimate-line .btn").left + 40 };
  });
  assert.deepEqual(home, { asideAtRight: true, barAtRight: true, orbRight: true, labelRight: true, arrow: FLIPPED, arrowAtLeft: true });
  assert.ok(readsLeftToRight(await page.evaluate(h.charLefts, ".estimate-line-range")), "the estimate line's range");

  // Earnings: every amount reads left to right, a minus or a times sign first
  await SHOW.earnings(p);
  for (const selector of [".estimate-range .range", ".tile:nth-child(1) .value", ".tile:nth-child(2) .value", ".tile:nth-child(3) .value",
    ".total .value", "#earn-breakdown .state-row dd"]) {
    const chars = await page.evaluate(h.charLefts, selector);
    assert.ok(readsLeftToRight(chars), `${selector}: ${JSON.stringify(chars)}`);
  }
  assert.match(await page.locator(".tile:nth-child(3) .value").textContent(), /^−\$4\.10$/);
  // and so does one inside an Arabic sentence, its dollar sign first
  for (const [selector, amount] of [[".tile:nth-child(3) .hint", "$0.15"], ["#main .fine strong", "$3.14"]]) {
    const chars = charsOf(await page.evaluate(h.charLefts, selector), amount);
    assert.ok(readsLeftToRight(chars), `${selector}: ${JSON.stringify(chars)}`);
  }

  // Device: a switch that is off has its knob on the right, one that is on
  // has it on the left
  await h.setStatus(p, withSettings({ never_on_battery: false, pause_in_fullscreen: true }));
  await h.openView(p, "device");
  const knobs = await page.evaluate(() => {
    const { box } = window.geometry;
    const at = (sel) => {
      const b = box(sel, "::after");
      return { atLeft: Math.abs(b.pseudoLeft - b.left - 3) < 1, atRight: Math.abs(b.right - b.pseudoRight - 3) < 1 };
    };
    return { off: at("#batt"), on: at("#fs"), checked: [document.getElementById("batt").checked, document.getElementById("fs").checked] };
  });
  assert.deepEqual(knobs, { off: { atLeft: false, atRight: true }, on: { atLeft: true, atRight: false }, checked: [false, true] });

  // Setup: the sign-in code and the legal titles are left-to-right islands;
  // their icons keep pointing as they do in English, the others mirror
  await SHOW.code(p);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("user-code")).direction), "ltr");
  assert.ok(readsLeftToRight(await page.evaluate(h.charLefts, "#user-code")));
  assert.equal(await page.evaluate(mirrored, '[data-link="signin"] .icon[data-icon="external"]'), FLIPPED);
  await SHOW.consent(p);
  const legal = await page.evaluate(() => [...document.querySelectorAll(".legal-docs button")].map((b) => [b.lang,
    getComputedStyle(b).direction, getComputedStyle(b.querySelector(".icon")).transform, b.querySelector(".icon").getBoundingClientRect().left > b.getBoundingClientRect().left + 40]));
  assert.deepEqual(legal, [["en", "ltr", "none", true], ["en", "ltr", "none", true]]);
  assert.deepEqual(await page.evaluate(() => { const box = document.getElementById("consent-text"); return [box.lang, getComputedStyle(box).direction, getComputedStyle(box).textAlign]; }),
    ["en", "ltr", "start"]);
  assert.equal(await page.evaluate(mirrored, '#consent-accept .icon[data-icon="arrow"]'), FLIPPED);
  await p.close();
});

// Runs in the page: where each character of the first text node holding
// `said` stands, spaces left out.
function saidLefts(said) {
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const at = n.data.indexOf(said);
    if (at < 0) continue;
    const out = [];
    for (let i = at; i < at + said.length; i++) {
      if (!n.data[i].trim()) continue;
      const range = document.createRange();
      range.setStart(n, i);
      range.setEnd(n, i + 1);
      out.push([n.data[i], Math.round(range.getBoundingClientRect().left)]);
    }
    return out;
  }
  return null;
}

test("Arabic: an English error or alert of the agent or the account server reads left to right, its full stop at its end", async () => {
  const signedIn = h.snapshot({ device_id: null, hw_consent: null, signin: { state: "consent_required" }, status: { connection: "not_enrolled" } });
  const setup = (step) => ({ "brelo.onboarded": false, "brelo.step": step });
  const cases = [
    ["the agent-down page", { rules: { status: { error: "Agent not reachable." } } }, null],
    ["a toast", { rules: { status: { error: "Agent not reachable." }, "cmd:ensure_core": { error: "Start refused." } } },
      async (p) => { await p.page.click("#start-core"); await p.settle(); }],
    ["an earnings alert", { rules: { ...RICH_RULES, earnings: { result: { ...EARNINGS, alerts: [{ code: "x", message: "Payouts are late." }] } } } },
      (p) => h.openView(p, "earnings")],
    ["a failed sign-in start", { storage: setup("signin"), rules: { status: { result: h.snapshot({ signed_in: false, device_id: null, signin: { state: "idle" } }) },
      "signin.start": { error: "Host not found." } } }, async (p) => { await p.page.click("#signin-start"); await p.settle(); }],
    ["a failed consent request", { storage: setup("consent"), rules: { status: { result: signedIn }, "hw_consent.get": { error: "Connection closed." } } }, null],
    ["a registration error", { storage: setup("device"), rules: { status: { result: { ...signedIn, hw_consent: "accepted", signin: { state: "error", message: "Key upload failed." } } } } }, null],
  ];
  const said = ["Agent not reachable.", "Start refused.", "Payouts are late.", "Host not found.", "Connection closed.", "Key upload failed."];
  for (const [i, [label, opts, show]] of cases.entries()) {
    const p = await openIn("ar", opts);
    if (show) await show(p);
    const chars = await p.page.evaluate(saidLefts, said[i]);
    assert.ok(chars, `${label}: "${said[i]}" on screen`);
    assert.ok(readsLeftToRight(chars), `${label}: ${JSON.stringify(chars)}`);
    await p.close();
  }
});

// ---------------------------------------------------------------------------
// Nothing wider than its box

for (const code of ["de", "ar"]) {
  test(`${code}: no text runs out of its box or is cut off, 380 and 1040 px wide`, async () => {
    const found = [];
    for (const width of [380, 1040]) {
      const p = await openIn(code, { viewport: { width, height: 800 }, reducedMotion: "reduce" });
      await everyScreen(p, async (label) => {
        await p.page.evaluate(() => { for (const d of document.querySelectorAll("#main details")) d.open = true; });
        for (const line of await p.page.evaluate(h.overflows)) found.push(`${width} px, ${label}: ${line}`);
      });
      await p.close();
    }
    assert.deepEqual(found, []);
  });
}
