"""quor-app's window in the web engine people have, against the real agent of
this build and the fake operator: what a person meets, read and clicked in
the page's DOM. Screenshots of the window go to the build tree."""
import json, os, unittest

from window import SOURCE, Window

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
        shown = w.text("#main .state-error")
        said = w.js('try { await brelo.invoke("core", {method: "status"}); return null; } catch (e) { return e; }')
        self.assertEqual(shown, said)
        self.assertEqual(shown, "The Brelo Compute agent is not running")
        w.shot("agent-down")
        # Start it from the window: the start fails, and the toast says why.
        w.click("#start-core")
        toast = w.until("(() => { const t = document.getElementById('toast');"
                        " return t.classList.contains('show') && t.dataset.tone === 'danger' && t.textContent; })()",
                        "the danger toast")
        self.assertTrue(toast.startswith("Could not start the Brelo Compute agent (%s): " % agent), toast)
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


if __name__ == "__main__":
    unittest.main()
