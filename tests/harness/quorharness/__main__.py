"""Command line of the test operator.

  python3 -m quorharness list [--file F ...]
  python3 -m quorharness run [--file F ...] [--all | NAME ...]
  python3 -m quorharness selftest
  python3 -m quorharness serve      (start the operator on its fixed ports and wait)
  python3 -m quorharness demo ...   (the demo of scripts/run; see quorharness.demo)

Run it with Debian's /usr/bin/python3 and tests/harness on PYTHONPATH. `run`
prints one line per scenario and then "N passed, N failed"; its exit status
is 1 when any scenario failed.
"""

import argparse
import atexit
import os
import sys
import time

from . import scenario as sc


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["demo"]:
        from . import demo
        return demo.main(argv[1:])
    ap = argparse.ArgumentParser(prog="quorharness", description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("list")
    p.add_argument("--file", action="append", default=[])
    p = sub.add_parser("run")
    p.add_argument("--file", action="append", default=[],
                   help="a Python file with more scenarios")
    p.add_argument("--all", action="store_true")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("names", nargs="*")
    sub.add_parser("selftest")
    p = sub.add_parser("serve")
    p.add_argument("--seconds", type=float, default=None)
    args = ap.parse_args(argv)

    files = getattr(args, "file", [])
    sc.load_modules(files=files)
    if args.cmd == "list":
        for name, s in sorted(sc.SCENARIOS.items()):
            print("%s%s" % (name, "" if s.netns else " (no netns)"))
        return 0
    if args.cmd == "selftest":
        names = sorted(n for n, s in sc.SCENARIOS.items()
                       if s.module == "quorharness.selftest_scenarios")
        return 1 if sc.run(names) else 0
    if args.cmd == "run":
        names = sorted(sc.SCENARIOS) if args.all else args.names
        if not names:
            ap.error("name scenarios or give --all")
        return 1 if sc.run(names, files=files, inside=args.inside) else 0
    if args.cmd == "serve":
        from .fake_operator import Operator
        with Operator() as op:
            print("engine https://127.0.0.1:%d, account https://127.0.0.1:%d, storage %s"
                  % (op.engine.port, op.account.port, op.storage.base_url()), flush=True)
            deadline = None if args.seconds is None else time.monotonic() + args.seconds
            while deadline is None or time.monotonic() < deadline:
                time.sleep(0.5)
        return 0
    return 2


if __name__ == "__main__":
    code = main()
    # The fake servers' daemon threads can still be inside OpenSSL while the
    # interpreter tears itself down, which now and then crashes it after the
    # results are printed: run the exit handlers, flush, and leave without
    # the teardown.
    atexit._run_exitfuncs()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0 if code is None else int(code))
