"""The serial console line end to end, signed in at "main>": keys typed on the pty come
back through the line editor with their echo, CR in becomes LF and LF out CR LF, the
history recalls a line, and bad input (a line over 1600 characters, NUL and telnet IAC
bytes, escape sequences cut short) changes nothing but the line it is typed into."""
import time

import configstore
from board import Board, sanitizer_report

NEWLINE_ECHO = b"\r\n\r"  # the editor's LF CR, as the line shows it


BAD_INPUT = b"\r\r\n\x07\x07\t Bad input!\r\n\r"


def quiet_board():
    """A board whose link traces are off ("BTENABLE" "NO"), so that nothing but the
    echo comes back on the line (registration requests would be traced meanwhile)."""
    b = Board()
    configstore.seed(b.root, {"BTENABLE": "NO"})
    return b


def test_typed_lines_come_back_through_the_line_editor():
    with quiet_board() as b:
        b.sign_in()
        b.serial.write(b"ab\x08c\r")
        b.serial.expect(b"ab\x08 \x08c" + NEWLINE_ECHO + BAD_INPUT)

        # The 1600th character ends a line; the rest begins the next.
        b.serial.write(b"k" * 1700 + b"\r")
        b.serial.expect(b"k" * 1600 + BAD_INPUT + b"\r\n\rmain> " + b"k" * 100 + NEWLINE_ECHO, timeout=20)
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
        b.serial.expect(b"\x08 \x08" + NEWLINE_ECHO + b"\r\r\n exit main application\r\r\n"
                        b"\r\r\nexit main app...\r\r\n")
        assert b.wait() == 0, b.stderr()
        err = b.stderr()
        assert sanitizer_report(err) is None, err
