"""Figures of the running agent, measured against the loopback peers with the
simulated device tool. Prints numbers; sets no thresholds.

  1. idle cost while connected: CPU seconds used by the daemon (and its
     share of a core), its threads' context switches a second (wake-ups),
     its resident size and peak resident size over IDLE_SECONDS;
  2. round trip of a version request as the sync peer measures it, from its
     send to the agent's reply: median and 99th percentile over ROUND_TRIPS;
  3. the daemon's resident size before and after RECONNECTS reconnects
     (the peer drops the link; the agent reconnects at its next tick) and
     DOWNLOADS firmware downloads of 1,000,001 bytes.

Two soaks, each instead of the above, print the daemon's resident size, its
anonymous part (RssAnon) and its open descriptors as they go; they last
about 20 minutes each:
  --soak       1,000 reconnects, then 200 downloads of which every fifth is
               cut short and every fifth answered 404 (figures every 100
               reconnects and every 20 downloads);
  --soak-usb   500 unplugs and replugs of the device through umockdev while
               connected, each waited for until the link is down and back
               (figures every 100). Needs BUILD_DIR/bench/agent/usb_bed.

With --quick a soak runs a tenth of its reconnects and downloads and 20 plugs.

Run: /usr/bin/python3 bench/agent/run.py BUILD_DIR [--quick] [--soak | --soak-usb]
"""

import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from demo import LoopbackSite, Peer, frame, isolate  # noqa: E402

QUICK = "--quick" in sys.argv
IDLE_SECONDS = 10 if QUICK else 120
ROUND_TRIPS = 100 if QUICK else 1000
RECONNECTS = 10 if QUICK else 200
DOWNLOADS = 5 if QUICK else 20
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def wakeups(pid):
    """Context switches of all the process's threads: each is a thread put to
    sleep or taken off the processor, so their count bounds the wake-ups."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        for line in open("/proc/%d/task/%s/status" % (pid, task)):
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                total += int(line.split()[1])
    return total


def status_kib(pid, key):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


SOAK_RECONNECTS = 100 if QUICK else 1000
SOAK_DOWNLOADS = 20 if QUICK else 200
SOAK_PLUGS = 20 if QUICK else 500
ZR5_DEVICE = "0a4a e1a2"


def footprint(what, count, pid):
    rss, anon = status_kib(pid, "VmRSS"), status_kib(pid, "RssAnon")
    fds = len(os.listdir("/proc/%d/fd" % pid))
    print("  %-10s %5d: RSS %6d KiB  RssAnon %6d KiB  descriptors %3d" % (
        what, count, rss, anon, fds), flush=True)


def download_mode(i):
    """Every fifth download is cut short, every fifth answered 404."""
    return {3: "cut 300000", 4: "status 404"}.get(i % 5, "normal")


def soak_link(site, pid):
    sync, download = site.sync, site.download
    footprint("reconnects", 0, pid)
    start = time.monotonic()
    for i in range(1, SOAK_RECONNECTS + 1):
        sync.send("DROP")
        sync.expect("CONNECTED", timeout=30)
        sync.expect("FRAME", timeout=30)
        if i % 100 == 0:
            footprint("reconnects", i, pid)
    print("%d reconnects in %.0f s" % (SOAK_RECONNECTS, time.monotonic() - start))
    outcomes = {}
    mode = None
    footprint("downloads", 0, pid)
    for i in range(1, SOAK_DOWNLOADS + 1):
        if download_mode(i) != mode:
            mode = download_mode(i)
            download.send("MODE " + mode)
            download.expect("OK MODE")
        sync.send("SEND " + frame(3, 1).hex())
        reply = bytes.fromhex(sync.expect("FRAME", timeout=60).split()[2])
        answer = reply[14:].lstrip(b"\0").decode("ascii", "replace")
        outcomes[(mode, answer)] = outcomes.get((mode, answer), 0) + 1
        if i % 20 == 0:
            footprint("downloads", i, pid)
    for (mode, answer), n in sorted(outcomes.items()):
        print("  %3d downloads in mode %-11s answered %s" % (n, mode, answer))


class UsbBed(Peer):
    """The umockdev testbed helper, driven like the peers."""

    def __init__(self, exe):
        self.start([exe])
        self.dir = self.expect("READY").split(" ", 1)[1]

    def plug(self):
        self.send("PLUG " + ZR5_DEVICE)
        return self.expect("PLUGGED").split()[1]

    def unplug(self, syspath):
        self.send("UNPLUG " + syspath)
        self.expect("UNPLUGGED")


def soak_usb(site, bed, device, pid):
    sync = site.sync
    footprint("plugs", 0, pid)
    start = time.monotonic()
    for i in range(1, SOAK_PLUGS + 1):
        bed.unplug(device)
        sync.expect("CLOSED", timeout=30)
        device = bed.plug()
        sync.expect("CONNECTED", timeout=30)
        sync.expect("FRAME", timeout=30)
        if i % 100 == 0 or i == SOAK_PLUGS:
            footprint("plugs", i, pid)
    print("%d unplugs and replugs in %.0f s" % (SOAK_PLUGS, time.monotonic() - start))


def soak(build, top, with_usb):
    site = LoopbackSite(top, build, 1000001, client_cert_required=False, lifetime=7200)
    bed = device = None
    if with_usb:
        bed = UsbBed(os.path.join(build, "bench", "agent", "usb_bed"))
        device = bed.plug()  # attached at start: the first identity read stands for it
        site.env.update(UMOCKDEV_DIR=bed.dir, LD_PRELOAD="libumockdev-preload.so.0")
    pid = site.start_agent()
    try:
        site.sync.expect("FRAME")  # hello
        if with_usb:
            soak_usb(site, bed, device, pid)
        else:
            soak_link(site, pid)
    finally:
        site.stop(pid)
        if bed:
            bed.stop()


def main():
    isolate()
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, "build"))
    with tempfile.TemporaryDirectory(prefix="ventorelle-bench-") as top:
        if "--soak" in sys.argv or "--soak-usb" in sys.argv:
            soak(build, top, "--soak-usb" in sys.argv)
            return
        site = LoopbackSite(top, build, 1000001, client_cert_required=False, lifetime=1200)
        sync = site.sync
        pid = site.start_agent()
        try:
            sync.expect("FRAME")  # hello
            time.sleep(1)
            cpu0, woke0 = cpu_seconds(pid), wakeups(pid)
            time.sleep(IDLE_SECONDS)
            cpu1, woke1 = cpu_seconds(pid), wakeups(pid)
            print("idle while connected: %.3f CPU s over %d s (%.3f %% of a core), "
                  "%.2f wake-ups a second, RSS %d KiB, peak RSS %d KiB" % (
                      cpu1 - cpu0, IDLE_SECONDS, 100.0 * (cpu1 - cpu0) / IDLE_SECONDS,
                      (woke1 - woke0) / IDLE_SECONDS, status_kib(pid, "VmRSS"),
                      status_kib(pid, "VmHWM")), flush=True)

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
