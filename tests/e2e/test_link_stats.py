"""The call server's network statistics end to end, the board registered with the test
call server: a packet request answered at once with eth0's counters as the board's
namespace holds them and then every period until its count, a stop with one last
report, a sixth request unanswered; a voice request measuring only the listed
channel, RTP the peer sends showing in its received totals; the channel usage; a DSP
alert forwarded as type 146; and with the "nms" trace on, missing elements only
traced. The DSP emulator runs as a program of its own, so the test can raise an alert."""
import struct
import time

import callserver as cs
from netns import BoardNet
from voicerig import VoiceRig

BOARD_MAC = "02:4b:56:00:00:01"
PEER_IP = "10.10.10.2"
ALERT_FILE = "dev/dsp.alert"


def stat_start(item, msid, period, count, extra=b""):
    return (cs.ie(1, struct.pack(">I", msid)) + cs.ie(2, b"\x01") + cs.ie(3, bytes([item])) +
            cs.ie(4, bytes([period])) + cs.ie(5, struct.pack(">H", count)) + extra)


def stat_stop(msid):
    return cs.ie(1, struct.pack(">I", msid)) + cs.ie(2, b"\x00")


def eth0_counters(net):
    """(rx packets, rx bytes, tx packets, tx bytes) of eth0 in the board's namespace."""
    def read():
        with open("/proc/thread-self/net/dev") as f:
            for line in f:
                if "eth0" in line:
                    v = [int(x) for x in line.split(":", 1)[1].split()]
                    return v[1], v[0], v[9], v[8]
    return net.in_board(read)


class Setup(VoiceRig):
    def __init__(self, net):
        super().__init__(net, dsp_emu=["--alert-file", ALERT_FILE])

    def order(self, type, payload, channel=0):
        self.server.send_message(cs.link_message(type, payload, slot=cs.slot_id(channel)))

    def report(self, type=144, timeout=3.0):
        return self.server.expect_message(type, timeout=timeout, slot=cs.slot_id(0)).msg


def elements(message):
    return dict(cs.elements(message[4]))


def test_packet_voice_usage_and_alert_reports():
    with BoardNet() as net:
        s = Setup(net)
        try:
            s.board.start()
            cs.register(s.server, BOARD_MAC)

            # A packet start is answered at once with eth0's running totals.
            before = eth0_counters(net)
            s.order(144, stat_start(1, 0x0A0B0C0D, 1, 1))
            first = elements(s.report())
            after = eth0_counters(net)
            assert first[1] == b"\x0a\x0b\x0c\x0d" and first[3] == b"\x01" and first[5] == b"\x00\x00"
            rx_p, rx_b = struct.unpack(">QQ", first[6][:16])
            tx_p, tx_b = struct.unpack(">QQ", first[6][40:56])
            assert before[0] <= rx_p <= after[0] and before[1] <= rx_b <= after[1]
            assert before[2] <= tx_p <= after[2] and before[3] <= tx_b <= after[3]
            # Count 1 still gives a second report, a period (10 service runs) later, and no third.
            started = time.monotonic()
            second = elements(s.report(timeout=20))
            assert second[5] == b"\x00\x01" and time.monotonic() - started > 2
            assert s.server.messages(144, 2 * (time.monotonic() - started)) == []

            # A stop sends one last report and frees the entry; five entries, then no sixth.
            for msid in range(1, 6):
                s.order(144, stat_start(1, msid, 200, 100))
                s.report()
            s.order(144, stat_start(1, 6, 200, 100))
            s.order(144, stat_stop(5))
            last = elements(s.report())
            assert last[1] == struct.pack(">I", 5)
            assert s.server.messages(144, 1.0) == []
            for msid in range(1, 5):
                s.order(144, stat_stop(msid))
                s.report()

            # Voice on channel 2 only (the list ends at 9); RTP sent there is received.
            s.order(cs.TYPE_CONNECT, cs.connect_order(cs.RX, PEER_IP, 4000, payload_type=0), channel=2)
            deadline = time.monotonic() + 5
            while "8010" not in (s.board.read_file("dev/dsp.channels") or b"").decode():
                assert time.monotonic() < deadline, "no DSP channel for channel 2"
                time.sleep(0.05)
            s.order(144, stat_start(2, 0x77, 1, 1, cs.ie(48, b"\x00") + cs.ie(49, b"\x02\x09\x03")))
            start = elements(s.report(timeout=5))
            assert start[3] == b"\x02" and len(start[6]) == 32
            s.peer.send_g711(8010, 7)
            totals = struct.unpack(">8I", elements(s.report(timeout=20))[6])
            assert totals[1] >= 7, totals

            # The channel usage marks channel 2.
            s.order(145, cs.ie(1, b"\x01"))
            usage = elements(s.report(145))
            assert usage[4] == bytes([0, 0, 1, 0, 0, 0, 0, 0])

            # An alert of the DSP goes out at the next service run.
            s.board.write_file(ALERT_FILE, "4d2")
            alert = s.report(146, timeout=10)
            assert alert[4] == cs.ie(1, b"\x03") + cs.ie(2, b"\xff") + cs.ie(3, b"\x04\xd2")

            # Missing elements: nothing answered; traced only with "nms" on.
            s.board.sign_in()
            s.order(144, cs.ie(2, b"\x01") + cs.ie(3, b"\x01"))
            s.order(29, b"")
            s.server.expect_message(29)
            assert b"NMS_IE_MSID is missing" not in s.board.serial.seen
            s.board.serial.write(b"nms\r")
            s.board.serial.expect(b"nms trace enabled")
            s.order(144, cs.ie(2, b"\x01") + cs.ie(3, b"\x01"))
            s.board.serial.expect(b"start startPacketStatGathering!!!\r\nNMS_IE_MSID is missing\r\r\n")
            assert s.server.messages(144, 0.5) == []
        finally:
            s.close()
