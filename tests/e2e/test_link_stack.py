"""The firmware's link stack against the test call server over real UDP: reliable
packets are acknowledged (again when repeated), damaged ones get the negative
acknowledgement, repeats are dropped, and each link message reaches "/msg/appmain",
where the main loop takes it and the dispatcher traces it ("C>") on the console.
Bad datagrams never stop the stack from serving the next good one."""
import re
import socket
import struct

import pytest

import callserver as cs
from board import Board, sanitizer_report
from netns import BoardNet

BOARD_MAC = "02:00:00:00:00:46"


@pytest.fixture(scope="module")
def link():
    with BoardNet(board_mac=BOARD_MAC) as net:
        board = Board(netns=net.board_ns)
        # The board's MAC is the boot environment's: the same as its interface's here.
        board.write_file("dev/bootenv", "ipaddr=10.10.10.246\nnetmask=255.255.255.0\n"
                         "gatewayip=10.10.10.1\nethaddr=%s\nserverip=10.10.10.2\n" % BOARD_MAC)
        board.start()
        sock = net.peer_socket()
        sock.bind(("10.10.10.2", cs.LINK_PORT))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.10.10.2"))
        server = cs.CallServer(sock)
        try:
            server.wait_ready()
            # Each registration request drops and joins the group again, and a group
            # packet that comes meanwhile is lost: the tests start after the first one
            # (acknowledged, so that it is not resent); the next comes 40 s later.
            seen = [p for p in server.received if p.cls == 2 and p.payload[6:7] == b"\x1f"]
            request = seen[0] if seen else server.expect_message(31, timeout=15)
            server.ack(request)
            yield board, server
            # The exit order ends the firmware cleanly, with no sanitizer report.
            board.exit_cleanly()
        finally:
            sock.close()
            board.close()


_marker = iter(range(0x10, 0xFF))


def marked(type=144, extra=b""):
    """A link message with a payload seen nowhere else, and the trace it gives."""
    payload = bytes([0xE0, next(_marker)]) + extra
    m = cs.link_message(type, payload)
    trace = ("C> AABBCCDD 0002 %02X %04X %s" % (type, len(payload), payload.hex().upper())).encode()
    return m, trace


def delivered(board, trace, settle=0.4):
    """How often `trace` appeared on the console until it has been quiet a while."""
    board.serial.drain(settle)
    return board.serial.seen.count(trace)


def test_reliable_message_is_acknowledged_each_time_and_delivered_once(link):
    board, server = link
    m, trace = marked()
    seq = server.next_seq()
    packet = cs.build_packet(2, 1, cs.F_RELIABLE, seq, m)
    for _ in range(2):
        server.send_raw(packet)
        ack = server.expect(lambda p: p.is_ack(seq))
        assert ack.valid(), ack.checks()
        assert (ack.version, ack.node, ack.cls, ack.sub) == (18, cs.NODE_BOARD, 1, 2)
        assert (ack.flags, ack.length, ack.source[1]) == (cs.F_ACK, 0, cs.LINK_PORT)
    board.serial.expect(trace)
    assert delivered(board, trace) == 1
    # The same sequence with other contents is no repeat.
    m2, trace2 = marked()
    server.send_message(m2, seq=seq)
    board.serial.expect(trace2)


def test_board_sequence_counts_up_across_its_packets(link):
    _, server = link
    seqs = []
    for _ in range(3):
        seq = server.send_message(marked()[0])
        seqs.append(server.expect(lambda p: p.is_ack(seq)).seq)
    assert seqs[1] == (seqs[0] + 1) & 0xFFFF and seqs[2] == (seqs[1] + 1) & 0xFFFF


def test_damaged_packets_get_the_negative_acknowledgement(link):
    board, server = link
    cases = []
    m, trace = marked()
    seq = server.next_seq()
    bad_sum = bytearray(cs.build_packet(2, 1, cs.F_RELIABLE, seq, m))
    bad_sum[-1] ^= 0x01  # damaged on the way: checksum no longer matches
    cases.append(("checksum", seq, bytes(bad_sum), trace))
    m, trace = marked()
    seq = server.next_seq()
    other_key = cs.build_packet(2, 1, cs.F_RELIABLE, seq, m, key=cs.ip_key("10.10.10.3"))
    cases.append(("code of another sender", seq, other_key, trace))
    for what, seq, data, trace in cases:
        server.send_raw(data)
        nack = server.expect(lambda p: p.is_nack(seq) or p.is_ack(seq))
        assert nack.is_nack(seq), what
        assert nack.valid() and nack.flags == cs.F_NACK, what
        assert delivered(board, trace, 0.2) == 0, what


def test_bundle_reaches_the_application_message_by_message(link):
    board, server = link
    parts = [marked() for _ in range(5)]
    seq = server.send_message(cs.bundle([m for m, _ in parts]))
    server.expect(lambda p: p.is_ack(seq))
    for _, trace in parts:
        board.serial.expect(trace)  # in order


def test_group_messages_and_the_registration_answer_target(link):
    board, server = link
    m, trace = marked()
    seq = server.send_group_message(m)
    ack = server.expect(lambda p: p.is_ack(seq))
    assert ack.source[1] == cs.GROUP_PORT and ack.valid()  # answered from the group socket
    board.serial.expect(trace)

    mac = bytes.fromhex(BOARD_MAC.replace(":", ""))
    other = bytes.fromhex("020000000099")
    for what, elements, expected in (
            ("for another board", cs.ie(1, other), 0),
            ("without element 1", cs.ie(2, b"\x0a\x0a\x0a\xf6"), 0),
            ("for this board", cs.ie(36, b"1234") + cs.ie(1, mac), 1)):
        reg = cs.link_message(31, elements, slot=b"\xfe\xfe\xfe\xfe", seq=next(_marker))
        trace = ("C> FEFEFEFE %02X02 1F" % reg[4]).encode()
        server.send_group_message(reg, reliable=False)
        assert delivered(board, trace) == expected, what


def test_echo_request_is_answered_by_the_board(link):
    _, server = link
    server.send_packet(5, 3, cs.F_ECHO_REQ, b"echo-me-please")
    answer = server.expect(lambda p: (p.cls, p.sub) == (5, 4))
    assert answer.valid(), answer.checks()
    assert (answer.version, answer.node, answer.flags) == (18, cs.NODE_BOARD, cs.F_ECHO_ANS)
    assert (answer.payload, answer.ack) == (b"echo-me-please", cs.NO_ACK)


def _bad_datagrams(server):
    """(what, datagram, reply expected: 'nack', 'ack' or None, trace that must not show)."""
    rows = []
    m, trace = marked()
    rows.append(("shorter than the header", cs.build_packet(2, 1, 4, server.next_seq(), m)[:13],
                 None, trace))
    m, trace = marked(extra=bytes(1100))
    seq = server.next_seq()
    rows.append(("longer than the buffer", cs.build_packet(2, 1, 4, seq, m), ("nack", seq), trace))
    m, trace = marked(extra=bytes(10))
    seq = server.next_seq()
    rows.append(("length field too long", cs.build_packet(2, 1, 4, seq, m, length=len(m) + 40),
                 ("nack", seq), trace))
    seq = server.next_seq()
    rows.append(("length field too short", cs.build_packet(2, 1, 4, seq, m) + b"\x00\x00",
                 ("nack", seq), trace))
    inner, inner_trace = marked()
    overrun = bytearray(marked()[0])
    struct.pack_into("!H", overrun, 7, 300)  # runs past the outer message
    outer = cs.link_message(28, inner + bytes(overrun))
    seq = server.next_seq()
    rows.append(("bundle member past the bundle", cs.build_packet(2, 1, 4, seq, outer), ("ack", seq),
                 None))
    past = bytearray(cs.bundle([marked()[0]]))
    struct.pack_into("!H", past, 7, 400)  # the bundle runs past the datagram
    seq = server.next_seq()
    rows.append(("bundle past the datagram", cs.build_packet(2, 1, 4, seq, bytes(past)), ("ack", seq),
                 None))
    seq = server.next_seq()
    rows.append(("group packet too short for the target check",
                 cs.build_packet(2, 1, cs.F_GROUP | 4, seq, b"\xaa\xbb\xcc"), None, None))
    m, trace = marked()
    seq = server.next_seq()
    rows.append(("link message from another node", cs.build_packet(2, 1, 4, seq, m, node=0x25),
                 ("ack", seq), trace))
    return rows, inner_trace


def test_bad_datagrams_are_refused_and_the_stack_keeps_serving(link):
    board, server = link
    rows, inner_trace = _bad_datagrams(server)
    for what, data, reply, trace in rows:
        to = (cs.GROUP, cs.GROUP_PORT) if data[3] & cs.F_GROUP else None
        server.send_raw(data, to)
        if reply:
            kind, seq = reply
            p = server.expect(lambda p: p.is_ack(seq) or p.is_nack(seq))
            assert (p.is_nack(seq) if kind == "nack" else p.is_ack(seq)), (what, p)
        # A good packet right after is served as ever.
        good, good_trace = marked()
        seq = server.send_message(good)
        server.expect(lambda p: p.is_ack(seq))
        board.serial.expect(good_trace)
        if trace:
            assert trace not in board.serial.seen, what
    # The bundle's good member before the bad one went through.
    assert inner_trace in board.serial.seen
    # The largest datagram (1020 bytes: a payload of 1006) is accepted.
    m, trace = marked(extra=bytes(1006 - 9 - 2))
    seq = server.send_message(m)
    server.expect(lambda p: p.is_ack(seq))
    board.serial.expect(trace)
    assert board.proc.poll() is None
