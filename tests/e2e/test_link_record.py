"""The record receiver on TCP port 7176 end to end: the exchange of control frames and
data blocks, its refusals, frames split across reads or joined to data, a peer that
closes mid-data, one connection at a time with the next waiting in the backlog (at no
cost of CPU time), and hundreds of connections that leave no thread or stack behind."""
import os
import socket
import time

import pytest

import recordpeer as rp
from board import Board
from netns import BoardNet

BOARD_IP = "10.10.10.246"


@pytest.fixture
def board():
    with BoardNet() as net:
        b = Board(netns=net.board_ns)
        b.net = net
        try:
            b.start()
            b.connect = lambda: connect(net)
            deadline = time.monotonic() + 15
            while True:  # the receiver listens once the link stack runs
                try:
                    peer = b.connect()
                    break
                except OSError:
                    assert time.monotonic() < deadline, "nothing listens on 7176"
                    time.sleep(0.1)
            peer.send(rp.frame(1, 5))
            assert peer.frame() == (2, 5, 0, 1, 0)
            peer.close()
            yield b
            b.exit_cleanly()
        finally:
            b.close()


def connect(net):
    s = net.peer_socket(type=socket.SOCK_STREAM)
    s.settimeout(3)
    s.connect((BOARD_IP, rp.PORT))
    return rp.RecordPeer(s)


def test_exchange_refusals_and_framing(board):
    # The whole exchange: the completion answer comes a second after the last block.
    p = board.connect()
    start, data, done, delay, end = p.transfer(kind=1, blocks=2)
    assert start == (4, 2, 1, 1, 1024) and data == (2, 2, 1, 1, 1024)
    assert done == (2, 4, 1, 1, 1024) and 0.9 <= delay < 3.0
    assert end == (2, 5, 0, 1, 0) and p.closed()
    p.close()

    cases = [
        ("kind 3 refused", [rp.frame(3, 2, kind=3, length=512)], [(4, 2, 3, 0, 512)], True),
        ("1/5 in control state", [rp.frame(1, 5)], [(2, 5, 0, 1, 0)], True),
        ("1/6 in control state", [rp.frame(1, 6)], [(2, 5, 0, 1, 0)], True),
        ("data request for another kind", [rp.frame(3, 2, kind=2, length=512), rp.frame(1, 2, kind=1)],
         [(4, 2, 2, 1, 512), (2, 2, 2, 0, 512)], True),
        ("wrong magic ignored", [rp.frame(3, 2, kind=1, length=512, magic=0xC0DF), rp.frame(3, 2, kind=2, length=8)],
         [(4, 2, 2, 1, 8)], False),
        ("start of another subtype ends it", [rp.frame(3, 3, kind=1, length=8)], [], True),
    ]
    for what, frames, answers, closes in cases:
        p = board.connect()
        for f in frames:
            p.send(f)
            time.sleep(0.05)
        assert [p.frame() for _ in answers] == answers, what
        if closes:
            assert p.closed(), what
        else:
            p.send(rp.frame(1, 5))
            assert p.frame() == (2, 5, 0, 1, 0) and p.closed(), what
        p.close()

    # A frame split over short reads is joined; a data request with its data in one
    # write counts those bytes as data.
    p = board.connect()
    f = rp.frame(3, 2, kind=2, length=1024)
    for piece in (f[:1], f[1:5], f[5:11], f[11:]):
        p.send(piece)
        time.sleep(0.05)
    assert p.frame() == (4, 2, 2, 1, 1024)
    p.send(rp.frame(1, 2, kind=2) + bytes(700))
    assert p.frame() == (2, 2, 2, 1, 1024)
    p.send(bytes(324))
    assert p.frame(timeout=4) == (2, 4, 2, 1, 1024)
    # Two frames in one write are two frames.
    p.send(rp.frame(3, 2, kind=1, length=512) + rp.frame(1, 5))
    assert p.frame() == (4, 2, 1, 1, 512) and p.frame() == (2, 5, 0, 1, 0) and p.closed()
    p.close()

    # A peer that closes mid-data: the next connection gets its whole exchange.
    p = board.connect()
    p.send(rp.frame(3, 2, kind=1, length=1024))
    p.frame()
    p.send(rp.frame(1, 2, kind=1) + bytes(300))
    p.frame()
    p.close()
    p = board.connect()
    assert p.transfer(kind=1, blocks=1)[2] == (2, 4, 1, 1, 512)
    p.close()


def test_back_to_back_connections_each_get_their_exchange(board):
    first = board.connect()
    first.send(rp.frame(3, 2, kind=1, length=512))
    assert first.frame() == (4, 2, 1, 1, 512)
    second = board.connect()  # waits in the backlog while the first is served
    second.send(rp.frame(3, 2, kind=2, length=1024))
    with pytest.raises(socket.timeout):
        second.frame(timeout=0.5)
    first.send(rp.frame(1, 2, kind=1))
    assert first.frame() == (2, 2, 1, 1, 512)
    first.send(bytes(512))
    assert first.frame(timeout=4) == (2, 4, 1, 1, 512)
    first.send(rp.frame(1, 5))
    assert first.frame() == (2, 5, 0, 1, 0) and first.closed()
    # The second is taken now, its start frame read from where it waited.
    assert second.frame() == (4, 2, 2, 1, 1024)
    second.send(rp.frame(1, 2, kind=2) + bytes(1024))
    assert second.frame() == (2, 2, 2, 1, 1024) and second.frame(timeout=4) == (2, 4, 2, 1, 1024)
    second.close()
    first.close()


def firmware_pid(board):
    """The firmware's process: the launcher execs into it."""
    pid = board.proc.pid
    assert os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "qorb"
    return pid


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def cpu_over(pid, seconds):
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return cpu_seconds(pid) - before


def test_waiting_connection_costs_no_cpu_time(board):
    pid = firmware_pid(board)
    idle = cpu_over(pid, 2.0)
    served = board.connect()
    served.send(rp.frame(3, 2, kind=1, length=512))
    assert served.frame() == (4, 2, 1, 1, 512)
    waiting = board.connect()
    busy = cpu_over(pid, 2.0)
    # A receive loop whose select never waits would burn the whole 2 s of a core.
    assert busy < idle + 0.6, (idle, busy)
    served.send(rp.frame(1, 5))
    assert served.frame() == (2, 5, 0, 1, 0)
    waiting.send(rp.frame(1, 5))
    assert waiting.frame() == (2, 5, 0, 1, 0)
    served.close()
    waiting.close()


def settled_threads(pid, quiet=0.5, limit=10.0):
    """The thread count once it has held for `quiet` seconds: start-up may still be
    starting its threads when the test begins."""
    end = time.monotonic() + limit
    count, since = status(pid, "Threads"), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = status(pid, "Threads")
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return count


def test_hundreds_of_connections_leave_no_thread_or_stack(board):
    pid = firmware_pid(board)
    threads = settled_threads(pid)
    size = status(pid, "VmSize")
    for _ in range(300):
        p = board.connect()
        p.send(rp.frame(1, 5))
        assert p.frame() == (2, 5, 0, 1, 0) and p.closed()
        p.close()
    # The last connection's thread may still be ending on a loaded machine.
    end = time.monotonic() + 5
    while status(pid, "Threads") > threads and time.monotonic() < end:
        time.sleep(0.05)
    assert status(pid, "Threads") <= threads
    # An unjoined thread would keep its stack mapped: 300 of them, hundreds of MiB.
    grown_kib = status(pid, "VmSize") - size
    assert grown_kib < 64 * 1024, grown_kib
