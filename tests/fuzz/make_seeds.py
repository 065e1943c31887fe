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
CLIENT_MARK = 0x7A523521  # net/frame_layout.h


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


if __name__ == "__main__":
    main()
