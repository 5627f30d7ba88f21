"""quor-app on a virtual display against a private session bus: the window,
the tray and its menu, a second start, quit, the fatal start-up texts and the
language of the tray. Screenshots are kept in the build tree."""
import json, os, subprocess, time, unittest

from desktop import Desktop, wait_for

APP = os.environ["QUOR_APP"]
CORE = os.environ["QUOR_CORE"]
STAND_IN = os.environ["QUOR_STAND_IN_AGENT"]
APP_ID = os.environ["QUOR_APP_ID"]
SHOTS = os.environ["QUOR_SCREENSHOTS"]
LATE_BUS = os.environ["QUOR_LATE_BUS"]

ENGLISH_MENU = ["Open Brelo Compute", "Pause for 1 hour", "Resume", None, "Close the Brelo Compute window"]
# On two loaded cores the tray item may come only when quor-app registers it
# again, a few seconds after a first registration that the tray host missed.
TRAY_WAIT = 120


class DesktopCase(unittest.TestCase):
    agent = STAND_IN

    def setUp(self):
        self.d = Desktop(APP, self.agent, SHOTS)
        self.addCleanup(self.d.close)

    def requests(self):
        return self.d.requests()

    def tray_item(self):
        """Waits for the tray item; its menu, once it has come."""
        self.assertTrue(wait_for(lambda: self.d.fake.items, TRAY_WAIT), "no tray item registered")
        return self.d.menu()


class Window(DesktopCase):
    agent = CORE

    def test_window_shows_the_page_and_the_agent_starts(self):
        p = self.d.start()
        self.assertTrue(wait_for(self.d.main_window_viewable), "no visible window")
        wins = [w for w in self.d.windows() if w[4] and w[2] >= 380]
        self.assertEqual([(w[1], w[2], w[3]) for w in wins], [("Brelo Compute", 1040, 720)])
        hints = subprocess.run(["xprop", "-id", wins[0][0], "WM_NORMAL_HINTS"], capture_output=True, text=True).stdout
        self.assertIn("minimum size: 380 by 560", hints)
        # The agent was started by quor-app from its own folder.
        sock = os.path.join(self.d.data_dir, "brelo-core-04f8996da763.sock")
        self.assertTrue(wait_for(lambda: os.path.exists(sock)), "quor-core did not start")
        # The page, not a blank window: once painted, the capture has many colours.
        def colours():
            data = self.d.screenshot("window.png").get_pixels()
            return len({data[i:i + 3] for i in range(0, len(data), 4 * 97)})
        self.assertTrue(wait_for(lambda: colours() > 8, 120), colours())
        self.assertIsNone(p.poll())


class WithAgent(DesktopCase):
    agent = CORE

    def test_tray_pause_and_resume_change_the_settings(self):
        self.d.start("--background")
        self.tray_item()
        sock = os.path.join(self.d.data_dir, "brelo-core-04f8996da763.sock")
        self.assertTrue(wait_for(lambda: os.path.exists(sock)), "quor-core did not start")
        self.assertTrue(wait_for(lambda: self.d.control("status").get("ok")))
        t0 = int(time.time() * 1000)
        self.d.click("Pause for 1 hour")
        paused = lambda: self.d.control("settings.get")["result"]["paused_until_ms"]
        self.assertTrue(wait_for(lambda: paused() is not None))
        t1 = int(time.time() * 1000)
        self.assertTrue(t0 + 3600000 <= paused() <= t1 + 3600000)
        self.d.click("Resume")
        self.assertTrue(wait_for(lambda: paused() is None))

    def test_close_hides_and_open_shows_again(self):
        p = self.d.start()
        self.assertTrue(wait_for(self.d.main_window_viewable))
        # The window shows before the tray icon is made.
        self.tray_item()
        subprocess.run([os.environ["QUOR_X_CLOSE"], self.d.main_window()[0]], check=True)
        self.assertTrue(wait_for(lambda: not self.d.main_window_viewable()))
        time.sleep(0.5)
        self.assertIsNone(p.poll())
        self.assertEqual(len(self.d.fake.items), 1)
        self.d.click("Open Brelo Compute")
        self.assertTrue(wait_for(self.d.main_window_viewable))
        # quor-app asked the settings portal for the colour scheme at start.
        self.assertTrue(wait_for(lambda: self.d.fake.portal_reads >= 1), "the settings portal was not asked")


class Tray(DesktopCase):
    def test_background_tray_menu_and_actions(self):
        p = self.d.start("--background")
        menu = self.tray_item()
        time.sleep(0.5)
        self.assertFalse(self.d.main_window_viewable())
        self.assertEqual(len(self.d.fake.items), 1)
        self.assertEqual([label for _, label in menu], ENGLISH_MENU)
        self.assertEqual(self.d.tooltip(), "Brelo Compute")
        # The agent start task probed the stand-in (started once).
        self.assertTrue(wait_for(lambda: any(r["method"] == "status" for r in self.requests())))
        self.d.click("Pause for 1 hour")
        self.assertTrue(wait_for(lambda: any(r["method"] == "pause" for r in self.requests())))
        pause = next(r for r in self.requests() if r["method"] == "pause")
        self.assertEqual(pause["params"], {"minutes": 60})
        self.assertEqual(list(pause), ["id", "method", "params", "token"])
        self.d.click("Resume")
        self.assertTrue(wait_for(lambda: any(r["method"] == "resume" for r in self.requests())))
        self.assertIsNone(next(r for r in self.requests() if r["method"] == "resume")["params"])
        self.d.click("Open Brelo Compute")
        self.assertTrue(wait_for(self.d.main_window_viewable))
        self.assertIsNone(p.poll())

    def test_german_relabels_the_tray(self):
        self.d.start("--background")
        self.tray_item()
        self.assertEqual(self.d.command("set_locale", {"locale": "de_DE"}, APP_ID), (True, "de"))
        labels = wait_for(lambda: [l for _, l in self.d.menu()] if self.d.menu()[0][1] != ENGLISH_MENU[0] else None)
        self.assertEqual(labels, ["Brelo Compute öffnen", "1\u00a0Stunde pausieren", "Fortsetzen", None,
                                  "Fenster von Brelo Compute schließen"])
        self.assertEqual(self.d.command("set_locale", {"locale": "xx"}, APP_ID), (True, "en"))
        self.assertEqual(self.d.command("build_info", {}, APP_ID), (True, {"channel": "release", "dev_build": False}))

    def test_second_start_shows_the_first_window(self):
        first = self.d.start("--background")
        self.tray_item()
        self.assertFalse(self.d.main_window_viewable())
        second = self.d.start("--background")
        self.assertEqual(second.wait(60), 0)
        self.assertTrue(wait_for(self.d.main_window_viewable))
        self.assertEqual(len(self.d.fake.items), 1)
        self.assertIsNone(first.poll())

    def test_quit_keeps_the_agent(self):
        p = self.d.start("--background")
        self.tray_item()
        # The agent quor-app started answers.
        self.assertTrue(wait_for(lambda: self.d.statuses()), "the agent did not answer")
        agents = self.d.agent_pids()
        self.d.click("Close the Brelo Compute window")
        self.assertEqual(p.wait(60), 0)
        self.assertEqual(self.d.agent_pids(), agents)
        # A new quor-app finds it answering and starts none.
        asked = self.d.statuses()
        again = self.d.start("--background")
        self.assertTrue(wait_for(lambda: len(self.d.fake.items) == 2, TRAY_WAIT))
        self.assertTrue(wait_for(lambda: self.d.statuses() > asked), "the new quor-app did not ask the agent")
        self.assertEqual(self.d.agent_pids(), agents)
        with open(os.path.join(self.d.app_dir, "starts.log")) as f:
            self.assertEqual(len(f.readlines()), 1)
        self.assertIsNone(again.poll())


class LateTray(unittest.TestCase):
    """The tray item comes when the indicator's own bus connection arrives only
    after it has seen the tray host (as on a loaded machine), and when the tray
    host comes to the bus after quor-app."""

    def test_the_tray_item_comes_late_but_comes(self):
        cases = [  # (case, tray host at start, preloaded, what quor-app says before the item comes)
            ("bus after host", True, LATE_BUS, "tray: the tray host has not taken the tray icon; registering it again\n"),
            ("host after start", False, None,
             "tray: no tray host on the session bus; the tray icon will show when one appears\n"),
        ]
        for case, host, preload, said in cases:
            with self.subTest(case):
                d = Desktop(APP, STAND_IN, SHOTS, host=host)
                try:
                    p = d.start("--background", env=dict(d.env, LD_PRELOAD=preload) if preload else None)
                    if not host:
                        self.assertTrue(wait_for(lambda: said in p.err_lines), p.err_lines)
                        self.assertEqual(d.fake.items, [])
                        d.fake.take_host()
                    self.assertTrue(wait_for(lambda: d.fake.items, TRAY_WAIT), "no tray item registered")
                    self.assertTrue(wait_for(lambda: said in p.err_lines), p.err_lines)
                    self.assertEqual(len(d.fake.items), 1)
                    self.assertEqual([label for _, label in d.menu()], ENGLISH_MENU)
                    self.assertIsNone(p.poll())
                finally:
                    d.close()


class StartUp(DesktopCase):
    def test_no_display(self):
        env = dict(self.d.env)
        env.pop("DISPLAY", None)
        r = subprocess.run([self.d.app], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 101)
        self.assertIn("Failed to initialize gtk backend!", r.stderr)

    def test_only_the_exact_background_argument_hides_the_window(self):
        for arg in ("--Background", "--background=1", "-background", "background"):
            with self.subTest(arg):
                p = self.d.start(arg)
                self.assertTrue(wait_for(self.d.main_window_viewable), arg)
                p.kill()
                p.wait()
                wait_for(lambda: not self.d.windows())

    def test_no_session_bus_runs_alone(self):
        env = dict(self.d.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        a = self.d.start("--background", env=env)
        b = self.d.start("--background", env=env)
        # Each got past the single-instance step to its own tray icon.
        alone = "tray: no session bus; the tray icon cannot be registered\n"
        for p in (a, b):
            self.assertTrue(wait_for(lambda: alone in p.err_lines or p.poll() is not None), p.err_lines)
        self.assertIsNone(a.poll())
        self.assertIsNone(b.poll())

    def test_missing_agent_still_shows_the_window(self):
        os.unlink(os.path.join(self.d.app_dir, "quor-core"))
        p = self.d.start()
        self.assertTrue(wait_for(self.d.main_window_viewable))
        # Written for a terminal: the path copied from it names the file, with
        # none of the invisible isolates the window's text carries.
        want = ("agent: Could not start the Brelo Compute agent (%s/quor-core):"
                " No such file or directory\n" % self.d.app_dir)
        self.assertTrue(wait_for(lambda: want in p.err_lines), p.err_lines)
        self.assertFalse([line for line in p.err_lines if "\u2068" in line or "\u2069" in line], p.err_lines)
        self.assertIsNone(p.poll())


if __name__ == "__main__":
    unittest.main()
