"""Voice at real time on all eight channels: the release firmware with the DSP
emulator in a process of its own, four channels recording the peer's marked G.711
RTP while four play 30 s messages back to the peer, then the roles swapped. Prints
per round: recorded bytes missing or out of order (goal 0), played packets missing
or more than one interval late (goal 0), play-frame jitter p99 at the peer against
the ideal schedule (goal <= 2 ms), and the firmware's peak RSS (goal <= 16 MB).
The recording streams start at spread phases (the record thread's 10 ms pass bounds
the acknowledgement latency).

    python3 bench/bench_voice.py build-bench/qorb [seconds]     (as root)
"""
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
if len(sys.argv) > 1:
    os.environ["QORB_BIN"] = os.path.abspath(sys.argv[1])
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 30

import callserver as cs  # noqa: E402
from board import Board  # noqa: E402
from netns import BoardNet  # noqa: E402

BOARD_MAC = "02:4b:56:00:00:01"
BOARD_IP, PEER_IP = "10.10.10.246", "10.10.10.2"
FRAMES = SECONDS * 50
HEADER = 132


def p99(values):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * 0.99))]


def firmware_pids(pid):
    """The process and its descendants (the firmware runs under "ip netns exec")."""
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


def peak_rss_kb(pid):
    best = 0
    for p in firmware_pids(pid):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        best = max(best, int(line.split()[1]))
        except OSError:
            pass
    return best


def playback_file(channel):
    frames = cs.marked_signal(FRAMES, seed=channel * 1000)
    data = bytearray(HEADER)
    data[44:50] = b"empty\0"
    return bytes(data) + b"".join(frames), frames


def receive_all(sock, count, timeout, out):
    sock.settimeout(0.5)
    deadline = time.monotonic() + timeout
    while len(out) < count and time.monotonic() < deadline:
        try:
            data, _ = sock.recvfrom(4096)
        except OSError:
            continue
        out.append((time.monotonic(), data))


def round_(net, server, board, recorders, players, number):
    def order(ch, type_, payload):
        server.send_message(cs.link_message(type_, payload, slot=cs.slot_id(ch)))

    socks, sent, got = {}, {}, {}
    for ch in recorders + players:
        s = net.peer_socket()
        s.bind((PEER_IP, 4000 + 10 * ch))
        socks[ch] = s
    for ch in players:
        data, frames = playback_file(ch)
        board.write_file("mnt/nand1/msg/%d.usr" % (number + ch), data)
        sent[ch] = frames
        order(ch, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000 + 10 * ch, payload_type=0,
                                                   ssrc=0x7000 + ch))
    for ch in recorders:
        order(ch, cs.TYPE_CONNECT, cs.connect_order(cs.RX, PEER_IP, 4000 + 10 * ch, payload_type=0))
    time.sleep(0.5)
    for ch in recorders:
        order(ch, cs.TYPE_RECORD, cs.file_ref(1, number + ch))
    time.sleep(0.3)
    threads = []
    for ch in players:
        got[ch] = []
        t = threading.Thread(target=receive_all, args=(socks[ch], FRAMES + 10, SECONDS + 10, got[ch]))
        t.start()
        threads.append(t)
        order(ch, cs.TYPE_PLAY, cs.file_ref(1, number + ch))
    for i, ch in enumerate(recorders):
        sent[ch] = cs.marked_signal(FRAMES, seed=ch * 1000 + 7)

        def send(ch=ch, phase=i * 5):
            time.sleep(phase / 1000.0)
            cs.send_frames(socks[ch], (BOARD_IP, cs.dsp_port(ch)), sent[ch])
        t = threading.Thread(target=send)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    time.sleep(0.5)
    for ch in recorders:
        order(ch, cs.TYPE_RECORD_END, b"")
    time.sleep(1.0)

    missing_bytes = 0
    for ch in recorders:
        data = (board.read_file("mnt/nand1/msg/%d.usr" % (number + ch))
                or board.read_file("mnt/nand2/%d.usr" % (number + ch)) or b"")
        want = b"".join(sent[ch])
        body = data[HEADER:]
        # Bytes not where they belong: lost, duplicated or out of order.
        same = sum(1 for a, b in zip(body, want) if a == b)
        missing_bytes += len(want) - same + max(0, len(body) - len(want))
    lost = late = 0
    jitter = []
    for ch in players:
        arrivals = got[ch]
        voice = [(t, cs.rtp_fields(p)) for t, p in arrivals][:FRAMES]
        first = voice[0][1][1] if voice else 0
        good = {(f[1] - first) % 65536 for _, f in voice
                if (f[1] - first) % 65536 < FRAMES and f[4] == sent[ch][(f[1] - first) % 65536]}
        lost += FRAMES - len(good)
        if not voice:
            continue
        t0 = voice[0][0]
        offsets = [t - (t0 + i * 0.020) for i, (t, _) in enumerate(voice)]
        base = min(offsets)
        for o in offsets:
            jitter.append(abs(o - base) * 1000.0)
            late += (o - base) > 0.020
    for s in socks.values():
        s.close()
    for ch in recorders + players:
        order(ch, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.BOTH))
    return missing_bytes, lost, late, p99(jitter)


def main():
    with BoardNet() as net:
        sock = net.peer_socket()
        sock.bind((PEER_IP, cs.LINK_PORT))
        server = cs.CallServer(sock, auto_ack=True)
        board = Board(netns=net.board_ns, dsp_emu=[])
        try:
            board.write_file("dev/nand1.kb", b"500000")
            board.write_file("dev/nand2.kb", b"500000")
            board.start()
            cs.register(server, BOARD_MAC)
            for name, rec, play, number in (("0-3 record, 4-7 play", [0, 1, 2, 3], [4, 5, 6, 7], 100),
                                           ("0-3 play, 4-7 record", [4, 5, 6, 7], [0, 1, 2, 3], 200)):
                missing, lost, late, jit = round_(net, server, board, rec, play, number)
                print("%s, %d s: recorded bytes missing or out of order %d (goal 0); played packets "
                      "missing %d, late %d (goal 0); play jitter p99 %.2f ms (goal <= 2)"
                      % (name, SECONDS, missing, lost, late, jit))
            print("firmware peak RSS %.1f MB (goal <= 16)" % (peak_rss_kb(board.proc.pid) / 1024.0))
            print("speech-event to acknowledgement latency and unpaced headroom: not measured")
        finally:
            board.close()
            sock.close()


if __name__ == "__main__":
    main()
