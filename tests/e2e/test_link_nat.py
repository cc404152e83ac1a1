"""NAT address discovery in remote mode end to end. A real address translation (the
kernel's, set up with nftables in the peers' namespace) rewrites the board's source
10.10.10.246:5588 to 192.0.2.77:40000: the board learns that mapped address from the
call server's binding response, reports it in its registration and keys every later
packet by it, so the call server's checks pass by the source it sees. Without an
answer, or with a faulty one, the registration goes out without NAT elements and a
new discovery follows."""
import struct
import subprocess
import time

import callserver as cs
import configstore
from board import Board
from netns import BoardNet, ip

BOARD_MAC = "02:4b:56:00:00:01"
MAPPED = ("192.0.2.77", 40000)
SERVER = ("10.10.10.2", cs.LINK_PORT)
REMOTE = {"IPMODE": "REMOTE"}


def nft(net, rules):
    subprocess.run(["ip", "netns", "exec", net.peer_ns, "nft", "-f", "-"], input=rules, text=True,
                   check=True, capture_output=True)


def translate(net):
    """Source NAT on the peers' input hook; the kernel translates the replies back."""
    nft(net, """
table ip qorbnat {
  chain in {
    type nat hook input priority 100;
    ip saddr 10.10.10.246 udp sport 5588 snat to %s:%d
  }
}
""" % MAPPED)
    ip("route", "add", MAPPED[0] + "/32", "dev", "eth0", ns=net.peer_ns)


class Peer:
    def __init__(self, net, auto_ack=True):
        self.sock = net.peer_socket()
        self.sock.bind(SERVER)
        self.server = cs.CallServer(self.sock, auto_ack=auto_ack)

    def close(self):
        self.sock.close()


def registration_elements(reg):
    return dict(cs.elements(reg.msg[4]))


def test_discovery_through_the_translation_keys_registration_and_keep_alive():
    with BoardNet() as net:
        translate(net)
        peer = Peer(net)
        server = peer.server
        server.board_ip, server.board_port = MAPPED  # where the call server sees the board
        board = Board(netns=net.board_ns)
        configstore.seed(board.root, REMOTE)
        try:
            board.start()
            req = server.expect(lambda p: cs.is_binding(p, cs.NAT_REQUEST), timeout=15)
            assert (req.cls, req.sub, req.flags) == (5, 3, 0x44)
            assert req.source == MAPPED and req.valid()  # keyed by its own address element
            _, _, els = cs.parse_elements(req.payload)
            assert cs.addr_of(els[cs.NAT_SOURCE]) == ("10.10.10.246", 5588)
            assert cs.addr_of(els[cs.NAT_DEST]) == SERVER
            assert set(els) == {cs.NAT_SOURCE, cs.NAT_DEST}

            seq = server.send_packet(5, 4, cs.F_ELEMENTS | cs.F_RELIABLE,
                                     cs.binding_response(SERVER, MAPPED, MAPPED))
            ack = server.expect(lambda p: p.is_ack(seq))
            assert ack.source == MAPPED and ack.valid()  # keyed by the address it was reached by

            reg = server.expect_message(31, timeout=10)
            assert reg.source == MAPPED and reg.valid()
            els = registration_elements(reg)
            assert len(reg.msg[4]) == 76
            assert els[63] == b"\x02" and 14 not in els
            assert els[76] == cs.ip_bytes(MAPPED[0]) and els[77] == struct.pack("!H", MAPPED[1])
            assert els[9] == b"\x00"  # the call server's own address is the one seen

            server.send_message(cs.registration_ack(BOARD_MAC))
            status = server.expect_message(0, timeout=5)
            assert status.valid()
            server.send_message(cs.link_message(33, b"", slot=cs.slot_id(0)))
            # The board's own keep-alive poll comes 2000 ticks after ready; the echo is
            # not answered.
            poll = server.expect_message(29, timeout=30)
            assert poll.msg[4] == b"\xaa\x01\x01" and poll.valid()
            server.send_message(cs.link_message(29, b"\xaa\x01\x01", slot=cs.slot_id(0)))
            assert server.messages(29, 0.5) == []
            # A poll of the call server is answered on its slot, through the translation.
            server.send_message(cs.link_message(29, b"", slot=cs.slot_id(2)))
            answer = server.expect_message(29, timeout=3)
            assert answer.msg[0] == cs.slot_id(2) and answer.valid()
            assert all(p.valid() for p in server.received), [p for p in server.received if not p.valid()]
            assert all(p.source == MAPPED for p in server.received)
            assert board.restarts() == []
            board.exit_cleanly()
        finally:
            board.close()
            peer.close()


def _not_binding(p):
    return not cs.is_binding(p)


def test_failed_discovery_registers_without_nat_elements_and_starts_again():
    # Each fault meets one binding request in turn; after each the registration goes
    # out plain (63 bytes) and a new binding request follows. The last one is answered.
    own = ("10.10.10.246", 5588)
    faults = [
        ("response without 129", lambda s: s.send_packet(
            5, 4, 0x44, cs.binding_response(SERVER, own, own, mapped_tlv=False))),
        ("response without 130", lambda s: s.send_packet(
            5, 4, 0x44, cs.binding_response(SERVER, own, own, alternate_tlv=False))),
        ("error bits 4", lambda s: s.send_packet(5, 4, 0x44, cs.binding_error(SERVER, own, 4))),
        ("no acknowledgement", None),
        ("acknowledged, unanswered", None),
    ]
    names = [f[0] for f in faults] + ["answered"]
    with BoardNet() as net:
        peer = Peer(net, auto_ack=_not_binding)  # binding requests are acknowledged below
        server = peer.server
        board = Board(netns=net.board_ns)
        configstore.seed(board.root, REMOTE)
        try:
            board.start()
            req = server.expect(lambda p: cs.is_binding(p, cs.NAT_REQUEST), timeout=15)
            server.ack(req)
            copies = [req]
            for i, (what, fault) in enumerate(faults):
                if fault is not None:
                    fault(server)
                nxt, reg, next_copies = None, None, []
                deadline = time.monotonic() + 12
                while nxt is None or reg is None:
                    assert time.monotonic() < deadline, (what, copies, nxt, reg)
                    p = server.recv(0.5)
                    if p is None:
                        continue
                    if cs.is_binding(p, cs.NAT_REQUEST) and p.seq == req.seq:
                        copies.append(p)
                    elif cs.is_binding(p, cs.NAT_REQUEST) and nxt is not None and p.seq == nxt.seq:
                        next_copies.append(p)
                    elif cs.is_binding(p, cs.NAT_REQUEST):
                        nxt = p
                        next_copies = [p]
                        if names[i + 1] != "no acknowledgement":
                            server.ack(p)
                    elif p.cls == 2 and p.payload[6] == 31:
                        reg = p
                if what == "no acknowledgement":
                    # Five transmissions (0 to 710 ms), given up at 900 ms.
                    assert len(copies) == 5, copies
                    assert copies[-1].when - req.when < 0.8 <= reg.when - req.when
                else:
                    assert len(copies) == 1, (what, copies)
                if what == "acknowledged, unanswered":
                    assert reg.when - req.when >= 3.9
                assert len(reg.payload) - 9 == 63, what
                els = dict(cs.elements(reg.payload[9:]))
                assert 76 not in els and 77 not in els and els[63] == b"\x02", what
                req, copies = nxt, next_copies
            # Answered at last: the next registration carries the mapped address.
            server.send_packet(5, 4, 0x44, cs.binding_response(SERVER, own, own))
            reg = server.expect_message(31, timeout=8)
            assert len(reg.msg[4]) == 76 and registration_elements(reg)[76] == cs.ip_bytes(own[0])
            board.exit_cleanly()
        finally:
            board.close()
            peer.close()
