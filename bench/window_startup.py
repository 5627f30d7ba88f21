#!/usr/bin/python3
"""Start-up time of quor-app's window: from starting quor-app to its window
mapped on the display, to the page's first paint and to the end of the page's
boot, with a fresh profile (a new HOME, XDG folders and data folder: WebKit's
caches, the font cache and the agent all start cold) and warm (quor-app
started again in the same profile, its agent still running). Prints each run
and the medians of every mark of the timeline (MARKS): the window mapped, the
page's navigation start (quor-app and WebKit's processes up), the page files
served and parsed, the first paint, the messages applied, the first screen
(the loading view), the end of ensure_core and the end of boot; and the warm
paint against its 1,000 ms goal. A run whose agent did not answer ends the
benchmark with status 1 and no figures (the window's start without its agent
is not the one measured); a program that is not there ends it at once.

Needs the test-operator build (its Evaluate hook reads the page's timeline)
and runs under a virtual display:

  xvfb-run -a -s "-screen 0 1280x1024x24" bench/window_startup.py \\
      build/test-operator/app/quor-app build/test-operator/core/quor-core [runs]
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app", "desktop"))
from desktop import Desktop, wait_for  # noqa: E402

APP_ID = os.environ.get("QUOR_APP_ID", "invalid.brelo.ComputeTest")
CLOSE_ITEM = "Close the Brelo Compute window"

# Read once boot has ended: the page's timeline in ms from its time origin.
TIMELINE = """
if (typeof S === "undefined" || performance.getEntriesByName("brelo-boot-end").length === 0) return null;
const at = (name) => { const e = performance.getEntriesByName(name)[0]; return e ? e.startTime : null; };
const nav = performance.getEntriesByType("navigation")[0] || {};
return {origin: performance.timeOrigin, dom: nav.domContentLoadedEventEnd || null, paint: at("first-contentful-paint"),
        messages: at("brelo-messages"), view: at("brelo-first-view"), agent: at("brelo-agent-started"),
        boot: at("brelo-boot-end"), down: S.startError || (S.snap && S.snap.error) || null};
"""

# The timeline's marks, in the order they normally come.
MARKS = [("mapped", "window mapped on the display"), ("origin", "page navigation begins (quor-app and WebKit up)"),
         ("dom", "page files served, decompressed and parsed"), ("paint", "first contentful paint (skeleton, loading view)"),
         ("messages", "message bundles read and applied"), ("view", "first screen drawn (the loading view)"),
         ("agent", "ensure_core ended"), ("boot", "boot ended (first status, build marker)")]


def one_start(d):
    """Starts quor-app in the desktop `d`; the times in ms from the start."""
    t0 = time.time()
    proc = d.start()
    mapped = wait_for(d.main_window_viewable, 120, 0.01)
    t_mapped = time.time()
    if not mapped:
        raise RuntimeError("no window: %s" % "".join(proc.err_lines)[-2000:])
    line = None

    def timeline():
        nonlocal line
        try:
            ok, value = d.evaluate(TIMELINE, APP_ID)
        except Exception:  # the bus name or the page is not there yet
            return False
        line = value if ok else None
        return line is not None
    if not wait_for(timeline, 120, 0.05):
        raise RuntimeError("the page did not finish its boot")
    if line["down"] is not None:
        raise RuntimeError("the agent did not answer: %s" % line["down"])
    origin = line["origin"] - t0 * 1000
    rel = lambda v: None if v is None else origin + v  # noqa: E731
    out = {"mapped": (t_mapped - t0) * 1000, "origin": origin, "dom": rel(line["dom"]), "messages": rel(line["messages"]),
           "view": rel(line["view"]), "paint": rel(line["paint"]), "agent": rel(line["agent"]), "boot": rel(line["boot"])}
    return proc, out


def quit_app(d, proc):
    wait_for(lambda: d.fake.items, 60)
    d.click(CLOSE_ITEM)
    proc.wait(60)


def show(kind, runs):
    print("\n%s start: ms from starting quor-app" % kind)
    print("  %-52s %s" % ("", " ".join("%7s" % ("run %d" % (i + 1)) for i in range(len(runs))) + "  median"))
    for key, label in MARKS:
        values = [r[key] if r[key] is not None else float("nan") for r in runs]
        print("  %-52s %s %7.0f" % (label, " ".join("%7.0f" % v for v in values), statistics.median(values)))
    waits = [r["agent"] - r["view"] for r in runs]
    print("  %-52s %s %7.0f" % ("of which boot waited on ensure_core", " ".join("%7.0f" % v for v in waits),
                                statistics.median(waits)))
    return statistics.median(r["paint"] if r["paint"] is not None else r["view"] for r in runs)


def program(path):
    """The absolute path of an executable file: the agent is linked in beside
    quor-app's copy in a folder of its own, where a relative path points
    nowhere."""
    full = os.path.abspath(path)
    if not (os.path.isfile(full) and os.access(full, os.X_OK)):
        raise RuntimeError("no program at %s" % full)
    return full


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    app, core = program(sys.argv[1]), program(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    shots = os.path.join(os.environ.get("TMPDIR", "/tmp"), "window-startup")
    fresh, warm = [], []
    for _ in range(n):
        d = Desktop(app, core, shots)
        try:
            proc, r = one_start(d)
            fresh.append(r)
            quit_app(d, proc)
            proc, r = one_start(d)
            warm.append(r)
            quit_app(d, proc)
        finally:
            d.close()
    fresh_paint = show("fresh-profile", fresh)
    warm_paint = show("warm", warm)
    print("\nwarm paint %.0f ms against the 1,000 ms goal: %.2fx the goal; fresh/warm paint %.2f"
          % (warm_paint, warm_paint / 1000, fresh_paint / warm_paint))


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        sys.exit("window_startup: %s" % e)
