"""The serial console line end to end: keys typed on the pty come back through the line
editor with their echo, CR in becomes LF and LF out CR LF, the history recalls a line,
and bad input (a line over 1600 characters, NUL and telnet IAC bytes, escape sequences
cut short) changes nothing but the line it is typed into."""
import time

import configstore
from board import Board, sanitizer_report

NEWLINE_ECHO = b"\r\n\r"  # the editor's LF CR, as the line shows it


def wait_for_editor(b, timeout=15.0):
    """Types a line until the editor echoes it (its LF CR tells it from the echo of the
    terminal's settings before the firmware takes the line)."""
    if not b.serial.type_until(b"z\r", b"z" + NEWLINE_ECHO, timeout, each=0.3):
        raise AssertionError("the line editor never echoed a line")
    b.serial.drain(0.3)
    b.serial.pos = len(b.serial.seen)


def quiet_board():
    """A board whose link traces are off ("BTENABLE" "NO"), so that nothing but the
    echo comes back on the line (registration requests would be traced meanwhile)."""
    b = Board()
    configstore.seed(b.root, {"BTENABLE": "NO"})
    return b


def test_typed_lines_come_back_through_the_line_editor():
    with quiet_board() as b:
        wait_for_editor(b)
        b.serial.write(b"ab\x08c\r")
        b.serial.expect(b"ab\x08 \x08c" + NEWLINE_ECHO)

        # The 1600th character ends a line; the rest begins the next.
        b.serial.write(b"k" * 1700 + b"\r")
        b.serial.expect(b"k" * 1700 + NEWLINE_ECHO, timeout=20)
        # NUL is dropped, IAC and other bytes are characters like any.
        b.serial.write(b"\x00\xff\xfb\x01ab\r")
        b.serial.expect(b"\xff\xfb\x01ab" + NEWLINE_ECHO)
        # Escape sequences cut short by another key or by Enter.
        b.serial.write(b"\x1bq\x1b[\r")
        b.serial.expect(b"q" + NEWLINE_ECHO)
        b.serial.write(b"\x1b[\x1b[Cr\r")
        b.serial.expect(b"r" + NEWLINE_ECHO)

        # A line that is not the exit order, recalled by the up arrow and mended.
        b.serial.write(b"mexitx\r")
        b.serial.expect(b"mexitx" + NEWLINE_ECHO)
        time.sleep(0.3)
        assert b.proc.poll() is None
        b.serial.write(b"\x1b[A")
        b.serial.expect(b"mexitx")
        b.serial.write(b"\x08\r")
        b.serial.expect(b"\x08 \x08" + NEWLINE_ECHO + b"\r\r\nexit main app...\r\r\n")
        assert b.wait() == 0, b.stderr()
        err = b.stderr()
        assert sanitizer_report(err) is None, err
