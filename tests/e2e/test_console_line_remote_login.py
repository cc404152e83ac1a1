"""A remote maintenance session end to end, the credentials seeded as settings in the
board's store files: the right credential moves the console to the TCP line, the serial
line offers the supervisor's way back, and the supervisor credential ends the session."""
import configstore
from board import Board, sanitizer_report
from netns import BoardNet
from test_console_line_remote import ALARM, greeted

ACCEPTED = b"*******\n\r" + ALARM + b"OK! You are accepted!\n\r"
SERIAL_MOVED = (b"\r\n\r\x07\x07\x07### The maintenance console was changed to remote tcp mode!\r\n\t"
                b"\r\n\r\x07\x07\x07Enter SVC_PASS to interrupt the remote tcp maintenance...\r\n\rSVC_PASS : ")


def test_remote_session_accepted_then_ended_by_supervisor():
    with BoardNet() as net:
        b = Board(netns=net.board_ns)
        configstore.seed(b.root, {"TCP_PASS": "remote7", "SVC_PASS": "super"})
        with b:
            remote = greeted(net)
            remote.send(b"REMOTE7\r")
            assert remote.recv_until(b"accepted!\n\r") == ACCEPTED
            b.serial.expect(SERIAL_MOVED)
            # The console now reads from the remote line: "mexit" is not typed here yet.
            b.serial.write(b"SUPER\r")
            b.serial.expect(b"OK! TCP maintenance has been halted!\r\n\r")
            assert b"Supervisor console want to connect! Bye..." in remote.recv_until(b"Bye...")
            # Back on the serial line, the console serves it again.
            b.serial.write(b"mexit\r")
            b.serial.expect(b"exit main app...")
            assert b.wait() == 0
            err = b.stderr()
            assert sanitizer_report(err) is None, err
