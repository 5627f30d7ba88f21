// The window's page: state, the status poll, drawing, events, and the preview
// backend used when the page is opened in a plain browser.
//
// Everything the page shows is redrawn from the state below into #main by
// `render`; the screens are functions that return markup (SCREENS, renderOnboarding).
// Every text from outside (the agent, the account server, the message bundles)
// goes through `esc`, `tx` or `rich`; markup never carries a style attribute,
// because the window's content-security policy refuses inline styles.
"use strict";

// ---------------------------------------------------------------------------
// Constants

// The global object through which quor-app hands the page its command bridge.
const BRIDGE_GLOBAL = "brelo";
const POLL_MS = 1500;
// The open view's server figures are fetched again every 20th tick (30 s).
const RELOAD_EVERY = 20;
// A tick sends no status request while this many are still unanswered, so a
// hung agent cannot pile up requests.
const MAX_STATUS_IN_FLIGHT = 2;
// The page waits at most this long on its own start of the agent. quor-app
// ends a start within about 10 s (a silent agent, or the probes of one it
// started), and the page's may queue behind its own start at launch, so only
// a start stuck inside quor-app reaches this limit.
const START_WAIT_MS = 30000;
const VIEWS = ["home", "earnings", "device", "settings"];
const VIEW_ALIASES = { status: "home", controls: "settings" };
const STEPS = ["welcome", "signin", "consent", "device"];
const STEP_ALIASES = { benchmark: "device", estimate: "device", controls: "device" };
const TOAST_MS = 1800;
const TOAST_DANGER_MS = 6000;
// Shown when the page runs inside quor-app but finds no command bridge: the
// page then has no agent and no messages, and never shows sample data.
const BRIDGE_MISSING = "The window cannot reach the Brelo Compute agent: its command bridge is missing.";
// English for the few texts that must show even when no message bundle could
// be loaded (the loading view and the agent-not-running page).
const SHELL_EN = {
  "common.loading": "Loading…",
  "loading.starting": "Starting Brelo Compute…",
  "agentDown.title": "Brelo Compute can't reach its agent",
  "agentDown.lede": "The agent does the work on this computer; this window only shows what it does. Start it to continue.",
  "agentDown.start": "Start it",
  "hero.loading.title": "Connecting to the agent…",
  "hero.down.title": "Agent not running",
};

// Icons: 24 × 24 drawings of stroked paths (the style sheet gives the stroke).
const ICONS = {
  home: "M3 10.5 12 3l9 7.5M5.5 9v11h13V9M10 20v-6h4v6",
  wallet: "M4 7h14a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h11M20 11h-4a2.5 2.5 0 0 0 0 5h4",
  device: "M4 5h16a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1ZM8 20h8M12 16v4",
  settings: "M4 6h9M17 6h3M13 6a2 2 0 1 0 4 0a2 2 0 1 0-4 0M4 12h3M11 12h9M7 12a2 2 0 1 0 4 0a2 2 0 1 0-4 0M4 18h11M19 18h1M15 18a2 2 0 1 0 4 0a2 2 0 1 0-4 0",
  check: "M5 12.5l4.5 4.5L19 7.5",
  pause: "M9 5v14M15 5v14",
  play: "M7.5 4.8v14.4L19 12z",
  shield: "M12 3l7.5 3v5.5c0 4.5-3.2 8-7.5 9.5-4.3-1.5-7.5-5-7.5-9.5V6z",
  shieldCheck: "M12 3l7.5 3v5.5c0 4.5-3.2 8-7.5 9.5-4.3-1.5-7.5-5-7.5-9.5V6zM8.5 12l2.5 2.5 4.5-5",
  thermo: "M10 13.5V5a2 2 0 0 1 4 0v8.5a4 4 0 1 1-4 0zM12 9v7",
  bolt: "M13 3 5 13.5h6l-1 7.5 8-10.5h-6z",
  clock: "M3 12a9 9 0 1 0 18 0a9 9 0 1 0-18 0M12 7v5l3 2",
  calendar: "M5 5h14a1 1 0 0 1 1 1v13a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1ZM4 10h16M8 3v4M16 3v4",
  refresh: "M20 11a8 8 0 0 0-14.5-4.5L4 8M4 4v4h4M4 13a8 8 0 0 0 14.5 4.5L20 16M20 20v-4h-4",
  external: "M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5",
  sun: "M8 12a4 4 0 1 0 8 0a4 4 0 1 0-8 0M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4",
  moon: "M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z",
  alert: "M12 3.5 2.5 20h19zM12 10v4.5M12 17.5h.01",
  power: "M12 3v8M7 5.5a8 8 0 1 0 10 0",
  logout: "M15 4h4a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1h-4M10 8l-4 4 4 4M6 12h10",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6",
  info: "M3 12a9 9 0 1 0 18 0a9 9 0 1 0-18 0M12 11v5.5M12 7.5h.01",
  wifiOff: "M3 3l18 18M8.5 16.5a5 5 0 0 1 7 0M5 12.5a10 10 0 0 1 4-2.3M14.5 10.3a10 10 0 0 1 4.5 2.2M2 9a15 15 0 0 1 4.5-2.8M11 5a15 15 0 0 1 11 4M12 20h.01",
  chip: "M7 7h10v10H7zM10 10h4v4h-4zM9 3v4M15 3v4M9 17v4M15 17v4M3 9h4M3 15h4M17 9h4M17 15h4",
  user: "M8 8a4 4 0 1 0 8 0a4 4 0 1 0-8 0M4 20a8 6 0 0 1 16 0",
  key: "M4 15a4 4 0 1 0 8 0a4 4 0 1 0-8 0M11 12l8-8M16 7l2.5 2.5M14 9l2 2",
  download: "M12 4v11M7.5 10.5 12 15l4.5-4.5M5 20h14",
  arrow: "M5 12h14M13 6l6 6-6 6",
  eye: "M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12zM9 12a3 3 0 1 0 6 0a3 3 0 1 0-6 0",
  hourglass: "M6 3h12M6 21h12M7 3v3.5l5 5.5 5-5.5V3M7 21v-3.5l5-5.5 5 5.5V21",
  gauge: "M3.5 16a8.5 8.5 0 1 1 17 0M12 16l4-5M3.5 16h2M18.5 16h2",
  layers: "M12 3 2.5 8 12 13l9.5-5zM2.5 12.5 12 17.5l9.5-5M2.5 17 12 22l9.5-5",
  sparkle: "M12 3c.8 4.5 2.5 6.2 7 7-4.5.8-6.2 2.5-7 7-.8-4.5-2.5-6.2-7-7 4.5-.8 6.2-2.5 7-7zM19 16.5v4M17 18.5h4",
  globe: "M3 12a9 9 0 1 0 18 0a9 9 0 1 0-18 0M3 12h18M12 3c2.5 2.7 3.7 5.7 3.7 9s-1.2 6.3-3.7 9c-2.5-2.7-3.7-5.7-3.7-9S9.5 5.7 12 3z",
};

// ---------------------------------------------------------------------------
// Small helpers

const $ = (id) => document.getElementById(id);
const has = (obj, key) => obj !== null && typeof obj === "object" && Object.prototype.hasOwnProperty.call(obj, key);

function esc(value) {
  if (value === null || value === undefined) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// A whole text from the agent, quor-app or the account server (an error, an
// alert, a name shown on its own), escaped and isolated: it takes its
// direction from its own first letter, so an English sentence in a
// right-to-left page keeps its word order and its full stop at its end.
function outsideText(value) {
  return `<bdi>${esc(value)}</bdi>`;
}

// A rejection as the text the page shows: the bridge rejects with plain text;
// an Error object (from the engine) shows its message without a prefix.
function errorText(error) {
  if (error instanceof Error) return error.message;
  return String(error);
}

// A value as a number when it is present, not empty and finite; else null.
function num(value) {
  if (typeof value !== "number" && typeof value !== "string") return null;
  if (typeof value === "string" && value.trim() === "") return null;
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
}

function clampPct(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

function icon(name, cls) {
  const d = has(ICONS, name) ? ICONS[name] : ICONS.info;
  return `<svg class="icon${cls ? " " + cls : ""}" data-icon="${esc(name)}" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="${d}"/></svg>`;
}

// The translated text of a key (plain).
function t(key, values) {
  const text = I18N.t(key, values);
  if (text === key && has(SHELL_EN, key)) return SHELL_EN[key];
  return text;
}

// The translated text of a key, escaped for markup.
function tx(key, values) {
  return esc(t(key, values));
}

// A message with the reviewed tags: b becomes strong; link becomes a
// link-styled button that opens a web page kind ({link: kind}) or a view
// ({view: name}). A line may break after a button as after a picture, so
// the closing punctuation right after a link is held on the link's line
// ("控制台" / "。" would begin a line with it), and so is the rest of a
// Korean word that the link begins ("대시보드" / "에서").
const LINK_THEN_JOINED = /(<button type="button" class="btn-link"[^>]*>[^<]*<\/button>)([、。，．,.!?！？:：;；)）」』】〕〉》…가-힣]+)/gu;

function rich(key, values, target) {
  const link = (children) => {
    const attr = target && target.view !== undefined
      ? `data-view="${esc(target.view)}"`
      : `data-link="${esc(target ? target.link : "")}"`;
    return `<button type="button" class="btn-link" ${attr}>${children}</button>`;
  };
  const markup = I18N.rich(key, values, { b: (children) => `<strong>${children}</strong>`, link });
  return markup.replace(LINK_THEN_JOINED, '<span class="link-end">$1$2</span>');
}

function isError(snap) {
  return has(snap, "error");
}

// The id under which this computer is registered, or null: one rule for
// every screen, and an empty id is no registration.
function deviceIdOf(snap) {
  return snap && !isError(snap) && typeof snap.device_id === "string" && snap.device_id !== "" ? snap.device_id : null;
}

// ---------------------------------------------------------------------------
// Local storage: the window's own preferences. Failures read as the default
// and writes that fail are dropped (private mode, storage refused).

const store = {
  get(key, fallback) {
    try {
      const text = window.localStorage.getItem(key);
      return text === null ? fallback : JSON.parse(text);
    } catch (_) {
      return fallback;
    }
  },
  set(key, value) {
    try {
      window.localStorage.setItem(key, JSON.stringify(value));
    } catch (_) {
      // not kept; the window works without it
    }
  },
};

// ---------------------------------------------------------------------------
// Command bridge

const bridge = (() => {
  const b = window[BRIDGE_GLOBAL];
  return b && typeof b.invoke === "function" ? b : null;
})();

// The preview backend's invented data may only ever show in a plain browser:
// a page served by quor-app (its own scheme) without a bridge gets errors.
const PREVIEW = !bridge && (location.protocol === "http:" || location.protocol === "file:");

function invoke(command, args) {
  if (bridge) {
    let answer;
    try {
      answer = bridge.invoke(command, args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return Promise.resolve(answer).catch((e) => { throw errorText(e); });
  }
  if (PREVIEW) return demoInvoke(command, args || {});
  return Promise.reject(BRIDGE_MISSING);
}

function core(method, params) {
  return invoke("core", { method, params: params === undefined ? null : params });
}

// ---------------------------------------------------------------------------
// Page state

const S = {
  snap: null,
  view: "home",
  onboardStep: null,
  devBuild: true,
  buildInfo: null,
  // server views: null (not loaded), {ok: result} or {err: text}
  estimate: null,
  earnings: null,
  wallets: null,
  device: null,
  consent: null,
  recovery: { open: false, message: null },
  update: null,
  booted: false,
  running: new Set(),
  enroll: { seq: 0, busy: false, timedOut: false, since: 0 },
  autostart: null,
  tick: 0,
  localeRetry: false,
  english: null,
  lastMarkup: null,
  lastPilot: "",
  lastBench: null,
  benchSeen: false,
  pendingSettings: null,
  saveTimer: 0,
  toastTimer: 0,
  pollTimer: 0,
  // status requests and settings saves are numbered in one row, so that an
  // answer older than the one on screen never replaces it
  statusSeq: 0,
  statusShown: 0,
  statusInFlight: 0,
  // resolved by the next status answer put on screen, whichever request
  // brought it: boot goes on even when its own request hangs
  statusWaiters: [],
  // the window's own starts of the agent (ensure_core) still running, and
  // the number of the first status request sent after the last one ended
  starting: 0,
  afterStart: 0,
  // the number of the window's latest start, and that start's failure text
  // until a status request succeeds or the next start begins
  startSeq: 0,
  startError: null,
};

function normView(name) {
  const v = has(VIEW_ALIASES, name) ? VIEW_ALIASES[name] : name;
  return VIEWS.includes(v) ? v : "home";
}

function normStep(name) {
  if (STEPS.includes(name)) return name;
  return has(STEP_ALIASES, name) ? STEP_ALIASES[name] : "welcome";
}

// ---------------------------------------------------------------------------
// Language

function savedLocale() {
  return I18N.match(store.get("brelo.locale", null));
}

function systemLocale() {
  const list = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
  return I18N.match(list) || "en";
}

async function loadMessages(code) {
  const text = await invoke("i18n_messages", { locale: code });
  return typeof text === "string" ? JSON.parse(text) : text;
}

async function applyLocale(code) {
  const c = I18N.resolve(code);
  try {
    if (!S.english) S.english = await loadMessages("en");
    const messages = c === "en" ? S.english : await loadMessages(c);
    I18N.use(c, messages, S.english);
  } catch (_) {
    I18N.use("en", S.english || {}, S.english || {});
  }
  // Without the English bundle the skeleton keeps its own English words.
  if (S.english) I18N.applyDom(document);
  if (bridge) invoke("set_locale", { locale: I18N.locale() }).catch(() => {});
  return I18N.locale();
}

// ---------------------------------------------------------------------------
// Status and the server views

async function refresh() {
  const seq = ++S.statusSeq;
  S.statusInFlight++;
  let next;
  try {
    next = await core("status");
  } catch (e) {
    next = { error: errorText(e) };
  } finally {
    S.statusInFlight--;
  }
  if (seq < S.statusShown) return;  // a newer answer is already on screen
  S.statusShown = seq;
  S.snap = next;
  if (!isError(next)) S.startError = null;
  for (const resolve of S.statusWaiters.splice(0)) resolve();
  if (!isError(next)) markBuild();
  trackEnroll(S.snap);
  const bench = benchState(S.snap);
  // A finished or received benchmark can change the device's server status.
  if (S.benchSeen && bench !== S.lastBench && S.view === "device") once("device", loadDevice);
  S.benchSeen = true;
  S.lastBench = bench;
  render();
}

// A promise of the next status answer that reaches the screen.
function nextStatus() {
  return new Promise((resolve) => S.statusWaiters.push(resolve));
}

// Starts the agent through quor-app and waits for the start to end, at most
// START_WAIT_MS. Meanwhile a failed status request is not taken for a stopped
// agent: the loading view stands until a request sent after the start has
// answered (see shownSnap). A failed start rejects with its text, which is
// also kept as the reason the agent is down, even when it arrives after the
// page stopped waiting (unless another start began meanwhile).
async function ensureCore() {
  const seq = ++S.startSeq;
  S.startError = null;
  S.starting++;
  render();
  const start = invoke("ensure_core").then(() => null, (e) => {
    const text = errorText(e);
    if (seq === S.startSeq) {
      S.startError = text;
      showBuildBadge();
      render();
    }
    return text;
  });
  let timer = 0;
  const limit = new Promise((resolve) => { timer = setTimeout(resolve, START_WAIT_MS, null); });
  const failure = await Promise.race([start, limit]);
  clearTimeout(timer);
  S.starting--;
  S.afterStart = S.statusSeq + 1;
  render();
  if (failure !== null) throw failure;
}

// The snapshot the screens show. The failure of the window's last start of
// the agent says why the agent is down better than a failed status request,
// and shows at once. A status request that failed while the window was
// starting the agent shows as "no answer yet", not as a stopped agent.
function shownSnap() {
  if (S.startError !== null && (S.snap === null || isError(S.snap))) return { error: S.startError };
  const duringStart = S.starting > 0 || S.statusShown < S.afterStart;
  return duringStart && isError(S.snap) ? null : S.snap;
}

function benchState(snap) {
  const b = snap && !isError(snap) && snap.status ? snap.status.benchmark : null;
  return b && b.state !== undefined ? b.state : null;
}

async function once(key, work) {
  if (S.running.has(key)) return;
  S.running.add(key);
  try {
    await work();
  } catch (_) {
    // loaders keep their own failure text
  } finally {
    S.running.delete(key);
    render();
  }
}

async function fetchView(method) {
  try {
    return { ok: await core(method) };
  } catch (e) {
    return { err: errorText(e) };
  }
}

function payoutList(result) {
  if (has(result, "data") && Array.isArray(result.data)) return result.data;
  return Array.isArray(result) ? result : [];
}

async function loadEstimate() {
  S.estimate = await fetchView("estimate");
}

async function loadEarnings() {
  S.earnings = await fetchView("earnings");
  const w = await fetchView("wallets");
  S.wallets = has(w, "ok") ? { ok: payoutList(w.ok) } : w;
}

async function loadDevice() {
  S.device = await fetchView("device");
}

// quor-app's start-at-sign-in state is read only in the window and only once
// the person has decided it.
async function loadAutostart() {
  if (!bridge || store.get("brelo.autostart_decided", false) !== true) return;
  try {
    S.autostart = (await invoke("autostart_get")) === true;
  } catch (_) {
    // the switch stays as drawn
  }
}

async function loadConsent() {
  try {
    S.consent = await core("hw_consent.get");
  } catch (e) {
    S.consent = { error: errorText(e) };
  }
}

function loadFor(view) {
  if (S.onboardStep) return;
  if (view === "home" || view === "earnings") once("estimate", loadEstimate);
  if (view === "earnings") once("earnings", loadEarnings);
  if (view === "device") once("device", loadDevice);
  if (view === "settings") once("autostart", loadAutostart);
}

// ---------------------------------------------------------------------------
// Views and drawing

function setView(name) {
  S.view = normView(name);
  for (const b of $("tabs").querySelectorAll("button[data-view]")) {
    b.setAttribute("aria-current", b.dataset.view === S.view ? "page" : "false");
  }
  loadFor(S.view);
  render({ force: true, enter: true });
  $("main").focus({ preventScroll: true });
  window.scrollTo(0, 0);
}

// The hero state: what this computer is doing now. It drives the Home hero
// and the sidebar's status line. The first case that applies wins.
const WAITING = {
  user_active: ["muted", "clock", "userActive"],
  fullscreen: ["muted", "pause", "fullscreen"],
  on_battery: ["warn", "bolt", "onBattery"],
  battery_low: ["warn", "bolt", "batteryLow"],
  thermal: ["warn", "thermo", "thermal"],
  outside_schedule: ["muted", "calendar", "outsideSchedule"],
  daily_cap_reached: ["muted", "hourglass", "dailyCap"],
};

function heroState(snap, now) {
  const h = (key, tone, iconName, title, sub, action) => ({ key, tone, icon: iconName, title, sub, action: action || null });
  if (!snap) return h("loading", "muted", "clock", t("hero.loading.title"), t("hero.loading.sub"));
  if (isError(snap)) return h("down", "danger", "power", t("hero.down.title"), t("hero.down.sub"), "start");
  const st = snap.status || {};
  const conn = st.connection;
  if (conn === "not_signed_in") return h("signed_out", "muted", "user", t("hero.signedOut.title"), t("hero.signedOut.sub"), "signin");
  if (conn === "auth_failed") return h("signed_out", "danger", "user", t("hero.signedOut.title"), t("hero.signedOut.authFailed"), "signin");
  if (conn === "offline" || conn === "connecting") {
    const seconds = num(st.reconnect_in_s);
    return h("offline", "muted", "wifiOff", t(conn === "offline" ? "hero.offline.title" : "hero.offline.connecting"),
      seconds === null ? t("hero.offline.sub") : t("hero.offline.subRetry", { seconds }), "reconnect");
  }
  if (conn === "not_enrolled") return h("setup", "info", "key", t("hero.setup.title"), t("hero.setup.sub"));
  if (conn === "update_required") return h("attention", "warn", "download", t("hero.updateRequired.title"), t("hero.updateRequired.sub"), "update");
  if (conn === "revoked") return h("attention", "danger", "alert", t("hero.revoked.title"), t("hero.revoked.sub"));
  if (st.job) {
    const model = st.job.model_id;
    return h("earning", "ok", "check", t("hero.earning.title"),
      model ? t("hero.earning.subModel", { model: isolated(model) }) : t("hero.earning.sub"), "pause");
  }
  if (st.benchmark && st.benchmark.state === "running") return h("benchmark", "info", "gauge", t("hero.benchmark.title"), t("hero.benchmark.sub"), "pause");
  const pausedBy = st.notices ? st.notices.paused_by : null;
  if (pausedBy === "mardo") return h("paused", "warn", "pause", t("hero.paused.title"), t("notices.pausedByMardo"));
  if (pausedBy === "user") return h("paused", "warn", "pause", t("hero.paused.title"), t("notices.pausedByUser"), "resume-server");
  const settings = snap.settings || {};
  const until = num(settings.paused_until_ms);
  const reason = st.decision ? st.decision.reason : null;
  if ((until !== null && until !== 0 && until > now) || reason === "paused_by_user") {
    const sub = until !== null && until > now ? t("hero.paused.until", { time: I18N.fmt.time(until) }) : t("hero.paused.local");
    return h("paused", "warn", "pause", t("hero.paused.title"), sub, "resume");
  }
  if (st.decision && st.decision.state === "run") return h("idle", "brand", "clock", t("hero.idle.title"), t("hero.idle.sub"), "pause");
  if (has(WAITING, reason)) {
    const [tone, iconName, name] = WAITING[reason];
    const values = { minutes: num(settings.idle_minutes), limit: num(settings.temp_cap_c) };
    return h("waiting", tone, iconName, t(`hero.waiting.${name}.title`), t(`hero.waiting.${name}.sub`, values), "pause");
  }
  return h("paused", "warn", "pause", t("hero.paused.title"), "", "pause");
}

// The pilot banner above the main region, on every screen: only a snapshot
// that says so (pilot true, or the pilot environment) shows it. The agent's
// snapshot carries neither member today, so the banner stays hidden.
function pilotHtml(snap) {
  if (!snap || isError(snap)) return "";
  if (snap.pilot !== true && snap.environment !== "pilot") return "";
  return `${icon("info")}<span>${tx("pilot.banner")}</span>`;
}

// The hero band: the status orb (animated per state), the state's title as
// the view's heading, its sub text, the work mode and the one fitting action.
function heroHtml(hero, settings) {
  const mode = settings && typeof settings === "object" ? settings.mode : null;
  return `<section class="hero tone-${esc(hero.tone)}" data-key="${esc(hero.key)}" data-tone="${esc(hero.tone)}" aria-labelledby="hero-title">
<div class="orb orb-${esc(hero.key)}" aria-hidden="true"><span class="ring"></span><span class="ring"></span><span class="orb-core">${icon(hero.icon)}</span></div>
<div class="hero-body"><p class="eyebrow">${tx("home.status")}</p><h1 id="hero-title">${esc(hero.title)}</h1>${hero.sub ? `<p class="hero-sub">${esc(hero.sub)}</p>` : ""}
<div class="chips"><span class="chip">${icon("settings")}<span>${tx("home.mode", { mode: modeText(mode) })}</span></span><span class="chip">${icon("shieldCheck")}<span>${tx("home.onlyVerified")}</span></span></div>
${heroActionHtml(hero)}</div>
</section>`;
}

function pageHead(titleKey, ledeKey) {
  return `<header class="page-head"><h1>${tx(titleKey)}</h1><p class="lede">${tx(ledeKey)}</p></header>`;
}

// The screens of the four views. Each returns the markup of #main.
const SCREENS = {
  home: () => renderHome(),
  earnings: () => renderEarnings(),
  device: () => renderDevice(),
  settings: () => renderSettings(),
};

// Setup screens.
//
// Welcome, sign-in and this device: the agent does the work (sign-in,
// consent, registration) and the page follows its sign-in state on every
// poll. A registration call of this page is matched to its answer by a
// sequence number, so an answer that arrives after the person left, started
// over or hit the time limit changes nothing.

// The page's own limit on a registration; the agent's is shorter, so its
// answer normally comes first.
const ENROLL_TIMEOUT_MS = 60000;
// Registration error codes the page can say in the person's language; any
// other error shows the agent's English message.
const ENROLL_ERRORS = {
  signin_expired: "onboarding.device.errors.signinExpired",
  no_answer: "onboarding.device.errors.noAnswer",
  key_changed: "onboarding.device.errors.keyChanged",
};
// The documents a person accepts, by link kind. Their titles stay English:
// the English documents are the ones that apply.
const LEGAL_DOCS = [
  ["contributor_agreement", "Brelo Compute Contributor Agreement"],
  ["acceptable_use", "Brelo Compute Acceptable Use Policy"],
];
// The visible steps; consent is part of the third.
const STEP_INDEX = { welcome: 0, signin: 1, consent: 2, device: 2 };
const STEP_LABELS = ["onboarding.steps.welcome", "onboarding.steps.signin", "onboarding.steps.device"];
const WELCOME_POINTS = [
  ["shield", "sandbox"],
  ["eye", "inputs"],
  ["bolt", "electricity"],
  ["wifiOff", "provider"],
  ["info", "taxes"],
  ["check", "dollars"],
  ["hourglass", "probation"],
  ["settings", "defaults"],
];
// Sign-in states in which the agent has answered since a registration the
// page gave up on: they replace the timeout message.
const ENROLL_ANSWERED = ["blocked", "choose_replace", "error", "done", "pending"];
const BRAND_MARK = '<svg viewBox="0 0 64 64" aria-hidden="true" focusable="false"><path d="M54.5 21.5A25 25 0 1 0 57 32"/><path d="M20 32.5l9 9L50 19"/></svg>';

// Once the disclosure was read to its end, "I understand" stays enabled
// through redraws (a theme or language change repaints the step). A failed
// start of the sign-in keeps its text under the button until the next try.
const setupUi = { disclosureRead: false, signinBusy: false, signinError: null };

// A version code inside a sentence of a right-to-left language keeps its own
// left-to-right order ("2026-11-19.draft-2", not its pieces reordered), and a
// line never ends at one of its hyphens: word joiners hold it together unless
// it is wider than the whole line.
function ltrIsolate(value) {
  return value === undefined || value === null ? value : `\u2066${String(value).replace(/-/g, "-\u2060")}\u2069`;
}

// A name from outside (a device, a model) or an agent's error text inside a
// sentence keeps its own direction: whatever direction marks it carries end
// with it, so they cannot reorder the words around it.
function isolated(value) {
  return value === undefined || value === null ? value : `\u2068${value}\u2069`;
}

function setupSnap() {
  return S.snap && !isError(S.snap) ? S.snap : null;
}

function signinOf(snap) {
  return snap && snap.signin && typeof snap.signin === "object" ? snap.signin : {};
}

function stepEyebrow(key) {
  const current = (STEP_INDEX[S.onboardStep] || 0) + 1;
  return `<p class="eyebrow">${tx(key || "onboarding.step", { current, total: STEP_LABELS.length })}</p>`;
}

function stepsHtml(step) {
  const index = STEP_INDEX[step] || 0;
  const items = STEP_LABELS.map((key, i) => {
    const label = `<span class="label">${tx(key)}</span>`;
    if (i < index) return `<li class="done"><span class="num">${icon("check")}</span>${label}</li>`;
    const num = `<span class="num">${esc(I18N.fmt.number(i + 1))}</span>`;
    return i === index ? `<li aria-current="step">${num}${label}</li>` : `<li>${num}${label}</li>`;
  });
  const progress = tx("onboarding.progress", { current: index + 1, total: STEP_LABELS.length });
  return `<ol class="steps" aria-label="${progress}">${items.join("")}</ol>`;
}

function renderOnboarding() {
  const step = S.onboardStep;
  const snap = setupSnap();
  let body;
  if (step === "welcome") body = welcomeHtml();
  else if (step === "signin") body = signinStepHtml(shownSnap());
  else {
    const shown = shownSnap();
    body = (isError(shown) ? agentDownNote(shown.error) : "") + renderDeviceStep(snap);
  }
  return `<section class="setup" aria-labelledby="setup-title">${stepsHtml(step)}<div class="setup-card" data-step="${esc(step)}">${body}</div></section>`;
}

// The agent is down during setup: the failure's text and, as on the
// agent-down page, the button that starts it.
function agentDownNote(error) {
  const start = `<button type="button" id="start-core" class="btn btn-sm note-action">${tx("agentDown.start")}</button>`;
  return `<div class="notices"><div class="note warn" role="alert">${icon("alert")}<p>${outsideText(error)}</p>${start}</div></div>`;
}

// ---- Welcome

function welcomeHtml() {
  const points = WELCOME_POINTS.map(([name, key]) =>
    `<li class="point"><span class="point-icon">${icon(name)}</span><p>${rich(`onboarding.welcome.items.${key}`)}</p></li>`).join("");
  return `<div class="brand-tile">${BRAND_MARK}</div>
${stepEyebrow()}<h1 id="setup-title">${tx("onboarding.welcome.title")}</h1>
<p class="lede">${tx("onboarding.welcome.lede")}</p>
<section id="disclosure" class="disclosure" tabindex="0" aria-label="${tx("onboarding.welcome.regionLabel")}"><ul class="points">${points}</ul></section>
<p id="scroll-hint" class="small muted">${tx("onboarding.welcome.scrollHint")}</p>
<div class="row setup-actions"><span class="spacer"></span><button type="button" id="agree" class="btn btn-primary btn-lg" disabled><span>${tx("onboarding.welcome.agree")}</span>${icon("arrow")}</button></div>`;
}

// "I understand" opens once the disclosure was scrolled to within 8 px of its
// end, or at once when it has nothing to scroll. Runs after every repaint of
// the main region and on every scroll of the disclosure.
function gateDisclosure() {
  const box = $("disclosure");
  const agree = $("agree");
  if (!box || !agree) return;
  const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
  if (!setupUi.disclosureRead && !atEnd) return;
  setupUi.disclosureRead = true;
  agree.disabled = false;
  const hint = $("scroll-hint");
  if (hint) hint.textContent = "";
}

function onSetupScroll(event) {
  if (event.target instanceof Element && event.target.id === "disclosure") gateDisclosure();
}

// ---- Sign in

function signinStepHtml(snap) {
  const usable = snap && !isError(snap) ? snap : null;
  const si = signinOf(usable);
  if (usable && usable.signed_in === true && si.state !== "pending") {
    return `<div class="setup-mark"><span class="success-mark">${icon("check")}</span></div>
${stepEyebrow()}<h1 id="setup-title">${tx("onboarding.signin.doneTitle")}</h1>
<p class="lede">${tx("onboarding.signin.doneLede")}</p>
<div class="row setup-actions"><span class="spacer"></span><button type="button" class="btn btn-primary btn-lg" data-go="device"><span>${tx("common.continue")}</span>${icon("arrow")}</button></div>`;
  }
  if (si.state === "pending") {
    return `${stepEyebrow()}<h1 id="setup-title">${tx("onboarding.signin.pendingTitle")}</h1>
<p class="lede">${tx("onboarding.signin.pendingLede")}</p>
<div class="code-block"><p id="code-label" class="code-label">${tx("onboarding.signin.codeLabel")}</p><p id="user-code" class="device-code" dir="ltr" translate="no" role="group" aria-labelledby="code-label">${esc(si.user_code)}</p></div>
<div class="row"><button type="button" class="btn btn-primary" data-link="signin">${icon("external")}<span>${tx("onboarding.signin.openPage")}</span></button></div>
<p class="row muted status-line" role="status"><span class="spinner" aria-hidden="true"></span><span>${tx("onboarding.signin.waiting")}</span></p>
<div class="note info">${icon("shield")}<p>${tx("onboarding.signin.readOnly")}</p></div>`;
  }
  const notes = [];
  if (si.state === "error") notes.push(`<div class="note danger" role="alert">${icon("alert")}<p>${outsideText(enrollErrorText(si))}</p></div>`);
  if (isError(snap)) notes.push(agentDownNote(snap.error));
  const failed = setupUi.signinError === null ? ""
    : `<div id="signin-error" class="note danger" role="alert">${icon("alert")}<p>${outsideText(setupUi.signinError)}</p></div>`;
  return `${notes.join("")}<div class="brand-tile soft">${icon("user")}</div>
${stepEyebrow()}<h1 id="setup-title">${tx("common.signIn")}</h1>
<p class="lede">${tx("onboarding.signin.lede")}</p>
${legalDocsHtml("onboarding.signin.terms", "small muted")}
<div class="row setup-actions"><button type="button" class="btn" data-go="welcome">${tx("common.back")}</button><span class="spacer"></span><button type="button" id="signin-start" class="btn btn-primary btn-lg"${setupUi.signinBusy ? ' aria-disabled="true"' : ""}><span>${tx("onboarding.signin.start")}</span>${icon("arrow")}</button></div>
${failed}`;
}

// A refusal of signin.start (the account server out of reach, say) stays on
// the step under the button, with the button to try again, until the next
// try; it is announced, not toasted. While a start runs the button says it
// is unavailable and takes no second start, but keeps the keyboard focus: a
// disabled button would drop it to the page's body.
async function startSignin() {
  if (setupUi.signinBusy) return;
  setupUi.signinBusy = true;
  setupUi.signinError = null;
  render({ force: true });
  let failure = null;
  try {
    await core("signin.start");
  } catch (e) {
    failure = errorText(e);
  }
  if (failure === null) await refresh();
  setupUi.signinBusy = false;
  setupUi.signinError = failure;
  render({ force: true });
  if (failure !== null) {
    announce(failure);
    return;
  }
  // quor-app takes the page's address from the agent's pending sign-in
  invoke("open_link", { kind: "signin" }).catch(() => {});
}

// ---- Legal documents

// A title that wraps keeps its link icon after its last word.
function legalDocsHtml(leadKey, leadClass) {
  const docs = LEGAL_DOCS.map(([kind, title]) => {
    const cut = title.lastIndexOf(" ") + 1;
    return `<li><button type="button" class="btn-link" data-link="${esc(kind)}" lang="en" dir="ltr">${esc(title.slice(0, cut))}`
      + `<span class="last-word">${esc(title.slice(cut))}${icon("external")}</span></button></li>`;
  }).join("");
  const binding = I18N.locale() === "en" ? "" : `<p class="small muted">${tx("legal.englishBinding")}</p>`;
  return `<div class="legal"><p class="${esc(leadClass || "")}">${tx(leadKey)}</p><ul class="legal-docs">${docs}</ul>${binding}</div>`;
}

// ---- This device

function renderDeviceStep(snap) {
  if (!snap || snap.signed_in !== true) {
    return `<div class="brand-tile soft">${icon("user")}</div>
${stepEyebrow()}<h1 id="setup-title">${tx("onboarding.device.signInFirst.title")}</h1>
<p class="lede">${tx("onboarding.device.signInFirst.lede")}</p>
<div class="row setup-actions"><span class="spacer"></span><button type="button" class="btn btn-primary btn-lg" data-go="signin"><span>${tx("onboarding.device.signInFirst.button")}</span>${icon("arrow")}</button></div>`;
  }
  const si = signinOf(snap);
  const registered = deviceIdOf(snap) !== null || si.state === "done";
  const askConsent = S.onboardStep === "consent"
    || (!registered && (si.state === "consent_required" || (snap.hw_consent !== "accepted" && si.state !== "blocked")));
  if (askConsent) {
    if (S.consent === null) once("consent", loadConsent);
    return consentHtml(S.consent, snap.hw_consent);
  }
  if (!registered) return enrollStepHtml(si, S.enroll);
  return deviceDoneHtml(snap);
}

function deviceDoneHtml(snap) {
  const st = snap.status || {};
  const settings = snap.settings || {};
  const hardware = hardwareHtml(snap.hardware, st.backend, snap.key_storage);
  const bench = benchHtml(st.benchmark, Date.now(), settings.benchmark_now === true);
  const capped = isCapped(snap) ? `<div class="note warn">${icon("alert")}<p>${tx("device.capped")}</p></div>` : "";
  const summary = tx(settings.never_on_battery === true ? "onboarding.device.done.summaryBattery" : "onboarding.device.done.summary",
    { minutes: num(settings.idle_minutes), temp: num(settings.temp_cap_c) });
  return `<div class="setup-mark"><span class="success-mark">${icon("check")}</span></div>
${stepEyebrow()}<h1 id="setup-title">${tx("onboarding.device.done.title")}</h1>
<p class="lede">${tx("onboarding.device.done.lede")}</p>
<div class="grid-2 setup-insets">
<section class="inset" aria-labelledby="done-computer"><h2 id="done-computer">${tx("device.thisComputer")}</h2>${hardware}<p class="fine">${tx("onboarding.device.done.infoOnly")}</p>${capped}</section>
<section class="inset" aria-labelledby="done-bench"><h2 id="done-bench">${tx("bench.title")}</h2>${bench}</section>
</div>
<div class="inset setup-autostart">${autostartHtml()}</div>
<p class="setup-summary">${summary}</p>
<div class="row setup-actions"><span class="spacer"></span><button type="button" class="btn btn-primary btn-lg" data-go=""><span>${tx("onboarding.device.done.open")}</span>${icon("arrow")}</button></div>`;
}

// ---- Consent

// The consent text is shown word for word: escaped, its line breaks and
// spaces kept, never shortened or translated. The answer carries the digest
// the agent put in this view, so it always refers to the text on screen.
function consentHtml(view, decision) {
  const back = `<button type="button" class="btn" data-go="signin">${tx("common.back")}</button>`;
  const title = `${stepEyebrow("onboarding.stepPermission")}<h1 id="setup-title">${tx("consent.title")}</h1>`;
  if (view === null || view === undefined) {
    return `${title}<p class="row muted status-line" role="status"><span class="spinner" aria-hidden="true"></span><span>${tx("common.loading")}</span></p>
<div class="row setup-actions">${back}</div>`;
  }
  // A failed request is tried again on every poll tick (see tick) and by
  // the person; the way back stays open.
  if (has(view, "error")) {
    return `${title}<div class="note danger" role="alert">${icon("alert")}<p>${outsideText(view.error)}</p></div>
<div class="row setup-actions">${back}<span class="spacer"></span><button type="button" id="consent-retry" class="btn btn-primary">${icon("refresh")}<span>${tx("onboarding.device.error.tryAgain")}</span></button></div>`;
  }
  const binding = I18N.locale() === "en" ? "" : `<div class="note info">${icon("globe")}<p>${tx("consent.englishBinding")}</p></div>`;
  const refused = decision === "refused"
    ? `<div class="note warn" role="alert">${icon("alert")}<p>${outsideText(view.refused_message)}</p></div>` : "";
  return `${title}
<p class="lede">${tx("consent.lede")}</p>
${binding}<div id="consent-text" class="consent-box" lang="en" dir="ltr">${esc(view.text)}</div>
<p class="small muted">${tx("consent.sentOnly", { version: ltrIsolate(view.version) })}</p>
${refused}${legalDocsHtml("legal.linkAccept", "small muted")}
<div class="row setup-actions">${back}<span class="spacer"></span><button type="button" id="consent-refuse" class="btn">${tx("consent.refuse")}</button><button type="button" id="consent-accept" class="btn btn-primary btn-lg"><span>${tx("consent.accept")}</span>${icon("arrow")}</button></div>`;
}

function retryConsent() {
  S.consent = null;
  return once("consent", loadConsent);
}

async function answerConsent(accept) {
  const view = S.consent;
  if (!view || has(view, "error")) return;
  await core("hw_consent.set", { accept, text_sha256: view.text_sha256 });
  await refresh();
  if (accept) goStep("device");
  else render({ force: true });
}

// ---- Registration

function enrollErrorText(signin) {
  const code = signin ? signin.code : undefined;
  if (typeof code === "string" && has(ENROLL_ERRORS, code)) return t(ENROLL_ERRORS[code]);
  return signin && signin.message !== undefined && signin.message !== null ? String(signin.message) : "";
}

function enrollNav(own) {
  return `<div class="row setup-actions"><button type="button" id="enroll-back" class="btn">${tx("onboarding.device.error.backToSignin")}</button><button type="button" id="enroll-reset" class="btn btn-quiet">${tx("onboarding.device.startOver")}</button><span class="spacer"></span>${own || ""}</div>`;
}

function tryAgainButton() {
  return `<button type="button" class="btn btn-primary" data-replace="">${icon("refresh")}<span>${tx("onboarding.device.error.tryAgain")}</span></button>`;
}

function enrollFailureHtml(text) {
  return `${stepEyebrow()}<h1 id="setup-title">${tx("onboarding.device.error.title")}</h1>
<div class="note danger" role="alert">${icon("alert")}<p>${outsideText(text)}</p></div>
${enrollNav(tryAgainButton())}`;
}

// What each refusal code offers: buttons (kind, data attribute and value,
// message key) and whether trying again can help.
const BLOCKED = {
  hardware_in_use: { buttons: [["", "data-link", "devices", "onboarding.device.blocked.openDevices"]], retry: true },
  device_limit: { buttons: [["", "data-link", "verify", "onboarding.device.blocked.verify"],
    ["", "data-link", "devices", "onboarding.device.blocked.manage"]], retry: true },
  consent_refused: { buttons: [["btn-primary", "data-go", "consent", "onboarding.device.blocked.reviewPermission"]], retry: false },
  consent_required: { buttons: [["btn-primary", "data-go", "consent", "onboarding.device.blocked.reviewPermission"]], retry: false },
  replace_not_confirmed: { buttons: [["btn-primary", "data-replace", "", "onboarding.device.blocked.registerNew"]], retry: false },
  hw_ids_required: { reason: "onboarding.device.blocked.reasonHwIds", buttons: [], retry: true },
  attestation_invalid: { reason: "onboarding.device.blocked.reasonAttestation", buttons: [], retry: true },
};

function blockedHtml(signin) {
  const rule = typeof signin.code === "string" && has(BLOCKED, signin.code) ? BLOCKED[signin.code] : { buttons: [], retry: true };
  const reason = rule.reason ? tx(rule.reason) : outsideText(signin.message);
  const button = ([cls, attr, value, key]) =>
    `<button type="button" class="btn${cls ? " " + cls : ""}" ${attr}="${esc(value)}">${attr === "data-link" ? icon("external") : ""}<span>${tx(key)}</span></button>`;
  // pages on the web sit under the reason; the way on sits with the navigation
  const links = rule.buttons.filter((b) => b[1] === "data-link").map(button).join("");
  const own = rule.buttons.filter((b) => b[1] !== "data-link").map(button);
  if (rule.retry) own.push(tryAgainButton());
  return `${stepEyebrow()}<h1 id="setup-title">${tx("onboarding.device.blocked.title")}</h1>
<div class="note warn" role="alert">${icon("alert")}<p>${reason}</p></div>
${links ? `<div class="row blocked-links">${links}</div>` : ""}
${enrollNav(own.join(""))}`;
}

function replaceHtml(signin) {
  // A candidate without a device id could only register a new device under a
  // "Replace" label, so it is not offered.
  const candidates = (Array.isArray(signin.candidates) ? signin.candidates : [])
    .filter((c) => c && typeof c === "object" && typeof c.device_id === "string" && c.device_id !== "");
  const choices = candidates.map((item) => {
    const name = typeof item.name === "string" && item.name !== "" ? isolated(item.name) : t("onboarding.device.replace.unnamed");
    const seen = item.last_seen_day
      ? `<span class="hint">${tx("onboarding.device.replace.lastSeen", { date: I18N.fmt.date(item.last_seen_day) })}</span>` : "";
    return `<li><button type="button" class="replace-choice" data-replace="${esc(item.device_id)}">${icon("refresh")}<span class="choice-text"><strong>${tx("onboarding.device.replace.item", { name })}</strong>${seen}</span></button></li>`;
  }).join("");
  return `${stepEyebrow()}<h1 id="setup-title">${tx("onboarding.device.replace.title")}</h1>
<p class="lede">${tx("onboarding.device.replace.lede", { count: candidates.length })}</p>
<ul class="replace-list">${choices}<li><button type="button" class="replace-choice new" data-replace="">${icon("device")}<span class="choice-text"><strong>${tx("onboarding.device.replace.new")}</strong><span class="hint">${tx("onboarding.device.replace.newHint")}</span></span></button></li></ul>
${legalDocsHtml("legal.linkAccept", "small muted")}
${enrollNav("")}`;
}

function enrollStepHtml(signin, ui) {
  const state = signin.state;
  if (ui.timedOut) return enrollFailureHtml(t("onboarding.device.timeout"));
  if (ui.busy || state === "enrolling") {
    return `${stepEyebrow()}<h1 id="setup-title">${tx("onboarding.device.enrolling.title")}</h1>
<p class="row muted status-line" role="status"><span class="spinner" aria-hidden="true"></span><span>${tx("onboarding.device.enrolling.creating")}</span></p>
${enrollNav("")}`;
  }
  if (state === "choose_replace") return replaceHtml(signin);
  if (state === "blocked") return blockedHtml(signin);
  if (state === "error") return enrollFailureHtml(enrollErrorText(signin));
  if (state === undefined || state === null || state === "idle" || state === "done") {
    return `<div class="brand-tile soft">${icon("key")}</div>
${stepEyebrow()}<h1 id="setup-title">${tx("onboarding.device.ready.title")}</h1>
<p class="lede">${tx("onboarding.device.ready.lede")}</p>
${enrollNav(`<button type="button" class="btn btn-primary btn-lg" data-replace=""><span>${tx("onboarding.device.ready.button")}</span>${icon("arrow")}</button>`)}`;
  }
  // a state this page does not know is a failure, never a spinner
  const message = signin.message !== undefined && signin.message !== null && signin.message !== ""
    ? String(signin.message) : t("onboarding.device.unknownState", { state: isolated(String(state)) });
  return enrollFailureHtml(message);
}

function enrollReset() {
  S.enroll.seq++;
  S.enroll.busy = false;
  S.enroll.timedOut = false;
  S.enroll.since = 0;
}

async function startEnroll(replaces) {
  enrollReset();
  const seq = S.enroll.seq;
  S.enroll.busy = true;
  S.enroll.since = Date.now();
  render({ force: true });
  let failure = null;
  try {
    await core("enroll", { replaces_device_id: replaces });
  } catch (e) {
    failure = e;
  }
  // Back, Start over or the time limit moved on: this answer is stale.
  if (seq !== S.enroll.seq) return;
  S.enroll.busy = false;
  if (failure !== null) {
    render({ force: true });
    throw failure;
  }
  await refresh();
}

// Sees every status answer: times a running registration, whether this page
// started it or the agent resumed it by itself, from the moment the page first
// saw it, and gives up after ENROLL_TIMEOUT_MS.
function trackEnroll(snap) {
  const ui = S.enroll;
  const usable = snap && !isError(snap) ? snap : null;
  const state = signinOf(usable).state;
  if (ui.timedOut) {
    const answered = !usable || usable.signed_in !== true || deviceIdOf(usable) !== null || ENROLL_ANSWERED.includes(state);
    if (answered) enrollReset();
  }
  const running = ui.busy || state === "enrolling";
  if (!running) {
    if (!ui.timedOut) ui.since = 0;
    return;
  }
  const now = Date.now();
  if (!ui.since) ui.since = now;
  if (!ui.timedOut && now - ui.since >= ENROLL_TIMEOUT_MS) {
    ui.seq++;
    ui.busy = false;
    ui.timedOut = true;
    core("enroll.cancel").catch(() => {});  // the timeout message stands either way
  }
}

async function leaveEnroll(reset) {
  enrollReset();
  if (reset) await core("signin.reset");
  else core("enroll.cancel").catch(() => {});  // leaving does not wait for the agent
  await refresh();
  goStep("signin");
}

// The setup buttons by id ("Start over" also shows in Settings).
const SETUP_ACTIONS = {
  agree: () => goStep("signin"),
  "signin-start": startSignin,
  "consent-accept": () => answerConsent(true),
  "consent-refuse": () => answerConsent(false),
  "consent-retry": retryConsent,
  "enroll-back": () => leaveEnroll(false),
  "enroll-reset": () => leaveEnroll(true),
};

// Home screen.

// The label of a work mode, "—" for a mode the page does not know.
function modeText(mode) {
  if (mode === "idle_only") return t("mode.idleOnly");
  if (mode === "scheduled") return t("mode.scheduled");
  if (mode === "always_on") return t("mode.alwaysOn");
  return "—";
}

// The one action that fits the hero state. "start" has no button here: Home
// is not drawn while the agent does not answer, and the agent-not-running
// page carries its own start button.
function heroActionHtml(state) {
  const button = (attrs, cls, iconName, key) =>
    `<div class="hero-actions"><button type="button" ${attrs} class="btn ${cls}">${icon(iconName)}<span>${tx(key)}</span></button></div>`;
  switch (state && state.action) {
    case "pause": return button('id="pause"', "btn-band", "pause", "actions.pauseHour");
    case "resume": return button('id="resume"', "btn-primary btn-lg", "play", "actions.resumeNow");
    case "resume-server": return button('data-control="resume"', "btn-primary btn-lg", "play", "common.resume");
    case "signin": return button('data-go-onboard="signin"', "btn-primary btn-lg", "user", "common.signIn");
    case "reconnect": return button('id="reconnect"', "btn-band", "refresh", "actions.tryAgainNow");
    case "update": return button('data-view="settings"', "btn-primary btn-lg", "download", "actions.goToUpdates");
    default: return "";
  }
}

function homeNote(cls, role, iconName, html, actionHtml) {
  return `<div class="note${cls ? " " + cls : ""}"${role ? ` role="${role}"` : ""}>${icon(iconName)}<p>${html}</p>${actionHtml || ""}</div>`;
}

// The account's notices, in a fixed order. They carry no reason text and
// change nothing else on the page.
function noticesHtml(notices) {
  const n = notices && typeof notices === "object" ? notices : {};
  const small = (attrs, key) => `<button type="button" class="btn btn-sm note-action" ${attrs}>${tx(key)}</button>`;
  const out = [];
  if (n.paused_by === "user") {
    out.push(homeNote("info", "status", "pause", tx("notices.pausedByUser"), small('data-control="resume"', "common.resume")));
  }
  if (n.paused_by === "mardo") out.push(homeNote("warn", "status", "pause", tx("notices.pausedByMardo")));
  if (n.recovery_in_progress === true) {
    out.push(homeNote("warn", "alert", "alert", tx("notices.recovery"), small('data-link="recover"', "notices.openWeb")));
  }
  if (n.reverify_required === true) {
    out.push(homeNote("warn", "status", "user", tx("notices.reverify"), small('data-link="verify"', "notices.verify")));
  }
  return out.length ? `<div class="notices">${out.join("")}</div>` : "";
}

// The clock warning: offset is the server clock minus this computer's, in
// seconds; under 5 s either way is not worth a word.
function clockHtml(offset) {
  if (typeof offset !== "number" || !Number.isFinite(offset) || Math.abs(offset) < 5) return "";
  const n = Math.abs(offset);
  const amount = n >= 120 ? t("clock.minutes", { count: Math.round(n / 60) }) : t("clock.seconds", { count: n });
  return homeNote("info", "status", "clock", tx(offset > 0 ? "clock.behind" : "clock.ahead", { offset: amount }));
}

// Seconds as "1 h 05 min" or "12 min", its figures written as every other
// figure of the page; "—" when not a finite count or beyond any real one.
function durationText(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "—";
  const m = Math.floor(seconds / 60);
  const h = Math.floor(m / 60);
  const figure = (n, options) => I18N.fmt.number(n, options);
  if (figure(h) === "—") return "—";
  if (h > 0) return t("common.duration.hoursMinutes", { h: figure(h), m: figure(m % 60, { minimumIntegerDigits: 2 }) });
  return t("common.duration.minutes", { m: figure(m) });
}

function countText(value) {
  const n = num(value);
  return n === null ? "—" : I18N.fmt.number(n);
}

// Share of the daily cap worked today, in whole percent up to 100.
function capShare(workedSeconds, capHours) {
  const worked = typeof workedSeconds === "number" && Number.isFinite(workedSeconds) ? workedSeconds : 0;
  return Math.min(100, Math.round(worked / 36 / capHours));
}

function todayHtml(snap) {
  const st = snap.status && typeof snap.status === "object" ? snap.status : {};
  const settings = snap.settings && typeof snap.settings === "object" ? snap.settings : {};
  const cap = settings.daily_cap_hours;
  const metric = (key, value) => `<div class="metric"><p class="label">${tx(key)}</p><p class="value">${esc(value)}</p></div>`;
  let limit;
  if (typeof cap === "number" && Number.isFinite(cap) && cap > 0) {
    const share = capShare(snap.worked_today_s, cap);
    limit = `<div class="meter"><p class="meter-head"><span class="label">${tx("home.today.dailyLimit")}</span>`
      + `<span>${tx("home.today.capUsage", { ratio: share / 100, hours: cap })}</span></p>`
      + `<div class="bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${share}" aria-label="${tx("home.today.capLabel")}">`
      + `<span data-w="${share}"></span></div></div>`;
  } else {
    limit = `<p class="muted small">${rich("home.today.noLimit", {}, { view: "settings" })}</p>`;
  }
  return `<section class="card" aria-labelledby="today-title">
<div class="card-head"><span class="bubble">${icon("clock")}</span><div><h2 id="today-title">${tx("home.today.title")}</h2><p class="sub">${tx("home.today.sub")}</p></div></div>
<div class="worked"><p class="label">${tx("home.today.worked")}</p><p class="today-value">${esc(durationText(snap.worked_today_s))}</p></div>
<div class="metrics">${metric("home.today.jobsFinished", countText(st.jobs_completed))}${metric("home.today.stoppedEarly", countText(st.jobs_abandoned))}</div>
${limit}
</section>`;
}

function hardwareCardHtml(snap) {
  const st = snap.status && typeof snap.status === "object" ? snap.status : {};
  return `<section class="card" aria-labelledby="hw-title">
<div class="card-head"><span class="bubble">${icon("chip")}</span><div><h2 id="hw-title">${tx("home.hardware.title")}</h2><p class="sub">${tx("home.hardware.sub")}</p></div></div>
${hardwareHtml(snap.hardware, st.backend)}
</section>`;
}

// The server's estimate in one line, once the estimate loader has a result.
function homeEstimateHtml(cache) {
  if (!has(cache, "ok")) return "";
  const e = cache.ok && typeof cache.ok === "object" ? cache.ok : {};
  const given = num(e.multiplier);
  const bonus = (given === null ? 1 : given) > 1;
  const range = t("common.range", { low: usd(e.low_usd), high: usd(e.high_usd) });
  return `<section class="card estimate-line" aria-labelledby="est-title">
<span class="bubble good">${icon("wallet")}</span>
<div class="estimate-line-body"><h2 id="est-title" class="small-heading">${tx("home.estimate.title")}</h2>`
    + `<p><strong class="estimate-line-range">${esc(range)}</strong> <span class="muted">${tx(bonus ? "home.estimate.noteBonus" : "home.estimate.note")}</span></p></div>
<button type="button" class="btn btn-sm" data-view="earnings">${tx("home.estimate.seeEarnings")}${icon("arrow")}</button>
</section>`;
}

// The last error the agent reported, while it is not connected.
function lastProblemHtml(st) {
  const error = st.last_error;
  if (typeof error !== "string" || error === "" || st.connection === "connected") return "";
  return homeNote("last-problem", "", "alert", tx("home.lastProblem", { error: isolated(error) }));
}

function renderHome() {
  const snap = S.snap;
  const st = snap.status && typeof snap.status === "object" ? snap.status : {};
  return noticesHtml(st.notices)
    + clockHtml(st.clock_offset_s)
    + heroHtml(heroState(snap, Date.now()), snap.settings)
    + `<div class="grid-2">${todayHtml(snap)}${hardwareCardHtml(snap)}</div>`
    + homeEstimateHtml(S.estimate)
    + lastProblemHtml(st);
}

async function pauseHour() {
  await core("pause", { minutes: 60 });
  announce(t("toast.pausedHour"));
  await refresh();
}

async function resumeNow() {
  await core("resume");
  announce(t("toast.resumed"));
  await refresh();
}

async function reconnectNow() {
  await core("reconnect");
  const text = t("toast.reconnecting");
  announce(text);
  toast(text);
  await refresh();
}

const HOME_ACTIONS = { pause: pauseHour, resume: resumeNow, reconnect: reconnectNow };

// Settings screen.
//
// Work settings live in the agent: every save sends the whole settings object
// and adopts what the agent stored (it clamps). Two forms edit them, each
// named `controls` and each holding only its own fields: the work form here
// and the limits form of the Device view (`limitsFormHtml`).

// The confirmation word is the same in every language; the agent itself
// checks the fixed "remove" sent with the request.
const REMOVE_WORD = "REMOVE";
const SAVE_DELAY_MS = 350;
// A window added from Settings: Monday to Friday, 22:00 to 07:00.
const ADDED_WINDOW = Object.freeze({ days: 31, start_min: 1320, end_min: 420 });
const WORK_MODES = [["idle_only", "idleOnly"], ["scheduled", "scheduled"], ["always_on", "alwaysOn"]];
// The form fields by id: the settings member each is bound to, how it reads,
// and the live value that follows a slider.
const SETTINGS_FIELDS = [
  { id: "idle", member: "idle_minutes", read: "number", out: "idle-out" },
  { id: "cap", member: "daily_cap_hours", read: "optional" },
  { id: "temp", member: "temp_cap_c", read: "number", out: "temp-out" },
  { id: "power", member: "power_pct", read: "number", out: "power-out" },
  { id: "batt", member: "never_on_battery", read: "switch" },
  { id: "fs", member: "pause_in_fullscreen", read: "switch" },
];

// A deep copy of a settings value (plain JSON).
function settingsCopy(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

// The settings of the latest snapshot, or null while there are none.
function agentSettings() {
  const s = S.snap && !isError(S.snap) ? S.snap.settings : null;
  return s !== null && typeof s === "object" && !Array.isArray(s) ? s : null;
}

function twoDigits(n) {
  return String(n).padStart(2, "0");
}

// Minutes of the day as "HH:MM" for a time field.
function windowTime(minutes) {
  const m = Math.min(1439, Math.max(0, Math.trunc(num(minutes) || 0)));
  return `${twoDigits(Math.floor(m / 60))}:${twoDigits(m % 60)}`;
}

// A time field's "HH:MM" as minutes of the day; an empty field is 0:00.
function windowMinutes(text) {
  const match = /^(\d{1,2}):(\d{2})/.exec(String(text || ""));
  return match ? Number(match[1]) * 60 + Number(match[2]) : 0;
}

// The window a schedule row shows, as a save reads it.
function rowWindow(row) {
  let days = 0;
  for (const box of row.querySelectorAll("input[data-day]")) if (box.checked) days |= 1 << Number(box.dataset.day);
  return { days, start_min: windowMinutes(row.querySelector(".win-start").value), end_min: windowMinutes(row.querySelector(".win-end").value) };
}

// A window as a row draws it: the days it ticks and its two times.
function windowShown(w) {
  const days = num(w && w.days) || 0;
  return [days & 127, windowTime(w && w.start_min), windowTime(w && w.end_min)].join(" ");
}

function settingsHead(iconName, title, sub, titleId) {
  return `<div class="card-head"><span class="bubble">${icon(iconName)}</span><div>`
    + `<h2${titleId ? ` id="${titleId}"` : ""}>${title}</h2>${sub ? `<p class="sub">${sub}</p>` : ""}</div></div>`;
}

function settingsSliderHtml(id, label, value, min, max, step, unit, hint) {
  return `<div class="field">
<div class="field-head"><label for="${id}">${label}</label><span class="live-value"><output id="${id}-out" for="${id}">${esc(I18N.fmt.number(value))}</output>${unit}</span></div>
<input type="range" id="${id}" min="${min}" max="${max}" step="${step}" value="${esc(value)}">${hint ? `\n<p class="hint">${hint}</p>` : ""}
</div>`;
}

function settingsSwitchHtml(id, title, hint, on) {
  return `<div class="switch-row"><label for="${id}"><span class="switch-title">${title}</span><span class="hint">${hint}</span></label>`
    + `<input type="checkbox" role="switch" id="${id}" class="switch"${on ? " checked" : ""}></div>`;
}

function settingsWindowHtml(w, i) {
  const n = i + 1;
  const days = num(w && w.days) || 0;
  const boxes = [];
  for (let d = 0; d < 7; d++) {
    boxes.push(`<label class="day"><input type="checkbox" data-day="${d}"${days & (1 << d) ? " checked" : ""}><span>${esc(I18N.fmt.weekday(d))}</span></label>`);
  }
  return `<div class="window-row" data-index="${i}">
<div class="days" role="group" aria-label="${tx("controls.daysFor", { n })}">${boxes.join("")}</div>
<div class="window-times"><span class="time-pair"><label for="win-start-${i}">${tx("controls.from")}</label><input type="time" id="win-start-${i}" class="win-start narrow" value="${windowTime(w && w.start_min)}"></span>
<span class="time-pair"><label for="win-end-${i}">${tx("controls.to")}</label><input type="time" id="win-end-${i}" class="win-end narrow" value="${windowTime(w && w.end_min)}"></span></div>
<button type="button" class="btn btn-quiet btn-sm" data-remove="${i}" aria-label="${tx("controls.removeWindow", { n })}">${tx("controls.remove")}</button>
</div>`;
}

// The work form of Settings: mode and idle time, the schedule windows and
// the daily cap.
function controlsHtml(settings) {
  if (!settings) return `<section class="card"><p class="muted">${tx("controls.none")}</p></section>`;
  const choices = WORK_MODES.map(([value, key]) => `<label class="choice"><input type="radio" name="mode" value="${value}"${settings.mode === value ? " checked" : ""}>`
    + `<span><span class="choice-title">${tx(`controls.${key}.title`)}</span><span class="hint">${tx(`controls.${key}.hint`)}</span></span></label>`).join("\n");
  const windows = Array.isArray(settings.schedule) ? settings.schedule : [];
  const rows = windows.length ? windows.map(settingsWindowHtml).join("\n") : `<p class="muted">${tx("controls.noWindowsYet")}</p>`;
  const cap = num(settings.daily_cap_hours);
  return `<form id="controls" class="form settings-form" novalidate>
<section class="card"><fieldset><legend class="visually-hidden">${tx("controls.modeTitle")}</legend>
${choices}
${settingsSliderHtml("idle", tx("controls.idleAfter"), settings.idle_minutes, 1, 60, 1, ` ${tx("common.unit.min")}`)}
</fieldset></section>
<section class="card"><fieldset><legend class="card-head"><span class="bubble">${icon("calendar")}</span><span class="head-text"><span id="windows-title" class="legend-title">${tx("schedule.title")}</span><span class="sub">${tx("controls.scheduleSub")}</span></span></legend>
<div id="windows" class="windows" role="group" aria-labelledby="windows-title" tabindex="-1">${rows}</div>
<div class="row"><button type="button" id="add-window" class="btn btn-sm">${tx("controls.addWindow")}</button></div>
<div class="field sub-block"><label for="cap">${tx("controls.capLabel")}</label><input type="number" id="cap" class="narrow" inputmode="decimal" min="0.5" max="24" step="0.5" value="${cap === null ? "" : esc(cap)}"></div>
</fieldset></section>
</form>`;
}

// The limits of the Device view: its own `controls` form with the
// temperature cap, the power share and the battery and full-screen rules.
function limitsFormHtml(snap) {
  const s = snap && !isError(snap) && snap.settings && typeof snap.settings === "object" ? snap.settings : null;
  const head = settingsHead("thermo", tx("device.limits.title"), tx("device.limits.sub"), "limits-title");
  if (!s) return `<section class="card" aria-labelledby="limits-title">${head}<p class="muted">${tx("controls.none")}</p></section>`;
  return `<section class="card" aria-labelledby="limits-title">${head}
<form id="controls" class="form limits-form" novalidate>
${settingsSliderHtml("temp", tx("device.limits.tempMax"), s.temp_cap_c, 65, 85, 1, ` ${tx("common.unit.celsius")}`, tx("device.limits.pauseAbove"))}
${settingsSliderHtml("power", tx("device.limits.power"), s.power_pct, 10, 100, 10, "%")}
<div class="switches">
${settingsSwitchHtml("batt", tx("device.limits.battery.title"), tx("device.limits.battery.hint"), s.never_on_battery === true)}
${settingsSwitchHtml("fs", tx("device.limits.fullscreen.title"), tx("device.limits.fullscreen.hint"), s.pause_in_fullscreen === true)}
</div>
</form></section>`;
}

function languageHtml(saved, system, locales) {
  const systemName = I18N.info(system).name;
  const options = [`<option value=""${saved ? "" : " selected"}>${tx("settings.language.system", { name: systemName })}</option>`]
    .concat(locales.map((l) => `<option value="${esc(l.code)}" lang="${esc(l.code)}"${saved === l.code ? " selected" : ""}>${esc(l.name)}</option>`));
  return `<div class="field"><label for="locale-select">${tx("settings.language.label")}</label>
<select id="locale-select" class="locale-select">${options.join("")}</select></div>`;
}

// The start-at-sign-in switch: quor-app's state when it was read; before
// that, on while the person has not decided (the proposal) and off after.
function autostartState() {
  if (S.autostart !== null) return S.autostart;
  return store.get("brelo.autostart_decided", false) !== true;
}

function autostartHtml() {
  return settingsSwitchHtml("autostart", tx("autostart.title"), tx("autostart.hint"), autostartState());
}

async function setAutostart(enabled) {
  store.set("brelo.autostart_decided", true);
  try {
    S.autostart = (await invoke("autostart_set", { enabled: !!enabled })) === true;
    announce(t(S.autostart ? "autostart.on" : "autostart.off"));
  } catch (e) {
    const text = t("autostart.failed", { error: errorText(e) });
    announce(text);
    toast(text, "danger");
  }
  const sw = $("autostart");
  if (sw) sw.checked = autostartState();
}

function updateHtml() {
  const u = S.update;
  if (!u) return "";
  if (u.checking) return esc(t("update.checking"));
  if (has(u, "err")) return outsideText(u.err);
  if (u.ok && u.ok.available === true) {
    return `<span>${tx("update.available", { version: u.ok.version })}</span> `
      + `<button type="button" id="install-update" class="btn btn-primary btn-sm">${icon("download")}<span>${tx("update.install")}</span></button>`;
  }
  return esc(t("update.upToDate"));
}

function settingsThemeHtml() {
  const current = document.documentElement.dataset.theme || "system";
  const buttons = ["system", "light", "dark"].map((mode) =>
    `<button type="button" data-theme-set="${mode}" aria-pressed="${current === mode ? "true" : "false"}">${tx(`settings.theme.${mode}`)}</button>`);
  return `<div class="segmented" role="group" aria-label="${tx("settings.theme.group")}">${buttons.join("")}</div>`;
}

function settingsPrivacyHtml(snap) {
  const facts = ["sandbox", "inputs", "readOnly", "counted"]
    .map((k) => `<li>${icon("check")}<span>${tx(`settings.privacy.${k}`)}</span></li>`).join("");
  const answer = snap.hw_consent === "accepted" ? "consentAllowed" : snap.hw_consent === "refused" ? "consentRefused" : "consentNone";
  return `<section class="card" aria-labelledby="privacy-title">${settingsHead("shieldCheck", tx("settings.privacy.title"), "", "privacy-title")}
<ul class="facts">${facts}</ul>
<div class="fact-row"><span class="muted">${tx("consent.title")}</span><strong>${tx(`settings.privacy.${answer}`)}</strong></div>
<div class="row"><button type="button" class="btn btn-quiet btn-sm" data-link="trust">${icon("info")}<span>${tx("settings.privacy.howVerification")}</span></button></div>
</section>`;
}

function settingsRecoveryHtml() {
  const r = S.recovery;
  let body;
  if (r.message !== null) {
    body = `<div class="note info">${icon("info")}<p>${outsideText(r.message)}</p></div>`;
  } else if (r.open) {
    body = `<div class="field"><label for="recover-code">${tx("settings.recover.codeLabel")}</label>
<div class="row"><input type="text" id="recover-code" data-keep autocomplete="off" autocapitalize="off" spellcheck="false" dir="ltr">
<button type="button" id="recover-send" class="btn btn-primary">${tx("settings.recover.sign")}</button></div></div>`;
  } else {
    body = `<div class="row"><button type="button" id="recover-start" class="btn btn-sm">${icon("key")}<span>${tx("settings.recover.start")}</span></button></div>`;
  }
  return `<div class="sub-block"><h3>${tx("settings.recover.title")}</h3><p class="muted small">${tx("settings.recover.hint")}</p>${body}</div>`;
}

function settingsAccountHtml(snap) {
  const signedIn = snap.signed_in === true;
  const buttons = [`<button type="button" class="btn btn-sm" data-link="dashboard">${icon("external")}<span>${tx("settings.account.openDashboard")}</span></button>`];
  if (signedIn && deviceIdOf(snap) === null) buttons.push(`<button type="button" id="enroll-reset" class="btn btn-quiet btn-sm">${tx("onboarding.device.startOver")}</button>`);
  if (signedIn) buttons.push(`<button type="button" id="signout" class="btn btn-quiet btn-sm">${icon("logout")}<span>${tx("settings.account.signOut")}</span></button>`);
  else buttons.push(`<button type="button" class="btn btn-primary btn-sm" data-go-onboard="signin">${tx("common.signIn")}</button>`);
  return `<section class="card" aria-labelledby="account-title">${settingsHead("user", tx("settings.account.title"), tx(signedIn ? "settings.account.signedIn" : "settings.account.notSignedIn"), "account-title")}
<div class="row">${buttons.join("")}</div>
${settingsRecoveryHtml()}
<details id="adv-repair" class="sub-block"><summary>${tx("settings.repair.summary")}</summary>
<p class="muted small">${tx("settings.repair.text")}</p>
<button type="button" id="repair-identity" class="btn btn-sm">${icon("refresh")}<span>${tx("settings.repair.button")}</span></button>
</details>
</section>`;
}

function settingsAboutHtml(snap) {
  const channel = S.buildInfo && typeof S.buildInfo.channel === "string" ? S.buildInfo.channel : "—";
  const build = S.devBuild ? `<span class="badge badge-dev">${tx("common.devBuild")}</span>` : tx("settings.about.release");
  const row = (label, value) => `<div class="about-row"><dt>${label}</dt><dd>${value}</dd></div>`;
  return `<section class="card" aria-labelledby="about-title">${settingsHead("download", tx("settings.about.title"), tx("settings.about.sub"), "about-title")}
<dl class="about-list">${row(tx("device.agentVersion"), esc(snap.version || "—"))}${row(tx("settings.about.channel"), esc(channel))}${row(tx("settings.about.build"), build)}</dl>
<div class="row"><button type="button" id="check-update" class="btn btn-sm">${icon("refresh")}<span>${tx("settings.about.check")}</span></button>
<p id="update-result" class="update-result" role="status">${updateHtml()}</p></div>
</section>`;
}

function settingsRemoveHtml() {
  return `<section class="card danger" aria-labelledby="remove-title">${settingsHead("trash", tx("settings.remove.title"), "", "remove-title")}
<p>${tx("settings.remove.text")}</p>
<div class="field"><label for="remove-confirm">${tx("settings.remove.confirmLabel", { word: REMOVE_WORD })}</label>
<div class="row"><input type="text" id="remove-confirm" class="narrow" data-keep autocomplete="off" autocapitalize="off" spellcheck="false" dir="ltr">
<button type="button" id="remove-device" class="btn btn-danger">${icon("trash")}<span>${tx("settings.remove.title")}</span></button></div></div>
</section>`;
}

function renderSettings() {
  const snap = S.snap;
  return `${pageHead("settings.title", "settings.lede")}
${controlsHtml(agentSettings())}
<section class="card" aria-labelledby="language-title">${settingsHead("globe", tx("settings.language.title"), tx("settings.language.sub"), "language-title")}
${languageHtml(savedLocale(), systemLocale(), I18N.LOCALES)}</section>
<section class="card" aria-labelledby="startup-title">${settingsHead("power", tx("settings.startup"), "", "startup-title")}
<div class="switches">${autostartHtml()}</div></section>
<section class="card" aria-labelledby="theme-title">${settingsHead("sun", tx("settings.theme.title"), tx("settings.theme.sub"), "theme-title")}
${settingsThemeHtml()}</section>
${settingsPrivacyHtml(snap)}
${settingsAccountHtml(snap)}
${settingsAboutHtml(snap)}
${settingsRemoveHtml()}`;
}

// The part of the settings that an edited control stands for: a member, or
// one field of one schedule window ("schedule.<row>.<days|start|end>").
function editedPart(el) {
  if (!(el instanceof HTMLInputElement)) return null;
  if (el.name === "mode") return "mode";
  const field = SETTINGS_FIELDS.find((f) => f.id === el.id);
  if (field) return field.member;
  const row = el.closest(".window-row");
  const part = el.hasAttribute("data-day") ? "days" : el.classList.contains("win-start") ? "start"
    : el.classList.contains("win-end") ? "end" : null;
  return row && part ? `schedule.${row.dataset.index}.${part}` : null;
}

// The settings members that a set of edited parts touches.
function editedMembers(edited) {
  return [...new Set([...edited].map((part) => part.split(".")[0]))];
}

// Reads the parts of a form that the person edited over a deep copy of
// `base`. Everything else goes back exactly as the agent holds it, also what
// a control cannot show: an idle time beyond the slider's end, a power share
// between its steps, a window that ends at 24:00.
function readControls(form, base, edited) {
  const out = settingsCopy(base) || {};
  const mode = form.querySelector('input[name="mode"]:checked');
  if (mode && edited.has("mode")) out.mode = mode.value;
  for (const f of SETTINGS_FIELDS) {
    const el = form.querySelector(`#${f.id}`);
    if (!el || !edited.has(f.member)) continue;
    if (f.read === "switch") out[f.member] = el.checked;
    else if (f.read === "optional") out[f.member] = el.value.trim() === "" ? null : Number(el.value);
    else out[f.member] = Number(el.value);
  }
  const list = form.querySelector("#windows");
  if (list && editedMembers(edited).includes("schedule")) {
    const held = Array.isArray(out.schedule) ? out.schedule : [];
    out.schedule = Array.from(list.querySelectorAll(".window-row")).map((row, i) => {
      const w = held[i] !== null && typeof held[i] === "object" ? { ...held[i] } : { days: 0, start_min: 0, end_min: 0 };
      const shown = rowWindow(row);
      const touched = (part) => edited.has(`schedule.${i}.${part}`);
      if (touched("days")) w.days = shown.days;
      if (touched("start")) w.start_min = shown.start_min;
      if (touched("end")) w.end_min = shown.end_min;
      return w;
    });
  }
  return out;
}

// The settings members that a form edits: the fields it holds.
function formMembers(form) {
  const members = [];
  if (form.querySelector('input[name="mode"]')) members.push("mode");
  for (const f of SETTINGS_FIELDS) if (form.querySelector(`#${f.id}`)) members.push(f.member);
  if (form.querySelector("#windows")) members.push("schedule");
  return members;
}

// Adds an edit (the control `el`, if any) to the pending save and reads the
// form's edited parts again. Edits of the other form that are still waiting
// keep the values read there.
function stageControls(form, el) {
  const prior = S.pendingSettings;
  const edited = new Set(prior ? prior.edited : []);
  const part = el ? editedPart(el) : null;
  if (part) edited.add(part);
  const read = readControls(form, agentSettings(), edited);
  if (prior) {
    const here = formMembers(form);
    for (const m of editedMembers(prior.edited)) if (!here.includes(m)) read[m] = prior.settings[m];
  }
  S.pendingSettings = { settings: read, edited };
}

// Takes the pending save off the timer and builds what is sent: the members
// the person edited as they left them, every other member from the latest
// snapshot, so that a pause from the tray, a benchmark request or a change
// made elsewhere since the edit is not undone by it.
function takePending() {
  clearTimeout(S.saveTimer);
  S.saveTimer = 0;
  const p = S.pendingSettings;
  S.pendingSettings = null;
  if (!p) return null;
  const out = settingsCopy(agentSettings() || p.settings);
  for (const m of editedMembers(p.edited)) out[m] = settingsCopy(p.settings[m]);
  return out;
}

// An edit leaves the form unlike the markup last drawn, even when the agent
// ends up holding the values drawn (a refused save, or a change made
// elsewhere that puts them back): forgetting that markup lets the first
// paint once the focus has left the form draw what the agent holds.
function saveControls(form, immediate, el) {
  S.lastMarkup = null;
  stageControls(form, el);
  clearTimeout(S.saveTimer);
  S.saveTimer = setTimeout(sendPendingSettings, immediate ? 0 : SAVE_DELAY_MS);
}

// Sends the whole settings; the stored settings that the agent answers
// become the snapshot's, unless the window has meanwhile drawn a status
// answer to a request sent after this one: the agent publishes a change
// before its save reaches the disk, so with a slow disk the poll brings this
// change, or a later one, first, and the late answer would draw an older
// state over it. Status answers to requests sent before this one are not
// drawn over the adopted settings.
async function saveSettings(settings) {
  const seq = ++S.statusSeq;
  const stored = await core("settings.set", settings);
  if (seq < S.statusShown) return;  // a poll has drawn this change, or a later one
  if (!S.snap || isError(S.snap) || !stored || typeof stored !== "object") return;
  S.statusShown = seq;
  S.snap.settings = stored;
}

async function sendPendingSettings() {
  const settings = takePending();
  if (!settings) return;
  try {
    await saveSettings(settings);
  } catch (e) {
    const text = t("toast.saveFailed", { error: errorText(e) });
    announce(text);
    toast(text, "danger");
    return;
  }
  announce(t("toast.settingsSaved"));
  toast(t("toast.saved"));
  render();
}

// Adding or removing a window sends at once what the form holds, including
// an edit still waiting for its timer, which is therefore dropped: sent
// later, it would bring back the schedule as it was before. A removed row
// that holds the focus gives it to the list at once, before any answer: a
// poll can draw the shorter list while the save waits, and the focus must
// not be on the row that moves up into its place, where a second Enter
// would remove a window nobody chose. When the change leaves the settings
// as the agent holds them (the window to remove is gone already and nothing
// else was edited), nothing is sent and the form is only drawn again.
async function changeScheduleWindows(edit, removedRow) {
  const form = $("controls");
  if (!form || !form.querySelector("#windows") || !agentSettings()) return;
  if (removedRow && document.activeElement.closest(".window-row") === removedRow) $("windows").focus({ preventScroll: true });
  stageControls(form);
  const edited = S.pendingSettings.edited.size > 0;
  const settings = takePending();
  const list = Array.isArray(settings.schedule) ? settings.schedule : [];
  const changed = edit(list);
  if (changed === list && !edited) {
    render({ force: true });
    return;
  }
  settings.schedule = changed;
  try {
    await saveSettings(settings);
  } catch (e) {
    throw t("toast.saveFailed", { error: errorText(e) });
  }
  render({ force: true });
}

function addWindow() {
  return changeScheduleWindows((list) => list.concat([{ ...ADDED_WINDOW }]));
}

// A Remove button removes the window its row shows from the list sent: the
// agent's list, or the list read from the rows when the schedule has an edit
// waiting. The window is found by what it is, not by the row's number: a
// poll leaves a form with the focus in a field as drawn, so the rows can
// stand for an older list than the agent's when another client has removed
// or added a window since. A window that is no longer there is not removed,
// nor any other in its place.
function removeWindow(row) {
  return changeScheduleWindows((list) => {
    const at = windowIn(list, row);
    return at < 0 ? list : list.filter((_, j) => j !== at);
  }, row);
}

// Where in `list` the window that a schedule row shows is: the row's own
// place when the window there looks the same (windows a row cannot tell
// apart, such as an end at 23:59 and one at 24:00), else the first such
// window; -1 when none is.
function windowIn(list, row) {
  const shown = windowShown(rowWindow(row));
  const own = Number(row.dataset.index);
  if (list[own] !== undefined && windowShown(list[own]) === shown) return own;
  return list.findIndex((w) => windowShown(w) === shown);
}

// The language picker: null (stored) follows the system.
async function chooseLocale(value) {
  const code = value ? I18N.match(value) : null;
  store.set("brelo.locale", code);
  await applyLocale(code || systemLocale());
  render({ force: true });
  announce(t("settings.language.changed", { name: I18N.info(I18N.locale()).name }));
}

async function checkUpdate() {
  S.update = { checking: true };
  render({ force: true });
  try {
    S.update = { ok: await invoke("check_update") };
  } catch (e) {
    S.update = { err: errorText(e) };
  }
  render({ force: true });
}

// quor-app downloads, verifies, installs and restarts; only a failure answers.
async function installUpdate() {
  await invoke("install_update");
}

function openRecovery() {
  S.recovery.open = true;
  render({ force: true });
  const field = $("recover-code");
  if (field) field.focus();
}

async function sendRecovery() {
  const field = $("recover-code");
  const answer = await core("recovery.prove", { code: field ? field.value : "" });
  S.recovery.message = has(answer, "message") && answer.message !== null ? String(answer.message) : "";
  render({ force: true });
}

async function repairIdentity() {
  await core("identity.repair");
  announce(t("toast.repaired"));
  toast(t("toast.repaired"));
  await refresh();
}

async function signOut() {
  enrollReset();
  await core("signout");
  await refresh();
}

async function removeDevice() {
  const field = $("remove-confirm");
  if (!field || field.value.trim() !== REMOVE_WORD) {
    const text = t("settings.remove.confirmLabel", { word: REMOVE_WORD });
    announce(text);
    toast(text, "danger");
    return;
  }
  await core("device.control", { action: "self_revoke", confirm: "remove" });
  field.value = "";
  announce(t("toast.removed"));
  toast(t("toast.removed"));
  await refresh();
}

const SETTINGS_ACTIONS = {
  "add-window": addWindow,
  "remove-device": removeDevice,
  "recover-start": openRecovery,
  "recover-send": sendRecovery,
  "repair-identity": repairIdentity,
  "signout": signOut,
  "check-update": checkUpdate,
  "install-update": installUpdate,
};

// The `controls` form on screen that holds an element, if any.
function controlsFormOf(el) {
  const form = el instanceof Element ? el.closest("form#controls") : null;
  return form && $("main").contains(form) ? form : null;
}

function onControlsInput(event) {
  const form = controlsFormOf(event.target);
  if (!form || !agentSettings()) return;
  const field = SETTINGS_FIELDS.find((f) => f.id === event.target.id);
  const out = field && field.out ? $(field.out) : null;
  if (out) out.textContent = event.target.value;
  saveControls(form, false, event.target);
}

function onSettingsChange(event) {
  const el = event.target;
  if (!(el instanceof Element)) return;
  if (el.id === "autostart") {
    setAutostart(el.checked);
    return;
  }
  if (el.id === "locale-select") {
    chooseLocale(el.value);
    return;
  }
  const form = controlsFormOf(el);
  if (form && agentSettings()) saveControls(form, true, el);
}

// A slider in a right-to-left page runs from its right end (lowest) to its
// left end, and the arrow keys move its thumb the way they point: → lowers
// the value, ← raises it. WebKit steps by the key alone (→ always raises),
// which moves the thumb against the arrow, so the page steps the slider
// itself and sends the input and change events of the engine's own step.
function onRangeKey(event) {
  const el = event.target;
  if (!(el instanceof HTMLInputElement) || el.type !== "range" || event.defaultPrevented) return;
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
  if (getComputedStyle(el).direction !== "rtl") return;
  event.preventDefault();
  const before = el.value;
  const step = Number(el.step) > 0 ? Number(el.step) : 1;
  // the engine clamps the value to the slider's ends and steps
  el.value = String(Number(el.value) + (event.key === "ArrowRight" ? -step : step));
  if (el.value === before) return;
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
}

// A radio that an arrow key chose has the keyboard focus, but WebKit does
// not count that focus as shown by the keyboard (:focus-visible), so its ring
// would vanish while the person moves through the work modes; nor does it
// ever count a focused time field so. The root carries data-keys from a key
// that moves or uses the focus to the next pointer press, and the style
// sheet rings a focused radio or time field while it is there; a click draws
// none. Any other key (Shift alone, Ctrl+C after a click) leaves the mark as
// it is. WebKitGTK names Shift+Tab "Unidentified" (X calls that key
// ISO_Left_Tab), so Tab is known by its code as well.
const FOCUS_KEYS = new Set(["Tab", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End",
  "PageUp", "PageDown", " ", "Enter", "Escape"]);

function noteInputKind(event) {
  const root = document.documentElement;
  if (event.type !== "keydown") {
    root.removeAttribute("data-keys");
    return;
  }
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  if (!FOCUS_KEYS.has(event.key) && event.code !== "Tab") return;
  root.setAttribute("data-keys", "");
}

// The window's policy forbids form submission; Enter in a field must not try.
function onControlsSubmit(event) {
  event.preventDefault();
}

document.addEventListener("input", onControlsInput);
document.addEventListener("change", onSettingsChange);
document.addEventListener("submit", onControlsSubmit);
document.addEventListener("keydown", onRangeKey);
document.addEventListener("keydown", noteInputKind, true);
document.addEventListener("pointerdown", noteInputKind, true);

// Earnings and Device screens.

// A figure that is missing or cannot be read.
const NO_FIGURE = "—";

// Money: the account server's decimal dollar texts ("12.5", "-0.004"), held
// exactly as BigInt counts of nano-dollars (10^-9 USD). An amount never passes
// through a floating-point number, and it is written the same in every
// language, by the same rule as the agent's own money texts.
const USD_RE = /^-?(0|[1-9][0-9]*)(\.[0-9]{1,9})?$/;
const NANOS_PER_USD = 1000000000n;
const NANOS_PER_CENT = 10000000n;

// The exact value of a money text in nano-dollars, or null when it is not
// one (nothing is trimmed; a minus before zero reads as zero).
function nanos(text) {
  if (typeof text !== "string") return null;
  const m = USD_RE.exec(text);
  if (!m) return null;
  const fraction = m[2] ? m[2].slice(1).padEnd(9, "0") : "0";
  const n = BigInt(m[1]) * NANOS_PER_USD + BigInt(fraction);
  return text[0] === "-" ? -n : n;
}

// An exact value written back as a money text with nine fraction digits.
function fromNanos(n) {
  const a = n < 0n ? -n : n;
  return `${n < 0n ? "-" : ""}${a / NANOS_PER_USD}.${String(a % NANOS_PER_USD).padStart(9, "0")}`;
}

// The sum of the texts that read as money (the others are skipped).
function sumUsd(...texts) {
  let sum = 0n;
  for (const text of texts) {
    const n = nanos(text);
    if (n !== null) sum += n;
  }
  return fromNanos(sum);
}

function groupThousands(digits) {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

// The display text of a money text: cents rounded half up with grouped
// dollars ($1,234.57), or four decimals below one cent so that a small
// amount never reads as $0.00; "—" when the text is not money.
function usd(text) {
  const n = nanos(text);
  if (n === null) return NO_FIGURE;
  const sign = n < 0n ? "-" : "";
  const a = n < 0n ? -n : n;
  if (a !== 0n && a < NANOS_PER_CENT) {
    const q = (a + 50000n) / 100000n;  // ten-thousandths of a dollar
    return `${sign}$${q / 10000n}.${String(q % 10000n).padStart(4, "0")}`;
  }
  const c = (a + NANOS_PER_CENT / 2n) / NANOS_PER_CENT;
  return `${sign}$${groupThousands(String(c / 100n))}.${String(c % 100n).padStart(2, "0")}`;
}

// An amount inside a sentence. In a right-to-left language it is a
// left-to-right island: next to Arabic letters its digits would otherwise
// count as Arabic numbers and the dollar sign would stand after them.
function usdInText(text) {
  return I18N.dir() === "rtl" ? `\u2066${text}\u2069` : text;
}

// A day ("2026-11-17") or an instant as the locale's date; a day names the
// same calendar day in every time zone.
function dateText(value) {
  if (typeof value !== "string" && typeof value !== "number") return NO_FIGURE;
  return I18N.fmt.date(value);
}

function loadingLine(text) {
  return `<p class="row loading-line"><span class="spinner" aria-hidden="true"></span><span>${esc(text)}</span></p>`;
}

function noteHtml(tone, iconName, html) {
  return `<div class="note ${tone}">${icon(iconName)}<p>${html}</p></div>`;
}

function cardHead(iconName, titleKey, subHtml) {
  return `<div class="card-head"><span class="bubble">${icon(iconName)}</span><div><h2>${tx(titleKey)}</h2>`
    + `${subHtml ? `<p class="sub">${subHtml}</p>` : ""}</div></div>`;
}

// One label and value row of a definition list.
function kvRow(label, valueHtml, iconName) {
  return `<div class="hw-row"><dt>${iconName ? icon(iconName) : ""}<span>${label}</span></dt><dd>${valueHtml}</dd></div>`;
}

// ---- Earnings

// The payout states in their order: the server's total, the message names,
// and the share bar's colour (clawed-back money is never drawn).
const LABELS = [
  { key: "pending", name: "pending", seg: "seg-pending" },
  { key: "in_escrow", name: "inEscrow", seg: "seg-hold" },
  { key: "in_review", name: "inReview", seg: "seg-review" },
  { key: "releasable", name: "releasable", seg: "seg-releasable" },
  { key: "sent", name: "sent", seg: "seg-paid" },
  { key: "clawed_back", name: "clawedBack", seg: null },
];

// The server's estimate: always a range, with the base and a temporary launch
// bonus apart; the page adds no figure of its own.
function estimateHtml(cache) {
  if (!cache) return loadingLine(t("estimate.loading"));
  if (has(cache, "err")) return noteHtml("warn", "alert", tx("estimate.unavailable", { error: isolated(cache.err) }));
  const e = cache.ok && typeof cache.ok === "object" ? cache.ok : {};
  const base = e.base && typeof e.base === "object" ? e.base : {};
  const a = e.assumptions && typeof e.assumptions === "object" ? e.assumptions : {};
  const given = num(e.multiplier);
  const m = given === null ? 1 : given;
  const bonus = m > 1;
  const low = usd(e.low_usd);
  const high = usd(e.high_usd);
  const bonusHint = !bonus ? t("estimate.noBonus")
    : e.multiplier_end ? t("estimate.bonusHintEnds", { date: dateText(e.multiplier_end) }) : t("estimate.bonusHint");
  const price = num(a.electricity_usd_per_kwh);
  // the cost of power comes off the earnings: "−$4.10"; a negative cost is
  // money coming back and reads as a credit, "+$4.10"
  const cost = usd(a.electricity_cost_usd);
  const costText = cost === NO_FIGURE ? NO_FIGURE : cost.startsWith("-") ? "+" + cost.slice(1) : "−" + cost;
  const utilization = num(a.utilization);
  return `<div class="estimate-range">
<p class="eyebrow">${tx("estimate.rangeLabel")}</p>
<p class="range"><span aria-hidden="true">${esc(low)} <span class="dash">–</span> ${esc(high)}</span><span class="visually-hidden">${tx("common.rangeSpoken", { low, high })}</span></p>
<span class="badge badge-info">${tx("estimate.notPromise")}</span>
</div>
<div class="tiles">
<div class="tile"><p class="label">${tx("estimate.base")}</p><p class="value">${tx("common.range", { low: usd(base.low_usd), high: usd(base.high_usd) })}</p><p class="hint">${tx("estimate.baseHint")}</p></div>
<div class="tile${bonus ? " bonus" : ""}"><p class="label">${tx("estimate.bonus")}${bonus ? ` <span class="badge badge-info">${tx("estimate.temporary")}</span>` : ""}</p>`
    + `<p class="value">${bonus ? "×" + esc(I18N.fmt.number(m, { minimumFractionDigits: 2, maximumFractionDigits: 2 })) : tx("estimate.none")}</p><p class="hint">${esc(bonusHint)}</p></div>
<div class="tile"><p class="label">${tx("estimate.electricity")}</p><p class="value">${esc(costText)}</p>`
    + `<p class="hint">${tx("estimate.electricityHint", { watts: num(a.avg_watts), price: price === null || I18N.fmt.number(price) === NO_FIGURE ? NO_FIGURE : usdInText("$" + String(price)) })}</p></div>
</div>
<p class="fine">${tx("estimate.assumes", { hours: num(a.hours_per_day), utilization: utilization === null ? 0 : utilization })}</p>`;
}

// One segment per state above zero, as wide as its share of their total
// (integer arithmetic, two decimals truncated); no bar when nothing is earned.
function shareHtml(totals) {
  const parts = [];
  let total = 0n;
  for (const label of LABELS) {
    if (!label.seg) continue;
    const n = nanos(totals[label.key]);
    if (n === null || n <= 0n) continue;
    parts.push({ label, n });
    total += n;
  }
  if (total <= 0n) return `<p class="muted">${tx("earnings.empty")}</p>`;
  const segments = parts.map(({ label, n }) => {
    const w = (n * 10000n) / total;
    return `<span class="${label.seg}" data-w="${w / 100n}.${String(w % 100n).padStart(2, "0")}" title="${tx(`earnings.state.${label.name}`)}"></span>`;
  });
  return `<div class="share" role="img" aria-label="${tx("earnings.splitLabel")}">${segments.join("")}</div>`;
}

function totalHtml(seg, labelKey, amount, hintKey) {
  return `<div class="total"><p class="label"><span class="seg-dot ${seg}" aria-hidden="true"></span>${tx(labelKey)}</p>`
    + `<p class="value">${esc(amount)}</p><p class="hint">${tx(hintKey)}</p></div>`;
}

// The payout state of past earnings, drawn only from the server's totals.
function earningsHtml(earnings) {
  const e = earnings && typeof earnings === "object" ? earnings : {};
  const totals = e.totals && typeof e.totals === "object" ? e.totals : {};
  const rows = LABELS.map((l) => `<div class="state-row"><dt><span class="seg-dot ${l.seg || "seg-none"}" aria-hidden="true"></span>`
    + `<span>${tx(`earnings.state.${l.name}`)}</span><span class="hint">${tx(`earnings.hint.${l.name}`)}</span></dt>`
    + `<dd>${esc(usd(totals[l.key]))}</dd></div>`).join("");
  let out = `<div class="totals">${totalHtml("seg-pending", "earnings.state.pending", usd(totals.pending), "earnings.hint.pending")}`
    + totalHtml("seg-hold", "earnings.onHold", usd(sumUsd(totals.in_escrow, totals.in_review)), "earnings.onHoldHint")
    + totalHtml("seg-paid", "earnings.paid", usd(totals.sent), "earnings.paidHint") + "</div>"
    + shareHtml(totals)
    + `<details id="earn-breakdown"><summary>${tx("earnings.allStates")}</summary><dl class="state-list">${rows}</dl></details>`;
  const p = e.probation;
  if (p && typeof p === "object" && p.active === true) {
    const days = num(p.escrow_days);
    out += noteHtml("info", "hourglass", p.ends_on
      ? tx("earnings.probationUntil", { days, date: dateText(p.ends_on) })
      : tx("earnings.probation", { days }));
  }
  for (const alert of Array.isArray(e.alerts) ? e.alerts : []) {
    if (alert && typeof alert.message === "string" && alert.message !== "") out += noteHtml("warn", "alert", outsideText(alert.message));
  }
  out += `<p class="fine">${rich("earnings.footer", { amount: usdInText(usd(e.this_week_verified_usd)), date: dateText(e.as_of) }, { link: "dashboard" })}</p>`;
  return out;
}

// A long payout address shows its first and last six characters; a short one
// shows whole, since cutting it would repeat characters.
function shortAddress(address) {
  const chars = Array.from(address);
  if (chars.length <= 13) return address;
  return `${chars.slice(0, 6).join("")}…${chars.slice(-6).join("")}`;
}

// The payout accounts, for display only: they are set up on the web.
function walletHtml(list) {
  if (!Array.isArray(list) || list.length === 0) return `<p class="muted">${tx("payout.none")}</p>`;
  const now = Date.now();
  const rows = list.map((w) => {
    const a = w && typeof w === "object" ? w : {};
    const address = typeof a.address === "string" ? a.address : "";
    const freeze = a.payout_freeze_until;
    const until = typeof freeze === "string" || typeof freeze === "number" ? new Date(freeze).getTime() : NaN;
    return `<div class="payout-row">`
      + (a.chain ? `<span class="badge">${esc(a.chain)}</span>` : "")
      + `<span class="address" dir="ltr" title="${esc(address)}">${esc(shortAddress(address))}</span>`
      + (a.status ? `<span class="badge ${a.status === "active" ? "badge-good" : "badge-warn"}">${esc(a.status)}</span>` : "")
      + (Number.isFinite(until) && until > now ? `<span class="muted small">${tx("payout.resumes", { date: dateText(freeze) })}</span>` : "")
      + "</div>";
  });
  return `<div class="payout-list">${rows.join("")}</div>`;
}

function renderEarnings() {
  const status = !S.earnings ? loadingLine(t("common.loading"))
    : has(S.earnings, "err") ? noteHtml("warn", "alert", tx("earnings.unavailable", { error: isolated(S.earnings.err) }))
      : earningsHtml(S.earnings.ok);
  const accounts = !S.wallets ? loadingLine(t("common.loading"))
    : has(S.wallets, "err") ? noteHtml("warn", "alert", tx("payout.unavailable"))
      : walletHtml(S.wallets.ok);
  return pageHead("earnings.title", "earnings.lede")
    + `<section class="card">${cardHead("sparkle", "estimate.title", tx("estimate.sub"))}${estimateHtml(S.estimate)}</section>`
    + `<section class="card">${cardHead("wallet", "earnings.statusTitle", tx("earnings.statusSub"))}${status}</section>`
    + `<section class="card">${cardHead("shield", "payout.title", tx("payout.sub"))}${accounts}`
    + `<div class="row"><button type="button" class="btn" data-link="wallet">${icon("external")}<span>${tx("payout.manage")}</span></button>`
    + `<button type="button" class="btn btn-quiet" data-link="verify">${tx("payout.verify")}</button></div>`
    + `<p class="fine">${tx("payout.fine")}</p></section>`;
}

// ---- Device

// The built-in tensor runtime's name, as the runner reports its backends
// ("quortensor-cuda").
const TENSOR_RUNTIME = "quortensor";
const SERVER_STATUSES = ["benchmarking", "probation", "active", "limited", "suspended", "revoked"];
const SERVER_TIERS = ["probation", "established", "trusted"];
const MODE_LABELS = { idle_only: "mode.idleOnly", scheduled: "mode.scheduled", always_on: "mode.alwaysOn" };
const RELIABILITY_TIERS = { probation: "probation", premium: "premium", stable: "stable", less_stable: "lessStable", unpredictable: "unpredictable" };
const PRIORITIES = ["standard", "higher", "highest"];
const IMPROVE_HINTS = {
  keep_regular_hours: "keepRegularHours",
  avoid_disconnects: "avoidDisconnects",
  finish_accepted_jobs: "finishAcceptedJobs",
  build_tenure: "buildTenure",
  verify_identity: "verifyIdentity",
  use_hardware_key: "useHardwareKey",
};

// The label of a runner backend: what really ran, never what was hoped for.
function backendLabel(name) {
  if (typeof name !== "string" || name === "") return t("hw.backend.none");
  if (name === "onnxruntime-directml") return t("hw.backend.directml");
  if (name === `${TENSOR_RUNTIME}-cuda`) return t("hw.backend.cuda");
  if (name === `${TENSOR_RUNTIME}-metal`) return t("hw.backend.metal");
  if (name.endsWith("-cpu") || name === "onnxruntime") return t("hw.backend.cpu");
  return name;
}

function acceleratedBackend(name) {
  return name === "onnxruntime-directml" || name === `${TENSOR_RUNTIME}-cuda` || name === `${TENSOR_RUNTIME}-metal`;
}

// Whole gigabytes of a megabyte count, or "" when the count is not above 0.
function gigabytes(mb) {
  const n = num(mb);
  return n !== null && n > 0 ? t("hw.gigabytes", { value: Math.round(n / 1024) }) : "";
}

// The hardware list; the device-key row only when a key storage is given.
function hardwareHtml(hardware, backend, keyStorage) {
  const hw = hardware && typeof hardware === "object" ? hardware : {};
  const vram = gigabytes(hw.vram_mb);
  const gpu = (hw.gpu ? `<bdi class="gpu">${esc(hw.gpu)}</bdi>` : esc(t("hw.notDetected")))
    + (vram ? `<span class="muted">${tx("hw.vram", { size: vram })}</span>` : "")
    + (acceleratedBackend(backend) ? ` <span class="badge badge-good">${icon("bolt")}${tx("hw.accelerated")}</span>` : "");
  const ram = gigabytes(hw.ram_mb);
  let rows = kvRow(tx("hw.gpu"), gpu, "chip")
    + kvRow(tx("hw.cpu"), hw.cpu ? outsideText(hw.cpu) : NO_FIGURE, "layers")
    + kvRow(tx("hw.memory"), ram ? esc(ram) : NO_FIGURE, "device")
    + kvRow(tx("hw.lastBackend"), esc(backendLabel(backend)), "gauge");
  if (keyStorage !== undefined && keyStorage !== null) {
    rows += kvRow(tx("hw.deviceKey"), keyStorage === "tpm"
      ? `<span class="badge badge-good">TPM 2.0</span>`
      : `<span class="badge badge-warn">${tx("hw.keySoftware")}</span>`, "key");
  }
  return `<dl class="hw-list">${rows}</dl>`;
}

// A computer whose key is kept in software is capped below the top tiers;
// the server's trust ceiling, once given, decides.
function isCapped(snap) {
  if (!snap || isError(snap)) return false;
  if (snap.trust_ceiling !== undefined && snap.trust_ceiling !== null) return snap.trust_ceiling === "capped";
  return snap.key_storage !== "tpm";
}

// The speed of a measurement, or "" when it has none.
function measuredText(measurement) {
  const r = measurement && typeof measurement === "object" ? num(measurement.per_second) : null;
  if (r === null || r <= 0) return "";
  const rate = r >= 100 ? Math.round(r) : r >= 10 ? Math.round(r * 10) / 10 : Math.round(r * 100) / 100;
  return t(measurement.unit === "audio_second" ? "perf.realtime" : "perf.tokensPerSecond", { rate });
}

function deviceStateText(device) {
  if (!device) return "";
  return t("device.state", {
    connection: device.connection === "online" ? "online" : "offline",
    activity: ["idle", "working", "paused"].includes(device.activity) ? device.activity : "none",
    pausedBy: device.paused_by === "user" || device.paused_by === "mardo" ? device.paused_by : "none",
  });
}

// The card's head: the name from the account server and its state; before
// the server's view arrives a pending line, after a failure the failure.
function deviceHeadHtml(device, failed) {
  const name = device && typeof device.name === "string" && device.name !== "" ? device.name : t("device.thisComputer");
  const state = device
    ? `<span class="status-dot${device.connection === "online" ? " online" : ""}" aria-hidden="true"></span><span>${esc(deviceStateText(device))}</span>`
    : `<span>${tx(failed ? "device.relUnavailable" : "device.headPending")}</span>`;
  return `<div class="device-head"><span class="device-tile">${icon("device")}</span>`
    + `<div class="device-head-text"><h2 class="device-name">${outsideText(name)}</h2><p class="row small muted device-state">${state}</p></div></div>`;
}

function deviceCardHtml(snap, device, failed) {
  const st = snap.status || {};
  const id = deviceIdOf(snap);
  const more = kvRow(tx("device.id"), id !== null ? `<span class="mono">${esc(id)}</span>` : tx("device.notRegistered"))
    + kvRow(tx("hw.deviceKey"), tx(snap.key_storage === "tpm" ? "device.keyTpm" : "device.keySoftware"))
    + kvRow(tx("device.trustCeiling"), snap.trust_ceiling ? esc(snap.trust_ceiling) : NO_FIGURE)
    + kvRow(tx("device.sandbox"), st.sandbox ? esc(st.sandbox) : tx("device.notUsedYet"))
    + kvRow(tx("device.agentVersion"), snap.version ? esc(snap.version) : NO_FIGURE);
  return `<section class="card" aria-label="${tx("device.cardLabel")}">${deviceHeadHtml(device, failed)}`
    + hardwareHtml(snap.hardware, st.backend, snap.key_storage)
    + (isCapped(snap) ? noteHtml("warn", "alert", tx("device.capped")) : "")
    + `<details id="dev-more"><summary>${tx("device.technical")}</summary><dl class="hw-list">${more}</dl></details>`
    + `<p class="fine">${tx("device.sandboxFine")}</p></section>`;
}

function labelOf(value, list, prefix) {
  return typeof value === "string" && list.includes(value) ? tx(`${prefix}.${value}`) : NO_FIGURE;
}

// What the agent measured here, then the server's own view of the device.
function perfHtml(list, device, loading) {
  const entries = (Array.isArray(list) ? list : []).filter((e) => e && measuredText(e.measured) !== "");
  let out;
  if (entries.length === 0) {
    out = `<p class="muted">${tx("perf.empty")}</p>`;
  } else {
    out = `<ul class="perf-list">${entries.map((e) => {
      const backend = e.measured.backend ? backendLabel(e.measured.backend) : NO_FIGURE;
      const date = typeof e.finished_ms === "number" ? dateText(e.finished_ms) : NO_FIGURE;
      return `<li class="perf-entry"><p class="speed">${esc(measuredText(e.measured))}</p>`
        + `<p class="muted small">${tx("perf.detail", { model: e.model_id ? isolated(e.model_id) : NO_FIGURE, backend, date })}</p>`
        + (e.received === true ? `<span class="badge badge-good">${tx("perf.received")}</span>` : `<span class="badge badge-info">${tx("perf.sent")}</span>`)
        + "</li>";
    }).join("")}</ul>`;
    if (entries.some((e) => e.measured.unit !== "audio_second")) out += `<p class="muted small">${tx("perf.tokenHint")}</p>`;
  }
  out += '<div class="sub-block">';
  if (device) {
    const benchDate = typeof device.benchmark_date === "string" && device.benchmark_date !== ""
      ? esc(dateText(device.benchmark_date)) : tx("perf.noServerBenchmark");
    out += `<dl class="hw-list">${kvRow(tx("perf.statusLabel"), labelOf(device.status, SERVER_STATUSES, "perf.status"))}`
      + kvRow(tx("perf.tierLabel"), labelOf(device.tier, SERVER_TIERS, "perf.tier"))
      + kvRow(tx("perf.serverBenchmark"), benchDate) + "</dl>";
  } else {
    out += loading ? loadingLine(t("common.loading")) : `<p class="muted">${tx("device.relUnavailable")}</p>`;
  }
  return out + `</div><p class="fine">${tx("perf.note")}</p>`;
}

// How far a running benchmark is, from its start and planned duration.
function benchPercent(benchmark, now) {
  if (!benchmark || typeof benchmark !== "object") return 0;
  const started = num(benchmark.started_ms);
  const duration = num(benchmark.duration_s);
  const pct = Math.round(((now - started) / 1000 / Math.max(1, duration || 1)) * 100);
  return started === null || !Number.isFinite(pct) ? 0 : Math.min(100, Math.max(0, pct));
}

// The benchmark block: its progress or outcome, and the run-now button that
// tells the setting (aria-pressed) and switches it.
function benchHtml(benchmark, now, benchNow) {
  const b = benchmark && typeof benchmark === "object" ? benchmark : null;
  const speed = b ? measuredText(b.measured) : "";
  let out;
  if (!b) {
    out = `<p class="muted">${tx("bench.waiting")}</p>`;
  } else if (b.state === "running") {
    const pct = benchPercent(b, now);
    out = `<div class="bar" role="progressbar" aria-label="${tx("bench.progressLabel")}" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}"><span data-w="${pct}"></span></div>`
      + `<p class="small">${tx("bench.progress", { ratio: pct / 100, rounds: num(b.segments) })}</p>`
      + (speed ? `<p class="small">${tx("perf.soFar", { speed })}</p>` : "");
  } else if (b.state === "sent" || b.state === "received") {
    out = noteHtml("good", "check", tx("bench.finished"))
      + (speed ? `<p class="speed">${esc(speed)}</p><p class="muted small">${tx("perf.measuredHere")}</p>` : "");
  } else {
    out = noteHtml("warn", "alert", tx("bench.stopped"));
  }
  const on = benchNow === true;
  const button = on
    ? `<button type="button" id="bench-now" class="btn" aria-pressed="true">${icon("clock")}<span>${tx("bench.runAtIdle")}</span></button>`
    : `<button type="button" id="bench-now" class="btn btn-primary" aria-pressed="false">${icon("play")}<span>${tx("bench.runNow")}</span></button>`;
  return `${out}<p class="fine">${tx("bench.about")}</p><div class="row">${button}</div>`;
}

async function toggleBenchNow(button) {
  await core("benchmark.now", { enabled: button.getAttribute("aria-pressed") !== "true" });
  await refresh();
}

// The server's reliability tier as it is: the page never computes, infers
// or stores a tier of its own. Hints the page does not know are left out.
function reliabilityHtml(reliability) {
  const r = reliability && typeof reliability === "object" ? reliability : null;
  if (!r || typeof r.tier !== "string" || !has(RELIABILITY_TIERS, r.tier)) return `<p class="muted">${tx("reliability.empty")}</p>`;
  const benefits = r.benefits && typeof r.benefits === "object" ? r.benefits : {};
  const priority = PRIORITIES.includes(benefits.queue_priority) ? benefits.queue_priority : "standard";
  const pct = typeof benefits.bonus_pct === "number" && benefits.bonus_pct > 0 ? benefits.bonus_pct : null;
  const hints = [];
  for (const code of Array.isArray(r.improve) ? r.improve : []) {
    if (typeof code === "string" && has(IMPROVE_HINTS, code) && !hints.includes(code)) hints.push(code);
  }
  const since = typeof r.since_day === "string" && r.since_day !== ""
    ? `<span class="muted small">${tx("reliability.since", { date: dateText(r.since_day) })}</span>` : "";
  return `<div class="row"><span class="tier" data-tier="${esc(r.tier)}">${icon("shieldCheck")}${tx(`reliability.tier.${RELIABILITY_TIERS[r.tier]}`)}</span>${since}</div>`
    + `<dl class="hw-list">${kvRow(tx("reliability.queue"), tx(`reliability.priority.${priority}`))}`
    + kvRow(tx("reliability.bonusLabel"), pct === null ? tx("reliability.noBonus") : tx("reliability.bonus", { pct: I18N.fmt.number(pct) })) + "</dl>"
    + (hints.length
      ? `<div class="sub-block"><h3>${tx("reliability.howToImprove")}</h3><ul class="hint-list">${hints.map((h) => `<li>${tx(`reliability.hint.${IMPROVE_HINTS[h]}`)}</li>`).join("")}</ul></div>`
      : `<p class="muted">${tx("reliability.nothingToImprove")}</p>`)
    + `<p class="fine">${tx("reliability.about")}</p>`;
}

// Minutes of the day as HH:MM.
function clockText(minutes) {
  if (typeof minutes !== "number" || !Number.isInteger(minutes) || minutes < 0) return NO_FIGURE;
  return `${String(Math.floor(minutes / 60)).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}`;
}

// The days of a schedule window's mask (bit 0 Monday … bit 6 Sunday).
function daysText(bits) {
  if (typeof bits !== "number" || !Number.isInteger(bits) || bits < 0) return NO_FIGURE;
  const mask = bits & 127;
  if (mask === 127) return t("schedule.everyDay");
  if (mask === 31) return t("schedule.weekdays");
  if (mask === 96) return t("schedule.weekends");
  if (mask === 0) return t("schedule.noDays");
  const names = [];
  for (let day = 0; day < 7; day++) if (mask & (1 << day)) names.push(I18N.fmt.weekday(day));
  return I18N.fmt.list(names);
}

function scheduleSummary(schedule) {
  const windows = Array.isArray(schedule) ? schedule : [];
  if (windows.length === 0) return `<p class="muted">${tx("device.noWindows")}</p>`;
  return `<ul class="schedule-lines">${windows.map((w) => {
    const win = w && typeof w === "object" ? w : {};
    return `<li class="schedule-line">${icon("clock")}<span>${tx("schedule.window",
      { days: daysText(win.days), start: clockText(win.start_min), end: clockText(win.end_min) })}</span></li>`;
  }).join("")}</ul>`;
}

function renderDevice() {
  const snap = S.snap;
  const loaded = S.device && has(S.device, "ok");
  const device = loaded ? (S.device.ok && typeof S.device.ok === "object" ? S.device.ok : {}) : null;
  const failed = !!S.device && has(S.device, "err");
  const st = snap.status || {};
  const settings = snap.settings && typeof snap.settings === "object" ? snap.settings : {};
  const reliability = device ? reliabilityHtml(device.reliability)
    : failed ? `<p class="muted">${tx("device.relUnavailable")}</p>` : loadingLine(t("common.loading"));
  const mode = has(MODE_LABELS, settings.mode) ? t(MODE_LABELS[settings.mode]) : NO_FIGURE;
  const cap = num(settings.daily_cap_hours);
  return pageHead("device.title", "device.lede")
    + deviceCardHtml(snap, device, failed)
    + `<section class="card">${cardHead("gauge", "perf.title", tx("perf.sub"))}${perfHtml(snap.performance, device, !S.device)}</section>`
    + `<div class="grid-2"><section class="card">${cardHead("bolt", "bench.title")}${benchHtml(st.benchmark, Date.now(), settings.benchmark_now)}</section>`
    + `<section class="card">${cardHead("shieldCheck", "reliability.title")}${reliability}</section></div>`
    + limitsFormHtml(snap)  // the limits card is the settings form of this view
    + `<section class="card">${cardHead("calendar", "schedule.title", tx("device.scheduleSub", { mode }))}${scheduleSummary(settings.schedule)}`
    + `<div class="row"><button type="button" class="btn" data-view="settings">${icon("settings")}<span>${tx("device.changeSchedule")}</span></button>`
    + `<span class="muted">${cap !== null && cap !== 0 ? tx("device.dailyLimit", { hours: cap }) : tx("device.noDailyLimit")}</span></div></section>`
    + `<section class="card">${cardHead("user", "device.account.title")}`
    + (device ? `<p>${esc(deviceStateText(device))}</p>` : "")
    + `<div class="row"><button type="button" class="btn" data-control="pause">${icon("pause")}<span>${tx("device.account.pause")}</span></button>`
    + `<button type="button" class="btn" data-control="resume">${icon("play")}<span>${tx("common.resume")}</span></button>`
    + `<button type="button" class="btn btn-quiet" data-link="devices">${icon("external")}<span>${tx("device.account.manage")}</span></button></div>`
    + `<p class="fine">${tx("device.account.fine")}</p></section>`;
}

function loadingHtml() {
  return `<section class="loading" aria-busy="true" aria-label="${tx("common.loading")}">
<div class="skel skel-hero"></div>
<div class="grid-2"><div class="skel skel-card"></div><div class="skel skel-card"></div></div>
</section>
<p class="row loading-line"><span class="spinner" aria-hidden="true"></span><span>${tx("loading.starting")}</span></p>`;
}

function agentDownHtml(error) {
  return `<section class="state-page" aria-labelledby="down-title">
<div class="state-icon" data-tone="danger">${icon("power")}</div>
<h1 id="down-title">${tx("agentDown.title")}</h1>
<p class="lede">${tx("agentDown.lede")}</p>
<p class="mono state-error">${outsideText(error)}</p>
<button type="button" id="start-core" class="btn btn-primary btn-lg">${icon("play")}<span>${tx("agentDown.start")}</span></button>
</section>`;
}

function render(options) {
  const opts = options || {};
  if (!S.booted) return;
  const pilot = $("pilot");
  const snap = shownSnap();
  const pm = pilotHtml(snap);
  if (pm !== S.lastPilot) {
    pilot.innerHTML = pm;
    S.lastPilot = pm;
  }
  pilot.hidden = pm === "";
  const app = $("app");
  const tabs = $("tabs");
  if (S.onboardStep) {
    app.classList.add("is-onboarding");
    tabs.hidden = true;
    paint(renderOnboarding(), opts);
    return;
  }
  app.classList.remove("is-onboarding");
  tabs.hidden = false;
  const hero = heroState(snap, Date.now());
  const side = $("side-status");
  side.dataset.tone = hero.tone;
  side.querySelector(".side-text").textContent = hero.title;
  let markup;
  if (!snap) markup = loadingHtml();
  else if (isError(snap)) markup = agentDownHtml(snap.error);
  else markup = (has(SCREENS, S.view) ? SCREENS[S.view] : SCREENS.home)();
  paint(markup, opts);
}

function isField(el) {
  return el && (el.tagName === "INPUT" || el.tagName === "SELECT" || el.tagName === "TEXTAREA");
}

// Japanese and Chinese lines may break between any two characters, so a
// label or value of the label lists that wraps could leave its last
// character alone on a line (text-wrap: pretty still left some in WebKit).
// The last text of such a cell, when it ends in a character of these
// scripts right after another character, becomes a span whose last two
// characters are a span of their own that does not wrap. A character here
// is what a person sees as one (a grapheme: an emoji sequence, a flag, a
// letter and its combining accent), so a name from outside ending in
// "👩‍💻图" is never cut inside its emoji. The text stays one element, so
// that a flex container around it (a badge) still holds one item and puts
// no gap inside it.
const LIST_CELLS = ":is(.hw-row, .about-row) > :is(dt, dd)";
const UNSPACED_CHARACTER = /^[\p{scx=Han}\p{scx=Hiragana}\p{scx=Katakana}]/u;
const GRAPHEMES = new Intl.Segmenter(undefined, { granularity: "grapheme" });

function keepLastTwo(cell) {
  let last = null;
  const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.data.trim() !== "") last = n;
  if (!last) return;
  const text = last.data.trimEnd();
  const [end, before] = [...GRAPHEMES.segment(text)].slice(-2).reverse();
  if (!before || !UNSPACED_CHARACTER.test(end.segment) || /^\s/u.test(before.segment)) return;
  const pair = document.createElement("span");
  pair.className = "last-two";
  pair.textContent = last.data.slice(before.index);
  const whole = document.createElement("span");
  whole.append(text.slice(0, before.index), pair);
  last.replaceWith(whole);
}

// A focused control is found again in new markup by its id, or else by its
// tag and data attributes under the nearest element with an id and its rank
// among the elements alike there (a theme button, a link, a disclosure's
// summary). A control of a schedule row is found again by the window that
// its row shows, never by the row's number: when another client removes an
// earlier window, the focus stays with this one and does not pass to the
// window that moved up into its row. When it is gone, the focus goes to the
// nearest element around it that takes the focus by script (the schedule
// list, else the main region), never to the page's body.
function controlKey(el) {
  const row = el.closest(".window-row");
  if (row) {
    const data = [...el.attributes].filter((a) => a.name === "data-day").map((a) => `${a.name}=${a.value}`);
    return [el.localName, el.className, `window ${shownWindow(row)}`, ...data].join("\n");
  }
  const data = [...el.attributes].filter((a) => a.name.startsWith("data-")).map((a) => `${a.name}=${a.value}`);
  const scope = el.id ? "" : el.parentElement.closest("[id]").id;
  return [el.localName, el.id, scope, ...data].join("\n");
}

// The window a schedule row shows, as it shows it: the days ticked and the
// two times (what the person sees, also an edit not yet saved).
function shownWindow(row) {
  const days = [...row.querySelectorAll("input[data-day]")].filter((box) => box.checked).map((box) => box.dataset.day);
  return [days.join(","), row.querySelector(".win-start").value, row.querySelector(".win-end").value].join(" ");
}

function focusSpot(el, main) {
  const key = controlKey(el);
  const alike = (root) => [...root.getElementsByTagName(el.localName)].filter((x) => controlKey(x) === key);
  return { alike, nth: alike(main).indexOf(el), place: el.parentElement.closest("[tabindex][id]").id };
}

function focusAgain(spot, main) {
  const place = $(spot.place);
  const el = spot.alike(main)[spot.nth] || (place && main.contains(place) ? place : main);
  el.focus({ preventScroll: true });
}

function paint(markup, options) {
  const force = !!(options && options.force);
  const enter = !!(options && options.enter);
  const main = $("main");
  const active = document.activeElement;
  if (!force) {
    if (markup === S.lastMarkup) return;
    // a form being edited is never redrawn under the person's hands
    if (isField(active) && main.contains(active)) return;
  }
  const kept = new Map();
  const open = [];
  let spot = null;
  if (!enter) {
    for (const el of main.querySelectorAll("input[data-keep]")) if (el.id) kept.set(el.id, el.value);
    for (const el of main.querySelectorAll("details[open]")) if (el.id) open.push(el.id);
    if (active && active !== main && main.contains(active)) spot = focusSpot(active, main);
  }
  main.innerHTML = markup;
  S.lastMarkup = markup;
  for (const [id, value] of kept) {
    const el = $(id);
    if (el && main.contains(el) && el.tagName === "INPUT") el.value = value;
  }
  for (const id of open) {
    const el = $(id);
    if (el && main.contains(el) && el.tagName === "DETAILS") el.open = true;
  }
  for (const el of main.querySelectorAll("[data-w]")) el.style.width = clampPct(el.dataset.w) + "%";
  for (const el of main.querySelectorAll(LIST_CELLS)) keepLastTwo(el);
  gateDisclosure();
  if (spot) focusAgain(spot, main);
  if (enter) {
    main.classList.remove("enter");
    void main.offsetWidth;  // restart the entrance animation
    main.classList.add("enter");
  }
}

// ---------------------------------------------------------------------------
// Setup navigation (the setup screens add their own steps' work)

function goStep(step) {
  if (step === "" || step === null || step === undefined) {
    finishSetup();
    return;
  }
  S.onboardStep = normStep(step);
  setupUi.signinError = null;
  store.set("brelo.step", S.onboardStep);
  if (S.onboardStep === "consent" || S.onboardStep === "device") once("consent", loadConsent);
  render({ force: true, enter: true });
  $("main").focus({ preventScroll: true });
}

// Setup opened again from Home or Settings (sign in after a sign-out); the
// finished flag stays.
function openSetup(step) {
  goStep(step || "welcome");
}

function finishSetup() {
  // Start at sign-in applies as the summary shows it unless the person has
  // already decided it.
  const autostart = $("autostart");
  if (autostart && bridge && store.get("brelo.autostart_decided", false) !== true) {
    // setAutostart reports its own failure; Home opens either way
    Promise.resolve(setAutostart(autostart.checked)).catch(() => {});
  }
  S.onboardStep = null;
  store.set("brelo.onboarded", true);
  setView("home");
}

// ---------------------------------------------------------------------------
// Events

async function startCore() {
  await ensureCore();
  await refresh();
}

// Pause or resume this device on the account server; the server's view of
// the device changes with it, so it is fetched again.
async function deviceControl(action) {
  await core("device.control", { action });
  const text = t(action === "pause" ? "toast.pausedServer" : "toast.resumed");
  announce(text);
  toast(text);
  S.device = null;
  if (S.view === "device") once("device", loadDevice);
  await refresh();
}

// Buttons by id. The screens add theirs.
const ACTIONS = {
  "start-core": startCore,
  ...HOME_ACTIONS,
  ...SETTINGS_ACTIONS,
  "bench-now": toggleBenchNow,
  ...SETUP_ACTIONS,
};

// Buttons by data attribute, tested in this order.
const DATA_ACTIONS = [
  ["data-go", (b) => goStep(b.getAttribute("data-go"))],
  ["data-go-onboard", (b) => openSetup(b.getAttribute("data-go-onboard"))],
  ["data-view", (b) => setView(b.getAttribute("data-view"))],
  ["data-theme-set", (b) => setTheme(b.getAttribute("data-theme-set"))],
  ["data-link", (b) => invoke("open_link", { kind: b.getAttribute("data-link") })],
  ["data-control", (b) => deviceControl(b.getAttribute("data-control"))],
  ["data-replace", (b) => startEnroll(b.getAttribute("data-replace") || null)],
  ["data-remove", (b) => removeWindow(b.closest(".window-row"))],
];


async function dispatch(button) {
  for (const [attr, action] of DATA_ACTIONS) {
    if (button.hasAttribute(attr)) return action(button);
  }
  if (button.id && has(ACTIONS, button.id)) return ACTIONS[button.id](button);
  return undefined;
}

function onClick(event) {
  const button = event.target instanceof Element ? event.target.closest("button") : null;
  if (!button || button.closest("#tabs") || button.id === "theme-toggle") return;
  Promise.resolve()
    .then(() => dispatch(button))
    .catch((e) => {
      const text = errorText(e);
      announce(text);
      toast(text, "danger");
    });
}

function onNavClick(event) {
  const button = event.target instanceof Element ? event.target.closest("button[data-view]") : null;
  if (button) setView(button.dataset.view);
}

function announce(text) {
  const live = $("live");
  live.textContent = "";
  // written a moment later so that a repeated text is read again
  setTimeout(() => { live.textContent = text; }, 30);
}

function toast(text, tone) {
  const el = $("toast");
  const kind = tone || "ok";
  // a text of the agent's keeps its own direction in a right-to-left page
  el.innerHTML = outsideText(text);
  el.dataset.tone = kind;
  el.classList.add("show");
  clearTimeout(S.toastTimer);
  S.toastTimer = setTimeout(() => el.classList.remove("show"), kind === "danger" ? TOAST_DANGER_MS : TOAST_MS);
}

// ---------------------------------------------------------------------------
// Theme

function setTheme(mode) {
  const root = document.documentElement;
  const fixed = mode === "light" || mode === "dark";
  if (fixed) root.dataset.theme = mode;
  else delete root.dataset.theme;
  store.set("brelo.theme", fixed ? mode : null);
  announce(t(mode === "light" ? "settings.theme.announceLight"
    : mode === "dark" ? "settings.theme.announceDark" : "settings.theme.announceSystem"));
  render({ force: true });
}

function toggleTheme() {
  const current = document.documentElement.dataset.theme;
  let next;
  if (current === "light" || current === "dark") next = current === "dark" ? "light" : "dark";
  else next = window.matchMedia("(prefers-color-scheme: dark)").matches ? "light" : "dark";
  setTheme(next);
}

// ---------------------------------------------------------------------------
// Browser preview: invented sample data so that the screens can be reviewed
// in a plain browser. Never used inside quor-app (see PREVIEW).

const DEMO_STATES = ["earning", "idle", "paused", "offline", "signedout", "down", "mardo", "update"];
const DEMO_SIGNIN = ["idle", "pending", "consent_required", "choose_replace", "blocked", "enrolling", "done"];
const DEMO_BENCH = ["running", "sent", "none"];

function fragmentOptions() {
  const params = new URLSearchParams(location.hash.replace(/^#/, ""));
  const out = {};
  for (const [k, v] of params) out[k] = v;
  return out;
}

const demo = PREVIEW ? makeDemo(fragmentOptions()) : null;

function makeDemo(opts) {
  const pick = (value, list, fallback) => (list.includes(value) ? value : fallback);
  const state = pick(opts.state, DEMO_STATES, "earning");
  const signinState = pick(opts.signin, DEMO_SIGNIN, "done");
  const bench = pick(opts.bench, DEMO_BENCH, "none");
  const consent = opts.consent === "refused" ? "refused" : opts.consent === "none" ? null : "accepted";
  const now = Date.now();
  return {
    state,
    up: state !== "down",
    autostart: true,
    pilot: opts.pilot === "1",
    name: opts.name || "Studio desktop",
    signin: signinState,
    bench,
    consent,
    settings: {
      mode: "idle_only", idle_minutes: 10, temp_cap_c: 80, power_pct: 100, never_on_battery: false,
      pause_in_fullscreen: true, schedule: [], daily_cap_hours: null, paused_until_ms: state === "paused" ? now + 3600000 : null,
      benchmark_now: true,
    },
    started: now,
  };
}

function demoSignin(d) {
  switch (d.signin) {
    case "pending": return { state: "pending", user_code: "WDJB-MJHT", verification_uri: "https://example.com/device",
      verification_uri_complete: "https://example.com/device?code=WDJB-MJHT", expires_at_ms: Date.now() + 600000 };
    case "choose_replace": return { state: "choose_replace", candidates: [
      { device_id: "dev_7Qk2", name: "Old workstation", last_seen_day: "2026-10-02" },
      { device_id: "dev_9Xa1", name: null, last_seen_day: null }] };
    case "blocked": return { state: "blocked", code: "device_limit", message: "This account has reached its device limit." };
    default: return { state: d.signin };
  }
}

function demoSnapshot(d) {
  const signedOut = d.state === "signedout";
  const connection = { offline: "offline", signedout: "not_signed_in", update: "update_required" }[d.state] || "connected";
  const decision = d.state === "idle" ? { state: "run" }
    : d.state === "earning" ? { state: "run" }
      : d.state === "paused" ? { state: "pause", reason: "paused_by_user" }
        : { state: "pause", reason: "user_active" };
  const running = d.bench === "running";
  const benchmark = d.bench === "none" ? null : {
    benchmark_id: "bm_1", state: d.bench, started_ms: d.started - 460000, duration_s: 1200, segments: 4,
    model_id: "speech-base", measured: running ? null : { unit: "audio_second", per_second: 41.7, runs: 3, backend: "cpu" },
  };
  return {
    version: "0.2.1",
    build: { dev_build: true, info: "BRELO-BUILD-INFO dev-trust=yes channel=dev" },
    status: {
      connection,
      decision,
      job: d.state === "earning" && !running ? { model_id: "speech-base", since_ms: d.started - 42000 } : null,
      jobs_completed: 17,
      jobs_abandoned: 1,
      benchmark,
      sandbox: "namespaces",
      last_error: d.state === "offline" ? "connection refused" : null,
      reconnect_in_s: d.state === "offline" ? 12 : null,
      reconnect_attempts: d.state === "offline" ? 3 : 0,
      backend: "cpu",
      notices: { paused_by: d.state === "mardo" ? "mardo" : null, recovery_in_progress: false, reverify_required: false },
      clock_offset_s: null,
    },
    signed_in: !signedOut,
    device_id: !signedOut && d.signin === "done" ? "dev_3fK8" : null,
    trust_ceiling: null,
    key_storage: "software_dev",
    settings: JSON.parse(JSON.stringify(d.settings)),
    worked_today_s: 3900,
    performance: [{ model_id: "speech-base", benchmark_id: "bm_0", measured: { unit: "audio_second", per_second: 38.2, runs: 3, backend: "cpu" },
      finished_ms: d.started - 86400000, received: true }],
    signin: demoSignin(d),
    hw_consent: d.consent,
    links: Object.fromEntries(["wallet", "dashboard", "devices", "recover", "verify", "earn", "trust", "contributor_agreement", "acceptable_use"]
      .map((k) => [k, `https://example.com/${k}`])),
    hardware: { os: "linux", arch: "x86_64", cpu: "AMD Ryzen 7 5800X", ram_mb: 32768, gpu: null, vram_mb: null },
    ...(d.pilot ? { pilot: true } : {}),
  };
}

function demoCore(d, method, params) {
  if (!d.up) return Promise.reject("The Brelo Compute agent is not running");
  switch (method) {
    case "status": return Promise.resolve(demoSnapshot(d));
    case "settings.set":
      d.settings = Object.assign({}, d.settings, params || {});
      return Promise.resolve(JSON.parse(JSON.stringify(d.settings)));
    case "pause":
      d.settings.paused_until_ms = Date.now() + 60000 * ((params && params.minutes) || 60);
      return Promise.resolve(null);
    case "resume":
      d.settings.paused_until_ms = null;
      return Promise.resolve(null);
    case "benchmark.now":
      d.settings.benchmark_now = !!(params && params.enabled);
      return Promise.resolve(null);
    case "hw_consent.get":
      return Promise.resolve({ version: 1, text: "This computer sends its hardware identifiers to Brelo Compute once, when it is registered.\n\nThey are used only to recognise this computer.",
        text_sha256: "9f2c5e0c4b8a7d3e1f6a2b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e", answer: d.consent });
    case "estimate":
      return Promise.resolve({ low_usd: "9.000000000", high_usd: "24.000000000", period: "month",
        base: { low_usd: "3.500000000", high_usd: "9.000000000" }, multiplier: 3.0, multiplier_end: "2027-03-01T00:00:00Z",
        assumptions: { utilization: 0.35, hours_per_day: 14.0, electricity_usd_per_kwh: 0.15, avg_watts: 180.0, electricity_cost_usd: "4.100000000" },
        rate_card_version: 1, display: { range: "$9.00 – $24.00", base_range: "$3.50 – $9.00", electricity_cost: "$4.10" } });
    case "earnings":
      return Promise.resolve({ as_of: "2026-12-14", this_week_verified_usd: "3.140000000",
        totals: { pending: "2.310000000", in_escrow: "6.870000000", in_review: "0.120000000", releasable: "1.250000000", sent: "4.800000000", clawed_back: "0.000000000" },
        probation: { active: true, escrow_days: 21, ends_on: "2026-12-24" }, alerts: [] });
    case "wallets":
      return Promise.resolve({ data: [{ chain: "base", address: "0x4f3a9c21d7e8b6a5c4d3e2f1a0b9c8d7e6f5a4b3", status: "active" }] });
    case "device":
      return Promise.resolve({ device_id: "dev_3fK8", name: d.name, os: "linux", arch: "x86_64", status: "active", tier: "established",
        benchmark_date: "2026-11-12", last_seen_day: "2026-12-14", connection: "online", activity: "working", paused_by: null,
        reliability: { tier: "stable", since_day: "2026-11-12", benefits: { queue_priority: "higher", bonus_pct: 5.0 }, improve: ["keep_regular_hours"] } });
    case "signin.start": d.signin = "pending"; return Promise.resolve(null);
    case "signin.reset": d.signin = "idle"; return Promise.resolve(null);
    case "signout": d.signin = "idle"; d.state = "signedout"; return Promise.resolve(null);
    case "enroll": d.signin = "done"; return Promise.resolve(null);
    case "enroll.cancel": d.signin = "idle"; return Promise.resolve(null);
    case "hw_consent.set": d.consent = params && params.accept ? "accepted" : "refused"; return Promise.resolve(null);
    case "reconnect": case "device.control": case "identity.repair": return Promise.resolve(null);
    case "recovery.prove": return Promise.resolve({ message: "Done. The recovery waits 72 hours, and payouts stay frozen for 7 days after it completes. If this wasn't you, cancel it on the web.", sent: true });
    default: return Promise.reject(`This request is not allowed: ${method}`);
  }
}

function demoInvoke(command, args) {
  const d = demo;
  switch (command) {
    case "core": return demoCore(d, args.method, args.params);
    case "ensure_core": d.up = true; return Promise.resolve(null);
    case "open_link": return Promise.resolve(null);
    case "check_update": return Promise.resolve({ available: false });
    case "install_update": return Promise.resolve(null);
    case "build_info": return Promise.resolve({ channel: "dev", dev_build: true });
    case "set_locale": return Promise.resolve(I18N.resolve(args.locale));
    case "i18n_messages":
      return fetch(`locales/${I18N.resolve(args.locale)}.json`).then((r) => {
        if (!r.ok) throw new Error(`locales: ${r.status}`);
        return r.text();
      });
    case "autostart_get": return Promise.resolve(d.autostart);
    case "autostart_set": d.autostart = !!args.enabled; return Promise.resolve(d.autostart);
    default: return Promise.reject(`Unknown command: ${command}`);
  }
}

// ---------------------------------------------------------------------------
// Boot and the status poll

function tick() {
  if (!S.english && !S.localeRetry) {
    S.localeRetry = true;
    applyLocale(savedLocale() || systemLocale())
      .then(() => { if (S.english) render({ force: true }); })
      .finally(() => { S.localeRetry = false; });
  }
  if (S.statusInFlight < MAX_STATUS_IN_FLIGHT) refresh();
  // a consent view that failed to load is asked for again while setup needs it
  if ((S.onboardStep === "consent" || S.onboardStep === "device") && has(S.consent, "error")) once("consent", loadConsent);
  S.tick++;
  if (S.tick % RELOAD_EVERY === 0) loadFor(S.view);
}

function startPoll() {
  if (!S.pollTimer) S.pollTimer = setInterval(tick, POLL_MS);
}

// The badge goes only when quor-app and the agent both say release.
function releaseBuild(info, snap) {
  return !!info && info.dev_build === false && !!snap && !isError(snap)
    && has(snap, "build") && !!snap.build && snap.build.dev_build === false;
}

// The build marker, decided from an agent that answered: once quor-app's
// build_info is known, every successful status answer is looked at until
// one proves a release build (a failed request proves nothing, and the
// agent started later with "Start it" is looked at like the first).
function markBuild() {
  if (!S.devBuild || !S.buildInfo || !releaseBuild(S.buildInfo, S.snap)) return;
  S.devBuild = false;
  const badge = $("dev-badge");
  if (badge) badge.remove();
}

// The skeleton's badge stays out of sight until boot has decided the build
// marker, so that a release build never shows it; from then on it shows
// until removed. A failed start of the agent shows it at once: boot may
// still wait long on a status answer, and an agent that is down proves
// nothing.
function showBuildBadge() {
  const badge = $("dev-badge");
  if (badge) badge.hidden = false;
}

async function boot() {
  const root = document.documentElement;
  const theme = store.get("brelo.theme", null);
  if (theme === "light" || theme === "dark") root.dataset.theme = theme;
  $("theme-toggle").addEventListener("click", toggleTheme);
  $("tabs").addEventListener("click", onNavClick);
  document.addEventListener("click", onClick);
  // the setup disclosure's scrolling, seen before it reaches any element
  document.addEventListener("scroll", onSetupScroll, true);

  S.onboardStep = store.get("brelo.onboarded", false) === true ? null : normStep(store.get("brelo.step", "welcome"));

  let lang = null;
  if (PREVIEW) {
    const f = fragmentOptions();
    if (f.view !== undefined) {
      S.view = normView(f.view);
      S.onboardStep = null;
    }
    if (f.step !== undefined) S.onboardStep = normStep(f.step);
    if (f.theme === "light" || f.theme === "dark") root.dataset.theme = f.theme;
    if (f.lang !== undefined) lang = I18N.match(f.lang);
  }

  S.localeRetry = true;
  await applyLocale(lang || savedLocale() || systemLocale());
  S.localeRetry = false;

  // boot's steps are marks on the page's timeline (bench/window_startup.py)
  performance.mark("brelo-messages");
  S.booted = true;
  // The window's start of the agent counts from before the first paint, so
  // that no failed status request shows a stopped agent while it runs.
  const started = PREVIEW ? null : ensureCore();
  setView(S.view);
  performance.mark("brelo-first-view");
  // The poll runs from here, even while the steps below still wait on an
  // agent that does not answer.
  startPoll();

  if (started) {
    try {
      await started;
    } catch (_) {
      // the status request shows the failure
    }
  }
  performance.mark("brelo-agent-started");
  const answered = nextStatus();
  refresh();
  await answered;
  if (S.onboardStep === "consent" || S.onboardStep === "device") once("consent", loadConsent);
  loadFor(S.view);
  try {
    S.buildInfo = await invoke("build_info");
    markBuild();
  } catch (_) {
    // the badge stays
  }
  showBuildBadge();
  render({ force: true });
  performance.mark("brelo-boot-end");
}

boot();
