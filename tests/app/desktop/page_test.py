"""The page in quor-app's real window under a virtual display, against the
fake agent (tests/app/fixtures/fake_core.py) copied in as quor-core: the
bridge global, agent requests through it, plain-text refusals, the page served
under quor-app's own scheme with its content-security policy, navigation kept
on that scheme, and local storage kept across a restart."""
import json, os, secrets, signal, time, unittest

from desktop import Desktop, wait_for

APP = os.environ["QUOR_APP"]
FAKE_CORE = os.environ["QUOR_FAKE_CORE"]
APP_ID = os.environ["QUOR_APP_ID"]
SHOTS = os.environ["QUOR_SCREENSHOTS"]
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))

SNAPSHOT = {"connection": "connected", "marker": secrets.token_hex(8), "links": {"earn": "https://example.com/earn"}}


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
