"""The page in quor-app's real window under a virtual display, against the
fake agent (tests/app/fixtures/fake_core.py) copied in as quor-core: the
bridge global, agent requests through it, plain-text refusals, the page served
under quor-app's own scheme with its content-security policy, navigation kept
on that scheme, and local storage kept across a restart."""
import json, os, secrets, signal, subprocess, time, unittest

from desktop import Desktop, press_key, wait_for
from gi.repository import Gdk

APP = os.environ["QUOR_APP"]
FAKE_CORE = os.environ["QUOR_FAKE_CORE"]
APP_ID = os.environ["QUOR_APP_ID"]
SHOTS = os.environ["QUOR_SCREENSHOTS"]
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))

SILENT = "The Brelo Compute agent did not answer in time"
SNAPSHOT = {"connection": "connected", "marker": secrets.token_hex(8), "links": {"earn": "https://example.com/earn"}}


def thumb_x(pixbuf):
    """The middle x of a slider's thumb in a picture of the slider: of what
    stands out from the background (the colour seen most) in the rows above
    and below the track, where only the thumb is drawn."""
    width, height, stride, n = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    data = pixbuf.get_pixels()
    px = lambda x, y: tuple(data[y * stride + x * n:y * stride + x * n + 3])
    counts = {}
    for y in range(height):
        for x in range(width):
            counts[px(x, y)] = counts.get(px(x, y), 0) + 1
    bg = max(counts, key=counts.get)
    xs = []
    for y in range(height):
        row = [x for x in range(width) if any(abs(a - b) > 24 for a, b in zip(px(x, y), bg))]
        if 0 < len(row) < width / 4:
            xs += row
    return sum(xs) / len(xs) if xs else None


class Page(unittest.TestCase):
    def setUp(self):
        self.d = Desktop(APP, FAKE_CORE, SHOTS)
        self.addCleanup(self.d.close)
        with open(os.path.join(self.d.app_dir, "scenario.json"), "w") as f:
            json.dump({"status": {"result": SNAPSHOT}}, f)

    def requests(self):
        try:
            with open(os.path.join(self.d.app_dir, "requests.log")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def start(self):
        p = self.d.start()
        self.assertTrue(wait_for(self.d.main_window_viewable), "no visible window")
        # The view shows an empty document until the page's own has loaded.
        loaded = lambda: self.page("return [location.href, document.readyState]")
        self.assertTrue(wait_for(lambda: loaded() == (True, ["brelo://localhost/index.html", "complete"]), 60),
                        p.err_lines)
        return p

    def page(self, body):
        try:
            return self.d.evaluate(body, APP_ID)
        except Exception as e:  # the window or the bus name is not there yet
            return False, str(e)

    def test_page_calls_the_agent_through_the_bridge(self):
        self.start()
        self.assertEqual(self.page("return [typeof brelo, Object.isFrozen(brelo), typeof brelo.invoke, location.href]"),
                         (True, ["object", True, "function", "brelo://localhost/index.html"]))
        # quor-app's own agent start has probed and found the fake; then only the page asks.
        self.assertTrue(wait_for(lambda: any(r["method"] == "status" for r in self.requests())))
        # The page itself reads the status at start and every 1.5 s: once its start
        # is over (the build marker read), stop its poll and let its requests
        # finish, so that from here on the log holds only this test's.
        self.assertTrue(wait_for(lambda: self.page("return S.buildInfo !== null") == (True, True), 60))
        self.assertEqual(self.page("clearInterval(S.pollTimer); return true"), (True, True))
        self.assertTrue(wait_for(lambda: self.page("return S.statusInFlight + S.running.size") == (True, 0)))
        before = len(self.requests())
        self.assertEqual(self.page('return await brelo.invoke("core", {method: "status"})'), (True, SNAPSHOT))
        after = self.requests()
        self.assertEqual(len(after), before + 1)
        self.assertEqual((after[-1]["method"], after[-1]["params"]), ("status", None))
        self.assertEqual(list(after[-1]), ["id", "method", "params", "token"])

        # Refusals reach the page as plain text, and nothing reaches the agent.
        catch = 'try { await brelo.invoke(%s); return "resolved"; } catch (e) { return [typeof e, e]; }'
        cases = [
            ('"core", {method: "Status"}', "This request is not allowed: \u2068Status\u2069"),
            ('"core", {method: "dev.simulate"}', "This request is not allowed: \u2068dev.simulate\u2069"),
            ('"core", {}', 'Command core: the argument "method" is missing'),
            ('"toggle_devtools", {}', "Unknown command: toggle_devtools"),
            ('"open_link", {kind: "home"}', "Unknown link"),
        ]
        for args, text in cases:
            with self.subTest(args):
                self.assertEqual(self.page(catch % args), (True, ["string", text]))
        self.assertEqual(len(self.requests()), before + 1)
        # An answer that finished on a worker thread, in the language just set.
        self.assertEqual(self.page('return await brelo.invoke("set_locale", {locale: "de_DE"})'), (True, "de"))
        self.assertEqual(self.page(catch % '"core", {method: "Status"}'),
                         (True, ["string", "Diese Anfrage ist nicht erlaubt: \u2068Status\u2069"]))
        self.assertEqual(self.page('return await brelo.invoke("build_info")'),
                         (True, {"channel": "release", "dev_build": False}))
        # A window bundle arrives as one string holding the file's text.
        with open(os.path.join(SOURCE, "app/web/locales/ja.json"), encoding="utf-8") as f:
            self.assertEqual(self.page('return await brelo.invoke("i18n_messages", {locale: "ja-JP"})'), (True, f.read()))

    def test_only_the_top_frame_script_is_answered(self):
        """The message handler is there in every frame; a message that does
        not come through the top frame's brelo.invoke is refused, also one
        from a subframe of the page's own origin."""
        self.start()
        probe = """
            const f = document.createElement("iframe");
            document.body.appendChild(f);
            const sub = f.contentWindow;
            const direct = (w, msg) => w.webkit.messageHandlers.bridge.postMessage(msg).then((r) => r, (e) => String(e));
            const ask = {cmd: "build_info", args: {}};
            // Its document is within reach: the subframe is of the page's own origin.
            const out = [sub.document.defaultView === sub, typeof sub.brelo, await direct(sub, ask),
                         await direct(window, ask), await direct(sub, Object.assign({secret: "0".repeat(32)}, ask)),
                         await brelo.invoke("build_info")];
            f.remove();
            return out;
        """
        refused = {"ok": False, "error": "This page may not call commands"}
        self.assertEqual(self.page(probe),
                         (True, [True, "undefined", refused, refused, refused, {"channel": "release", "dev_build": False}]))

    def test_served_under_the_own_scheme_with_its_policy(self):
        self.start()
        shape = "return [document.title !== undefined, [...document.scripts].map((s) => s.src), " \
                "[...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.href)]"
        ok, index = self.page(shape)
        self.assertTrue(ok, index)
        # The policy arrives as a header (the page has no meta element for it) and is enforced.
        probe = """
            const seen = [];
            const violated = new Promise((resolve) => document.addEventListener("securitypolicyviolation", (e) => {
                seen.push(e.effectiveDirective); resolve();
            }));
            const s = document.createElement("script");
            s.textContent = "window.inlineRan = true;";
            document.head.appendChild(s);
            const d = document.createElement("div");
            d.setAttribute("style", "width: 123px");
            document.body.appendChild(d);
            await Promise.race([violated, new Promise((resolve) => setTimeout(resolve, 10000))]);
            return [!!window.inlineRan, d.style.width === "123px", seen.includes("script-src-elem") || seen.includes("script-src"),
                    document.querySelector("meta[http-equiv]") === null, window.isSecureContext];
        """
        self.assertEqual(self.page(probe), (True, [False, False, True, True, True]))
        # A path that is not a page file is answered with the page itself, bridge included.
        self.page('location.href = "brelo://localhost/settings"; return null')
        self.assertTrue(wait_for(lambda: self.page("return [location.href, document.readyState]")
                                 == (True, ["brelo://localhost/settings", "complete"])))
        self.assertEqual(self.page(shape), (True, index))
        self.assertEqual(self.page("return typeof brelo.invoke"), (True, "function"))
        # Other schemes are not shown in the window.
        for target in ("https://example.com/", "file:///etc/hostname", "data:text/html,x"):
            with self.subTest(target):
                self.page('location.href = %s; return null' % json.dumps(target))
                self.assertFalse(wait_for(lambda: self.page("return location.protocol") != (True, "brelo:"), 3))

    def test_a_slow_agent_start_shows_the_loading_view_and_the_build_of_the_agent_that_answers(self):
        # A release agent: once it answers, the build badge goes.
        scenario = {"status": {"result": {"version": "0.2.1", "build": {"dev_build": False, "info": "release"},
                                          "status": {"connection": "connected"}, "signed_in": True}}}
        with open(os.path.join(self.d.app_dir, "scenario.json"), "w") as f:
            json.dump(scenario, f)
        self.start()
        self.assertTrue(wait_for(lambda: self.page("return S.buildInfo !== null && S.devBuild") == (True, False), 60))
        self.assertEqual(self.page('localStorage.setItem("brelo.onboarded", "true"); return true'), (True, True))
        # The agent crashes, and its next start takes 4 s (inside the 10 s
        # that quor-app's start waits for it).
        agent = int(self.starts()[-1])
        os.kill(agent, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: self.gone(agent)))
        scenario["start_delay_s"] = 4
        with open(os.path.join(self.d.app_dir, "scenario.json"), "w") as f:
            json.dump(scenario, f)
        # The window is reloaded: its boot starts the agent again and waits.
        self.page("window.__before = true; setTimeout(() => location.reload(), 0); return true")
        self.assertTrue(wait_for(lambda: self.page("return [window.__before === undefined, typeof S]") == (True, [True, "object"]), 60))
        seen = []
        probe = "const down = document.querySelector('#main .state-error');" \
                "return [S.booted, document.querySelector('#main [aria-busy=true]') !== null, " \
                "down ? down.textContent : null, document.querySelector('#main .hero') !== null]"

        def home():
            ok, value = self.page(probe)
            if ok:
                seen.append(value)
            return ok and value[3]
        self.assertTrue(wait_for(home, 60, 0.2), seen[-5:])
        self.assertEqual(len(self.starts()), 2)
        # Only a start that failed may show the agent-down page (a loaded
        # machine can take longer than the start waits): with its own text.
        self.assertFalse([s for s in seen if s[2] is not None and s[2] != "The Brelo Compute agent did not start"],
                         "the agent-down page showed while the window started the agent")
        self.assertTrue([s for s in seen if s[0] and s[1]], "the loading view while the agent started")
        self.assertTrue(wait_for(lambda: self.page("return S.buildInfo !== null") == (True, True)))
        self.assertEqual(self.page("return [S.devBuild, document.getElementById('dev-badge')]"), (True, [False, None]))
        # the X display shows a frame once the page has painted it and the
        # main loop has run a moment
        self.page("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true")
        time.sleep(1.5)
        self.d.screenshot("page-after-slow-start.png")

    def test_a_silent_agent_shows_why_and_can_be_started_from_setup_and_the_agent_down_page(self):
        """An agent that takes every status request and never answers (a
        stuck process): quor-app's start and the window's own give up on it
        with the time-out text, which shows where the page says the agent is
        down, with Start it; once the agent answers, Start it from setup
        brings the step back. No second agent is ever started."""
        with open(os.path.join(self.d.app_dir, "scenario.json"), "w") as f:
            json.dump({"status": {"hang": True}}, f)
        self.start()
        self.assertTrue(wait_for(lambda: self.page("return S.booted") == (True, True), 60))
        self.assertEqual(self.page('goStep("signin"); return true'), (True, True))
        seen = []
        note = "const n = document.querySelector('#main .note.warn[role=alert]');" \
               "return n ? [n.querySelector('p').textContent, n.querySelector('#start-core') !== null] : null"

        def noted():
            ok, value = self.page(note)
            if ok:
                seen.append(value)
            return ok and value is not None
        # quor-app's start waits 10 s on the started agent, the window's then
        # 10 s more on its own probe; the page itself waits at most 30 s
        self.assertTrue(wait_for(noted, 120, 0.2), seen[-3:])
        self.assertEqual(seen[-1], [SILENT, True])
        self.assertEqual(self.page("return S.startError"), (True, SILENT))
        # the agent-down page says the same at once, and its Start it ends the same way
        self.assertEqual(self.page('finishSetup(); return document.querySelector("#main .state-error").textContent'),
                         (True, SILENT))
        self.assertEqual(self.page('document.getElementById("start-core").click();'
                                   ' await new Promise((r) => setTimeout(r, 0)); return [S.starting, S.startError]'),
                         (True, [1, None]))
        down = "const e = document.querySelector('#main .state-error');" \
               "return [S.starting, document.querySelector('#main [aria-busy=true]') !== null, e ? e.textContent : null]"
        views = []

        def down_again():
            ok, value = self.page(down)
            if ok:
                views.append(value)
            return ok and value[0] == 0 and value[2] is not None
        self.assertTrue(wait_for(down_again, 120, 0.2), views[-3:])
        self.assertTrue([v for v in views if v[1]], "the loading view while the window started the agent")
        self.assertEqual(views[-1][2], SILENT)
        self.assertEqual(self.page("return S.startError"), (True, SILENT))
        # the agent answers again: Start it from setup finds it and starts
        # nothing (the poll stopped, so that only this click can bring an answer)
        self.assertEqual(self.page('clearInterval(S.pollTimer); goStep("signin");'
                                   ' return document.querySelector("#main .note.warn #start-core") !== null'), (True, True))
        with open(os.path.join(self.d.app_dir, "scenario.json"), "w") as f:
            json.dump({"status": {"result": SNAPSHOT}}, f)
        self.assertEqual(self.page('document.getElementById("start-core").click(); return true'), (True, True))
        self.assertTrue(wait_for(lambda: self.page("return [S.starting, S.startError, document.querySelectorAll("
                                                   "'#main .note.warn').length, document.getElementById('signin-start') !== null]")
                                 == (True, [0, None, 0, True]), 60))
        self.assertEqual(len(self.starts()), 1)

    @staticmethod
    def gone(pid):
        """Whether a process has ended (a zombie counts as ended)."""
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().split(") ")[1].startswith("Z")
        except FileNotFoundError:
            return True

    def starts(self):
        with open(os.path.join(self.d.app_dir, "starts.log")) as f:
            return f.read().split()

    def test_arrow_keys_move_a_slider_thumb_the_way_they_point_in_arabic(self):
        """In a right-to-left page a slider runs from right to left: → moves
        its thumb right (a lower value) and ← left, and each step is saved."""
        settings = {"mode": "idle_only", "idle_minutes": 10, "temp_cap_c": 75, "power_pct": 50, "never_on_battery": False,
                    "pause_in_fullscreen": True, "schedule": [], "daily_cap_hours": None, "paused_until_ms": None,
                    "benchmark_now": False}
        snapshot = {"version": "0.2.1", "build": {"dev_build": False, "info": "release"},
                    "status": {"connection": "connected", "decision": {"state": "pause", "reason": "user_active"},
                               "jobs_completed": 0, "jobs_abandoned": 0, "sandbox": "namespaces",
                               "notices": {"paused_by": None, "recovery_in_progress": False, "reverify_required": False}},
                    "signed_in": True, "device_id": "dev_test_1", "key_storage": "tpm", "settings": settings,
                    "worked_today_s": 0, "performance": [], "signin": {"state": "done"}, "hw_consent": "accepted",
                    "links": {}, "hardware": {"os": "linux", "arch": "x86_64", "cpu": "Test CPU", "ram_mb": 16384}}
        with open(os.path.join(self.d.app_dir, "scenario.json"), "w") as f:
            json.dump({"status": {"result": snapshot}, "settings.set": {"result": settings}}, f)
        self.start()
        self.assertEqual(self.page('localStorage.setItem("brelo.onboarded", "true");'
                                   ' localStorage.setItem("brelo.locale", JSON.stringify("ar")); return true'), (True, True))
        self.page("window.__before = true; setTimeout(() => location.reload(), 0); return true")
        self.assertTrue(wait_for(lambda: self.page("return [window.__before === undefined, document.documentElement.dir,"
                                                   " !!document.querySelector('#tabs [data-view=device]')]")
                                 == (True, [True, "rtl", True]), 60))
        self.page("document.querySelector('#tabs [data-view=device]').click(); return true")
        self.assertTrue(wait_for(lambda: self.page("return !!document.getElementById('temp')") == (True, True), 60))
        # the slider, focused, in the middle of the window; the page draws
        # nothing anew while it has the focus
        ok, rect = self.page("const el = document.getElementById('temp'); el.scrollIntoView({block: 'center'}); el.focus();"
                             " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                             " const b = el.getBoundingClientRect();"
                             " return [document.activeElement === el, getComputedStyle(el).direction, devicePixelRatio,"
                             " Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)]")
        self.assertTrue(ok, rect)
        self.assertEqual(rect[:3], [True, "rtl", 1])
        left, top, width, height = rect[3:]
        win = self.d.main_window()
        info = subprocess.run(["xwininfo", "-id", win[0]], capture_output=True, text=True).stdout
        origin = (int(info.split("Absolute upper-left X:")[1].split()[0]), int(info.split("Absolute upper-left Y:")[1].split()[0]))
        # a focus ring is drawn outside the slider's box; a few pixels in from its ends stay clear of it
        shot = lambda: Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), origin[0] + left + 4, origin[1] + top,
                                                  width - 8, height)
        seen = [None]

        def steady():
            """The thumb's place once two pictures in a row agree on it."""
            x = thumb_x(shot())
            same = x is not None and x == seen[0]
            seen[0] = x
            return same and x
        start = wait_for(steady)
        self.assertTrue(start, "no thumb on the screen")
        sent = lambda: [r["params"]["temp_cap_c"] for r in self.requests() if r["method"] == "settings.set"]
        shown = "return [document.getElementById('temp').value, document.getElementById('temp-out').textContent]"
        for key, before, after, way in (("Right", "75", "74", 1), ("Left", "74", "75", -1)):
            with self.subTest(key):
                press_key(win[0], key)
                self.assertTrue(wait_for(lambda: self.page(shown) != (True, [before, before]), 30))
                self.assertEqual(self.page(shown), (True, [after, after]))
                # the save on the key's change event goes out at once
                self.assertTrue(wait_for(lambda: sent()[-1:] == [int(after)], 30), sent())
                moved = wait_for(lambda: (lambda x: x and abs(x - start) > 2 and x - start)(steady()), 30)
                self.assertTrue(moved and moved * way > 0, "the thumb moved %s px" % moved)
                start += moved
        self.d.screenshot("page-slider-rtl.png")

    def test_local_storage_survives_a_restart(self):
        p = self.start()
        value = secrets.token_hex(8)
        self.assertEqual(self.page('localStorage.setItem("brelo.test", "%s"); return localStorage.getItem("brelo.test")'
                                   % value), (True, value))
        self.assertEqual(self.page("return location.origin"), (True, "brelo://localhost"))
        self.assertTrue(wait_for(lambda: self.d.fake.items))
        self.d.click("Close the Brelo Compute window")
        self.assertEqual(p.wait(60), 0)
        self.start()
        self.assertEqual(self.page('return localStorage.getItem("brelo.test")'), (True, value))


if __name__ == "__main__":
    unittest.main()
