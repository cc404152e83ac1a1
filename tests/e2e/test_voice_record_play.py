"""Recording and playback end to end: the board registered with the test call server,
an RTP peer at 10.10.10.2. A recording takes the peer's marked G.711 signal through the
relay and the emulated DSP into the message file byte for byte; a playback sends the
file back to the peer as paced RTP with the connection's SSRC and payload type, then
10 frames of silence, and answers once."""
import time

import callserver as cs
from netns import BoardNet
from voicerig import VoiceRig

BOARD_MAC = "02:4b:56:00:00:01"
BOARD_IP, PEER_IP = "10.10.10.246", "10.10.10.2"
HEADER = 132



class Setup(VoiceRig):
    def answer(self, type, timeout=5.0):
        return self.server.expect_message(type, timeout=timeout).msg[4]


def test_record_then_play_a_user_message():
    with BoardNet() as net:
        s = Setup(net)
        try:
            s.board.write_file("dev/nand1.kb", b"100000")
            s.board.write_file("dev/nand2.kb", b"90000")
            s.board.start()
            cs.register(s.server, BOARD_MAC)

            # Channel 2 records user message 321 from two seconds of the peer's RTP.
            s.order(2, cs.TYPE_CONNECT, cs.connect_order(cs.RX, PEER_IP, 4000, payload_type=0))
            time.sleep(0.3)
            info = (cs.ie(1, bytes([0x12, 0x34, 0x50, 0, 0, 0])) + cs.ie(2, bytes([0x56, 0x78, 0, 0, 0, 0]))
                    + cs.ie(3, b"Caller") + cs.ie(11, bytes([26, 12, 26, 6])) + cs.ie(12, bytes([23, 59, 1]))
                    + cs.ie(16, b"\x01"))
            s.order(2, cs.TYPE_RECORD, cs.file_ref(1, 321) + info)
            time.sleep(0.3)
            frames = cs.marked_signal(100)
            cs.send_frames(s.rtp_sock, (BOARD_IP, cs.dsp_port(2)), frames)
            time.sleep(0.5)
            s.order(2, cs.TYPE_RECORD_END, b"")
            msg = s.answer(cs.TYPE_RECORD_END)
            assert msg == bytes([1, 0x01, 0x41]), msg
            data = s.board.read_file("mnt/nand1/msg/321.usr")
            assert data is not None and len(data) >= HEADER
            assert b"Caller" in data[:HEADER]
            assert data[HEADER:] == b"".join(frames), "the file is not the RTP payloads in order"

            # Channel 1 plays it back to the peer.
            s.order(1, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, payload_type=0, ssrc=0xABCD0001))
            time.sleep(0.3)
            s.order(1, cs.TYPE_PLAY, cs.file_ref(1, 321))
            got = s.peer.receive(110, timeout=6.0)
            assert len(got) == 110, len(got)
            payloads, seqs = [], []
            for _, source, packet in got:
                assert source == (BOARD_IP, cs.dsp_port(1))
                pt, seq, _, ssrc, payload = cs.rtp_fields(packet)
                assert (pt, ssrc) == (0, 0xABCD0001)
                seqs.append(seq)
                payloads.append(payload)
            assert all((b - a) & 0xFFFF == 1 for a, b in zip(seqs, seqs[1:]))
            assert payloads[:100] == frames
            assert payloads[100:] == [b"\xff" * 160] * 10
            # Paced at the packet interval: about two seconds of voice take about two seconds.
            span = got[-1][0] - got[0][0]
            assert 1.9 < span < 2.6, span
            msg = s.answer(cs.TYPE_PLAY_END)
            assert msg == bytes([1, 0x01, 0x41]), msg
            assert not s.server.messages(cs.TYPE_PLAY_END, 0.5)
        finally:
            s.close()


def test_refusals_and_music_on_hold():
    with BoardNet() as net:
        s = Setup(net)
        try:
            s.board.write_file("dev/nand1.kb", b"2064")
            s.board.write_file("dev/nand2.kb", b"2064")
            s.board.start()
            cs.register(s.server, BOARD_MAC)
            s.order(3, cs.TYPE_CONNECT, cs.connect_order(cs.RX, PEER_IP, 4000, payload_type=0))
            s.order(3, cs.TYPE_RECORD, cs.file_ref(1, 9))
            assert s.answer(cs.TYPE_MOH_OR_FULL) == bytes([1, 0, 9, 3])
            assert s.answer(cs.TYPE_RECORD_END) == bytes([1, 0, 9])

            s.board.write_file("mnt/nand1/msg/1_5.sys", bytes(range(0, 240)) * 2)
            s.order(4, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, payload_type=0))
            time.sleep(0.3)
            for n in (0, 101):
                s.order(4, cs.TYPE_MOH_OR_FULL, cs.file_ref(0, n, 1))
                assert s.answer(cs.TYPE_REFUSED) == bytes([0, 0, n])
            # A refusal's reset clears the connection's timing: the call server connects anew.
            s.order(4, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, payload_type=0))
            time.sleep(0.3)
            s.order(4, cs.TYPE_MOH_OR_FULL, cs.file_ref(0, 5, 1))
            got = s.peer.receive(12, timeout=3.0)
            assert len(got) == 12
            # The greeting (3 frames) again and again, and no answer while it repeats.
            assert [cs.rtp_fields(p)[4] for _, _, p in got[:6]] == [(bytes(range(0, 240)) * 2)[i:i + 160]
                                                                  for i in (0, 160, 320)] * 2
            assert not s.server.messages(cs.TYPE_PLAY_END, 0.3)
            s.order(4, cs.TYPE_PLAY_END, cs.file_ref(0, 5, 1))
            assert s.answer(cs.TYPE_PLAY_END) == bytes([0, 0, 5])
            s.order(4, cs.TYPE_PLAY, cs.file_ref(1, 4242))
            assert s.answer(cs.TYPE_REFUSED) == bytes([1, 0x10, 0x92])
        finally:
            s.close()
