"""Writes the seed inputs of the fuzz targets into corpus/<target>/.

The seeds are kept in the tree; run this again only when a target changes
how it reads its input. Inputs are laid out the way libFuzzer's
FuzzedDataProvider reads them: strings and byte runs from the front (a
backslash followed by another character ends a string), numbers and flags
from the back.

Run: /usr/bin/python3 tests/fuzz/make_seeds.py
"""

import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
SERIAL_MASK = 0x5A3C96E1  # device/serial_mask.h
CLIENT_MARK = 0x7A523521  # net/frame/frame_layout.h


class Input:
    """Builds one FuzzedDataProvider input."""

    def __init__(self):
        self.front = bytearray()
        self.back = []  # bytes in the order they are consumed from the end

    def string(self, text):
        data = text.encode("latin-1") if isinstance(text, str) else text
        self.front += data.replace(b"\\", b"\\\\") + b"\\x"
        return self

    def raw(self, data):
        self.front += data
        return self

    def number(self, value, width):
        """An integral read from `width` bytes; the first byte read is the
        most significant."""
        self.back += list(value.to_bytes(width, "big"))
        return self

    def flag(self, on):
        return self.number(1 if on else 0, 1)

    def in_range(self, lo, hi, value):
        """ConsumeIntegralInRange(lo, hi): as many bytes as the range needs,
        none for a range of one value."""
        assert lo <= value <= hi
        return self.number(value - lo, ((hi - lo).bit_length() + 7) // 8)

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def frame(command, sub_state, payload=b"", serial=0, mark=None, length=0):
    f = bytearray(256)
    f[1] = 2
    f[2:6] = serial.to_bytes(4, "big")
    if mark is None:
        mark = 0 if command == 5 else CLIENT_MARK
    f[6:10] = mark.to_bytes(4, "big")
    f[10] = command & 0xFF
    f[11] = sub_state & 0xFF
    f[12:14] = (length & 0xFFFF).to_bytes(2, "big")
    if payload:
        f[256 - len(payload):] = payload
    return bytes(f)


def reply_word(selector, item_code, value):
    """A reply word: bits 0-6 as in the request words (E, 1, 0, 1), the
    selector at bits 7-8, bit 11 set, the item code at bits 15-30, the value
    at bits 39-70, bit 71 set."""
    word = 0b1110101 << 65
    word |= selector << 63
    word |= 1 << 60
    word |= item_code << 41
    word |= value << 1
    word |= 1
    return "%018X" % word


def frames():
    serial = 12525678
    size = (200000).to_bytes(4, "big")
    return {
        "hello": frame(5, 0, bytes(4), serial=serial),
        "version_request": frame(1, 0),
        "version_reply": frame(1, 0, bytes([1, 2, 2, 2]), serial=serial),
        "raw_command": frame(2, 0, b"EB0000080000000001"),
        "raw_command_short_word": frame(2, 0, b"EB00\0\0\0\0\0\0\0\0\0\0\0\0\0\0"),
        "raw_reply": frame(2, 0, b"EA9000020002040609", serial=serial),
        "mcu_download": frame(3, 1, size),
        "dsp_download": frame(4, 1, size),
        "download_ok": frame(3, 2, b"DOWNLOAD_OK", serial=serial),
        "download_failed": frame(4, 2, b"ERROR_DOWNLOADING", serial=serial),
        "mcu_update": frame(3, 6),
        "dsp_update": frame(4, 6),
        "update_ok": frame(3, 2, b"SUCCESS", serial=serial),
        "unknown_command": frame(9, 3, b"\xff" * 242, length=258),
        "command_zero": frame(0, 0),
        "reserved_byte_set": b"\x7f" + frame(1, 0)[1:],
        "short_delivery": frame(1, 0)[:255],
        "long_delivery": frame(1, 0) + b"\0",
    }


def identity():
    serial = reply_word(2, 4, 12525678 ^ SERIAL_MASK)
    serial_other_pair = reply_word(1, 5, 12345678 ^ SERIAL_MASK)
    mcu = reply_word(1, 1, 0x01020304)
    dsp = reply_word(2, 2, 0x05060708)

    def replies(first, second, third, fourth, type_, valid_before=False):
        i = Input().string(first).string(second).string(third).string(fourth)
        i.flag(valid_before).number(type_, 2)
        # encoder round trip: selector, item code, value, noise
        i.number(2, 1).number(4, 2).number(0x5A3C96E1, 4).flag(True)
        return i.bytes()

    return {
        "all_accepted": replies(serial + "\n", mcu + "\n", dsp + "\n", mcu, 1),
        "serial_other_pair_versions_swapped": replies(serial_other_pair, dsp, mcu, dsp, 2, True),
        "versions_rejected": replies(serial, "00000DEADBEE00000", "ERR", "", 2),
        "serial_rejected_tool_failed": replies("00000DEADBEE00000", mcu, dsp, mcu, 3, True),
        "serial_is_request_word": replies("EB0000080000000001", mcu, dsp, mcu, 0),
        "serial_lower_case": replies(serial.lower(), mcu, dsp, mcu.lower(), 1),
        "serial_timed_out": replies("Operation timed out.\n", "", "", "", 1),
    }


def file_io():
    def case(path, through_pipe, content, steps, download_writer=False):
        i = Input().string(path).flag(through_pipe).number(len(content), 3).raw(content)
        i.flag(download_writer).number(len(steps), 1)
        for append, data in steps:
            i.flag(append).number(len(data), 2).raw(data)
        return i.bytes()

    pattern = bytes(range(256))
    return {
        "firmware_with_appends": case("/opt/fw/mcu_fw.r7.bin", False, pattern[:253],
                                      [(True, b"0123456789"), (True, b"abcde"),
                                       (False, b"XYZ")]),
        "backslash_path_pipe": case("C:\\fw\\x.bin", True, pattern * 3, [(False, b"Q" * 600)]),
        "only_extension_empty": case("/tmp/.bin", False, b"", [(False, b""), (False, b"x")]),
        "no_separator_two_chunks": case("fw.tar.bin", False, (pattern * 2)[:504], [(True, b"")],
                                        download_writer=True),
        "dot_before_separator": case("/a.b/fw", True, b"", []),
        "trailing_dot": case("fw.", False, b"\0" * 252, [(False, b"\1" * 252)]),
        "upper_case_bin": case("fw.BIN", False, b"fw", [], download_writer=True),
    }


def settings():
    """Seeds of fuzz_settings: a file name, a byte-order mark, then lines of
    five kinds (0 any text, 1 "key = value", 2 the pass, 3-4 a pasted key)."""
    keys = ["sync_server_address", "server_host_name", "sync_server_port", "sync_path",
            "sync_protocol_name", "download_port", "download_pass", "client_cert_file",
            "client_key_file", "sync_server_adress"]
    blanks = ["", " ", "\t", "  \t "]

    class Text(Input):
        def blank(self, text):
            return self.in_range(0, 3, blanks.index(text))

        def end(self, crlf=False):
            return self.flag(not crlf)

        def assignment(self, before="", after_key=" ", after_eq=" ", after_value="", crlf=False):
            self.blank(before).blank(after_key).blank(after_eq).blank(after_value)
            return self.end(crlf)

        def setting(self, key, value, crlf=False):
            self.in_range(0, 4, 1).in_range(0, 9, keys.index(key)).string(value)
            return self.assignment(crlf=crlf)

        def any_line(self, text, crlf=False):
            return self.in_range(0, 4, 0).string(text).end(crlf)

        def pass_line(self, text, at):
            self.in_range(0, 4, 2).string(text).in_range(0, len(text), at)
            return self.assignment()

        def pasted_key(self, der, after_setting):
            self.in_range(0, 4, 3).in_range(48, 160, len(der)).raw(der).flag(after_setting)
            if after_setting:
                self.blank(" ")
            self.end()  # after the BEGIN line
            for _ in range(0, (len(der) + 2) // 3 * 4, 64):
                self.end()
            return self.end()  # after the END line

    def file(name, lines, bom=False):
        t = Text().string(name).flag(bom).in_range(0, 24, len(lines))
        for add in lines:
            add(t)
        # The layout of the record written again: the seven keys in order,
        # each without a comment, with no byte-order mark.
        for i in range(7, 1, -1):
            t.in_range(0, i - 1, i - 1)
        t.flag(False)
        for _ in range(7):
            t.flag(False).assignment()
        return t.bytes()

    every_key = [
        lambda t: t.any_line("# the agent's settings"),
        lambda t: t.setting("sync_server_address", "203.0.113.7"),
        lambda t: t.setting("server_host_name", "sync.example.net", crlf=True),
        lambda t: t.setting("sync_server_port", "8002"),
        lambda t: t.setting("sync_path", "/zr5/link"),
        lambda t: t.setting("sync_protocol_name", "lws-mv-zr5-comm"),
        lambda t: t.setting("download_port", "443"),
        lambda t: t.pass_line("m4927", 5),
        lambda t: t.setting("client_cert_file", "/etc/ventorelle/client.pem"),
        lambda t: t.setting("client_key_file", "/etc/ventorelle/client.key"),
    ]
    required = every_key[1:3]
    return {
        "every_key": file("/etc/ventorelle/ventorelle.conf", every_key, bom=True),
        "required_only": file("ventorelle.conf", required),
        "pass_with_a_slash": file("a.conf", required + [lambda t: t.pass_line("ab/cd", 2)]),
        "pass_given_twice": file("b.conf", required + [lambda t: t.pass_line("m4927", 0),
                                                       lambda t: t.pass_line("x", 1)]),
        "pass_with_control": file("c.conf", required + [lambda t: t.pass_line("a\x1bb", 1)]),
        "port_out_of_range": file("d.conf", required + [
            lambda t: t.setting("download_port", "65536")]),
        "misspelt_key": file("e.conf", [lambda t: t.setting("sync_server_adress", "1.2.3.4")]),
        "no_equals_sign": file("f.conf", required + [lambda t: t.any_line("download_pass m4927")]),
        "key_pasted": file("g.conf", required + [
            lambda t: t.pasted_key(bytes(range(48, 130)), False)]),
        "key_after_key_file": file("h.conf", required + [
            lambda t: t.pasted_key(bytes(range(100, 149)), True)]),
        "cert_without_key": file("i.conf", required + [
            lambda t: t.setting("client_cert_file", "/etc/ventorelle/client.pem")]),
        "address_missing": file("j.conf", [lambda t: t.setting("server_host_name", "h")]),
    }


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    write("fuzz_sync_frame", frames())
    write("fuzz_identity", identity())
    write("fuzz_file_io", file_io())
    write("fuzz_settings", settings())


if __name__ == "__main__":
    main()
