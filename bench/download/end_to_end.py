"""The firmware download as the sync server sees it: from the download
command sent on the link to its reply received, through the real agent
binary, next to curl fetching the same 1,000,001-byte file from the same
HTTPS download peer, the two taking turns in one run. Prints figures; sets
no thresholds.

  1. End to end (the agent as a daemon, as it runs in service): the sync
     peer's own time from sending command 3 sub-state 1 to receiving the
     reply, next to curl's time_total; fastest and median of RUNS each,
     after WARM_UP turns of each.
  2. System calls per download: strace -c attached to that daemon's threads
     for COUNTED further downloads (ticks of the idle link included).
  3. Phases inside the agent: a second agent in the foreground under strace
     that stops only at the calls marking a phase (a seccomp filter lets the
     body's reads and polls run untraced), medians over RUNS downloads:
       context made    the command's first step (the old temp file removed)
                       to the download's socket: the context, its trust
                       store, the library's route table, and the connect
                       attempt scheduled 1 ms ahead;
       transfer        socket to the temp file's open: TCP, TLS, request and
                       body, and whatever the agent does per piece;
       file write      the temp file's open to its close;
       after the file  its close to the history's folder opened: what the
                       agent computes there (digests, the context destroyed,
                       the outcome's text);
       history, status the history appended and the status file replaced;
       reply           from there to the reply's write on the link.
     The same agent has bench_digest_count preloaded: the bytes it hands to
     SHA-256 itself, per download.

The agents run as the first process of a PID namespace of their own (a start
ends every process named Ventorelle that it sees); where that is refused, the
bench says so and measures nothing.

Run: /usr/bin/python3 bench/download/end_to_end.py [--agent PATH] [--runs N]
         [--no-trace] [BUILD_DIR]
With VENTORELLE_BENCH_KEEP=FILE the phase trace is kept there.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from demo import LoopbackSite, frame  # noqa: E402

FILE_BYTES = 1000001
WARM_UP = 2
COUNTED = 5
# What LoopbackSite serves: the MCU file of model 52.
FIRMWARE_PATH = "/api-download/?pass=m4927&type=mcu&id=260"
DOWNLOAD = frame(3, 1, FILE_BYTES.to_bytes(4, "big"))
# The calls that mark the phases of one download.
MARKS = "unlink,socket,openat,close,write,rename"
COUNTED_CALLS = ("poll", "ppoll", "read", "write", "recvmsg", "sendmsg", "openat", "close",
                 "socket", "connect", "readlink", "getdents64", "mmap", "munmap", "unlink",
                 "rename", "newfstatat", "futex")


def isolate_or_skip():
    """Runs this script again as the first process of a PID namespace of
    its own, or says why it cannot and ends with status 0."""
    if os.getpid() == 1:
        return
    why = None
    if os.geteuid() != 0:
        why = "needs root for a private PID namespace"
    elif subprocess.call(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                         stderr=subprocess.DEVNULL) != 0:
        why = "unshare --pid --fork --mount-proc was refused"
    if why:
        print("%s: skipped: %s; the agent is never run unisolated" % (
            os.path.basename(sys.argv[0]), why))
        sys.exit(0)
    sys.stdout.flush()
    sys.exit(subprocess.call(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                              sys.executable] + sys.argv))


def download_once(site):
    """One download command on the link, in the sync peer's own ms."""
    site.sync.send("ROUNDTRIP 1 " + DOWNLOAD.hex())
    return int(site.sync.expect("ROUNDTRIP", timeout=60).split()[2]) / 1000.0


def check_answer(site):
    """One more download, sent plainly, must be answered DOWNLOAD_OK."""
    site.sync.send("SEND " + DOWNLOAD.hex())
    reply = bytes.fromhex(site.sync.expect("FRAME", timeout=60).split()[2])
    if not reply.endswith(b"DOWNLOAD_OK"):
        raise RuntimeError("the agent answered %r" % reply[-17:])


def curl_once(site, top):
    out = os.path.join(top, "curl.bin")
    url = "https://localhost:%d%s" % (site.download.port, FIRMWARE_PATH)
    done = subprocess.run(["curl", "-sS", "--fail", "--cacert", os.path.join(top, "pki", "ca.pem"),
                           "-o", out, "-w", "%{time_total}", url],
                          capture_output=True, text=True, check=True)
    if os.path.getsize(out) != FILE_BYTES:
        raise RuntimeError("curl fetched %d bytes" % os.path.getsize(out))
    return float(done.stdout) * 1000.0


def show(what, ms):
    print("  %-38s fastest %7.2f ms   median %7.2f ms   slowest %7.2f ms" % (
        what, min(ms), statistics.median(ms), max(ms)))


def count_calls(site, pid, top):
    """strace -c on every thread of the running daemon for COUNTED downloads."""
    log = os.path.join(top, "count.txt")
    tids = os.listdir("/proc/%d/task" % pid)
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", log] +
                              [a for t in tids for a in ("-p", t)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attached
    for _ in range(COUNTED):
        download_once(site)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(30)
    print("system calls per download, strace -c on the daemon over %d downloads:" % COUNTED)
    shown = []
    for line in open(log):
        words = line.split()
        if len(words) >= 5 and words[-1] in COUNTED_CALLS and words[3].isdigit():
            shown.append("%s %.0f" % (words[-1], int(words[3]) / COUNTED))
    print("  " + ", ".join(shown))


def timing(build, agent, top, runs, trace):
    site = LoopbackSite(top, build, FILE_BYTES, client_cert_required=False, lifetime=1800,
                        agent=agent)
    pid = site.start_agent()
    agent_ms, curl_ms = [], []
    try:
        site.sync.expect("FRAME")  # hello
        for i in range(WARM_UP + runs):
            a = download_once(site)
            c = curl_once(site, top)
            if i >= WARM_UP:
                agent_ms.append(a)
                curl_ms.append(c)
        check_answer(site)
        print("download of %d bytes, %d runs each after %d warm-up, interleaved; agent %s" % (
            FILE_BYTES, runs, WARM_UP, site.agent))
        show("agent: command sent to reply received", agent_ms)
        show("curl: time_total", curl_ms)
        print("  agent / curl: %.2fx fastest, %.2fx median" % (
            min(agent_ms) / min(curl_ms),
            statistics.median(agent_ms) / statistics.median(curl_ms)))
        if trace:
            count_calls(site, pid, top)
    finally:
        site.stop(pid)


LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(\w+)\((.*)$")


def events_of(log):
    for line in open(log):
        m = LINE.match(line)
        if m:
            yield int(m.group(1)), float(m.group(2)), m.group(3), m.group(4)


def phases(log):
    """Each download's marks in the trace, as phase lengths in ms."""
    def returned_fd(args):
        tail = args.rsplit("= ", 1)
        return tail[1].split()[0] if len(tail) == 2 else None

    marks = [
        ("socket", lambda c, a: c == "socket" and "AF_INET" in a and "SOCK_STREAM" in a),
        ("file", lambda c, a: c == "openat" and '"temp.bin"' in a and "O_WRONLY" in a),
        ("file_end", lambda c, a: c == "close" and a.startswith(temp_fd + ")")),
        ("status", lambda c, a: c == "openat" and ("/state" in a or "history" in a)),
        ("status_end", lambda c, a: c == "rename" and "Ventorelle_Status.json" in a),
        # The first TLS record written after the files: the reply on the link.
        ("reply", lambda c, a: c == "write" and '"\\27\\3\\3' in a),
    ]
    rows, seen, at, tid, temp_fd = [], None, 0, None, ""
    for t_id, t, call, args in events_of(log):
        if call == "unlink" and "temp.bin" in args:
            seen, tid, at = {"start": t}, t_id, 0
            continue
        if seen is None or t_id != tid:
            continue
        name, test = marks[at]
        if test(call, args):
            seen[name] = t
            if name == "file":
                temp_fd = returned_fd(args) or ""
            at += 1
            if at == len(marks):
                rows.append(seen)
                seen = None
    names = [("context made", "start", "socket"), ("transfer", "socket", "file"),
             ("file write", "file", "file_end"), ("after the file", "file_end", "status"),
             ("history, status", "status", "status_end"), ("reply", "status_end", "reply"),
             ("total", "start", "reply")]
    return [{label: (r[b] - r[a]) * 1000.0 for label, a, b in names} for r in rows]


def traced_run(build, agent, top, runs):
    if shutil.which("strace") is None:
        print("phases skipped: no strace")
        return
    site = LoopbackSite(top, build, FILE_BYTES, client_cert_required=False, lifetime=1800,
                        agent=agent)
    log = os.path.join(top, "trace.txt")
    counts = os.path.join(top, "digest-count.txt")
    env = dict(site.env, VENTORELLE_DIGEST_COUNT=counts)
    shim = os.path.join(build, "bench", "download", "libbench_digest_count.so")
    if os.path.exists(shim):
        env["LD_PRELOAD"] = shim
    tracer = subprocess.Popen(["strace", "-f", "--seccomp-bpf", "-ttt", "-s", "24", "-o", log,
                               "-e", "trace=" + MARKS, "-e", "signal=none",
                               site.agent, "--foreground"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        site.sync.expect("FRAME", timeout=60)  # hello
        for _ in range(WARM_UP + runs):
            download_once(site)
    finally:
        pid = int(open(os.path.join(site.work, ".Ventorelle-lock")).read())
        os.kill(pid, signal.SIGINT)
        tracer.wait(60)
        site.sync.stop()
        site.download.stop()
    if os.environ.get("VENTORELLE_BENCH_KEEP"):
        shutil.copy(log, os.environ["VENTORELLE_BENCH_KEEP"])
    rows = phases(log)
    rows = rows[WARM_UP:]
    print("phases of %d downloads in the foreground agent under strace (only the marking "
          "calls stop), medians:" % len(rows))
    for key in (rows[0] if rows else {}):
        print("  %-16s %7.2f ms" % (key, statistics.median(r[key] for r in rows)))
    if os.path.exists(counts):
        hashed, calls = (int(w) for w in open(counts).read().split())
        print("bytes the agent hashed: %.0f per download in %.0f calls (%d downloads)" % (
            hashed / (WARM_UP + runs), calls / (WARM_UP + runs), WARM_UP + runs))
    else:
        print("bytes hashed: not counted (no %s)" % shim)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--agent", help="agent binary (default: BUILD/app/Ventorelle)")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--no-trace", action="store_true", help="the end-to-end times only")
    options = parser.parse_args()
    isolate_or_skip()
    build = os.path.abspath(options.build)
    agent = os.path.abspath(options.agent) if options.agent else None
    trace = not options.no_trace and shutil.which("strace") is not None
    with tempfile.TemporaryDirectory(prefix="ventorelle-bench-e2e-") as top:
        timing(build, agent, top, options.runs, trace)
    if trace:
        with tempfile.TemporaryDirectory(prefix="ventorelle-bench-e2e-") as top:
            traced_run(build, agent, top, options.runs)


if __name__ == "__main__":
    main()
