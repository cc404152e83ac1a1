"""The console on the remote maintenance line end to end: after the TCP credential the
console asks its own password (banner byte for byte, masked echo), and a session belongs
to the line it signed in on: once the ports move (the supervisor takes the console back,
or the remote user goes), nothing typed is acted on, the session ends with the exit
banner, and a network dialog left open by the remote user ends with it."""
import time

import configstore
from board import CONSOLE_PASSWORD, MAIN_PROMPT, PASSWORD_PROMPT, Board
from netns import BoardNet
from test_console_line_remote_login import log_in

LOGIN_BANNER = (b"\r\n#############################################\r\n"
                b"     Halvane QORB 4.0Ha (27 OCT 2009)\r\n"
                b"#############################################\r\n\r\n" + PASSWORD_PROMPT)
EXIT_BANNER = b"\n\n\n\r Kavro System, QORB Maintenance Utility\n\r\t\t\x07\x07- 13:31:22, Sep 28 2009\n\r"


def remote_sign_in(remote):
    remote.send(b"q")  # the first key starts the sign-in and stays out of the line
    assert remote.recv_until(PASSWORD_PROMPT) == LOGIN_BANNER
    remote.send(CONSOLE_PASSWORD + b"\r")
    assert remote.recv_until(MAIN_PROMPT) == b"*****\n\r\r\n" + MAIN_PROMPT


def secure_board(net):
    b = Board(netns=net.board_ns)
    configstore.seed(b.root, {"TCP_PASS": "remote7", "SVC_PASS": "super", "BTENABLE": "NO"})
    return b


def test_a_session_stays_with_its_line():
    with BoardNet() as net, secure_board(net) as b:
        # A session signed in on the serial line when a remote user is accepted: the
        # remote user's first line (a password, where a prompt was expected) ends it with
        # the exit banner and stays out of the command history.
        b.sign_in()
        remote = log_in(net, b)
        remote.send(CONSOLE_PASSWORD + b"\r")
        assert remote.recv_until(EXIT_BANNER).endswith(EXIT_BANNER)
        remote_sign_in(remote)
        remote.send(b"\x1b[A")
        assert remote.recv_until(b"wombu", 1.0) == b""
        remote.send(b"bt\r")
        assert b"cmd/evt trace enabled" in remote.recv_until(MAIN_PROMPT)

        # The supervisor takes the console back: the serial line's first line is not the
        # remote user's session, so "reset" is not acted on; the exit banner ends it.
        b.serial.write(b"SUPER\r")
        b.serial.expect(b"OK! TCP maintenance has been halted!")
        b.serial.drain(0.3)
        b.serial.write(b"reset\r")
        b.serial.expect(EXIT_BANNER.replace(b"\n", b"\r\n"))
        time.sleep(2.0)
        assert b.proc.poll() is None and b.restarts() == []
        b.sign_in()  # a session of its own, with the password
        b.serial.write(b"help\r")
        b.serial.expect(b"board trace  : Y")
        b.serial.write(b"exit\r")
        b.serial.expect(b"13:31:22, Sep 28 2009")

        # A remote user gone at the dialog's last question: its save is not the next
        # user's to give, and Enter works at the next password prompt.
        before = configstore.load(b.root)
        remote = log_in(net, b)
        remote_sign_in(remote)
        remote.send(b"nr set\r1n\r\r\r\r\r\r")
        assert remote.recv_until(b"IGNORE&EXIT(I)? ").endswith(b"IGNORE&EXIT(I)? ")
        remote.reset()
        time.sleep(0.5)
        b.serial.write(b"s")
        time.sleep(1.0)
        assert b.proc.poll() is None and b.restarts() == []
        b.serial.write(b"\r")
        b.serial.expect(EXIT_BANNER.replace(b"\n", b"\r\n"))
        b.serial.write(b"\r")
        b.serial.expect(PASSWORD_PROMPT)
        b.serial.write(b"\r")  # Enter ends the attempt (echo and "\n\r"): the dialog is over
        assert b.serial.drain(0.5) == b"\r\n\r\r\n\r"
        assert configstore.load(b.root) == before
        b.exit_cleanly()
