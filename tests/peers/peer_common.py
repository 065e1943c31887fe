"""Parts shared by the test peers: loopback listening sockets, the server TLS
context, event lines on stdout, and the bounded lifetime (the end of stdin,
SIGTERM, QUIT or the lifetime, whichever comes first)."""

import argparse
import asyncio
import errno
import os
import signal
import socket
import ssl
import sys

# Addresses a loopback-only peer listens on: the agent connects to
# "localhost", which may resolve to either.
LOOPBACK_V4 = "127.0.0.1"
LOOPBACK_V6 = "::1"

# Errors that mean this machine has no usable IPv6 loopback.
_NO_IPV6 = {errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT, errno.EPROTONOSUPPORT}

# Long enough for a SEND of a message of a few MiB in hex.
COMMAND_LINE_LIMIT = 16 * 1024 * 1024


def add_common_args(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--client-ca", help="CA that client certificates must chain to")
    parser.add_argument(
        "--client-cert",
        choices=("none", "optional", "required"),
        default="none",
        help="whether the TLS handshake asks for a client certificate",
    )
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument(
        "--lifetime", type=float, default=300.0, help="seconds before the peer ends by itself"
    )
    parser.add_argument(
        "--legacy-tls",
        action="store_true",
        help="speak only TLS 1.0 and 1.1, with any cipher suite (for a client's TLS floor)",
    )


def emit(*words) -> None:
    """Writes one event line and flushes it, so that the test sees it at once."""
    try:
        sys.stdout.write(" ".join(str(w) for w in words) + "\n")
        sys.stdout.flush()
    except (BrokenPipeError, ValueError):
        # The test that reads us is gone; nobody is left to serve.
        os._exit(0)


class SniLog:
    """Remembers the TLS server name each client sent, by connection."""

    def __init__(self) -> None:
        self._names = {}

    def callback(self, ssl_object, server_name, _context):
        self._names[id(ssl_object)] = server_name
        return None

    def take(self, ssl_object) -> str:
        if ssl_object is None:
            return "-"
        return self._names.pop(id(ssl_object), None) or "-"


def server_context(args, sni_log: SniLog) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.client_cert != "none":
        if not args.client_ca:
            raise SystemExit("--client-cert %s needs --client-ca" % args.client_cert)
        ctx.load_verify_locations(cafile=args.client_ca)
        ctx.verify_mode = ssl.CERT_REQUIRED if args.client_cert == "required" else ssl.CERT_OPTIONAL
    # Only HTTP/1.1 is spoken; a client offering h2 must fall back to it.
    ctx.set_alpn_protocols(["http/1.1"])
    ctx.sni_callback = sni_log.callback
    if args.legacy_tls:
        legacy_only(ctx)
    return ctx


def legacy_only(ctx: ssl.SSLContext) -> None:
    """Limits the server to TLS 1.0 and 1.1 whatever this machine's policy
    says; security level 0 lets their SHA-1 suites through."""
    ctx.set_ciphers("DEFAULT@SECLEVEL=0")
    ctx.minimum_version = ssl.TLSVersion.TLSv1
    ctx.maximum_version = ssl.TLSVersion.TLSv1_1


def peer_cert_name(ssl_object) -> str:
    """Common name of the client certificate, or "-" when none was sent."""
    if ssl_object is None:
        return "-"
    cert = ssl_object.getpeercert()
    if not cert:
        return "-"
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value.replace(" ", "_")
    return "?"


def _listener(family: int, address: str, port: int) -> socket.socket:
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind((address, port))
        sock.listen(16)
        return sock
    except OSError:
        sock.close()
        raise


def loopback_listeners(port: int):
    """Listening sockets on 127.0.0.1 and, where it exists, ::1, both on the
    same port; port 0 picks one that is free on both. Returns (sockets, port)."""
    for _ in range(50):
        v4 = _listener(socket.AF_INET, LOOPBACK_V4, port)
        chosen = v4.getsockname()[1]
        try:
            v6 = _listener(socket.AF_INET6, LOOPBACK_V6, chosen)
        except OSError as exc:
            if exc.errno in _NO_IPV6:
                return [v4], chosen
            v4.close()
            if port != 0 or exc.errno != errno.EADDRINUSE:
                raise
            continue  # the port is taken on ::1 only: try another one
        return [v4, v6], chosen
    raise SystemExit("no port free on both loopback addresses")


class Lifetime:
    """Ends the peer at QUIT, the end of stdin, SIGTERM/SIGINT or after
    `seconds`, whichever comes first. Made before the peer listens, so that a
    signal sent right after READY is handled too."""

    def __init__(self, seconds: float) -> None:
        loop = asyncio.get_running_loop()
        self._done = loop.create_future()
        loop.add_signal_handler(signal.SIGTERM, self.finish, "sigterm")
        loop.add_signal_handler(signal.SIGINT, self.finish, "sigint")
        loop.call_later(seconds, self.finish, "lifetime")

    def finish(self, reason: str) -> None:
        if not self._done.done():
            self._done.set_result(reason)

    async def serve_commands(self, on_command) -> str:
        """Feeds each stdin line to on_command until the end; returns why it
        ended."""
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader(limit=COMMAND_LINE_LIMIT)
        try:
            await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        except ValueError:
            reader = None  # stdin is a plain file: only the lifetime and signals end us
        task = loop.create_task(self._read_commands(reader, on_command)) if reader else None
        reason = await self._done
        if task is not None:
            task.cancel()
        return reason

    async def _read_commands(self, reader, on_command) -> None:
        while True:
            try:
                raw = await reader.readline()
            except (asyncio.LimitOverrunError, ValueError):
                emit("ERR line too long")
                continue
            if not raw:
                self.finish("stdin-closed")
                return
            line = raw.decode("utf-8", "replace").strip()
            if not line:
                continue
            if line == "QUIT":
                emit("OK QUIT")
                self.finish("quit")
                return
            try:
                await on_command(line)
            except Exception as exc:  # a bad command must not end the peer
                emit("ERR", type(exc).__name__, str(exc).replace("\n", " "))


def parse_hex(text: str) -> bytes:
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise ValueError("bad hex") from None
