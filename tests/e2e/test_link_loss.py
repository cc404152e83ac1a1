"""Reliable delivery under loss: nftables in the peers' namespace drops one datagram
in ten at random each way between the board and the call server. Registration still
completes, and over a few hundred reliable messages each way every one reaches the
other side's application exactly once: each poll of the call server is answered once
by the board, and each of the board's answers is new to the call server."""
import subprocess
import time

import callserver as cs
from board import Board
from netns import BoardNet

BOARD_MAC = "02:4b:56:00:00:01"
MESSAGES = 300
TRIES = 8  # the call server's own sendings of a message (the board's rule: 5)
RESEND_S = 0.2


def lossy(net):
    """Each namespace drops one in ten of the datagrams that arrive from the other (on
    the input hooks, so no sender sees an error)."""
    for ns, source in ((net.peer_ns, "10.10.10.246"), (net.board_ns, "10.10.10.2")):
        rules = """
table inet qorbloss {
  chain in {
    type filter hook input priority 0;
    ip saddr %s udp dport 5588 numgen random mod 10 == 0 drop
  }
}
""" % source
        subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, text=True,
                       check=True, capture_output=True)


class LossyCallServer:
    """The call server's application over a lossy link: it acknowledges every reliable
    packet of the board (again for each copy), takes each only once (by sequence, as a
    duplicate filter would) and resends its own messages until they are acknowledged."""

    def __init__(self, server):
        self.server = server
        self.seen = set()
        self.repeats = 0  # copies of packets already taken: the loss at work
        self.inbox = []  # link messages of the board, each once: (type, payload)

    def _take(self, p):
        if p.cls != 2 or len(p.payload) < 9:
            return
        if p.flags & cs.F_RELIABLE:
            if p.seq in self.seen:
                self.repeats += 1
                return
            self.seen.add(p.seq)
        self.inbox.append(p.message())

    def pump(self, timeout):
        p = self.server.recv(timeout)
        if p is not None:
            self._take(p)
        return p

    def deliver(self, message):
        seq = self.server.next_seq()
        for _ in range(TRIES):
            self.server.send_message(message, seq=seq)
            deadline = time.monotonic() + RESEND_S
            while time.monotonic() < deadline:
                p = self.pump(max(0.001, deadline - time.monotonic()))
                if p is not None and p.is_ack(seq):
                    return
        raise AssertionError("message %r never acknowledged" % (message[:9],))

    def wait_for(self, type, count, timeout):
        deadline = time.monotonic() + timeout
        while sum(1 for m in self.inbox if m[3] == type) < count:
            assert time.monotonic() < deadline, (type, count, len(self.inbox))
            self.pump(0.1)

    def settle(self, duration):
        deadline = time.monotonic() + duration
        while time.monotonic() < deadline:
            self.pump(0.1)


def test_registration_and_every_message_once_under_loss():
    with BoardNet() as net:
        lossy(net)
        sock = net.peer_socket()
        sock.bind(("10.10.10.2", cs.LINK_PORT))
        peer = LossyCallServer(cs.CallServer(sock, auto_ack=True))
        board = Board(netns=net.board_ns)
        try:
            board.start()
            peer.wait_for(31, 1, timeout=30)
            peer.deliver(cs.registration_ack(BOARD_MAC))
            peer.wait_for(0, 1, timeout=10)  # the status report: registered
            peer.deliver(cs.link_message(33, b"", slot=cs.slot_id(0)))
            for _ in range(MESSAGES):
                peer.deliver(cs.link_message(29, b"", slot=cs.slot_id(0)))
            peer.wait_for(29, MESSAGES, timeout=60)
            peer.settle(2.0)  # resends still under way would show up as extra answers
            answers = [m for m in peer.inbox if m[3] == 29]
            assert len(answers) == MESSAGES
            assert all(m[0] == cs.slot_id(0) and m[4] == b"" for m in answers)
            assert [m[3] for m in peer.inbox].count(0) == 1  # one registration, one report
            assert peer.repeats > 0  # acknowledgements were lost, and the board resent
            assert board.restarts() == []
            board.exit_cleanly()
        finally:
            board.close()
            sock.close()
