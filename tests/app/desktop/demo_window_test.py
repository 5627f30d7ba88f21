"""The demo of scripts/run with quor-app's window, as a newcomer meets it on a
desktop: the window opens on the demo's own agent, setup is clicked through
while the demo signs in and registers, and Home shows the device earning the
jobs the terminal counts. Ctrl-C ends the demo, window included. Runs inside
tests/harness/in_netns under xvfb-run."""
import json, os, signal, subprocess, unittest

from desktop import Desktop, wait_for
from window import PAINTED, READ_DISCLOSURE, SOURCE

APP = os.environ["QUOR_APP"]
APP_ID = os.environ["QUOR_APP_ID"]
SHOTS = os.environ["QUOR_SCREENSHOTS"]
# The demo's models and speech, made once and shared with scripts/run.
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quor")
LIMIT = 120


class DemoWindow(unittest.TestCase):
    def setUp(self):
        self.d = Desktop(APP, APP, SHOTS)   # the bus, HOME and XDG folders; the demo starts quor-app itself
        self.addCleanup(self.d.close)
        self.data = os.path.join(self.d.root, "demo-data")
        env = dict(self.d.env, PYTHONPATH=os.path.join(SOURCE, "tests", "harness"),
                   QUOR_BINARY_DIR=os.environ["QUOR_BINARY_DIR"], PYTHONDONTWRITEBYTECODE="1")
        self.log = open(os.path.join(self.d.root, "demo.log"), "w+")
        self.addCleanup(self.log.close)
        self.demo = subprocess.Popen(["/usr/bin/python3", "-m", "quorharness", "demo", "--data-dir", self.data,
                                      "--cache", CACHE, "--window", APP],
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop)

    def stop(self):
        if self.demo.poll() is None:
            self.demo.kill()
            self.demo.wait()

    def said(self):
        self.log.seek(0)
        return self.log.read()

    def page(self, body):
        try:
            return self.d.evaluate(body, APP_ID)
        except Exception as e:  # the window is not there yet
            return False, str(e)

    def until(self, expression, what):
        body = "const v = (%s); return v instanceof Node ? true : v || null" % expression
        box = []

        def check():
            if self.demo.poll() is not None:
                return True
            ok, value = self.page(body)
            if ok and value:
                box.append(value)
            return bool(box)
        wait_for(check, LIMIT, 0.3)
        self.assertTrue(box, "waited for %s; the demo said: %s" % (what, self.said()[-3000:]))
        return box[-1]

    def click(self, selector):
        sel = json.dumps(selector)
        self.until("document.querySelector(%s) && !document.querySelector(%s).disabled" % (sel, sel), selector)
        self.assertEqual(self.page("document.querySelector(%s).click(); return true" % sel), (True, True))

    def picture(self, name):
        """A picture of a still page: the demo's short jobs redraw the hero
        every moment, so the picture is taken again until no redraw or
        animation overlapped it."""
        still = "return [document.getElementById('main').innerHTML, document.getAnimations().filter((a) =>" \
                " a.effect && a.effect.getComputedTiming().iterations !== Infinity).length]"
        for _ in range(20):
            self.assertEqual(self.page(PAINTED), (True, True))
            before = self.page(still)
            self.d.screenshot(name)
            if before[0] and before[1][1] == 0 and self.page(still) == before:
                return
        self.fail("the page never stood still for a picture")

    def test_the_window_follows_the_demo_device(self):
        self.until("document.getElementById('disclosure')", "the welcome step in the window")
        self.until(READ_DISCLOSURE, "I understand enabled")
        self.click("#agree")
        # The demo signs in and accepts the hardware check; the window sees it.
        self.click("#main [data-go=device]")
        self.click('#main [data-go=""]')
        self.until("document.querySelector('#main .hero[data-key=earning]')"
                   " && Number(document.querySelector('#main .metrics .metric .value').textContent) > 0",
                   "Home earning with finished jobs")
        with open(os.path.join(self.data, "state.json")) as f:
            device_id = json.load(f)["device_id"]
        self.assertEqual(self.page('return (await brelo.invoke("core", {method: "status"})).device_id'),
                         (True, device_id))
        # Pictured after two more status polls: the first frames of Home on
        # the X display can lag behind its entrance.
        ticks = self.page("return S.tick")[1]
        self.until("S.tick >= %d" % (ticks + 2), "two more status polls")
        self.picture("demo-window-earning.png")
        # The account server sees the same device online while it earns.
        self.click('#tabs [data-view="device"]')
        state = self.until("document.querySelector('#main .device-state .status-dot.online')"
                           " && document.querySelector('#main .device-state').textContent", "the device online on its card")
        self.assertTrue(state.startswith("Online"), state)
        self.assertIn("quor-app's window is open on this demo", self.said())
        # Ctrl-C ends the demo and its window; the person's own settings got no entry.
        self.demo.send_signal(signal.SIGINT)
        self.assertEqual(self.demo.wait(LIMIT), 0, self.said()[-3000:])
        self.assertTrue(wait_for(lambda: self.d.main_window() is None, 30), "the window stayed open")
        self.assertFalse(os.path.exists(os.path.join(self.d.env["XDG_CONFIG_HOME"], "autostart")))
        self.assertTrue(os.path.exists(os.path.join(self.data + "-window", "config", "autostart",
                                                    "Brelo Compute.desktop")))


if __name__ == "__main__":
    unittest.main()
