#!/usr/bin/python3
"""Web requests per second: wrk from the peers' namespace against the board's small
page, style sheet and image, then against busybox httpd serving the same files in the
board's namespace, both with "Connection: close", at 3 and 20 connections.

    web_bench.py [path to qorb]

The board's loop sets the bound: three client slots, one accept and a 20 ms pause per
pass, so a page needs several passes (accept, read, header, body) and some 30 to 40
small pages a second is what the loop allows."""
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from board import Board  # noqa: E402
from netns import BOARD_IP, BoardNet  # noqa: E402
from webpeer import wait_for_web  # noqa: E402

SECONDS = 5
FILES = {
    "index.htm": b"<html><head><title>QORB</title><link rel=stylesheet href=style.css></head><body>"
                 + b"<p>voice-mail board</p>" * 30 + b"<img src=logo.png></body></html>",
    "style.css": b"body { font-family: sans-serif; color: #223; }\n" * 8,
    "logo.png": bytes(range(256)) * 8,
}


def wrk(net, path, conns):
    cmd = ["wrk", "-t", str(min(conns, 2)), "-c", str(conns), "-d", "%ds" % SECONDS, "--timeout", "10s",
           "--latency", "-H", "Connection: close", "http://%s/%s" % (BOARD_IP, path)]
    p = net.peer_run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.communicate(timeout=SECONDS + 60)[0].decode(errors="replace")

    def find(pattern, default="0"):
        m = re.search(pattern, out)
        return m.group(1) if m else default
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {
        "rps": float(find(r"Requests/sec:\s+([\d.]+)")),
        "p50": find(r"50%\s+(\S+)", "-"),
        "p99": find(r"99%\s+(\S+)", "-"),
        "errors": "c%s r%s w%s t%s" % errors.groups() if errors else "none",
        "non2xx": int(find(r"Non-2xx or 3xx responses: (\d+)")),
        "requests": int(find(r"(\d+) requests in")),
    }


def run_all(net):
    return {(name, conns): wrk(net, name, conns) for conns in (3, 20) for name in FILES}


def main():
    qorb = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench", "qorb")
    os.environ["QORB_BIN"] = os.path.abspath(qorb)
    import board as board_module
    board_module.QORB_BIN = os.environ["QORB_BIN"]
    with BoardNet() as net:
        b = Board(netns=net.board_ns)
        for name, data in FILES.items():
            b.write_file("home/http/" + name, data)
        with b:
            wait_for_web(net)
            ours = run_all(net)
            b.exit_cleanly()
        with tempfile.TemporaryDirectory() as www:
            for name, data in FILES.items():
                with open(os.path.join(www, name), "wb") as f:
                    f.write(data)
            ref = subprocess.Popen(["ip", "netns", "exec", net.board_ns, "busybox", "httpd", "-f", "-p", "80",
                                    "-h", www])
            try:
                time.sleep(0.5)
                theirs = run_all(net)
            finally:
                ref.terminate()
                ref.wait(5)
    print("web requests, wrk with Connection: close, %d s each" % SECONDS)
    print("bound of the board's loop: 3 slots, 1 accept and a 20 ms pause per pass "
          "(at most 50 accepts/s; some 30 to 40 small pages/s)")
    print("%-10s %5s | %9s %9s %9s %-18s | %9s %9s %9s %-18s | %6s"
          % ("file", "conns", "board r/s", "p50", "p99", "errors", "bbox r/s", "p50", "p99", "errors", "ratio"))
    for (name, conns), o in ours.items():
        t = theirs[(name, conns)]
        ratio = o["rps"] / t["rps"] if t["rps"] else 0.0
        print("%-10s %5d | %9.1f %9s %9s %-18s | %9.1f %9s %9s %-18s | %6.3f"
              % (name, conns, o["rps"], o["p50"], o["p99"], o["errors"], t["rps"], t["p50"], t["p99"],
                 t["errors"], ratio))
        if o["non2xx"]:
            print("  board: %d answers not 200" % o["non2xx"])


if __name__ == "__main__":
    main()
