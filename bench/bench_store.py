"""The main loop's stall while it serves the bulk store orders 33, 171, 177 and 36 on a
full store (2000 messages with their preambles, half on each store, and 300
greetings), with the real firmware registered with the test call server. Each order is
followed by a file query that the board answers in its next pass; the time from the
order to that answer, less the same query's round trip on an idle board, is the stall.
The goal is each under 1 s on the host, well inside the 4.9 s after which the watchdog
back-up lets a held main loop restart the board.

    python3 bench/bench_store.py build-bench/qorb     (as root)
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
if len(sys.argv) > 1:
    os.environ["QORB_BIN"] = os.path.abspath(sys.argv[1])

import callserver as cs  # noqa: E402
from netns import BoardNet  # noqa: E402
from test_voice_store_orders import BOARD_MAC, answers_until_fence, clear_stores  # noqa: E402
from voicerig import VoiceRig  # noqa: E402

RUNS = int(os.environ.get("QORB_STORE_RUNS", "5"))
GOAL_S = 1.0
WATCHDOG_S = 4.9
STATION = 201


def lay_full_store(board):
    """2000 messages of station STATION (the odd on store 0, the even on store 1) with
    their preambles, and 100 greetings of each type split over both stores."""
    clear_stores(board)
    for n in range(1, 2001):
        store = "mnt/nand1/msg/" if n % 2 else "mnt/nand2/"
        own = ("/mnt/nand1/msg/%d.pre" if n % 2 else "/mnt/nand2/%d.pre") % n
        board.write_file(store + "%d.usr" % n, cs.message_header(str(STATION).encode(), own.encode()) + b"\x7f" * 160)
        board.write_file(store + "%d.pre" % n, b"\x7f" * 160)
    for t in (1, 2, 3):
        for n in range(1, 101):
            board.write_file(("mnt/nand1/msg/" if n % 2 else "mnt/nand2/") + "%d_%d.sys" % (t, n), b"\x7f" * 160)


def timed(rig, type_, payload):
    start = time.monotonic()
    if type_ is not None:
        rig.order(1, type_, payload)
    answers_until_fence(rig)
    return time.monotonic() - start


ORDERS = [
    ("33 ready: renaming, three inventories, full notice", 33, cs.ready_order(True), False),
    ("171 one station's 2000 messages", 171, cs.station_delete(STATION), True),
    ("177 600 stations over 2000 messages", 177, cs.callee_range(1, 601), True),
    ("177 600 stations, no message matches", 177, cs.callee_range(1000, 1600), False),
    ("36 every message and preamble", 36, b"", True),
]


def main():
    with BoardNet() as net:
        rig = VoiceRig(net)
        try:
            rig.board.start()
            cs.register(rig.server, BOARD_MAC)
            answers_until_fence(rig)
            idle = statistics.median(timed(rig, None, b"") for _ in range(20))
            results = []
            for name, type_, payload, deletes in ORDERS:
                times = []
                for _ in range(RUNS):
                    lay_full_store(rig.board)
                    time.sleep(0.2)
                    rig.board.serial.drain(0.05)
                    times.append(timed(rig, type_, payload) - idle)
                    rig.board.serial.drain(0.05)
                    left = len(os.listdir(rig.board.path("mnt/nand2")))
                    assert (left < 2000) == deletes, "%s: %d files left on store 1" % (name, left)
                results.append((name, statistics.median(times), max(times)))
        finally:
            rig.close()
    print("main-loop stall of the bulk store orders, full store (2000 messages and preambles, 300 greetings)")
    print("  idle pass: an answer's round trip %.1f ms" % (idle * 1000))
    for name, median, worst in results:
        print("  %-52s median %7.1f ms, worst %7.1f ms   (goal < %.0f ms; watchdog back-up %.1f s)"
              % (name, median * 1000, worst * 1000, GOAL_S * 1000, WATCHDOG_S))


if __name__ == "__main__":
    main()
