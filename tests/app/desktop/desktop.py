"""Desktop test harness for quor-app: a private session bus, a fake
StatusNotifierWatcher, a fake settings portal and a fake URL handler on it,
quor-app copied into a folder of its own beside an agent, X window queries and
screenshots. Runs under xvfb-run; HOME and XDG_* point into a temporary folder.
"""
import ctypes, json, os, shutil, signal, subprocess, sys, tempfile, threading, time

import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

WATCHER_XML = """<node><interface name='org.kde.StatusNotifierWatcher'>
<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
<property name='RegisteredStatusNotifierItems' type='as' access='read'/>
<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
<property name='ProtocolVersion' type='i' access='read'/>
<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
</interface></node>"""

PORTAL_XML = """<node><interface name='org.freedesktop.portal.Settings'>
<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>
<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>
</interface></node>"""


def wait_for(pred, timeout=60.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def _xtest(act):
    """Runs act(x11, xtst, display) on the virtual display with libX11 and
    libXtst (XTest: input as a keyboard or a mouse gives it)."""
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    try:
        act(x11, xtst, display)
        x11.XSync(display, 0)
    finally:
        x11.XCloseDisplay(display)


def press_key(window_id, *keysyms):
    """Gives the X window the keyboard focus and presses one key (an X keysym
    name) on the virtual display, as a keyboard does, or a chord of keys
    (held down in their order, released in the reverse one: "Control_L",
    "c")."""
    def press(x11, xtst, display):
        codes = [x11.XKeysymToKeycode(display, x11.XStringToKeysym(k.encode())) for k in keysyms]
        x11.XSetInputFocus(display, int(window_id, 16), 2, 0)  # RevertToParent, CurrentTime
        for code in codes:
            xtst.XTestFakeKeyEvent(display, code, 1, 0)
        for code in reversed(codes):
            xtst.XTestFakeKeyEvent(display, code, 0, 0)
    _xtest(press)


def click_at(x, y, rest):
    """Moves the pointer to a point of the screen, clicks its left button
    there, as a mouse does, and moves it on to the point rest."""
    def click(x11, xtst, display):
        xtst.XTestFakeMotionEvent(display, -1, x, y, 0)  # -1: the pointer's own screen
        xtst.XTestFakeButtonEvent(display, 1, 1, 0)
        xtst.XTestFakeButtonEvent(display, 1, 0, 0)
        xtst.XTestFakeMotionEvent(display, -1, *rest, 0)
    _xtest(click)


class FakeDesktop:
    """Owns the watcher and portal names on a private bus, in its own thread."""

    def __init__(self, address, host=True):
        self.host = host         # whether the tray host's name is taken at once
        self.items = []          # (sender, service) of every registration
        self.portal_reads = 0
        self.conn = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.ctx = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.ctx, False)
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        if not self.ready.wait(60):
            raise RuntimeError("the fake desktop did not take its names on the bus")

    def _run(self):
        self.ctx.push_thread_default()
        watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        portal = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces[0]
        self.conn.register_object("/StatusNotifierWatcher", watcher, self._watcher_call, self._watcher_prop, None)
        self.conn.register_object("/org/freedesktop/portal/desktop", portal, self._portal_call, None, None)
        self._take("org.freedesktop.portal.Desktop")
        if self.host:
            self._take("org.kde.StatusNotifierWatcher")
        self.ready.set()
        self.loop.run()

    def _take(self, name):
        self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "RequestName", GLib.Variant("(su)", (name, 4)), None, 0, -1, None)

    def take_host(self):
        """The tray host comes to the bus now."""
        self._take("org.kde.StatusNotifierWatcher")

    def _watcher_call(self, conn, sender, path, iface, method, params, inv):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            self.items.append((sender, service))
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        inv.return_value(None)

    def _watcher_prop(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [s for _, s in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _portal_call(self, conn, sender, path, iface, method, params, inv):
        self.portal_reads += 1
        inv.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", 0)),)))

    def close(self):
        self.loop.quit()
        self.thread.join(5)


class Desktop:
    """A private session bus with the fake desktop, and quor-app in a folder of
    its own beside the given agent program."""

    def __init__(self, app_binary, agent_program, artefacts, host=True):
        self.root = tempfile.mkdtemp(prefix="quor-app-desktop-")
        self.artefacts = artefacts
        os.makedirs(artefacts, exist_ok=True)
        home = os.path.join(self.root, "home")
        self.data_dir = os.path.join(self.root, "data")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": home, "XDG_DATA_HOME": os.path.join(home, "share"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "QUOR_DATA_DIR": self.data_dir, "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
        })
        for k in ("USER", "USERNAME", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)
        for d in ("share", "config", "cache", "run"):
            os.makedirs(os.path.join(home, d), mode=0o700, exist_ok=True)
        self.app_dir = os.path.join(self.root, "app")
        os.makedirs(self.app_dir)
        self.app = os.path.join(self.app_dir, "quor-app")
        shutil.copy2(app_binary, self.app)
        agent = os.path.join(self.app_dir, "quor-core")
        if agent_program.endswith(".py"):
            shutil.copy2(agent_program, agent)
        else:
            os.symlink(agent_program, agent)
        # The bus's socket lives in the test's folder, so nothing is left in /tmp.
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:dir=" + self.root],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.fake = FakeDesktop(self.env["DBUS_SESSION_BUS_ADDRESS"], host)
        self.client = Gio.DBusConnection.new_for_address_sync(
            self.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.procs = []

    # ---- processes
    def start(self, *args, env=None):
        p = subprocess.Popen([self.app, *args], env=env or self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
        p.err_lines = []
        threading.Thread(target=lambda: p.err_lines.extend(p.stderr), daemon=True).start()
        self.procs.append(p)
        return p

    @staticmethod
    def pids_whose(proc_file, test):
        """Processes whose /proc/<pid>/<proc_file> passes test (given its bytes)."""
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/{proc_file}", "rb") as f:
                    if test(f.read()):
                        out.append(int(pid))
            except OSError:
                continue
        return out

    def requests(self):
        """The request lines the stand-in agent beside quor-app has answered."""
        try:
            with open(os.path.join(self.app_dir, "requests.log")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def statuses(self):
        """How many status requests the stand-in agent has answered: the
        agent start's probe finds it answering with one."""
        return sum(r["method"] == "status" for r in self.requests())

    def agent_pids(self):
        agent = os.path.join(self.app_dir, "quor-core")
        return self.pids_whose("cmdline", lambda cmd: agent in cmd.decode(errors="replace"))

    def own_pids(self):
        """Processes that carry this desktop's environment: quor-app, the
        agent it started and WebKit's helper processes."""
        mark = ("QUOR_DATA_DIR=" + self.data_dir).encode() + b"\0"
        return self.pids_whose("environ", lambda env: mark in env)

    def close(self):
        # How each quor-app ended and what it said: the report of a test that
        # waited in vain for one of them.
        for p in self.procs:
            state = "still running" if p.poll() is None else f"exit status {p.returncode}"
            sys.stderr.write(f"quor-app {' '.join(p.args[1:])} (pid {p.pid}): {state}\n")
            sys.stderr.write("".join("    " + line for line in p.err_lines[-20:]))
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        # WebKit's helpers outlive a killed quor-app for a moment and write
        # their caches into the home folder: they are gone before it is removed.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            left = set(self.agent_pids()) | set(self.own_pids())
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        self.fake.close()
        self.bus.kill()
        self.bus.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- the agent's control socket, as a second client would use it
    def control(self, method, params=None):
        import socket
        token = open(os.path.join(self.data_dir, "control.token")).read().strip()
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(os.path.join(self.data_dir, "brelo-core-04f8996da763.sock"))
            s.sendall(json.dumps({"id": 1, "token": token, "method": method, "params": params}).encode() + b"\n")
            reply = s.makefile("rb").readline()
        return json.loads(reply)

    # ---- X windows
    def windows(self):
        """(id, title, width, height, viewable) of quor-app's top-level windows."""
        out = []
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
        for line in tree.splitlines():
            if '("quor-app" "Quor-app")' not in line:
                continue
            wid = line.split()[0]
            title = line.split('"')[1] if '"' in line else ""
            info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
            if "Width:" not in info:
                continue  # gone meanwhile
            width = int(info.split("Width:")[1].split()[0])
            height = int(info.split("Height:")[1].split()[0])
            out.append((wid, title, width, height, "IsViewable" in info))
        return out

    def main_window(self):
        return next((w for w in self.windows() if w[2] >= 380), None)

    def main_window_viewable(self):
        return any(w[4] and w[2] >= 380 for w in self.windows())

    def screenshot(self, name):
        root = Gdk.get_default_root_window()
        pix = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
        path = os.path.join(self.artefacts, name)
        pix.savev(path, "png", [], [])
        return pix

    # ---- tray
    def tray_item(self):
        sender, service = self.fake.items[-1]
        path = service if service.startswith("/") else "/org/ayatana/NotificationItem/brelocompute"
        name = sender if service.startswith("/") else service
        return name, path

    def _get(self, name, path, iface, prop):
        v = self.client.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, prop)),
                                  None, 0, 5000, None)
        return v.unpack()[0]

    def menu(self):
        """[(id, label or None for a separator)] of the tray menu, top to bottom."""
        name, path = self.tray_item()
        menu_path = self._get(name, path, "org.kde.StatusNotifierItem", "Menu")
        layout = self.client.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                       GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None).unpack()[1]
        items = []
        for child in layout[2]:
            cid, props, _ = child
            items.append((cid, None if props.get("type") == "separator" else props.get("label")))
        self.menu_path = (name, menu_path)
        return items

    def click(self, label):
        items = self.menu()
        cid = next(i for i, l in items if l == label)
        name, menu_path = self.menu_path
        try:
            self.client.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                                  GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("s", ""), 0)), None, 0, 5000, None)
        except GLib.Error as e:
            # Quitting may end the process before its reply leaves.
            if "NoReply" not in str(e):
                raise

    def tooltip(self):
        name, path = self.tray_item()
        return self._get(name, path, "org.kde.StatusNotifierItem", "Title")

    # ---- the window's commands, through the test-build hook
    def command(self, cmd, args=None, app_id=None):
        v = self.client.call_sync(app_id, "/org/brelo/Compute/Instance", "org.brelo.Compute.Instance", "RunCommand",
                                  GLib.Variant("(ss)", (cmd, json.dumps(args or {}))), None, 0, 30000, None)
        ok, answer = v.unpack()
        return ok, (json.loads(answer) if ok else answer)

    def evaluate(self, body, app_id=None):
        """Runs body as an async function in the page (test builds only):
        (True, its value) or (False, the exception's text)."""
        v = self.client.call_sync(app_id, "/org/brelo/Compute/Instance", "org.brelo.Compute.Instance", "Evaluate",
                                  GLib.Variant("(s)", (body,)), None, 0, 120000, None)
        ok, answer = v.unpack()
        return ok, (json.loads(answer) if ok else answer)
