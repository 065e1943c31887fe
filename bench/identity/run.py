"""A client certificate renewed under a running agent: how many attempts the
agent makes with the old pair after the change, and how long until it links
with the new one. Prints figures; sets no thresholds.

The sync peer asks for a client certificate from the test CA. The agent starts
with a pair from another CA, which the peer refuses in the TLS handshake; once
it has been refused REFUSALS times, both files are replaced at once (links
into a folder whose link a rename replaces) with a pair from the test CA. Per run: the attempts refused after the change, and the time
from the change to the link (or "no link" after LIMIT seconds). RUNS runs.

Run: /usr/bin/python3 bench/identity/run.py BUILD_DIR [--runs N] [--limit S]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from demo import LoopbackSite, isolate  # noqa: E402

REFUSAL = "CLIENT_CONNECTION_ERROR:"
REFUSALS = 3


def put(pki, ident, cert, key, n):
    """Both files change at once: client.pem and client.key are links into
    "data", a link to the folder of the current pair that a rename replaces."""
    folder = "pair%d" % n
    os.mkdir(os.path.join(ident, folder))
    shutil.copyfile(os.path.join(pki, cert), os.path.join(ident, folder, "client.pem"))
    shutil.copyfile(os.path.join(pki, key), os.path.join(ident, folder, "client.key"))
    os.symlink(folder, os.path.join(ident, "data.new"))
    os.rename(os.path.join(ident, "data.new"), os.path.join(ident, "data"))
    if n == 1:
        for name in ("client.pem", "client.key"):
            os.symlink(os.path.join("data", name), os.path.join(ident, name))


def log_text(site):
    try:
        with open(os.path.join(site.work, "Ventorelle_Debug.log"), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def one_run(build, top, limit):
    site = LoopbackSite(top, build, 1000, client_cert_required=True, lifetime=limit + 120)
    pki, ident = os.path.join(top, "pki"), os.path.join(top, "id")
    os.mkdir(ident)
    put(pki, ident, "untrusted-client.pem", "untrusted-client.key", 1)
    settings = site.env["VENTORELLE_SETTINGS"]
    text = open(settings).read().replace(os.path.join(pki, "client.pem"),
                                         os.path.join(ident, "client.pem"))
    text = text.replace(os.path.join(pki, "client.key"), os.path.join(ident, "client.key"))
    open(settings, "w").write(text)
    pid = site.start_agent("-d")
    try:
        deadline = time.monotonic() + 60
        while log_text(site).count(REFUSAL) < REFUSALS:
            if time.monotonic() > deadline:
                raise RuntimeError("the old pair was never refused")
            time.sleep(0.01)
        seen = len(log_text(site))
        put(pki, ident, "client.pem", "client.key", 2)
        changed = time.monotonic()
        try:
            site.sync.expect("CONNECTED", timeout=limit)
            linked = time.monotonic() - changed
        except RuntimeError:
            linked = None
        refused = log_text(site)[seen:].count(REFUSAL)
        if os.environ.get("BENCH_IDENTITY_LOG"):
            print(log_text(site)[seen - 600:])
        return refused, linked
    finally:
        site.stop(pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--limit", type=float, default=30.0)
    options = parser.parse_args()
    isolate()
    build = os.path.abspath(options.build)
    results = []
    for i in range(options.runs):
        with tempfile.TemporaryDirectory(prefix="ventorelle-bench-identity-") as top:
            refused, linked = one_run(build, top, options.limit)
        results.append((refused, linked))
        print("run %d: %d attempts refused after the change, %s" % (
            i + 1, refused, "linked %.2f s after it" % linked if linked is not None
            else "no link within %.0f s" % options.limit), flush=True)
    times = [t for _, t in results if t is not None]
    print("refused after the change: max %d, total %d over %d runs; linked in %d of %d runs%s" % (
        max(r for r, _ in results), sum(r for r, _ in results), len(results), len(times),
        len(results), ", median %.2f s, max %.2f s after the change" % (
            statistics.median(times), max(times)) if times else ""))


if __name__ == "__main__":
    main()
