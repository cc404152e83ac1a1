"""The table of packets on which the firmware's checksum and authentication code are
checked against the test call server's rules: the table is what the rules give, the real
firmware acknowledges each of its packets that it receives from the call server and
refuses them damaged (tests/link checks every row against the firmware's own code).
Regenerate the table with: python3 test_link_wire.py > link_vectors.txt"""
import os
import random
import struct
import sys

import callserver as cs
from board import Board
from netns import BoardNet

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "link_vectors.txt")


def _nat_payload(own_ip, port=5588):
    addr = struct.pack("!BBBBHI", 1, 8, 0, 1, port, cs.ip_key(own_ip))
    return bytes([1, 1]) + addr + struct.pack("!BBBBHI", 2, 8, 0, 1, 5588, cs.ip_key("10.10.10.2"))


def cases():
    """(name, class, subtype, flags, seq, ack, payload, source address)."""
    rnd = random.Random(4)
    body = lambda n: bytes(rnd.randrange(256) for _ in range(n))
    rows = [
        ("header_only", 2, 1, 0x04, 1, 0xFFFF, b"", "10.10.10.2"),
        ("header_only_short", 2, 1, 0x84, 2, 0xFFFF, b"", "10.10.10.2"),
        ("odd_1", 2, 1, 0x04, 3, 0xFFFF, body(1), "10.10.10.2"),
        ("odd_1_zero", 2, 1, 0x04, 3, 0xFFFF, b"\x00", "10.10.10.2"),
        ("odd_15_short", 2, 1, 0x84, 4, 0xFFFF, body(15), "10.10.10.2"),
        ("odd_15_full", 2, 1, 0x04, 4, 0xFFFF, body(15), "10.10.10.2"),
        ("nine_short", 2, 1, 0x84, 5, 0xFFFF, body(9), "10.10.10.2"),
        ("nine_full", 2, 1, 0x04, 5, 0xFFFF, None, "10.10.10.2"),
        ("ten_short", 2, 1, 0x84, 6, 0xFFFF, body(10), "10.10.10.2"),
        ("long_100", 2, 1, 0x04, 0x1234, 0xFFFF, body(100), "10.10.10.2"),
        ("max_1006", 2, 1, 0x0C, 0xFFFE, 0xFFFF, body(1006), "10.10.10.2"),
        ("ack_from_board", 1, 2, 0x01, 7, 0x0042, b"", "10.10.10.246"),
        ("ack_short_class1_key", 1, 2, 0x81, 8, 0x0043, b"", "10.10.10.246"),
        ("nack_short_class1_key", 1, 2, 0x82, 9, 0x0044, b"", "10.10.10.246"),
        ("class3_key", 3, 2, 0x84, 10, 0xFFFF, body(20), "10.10.10.2"),
        ("class4_key", 4, 1, 0x04, 11, 0xFFFF, body(5), "10.10.10.2"),
        ("class5_nat_key", 5, 3, 0x44, 12, 0xFFFF, _nat_payload("192.168.7.9"), "10.10.10.2"),
        ("class5_reg_source_key", 5, 3, 0x44, 13, 0xFFFF, bytes([2, 17]) + body(12), "10.10.10.2"),
        ("marks_0_255", 2, 1, 0x04, 0x00FF, 0xFF00, body(33), "10.0.255.255"),
        ("zero_address", 2, 1, 0x00, 0, 0, body(2), "0.0.0.0"),
        ("all_ones", 2, 1, 0xFF, 0xFFFF, 0xFFFF, b"\xff" * 21, "255.255.255.255"),
    ]
    for i in range(8):
        n = rnd.randrange(0, 60)
        flags = rnd.choice([0x04, 0x84, 0x0C, 0x8C])
        rows.append(("random_%d" % i, 2, rnd.randrange(1, 5), flags, rnd.randrange(65536),
                     rnd.randrange(65536), body(n), "10.%d.%d.%d" % (
                         rnd.randrange(256), rnd.randrange(256), rnd.randrange(256))))
    # "nine_full" shares its payload with "nine_short".
    fixed = []
    for row in rows:
        if row[6] is None:
            row = row[:6] + (fixed[-1][6],) + row[7:]
        fixed.append(row)
    return fixed


def table_lines():
    """One line per packet: name, packet, source, key, checksum, code (hex)."""
    lines = []
    for name, cls, sub, flags, seq, ack, payload, source in cases():
        draft = cs.build_packet(cls, sub, flags, seq, payload, ack=ack, key=0)
        key = cs.receive_key(draft, source)
        packet = cs.build_packet(cls, sub, flags, seq, payload, ack=ack, key=key)
        lines.append("%s %s %s %08x %04x %04x" % (
            name, packet.hex(), source, key, struct.unpack("!H", packet[10:12])[0],
            struct.unpack("!H", packet[12:14])[0]))
    return lines


def table_on_disk():
    with open(TABLE) as f:
        return [l for l in f.read().splitlines() if l and not l.startswith("#")]


def test_table_on_disk_is_what_the_rules_give():
    assert table_on_disk() == table_lines()


def test_firmware_answers_the_tables_packets_as_the_rules_say():
    """Every reliable row the call server sends the board by unicast: the real board
    acknowledges it, with an acknowledgement valid by the call server's rules, and gives
    the negative acknowledgement once its last byte is damaged (in a short-form row
    beyond nine payload bytes only the checksum covers that byte; in a header-only row
    it is the code itself)."""
    rows = []
    for line in table_on_disk():
        name, hexdata, source = line.split()[:3]
        packet = bytes.fromhex(hexdata)
        if source == "10.10.10.2" and packet[3] & cs.F_RELIABLE and not packet[3] & cs.F_GROUP:
            rows.append((name, packet))
    assert len(rows) >= 12
    with BoardNet() as net, Board(netns=net.board_ns) as board:
        sock = net.peer_socket()
        try:
            sock.bind(("10.10.10.2", cs.LINK_PORT))
            server = cs.CallServer(sock)
            server.seq = 0x8000  # the probes' sequences apart from the table's
            server.wait_ready(refused_too=True)  # a board whose checks fail still answers
            for name, packet in rows:
                seq = struct.unpack("!H", packet[6:8])[0]
                damaged = packet[:-1] + bytes([packet[-1] ^ 0x01])
                for data, acknowledged in ((packet, True), (damaged, False)):
                    server.send_raw(data)
                    answer = server.expect(lambda p: p.is_ack(seq) or p.is_nack(seq))
                    assert answer.is_ack(seq) == acknowledged, (name, acknowledged, answer)
                    assert answer.valid(), (name, answer.checks())
        finally:
            sock.close()
        board.exit_cleanly()


def test_each_row_verifies_as_a_receiver_sees_it():
    for line in table_lines():
        name, hexdata, source, key, chk, code = line.split()
        p = cs.Packet(bytes.fromhex(hexdata), (source, 5588))
        assert p.checks() == (True, True, True), name


def test_short_and_full_forms_agree_up_to_nine_payload_bytes():
    for n in range(0, 12):
        payload = bytes(range(n))
        packet = cs.build_packet(2, 1, 0x84, 77, payload)
        key = cs.ip_key("10.10.10.2")
        same = cs.auth_code(packet, key, full=False) == cs.auth_code(packet, key, full=True)
        assert same == (n <= 9), n


def test_code_covers_checksum_but_not_itself():
    p = bytearray(cs.build_packet(2, 1, 0x04, 5, b"abc"))
    key = cs.ip_key("10.10.10.2")
    code = cs.auth_code(p, key)
    p[12] ^= 0xFF
    assert cs.auth_code(p, key) == code and cs.checksum(p) == struct.unpack("!H", p[10:12])[0]
    p[10] ^= 0x01
    assert cs.auth_code(p, key) != code


def test_odd_last_byte_counts_unshifted():
    a = cs.build_packet(2, 1, 0, 1, b"\x00")
    b = cs.build_packet(2, 1, 0, 1, b"\x01")
    ca, cb = cs.checksum(a), cs.checksum(b)
    assert (ca - cb) % 0xFFFF == 1


def test_damage_is_recognised():
    good = cs.build_packet(2, 1, 0x04, 9, b"hello world")
    src = ("10.10.10.2", 5588)
    assert cs.Packet(good, src).valid()
    for i in range(len(good)):
        bad = bytearray(good)
        bad[i] ^= 0x10
        checks = cs.Packet(bytes(bad), src).checks()
        assert not all(checks), i
    assert not cs.Packet(good, ("10.10.10.3", 5588)).valid()


def test_link_message_and_elements():
    m = cs.link_message(31, cs.ie(200) + cs.ie(1, b"\x02" * 6), slot=b"\xfe" * 4, seq=3)
    slot, seq, const, type, payload = cs.parse_link_message(m)
    assert (slot, seq, const, type) == (b"\xfe" * 4, 3, 2, 31)
    assert cs.find_ie(payload, 1) == b"\x02" * 6 and cs.find_ie(payload, 200) == b""
    assert cs.find_ie(cs.ie(5, b"abc")[:-1], 5) is None


if __name__ == "__main__":
    sys.stdout.write("# name packet source key checksum code (hex); made by test_link_wire.py\n")
    for line in table_lines():
        sys.stdout.write(line + "\n")
