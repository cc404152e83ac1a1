"""The console's diagnostic commands end to end, signed in at the serial console of a
board registered with the test call server: the relay driver's port table, keys and
totals moving as the test's packets pass; packet snapshots of RTP and of an RTCP
compound the test sends to the DSP-side ports; the thread list and the driver's thread
text; ping against the peers' namespace; the "/dev/mem" register window and its file;
"reg" once ready; "ud set" off the subnet through the gateway (10.10.10.1 on the
peers' side); "enamc"/"dismc" on the remote console handing the serial line to the
power-supply unit and back."""
import re
import struct
import threading
import time

import callserver as cs
import configstore
from board import Board
from netns import BoardNet, GATEWAY_IP, ip
from test_console_commands import run
from test_console_line_remote_login import log_in, remote_sign_in

BOARD_MAC = "02:4b:56:00:00:01"
BOARD_IP, PEER_IP = "10.10.10.246", "10.10.10.2"


def rtp(seq):
    return struct.pack("!BBHII", 0x80, 0x80 | 8, seq, 160 * seq, 0x51505150) + b"\xd5" * 160


def rtcp_compound():
    sr = struct.pack("!BBHIIIIII", 0x80, 200, 6, 0x51505150, 0xE1E2E3E4, 0, 1600, 10, 1600)
    sdes = struct.pack("!BBHIBB", 0x81, 202, 3, 0x51505150, 1, 4) + b"qrb2" + b"\x00\x00"
    bye = struct.pack("!BBHI", 0x81, 203, 1, 0x51505150)
    return sr + sdes + bye


class Sender:
    """Sends `packet(n)` to the board's `port` every 20 ms while it runs."""

    def __init__(self, sock, port, packet):
        self.sock, self.port, self.packet = sock, port, packet
        self.stop = False
        self.sent = 0
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def loop(self):
        while not self.stop:
            self.sent += 1
            self.sock.sendto(self.packet(self.sent), (BOARD_IP, self.port))
            time.sleep(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def totals(out):
    m = re.search(rb"MC_GEN\r\n\r +(\d+) +(\d+) +(\d+) +(\d+) +(\d+)", out)
    assert m, out
    return [int(x) for x in m.groups()]


def test_relay_memory_threads_ping_and_small_commands():
    with BoardNet() as net:
        ip("addr", "add", GATEWAY_IP + "/24", "dev", "eth0", ns=net.peer_ns)
        b = Board(netns=net.board_ns)
        configstore.seed(b.root, {"BTENABLE": "NO", "IF0IPGATEWAY": GATEWAY_IP})
        sock = net.peer_socket()
        sock.bind((PEER_IP, cs.LINK_PORT))
        server = cs.CallServer(sock, auto_ack=True)
        media = net.peer_socket()
        media.bind((PEER_IP, 4000))
        try:
            with b:
                b.write_file("dev/mem.regs", b"QORB" + b"\x00" * 0x1FFFFC)
                cs.register(server, BOARD_MAC)
                b.sign_in()

                # The relay's tables as the driver writes them.
                out = run(b, b"rp all")
                assert b" port: kind side  socket address          peers\r\n\r" in out
                assert b" 8002: rtp  dsp   10.10.10.246" in out and b"50000: rtp  host  16.0.0.1" in out
                out = run(b, b"rp 50000")
                assert re.search(rb"\r\n port: kind side[^\n]*\n\r50000: rtp  host  16\.0\.0\.1[^\n]*\r\n\r\r\n\rmain> $", out), out
                assert b"\r\n8001, not registered relay port!\r\n\r" in run(b, b"rp 8001")
                assert b" dir port  address" in run(b, b"rc")
                before = totals(run(b, b"rs"))
                for n in range(5):
                    media.sendto(rtp(n + 1), (BOARD_IP, 8002))
                time.sleep(0.5)
                after = totals(run(b, b"rs"))
                assert after[0] >= before[0] + 5 and after[2] >= before[2] + 5, (before, after)

                # Snapshots: RTP on 8002, then the RTCP compound on 8003 as three packets.
                with Sender(media, 8002, rtp):
                    out = run(b, b"rd port=8002 decode wait=3", timeout=15)
                assert re.search(rb"\r\n0000: 02 00 00 00 00 02 02 00 00 00 00 01 08 00 45 00\r\n\r", out), out
                assert re.search(rb"capture time: \d{4}/\d\d/\d\d, \d\d:\d\d:\d\d-\d+\.\d+ \r\n\r", out), out
                assert b"     src-ip: 10.10.10.2\r\n\r    dest-ip: 10.10.10.246\r\n\r" in out
                assert b"  dest-port: 8002\r\n\r" in out
                assert b"    payload: 8, marker=yes\r\n\r" in out and b"       ssrc: 51505150\r\n\r" in out
                assert b"      p_len: 160\r\n\r" in out
                assert b.read_file("proc/driver/relay_dump") == b"stop"
                with Sender(media, 8003, lambda n: rtcp_compound()):
                    out = run(b, b"rd port=8003 decode wait=3", timeout=15)
                kinds = re.findall(rb"  (\[sender report packet\]|source description packet|goodbye packet)", out)
                assert kinds == [b"[sender report packet]", b"source description packet", b"goodbye packet"], out
                assert b"             name: qrb2\r\n\r" in out
                # Nothing comes: the polls run out quietly.
                assert run(b, b"rd port=8100 ip=10.10.10.2").endswith(b"rd port=8100 ip=10.10.10.2\r\n\r\r\r\n\r\n\rmain> ")

                # Threads: the registry's list, one process's text, an unknown pid.
                out = run(b, b"ts")
                assert b"*** Thread Information ***" in out and b"entry=Maint_Task\r\n\r" in out
                pid = re.search(rb"\[00\] pid=(\d+),", out).group(1)
                out = run(b, b"ts " + pid)
                assert b"  tid    state prio name\r\n\r" in out and b" Maint_Task\r\n\r" in out
                assert b"\r\nerror=-3\r\n\r" in run(b, b"ts 999999")

                # Ping: two replies about a second apart; an absent address not resolved.
                start = time.monotonic()
                out = run(b, b"ping -c2 -w1 10.10.10.2", timeout=15)
                assert out.count(b" ping, reply from 10.10.10.2\r\n\r") == 2, out
                assert time.monotonic() - start >= 1.0
                assert b" ping, failure(-4)\r\n\r" in run(b, b"ping -c1 -w1 10.10.10.77", timeout=15)
                b.serial.write(b"ping -c-1 -i0.2 10.10.10.2\r")
                b.serial.expect(b" ping, ".join([b"reply from 10.10.10.2\r\n\r"] * 3), timeout=10)
                b.serial.write(b"\x03")
                b.serial.expect(b"\r\n\rmain> ", timeout=5)

                # The register window is the file dev/mem.regs.
                assert b"\n\r 10000000 42524f51 " in run(b, b"mr 10000000").replace(b"\r\r", b"\r")
                assert b" Addr(0x10000005) : old(0x00) ==> new(0x5A)" in run(b, b"mw.1 10000005 0x5A")
                assert b.read_file("dev/mem.regs")[5] == 0x5A
                assert b"invalid address range! addr=0x10200000" in run(b, b"mr 0x10200000")
                assert b"invalid address input!" in run(b, b"mw 0x50000000 1")

                # Registered and ready; "ud set" to an address off the subnet.
                assert run(b, b"reg 1", until=b"!!\r\r\n").endswith(b"\r\r\n!!already registered status!!\r\r\n")
                out = run(b, b"ud set 0 0002a5e1f3c4 192.168.5.5")
                assert b"gateway ip : 10.10.10.1\r\r\n" in out, out
                assert ("gateway mac : %s\r\r\n" % net.peer_mac().lower().replace(":", "")).encode() in out
                assert b"gateway" not in run(b, b"ud set 0 0002a5e1f3c4 10.10.10.9")
        finally:
            media.close()
            sock.close()


def test_enamc_hands_the_serial_line_to_the_power_supply_unit():
    with BoardNet() as net:
        b = Board(netns=net.board_ns)
        configstore.seed(b.root, {"TCP_PASS": "remote7", "SVC_PASS": "super", "BTENABLE": "NO"})
        sock = net.peer_socket()
        sock.bind((PEER_IP, cs.LINK_PORT))
        server = cs.CallServer(sock, auto_ack=True)
        try:
            with b:
                cs.register(server, BOARD_MAC)
                remote = log_in(net, b)
                remote_sign_in(remote)
                b.serial.drain(0.3)
                remote.send(b"enamc 7\r")
                b.serial.expect(b"\x1asetcn 007\r\x15", timeout=5)
                b.serial.write(b"\n\nMC007 PSU OK\n\n\x18")
                b.serial.expect(b"\x06", timeout=5)
                b.serial.write(b"\n\nMC007 PSU1 OK\n\n\x18")
                b.serial.expect(b"\x06", timeout=5)
                values = [cs.find_ie(p.message()[4], 127) for p in server.messages(1, 1.0)]
                assert bytes([7, 13]) + b"MC007 PSU1 OK" in values, values
                remote.send(b"dismc 7\r")
                time.sleep(0.5)
                b.serial.drain(0.3)
                b.serial.write(b"\n\nMC007 PSU2 OK\n\n\x18")
                assert b"\x06" not in b.serial.drain(0.6)
                values = [cs.find_ie(p.message()[4], 127) for p in server.messages(1, 0.5)]
                assert all(v is None for v in values), values
        finally:
            sock.close()
