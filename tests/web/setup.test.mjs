// The setup screens in a real browser against a stub agent that walks the
// sign-in states: the disclosure gate, the three sign-in forms, the consent
// text and its digest, the registration forms and refusals, the page's 60 s
// limit on a registration, late answers, and finishing setup.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

let server;
before(async () => { server = await h.startServer(); });
after(async () => {
  await h.closeBrowser();
  await server.close();
});

// ---------------------------------------------------------------------------
// The fake agent's states

const SIGNED_OUT = h.snapshot({
  signed_in: false, device_id: null, signin: { state: "idle" }, hw_consent: null,
  status: { connection: "not_signed_in" },
});
const PENDING = h.snapshot({
  signed_in: false, device_id: null, hw_consent: null, status: { connection: "not_signed_in" },
  signin: { state: "pending", user_code: "WDJB-MJHT", verification_uri: "https://example.test/device",
    verification_uri_complete: "https://example.test/device?code=WDJB-MJHT", expires_at_ms: h.START_TIME + 600000 },
});
// signed in, not registered: the sign-in state decides the form
const agent = (signin, over = {}) => h.snapshot({
  device_id: null, hw_consent: "accepted", signin, status: { connection: "not_enrolled" }, ...over,
});
const REGISTERED = h.snapshot({ signin: { state: "done" }, device_id: "dev_new_1" });

const HASH = "3f1d0c3b9a7e5d2c1b0a99887766554433221100ffeeddccbbaa998877665544";
// blank lines, double spaces, leading spaces and markup characters, all kept
const CONSENT_TEXT = "To register this computer, Brelo Compute reads  the serial numbers of its board and disk.\n\n"
  + "  They are sent once, hashed, to the account service <b>only</b> & never \"shared\".\n"
  + "You can withdraw this at any time.";
const REFUSED = "Brelo Compute can't register this computer for paid work without the hardware check.";
const CONSENT_VIEW = { kind: "hw_identifiers", version: "2026-11-19.draft-2", text: CONSENT_TEXT,
  text_sha256: HASH, decision: null, refused_message: REFUSED };

const main = (p) => p.page.locator("#main");
const heading = (p) => p.page.locator("#main h1").textContent();
const setStatus = (p, snap) => p.stub((s) => window.__stub.set("status", { result: s }), snap);
const params = (p, key) => p.page.evaluate((k) => window.__stub.calls.filter((c) => c.key === k)
  .map((c) => (c.cmd === "core" ? c.args.params : c.args)), key);
const step = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem("brelo.step")));
// the data attributes and texts of the form's own buttons, in order
const buttons = (p) => p.page.$$eval("#main .blocked-links button, #main .setup-actions button, #main .replace-list button", (list) => list.map((b) => {
  const attr = ["data-go", "data-link", "data-replace"].find((a) => b.hasAttribute(a));
  return [b.id || (attr ? `${attr}=${b.getAttribute(attr)}` : ""), b.textContent.trim()];
}));

// The window grown to the whole setup card, so the shot shows all of it.
async function tallShot(p, name) {
  const size = p.page.viewportSize();
  const height = await p.page.evaluate(() => document.documentElement.scrollHeight);
  await p.page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  await h.screenshot(p, name);
  await p.page.setViewportSize(size);
}

async function shots(p, name) {
  for (const scheme of ["light", "dark"]) {
    await p.page.emulateMedia({ colorScheme: scheme });
    await h.axeCheck(p, `${name} ${scheme}`);
    await tallShot(p, `setup-${name}-${scheme}`);
  }
  await p.page.emulateMedia({ colorScheme: "light" });
}

// ---------------------------------------------------------------------------
// Welcome

test("welcome: I understand opens only at the end of the disclosure, or at once when nothing scrolls", async () => {
  const p = await h.openPage(server, { rules: { status: { result: SIGNED_OUT } } });
  assert.equal(await heading(p), h.en("onboarding.welcome.title"));
  assert.equal(await p.page.locator("#disclosure li").count(), 8);
  assert.equal(await p.page.locator("#disclosure li strong").first().textContent(), "Jobs run in a sandbox.");
  const box = await p.page.$eval("#disclosure", (el) => ({ scroll: el.scrollHeight, client: el.clientHeight }));
  assert.ok(box.client <= 300 && box.scroll > box.client + 8, JSON.stringify(box));
  assert.equal(await p.page.locator("#agree").isDisabled(), true);
  assert.equal(await p.page.locator("#scroll-hint").textContent(), h.en("onboarding.welcome.scrollHint"));
  await shots(p, "welcome");

  const scrollTo = async (fromEnd) => {
    await p.page.$eval("#disclosure", (el, d) => { el.scrollTop = el.scrollHeight - el.clientHeight - d; }, fromEnd);
    await p.page.waitForFunction((d) => {
      const el = document.getElementById("disclosure");
      return Math.abs(el.scrollTop - (el.scrollHeight - el.clientHeight - d)) < 1;
    }, fromEnd);
    await p.settle();
  };
  await scrollTo(20);
  assert.equal(await p.page.locator("#agree").isDisabled(), true, "20 px from the end");
  // the poll redraws nothing here and the gate stays shut
  await p.advance(3000, 1500);
  assert.equal(await p.page.locator("#agree").isDisabled(), true);
  await p.page.hover("#disclosure");
  await p.page.mouse.wheel(0, 14);
  await p.page.waitForFunction(() => !document.getElementById("agree").disabled);
  assert.equal(await p.page.locator("#scroll-hint").textContent(), "");
  // a forced redraw (the theme toggle) keeps the gate open
  await p.page.click("#theme-toggle");
  await p.settle();
  assert.equal(await p.page.locator("#agree").isDisabled(), false);

  await p.page.click("#agree");
  await p.settle();
  assert.equal(await heading(p), h.en("common.signIn"));
  assert.equal(await step(p), "signin");
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "main");
  await p.close();

  // a disclosure that fits its box has nothing to read further
  const fits = ["**/styles.css", async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, body: (await res.text()) + "\n.disclosure { max-height: none; }\n" });
  }];
  const q = await h.openPage(server, { routes: [fits], rules: { status: { result: SIGNED_OUT } } });
  assert.equal(await q.page.$eval("#disclosure", (el) => el.scrollHeight <= el.clientHeight + 8), true);
  assert.equal(await q.page.locator("#agree").isDisabled(), false);
  assert.equal(await q.page.locator("#scroll-hint").textContent(), "");
  await q.close();
});

// ---------------------------------------------------------------------------
// Sign in

test("sign-in: the start form, the code while pending (also after a reload), then signed in", async () => {
  const p = await h.openPage(server, {
    storage: { "brelo.step": "signin" },
    rules: { status: { result: SIGNED_OUT }, "signin.start": { result: null, sets: { status: { result: PENDING } } } },
  });
  assert.equal(await heading(p), h.en("common.signIn"));
  assert.equal(await main(p).locator(".legal p").first().textContent(), h.en("onboarding.signin.terms"));
  const docs = await p.page.$$eval("#main .legal [data-link]", (list) => list.map((b) =>
    [b.dataset.link, b.textContent, b.getAttribute("lang"), b.getAttribute("dir")]));
  assert.deepEqual(docs, [
    ["contributor_agreement", "Brelo Compute Contributor Agreement", "en", "ltr"],
    ["acceptable_use", "Brelo Compute Acceptable Use Policy", "en", "ltr"],
  ]);
  assert.equal(await main(p).getByText(h.en("legal.englishBinding")).count(), 0);
  assert.deepEqual(await buttons(p), [["data-go=welcome", h.en("common.back")], ["signin-start", h.en("onboarding.signin.start")]]);
  await shots(p, "signin-start");

  // a legal document opens through quor-app by its kind
  await p.page.click('#main [data-link="acceptable_use"]');
  await p.settle();
  assert.deepEqual((await params(p, "cmd:open_link")).at(-1), { kind: "acceptable_use" });

  // start: the agent's sign-in, the new status, then the browser
  await p.stub(() => { window.__stub.calls.length = 0; });
  await p.page.click("#signin-start");
  await p.settle();
  assert.deepEqual(await p.calls(), ["signin.start", "status", "cmd:open_link"]);
  assert.deepEqual((await params(p, "cmd:open_link"))[0], { kind: "signin" });
  assert.equal(await heading(p), h.en("onboarding.signin.pendingTitle"));
  assert.equal(await p.page.locator("#user-code").textContent(), "WDJB-MJHT");
  assert.equal(await p.page.locator("#user-code").getAttribute("dir"), "ltr");
  assert.equal(await p.page.locator("#user-code").getAttribute("aria-labelledby"), "code-label");
  assert.equal(await main(p).locator('button[data-link="signin"]').textContent(), h.en("onboarding.signin.openPage"));
  assert.equal(await main(p).locator(".spinner").count(), 1);
  await shots(p, "signin-pending");

  // a reload while the agent waits for the browser: the same step and code
  await p.page.addInitScript((s) => window.__stub.set("status", { result: s }), PENDING);
  await p.page.reload();
  await p.settle();
  assert.equal(await heading(p), h.en("onboarding.signin.pendingTitle"));
  assert.equal(await p.page.locator("#user-code").textContent(), "WDJB-MJHT");

  // the browser sign-in finished: the agent asks for the hardware consent
  await setStatus(p, agent({ state: "consent_required" }, { hw_consent: null }));
  await p.advance(1500);
  assert.equal(await heading(p), h.en("onboarding.signin.doneTitle"));
  assert.equal(await main(p).locator(".success-mark").count(), 1);
  assert.deepEqual(await buttons(p), [["data-go=device", h.en("common.continue")]]);
  await shots(p, "signin-done");
  await p.page.click('#main [data-go="device"]');
  await p.settle();
  assert.equal(await step(p), "device");
  assert.equal(await heading(p), h.en("consent.title"));
  await p.close();
});

test("sign-in: errors of the agent and of the status request show above the start form; a failed start stays under its button until the next try", async () => {
  const cases = [
    [{ result: h.snapshot({ signed_in: false, device_id: null, signin: { state: "error", code: "signin_expired", message: "Your sign-in has expired. Sign in again." } }) },
      "danger", h.en("onboarding.device.errors.signinExpired")],
    [{ result: h.snapshot({ signed_in: false, device_id: null, signin: { state: "error", message: "the device code expired <again>" } }) },
      "danger", "the device code expired <again>"],
    [{ error: "The Brelo Compute agent is not running" }, "warn", "The Brelo Compute agent is not running"],
  ];
  for (const [rule, tone, text] of cases) {
    const p = await h.openPage(server, { storage: { "brelo.step": "signin" }, rules: { status: rule } });
    assert.equal(await heading(p), h.en("common.signIn"));
    assert.equal(await main(p).locator(`.note.${tone}[role=alert] p`).textContent(), text);
    await p.close();
  }

  // the account server out of reach: the agent's text stays under the
  // button, through the poll's redraws, until the next try
  const UNREACHABLE = "connection failed: Could not resolve host: accounts.example.test";
  const p = await h.openPage(server, {
    storage: { "brelo.step": "signin" },
    rules: { status: { result: SIGNED_OUT }, "signin.start": { error: UNREACHABLE, delay: 2000 } },
  });
  await p.page.focus("#signin-start");
  await p.page.keyboard.press("Enter");
  await p.settle();
  assert.equal(await p.page.locator("#signin-start").isDisabled(), true, "no second start while one runs");
  await p.advance(2000, 500);
  const note = p.page.locator("#signin-error[role=alert]");
  assert.equal(await note.locator("p").textContent(), UNREACHABLE);
  assert.equal(await p.page.evaluate(() => !!(document.querySelector("#main .setup-actions")
    .compareDocumentPosition(document.getElementById("signin-error")) & Node.DOCUMENT_POSITION_FOLLOWING)), true, "under the button");
  assert.equal(await p.page.locator("#signin-start").isDisabled(), false);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "signin-start", "the retry has the focus");
  await p.advance(30, 30);
  assert.equal(await p.page.locator("#live").textContent(), UNREACHABLE);
  assert.equal(await p.page.locator("#toast.show").count(), 0);
  await p.advance(12000, 1500);
  assert.equal(await note.locator("p").textContent(), UNREACHABLE, "still there after the poll's redraws");
  assert.equal(await p.count("cmd:open_link"), 0);
  await shots(p, "signin-unreachable");
  // the next try takes the text away; its own outcome decides what follows
  await p.stub((s) => window.__stub.set("signin.start", { result: null, delay: 1000, sets: { status: { result: s } } }), PENDING);
  await p.page.keyboard.press("Enter");
  await p.settle();
  assert.equal(await note.count(), 0);
  await p.advance(1000, 500);
  assert.equal(await heading(p), h.en("onboarding.signin.pendingTitle"));
  assert.equal(await p.count("cmd:open_link"), 1);
  await p.close();
});

test("while a sign-in starts, its button keeps the keyboard focus, says it is unavailable and starts nothing more; then the focus goes to the main region", async () => {
  const p = await h.openPage(server, {
    storage: { "brelo.step": "signin" },
    rules: { status: { result: SIGNED_OUT }, "signin.start": { hang: true } },
  });
  const focus = () => p.page.evaluate(() => {
    const el = document.activeElement;
    return [el === document.body ? "the body" : el.id, el.getAttribute("aria-disabled")];
  });
  await p.page.focus("#signin-start");
  await p.page.keyboard.press("Enter");
  await p.settle();
  assert.deepEqual(await focus(), ["signin-start", "true"]);
  await p.advance(3000, 1500);  // the poll draws the step again meanwhile
  assert.deepEqual(await focus(), ["signin-start", "true"]);
  await p.page.keyboard.press("Enter");
  await p.page.click("#signin-start", { force: true });
  await p.settle();
  assert.equal(await p.count("signin.start"), 1);
  await shots(p, "signin-starting");
  assert.deepEqual(await focus(), ["signin-start", "true"]);
  await setStatus(p, PENDING);
  await p.stub(() => window.__stub.release("signin.start", null));
  await p.settle();
  assert.equal(await heading(p), h.en("onboarding.signin.pendingTitle"));
  assert.deepEqual(await focus(), ["main", null]);
  await p.close();
});

test("the agent down during setup: Start it beside its text on the sign-in and device steps, as on the agent-down page", async () => {
  const DOWN = "The Brelo Compute agent is not running";
  const FAILED = "Could not start the Brelo Compute agent (/opt/brelo/quor-core): No such file or directory";
  for (const [saved, title] of [["signin", "common.signIn"], ["device", "onboarding.device.signInFirst.title"]]) {
    const p = await h.openPage(server, { storage: { "brelo.step": saved }, rules: { status: { error: DOWN } } });
    const note = main(p).locator(".note.warn[role=alert]");
    assert.equal(await heading(p), h.en(title), saved);
    assert.equal(await note.locator("p").textContent(), DOWN, saved);
    assert.equal(await note.locator("#start-core").textContent(), h.en("agentDown.start"), saved);
    if (saved === "signin") await shots(p, "signin-agent-down");
    // the start fails: its text replaces the status request's, and is toasted
    await p.stub((e) => window.__stub.set("cmd:ensure_core", { error: e }), FAILED);
    await p.page.click("#start-core");
    await p.settle();
    assert.equal(await note.locator("p").textContent(), FAILED, saved);
    assert.equal(await p.page.locator("#toast").textContent(), FAILED, saved);
    // it starts: the step without the note, where it was
    await p.stub((s) => {
      window.__stub.set("cmd:ensure_core", { result: null, delay: 2000 });
      window.__stub.set("status", { result: s });
    }, SIGNED_OUT);
    await p.page.click("#start-core");
    await p.settle();
    assert.equal(await note.count(), 0, `${saved}: no verdict while it starts`);
    await p.advance(2000, 500);
    assert.equal(await p.count("cmd:ensure_core"), 3, saved);
    assert.equal(await note.count(), 0, saved);
    assert.equal(await heading(p), h.en(title), saved);
    assert.equal(await step(p), saved);
    await p.close();
  }
});

// ---------------------------------------------------------------------------
// This device: which form shows

test("the device step shows sign in first, then consent, then registration, then the summary", async () => {
  const cases = [
    ["device", { result: SIGNED_OUT }, "onboarding.device.signInFirst.title"],
    ["device", { error: "agent not running" }, "onboarding.device.signInFirst.title"],
    ["consent", { result: SIGNED_OUT }, "onboarding.device.signInFirst.title"],
    ["device", { result: agent({ state: "consent_required" }) }, "consent.title"],
    ["device", { result: agent({ state: "idle" }, { hw_consent: null }) }, "consent.title"],
    ["device", { result: agent({ state: "idle" }, { hw_consent: "refused" }) }, "consent.title"],
    ["device", { result: agent({ state: "blocked", code: "hardware_in_use", message: "m" }, { hw_consent: null }) }, "onboarding.device.blocked.title"],
    ["device", { result: agent({ state: "idle" }) }, "onboarding.device.ready.title"],
    ["device", { result: agent({ state: "enrolling" }) }, "onboarding.device.enrolling.title"],
    ["device", { result: h.snapshot({ signin: { state: "idle" }, device_id: "dev_1", hw_consent: null }) }, "onboarding.device.done.title"],
    ["device", { result: h.snapshot({ signin: { state: "done" }, device_id: null }) }, "onboarding.device.done.title"],
    ["consent", { result: REGISTERED }, "consent.title"],
  ];
  for (const [saved, rule, key] of cases) {
    const p = await h.openPage(server, {
      storage: { "brelo.step": saved },
      rules: { status: rule, "hw_consent.get": { result: CONSENT_VIEW } },
    });
    assert.equal(await heading(p), h.en(key), `${saved} ${JSON.stringify(rule).slice(0, 120)}`);
    assert.equal(await p.page.locator('#main .steps [aria-current="step"] .label').textContent(), h.en("onboarding.steps.device"));
    assert.equal(await p.page.locator("#main .steps li.done").count(), 2);
    await p.close();
  }
});

test("an empty device id is no registration, in setup, in Settings and on the Device card alike", async () => {
  const empty = agent({ state: "idle" }, { device_id: "" });
  const p = await h.openPage(server, { storage: { "brelo.step": "device" }, rules: { status: { result: empty } } });
  assert.equal(await heading(p), h.en("onboarding.device.ready.title"));
  await p.close();

  const q = await h.openPage(server, { storage: { "brelo.onboarded": true }, rules: { status: { result: empty } } });
  await q.page.click('#tabs [data-view="settings"]');
  await q.settle();
  assert.equal(await q.page.locator("#main #enroll-reset").count(), 1, "Settings offers to start over");
  await q.page.click('#tabs [data-view="device"]');
  await q.settle();
  await q.page.evaluate(() => { document.getElementById("dev-more").open = true; });
  assert.match(await q.page.locator("#dev-more").textContent(), new RegExp(h.en("device.notRegistered")));
  await q.close();
});

// ---------------------------------------------------------------------------
// Consent

test("consent: the text shows word for word, and both answers carry the view's digest", async () => {
  const p = await h.openPage(server, {
    storage: { "brelo.step": "device" },
    rules: {
      status: { result: agent({ state: "idle" }, { hw_consent: null }) },
      "hw_consent.get": { result: CONSENT_VIEW },
      "hw_consent.set": { result: { ...CONSENT_VIEW, decision: "refused" },
        sets: { status: { result: agent({ state: "idle" }, { hw_consent: "refused" }) } } },
    },
  });
  assert.equal(await heading(p), h.en("consent.title"));
  const box = p.page.locator("#consent-text");
  assert.equal(await box.evaluate((el) => el.innerText), CONSENT_TEXT);
  assert.equal(await box.getAttribute("lang"), "en");
  assert.equal(await box.getAttribute("dir"), "ltr");
  assert.equal(await box.evaluate((el) => getComputedStyle(el).whiteSpace), "pre-wrap");
  assert.equal(await main(p).locator("#consent-text b").count(), 0);
  // the version keeps its left-to-right order inside any sentence, and no
  // line ends at one of its hyphens
  assert.equal(await main(p).locator("#consent-text + p").textContent(),
    "Sent only to Brelo Compute's account service, never to the job network. Version \u20662026-\u206011-\u206019.draft-\u20602\u2069.");
  assert.equal(await main(p).getByText(h.en("consent.englishBinding")).count(), 0);
  assert.equal(await main(p).locator(".legal p").first().textContent(), h.en("legal.linkAccept"));
  assert.equal(await main(p).locator(".eyebrow").textContent(), "Step 3 of 3 · Permission");
  assert.deepEqual(await buttons(p), [["data-go=signin", h.en("common.back")], ["consent-refuse", h.en("consent.refuse")],
    ["consent-accept", h.en("consent.accept")]]);
  await shots(p, "consent");

  // refused: the agent's message, and the person stays on the text
  await p.page.click("#consent-refuse");
  await p.settle();
  assert.deepEqual(await params(p, "hw_consent.set"), [{ accept: false, text_sha256: HASH }]);
  assert.equal(await heading(p), h.en("consent.title"));
  assert.equal(await main(p).locator(".note.warn[role=alert] p").textContent(), REFUSED);
  await shots(p, "consent-refused");

  // allowed: the agent registers before it answers; then the summary
  await p.stub((s) => window.__stub.set("hw_consent.set", { result: null, sets: { status: { result: s } } }), REGISTERED);
  await p.page.click("#consent-accept");
  await p.settle();
  assert.deepEqual((await params(p, "hw_consent.set"))[1], { accept: true, text_sha256: HASH });
  assert.equal(await step(p), "device");
  assert.equal(await heading(p), h.en("onboarding.device.done.title"));
  await p.close();
});

test("consent in German: the English text stays, with the note that English applies; a failed request shows its text", async () => {
  const p = await h.openPage(server, {
    storage: { "brelo.step": "consent", "brelo.locale": "de" },
    rules: { status: { result: agent({ state: "consent_required" }, { hw_consent: null }) }, "hw_consent.get": { result: CONSENT_VIEW } },
  });
  const de = JSON.parse(h.BUNDLES.de);
  assert.equal(await heading(p), de.consent.title);
  assert.equal(await p.page.locator("#consent-text").evaluate((el) => el.innerText), CONSENT_TEXT);
  const note = main(p).locator(".note.info p");
  assert.equal(await note.textContent(), de.consent.englishBinding);
  // the note comes before the text
  assert.equal(await p.page.evaluate(() => {
    const n = document.querySelector("#main .note.info");
    return !!(n.compareDocumentPosition(document.getElementById("consent-text")) & Node.DOCUMENT_POSITION_FOLLOWING);
  }), true);
  assert.equal(await main(p).getByText(de.legal.englishBinding).count(), 1);
  assert.equal(await main(p).locator('.legal [data-link="contributor_agreement"]').textContent(), "Brelo Compute Contributor Agreement");
  await shots(p, "consent-de");
  await p.close();

  const q = await h.openPage(server, {
    storage: { "brelo.step": "consent" },
    rules: { status: { result: agent({ state: "consent_required" }) }, "hw_consent.get": { error: "quor-core: <timeout>" } },
  });
  assert.equal(await main(q).locator(".note.danger[role=alert] p").textContent(), "quor-core: <timeout>");
  assert.equal(await q.page.locator("#consent-accept").count(), 0);
  await q.close();
});

test("consent: a failed request is no dead end: the poll and Try again ask again, and Back stays", async () => {
  // the agent restarting during setup: the first request fails, the poll's answers
  const p = await h.openPage(server, {
    storage: { "brelo.step": "consent" },
    rules: { status: { result: agent({ state: "consent_required" }, { hw_consent: null }) }, "hw_consent.get": { result: CONSENT_VIEW } },
    queues: { "hw_consent.get": [{ error: "connection closed" }, { error: "connection closed" }] },
  });
  assert.equal(await main(p).locator(".note.danger[role=alert] p").textContent(), "connection closed");
  assert.deepEqual(await buttons(p), [["data-go=signin", h.en("common.back")], ["consent-retry", h.en("onboarding.device.error.tryAgain")]]);
  await shots(p, "consent-failed");
  await p.advance(1500, 1500);
  assert.equal(await p.count("hw_consent.get"), 2, "the poll asked again");
  assert.equal(await main(p).locator(".note.danger[role=alert] p").textContent(), "connection closed");
  await p.advance(1500, 1500);
  assert.equal(await p.count("hw_consent.get"), 3);
  assert.equal(await heading(p), h.en("consent.title"));
  assert.equal(await p.page.locator("#consent-accept").count(), 1);
  await p.advance(3000, 1500);
  assert.equal(await p.count("hw_consent.get"), 3, "a loaded view is not asked for again");
  await p.close();

  // Try again, at once; and Back leads to the sign-in step
  const q = await h.openPage(server, {
    storage: { "brelo.step": "consent" },
    rules: { status: { result: agent({ state: "consent_required" }, { hw_consent: null }) }, "hw_consent.get": { result: CONSENT_VIEW } },
    queues: { "hw_consent.get": [{ error: "connection closed" }] },
  });
  await q.page.click("#consent-retry");
  await q.settle();
  assert.equal(await q.count("hw_consent.get"), 2);
  assert.equal(await q.page.locator("#consent-accept").count(), 1);
  assert.equal(await q.page.locator('#main .setup-actions [data-go="signin"]').count(), 1);
  await q.close();
  const r = await h.openPage(server, {
    storage: { "brelo.step": "consent" },
    rules: { status: { result: agent({ state: "consent_required" }, { hw_consent: null }) }, "hw_consent.get": { hang: true } },
  });
  assert.equal(await main(r).locator("[role=status] .spinner").count(), 1);
  await r.page.click('#main [data-go="signin"]');
  await r.settle();
  assert.equal(await step(r), "signin");
  await r.close();
});

// ---------------------------------------------------------------------------
// Registration

test("registration forms: ready, registering, replace choices, errors and states the page does not know", async () => {
  const choose = { state: "choose_replace", candidates: [
    { device_id: "dev_old_1", name: "Old <b>desk</b>", last_seen_day: "2026-10-02" },
    { device_id: "dev_old_2", name: "", last_seen_day: null },
    { device_id: null, name: "Not replaceable", last_seen_day: null }] };
  const cases = [
    [{ state: "idle" }, "onboarding.device.ready.title", null,
      [["enroll-back", h.en("onboarding.device.error.backToSignin")], ["enroll-reset", h.en("onboarding.device.startOver")],
        ["data-replace=", h.en("onboarding.device.ready.button")]]],
    [{ state: "enrolling" }, "onboarding.device.enrolling.title", null,
      [["enroll-back", h.en("onboarding.device.error.backToSignin")], ["enroll-reset", h.en("onboarding.device.startOver")]]],
    [choose, "onboarding.device.replace.title", null,
      [["data-replace=dev_old_1", "Replace \u2068Old <b>desk</b>\u2069Last seen Oct 2, 2026"], ["data-replace=dev_old_2", "Replace an unnamed device"],
        ["data-replace=", h.en("onboarding.device.replace.new") + h.en("onboarding.device.replace.newHint")],
        ["enroll-back", h.en("onboarding.device.error.backToSignin")], ["enroll-reset", h.en("onboarding.device.startOver")]]],
    [{ state: "error", code: "no_answer", message: "zelvo: no answer" }, "onboarding.device.error.title", h.en("onboarding.device.errors.noAnswer"), null],
    [{ state: "error", code: "key_changed", message: "key" }, "onboarding.device.error.title", h.en("onboarding.device.errors.keyChanged"), null],
    [{ state: "error", message: "zelvo 500: internal <error>" }, "onboarding.device.error.title", "zelvo 500: internal <error>", null],
    [{ state: "error", code: "unheard_of", message: "an English message" }, "onboarding.device.error.title", "an English message", null],
    [{ state: "recovering" }, "onboarding.device.error.title", "Registration is in a state this app doesn't know (\u2068recovering\u2069).", null],
    [{ state: "recovering", message: "the agent's own words" }, "onboarding.device.error.title", "the agent's own words", null],
  ];
  const failure = [["enroll-back", h.en("onboarding.device.error.backToSignin")], ["enroll-reset", h.en("onboarding.device.startOver")],
    ["data-replace=", h.en("onboarding.device.error.tryAgain")]];
  for (const [signin, key, note, expected] of cases) {
    const p = await h.openPage(server, { storage: { "brelo.step": "device" }, rules: { status: { result: agent(signin) } } });
    assert.equal(await heading(p), h.en(key), signin.state);
    if (note !== null) assert.equal(await main(p).locator(".note.danger[role=alert] p").textContent(), note);
    assert.deepEqual(await buttons(p), expected || failure, JSON.stringify(signin));
    if (signin.state === "enrolling") assert.equal(await main(p).locator("[role=status] .spinner").count(), 1);
    if (signin === choose) {
      assert.equal(await main(p).locator(".lede").textContent(), "Your account already has devices like this one."
        + " If you reinstalled the system or the app, replace the old entry. Its tier is not carried over: the replacement starts as a new device.");
      assert.equal(await main(p).locator(".legal p").first().textContent(), h.en("legal.linkAccept"));
      await shots(p, "replace");
      // a choice names the device it replaces; the new-device choice names none
      await p.page.click('#main [data-replace="dev_old_1"]');
      await p.settle();
      await p.page.click("#enroll-back");
      await p.settle();
      await p.page.click('#main [data-go="device"]');
      await p.settle();
      await p.page.click('#main .replace-choice.new');
      await p.settle();
      assert.deepEqual(await params(p, "enroll"), [{ replaces_device_id: "dev_old_1" }, { replaces_device_id: null }]);
    }
    if (signin.state === "idle") await shots(p, "ready");
    if (signin.state === "enrolling") await shots(p, "enrolling");
    if (signin.code === "no_answer") await shots(p, "error");
    await p.close();
  }
});

test("every refusal code shows its reason and buttons, and Try again only where it can help", async () => {
  const MSG = "The account server's own words.";
  const back = ["enroll-back", h.en("onboarding.device.error.backToSignin")];
  const reset = ["enroll-reset", h.en("onboarding.device.startOver")];
  const retry = ["data-replace=", h.en("onboarding.device.error.tryAgain")];
  const cases = [
    ["hardware_in_use", MSG, [["data-link=devices", h.en("onboarding.device.blocked.openDevices")], retry]],
    ["device_limit", MSG, [["data-link=verify", h.en("onboarding.device.blocked.verify")],
      ["data-link=devices", h.en("onboarding.device.blocked.manage")], retry]],
    ["consent_refused", MSG, [["data-go=consent", h.en("onboarding.device.blocked.reviewPermission")]]],
    ["consent_required", MSG, [["data-go=consent", h.en("onboarding.device.blocked.reviewPermission")]]],
    ["replace_not_confirmed", MSG, [["data-replace=", h.en("onboarding.device.blocked.registerNew")]]],
    ["hw_ids_required", h.en("onboarding.device.blocked.reasonHwIds"), []],
    ["attestation_invalid", h.en("onboarding.device.blocked.reasonAttestation"), []],
    ["enrollment_refused", MSG, [retry]],
    ["", MSG, [retry]],
  ];
  const p = await h.openPage(server, { storage: { "brelo.step": "device" }, rules: { status: { result: agent({ state: "idle" }) } } });
  for (const [code, reason, own] of cases) {
    await setStatus(p, agent({ state: "blocked", code, message: MSG }, { hw_consent: code.startsWith("consent") ? "refused" : "accepted" }));
    await p.advance(1500);
    assert.equal(await heading(p), h.en("onboarding.device.blocked.title"), code);
    assert.equal(await main(p).locator(".note.warn[role=alert] p").textContent(), reason, code);
    // links to the web come first, under the reason
    const links = own.filter(([id]) => id.startsWith("data-link="));
    const expected = [...links, back, reset, ...own.filter((b) => !links.includes(b))];
    if (code === "hw_ids_required" || code === "attestation_invalid") expected.push(retry);
    assert.deepEqual(await buttons(p), expected, code);
    if (code === "device_limit") await shots(p, "blocked");
  }
  // the primary choice of each code is the primary button
  await setStatus(p, agent({ state: "blocked", code: "consent_refused", message: MSG }, { hw_consent: "refused" }));
  await p.advance(1500);
  assert.equal(await main(p).locator('[data-go="consent"]').getAttribute("class"), "btn btn-primary");
  // reviewing the permission opens the consent view with the refusal
  await p.stub((v) => window.__stub.set("hw_consent.get", { result: v }), CONSENT_VIEW);
  await p.page.click('#main [data-go="consent"]');
  await p.settle();
  assert.equal(await step(p), "consent");
  assert.equal(await heading(p), h.en("consent.title"));
  assert.equal(await main(p).locator(".note.warn[role=alert] p").textContent(), REFUSED);
  await p.close();
});

test("a registration that takes 60 s is cancelled once and shows the timeout; the agent's next answer replaces it", async () => {
  const p = await h.openPage(server, {
    storage: { "brelo.step": "device" },
    rules: {
      status: { result: agent({ state: "idle" }) },
      enroll: { hang: true, sets: { status: { result: agent({ state: "enrolling" }) } } },
      "enroll.cancel": { result: { state: "idle" } },
    },
  });
  await p.page.click('#main [data-replace=""]');
  await p.settle();
  assert.deepEqual(await params(p, "enroll"), [{ replaces_device_id: null }]);
  assert.equal(await heading(p), h.en("onboarding.device.enrolling.title"));
  await p.advance(58500, 1500);
  assert.equal(await p.count("enroll.cancel"), 0);
  assert.equal(await heading(p), h.en("onboarding.device.enrolling.title"));
  await p.advance(1500, 1500);
  assert.equal(await p.count("enroll.cancel"), 1);
  assert.equal(await heading(p), h.en("onboarding.device.error.title"));
  assert.equal(await main(p).locator(".note.danger p").textContent(), h.en("onboarding.device.timeout"));
  await shots(p, "timeout");

  // the agent still says enrolling, then idle after the cancel: the timeout stands, no second cancel
  await p.advance(3000, 1500);
  await setStatus(p, agent({ state: "idle" }));
  await p.advance(3000, 1500);
  assert.equal(await p.count("enroll.cancel"), 1);
  assert.equal(await main(p).locator(".note.danger p").textContent(), h.en("onboarding.device.timeout"));

  // the late answer of the call changes nothing: no status request, same form
  const statusBefore = await p.count("status");
  await p.stub(() => window.__stub.release("enroll", { state: "idle" }));
  await p.settle();
  assert.equal(await p.count("status"), statusBefore);
  assert.equal(await main(p).locator(".note.danger p").textContent(), h.en("onboarding.device.timeout"));

  // a newer state of the agent replaces the timeout
  await setStatus(p, agent({ state: "blocked", code: "device_limit", message: "limit" }));
  await p.advance(1500);
  assert.equal(await heading(p), h.en("onboarding.device.blocked.title"));
  await p.close();
});

test("a registration the agent resumed by itself is held to the limit from when the page first saw it", async () => {
  const p = await h.openPage(server, { storage: { "brelo.step": "device" }, rules: { status: { result: agent({ state: "idle" }) } } });
  await p.advance(20000, 1500);
  await setStatus(p, agent({ state: "enrolling" }));
  await p.advance(1500);
  assert.equal(await heading(p), h.en("onboarding.device.enrolling.title"));
  await p.advance(57000, 1500);
  assert.equal(await p.count("enroll.cancel"), 0);
  await p.advance(1500, 1500);
  assert.equal(await p.count("enroll.cancel"), 0);
  await p.advance(1500, 1500);
  assert.equal(await p.count("enroll.cancel"), 1);
  assert.equal(await main(p).locator(".note.danger p").textContent(), h.en("onboarding.device.timeout"));
  // Try again starts a new call with a fresh limit
  await p.stub(() => window.__stub.set("enroll", { hang: true }));
  await p.page.click('#main [data-replace=""]');
  await p.settle();
  assert.equal(await heading(p), h.en("onboarding.device.enrolling.title"));
  await p.close();
});

test("late registration answers after Back or Start over change nothing", async () => {
  const p = await h.openPage(server, {
    storage: { "brelo.step": "device" },
    rules: {
      status: { result: agent({ state: "idle" }) },
      enroll: { hang: true },
      "enroll.cancel": { hang: true },
      "signin.reset": { result: { state: "idle" } },
    },
  });
  // Back: the cancel is sent without waiting for it, then the sign-in step
  await p.page.click('#main [data-replace=""]');
  await p.settle();
  await p.page.click("#enroll-back");
  await p.settle();
  assert.equal(await p.count("enroll.cancel"), 1);
  assert.equal(await step(p), "signin");
  assert.equal(await heading(p), h.en("onboarding.signin.doneTitle"));

  // a new registration runs; the first call's answer arrives now
  await p.page.click('#main [data-go="device"]');
  await p.settle();
  await p.stub(() => window.__stub.set("enroll", { result: { state: "idle" }, delay: 5000 }));
  await p.page.click('#main [data-replace=""]');
  await p.settle();
  const statusBefore = await p.count("status");
  await p.stub(() => window.__stub.release("enroll", { state: "idle" }));
  await p.settle();
  assert.equal(await p.count("status"), statusBefore, "a stale answer refreshes nothing");
  assert.equal(await heading(p), h.en("onboarding.device.enrolling.title"), "a stale answer keeps the running call busy");
  // the current call's answer ends it and refreshes
  await p.page.clock.runFor(5000);
  await p.settle();
  assert.ok(await p.count("status") > statusBefore);
  assert.equal(await heading(p), h.en("onboarding.device.ready.title"));

  // Start over: the sign-in reset is awaited before the status and the step
  await p.stub(() => window.__stub.set("enroll", { hang: true }));
  await p.stub(() => window.__stub.set("signin.reset", { result: { state: "idle" }, delay: 2000 }));
  await p.page.click('#main [data-replace=""]');
  await p.settle();
  await p.stub(() => { window.__stub.calls.length = 0; });
  await p.page.click("#enroll-reset");
  await p.settle();
  assert.deepEqual(await p.calls(), ["signin.reset"]);
  assert.equal(await step(p), "device");
  await p.page.clock.runFor(2000);
  await p.settle();
  assert.deepEqual((await p.calls()).slice(0, 2), ["signin.reset", "status"]);
  assert.equal(await step(p), "signin");
  const after = await p.count("status");
  await p.stub(() => window.__stub.release("enroll", { state: "idle" }));
  await p.settle();
  assert.equal(await p.count("status"), after);
  assert.equal(await step(p), "signin");
  await p.close();
});

test("a failed registration call is announced, and the form comes back", async () => {
  const p = await h.openPage(server, {
    storage: { "brelo.step": "device" },
    rules: { status: { result: agent({ state: "idle" }) }, enroll: { error: "This request is not allowed: enroll", delay: 1000 } },
  });
  await p.page.click('#main [data-replace=""]');
  await p.settle();
  assert.equal(await heading(p), h.en("onboarding.device.enrolling.title"));
  await p.page.clock.runFor(1000);
  await p.settle();
  assert.equal(await p.page.locator("#toast").textContent(), "This request is not allowed: enroll");
  assert.equal(await heading(p), h.en("onboarding.device.ready.title"));
  await p.close();
});

// ---------------------------------------------------------------------------
// Summary and finishing

test("the summary: capped devices are warned, and the work line follows the settings", async () => {
  const cases = [
    [{ trust_ceiling: "capped", key_storage: "tpm" }, true],
    [{ trust_ceiling: null, key_storage: "software" }, true],
    [{ trust_ceiling: undefined, key_storage: "software_dev" }, true],
    [{ trust_ceiling: "full", key_storage: "software" }, false],
    [{ trust_ceiling: null, key_storage: "tpm" }, false],
  ];
  for (const [over, capped] of cases) {
    const snap = { ...REGISTERED, ...over };
    if (over.trust_ceiling === undefined) delete snap.trust_ceiling;
    const p = await h.openPage(server, { storage: { "brelo.step": "device" }, rules: { status: { result: snap } } });
    assert.equal(await heading(p), h.en("onboarding.device.done.title"));
    assert.equal(await main(p).getByText(h.en("device.capped")).count(), capped ? 1 : 0, JSON.stringify(over));
    await p.close();
  }
  const battery = h.snapshot({ ...REGISTERED, settings: h.settings({ idle_minutes: 1, temp_cap_c: 75, never_on_battery: true }) });
  const p = await h.openPage(server, { storage: { "brelo.step": "device" }, rules: { status: { result: battery } } });
  assert.equal(await main(p).locator(".setup-summary").textContent(),
    "Work starts after 1 minute away, pauses above 75 °C and never runs on battery. You can change this in Settings.");
  await setStatus(p, h.snapshot({ ...REGISTERED, settings: h.settings({ idle_minutes: 10, temp_cap_c: 80 }) }));
  await p.advance(1500);
  assert.equal(await main(p).locator(".setup-summary").textContent(),
    "Work starts after 10 minutes away and pauses above 80 °C. You can change this in Settings.");
  await shots(p, "summary");
  await p.page.setViewportSize({ width: 380, height: 800 });
  await tallShot(p, "setup-summary-380");
  await p.close();
});

test("finishing setup stores it, opens Home, and applies start at sign-in as shown when not yet decided", async () => {
  const p = await h.openPage(server, { storage: { "brelo.step": "device" }, rules: { status: { result: REGISTERED } } });
  const sw = p.page.locator("#autostart");
  assert.equal(await sw.count(), 1, "the summary shows the start-at-sign-in switch");
  assert.equal(await sw.isChecked(), true, "undecided: proposed on");
  await p.page.click('#main [data-go=""]');
  await p.settle();
  assert.deepEqual(await params(p, "cmd:autostart_set"), [{ enabled: true }]);
  assert.equal(await p.page.evaluate(() => localStorage.getItem("brelo.onboarded")), "true");
  assert.equal(await p.page.locator("#app.is-onboarding").count(), 0);
  assert.equal(await p.page.locator("#tabs").isVisible(), true);
  assert.equal(await p.page.locator('#tabs [aria-current="page"]').getAttribute("data-view"), "home");
  assert.equal(await p.count("estimate"), 1, "Home loads its views once setup is done");
  await p.close();

  // already decided: finishing leaves it alone
  const q = await h.openPage(server, {
    storage: { "brelo.step": "device", "brelo.autostart_decided": true },
    rules: { status: { result: REGISTERED } },
  });
  assert.equal(await q.page.locator("#autostart").isChecked(), false);
  await q.page.click('#main [data-go=""]');
  await q.settle();
  assert.equal(await q.count("cmd:autostart_set"), 0);
  assert.equal(await q.page.evaluate(() => localStorage.getItem("brelo.onboarded")), "true");
  await q.close();
});

test("setup opened again from Home signs in again and keeps the finished flag", async () => {
  const p = await h.openPage(server, { storage: { "brelo.onboarded": true }, rules: { status: { result: SIGNED_OUT } } });
  await p.page.evaluate(() => {
    document.getElementById("main").insertAdjacentHTML("beforeend", '<button type="button" id="go" data-go-onboard="signin">go</button>');
  });
  await p.page.click("#go");
  await p.settle();
  assert.equal(await heading(p), h.en("common.signIn"));
  assert.equal(await p.page.locator("#tabs").isHidden(), true);
  assert.equal(await p.page.evaluate(() => localStorage.getItem("brelo.onboarded")), "true");
  await p.close();
});

test("setup screens at 380 px and in Arabic", async () => {
  for (const [storage, status, name] of [
    [{ "brelo.step": "welcome" }, SIGNED_OUT, "welcome"],
    [{ "brelo.step": "signin" }, PENDING, "signin-pending"],
    [{ "brelo.step": "device", "brelo.locale": "ar" }, agent({ state: "consent_required" }), "consent-ar"],
    [{ "brelo.step": "device" }, agent({ state: "blocked", code: "device_limit", message: "This account has reached its device limit." }), "blocked"],
  ]) {
    const p = await h.openPage(server, { storage, viewport: { width: 380, height: 800 },
      rules: { status: { result: status }, "hw_consent.get": { result: CONSENT_VIEW } } });
    await h.axeCheck(p, `${name} 380`);
    await tallShot(p, `setup-${name}-380`);
    if (name === "consent-ar") {
      assert.equal(await p.page.evaluate(() => document.documentElement.dir), "rtl");
      const ltr = await p.page.$$eval("#main .legal [data-link]", (list) => list.map((b) => getComputedStyle(b).direction));
      assert.deepEqual(ltr, ["ltr", "ltr"]);
      assert.equal(await p.page.locator("#consent-text").evaluate((el) => getComputedStyle(el).direction), "ltr");
    }
    await p.close();
  }
});
