"""Prompt sets as the call server learns them: element 15 of the board's status report
carries, per set, characters 1, 2, 7 to 10 of its version code and the calling code of
its nation. The board reads the version files at start and again before each report."""
import struct

import callserver as cs
import promptsets
from netns import BoardNet
from voicerig import VoiceRig

BOARD_MAC = "02:4b:56:00:00:01"


def sets_of(status_payload):
    """(six version characters, calling code) of each set in element 15."""
    value = cs.find_ie(status_payload, 15)
    assert value is not None and len(value) == 24, status_payload
    return [(value[i:i + 6], struct.unpack(">H", value[i + 6:i + 8])[0]) for i in range(0, 24, 8)]


def expected(text):
    code = promptsets.version_code(text)
    return (code[0:2] + code[6:10]).encode()


def test_status_report_carries_each_sets_version_and_calling_code():
    with BoardNet() as net:
        rig = VoiceRig(net)
        try:
            promptsets.make_set(rig.board.root, 1, "KR", prompts=[])
            promptsets.make_set(rig.board.root, 2, "PN", prompts=[])
            rig.board.start()
            request = rig.server.expect_message(31, timeout=15)
            assert request is not None
            rig.server.send_message(cs.registration_ack(BOARD_MAC))
            status = rig.server.expect_message(0, timeout=5).msg[4]
            assert sets_of(status) == [(expected(promptsets.version_text("KR")), 0x82FF),
                                       (expected(promptsets.version_text("PN")), 0x675F),
                                       (b"NO-PPT", 0xFFFF)]

            # A set written later shows in the next report; a lower-case code is no nation.
            promptsets.make_set(rig.board.root, 3, version="SW1234567890")
            promptsets.make_set(rig.board.root, 1, version="kr12345678")
            rig.order(0, 0, b"")
            status = rig.server.expect_message(0, timeout=5).msg[4]
            assert sets_of(status) == [(b"kr5678", 0xFFFF), (expected(promptsets.version_text("PN")), 0x675F),
                                       (b"SW5678", 0x46FF)]
        finally:
            rig.close()
