"""Two network namespaces joined by a veth pair: the board's ("eth0" 10.10.10.246/24)
and the peers' (10.10.10.2/24, the call server's default address, where the test's
servers run). Names carry the test process's id, so tests run side by side.

    with BoardNet() as net:
        Board(netns=net.board_ns) ...
        net.peer_run(["python3", "-c", "..."])  # or net.peer_socket(...)
"""
import ctypes
import itertools
import os
import socket
import subprocess

BOARD_IP = "10.10.10.246"
PEER_IP = "10.10.10.2"
SECOND_PEER_IP = "10.10.10.3"  # a second client in the peers' namespace, when asked for
GATEWAY_IP = "10.10.10.1"
NETMASK = "255.255.255.0"

_counter = itertools.count()
_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def ip(*args, ns=None, check=True):
    cmd = ["ip"] + (["-n", ns] if ns else []) + list(args)
    return subprocess.run(cmd, check=check, capture_output=True, text=True)


class BoardNet:
    def __init__(self, board_ip=BOARD_IP, peer_ip=PEER_IP, prefix=24, board_mac=None, more_peer_ips=()):
        n = "%d%d" % (os.getpid(), next(_counter))
        self.board_ns = "qb" + n
        self.peer_ns = "qp" + n
        self.board_ip = board_ip
        self.peer_ip = peer_ip
        self.prefix = prefix
        self.board_mac = board_mac
        self.more_peer_ips = tuple(more_peer_ips)  # further addresses of the peers' eth0

    def __enter__(self):
        try:
            ip("netns", "add", self.board_ns)
            ip("netns", "add", self.peer_ns)
            ip("link", "add", "eth0", "netns", self.board_ns, "type", "veth",
               "peer", "name", "eth0", "netns", self.peer_ns)
            if self.board_mac:
                ip("link", "set", "eth0", "address", self.board_mac, ns=self.board_ns)
            for ns, addr in ((self.board_ns, self.board_ip), (self.peer_ns, self.peer_ip)):
                ip("addr", "add", "%s/%d" % (addr, self.prefix), "dev", "eth0", ns=ns)
                ip("link", "set", "lo", "up", ns=ns)
                ip("link", "set", "eth0", "up", ns=ns)
                ip("route", "add", "224.0.0.0/4", "dev", "eth0", ns=ns)
            for addr in self.more_peer_ips:
                ip("addr", "add", "%s/%d" % (addr, self.prefix), "dev", "eth0", ns=self.peer_ns)
        except BaseException:
            self.__exit__()  # a half-made network is never left behind
            raise
        return self

    def __exit__(self, *exc):
        for ns in (self.board_ns, self.peer_ns):
            ip("netns", "del", ns, check=False)
        return False

    def peer_mac(self):
        out = ip("-br", "link", "show", "eth0", ns=self.peer_ns).stdout.split()
        return out[2]

    def peer_run(self, cmd, **kw):
        """Starts `cmd` in the peers' namespace; returns the Popen."""
        return subprocess.Popen(["ip", "netns", "exec", self.peer_ns] + list(cmd), **kw)

    def in_peer(self, fn, *args, **kw):
        """Runs fn(*args) with this thread in the peers' namespace, so sockets made in
        it live there; the thread returns to its own namespace after."""
        return _in_ns(self.peer_ns, fn, *args, **kw)

    def in_board(self, fn, *args, **kw):
        return _in_ns(self.board_ns, fn, *args, **kw)

    def peer_socket(self, family=socket.AF_INET, type=socket.SOCK_DGRAM, proto=0):
        """A socket of the peers' namespace, usable from this (the test's) thread."""
        return self.in_peer(socket.socket, family, type, proto)


def _in_ns(ns, fn, *args, **kw):
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns)
        try:
            return fn(*args, **kw)
        finally:
            _libc.setns(own, CLONE_NEWNET)
    finally:
        os.close(own)
        os.close(target)
