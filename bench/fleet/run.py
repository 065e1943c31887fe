"""The fleet benchmark: N agents against one sync server, through phases
that a fleet meets, with figures per phase. Run by hand; asserts nothing.

Each agent runs in a PID namespace of its own (the agent's start ends every
other agent it can see) with a umockdev device of its own (BUILD_DIR/bench/
agent/usb_bed) and the simulated device tool, under a serial number of its
own, so that the server knows each agent by its hello. The whole run has a
network namespace of its own: its loopback carries the traffic, and the
network flap takes that loopback down and up.

Phases, in order (seconds: default, --quick):
  steady    (30, 15)   agents start; the server serves everyone
  restart   (30, 15)   the server closes every link in order (close 1001)
                       and serves everyone again, as a restart does
  outage    (300, 40)  the server cuts every link and closes every new
                       connection before TLS
  return    (90, 40)   the server serves everyone again
  overload  (150, 40)  the server cuts every link, then completes at most R
                       handshakes a second (--rate, default N/10), closing
                       the rest before TLS
  queue     (180, 90)  the server cuts every link, then accepts every
                       connection into one queue and starts at most R
                       handshakes a second in arrival order (--queue-rate,
                       default N/40: 40 s deep); a connection whose agent
                       gave up waiting still takes its turn, wasted. Also
                       printed: turns taken, how many reached TLS, the
                       longest wait in the queue and how many still wait
  drop      (360, 90)  the server cuts every link, then gives every new
                       connection TLS and the upgrade and closes it at once
                       with 1008, as a server that stopped trusting the
                       agents does. Also printed: attempts per agent in each
                       minute, and per agent and 30 s after the fifth minute
  hang      (90, 70)   the server abandons every link without a close; new
                       connections are served
  flap      (90, 70)   the loopback goes down for 0.2 s and up again
Per phase: connection attempts per second (and in the phase's last 2
minutes, or its second half if shorter), time until 50/90/100 % of the
agents made a link in the phase, peak TLS handshakes in any 100 ms,
wasted attempts (attempts that did not end in a link), and per agent: CPU
(% of one core), RSS and debug log bytes written.

Run (as root): /usr/bin/python3 bench/fleet/run.py BUILD_DIR [--agents N]
               [--rate R] [--queue-rate R] [--quick] [--phases steady,outage,...]
               [--seconds PHASE=S ...]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from demo import PEERS, Peer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PHASES = ["steady", "restart", "outage", "return", "overload", "queue", "drop", "hang", "flap"]
SECONDS = {"steady": 30, "restart": 30, "outage": 300, "return": 90, "overload": 150,
           "queue": 180, "drop": 360, "hang": 90, "flap": 90}
QUICK = {"steady": 15, "restart": 15, "outage": 40, "return": 40, "overload": 40, "queue": 90,
         "drop": 90, "hang": 70, "flap": 70}
SERIAL_BASE = 12520000  # model digits 52: a model with firmware files
ZR5_DEVICE = "0a4a e1a2"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def isolate():
    """Runs this script again as the first process of its own PID and
    network namespaces, with the loopback up."""
    if os.getpid() == 1:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0:
        sys.exit("bench/fleet/run.py: needs root for its namespaces")
    sys.stdout.flush()
    cmd = ["unshare", "--pid", "--net", "--fork", "--mount-proc", "--kill-child",
           sys.executable] + sys.argv
    sys.exit(subprocess.call(cmd))


class Agent:
    def __init__(self, index, top, build, port, pki):
        self.index = index
        self.serial = SERIAL_BASE + index
        home = os.path.join(top, "agent-%d" % index)
        os.mkdir(home)
        self.work = os.path.join(home, "work")
        settings = os.path.join(home, "ventorelle.conf")
        with open(settings, "w") as f:
            f.write("sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                    "sync_server_port = %d\ndownload_port = %d\n" % (port, port))
        profile = os.path.join(home, "device.profile")
        with open(profile, "w") as f:
            f.write("serial = %d\n" % self.serial)
        self.env = dict(os.environ, VENTORELLE_WORK_DIR=self.work, VENTORELLE_SETTINGS=settings,
                        VENTORELLE_DEVICE_TOOL=os.path.join(build, "tools", "zr5_sim_tool",
                                                            "zr5_sim_tool"),
                        ZR5_SIM_PROFILE=profile,
                        SSL_CERT_FILE=os.path.join(pki, "trust-bundle.pem"))
        self.bed = None
        bed_exe = os.path.join(build, "bench", "agent", "usb_bed")
        if os.path.exists(bed_exe):
            self.bed = Peer.__new__(Peer)
            self.bed.start([bed_exe])
            try:
                bed_dir = self.bed.expect("READY", timeout=10).split(" ", 1)[1]
                self.bed.send("PLUG " + ZR5_DEVICE)
                self.bed.expect("PLUGGED", timeout=10)
                self.env.update(UMOCKDEV_DIR=bed_dir, LD_PRELOAD="libumockdev-preload.so.0")
            except RuntimeError:
                self.bed.stop()
                self.bed = None
        self.agent = os.path.join(build, "app", "Ventorelle")
        self.holder = None
        self.pid = None

    def start(self):
        # The namespace's first process stays while the daemon runs; ending
        # it ends the namespace and the agent with it.
        self.holder = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c",
             '"$0" -d && exec sleep 100000', self.agent], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.holder and self.holder.poll() is None:
            # The namespace's first process gets SIGKILL when unshare ends
            # (--kill-child), and the namespace ends with it.
            self.holder.kill()
            self.holder.wait(10)
        if self.bed:
            self.bed.stop()

    def log_bytes(self):
        try:
            return os.path.getsize(os.path.join(self.work, "Ventorelle_Debug.log"))
        except OSError:
            return 0


def find_daemons(agents):
    """The agents' daemons as this namespace sees them, by their work folder."""
    by_work = {a.work: a for a in agents}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if open("/proc/%s/comm" % name).read().strip() != "Ventorelle":
                continue
            env = open("/proc/%s/environ" % name, "rb").read().split(b"\0")
        except OSError:
            continue
        for item in env:
            if item.startswith(b"VENTORELLE_WORK_DIR="):
                agent = by_work.get(item.split(b"=", 1)[1].decode())
                if agent:
                    agent.pid = int(name)


def cpu_seconds(pid):
    try:
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, TypeError):
        return 0.0


def rss_kib(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except (OSError, TypeError):
        pass
    return 0


def flap():
    subprocess.run(["ip", "link", "set", "lo", "down"], check=True)
    time.sleep(0.2)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def until(times, share, n):
    need = -(-share * n // 100)  # ceiling
    return "%.1f" % times[need - 1] if len(times) >= need and need > 0 else "-"


def figures(name, events, t0, seconds, agents):
    n = len(agents)
    attempts = [t for t, kind, _ in events if kind == "attempt"]
    tls = sorted(t for t, kind, _ in events if kind == "tls")
    first_link = {}
    for t, kind, serial in events:
        if kind == "linked" and serial not in first_link:
            first_link[serial] = t - t0
    links = sum(1 for _, kind, _ in events if kind == "linked")
    times = sorted(first_link.values())
    tail = min(120.0, seconds / 2)
    late = sum(1 for t in attempts if t >= t0 + seconds - tail)
    peak, j = 0, 0
    for i, t in enumerate(tls):
        while tls[j] < t - 0.1:
            j += 1
        peak = max(peak, i - j + 1)
    return ("%-9s %6.1f %8.1f  %6s %6s %6s  %5d  %7d  %6d" % (
        name, len(attempts) / seconds, late / tail, until(times, 50, n), until(times, 90, n),
        until(times, 100, n), peak, len(attempts) - links, len(first_link)))


def queue_figures(events):
    waits = [waited for _, kind, waited in events if kind == "turn"]
    tls = sum(1 for _, kind, _ in events if kind == "tls")
    # Every connection of the phase was queued: those without a turn still wait.
    attempts = sum(1 for _, kind, _ in events if kind == "attempt")
    return "%-9s turns %d, TLS done %d, longest wait %.1f s, still queued %d" % (
        "", len(waits), tls, max(waits or [0]), attempts - len(waits))


def drop_figures(events, t0, seconds, n):
    attempts = [t - t0 for t, kind, _ in events if kind == "attempt"]
    minutes = int(seconds // 60)
    per_minute = ["%.1f" % (sum(1 for t in attempts if m * 60 <= t < m * 60 + 60) / n)
                  for m in range(minutes)]
    line = "%-9s attempts per agent in minute 1..%d: %s" % ("", minutes, " ".join(per_minute))
    if seconds > 300:
        late = sum(1 for t in attempts if t >= 300)
        line += "; after minute 5: %.2f per agent and 30 s" % (late / n / ((seconds - 300) / 30))
    return line


def main():
    parser = argparse.ArgumentParser(description="The fleet benchmark.")
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--agents", type=int, default=20)
    parser.add_argument("--rate", type=int, default=0, help="overload: handshakes a second")
    parser.add_argument("--queue-rate", type=int, default=0,
                        help="queue: handshakes a second")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--phases", default=",".join(PHASES))
    parser.add_argument("--seconds", action="append", default=[], metavar="PHASE=S")
    options = parser.parse_args()
    isolate()
    build = os.path.abspath(options.build)
    lengths = dict(QUICK if options.quick else SECONDS)
    for item in options.seconds:
        phase, _, value = item.partition("=")
        lengths[phase] = float(value)
    rate = options.rate or max(1, options.agents // 10)
    queue_rate = options.queue_rate or max(1, options.agents // 40)
    phases = [p for p in options.phases.split(",") if p]

    with tempfile.TemporaryDirectory(prefix="ventorelle-fleet-") as top:
        pki = os.path.join(top, "pki")
        subprocess.run(["sh", os.path.join(PEERS, "make_pki.sh"), pki], check=True,
                       stdout=subprocess.DEVNULL)
        server = Peer.__new__(Peer)
        server.start([sys.executable, os.path.join(HERE, "fleet_server.py"), "--cert",
                      os.path.join(pki, "server.pem"), "--key", os.path.join(pki, "server.key")])
        port = int(server.expect("READY").split()[1])
        agents = [Agent(i, top, build, port, pki) for i in range(options.agents)]
        mocked = sum(1 for a in agents if a.bed)
        print("%d agents (%d with a umockdev device), server on 127.0.0.1:%d, overload rate "
              "%d/s, queue rate %d/s" % (len(agents), mocked, port, rate, queue_rate), flush=True)
        print("%-9s %6s %8s  %6s %6s %6s  %5s  %7s  %6s   %s" % (
            "phase", "att/s", "late/s", "50%s", "90%s", "100%s", "peak", "wasted", "linked",
            "per agent: CPU %, RSS KiB, log bytes"), flush=True)
        try:
            for phase in phases:
                seconds = lengths[phase]
                cpu0 = {a.index: cpu_seconds(a.pid) for a in agents}
                log0 = {a.index: a.log_bytes() for a in agents}
                t0 = time.monotonic()
                if phase == "steady":
                    for a in agents:
                        a.start()
                else:
                    word = {"restart": "RESTART", "outage": "DOWN", "return": "UP",
                            "overload": "OVERLOAD %d" % rate, "queue": "QUEUE %d" % queue_rate,
                            "drop": "SHUT", "hang": "HANG", "flap": "UP"}[phase]
                    server.send(word)
                    server.expect("OK")
                    if phase == "flap":
                        flap()
                time.sleep(max(0.0, t0 + seconds - time.monotonic()))
                if phase == "steady":
                    find_daemons(agents)
                server.send("STATS %f" % t0)
                events = json.loads(server.expect("STATS", timeout=60).split(" ", 1)[1])
                live = [a for a in agents if a.pid]
                cpu = [100.0 * (cpu_seconds(a.pid) - cpu0[a.index]) / seconds for a in live]
                rss = [rss_kib(a.pid) for a in live]
                logs = [a.log_bytes() - log0[a.index] for a in agents]
                print(figures(phase, events, t0, seconds, agents) +
                      "   %.2f %% (max %.2f), %d KiB (max %d), %d B (max %d)" % (
                          sum(cpu) / max(1, len(cpu)), max(cpu or [0]),
                          sum(rss) / max(1, len(rss)), max(rss or [0]),
                          sum(logs) / max(1, len(logs)), max(logs or [0])), flush=True)
                if phase == "queue":
                    print(queue_figures(events), flush=True)
                if phase == "drop":
                    print(drop_figures(events, t0, seconds, len(agents)), flush=True)
                if phase in ("overload", "queue", "drop"):
                    server.send("UP")
                    server.expect("OK")
        finally:
            for a in agents:
                a.stop()
            server.send("QUIT")
            server.stop()
    print("att/s: connection attempts a second; late/s: the same in the phase's last 2 min "
          "(or second half); 50/90/100%s: seconds until that share of the agents made a link "
          "in the phase (- : never); peak: TLS handshakes in any 100 ms; wasted: attempts "
          "that ended without a link")


if __name__ == "__main__":
    main()
