"""Other nodes of the protocol talking to the board: their binding requests (answered
in remote mode only) and node registration (both modes), from two nodes of the peers'
namespace, 10.10.10.2 and 10.10.10.3. Answers by unicast go reliably to the
requester's port 5588, the others to the group 239.20.19.50 port 6254."""
import socket
import struct

import pytest

import callserver as cs
import configstore
from board import Board
from netns import BoardNet, ip

BOARD_MAC = "02:4b:56:00:00:01"
BOARD_IP = "10.10.10.246"
BOARD = (cs.BOARD_NODE_WORD, BOARD_MAC.replace(":", ""), BOARD_IP)
A = (0x0521, "020000000a0a", "10.10.10.2")
B = (0x0531, "020000000b0b", "10.10.10.3")


class Nodes:
    def __init__(self, net):
        ip("addr", "add", "10.10.10.3/24", "dev", "eth0", ns=net.peer_ns)
        self.socks = []
        group = self._sock(net, ("0.0.0.0", cs.GROUP_PORT))
        m = socket.inet_aton(cs.GROUP) + socket.inet_aton("10.10.10.2")
        group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, m)
        self.a = cs.Node(self._sock(net, (A[2], cs.LINK_PORT)), A[2], group_sock=group)
        self.b = cs.Node(self._sock(net, (B[2], cs.LINK_PORT)), B[2], group_sock=group)

    def _sock(self, net, where):
        s = net.peer_socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(where)
        self.socks.append(s)
        return s

    def close(self):
        for s in self.socks:
            s.close()


@pytest.fixture(params=["REMOTE", "LOCAL"])
def running(request):
    with BoardNet() as net:
        nodes = Nodes(net)
        board = Board(netns=net.board_ns)
        configstore.seed(board.root, {"IPMODE": request.param})
        try:
            board.start()
            nodes.a.server.wait_ready()
            yield request.param, nodes, board
            board.exit_cleanly()
        finally:
            board.close()
            nodes.close()


def _addr(value):
    return cs.addr_of(value)


def binding_cases():
    own, board = (B[2], 5588), (BOARD_IP, 5588)
    bad_source = bytes([1, 1, cs.NAT_SOURCE, 6]) + bytes(6) + cs.addr_tlv(cs.NAT_DEST, *board)
    return [
        ("plain", cs.binding_request(own, board), cs.NAT_RESPONSE, None, 5588),
        ("change-port", cs.binding_request(own, board, change=cs.CHANGE_PORT), cs.NAT_RESPONSE, None, 6254),
        ("change-IP, no alternate", cs.binding_request(own, board, change=cs.CHANGE_IP), cs.NAT_ERROR, 8, 5588),
        ("own address as response address", cs.binding_request(own, board, response=board), cs.NAT_ERROR, 4, 5588),
        ("change flags of 4", cs.binding_request(own, board, change=4), cs.NAT_ERROR, 4, 5588),
        ("no element 1", cs.binding_request(own, board, source=False), cs.NAT_ERROR, 2, 5588),
        ("element 1 of 6 bytes", bad_source, cs.NAT_ERROR, 2, 5588),
    ]


def test_binding_requests_of_other_nodes(running):
    mode, nodes, _ = running
    node = nodes.b
    for what, body, code, bits, port in binding_cases():
        seq = node.send_body(3, body)
        node.server.expect(lambda p: p.is_ack(seq))
        if mode == "LOCAL":
            assert node.silent(1, 0.4) == [], what  # acknowledged, nothing else
            continue
        p = node.answer(1, code)
        assert (p.cls, p.sub, p.flags) == (5, 4, 0x44) and p.valid(), what
        assert p.source == (BOARD_IP, port), what
        _, _, els = cs.parse_elements(p.payload)
        assert _addr(els[cs.NAT_SOURCE]) == (BOARD_IP, 5588), what
        assert _addr(els[cs.NAT_DEST]) == (B[2], 5588), what
        if code == cs.NAT_RESPONSE:
            assert _addr(els[cs.NAT_MAPPED]) == (B[2], 5588), what  # the source as seen
            assert _addr(els[cs.NAT_ALTERNATE]) == ("0.0.0.0", 6254), what
        else:
            assert struct.unpack("!H", els[cs.NAT_ERROR_CODE])[0] == bits, what


ZERO = (0, "000000000000", "0.0.0.0")


def registration_cases():
    """(what, node, request code, seq, target, unicast, expected answer or None)."""
    other_word = (0x0529, BOARD[1], BOARD_IP)
    return [
        ("discovery, all-zero target", "a", 17, 0, ZERO, 1, (20, 0, A, 0)),
        ("discovery naming node word 0x0529", "a", 17, 0, other_word, 1, None),
        ("register", "a", 33, 7, BOARD, 1, (36, 7, A, 0)),
        ("register of another node: refused", "b", 33, 9, BOARD, 1, (36, 9, B, 1)),
        ("query of the current peer", "a", 66, 7, BOARD, 1, None),
        ("query of another node", "b", 66, 9, BOARD, 1, (72, 7, A, 0)),
        ("release by another node: refused", "b", 34, 9, BOARD, 1, (40, 9, B, 1)),
        ("release by the peer", "a", 34, 7, BOARD, 1, (40, 7, A, 0)),
        ("register after the release", "b", 33, 9, BOARD, 1, (36, 9, B, 0)),
        ("unregister by another node", "a", 65, 7, BOARD, 1, None),
        ("unregister by the peer", "b", 65, 9, BOARD, 1, (68, 9, B, 1)),
        ("answer by the group (17 = 0)", "b", 33, 5, BOARD, 0, (36, 5, B, 0)),
    ]


def test_node_registration(running):
    _, nodes, _ = running
    for what, who, code, seq, target, unicast, expected in registration_cases():
        node = nodes.a if who == "a" else nodes.b
        me = A if who == "a" else B
        seq_sent = node.send_body(3, cs.reg_body(code, seq, target, me, unicast))
        node.server.expect(lambda p: p.is_ack(seq_sent))
        if expected is None:
            assert node.silent(2, 0.4) == [] and node.silent(2, 0.1, group=True) == [], what
            continue
        answer_code, answer_seq, named, tail = expected
        p = node.answer(2, answer_code, group=not unicast)
        assert (p.cls, p.sub) == (5, 4) and p.valid(), what
        assert p.flags == (0x44 if unicast else 0x40), what
        f = cs.reg_fields(p.payload)
        assert f["seq"] == answer_seq and f["target"] == named and f["sender"] == BOARD, (what, f)
        assert f["tail"] == (33, tail), (what, f)
    # Requests that miss an identity element, or hold one of another length, are left
    # open.
    for what, body in [
        ("no element 53", cs.reg_body(33, 3, BOARD, A, 1, skip=(53,))),
        ("element 52 of 3 bytes", cs.reg_body(33, 3, BOARD, A, 1).replace(
            bytes([52, 4]) + cs.ip_bytes(BOARD_IP), bytes([52, 3]) + cs.ip_bytes(BOARD_IP)[:3])),
    ]:
        seq_sent = nodes.a.send_body(3, body)
        nodes.a.server.expect(lambda p: p.is_ack(seq_sent))
        assert nodes.a.silent(2, 0.4) == [], what
