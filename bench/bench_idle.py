"""The idle board: the release firmware in network and IPC namespaces of its own, first
with nobody on the link (no call server answers its registration requests), then
registered with the test call server, which polls it as a call server does; nobody is
at the console either time. For each, over a window of `QORB_IDLE_SECONDS` (30) after
the start has settled, prints every thread's share of one core and its wakes per
second (voluntary context switches), the whole process's, and its resident size,
beside the bound the main loop's 10 ms pass sets (100 wakes a second). The share of a
core is given twice: as top shows it (user and system time, counted at the clock's
ticks) and as the scheduler ran the thread (every nanosecond on a core, the switches
to it included).

    sudo /usr/bin/python3 bench/bench_idle.py [qorb ...]

With several executables given (an older build beside the current one), each is
measured in turn in the same run. Needs root for the namespaces.
"""
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import callserver as cs  # noqa: E402
from board import Board  # noqa: E402
from netns import BoardNet  # noqa: E402

BOARD_MAC = "02:4b:56:00:00:01"   # the boot environment's default
SETTLE_S = 5.0                    # start-up work (store, DSP start, first requests) ends
POLL_EVERY_S = 2.0                # the test call server's keep-alive polls
MAIN_LOOP_WAKES = 100.0           # one pass every 10 ms


TICK_NS = 1e9 / os.sysconf("SC_CLK_TCK")


def tasks(pid):
    """{tid: (name, tick ns, run ns, voluntary switches)} of every thread."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open("%s/%s/comm" % (base, tid)) as f:
                name = f.read().strip()
            with open("%s/%s/stat" % (base, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
                ticks = (int(fields[11]) + int(fields[12])) * TICK_NS  # utime, stime
            with open("%s/%s/schedstat" % (base, tid)) as f:
                run = int(f.read().split()[0])
            with open("%s/%s/status" % (base, tid)) as f:
                vol = next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration, ValueError):
            continue  # the thread ended meanwhile
        out[int(tid)] = (name, ticks, run, vol)
    return out


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS"))


def measure(pid, seconds):
    before = tasks(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    after = tasks(pid)
    span = time.monotonic() - t0
    rows = []
    for tid, (name, ticks, run, vol) in sorted(after.items()):
        _, ticks0, run0, vol0 = before.get(tid, (name, 0, 0, 0))
        rows.append((name, tid, (ticks - ticks0) / (span * 1e9) * 100.0,
                     (run - run0) / (span * 1e9) * 100.0, (vol - vol0) / span))
    return rows, rss_kb(pid)


def report(title, rows, rss):
    print("  %s" % title)
    print("    %-16s %7s %9s %9s %9s" % ("thread", "tid", "cpu %", "run %", "wakes/s"))
    for name, tid, cpu, run, wakes in rows:
        print("    %-16s %7d %9.3f %9.3f %9.1f" % (name, tid, cpu, run, wakes))
    totals = [sum(r[i] for r in rows) for i in (2, 3, 4)]
    print("    %-16s %7s %9.3f %9.3f %9.1f   (main loop's bound: %.0f wakes/s; resident %.1f MB)"
          % ("process", "", totals[0], totals[1], totals[2], MAIN_LOOP_WAKES, rss / 1024.0))
    return totals


class SerialReader(threading.Thread):
    """Takes what the board prints, as a terminal would, so its line never fills."""

    def __init__(self, board):
        super().__init__(daemon=True)
        self.board = board
        self.running = True

    def run(self):
        while self.running:
            self.board.serial._pump(0.2)
            self.board.serial.seen = self.board.serial.seen[-65536:]
            self.board.serial.pos = 0


class Poller(threading.Thread):
    """The call server's side once registered: a keep-alive poll every few seconds, and
    every reliable packet of the board acknowledged."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.running = True

    def run(self):
        last = 0.0
        while self.running:
            if time.monotonic() - last >= POLL_EVERY_S:
                self.server.send_message(cs.link_message(29, b"", slot=cs.slot_id(0)))
                last = time.monotonic()
            self.server.recv(0.2)


def run_case(qorb, registered, seconds):
    with BoardNet() as net:
        peer = None
        poller = None
        if registered:
            peer = net.peer_socket()
            peer.bind((net.peer_ip, cs.LINK_PORT))
        board = Board(netns=net.board_ns)
        board.command = lambda: ["ip", "netns", "exec", net.board_ns, "unshare", "--ipc", qorb]
        reader = SerialReader(board)
        try:
            board.start()
            reader.start()
            if registered:
                server = cs.CallServer(peer, auto_ack=True)
                cs.register(server, BOARD_MAC, server_mac=net.peer_mac(), timeout=20)
                poller = Poller(server)
                poller.start()
            time.sleep(SETTLE_S)
            if board.proc.poll() is not None:
                raise RuntimeError("the board ended during its start (status %s)" % board.proc.returncode)
            rows, rss = measure(board.proc.pid, seconds)
            if board.proc.poll() is not None:
                raise RuntimeError("the board ended while measured")
            return rows, rss
        finally:
            if poller:
                poller.running = False
                poller.join()
            reader.running = False
            reader.join()
            board.close()
            if peer:
                peer.close()


def main():
    seconds = float(os.environ.get("QORB_IDLE_SECONDS", "30"))
    default = os.path.join(HERE, "..", "build-bench", "qorb")
    for qorb in [os.path.abspath(p) for p in (sys.argv[1:] or [default])]:
        print("idle board: %s, %.0f s per case" % (qorb, seconds))
        for registered, title in ((False, "no call server"),
                                  (True, "registered with the test call server, console signed out")):
            rows, rss = run_case(qorb, registered, seconds)
            report(title, rows, rss)


if __name__ == "__main__":
    main()
