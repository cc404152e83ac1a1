"""The firmware download's end-to-end rig: the board in its namespace with the test
call server at 10.10.10.2, a second peer address 10.10.10.5 (an "UPGR_SERV"), merged ROM
files made by the project's builder (qorb-romtool), the upgrade order (type 8) and the
checks of an installation."""
import os
import socket
import struct
import subprocess
import tempfile
import time

import callserver as cs
import configstore
from board import QORB_BIN, Board
from netns import ip
from voicerig import wait_for

BOARD_MAC = "02:4b:56:00:00:01"          # the emulated board's default
MAC_DIGITS = BOARD_MAC.replace(":", "")
UPGR_SERV = "10.10.10.5"
ROMTOOL = os.path.join(os.path.dirname(os.path.abspath(QORB_BIN)), "tools", "qorb-romtool")
SLOT1, SLOT2 = "/home/_main_app1.rom", "/home/http/_main_app2.rom"
UPGRADE_KEYS = ("UPGR_SERV", "UPGR_FILENAME", "UPGR_METHOD", "UPGR_MODE")


def pattern(n, seed=0):
    return bytes((seed + i * 7 + i // 509) & 255 for i in range(n))


def make_rom(image, revision=1, size=None):
    """A merged ROM file with one application image entry (type 5) holding `image`;
    with `size`, the image is cut or padded so that the whole file has that size."""
    d = tempfile.mkdtemp(prefix="qorb-rom-")
    if size is not None:
        n = size - 32 - 36
        image = (image * (n // max(1, len(image)) + 1))[:n]
    app = os.path.join(d, "app.bin")
    with open(app, "wb") as f:
        f.write(image)
    out = os.path.join(d, "fw.rom")
    subprocess.run([ROMTOOL, "rom", out, str(revision), "type=5,path=" + app], check=True,
                   capture_output=True)
    data = open(out, "rb").read()
    assert size is None or len(data) == size
    return data, image


def upgrade_order(method, mode=None, server=None, name=None):
    p = b""
    if server:
        p += cs.ie(1, cs.ip_bytes(server))
    if name:
        p += cs.ie(2, name.encode() + b"\0")
    if mode is not None:
        p += cs.ie(3, bytes([mode]))
    if method is not None:
        p += cs.ie(4, bytes([method]))
    return p


class Rig:
    def __init__(self, net, issue=None):
        self.net = net
        ip("addr", "add", UPGR_SERV + "/24", "dev", "eth0", ns=net.peer_ns)
        self.sock = net.peer_socket()
        self.sock.bind(("10.10.10.2", cs.LINK_PORT))
        self.server = cs.CallServer(self.sock, auto_ack=True)
        self.board = Board(netns=net.board_ns)
        if issue is not None:
            self.board.write_file("dev/devgpio.state", "issue=%02x\n" % issue)
        self.closers = []

    def start(self):
        self.board.start()
        cs.register(self.server, BOARD_MAC, timeout=30)
        self.trace_on()

    def trace_on(self):
        """The web trace switch ("t3"), under which the download traces its dialogue."""
        self.board.sign_in()
        self.board.serial.write(b"t3\r")
        self.board.serial.expect(b"main> ", timeout=5)

    def order(self, type, payload=b"", slot=0):
        self.server.send_message(cs.link_message(type, payload, slot=cs.slot_id(slot)))

    def settings(self):
        return configstore.load(self.board.root)

    def answers_only_keepalive(self):
        """During a download: a keep-alive is answered, a free-memory query is not."""
        self.order(39)
        assert self.server.messages(39, 1.0) == []
        self.server.send_message(cs.link_message(29, b"", slot=cs.slot_id(0)))
        self.server.expect_message(29, timeout=3)

    def serves_orders(self, timeout=10):
        """The link serves the call server's orders (once a download has ended)."""
        deadline = time.monotonic() + timeout
        while True:
            self.order(39)
            if self.server.messages(39, 1.0):
                return
            assert time.monotonic() < deadline, "the board serves no orders"

    def restarted(self, timeout=60):
        """Waits for the board's reset, starts it again and sees it register."""
        self.board.restart_after_reset(timeout)
        cs.register(self.server, BOARD_MAC, timeout=30)
        self.trace_on()

    def installed(self, image, slot=SLOT1):
        """The image is in the slot that was not running and "/etc/autoload" names it;
        the upgrade keys are reset."""
        assert self.board.read_file(slot) == image
        assert self.board.read_file("etc/autoload") == slot.encode()
        s = self.settings()
        assert s.get("UPGRADE") == "NO", s
        assert not [k for k in UPGRADE_KEYS if k in s], s

    def unchanged(self, autoload=None):
        """The running firmware as it was."""
        assert self.board.read_file("etc/autoload") == autoload
        assert self.settings().get("UPGRADE") == "YES"

    def peer_socket(self, address, port, type=socket.SOCK_STREAM):
        s = self.net.peer_socket(type=type)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        return s

    def close(self):
        for c in reversed(self.closers):
            try:
                c()
            except Exception:
                pass
        self.board.close()
        self.sock.close()
