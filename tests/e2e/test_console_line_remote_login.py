"""A remote maintenance session end to end, the credentials seeded as settings in the
board's store files: the right credential moves the console to the TCP line, the serial
line offers the supervisor's way back, and the supervisor credential ends the session;
a session whose peer goes away gives the console back to the serial line. The console
on either line asks for its own password first."""
import configstore
from board import CONSOLE_PASSWORD, MAIN_PROMPT, PASSWORD_PROMPT, Board, sanitizer_report
from netns import BoardNet
from test_console_line_remote import ALARM, greeted

ACCEPTED = b"*******\n\r" + ALARM + b"OK! You are accepted!\n\r"
SERIAL_MOVED = (b"\r\n\r\x07\x07\x07### The maintenance console was changed to remote tcp mode!\r\n\t"
                b"\r\n\r\x07\x07\x07Enter SVC_PASS to interrupt the remote tcp maintenance...\r\n\rSVC_PASS : ")


def log_in(net, b):
    remote = greeted(net)
    remote.send(b"REMOTE7\r")
    got = remote.recv_until(b"accepted!\n\r")
    # The console's own text, now on this line, may come in the same segment.
    end = got.find(b"accepted!\n\r") + len(b"accepted!\n\r")
    assert end >= len(b"accepted!\n\r") and got[:end] == ACCEPTED, got
    b.serial.expect(SERIAL_MOVED)
    return remote


def remote_sign_in(remote):
    """Signs in at the console on the remote line; returns at its "main>" prompt."""
    remote.send(b"\r")
    assert remote.recv_until(PASSWORD_PROMPT).endswith(PASSWORD_PROMPT)
    remote.send(CONSOLE_PASSWORD + b"\r")
    assert remote.recv_until(MAIN_PROMPT).endswith(b"*****\n\r\r\n" + MAIN_PROMPT)


def test_remote_session_accepted_then_ended_by_supervisor():
    with BoardNet() as net:
        b = Board(netns=net.board_ns)
        # Link traces off, so that the console's echo is all that reaches the remote line.
        configstore.seed(b.root, {"TCP_PASS": "remote7", "SVC_PASS": "super", "BTENABLE": "NO"})
        with b:
            remote = log_in(net, b)
            remote_sign_in(remote)
            # The console is the remote user's now: a line typed there is echoed there
            # (no line discipline on TCP: the editor's LF CR as it is), not on the serial line.
            remote.send(b"remline\r")
            assert remote.recv_until(b"remline\n\r").startswith(b"remline\n\r")
            assert b"remline" not in b.serial.drain(0.3)
            b.serial.write(b"SUPER\r")
            b.serial.expect(b"OK! TCP maintenance has been halted!\r\n\r")
            assert b"Supervisor console want to connect! Bye..." in remote.recv_until(b"Bye...")

            # A second session whose peer vanishes: the console comes home on its own,
            # and the serial watcher is gone with it.
            gone = log_in(net, b)
            gone.reset()

            # Back on the serial line, the console serves it again.
            b.sign_in()
            b.serial.write(b"mexit\r")
            b.serial.expect(b"exit main app...")
            assert b.wait() == 0
            err = b.stderr()
            assert sanitizer_report(err) is None, err
