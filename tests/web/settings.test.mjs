// The Settings screen and the settings forms in a real browser against the
// stub bridge: saving with its debounce on the browser clock, the schedule
// windows, the language picker, start at sign-in, updates, recovery, sign-out,
// removal, the Device view's limits form, and screenshots.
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
const SAVE = { "settings.set": { storeSettings: true } };

// Opens the window on Settings (or on the Device view showing the limits form).
async function openSettings(opts = {}) {
  const { view = "settings", ...rest } = opts;
  const p = await h.openPage(server, { storage: ONBOARDED, ...rest, rules: { ...SAVE, ...(rest.rules || {}) } });
  if (view === "device") {
    // the Device screen is drawn elsewhere; here it shows the limits form alone
    await p.page.evaluate(() => { SCREENS.device = () => limitsFormHtml(S.snap); });
  }
  await p.page.click(`#tabs [data-view="${view}"]`);
  await p.settle();
  return p;
}

const saves = (p) => p.stub(() => window.__stub.calls.filter((c) => c.key === "settings.set").map((c) => c.args.params));
const lastSave = async (p) => (await saves(p)).at(-1);
const fire = (p, selector, type) => p.page.dispatchEvent(selector, type);
async function setValue(p, selector, value, type) {
  await p.page.evaluate(([s, v]) => { document.querySelector(s).value = v; }, [selector, value]);
  await fire(p, selector, type);
}
const toast = async (p) => ({ text: await p.page.locator("#toast").textContent(), tone: await p.page.locator("#toast").getAttribute("data-tone") });
const live = async (p) => { await p.advance(30, 30); return p.page.locator("#live").textContent(); };
const setStatus = (p, snap) => p.stub((s) => { window.__stub.rules.status = { result: s }; }, snap);

// Keys as the window's engine, WebKitGTK, hands them to the page where it
// names them otherwise than chromium: it names X's ISO_Left_Tab (Shift+Tab)
// and KP_Begin (the keypad's 5 with Num Lock off) "Unidentified", each with
// its key's code. Chromium moves the focus only on a key it names Tab
// itself, so a test moves it as WebKitGTK would.
const GTK_KEYS = {
  "Shift+Tab": { key: "Unidentified", code: "Tab", windowsVirtualKeyCode: 9, modifiers: 8 },
  "Numpad5": { key: "Unidentified", code: "Numpad5", windowsVirtualKeyCode: 0, location: 3 },
};
async function pressAsGtk(p, name) {
  const cdp = await p.context.newCDPSession(p.page);
  for (const type of ["rawKeyDown", "keyUp"]) await cdp.send("Input.dispatchKeyEvent", { type, ...GTK_KEYS[name] });
  await cdp.detach();
}

test("the idle slider: its value follows every step, one save 350 ms after the last, one at once on change", async () => {
  const p = await openSettings();
  await p.page.focus("#idle");
  for (let v = 11; v <= 20; v++) {
    await setValue(p, "#idle", String(v), "input");
    assert.equal(await p.page.locator("#idle-out").textContent(), String(v));
    await p.advance(50, 50);
  }
  assert.equal((await saves(p)).length, 0);
  await p.advance(400, 100);
  const sent = await saves(p);
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0], h.settings({ idle_minutes: 20 }));
  assert.deepEqual(await toast(p), { text: h.en("toast.saved"), tone: "ok" });
  assert.equal(await live(p), h.en("toast.settingsSaved"));

  // the release: a change event saves at once, replacing a waiting save
  await setValue(p, "#idle", "21", "input");
  await fire(p, "#idle", "change");
  await p.settle();
  assert.equal((await saves(p)).length, 2);
  assert.equal((await lastSave(p)).idle_minutes, 21);
  await p.advance(400, 100);
  assert.equal((await saves(p)).length, 2);
  await p.close();
});

test("the daily cap: empty sends null, 0.5 sends 0.5; the field keeps its text and focus while the poll runs", async () => {
  const p = await openSettings({ rules: { status: { result: h.snapshot({ settings: h.settings({ daily_cap_hours: 4 }) }) } } });
  assert.equal(await p.page.inputValue("#cap"), "4");
  for (const [text, sent] of [["", null], ["0.5", 0.5], ["  ", null], ["12", 12]]) {
    await p.page.fill("#cap", text);
    await fire(p, "#cap", "change");
    await p.settle();
    assert.equal((await lastSave(p)).daily_cap_hours, sent, JSON.stringify(text));
  }
  const count = (await saves(p)).length;
  assert.equal(count, 4);
  // Enter in the only text field would submit the form, which the window's
  // policy refuses (a violation fails the test on close)
  await p.page.press("#cap", "Enter");
  await p.settle();

  // typing while other snapshots arrive: the field is not redrawn
  await p.page.focus("#cap");
  await p.page.fill("#cap", "7.5");
  for (let i = 0; i < 4; i++) {
    await setStatus(p, h.snapshot({ settings: h.settings({ idle_minutes: 30 + i }) }));
    await p.advance(1500, 500);
  }
  assert.equal(await p.page.inputValue("#cap"), "7.5");
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "cap");
  assert.equal((await lastSave(p)).daily_cap_hours, 7.5);  // the input's own save, 350 ms later
  await p.close();
});

test("a save refused by the agent: the failure text in a danger toast, the person's value stays", async () => {
  const refusal = "bad settings: idle_minutes: expected a number";
  const p = await openSettings({ rules: { "settings.set": { error: refusal } } });
  await p.page.focus("#idle");
  await setValue(p, "#idle", "33", "change");
  await p.settle();
  const text = h.en("toast.saveFailed").replace("{error}", refusal);
  assert.deepEqual(await toast(p), { text, tone: "danger" });
  assert.equal(await live(p), text);
  assert.equal(await p.page.inputValue("#idle"), "33");
  await p.close();
});

test("once the focus leaves an edited control, the next poll shows what the agent holds, even the value drawn before the edit", async () => {
  const held = h.settings({ daily_cap_hours: 4, schedule: [{ days: 31, start_min: 1320, end_min: 420 }] });
  const drawn = { idle: "10", idleOut: "10", mode: "idle_only", cap: "4", start: "22:00" };
  const shown = (p) => p.page.evaluate(() => ({
    idle: document.getElementById("idle").value,
    idleOut: document.getElementById("idle-out").textContent,
    mode: document.querySelector("#main input[name=mode]:checked").value,
    cap: document.getElementById("cap").value,
    start: document.getElementById("win-start-0").value,
  }));
  const edit = (selector, value) => async (p) => {
    await p.page.focus(selector);
    await setValue(p, selector, value, "input");
    await fire(p, selector, "change");
  };
  // [control, the person's edit, what it shows then, whether the agent refuses the save]
  const cases = [
    ["the idle slider", edit("#idle", "30"), { idle: "30", idleOut: "30" }, false],
    ["a work mode", (p) => p.page.click("#main input[name=mode][value=always_on]"), { mode: "always_on" }, false],
    ["the daily cap", edit("#cap", "6"), { cap: "6" }, false],
    ["a window's start", edit("#win-start-0", "23:00"), { start: "23:00" }, false],
    ["the idle slider, its save refused", edit("#idle", "14"), { idle: "14", idleOut: "14" }, true],
  ];
  const after = [];
  for (const [control, change, edited, refused] of cases) {
    const rules = { status: { result: h.snapshot({ settings: held }) } };
    if (refused) rules["settings.set"] = { error: "bad settings: refused" };
    const p = await openSettings({ rules });
    await change(p);
    await p.advance(400, 100);
    assert.equal((await saves(p)).length, 1, control);
    // another control client puts back the value held before the edit
    if (!refused) await setStatus(p, h.snapshot({ settings: held }));
    await p.advance(3000, 500);
    assert.ok(await p.page.evaluate(() => document.activeElement.matches("form#controls input")), `${control}: the focus kept`);
    assert.deepEqual(await shown(p), { ...drawn, ...edited }, `${control}: redrawn under the person's hands`);

    await p.page.click("#main h1");
    assert.ok(await p.page.evaluate(() => !document.activeElement.matches("form#controls input")), `${control}: the focus left`);
    await p.advance(1500, 500);
    after.push([control, await shown(p)]);
    await p.close();
  }
  assert.deepEqual(after, cases.map(([control]) => [control, drawn]), "a poll after the focus left");
});

test("schedule windows: rows from the days mask and times; add and remove send the schedule at once", async () => {
  const w0 = { days: 65, start_min: 1320, end_min: 420 };
  const w1 = { days: 0, start_min: 60, end_min: 90 };
  const p = await openSettings({ rules: { status: { result: h.snapshot({ settings: h.settings({ mode: "scheduled", schedule: [w0, w1] }) }) } } });
  const checked = (row) => p.page.evaluate((r) => Array.from(document.querySelectorAll(`.window-row[data-index="${r}"] input[data-day]`))
    .map((b) => b.checked), row);
  assert.deepEqual(await checked(0), [true, false, false, false, false, false, true]);
  assert.deepEqual(await checked(1), [false, false, false, false, false, false, false]);
  assert.equal(await p.page.inputValue("#win-start-0"), "22:00");
  assert.equal(await p.page.inputValue("#win-end-0"), "07:00");
  assert.equal(await p.page.locator('.window-row[data-index="0"] .days').getAttribute("aria-label"), "Days for window 1");
  assert.equal(await p.page.locator('.window-row[data-index="0"] .day span').first().textContent(), "Mon");
  assert.equal(await p.page.locator('input[name="mode"]:checked').getAttribute("value"), "scheduled");

  // a ticked chip and an emptied time field (0:00)
  await p.page.click('.window-row[data-index="0"] .day:nth-child(3) span');
  await p.settle();
  assert.deepEqual((await lastSave(p)).schedule, [{ ...w0, days: 69 }, w1]);
  await setValue(p, "#win-end-1", "", "change");
  await p.settle();
  assert.deepEqual((await lastSave(p)).schedule, [{ ...w0, days: 69 }, { ...w1, end_min: 0 }]);

  await p.advance(2000, 500);  // the toasts of those saves are gone
  await p.page.evaluate(() => { document.getElementById("live").textContent = ""; });
  const before = (await saves(p)).length;
  await p.page.click("#add-window");
  await p.settle();
  const added = [{ ...w0, days: 69 }, { ...w1, end_min: 0 }, { days: 31, start_min: 1320, end_min: 420 }];
  assert.equal((await saves(p)).length, before + 1);
  assert.deepEqual((await lastSave(p)).schedule, added);
  assert.equal(await p.page.locator(".window-row").count(), 3);
  assert.equal(await p.page.locator("#toast.show").count(), 0, "adding is not announced");
  assert.equal(await live(p), "");

  await p.page.click('[data-remove="1"]');
  await p.settle();
  assert.deepEqual((await lastSave(p)).schedule, [added[0], added[2]]);
  await p.page.click('[data-remove="1"]');
  await p.settle();
  await p.page.click('[data-remove="0"]');
  await p.settle();
  assert.deepEqual((await lastSave(p)).schedule, []);
  assert.equal(await p.page.locator(".window-row").count(), 0);
  assert.match(await p.page.locator("#windows").textContent(), new RegExp(h.en("controls.noWindowsYet")));
  await p.close();
});

test("a schedule window removed with the keyboard leaves the focus on the list, unscrolled, and Tab goes on into what is left", async () => {
  const windows = [{ days: 31, start_min: 1320, end_min: 420 }, { days: 96, start_min: 540, end_min: 1020 }, { days: 1, start_min: 60, end_min: 120 }];
  const FIRST_DAY = '.window-row[data-index="0"] [data-day="0"]';
  // rows drawn, the row removed, where Tab goes from the list afterwards
  for (const [rows, removed, next] of [[3, 1, FIRST_DAY], [3, 2, FIRST_DAY], [1, 0, "#add-window"]]) {
    const schedule = windows.slice(0, rows);
    const p = await openSettings({ viewport: { width: 1040, height: 560 },
      rules: { status: { result: h.snapshot({ settings: h.settings({ mode: "scheduled", schedule }) }) } } });
    await p.page.focus(`[data-remove="${removed}"]`);
    const scrolled = await p.page.evaluate(() => scrollY);
    await p.page.keyboard.press("Enter");
    await p.settle();
    const label = `${rows} rows, row ${removed + 1} removed`;
    assert.deepEqual((await lastSave(p)).schedule, schedule.filter((_, i) => i !== removed), label);
    assert.equal(await p.page.locator(".window-row").count(), rows - 1, label);
    assert.deepEqual(await p.page.evaluate(() => [document.activeElement.id, scrollY]), ["windows", scrolled], label);
    await p.advance(3000, 1500);  // the polls that follow leave it there
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "windows", label);
    if (rows === 3 && removed === 2) {
      await h.axeCheck(p, "settings, the focus on the schedule list");
      await h.screenshot(p, "settings-window-removed");
    }
    await p.page.keyboard.press("Tab");
    assert.ok(await p.page.evaluate((s) => document.activeElement === document.querySelector(s), next), `${label}: Tab to ${next}`);
    await p.close();
  }
});

// Windows told apart by their start: 01:00 to 02:00, 02:00 to 03:00, ...
const hourWindow = (hour) => ({ days: 31, start_min: hour * 60, end_min: hour * 60 + 60 });
const scheduled = (schedule) => h.snapshot({ settings: h.settings({ mode: "scheduled", schedule }) });
// The start times of the windows on screen.
const shownStarts = (p) => p.page.evaluate(() => [...document.querySelectorAll("#main .window-row .win-start")].map((f) => f.value).join(" "));
// The focus: "Remove" and the start of the window whose Remove button has it, else the element's id.
const focusedControl = (p) => p.page.evaluate(() => {
  const el = document.activeElement;
  const row = el.closest(".window-row");
  return row && el.hasAttribute("data-remove") ? `Remove ${row.querySelector(".win-start").value}` : el.id || el.localName;
});
// A disk that takes 4 s for each save: the agent stores and publishes a
// change at once and answers when its save has reached the disk.
const SLOW_SAVE = { "settings.set": { storeSettings: true, answerAfter: 4000 } };

test("another client changes the schedule: the focus stays on the Remove button of its own window, or goes to the list, and Enter removes that window alone", async () => {
  const [w0, w1, w2, w3] = [0, 1, 2, 3].map(hourWindow);
  // the schedule another client leaves, where the focus is after two polls, what Enter then sends
  const cases = [
    ["the first window removed", [w2, w3], "Remove 02:00", [w3]],
    ["a window put in front", [w0, w1, w2, w3], "Remove 02:00", [w0, w1, w3]],
    ["its own window removed", [w1, w3], "windows", null],
  ];
  for (const [label, other, focus, sent] of cases) {
    const p = await openSettings({ rules: { status: { result: scheduled([w1, w2, w3]) } } });
    await p.page.focus('[data-remove="1"]');
    assert.equal(await focusedControl(p), "Remove 02:00", label);
    await setStatus(p, scheduled(other));
    await p.advance(3000, 1500);
    assert.equal(await shownStarts(p), other.map((w) => `0${w.start_min / 60}:00`).join(" "), label);
    assert.equal(await focusedControl(p), focus, label);
    await p.page.keyboard.press("Enter");
    await p.settle();
    assert.deepEqual((await saves(p)).map((s) => s.schedule), sent ? [sent] : [], label);
    await p.close();
  }
});

test("a click on Remove while the form was left as drawn removes the window its row shows, found by what it is, or none", async () => {
  const [w0, w1, w2, w3] = [0, 1, 2, 3].map(hourWindow);
  const hhmm = (m) => `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`;
  // the schedule another client leaves while the focus is in a field, the
  // field and what the person types there (nothing when no value), and what
  // a click on the 02:00 window's Remove sends over the agent's settings
  // (null: no save)
  const cases = [
    ["an earlier window removed elsewhere", [w2, w3], ["#idle"], { schedule: [w3] }],
    ["a window put in front elsewhere", [w0, w1, w2, w3], ["#idle"], { schedule: [w0, w1, w3] }],
    ["the window clicked removed elsewhere", [w1, w3], ["#idle"], null],
    ["the window clicked removed elsewhere, an idle time typed", [w1, w3], ["#idle", "30"], { idle_minutes: 30, schedule: [w1, w3] }],
    ["the end of the window clicked being typed", [w1, w2, w3], ["#win-end-1", "02:30"], { schedule: [w1, w3] }],
    ["the start of a later window being typed", [w1, w2, w3], ["#win-start-2", "03:30"], { schedule: [w1, { ...w3, start_min: 210 }] }],
  ];
  for (const [label, other, [field, typed], sent] of cases) {
    const p = await openSettings({ rules: { status: { result: scheduled([w1, w2, w3]) } } });
    await p.page.focus(field);
    await setStatus(p, scheduled(other));
    await p.advance(3000, 1500);
    assert.equal(await shownStarts(p), "01:00 02:00 03:00", `${label}: the form is left as drawn`);
    if (typed !== undefined) await setValue(p, field, typed, "input");
    await p.page.click('.window-row:has(.win-start[value="02:00"]) [data-remove]');
    await p.settle();
    const held = scheduled(other).settings;
    assert.deepEqual(await saves(p), sent ? [{ ...held, ...sent }] : [], label);
    assert.equal(await shownStarts(p), (sent ? sent.schedule : other).map((w) => hhmm(w.start_min)).join(" "), `${label}: drawn again`);
    await p.close();
  }
});

test("with a slow disk the focus leaves a removed window at once: a second Enter while its save waits removes nothing more", async () => {
  const windows = [1, 2, 3].map(hourWindow);
  const p = await openSettings({ rules: { ...SLOW_SAVE, status: { result: scheduled(windows) } } });
  await p.page.focus('[data-remove="0"]');
  await p.page.keyboard.press("Enter");
  await p.settle();
  assert.equal(await focusedControl(p), "windows", "the focus is on the list before any answer");
  // what the list shows every quarter second; a poll draws the shorter
  // list 1.5 s in, the answer comes 4 s in
  const drawn = [];
  for (let ms = 250; ms <= 8000; ms += 250) {
    await p.advance(250, 250);
    drawn.push(await shownStarts(p));
    if (ms === 2500) await p.page.keyboard.press("Enter");
  }
  assert.equal(await p.count("settings.set"), 1);
  assert.deepEqual((await lastSave(p)).schedule, windows.slice(1));
  const shorter = drawn.indexOf("02:00 03:00");
  assert.ok(shorter >= 0 && shorter < 8, `the poll drew the shorter list: ${drawn}`);
  assert.deepEqual(drawn.slice(shorter).filter((d) => d !== "02:00 03:00"), []);
  assert.equal(await focusedControl(p), "windows");
  await p.close();
});

test("with a slow disk a save's late answer never draws back what a poll has shown since", async () => {
  const windows = [1, 2, 3].map(hourWindow);
  const capShown = (p) => p.page.inputValue("#cap");
  // what the person (and another client) do while the first save waits,
  // what the window shows, and what it must show from the first time it
  // shows it on
  const cases = [
    ["a second window removed while the first removal waits", async (p) => {
      await p.page.focus('[data-remove="0"]');
      await p.page.keyboard.press("Enter");
      await p.advance(2500, 250);  // the poll has drawn 02:00 and 03:00
      await p.page.focus('[data-remove="0"]');
      await p.page.keyboard.press("Enter");
    }, shownStarts, "03:00"],
    ["another client's daily cap after the person's", async (p) => {
      await setValue(p, "#cap", "3", "change");
      await p.page.focus("#add-window");
      await p.advance(500, 250);
      await setStatus(p, h.snapshot({ settings: h.settings({ mode: "scheduled", schedule: windows, daily_cap_hours: 5 }) }));
    }, capShown, "5"],
  ];
  for (const [label, act, shown, final] of cases) {
    const p = await openSettings({ rules: { ...SLOW_SAVE, status: { result: scheduled(windows) } } });
    await act(p);
    await p.settle();
    const drawn = [];
    for (let ms = 0; ms < 8000; ms += 250) {
      await p.advance(250, 250);
      drawn.push(await shown(p));
    }
    const first = drawn.indexOf(final);
    assert.ok(first >= 0, `${label}: ${final} never shown: ${drawn}`);
    assert.deepEqual(drawn.slice(first).filter((d) => d !== final), [], `${label}: ${drawn}`);
    await p.close();
  }
});

test("adding a window takes along an edit still waiting for its timer, which is not sent again", async () => {
  const p = await openSettings();
  await setValue(p, "#cap", "3", "input");  // waits 350 ms
  await p.page.click("#add-window");
  await p.settle();
  await p.advance(400, 100);
  const sent = await saves(p);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].daily_cap_hours, 3);
  assert.deepEqual(sent[0].schedule, [{ days: 31, start_min: 1320, end_min: 420 }]);
  await p.close();
});

test("a waiting save survives leaving the view, and takes along an edit of the other form", async () => {
  const p = await openSettings({ view: "device" });
  await setValue(p, "#temp", "70", "input");
  await p.page.click('#tabs [data-view="settings"]');
  await p.settle();
  await setValue(p, "#idle", "30", "input");
  await p.page.click('#tabs [data-view="home"]');
  await p.settle();
  assert.equal((await saves(p)).length, 0);
  await p.advance(400, 100);
  assert.deepEqual(await saves(p), [h.settings({ temp_cap_c: 70, idle_minutes: 30 })]);
  await p.close();
});

test("a pause or a benchmark request made between an edit and its save survives the save", async () => {
  const P = h.START_TIME + 3600000;
  for (const { view, field, value, member, elsewhere } of [
    { view: "settings", field: "#idle", value: "25", member: { idle_minutes: 25 }, elsewhere: { temp_cap_c: 70, never_on_battery: true } },
    { view: "device", field: "#temp", value: "72", member: { temp_cap_c: 72 }, elsewhere: { idle_minutes: 45, mode: "always_on", daily_cap_hours: 2 } },
  ]) {
    const p = await openSettings({ view });
    await p.page.focus(field);
    await setValue(p, field, value, "input");
    // the tray paused, a benchmark was asked for and the other form changed
    // before the save's timer ran out
    const newer = h.settings({ paused_until_ms: P, benchmark_now: false, ...elsewhere });
    await setStatus(p, h.snapshot({ settings: newer }));
    await p.page.evaluate(() => refresh());
    await p.settle();
    assert.equal((await saves(p)).length, 0, view);
    await p.advance(400, 100);
    assert.deepEqual(await saves(p), [{ ...newer, ...member }], view);
    await p.close();
  }
});

test("a save sends back every member the person did not edit exactly as the agent holds it", async () => {
  // values the agent accepts that the controls cannot show: an idle time
  // beyond the slider, a power share between its steps, an end at 24:00
  const held = h.settings({ mode: "scheduled", idle_minutes: 120, power_pct: 55,
    schedule: [{ days: 31, start_min: 1320, end_min: 1440 }, { days: 96, start_min: 0, end_min: 1440 }] });
  const [w0, w1] = held.schedule;
  const cases = [
    ["settings", (p) => p.page.click('label.choice:has(input[value="always_on"])'), { mode: "always_on" }],
    ["settings", (p) => setValue(p, "#cap", "2", "change"), { daily_cap_hours: 2 }],
    ["settings", (p) => setValue(p, "#win-start-1", "06:30", "change"), { schedule: [w0, { ...w1, start_min: 390 }] }],
    ["settings", (p) => p.page.click('.window-row[data-index="0"] .day:nth-child(6) span'), { schedule: [{ ...w0, days: 63 }, w1] }],
    ["settings", (p) => setValue(p, "#idle", "45", "change"), { idle_minutes: 45 }],
    ["device", (p) => p.page.click('label[for="batt"]'), { never_on_battery: true }],
    ["device", (p) => setValue(p, "#temp", "75", "change"), { temp_cap_c: 75 }],
  ];
  for (const [view, edit, changed] of cases) {
    const p = await openSettings({ view, rules: { status: { result: h.snapshot({ settings: held }) } } });
    await edit(p);
    await p.settle();
    await p.advance(400, 100);
    assert.deepEqual(await saves(p), [{ ...held, ...changed }], `${view}: ${JSON.stringify(changed)}`);
    await p.close();
  }
});

test("the Device view's limits form: live values and switches, only its own members", async () => {
  const p = await openSettings({ view: "device" });
  assert.equal(await p.page.locator("form#controls #idle").count(), 0);
  assert.equal(await p.page.locator("#power").getAttribute("step"), "10");
  await setValue(p, "#power", "50", "input");
  assert.equal(await p.page.locator("#power-out").textContent(), "50");
  await fire(p, "#power", "change");
  await p.settle();
  assert.deepEqual(await lastSave(p), h.settings({ power_pct: 50 }));
  await p.page.click('label[for="batt"]');
  await p.settle();
  assert.deepEqual(await lastSave(p), h.settings({ power_pct: 50, never_on_battery: true }));
  assert.equal(await p.page.isChecked("#fs"), true);
  await p.close();
});

test("the arrow keys move a slider's thumb the way they point, right to left too, and each step saves at once", async () => {
  // language: [slider, key, value before, value after]; 65 is the lowest temperature cap
  const cases = {
    ar: [["#temp", "ArrowRight", 75, 74], ["#temp", "ArrowLeft", 75, 76], ["#power", "ArrowRight", 50, 40],
      ["#power", "ArrowLeft", 50, 60], ["#temp", "ArrowRight", 65, 65]],
    en: [["#temp", "ArrowRight", 75, 76], ["#power", "ArrowLeft", 50, 40]],
  };
  const member = { "#temp": "temp_cap_c", "#power": "power_pct" };
  for (const [code, list] of Object.entries(cases)) {
    const p = await openSettings({ view: "device", storage: { ...ONBOARDED, "brelo.locale": code }, locale: code, reducedMotion: "reduce" });
    await p.page.evaluate(() => {
      window.__events = [];
      for (const type of ["input", "change"]) document.addEventListener(type, (e) => window.__events.push(`${type} ${e.target.value}`));
    });
    for (const [slider, key, from, to] of list) {
      const label = `${code} ${slider} ${key} from ${from}`;
      await p.page.evaluate(([s, v]) => { document.querySelector(s).value = v; window.__events = []; }, [slider, String(from)]);
      const x = await h.thumbX(p, slider);
      const before = (await saves(p)).length;
      await p.page.focus(slider);
      await p.page.keyboard.press(key);
      await p.advance(400, 100);
      await p.page.evaluate((s) => document.querySelector(s).blur(), slider);
      assert.equal(await p.page.inputValue(slider), String(to), label);
      const sent = await saves(p);
      if (from === to) {
        // at the slider's end the key changes nothing and saves nothing
        assert.deepEqual([await p.page.evaluate(() => window.__events), sent.length], [[], before], label);
        continue;
      }
      const moved = (await h.thumbX(p, slider)) - x;
      assert.ok(key === "ArrowRight" ? moved > 2 : moved < -2, `${label}: the thumb moved ${moved} px`);
      assert.deepEqual(await p.page.evaluate(() => window.__events), [`input ${to}`, `change ${to}`], label);
      assert.equal(await p.page.locator(`${slider}-out`).textContent(), String(to), label);
      assert.equal(sent.length, before + 1, label);
      assert.equal(sent.at(-1)[member[slider]], to, label);
    }
    await p.close();
  }
});

test("the keyboard mark (a focused work mode's ring): set by a key that moves or uses the focus, left as it was by a modifier alone or a chord with Ctrl, Alt or Meta", async () => {
  const p = await openSettings({ reducedMotion: "reduce" });
  const marking = ["Tab", "Shift+Tab", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown",
    "Space", "Enter", "Escape", "WebKitGTK Shift+Tab"];
  const leaving = ["Shift", "Control", "Alt", "Meta", "Control+c", "Control+Tab", "Alt+ArrowLeft", "Meta+ArrowDown", "a",
    "WebKitGTK Numpad5"];
  // whether the page is marked after the key, pressed on a page marked or not
  const after = async (key, marked) => {
    await p.page.evaluate((m) => {
      document.documentElement.toggleAttribute("data-keys", m);
      document.getElementById("main").focus();
    }, marked);
    if (key.startsWith("WebKitGTK ")) await pressAsGtk(p, key.slice("WebKitGTK ".length));
    else await p.page.keyboard.press(key);
    return p.page.evaluate(() => document.documentElement.hasAttribute("data-keys"));
  };
  const wrong = [];
  for (const key of marking) if (!await after(key, false)) wrong.push(`${key} left the page unmarked`);
  for (const key of leaving) {
    for (const marked of [false, true]) if (await after(key, marked) !== marked) wrong.push(`${key} ${marked ? "cleared" : "set"} the mark`);
  }
  assert.deepEqual(wrong, []);
  await p.close();
});

// The engine takes a letter, an F-key or Ctrl+Shift+C for keyboard use and
// makes the clicked radio :focus-visible until the focus leaves it; the
// radio's ring follows the page's mark instead.
test("a clicked work mode stays without a ring after keys that move nothing and further clicks; an arrow key rings it", async () => {
  const p = await openSettings({ reducedMotion: "reduce" });
  const radio = p.page.locator("#main input[name=mode]:checked");
  const ring = () => p.page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  await radio.click();
  const wrong = [];
  for (const key of ["x", "F2", "Control+Shift+C", "Control+Shift+V", "Meta", "Shift"]) {
    await p.page.keyboard.press(key);
    if (await ring() !== "none") wrong.push(`${key} drew the ring`);
    await radio.click();
    if (await ring() !== "none") wrong.push(`a click after ${key} drew the ring`);
  }
  assert.deepEqual(wrong, []);
  await p.page.keyboard.press("ArrowDown");
  assert.deepEqual(await p.page.evaluate(() => [document.activeElement.value, getComputedStyle(document.activeElement).outlineStyle]),
    ["scheduled", "solid"]);
  await p.close();
});

test("Shift+Tab from a clicked slider back to the work mode rings it, the key as WebKitGTK sends it", async () => {
  const p = await openSettings({ reducedMotion: "reduce" });
  const state = () => p.page.evaluate(() => [document.activeElement.name || document.activeElement.id,
    getComputedStyle(document.activeElement).outlineStyle]);
  await p.page.evaluate(() => document.getElementById("main").focus());
  await p.page.keyboard.press("Tab");
  await p.page.keyboard.press("Tab");
  assert.deepEqual(await state(), ["idle", "solid"]);
  await p.page.click("#idle");
  assert.equal(await p.page.evaluate(() => document.documentElement.hasAttribute("data-keys")), false);
  await pressAsGtk(p, "Shift+Tab");
  await p.page.focus("#main input[name=mode]:checked");
  assert.deepEqual(await state(), ["mode", "solid"]);
  await p.close();
});

// The engines differ on a focused time field: WebKitGTK never counts it as
// shown by the keyboard, chromium counts a click on it as keyboard use. Its
// ring follows the page's mark.
test("a schedule window's time field reached by Tab rings in its hour and its minute; a click on it draws none", async () => {
  const p = await openSettings({ reducedMotion: "reduce",
    rules: { status: { result: h.snapshot({ settings: h.settings({ mode: "scheduled", schedule: [{ days: 31, start_min: 1320, end_min: 420 }] }) }) } } });
  const state = (after) => p.page.evaluate((a) => `${a}: ${document.activeElement.id} ${getComputedStyle(document.activeElement).outlineStyle}`, after);
  const seen = [];
  await p.page.focus('.window-row [data-day="6"]');
  await p.page.keyboard.press("Tab");
  seen.push(await state("Tab"));
  await p.page.keyboard.press("Tab");
  seen.push(await state("Tab to the minute"));
  for (const field of ["#win-end-0", "#win-start-0"]) {
    await p.page.click(field);
    seen.push(await state("a click"));
  }
  assert.deepEqual(seen, ["Tab: win-start-0 solid", "Tab to the minute: win-start-0 solid", "a click: win-end-0 none",
    "a click: win-start-0 none"]);
  await p.close();
});

test("the language picker: system first and stored as null, a language by its code; the form is not saved", async () => {
  const p = await openSettings({ locale: "de-DE" });
  const de = JSON.parse(h.BUNDLES.de);
  const fr = JSON.parse(h.BUNDLES.fr);
  const first = p.page.locator("#locale-select option").first();
  assert.equal(await first.getAttribute("value"), "");
  assert.equal(await first.textContent(), de.settings.language.system.replace("{name}", "Deutsch"));
  assert.equal(await p.page.inputValue("#locale-select"), "");
  assert.equal(await p.page.locator("#locale-select option").count(), 13);
  assert.equal(await p.page.locator('#locale-select option[value="ar"]').getAttribute("lang"), "ar");

  await p.page.selectOption("#locale-select", "fr");
  await p.settle();
  assert.equal(await p.page.evaluate(() => localStorage.getItem("brelo.locale")), '"fr"');
  assert.equal(await p.page.locator("#main h1").textContent(), fr.settings.title);
  assert.equal(await p.page.inputValue("#locale-select"), "fr");
  assert.equal(await live(p), fr.settings.language.changed.replace("{name}", "Français"));
  const locales = await p.stub(() => window.__stub.calls.filter((c) => c.key === "cmd:set_locale").map((c) => c.args.locale));
  assert.equal(locales.at(-1), "fr");

  await p.page.selectOption("#locale-select", "");
  await p.settle();
  assert.equal(await p.page.evaluate(() => localStorage.getItem("brelo.locale")), "null");
  assert.equal(await p.page.locator("#main h1").textContent(), de.settings.title);
  assert.equal((await saves(p)).length, 0);
  await p.close();
});

test("start at sign-in: the proposal before a decision, quor-app's state after it, and changing it", async () => {
  // never decided: on, and quor-app is not asked
  const p = await openSettings();
  assert.equal(await p.page.isChecked("#autostart"), true);
  assert.equal(await p.count("cmd:autostart_get"), 0);
  await p.stub(() => window.__stub.set("cmd:autostart_set", { result: false }));
  await p.page.click('label[for="autostart"]');
  await p.settle();
  assert.deepEqual(await p.stub(() => window.__stub.calls.filter((c) => c.key === "cmd:autostart_set").map((c) => c.args)), [{ enabled: false }]);
  assert.equal(await p.page.evaluate(() => localStorage.getItem("brelo.autostart_decided")), "true");
  assert.equal(await p.page.isChecked("#autostart"), false);
  assert.equal(await live(p), h.en("autostart.off"));
  // a failure: the danger toast, and the switch goes back to the known state
  await p.stub(() => window.__stub.set("cmd:autostart_set", { error: "no autostart folder" }));
  await p.page.click('label[for="autostart"]');
  await p.settle();
  assert.deepEqual(await toast(p), { text: h.en("autostart.failed").replace("{error}", "no autostart folder"), tone: "danger" });
  assert.equal(await p.page.isChecked("#autostart"), false);
  assert.equal((await saves(p)).length, 0);
  await p.close();

  // decided: quor-app's answer; a failing read leaves the switch as drawn
  for (const [rule, on] of [[{ result: false }, false], [{ result: true }, true], [{ error: "unreadable" }, false]]) {
    const q = await openSettings({ storage: { ...ONBOARDED, "brelo.autostart_decided": true }, rules: { "cmd:autostart_get": rule } });
    assert.equal(await q.count("cmd:autostart_get"), 1);
    assert.equal(await q.page.isChecked("#autostart"), on, JSON.stringify(rule));
    await q.close();
  }
});

test("updates: nothing, checking, up to date, a failure, an available version with Install", async () => {
  const p = await openSettings({ rules: { "cmd:check_update": { hang: true } } });
  const line = () => p.page.locator("#update-result").textContent();
  assert.equal(await line(), "");
  assert.equal(await p.page.locator("#update-result").getAttribute("role"), "status");
  await p.page.click("#check-update");
  await p.settle();
  assert.equal(await line(), h.en("update.checking"));
  await p.stub(() => window.__stub.release("cmd:check_update", { available: false, channel: "release" }));
  await p.settle();
  assert.equal(await line(), h.en("update.upToDate"));

  await p.stub(() => window.__stub.set("cmd:check_update", { error: "The update check failed: no route to host" }));
  await p.page.click("#check-update");
  await p.settle();
  assert.equal(await line(), "The update check failed: no route to host");

  await p.stub(() => window.__stub.set("cmd:check_update", { result: { available: true, channel: "release", notes: null, version: "0.3.0" } }));
  await p.stub(() => window.__stub.set("cmd:install_update", { error: "The update was rejected: bad signature" }));
  await p.page.click("#check-update");
  await p.settle();
  assert.match(await line(), /^Version 0\.3\.0 is available\./);
  await p.page.click("#install-update");
  await p.settle();
  assert.equal(await p.count("cmd:install_update"), 1);
  assert.deepEqual(await toast(p), { text: "The update was rejected: bad signature", tone: "danger" });

  // the build facts beside it
  const about = await p.page.locator(".about-list").textContent();
  for (const part of [h.en("device.agentVersion"), "0.2.1", "release", h.en("settings.about.release")]) assert.ok(about.includes(part), part);
  await p.close();
});

test("account recovery: the code as typed, the answer kept until the window reloads, a failure keeps the form", async () => {
  const message = "Done. The recovery waits 72 hours, and payouts stay frozen for 7 days after it completes. If this wasn't you, cancel it on the web.";
  const p = await openSettings({ queues: { "recovery.prove": [{ error: "zelvo 404: no_recovery" }] },
    rules: { "recovery.prove": { result: { message, sent: true } } } });
  await p.page.click("#recover-start");
  await p.settle();
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "recover-code");
  await p.page.keyboard.type(" ab12-CD34 ");
  await p.page.click("#recover-send");
  await p.settle();
  assert.deepEqual(await toast(p), { text: "zelvo 404: no_recovery", tone: "danger" });
  assert.equal(await p.page.inputValue("#recover-code"), " ab12-CD34 ");
  await p.page.click("#recover-send");
  await p.settle();
  const sent = await p.stub(() => window.__stub.calls.filter((c) => c.key === "recovery.prove").map((c) => c.args.params));
  assert.deepEqual(sent, [{ code: " ab12-CD34 " }, { code: " ab12-CD34 " }]);
  assert.equal(await p.page.locator("#recover-code").count(), 0);
  assert.equal(await p.page.locator(".note.info").textContent(), message);
  // still there after polls and a trip to another view
  await p.advance(3000, 1500);
  await p.page.click('#tabs [data-view="home"]');
  await p.page.click('#tabs [data-view="settings"]');
  await p.settle();
  assert.equal(await p.page.locator(".note.info").textContent(), message);
  assert.equal(await p.page.locator("#recover-start").count(), 0);
  await p.page.reload();
  await p.settle();
  await p.page.click('#tabs [data-view="settings"]');
  await p.settle();
  assert.equal(await p.page.locator("#recover-start").count(), 1);
  await p.close();
});

test("sign out clears the registration record first, then signs out and refreshes", async () => {
  const p = await openSettings({ rules: { signout: { hang: true } } });
  await p.page.evaluate(() => { S.enroll = { seq: 4, busy: true, timedOut: true, since: 123 }; });
  const status0 = await p.count("status");
  await p.page.click("#signout");
  await p.settle();
  assert.equal(await p.stub(() => window.__stub.pendingCount("signout")), 1);
  assert.deepEqual(await p.page.evaluate(() => S.enroll), { seq: 5, busy: false, timedOut: false, since: 0 });
  assert.equal(await p.count("status"), status0);
  await p.stub(() => window.__stub.release("signout", {}));
  await p.settle();
  assert.equal(await p.count("status"), status0 + 1);
  await p.close();
});

test("the account and privacy blocks follow the snapshot", async () => {
  const cases = [
    { snap: {}, buttons: { "#signout": 1, "#enroll-reset": 0, '[data-go-onboard="signin"]': 0 }, sub: "signedIn", consent: "consentAllowed" },
    { snap: { device_id: null, hw_consent: "refused" }, buttons: { "#signout": 1, "#enroll-reset": 1, '[data-go-onboard="signin"]': 0 }, sub: "signedIn", consent: "consentRefused" },
    { snap: { signed_in: false, device_id: null, hw_consent: null }, buttons: { "#signout": 0, "#enroll-reset": 0, '[data-go-onboard="signin"]': 1 }, sub: "notSignedIn", consent: "consentNone" },
  ];
  const p = await openSettings();
  for (const c of cases) {
    await setStatus(p, h.snapshot(c.snap));
    await p.advance(1500, 1500);
    const label = JSON.stringify(c.snap);
    for (const [selector, n] of Object.entries(c.buttons)) assert.equal(await p.page.locator(`#main ${selector}`).count(), n, `${label} ${selector}`);
    assert.equal(await p.page.locator("#account-title + .sub").textContent(), h.en(`settings.account.${c.sub}`), label);
    assert.equal(await p.page.locator(".fact-row strong").textContent(), h.en(`settings.privacy.${c.consent}`), label);
  }
  assert.equal(await p.page.locator('#main [data-link="trust"]').count(), 1);
  assert.equal(await p.page.locator('#main [data-link="dashboard"]').count(), 1);
  await p.close();
});

test("removing the device takes the word REMOVE, with blanks around it, in every language", async () => {
  const removed = { "device.control": { result: { action: "self_revoke", done: true } } };
  const p = await openSettings({ rules: removed });
  const refused = h.en("settings.remove.confirmLabel").replace("{word}", "REMOVE");
  assert.equal(await p.page.locator('label[for="remove-confirm"]').textContent(), refused);
  for (const word of ["remove", "RE MOVE", "", "REMOVED"]) {
    await p.page.fill("#remove-confirm", word);
    await p.page.click("#remove-device");
    await p.settle();
    assert.equal(await p.count("device.control"), 0, JSON.stringify(word));
    assert.deepEqual(await toast(p), { text: refused, tone: "danger" }, JSON.stringify(word));
  }
  // the typed word survives a redraw
  await p.page.fill("#remove-confirm", " REMOVE ");
  await p.page.evaluate(() => document.activeElement.blur());
  await p.page.evaluate(() => render({ force: true }));
  assert.equal(await p.page.inputValue("#remove-confirm"), " REMOVE ");
  const status0 = await p.count("status");
  await p.page.click("#remove-device");
  await p.settle();
  assert.deepEqual(await p.stub(() => window.__stub.calls.filter((c) => c.key === "device.control").map((c) => c.args.params)),
    [{ action: "self_revoke", confirm: "remove" }]);
  assert.deepEqual(await toast(p), { text: h.en("toast.removed"), tone: "ok" });
  assert.equal(await p.count("status"), status0 + 1);
  await p.close();

  // the word is not translated
  const q = await openSettings({ locale: "de-DE", rules: removed });
  assert.match(await q.page.locator('label[for="remove-confirm"]').textContent(), /REMOVE/);
  await q.page.fill("#remove-confirm", "REMOVE");
  await q.page.click("#remove-device");
  await q.settle();
  assert.equal(await q.count("device.control"), 1);
  await q.close();
});

test("identity repair and the theme buttons", async () => {
  const p = await openSettings({ rules: { "identity.repair": { result: { device_key_id: "dk_x" } } } });
  await p.page.click("#adv-repair summary");
  await p.page.click("#repair-identity");
  await p.settle();
  assert.equal(await p.count("identity.repair"), 1);
  assert.deepEqual(await toast(p), { text: h.en("toast.repaired"), tone: "ok" });
  assert.equal(await p.page.locator('[data-theme-set="system"]').getAttribute("aria-pressed"), "true");
  await p.page.click('[data-theme-set="dark"]');
  await p.settle();
  assert.equal(await p.page.evaluate(() => document.documentElement.dataset.theme), "dark");
  assert.equal(await p.page.locator('[data-theme-set="dark"]').getAttribute("aria-pressed"), "true");
  assert.equal(await p.page.locator('[data-theme-set="system"]').getAttribute("aria-pressed"), "false");
  assert.equal(await p.page.locator("#adv-repair").getAttribute("open"), "", "the open block stays open across the redraw");
  await p.close();
});

test("agent and quor-app texts in Settings show as text, never as markup", async () => {
  const EVIL = `<img src=x onerror="window.__p=1">"'&`;
  const p = await openSettings({ rules: {
    status: { result: h.snapshot({ version: EVIL }) },
    "cmd:build_info": { result: { channel: EVIL, dev_build: false } },
    "cmd:check_update": { result: { available: true, version: EVIL, notes: EVIL, channel: "release" } },
    "recovery.prove": { result: { message: EVIL, sent: true } },
  } });
  await p.page.click("#check-update");
  await p.page.click("#recover-start");
  await p.page.fill("#recover-code", "x");
  await p.page.click("#recover-send");
  await p.settle();
  const text = await p.page.locator("#main").textContent();
  assert.equal(text.split(EVIL).length - 1, 4, text);  // version, channel, update line, recovery answer
  assert.equal(await p.page.locator("#main img").count(), 0);
  assert.equal(await p.page.evaluate(() => window.__p), undefined);
  await p.stub((e) => window.__stub.set("cmd:check_update", { error: e }), EVIL);
  await p.page.click("#check-update");
  await p.settle();
  assert.equal(await p.page.locator("#update-result").textContent(), EVIL);
  assert.equal(await p.page.locator("#main img").count(), 0);
  await p.close();
});

test("screenshots of Settings and the limits form, light, dark and 380 px, with accessibility checks", async () => {
  const snap = h.snapshot({ settings: h.settings({ mode: "scheduled", daily_cap_hours: 6,
    schedule: [{ days: 31, start_min: 1320, end_min: 420 }, { days: 96, start_min: 540, end_min: 1020 }] }) });
  for (const [name, opts] of [
    ["light", {}],
    ["dark", { colorScheme: "dark" }],
    ["380", { viewport: { width: 380, height: 800 } }],
    ["ar-380", { viewport: { width: 380, height: 800 }, locale: "ar", colorScheme: "dark" }],
  ]) {
    const p = await openSettings({ ...opts, rules: { status: { result: snap }, "cmd:check_update": { result: { available: true, version: "0.3.0", notes: null, channel: "release" } } } });
    await p.page.click("#check-update");
    await p.page.click("#recover-start");
    await p.settle();
    await h.axeCheck(p, `settings ${name}`);
    await p.page.setViewportSize({ width: opts.viewport ? opts.viewport.width : 1040, height: 3000 });
    await p.page.evaluate(() => window.scrollTo(0, 0));
    await h.screenshot(p, `settings-${name}`);
    await p.page.evaluate(() => { SCREENS.device = () => limitsFormHtml(S.snap); });
    await p.page.click('#tabs [data-view="device"]');
    await p.settle();
    await h.axeCheck(p, `limits ${name}`);
    await h.screenshot(p, `limits-${name}`);
    await p.close();
  }
});
