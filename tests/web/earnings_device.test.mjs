// The Earnings and Device screens in a real browser: exact money texts in
// every language, the share bar, estimate, payout accounts, the device card,
// performance, benchmark, reliability and schedule figures, day dates across
// time zones, each card's loading and failure states, and when the device
// view is fetched again.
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
const DAY_MS = 86400000;
const text = (p, sel) => p.page.locator(sel).first().textContent();
const texts = (p, sel) => p.page.locator(sel).allTextContents();

async function openView(view, opts = {}) {
  const p = await h.openPage(server, { ...opts, storage: { ...ONBOARDED, ...(opts.storage || {}) } });
  await p.page.click(`#tabs [data-view="${view}"]`);
  await p.settle();
  return p;
}

// The worked earnings summary as the agent answers it.
function earnings(over = {}) {
  return {
    as_of: "2026-11-17",
    totals: { clawed_back: "0.000000000", in_escrow: "6.870000000", in_review: "0.120000000", pending: "2.310000000",
      releasable: "1.250000000", sent: "4.800000000" },
    this_week_verified_usd: "3.100000000",
    probation: { active: true, ends_on: "2026-12-05", escrow_days: 21 },
    alerts: [],
    ...over,
  };
}

function estimate(over = {}) {
  return {
    low_usd: "9.000000000", high_usd: "24.000000000", period: "month",
    base: { low_usd: "3.500000000", high_usd: "9.000000000" },
    multiplier: 3.0, multiplier_end: "2027-03-01T12:00:00Z",
    assumptions: { utilization: 0.35, hours_per_day: 14.0, electricity_usd_per_kwh: 0.15, avg_watts: 180.0, electricity_cost_usd: "4.100000000" },
    rate_card_version: 1,
    ...over,
  };
}

function deviceView(over = {}) {
  return {
    device_id: "dev_test_1", name: "Studio desktop", status: "active", tier: "established", benchmark_date: "2026-11-12",
    connection: "online", activity: "working", paused_by: null,
    reliability: { tier: "stable", since_day: "2026-11-12", benefits: { queue_priority: "higher", bonus_pct: 5.0 }, improve: ["keep_regular_hours"] },
    ...over,
  };
}

// ---------------------------------------------------------------------------
// Money

const MONEY = [
  ["12.345678901", "$12.35"],
  ["0.004", "$0.0040"],
  ["0.00999", "$0.0100"],
  ["0.01", "$0.01"],
  ["0.014999999", "$0.01"],
  ["0.015", "$0.02"],
  ["-0.015", "-$0.02"],
  ["1234567.895", "$1,234,567.90"],
  ["999.995", "$1,000.00"],
  ["-1234.5", "-$1,234.50"],
  ["-0.5", "-$0.50"],
  ["0", "$0.00"],
  ["-0", "$0.00"],
  ["-0.000", "$0.00"],
  ["0.000000001", "$0.0000"],
  ["-0.000000001", "-$0.0000"],
  ["0.00005", "$0.0001"],
  ["999999999999999999.999999999", "$1,000,000,000,000,000,000.00"],
  ["123456789012345678901234.5", "$123,456,789,012,345,678,901,234.50"],
  // refused texts
  ["007", "—"], ["1.", "—"], [".5", "—"], ["0.1234567891", "—"], ["", "—"], ["-", "—"], ["+5", "—"], ["--5", "—"],
  [" 12", "—"], ["12 ", "—"], ["1e3", "—"], ["1,000", "—"], ["1.2.3", "—"], ["١٢", "—"], [null, "—"], [5, "—"], [1.5, "—"],
];

async function moneyTable(p) {
  return p.page.evaluate((cases) => cases.map(([v]) => usd(v)), MONEY);
}

test("money texts: exact, rounded half up, the same in German", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED });
  assert.deepEqual(await moneyTable(p), MONEY.map(([, want]) => want));
  // sums are exact: no floating point anywhere
  assert.deepEqual(await p.page.evaluate(() => [
    sumUsd("6.870000000", "0.120000000"), sumUsd("0.1", "0.2"), sumUsd("1", "bad", null, "-0.5"), sumUsd(),
    fromNanos(-1n), fromNanos(12500000000n), usd(sumUsd("999999999999999999.999999999", "0.000000001")),
  ]), ["6.990000000", "0.300000000", "0.500000000", "0.000000000", "-0.000000001", "12.500000000", "$1,000,000,000,000,000,000.00"]);
  await p.close();

  const de = await h.openPage(server, { storage: { ...ONBOARDED, "brelo.locale": "de" }, locale: "de-DE",
    rules: { earnings: { result: earnings() } } });
  assert.equal(await de.page.evaluate(() => document.documentElement.lang), "de");
  assert.deepEqual(await moneyTable(de), MONEY.map(([, want]) => want));
  await de.page.click('#tabs [data-view="earnings"]');
  await de.settle();
  assert.deepEqual(await texts(de, "#main .total .value"), ["$2.31", "$6.99", "$4.80"]);
  await de.close();
});

// ---------------------------------------------------------------------------
// Earnings

test("earnings: totals, on hold, the share bar, breakdown, probation, alerts and the footer", async () => {
  const alert = `<img src=x onerror="window.__p=1">"'&`;
  const p = await openView("earnings", { rules: { earnings: { result: earnings({ alerts: [{ message: alert }, { code: 3 }] }) } } });
  assert.equal(await text(p, "#main h1"), h.en("earnings.title"));
  assert.deepEqual(await texts(p, "#main .total .value"), ["$2.31", "$6.99", "$4.80"]);

  // five segments in state order, clawed back never drawn
  const segs = await p.page.$$eval("#main .share > span", (els) => els.map((e) => [e.className, e.dataset.w, e.style.width, e.title]));
  assert.deepEqual(segs, [
    ["seg-pending", "15.04", "15.04%", "Pending"],
    ["seg-hold", "44.75", "44.75%", "In escrow"],
    ["seg-review", "0.78", "0.78%", "In review"],
    ["seg-releasable", "8.14", "8.14%", "Ready for payout"],
    ["seg-paid", "31.27", "31.27%", "Paid out"],
  ]);
  assert.equal(await p.page.locator("#main .share").getAttribute("aria-label"), h.en("earnings.splitLabel"));

  // breakdown: all six states with their amounts
  assert.deepEqual(await texts(p, "#earn-breakdown dd"), ["$2.31", "$6.87", "$0.12", "$1.25", "$4.80", "$0.00"]);
  assert.equal(await p.page.locator("#earn-breakdown .hint").first().textContent(), "Held 72 h before release");

  assert.equal(await text(p, "#main .note.info"),
    "New device: earnings are held for 21 days while work is verified (until Dec 5, 2026).");
  // one alert note, shown as text; the entry without a message is skipped
  assert.deepEqual(await texts(p, "#main .note.warn"), [alert]);
  assert.equal(await p.page.evaluate(() => window.__p), undefined);
  assert.equal(await p.page.locator("#main img").count(), 0);

  const footer = p.page.locator("#main .fine", { hasText: "Verified this week" });
  assert.equal(await footer.textContent(), "Verified this week: $3.10. As of Nov 17, 2026. Detailed history is on the web dashboard.");
  assert.equal(await footer.locator("strong").textContent(), "$3.10");
  await footer.locator('button[data-link="dashboard"]').click();
  await p.settle();
  assert.deepEqual(await p.stub(() => window.__stub.calls.filter((c) => c.key === "cmd:open_link").map((c) => c.args)), [{ kind: "dashboard" }]);

  // the breakdown stays open while new figures are drawn
  await p.page.click("#earn-breakdown summary");
  await p.stub((e) => window.__stub.set("earnings", { result: e }), earnings({ probation: { active: true, escrow_days: 1 } }));
  await p.advance(30000, 1500);
  assert.equal(await text(p, "#main .note.info"), "New device: earnings are held for 1 day while work is verified.");
  assert.equal(await p.page.locator("#earn-breakdown").evaluate((d) => d.open), true);
  await h.axeCheck(p, "earnings");
  await p.close();
});


// A link is a button, and a line may break after one as after a picture: the
// footer's closing full stop must stay with it. Chinese and Japanese at every
// window width from 380 to 1040 px: no line of the footer begins with closing
// punctuation.
test("the closing punctuation after the footer's link never begins a line, Chinese and Japanese, 380 to 1040 px", async () => {
  const found = [];
  for (const code of ["zh-CN", "ja"]) {
    const p = await openView("earnings", { rules: { earnings: { result: earnings() } }, locale: code,
      storage: { "brelo.locale": code }, viewport: { width: 1040, height: 800 } });
    for (let width = 380; width <= 1040; width += 4) {
      await p.page.setViewportSize({ width, height: 800 });
      const starts = await p.page.evaluate(h.forbiddenLineStarts, "#main .fine");
      for (const line of starts) found.push(`${code} ${width} px: ${line}`);
    }
    await p.close();
  }
  assert.deepEqual(found, []);
});
test("the share bar: nothing earned shows the empty text; a tiny state keeps a sliver", async () => {
  const zero = { pending: "0", in_escrow: "0.000000000", in_review: "0", releasable: "0", sent: "0", clawed_back: "5.000000000" };
  const p = await openView("earnings", { rules: { earnings: { result: earnings({ totals: zero, probation: null }) } } });
  assert.equal(await p.page.locator("#main .share").count(), 0);
  assert.equal(await p.page.locator("#main .muted", { hasText: h.en("earnings.empty") }).count(), 1);
  assert.equal(await p.page.locator("#main .note.info").count(), 0);
  await p.close();

  const tiny = { pending: "0.000000001", in_escrow: "bad", in_review: "-3", releasable: "0", sent: "100", clawed_back: "0" };
  const q = await openView("earnings", { rules: { earnings: { result: earnings({ totals: tiny }) } } });
  const segs = await q.page.$$eval("#main .share > span", (els) => els.map((e) => [e.className, e.dataset.w, e.getBoundingClientRect().width]));
  assert.deepEqual(segs.map((s) => s.slice(0, 2)), [["seg-pending", "0.00"], ["seg-paid", "99.99"]]);
  assert.ok(segs[0][2] >= 3, `sliver width ${segs[0][2]}`);
  // the unreadable amount shows a dash; on hold adds what reads
  assert.deepEqual(await texts(q, "#earn-breakdown dd"), ["$0.0000", "—", "-$3.00", "$0.00", "$100.00", "$0.00"]);
  assert.equal((await texts(q, "#main .total .value"))[1], "-$3.00");
  await q.close();
});

test("estimate: range, bonus, electricity and assumptions; without bonus; loading and failure", async () => {
  const p = await openView("earnings", { rules: { estimate: { result: estimate() } } });
  const card = p.page.locator("#main .card").first();
  assert.equal(await card.locator(".range [aria-hidden=true]").textContent(), "$9.00 – $24.00");
  assert.equal(await card.locator(".range .visually-hidden").textContent(), "$9.00 to $24.00");
  const tiles = await card.locator(".tile").evaluateAll((els) => els.map((e) => [...e.querySelectorAll("p")].map((x) => x.textContent)));
  assert.deepEqual(tiles, [
    ["Base pay", "$3.50 – $9.00", h.en("estimate.baseHint")],
    [`Launch bonus ${h.en("estimate.temporary")}`, "×3.00", "Applies to verified work until Mar 1, 2027."],
    ["Electricity", "−$4.10", "180 W at $0.15 per kWh"],
  ]);
  assert.equal(await card.locator(".tile.bonus").count(), 1);
  assert.match(await card.locator(".fine").textContent(), /^Assumes 14 h\/day available and 35% of that time with work\./);
  await p.close();

  const none = estimate({ multiplier: 1.0, multiplier_end: null, base: { low_usd: "0.004", high_usd: "0.5" },
    assumptions: { utilization: "x", hours_per_day: null, electricity_usd_per_kwh: null, avg_watts: null, electricity_cost_usd: "oops" } });
  const q = await openView("earnings", { rules: { estimate: { result: none } } });
  const tiles2 = await q.page.locator("#main .card").first().locator(".tile").evaluateAll((els) => els.map((e) => [...e.querySelectorAll("p")].map((x) => x.textContent)));
  assert.deepEqual(tiles2, [
    ["Base pay", "$0.0040 – $0.50", h.en("estimate.baseHint")],
    ["Launch bonus", "None", "No bonus right now"],
    ["Electricity", "—", "— W at — per kWh"],
  ]);
  assert.equal(await q.page.locator("#main .tile.bonus").count(), 0);
  assert.match(await q.page.locator("#main .card").first().locator(".fine").textContent(), /^Assumes — h\/day available and 0% of that time/);
  await q.close();

  const r = await openView("earnings", { rules: { estimate: { hang: true }, earnings: { hang: true }, wallets: { hang: true } } });
  assert.equal(await text(r, "#main .card:nth-of-type(1) .loading-line"), h.en("estimate.loading"));
  assert.deepEqual(await texts(r, "#main .loading-line"), [h.en("estimate.loading"), h.en("common.loading"), h.en("common.loading")]);
  await h.axeCheck(r, "earnings loading");
  await r.close();

  const s = await openView("earnings", { rules: { estimate: { error: "zelvo 503: unavailable" }, earnings: { error: "not signed in" },
    wallets: { error: "zelvo 500: boom" } } });
  assert.deepEqual(await texts(s, "#main .note.warn"), [
    // the agent's text stands isolated in the sentence
    "The estimate is not available right now (\u2068zelvo 503: unavailable\u2069).",
    "Payout status is not available right now (\u2068not signed in\u2069).",
    h.en("payout.unavailable"),
  ]);
  // the payout buttons still work
  assert.equal(await s.page.locator('#main [data-link="wallet"]').count(), 1);
  assert.equal(await s.page.locator('#main [data-link="verify"]').count(), 1);
  await s.close();
});

test("payout accounts: short and long addresses, status badges, freeze dates", async () => {
  const now = h.START_TIME;
  const list = [
    { chain: "base", address: "0x4f3a9c21d7e8b6a5c4d3e2f1a0b9c8d7e6f5a4b3", status: "active", payout_freeze_until: new Date(now - DAY_MS).toISOString() },
    { chain: "solana", address: "abcdefghijklm", status: "pending_change", payout_freeze_until: "2026-12-18" },
    { chain: "ton", address: "abcdefghijklmn", status: "active", payout_freeze_until: null },
  ];
  const p = await openView("earnings", { rules: { wallets: { result: list } } });
  const rows = await p.page.$$eval("#main .payout-row", (els) => els.map((e) => ({
    badges: [...e.querySelectorAll(".badge")].map((b) => [b.textContent, b.className]),
    address: e.querySelector(".address").textContent,
    title: e.querySelector(".address").title,
    resumes: e.querySelector(".muted") ? e.querySelector(".muted").textContent : null,
  })));
  assert.deepEqual(rows, [
    { badges: [["base", "badge"], ["active", "badge badge-good"]], address: "0x4f3a…f5a4b3", title: list[0].address, resumes: null },
    { badges: [["solana", "badge"], ["pending_change", "badge badge-warn"]], address: "abcdefghijklm", title: "abcdefghijklm",
      resumes: "Payouts resume on Dec 18, 2026." },
    { badges: [["ton", "badge"], ["active", "badge badge-good"]], address: "abcdef…ijklmn", title: "abcdefghijklmn", resumes: null },
  ]);
  await p.page.click('#main [data-link="wallet"]');
  await p.page.click('#main [data-link="verify"]');
  await p.settle();
  assert.deepEqual(await p.stub(() => window.__stub.calls.filter((c) => c.key === "cmd:open_link").map((c) => c.args.kind)), ["wallet", "verify"]);
  await p.close();

  const q = await openView("earnings", { rules: { wallets: { result: { data: [] } } } });
  assert.equal(await q.page.locator("#main .muted", { hasText: h.en("payout.none") }).count(), 1);
  await q.close();
});

// ---------------------------------------------------------------------------
// Device

const PERFORMANCE = [
  { model_id: "text-small", benchmark_id: "b1", measured: { unit: "token", per_second: 412.6, runs: 3, backend: "quortensor-cuda" }, finished_ms: h.START_TIME - DAY_MS, received: true },
  { model_id: "speech-base", benchmark_id: "b2", measured: { unit: "audio_second", per_second: 12.34, runs: 3, backend: "onnxruntime" }, finished_ms: h.START_TIME, received: false },
  { model_id: null, benchmark_id: "b3", measured: { unit: "token", per_second: 1.234, runs: 1, backend: null }, finished_ms: null, received: false },
  { model_id: "zero", benchmark_id: "b4", measured: { unit: "token", per_second: 0, runs: 1, backend: "quortensor-cpu" }, finished_ms: h.START_TIME, received: true },
  { model_id: "broken", benchmark_id: "b5", measured: null, finished_ms: h.START_TIME, received: true },
];

test("device: the card, hardware list, performance entries and the server's view", async () => {
  const name = `<img src=x onerror="window.__p=1">`;
  const snap = h.snapshot({
    key_storage: "software_dev", trust_ceiling: null, version: "0.2.1", performance: PERFORMANCE,
    hardware: { os: "linux", arch: "x86_64", cpu: "Test CPU", ram_mb: 16384, gpu: "Test GPU", vram_mb: 8192 },
    status: { backend: "quortensor-cuda", sandbox: null },
  });
  const p = await openView("device", { rules: { status: { result: snap }, device: { result: deviceView({ name, status: "revoked", tier: "trusted" }) } } });
  assert.equal(await text(p, "#main h1"), h.en("device.title"));
  assert.equal(await text(p, "#main .device-name"), name);
  assert.equal(await p.page.evaluate(() => window.__p), undefined);
  assert.equal(await text(p, "#main .device-state"), "Online, working");
  assert.equal(await p.page.locator("#main .device-head .status-dot.online").count(), 1);

  const hw = await p.page.$$eval("#main section[aria-label] > .hw-list > .hw-row", (els) => els.map((e) => [e.querySelector("dt").textContent, e.querySelector("dd").textContent]));
  assert.deepEqual(hw, [
    ["Graphics", "Test GPU, 8 GB Accelerated"],
    ["Processor", "Test CPU"],
    ["Memory", "16 GB"],
    ["Last job ran on", h.en("hw.backend.cuda")],
    ["Device key", h.en("hw.keySoftware")],
  ]);
  assert.equal(await p.page.locator("#main .note.warn", { hasText: h.en("device.capped") }).count(), 1);
  const more = await p.page.$$eval("#dev-more .hw-row", (els) => els.map((e) => e.querySelector("dd").textContent));
  assert.deepEqual(more, ["dev_test_1", h.en("device.keySoftware"), "—", h.en("device.notUsedYet"), "0.2.1"]);

  // measured speeds: rounded by size; a zero or missing speed is left out
  assert.deepEqual(await texts(p, "#main .perf-entry .speed"), ["413 tokens/s", "12.3× real time", "1.23 tokens/s"]);
  assert.deepEqual(await texts(p, "#main .perf-entry .muted"), [
    `\u2068text-small\u2069 · ${h.en("hw.backend.cuda")} · Dec 14, 2026`, "\u2068speech-base\u2069 · Processor · Dec 15, 2026", "— · — · —"]);
  assert.deepEqual(await texts(p, "#main .perf-entry .badge"), ["Received", "Sent", "Sent"]);
  assert.equal(await p.page.locator("#main .muted", { hasText: h.en("perf.tokenHint") }).count(), 1);
  const server = await p.page.$$eval("#main .card:nth-of-type(2) .sub-block .hw-row dd", (els) => els.map((e) => e.textContent));
  assert.deepEqual(server, ["Removed", "Trusted", "Nov 12, 2026"]);
  // the limits are the settings form of this view
  assert.deepEqual(await p.page.$$eval("#main form#controls [id]", (els) => els.filter((e) => e.matches("input")).map((e) => e.id)),
    ["temp", "power", "batt", "fs"]);
  await p.close();

  // a TPM key, a trust ceiling given, unknown server words, no measurements
  const q = await openView("device", { rules: {
    status: { result: h.snapshot({ key_storage: "tpm", trust_ceiling: "capped", status: { backend: null } }) },
    device: { result: deviceView({ status: "resting", tier: "Trusted", benchmark_date: null, connection: "offline", activity: "busy", paused_by: "user" }) } } });
  assert.equal(await text(q, "#main .device-state"), "Offline. Paused by you.");
  assert.equal(await q.page.locator("#main .device-head .status-dot.online").count(), 0);
  assert.equal(await text(q, '#main section[aria-label] .hw-row:last-child dd'), "TPM 2.0");
  assert.equal(await q.page.locator("#main .note.warn", { hasText: h.en("device.capped") }).count(), 1);
  assert.equal(await q.page.locator("#main .muted", { hasText: h.en("perf.empty") }).count(), 1);
  const server2 = await q.page.$$eval("#main .card:nth-of-type(2) .sub-block .hw-row dd", (els) => els.map((e) => e.textContent));
  assert.deepEqual(server2, ["—", "—", h.en("perf.noServerBenchmark")]);
  await q.close();
});

test("backend labels and the capped rule", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED });
  const labels = await p.page.evaluate(() => [null, "", "onnxruntime-directml", "quortensor-cuda", "quortensor-metal", "quortensor-cpu",
    "onnxruntime", "other-cpu", "onnxruntime-cuda", "mystery"].map((n) => [backendLabel(n), acceleratedBackend(n)]));
  assert.deepEqual(labels, [
    [h.en("hw.backend.none"), false], [h.en("hw.backend.none"), false], [h.en("hw.backend.directml"), true],
    [h.en("hw.backend.cuda"), true], [h.en("hw.backend.metal"), true], [h.en("hw.backend.cpu"), false],
    [h.en("hw.backend.cpu"), false], [h.en("hw.backend.cpu"), false], ["onnxruntime-cuda", false], ["mystery", false],
  ]);
  const capped = await p.page.evaluate(() => [
    { trust_ceiling: null, key_storage: "software_dev" }, { trust_ceiling: null, key_storage: "tpm" },
    { trust_ceiling: "capped", key_storage: "tpm" }, { trust_ceiling: "full", key_storage: "software_dev" },
  ].map(isCapped));
  assert.deepEqual(capped, [true, false, true, false]);
  await p.close();
});

test("benchmark: progress from start and duration, outcomes, and the run-now button", async () => {
  const running = { benchmark_id: "b", state: "running", started_ms: h.START_TIME - 460000, duration_s: 1200, segments: 4, model_id: "m",
    measured: { unit: "token", per_second: 55.55, runs: 1, backend: null } };
  const p = await openView("device", { rules: { status: { result: h.snapshot({ status: { benchmark: running } }) } } });
  const bar = p.page.locator('#main [role="progressbar"]');
  assert.equal(await bar.getAttribute("aria-valuenow"), "38");
  assert.equal(await bar.locator("span").evaluate((e) => e.style.width), "38%");
  assert.match(await text(p, "#main .bar + p"), /^38% · 4 rounds done\./);
  assert.equal(await p.page.locator("#main p", { hasText: "So far: 55.6 tokens/s" }).count(), 1);
  // the default settings have run-now on: the button offers the idle run
  const button = p.page.locator("#bench-now");
  assert.equal(await button.getAttribute("aria-pressed"), "true");
  assert.equal(await button.textContent(), h.en("bench.runAtIdle"));
  const status0 = await p.count("status");
  await button.click();
  await p.settle();
  assert.deepEqual(await p.stub(() => window.__stub.calls.filter((c) => c.key === "benchmark.now").map((c) => c.args.params)), [{ enabled: false }]);
  assert.ok((await p.count("status")) > status0, "refreshed after the click");
  await p.close();

  const pct = await (async () => {
    const q = await h.openPage(server, { storage: ONBOARDED });
    const out = await q.page.evaluate((now) => [
      [now - 460000, 1200], [now - 460000, 0], [now - 460000, null], [now + 5000, 60], [now - 9999000, 60], [null, 60], ["x", 60],
    ].map(([started_ms, duration_s]) => benchPercent({ started_ms, duration_s }, now)).concat([benchPercent(null, now)]), h.START_TIME);
    await q.close();
    return out;
  })();
  // a missing or zero duration counts as one second
  assert.deepEqual(pct, [38, 100, 100, 0, 100, 0, 0, 0]);

  for (const [state, want] of [["sent", "good"], ["received", "good"], ["stopped", "warn"], [null, "none"]]) {
    const bench = state ? { ...running, state, measured: { unit: "audio_second", per_second: 41.7, runs: 3, backend: null } } : null;
    const q = await openView("device", { rules: { status: { result: h.snapshot({ status: { benchmark: bench }, settings: h.settings({ benchmark_now: false }) }) } } });
    const card = q.page.locator("#main .grid-2 .card").first();
    if (want === "good") {
      assert.equal(await card.locator(".note.good").textContent(), h.en("bench.finished"));
      assert.equal(await card.locator(".speed").textContent(), "41.7× real time");
    } else if (want === "warn") {
      assert.equal(await card.locator(".note.warn").textContent(), h.en("bench.stopped"));
      assert.equal(await card.locator(".speed").count(), 0);
    } else {
      assert.equal(await card.locator("p").first().textContent(), h.en("bench.waiting"));
    }
    assert.equal(await q.page.locator("#bench-now").getAttribute("aria-pressed"), "false");
    assert.equal(await q.page.locator("#bench-now").textContent(), h.en("bench.runNow"));
    await q.close();
  }
});

test("reliability: the server's tier, benefits and known hints only", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED });
  const cases = await p.page.evaluate(() => {
    const host = document.createElement("div");
    const read = (r) => {
      host.innerHTML = reliabilityHtml(r);
      return {
        tier: host.querySelector(".tier") ? host.querySelector(".tier").textContent : null,
        rows: [...host.querySelectorAll(".hw-row dd")].map((e) => e.textContent),
        hints: [...host.querySelectorAll(".hint-list li")].map((e) => e.textContent),
        text: host.textContent,
      };
    };
    return [
      read({ tier: "Premium", since_day: null, benefits: { queue_priority: "highest", bonus_pct: 10 }, improve: [] }),
      read(undefined),
      read({ tier: "premium", since_day: "2026-11-12", benefits: { queue_priority: "highest", bonus_pct: 12.5 }, improve: ["build_tenure", "x", 3, "build_tenure"] }),
      read({ tier: "less_stable", since_day: null, benefits: { queue_priority: "HIGHER", bonus_pct: 0 }, improve: [] }),
      read({ tier: "constructor" }),
    ];
  });
  assert.equal(cases[0].text, h.en("reliability.empty"));
  assert.equal(cases[1].text, h.en("reliability.empty"));
  assert.equal(cases[2].tier, "Premium");
  assert.match(cases[2].text, /Since Nov 12, 2026/);
  assert.deepEqual(cases[2].rows, ["Highest", "+12.5% on verified work"]);
  assert.deepEqual(cases[2].hints, [h.en("reliability.hint.buildTenure")]);
  assert.equal(cases[3].tier, "Less stable");
  assert.deepEqual(cases[3].rows, ["Standard", "No bonus"]);
  assert.deepEqual(cases[3].hints, []);
  assert.match(cases[3].text, new RegExp(h.en("reliability.nothingToImprove")));
  assert.equal(cases[4].text, h.en("reliability.empty"));
  await p.close();
});

test("schedule lines, the day mask and day dates in two time zones", async () => {
  const schedule = [{ days: 65, start_min: 1320, end_min: 420 }, { days: 127, start_min: 0, end_min: 1440 }, { days: 0, start_min: 5, end_min: 65 }];
  for (const timezoneId of ["America/Los_Angeles", "Asia/Tokyo"]) {
    const p = await openView("device", { timezoneId, rules: { device: { result: deviceView() },
      status: { result: h.snapshot({ settings: h.settings({ mode: "scheduled", schedule, daily_cap_hours: 7.5 }) }) } } });
    assert.deepEqual(await texts(p, "#main .schedule-line"), ["Mon and Sun, 22:00–07:00", "Every day, 00:00–24:00", "No days, 00:05–01:05"]);
    assert.deepEqual(await p.page.evaluate(() => [31, 96, 65, 1 | 4, 128 + 31, -1, 1.5, "31"].map(daysText)),
      ["Weekdays", "Weekends", "Mon and Sun", "Mon and Wed", "Weekdays", "—", "—", "—"]);
    assert.equal(await p.page.locator("#main .sub", { hasText: "Mode: On a schedule" }).count(), 1);
    assert.equal(await p.page.locator("#main .muted", { hasText: "Daily limit: 7.5 h" }).count(), 1);
    // day-only dates name the same calendar day everywhere
    assert.match(await text(p, "#main .tier + .muted"), /^Since Nov 12, 2026$/);
    assert.equal(await p.page.evaluate(() => [dateText("2026-11-12"), dateText("2026-12-05")].join(" ")), "Nov 12, 2026 Dec 5, 2026");
    await p.page.click("#main [data-view=settings]");
    await p.settle();
    assert.equal(await p.page.locator('#tabs [data-view="settings"]').getAttribute("aria-current"), "page");
    await p.close();
  }
  const q = await openView("device", { rules: { status: { result: h.snapshot({ settings: h.settings({ schedule: [], daily_cap_hours: 0 }) }) } } });
  assert.equal(await q.page.locator("#main .muted", { hasText: h.en("device.noWindows") }).count(), 1);
  assert.equal(await q.page.locator("#main .muted", { hasText: h.en("device.noDailyLimit") }).count(), 1);
  await q.close();
});

test("device view loading and failure: each card shows its own state", async () => {
  const p = await openView("device", { rules: { device: { hang: true } } });
  assert.equal(await text(p, "#main .device-state"), h.en("device.headPending"));
  assert.deepEqual(await texts(p, "#main .loading-line"), [h.en("common.loading"), h.en("common.loading")]);
  assert.equal(await p.page.locator("#bench-now").count(), 1);
  await h.axeCheck(p, "device loading");
  await p.close();

  const q = await openView("device", { rules: { device: { error: "device not enrolled" } } });
  assert.equal(await q.page.locator("#main .muted", { hasText: h.en("device.relUnavailable") }).count(), 3);
  assert.equal(await q.page.locator("#main .loading-line").count(), 0);
  assert.equal(await q.page.locator("#main .hw-list .hw-row").first().locator("dt").textContent(), "Graphics");
  await q.close();
});

test("the device view is fetched on entry, every 30 s, after pause or resume, and when the benchmark state changes", async () => {
  const p = await openView("device");
  assert.equal(await p.count("device"), 1);
  await p.advance(30000, 1500);
  assert.equal(await p.count("device"), 2);

  // pause on the account: toast, announcement, the view fetched again
  await p.page.click('#main [data-control="pause"]');
  await p.settle();
  assert.deepEqual(await p.stub(() => window.__stub.calls.filter((c) => c.key === "device.control").map((c) => c.args.params)), [{ action: "pause" }]);
  assert.equal(await p.count("device"), 3);
  assert.equal(await text(p, "#toast"), h.en("toast.pausedServer"));
  await p.advance(30, 30);
  assert.equal(await text(p, "#live"), h.en("toast.pausedServer"));
  await p.page.click('#main [data-control="resume"]');
  await p.settle();
  assert.equal(await text(p, "#toast"), h.en("toast.resumed"));
  assert.equal(await p.count("device"), 4);

  // a benchmark starts, then finishes: each change brings the server's view
  const bench = (state) => h.snapshot({ status: { benchmark: { benchmark_id: "b", state, started_ms: h.START_TIME, duration_s: 1200, segments: 4, model_id: "m", measured: null } } });
  await p.stub((s) => { window.__stub.rules.status = { result: s }; }, bench("running"));
  await p.advance(1500, 1500);
  assert.equal(await p.count("device"), 5);
  await p.advance(3000, 1500);
  assert.equal(await p.count("device"), 5, "no change, no fetch");
  await p.stub((s) => { window.__stub.rules.status = { result: s }; }, bench("received"));
  await p.advance(1500, 1500);
  assert.equal(await p.count("device"), 6);

  // elsewhere a change fetches nothing; pausing from Home does not fetch it
  await p.page.click('#tabs [data-view="home"]');
  await p.settle();
  await p.stub((s) => { window.__stub.rules.status = { result: s }; }, bench("running"));
  await p.advance(1500, 1500);
  assert.equal(await p.count("device"), 6);
  await p.close();
});

test("the device.control failure is announced and toasted", async () => {
  const p = await openView("device", { rules: { "device.control": { error: "zelvo 409: conflict" } } });
  await p.page.click('#main [data-control="pause"]');
  await p.settle();
  assert.equal(await text(p, "#toast"), "zelvo 409: conflict");
  assert.equal(await p.page.locator("#toast").getAttribute("data-tone"), "danger");
  await p.close();
});

// ---------------------------------------------------------------------------
// Screenshots and accessibility, light and dark, wide and narrow

test("screenshots of both screens, light and dark", async () => {
  const rules = {
    estimate: { result: estimate() },
    earnings: { result: earnings({ alerts: [{ message: "Your identity check is due." }] }) },
    wallets: { result: { data: [{ chain: "base", address: "0x4f3a9c21d7e8b6a5c4d3e2f1a0b9c8d7e6f5a4b3", status: "active" },
      { chain: "solana", address: "abcdefghijklm", status: "pending_change", payout_freeze_until: "2026-12-18" }] } },
    device: { result: deviceView({ reliability: { tier: "stable", since_day: "2026-11-12", benefits: { queue_priority: "higher", bonus_pct: 5 },
      improve: ["keep_regular_hours", "use_hardware_key"] } }) },
    status: { result: h.snapshot({
      key_storage: "software_dev", performance: PERFORMANCE.slice(0, 2),
      hardware: { os: "linux", arch: "x86_64", cpu: "AMD Ryzen 7 5800X", ram_mb: 32768, gpu: "NVIDIA GeForce RTX 3060", vram_mb: 12288 },
      settings: h.settings({ mode: "scheduled", schedule: [{ days: 31, start_min: 1320, end_min: 420 }, { days: 65, start_min: 540, end_min: 1020 }], daily_cap_hours: 8 }),
      status: { backend: "quortensor-cuda", benchmark: { benchmark_id: "b", state: "running", started_ms: h.START_TIME - 460000, duration_s: 1200,
        segments: 4, model_id: "m", measured: { unit: "token", per_second: 55.5, runs: 1, backend: null } } } }) },
  };
  for (const colorScheme of ["light", "dark"]) {
    for (const width of [1040, 380]) {
      const p = await openView("earnings", { rules, colorScheme, viewport: { width, height: 720 } });
      await p.page.click("#earn-breakdown summary");
      const tag = `${colorScheme}${width === 380 ? "-380" : ""}`;
      await h.axeCheck(p, `earnings ${tag}`);
      await p.page.setViewportSize({ width, height: await p.page.evaluate(() => document.documentElement.scrollHeight) });
      await h.screenshot(p, `earnings-${tag}`);
      await p.page.setViewportSize({ width, height: 720 });
      await p.page.click('#tabs [data-view="device"]');
      await p.settle();
      await p.page.click("#dev-more summary");
      await h.axeCheck(p, `device ${tag}`);
      await p.page.setViewportSize({ width, height: await p.page.evaluate(() => document.documentElement.scrollHeight) });
      await h.screenshot(p, `device-${tag}`);
      await p.close();
    }
  }
});
