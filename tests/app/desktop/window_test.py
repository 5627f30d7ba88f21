"""quor-app's window in the web engine people have, against the real agent of
this build and the fake operator: what a person meets, read and clicked in
the page's DOM. Screenshots of the window go to the build tree."""
import json, os, unittest

from window import READ_DISCLOSURE, SOURCE, Window

APP = os.environ["QUOR_APP"]
CORE = os.environ["QUOR_CORE"]
SHOTS = os.environ["QUOR_SCREENSHOTS"]

DARK_BACKGROUND = "rgb(10, 15, 31)"


def bundle(code):
    with open(os.path.join(SOURCE, "app/web/locales/%s.json" % code), encoding="utf-8") as f:
        return json.load(f)


def message(messages, key):
    for part in key.split("."):
        messages = messages[part]
    return messages


class Shell(unittest.TestCase):
    def window(self, name):
        w = Window(APP, CORE, SHOTS, name)
        self.addCleanup(w.close)
        return w

    def setup_shown(self, w):
        return w.until("document.querySelector('#main section.setup #setup-title')", "the setup screen")

    def test_a_fresh_data_folder_shows_setup(self):
        w = self.window("fresh")
        w.start()
        self.setup_shown(w)
        self.assertTrue(w.js("return document.getElementById('tabs').hidden"))
        # A light desktop gives a light window (a dark one: below).
        self.assertEqual(w.js("return matchMedia('(prefers-color-scheme: dark)').matches"), False)
        self.assertNotEqual(w.js("return getComputedStyle(document.body).backgroundColor"), DARK_BACKGROUND)
        # The agent quor-app started is this build's, on the fresh folder.
        w.wait_log("quor-core")
        self.assertEqual(w.control("status")["status"]["connection"], "not_signed_in")
        self.assertFalse(os.path.exists(w.autostart_entry()))
        w.shot("setup")
        w.clean()

    def test_the_policy_is_enforced_by_the_engine(self):
        w = self.window("policy")
        w.start()
        self.setup_shown(w)
        w.clean()
        probe = """
            const seen = [];
            document.addEventListener("securitypolicyviolation", (e) => seen.push(e.effectiveDirective));
            const d = document.createElement("div");
            d.setAttribute("style", "position: absolute; width: 123px; height: 7px");
            document.body.appendChild(d);
            let fetched;
            try {
                const r = await fetch("brelo://localhost/app.js");
                fetched = "answered " + r.status;
            } catch (e) {
                fetched = "refused";
            }
            const both = () => seen.includes("connect-src")
                && (seen.includes("style-src-attr") || seen.includes("style-src"));
            for (let i = 0; i < 400 && !both(); i++) {
                await new Promise((r) => setTimeout(r, 50));
            }
            const css = getComputedStyle(d);
            const out = [d.style.width, css.width, css.position, fetched, [...new Set(seen)].sort()];
            d.remove();
            return out;
        """
        width, computed, position, fetched, seen = w.js(probe)
        self.assertEqual((width, position, fetched), ("", "static", "refused"))
        self.assertNotEqual(computed, "123px")
        self.assertIn("connect-src", seen)
        self.assertTrue("style-src-attr" in seen or "style-src" in seen, seen)
        # The page's own files load under the same policy without a complaint.
        self.assertEqual(w.js("return window.__e2e.errors"), [])

    def test_a_rejection_shows_in_plain_words(self):
        w = self.window("down")
        # No agent beside quor-app: the agent cannot be started from here.
        agent = os.path.join(w.d.app_dir, "quor-core")
        os.unlink(agent)
        w.start()
        # A person who finished setup before (setup says it in its own way).
        w.js('localStorage.setItem("brelo.onboarded", "true"); return true')
        w.reload()
        w.until("document.querySelector('#main .state-error')", "the agent-down view")
        # The window's own start of the agent at boot failed: the page says
        # why at once, where a status request only knows it is not running.
        shown = w.text("#main .state-error")
        self.assertTrue(shown.startswith("Could not start the Brelo Compute agent (\u2068%s\u2069): \u2068" % agent), shown)
        # The same text on standard error has no isolates: a path copied
        # from a terminal names the file.
        lines = w.wait(lambda: [line for line in w.proc.err_lines if line.startswith("agent: ")],
                       "the failed start on standard error")
        self.assertTrue(lines[0].startswith("agent: Could not start the Brelo Compute agent (%s): " % agent), lines)
        self.assertFalse([line for line in lines if "\u2068" in line or "\u2069" in line], lines)
        said = w.js('try { await brelo.invoke("core", {method: "status"}); return null; } catch (e) { return e; }')
        self.assertEqual(said, "The Brelo Compute agent is not running")
        w.shot("agent-down")
        # Start it from the window: the start fails, and the toast says why.
        w.click("#start-core")
        toast = w.until("(() => { const t = document.getElementById('toast');"
                        " return t.classList.contains('show') && t.dataset.tone === 'danger' && t.textContent; })()",
                        "the danger toast")
        self.assertTrue(toast.startswith("Could not start the Brelo Compute agent (\u2068%s\u2069): \u2068" % agent), toast)
        self.assertNotIn("Error", toast)
        w.shot("agent-start-failed")
        # With the agent back beside quor-app the same button starts it.
        os.symlink(CORE, agent)
        w.click("#start-core")
        w.until("document.querySelector('#main .hero')", "Home")
        self.assertEqual(w.control("status")["status"]["connection"], "not_signed_in")
        w.clean()

    def test_links_reach_the_desktop_handler(self):
        w = self.window("links")
        w.start()
        self.setup_shown(w)
        links = w.control("status")["links"]
        self.assertEqual(w.js('return await brelo.invoke("open_link", {kind: "contributor_agreement"})'), None)
        w.wait(lambda: w.opened(), "the URL handler to be started")
        self.assertEqual(w.opened(), [links["contributor_agreement"]])
        self.assertTrue(w.opened()[0].startswith("https://"))
        w.clean()

    def test_the_autostart_entry_is_written_and_removed(self):
        w = self.window("autostart")
        w.start()
        self.setup_shown(w)
        entry = w.autostart_entry()
        self.assertEqual(w.js('return await brelo.invoke("autostart_get")'), False)
        self.assertEqual(w.js('return await brelo.invoke("autostart_set", {enabled: true})'), True)
        with open(entry) as f:
            text = f.read()
        self.assertIn("Exec=", text)
        self.assertIn(os.path.join(w.d.app_dir, "quor-app"), text)
        self.assertEqual(w.js('return await brelo.invoke("autostart_get")'), True)
        self.assertEqual(w.js('return await brelo.invoke("autostart_set", {enabled: false})'), False)
        self.assertFalse(os.path.exists(entry))
        w.clean()

    def test_the_window_follows_a_dark_desktop(self):
        w = self.window("system-dark")
        w.d.env["GTK_THEME"] = "Adwaita:dark"
        w.start()
        self.setup_shown(w)
        self.assertEqual(w.js("return [matchMedia('(prefers-color-scheme: dark)').matches,"
                              " document.documentElement.dataset.theme || null, getComputedStyle(document.body).backgroundColor]"),
                         [True, None, DARK_BACKGROUND])
        w.shot("setup-system-dark")
        w.clean()

    def test_dark_and_german_survive_a_restart(self):
        w = self.window("prefs")
        w.start()
        self.setup_shown(w)
        self.assertEqual(w.js("return [document.documentElement.dataset.theme || null, document.documentElement.lang]"),
                         [None, "en"])
        w.click("#theme-toggle")
        w.until("document.documentElement.dataset.theme === 'dark'", "the dark theme")
        w.js('localStorage.setItem("brelo.locale", JSON.stringify("de")); return true')
        w.quit()
        w.start()
        w.until("document.documentElement.lang === 'de' && document.documentElement.dataset.theme === 'dark'",
                "German and dark after the restart")
        self.setup_shown(w)
        self.assertEqual(w.js("return getComputedStyle(document.body).backgroundColor"), DARK_BACKGROUND)
        de = bundle("de")
        self.assertEqual(w.text("#tabs [data-view=home] span"), message(de, "nav.home"))
        w.shot("setup-de-dark")
        w.clean()


BATCH = {"inputs": ["hello world", "the quick brown fox"]}
# The account server's figures, chosen so that each shows differently.
TOTALS = {"pending": "12.345678901", "in_escrow": "6.870000000", "in_review": "0.120000000",
          "releasable": "1.250000000", "sent": "1234567.895", "clawed_back": "0", "lifetime": "1234588.6"}
SCREENS = ("home", "earnings", "device", "settings")
LOOKS = [(lang, theme) for lang in ("en", "de", "ar", "ja") for theme in ("light", "dark")]
# Languages whose every page is also pictured whole.
WHOLE_PAGES = ("de", "ar")
# Weekdays 22:00 to 07:00: Settings shows its time fields, Device its line.
SCHEDULE = [{"days": 31, "start_min": 1320, "end_min": 420}]
ARABIC_INDIC_DIGITS = r"/[\u0660-\u0669\u06f0-\u06f9]+/g"
# The narrowest the window can be made.
MIN_WIDTH = 380
# The cells of the label lists whose last character stands alone on a line
# below the one before it (each as its text).
LONE_LAST_CHARACTERS = """
const top = (node, i) => {
    const range = document.createRange();
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    // a character that begins a line also has an empty box at the end of the line before
    const boxes = [...range.getClientRects()].filter((b) => b.width > 0);
    return boxes.length ? boxes[boxes.length - 1].top : null;
};
return [...document.querySelectorAll("#main :is(.hw-row, .about-row) > :is(dt, dd)")].filter((cell) => {
    const chars = [];
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        for (let i = 0; i < n.data.length; i++) if (n.data[i].trim() !== "") chars.push([n, i]);
    }
    if (chars.length < 2) return false;
    const [before, last] = chars.slice(-2).map(([n, i]) => top(n, i));
    return before !== null && last !== null && last > before + 2;
}).map((cell) => cell.textContent.trim());
"""

# Keys that neither move nor use the focus, pressed after a click on a work
# mode (X keysyms, a chord held down in its order): modifiers alone, copy,
# those the engine counts as keyboard use on the focused element, and the
# keypad's 5 with Num Lock off, which the engine names "Unidentified" as it
# does Shift+Tab.
CLICKED_RADIO_KEYS = (("Shift_L",), ("Control_L", "c"), ("Super_L",), ("Control_L", "Shift_L", "c"),
                      ("Control_L", "Shift_L", "v"), ("x",), ("F2",), ("KP_Begin",))

# The characters that begin a line of their block, below its first, though
# strict Japanese line breaking keeps them on the line before: small kana,
# the prolonged sound mark, closing punctuation (each with the block's text
# and the characters around it).
FORBIDDEN_LINE_STARTS = """
const forbidden = /[ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰ-ㇿー、。，．）］｝」』】〕〉》・：；？！]/u;
const blockOf = (node) => {
    let el = node.parentElement;
    while (el.parentElement && getComputedStyle(el).display === "inline") el = el.parentElement;
    return el;
};
const tops = new Map();  // each block's last character's top
const found = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    // text for screen readers stands in a 1 px box, a character a line
    if (n.parentElement.closest(".visually-hidden")) continue;
    const block = blockOf(n);
    for (let i = 0; i < n.data.length; i++) {
        const range = document.createRange();
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        // a character that begins a line also has an empty box at the end of the line before
        const boxes = [...range.getClientRects()].filter((b) => b.width > 0);
        if (!boxes.length) continue;
        const top = boxes[boxes.length - 1].top;
        if (tops.has(block) && top > tops.get(block) + 2 && forbidden.test(n.data[i])) {
            found.push(block.textContent.trim() + ": " + n.data.slice(Math.max(0, i - 5), i) + " / " + n.data.slice(i, i + 5));
        }
        tops.set(block, top);
    }
}
return found;
"""


def colour_distance(a, b):
    """The sum of the channel differences of two "rgb(r, g, b)" texts."""
    channels = lambda text: [int(v) for v in text[text.index("(") + 1:text.index(")")].split(",")[:3]]
    return sum(abs(x - y) for x, y in zip(channels(a), channels(b)))


class Journey(unittest.TestCase):
    """A person's first hour: setup clicked through in the window, the device
    earning, the earnings, a pause; then every screen pictured."""

    def test_setup_earning_earnings_pause_and_every_screen(self):
        w = Window(APP, CORE, SHOTS, "journey")
        self.addCleanup(w.close)
        w.op.account.earnings_summary["totals"] = dict(TOTALS)
        w.start()
        self.sign_in_and_register(w)
        device_id = w.control("status")["device_id"]
        self.assertTrue(device_id)
        sess = w.op.engine.accept(timeout=120)
        sess.handshake(heartbeat_interval_s=1)
        w.until("document.querySelector('#main .hero')", "Home")
        w.shot("home-connected")

        # Work whenever there is work (the governor would otherwise wait for
        # an idle desktop this test does not have).
        w.control("settings.set", {"mode": "always_on"})
        w.wait(lambda: (w.control("status")["status"].get("decision") or {}).get("state") == "run",
               "the agent to decide to work")
        model = w.op.publish_model("window-model", {"model.safetensors": os.urandom(2000)})
        sess.hint(model)
        sess.wait_cached(model.model_hash, timeout=120)
        # One job done and paid for: Home counts it.
        job = w.op.new_job(device_id, model, json.dumps(BATCH).encode())
        sess.offer(job)
        sess.expect("accept", timeout=30)
        sess.grant(job)
        sess.verify_result(job, sess.expect("job_result", timeout=120))
        sess.receipt(job, status=1)
        w.until("(document.querySelector('#main .metrics .metric .value') || {}).textContent === '1'",
                "one finished job on Home")
        # A job running: the hero says this computer earns.
        w.runner.set_mode("hang")
        job = w.op.new_job(device_id, model, json.dumps(BATCH).encode())
        sess.offer(job)
        sess.expect("accept", timeout=30)
        sess.grant(job)
        w.runner.wait_started(2, timeout=120)
        w.until("document.querySelector('#main .hero[data-key=earning]')", "the hero saying it earns")
        self.assertEqual(w.text("#side-status .side-text"), w.text("#hero-title"))
        w.shot("home-earning")

        # Pause from the window: the agent stops the job and says it is paused.
        w.click("#pause")
        ab = sess.expect("abandon", timeout=60)
        self.assertEqual(ab.job_id, job.job_id)
        w.until("document.querySelector('#main .hero[data-key=paused]')", "the hero saying paused")
        settings = w.control("status")["settings"]
        self.assertGreater(settings["paused_until_ms"], w.op.clock())
        w.shot("home-paused")

        # Earnings: the account server's figures, as money.
        w.click("#tabs [data-view=earnings]")
        w.until("document.querySelectorAll('#main .totals .value').length === 3", "the earnings figures")
        values = w.js("return [...document.querySelectorAll('#main .totals .value')].map((v) => v.textContent)")
        self.assertEqual(values, ["$12.35", "$6.99", "$1,234,567.90"])
        w.shot("earnings")
        # A page of the account, through the desktop's handler.
        links = w.control("status")["links"]
        before = len(w.opened())
        w.click("#main [data-link=wallet]")
        w.wait(lambda: len(w.opened()) > before, "the wallet page to be opened")
        self.assertEqual(w.opened()[-1], links["wallet"])

        self.settings_kept(w)
        self.every_screen(w)
        w.clean()

    def settings_kept(self, w):
        """Start at sign-in, then German and dark chosen in the window: kept
        by the desktop and by the window's own storage across a restart."""
        entry = w.autostart_entry()
        w.click("#tabs [data-view=settings]")
        # Setup turned start at sign-in on; the switch turns it off and on.
        w.until("document.getElementById('autostart') && document.getElementById('autostart').checked",
                "the start-at-sign-in switch on")
        self.assertTrue(os.path.exists(entry))
        w.click("#autostart")
        w.wait(lambda: not os.path.exists(entry), "the autostart entry removed")
        w.click("#autostart")
        w.wait(lambda: os.path.exists(entry), "the autostart entry written")
        with open(entry) as f:
            self.assertIn(os.path.join(w.d.app_dir, "quor-app"), f.read())
        w.js("const s = document.getElementById('locale-select'); s.value = 'de';"
             " s.dispatchEvent(new Event('change', {bubbles: true})); return true")
        w.until("document.documentElement.lang === 'de'", "German")
        w.click("#theme-toggle")
        w.until("document.documentElement.dataset.theme === 'dark'", "dark")
        w.quit()
        w.start()
        w.until("document.documentElement.lang === 'de' && document.documentElement.dataset.theme === 'dark'"
                " && document.querySelector('#main .hero')", "Home in German and dark after the restart")
        self.assertTrue(w.js("return !document.querySelector('#main section.setup') && !document.getElementById('tabs').hidden"))
        self.assertEqual(w.js("return getComputedStyle(document.body).backgroundColor"), DARK_BACKGROUND)
        self.assertEqual(w.text("#tabs [data-view=earnings] span"), message(bundle("de"), "nav.earnings"))
        w.shot("home-de-dark-restarted")

    def sign_in_and_register(self, w):
        """Welcome, sign-in with the device code, consent and registration,
        each by clicking in the window; the account server approves the code
        as the person would on the web."""
        w.until("document.getElementById('disclosure')", "the welcome step")
        w.shot("setup-welcome")
        # Read to its end (scrolled again should a status answer redraw it).
        w.until(READ_DISCLOSURE, "I understand enabled")
        w.click("#agree")
        w.click("#signin-start")
        code = w.until("(document.getElementById('user-code') || {}).textContent", "the device code")
        pending = w.control("status")["signin"]
        self.assertEqual(code, pending["user_code"])
        # The page opens the sign-in page for the person, address and code in it.
        w.wait(lambda: w.opened(), "the sign-in page to be opened")
        self.assertEqual(w.opened(), [pending["verification_uri_complete"]])
        w.shot("setup-signin-code")
        w.op.account.approve(code)
        # Signed in: on to this device, where the permission is asked.
        w.click("#main [data-go=device]", "the signed-in step's Continue")
        w.until("document.getElementById('consent-text')", "the consent text")
        w.shot("setup-consent")
        w.click("#consent-accept")
        # Registration: by the Register button when the agent waits for it.
        state = w.until("document.querySelector('#main [data-go=\"\"]') ? 'done'"
                        " : document.querySelector('#main button[data-replace=\"\"]') ? 'ready' : null",
                        "registration ready or done", timeout=120)
        if state == "ready":
            w.click('#main button[data-replace=""]')
        w.until("document.querySelector('#main [data-go=\"\"]')", "the registered device", timeout=120)
        w.shot("setup-done")
        w.click('#main [data-go=""]')

    def every_screen(self, w):
        """Each view and setup step in four languages, light and dark; in
        German and Arabic also each whole page."""
        settings = w.control("status")["settings"]
        w.control("settings.set", dict(settings, schedule=SCHEDULE, daily_cap_hours=2.5))
        for lang, theme in LOOKS:
            w.js("await applyLocale(%s); setTheme(%s); return true" % (json.dumps(lang), json.dumps(theme)))
            w.until("document.documentElement.lang === %s" % json.dumps(lang))
            self.assertEqual(w.js("return document.documentElement.dir"), "rtl" if lang == "ar" else "ltr")
            self.pictured(w, lambda name: w.shot("%s-%s-%s" % (name, lang, theme)),
                          lambda view: self.checked(w, lang, theme, view))
            if lang in WHOLE_PAGES and theme == "light":
                w.make_tall()
                self.pictured(w, lambda name: w.whole_shot("%s-%s-whole" % (name, lang)))
                w.make_normal()
        self.update_check_fits_the_narrowest_window(w)

    def pictured(self, w, shoot, check=lambda view: None):
        """Each view and setup step drawn, shot and checked."""
        for view in SCREENS:
            w.click("#tabs [data-view=%s]" % view)
            w.until("!document.querySelector('#main [aria-busy=true], #main .spinner')"
                    " && document.querySelector('#main h1')", "the %s screen drawn" % view)
            shoot(view)
            check(view)
        for step in ("welcome", "signin", "consent", "device"):
            w.js("openSetup(%s); return true" % json.dumps(step))
            w.until("document.querySelector('#main #setup-title')", "the %s step drawn" % step)
            shoot("setup-" + step)
            check("setup-" + step)
        w.js("finishSetup(); return true")

    def checked(self, w, lang, theme, view):
        if view == "settings":
            self.schedule_card_ends_below_its_fields(w)
            self.unchecked_radios_are_rings(w, theme)
            if lang == "en":
                self.keyboard_focus_shows_in_the_mode_radios(w, theme)
                self.keyboard_focus_shows_in_the_time_fields(w, theme)
                self.keyboard_keeps_its_place_through_redraws(w, theme)
                if theme == "light":
                    self.keyboard_removes_the_window_it_is_on(w)
        if lang == "ar" and view in SCREENS:
            self.figures_read_as_in_the_fields(w, view)
        if lang == "ja" and view == "setup-device":
            self.label_column_keeps_its_share(w)
        if lang == "ja" and view in ("home", "device", "settings", "setup-device"):
            self.no_character_alone_on_a_line(w, view)
        if lang == "ja":
            self.no_line_begins_with_a_forbidden_character(w, view)

    def unchecked_radios_are_rings(self, w, theme):
        """The work-mode radios as the engine paints them: an unchecked one
        is an empty ring, its middle the card's colour and its edge not (the
        engine's own radio was a white disc in the dark theme)."""
        radios = w.js("const radios = [...document.querySelectorAll('#main input[name=mode]')];"
                      " radios[0].closest('.card').scrollIntoView({block: 'center'});"
                      " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                      " return radios.map((r) => { const b = r.getBoundingClientRect();"
                      "   return [r.checked, b.left + b.width / 2, b.top + b.height / 2, b.width / 2 - 1]; })")
        card = w.js("return getComputedStyle(document.querySelector('#main input[name=mode]').closest('.card')).backgroundColor")
        middles = w.colours([(x, y) for _, x, y, _ in radios])
        edges = w.colours([(x - r, y) for _, x, y, r in radios])
        w.js("scrollTo(0, 0); return true")
        self.assertEqual(sum(checked for checked, *_ in radios), 1)
        for (checked, *_), middle, edge in zip(radios, middles, edges):
            looks = (theme, "checked" if checked else "unchecked", middle, edge, card)
            self.assertGreater(colour_distance(edge, card), 60, looks)
            if not checked:
                self.assertLess(colour_distance(middle, card), 12, looks)

    def focus_ring(self, w, ringed, looks):
        """Whether the focused element has the focus ring, in its computed
        style and on the display: the middle of the ring's band (2 px wide,
        2 px out) left of the element. Gives the element's middle."""
        focus = w.js("const probe = document.createElement('i'); document.body.append(probe);"
                     " probe.style.color = 'var(--focus)'; const colour = getComputedStyle(probe).color;"
                     " probe.remove(); return colour")
        style, colour, left, middle, width = w.js(
            "const e = document.activeElement; const s = getComputedStyle(e); const b = e.getBoundingClientRect();"
            " return [s.outlineStyle, s.outlineColor, b.left, b.top + b.height / 2, b.width]")
        pixel = w.colours([(left - 3, middle)])[0]
        looks = looks + (style, colour, pixel, focus)
        if ringed:
            self.assertEqual((style, colour), ("solid", focus), looks)
            self.assertLess(colour_distance(pixel, focus), 60, looks)
        else:
            self.assertEqual(style, "none", looks)
            self.assertGreater(colour_distance(pixel, focus), 120, looks)
        return left + width / 2, middle

    def keyboard_focus_shows_in_the_mode_radios(self, w, theme):
        """Tab reaches the chosen work mode, and an arrow key moves the
        choice (and saves it): the radio with the focus has the focus ring
        each time, on the display too; a click on a radio draws none, nor
        do keys that move nothing after it (Shift alone, Ctrl+C, and those
        the engine counts as keyboard use: Super alone, Ctrl+Shift+C or V,
        a letter, an F-key), nor a click on it after such a key, until an
        arrow key moves the choice again. Shift+Tab back to it from the
        idle slider after a click on the slider rings it too."""
        mode = w.control("status")["settings"]["mode"]
        self.assertEqual(mode, "always_on")

        def focused(value, ringed, after=None):
            name, shown, checked = w.js("const r = document.activeElement; return [r.name, r.value, r.checked]")
            looks = (theme, after, shown)
            self.assertEqual((name, shown, checked), ("mode", value, True), looks)
            return self.focus_ring(w, ringed, looks)
        w.js("document.querySelector('#main input[name=mode]').closest('.card').scrollIntoView({block: 'center'});"
             " document.getElementById('main').focus({preventScroll: true}); return true")
        def choose(key, value):
            w.press(key)
            w.until("document.activeElement.value === %s && document.activeElement.checked" % json.dumps(value),
                    "%s to choose %s" % (key, value))
            centre = focused(value, True)
            w.wait(lambda: w.control("status")["settings"]["mode"] == value, "%s saved" % value)
            return centre
        w.press("Tab")
        w.until("document.activeElement.name === 'mode'", "Tab to reach the work mode")
        focused(mode, True)
        choose("Up", "scheduled")
        centre = choose("Down", mode)
        w.shot("settings-mode-keyboard-%s" % theme)
        w.click_point(*centre)
        w.until("!document.documentElement.hasAttribute('data-keys')", "the click")
        focused(mode, False)
        # a listener of the window, the last to hear an event, tells that the page has had it
        w.js("if (!window.__heard) { window.__heard = []; addEventListener('keydown', (e) => __heard.push(e.key));"
             " addEventListener('click', () => __heard.push('click')); } return true")
        for chord in CLICKED_RADIO_KEYS:
            keys = "+".join(chord)
            w.js("__heard.length = 0; return true")
            w.press(*chord)
            w.until("__heard.length >= %d" % len(chord), "%s pressed" % keys)
            focused(mode, False, keys)
            w.click_point(*centre)
            w.until("__heard.includes('click')", "the click after %s" % keys)
            focused(mode, False, "a click after " + keys)
        w.shot("settings-mode-clicked-keys-%s" % theme)
        choose("Up", "scheduled")
        choose("Down", mode)
        held = self.shift_tab_back_from_the_clicked_slider(w, lambda: focused(mode, True, "Shift+Tab"))
        # the picture shows the idle time the agent holds
        w.shot("settings-mode-shift-tab-%s" % theme)
        # Another client puts back the idle time held before the click, the
        # one drawn before it: the page shows it once the focus has left the form.
        w.control("settings.set", held)
        w.js("document.activeElement.blur(); scrollTo(0, 0); return true")
        w.until("document.getElementById('idle').value === '{0}' && document.getElementById('idle-out').textContent === '{0}'"
                .format(held["idle_minutes"]), "the idle time put back shown")
        # the pictures that follow show no "Saved" of these choices
        w.until("!document.getElementById('toast').classList.contains('show')", "the toast gone")

    def shift_tab_back_from_the_clicked_slider(self, w, check):
        """From the work mode, Tab on to the idle slider, a click on it, and
        Shift+Tab back: the engine names that key "Unidentified" (X's
        ISO_Left_Tab), with the Tab key's code. Once the agent holds the
        clicked idle time, returns the settings it held before the click."""
        held = w.control("status")["settings"]
        w.press("Tab")
        w.until("document.activeElement.id === 'idle'", "Tab to reach the idle slider")
        left, top, width, height = w.js("const b = document.getElementById('idle').getBoundingClientRect();"
                                        " return [b.left, b.top, b.width, b.height]")
        w.click_point(left + width / 2, top + height / 2)
        w.until("!document.documentElement.hasAttribute('data-keys') && document.activeElement.id === 'idle'",
                "the click on the idle slider")
        w.press("Shift_L", "Tab")
        w.until("document.activeElement.name === 'mode'", "Shift+Tab back to the work mode")
        check()
        clicked = int(w.js("return document.getElementById('idle').value"))
        self.assertNotEqual(clicked, held["idle_minutes"])
        w.wait(lambda: w.control("status")["settings"]["idle_minutes"] == clicked, "the clicked idle time saved")
        return held

    def keyboard_focus_shows_in_the_time_fields(self, w, theme):
        """Tab from the last day of a schedule window reaches its start
        time: the time field has the focus ring, on the display too; a
        click on the field draws none."""
        w.js("const day = document.querySelector('#main .window-row [data-day=\"6\"]');"
             " day.closest('.window-row').scrollIntoView({block: 'center'}); day.focus({preventScroll: true}); return true")
        w.press("Tab")
        w.until("document.activeElement.id === 'win-start-0'", "Tab to reach the start time")
        centre = self.focus_ring(w, True, (theme, "Tab"))
        w.shot("settings-time-keyboard-%s" % theme)
        left = w.js("return document.activeElement.getBoundingClientRect().left")
        # on the hour, where the field's text begins
        w.click_point(left + 16, centre[1])
        w.until("!document.documentElement.hasAttribute('data-keys')", "the click on the start time")
        self.assertEqual(w.js("return document.activeElement.id"), "win-start-0")
        self.focus_ring(w, False, (theme, "a click"))
        w.js("document.activeElement.blur(); scrollTo(0, 0); return true")

    def keyboard_keeps_its_place_through_redraws(self, w, theme):
        """The idle time changed with an arrow key, then Tab on to the
        schedule window's Remove button: the redraw that brings the saved
        value leaves the focus there, ringed and unscrolled, and the next
        Tab reaches "Add a time window". Back on Remove with Shift+Tab, the
        same when another client changes a setting. Each redraw of the main
        region is recorded with where the focus is right after it."""
        held = w.control("status")["settings"]
        remove = "document.activeElement === document.querySelector('#main [data-remove=\"0\"]')"
        w.js("if (!window.__tabs) { window.__tabs = {n: 0}; addEventListener('keydown', (e) => { if (e.code === 'Tab') __tabs.n++; }); }"
             " window.__redraws = []; window.__watch = new MutationObserver(() =>"
             "   __redraws.push([%s, S.snap.settings.idle_minutes, scrollY]));"
             " __watch.observe(document.getElementById('main'), {childList: true});"
             " const idle = document.getElementById('idle'); idle.closest('.card').scrollIntoView({block: 'center'});"
             " idle.focus({preventScroll: true}); return true" % remove)

        # Remove has the focus: where the page stood then (window.__at)
        on_remove = "(%s) && (window.__at = scrollY, true)" % remove

        def redrawn_in_place(changed, what):
            w.until("__redraws.some(([, idle]) => idle === %d)" % changed, what)
            # every redraw since the focus left the fields, none scrolled
            self.assertEqual(w.js("return __redraws.map(([focus, , y]) => [focus, y])"),
                             [[True, w.js("return __at")]] * w.js("return __redraws.length"), (theme, what))
            self.assertTrue(w.js("return %s" % remove), (theme, what))
            self.focus_ring(w, True, (theme, what))

        w.press("Right")
        changed = held["idle_minutes"] + 1
        w.until("document.getElementById('idle').value === '%d'" % changed, "the arrow key to move the idle time")
        for presses in range(1, 21):
            w.press("Tab")
            w.until("__tabs.n >= %d" % presses, "Tab %d pressed" % presses)
            if w.js("return %s" % on_remove):
                break
        w.until(on_remove, "Tab to reach the Remove button")
        w.wait(lambda: w.control("status")["settings"]["idle_minutes"] == changed, "the idle time saved")
        redrawn_in_place(changed, "the save's answer drawn")
        w.shot("settings-remove-focused-%s" % theme)
        w.press("Tab")
        w.until("document.activeElement.id === 'add-window'", "Tab on to Add a time window")

        w.press("Shift_L", "Tab")
        w.until(on_remove, "Shift+Tab back to the Remove button")
        w.js("__redraws.length = 0; return true")
        changed = held["idle_minutes"] + 2
        w.control("settings.set", dict(held, idle_minutes=changed))
        redrawn_in_place(changed, "another client's change drawn")
        w.press("Tab")
        w.until("document.activeElement.id === 'add-window'", "Tab on to Add a time window again")

        w.js("__watch.disconnect(); return true")
        w.control("settings.set", held)
        w.js("document.activeElement.blur(); scrollTo(0, 0); return true")
        w.until("document.getElementById('idle').value === '%d'" % held["idle_minutes"], "the idle time put back shown")
        w.until("!document.getElementById('toast').classList.contains('show')", "the toast gone")

    def keyboard_removes_the_window_it_is_on(self, w):
        """Three schedule windows, the keyboard on the middle one's Remove
        button; another client removes the first window and changes the idle
        time: the redraw leaves the focus, ringed, on the middle window's
        Remove, and Enter removes that window alone, the other client's
        idle time kept. The focus is then on the list, and Tab goes on into
        the window left."""
        held = w.control("status")["settings"]
        first, middle, last = ({"days": 31, "start_min": h * 60, "end_min": h * 60 + 60} for h in (1, 2, 3))
        rows = "document.querySelectorAll('#main .window-row').length === %d"
        w.control("settings.set", dict(held, schedule=[first, middle, last]))
        w.until(rows % 3, "three windows drawn")
        # from the middle window's last day, Tab through its time fields to its Remove
        tabs = w.js("if (!window.__tabs) { window.__tabs = {n: 0}; addEventListener('keydown', (e) => { if (e.code === 'Tab') __tabs.n++; }); }"
                    " const day = document.querySelector('#main .window-row[data-index=\"1\"] [data-day=\"6\"]');"
                    " day.closest('.window-row').scrollIntoView({block: 'center'}); day.focus({preventScroll: true}); return __tabs.n")
        # the Remove button of the window shown starting at 02:00
        on_middle = ("document.activeElement.hasAttribute('data-remove')"
                     " && document.activeElement.closest('.window-row').querySelector('.win-start').value === '02:00'")
        for presses in range(1, 13):
            w.press("Tab")
            w.until("__tabs.n >= %d" % (tabs + presses), "Tab %d pressed" % presses)
            if w.js("return %s" % on_middle):
                break
        w.until(on_middle, "Tab to reach the middle window's Remove")

        idle = held["idle_minutes"] + 3
        w.control("settings.set", dict(held, schedule=[middle, last], idle_minutes=idle))
        w.until("(%s) && document.getElementById('idle').value === '%d'" % (rows % 2, idle), "another client's change drawn")
        self.assertTrue(w.js("return %s" % on_middle), "the focus on the middle window's Remove")
        self.focus_ring(w, True, ("another client's change drawn",))
        w.shot("settings-remove-own-window")
        w.press("Return")
        w.wait(lambda: [x["start_min"] for x in w.control("status")["settings"]["schedule"]] == [last["start_min"]],
               "the middle window removed")
        self.assertEqual(w.control("status")["settings"]["idle_minutes"], idle)
        w.until("(%s) && document.activeElement.id === 'windows'" % (rows % 1), "the focus on the list")
        w.press("Tab")
        w.until("document.activeElement === document.querySelector('#main .window-row [data-day=\"0\"]')",
                "Tab on into the window left")

        w.control("settings.set", held)
        w.js("document.activeElement.blur(); scrollTo(0, 0); return true")
        w.until(rows % len(held["schedule"]), "the schedule put back shown")

    def label_column_keeps_its_share(self, w):
        """The hardware list's label column at most 38 % of the list, its
        long Japanese labels wrapped inside it."""
        shares = w.js("return [...document.querySelectorAll('#main .hw-list')].map((l) =>"
                      " [innerWidth, l.querySelector('dt').getBoundingClientRect().width / l.getBoundingClientRect().width])")
        self.assertTrue(shares)
        for width, share in shares:
            self.assertLessEqual(share, 0.385, "the label column takes %d %% at %d px" % (round(share * 100), width))

    def no_character_alone_on_a_line(self, w, view):
        """Japanese labels and values of the label lists wrap between
        characters but never leave the last one alone on a line."""
        opened = w.js("const more = document.getElementById('dev-more'); if (!more || more.open) return false;"
                      " more.open = true; return true")
        self.assertEqual(w.js(LONE_LAST_CHARACTERS), [], "%s at %d px" % (view, w.js("return innerWidth")))
        if opened:
            w.js("document.getElementById('dev-more').open = false; return true")

    def no_line_begins_with_a_forbidden_character(self, w, view):
        """Japanese wraps between characters everywhere on the page, the
        hero included, but no line begins with a small kana, the prolonged
        sound mark or closing punctuation."""
        self.assertEqual(w.js(FORBIDDEN_LINE_STARTS), [], "%s at %d px" % (view, w.js("return innerWidth")))

    def update_check_fits_the_narrowest_window(self, w):
        """Arabic at the window's narrowest width: a failed update check's
        text, an address in it, wraps inside the window, which never
        scrolls sideways."""
        w.js("await applyLocale('ar'); setTheme('light'); return true")
        w.until("document.documentElement.lang === 'ar'")
        w.click("#tabs [data-view=settings]")
        width = w.js("return innerWidth")
        w.set_width(MIN_WIDTH)
        w.click("#check-update")
        failed = w.until("S.update && S.update.err", "the update check to fail")
        self.assertIn("https://", failed)
        w.until("document.getElementById('update-result').textContent.trim() !== ''", "the failure shown")
        w.js("document.getElementById('update-result').scrollIntoView({block: 'center'}); return true")
        w.shot("settings-update-failed-ar-narrow")
        widths = w.js("return [innerWidth, document.documentElement.scrollWidth, document.documentElement.clientWidth]")
        self.assertEqual(widths[0], MIN_WIDTH)
        self.assertLessEqual(widths[1], widths[2], "the page is %d px wide in a %d px window" % (widths[1], MIN_WIDTH))
        w.set_width(width)

    def schedule_card_ends_below_its_fields(self, w):
        """The schedule card ends its padding below the daily-limit field,
        with no empty band at its foot."""
        gap = w.js("const card = document.getElementById('windows').closest('.card');"
                   " const style = getComputedStyle(card);"
                   " return Math.round(card.getBoundingClientRect().bottom - document.getElementById('cap').getBoundingClientRect().bottom"
                   " - parseFloat(style.paddingBottom) - parseFloat(style.borderBottomWidth))")
        self.assertLessEqual(abs(gap), 1)

    def figures_read_as_in_the_fields(self, w, view):
        """Arabic in the real engine: every figure on the page is written in
        the Latin digits that the engine's own time and number fields and
        the money amounts show (this engine's Arabic formats in
        Arabic-Indic digits by itself), and a time field reads left to
        right, 22:00 and not 00:22."""
        found = w.js("return [...document.body.innerText.matchAll(%s)].map((m) => m[0])" % ARABIC_INDIC_DIGITS)
        self.assertEqual(found, [], "Arabic-Indic digits on %s" % view)
        if view == "settings":
            fields = w.js("return [...document.querySelectorAll('#main input[type=time]')]"
                          ".map((f) => [f.value, getComputedStyle(f).direction])")
            self.assertEqual(fields, [["22:00", "ltr"], ["07:00", "ltr"]])
            cap = w.js("const f = document.getElementById('cap'); return [f.value, getComputedStyle(f).direction]")
            self.assertEqual(cap, ["2.5", "ltr"])


if __name__ == "__main__":
    unittest.main()
