"""The record receiver (TCP port 7176) of the real firmware: the rate at which it takes
a transfer of 64 MiB, beside a socat TCP sink fed the same way in the same run, and
the process's CPU share of a core with no connection and with one connection open
and a second waiting in the backlog (goal: the two differ by under 1 % of a core).

    python3 bench/bench_record.py build-bench/qorb     (as root)
"""
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
if len(sys.argv) > 1:
    os.environ["QORB_BIN"] = os.path.abspath(sys.argv[1])

import recordpeer as rp  # noqa: E402
from board import Board  # noqa: E402
from netns import BoardNet  # noqa: E402

TOTAL = 64 << 20
CHUNK = 1 << 16
SINK_PORT = 7177


def connect(net, port):
    s = net.peer_socket(type=socket.SOCK_STREAM)
    s.settimeout(10)
    deadline = time.monotonic() + 15
    while True:
        try:
            s.connect(("10.10.10.246", port))
            return s
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
            s.close()
            s = net.peer_socket(type=socket.SOCK_STREAM)
            s.settimeout(10)


def send_all(sock):
    block = bytes(CHUNK)
    for _ in range(TOTAL // CHUNK):
        sock.sendall(block)


def receiver_rate(net):
    peer = rp.RecordPeer(connect(net, rp.PORT), timeout=60)
    peer.send(rp.frame(3, 2, kind=1, length=TOTAL))
    peer.frame()
    peer.send(rp.frame(1, 2, kind=1))
    peer.frame()
    start = time.monotonic()
    send_all(peer.sock)
    done = peer.frame(timeout=120)
    elapsed = time.monotonic() - start - 1.0  # the answer waits a second after the last block
    peer.send(rp.frame(1, 5))
    peer.frame()
    peer.close()
    assert done == (2, 4, 1, 1, TOTAL), done
    return TOTAL / elapsed


def sink_rate(net):
    sink = subprocess.Popen(["ip", "netns", "exec", net.board_ns, "socat", "-u",
                             "TCP-LISTEN:%d,reuseaddr" % SINK_PORT, "OPEN:/dev/null"])
    try:
        s = connect(net, SINK_PORT)
        start = time.monotonic()
        send_all(s)
        s.shutdown(socket.SHUT_WR)
        s.recv(1)  # the sink closes once it has read everything
        elapsed = time.monotonic() - start
        s.close()
        sink.wait(10)
        return TOTAL / elapsed
    finally:
        if sink.poll() is None:
            sink.kill()


def cpu_share(pid, seconds):
    def ticks():
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    before = ticks()
    time.sleep(seconds)
    return 100.0 * (ticks() - before) / os.sysconf("SC_CLK_TCK") / seconds


def main():
    with BoardNet() as net:
        board = Board(netns=net.board_ns)
        try:
            board.start()
            probe = rp.RecordPeer(connect(net, rp.PORT))
            probe.send(rp.frame(1, 5))
            probe.frame()
            probe.close()
            time.sleep(2)  # start-up over
            rate = receiver_rate(net)
            sink = sink_rate(net)
            pid = board.proc.pid
            idle = cpu_share(pid, 10)
            served = rp.RecordPeer(connect(net, rp.PORT))
            served.send(rp.frame(3, 2, kind=1, length=512))
            served.frame()
            waiting = rp.RecordPeer(connect(net, rp.PORT))
            busy = cpu_share(pid, 10)
            served.send(rp.frame(1, 5))
            served.frame()
            waiting.send(rp.frame(1, 5))
            waiting.frame()
            served.close()
            waiting.close()
        finally:
            board.stop()
            board.close()
    print("record receiver (TCP 7176), 64 MiB in 512-byte blocks")
    print("  receiver: %.1f MiB/s   socat TCP sink: %.1f MiB/s" % (rate / 2**20, sink / 2**20))
    print("  CPU share of a core: no connection %.2f %%, one open and one waiting %.2f %% "
          "(difference %.2f %%; goal: under 1 %%)" % (idle, busy, busy - idle))


if __name__ == "__main__":
    main()
