"""The call server's store orders end to end: the board registered with the test call
server, files laid in the board root's mnt/nand1/msg/ and mnt/nand2/, one order per
case, then the answers it sent and the files it left. A file query of kind 15 fences
each case: the board serves orders in turn, so once its answer is in, every answer of
the case's order has come."""
import os
import shutil
import struct

import callserver as cs
import promptsets
from netns import BoardNet
from voicerig import VoiceRig, wait_for

BOARD_MAC = "02:4b:56:00:00:01"
S0, S1 = "mnt/nand1/msg/", "mnt/nand2/"
FENCE = (cs.TYPE_FILE_QUERY, 7, b"\xf0")

usr = cs.message_header


def inventories(*types):
    """The three inventories to slot 0, greeting numbers per type (1, 2, 3)."""
    return [(33, 0, cs.greeting_inventory(t + 1, nums)) for t, nums in enumerate(types)]


def no_greetings():
    return inventories([], [], [])


# name, files before ({path: bytes}), store sizes (kB, None: the host's), order
# (channel, type, payload), answers [(type, slot, payload)], files present after,
# files gone after.
CASES = [
    ("33 renames 21/22 to 71/72 where free; the inventories and the full notice",
     {S1 + "1_21.sys": b"a", S0 + "2_21.sys": b"b", S1 + "2_71.sys": b"c", S0 + "3_22.sys": b"d",
      S0 + "1_1.sys": b"e", S1 + "1_8.sys": b"f", S0 + "1_16.sys": b"g", S1 + "1_100.sys": b"h"},
     (90000, 90000), (1, 33, cs.ready_order(True)),
     inventories([1, 8, 16, 71, 100], [21, 71], [72]) + [(40, 1, b"\x00")],
     [S1 + "1_71.sys", S0 + "2_21.sys", S1 + "2_71.sys", S0 + "3_72.sys"],
     [S1 + "1_21.sys", S0 + "3_22.sys"]),
    ("33 without the two bytes renames nothing",
     {S0 + "1_21.sys": b"a", S1 + "2_22.sys": b"b"}, (90000, 90000), (2, 33, bytes([22, 71])),
     inventories([21], [22], []) + [(40, 2, b"\x00")], [S0 + "1_21.sys", S1 + "2_22.sys"], []),
    ("33 on full stores: 40 {1}", {}, (2064, 2064), (0, 33, b""), no_greetings() + [(40, 0, b"\x01")], [], []),
    ("34 a message only on store 1", {S1 + "9.usr": usr()}, None, (3, 34, cs.file_ref(1, 9, 4)),
     [(34, 3, b"\x11")], [], []),
    ("34 a missing message", {}, None, (3, 34, cs.file_ref(1, 9)), [(34, 3, b"\x10")], [], []),
    ("34 a greeting on store 1", {S1 + "2_5.sys": b"g"}, None, (3, 34, cs.file_ref(0, 5, 2)),
     [(34, 3, b"\x01")], [], []),
    ("34 a prompt of set 2", {"mnt/nand1/ppt/2/5.ppt": promptsets.prompt_audio(5)}, None,
     (4, 34, cs.file_ref(17, 5, 2)), [(34, 4, b"\x11")], [], []),
    ("34 a prompt of another set", {"mnt/nand1/ppt/2/5.ppt": promptsets.prompt_audio(5)}, None,
     (4, 34, cs.file_ref(17, 5, 3)), [(34, 4, b"\x10")], [], []),
    ("34 another kind is not found", {S0 + "5.usr": usr()}, None, (4, 34, cs.file_ref(2, 5, 0)),
     [(34, 4, b"\x20")], [], []),
    ("34 too short for its number", {}, None, (4, 34, b"\x01\x00"), [], [], []),
    ("34 a greeting too short for its type", {S0 + "1_5.sys": b"g"}, None, (4, 34, cs.file_ref(0, 5)), [], [], []),
    ("36 leaves the greetings, all else goes",
     {S0 + "1_1.sys": b"g", S1 + "3_9.sys": b"g", S0 + "1.usr": usr(), S1 + "2.usr": usr(),
      S0 + "1.pre": b"p", S1 + "2.pre": b"p", S0 + "1.inf": b"i", S1 + "x.txt": b"t"},
     None, (0, 36, b""), [], [S0 + "1_1.sys", S1 + "3_9.sys"],
     [S0 + "1.usr", S1 + "2.usr", S0 + "1.pre", S1 + "2.pre", S0 + "1.inf", S1 + "x.txt"]),
    ("176 the same", {S0 + "1_1.sys": b"g", S0 + "1.usr": usr(), S1 + "9.pre": b"p"}, None,
     (5, 176, b"\x01\x00\x01"), [], [S0 + "1_1.sys"], [S0 + "1.usr", S1 + "9.pre"]),
    ("39 with 2064 kB over both stores: 0 MB", {}, (1000, 1064), (5, 39, b""), [(39, 0, b"\x01\x02\x00\x00")],
     [], []),
    ("39 with 2065 kB: 1 MB", {}, (1000, 1065), (5, 39, b""), [(39, 0, b"\x01\x02\x00\x01")], [], []),
    ("39 with 5000 kB: 2 MB", {}, (3000, 2000), (5, 39, b""), [(39, 0, b"\x01\x02\x00\x02")], [], []),
    ("165 a message on store 1 with its preamble on store 0",
     {S1 + "7.usr": usr(), S0 + "7.pre": b"p"}, None, (6, 165, cs.file_ref(1, 7)), [(165, 6, b"\x01\x00\x07")],
     [], [S1 + "7.usr", S0 + "7.pre"]),
    ("165 a missing greeting", {}, None, (6, 165, cs.file_ref(0, 300, 2)), [(166, 6, b"\x00\x01\x2c")], [], []),
    ("165 a greeting on store 1 that leaves the stores full",
     {S1 + "2_4.sys": b"g"}, (2064, 2064), (6, 165, cs.file_ref(0, 4, 2)),
     [(165, 6, b"\x00\x00\x04"), (40, 6, b"\x01")], [], [S1 + "2_4.sys"]),
    ("165 too short", {S0 + "7.usr": usr()}, None, (6, 165, b"\x01\x00"), [], [S0 + "7.usr"], []),
    ("171 keeps message 15; the station's others go with their own preambles",
     {S0 + "15.usr": usr(b"201"), S0 + "16.usr": usr(b"201", b"/mnt/nand1/msg/16.pre"), S0 + "16.pre": b"p",
      S1 + "18.usr": usr(b"201", b"/mnt/nand2/18.pre"), S1 + "18.pre": b"p", S0 + "17.usr": usr(b"202"),
      S0 + "17.pre": b"p", S0 + "19.usr": usr(b"201", b"/mnt/nand1/msg/17.pre"),
      S0 + "20.usr": usr(b"201", b"/mnt/nand1/msg/20.pre" + b"x" * 20)},
     None, (2, 171, cs.station_delete(201, keep=15)), [],
     [S0 + "15.usr", S0 + "17.usr", S0 + "17.pre"],
     [S0 + "16.usr", S0 + "16.pre", S1 + "18.usr", S1 + "18.pre", S0 + "19.usr", S0 + "20.usr"]),
    ("171 without element 25 keeps nothing", {S0 + "15.usr": usr(b"201"), S1 + "3.usr": usr(b"2010")}, None,
     (2, 171, cs.station_delete(201)), [], [S1 + "3.usr"], [S0 + "15.usr"]),
    ("171 for a station without decimal text deletes nothing",
     {S0 + "15.usr": usr(b""), S0 + "16.usr": usr(b"65535")}, None, (2, 171, cs.station_delete(65535)), [],
     [S0 + "15.usr", S0 + "16.usr"], []),
    ("171 too short", {S0 + "15.usr": usr(b"201")}, None, (2, 171, b"\x01\x02\x00"), [], [S0 + "15.usr"], []),
    ("175 every greeting goes, messages stay",
     {S0 + "1_1.sys": b"g", S1 + "2_100.sys": b"g", S0 + "3_50.sys": b"g", S0 + "4.usr": usr()}, None,
     (3, 175, b""), no_greetings(), [S0 + "4.usr"], [S0 + "1_1.sys", S1 + "2_100.sys", S0 + "3_50.sys"]),
    ("177 from 100 to 100", {S0 + "1.usr": usr(b"100", b"/mnt/nand1/msg/1.pre"), S0 + "1.pre": b"p",
                             S1 + "2.usr": usr(b"101")}, None,
     (4, 177, cs.callee_range(100, 100)), [], [S1 + "2.usr"], [S0 + "1.usr", S0 + "1.pre"]),
    ("177 from 0 to 5 deletes nothing", {S0 + "1.usr": usr(b"1"), S0 + "2.usr": usr(b"")}, None,
     (4, 177, cs.callee_range(0, 5)), [], [S0 + "1.usr", S0 + "2.usr"], []),
    ("177 from 200 to 203 takes 200 to 202",
     {S0 + "1.usr": usr(b"200"), S1 + "2.usr": usr(b"202"), S0 + "3.usr": usr(b"203"), S0 + "4.usr": usr(b"")},
     None, (4, 177, cs.callee_range(200, 203)), [], [S0 + "3.usr", S0 + "4.usr"], [S0 + "1.usr", S1 + "2.usr"]),
    ("177 over 700 stations is cut to 600",
     {S0 + "1.usr": usr(b"600"), S0 + "2.usr": usr(b"601")}, None, (4, 177, cs.callee_range(1, 701)), [],
     [S0 + "2.usr"], [S0 + "1.usr"]),
    ("177 towards 65535 matches no header without callee",
     {S0 + "1.usr": usr(b"65534"), S0 + "2.usr": usr(b"")}, None, (4, 177, cs.callee_range(65533, 65535)), [],
     [S0 + "1.usr", S0 + "2.usr"], []),
]


def clear_stores(board):
    for d in (S0, S1, "mnt/nand1/ppt/2"):
        p = board.path(d)
        for name in os.listdir(p) if os.path.isdir(p) else []:
            os.remove(os.path.join(p, name))


def size_stores(board, sizes):
    for n, kb in zip((1, 2), sizes or (None, None)):
        p = board.path("dev/nand%d.kb" % n)
        if kb is None:
            if os.path.exists(p):
                os.remove(p)
        else:
            board.write_file("dev/nand%d.kb" % n, str(kb))


def answers_until_fence(rig):
    """(type, slot, payload) of every link message up to the fence's answer."""
    rig.order(7, cs.TYPE_FILE_QUERY, cs.file_ref(15, 0xFFFF, 0))
    got = []
    while True:
        p = rig.server.expect(lambda p: p.cls == 2 and len(p.payload) >= 9, timeout=10)
        slot, _, _, type_, payload = p.message()
        got.append((type_, slot[3], payload))
        if got[-1] == FENCE:
            return got[:-1]


def test_store_orders_on_both_stores():
    with BoardNet() as net:
        rig = VoiceRig(net)
        try:
            rig.board.start()
            cs.register(rig.server, BOARD_MAC)
            answers_until_fence(rig)  # the first ready order's answers
            for name, files, sizes, (channel, type_, payload), want, present, gone in CASES:
                clear_stores(rig.board)
                size_stores(rig.board, sizes)
                for path, data in files.items():
                    rig.board.write_file(path, data)
                rig.order(channel, type_, payload)
                got = answers_until_fence(rig)
                rig.board.serial.drain(0.02)  # the traces, before the line's buffer fills
                assert got == want, name
                if want and want[-1][0] == cs.TYPE_FULL and want[-1][2] == b"\x01":
                    wait_for(lambda: rig.board.state().get("led_full") == "1", what="lamp: " + name)
                for path in present:
                    assert os.path.exists(rig.board.path(path)), "%s: %s is gone" % (name, path)
                for path in gone:
                    assert not os.path.exists(rig.board.path(path)), "%s: %s stays" % (name, path)
            rig.board.serial.expect(b"C> order 165 too short: 2 bytes")
            rig.board.serial.expect(b"callee range 1 to 701 cut to 600 stations")
        finally:
            rig.close()


def test_message_information_rewrite_keeps_the_rest_of_the_header():
    with BoardNet() as net:
        rig = VoiceRig(net)
        try:
            rig.board.start()
            cs.register(rig.server, BOARD_MAC)
            answers_until_fence(rig)
            before = usr(b"11", b"/mnt/nand1/msg/30.pre", b"old cli", 0x11111111, b"22", 0x22222222,
                         (1, 2, 3, 4, 5, 6, 7), flag=0x5A)
            before = bytearray(before)
            before[84:124] = bytes(range(40))  # the filler as a damaged board may hold it
            rig.board.write_file(S1 + "30.usr", bytes(before) + b"VOICE")
            info = (cs.ie(1, bytes([0x01, 0x59, 0x20, 0x10, 0xBC, 0x00])) + cs.ie(2, bytes([0, 7, 0x90, 0, 0, 0]))
                    + cs.ie(3, b"Bob") + cs.ie(11, bytes([24, 12, 9, 3])) + cs.ie(12, bytes([13, 45, 59]))
                    + cs.ie(16, b"\x01"))
            rig.order(2, cs.TYPE_MESSAGE_INFO, cs.message_info_order(30, info))
            assert answers_until_fence(rig) == []
            after = rig.board.read_file(S1 + "30.usr")
            want = bytearray(before)
            want[0:44] = cs.message_header(b"345", cli=b"Bob", callee_dial=0x2010BC00, caller=b"7",
                                           caller_dial=0x90000000)[0:44]
            want[124:131] = bytes([24, 12, 9, 3, 13, 45, 59])
            assert after == bytes(want) + b"VOICE"
            # A message that does not exist: nothing is written, nothing answered.
            rig.order(2, cs.TYPE_MESSAGE_INFO, cs.message_info_order(31, info))
            assert answers_until_fence(rig) == []
            assert rig.board.read_file(S0 + "31.usr") is None and rig.board.read_file(S1 + "31.usr") is None
            rig.order(2, cs.TYPE_MESSAGE_INFO, b"\x01\x00")
            assert answers_until_fence(rig) == []
            rig.board.serial.expect(b"C> order 172 too short: 2 bytes")
        finally:
            rig.close()
