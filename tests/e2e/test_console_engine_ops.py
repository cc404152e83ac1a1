"""The console rows that call the voice-mail engine, once each on the serial line:
"backup" onto the board root's usb-stick/, "eth" with the DSP emulator's counters and
"nmsst" with the "nms" trace on."""
import os
import struct

import configstore
from board import Board

HEADER = 132


def message_header(callee, caller, date):
    h = bytearray(HEADER)
    struct.pack_into("<I", h, 6, callee)
    struct.pack_into("<I", h, 16, caller)
    h[44:50] = b"empty\x00"
    h[124:124 + len(date)] = bytes(date)
    return bytes(h)


def run(b, line, until=b"\r\n\rmain> ", timeout=20.0):
    b.serial.write(line + b"\r")
    start = b.serial.pos
    b.serial.expect(until, timeout=timeout)
    return b.serial.seen[start:b.serial.pos]


def test_backup_eth_and_nmsst_on_the_serial_line():
    b = Board()
    configstore.seed(b.root, {"BTENABLE": "NO"})
    os.makedirs(b.path("usb-stick"), exist_ok=True)
    with b:
        b.sign_in()
        b.write_file("mnt/nand1/msg/1.usr", message_header(0x2AA, 0x3A1, [5, 3, 10, 5, 14, 7, 9]) + b"VOICE")
        out = run(b, b"backup")
        assert b"1 files were copyed to USB memory" in out, out
        wav = b.read_file("usb-stick/200/20100305_140709_301.wav")
        assert wav is not None and wav[:4] == b"RIFF" and wav[58:] == b"VOICE"

        out = run(b, b"eth")
        assert b"--- ethernet statistics ---" in out and b" : Emitted Frames" in out, out

        # No request is running: with the trace off nothing, with it on the closing lines.
        quiet = run(b, b"nmsst")
        run(b, b"nms")
        out = run(b, b"nmsst")
        assert b"\r\r\n\r\r\n" not in quiet and b"\r\r\n\r\r\n" in out and b"NmsStatData" not in out, out
