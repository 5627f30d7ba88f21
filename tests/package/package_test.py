"""The Debian package, made by cpack from the build folder this test belongs
to and checked without installing it: its files and their modes, the declared
dependencies against the libraries the programs link, what apt would install
with it, the programs' hardening, lintian, the copyright file's form,
components and notices, the manual page, the icons and the menu entry, and the
unpacked BreloCompute starting the unpacked quor-core on a virtual display with
a private session bus."""
import configparser, glob, hashlib, json, os, re, shutil, signal, struct, subprocess, sys, tempfile, unittest

BUILD = os.environ["QUOR_BINARY_DIR"]
SOURCE = os.environ["QUOR_SOURCE_DIR"]
VERSION = os.environ["QUOR_VERSION"]
APP_ID = os.environ["QUOR_APP_ID"]
ICONS = os.environ["QUOR_APP_ICONS_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "app", "desktop"))

import gi  # noqa: E402
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402
from desktop import FakeDesktop, wait_for  # noqa: E402

LIB = "usr/lib/brelo-compute"
PROGRAMS = [f"{LIB}/BreloCompute", f"{LIB}/quor-core", f"{LIB}/quor-runner"]
ICON_DIRS = {"32x32": 32, "128x128": 128, "128x128@2": 256}
# Every regular file of the package and its mode.
FILES = {
    **{p: "-rwxr-xr-x" for p in PROGRAMS},
    f"{LIB}/backends/ort-cpu/libonnxruntime.so": "-rw-r--r--",
    f"usr/share/applications/{APP_ID}.desktop": "-rw-r--r--",
    **{f"usr/share/icons/hicolor/{d}/apps/{APP_ID}.png": "-rw-r--r--" for d in ICON_DIRS},
    "usr/share/man/man1/BreloCompute.1.gz": "-rw-r--r--",
    "usr/share/doc/brelo-compute/copyright": "-rw-r--r--",
    "usr/share/doc/brelo-compute/changelog.gz": "-rw-r--r--",
}
LINKS = {"usr/bin/BreloCompute": "../lib/brelo-compute/BreloCompute"}
ORT = f"{LIB}/backends/ort-cpu/libonnxruntime.so"
# What each shipped binary carries besides its own code: component -> the
# Debian package whose copyright file holds its notice ("-": none has one).
COMPONENTS = {
    tuple(PROGRAMS): {"nlohmann-json", "Boost 1.81 Asio and Beast", "fmt", "spdlog",
                      "Mozilla root certificates (quor-core)"},
    (ORT,): {"ONNX Runtime", "ONNX", "protobuf", "abseil", "RE2", "flatbuffers", "Eigen", "cpuinfo",
             "Microsoft GSL", "SafeInt", "Boost.Mp11", "nlohmann-json", "Dawn and Tint (WebGPU)"},
}
# What shows that a binary carries a component: any of these bytes (type and
# function names, messages, embedded data). A component found in a file must
# be in the list of the file's paragraph.
MARKERS = {
    "ONNX Runtime": (b"onnxruntime::",),
    "ONNX": (b"onnx::",),
    "protobuf": (b"google::protobuf::",),
    "abseil": (b"absl::",),
    "RE2": (b"re2::",),
    "flatbuffers": (b"flatbuffers::",),
    "Eigen": (b"Eigen::",),
    "cpuinfo": (b"Error in cpuinfo: ",),
    "Microsoft GSL": (b"gsl::",),
    "SafeInt": (b"SafeInt<",),
    "Boost.Mp11": (b"boost::mp11::", b"N5boost4mp11"),
    "Boost 1.81 Asio and Beast": (b"boost::asio::", b"N5boost4asio", b"boost::beast::", b"N5boost5beast"),
    "fmt": (b"fmt::v9::", b"N3fmt2v9"),
    "spdlog": (b"spdlog::", b"N6spdlog"),
    "nlohmann-json": (b"nlohmann::", b"8nlohmann"),
    "Dawn and Tint (WebGPU)": (b"dawn::", b"tint::", b"_deps/dawn-src/"),
    "Mozilla root certificates (quor-core)": (b"-----BEGIN CERTIFICATE-----",),
}
# The desktop shells that come with the tray hosts: installing the package on
# a machine without a desktop must add neither, nor a display or session
# manager.
DESKTOP_SHELLS = {"gnome-shell", "plasma-workspace"}
# Languages of the window: the menu entry's Name and Comment keys.
LOCALES = ["ar", "de", "es", "fr", "hi", "id", "ja", "ko", "pt_BR", "tr", "zh_CN"]


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", data[16:24])


def pixbuf(data):
    loader = GdkPixbuf.PixbufLoader.new_with_type("png")
    loader.write(data)
    loader.close()
    return loader.get_pixbuf()


def rgba(pix):
    """The pixels as rows without padding."""
    w, n, stride, raw = pix.get_width(), pix.get_n_channels(), pix.get_rowstride(), pix.get_pixels()
    return b"".join(raw[y * stride:y * stride + w * n] for y in range(pix.get_height()))


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quor-package-")
        out = os.path.join(cls.work, "out")
        run(os.environ["QUOR_CPACK"], "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
        cls.debs = sorted(glob.glob(os.path.join(out, "*.deb")))
        cls.deb = os.path.join(out, f"brelo-compute_{VERSION}_amd64.deb")
        cls.root = os.path.join(cls.work, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)
        cls.listing = {}
        for line in run("dpkg-deb", "-c", cls.deb).splitlines():
            mode, owner, _size, _date, _time, rest = line.split(None, 5)
            path, _, target = rest.partition(" -> ")
            cls.listing[path.removeprefix("./").rstrip("/")] = (mode, owner, target)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_file_list_modes_and_owners(self):
        self.assertEqual(self.debs, [self.deb])
        files = {p: m for p, (m, _, _) in self.listing.items() if m.startswith("-")}
        links = {p: t for p, (m, _, t) in self.listing.items() if m.startswith("l")}
        self.assertEqual(files, FILES)
        self.assertEqual(links, LINKS)
        for path, (mode, owner, _) in self.listing.items():
            self.assertEqual(owner, "root/root", path)
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", path)
        # The link resolves inside the package to the program.
        self.assertTrue(os.path.samefile(os.path.join(self.root, "usr/bin/BreloCompute"),
                                         os.path.join(self.root, LIB, "BreloCompute")))

    def test_runtime_pack_is_the_pinned_library_where_quor_core_looks(self):
        # quor-core takes "<its folder>/backends/<pack dir>" first when the
        # pinned files match there.
        with open(os.path.join(SOURCE, "runner/accel/packs.json")) as f:
            pack = next(p for p in json.load(f)["packs"] if p["runtime"] == "onnxruntime" and p["target"] == "linux-x86_64")
        folder = os.path.join(self.root, LIB, "backends", pack["dir"])
        self.assertEqual(sorted(os.listdir(folder)), sorted(f["name"] for f in pack["files"]))
        for f in pack["files"]:
            with open(os.path.join(folder, f["name"]), "rb") as lib:
                self.assertEqual(hashlib.sha256(lib.read()).hexdigest(), f["sha256"], f["name"])

    def test_dependencies_cover_every_linked_library(self):
        fields = {}
        for line in run("dpkg-deb", "-f", self.deb, "Package", "Version", "Architecture", "Depends").splitlines():
            key, _, value = line.partition(": ")
            fields[key] = value
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         ("brelo-compute", VERSION, "amd64"))
        depends = {re.sub(r"\s*\(.*\)", "", d).strip() for d in fields["Depends"].split(",")}
        # The tray library is loaded at run time, so no program names it.
        self.assertIn("libayatana-appindicator3-1", depends)
        # A tray host for GNOME, where none comes with the desktop: only
        # suggested, since apt installs what a package recommends.
        self.assertEqual(run("dpkg-deb", "-f", self.deb, "Recommends").strip(), "")
        self.assertEqual(run("dpkg-deb", "-f", self.deb, "Suggests").strip(),
                         "gnome-shell-extension-appindicator | plasma-workspace")
        needed = set()
        for program in PROGRAMS + [f"{LIB}/backends/ort-cpu/libonnxruntime.so"]:
            dyn = run("readelf", "-d", os.path.join(self.root, program))
            needed |= set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dyn))
        self.assertTrue({"libgtk-3.so.0", "libwebkit2gtk-4.1.so.0", "libssl.so.3", "libc.so.6"} <= needed, needed)
        for soname in sorted(needed):
            owners = run("dpkg-query", "-S", f"*/x86_64-linux-gnu/{soname}")
            packages = {o.split(":")[0] for line in owners.splitlines() for o in line.split(": ")[0].split(", ")}
            # A package also satisfies what it provides (libspdlog1.10 is libspdlog1.10-fmt9).
            provided = set()
            for p in packages:
                provides = run("dpkg-query", "-W", "-f", "${Provides}", p)
                provided |= {re.sub(r"\s*\(.*\)", "", x).strip() for x in provides.split(",") if x.strip()}
            self.assertTrue((packages | provided) & depends, f"{soname} comes from {packages}, none of them in Depends")

    def test_installing_brings_no_display_manager_or_desktop_shell(self):
        # apt's own simulation of "apt install ./<package>.deb" against this
        # machine's packages and the archive's lists: it installs nothing and
        # needs no root. Without lists apt would find no tray host to bring in
        # and the check would pass whatever the package asks for, so they are
        # fetched first where missing (as root, as scripts/bootstrap does).
        env = dict(os.environ, LC_ALL="C")
        known = ["gnome-shell-extension-appindicator", *DESKTOP_SHELLS, "gdm3"]

        def archive_known():
            policy = subprocess.run(["apt-cache", "policy", *known], capture_output=True, text=True, env=env).stdout
            candidates = re.findall(r"^\s+Candidate: (\S+)", policy, re.M)
            return len(candidates) == len(known) and "(none)" not in candidates

        if not archive_known():
            if os.geteuid() != 0:
                self.fail("apt has no package lists: run 'sudo apt-get update' before this test")
            run("apt-get", "update", "-qq", env=env)
        self.assertTrue(archive_known(), f"the archive's lists name none of {known}, even after apt-get update")
        managers = set()
        for virtual in ("x-display-manager", "x-session-manager"):
            shown = run("apt-cache", "showpkg", virtual, env=env).partition("Reverse Provides:")[2]
            managers |= {line.split()[0] for line in shown.splitlines() if line.strip()}
        self.assertLessEqual({"gdm3", "lightdm", "sddm", "gnome-session", "plasma-workspace"}, managers)

        # --reinstall: where this version is installed already, apt still
        # goes through it rather than skipping it.
        apt = subprocess.run(["apt-get", "-s", "install", "--reinstall", self.deb],
                             capture_output=True, text=True, env=env)
        simulated = apt.stdout + apt.stderr
        self.assertEqual(apt.returncode, 0, simulated)
        installed = set(re.findall(r"^Inst (\S+)", simulated, re.M))
        self.assertIn("brelo-compute", installed, simulated)
        self.assertEqual(installed & (managers | DESKTOP_SHELLS), set(), simulated)

    def test_lintian_finds_no_error_warning_or_hardening_gap(self):
        # lintian's own scratch files go in the test's folder, removed with it.
        scratch = os.path.join(self.work, "lintian-tmp")
        os.makedirs(scratch, exist_ok=True)
        lintian = subprocess.run(["lintian", "--display-info", "--fail-on", "error,warning", self.deb],
                                 capture_output=True, text=True, env=dict(os.environ, TMPDIR=scratch))
        findings = [l for l in lintian.stdout.splitlines() if l[:2] in ("E:", "W:") or " hardening-" in l]
        self.assertEqual(findings, [])
        self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)

    def test_programs_are_hardened(self):
        for program in PROGRAMS:
            with self.subTest(program):
                path = os.path.join(self.root, program)
                self.assertIn("DYN (Position-Independent Executable file)", run("readelf", "-h", path))
                dynamic = run("readelf", "-d", path)
                self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
                self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE")
                self.assertIn("GNU_RELRO", run("readelf", "-lW", path))
                symbols = set(re.findall(r"^\s+U (\S+?)@", run("nm", "-D", path), re.M))
                self.assertIn("__stack_chk_fail", symbols)
                fortified = {s for s in symbols if s.endswith("_chk") and s != "__stack_chk_fail"}
                self.assertTrue(fortified, "no fortified C library call")
                # The compilers' version notes are dropped.
                self.assertNotIn(" .comment ", run("readelf", "-SW", path))

    def test_copyright_names_every_component_with_its_notice(self):
        with open(os.path.join(self.root, "usr/share/doc/brelo-compute/copyright")) as f:
            ours = dep5(f.read())
        self.assertEqual(ours[0]["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        texts = {p["License"].split("\n")[0]: p["License"] for p in ours if "Files" not in p and "License" in p}
        for files, wanted in COMPONENTS.items():
            with self.subTest(files[0]):
                para = next(p for p in ours if p.get("Files", "").split() == list(files))
                licences = set(para["License"].split("\n")[0].split(" and "))
                listed, versions = {}, {}
                for line in para["Comment"].split("\n")[1:]:
                    name, licence, package = (x.strip() for x in line.split("|"))
                    short = re.sub(r" [0-9][0-9.]*$", "", name)
                    listed[short] = (licence, package)
                    versions[short] = name[len(short) + 1:]
                self.assertLessEqual(wanted, set(listed))
                # What the files themselves show they carry is listed, and
                # nlohmann-json in the version whose ABI names they hold.
                found, json_versions = set(), set()
                for path in files:
                    with open(os.path.join(self.root, path), "rb") as f:
                        data = f.read()
                    found |= {c for c, markers in MARKERS.items() if any(m in data for m in markers)}
                    json_versions |= nlohmann_versions(data)
                self.assertLessEqual(found, set(listed), "found in the files but not listed")
                if "nlohmann-json" in found:
                    self.assertEqual(json_versions, {versions["nlohmann-json"]})
                for name, (licence, package) in listed.items():
                    for one in licence.split(" and "):
                        self.assertIn(one, licences, name)
                        if one != "other":
                            self.assertIn(one, texts, name)
                    if package != "-":
                        # The notice is the Debian package's own, word for word.
                        with open(f"/usr/share/doc/{package}/copyright") as f:
                            theirs = dep5(f.read())
                        their_texts = {p["License"].split("\n")[0]: p["License"] for p in theirs
                                       if "License" in p and "\n" in p["License"]}
                        for one in licence.split(" and "):
                            common = re.search(r'"(/usr/share/common-licenses/[^"]+)"', texts[one])
                            if common:
                                self.assertTrue(os.path.exists(common.group(1)), one)
                            else:
                                self.assertEqual(words(texts[one]), words(their_texts[one]), f"{name}: {one}")
        # Every shipped file is covered by a paragraph naming it or by "*".
        self.assertEqual(ours[1]["Files"], "*")

    def test_copyright_is_strict_machine_readable_format(self):
        with open(os.path.join(self.root, "usr/share/doc/brelo-compute/copyright")) as f:
            self.assertEqual(dep5_problems(f.read()), [])

    def test_manual_page_tells_where_the_data_is_and_how_to_leave(self):
        page = run("man", "BreloCompute", env=dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"),
                                                   MANWIDTH="200", MAN_KEEP_FORMATTING="0"))
        page = re.sub(r".\x08", "", page)
        self.assertRegex(page, rf"Brelo Compute {re.escape(VERSION)}\s+\d{{4}}-\d{{2}}-\d{{2}}\s+BRELOCOMPUTE\(1\)")
        for text in (f"~/.local/share/{APP_ID}/", f"~/.cache/{APP_ID}/", "~/.config/autostart/Brelo Compute.desktop",
                     'pkill -INT -x -u "$USER" quor-core',
                     "/usr/lib/brelo-compute/quor-core uninstall-cleanup --delete-data",
                     "gnome-shell-extension-appindicator"):
            self.assertIn(text, page)
        self.assertNotIn("<application identifier>", page)
        # A stopped agent starts again from the window's button, or with the
        # next BreloCompute once the running one has ended from the tray; the
        # manual names both by their labels.
        with open(os.path.join(SOURCE, "app/web/locales/en.json")) as f:
            button = json.load(f)["agentDown"]["start"]
        with open(os.path.join(SOURCE, "app/i18n/en.json")) as f:
            quit_item = json.load(f)["tray"]["quit"]
        flowing = " ".join(page.split())
        self.assertIn(f"To start the agent again, choose {button} in the window, or end BreloCompute with "
                      f"{quit_item} in the tray menu and start it again", flowing)

    def test_menu_entry_and_icons(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(self.root, f"usr/share/applications/{APP_ID}.desktop"))
        e = entry["Desktop Entry"]
        self.assertEqual((e["Type"], e["Name"], e["Exec"], e["Icon"], e["StartupWMClass"]),
                         ("Application", "Brelo Compute", "BreloCompute", APP_ID, "quor-app"))
        path = os.path.join(self.root, f"usr/share/applications/{APP_ID}.desktop")
        self.assertEqual(run("desktop-file-validate", path), "")
        # One main category, so a menu lists it once.
        self.assertEqual(e["Categories"], "Network;")
        # Name and Comment in every language of the window, from its catalogues.
        for locale in LOCALES:
            with open(os.path.join(SOURCE, "app/web/locales", locale.replace("_", "-") + ".json")) as f:
                tagline = json.load(f)["shell"]["tagline"]
            self.assertEqual((e[f"Name[{locale}]"], e[f"Comment[{locale}]"]), ("Brelo Compute", tagline), locale)
        self.assertEqual(sorted(k for k in e if k.startswith(("Name[", "Comment["))),
                         sorted([f"Name[{l}]" for l in LOCALES] + [f"Comment[{l}]" for l in LOCALES]))
        self.assertIn(e["Exec"], os.listdir(os.path.join(self.root, "usr/bin")))
        for d, size in ICON_DIRS.items():
            with open(os.path.join(self.root, f"usr/share/icons/hicolor/{d}/apps/{APP_ID}.png"), "rb") as f:
                self.assertEqual(png_size(f.read()), (size, size), d)

    def test_five_icon_files_and_the_compiled_in_pixels_come_from_one_picture(self):
        def read(name):
            with open(os.path.join(ICONS, name), "rb") as f:
                return f.read()
        pngs = {32: read("32x32.png"), 128: read("128x128.png"), 256: read("128x128@2x.png")}
        for size, data in pngs.items():
            self.assertEqual(png_size(data), (size, size))
        # The window and tray icon compiled into quor-app: the 32x32 PNG's pixels.
        small = pixbuf(pngs[32])
        self.assertTrue(small.get_has_alpha())
        self.assertEqual(read("32x32.rgba"), rgba(small))
        # The icon directory holds the three PNGs; 256 is written as 0.
        ico = read("icon.ico")
        reserved, kind, count = struct.unpack("<HHH", ico[:6])
        self.assertEqual((reserved, kind, count), (0, 1, 3))
        for i in range(count):
            w, h, _, _, planes, bpp, size, offset = struct.unpack("<BBBBHHII", ico[6 + 16 * i:22 + 16 * i])
            self.assertEqual((planes, bpp), (1, 32))
            self.assertEqual(png_size(ico[offset:offset + size]), (w or 256, h or 256))
            self.assertIn(ico[offset:offset + size], pngs.values())
        # The icon family: each element's length covers its header and image.
        icns = read("icon.icns")
        self.assertEqual((icns[:4], struct.unpack(">I", icns[4:8])[0]), (b"icns", len(icns)))
        at, seen = 8, {}
        while at < len(icns):
            kind, length = icns[at:at + 4].decode(), struct.unpack(">I", icns[at + 4:at + 8])[0]
            seen[kind] = png_size(icns[at + 8:at + length])
            at += length
        self.assertEqual(at, len(icns))
        self.assertEqual(seen, {"ic11": (32, 32), "ic07": (128, 128), "ic13": (256, 256), "ic08": (256, 256)})

    def test_unpacked_program_starts_the_unpacked_agent(self):
        home = os.path.join(self.work, "home")
        data_dir = os.path.join(self.work, "data")
        env = dict(os.environ)
        env.update({
            "HOME": home, "XDG_DATA_HOME": os.path.join(home, "share"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "QUOR_DATA_DIR": data_dir, "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
        })
        for k in ("USER", "USERNAME", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        for d in ("share", "config", "cache", "run"):
            os.makedirs(os.path.join(home, d), mode=0o700, exist_ok=True)
        # The bus's socket goes in the test's own folder, not the system's /tmp.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                "--address=unix:dir=" + os.path.join(home, "run")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.addCleanup(bus.stdout.close)
        self.addCleanup(bus.wait)
        self.addCleanup(bus.kill)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        fake = FakeDesktop(env["DBUS_SESSION_BUS_ADDRESS"])
        self.addCleanup(fake.close)

        agent_exe = os.path.join(self.root, LIB, "quor-core")
        agents = lambda: [pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                          if exe_of(pid) == agent_exe]
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in agents()])
        # Started by its link in usr/bin, as the menu entry starts it.
        err_path = os.path.join(self.work, "app.err")
        with open(err_path, "w") as err:
            app = subprocess.Popen([os.path.join(self.root, "usr/bin/BreloCompute"), "--background"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(app.wait)
        self.addCleanup(app.kill)
        said = lambda: open(err_path).read()
        self.assertTrue(wait_for(lambda: fake.items, timeout=60), "no tray item registered: " + said())
        self.assertTrue(wait_for(agents, timeout=60), "the unpacked quor-core did not start: " + said())
        self.assertEqual(exe_of(app.pid), os.path.join(self.root, LIB, "BreloCompute"))
        # The agent answers on its control socket in the data folder.
        self.assertTrue(wait_for(lambda: glob.glob(os.path.join(data_dir, "*.sock")), timeout=60), "no control socket")
        self.assertIsNone(app.poll(), said())


def dep5(text):
    """The paragraphs of a machine-readable copyright file: field -> value,
    continuation lines joined with line feeds (leading blank kept off)."""
    paragraphs = []
    for block in re.split(r"\n[ \t]*\n", text.strip()):
        fields, key = {}, None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line.strip()
            else:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        paragraphs.append(fields)
    return paragraphs


HEADER_FIELDS = {"Format", "Upstream-Name", "Upstream-Contact", "Source", "Disclaimer", "Comment", "License",
                 "Copyright", "Files-Excluded"}


def dep5_problems(text):
    """What a strict reader of the machine-readable copyright format finds
    wrong: malformed lines or fields, paragraphs of no kind, and licence short
    names without a stand-alone License paragraph (or ones nothing uses)."""
    problems, paragraphs = [], []
    for block in re.split(r"\n\n+", text.strip("\n")):
        fields, key = {}, None
        for line in block.split("\n"):
            if not line.strip():
                problems.append(f"a line of blanks inside a paragraph, after {key}")
            elif line[0] in " \t":
                if key is None:
                    problems.append(f"a continuation line opens a paragraph: {line!r}")
                else:
                    fields[key].append(line.strip())
            elif m := re.fullmatch(r"((?![#-])[!-9;-~]+):(.*)", line):
                key = m.group(1)
                if key in fields:
                    problems.append(f"{key} twice in a paragraph")
                fields[key] = [m.group(2).strip()]
            else:
                problems.append(f"not a field: {line!r}")
        paragraphs.append(fields)
    header, body = paragraphs[0], paragraphs[1:]
    if "Format" not in header or "Files" in header:
        problems.append("the first paragraph is not a header")
    problems += [f"header field {k}" for k in set(header) - HEADER_FIELDS]
    used, standalone = [], {}
    for fields in [header, *body]:
        if fields is not header:
            if "Files" in fields:
                kind, needed, allowed = "Files", {"Files", "Copyright", "License"}, {"Comment"}
            else:
                kind, needed, allowed = "License", {"License"}, {"Comment"}
            problems += [f"{kind} paragraph without {k}" for k in needed - set(fields)]
            problems += [f"{kind} paragraph with {k}" for k in set(fields) - needed - allowed]
        if "License" not in fields:
            continue
        first, *text = fields["License"]
        if fields is not header and "Files" not in fields:
            if first in standalone:
                problems.append(f"two stand-alone paragraphs for {first}")
            standalone[first] = text
            if not text:
                problems.append(f"stand-alone paragraph {first} without a text")
        elif not text:
            # Short names joined by "and", "or" and commas; "X with Y exception" is one.
            used += [n for n in re.split(r",?\s+(?:and|or)\s+|,\s*", first) if n]
    problems += [f"{name} has no stand-alone License paragraph" for name in used if name not in standalone]
    problems += [f"stand-alone {name} is not used" for name in standalone if name not in used]
    return problems


def nlohmann_versions(data):
    """The versions of nlohmann-json whose ABI namespace a binary's names hold:
    "nlohmann::json_abi_v3_11_3::" spelled out, or mangled with its length."""
    names = set(re.findall(rb"nlohmann::(json_abi\w*?)::", data))
    for length, rest in re.findall(rb"8nlohmann(\d+)(json_abi\w+)", data):
        names.add(rest[:int(length)])
    return {".".join(v.decode() for v in m.groups())
            for m in (re.fullmatch(rb"json_abi\w*?_v(\d+)_(\d+)_(\d+)", n) for n in names) if m}


def words(text):
    """A licence text with its layout ignored."""
    return " ".join(w for w in text.split() if w != ".")


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


if __name__ == "__main__":
    unittest.main()
