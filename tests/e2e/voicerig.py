"""The board in its namespace with the test call server and an RTP peer at 10.10.10.2,
as the end-to-end tests of the voice orders use them."""
import os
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


def used_kb(directory):
    """Kilobytes the emulated flash store counts as used below `directory`: each
    regular file's size rounded up to a kilobyte."""
    kb = 0
    for base, _, files in os.walk(directory):
        for name in files:
            p = os.path.join(base, name)
            if os.path.isfile(p) and not os.path.islink(p):
                kb += (os.path.getsize(p) + 1023) // 1024
    return kb


def set_free_kb(board, free1, free2):
    """Sizes both flash stores so that each has the given free kilobytes now."""
    for store, free in (("nand1", free1), ("nand2", free2)):
        board.write_file("dev/%s.kb" % store, str(used_kb(board.path("mnt/" + store)) + free))


def process_tree(pid):
    """The process `pid` and its descendants (the firmware runs under "ip netns exec")."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        for task in os.listdir("/proc/%d/task" % p) if os.path.exists("/proc/%d/task" % p) else []:
            try:
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo += [int(x) for x in f.read().split()]
            except OSError:
                pass
    return out


def open_paths(pid):
    """The paths the process `pid` and its descendants hold open."""
    out = []
    for p in process_tree(pid):
        try:
            fds = os.listdir("/proc/%d/fd" % p)
        except OSError:
            continue
        for fd in fds:
            try:
                out.append(os.readlink("/proc/%d/fd/%s" % (p, fd)))
            except OSError:
                pass
    return out
