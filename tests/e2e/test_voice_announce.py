"""Spoken announcements end to end: the board registered with the test call server,
prompt sets made in its board root (each prompt one 20 ms frame that names it), an RTP
peer at 10.10.10.2. An announcement order (160) on a connected channel plays its
prompts as paced RTP, read back as the prompt numbers played, then 10 frames of
silence and one 164 {17, phrase code}; a refused one answers 166 and 164 and plays
nothing."""
import callserver as cs
import promptsets
from netns import BoardNet
from voicerig import VoiceRig

BOARD_MAC = "02:4b:56:00:00:01"
BOARD_IP, PEER_IP = "10.10.10.246", "10.10.10.2"
SILENCE = b"\xff" * 160
DEFAULT, KOREAN, RUSSIAN = 1, 2, 3  # the prompt sets and their nations below

# A phrase of each builder family per language: (phrase code, data, prompt set, the
# prompts it speaks).
GOLDEN = [
    # Counts.
    (19, [0, 3, 0, 1], DEFAULT, [19, 87, 136, 130, 19, 85, 137, 129]),
    (19, [0, 21, 0, 5], KOREAN, [161, 95, 19, 136, 99, 19, 137]),
    (19, [0, 1, 0, 3], RUSSIAN, [19, 253, 136, 129, 45, 87, 2, 130]),
    # Digit strings.
    (211, [0x12, 0x3A, 0xBC], DEFAULT, [211, 85, 86, 87, 84, 53, 56]),
    (211, [0x12, 0x3A, 0xBC], KOREAN, [224, 228, 85, 86, 87, 83, 238, 239, 211]),
    (211, [0xA1, 0xBC], RUSSIAN, [211, 83, 85, 53, 56]),
    # Numbers.
    (31, [0, 105], DEFAULT, [31, 85, 84, 89]),
    (31, [0, 125], KOREAN, [31, 112, 104, 89, 51, 173]),
    (177, [125], RUSSIAN, [196, 244, 104, 152, 197]),
    # Addresses.
    (62, [192, 168, 0, 10], DEFAULT, [62, 85, 93, 86, 138, 85, 90, 92, 138, 84, 138, 85, 84]),
    (63, [0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E], KOREAN,
     [63, 84, 84, 85, 139, 86, 140, 87, 141, 88, 142, 89, 143]),
    (62, [100, 200, 0, 1], RUSSIAN, [62, 244, 138, 245, 138, 83, 138, 85]),
    # Fixed phrases.
    (255, [], DEFAULT, [10]),
    (210, [], KOREAN, [224, 225, 210]),
    (255, [], RUSSIAN, [10]),
    # Dates.
    (214, [3, 21], DEFAULT, [214, 116, 104, 148]),
    (214, [3, 21], KOREAN, [223, 116, 104, 85, 172, 229, 227, 214]),
    (132, [5, 22], RUSSIAN, [104, 224, 118]),
    # Times, and the Korean date and time.
    (213, [14, 5], DEFAULT, [213, 86, 84, 89, 127]),
    (213, [9, 15], KOREAN, [223, 126, 156, 94, 89, 170, 229, 213]),
    (213, [21, 32], RUSSIAN, [213, 104, 85, 201, 105, 199, 205]),
    (236, [3, 14, 13, 45], KOREAN, [236, 116, 94, 88, 172, 127, 148, 106, 89, 170, 173]),
]


class Rig(VoiceRig):
    def start(self, sets):
        """Writes the prompt sets ({set: (nation, prompts)}) and starts the board."""
        for number, (nation, prompts) in sets.items():
            promptsets.make_set(self.board.root, number, nation, prompts=prompts, frames=1)
        self.board.write_file("dev/nand1.kb", b"100000")
        self.board.write_file("dev/nand2.kb", b"90000")
        self.board.start()
        cs.register(self.server, BOARD_MAC)

    def connect(self, channel):
        """The channel's transmit connection to the peer; each end of a play resets it."""
        self.order(channel, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, payload_type=0))
        self.server.quiet(lambda p: False, 0.3)

    def announce(self, channel, code, data=b"", prompt_set=1):
        self.order(channel, cs.TYPE_ANNOUNCE, cs.announce_order(code, data, prompt_set))

    def answer(self, type, slot=None, timeout=5.0):
        return self.server.expect_message(type, timeout=timeout, slot=slot).msg[4]

    def payloads(self, count, channel, timeout=8.0):
        """The payloads of `count` RTP packets from the channel's port."""
        got = self.peer.receive(count, timeout=timeout)
        assert len(got) == count, (len(got), count)
        out = []
        for _, source, packet in got:
            assert source == (BOARD_IP, cs.dsp_port(channel))
            out.append(cs.rtp_fields(packet)[4])
        return out

    def expect_spoken(self, channel, code, prompts):
        """The prompts played in order, the silence, and one 164 {17, code}."""
        got = self.payloads(len(prompts) + 10, channel)
        assert promptsets.played(b"".join(got[:len(prompts)])) == prompts, (code, got[:len(prompts)])
        assert got[len(prompts):] == [SILENCE] * 10
        assert self.answer(cs.TYPE_PLAY_END) == bytes([17, code >> 8, code & 255])
        assert not self.server.messages(cs.TYPE_PLAY_END, 0.2)

    def expect_refused(self, code):
        assert self.answer(cs.TYPE_REFUSED) == bytes([17, code >> 8, code & 255])
        assert self.answer(cs.TYPE_PLAY_END) == bytes([17, code >> 8, code & 255])
        assert not self.peer.receive(1, timeout=0.4), "a refused announcement made sound"


def test_each_family_speaks_its_golden_prompts_per_language():
    with BoardNet() as net:
        s = Rig(net)
        try:
            everything = range(1, 256)
            s.start({DEFAULT: ("QX", everything), KOREAN: ("KR", everything), RUSSIAN: ("CS", everything)})
            for code, data, prompt_set, prompts in GOLDEN:
                s.connect(1)
                s.announce(1, code, data, prompt_set)
                s.expect_spoken(1, code, prompts)
                s.board.serial.drain(0.02)
        finally:
            s.close()


def test_single_prompts_refusals_and_play_all():
    with BoardNet() as net:
        s = Rig(net)
        try:
            # Set 1 (no language) lacks prompt 89; set 2 is of language 2, which
            # phrase 177 does not serve.
            s.start({1: ("QX", [3, 5, 84, 86, 127, 200, 213]), 2: ("AR", [5, 89, 196, 197])})
            s.connect(2)
            s.announce(2, 5, prompt_set=2)
            s.expect_spoken(2, 5, [5])

            # Phrase 300 names no prompt.
            s.connect(2)
            s.announce(2, 300)
            s.expect_refused(300)
            s.board.serial.expect(b"prompt list : [300]\r")

            # 14:05 needs prompt 89, which set 1 lacks: checked up to it, refused, silent.
            s.connect(2)
            s.announce(2, 213, [14, 5])
            s.expect_refused(213)
            s.board.serial.expect(b"prompt list : [213][86][84][89]\r")

            # Phrase 177 in language 2: only 164, no check.
            s.connect(2)
            s.announce(2, 177, [5], prompt_set=2)
            assert s.answer(cs.TYPE_PLAY_END) == bytes([17, 0, 177])
            assert not s.server.messages(cs.TYPE_REFUSED, 0.3)
            assert not s.peer.receive(1, timeout=0.2)

            # Phrase 241 with payload length 2: every prompt of set 1, ascending.
            s.connect(2)
            s.announce(2, 241, prompt_set=None)
            s.expect_spoken(2, 241, [3, 5, 84, 86, 127, 200, 213])

            # A channel without a connection only traces.
            s.announce(6, 5)
            s.board.serial.expect(b"F> dsp[6] is not ready to play prompt message\r")
            assert not s.server.messages(cs.TYPE_REFUSED, 0.3)
            assert not s.server.messages(cs.TYPE_PLAY_END, 0.1)
            assert not s.peer.receive(1, timeout=0.2)
        finally:
            s.close()
