"""TLS websocket sync peer for the sync connection tests.

Accepts websocket connections that ask for the subprotocol "lws-mv-zr5-comm",
records every message it receives byte for byte, and is driven through lines
on stdin/stdout. Message contents are never interpreted.

Run: /usr/bin/python3 sync_peer.py --cert C --key K [--client-cert
         none|optional|required --client-ca CA] [--port N] [--lifetime S]

Lines on stdout (each flushed at once), n numbers the upgrade requests:
  LISTENING <address> <port>   one per listening socket
  READY <port>
  HANDSHAKE <n> path=<p> protocol=<offered,...|-> host=<h|-> origin=<o|->
            sni=<name|-> client_cert=<common name|->   (values %-escaped)
  CONNECTED <n>                the websocket is open
  FRAME <n> <hex>              one whole binary message received
  TEXT <n> <hex>               one whole text message received (UTF-8 bytes)
  CLOSED <n> <code>            the connection ended (1006: without a close frame)
  PONG <n>                     the answer to a keep-alive ping came in time
  PING_TIMEOUT <n>             it did not: the peer closes the connection (1011)
  REFUSED <n> <why>            refused: "refuse" (REFUSE on), "busy" (BUSY) or
                               "protocol"
  STALLED <n>                  the upgrade will never be answered
  BYE <reason>                 on exit
Commands on stdin, each answered with "OK <command word>" or "ERR <reason>";
SEND, SEND_SPLIT, CLOSE and DROP go to the newest connection and fail with
"ERR no open connection" once it has closed:
  SEND <hex>             one binary message of any length
  SEND_SPLIT <k> <hex>   the same message as k frames: a binary frame, then
                         continuation frames, the last one final
  CLOSE [code [reason...]]  start a normal close (default 1000), with the
                         reason if given; CLOSED follows
  DROP                   drop the connection without a close frame
  FORGET                 stop reading the connection, without closing it:
                         nothing of it is answered any more (no pong), as a
                         server that forgot the link behind a dead path
  ROUNDTRIP <n> <hex>    send the message n times, each after the reply to
                         the one before (replies are not printed as FRAME);
                         prints "ROUNDTRIP <n> <median us> <p99 us> <max us>"
                         as measured here, between send and reply
  REFUSE on|off          answer new upgrades with HTTP 403
  STALL on|off           complete TCP and TLS but never answer new upgrades
  SLOW <s>|off           answer new upgrades only after s seconds, as a
                         server with a queue that deep does
  KEEPALIVE <ms> <ms>    from now on, on every open and later connection: a
                         ping every first <ms>, and a close (1011) when its
                         pong has not come within the second <ms>, as servers
                         that drop silent clients do
  KEEPALIVE off
  EXTENSION <value>|off  answer later upgrades with "Sec-WebSocket-Extensions:
                         <value>" although the client offered none
  SEND_TEXT <hex>        one text message of these bytes, UTF-8 or not
  TRY_LATER [reason...]  close the newest connection with 1013 (Try Again
                         Later) and the reason, as an overloaded server does
  BUSY <s>|off           answer new upgrades with HTTP 503 and Retry-After: <s>
  SHUT <code>|off        close every new websocket with <code> as soon as it
                         is open (CONNECTED, then CLOSED), as a server that no
                         longer trusts the client does
  QUIT
"""

import argparse
import asyncio
import http
import os
import sys
import time
from urllib.parse import quote

import websockets
from websockets.exceptions import ConnectionClosed
from websockets.frames import OP_BINARY, OP_CONT, OP_TEXT
from websockets.legacy.server import WebSocketServerProtocol

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_common  # noqa: E402
from peer_common import emit  # noqa: E402

SUBPROTOCOL = "lws-mv-zr5-comm"
# A reply slower than this ends a ROUNDTRIP command with an error.
ROUNDTRIP_TIMEOUT = 30.0


def field(value) -> str:
    return quote(value, safe="/?&=:,.;+@!*'()[]-_~") if value else "-"


def split_message(data: bytes, k: int):
    """k pieces of nearly equal size, in order."""
    base, extra = divmod(len(data), k)
    pieces, at = [], 0
    for i in range(k):
        size = base + (1 if i < extra else 0)
        pieces.append(data[at : at + size])
        at += size
    return pieces


class SyncPeer:
    def __init__(self, args):
        self.sni = peer_common.SniLog()
        self.ctx = peer_common.server_context(args, self.sni)
        self.count = 0
        self.refuse = False
        self.stall = False
        self.slow = 0.0  # seconds before an upgrade is answered
        self.current = None
        self.tasks = set()
        self.reply_waiter = None
        self.keepalive = None  # (interval s, timeout s) or None
        self.busy = None  # the Retry-After of 503 answers, or None
        self.shut = None  # the close code new websockets get at once, or None
        self.open = set()
        self.extension = None  # a Sec-WebSocket-Extensions value to answer with

    def extra_headers(self, _path, _request_headers):
        return [("Sec-WebSocket-Extensions", self.extension)] if self.extension else []

    async def wire_command(self, word, rest) -> bool:
        """The commands that break the wire's rules; False for other words."""
        if word == "EXTENSION":
            if len(rest) != 1:
                emit("ERR usage: EXTENSION <value>|off")
                return True
            self.extension = None if rest[0] == "off" else rest[0]
            emit("OK", word)
            return True
        if word != "SEND_TEXT":
            return False
        ws = self.current
        if ws is None or not ws.open:
            emit("ERR no open connection")
            return True
        await ws.write_frame(True, OP_TEXT, peer_common.parse_hex(rest[0] if rest else ""))
        emit("OK", word)
        return True

    def protocol_class(self):
        peer = self

        class PeerProtocol(WebSocketServerProtocol):
            number = 0

            async def process_request(self, path, headers):
                peer.count += 1
                self.number = n = peer.count
                offered = [
                    p.strip()
                    for value in headers.get_all("Sec-WebSocket-Protocol")
                    for p in value.split(",")
                    if p.strip()
                ]
                ssl_object = self.transport.get_extra_info("ssl_object")
                emit("HANDSHAKE", n, "path=" + field(path),
                     "protocol=" + field(",".join(offered)),
                     "host=" + field(headers.get("Host")),
                     "origin=" + field(headers.get("Origin")),
                     "sni=" + peer.sni.take(ssl_object),
                     "client_cert=" + peer_common.peer_cert_name(ssl_object))
                if peer.slow:
                    await asyncio.sleep(peer.slow)
                if peer.stall:
                    emit("STALLED", n)
                    await asyncio.shield(self.connection_lost_waiter)
                    emit("CLOSED", n, 1006)
                    return None  # the closed connection ends the handshake silently
                if peer.busy is not None:
                    emit("REFUSED", n, "busy")
                    return (http.HTTPStatus.SERVICE_UNAVAILABLE,
                            [("Retry-After", peer.busy)], b"busy\n")
                if peer.refuse:
                    emit("REFUSED", n, "refuse")
                    return (http.HTTPStatus.FORBIDDEN, [], b"refused by the test\n")
                if SUBPROTOCOL not in offered:
                    emit("REFUSED", n, "protocol")
                    return (http.HTTPStatus.BAD_REQUEST, [], b"subprotocol " + SUBPROTOCOL.encode() + b" required\n")
                return None

        return PeerProtocol

    async def keep_alive(self, ws, interval: float, timeout: float) -> None:
        n = ws.number
        try:
            while self.keepalive == (interval, timeout) and ws.open:
                await asyncio.sleep(interval)
                pong = await ws.ping()
                try:
                    await asyncio.wait_for(pong, timeout)
                except asyncio.TimeoutError:
                    emit("PING_TIMEOUT", n)
                    await ws.close(1011, "keepalive ping timeout")
                    return
                emit("PONG", n)
        except ConnectionClosed:
            pass

    def start_keepalive(self, ws) -> None:
        if self.keepalive is not None:
            self.spawn(self.keep_alive(ws, *self.keepalive))

    async def handle(self, ws) -> None:
        n = ws.number
        self.current = ws
        self.open.add(ws)
        emit("CONNECTED", n)
        if self.shut is not None:
            self.spawn(ws.close(self.shut, "not trusted any more"))
        self.start_keepalive(ws)
        try:
            async for message in ws:
                if self.reply_waiter is not None and not self.reply_waiter.done():
                    self.reply_waiter.set_result(message)
                    continue
                if isinstance(message, bytes):
                    emit("FRAME", n, message.hex())
                else:
                    emit("TEXT", n, message.encode("utf-8").hex())
        except ConnectionClosed:
            pass
        await ws.wait_closed()
        self.open.discard(ws)
        if self.current is ws:
            self.current = None
        emit("CLOSED", n, ws.close_code)

    async def round_trips(self, ws, n: int, data: bytes) -> None:
        loop = asyncio.get_running_loop()
        times = []
        for _ in range(n):
            self.reply_waiter = loop.create_future()
            start = time.perf_counter()
            await ws.send(data)
            await asyncio.wait_for(self.reply_waiter, ROUNDTRIP_TIMEOUT)
            times.append((time.perf_counter() - start) * 1e6)
        self.reply_waiter = None
        times.sort()
        emit("ROUNDTRIP", n, round(times[len(times) // 2]),
             round(times[min(n - 1, (n * 99) // 100)]), round(times[-1]))

    def spawn(self, coroutine) -> None:
        task = asyncio.get_running_loop().create_task(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    def overload_command(self, word: str, rest) -> bool:
        """BUSY, SHUT and TRY_LATER; False for other words."""
        if word in ("BUSY", "SHUT"):
            if len(rest) != 1 or not (rest[0] == "off" or rest[0].isdigit()):
                emit("ERR usage:", word, "<number>|off")
            elif word == "BUSY":
                self.busy = None if rest[0] == "off" else rest[0]
                emit("OK", word)
            else:
                self.shut = None if rest[0] == "off" else int(rest[0])
                emit("OK", word)
            return True
        if word != "TRY_LATER":
            return False
        ws = self.current
        if ws is None or not ws.open:
            emit("ERR no open connection")
            return True
        self.spawn(ws.close(1013, " ".join(rest)))
        emit("OK", word)
        return True

    async def command(self, line: str) -> None:
        words = line.split()
        word, rest = words[0], words[1:]
        if await self.wire_command(word, rest) or self.overload_command(word, rest):
            return
        if word == "KEEPALIVE":
            if rest == ["off"]:
                self.keepalive = None
            elif len(rest) == 2 and all(r.isdigit() and int(r) > 0 for r in rest):
                self.keepalive = (int(rest[0]) / 1000.0, int(rest[1]) / 1000.0)
                for ws in list(self.open):
                    self.start_keepalive(ws)
            else:
                emit("ERR usage: KEEPALIVE <interval ms> <timeout ms> | off")
                return
            emit("OK", word)
            return
        if word == "SLOW":
            if len(rest) != 1 or not (rest[0] == "off" or rest[0].isdigit()):
                emit("ERR usage: SLOW <s>|off")
                return
            self.slow = 0.0 if rest[0] == "off" else float(rest[0])
            emit("OK", word)
            return
        if word in ("REFUSE", "STALL"):
            if len(rest) != 1 or rest[0] not in ("on", "off"):
                emit("ERR usage:", word, "on|off")
                return
            setattr(self, word.lower(), rest[0] == "on")
            emit("OK", word)
            return
        if word not in ("SEND", "SEND_SPLIT", "CLOSE", "DROP", "FORGET", "ROUNDTRIP"):
            emit("ERR unknown command", word)
            return
        ws = self.current
        if ws is None or not ws.open:
            emit("ERR no open connection")
            return
        if word == "SEND":
            if len(rest) > 1:
                emit("ERR usage: SEND <hex>")
                return
            await ws.send(peer_common.parse_hex(rest[0] if rest else ""))
        elif word == "SEND_SPLIT":
            if len(rest) not in (1, 2) or not rest[0].isdigit():
                emit("ERR usage: SEND_SPLIT <k> <hex>")
                return
            data = peer_common.parse_hex(rest[1] if len(rest) == 2 else "")
            k = int(rest[0])
            if not 1 <= k <= max(1, len(data)):
                emit("ERR k must be from 1 to the message length")
                return
            pieces = split_message(data, k)
            # Frames are written directly: ws.send() with an iterable would
            # add an empty final frame and so make k + 1 deliveries.
            for i, piece in enumerate(pieces):
                await ws.write_frame(i == k - 1, OP_BINARY if i == 0 else OP_CONT, piece)
        elif word == "ROUNDTRIP":
            if len(rest) != 2 or not rest[0].isdigit() or int(rest[0]) < 1:
                emit("ERR usage: ROUNDTRIP <n> <hex>")
                return
            await self.round_trips(ws, int(rest[0]), peer_common.parse_hex(rest[1]))
        elif word == "CLOSE":
            if rest and not rest[0].isdigit():
                emit("ERR usage: CLOSE [code [reason...]]")
                return
            # Acknowledged at once: the close handshake needs the client,
            # which may be busy; CLOSED reports its end.
            self.spawn(ws.close(int(rest[0]) if rest else 1000, " ".join(rest[1:])))
        elif word == "FORGET":
            ws.transport.pause_reading()
        else:
            ws.transport.abort()
        emit("OK", word)


async def main(args) -> None:
    lifetime = peer_common.Lifetime(args.lifetime)
    peer = SyncPeer(args)
    sockets, port = peer_common.loopback_listeners(args.port)
    servers = []
    for sock in sockets:
        servers.append(
            await websockets.serve(
                peer.handle,
                sock=sock,
                ssl=peer.ctx,
                create_protocol=peer.protocol_class(),
                extra_headers=peer.extra_headers,
                subprotocols=[SUBPROTOCOL],
                # Frames must cross the wire exactly as sent. No pings of
                # the library's own: KEEPALIVE turns them on when a test
                # wants them.
                compression=None,
                ping_interval=None,
                max_size=None,
            )
        )
        emit("LISTENING", sock.getsockname()[0], port)
    emit("READY", port)
    reason = await lifetime.serve_commands(peer.command)
    for server in servers:
        server.close()
    emit("BYE", reason)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    peer_common.add_common_args(parser)
    return parser.parse_args(argv)


if __name__ == "__main__":
    asyncio.run(main(parse_args(sys.argv[1:])))
