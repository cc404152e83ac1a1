"""The board in its namespace with the test call server and an RTP peer at 10.10.10.2,
as the end-to-end tests of the voice orders use them."""
import time

import callserver as cs
from board import Board

PEER_IP = "10.10.10.2"
RTP_PEER_PORT = 4000


def wait_for(fn, timeout=5.0, what="condition"):
    """The first true value of `fn`, tried every 50 ms; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        assert time.monotonic() < deadline, "no %s within %.1fs" % (what, timeout)
        time.sleep(0.05)


class VoiceRig:
    def __init__(self, net, **board_kw):
        self.net = net
        self.sock = net.peer_socket()
        self.sock.bind((PEER_IP, cs.LINK_PORT))
        self.server = cs.CallServer(self.sock, auto_ack=True)
        self.board = Board(netns=net.board_ns, **board_kw)
        self.rtp_sock = net.peer_socket()
        self.rtp_sock.bind((PEER_IP, RTP_PEER_PORT))
        self.peer = cs.RtpPeer(self.rtp_sock)

    def close(self):
        self.board.close()
        self.rtp_sock.close()
        self.sock.close()

    def order(self, channel, type, payload):
        self.server.send_message(cs.link_message(type, payload, slot=cs.slot_id(channel)))
