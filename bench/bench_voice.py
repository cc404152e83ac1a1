"""Voice at real time on all eight channels: the release firmware with the DSP
emulator in a process of its own, four channels recording the peer's marked G.711
RTP while four play 30 s messages back to the peer, then the roles swapped. Prints
per round: recorded bytes missing or out of order (goal 0), played packets missing
or more than one interval late (goal 0), speech-event to acknowledgement latency p99
at the emulator (goal <= 5 ms), play-frame jitter p99 at the peer against the ideal
schedule (goal <= 2 ms); then the unpaced headroom over real time (goal >= 10x): all
eight channels playing with the emulator answering every frame at once, and all
eight recording a signal sent back to back; and the firmware's peak RSS (goal <= 16
MB). The recording streams start at phases spread over the packet interval (the
record thread's 10 ms pause per pass bounds the acknowledgement latency).

    python3 bench/bench_voice.py build-bench/qorb [seconds]     (as root)
"""
import os
import socket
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
from voicerig import process_tree  # noqa: E402

BOARD_MAC = "02:4b:56:00:00:01"
BOARD_IP, PEER_IP = "10.10.10.246", "10.10.10.2"
FRAMES = SECONDS * 50
HEADER = 132
KNOBS, TIMES = "dev/dsp.knobs", "dev/dsp.times"
OFFERED = 15  # the unpaced recording's signal: packets this many times faster than real time


def p99(values):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * 0.99))]


def peak_rss_kb(pid):
    best = 0
    for p in process_tree(pid):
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


def timing_notes(board):
    """The emulator's notes: {channel: ([event times], [acknowledgement times])} in ns."""
    notes = {}
    for line in (board.read_file(TIMES) or b"").decode().splitlines():
        what, ch, ns = line.split()
        e, a = notes.setdefault(int(ch), ([], []))
        (e if what == "E" else a).append(int(ns))
    return notes


def ack_latencies_ms(notes, since_ns):
    """For each speech event after `since_ns`: the time to the channel's next
    acknowledgement."""
    out = []
    for events, acks in notes.values():
        j = 0
        for t in events:
            if t < since_ns:
                continue
            while j < len(acks) and acks[j] < t:
                j += 1
            if j < len(acks):
                out.append((acks[j] - t) / 1e6)
    return out


def knob(board, *lines):
    board.write_file(KNOBS + ".new", "".join(line + "\n" for line in lines))
    os.rename(board.path(KNOBS + ".new"), board.path(KNOBS))
    deadline = time.monotonic() + 5
    while os.path.exists(board.path(KNOBS)) and time.monotonic() < deadline:
        time.sleep(0.02)


def monotonic_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def round_(net, server, board, recorders, players, number):
    def order(ch, type_, payload):
        server.send_message(cs.link_message(type_, payload, slot=cs.slot_id(ch)))

    socks, sent, got = {}, {}, {}
    since = monotonic_ns()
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

        def send(ch=ch, phase=i * 20.0 / len(recorders)):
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

    missing_bytes = sum(body_missing(board, number + ch, b"".join(sent[ch])) for ch in recorders)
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
    return missing_bytes, lost, late, p99(ack_latencies_ms(timing_notes(board), since)), p99(jitter)


def body_missing(board, number, want):
    """Bytes of message `number` not where they belong: lost, duplicated or out of order."""
    data = (board.read_file("mnt/nand1/msg/%d.usr" % number)
            or board.read_file("mnt/nand2/%d.usr" % number) or b"")
    body = data[HEADER:]
    same = sum(1 for a, b in zip(body, want) if a == b)
    return len(want) - same + max(0, len(body) - len(want))


def unpaced_play(net, server, board, number):
    """All eight channels play SECONDS of voice with every frame answered at once:
    the voice's length over the time from the first packet to the last channel's last."""
    def order(ch, type_, payload):
        server.send_message(cs.link_message(type_, payload, slot=cs.slot_id(ch)))
    channels = list(range(8))
    socks, sent, got, threads = {}, {}, {}, []
    knob(board, "--unpaced 1")
    for ch in channels:
        s = net.peer_socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind((PEER_IP, 4000 + 10 * ch))
        socks[ch] = s
        data, sent[ch] = playback_file(ch)
        board.write_file("mnt/nand1/msg/%d.usr" % (number + ch), data)
        order(ch, cs.TYPE_CONNECT, cs.connect_order(cs.TX, PEER_IP, 4000 + 10 * ch, payload_type=0,
                                                   ssrc=0x7100 + ch))
    time.sleep(0.5)
    for ch in channels:
        got[ch] = []
        t = threading.Thread(target=receive_all, args=(socks[ch], FRAMES + 10, SECONDS + 10, got[ch]))
        t.start()
        threads.append(t)
    for ch in channels:
        order(ch, cs.TYPE_PLAY, cs.file_ref(1, number + ch))
    for t in threads:
        t.join()
    # From the first packet of any channel to the last of all.
    start = min((g[0][0] for g in got.values() if g), default=0.0)
    end = max((g[-1][0] for g in got.values() if g), default=0.0)
    lost = 0
    for ch in channels:
        payloads = {cs.rtp_fields(p)[4] for _, p in got[ch]}
        lost += sum(1 for f in sent[ch] if f not in payloads)
    knob(board, "--unpaced 0")
    for ch in channels:
        socks[ch].close()
        order(ch, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.BOTH))
    time.sleep(0.5)
    return SECONDS / max(end - start, 1e-6), lost


def unpaced_record(net, server, board, number):
    """All eight channels record SECONDS of voice offered at up to OFFERED times real
    time, the emulator turning each packet into events at once: the voice's length
    over the time until every file holds it, so the figure is at most OFFERED (at 40x
    the firmware fell behind and voice was lost at the DSP's sockets)."""
    def order(ch, type_, payload):
        server.send_message(cs.link_message(type_, payload, slot=cs.slot_id(ch)))
    channels = list(range(8))
    socks, sent = {}, {}
    for ch in channels:
        s = net.peer_socket()
        s.bind((PEER_IP, 4000 + 10 * ch))
        socks[ch] = s
        order(ch, cs.TYPE_CONNECT, cs.connect_order(cs.RX, PEER_IP, 4000 + 10 * ch, payload_type=0))
    time.sleep(0.5)
    for ch in channels:
        order(ch, cs.TYPE_RECORD, cs.file_ref(1, number + ch))
        sent[ch] = cs.marked_signal(FRAMES, seed=ch * 1000 + 11)
    time.sleep(0.3)
    start = time.monotonic()
    for i in range(FRAMES):
        for ch in channels:
            socks[ch].sendto(cs.rtp_packet(1 + i, i * 160, 0x5150, 0, sent[ch][i]),
                             (BOARD_IP, cs.dsp_port(ch)))
        # Offered at up to OFFERED times real time.
        delay = start + (i + 1) * 0.020 / OFFERED - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    # The file grows in 2048-byte blocks: done when each holds all but its last part block.
    want = {ch: HEADER + (FRAMES * 160 // 2048) * 2048 for ch in channels}
    deadline = time.monotonic() + SECONDS + 10
    while time.monotonic() < deadline:
        sizes = [os.path.getsize(board.path("mnt/nand1/msg/%d.usr" % (number + ch)))
                 if os.path.exists(board.path("mnt/nand1/msg/%d.usr" % (number + ch))) else
                 os.path.getsize(board.path("mnt/nand2/%d.usr" % (number + ch)))
                 if os.path.exists(board.path("mnt/nand2/%d.usr" % (number + ch))) else 0
                 for ch in channels]
        if all(size >= want[ch] for size, ch in zip(sizes, channels)):
            break
        time.sleep(0.005)
    took = time.monotonic() - start
    for ch in channels:
        order(ch, cs.TYPE_RECORD_END, b"")
    time.sleep(1.0)
    missing = sum(body_missing(board, number + ch, b"".join(sent[ch])) for ch in channels)
    for ch in channels:
        socks[ch].close()
        order(ch, cs.TYPE_DISCONNECT, cs.disconnect_order(cs.BOTH))
    time.sleep(0.5)
    return SECONDS / max(took, 1e-6), missing


def main():
    with BoardNet() as net:
        sock = net.peer_socket()
        sock.bind((PEER_IP, cs.LINK_PORT))
        server = cs.CallServer(sock, auto_ack=True)
        board = Board(netns=net.board_ns, dsp_emu=["--knob-file", KNOBS, "--timing-file", TIMES])
        try:
            board.write_file("dev/nand1.kb", b"500000")
            board.write_file("dev/nand2.kb", b"500000")
            board.start()
            cs.register(server, BOARD_MAC)
            for name, rec, play, number in (("0-3 record, 4-7 play", [0, 1, 2, 3], [4, 5, 6, 7], 100),
                                           ("0-3 play, 4-7 record", [4, 5, 6, 7], [0, 1, 2, 3], 200)):
                missing, lost, late, ack, jit = round_(net, server, board, rec, play, number)
                print("%s, %d s: recorded bytes missing or out of order %d (goal 0); played packets "
                      "missing %d, late %d (goal 0); speech-event to acknowledgement latency p99 %.2f ms "
                      "(goal <= 5); play jitter p99 %.2f ms (goal <= 2)"
                      % (name, SECONDS, missing, lost, late, ack, jit))
            play_x, play_lost = unpaced_play(net, server, board, 300)
            rec_x, rec_missing = unpaced_record(net, server, board, 400)
            print("unpaced headroom over real time: playing %.1fx (%d packets missing), recording %.1fx "
                  "(%d bytes missing or out of order) (goal >= 10x)" % (play_x, play_lost, rec_x, rec_missing))
            print("firmware peak RSS %.1f MB (goal <= 16)" % (peak_rss_kb(board.proc.pid) / 1024.0))
        finally:
            board.close()
            sock.close()


if __name__ == "__main__":
    main()
