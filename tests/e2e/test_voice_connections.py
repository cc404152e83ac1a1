"""Voice connections end to end: the board registered with the test call server, an RTP
peer at 10.10.10.2. The connect order programs the emulated DSP's channel (its mirror
dev/dsp.channels) and the emulated relay (proc/driver/relay_ports); RTP the peer sends
reaches the DSP, plain and SRTP; a disconnect removes it all; type 73 changes nothing
and no order is answered. Relay keys show in proc/driver/relay_crypt."""
import re
import socket
import time

import callserver as cs
from netns import BoardNet
from voicerig import VoiceRig, wait_for

BOARD_MAC = "02:4b:56:00:00:01"
BOARD_IP, PEER_IP = "10.10.10.246", "10.10.10.2"



class Setup(VoiceRig):
    def channels(self):
        """dev/dsp.channels as {local port: fields}."""
        out = {}
        for line in (self.board.read_file("dev/dsp.channels") or b"").decode().splitlines():
            f = dict(kv.split("=", 1) for kv in line.split())
            out[int(f["local"].rsplit(":", 1)[1])] = f
        return out

    def channel(self, port, **want):
        def match():
            f = self.channels().get(port)
            return f if f and all(f.get(k) == v for k, v in want.items()) else None
        return wait_for(match, what="channel at %d with %r: %r" % (port, want, self.channels()))

    def text(self, rel):
        return (self.board.read_file(rel) or b"").decode(errors="replace")

    def dsp_log(self):
        return self.text("dev/dsp.log")


def test_connect_relay_rtp_and_disconnect():
    with BoardNet() as net:
        s = Setup(net)
        try:
            s.board.start()
            cs.register(s.server, BOARD_MAC)

            # TX on channel 1: the DSP's channel sends from own address:8006 to the
            # relay's 16.0.0.1:50004, and the relay's TX record names IE 1's MAC.
            s.order(1, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, payload_type=8, interval=1,
                                                         ssrc=0xABCD0001, mac="02:00:00:00:00:77"))
            ch = s.channel(8006, pt="8", ssrc="0xabcd0001", interval="20")
            assert ch["local"] == "10.10.10.246:8006" and ch["remote"] == "16.0.0.1:50004"
            ports = wait_for(lambda: "10.10.10.2:4000" in s.text("proc/driver/relay_ports") and
                             s.text("proc/driver/relay_ports"), what="relay TX peer")
            assert "dsp 10.10.10.246:8006>10.10.10.2:4000 tos=" in ports
            assert "mac=02:00:00:00:00:77" in ports

            # A TX order on the connected channel tears it down and creates it again,
            # this time with the peer's MAC found by ARP.
            created, destroyed = s.dsp_log().count("fc=0x0010"), s.dsp_log().count("fc=0x0011")
            s.order(1, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, payload_type=0, ssrc=0xABCD0002))
            s.channel(8006, ssrc="0xabcd0002", pt="0")
            log = s.dsp_log()
            assert log.count("fc=0x0010") == created + 1
            assert log.count("fc=0x0011") == destroyed + 1
            peer_mac = net.peer_mac().lower()
            wait_for(lambda: "mac=" + peer_mac in s.text("proc/driver/relay_ports"), what="ARP-found MAC")

            # Type 73 changes nothing.
            before = s.dsp_log().count("\n")
            s.order(1, cs.TYPE_73, cs.ie(26, b"\x01\x01") + cs.ie(44, b"\x01") + cs.ie(27, b"\x00"))
            s.server.send_message(cs.link_message(29, b"", slot=cs.slot_id(0)))
            s.server.expect_message(29)
            assert s.dsp_log().count("\n") == before

            # RX on channel 2: what the peer sends to 8010 reaches the DSP; garbage at
            # the relay port is counted and dropped.
            s.order(2, cs.TYPE_CONNECT, cs.connect_order(cs.RX, PEER_IP, 4000, payload_type=0))
            s.channel(8010)
            s.peer.send_g711(8010, 5)
            s.channel(8010, rx="5")
            stat = lambda: [int(x) for x in re.search(r"TOTAL PACKETS: (\d+) (\d+) (\d+) (\d+) (\d+)",
                                                      s.text("proc/driver/relay_stat")).groups()]
            dropped = stat()[2]
            s.peer.send_raw(8010, b"\x00\x01\x02")
            wait_for(lambda: stat()[2] == dropped + 1, what="dropped garbage")
            assert s.channels()[8010]["rx"] == "5"

            # Disconnects: channel 2's RX, then channel 1 with direction 3.
            s.order(2, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.RX))
            wait_for(lambda: 8010 not in s.channels(), what="channel 2 gone")
            s.order(1, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.BOTH))
            wait_for(lambda: not s.channels(), what="empty emulator table")
            wait_for(lambda: ">10.10.10.2:" not in s.text("proc/driver/relay_ports"), what="relay peers gone")
            # None of the orders was answered.
            assert not [p for p in s.server.received
                        if p.cls == 2 and len(p.payload) >= 9 and p.payload[6] in (66, 67, 73)]
        finally:
            s.close()


def test_srtp_in_the_dsp_and_relay_keys():
    with BoardNet() as net:
        s = Setup(net)
        try:
            s.board.start()
            cs.register(s.server, BOARD_MAC)
            cases = [
                ("selector", None, cs.srtp_selector_keys(BOARD_IP, PEER_IP)),
                ("second default text", b"", cs.srtp_material_keys(cs.DEFAULT_KEY2)),
                ("unwrapped", cs.relay_wrap(bytes(range(0x40, 0x58))), cs.srtp_material_keys(bytes(range(0x40, 0x58)))),
            ]
            for name, material, (key, salt) in cases:
                s.order(3, cs.TYPE_CONNECT, cs.connect_order(cs.RX, PEER_IP, 4000, payload_type=0,
                                                             security=cs.dsp_srtp(PEER_IP, material)))
                s.channel(8014, srtp="1")
                s.peer.send_g711(8014, 3, srtp=cs.Srtp(b"\x11" * 16, salt))
                s.peer.send_g711(8014, 4, srtp=cs.Srtp(key, salt))
                s.channel(8014, rx="4", rx_bad="3")
                s.order(3, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.RX))
                wait_for(lambda: 8014 not in s.channels(), what="channel 3 gone after " + name)

            # Relay keys per direction, removed by the disconnect; no key byte shown.
            keys = cs.relay_keys("10.10.10.7", 2)
            s.order(4, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, security=keys))
            s.order(4, cs.TYPE_CONNECT, cs.connect_order(cs.RX, PEER_IP, 4000, security=keys))
            crypt = wait_for(lambda: " rx " in s.text("proc/driver/relay_crypt") and
                             s.text("proc/driver/relay_crypt"), what="relay keys")
            assert re.search(r" rx +8018 10\.10\.10\.246 +10\.10\.10\.7 +0x010002", crypt), crypt
            assert re.search(r" tx +4000 10\.10\.10\.2 +10\.10\.10\.7", crypt), crypt
            assert cs.DEFAULT_KEY2.decode() not in crypt
            s.order(4, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.BOTH))
            wait_for(lambda: "10.10.10.7" not in s.text("proc/driver/relay_crypt"), what="keys removed")
        finally:
            s.close()


def test_multicast_rx_group_entered_once_and_rtp_reaches_the_dsp():
    with BoardNet() as net:
        s = Setup(net)
        try:
            s.board.start()
            cs.register(s.server, BOARD_MAC)
            group = "239.1.2.3"
            entries = s.dsp_log().count("fc=0x0111")
            for _ in range(2):
                s.order(5, cs.TYPE_CONNECT, cs.connect_order(cs.RX, group, 6000, payload_type=0))
                s.channel(8022)
            # The group's MAC went to the DSP's filter once (its log line may come a
            # little after the relay's entry).
            wait_for(lambda: s.dsp_log().count("fc=0x0111") > entries, what="group filter")
            assert s.dsp_log().count("fc=0x0111") == entries + 1
            s.rtp_sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(PEER_IP))
            wait_for(lambda: "mcrx 239.1.2.3" in s.text("proc/driver/relay_ports"), what="multicast entry")
            time.sleep(0.3)  # the membership settles
            s.peer.send_g711(6000, 4, to=(group, 6000))
            s.channel(8022, rx="4")
            s.order(5, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.RX))
            wait_for(lambda: "mcrx" not in s.text("proc/driver/relay_ports"), what="multicast entry gone")
        finally:
            s.close()
