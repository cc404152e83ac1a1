"""Registration with the test call server end to end, the board in a network namespace
of its own: the first request at its time with its elements, the acknowledgement with
slot ids and settings answered by the status report (from then on by direct sending to
the call server's MAC), type 33 making the board ready, keep-alive polls answered on
their slot, orders from another address dropped, and a stored reset cause reported by
the next start."""
import socket
import struct
import time

import callserver as cs
import configstore
from board import Board
from netns import BoardNet, ip

BOARD_MAC = "02:4b:56:00:00:01"  # the boot environment's default: first request after 200 ticks


def request_elements(reset_cause):
    return [
        (1, cs.mac_bytes(BOARD_MAC)), (2, cs.ip_bytes("10.10.10.246")), (6, b"\x07"),
        (7, struct.pack("!H", 5588)), (8, b"\x08"), (27, b"\x00"), (44, bytes([1, 20, 2, 20])),
        (50, bytes([reset_cause])), (67, b"\x08"), (12, b"40Ha"), (14, bytes(4)), (86, bytes([25])),
        (36, cs.ip_bytes("10.10.10.2")), (56, cs.ip_bytes("10.10.10.1")),
    ]


class Peer:
    def __init__(self, net, address="10.10.10.2"):
        self.sock = net.peer_socket()
        self.sock.bind((address, cs.LINK_PORT))
        self.server = cs.CallServer(self.sock, own_ip=address, auto_ack=True)

    def close(self):
        self.sock.close()




def led_samples(board, duration):
    seen = []
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        seen.append(board.state())
        time.sleep(0.03)
    return seen


def test_registration_ready_and_keep_alive():
    with BoardNet() as net:
        ip("addr", "add", "10.10.10.3/24", "dev", "eth0", ns=net.peer_ns)
        peer = Peer(net)
        stranger = Peer(net, "10.10.10.3")
        board = Board(netns=net.board_ns)
        try:
            started = time.monotonic()
            board.start()
            reg = peer.server.expect_message(31, timeout=15)
            assert time.monotonic() - started >= 1.5  # 200 ticks of 10 ms, not at once
            slot, seq, const, _, payload = reg.msg
            assert (slot, seq, const) == (cs.SLOT_UNASSIGNED, 0, 2)
            assert reg.source == ("10.10.10.246", cs.LINK_PORT) and reg.valid()
            assert reg.flags & cs.F_RELIABLE and not reg.flags & cs.F_GROUP  # unicast
            assert cs.elements(payload) == request_elements(0)

            # The acknowledgement, without a netmask element: the board keeps its mask
            # and answers with the status report on slot 0.
            peer_mac = net.peer_mac()
            sender = cs.ie(117, b"vm@kavro.example\x00")
            peer.server.send_message(cs.registration_ack(
                BOARD_MAC, server_mac=peer_mac, extra=cs.ie(43, b"\x01\x02") + sender))
            status = peer.server.expect_message(0, timeout=5)
            slot, seq, _, _, payload = status.msg
            assert (slot, seq, len(payload)) == (cs.slot_id(0), 0x21, 159)
            els = dict(cs.elements(payload))
            assert els[1] == cs.mac_bytes(BOARD_MAC) and els[2] == cs.ip_bytes("10.10.10.246")
            assert els[57] == b"\x01" and els[12] == b"40Ha"
            assert els[23][:5] == bytes([1, 0x1F, 0x42, 0xFF, 0xFF])  # channel 1, RTP port 8002

            # Type 33 makes the board ready, and keep-alive polls are answered on their
            # slot: the answer to the poll behind it also shows that type 33 was taken.
            peer.server.send_message(cs.link_message(33, b"", slot=cs.slot_id(0)))
            peer.server.send_message(cs.link_message(29, b"", slot=cs.slot_id(3)))
            answer = peer.server.expect_message(29, timeout=3)
            assert answer.msg[0] == cs.slot_id(3) and answer.msg[4] == b""
            # Ready, the link LED alone blinks (once the GPIO device's mirror of its state
            # has caught up, within a bound).
            others = ("led_record", "led_play", "led_full")
            deadline = time.monotonic() + 5
            while not all(board.state().get(k) == "0" for k in others):
                assert time.monotonic() < deadline, board.state()
                time.sleep(0.03)
            seen = led_samples(board, 1.2)
            assert {s.get("led_link") for s in seen} == {"0", "1"}, seen[-1]
            assert all(s.get(k) == "0" for s in seen for k in others)

            # The echo of the board's own poll is not answered.
            peer.server.send_message(cs.link_message(29, b"\xaa\x01\x01", slot=cs.slot_id(0)))
            assert peer.server.messages(29, 0.6) == []

            # Another address is acknowledged by the stack but not obeyed.
            seq = stranger.server.send_message(cs.link_message(29, b"", slot=cs.slot_id(0)))
            stranger.server.expect(lambda p: p.is_ack(seq))
            board.serial.expect(b"C> type 29 from 10.10.10.3 dropped: not the call server 10.10.10.2")
            assert stranger.server.messages(29, 0.3) == [] and peer.server.messages(29, 0.3) == []

            stored = configstore.load(board.root)
            assert stored["DURPMACADDRESS"] == peer_mac.replace(":", "")
            assert stored["RESETCOUNT"] == "0102"
            assert stored["IF0IPNETMASK"] == "255.255.255.0" and "DURPIPNETMASK" not in stored
            assert board.restarts() == []
            board.exit_cleanly()
        finally:
            board.close()
            peer.close()
            stranger.close()


def test_stored_reset_cause_is_reported_once():
    with BoardNet() as net:
        peer = Peer(net)
        board = Board(netns=net.board_ns)
        configstore.seed(board.root, {"RESETCAUSE": "33"})
        try:
            board.start()
            reg = peer.server.expect_message(31, timeout=15)
            assert dict(cs.elements(reg.msg[4]))[50] == b"\x03"
            assert configstore.load(board.root)["RESETCAUSE"] == "NO"
            board.exit_cleanly()
        finally:
            board.close()
            peer.close()


def test_repeated_acknowledgement_counts_only_from_the_registered_call_server():
    with BoardNet() as net:
        ip("addr", "add", "10.10.10.3/24", "dev", "eth0", ns=net.peer_ns)
        peer = Peer(net)
        outsider = Peer(net, "10.10.10.3")
        board = Board(netns=net.board_ns)
        configstore.seed(board.root, {"IF0IPGATEWAY": "10.10.10.1"})
        try:
            board.start()
            cs.register(peer.server, BOARD_MAC, server_mac=net.peer_mac())
            peer.server.send_message(cs.link_message(0, b"", slot=cs.slot_id(0)))
            peer.server.expect_message(0, timeout=5)

            # Well-formed and authenticated, naming the call server: dropped, with and
            # without another router.
            other_slots = cs.ie(3, bytes([0]) + bytes([0x77] * 4))
            for extra in (other_slots, other_slots + cs.ie(56, cs.ip_bytes("10.10.10.254"))):
                seq = outsider.server.send_message(cs.registration_ack(BOARD_MAC, extra=extra))
                outsider.server.expect(lambda p: p.is_ack(seq))
                board.serial.expect(b"C> type 31 from 10.10.10.3 dropped: not the call server 10.10.10.2")
            assert outsider.server.messages(0, 0.5) == []

            # The call server is still obeyed on its own slot ids, nothing was stored.
            peer.server.send_message(cs.link_message(0, b"", slot=cs.slot_id(0)))
            status = peer.server.expect_message(0, timeout=5)
            assert status.msg[0] == cs.slot_id(0)
            stored = configstore.load(board.root)
            assert stored["DURPIPADDRESS"] == "10.10.10.2" and stored["IF0IPGATEWAY"] == "10.10.10.1"

            # Its own repeat is taken as before: the status report follows.
            peer.server.send_message(cs.registration_ack(BOARD_MAC, seq=0x22))
            assert peer.server.expect_message(0, timeout=5).msg[1] == 0x22
            assert board.restarts() == []
            board.exit_cleanly()

            # After a restart (as after a lost keep-alive), another call server answering
            # the request registers the board and gives its orders.
            board.start()
            peer.server.expect_message(31, timeout=15)
            outsider.server.send_message(cs.registration_ack(BOARD_MAC, server_ip="10.10.10.3"))
            outsider.server.expect_message(0, timeout=5)
            outsider.server.send_message(cs.link_message(33, b"", slot=cs.slot_id(0)))
            outsider.server.send_message(cs.link_message(0, b"", slot=cs.slot_id(0)))
            outsider.server.expect_message(0, timeout=5)
            peer.server.send_message(cs.link_message(0, b"", slot=cs.slot_id(0)))
            board.serial.expect(b"C> type 0 from 10.10.10.2 dropped: not the call server 10.10.10.3")
            assert configstore.load(board.root)["DURPIPADDRESS"] == "10.10.10.3"
            board.exit_cleanly()
        finally:
            board.close()
            peer.close()
            outsider.close()
