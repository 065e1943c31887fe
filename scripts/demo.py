"""A whole run of the agent on this machine, with stand-ins for what only
the maker has: a simulated device tool, a TLS websocket sync server and an
HTTPS download server, all on loopback and ended when the run ends.

It makes a throw-away PKI, starts both servers, starts the real agent in a
folder of its own, and then plays the sync server: version request, a raw
device command, an MCU firmware download and install. It shows each reply,
the status files and the end of the debug log, and stops the agent in order.

Run: /usr/bin/python3 scripts/demo.py [--agent PATH] [BUILD_DIR]

BUILD_DIR (default: build) provides the simulated device tool and, unless
--agent names another one (an installed or packaged agent), the agent.
"""

import argparse
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")
SERIAL = 12525678  # model digits 52: a model with firmware files
WAIT = 20.0


def isolate():
    """Runs this script again as the first process of a PID namespace of its
    own, with its own /proc, unless it already is one. The agent's
    single-instance step ends every process named Ventorelle that it can
    see; inside the namespace it sees only this run's agent, and no other
    agent on the machine can end this one. Everything the run started ends
    with it."""
    if os.getpid() == 1:
        return
    if os.geteuid() != 0:
        sys.exit("%s: needs a private PID namespace (run as root: unshare --pid "
                 "--mount-proc); not run unisolated" % os.path.basename(sys.argv[0]))
    sys.stdout.flush()
    cmd = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
           sys.executable] + sys.argv
    try:
        sys.exit(subprocess.call(cmd))
    except KeyboardInterrupt:
        sys.exit(130)


class Peer:
    """A peer script driven over its stdin/stdout line protocol."""

    def __init__(self, args):
        self.start([sys.executable] + args)
        self.port = int(self.expect("READY").split()[1])

    def start(self, cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        # Lines are read on a thread of their own, so that a peer that falls
        # silent cannot hold expect() past its deadline.
        self.lines = queue.Queue()
        threading.Thread(target=self.read_lines, daemon=True).start()

    def read_lines(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def expect(self, prefix, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                self.lines.put(None)  # the end stays visible to later calls
                break
            if line.startswith(prefix):
                return line.strip()
        raise RuntimeError("peer did not say " + prefix)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def frame(command, sub_state, payload=b""):
    f = bytearray(256)
    f[1] = 2
    f[10] = command
    f[11] = sub_state
    if payload:
        f[256 - len(payload):] = payload
    return bytes(f)


def describe(hexframe):
    b = bytes.fromhex(hexframe)
    serial = int.from_bytes(b[2:6], "big")
    mark = int.from_bytes(b[6:10], "big")
    payload = b[14:].lstrip(b"\0")
    shown = payload.decode("ascii") if payload and all(32 <= c < 127 for c in payload) \
        else payload.hex(" ")
    return "command %d sub-state %d serial %d mark %08X payload %s" % (
        b[10], b[11], serial, mark, shown or "(none)")


def ask(sync, what, request):
    sync.send("SEND " + request.hex())
    reply = sync.expect("FRAME").split()[2]
    print("  %-28s -> %s" % (what, describe(reply)))


class LoopbackSite:
    """A throw-away PKI, both servers on loopback, a device profile and the
    agent's settings and environment, all inside folder `top`."""

    def __init__(self, top, build, firmware_bytes, client_cert_required, lifetime, agent=None):
        self.build = build
        self.agent = agent or os.path.join(build, "app", "Ventorelle")
        pki = os.path.join(top, "pki")
        subprocess.run(["sh", os.path.join(PEERS, "make_pki.sh"), pki], check=True,
                       stdout=subprocess.DEVNULL)
        firmware = os.path.join(top, "firmware")
        os.mkdir(firmware)
        with open(os.path.join(firmware, "mcu-260.bin"), "wb") as f:
            f.write(os.urandom(firmware_bytes))
        tls = ["--cert", os.path.join(pki, "server.pem"), "--key",
               os.path.join(pki, "server.key"), "--lifetime", str(lifetime)]
        if client_cert_required:
            tls += ["--client-cert", "required", "--client-ca", os.path.join(pki, "ca.pem")]
        self.download = Peer([os.path.join(PEERS, "download_peer.py"), "--root", firmware] + tls)
        self.sync = Peer([os.path.join(PEERS, "sync_peer.py")] + tls)
        settings = os.path.join(top, "ventorelle.conf")
        with open(settings, "w") as f:
            f.write("sync_server_address = 127.0.0.1\nserver_host_name = localhost\n"
                    "sync_server_port = %d\ndownload_port = %d\n" % (
                        self.sync.port, self.download.port))
            if client_cert_required:
                f.write("client_cert_file = %s\nclient_key_file = %s\n" % (
                    os.path.join(pki, "client.pem"), os.path.join(pki, "client.key")))
        profile = os.path.join(top, "device.profile")
        with open(profile, "w") as f:
            f.write("serial = %d\nlog = %s\n" % (SERIAL, os.path.join(top, "tool.log")))
        self.work = os.path.join(top, "work")
        self.env = dict(os.environ, VENTORELLE_WORK_DIR=self.work, VENTORELLE_SETTINGS=settings,
                        VENTORELLE_DEVICE_TOOL=os.path.join(build, "tools", "zr5_sim_tool",
                                                            "zr5_sim_tool"),
                        ZR5_SIM_PROFILE=profile,
                        VENTORELLE_STATE_DIR=os.path.join(top, "state"),
                        SSL_CERT_FILE=os.path.join(pki, "trust-bundle.pem"))

    def start_agent(self, *args):
        """Starts the daemon and returns its process id from the lock file."""
        subprocess.run([self.agent] + list(args), env=self.env, check=True)
        return int(open(os.path.join(self.work, ".Ventorelle-lock")).read())

    def stop(self, pid):
        """Asks the agent to stop in order, waits a little for it, ends the
        servers."""
        os.kill(pid, signal.SIGINT)
        for _ in range(100):
            if not os.path.exists("/proc/%d" % pid) or \
                    open("/proc/%d/stat" % pid).read().split(") ")[1][0] == "Z":
                break
            time.sleep(0.1)
        self.sync.stop()
        self.download.stop()


def main():
    parser = argparse.ArgumentParser(description="A whole run of the agent on loopback.")
    parser.add_argument("--agent", help="the agent binary to run (default: BUILD_DIR/app/Ventorelle)")
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"),
                        help="build folder (default: build)")
    options = parser.parse_args()
    isolate()
    build = os.path.abspath(options.build)
    agent = os.path.abspath(options.agent) if options.agent else None
    with tempfile.TemporaryDirectory(prefix="ventorelle-demo-") as top:
        site = LoopbackSite(top, build, 200000, client_cert_required=True, lifetime=120,
                            agent=agent)
        print("Agent: %s" % site.agent)
        sync, download, work = site.sync, site.download, site.work
        print("Starting the agent (work folder %s)" % work)
        pid = site.start_agent("-d")
        try:
            print(sync.expect("HANDSHAKE"))
            print("  %-28s -> %s" % ("hello", describe(sync.expect("FRAME").split()[2])))
            ask(sync, "version request", frame(1, 0))
            ask(sync, "raw device command", frame(2, 0, b"EB0000080000000001"))
            ask(sync, "MCU firmware download", frame(3, 1, (200000).to_bytes(4, "big")))
            print("  download server saw:", download.expect("REQUEST").split(" ", 2)[2]
                  .replace("pass=m4927", "pass=*****"))
            ask(sync, "MCU firmware update", frame(3, 6))
            for name in ("Ventorelle_UserData.json", "Ventorelle_Version.json"):
                print("%s:\n%s" % (name, open(os.path.join(work, name)).read()))
            for question in ("--status", "--history"):
                print("Ventorelle %s:" % question)
                answer = subprocess.run([site.agent, question], env=site.env,
                                        capture_output=True, text=True, timeout=WAIT)
                for line in answer.stdout.splitlines():
                    print("  " + line)
        finally:
            site.stop(pid)
        print("After the orderly stop, Ventorelle_UserData.json:\n%s" %
              open(os.path.join(work, "Ventorelle_UserData.json")).read())
        print("Debug log (last lines):")
        for line in open(os.path.join(work, "Ventorelle_Debug.log")).read().splitlines()[-12:]:
            print("  " + line)


if __name__ == "__main__":
    main()
