// The window page's shell in a real browser: boot order, the agent-down page,
// the status poll under the browser clock, drawing discipline, escaping,
// theme and layout, the preview backend's rules.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

let server;
let previewServer;
before(async () => {
  server = await h.startServer();
  previewServer = await h.startServer(h.PREVIEW_CSP);
});
after(async () => {
  await h.closeBrowser();
  await server.close();
  await previewServer.close();
});

const ONBOARDED = { "brelo.onboarded": true };
const DOWN = "The Brelo Compute agent is not running";
const SILENT = "The Brelo Compute agent did not answer in time";
const mainText = (p) => p.page.locator("#main").textContent();

test("boot asks for the messages, starts the agent, then reads status, then the build", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED });
  const keys = await p.calls();
  const at = (k) => keys.indexOf(k);
  assert.ok(at("cmd:i18n_messages") === 0, keys.join(" "));
  assert.ok(at("cmd:ensure_core") >= 0 && at("cmd:ensure_core") < at("status"), keys.join(" "));
  assert.ok(at("status") < at("cmd:build_info"), keys.join(" "));
  assert.ok(at("estimate") >= 0, "Home loads the estimate");
  assert.equal(await p.count("cmd:set_locale"), 1);
  // the shell's static texts came from the bundle
  assert.equal(await p.page.locator('#tabs [data-view="earnings"] span').textContent(), h.en("nav.earnings"));
  assert.equal(await p.page.locator("#tabs").isVisible(), true);
  await p.close();
});

test("a stopped agent: loading, then the agent-down page; Start it brings Home back", async () => {
  const p = await h.openPage(server, {
    storage: ONBOARDED,
    rules: { "cmd:ensure_core": { result: null, delay: 1000 }, status: { error: DOWN } },
  });
  // ensure_core has not answered: the loading view stands
  assert.equal(await p.page.locator("#main [aria-busy=true]").count(), 1);
  assert.equal(await p.count("status"), 0);
  await h.axeCheck(p, "loading");
  await p.advance(1000);
  assert.equal(await p.page.locator("#main h1").textContent(), h.en("agentDown.title"));
  assert.equal(await p.page.locator("#main .state-error").textContent(), DOWN);
  assert.equal(await p.page.locator("#side-status").getAttribute("data-tone"), "danger");
  await h.axeCheck(p, "agent down");

  // the start fails: announced and shown as a danger toast for 6 s
  await p.stub((d) => window.__stub.set("cmd:ensure_core", { error: d }), "could not start quor-core");
  await p.page.click("#start-core");
  await p.settle();
  assert.equal(await p.page.locator("#toast").textContent(), "could not start quor-core");
  assert.equal(await p.page.locator("#toast").getAttribute("data-tone"), "danger");
  await p.advance(30, 30);
  assert.equal(await p.page.locator("#live").textContent(), "could not start quor-core");
  await h.screenshot(p, "agent-down-toast");
  await p.advance(5900, 5900);
  assert.equal(await p.page.locator("#toast.show").count(), 1);
  await p.advance(200, 200);
  assert.equal(await p.page.locator("#toast.show").count(), 0);

  // the start works and the agent answers: Home
  await p.stub(() => window.__stub.set("cmd:ensure_core", { result: null }));
  await p.stub((s) => { window.__stub.rules.status = { result: s }; }, h.snapshot());
  const starts = await p.count("cmd:ensure_core");
  await p.page.click("#start-core");
  await p.settle();
  assert.equal(await p.count("cmd:ensure_core"), starts + 1);
  assert.equal(await p.page.locator("#main .hero").count(), 1);
  assert.notEqual(await p.page.locator("#side-status").getAttribute("data-tone"), "danger");
  await p.close();
});

test("the first paint is already the loading view, before any message or agent answer", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED, queues: { "cmd:i18n_messages": [{ hang: true }] } });
  assert.equal(await p.page.evaluate(() => S.booted), false);
  assert.equal(await p.page.locator("#main [aria-busy=true]").getAttribute("aria-label"), h.en("common.loading"));
  assert.equal(await p.page.locator("#main .loading-line").textContent(), h.en("loading.starting"));
  await p.close();
});

test("while the window starts the agent, failed status requests show the loading view and decide no build", async () => {
  // a cold start: quor-core answers only once the window's start of it has ended, 8 s later
  const p = await h.openPage(server, {
    storage: ONBOARDED,
    rules: { "cmd:ensure_core": { result: null, delay: 8000 }, status: { error: DOWN } },
  });
  for (let tick = 1; tick <= 5; tick++) {
    await p.advance(1500, 1500);
    assert.equal(await p.page.locator("#main [aria-busy=true]").count(), 1, `tick ${tick}`);
    assert.equal(await p.page.locator("#start-core").count(), 0, `tick ${tick}`);
    assert.equal(await p.page.locator("#side-status").getAttribute("data-tone"), "muted", `tick ${tick}`);
  }
  assert.equal(await p.count("status"), 5, "the poll ran meanwhile");
  assert.equal(await p.count("cmd:build_info"), 0);
  // the start ends; the answers sent during it are no verdict on the agent
  // that started, whose own first answer takes a moment
  await p.stub((s) => { window.__stub.rules.status = { result: s, delay: 1000 }; }, h.snapshot());
  await p.advance(600, 600);
  assert.equal(await p.page.locator("#main [aria-busy=true]").count(), 1, "after the start");
  assert.equal(await p.page.locator("#start-core").count(), 0, "after the start");
  await p.advance(1000, 500);
  assert.equal(await p.page.locator("#main .hero").count(), 1);
  assert.equal(await p.page.locator("#dev-badge").count(), 0, "a release build shows no badge");
  await p.close();

  // the start fails: its own text stands as soon as the start has ended,
  // before any later status answer, and the status failures do not replace it
  const FAILED = "Could not start the Brelo Compute agent (/opt/brelo/quor-core): No such file or directory";
  const q = await h.openPage(server, {
    storage: ONBOARDED,
    rules: { "cmd:ensure_core": { error: FAILED, delay: 3000 }, status: { error: DOWN, delay: 1000 } },
  });
  await q.advance(1500, 1500);
  assert.equal(await q.page.locator("#main [aria-busy=true]").count(), 1);
  await q.advance(1600, 1600);
  assert.equal(await q.page.locator("#main .state-error").textContent(), FAILED);
  assert.equal(await q.page.locator("#side-status").getAttribute("data-tone"), "danger");
  await q.advance(4500, 1500);
  assert.equal(await q.page.locator("#main .state-error").textContent(), FAILED);
  // Start it fails the same way: the loading view while it runs, then its text
  await q.page.click("#start-core");
  await q.settle();
  assert.equal(await q.page.locator("#main [aria-busy=true]").count(), 1);
  await q.advance(3000, 1500);
  assert.equal(await q.page.locator("#main .state-error").textContent(), FAILED);
  assert.equal(await q.page.locator("#toast").textContent(), FAILED);
  // the agent answers: the views come back, and a later failure of the
  // status request shows its own text
  await q.stub((s) => { window.__stub.rules.status = { result: s }; }, h.snapshot());
  await q.advance(1500, 1500);
  assert.equal(await q.page.locator("#main .hero").count(), 1);
  await q.stub((e) => { window.__stub.rules.status = { error: e }; }, DOWN);
  await q.advance(1500, 1500);
  assert.equal(await q.page.locator("#main .state-error").textContent(), DOWN);
  await q.close();
});

test("a start that never ends: the window waits 30 s on it, then shows the agent-down page; Start it the same again", async () => {
  const p = await h.openPage(server, {
    storage: ONBOARDED,
    rules: { "cmd:ensure_core": { hang: true }, status: { error: SILENT } },
  });
  for (let round = 1; round <= 2; round++) {
    await p.advance(28500, 1500);
    assert.equal(await p.page.locator("#main [aria-busy=true]").count(), 1, `round ${round}`);
    assert.equal(await p.page.locator("#start-core").count(), 0, `round ${round}`);
    await p.advance(3000, 1500);
    assert.equal(await p.page.locator("#main .state-error").textContent(), SILENT, `round ${round}`);
    assert.equal(await p.stub(() => window.__stub.pendingCount("cmd:ensure_core")), round);
    if (round === 1) {
      await p.page.click("#start-core");
      await p.settle();
    }
  }
  // boot went on after its wait: the build marker was decided once
  assert.equal(await p.count("cmd:build_info"), 1);
  await p.close();
});

test("Start it: the loading view while the agent starts, and the build marker decided from the agent that answers", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED, rules: { status: { error: DOWN } } });
  assert.equal(await p.page.locator("#main .state-error").textContent(), DOWN);
  assert.equal(await p.count("cmd:build_info"), 1);
  assert.equal(await p.page.locator("#dev-badge").count(), 1, "no answer proves a release");
  await p.stub(() => window.__stub.set("cmd:ensure_core", { result: null, delay: 4000 }));
  await p.page.click("#start-core");
  await p.settle();
  await p.advance(3000, 1500);
  assert.equal(await p.page.locator("#main [aria-busy=true]").count(), 1);
  assert.equal(await p.page.locator("#start-core").count(), 0);
  await p.stub((s) => { window.__stub.rules.status = { result: s }; }, h.snapshot());
  await p.advance(1000, 1000);
  assert.equal(await p.page.locator("#main .hero").count(), 1);
  assert.equal(await p.page.locator("#dev-badge").count(), 0);
  await p.page.click('#tabs [data-view="settings"]');
  await p.settle();
  assert.match(await mainText(p), new RegExp(h.en("settings.about.release")));
  await p.close();
});

test("the poll: one status request per 1.5 s and the open view's reload every 20th tick", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED });
  const status0 = await p.count("status");
  const estimate0 = await p.count("estimate");
  await p.advance(30000, 1500);
  const statusCalls = (await p.count("status")) - status0;
  assert.ok(statusCalls >= 19 && statusCalls <= 21, `status calls in 30 s: ${statusCalls}`);
  assert.equal((await p.count("estimate")) - estimate0, 1);

  // Earnings reloads its three views on the 20th tick
  await p.page.click('#tabs [data-view="earnings"]');
  await p.settle();
  const e0 = await p.count("earnings");
  const w0 = await p.count("wallets");
  await p.advance(30000, 1500);
  assert.equal((await p.count("earnings")) - e0, 1);
  assert.equal((await p.count("wallets")) - w0, 1);
  await p.close();
});

test("a reload still pending is never started twice", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED, rules: { estimate: { hang: true } } });
  assert.equal(await p.count("estimate"), 1);
  await p.advance(61000, 1500);  // two 20th ticks
  assert.equal(await p.count("estimate"), 1);
  assert.equal(await p.stub(() => window.__stub.pendingCount("estimate")), 1);
  await p.close();
});

test("a hung agent: the poll runs during boot, and never more than two status requests wait", async () => {
  // ensure_core never answers: boot waits, the poll still reads the status
  const p = await h.openPage(server, { storage: ONBOARDED, rules: { "cmd:ensure_core": { hang: true } } });
  await p.advance(15000, 1500);
  assert.equal(await p.count("status"), 10);
  assert.equal(await p.page.locator("#main .hero").count(), 1);
  await p.close();

  // status never answers: boot's request and one tick's, then ticks skip
  const q = await h.openPage(server, { storage: ONBOARDED, rules: { status: { hang: true } } });
  await q.advance(15000, 1500);
  assert.equal(await q.count("status"), 2);
  assert.equal(await q.page.locator("#main [aria-busy=true]").count(), 1);
  // the answers free both slots: two more requests, then ticks skip again
  await q.stub((s) => window.__stub.release("status", s), h.snapshot());
  await q.settle();
  assert.equal(await q.page.locator("#main .hero").count(), 1);
  await q.advance(6000, 1500);
  assert.equal(await q.count("status"), 4);
  await q.close();

  // boot's own request hangs, a tick's answers: boot still finishes (build marker)
  const r = await h.openPage(server, { storage: ONBOARDED, queues: { status: [{ hang: true }] } });
  assert.equal(await r.count("cmd:build_info"), 0);
  await r.advance(1500, 1500);
  assert.equal(await r.count("cmd:build_info"), 1);
  assert.equal(await r.page.locator("#dev-badge").count(), 0);
  await r.close();
});

test("a status answer older than the one on screen is dropped", async () => {
  const earning = h.snapshot({ status: { decision: { state: "run" }, job: { model_id: "m-1", since_ms: 0 } } });
  const paused = h.snapshot({ status: { decision: { state: "pause", reason: "paused_by_user" } } });
  // boot's request answers late (at 3 s) with the older state; the tick's at 1.5 s is newer
  const p = await h.openPage(server, {
    storage: ONBOARDED,
    queues: { status: [{ result: paused, delay: 3000 }, { result: earning }] },
    rules: { status: { hang: true } },
  });
  await p.advance(1500, 1500);
  assert.equal(await p.page.locator(".hero").getAttribute("data-key"), "earning");
  await p.advance(1600, 1600);  // the late answer arrives
  assert.equal(await p.count("status"), 3);
  assert.equal(await p.page.locator(".hero").getAttribute("data-key"), "earning");
  assert.equal(await p.page.locator("#side-status").getAttribute("data-tone"), "ok");
  await p.close();
});

test("a focused field keeps its value and focus while snapshots change", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED });
  await p.page.evaluate(() => {
    const input = document.createElement("input");
    input.id = "probe";
    input.setAttribute("aria-label", "probe");
    document.getElementById("main").append(input);
    window.__mutations = 0;
    new MutationObserver((list) => { window.__mutations += list.filter((m) => m.type === "childList").length; })
      .observe(document.getElementById("main"), { childList: true, subtree: true });
  });
  await p.page.focus("#probe");
  await p.page.keyboard.type("7.5");
  for (let i = 0; i < 4; i++) {
    // every tick brings a different snapshot (and different Home markup)
    await p.stub((s) => { window.__stub.rules.status = { result: s }; },
      h.snapshot({ settings: h.settings({ idle_minutes: 11 + i }) }));
    await p.advance(1500, 1500);
  }
  assert.equal(await p.page.inputValue("#probe"), "7.5");
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "probe");
  assert.equal(await p.page.evaluate(() => window.__mutations), 0);
  // without the focus the next tick redraws
  await p.page.evaluate(() => document.activeElement.blur());
  await p.stub((s) => { window.__stub.rules.status = { result: s }; }, h.snapshot({ settings: h.settings({ idle_minutes: 30 }) }));
  await p.advance(1500, 1500);
  assert.ok((await p.page.evaluate(() => window.__mutations)) > 0);
  assert.match(await mainText(p), /30 minutes/);
  await p.close();
});

test("paint keeps marked values and open details, restores focus and clamps widths", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED });
  const result = await p.page.evaluate(() => {
    const markup = (n) => `<input id="k" data-keep aria-label="k" value="server ${n}"><input id="plain" aria-label="p" value="server ${n}">
      <details id="more"><summary>more</summary>x</details><button type="button" id="b">b</button>
      <div class="bar"><span id="w1" data-w="42.5"></span><span id="w2" data-w="150"></span><span id="w3" data-w="-3"></span><span id="w4" data-w="abc"></span></div>`;
    paint(markup(1), { force: true });
    document.getElementById("k").value = "typed";
    document.getElementById("plain").value = "typed";
    document.getElementById("more").open = true;
    document.getElementById("b").focus();
    paint(markup(2));
    const kept = { k: document.getElementById("k").value, plain: document.getElementById("plain").value,
      open: document.getElementById("more").open, focus: document.activeElement.id,
      widths: ["w1", "w2", "w3", "w4"].map((id) => document.getElementById(id).style.width) };
    // entering a view starts afresh
    paint(markup(3), { enter: true });
    kept.afterEnter = { k: document.getElementById("k").value, open: document.getElementById("more").open };
    return kept;
  });
  assert.deepEqual(result, { k: "typed", plain: "server 2", open: true, focus: "b", widths: ["42.5%", "100%", "0%", "0%"],
    afterEnter: { k: "server 3", open: false } });
  await p.close();
});

// What the agent (and for Earnings the account server) answers the k-th
// time in each view: every answer changes what the view shows. The server's
// figures are fetched again with every 20th poll.
const FOCUS_VIEWS = [
  ["home", 1500, (k) => ({ status: { result: h.snapshot({ worked_today_s: 600 + 60 * k,
    status: { notices: { paused_by: "user", recovery_in_progress: true, reverify_required: true } } }) } })],
  ["earnings", 30000, (k) => ({ earnings: { result: { as_of: "2026-12-14", this_week_verified_usd: `${k}.000000000`,
    totals: { pending: `${k}.500000000`, sent: "4.800000000" } } } })],
  ["device", 1500, (k) => ({ status: { result: h.snapshot({ settings: h.settings({ temp_cap_c: 70 + (k % 10) }) }) } })],
  ["settings", 1500, (k) => ({ status: { result: h.snapshot({ settings: h.settings({ idle_minutes: 10 + (k % 40),
    schedule: [{ days: 31, start_min: 1320, end_min: 420 }, { days: 96, start_min: 540, end_min: 1020 }] }) }) } })],
];

// Runs in the page: helpers that name a control by its place among the
// main region's focusable elements and its text, and list the buttons,
// links and disclosures on screen.
function installFocusProbe() {
  const main = document.getElementById("main");
  const focusable = () => [...main.querySelectorAll("button, a[href], summary, input, select, textarea, [tabindex]")];
  window.__name = (el) => {
    if (!el || el === document.body) return "the body";
    if (el === main) return "the main region";
    if (!main.contains(el)) return `${el.localName}${el.id ? "#" + el.id : ""} outside the main region`;
    const text = (el.getAttribute("aria-label") || el.textContent).trim().replace(/\s+/g, " ").slice(0, 40);
    return `${focusable().indexOf(el)} ${el.localName} "${text}"`;
  };
  window.__controls = () => [...main.querySelectorAll("button, a[href], summary")]
    .filter((el) => !el.disabled && el.checkVisibility());
}

test("a redraw leaves the focus on the button, link or disclosure it was on, unscrolled, and Tab goes on from there", async () => {
  const moved = [];
  for (const [view, pollMs, values] of FOCUS_VIEWS) {
    let k = 0;
    const p = await h.openPage(server, { storage: ONBOARDED, viewport: { width: 1040, height: 560 }, rules: values(k) });
    await h.openView(p, view);
    await p.page.evaluate(installFocusProbe);
    const count = await p.page.evaluate(() => __controls().length);
    assert.ok(count >= 3, `${view}: ${count} controls`);
    for (let i = 0; i < count; i++) {
      const held = await p.page.evaluate((at) => {
        window.__held = __controls()[at];
        window.__held.focus();
        return __name(window.__held);
      }, i);
      await p.page.keyboard.press("Tab");
      const next = await p.page.evaluate(() => __name(document.activeElement));
      const scrolled = await p.page.evaluate(() => { window.__held.focus(); return scrollY; });
      for (let poll = 0; poll < 2; poll++) {
        await h.setRules(p, values(++k));
        await p.advance(pollMs, 1500);
      }
      const after = await p.page.evaluate(() => ({ focus: __name(document.activeElement), redrawn: !window.__held.isConnected, scrolled: scrollY }));
      assert.ok(after.redrawn, `${view}: ${held} was not drawn again`);
      await p.page.keyboard.press("Tab");
      const nextAfter = await p.page.evaluate(() => __name(document.activeElement));
      if (after.focus !== held || after.scrolled !== scrolled || nextAfter !== next) {
        moved.push(`${view}: ${held} -> ${after.focus} (scrolled ${scrolled} -> ${after.scrolled}), Tab ${next} -> ${nextAfter}`);
      }
    }
    await p.close();
  }
  assert.deepEqual(moved, []);
});

test("a focused control that a redraw takes away leaves the focus on the main region, and Tab starts in it", async () => {
  const notices = (recovery) => ({ status: { result: h.snapshot({ status: { notices: { paused_by: "user", recovery_in_progress: recovery } } }) } });
  const p = await h.openPage(server, { storage: ONBOARDED, rules: notices(true) });
  await p.page.focus('#main [data-link="recover"]');
  await h.setRules(p, notices(false));  // the recovery was cancelled on the web
  await p.advance(1500, 1500);
  assert.equal(await p.page.locator('#main [data-link="recover"]').count(), 0);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "main");
  await p.page.keyboard.press("Tab");
  assert.equal(await p.page.evaluate(() => document.activeElement === document.querySelector('#main .notices [data-control="resume"]')), true);
  await p.close();
});

test("a changed benchmark state reloads the open Device view", async () => {
  const bench = (state) => h.snapshot({ status: { benchmark: state && { benchmark_id: "b", state, started_ms: 0, duration_s: 1200 } } });
  const p = await h.openPage(server, { storage: ONBOARDED });
  await p.page.click('#tabs [data-view="device"]');
  await p.settle();
  const steps = [[null, 0], ["running", 1], ["running", 0], ["sent", 1], ["received", 1], [null, 1]];
  for (const [state, reloads] of steps) {
    const before = await p.count("device");
    await p.stub((snap) => { window.__stub.rules.status = { result: snap }; }, bench(state));
    await p.advance(1500, 1500);
    assert.equal((await p.count("device")) - before, reloads, `benchmark ${state}`);
  }
  // on another view the change reloads nothing
  await p.page.click('#tabs [data-view="home"]');
  await p.settle();
  const before = await p.count("device");
  await p.stub((snap) => { window.__stub.rules.status = { result: snap }; }, bench("running"));
  await p.advance(1500, 1500);
  assert.equal(await p.count("device"), before);
  await p.close();
});

test("loaders keep each outcome, and toasts hide after 1.8 s (6 s for danger)", async () => {
  const p = await h.openPage(server, {
    storage: ONBOARDED,
    rules: { earnings: { error: "server said no" }, wallets: { result: [{ chain: "base" }] } },
  });
  await p.page.click('#tabs [data-view="earnings"]');
  await p.settle();
  const state = await p.page.evaluate(() => ({ estimate: S.estimate, earnings: S.earnings, wallets: S.wallets, running: S.running.size }));
  assert.deepEqual(state, { estimate: { ok: h.defaultRules().estimate.result }, earnings: { err: "server said no" },
    wallets: { ok: [{ chain: "base" }] }, running: 0 });
  // the icon table: the 34 names the screens draw from
  assert.deepEqual(await p.page.evaluate(() => Object.keys(ICONS)), ["home", "wallet", "device", "settings", "check", "pause", "play",
    "shield", "shieldCheck", "thermo", "bolt", "clock", "calendar", "refresh", "external", "sun", "moon", "alert", "power", "logout",
    "trash", "info", "wifiOff", "chip", "user", "key", "download", "arrow", "eye", "hourglass", "gauge", "layers", "sparkle", "globe"]);
  assert.deepEqual(await p.page.evaluate(() => [payoutList({ data: [1] }), payoutList([2]), payoutList({}), payoutList({ data: null }), payoutList(null)]),
    [[1], [2], [], [], []]);

  await p.page.evaluate(() => toast("Saved"));
  assert.equal(await p.page.locator("#toast").getAttribute("data-tone"), "ok");
  await p.advance(1700, 1700);
  assert.equal(await p.page.locator("#toast.show").count(), 1);
  await p.page.evaluate(() => toast("Saved again"));  // a new toast restarts the timer
  await p.advance(1700, 1700);
  assert.equal(await p.page.locator("#toast.show").count(), 1);
  await p.advance(200, 200);
  assert.equal(await p.page.locator("#toast.show").count(), 0);
  await p.close();
});

const EVIL = `<img src=x onerror="window.__p=1">"'&`;

test("agent texts show as text, never as markup", async () => {
  const evilSnap = h.snapshot({
    status: { decision: { state: "run" }, job: { model_id: EVIL, since_ms: 0 }, last_error: EVIL, backend: EVIL },
    hardware: { os: EVIL, arch: EVIL, cpu: EVIL, ram_mb: 1, gpu: EVIL, vram_mb: null },
    signin: { state: "blocked", code: EVIL, message: EVIL },
  });
  const p = await h.openPage(server, {
    storage: ONBOARDED,
    rules: { status: { result: evilSnap }, device: { result: { name: EVIL } }, "cmd:ensure_core": { error: EVIL } },
  });
  const checkPage = async (where) => {
    assert.equal(await p.page.locator("#main img").count(), 0, where);
    assert.equal(await p.page.evaluate(() => window.__p), undefined, where);
    assert.equal(await p.page.locator("[style]:not([data-w])").count(), 0, where);
  };
  assert.ok((await mainText(p)).includes(EVIL));
  await checkPage("home");
  for (const view of ["earnings", "device", "settings", "home"]) {
    await p.page.click(`#tabs [data-view="${view}"]`);
    await p.settle();
    await checkPage(view);
  }
  // a rejection text on the agent-down page, and in a toast
  await p.stub((e) => { window.__stub.rules.status = { error: e }; }, EVIL);
  await p.advance(1500, 1500);
  assert.equal(await p.page.locator("#main .state-error").textContent(), EVIL);
  await checkPage("agent down");
  await p.page.click("#start-core");
  await p.settle();
  assert.equal(await p.page.locator("#toast").textContent(), EVIL);
  assert.equal(await p.page.locator("body img").count(), 0);
  assert.equal(await p.page.evaluate(() => esc(`<a href="x">'&'</a>`)),
    "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  assert.equal(await p.page.evaluate(() => esc(null) + esc(undefined) + esc(0)), "0");
  await p.close();
});

test("saved setup steps resume where they belong; onboarded skips setup", async () => {
  const cases = [
    [{}, "welcome"],
    [{ "brelo.step": "signin" }, "signin"],
    [{ "brelo.step": "estimate" }, "device"],
    [{ "brelo.step": "controls" }, "device"],
    [{ "brelo.step": "bogus" }, "welcome"],
    [{ "brelo.step": "consent" }, "device"],  // consent shares the device step's title
    [{ "brelo.step": "signin", "brelo.onboarded": true }, null],
  ];
  for (const [storage, step] of cases) {
    const p = await h.openPage(server, { storage });
    const onboarding = await p.page.locator("#app.is-onboarding").count();
    if (step === null) {
      assert.equal(onboarding, 0, JSON.stringify(storage));
      assert.equal(await p.page.locator("#tabs").isVisible(), true);
    } else {
      assert.equal(onboarding, 1, JSON.stringify(storage));
      assert.equal(await p.page.locator("#tabs").isHidden(), true);
      assert.equal(await p.page.locator(`#main .steps [aria-current="step"] .label`).textContent(), h.en(`onboarding.steps.${step}`));
      // setup loads no server views; the consent steps load the consent view
      assert.equal(await p.count("estimate"), 0);
      const consentCalls = await p.count("hw_consent.get");
      assert.equal(consentCalls, storage["brelo.step"] === "consent" || step === "device" ? 1 : 0, JSON.stringify(storage));
    }
    await p.close();
  }
});

test("view names: aliases, unknown names and the navigation's current mark", async () => {
  const p = await h.openPage(server, { storage: ONBOARDED });
  for (const [name, view] of [["controls", "settings"], ["status", "home"], ["device", "device"], ["bogus", "home"], ["constructor", "home"]]) {
    await p.page.evaluate((n) => {
      document.getElementById("main").insertAdjacentHTML("beforeend", `<button type="button" id="go" data-view="${n}">go</button>`);
    }, name);
    await p.page.click("#go");
    await p.settle();
    assert.equal(await p.page.locator('#tabs [aria-current="page"]').getAttribute("data-view"), view, name);
    assert.equal(await p.page.locator('#tabs [aria-current="page"]').count(), 1);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "main");
  }
  await p.close();
});

test("the build badge is out of sight until boot has decided it: never for a release, from then on otherwise", async () => {
  const visible = (p) => p.page.locator("#dev-badge").isVisible();
  const slow = { "cmd:ensure_core": { result: null, delay: 3700 } };
  const cases = [
    ["a release", slow, false],
    ["quor-app's build unknown", { ...slow, "cmd:build_info": { error: "no" } }, true],
    ["a development agent", { ...slow, status: { result: h.snapshot({ build: { dev_build: true, info: "x" } }) } }, true],
  ];
  for (const [name, rules, badge] of cases) {
    const p = await h.openPage(server, { storage: ONBOARDED, rules });
    for (let t = 0; t < 3700; t += 100) {
      assert.equal(await visible(p), false, `${name} at ${t} ms`);
      await p.advance(100, 100);
    }
    await p.advance(100, 100);
    assert.equal(await p.count("cmd:build_info"), 1, name);
    assert.equal(await visible(p), badge, name);
    await p.close();
  }
  // a failed start shows it at once, while boot still waits on a status answer
  const q = await h.openPage(server, {
    storage: ONBOARDED,
    rules: { "cmd:ensure_core": { error: "could not start quor-core", delay: 3000 }, status: { hang: true } },
  });
  await q.advance(2900, 100);
  assert.equal(await visible(q), false);
  await q.advance(200, 100);
  assert.equal(await visible(q), true);
  assert.equal(await q.count("cmd:build_info"), 0);
  await q.close();
});

test("the build badge goes only when quor-app and the agent both say release", async () => {
  const dev = h.snapshot({ build: { dev_build: true, info: "x" } });
  const cases = [
    [{}, false],
    [{ status: { result: dev } }, true],
    [{ "cmd:build_info": { result: { channel: "dev", dev_build: true } } }, true],
    [{ "cmd:build_info": { error: "no" } }, true],
    [{ status: { error: DOWN } }, true],
    [{ status: { result: h.snapshot({ build: null }) } }, true],
  ];
  for (const [rules, badge] of cases) {
    const p = await h.openPage(server, { storage: ONBOARDED, rules });
    assert.equal(await p.page.locator("#dev-badge").count(), badge ? 1 : 0, JSON.stringify(rules));
    if (badge) assert.equal(await p.page.locator("#dev-badge").isVisible(), true, JSON.stringify(rules));
    await p.close();
  }
});

test("missing messages are fetched again on the next tick", async () => {
  const p = await h.openPage(server, {
    storage: ONBOARDED,
    queues: { "cmd:i18n_messages": [{ error: "busy" }] },
  });
  // the skeleton keeps its English words meanwhile
  assert.equal(await p.page.locator('#tabs [data-view="home"] span').textContent(), "Home");
  await p.advance(1500, 1500);
  assert.equal(await p.count("cmd:i18n_messages"), 2);
  assert.equal(await p.page.locator("#tabs").getAttribute("aria-label"), h.en("shell.navLabel"));
  await p.advance(3000, 1500);
  assert.equal(await p.count("cmd:i18n_messages"), 2);
  await p.close();
});

test("the skeleton carries the English words of its message keys", async () => {
  // the messages never arrive: the skeleton stands as written
  const p = await h.openPage(server, { storage: ONBOARDED, rules: { "cmd:i18n_messages": { hang: true } } });
  const texts = await p.page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll("[data-i18n]")) out.push([el.getAttribute("data-i18n"), el.textContent]);
    for (const el of document.querySelectorAll("[data-i18n-attr]")) {
      for (const pair of el.getAttribute("data-i18n-attr").split(";")) {
        const [attr, key] = pair.split(":").map((x) => x.trim());
        out.push([key, el.getAttribute(attr)]);
      }
    }
    return out;
  });
  assert.ok(texts.length >= 12);
  for (const [key, text] of texts) assert.equal(text, h.en(key), key);
  await p.close();
});

test("theme: system, chosen, toggled and stored", async () => {
  const bg = (p) => p.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const moon = (p) => p.page.locator("#theme-toggle .icon-moon").isVisible();

  const dark = await h.openPage(server, { storage: ONBOARDED, colorScheme: "dark" });
  assert.equal(await bg(dark), "rgb(10, 15, 31)");
  assert.equal(await moon(dark), false);
  await dark.page.click("#theme-toggle");  // from the dark system: light
  assert.equal(await dark.page.evaluate(() => document.documentElement.dataset.theme), "light");
  assert.equal(await bg(dark), "rgb(246, 248, 252)");
  assert.equal(await moon(dark), true);
  assert.equal(await dark.page.evaluate(() => localStorage.getItem("brelo.theme")), '"light"');
  await dark.page.click("#theme-toggle");
  assert.equal(await dark.page.evaluate(() => localStorage.getItem("brelo.theme")), '"dark"');
  await dark.page.evaluate(() => setTheme("system"));
  assert.equal(await dark.page.evaluate(() => document.documentElement.hasAttribute("data-theme")), false);
  assert.equal(await dark.page.evaluate(() => localStorage.getItem("brelo.theme")), "null");
  await dark.advance(30, 30);
  assert.equal(await dark.page.locator("#live").textContent(), h.en("settings.theme.announceSystem"));
  await dark.close();

  const light = await h.openPage(server, { storage: { ...ONBOARDED, "brelo.theme": "dark" }, colorScheme: "light" });
  assert.equal(await bg(light), "rgb(10, 15, 31)");
  await light.page.evaluate(() => setTheme("light"));
  assert.equal(await bg(light), "rgb(246, 248, 252)");
  await light.close();

  const forced = await h.openPage(server, { storage: { ...ONBOARDED, "brelo.theme": "light" }, colorScheme: "dark" });
  assert.equal(await bg(forced), "rgb(246, 248, 252)");
  assert.equal(await moon(forced), true);
  await forced.close();
});

test("narrow windows: a top bar at 760 px, one column at 440 px", async () => {
  const wide = await h.openPage(server, { storage: ONBOARDED, viewport: { width: 761, height: 700 } });
  assert.equal(await wide.page.evaluate(() => document.querySelector("aside").getBoundingClientRect().width), 236);
  await wide.close();
  for (const width of [760, 440]) {
    const p = await h.openPage(server, { storage: ONBOARDED, viewport: { width, height: 700 } });
    const box = await p.page.evaluate(() => {
      const aside = document.querySelector("aside").getBoundingClientRect();
      const tabs = [...document.querySelectorAll("#tabs button")].map((b) => b.getBoundingClientRect().top);
      return { aside: aside.width, rows: new Set(tabs).size, overflow: document.documentElement.scrollWidth - innerWidth,
        tagline: getComputedStyle(document.querySelector(".tagline")).display };
    });
    assert.deepEqual(box, { aside: width, rows: 1, overflow: 0, tagline: "none" });
    await h.axeCheck(p, `home at ${width}px`);
    await h.screenshot(p, `home-${width}`);
    await p.close();
  }
});

test("reduced motion leaves no running animation", async () => {
  const moving = await h.openPage(server, { storage: ONBOARDED, rules: { status: { hang: true } } });
  assert.ok((await moving.page.evaluate(() => document.getAnimations().length)) > 0);
  await moving.close();
  for (const rules of [{ status: { hang: true } }, { status: { result: h.snapshot({ status: { decision: { state: "run" } } }) } }]) {
    const p = await h.openPage(server, { storage: ONBOARDED, reducedMotion: "reduce", rules });
    assert.equal(await p.page.evaluate(() => document.getAnimations().length), 0);
    await p.close();
  }
});

test("screenshots of loading, agent down and an empty Home, light and dark", async () => {
  for (const scheme of ["light", "dark"]) {
    const loading = await h.openPage(server, { storage: ONBOARDED, colorScheme: scheme, rules: { status: { hang: true } } });
    await h.axeCheck(loading, `loading ${scheme}`);
    await h.screenshot(loading, `loading-${scheme}`);
    await loading.close();
    const down = await h.openPage(server, { storage: ONBOARDED, colorScheme: scheme, rules: { status: { error: DOWN } } });
    await h.axeCheck(down, `agent down ${scheme}`);
    await h.screenshot(down, `agent-down-${scheme}`);
    await down.close();
    const home = await h.openPage(server, { storage: ONBOARDED, colorScheme: scheme,
      rules: { status: { result: h.snapshot({ status: { decision: { state: "run" } } }) } } });
    await h.axeCheck(home, `home ${scheme}`);
    await h.screenshot(home, `home-${scheme}`);
    await home.close();
  }
});

test("every view and the setup step pass the accessibility check, light and dark", async () => {
  for (const scheme of ["light", "dark"]) {
    const p = await h.openPage(server, { storage: ONBOARDED, colorScheme: scheme });
    for (const view of ["earnings", "device", "settings", "home"]) {
      await p.page.click(`#tabs [data-view="${view}"]`);
      await p.settle();
      await h.axeCheck(p, `${view} ${scheme}`);
    }
    await p.close();
    const setup = await h.openPage(server, { colorScheme: scheme });
    await h.axeCheck(setup, `setup ${scheme}`);
    await setup.close();
  }
});

test("the preview backend runs only in a plain browser, and fragment options only there", async () => {
  // served over http without a bridge: the preview with its sample data
  const preview = await h.openPage(previewServer, { bridge: false, hash: "view=settings&theme=dark" });
  assert.equal(await preview.page.locator('#tabs [aria-current="page"]').getAttribute("data-view"), "settings");
  assert.equal(await preview.page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await preview.page.click('#tabs [data-view="home"]');
  await preview.settle();
  assert.equal(await preview.page.locator(".hero").getAttribute("data-key"), "earning");
  assert.equal(await preview.page.locator("#dev-badge").count(), 1);
  await preview.close();

  // language and setup step from the fragment; Arabic mirrors the layout
  const ar = await h.openPage(previewServer, { bridge: false, hash: "lang=ar&step=estimate" });
  assert.deepEqual(await ar.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ["ar", "rtl"]);
  assert.equal(await ar.page.locator("#app.is-onboarding").count(), 1);
  await ar.page.evaluate(() => { localStorage.setItem("brelo.onboarded", "true"); });
  await ar.close();
  const rtl = await h.openPage(previewServer, { bridge: false, hash: "lang=ar&view=home" });
  const side = await rtl.page.evaluate(() => {
    const aside = document.querySelector("aside").getBoundingClientRect();
    const bar = getComputedStyle(document.querySelector('#tabs [aria-current="page"]'), "::before");
    return { asideRight: Math.round(aside.right) === innerWidth, barRight: bar.right, barLeftOfEnd: parseFloat(bar.left) > 100 };
  });
  // the sidebar stands on the right and the current view's bar on its right edge
  assert.deepEqual(side, { asideRight: true, barRight: "0px", barLeftOfEnd: true });
  await h.screenshot(rtl, "home-rtl");
  await rtl.close();

  const down = await h.openPage(previewServer, { bridge: false, hash: "view=home&state=down" });
  assert.equal(await down.page.locator("#main .state-error").textContent(), "The Brelo Compute agent is not running");
  await down.page.click("#start-core");
  await down.settle();
  assert.equal(await down.page.locator(".hero").count(), 1);
  await down.close();

  // with the bridge the fragment does nothing
  const windowed = await h.openPage(server, { hash: "view=settings&step=device&theme=dark" });
  assert.equal(await windowed.page.locator(`#main .steps [aria-current="step"] .label`).textContent(), h.en("onboarding.steps.welcome"));
  assert.equal(await windowed.page.evaluate(() => document.documentElement.hasAttribute("data-theme")), false);
  await windowed.close();
});

test("inside quor-app without a bridge: the agent-down page with a fixed text, never sample data", async () => {
  const b = await h.getBrowser();
  const context = await b.newContext({ viewport: { width: 1040, height: 720 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  await h.installPausedClock(page);
  // an origin that is neither http nor a file, as quor-app's own scheme is
  await page.route("https://brelo.invalid/**", async (route) => {
    const url = new URL(route.request().url());
    const name = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    const res = await fetch(server.url + name);
    await route.fulfill({ status: res.status, body: Buffer.from(await res.arrayBuffer()),
      headers: { "content-type": res.headers.get("content-type") || "text/plain", "content-security-policy": h.CSP } });
  });
  await page.addInitScript(() => localStorage.setItem("brelo.onboarded", "true"));
  await page.goto("https://brelo.invalid/index.html#view=home&state=earning");
  await page.waitForSelector("#start-core");
  const text = await page.locator("#main .state-error").textContent();
  assert.match(text, /command bridge is missing/);
  assert.equal(await page.locator("#main h1").textContent(), h.en("agentDown.title"));
  assert.equal(await page.locator("#start-core").textContent(), h.en("agentDown.start"));
  assert.equal(await page.locator(".hero").count(), 0);
  assert.equal(await page.locator("#side-status").getAttribute("data-tone"), "danger");
  await page.click("#start-core");
  await page.waitForSelector("#toast.show");
  assert.match(await page.locator("#toast").textContent(), /command bridge is missing/);
  assert.ok(!(await page.content()).includes("speech-base"), "no sample data");
  assert.deepEqual(problems, []);
  await context.close();
});
