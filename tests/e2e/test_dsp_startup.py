"""The DSP start-up end to end, the board in a network namespace of its own with the
DSP emulator as a program of its own on dev/csme: the device set-up in its order in
the emulator's dev/dsp.log, then the registration and the call server's channel audit
on slot 0; and the DSP fault mode for a DSP that leaves the version query unanswered
or reports a version with a zero field: the lamps flash, the watchdog stays with the
driver, no reset and no registration request."""
import re
import time

import callserver as cs
from board import Board
from netns import BoardNet

BOARD_MAC = "02:4b:56:00:00:01"


def dsp_commands(board):
    """(function code, parameter words as text) of each command in dev/dsp.log."""
    text = (board.read_file("dev/dsp.log") or b"").decode(errors="replace")
    out = []
    for m in re.finditer(r"fc=0x([0-9a-f]{4}) n=\d+(?: words=([0-9a-f* ]+))?", text):
        words = (m.group(2) or "").split()
        out.append((int(m.group(1), 16), " ".join(words[1:])))  # behind word 6
    return out


START_UP = ([0x0022, 0x0022, 0x0025, 0x0417, 0x0405, 0x0407] + [0x0424] * 32 +
            [0x0100, 0x0302, 0x0303, 0x0111, 0x0111, 0x0701, 0x0706, 0x0701, 0x0706, 0x0701, 0x0706,
             0x0706, 0x0701, 0x0702, 0x0703, 0x0701, 0x9332, 0x0111])


class Setup:
    def __init__(self, net, dsp_emu=()):
        self.sock = net.peer_socket()
        self.sock.bind(("10.10.10.2", cs.LINK_PORT))
        self.server = cs.CallServer(self.sock, auto_ack=True)
        self.board = Board(netns=net.board_ns, dsp_emu=list(dsp_emu))

    def close(self):
        self.board.close()
        self.sock.close()


def test_start_up_sets_up_the_device_then_the_board_registers_and_answers_the_audit():
    with BoardNet() as net:
        s = Setup(net)
        try:
            s.board.start()
            cs.register(s.server, BOARD_MAC)
            cmds = dsp_commands(s.board)
            assert [f for f, _ in cmds[:len(START_UP)]] == START_UP
            words = [w for _, w in cmds[:len(START_UP)]]
            assert [w.split()[0] for w in words[6:38]] == ["%04x" % t for t in range(32)]
            assert words[38].startswith("0001 5102 524f 0142 4b02 0056 0100 0008")  # to the fixed MAC, from the board's
            assert words[48].startswith("0301 0001 0010 ffff ffff 0a0a 0af6 0a0a 0af6 0002 0900 0000 0000")
            assert [w.split()[0] for f, w in cmds[:len(START_UP)] if f == 0x0701][1:] == \
                ["0001", "0011", "0005", "0001"]
            assert words[-1].startswith("0000 0001 005e 0100")  # 01:00:5e:00:00:01, the all-hosts group

            # The channel audit: every channel idle here, slot 0 answers.
            cases = [
                (bytes([1] * 8), bytes([1] * 8)),
                (bytes([2, 2, 2]), bytes([1, 1, 1, 0, 0, 0, 0, 0])),
                (bytes([2] * 8 + [9, 9]), bytes([1] * 8)),
            ]
            for states, answer in cases:
                s.server.send_message(cs.link_message(2, states, slot=cs.slot_id(0)))
                reply = s.server.expect_message(2, timeout=3)
                slot, _, _, _, payload = reply.msg
                assert slot == cs.slot_id(0) and payload == answer, (states, reply.msg)
            assert s.server.messages(162, 0.5) == [] and s.server.messages(164, 0.1) == []
            s.board.exit_cleanly()
        finally:
            s.close()


def lamp_states(board, duration):
    seen = set()
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        st = board.state()
        seen.add((st.get("led_play"), st.get("led_record"), st.get("led_full"), st.get("led_link")))
        time.sleep(0.05)
    return seen


def test_a_dsp_without_a_valid_version_puts_the_board_into_the_fault_mode():
    for knobs in (["--silent", "0x0022"], ["--version", "KVDSP_4_0_7"]):
        with BoardNet() as net:
            s = Setup(net, knobs)
            try:
                s.board.start()
                time.sleep(4.5)  # two unanswered queries of 2 s each
                seen = lamp_states(s.board, 2.0)
                assert ("1", "1", "1", "1") in seen and ("0", "0", "0", "0") in seen, (knobs, seen)
                assert s.board.state()["watchdog"] == "driver"
                assert s.server.messages(31, 3.0) == [], knobs
                assert s.board.proc.poll() is None and s.board.restarts() == []
                assert [f for f, _ in dsp_commands(s.board)] == [0x0022, 0x0022], knobs
            finally:
                s.close()
