"""How fast the agent is linked again after a wake, measured against the
loopback peers with the simulated device tool. Prints numbers; sets no
thresholds.

A sleep looks to the agent like a freeze: the daemon is stopped (SIGSTOP)
for FREEZE seconds and thawed (SIGCONT), with its path changed meanwhile:

  dead path    the server forgets the link (the sync peer stops reading it,
               without closing it: no pong comes any more); new connections
               work. Printed: seconds from the thaw until the new link is up
               (the server saw its hello), and how long after the thaw the
               desktop file (Ventorelle_UserData.json, "wss_connected") and
               the status file (Ventorelle_Status.json, link "up") still said
               the old link was up.
  closed link  the server drops the link during the freeze. Printed: seconds
               from the thaw until the new link is up.

Each case runs RUNS times on one agent (median and worst).

Run: /usr/bin/python3 bench/wake/run.py BUILD_DIR [--freeze S] [--runs N]
(as root: it runs in a PID namespace of its own). BUILD_DIR holds the
agent to measure (app/Ventorelle) and the simulated device tool; the peers
are this tree's.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from demo import LoopbackSite, isolate  # noqa: E402

# How often the files are read while waiting.
POLL = 0.02
# Longer than this after the thaw counts as "not back".
GIVE_UP = 90.0


def desktop_says_linked(site):
    try:
        with open(os.path.join(site.work, "Ventorelle_UserData.json")) as f:
            return '"wss_connected": true' in f.read()
    except OSError:
        return False


def status_says_linked(site):
    try:
        with open(os.path.join(site.work, "Ventorelle_Status.json")) as f:
            return bool(json.load(f).get("link", {}).get("up"))
    except (OSError, ValueError):
        return False


def freeze(pid, seconds):
    os.kill(pid, 19)  # SIGSTOP
    time.sleep(seconds)
    os.kill(pid, 18)  # SIGCONT
    return time.monotonic()


def wait_new_link(site, thawed):
    """Seconds from the thaw until the new link's hello, and how long the
    desktop and status files said "linked" after the thaw before they first
    said otherwise (the whole wait when they never did)."""
    desktop_until = status_until = None
    sync = site.sync
    while True:
        now = time.monotonic()
        if desktop_until is None and not desktop_says_linked(site):
            desktop_until = now - thawed
        if status_until is None and not status_says_linked(site):
            status_until = now - thawed
        if now - thawed > GIVE_UP:
            return None, desktop_until, status_until
        line = None
        try:
            line = sync.lines.get(timeout=POLL)
        except Exception:  # queue.Empty: poll the files again
            pass
        if line is None:
            continue
        if line.startswith("FRAME"):
            linked = time.monotonic() - thawed
            return (linked, linked if desktop_until is None else desktop_until,
                    linked if status_until is None else status_until)


def drain(site):
    while not site.sync.lines.empty():
        site.sync.lines.get()


def settle(site):
    """Until both files say linked again."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not (desktop_says_linked(site) and
                                               status_says_linked(site)):
        time.sleep(POLL)


def dead_path(site, pid, seconds):
    site.sync.send("FORGET")
    site.sync.expect("OK FORGET")
    drain(site)
    return wait_new_link(site, freeze(pid, seconds))


def closed_link(site, pid, seconds):
    os.kill(pid, 19)
    site.sync.send("DROP")
    site.sync.expect("OK DROP")
    time.sleep(seconds)
    os.kill(pid, 18)
    thawed = time.monotonic()
    drain(site)
    return wait_new_link(site, thawed)


def report(name, results):
    linked = [r[0] for r in results if r[0] is not None]
    missed = len(results) - len(linked)
    line = "%-12s new link after the thaw: " % name
    if linked:
        line += "median %.2f s, worst %.2f s" % (statistics.median(linked), max(linked))
    if missed:
        line += " (%d of %d not back within %.0f s)" % (missed, len(results), GIVE_UP)
    print(line)
    if name == "dead path":
        desktop = [r[1] for r in results if r[1] is not None]
        status = [r[2] for r in results if r[2] is not None]
        print("%-12s files still said linked after the thaw: desktop file median %.2f s, "
              "worst %.2f s; status file median %.2f s, worst %.2f s" % (
                  "", statistics.median(desktop), max(desktop), statistics.median(status),
                  max(status)))


def main():
    isolate()
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--freeze", type=float, default=120.0)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory(prefix="ventorelle-bench-") as top:
        lifetime = int(2 * args.runs * (args.freeze + GIVE_UP) + 120)
        site = LoopbackSite(top, build, 1000, client_cert_required=False, lifetime=lifetime)
        pid = site.start_agent()
        try:
            site.sync.expect("FRAME")  # hello
            print("agent %s, frozen %.0f s per run, %d runs per case" % (
                build, args.freeze, args.runs), flush=True)
            for name, case in (("dead path", dead_path), ("closed link", closed_link)):
                results = []
                for _ in range(args.runs):
                    settle(site)
                    results.append(case(site, pid, args.freeze))
                    print("  %s: %s" % (name, ", ".join(
                        "-" if v is None else "%.2f s" % v for v in results[-1])), flush=True)
                report(name, results)
        finally:
            site.stop(pid)


if __name__ == "__main__":
    main()
