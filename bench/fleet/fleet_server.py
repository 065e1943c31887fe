"""The sync server of the fleet benchmark: one TLS websocket endpoint for
many agents, with a mode a person (or bench/fleet/run.py) switches on stdin,
and a record of what it saw, with times.

Modes (answered with "OK <word>"):
  UP             every connection is served
  DOWN           every link is cut and every new connection closed at once,
                 before TLS: a server that is away
  OVERLOAD <r>   every link is cut; then at most r connections a second get
                 TLS and the upgrade, the rest are closed before TLS
  QUEUE <r>      every link is cut; then every connection is accepted at
                 once and waits in one queue, in arrival order, untouched
                 (never read, never answered); at most r a second get their
                 turn: TLS and the upgrade. A connection whose client gave up
                 while it waited still takes its turn, as in a real queue; its
                 handshake fails and it never links
  RESTART        every link is closed in order (a close frame 1001, going
                 away, then the agent's close answer ends it), as a server
                 restarting does; new connections are served
  HANG           every open link is abandoned: never read or written again,
                 never closed; new connections are served
  SHUT           every link is cut; every new connection gets TLS and the
                 upgrade, then at once a close 1008 (Policy Violation), as a
                 server that stopped trusting the agents' certificate or a
                 balancer in front of a service that is down does
  STATS <t0>     one line "STATS <json>" with the events since monotonic
                 time t0: [time, kind, serial] with kind attempt (TCP
                 accepted), cut (closed before TLS), tls (handshake done),
                 linked (the agent's hello came), closed (a link ended),
                 turn (a queued connection's handshake starts; in place of
                 the serial, the seconds it waited)
  QUIT
The agent is known by the serial number in its hello. Pings are answered;
nothing else is sent.

Run: /usr/bin/python3 fleet_server.py --cert C --key K [--port N]
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import ssl
import struct
import sys
import time
from collections import deque

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "peers"))
from peer_common import emit, loopback_listeners  # noqa: E402

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SUBPROTOCOL = "lws-mv-zr5-comm"


class Server:
    def __init__(self, ctx):
        self.ctx = ctx
        self.mode = "UP"
        self.rate = 0
        self.window = []  # admission times in the last second, under OVERLOAD
        self.queue = deque()  # (socket, arrival time), under QUEUE
        self.queued = asyncio.Event()
        self.turns = None  # the task that gives queued connections their turn
        self.links = {}  # writer -> serial
        self.closing = set()  # writers of the links this server started closing
        self.readers = set()
        self.events = []

    def note(self, kind, serial=0):
        self.events.append((time.monotonic(), kind, serial))

    def admit(self):
        if self.mode == "DOWN":
            return False
        if self.mode != "OVERLOAD":
            return True
        now = time.monotonic()
        self.window = [t for t in self.window if now - t < 1.0]
        if len(self.window) >= self.rate:
            return False
        self.window.append(now)
        return True

    def cut_all(self):
        for writer in list(self.links):
            writer.transport.abort()
        self.links.clear()

    def close_all(self):
        for writer in list(self.links):
            self.closing.add(writer)
            writer.write(b"\x88\x02\x03\xe9")  # close, 1001

    def abandon_all(self):
        for task in list(self.readers):
            task.cancel()  # the socket stays open: never read, never closed
        self.readers.clear()
        for serial in self.links.values():
            self.note("closed", serial)
        self.links.clear()

    async def accept_loop(self, listener):
        loop = asyncio.get_running_loop()
        while True:
            sock, _ = await loop.sock_accept(listener)
            self.note("attempt")
            if self.mode == "QUEUE":
                self.queue.append((sock, time.monotonic()))
                self.queued.set()
            else:
                self.dispatch(sock)

    def dispatch(self, sock):
        if not self.admit():
            self.note("cut")
            sock.close()
            return
        task = asyncio.get_running_loop().create_task(self.serve(sock))
        self.readers.add(task)
        task.add_done_callback(self.readers.discard)

    async def take_turns(self):
        # Evenly spaced turns keep any one second to at most rate handshakes.
        while True:
            while not self.queue:
                self.queued.clear()
                await self.queued.wait()
            sock, arrived = self.queue.popleft()
            now = time.monotonic()
            self.events.append((now, "turn", round(now - arrived, 3)))
            self.dispatch(sock)
            await asyncio.sleep(1.0 / self.rate)

    def set_mode(self, mode):
        self.mode = mode
        if self.turns and mode != "QUEUE":
            self.turns.cancel()
            self.turns = None
            # Whoever still waits is handled as the new mode handles a newcomer.
            while self.queue:
                self.dispatch(self.queue.popleft()[0])

    async def serve(self, sock):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader(limit=65536)
        protocol = asyncio.StreamReaderProtocol(reader)
        try:
            transport, _ = await loop.connect_accepted_socket(
                lambda: protocol, sock, ssl=self.ctx, ssl_handshake_timeout=30)
        except (OSError, ssl.SSLError, asyncio.TimeoutError):
            sock.close()
            return
        self.note("tls")
        writer = asyncio.StreamWriter(transport, protocol, reader, loop)
        serial = 0
        try:
            head = (await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)).decode("latin-1")
            key = ""
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "sec-websocket-key":
                    key = value.strip()
            accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
            writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n"
                          "Sec-WebSocket-Protocol: %s\r\n\r\n" % (accept, SUBPROTOCOL)).encode())
            if self.mode == "SHUT":
                self.closing.add(writer)
                writer.write(b"\x88\x02\x03\xf0")  # close, 1008
            while True:
                opcode, payload = await self.read_frame(reader)
                if opcode == 8:
                    if writer not in self.closing:
                        writer.write(b"\x88\x00")
                    break
                if opcode == 9:
                    writer.write(bytes([0x8A, len(payload)]) + payload)
                elif opcode == 2 and serial == 0 and len(payload) >= 6 and writer not in self.closing:
                    serial = struct.unpack(">I", payload[2:6])[0]
                    self.links[writer] = serial
                    self.note("linked", serial)
        except asyncio.CancelledError:
            return  # abandoned: the transport is left as it is
        except (OSError, ssl.SSLError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                asyncio.TimeoutError, ValueError):
            pass
        self.closing.discard(writer)
        if self.links.pop(writer, None) is not None:
            self.note("closed", serial)
        transport.abort()

    @staticmethod
    async def read_frame(reader):
        b0, b1 = await reader.readexactly(2)
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack(">H", await reader.readexactly(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", await reader.readexactly(8))[0]
        if length > 1 << 20:
            raise ValueError("frame too long")
        mask = await reader.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
        data = await reader.readexactly(length)
        return b0 & 0x0F, bytes(c ^ mask[i % 4] for i, c in enumerate(data))

    async def command(self, line):
        words = line.split()
        word = words[0]
        if word == "STATS":
            since = float(words[1]) if len(words) > 1 else 0.0
            emit("STATS", json.dumps([e for e in self.events if e[0] >= since]))
            return
        if word == "UP":
            self.set_mode("UP")
        elif word == "DOWN":
            self.set_mode("DOWN")
            self.cut_all()
        elif word == "OVERLOAD" and len(words) == 2:
            self.rate = int(words[1])
            self.window = []
            self.set_mode("OVERLOAD")
            self.cut_all()
        elif word == "QUEUE" and len(words) == 2 and int(words[1]) > 0:
            self.rate = int(words[1])
            self.set_mode("QUEUE")
            self.cut_all()
            if not self.turns:
                self.turns = asyncio.get_running_loop().create_task(self.take_turns())
        elif word == "RESTART":
            self.set_mode("UP")
            self.close_all()
        elif word == "HANG":
            self.set_mode("UP")
            self.abandon_all()
        elif word == "SHUT":
            self.set_mode("SHUT")
            self.cut_all()
        else:
            emit("ERR unknown command", word)
            return
        emit("OK", word)


async def main(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server = Server(ctx)
    sockets, port = loopback_listeners(args.port)
    loop = asyncio.get_running_loop()
    for sock in sockets:
        sock.setblocking(False)
        sock.listen(1024)
        loop.create_task(server.accept_loop(sock))
    emit("READY", port)
    reader = asyncio.StreamReader(limit=1 << 20)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        raw = await reader.readline()
        if not raw or raw.strip() == b"QUIT":
            return
        if raw.strip():
            await server.command(raw.decode().strip())


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    asyncio.run(main(parser.parse_args()))
