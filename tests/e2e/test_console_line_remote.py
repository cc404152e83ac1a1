"""The remote maintenance line on TCP port 5003 end to end, the board in a network
namespace of its own and the remote user in the peers': the greeting and the credential
prompt byte for byte, the masked echo, a refusal of every try while the credential is
unset (each answered after about a second, five end the connection), one connection at a
time, and peers that send nothing, vanish or reset, while the serial console carries on.
The accepted session is in test_console_line_remote_login.py."""
import select
import socket
import struct
import time

from board import Board, sanitizer_report
from netns import BOARD_IP, BoardNet

GREETING = b"\n" * 25 + b"\r- Welcome to QORB, remote maintenance\n\r\n\rTCP_PASS : "
ALARM = b"\n\r\x07\x07\x07"


class Remote:
    def __init__(self, sock):
        self.sock = sock
        self.closed = False

    def recv_until(self, want, timeout=5.0):
        """Bytes until `want` is seen, the board closes or `timeout` passes."""
        got = b""
        deadline = time.monotonic() + timeout
        while not self.closed and (not want or want not in got):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                break
            try:
                chunk = self.sock.recv(4096)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
                break
            got += chunk
        return got

    def send(self, data):
        self.sock.sendall(data)

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


def connect(net, timeout=2.0):
    s = net.in_peer(socket.create_connection, (BOARD_IP, 5003), timeout)
    return Remote(s)


def greeted(net, timeout=15.0):
    """A connection that got the greeting, once the board takes one."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            r = connect(net)
        except OSError:
            time.sleep(0.1)
            continue
        if r.recv_until(b"TCP_PASS : ", 2.0) == GREETING:
            return r
        r.close()
        time.sleep(0.05)
    raise AssertionError("no greeting on port 5003")


def serial_still_serves(b, key):
    b.sign_in()
    b.serial.write(key + b"\r")
    b.serial.expect(key + b"\r\n\r")


def test_remote_line_refuses_unset_credential_and_serves_one_connection():
    with BoardNet() as net, Board(netns=net.board_ns) as b:
        r = greeted(net)

        # One connection at a time: a second is closed at once, without a word.
        second = connect(net)
        assert second.recv_until(b"", 3.0) == b""
        assert second.closed
        second.close()

        # While the credential is unset every try is refused, each after about 1 s.
        for attempt in range(1, 6):
            sent = time.monotonic()  # the pause cannot begin before the line is sent
            r.send(b"Guess 1\r")
            assert r.recv_until(b"\n\r") == b"***** *\n\r"
            want = b"TCP_PASS : " if attempt < 5 else b"Bye..."
            answer = r.recv_until(want, 5.0)
            assert time.monotonic() - sent >= 0.9, attempt
            if attempt < 5:
                assert answer == b"\n\rTCP_PASS : ", answer
            else:
                assert answer == ALARM + b"Sorry! You are not permitted. Bye...", answer
        assert r.recv_until(b"", 3.0) == b"" and r.closed
        r.close()

        # A peer that connects and sends nothing holds the line; the console carries on.
        silent = greeted(net)
        serial_still_serves(b, b"one")
        other = connect(net)
        assert other.recv_until(b"", 3.0) == b"" and other.closed
        other.close()
        silent.close()  # it goes; the slot is free again

        # Bad bytes in the dialogue, then a peer that vanishes with a reset mid-line.
        rude = greeted(net)
        rude.send(b"\xff\xfd\x01\xff\xfb\x03\x00" + b"x" * 1700)
        rude.recv_until(b"*" * 100, 5.0)
        rude.reset()
        last = greeted(net)
        last.close()

        serial_still_serves(b, b"two")
        b.serial.write(b"mexit\r")
        b.serial.expect(b"exit main app...")
        assert b.wait() == 0, b.stderr()
        err = b.stderr()
        assert sanitizer_report(err) is None, err
