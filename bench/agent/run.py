"""Figures of the running agent, measured against the loopback peers with the
simulated device tool. Prints numbers; sets no thresholds.

  1. idle cost while connected: CPU seconds used by the daemon and its peak
     resident size over IDLE_SECONDS;
  2. round trip of a version request as the sync peer measures it, from its
     send to the agent's reply: median and 99th percentile over ROUND_TRIPS;
  3. the daemon's resident size before and after RECONNECTS reconnects
     (the peer drops the link; the agent reconnects at its next tick) and
     DOWNLOADS firmware downloads of 1,000,001 bytes.

Run: /usr/bin/python3 bench/agent/run.py BUILD_DIR [--quick]
"""

import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from demo import LoopbackSite, frame, isolate  # noqa: E402

QUICK = "--quick" in sys.argv
IDLE_SECONDS = 10 if QUICK else 60
ROUND_TRIPS = 100 if QUICK else 1000
RECONNECTS = 10 if QUICK else 200
DOWNLOADS = 5 if QUICK else 20
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status_kib(pid, key):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def main():
    isolate()
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, "build"))
    with tempfile.TemporaryDirectory(prefix="ventorelle-bench-") as top:
        site = LoopbackSite(top, build, 1000001, client_cert_required=False, lifetime=1200)
        sync = site.sync
        pid = site.start_agent()
        try:
            sync.expect("FRAME")  # hello
            time.sleep(1)
            cpu0 = cpu_seconds(pid)
            time.sleep(IDLE_SECONDS)
            cpu1 = cpu_seconds(pid)
            print("idle while connected: %.3f CPU s over %d s, peak RSS %d KiB" % (
                cpu1 - cpu0, IDLE_SECONDS, status_kib(pid, "VmHWM")))

            sync.send("ROUNDTRIP %d %s" % (ROUND_TRIPS, frame(1, 0).hex()))
            _, n, median, p99, worst = sync.expect("ROUNDTRIP", timeout=600).split()
            print("version request round trip over %s: median %s us, p99 %s us, max %s us" % (
                n, median, p99, worst))

            rss_before = status_kib(pid, "VmRSS")
            start = time.monotonic()
            for i in range(1, RECONNECTS + 1):
                sync.send("DROP")
                sync.expect("CONNECTED", timeout=30)
                sync.expect("FRAME", timeout=30)
                if i % (RECONNECTS // 4) == 0:
                    print("  RSS after %d reconnects: %d KiB" % (i, status_kib(pid, "VmRSS")))
            reconnect_s = time.monotonic() - start
            rss_reconnects = status_kib(pid, "VmRSS")
            times = []
            for _ in range(DOWNLOADS):
                t0 = time.monotonic()
                sync.send("SEND " + frame(3, 1).hex())
                reply = bytes.fromhex(sync.expect("FRAME", timeout=60).split()[2])
                times.append(time.monotonic() - t0)
                if not reply.endswith(b"DOWNLOAD_OK"):
                    print("download failed:", reply[-17:])
            sync.send("SEND " + frame(3, 6).hex())  # install: ends the updating mode
            sync.expect("FRAME", timeout=60)
            rss_after = status_kib(pid, "VmRSS")
            print("RSS before: %d KiB; after %d reconnects (%.1f s): %d KiB; after %d downloads "
                  "(median %.1f ms each): %d KiB" % (
                      rss_before, RECONNECTS, reconnect_s, rss_reconnects, DOWNLOADS,
                      statistics.median(times) * 1000, rss_after))
        finally:
            site.stop(pid)

if __name__ == "__main__":
    main()
