"""Voice messages by e-mail and by FTP backup end to end: the board registered with the
test call server, real SMTP and FTP servers in the peers' namespace, message files of
the store written by the test. Mails with and without AUTH LOGIN and after 504 arrive
and parse, with the WAV attachment byte for byte; the delete option removes a message
only when the server took the mail; a station's backup stores each message's header,
preamble and body and ends with QUIT TRUE."""
import base64
import email
import email.policy
import os
import re
import socket
import struct
import tempfile
import time

import callserver as cs
from board import Board
from netns import BoardNet
from voicerig import wait_for

BOARD_MAC = "02:4b:56:00:00:01"
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mailpeers.py")
IE72 = 300


def header(callee, preamble=b"empty", flag=0):
    h = bytearray(132)
    h[0:len(callee)] = callee
    h[44:44 + len(preamble)] = preamble
    h[84:124] = b"\xff" * 40
    h[124:131] = bytes([1, 6, 6, 4, 1, 6, 6])
    h[131] = flag
    return bytes(h)


def pattern(n, seed):
    return bytes((seed + i * 7 + i // 251) & 255 for i in range(n))


def wav_header(n):
    return (b"RIFF" + struct.pack("<I", n + 50) + b"WAVEfmt " +
            struct.pack("<IHHIIHHH", 18, 7, 1, 8000, 8000, 1, 8, 0) +
            b"fact" + struct.pack("<II", 4, n) + b"data" + struct.pack("<I", n))


def riff_chunks(data):
    """The WAV file's format (code, channels, rate), sample count and data length."""
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    assert struct.unpack("<I", data[4:8])[0] == len(data) - 8
    found, at = {}, 12
    while at + 8 <= len(data):
        name, size = data[at:at + 4].decode(), struct.unpack("<I", data[at + 4:at + 8])[0]
        value = data[at + 8:at + 8 + size]
        if name == "fmt ":
            found[name] = struct.unpack("<HHI", value[:8])
        elif name == "fact":
            found[name] = struct.unpack("<I", value)[0]
        elif name == "data":
            found[name] = len(value)
        at += 8 + size
    return found


def own_payload(packet):
    """A report's payload without the element 72 that the link puts first."""
    p = packet.msg[4]
    return p[4:] if p[:2] == b"\x48\x02" else p


class Setup:
    def __init__(self, net):
        self.net = net
        self.sock = net.peer_socket()
        self.sock.bind(("10.10.10.2", cs.LINK_PORT))
        self.server = cs.CallServer(self.sock, auto_ack=True)
        self.board = Board(netns=net.board_ns)
        self.peers = []
        self.dirs = []

    def start(self):
        self.board.start()
        cs.register(self.server, BOARD_MAC, extra=cs.ie(72, struct.pack(">H", IE72)))

    def peer(self, *args):
        d = tempfile.mkdtemp(prefix="qorb-peer-")
        self.dirs.append(d)
        if args[0] == "ftp":
            home = os.path.join(d, "home")
            os.mkdir(home)
            argv = [args[0], str(args[1]), home] + [str(a) for a in args[2:]]
            ready = os.path.join(d, "ready")
        else:
            argv = [args[0], str(args[1]), d] + [str(a) for a in args[2:]]
            ready = os.path.join(d, "ready")
        self.peers.append(self.net.peer_run(["/usr/bin/python3", PEERS] + argv))
        wait_for(lambda: os.path.exists(ready), 10, "peer not ready")
        return d

    def order(self, type, payload, slot=0):
        self.server.send_message(cs.link_message(type, payload, slot=cs.slot_id(slot)))

    def close(self):
        for p in self.peers:
            p.kill()
            p.wait()
        self.board.close()
        self.sock.close()


def mail_order(number, port, recipient=b"bob@peer.test", user=None, cred=None, attach=None, delete=None,
               caller=0x0000056B, cli=b"0301234", year=95, tz=(0, 9, 30)):
    p = bytes([0]) + struct.pack(">H", number)
    p += cs.ie(1, struct.pack(">HI", 300, 0x1234)) + cs.ie(2, struct.pack(">HI", 0, caller))
    p += cs.ie(3, cli + b"\0") + cs.ie(8, cs.ip_bytes("10.10.10.2")) + cs.ie(9, recipient + b"\0")
    p += cs.ie(11, bytes([5, 3, year, 2])) + cs.ie(12, bytes([14, 7, 9])) + cs.ie(23, bytes(tz))
    p += cs.ie(24, struct.pack(">H", port))
    if user is not None:
        p += cs.ie(18, user) + cs.ie(19, cred)
    if attach is not None:
        p += cs.ie(20, bytes([attach]))
    if delete is not None:
        p += cs.ie(26, bytes([delete]))
    return p


def parts(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    assert msg.get_content_type() == "multipart/mixed"
    assert msg.get_param("boundary") == "=Kavro_QORB_HVN"
    return msg, msg.get_payload()


def test_mails_arrive_and_parse():
    with BoardNet() as net:
        s = Setup(net)
        try:
            s.start()
            out = s.peer("smtp", 2525, "--auth", "vmuser:s3cret")
            plain = s.peer("smtp", 2526, "--no-auth")
            refusing = s.peer("smtp", 2527, "--refuse", "RCPT")
            pre, body = pattern(10000, 3), pattern(2000, 91)
            s.board.write_file("mnt/nand1/msg/5.pre", pre)
            s.board.write_file("mnt/nand1/msg/5.usr", header(b"300", b"/mnt/nand1/msg/5.pre") + body)
            s.board.write_file("mnt/nand2/9.usr", header(b"300") + pattern(1000, 5))

            # AUTH LOGIN, a station caller, year 95, offset -09:30, delete once mailed.
            s.order(173, mail_order(5, 2525, user=b"vmuser", cred=b"s3cret", delete=1), slot=2)
            wait_for(lambda: os.path.exists(os.path.join(out, "mail-1.eml")), 30, "no mail")
            raw = open(os.path.join(out, "mail-1.eml"), "rb").read()
            env = open(os.path.join(out, "mail-1.txt")).read()
            assert "auth ok" in env and "from vm@qorb.lan" in env and "helo qorb.lan" in env
            assert max(len(line) for line in raw.split(b"\r\n")) <= 1000
            msg, (text, audio) = parts(raw)
            assert msg["Date"] == "5 MAR 95 14:07:09 -0930"
            assert msg["From"] == "<vm@qorb.lan>" and msg["To"] == "<bob@peer.test>"
            assert msg["Subject"] == "Voice Message From  vm@qorb.lan"
            assert text.get_payload() == (" System: Marvadun IP, Domain: qorb.lan  \r\n\r\n"
                                          " Date MAR/5/1995, Time 14:7:9 \r\n From [STA 56*] To [STA 1234]")
            assert audio.get_filename() == "msg_5.wav" and audio.get_content_type() == "audio/x-wav"
            data = audio.get_payload(decode=True)
            assert data == wav_header(12000) + pre + body
            assert riff_chunks(data) == {"fmt ": (7, 1, 8000), "fact": 12000, "data": 12000}
            report = s.server.expect_message(169, timeout=10)
            assert own_payload(report) == bytes([1, 0, 5, 1, 44])
            assert s.board.read_file("mnt/nand1/msg/5.usr") is None
            assert s.board.read_file("mnt/nand1/msg/5.pre") is None

            # 504 to AUTH LOGIN: the mail goes without it; an outside caller, year 6.
            s.order(173, mail_order(9, 2526, user=b"vmuser", cred=b"s3cret", caller=0, year=6, tz=(1, 0, 0)))
            wait_for(lambda: os.path.exists(os.path.join(plain, "mail-1.eml")), 30, "no mail after 504")
            raw = open(os.path.join(plain, "mail-1.eml"), "rb").read()
            assert "auth none" in open(os.path.join(plain, "mail-1.txt")).read()
            msg, (text, audio) = parts(raw)
            assert msg["Date"] == "5 MAR 06 14:07:09 +0000"
            assert text.get_payload().endswith(" Date MAR/5/2006, Time 14:7:9 \r\n From [CO 0301234] To [STA 1234]")
            assert audio.get_payload(decode=True) == wav_header(1000) + pattern(1000, 5)

            # No user name: no AUTH; attach flag 0: the text part alone, nothing deleted.
            s.order(173, mail_order(9, 2525, attach=0, delete=1))
            wait_for(lambda: os.path.exists(os.path.join(out, "mail-2.eml")), 30, "no text-only mail")
            assert "auth none" in open(os.path.join(out, "mail-2.txt")).read()
            msg, body_parts = parts(open(os.path.join(out, "mail-2.eml"), "rb").read())
            assert len(body_parts) == 1 and body_parts[0].get_content_type() == "text/plain"

            # Refused at RCPT TO: nothing mailed, nothing deleted, no report.
            s.order(173, mail_order(9, 2527, delete=1))
            assert s.server.messages(169, 5.0) == []
            assert not any(n.endswith(".eml") for n in os.listdir(refusing))
            assert s.board.read_file("mnt/nand2/9.usr") is not None
        finally:
            s.close()


def backup_order(station, port, echo=0x1234, type=1):
    return (cs.ie(6, bytes([type, 0])) + cs.ie(1, struct.pack(">H", station)) +
            cs.ie(4, cs.ip_bytes("10.10.10.2")) + cs.ie(5, struct.pack(">H", port)) +
            cs.ie(15, struct.pack(">H", echo)))


def answer(s):
    return dict(cs.elements(own_payload(s.server.expect_message(168, timeout=5))))


def test_station_backup_over_ftp():
    with BoardNet() as net:
        s = Setup(net)
        try:
            s.start()
            top = s.peer("ftp", 2121, "user " + BOARD_MAC.replace(":", ""), "quillmot", 30000, 30009)
            home = os.path.join(top, "home")
            pre = pattern(20000, 7)
            m5 = header(b"300", b"/mnt/nand1/msg/5.pre") + pattern(3000, 1)
            m12 = header(b"300") + pattern(40000, 2)
            m7 = header(b"300") + pattern(500, 3)
            s.board.write_file("mnt/nand1/msg/5.pre", pre)
            s.board.write_file("mnt/nand1/msg/5.usr", m5)
            s.board.write_file("mnt/nand1/msg/12.usr", m12)
            s.board.write_file("mnt/nand2/7.usr", m7)
            s.board.write_file("mnt/nand1/msg/9.usr", header(b"300", flag=1) + b"x")
            s.order(170, backup_order(300, 2121), slot=1)
            a = answer(s)
            assert a[7] == b"\x01" and a[15] == b"\x12\x34" and a[1] == b"\x01\x2c"
            assert a[14] == cs.mac_bytes(BOARD_MAC)
            s.order(170, backup_order(300, 2121))   # the same server again: refused
            assert answer(s)[7] == b"\x02"
            s.order(170, backup_order(301, 2122))   # a station without messages
            assert answer(s)[7] == b"\x02"
            quit = os.path.join(top, "quit.txt")
            wait_for(lambda: os.path.exists(quit), 60, "no QUIT")
            assert open(quit).read().split() == ["TRUE"]
            assert sorted(os.listdir(home)) == ["12_300.pcm", "5_300.pcm", "7_300.pcm"]
            assert open(os.path.join(home, "5_300.pcm"), "rb").read() == m5[:132] + pre + m5[132:]
            assert open(os.path.join(home, "12_300.pcm"), "rb").read() == m12
            assert open(os.path.join(home, "7_300.pcm"), "rb").read() == m7
        finally:
            s.close()


def test_silent_servers_and_the_console():
    with BoardNet() as net:
        s = Setup(net)
        try:
            s.start()
            s.board.sign_in()
            s.board.serial.write(b"t1\r")
            s.board.serial.write(b"t2\r")  # the backup trace
            # An SMTP server that greets, then says nothing more: the job ends after 5 s
            # and the trace names the state it waited in.
            lsock = net.peer_socket(type=socket.SOCK_STREAM)
            lsock.bind(("10.10.10.2", 2525))
            lsock.listen(1)
            s.board.write_file("mnt/nand1/msg/5.usr", header(b"300") + pattern(100, 1))
            s.order(173, mail_order(5, 2525))
            lsock.settimeout(10)
            conn, _ = lsock.accept()
            conn.sendall(b"220 hi\r\n")
            conn.settimeout(10)
            assert conn.recv(100) == b"EHLO qorb.lan\r\n"
            s.board.serial.expect(b"time out!! (SUMS_EXT_01)", timeout=10)
            assert conn.recv(100) == b"QUIT\r\n"
            conn.close()
            lsock.close()
            s.board.serial.drain(0.5)
            s.board.serial.write(b"ums\r")
            s.board.serial.expect(b"--- show ums status ---", timeout=5)
            s.board.serial.expect(re.compile(rb"ums table \[15\]\r+\n status    \[SUMS_IDLE\]"), timeout=5)

            # The backup traces its commands, the credential hidden.
            top = s.peer("ftp", 2121, "user " + BOARD_MAC.replace(":", ""), "quillmot", 30000, 30009)
            s.order(170, backup_order(300, 2121))
            assert answer(s)[7] == b"\x01"
            wait_for(lambda: os.path.exists(os.path.join(top, "quit.txt")), 30, "no QUIT")
            s.board.serial.expect(b"PASS ****", timeout=5)
            assert b"quillmot" not in s.board.serial.seen
        finally:
            s.close()
