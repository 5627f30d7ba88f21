// Page-test harness: the page's files served on loopback with the window's
// content-security policy, Debian's chromium driven by playwright-core, and a
// stub of quor-app's command bridge that lives inside the page.
//
// The stub answers from fixtures on the browser's own clock (page.clock), so
// scripted delays and the status poll advance only when a test moves the
// clock: no test waits on real time. Every page error, console error and
// content-security-policy violation fails the test that caused it.
import { createServer } from "node:http";
import { readFile, mkdir } from "node:fs/promises";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

const { chromium } = await import("playwright-core").catch(() => {
  throw new Error("playwright-core is missing from tests/web/node_modules: run scripts/bootstrap");
});

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.QUOR_SOURCE_DIR || path.resolve(here, "../..");
export const WEB_DIR = path.join(SOURCE_DIR, "app/web");
export const SHOT_DIR = process.env.QUOR_WEB_SHOTS || path.join(SOURCE_DIR, "build/test-operator/tests/web/screenshots");
const CHROMIUM = process.env.QUOR_CHROMIUM || "/usr/bin/chromium";

// The window's policy, directive for directive.
export const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
  + "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// The browser preview reads the message bundles beside the page.
export const PREVIEW_CSP = CSP.replace("connect-src ipc:", "connect-src 'self' ipc:");

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".json": "application/json; charset=utf-8", ".md": "text/markdown; charset=utf-8" };

// Serves app/web on 127.0.0.1 with the given policy. Unknown paths answer 404.
export async function startServer(policy = CSP) {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://localhost");
    if (url.pathname === "/favicon.ico") { res.writeHead(204); res.end(); return; }  // asked by the browser, not the page
    const rel = decodeURIComponent(url.pathname === "/" ? "/index.html" : url.pathname);
    const file = path.join(WEB_DIR, path.normalize(rel));
    if (!file.startsWith(WEB_DIR + path.sep)) { res.writeHead(403); res.end(); return; }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream",
        "content-security-policy": policy, "cache-control": "no-store" });
      res.end(body);
    } catch {
      res.writeHead(404, { "content-security-policy": policy });
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

// ---------------------------------------------------------------------------
// Message bundles

function readBundles() {
  const dir = path.join(WEB_DIR, "locales");
  const out = {};
  for (const f of readdirSync(dir)) if (f.endsWith(".json")) out[f.slice(0, -5)] = readFileSync(path.join(dir, f), "utf8");
  return out;
}
export const BUNDLES = readBundles();
const EN = JSON.parse(BUNDLES.en);

// The English text of a key, for comparing with what the page shows.
export function en(key) {
  const v = key.split(".").reduce((o, k) => (o && typeof o === "object" ? o[k] : undefined), EN);
  assert.equal(typeof v, "string", `English bundle has no text for ${key}`);
  return v;
}

// ---------------------------------------------------------------------------
// Fixtures: the agent's status snapshot with its defaults

export function settings(over = {}) {
  return { mode: "idle_only", idle_minutes: 10, temp_cap_c: 80, power_pct: 100, never_on_battery: false,
    pause_in_fullscreen: true, schedule: [], daily_cap_hours: null, paused_until_ms: null, benchmark_now: true, ...over };
}

export function snapshot(over = {}) {
  const { status: statusOver = {}, ...rest } = over;
  return {
    version: "0.2.1",
    build: { dev_build: false, info: "BRELO-BUILD-INFO dev-trust=no channel=release" },
    status: {
      connection: "connected",
      decision: { state: "pause", reason: "user_active" },
      job: null,
      jobs_completed: 0,
      jobs_abandoned: 0,
      benchmark: null,
      sandbox: "namespaces",
      last_error: null,
      reconnect_in_s: null,
      reconnect_attempts: 0,
      backend: null,
      notices: { paused_by: null, recovery_in_progress: false, reverify_required: false },
      clock_offset_s: null,
      ...statusOver,
    },
    signed_in: true,
    device_id: "dev_test_1",
    trust_ceiling: null,
    key_storage: "tpm",
    settings: settings(),
    worked_today_s: 0,
    performance: [],
    signin: { state: "done" },
    hw_consent: "accepted",
    links: {},
    hardware: { os: "linux", arch: "x86_64", cpu: "Test CPU", ram_mb: 16384, gpu: null, vram_mb: null },
    ...rest,
  };
}

// Default answers of every command and agent method the page may call.
export function defaultRules() {
  return {
    "cmd:ensure_core": { result: null },
    "cmd:build_info": { result: { channel: "release", dev_build: false } },
    "cmd:set_locale": { result: "en" },
    "cmd:open_link": { result: null },
    "cmd:check_update": { result: { available: false } },
    "cmd:install_update": { result: null },
    "cmd:autostart_get": { result: true },
    "cmd:autostart_set": { result: true },
    status: { result: snapshot() },
    estimate: { result: { low_usd: "9.000000000", high_usd: "24.000000000", period: "month" } },
    earnings: { result: { as_of: "2026-12-14", this_week_verified_usd: "0.000000000", totals: {} } },
    wallets: { result: { data: [] } },
    device: { result: { device_id: "dev_test_1", name: "Test computer" } },
    "benchmark.now": { result: settings() },
    "device.control": { result: { action: "pause", done: true } },
    "hw_consent.get": { result: { version: 1, text: "Consent text", text_sha256: "00", answer: "accepted" } },
  };
}

// The stub bridge, installed before any page script runs. Runs in the page.
function installStub({ globalName, rules, bundles }) {
  const calls = [];
  const queues = {};
  const pending = [];
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
  });
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  function answer(rule, args) {
    if (rule.hang) {
      return new Promise((resolve, reject) => pending.push({ key: rule.key, resolve, reject }));
    }
    const settle = () => {
      if (rule.error !== undefined) return Promise.reject(rule.error);
      // the agent's settings.set: the whole object is stored and answered,
      // and the next status snapshots carry it
      if (rule.storeSettings) {
        const status = rules.status;
        if (status && status.result && typeof status.result === "object") status.result.settings = copy(args.params);
        const stored = copy(args.params);
        // a slow disk: the change is stored and published at once, the
        // answer comes once its save has reached the disk
        if (rule.answerAfter) return new Promise((r) => setTimeout(r, rule.answerAfter, stored));
        return Promise.resolve(stored);
      }
      if (rule.bundle) return Promise.resolve(bundles[args.locale] !== undefined ? bundles[args.locale] : bundles.en);
      return Promise.resolve(copy(rule.result));
    };
    if (rule.delay) return new Promise((r) => setTimeout(r, rule.delay)).then(settle);
    return settle();
  }
  const stub = {
    calls,
    violations,
    rules,
    // answers for the next calls of a key, in order, before its rule applies
    queue(key, list) { (queues[key] = queues[key] || []).push(...list); },
    set(key, rule) { rules[key] = rule; },
    pendingCount(key) { return pending.filter((p) => p.key === key).length; },
    release(key, result) {
      for (const p of pending.filter((x) => x.key === key)) { pending.splice(pending.indexOf(p), 1); p.resolve(copy(result)); }
    },
    count(key) { return calls.filter((c) => c.key === key).length; },
    keys() { return calls.map((c) => c.key); },
  };
  window.__stub = stub;
  window[globalName] = Object.freeze({
    invoke(cmd, args) {
      const key = cmd === "core" ? String(args && args.method) : `cmd:${cmd}`;
      calls.push({ key, cmd, args: copy(args), at: Date.now() });
      let rule = queues[key] && queues[key].length ? queues[key].shift() : rules[key];
      if (!rule && cmd === "i18n_messages") rule = { bundle: true };
      if (!rule) rule = { error: `stub: no answer for ${key}` };
      // a call can move the fake agent on: its rule's `sets` replaces other rules
      if (rule.sets) for (const [k, r] of Object.entries(rule.sets)) rules[k] = r;
      return answer({ ...rule, key }, args || {});
    },
  });
}

// ---------------------------------------------------------------------------
// Browser and pages

let browser = null;
export async function getBrowser() {
  if (!browser) {
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu", "--font-render-hinting=none"] });
  }
  return browser;
}
export async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

export const START_TIME = new Date("2026-12-15T10:00:00Z").getTime();

// Gives the page a clock that moves only when a test moves it, stopped at
// START_TIME. The clock runs in real time between install and pauseAt, and
// pauseAt cannot go back: installing an hour before leaves room for however
// slow the machine is.
export async function installPausedClock(page) {
  await page.clock.install({ time: START_TIME - 3600 * 1000 });
  await page.clock.pauseAt(START_TIME);
}

// Opens the page. Options: url, bridge (false: no stub), rules (merged over
// the defaults), queues, storage (local storage items), viewport,
// colorScheme, reducedMotion, timezoneId (default UTC), locale (the browser's
// language, en-US unless given), route (serve the page under another origin),
// routes (a list of [url pattern, handler] for page.route, set before the
// page loads).
export async function openPage(server, opts = {}) {
  const b = await getBrowser();
  const context = await b.newContext({
    viewport: opts.viewport || { width: 1040, height: 720 },
    colorScheme: opts.colorScheme || "light",
    reducedMotion: opts.reducedMotion || "no-preference",
    locale: opts.locale || "en-US",
    timezoneId: opts.timezoneId || "UTC",
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console error: ${m.text()}`); });
  await installPausedClock(page);
  if (opts.storage) {
    await page.addInitScript((items) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, JSON.stringify(v));
    }, opts.storage);
  }
  if (opts.bridge === false) {
    await page.addInitScript(() => {
      window.__cspViolations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
  } else {
    const rules = { ...defaultRules(), ...(opts.rules || {}) };
    await page.addInitScript(installStub, { globalName: "brelo", rules, bundles: BUNDLES });
    if (opts.queues) {
      await page.addInitScript((queues) => { for (const [k, list] of Object.entries(queues)) window.__stub.queue(k, list); }, opts.queues);
    }
  }
  for (const [pattern, handler] of opts.routes || []) await page.route(pattern, handler);
  const url = opts.url || server.url + "index.html" + (opts.hash ? "#" + opts.hash : "");
  await page.goto(url);
  const p = {
    page,
    context,
    problems,
    async settle() {
      // let promise chains of the page run without moving its clock
      for (let i = 0; i < 5; i++) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
      await page.clock.runFor(0);
    },
    // advances the browser clock one poll tick at a time
    async advance(ms, step = 500) {
      for (let left = ms; left > 0; left -= step) {
        await page.clock.runFor(Math.min(step, left));
        await p.settle();
      }
    },
    calls: () => page.evaluate(() => window.__stub.calls.map((c) => c.key)),
    count: (key) => page.evaluate((k) => window.__stub.count(k), key),
    stub: (fn, arg) => page.evaluate(fn, arg),
    async violations() {
      return page.evaluate(() => (window.__stub ? window.__stub.violations : window.__cspViolations) || []);
    },
    // fails on any page error, console error or policy violation
    async check() {
      const v = await p.violations();
      assert.deepEqual([...problems, ...v.map((x) => `CSP violation: ${x}`)], []);
    },
    async close() {
      await p.check();
      await context.close();
    },
  };
  await p.settle();
  // Without the stub, the page loads its bundle over a real fetch, which no
  // clock moves: wait (in real time, generously) until its boot has ended.
  if (opts.bridge === false) {
    const deadline = Date.now() + 60000;
    while (!(await page.evaluate(() => typeof S !== "undefined" && S.booted === true))) {
      assert.ok(Date.now() < deadline, "the page did not finish its boot within 60 s");
      await new Promise((r) => setTimeout(r, 20));
      await p.settle();
    }
  }
  return p;
}

// ---------------------------------------------------------------------------
// Driving a page, and what the layout tests read in it

// The agent answers the next status request with `s`; the page asks at once
// (refresh settles once the answer is drawn).
export async function setStatus(p, s) {
  await p.page.evaluate((x) => {
    window.__stub.rules.status = x.error !== undefined ? { error: x.error } : { result: x };
    return refresh();
  }, s);
}

export async function setRules(p, rules) {
  await p.stub((r) => { for (const [k, v] of Object.entries(r)) window.__stub.rules[k] = v; }, rules);
}

export async function openView(p, view) {
  await p.page.click(`#tabs [data-view="${view}"]`);
  await p.settle();
}

// Runs in the page: the characters in the elements that `selector` finds
// that begin a line other than the first of their block although the line
// breaking rules keep them on the line before: by the strict Japanese and
// Chinese rules a small kana, the prolonged sound mark or closing
// punctuation; in Korean, which breaks only at spaces, a syllable right
// after another of the same word. A link or a badge inside a line (an
// inline block) is part of that line; text for screen readers (1 px wide, a
// character a line) is left out. Each as its block's text, then the
// characters around the break.
export function forbiddenLineStarts(selector) {
  const strict = /[ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶー、。，．）」』】〕・：；？！]/u;
  const syllable = /[가-힣]/u;
  const blockOf = (node) => {
    let el = node.parentElement;
    while (el.parentElement && getComputedStyle(el).display.startsWith("inline")) el = el.parentElement;
    return el;
  };
  const last = new Map();  // each block's last character: its top, itself and the text before it
  const out = [];
  for (const root of document.querySelectorAll(selector)) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement.closest(".visually-hidden")) continue;
      const block = blockOf(n);
      for (let i = 0; i < n.data.length; i++) {
        const c = n.data[i];
        const before = last.get(block) || { top: null, char: "", text: "" };
        if (/\s/u.test(c)) {
          last.set(block, { ...before, char: c, text: (before.text + c).slice(-5) });
          continue;
        }
        const range = document.createRange();
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        // a character that begins a line also has an empty box at the end of the line before
        const boxes = [...range.getClientRects()].filter((b) => b.width > 0);
        if (!boxes.length) continue;
        const top = boxes[boxes.length - 1].top;
        if (before.top !== null && top > before.top + 2 && (strict.test(c) || (syllable.test(c) && syllable.test(before.char)))) {
          out.push(`${block.textContent.trim()}: ${before.text} / ${n.data.slice(i, i + 5)}`);
        }
        last.set(block, { top, char: c, text: (before.text + c).slice(-5) });
      }
    }
  }
  return out;
}

// Runs in the page: each drawn character of an element's text with its left
// edge, in the text's own order.
export function charLefts(selector) {
  const el = document.querySelector(selector);
  if (!el) return null;
  const out = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement.closest(".visually-hidden")) continue;
    for (let i = 0; i < n.data.length; i++) {
      const range = document.createRange();
      range.setStart(n, i);
      range.setEnd(n, i + 1);
      const box = range.getBoundingClientRect();
      if (box.width > 0 && n.data[i].trim()) out.push([n.data[i], Math.round(box.left)]);
    }
  }
  return out;
}

// Runs in the page: every drawn box whose content is wider than it (cut
// off, or running out of it), and the page itself wider than the window.
export function overflows() {
  const out = [];
  const name = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}${el.classList.length ? "." + [...el.classList].join(".") : ""}`;
  const path = (el) => {
    const parts = [];
    for (let e = el; e && e !== document.body && parts.length < 3; e = e.parentElement) parts.unshift(name(e));
    return parts.join(" > ");
  };
  if (document.documentElement.scrollWidth > innerWidth) out.push(`the page: ${document.documentElement.scrollWidth} > ${innerWidth}`);
  for (const el of document.querySelectorAll("#app *")) {
    if (el instanceof SVGElement || el.closest(".visually-hidden")) continue;
    const display = getComputedStyle(el).display;
    if (display === "inline" || display === "contents" || display === "none") continue;
    if (el.scrollWidth > el.clientWidth + 1) {
      out.push(`${path(el)}: ${el.scrollWidth} > ${el.clientWidth} ${JSON.stringify(el.textContent.trim().slice(0, 40))}`);
    }
  }
  return out;
}

// Where a slider's thumb is drawn: the middle x (from the slider's left
// edge) of what stands out from the background in the rows above and below
// the track, where only the thumb is drawn (blur the slider first: a focus
// ring would stand out too). From a picture of the slider, read in the page,
// which needs no image library.
export async function thumbX(p, selector) {
  const png = await p.page.locator(selector).screenshot({ animations: "disabled", scale: "css" });
  return p.page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const { width, height } = image;
    const g = new OffscreenCanvas(width, height).getContext("2d");
    g.drawImage(image, 0, 0);
    const d = g.getImageData(0, 0, width, height).data;
    const at = (x, y) => d.subarray((y * width + x) * 4, (y * width + x) * 4 + 3);
    // the background is the colour seen most
    const seen = new Map();
    for (let i = 0; i < d.length; i += 4) {
      const k = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
      seen.set(k, (seen.get(k) || 0) + 1);
    }
    const top = [...seen].reduce((a, b) => (b[1] > a[1] ? b : a))[0];
    const bg = [top >> 16, (top >> 8) & 255, top & 255];
    const xs = [];
    for (let y = 0; y < height; y++) {
      const row = [];
      for (let x = 0; x < width; x++) {
        if (at(x, y).some((v, i) => Math.abs(v - bg[i]) > 24)) row.push(x);
      }
      if (row.length > 0 && row.length < width / 4) xs.push(...row);
    }
    return xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : null;
  }, png.toString("base64"));
}

// ---------------------------------------------------------------------------
// Accessibility and screenshots

const AXE = readFileSync(path.join(here, "node_modules/axe-core/axe.min.js"), "utf8");

// Runs the accessibility checker on the page as it is; serious and critical
// findings fail. Finite animations (the entrance) finish first.
export async function axeCheck(p, label) {
  const { page } = p;
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
  await page.evaluate(AXE);
  const run = page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] })
    .then((r) => r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`)));
  // the checker's own timers run on the page's (installed) clock
  let done = false;
  run.finally(() => { done = true; }).catch(() => {});
  while (!done) {
    await page.clock.runFor(1).catch(() => {});
    await new Promise((r) => setImmediate(r));
  }
  assert.deepEqual(await run, [], `accessibility findings in ${label}`);
}

export async function screenshot(p, name) {
  await mkdir(SHOT_DIR, { recursive: true });
  await p.page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
  await p.page.screenshot({ path: path.join(SHOT_DIR, `${name}.png`), animations: "disabled" });
}
