"""HTTPS download peer for the firmware download tests.

Serves GET /api-download/?pass=P&type=mcu|dsp&id=N from ROOT/<type>-<id>.bin,
read at request time, so a test may rewrite the file between requests. One
request per connection; every response carries Connection: close.

Run: /usr/bin/python3 download_peer.py --cert C --key K --root DIR
         [--log FILE] [--pass P] [--client-cert none|optional|required
         --client-ca CA] [--port N] [--lifetime S] [--mode ...]

Lines on stdout (each flushed at once), n numbers the connections:
  LISTENING <address> <port>   one per listening socket
  READY <port>
  TLS <n> sni=<name|-> client_cert=<common name|->
  TLS_ERROR <n> <reason>       handshake failed (e.g. no client certificate)
  NO_REQUEST <n> <reason>      the client sent no complete request head
  REQUEST <n> <method> <target> <version>
  HEADER <n> <name>: <value>
  SENT <n> <status> <body bytes sent> <mode>
  BYE <reason>                 on exit
Commands on stdin, answered with "OK MODE" / "OK QUIT" or "ERR <reason>":
  MODE normal               file contents with status 200, 404 when missing
  MODE status <code>        that status with a short text body, for every path
  MODE cut <bytes>          full Content-Length, then only <bytes> of the body
                            and a close
  MODE slow <piece> <ms>    the body in writes of <piece> bytes, <ms> apart
  MODE chunked <piece>      Transfer-Encoding: chunked, no Content-Length:
                            chunks of <piece> bytes, then the last chunk
  MODE chunked-cut <bytes>  chunked, one chunk announcing the whole body,
                            but only <bytes> of it and a close: no last chunk
  MODE close-delimited      neither Content-Length nor chunking: the whole
                            body, then a close
  MODE close-delimited-cut <bytes>  the same with only <bytes> of the body
  MODE gzip                 the file gzip-compressed, with Content-Encoding:
                            gzip and its Content-Length
  MODE interim              "100 Continue" and "102 Processing" before the
                            normal answer
  QUIT
The mode applies to every later request until changed. The request line of
each request also goes to --log, one a line, flushed at once.
"""

import argparse
import asyncio
import gzip
import http
import os
import re
import ssl
import sys
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_common  # noqa: E402
from peer_common import emit  # noqa: E402

# A client that never finishes its handshake or its request is dropped.
IO_TIMEOUT = 60.0
MAX_HEAD = 64 * 1024
PATH_PREFIX = "/api-download/"
ID_PATTERN = re.compile(r"^[0-9]+$")


class Mode:
    def __init__(self, words):
        kind = words[0] if words else ""
        self.kind = kind
        self.status = 200
        self.cut = 0
        self.piece = 0
        self.delay = 0.0
        if kind in ("normal", "close-delimited", "gzip", "interim") and len(words) == 1:
            return
        if kind == "status" and len(words) == 2:
            self.status = int(words[1])
            if not 100 <= self.status <= 599:
                raise ValueError("status out of range")
            return
        if kind in ("cut", "chunked-cut", "close-delimited-cut") and len(words) == 2:
            self.cut = int(words[1])
            if self.cut < 0:
                raise ValueError("negative cut")
            return
        if kind == "slow" and len(words) == 3:
            self.piece = int(words[1])
            self.delay = int(words[2]) / 1000.0
            if self.piece <= 0 or self.delay < 0:
                raise ValueError("bad slow mode")
            return
        if kind == "chunked" and len(words) == 2:
            self.piece = int(words[1])
            if self.piece <= 0:
                raise ValueError("bad chunk size")
            return
        raise ValueError(
            "usage: MODE normal | status <code> | cut <bytes> | slow <piece> <ms>"
            " | chunked <piece> | chunked-cut <bytes> | close-delimited"
            " | close-delimited-cut <bytes> | gzip | interim"
        )

    def wire_rules_broken(self, status: int, body: bytes):
        """(interim answers, extra header lines, body) of the modes that break
        the rules of the wire."""
        if self.kind == "gzip" and status == 200:
            return b"", "Content-Encoding: gzip\r\n", gzip.compress(body)
        if self.kind == "interim":
            return b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n", "", body
        return b"", "", body

    def framing_header(self, body: bytes) -> str:
        """The header line that tells where the body ends, if any."""
        if self.kind in ("chunked", "chunked-cut"):
            return "Transfer-Encoding: chunked\r\n"
        if self.kind in ("close-delimited", "close-delimited-cut"):
            return ""
        return "Content-Length: %d\r\n" % len(body)

    def __str__(self):
        if self.kind == "status":
            return "status-%d" % self.status
        if self.kind == "cut":
            return "cut-%d" % self.cut
        if self.kind == "slow":
            return "slow-%d-%d" % (self.piece, round(self.delay * 1000))
        if self.kind == "chunked":
            return "chunked-%d" % self.piece
        if self.kind in ("chunked-cut", "close-delimited-cut"):
            return "%s-%d" % (self.kind, self.cut)
        return self.kind


def reason_phrase(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def text_body(status: int) -> bytes:
    return ("%d %s\n" % (status, reason_phrase(status))).encode()


class DownloadPeer:
    def __init__(self, args):
        self.args = args
        self.sni = peer_common.SniLog()
        self.ctx = peer_common.server_context(args, self.sni)
        self.mode = Mode(args.mode.split() if args.mode else ["normal"])
        self.count = 0
        self.tasks = set()
        self.log = open(args.log, "a", encoding="utf-8") if args.log else None

    async def command(self, line: str) -> None:
        words = line.split()
        if words[0] != "MODE":
            emit("ERR unknown command", words[0])
            return
        self.mode = Mode(words[1:])
        emit("OK MODE")

    def choose(self, target: str, mode: Mode):
        """Status and body for a request target under `mode`."""
        if mode.kind == "status":
            return mode.status, text_body(mode.status)
        parts = urlsplit(target)
        query = parse_qs(parts.query, keep_blank_values=True)
        kind = query.get("type", [""])[-1]
        ident = query.get("id", [""])[-1]
        if parts.path != PATH_PREFIX or kind not in ("mcu", "dsp") or not ID_PATTERN.match(ident):
            return 404, text_body(404)
        if self.args.pass_ is not None and query.get("pass", [None])[-1] != self.args.pass_:
            return 403, text_body(403)
        try:
            with open(os.path.join(self.args.root, "%s-%s.bin" % (kind, ident)), "rb") as f:
                return 200, f.read()
        except FileNotFoundError:
            return 404, text_body(404)

    @staticmethod
    async def send_body(writer, body: bytes, mode: Mode) -> int:
        if mode.kind == "chunked":
            for at in range(0, len(body), mode.piece):
                piece = body[at : at + mode.piece]
                writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            writer.write(b"0\r\n\r\n")
            await writer.drain()
            return len(body)
        if mode.kind == "chunked-cut":
            part = body[: mode.cut]
            writer.write(b"%x\r\n%s" % (len(body), part))
            await writer.drain()
            return len(part)
        if mode.kind in ("cut", "close-delimited-cut"):
            part = body[: mode.cut]
            writer.write(part)
            await writer.drain()
            return len(part)
        if mode.kind == "slow":
            sent = 0
            while sent < len(body):
                writer.write(body[sent : sent + mode.piece])
                await writer.drain()
                sent += min(mode.piece, len(body) - sent)
                if sent < len(body):
                    await asyncio.sleep(mode.delay)
            return sent
        writer.write(body)
        await writer.drain()
        return len(body)

    async def accept_loop(self, listener) -> None:
        loop = asyncio.get_running_loop()
        while True:
            sock, _ = await loop.sock_accept(listener)
            self.count += 1
            self.spawn(self.serve(sock, self.count))

    def spawn(self, coroutine) -> None:
        task = asyncio.get_running_loop().create_task(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def serve(self, sock, n: int) -> None:
        # The handshake is made here, not by a TLS server, so that a failed
        # one can be reported with its connection number.
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader(limit=MAX_HEAD)
        protocol = asyncio.StreamReaderProtocol(reader)
        try:
            transport, _ = await loop.connect_accepted_socket(
                lambda: protocol, sock, ssl=self.ctx, ssl_handshake_timeout=IO_TIMEOUT
            )
        except (ssl.SSLError, OSError, asyncio.TimeoutError) as exc:
            emit("TLS_ERROR", n, getattr(exc, "reason", None) or type(exc).__name__)
            sock.close()
            return
        writer = asyncio.StreamWriter(transport, protocol, reader, loop)
        ssl_object = writer.get_extra_info("ssl_object")
        emit("TLS", n, "sni=" + self.sni.take(ssl_object),
             "client_cert=" + peer_common.peer_cert_name(ssl_object))
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), IO_TIMEOUT)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
                ssl.SSLError, OSError) as exc:
            # TLS 1.3 rejects a client certificate after the client's side of
            # the handshake is done; that failure shows up here.
            emit("TLS_ERROR" if isinstance(exc, ssl.SSLError) else "NO_REQUEST", n,
                 getattr(exc, "reason", None) or type(exc).__name__)
            transport.abort()
            return
        lines = head.decode("latin-1").split("\r\n")
        request_line = lines[0]
        if self.log:
            self.log.write(request_line + "\n")
            self.log.flush()
        emit("REQUEST", n, request_line)
        for header in lines[1:]:
            if header:
                emit("HEADER", n, header)
        mode = self.mode  # a MODE command meanwhile must not change this response
        words = request_line.split()
        if len(words) != 3 or words[0] != "GET":
            status, body = 405, text_body(405)
        else:
            status, body = self.choose(words[1], mode)
        interim, extra, body = mode.wire_rules_broken(status, body)
        writer.write(
            interim
            + ("HTTP/1.1 %d %s\r\nContent-Type: %s\r\n%s%sConnection: close\r\n\r\n"
               % (status, reason_phrase(status),
                  "application/octet-stream" if status == 200 else "text/plain",
                  extra, mode.framing_header(body))).encode()
        )
        sent = -1
        try:
            sent = await self.send_body(writer, body, mode)
        except (ssl.SSLError, OSError):
            transport.abort()
        emit("SENT", n, status, sent, str(mode))
        # Not waited for: the TLS close waits for the client's close_notify,
        # which a client that just reads to the end may never send.
        transport.close()


async def main(args) -> None:
    lifetime = peer_common.Lifetime(args.lifetime)
    peer = DownloadPeer(args)
    sockets, port = peer_common.loopback_listeners(args.port)
    for sock in sockets:
        sock.setblocking(False)
        peer.spawn(peer.accept_loop(sock))
        emit("LISTENING", sock.getsockname()[0], port)
    emit("READY", port)
    reason = await lifetime.serve_commands(peer.command)
    emit("BYE", reason)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    peer_common.add_common_args(parser)
    parser.add_argument("--root", required=True, help="folder with <type>-<id>.bin files")
    parser.add_argument("--log", help="file that receives each request line")
    parser.add_argument("--pass", dest="pass_", help="answer 403 unless the query's pass is this")
    parser.add_argument("--mode", help='initial mode, e.g. "slow 100 10"')
    args = parser.parse_args(argv)
    Mode(args.mode.split() if args.mode else ["normal"])
    return args


if __name__ == "__main__":
    asyncio.run(main(parse_args(sys.argv[1:])))
