// Home and the sidebar's status line in a real browser: the hero state of
// every kind of snapshot (and its precedence), the banners above it, today's
// work, the estimate line and the last-problem note, on a browser clock that
// only the tests move.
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
const HOUR = 3600000;
const LATER = h.START_TIME + HOUR;    // a pause that ends an hour after the page's "now"
const EARLIER = h.START_TIME - HOUR;  // one that has already ended

// A snapshot with status members and top-level members replaced.
function snap(status = {}, rest = {}) {
  return h.snapshot({ status, ...rest });
}
const withSettings = (over, status = {}) => snap(status, { settings: h.settings(over) });
const RUN = { decision: { state: "run" } };
const pauseFor = (reason) => ({ decision: { state: "pause", reason } });
const JOB = { job: { model_id: "speech-small", since_ms: h.START_TIME - 5000 } };
const BENCH = { benchmark: { benchmark_id: "b-1", state: "running", started_ms: h.START_TIME - 60000, duration_s: 1200, segments: 4 } };
const MARDO = { notices: { paused_by: "mardo", recovery_in_progress: false, reverify_required: false } };
const BY_USER = { notices: { paused_by: "user", recovery_in_progress: false, reverify_required: false } };

// The local time of LATER ("HH:MM AM") in each time zone the table runs in.
const LATER_LOCAL = { "America/Los_Angeles": "03:00 AM", "Asia/Kolkata": "04:30 PM" };
const until = (tz) => `Until ${LATER_LOCAL[tz]}. No new work starts while paused.`;

// Each row: the snapshot (or a failed status request) and what Home and the
// side status show. sub null: no sub line; action null: no button in the hero.
const HERO_TABLE = [
  { name: "status request failed", error: "agent not running", key: null, tone: "danger",
    title: "Agent not running" },
  { name: "signed out", snap: snap({ connection: "not_signed_in" }), key: "signed_out", tone: "muted", icon: "user",
    title: "Signed out", sub: "hero.signedOut.sub", action: "[data-go-onboard=signin]" },
  { name: "signed out beats offline retry figures and a job",
    snap: snap({ connection: "not_signed_in", reconnect_in_s: 5, last_error: "x", ...JOB }),
    key: "signed_out", tone: "muted", icon: "user", title: "Signed out", sub: "hero.signedOut.sub", action: "[data-go-onboard=signin]" },
  { name: "sign-in refused beats a job and a benchmark", snap: snap({ connection: "auth_failed", ...JOB, ...BENCH }),
    key: "signed_out", tone: "danger", icon: "user", title: "Signed out",
    sub: "This device was not recognised. Sign in again to re-register it.", action: "[data-go-onboard=signin]" },
  { name: "offline, retry in 1 s", snap: snap({ connection: "offline", reconnect_in_s: 1 }), key: "offline", tone: "muted",
    icon: "wifiOff", title: "Offline",
    sub: "Can't reach the Brelo Compute network right now. Retrying in 1 second.", action: "#reconnect" },
  { name: "offline without a retry time", snap: snap({ connection: "offline", reconnect_in_s: null }), key: "offline",
    tone: "muted", icon: "wifiOff", title: "Offline", sub: "hero.offline.sub", action: "#reconnect" },
  { name: "offline, an empty retry time counts as none", snap: snap({ connection: "offline", reconnect_in_s: "" }),
    key: "offline", tone: "muted", icon: "wifiOff", title: "Offline", sub: "hero.offline.sub", action: "#reconnect" },
  { name: "offline beats a job", snap: snap({ connection: "offline", reconnect_in_s: 12, ...JOB }), key: "offline",
    tone: "muted", icon: "wifiOff", title: "Offline",
    sub: "Can't reach the Brelo Compute network right now. Retrying in 12 seconds.", action: "#reconnect" },
  { name: "connecting", snap: snap({ connection: "connecting", reconnect_in_s: null }), key: "offline", tone: "muted",
    icon: "wifiOff", title: "Connecting…", sub: "hero.offline.sub", action: "#reconnect" },
  { name: "not registered", snap: snap({ connection: "not_enrolled", ...JOB }), key: "setup", tone: "info", icon: "key",
    title: "Finish setup", sub: "hero.setup.sub", action: null },
  { name: "update required", snap: snap({ connection: "update_required", ...JOB }), key: "attention", tone: "warn",
    icon: "download", title: "Update required", sub: "hero.updateRequired.sub", action: "[data-view=settings]" },
  { name: "revoked", snap: snap({ connection: "revoked" }), key: "attention", tone: "danger", icon: "alert",
    title: "Device paused or suspended", sub: "hero.revoked.sub", action: null },
  { name: "a job beats a benchmark and every pause",
    snap: withSettings({ paused_until_ms: LATER }, { ...JOB, ...BENCH, ...MARDO, ...pauseFor("paused_by_user") }),
    key: "earning", tone: "ok", icon: "check", title: "Earning",
    sub: "Running a \u2068speech-small\u2069 job in the sandbox. It is paid once the server verifies it.", action: "#pause" },
  { name: "a job without a model", snap: snap({ job: { model_id: null, since_ms: 0 }, ...RUN }), key: "earning", tone: "ok",
    icon: "check", title: "Earning", sub: "hero.earning.sub", action: "#pause" },
  { name: "a benchmark beats every pause",
    snap: withSettings({ paused_until_ms: LATER }, { ...BENCH, ...BY_USER, ...pauseFor("paused_by_user") }),
    key: "benchmark", tone: "info", icon: "gauge", title: "Measuring speed",
    sub: "Running the 20-minute sustained benchmark. It is not paid work.", action: "#pause" },
  { name: "a finished benchmark does not count", snap: snap({ ...RUN, benchmark: { ...BENCH.benchmark, state: "sent" } }),
    key: "idle", tone: "brand", icon: "clock", title: "Idle, waiting for jobs", sub: "hero.idle.sub", action: "#pause" },
  { name: "paused by the operator: no button", snap: withSettings({ paused_until_ms: LATER }, { ...MARDO, ...RUN }),
    key: "paused", tone: "warn", icon: "pause", title: "Paused", sub: "Paused by Brelo Compute. Contact support.", action: null },
  { name: "paused on the account: resume on the server", snap: withSettings({ paused_until_ms: LATER }, { ...BY_USER, ...RUN }),
    key: "paused", tone: "warn", icon: "pause", title: "Paused", sub: "notices.pausedByUser", action: "[data-control=resume]" },
  { name: "paused here until a later time", snap: withSettings({ paused_until_ms: LATER }, RUN),
    key: "paused", tone: "warn", icon: "pause", title: "Paused", sub: until, action: "#resume" },
  { name: "paused by the person, the time already past", snap: withSettings({ paused_until_ms: EARLIER }, pauseFor("paused_by_user")),
    key: "paused", tone: "warn", icon: "pause", title: "Paused", sub: "hero.paused.local", action: "#resume" },
  { name: "a pause that has ended is no pause", snap: withSettings({ paused_until_ms: EARLIER }, RUN),
    key: "idle", tone: "brand", icon: "clock", title: "Idle, waiting for jobs", sub: "hero.idle.sub", action: "#pause" },
  { name: "running, no connection member", snap: snap({ connection: undefined, ...RUN }), key: "idle", tone: "brand",
    icon: "clock", title: "Idle, waiting for jobs", sub: "hero.idle.sub", action: "#pause" },
  { name: "waiting for the person to step away", snap: withSettings({ idle_minutes: 1 }, pauseFor("user_active")),
    key: "waiting", tone: "muted", icon: "clock", title: "Waiting for you to step away",
    sub: "Starts after 1 minute without keyboard or mouse use.", action: "#pause" },
  { name: "idle minutes missing", snap: withSettings({ idle_minutes: undefined }, pauseFor("user_active")),
    key: "waiting", tone: "muted", icon: "clock", title: "Waiting for you to step away",
    sub: "Starts after — minutes without keyboard or mouse use.", action: "#pause" },
  { name: "too hot", snap: withSettings({ temp_cap_c: 80 }, pauseFor("thermal")), key: "waiting", tone: "warn", icon: "thermo",
    title: "Cooling down", sub: "Paused until the temperature drops below your 80 °C limit.", action: "#pause" },
  { name: "too hot, no limit known", snap: withSettings({ temp_cap_c: null }, pauseFor("thermal")), key: "waiting", tone: "warn",
    icon: "thermo", title: "Cooling down", sub: "Paused until the temperature drops below your — °C limit.", action: "#pause" },
  { name: "full screen", snap: snap(pauseFor("fullscreen")), key: "waiting", tone: "muted", icon: "pause",
    title: "Paused for a full-screen app", sub: "hero.waiting.fullscreen.sub", action: "#pause" },
  { name: "on battery", snap: snap(pauseFor("on_battery")), key: "waiting", tone: "warn", icon: "bolt",
    title: "On battery", sub: "hero.waiting.onBattery.sub", action: "#pause" },
  { name: "battery low", snap: snap(pauseFor("battery_low")), key: "waiting", tone: "warn", icon: "bolt",
    title: "Battery low", sub: "Brelo Compute never runs on battery below 30%.", action: "#pause" },
  { name: "outside the schedule", snap: snap(pauseFor("outside_schedule")), key: "waiting", tone: "muted", icon: "calendar",
    title: "Outside your schedule", sub: "hero.waiting.outsideSchedule.sub", action: "#pause" },
  { name: "daily limit reached", snap: snap(pauseFor("daily_cap_reached")), key: "waiting", tone: "muted", icon: "hourglass",
    title: "Daily limit reached", sub: "hero.waiting.dailyCap.sub", action: "#pause" },
  { name: "a pause reason the page does not know", snap: snap(pauseFor("solar_eclipse")), key: "paused", tone: "warn",
    icon: "pause", title: "Paused", sub: null, action: "#pause" },
];

// Answers of the agent methods Home calls.
const ACTION_RULES = {
  pause: { result: h.settings({ paused_until_ms: LATER }) },
  resume: { result: h.settings() },
  reconnect: { result: {} },
  "device.control": { result: { action: "resume", done: true } },
};

const spaces = (s) => (typeof s === "string" ? s.replace(/\s+/g, " ") : s);

// Puts the snapshot in the stub and has the page read it once.
async function show(p, row) {
  await p.stub((rule) => { window.__stub.rules.status = rule; }, row.error !== undefined ? { error: row.error } : { result: row.snap });
  await p.page.evaluate(() => refresh());
  await p.settle();
}

// What Home and the side status show, the hero's buttons as selectors.
function readHero(p) {
  return p.page.evaluate(() => {
    const hero = document.querySelector("#main .hero");
    const selector = (b) => (b.id ? `#${b.id}`
      : ["data-control", "data-go-onboard", "data-view"].filter((a) => b.hasAttribute(a)).map((a) => `[${a}=${b.getAttribute(a)}]`).join(""));
    const side = document.getElementById("side-status");
    return {
      h1: document.querySelector("#main h1").textContent,
      key: hero ? hero.dataset.key : null,
      tone: hero ? hero.dataset.tone : null,
      classes: hero ? [hero.className, hero.querySelector(".orb").className] : null,
      icon: hero ? hero.querySelector(".orb-core [data-icon]").dataset.icon : null,
      sub: hero && hero.querySelector(".hero-sub") ? hero.querySelector(".hero-sub").textContent : null,
      actions: hero ? [...hero.querySelectorAll("button")].map(selector) : [],
      sideTone: side.dataset.tone,
      sideText: side.querySelector(".side-text").textContent,
    };
  });
}

for (const timezoneId of Object.keys(LATER_LOCAL)) {
  test(`the hero and the side status for every kind of snapshot (${timezoneId})`, async () => {
    const p = await h.openPage(server, { storage: ONBOARDED, timezoneId });
    for (const row of HERO_TABLE) {
      await show(p, row);
      const got = await readHero(p);
      const label = `${row.name} (${timezoneId})`;
      assert.equal(got.sideTone, row.tone, label);
      assert.equal(got.sideText, row.title, label);
      if (row.key === null) {  // the agent-down page stands instead of Home
        assert.equal(got.h1, h.en("agentDown.title"), label);
        assert.equal(got.key, null, label);
        continue;
      }
      const sub = typeof row.sub === "function" ? row.sub(timezoneId)
        : row.sub && /^[a-z]+\.[A-Za-z.]+$/.test(row.sub) ? h.en(row.sub) : row.sub;
      assert.deepEqual(
        { h1: got.h1, key: got.key, tone: got.tone, icon: got.icon, sub: spaces(got.sub), actions: got.actions },
        { h1: row.title, key: row.key, tone: row.tone, icon: row.icon, sub: spaces(sub), actions: row.action ? [row.action] : [] },
        label);
      assert.deepEqual(got.classes, [`hero tone-${row.tone}`, `orb orb-${row.key}`], label);
    }
    await p.close();
  });
}

test("the side status follows the hero on every view; before any answer it says it is connecting", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED, rules: { status: { result: snap({ ...JOB, ...RUN }) } } });
  for (const view of ["earnings", "device", "settings"]) {
    await p.page.click(`#tabs [data-view="${view}"]`);
    await p.settle();
    assert.equal(await p.page.locator("#side-status").getAttribute("data-tone"), "ok", view);
    assert.equal(await p.page.locator("#side-status .side-text").textContent(), "Earning", view);
  }
  await p.close();

  const waiting = await h.openPage(server, { storage: ONBOARDED, rules: { status: { hang: true } } });
  assert.equal(await waiting.page.locator("#side-status").getAttribute("data-tone"), "muted");
  assert.equal(await waiting.page.locator("#side-status .side-text").textContent(), h.en("hero.loading.title"));
  await waiting.close();
});

test("agent texts in the hero and the last-problem note show as text", async () => {
  const markup = `<img src=x onerror="window.__p=1">"'&`;
  const p = await h.openPage(server, { storage: ONBOARDED,
    rules: { status: { result: snap({ connection: "offline", last_error: markup }) } } });
  await show(p, { snap: snap({ ...RUN, job: { model_id: markup, since_ms: 0 } }) });
  assert.match(await p.page.locator(".hero-sub").textContent(), /Running a \u2068<img src=x onerror="window.__p=1">"'&\u2069 job/);
  await show(p, { snap: snap({ connection: "offline", last_error: markup }) });
  assert.equal(await p.page.locator("#main .last-problem").textContent(), `Last problem: \u2068${markup}\u2069`);
  assert.equal(await p.page.locator("#main img").count(), 0);
  assert.equal(await p.page.evaluate(() => window.__p), undefined);
  await p.close();
});

test("Today: worked time, job counts and the daily-limit meter", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED });
  const cases = [
    { worked: 3900, cap: null, duration: "1 h 05 min", share: null },
    { worked: 59, cap: 0, duration: "0 min", share: null },
    { worked: 600, cap: undefined, duration: "10 min", share: null },
    { worked: 14400, cap: 8, duration: "4 h 00 min", share: 50, usage: "50% of 8 h" },
    { worked: 30000, cap: 8, duration: "8 h 20 min", share: 100, usage: "100% of 8 h" },
    { worked: 900, cap: 0.5, duration: "15 min", share: 50, usage: "50% of 0.5 h" },
    { worked: null, cap: 2, duration: "—", share: 0, usage: "0% of 2 h" },
    { worked: -5, cap: null, duration: "—", share: null },
    { worked: "3900", cap: null, duration: "—", share: null },
  ];
  for (const c of cases) {
    const label = JSON.stringify(c);
    await show(p, { snap: snap({ jobs_completed: 1234, jobs_abandoned: 2 },
      { worked_today_s: c.worked, settings: h.settings({ daily_cap_hours: c.cap }) }) });
    const got = await p.page.evaluate(() => {
      const bar = document.querySelector("#main [role=progressbar]");
      return {
        worked: document.querySelector("#main .today-value").textContent,
        metrics: [...document.querySelectorAll("#main .metric .value")].map((e) => e.textContent),
        now: bar ? bar.getAttribute("aria-valuenow") : null,
        width: bar ? bar.firstElementChild.style.width : null,
        barLabel: bar ? bar.getAttribute("aria-label") : null,
        usage: bar ? document.querySelector("#main .meter-head > span:last-child").textContent : null,
        noLimit: !!document.querySelector('#main .card [data-view="settings"]'),
      };
    });
    assert.equal(got.worked, c.duration, label);
    assert.deepEqual(got.metrics, ["1,234", "2"], label);
    if (c.share === null) {
      assert.deepEqual([got.now, got.noLimit], [null, true], label);
    } else {
      assert.deepEqual([got.now, got.width, got.usage, got.barLabel, got.noLimit],
        [String(c.share), `${c.share}%`, c.usage, h.en("home.today.capLabel"), false], label);
    }
  }
  // counts that are not numbers show a dash
  await show(p, { snap: snap({ jobs_completed: null, jobs_abandoned: "many" }) });
  assert.deepEqual(await p.page.locator("#main .metric .value").allTextContents(), ["—", "—"]);
  // the no-limit link opens Settings
  await p.page.click('#main .card [data-view="settings"]');
  await p.settle();
  assert.equal(await p.page.locator('#tabs [aria-current="page"]').getAttribute("data-view"), "settings");
  await p.close();
});

test("the clock banner: nothing under 5 s, seconds below 2 minutes, then minutes; ahead or behind", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED });
  const behind = (amount) => `Your computer's clock is ${amount} behind. ${h.en("clock.behind").split(". ")[1]}`;
  const ahead = (amount) => `Your computer's clock is ${amount} ahead. ${h.en("clock.ahead").split(". ")[1]}`;
  const cases = [
    [null, null], [4, null], [-4.9, null], ["90", null],
    [5, behind("5 seconds")], [90, behind("90 seconds")], [119, behind("119 seconds")], [120, behind("2 minutes")],
    [150, behind("3 minutes")], [-300, ahead("5 minutes")], [-61, ahead("61 seconds")],
  ];
  for (const [offset, text] of cases) {
    await show(p, { snap: snap({ ...RUN, clock_offset_s: offset }) });
    const notes = await p.page.evaluate(() => [...document.querySelectorAll("#main > .note")]
      .filter((n) => n.querySelector('[data-icon="clock"]'))
      .map((n) => ({ text: n.textContent, role: n.getAttribute("role"), info: n.classList.contains("info") })));
    assert.deepEqual(notes, text === null ? [] : [{ text, role: "status", info: true }], `offset ${offset}`);
  }
  await p.close();
});

test("the notices come in their order with their buttons, above the clock banner and the hero", async () => {
  const all = (pausedBy) => snap({ ...RUN, clock_offset_s: 30,
    notices: { paused_by: pausedBy, recovery_in_progress: true, reverify_required: true } });
  const p = await h.openPage(server, { storage: ONBOARDED, rules: { ...ACTION_RULES, status: { result: all("user") } } });
  const read = () => p.page.evaluate(() => [...document.querySelectorAll("#main > *")].map((el) => el.classList.contains("notices")
    ? [...el.children].map((n) => ({ role: n.getAttribute("role"), tone: n.className, text: n.querySelector("p").textContent,
      button: n.querySelector("button") ? n.querySelector("button").outerHTML.match(/data-[a-z]+="[a-z]+"/)[0] : null }))
    : el.className.split(" ")[0]));
  const recovery = { role: "alert", tone: "note warn", text: h.en("notices.recovery"), button: 'data-link="recover"' };
  const reverify = { role: "status", tone: "note warn", text: h.en("notices.reverify"), button: 'data-link="verify"' };
  assert.deepEqual(await read(), [
    [{ role: "status", tone: "note info", text: h.en("notices.pausedByUser"), button: 'data-control="resume"' }, recovery, reverify],
    "note", "hero", "grid-2", "card",
  ]);
  await h.axeCheck(p, "notices");

  // the notice's Resume resumes on the server; the web links open through quor-app
  await p.page.click('#main .notices [data-control="resume"]');
  await p.settle();
  await p.page.click('#main .notices [data-link="recover"]');
  await p.settle();
  const calls = await p.stub(() => window.__stub.calls.filter((c) => c.key === "device.control" || c.key === "cmd:open_link")
    .map((c) => c.args));
  assert.deepEqual(calls, [{ method: "device.control", params: { action: "resume" } }, { kind: "recover" }]);

  await show(p, { snap: all("mardo") });
  const mardo = await read();
  assert.deepEqual(mardo[0][0], { role: "status", tone: "note warn", text: h.en("notices.pausedByMardo"), button: null });
  assert.equal(mardo[0].length, 3);
  await show(p, { snap: snap(RUN) });
  assert.deepEqual(await read(), ["hero", "grid-2", "card"]);
  await p.close();
});

test("hero actions call the agent, announce, and read the status again; a failure is told", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED, rules: ACTION_RULES });
  const lastCall = (key) => p.stub((k) => window.__stub.calls.filter((c) => c.key === k).map((c) => c.args).pop(), key);
  const live = () => p.page.locator("#live").textContent();
  const clickAndRead = async (selector) => {
    const before = await p.count("status");
    await p.page.click(`#main .hero ${selector}`);
    await p.settle();
    await p.advance(30, 30);
    return (await p.count("status")) - before;
  };

  await show(p, { snap: snap(RUN) });
  assert.equal(await clickAndRead("#pause"), 1);
  assert.deepEqual(await lastCall("pause"), { method: "pause", params: { minutes: 60 } });
  assert.equal(await live(), h.en("toast.pausedHour"));

  await show(p, { snap: withSettings({ paused_until_ms: LATER }, RUN) });
  assert.equal(await clickAndRead("#resume"), 1);
  assert.deepEqual(await lastCall("resume"), { method: "resume", params: null });
  assert.equal(await live(), h.en("toast.resumed"));

  await show(p, { snap: snap({ connection: "offline", reconnect_in_s: 30 }) });
  assert.equal(await clickAndRead("#reconnect"), 1);
  assert.deepEqual(await lastCall("reconnect"), { method: "reconnect", params: null });
  assert.equal(await live(), h.en("toast.reconnecting"));
  assert.equal(await p.page.locator("#toast.show").textContent(), h.en("toast.reconnecting"));

  // a refused pause: announced and a danger toast with the agent's text
  await p.stub(() => window.__stub.set("pause", { error: "bad settings: disk full" }));
  await show(p, { snap: snap(RUN) });
  await clickAndRead("#pause");
  assert.equal(await p.page.locator("#toast").getAttribute("data-tone"), "danger");
  assert.equal(await p.page.locator("#toast").textContent(), "bad settings: disk full");
  assert.equal(await live(), "bad settings: disk full");

  // update opens Settings; sign in opens setup at the sign-in step
  await show(p, { snap: snap({ connection: "update_required" }) });
  await p.page.click('#main .hero [data-view="settings"]');
  await p.settle();
  assert.equal(await p.page.locator('#tabs [aria-current="page"]').getAttribute("data-view"), "settings");
  await p.page.click('#tabs [data-view="home"]');
  await show(p, { snap: snap({ connection: "not_signed_in" }) });
  await p.page.click('#main .hero [data-go-onboard="signin"]');
  await p.settle();
  assert.equal(await p.page.locator("#app.is-onboarding").count(), 1);
  assert.equal(await p.page.evaluate(() => S.onboardStep), "signin");
  await p.close();
});

test("the estimate line shows only with a result", async () => {
  const estimate = (over) => ({ low_usd: "9.000000000", high_usd: "24.004999999", period: "month", ...over });
  const line = (p) => p.page.evaluate(() => {
    const el = document.querySelector("#main .estimate-line");
    return el && { heading: el.querySelector("h2").textContent, range: el.querySelector(".estimate-line-range").textContent,
      note: el.querySelector(".muted").textContent, icon: el.querySelector(".bubble [data-icon]").dataset.icon };
  });
  const p = await h.openPage(server, { storage: ONBOARDED, rules: { estimate: { result: estimate({}) } } });
  assert.deepEqual(await line(p), { heading: h.en("home.estimate.title"), range: "$9.00 – $24.00",
    note: h.en("home.estimate.note"), icon: "wallet" });
  await p.page.click('#main .estimate-line [data-view="earnings"]');
  await p.settle();
  assert.equal(await p.page.locator('#tabs [aria-current="page"]').getAttribute("data-view"), "earnings");
  await p.close();

  const bonus = await h.openPage(server, { storage: ONBOARDED,
    rules: { estimate: { result: estimate({ multiplier: 3, low_usd: "0.004", high_usd: "x" }) } } });
  assert.deepEqual(await line(bonus), { heading: h.en("home.estimate.title"), range: "$0.0040 – —",
    note: h.en("home.estimate.noteBonus"), icon: "wallet" });
  await bonus.close();

  // a failed estimate, and one still loading, leave the line out
  for (const rule of [{ error: "device not enrolled" }, { hang: true }]) {
    const q = await h.openPage(server, { storage: ONBOARDED, rules: { estimate: rule } });
    assert.equal(await q.page.locator("#main .hero").count(), 1);
    assert.equal(await line(q), null);
    await q.close();
  }
});

test("the last problem shows only while not connected", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED });
  const cases = [
    // the agent's text stands isolated in the sentence
    ["offline", "connection refused", "Last problem: \u2068connection refused\u2069"],
    ["connecting", "tls handshake failed", "Last problem: \u2068tls handshake failed\u2069"],
    ["connected", "connection refused", null],
    ["offline", "", null],
    ["offline", null, null],
  ];
  for (const [connection, error, text] of cases) {
    await show(p, { snap: snap({ connection, last_error: error, ...RUN }) });
    const notes = await p.page.locator("#main .last-problem").allTextContents();
    assert.deepEqual(notes, text === null ? [] : [text], `${connection} ${error}`);
  }
  await p.close();
});

test("Hardware lists this computer without the device key", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED, rules: { status: { result: snap({ ...RUN, backend: "quortensor-cpu" },
    { hardware: { os: "linux", arch: "x86_64", cpu: "Test CPU 9000", ram_mb: 32768, gpu: null, vram_mb: null } }) } } });
  const rows = await p.page.evaluate(() => [...document.querySelectorAll('#main [aria-labelledby="hw-title"] .hw-row')]
    .map((r) => [r.querySelector("dt").textContent, r.querySelector("dd").textContent]));
  assert.deepEqual(rows.map((r) => r[0]), [h.en("hw.gpu"), h.en("hw.cpu"), h.en("hw.memory"), h.en("hw.lastBackend")]);
  assert.deepEqual(rows.slice(1).map((r) => r[1]), ["Test CPU 9000", "32 GB", h.en("hw.backend.cpu")]);
  assert.equal(await p.page.locator("#main .chip").first().textContent(), "Mode: When I'm away");
  await show(p, { snap: withSettings({ mode: "sometimes" }, RUN) });
  assert.equal(await p.page.locator("#main .chip").first().textContent(), "Mode: —");
  await p.close();
});

test("the pilot banner: only a snapshot that says pilot shows it", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED });
  const cases = [
    [{ snap: snap(RUN) }, false],
    [{ snap: snap(RUN, { pilot: true }) }, true],
    [{ snap: snap(RUN, { environment: "pilot" }) }, true],
    [{ snap: snap(RUN, { pilot: "true", environment: "production" }) }, false],
    [{ error: "agent not running" }, false],
  ];
  for (const [row, shown] of cases) {
    await show(p, row);
    assert.equal(await p.page.locator("#pilot").isVisible(), shown, JSON.stringify(row));
    if (shown) assert.equal(await p.page.locator("#pilot").textContent(), h.en("pilot.banner"));
  }
  await p.close();
});

test("the orb moves while earning and stands still under reduced motion", async () => {
  const rules = { status: { result: snap({ ...JOB, ...RUN }) } };
  const orbAnimations = (p) => p.page.evaluate(() => document.getAnimations()
    .filter((a) => a.effect && a.effect.target && a.effect.target.closest(".orb")).map((a) => a.animationName));
  const moving = await h.openPage(server, { storage: ONBOARDED, rules });
  assert.deepEqual(await orbAnimations(moving), ["ripple", "ripple"]);
  await moving.close();
  const still = await h.openPage(server, { storage: ONBOARDED, rules, reducedMotion: "reduce" });
  assert.equal(await still.page.locator(".orb-earning").count(), 1);
  assert.equal(await still.page.evaluate(() => document.getAnimations().length), 0);
  await still.close();
});

test("screenshots of earning, paused, offline and signed-out Home, light and dark, and earning at 380 px", async () => {
  const states = {
    earning: snap({ ...JOB, ...RUN, jobs_completed: 17, jobs_abandoned: 1, backend: "quortensor-cpu" },
      { worked_today_s: 3900, settings: h.settings({ daily_cap_hours: 4 }) }),
    paused: withSettings({ paused_until_ms: LATER }, { ...RUN, clock_offset_s: 150 }),
    offline: snap({ connection: "offline", reconnect_in_s: 12, last_error: "connection refused" }),
    "signed-out": snap({ connection: "not_signed_in", notices: { paused_by: null, recovery_in_progress: true, reverify_required: false } }),
  };
  for (const scheme of ["light", "dark"]) {
    for (const [name, result] of Object.entries(states)) {
      const p = await h.openPage(server, { storage: ONBOARDED, colorScheme: scheme, rules: { status: { result } } });
      await h.axeCheck(p, `${name} ${scheme}`);
      await h.screenshot(p, `home-hero-${name}-${scheme}`);
      await p.close();
    }
  }
  const narrow = await h.openPage(server, { storage: ONBOARDED, viewport: { width: 380, height: 800 },
    rules: { status: { result: states.earning } } });
  assert.equal(await narrow.page.evaluate(() => document.documentElement.scrollWidth - innerWidth), 0);
  await h.axeCheck(narrow, "earning 380 px");
  await h.screenshot(narrow, "home-hero-earning-380");
  await narrow.close();
});
