"""The real window against the real agent: the fake operator of tests/harness,
the real quor-core of this build (started by quor-app itself, as on a
person's desktop) with a fresh data folder and a stand-in quor-runner, and
quor-app on the virtual display with a private session bus, HOME and XDG_*
in a temporary folder and a recording URL handler as the desktop's https
handler. The page is read and clicked in the real web engine through the
test build's Evaluate hook. Runs inside tests/harness/in_netns (the fixed
ports of the test operator) under xvfb-run."""
import json, os, subprocess, sys

from desktop import Desktop, click_at, press_key, wait_for
import gi
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "harness"))
from quorharness.fake_operator import Operator  # noqa: E402
from quorharness.namespace import StandinRunner  # noqa: E402

# Generous limits: the machine may be two loaded cores.
PAGE_WAIT = 60
CLOSE_ITEM = "Close the Brelo Compute window"

# Records every address the desktop asks it to open, one a line.
RECORDER = """#!/bin/sh
printf '%s\\n' "$1" >> '{log}'
"""

# Installed once per page load: what the page reported that the tests must
# see (policy violations, uncaught errors).
WATCH = """
if (!window.__e2e) {
    window.__e2e = {violations: [], errors: []};
    document.addEventListener("securitypolicyviolation",
        (e) => window.__e2e.violations.push(e.effectiveDirective + " " + e.blockedURI));
    window.addEventListener("error", (e) => window.__e2e.errors.push(String(e.message)));
    window.addEventListener("unhandledrejection", (e) => window.__e2e.errors.push(String(e.reason)));
}
return true;
"""

# Settles once the entrance animations are over and two more frames were
# painted (the pulsing rings never end and are not waited for).
PAINTED = """
const ending = document.getAnimations().filter((a) => {
    const timing = a.effect ? a.effect.getComputedTiming() : null;
    return timing !== null && timing.iterations !== Infinity;
});
await Promise.all(ending.map((a) => a.finished.catch(() => null)));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return true;
"""

# Scrolls the welcome step's disclosure to its end; true once that opened
# "I understand".
READ_DISCLOSURE = "(() => { const d = document.getElementById('disclosure'); if (d) d.scrollTop = d.scrollHeight;" \
    " const a = document.getElementById('agree'); return !!a && !a.disabled; })()"


class PageFailed(AssertionError):
    pass


class Window:
    """One person's desktop: operator, agent and window. close() stops all
    and fails when the operator saw a protocol fault."""

    def __init__(self, app, core, shots, name):
        self.name = name
        self.app_id = os.environ["QUOR_APP_ID"]
        self.op = Operator()
        try:
            self.d = Desktop(app, core, shots)
        except BaseException:
            self.op.close()
            raise
        self.shots = shots
        self.runner = StandinRunner(os.path.join(self.d.root, "runner"))
        self.d.env.update({"QUOR_RUNNER_PATH": self.runner.path, "LANG": "C.UTF-8"})
        self.d.env.pop("LANGUAGE", None)
        self.d.env.pop("LC_ALL", None)
        self.urls = os.path.join(self.d.root, "opened-urls")
        self._install_url_recorder()
        self.proc = None
        self.close_item = None

    # ---- the desktop
    def _install_url_recorder(self):
        home = self.d.env["HOME"]
        program = os.path.join(home, "record-url")
        with open(program, "w") as f:
            f.write(RECORDER.format(log=self.urls))
        os.chmod(program, 0o755)
        apps = os.path.join(self.d.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "record-url.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Record URL\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n" % program)
        with open(os.path.join(self.d.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=record-url.desktop\n"
                    "x-scheme-handler/http=record-url.desktop\n")

    def opened(self):
        try:
            with open(self.urls) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def autostart_entry(self):
        return os.path.join(self.d.env["XDG_CONFIG_HOME"], "autostart", "Brelo Compute.desktop")

    # ---- quor-app
    def start(self, *args):
        """Starts quor-app and waits for its page to be up in the window."""
        self.proc = self.d.start(*args)
        self.wait(lambda: self.d.main_window_viewable(), "a visible window")
        self.wait(lambda: self._try("return [location.href, document.readyState]")
                  == (True, ["brelo://localhost/index.html", "complete"]), "the page loaded")
        self.js(WATCH)
        if self.close_item is None:
            self.wait(lambda: self.d.fake.items, "the tray item")
            self.close_item = next(i for i, label in self.d.menu() if label == CLOSE_ITEM)
        return self.proc

    def reload(self):
        """Loads the page again in the same window (local storage kept)."""
        self.js("window.__before = true; setTimeout(() => location.reload(), 0); return true")
        self.wait(lambda: self._try("return [window.__before === undefined, document.readyState, typeof brelo]")
                  == (True, [True, "complete", "object"]), "the page loaded again")
        self.js(WATCH)

    def quit(self):
        """Closes quor-app from its tray menu, as a person would, and waits
        for it to end (the agent keeps running)."""
        self.d.menu()
        name, menu_path = self.d.menu_path
        try:
            self.d.client.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                                    GLib.Variant("(isvu)", (self.close_item, "clicked", GLib.Variant("s", ""), 0)),
                                    None, 0, 5000, None)
        except GLib.Error as e:
            if "NoReply" not in str(e):
                raise
        code = self.proc.wait(PAGE_WAIT)
        if code != 0:
            raise PageFailed("quor-app ended with %d: %s" % (code, "".join(self.proc.err_lines)[-2000:]))

    def close(self):
        problems = []
        try:
            self.d.close()
        finally:
            problems = self.op.violations
            self.op.close()
        if problems:
            raise PageFailed("the operator saw faults: %s" % problems[:10])

    # ---- the page
    def _try(self, body):
        try:
            return self.d.evaluate(body, self.app_id)
        except Exception as e:  # the window or its bus name is not there yet
            return False, str(e)

    def js(self, body):
        """The value of body run as an async function in the page."""
        ok, value = self._try(body)
        if not ok:
            raise PageFailed("in the page: %s\n%s" % (value, body))
        return value

    def wait(self, pred, what, timeout=PAGE_WAIT):
        value = wait_for(pred, timeout, 0.2)
        if not value:
            tail = "".join(self.proc.err_lines)[-1500:] if self.proc else ""
            raise PageFailed("waited %d s for %s; quor-app said: %s" % (timeout, what, tail))
        return value

    def until(self, expression, what=None, timeout=PAGE_WAIT):
        """Waits until a page expression is truthy; returns its value."""
        body = "const v = (%s); return v instanceof Node ? true : v || null" % expression
        box = []

        def check():
            ok, value = self._try(body)
            if ok and value:
                box.append(value)
                return True
            return False
        self.wait(check, what or expression, timeout)
        return box[-1]

    def text(self, selector):
        return self.js("const el = document.querySelector(%s); return el ? el.textContent.trim() : null"
                       % json.dumps(selector))

    def click(self, selector, what=None):
        """Waits for an enabled element and clicks it in the page."""
        sel = json.dumps(selector)
        self.until("(() => { const el = document.querySelector(%s); return !!el && !el.disabled; })()" % sel,
                   what or "an enabled %s" % selector)
        self.js("const el = document.querySelector(%s); el.scrollIntoView({block: 'center'}); el.click(); "
                "return true" % sel)

    def press(self, *keysyms):
        """Presses one key (an X keysym name), or a chord of keys, on the
        keyboard, the window focused."""
        press_key(self.d.main_window()[0], *keysyms)

    def click_point(self, x, y):
        """Clicks the mouse at a point of the page (x and y in the window,
        CSS pixels); the pointer then rests in the window's corner, on the
        brand band, where it hovers over nothing that pictures would show."""
        left, top = self._origin(self.d.main_window())
        click_at(left + round(x), top + round(y), (left, top))

    def reported(self):
        """The policy violations and uncaught errors since the page loaded."""
        return self.js("return window.__e2e || {violations: ['watch missing'], errors: []}")

    def clean(self):
        """Fails when the page reported a policy violation or an error."""
        seen = self.reported()
        if seen["violations"] or seen["errors"]:
            raise PageFailed("the page reported %s" % seen)

    def shot(self, name, height=None):
        """A picture of the window (from the X display) in the build tree,
        taken once the page has painted (PAINTED); of its top `height`
        pixels when given."""
        self.js(PAINTED)
        win = self.d.main_window()
        if win is None:
            raise PageFailed("no window to picture")
        x, y = self._origin(win)
        root = Gdk.get_default_root_window()
        pix = Gdk.pixbuf_get_from_window(root, x, y, win[2], min(height or win[3], win[3]))
        path = os.path.join(self.shots, "%s-%s.png" % (self.name, name))
        pix.savev(path, "png", [], [])
        return path

    @staticmethod
    def _origin(win):
        info = subprocess.run(["xwininfo", "-id", win[0]], capture_output=True, text=True).stdout
        return (int(info.split("Absolute upper-left X:")[1].split()[0]),
                int(info.split("Absolute upper-left Y:")[1].split()[0]))

    # ---- pictures of whole pages
    def make_tall(self):
        """Makes the window as tall as the display, so that whole_shot can
        picture pages longer than the window, and waits until the engine
        has painted the page down to the window's new foot."""
        win = self.d.main_window()
        self.normal_place = self._origin(win) + (win[3],)
        self._place(win, 0, 0, Gdk.get_default_root_window().get_height())
        self.wait(self._foot_painted, "the page painted down to the window's foot")

    def whole_shot(self, name):
        """A picture of the whole page in the tall window: down to the foot
        of the main region's content."""
        self.js(PAINTED)
        foot = self.js("const m = document.getElementById('main');"
                       " const bottom = Math.max(...[...m.children].map((c) => c.getBoundingClientRect().bottom));"
                       " return Math.ceil(bottom + parseFloat(getComputedStyle(m).paddingBottom))")
        return self.shot(name, foot)

    def set_width(self, width):
        """Gives the window another width, its place and height kept, and
        waits until the page is laid out at it."""
        win = self.d.main_window()
        x, y = self._origin(win)
        x_window = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(win[0], 16))
        x_window.move_resize(x, y, width, win[3])
        Gdk.Display.get_default().flush()
        self.until("innerWidth === %d" % width, "the window %d px wide" % width)

    def colours(self, points):
        """The colours the display shows at points of the page (x and y in
        the window, CSS pixels), as "rgb(r, g, b)" texts like the computed
        styles', read once the page has painted."""
        self.js(PAINTED)
        x, y = self._origin(self.d.main_window())
        root = Gdk.get_default_root_window()
        return ["rgb(%d, %d, %d)" % tuple(Gdk.pixbuf_get_from_window(root, x + round(px), y + round(py), 1, 1).get_pixels()[:3])
                for px, py in points]

    def make_normal(self):
        """Gives the window back the place and height it had before make_tall."""
        self._place(self.d.main_window(), *self.normal_place)

    def _place(self, win, x, y, height):
        x_window = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(win[0], 16))
        x_window.move_resize(x, y, win[2], height)
        Gdk.Display.get_default().flush()
        self.until("innerHeight === %d" % height, "the window %d px high" % height)

    def _foot_painted(self):
        """Whether the window's last row below the main region shows the
        page's own background (not yet the empty window's)."""
        win = self.d.main_window()
        middle, colour = self.js("const r = document.getElementById('main').getBoundingClientRect();"
                                 " return [Math.round((r.left + r.right) / 2), getComputedStyle(document.body).backgroundColor]")
        x, y = self._origin(win)
        pix = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x + middle, y + win[3] - 1, 1, 1)
        return "rgb(%d, %d, %d)" % tuple(pix.get_pixels()[:3]) == colour

    # ---- the agent
    def core_log(self):
        try:
            with open(os.path.join(self.d.data_dir, "logs", "core.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=PAGE_WAIT):
        return self.wait(lambda: text in self.core_log(), "%r in the agent's log" % text, timeout)

    def control(self, method, params=None):
        reply = self.d.control(method, params)
        if not reply.get("ok"):
            raise PageFailed("control %s: %s" % (method, reply.get("error")))
        return reply.get("result")
