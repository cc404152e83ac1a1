"""Recording and playback end to end: the board registered with the test call server,
an RTP peer at 10.10.10.2 and the DSP emulator in a process of its own, one rig for
the whole file. A recording takes the peer's marked G.711 signal through the relay and
the emulated DSP into the store byte for byte; a playback sends files back to the peer
as paced RTP with the connection's SSRC and payload type, then 10 frames of silence,
and answers once. The emulator's knobs (unpaced, refused or unanswered frames, events
of bad length) are turned through its knob file while the board runs."""
import math
import os
import re
import struct
import time

import pytest

import callserver as cs
from netns import BoardNet
from voicerig import VoiceRig, open_paths, set_free_kb, wait_for

BOARD_MAC = "02:4b:56:00:00:01"
BOARD_IP, PEER_IP = "10.10.10.246", "10.10.10.2"
HEADER = 132
KNOBS, TIMES = "dev/dsp.knobs", "dev/dsp.times"
ANSWERS = (2, cs.TYPE_RECORD_END, cs.TYPE_PLAY_END, cs.TYPE_REFUSED, cs.TYPE_MOH_OR_FULL)
TYPE_AUDIT = 2
SILENCE = b"\xff" * 160


def golden_header(callee=b"", callee_dial=0, caller=b"", caller_dial=0, cli=b"", preamble=b"empty",
                  date=(0, 0, 0, 0), clock=(0, 0, 0), flag=0):
    """The 132-byte message header as its layout lays it out, field by field."""
    h = (callee.ljust(6, b"\0") + struct.pack("<I", callee_dial) + caller.ljust(6, b"\0")
         + struct.pack("<I", caller_dial) + cli.ljust(24, b"\0") + preamble.ljust(40, b"\0")
         + b"\xff" * 40 + bytes(date) + bytes(clock) + bytes([flag]))
    assert len(h) == HEADER
    return h


def ref3(kind, number):
    return bytes([kind, number >> 8, number & 0xFF])


class Rig(VoiceRig):
    def __init__(self, net):
        super().__init__(net, dsp_emu=["--knob-file", KNOBS, "--timing-file", TIMES])
        self.seen = set()  # link sequences of the answers taken

    def answers(self, count=None, timeout=5.0, quiet=None):
        """The voice answers in order as (type, payload): `count` of them (failing after
        `timeout`), or all that come within `quiet` seconds."""
        got = []
        deadline = time.monotonic() + (quiet if quiet is not None else timeout)
        while (count is None or len(got) < count) and time.monotonic() < deadline:
            p = self.server.recv(max(0.01, deadline - time.monotonic()))
            if p is not None and p.cls == 2 and len(p.payload) >= 9 and p.payload[6] in ANSWERS:
                if p.seq in self.seen:  # sent again while the test was not listening
                    continue
                self.seen.add(p.seq)
                m = p.message()
                got.append((m[3], m[4]))
        assert count is None or len(got) == count, "answers %r, wanted %d" % (got, count)
        return got

    def knob(self, *lines):
        """Turns the emulator's knobs (lines such as "--unpaced 1") and waits until it took them."""
        self.board.write_file(KNOBS + ".new", "".join(line + "\n" for line in lines))
        os.rename(self.board.path(KNOBS + ".new"), self.board.path(KNOBS))
        wait_for(lambda: not os.path.exists(self.board.path(KNOBS)), what="knobs taken")

    def drain(self):
        """Forgets RTP still on its way to the peer."""
        while self.peer.receive(100, timeout=0.15):
            pass

    def from_channel(self, ch, count, timeout):
        """RTP packets from channel `ch`'s port: (arrival, packet fields)."""
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            for t, source, data in self.peer.receive(count - len(got), max(0.01, deadline - time.monotonic())):
                if source == (BOARD_IP, cs.dsp_port(ch)):
                    got.append((t, cs.rtp_fields(data)))
        return got

    def connect_tx(self, ch, **kw):
        """A transmit connection for the next playback (the end of one resets the
        channel's frame timing, so each playback is connected anew)."""
        self.order(ch, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, **kw))
        time.sleep(0.3)

    def send(self, ch, frames, interval_ms=10, **kw):
        cs.send_frames(self.rtp_sock, (BOARD_IP, cs.dsp_port(ch)), frames, interval_ms=interval_ms, **kw)
        time.sleep(0.3)

    def store_file(self, rel):
        return self.board.read_file(rel)

    def holds_open(self, rel):
        return [p for p in open_paths(self.board.proc.pid) if p.endswith(rel)]

    def msp_channel(self, ch):
        """The emulator's channel number of the firmware's channel `ch`."""
        text = (self.board.read_file("dev/dsp.channels") or b"").decode()
        m = re.search(r"channel=(\d+) local=\S+:%d " % cs.dsp_port(ch), text)
        return int(m.group(1)) if m else None

    def dsp_log(self):
        return (self.board.read_file("dev/dsp.log") or b"").decode(errors="replace")

    def audit(self, states):
        self.order(0, TYPE_AUDIT, bytes(states))
        (t, a), = self.answers(1)
        assert t == TYPE_AUDIT
        return a


@pytest.fixture(scope="module")
def rig():
    with BoardNet() as net:
        s = Rig(net)
        try:
            s.board.write_file("dev/nand1.kb", b"100000")
            s.board.write_file("dev/nand2.kb", b"90000")
            os.makedirs(s.board.path("mnt/nand1/ppt/1"), exist_ok=True)
            s.board.start()
            cs.register(s.server, BOARD_MAC)
            yield s
        finally:
            s.close()


def test_messages_preambles_and_greetings(rig):
    s = rig
    set_free_kb(s.board, 100000, 90000)
    s.order(2, cs.TYPE_CONNECT, cs.connect_order(cs.RX, PEER_IP, 4000, payload_type=0))
    time.sleep(0.3)

    # User message 321 with its information: the header as laid out, then the RTP
    # payloads in order.
    info = (cs.ie(1, bytes([0x12, 0x34, 0x50, 0, 0, 0])) + cs.ie(2, bytes([0x56, 0x78, 0, 0, 0x12, 0x3B]))
            + cs.ie(3, b"Caller") + cs.ie(11, bytes([26, 12, 26, 6])) + cs.ie(12, bytes([23, 59, 1]))
            + cs.ie(16, b"\x01"))
    s.order(2, cs.TYPE_RECORD, cs.file_ref(1, 321) + info)
    time.sleep(0.3)
    body = cs.marked_signal(100)
    s.send(2, body)
    s.order(2, cs.TYPE_RECORD_END, b"")
    assert s.answers(1) == [(cs.TYPE_RECORD_END, ref3(1, 321))]
    header = dict(callee=b"4660", callee_dial=0x50000000, caller=b"22136", caller_dial=0x123B,
                  cli=b"Caller", date=(26, 12, 26, 6), clock=(23, 59, 1), flag=1)
    data = s.store_file("mnt/nand1/msg/321.usr")
    assert data[:HEADER] == golden_header(**header)
    assert data[HEADER:] == b"".join(body), "the file is not the RTP payloads in order"

    # Its preamble: "321.pre" on the roomier store, named in the message's header; the
    # answer carries the kind and number of the 169, not the channel's.
    s.order(2, cs.TYPE_PREAMBLE, cs.file_ref(1, 321))
    time.sleep(0.3)
    pre = cs.marked_signal(20, seed=5000)
    s.send(2, pre)
    s.order(2, cs.TYPE_PREAMBLE_END, cs.file_ref(1, 999))
    assert s.answers(1) == [(cs.TYPE_RECORD_END, ref3(1, 999))]
    assert s.store_file("mnt/nand1/msg/321.pre") == b"".join(pre)
    data = s.store_file("mnt/nand1/msg/321.usr")
    assert data[:HEADER] == golden_header(preamble=b"/mnt/nand1/msg/321.pre", **header)
    assert data[HEADER:] == b"".join(body)

    # Played back on channel 1: the preamble, then the body, then silence, one answer.
    s.order(1, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, payload_type=0, ssrc=0xABCD0001))
    time.sleep(0.3)
    s.drain()
    s.order(1, cs.TYPE_PLAY, cs.file_ref(1, 321))
    got = s.from_channel(1, 130, timeout=6.0)
    assert len(got) == 130, len(got)
    assert {(f[0], f[3]) for _, f in got} == {(0, 0xABCD0001)}
    seqs = [f[1] for _, f in got]
    assert all((b - a) & 0xFFFF == 1 for a, b in zip(seqs, seqs[1:]))
    assert [f[4] for _, f in got] == pre + body + [SILENCE] * 10
    # Paced at the packet interval: 2.6 s of voice take about that long.
    span = got[-1][0] - got[0][0]
    assert 2.4 < span < 3.3, span
    assert s.answers(1) == [(cs.TYPE_PLAY_END, ref3(1, 321))]
    assert s.answers(quiet=0.4) == []

    # A new recording of 321 deletes the preamble and the message; without information
    # elements the header is the reset channel's.
    s.order(2, cs.TYPE_RECORD, cs.file_ref(1, 321))
    time.sleep(0.3)
    assert s.store_file("mnt/nand1/msg/321.pre") is None
    s.order(2, cs.TYPE_RECORD_END, b"")
    assert s.answers(1) == [(cs.TYPE_RECORD_END, ref3(1, 321))]
    assert s.store_file("mnt/nand1/msg/321.usr") == golden_header()

    # A greeting goes to "%d_%d.sys" on the roomier store (here the second), replacing
    # the old one on either store.
    set_free_kb(s.board, 50000, 60000)
    s.board.write_file("mnt/nand1/msg/2_7.sys", b"old greeting")
    s.order(2, cs.TYPE_RECORD, cs.file_ref(0, 7, 2))
    time.sleep(0.3)
    greeting = cs.marked_signal(30, seed=7000)
    s.send(2, greeting)
    s.order(2, cs.TYPE_RECORD_END, b"")
    assert s.answers(1) == [(cs.TYPE_RECORD_END, ref3(0, 7))]
    assert s.store_file("mnt/nand2/2_7.sys") == b"".join(greeting)
    assert s.store_file("mnt/nand1/msg/2_7.sys") is None

    # Kind 17 is not recorded: nothing deleted, nothing answered, nothing written.
    s.board.write_file("mnt/nand1/ppt/1/7.ppt", b"prompt")
    s.order(2, cs.TYPE_RECORD, cs.file_ref(17, 7, 1))
    s.send(2, cs.marked_signal(5))
    assert s.answers(quiet=0.4) == []
    assert s.store_file("mnt/nand1/ppt/1/7.ppt") == b"prompt"
    assert s.store_file("mnt/nand2/2_7.sys") == b"".join(greeting)
    s.order(2, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.RX))
    s.order(1, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.TX))


def expected_before_full(frames, free_kb):
    """The voice a recording keeps on a store with `free_kb` free before its message
    is made: an event is stored while the store has more than 2048 KB free, the file
    growing by its header and by each full 2048-byte block."""
    size, pos, kept = HEADER, 0, 0
    for f in frames:
        if free_kb - math.ceil(size / 1024) <= 2048:
            break
        kept += len(f)
        pos += len(f)
        if pos >= 2048:
            size += 2048
            pos -= 2048
    return b"".join(frames)[:kept]


def test_store_limits_disconnect_and_srtp(rig):
    s = rig
    s.order(2, cs.TYPE_CONNECT, cs.connect_order(cs.RX, PEER_IP, 4000, payload_type=0))
    time.sleep(0.3)

    # The recording's store reaches 2048 KB: 167 with both stores' bits and 162,
    # unasked; what was taken is in the file, which is closed; the lamp is on.
    set_free_kb(s.board, 2066, 1000)
    s.order(2, cs.TYPE_RECORD, cs.file_ref(1, 400))
    time.sleep(0.3)
    frames = cs.marked_signal(140, seed=400)
    s.send(2, frames)
    assert s.answers(2) == [(cs.TYPE_MOH_OR_FULL, ref3(1, 400) + b"\x03"), (cs.TYPE_RECORD_END, ref3(1, 400))]
    want = expected_before_full(frames, 2066)
    assert 0 < len(want) < len(b"".join(frames)) and len(want) % 2048 != 0
    assert s.store_file("mnt/nand1/msg/400.usr")[HEADER:] == want
    assert not s.holds_open("/400.usr")
    wait_for(lambda: s.board.state().get("led_full") == "1", what="store-full lamp")

    # Both stores full: refused before anything is made.
    set_free_kb(s.board, 2064, 2064)
    s.order(2, cs.TYPE_RECORD, cs.file_ref(1, 9))
    assert s.answers(2) == [(cs.TYPE_MOH_OR_FULL, ref3(1, 9) + b"\x03"), (cs.TYPE_RECORD_END, ref3(1, 9))]
    # A message file that cannot be made (a directory in its place).
    set_free_kb(s.board, 100000, 90000)
    s.board.write_file("mnt/nand1/msg/77.usr/keep", b"x")
    s.order(2, cs.TYPE_RECORD, cs.file_ref(1, 77))
    assert s.answers(2) == [(cs.TYPE_MOH_OR_FULL, ref3(1, 77) + b"\x03"), (cs.TYPE_RECORD_END, ref3(1, 77))]

    # The disconnect ends a recording without an answer: the rest written, closed.
    s.order(2, cs.TYPE_RECORD, cs.file_ref(1, 401))
    time.sleep(0.3)
    frames = cs.marked_signal(30, seed=401)
    s.send(2, frames)
    s.order(2, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.RX))
    assert s.answers(quiet=0.6) == []
    assert s.store_file("mnt/nand1/msg/401.usr")[HEADER:] == b"".join(frames)
    assert not s.holds_open("/401.usr")

    # SRTP in the DSP: the recording's end sends the DSP nothing, yet the file is
    # complete and answered; the channel stays busy until the disconnect.
    s.order(3, cs.TYPE_CONNECT, cs.connect_order(cs.RX, PEER_IP, 4000, payload_type=0,
                                                 security=cs.dsp_srtp(PEER_IP)))
    wait_for(lambda: s.msp_channel(3) is not None and "srtp=1" in s.board.read_file("dev/dsp.channels").decode(),
             what="SRTP channel")
    msp = s.msp_channel(3)
    s.order(3, cs.TYPE_RECORD, cs.file_ref(1, 402))
    time.sleep(0.3)
    frames = cs.marked_signal(25, seed=402)
    s.send(3, frames, srtp=cs.Srtp(*cs.srtp_selector_keys(BOARD_IP, PEER_IP)))
    mark = len(s.dsp_log())
    s.order(3, cs.TYPE_RECORD_END, b"")
    assert s.answers(1) == [(cs.TYPE_RECORD_END, ref3(1, 402))]
    time.sleep(0.4)
    after = [line for line in s.dsp_log()[mark:].splitlines() if " ch=%d " % msp in line]
    # At most the record thread's last acknowledgement (type 5) crossed the stop.
    assert all(" type=5 " in line for line in after), after
    assert s.store_file("mnt/nand1/msg/402.usr")[HEADER:] == b"".join(frames)
    assert not s.holds_open("/402.usr")
    assert s.audit([0, 0, 0, 2, 0, 0, 0, 0])[3] == 2, "busy after the recording"
    s.order(3, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.RX))
    time.sleep(0.3)
    assert s.audit([0, 0, 0, 2, 0, 0, 0, 0])[3] == 1, "idle after the disconnect"


def test_lists_long_frames_and_ends_of_a_playback(rig):
    s = rig
    g = {t: cs.marked_signal(n, seed=t * 100) for t, n in ((1, 3), (2, 2), (3, 2))}
    for t, frames in g.items():
        s.board.write_file("mnt/nand1/msg/%d_72.sys" % t, b"".join(frames) + (b"\x11" * 100 if t == 3 else b""))
    s.order(1, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, payload_type=0))
    time.sleep(0.3)
    s.drain()

    # The greeting list of number 72, type 0x85: greetings of types 1, then 3; the
    # last frame padded with silence; one answer.
    s.order(1, cs.TYPE_PLAY, cs.file_ref(0, 72, 0x85))
    got = s.from_channel(1, 17, timeout=3.0)
    assert [f[4] for _, f in got] == g[1] + g[3] + [b"\x11" * 100 + b"\xff" * 60] + [SILENCE] * 10
    assert s.answers(1) == [(cs.TYPE_PLAY_END, ref3(0, 72))]

    # 30 ms frames: each goes to the DSP as a long command and its tail, and to the
    # peer as one RTP packet of 240 bytes.
    s.order(4, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, payload_type=4, interval=1))
    wait_for(lambda: s.msp_channel(4) is not None, what="channel 4")
    msp = s.msp_channel(4)
    frames = cs.marked_signal(5, n=240, seed=900)
    s.board.write_file("mnt/nand1/msg/1_9.sys", b"".join(frames))
    time.sleep(0.3)
    mark = len(s.dsp_log())
    s.order(4, cs.TYPE_PLAY, cs.file_ref(0, 9, 1))
    got = s.from_channel(4, 16, timeout=3.0)
    assert [(f[0], f[4]) for _, f in got] == [(4, f) for f in frames + [b"\xff" * 240] * 10]
    assert s.answers(1) == [(cs.TYPE_PLAY_END, ref3(0, 9))]
    lines = [ln for ln in s.dsp_log()[mark:].splitlines() if " ch=%d " % msp in ln and " type=0 " in ln]
    assert sum(" fc=0x9402 " in ln for ln in lines) == 15
    assert sum(" fc=0x9403 " in ln and " len=16 " in ln for ln in lines) == 15
    s.order(4, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.TX))

    # Music on hold repeats until the audit's byte 1 stops it: no 164, no more RTP.
    s.board.write_file("mnt/nand1/msg/1_5.sys", b"".join(g[1]))
    s.connect_tx(1, payload_type=0)
    s.order(1, cs.TYPE_MOH_OR_FULL, cs.file_ref(0, 5, 1))
    got = s.from_channel(1, 7, timeout=3.0)
    assert [f[4] for _, f in got] == (g[1] * 3)[:7]
    assert s.audit([0, 1, 0, 0, 0, 0, 0, 0])[1] == 1
    assert s.answers(quiet=0.5) == []
    s.drain()
    assert s.from_channel(1, 1, timeout=0.4) == []

    # The disconnect ends a playback the same way.
    s.order(1, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, payload_type=0))
    time.sleep(0.3)
    s.order(1, cs.TYPE_MOH_OR_FULL, cs.file_ref(0, 5, 1))
    assert len(s.from_channel(1, 4, timeout=3.0)) == 4
    s.order(1, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.TX))
    assert s.answers(quiet=0.5) == []
    s.drain()
    assert s.from_channel(1, 1, timeout=0.4) == []

    # Refusals: music-on-hold numbers out of range, a file that is not there.
    s.order(1, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, payload_type=0))
    time.sleep(0.3)
    for n in (0, 101):
        s.order(1, cs.TYPE_MOH_OR_FULL, cs.file_ref(0, n, 1))
        assert s.answers(1) == [(cs.TYPE_REFUSED, ref3(0, n))]
    # A refusal's reset clears the connection's timing: the call server connects anew.
    s.order(1, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000, payload_type=0))
    time.sleep(0.3)
    s.order(1, cs.TYPE_MOH_OR_FULL, cs.file_ref(0, 5, 1))
    assert len(s.from_channel(1, 4, timeout=3.0)) == 4
    assert s.answers(quiet=0.2) == []
    s.order(1, cs.TYPE_PLAY_END, cs.file_ref(0, 5, 1))
    assert s.answers(1) == [(cs.TYPE_PLAY_END, ref3(0, 5))]
    s.order(1, cs.TYPE_PLAY, cs.file_ref(1, 4242))
    assert s.answers(1) == [(cs.TYPE_REFUSED, ref3(1, 4242))]
    s.order(1, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.TX))


def test_answers_to_the_emulator_knobs(rig):
    s = rig
    set_free_kb(s.board, 100000, 90000)
    frames = cs.marked_signal(100, seed=300)
    s.board.write_file("mnt/nand1/msg/1_30.sys", b"".join(frames))
    s.order(6, cs.TYPE_CONNECT, cs.connect_order(cs.RX, PEER_IP, 4000, payload_type=0))
    time.sleep(0.3)
    s.drain()

    # A frame the DSP leaves unanswered holds the playback until the library's request
    # timer gives it up (30 s); then the playback ends normally: one 164, no silence.
    # The recordings below run meanwhile.
    s.knob("--frames silent@5")
    s.connect_tx(5, payload_type=0)
    s.order(5, cs.TYPE_PLAY, cs.file_ref(0, 30, 1))
    assert [f[4] for _, f in s.from_channel(5, 20, timeout=1.0)] == frames[:6]

    # Events whose length runs past the event, or beyond 720 bytes, are dropped; the
    # others are recorded as they are.
    for number, bad, dropped in ((500, "past@2", lambda i: i % 2 == 1), (501, "over@3", lambda i: i % 3 == 2)):
        s.knob("--events " + bad)
        s.order(6, cs.TYPE_RECORD, cs.file_ref(1, number))
        time.sleep(0.3)
        sent = cs.marked_signal(12, seed=number)
        s.send(6, sent)
        s.order(6, cs.TYPE_RECORD_END, b"")
        assert s.answers(1) == [(cs.TYPE_RECORD_END, ref3(1, number))]
        kept = b"".join(f for i, f in enumerate(sent) if not dropped(i))
        assert s.store_file("mnt/nand1/msg/%d.usr" % number)[HEADER:] == kept, bad
    s.knob("--events ok")

    assert s.answers(1, timeout=35.0) == [(cs.TYPE_PLAY_END, ref3(0, 30))]
    assert s.from_channel(5, 1, timeout=0.3) == []
    assert s.answers(quiet=0.3) == []

    # A frame the DSP refuses ends the playback at once, normally: one 164, no silence.
    s.knob("--frames 0002@5")
    s.connect_tx(5, payload_type=0)
    s.order(5, cs.TYPE_PLAY, cs.file_ref(0, 30, 1))
    assert s.answers(1) == [(cs.TYPE_PLAY_END, ref3(0, 30))]
    assert [f[4] for _, f in s.from_channel(5, 20, timeout=0.6)] == frames[:5]
    # Unpaced: the frames are answered at once, so 2 s of voice leave well within 1 s.
    s.knob("--frames ok", "--unpaced 1")
    s.connect_tx(5, payload_type=0)
    s.order(5, cs.TYPE_PLAY, cs.file_ref(0, 30, 1))
    got = s.from_channel(5, 110, timeout=3.0)
    assert [f[4] for _, f in got] == frames + [SILENCE] * 10
    assert got[-1][0] - got[0][0] < 1.0
    assert s.answers(1) == [(cs.TYPE_PLAY_END, ref3(0, 30))]
    s.knob("--unpaced 0")

    # The notes of the timing: when each event left and each acknowledgement came.
    msp = s.msp_channel(6)
    notes = [ln.split() for ln in s.board.read_file(TIMES).decode().splitlines()]
    assert all(len(n) == 3 and n[0] in ("E", "A") and n[2].isdigit() for n in notes)
    events = [int(n[2]) for n in notes if n[:2] == ["E", str(msp)]]
    acks = [int(n[2]) for n in notes if n[:2] == ["A", str(msp)]]
    assert len(events) >= 24 and acks and max(acks) > max(events)
    s.order(5, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.TX))
    s.order(6, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.RX))
