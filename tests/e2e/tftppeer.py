"""The TFTP data peer of the firmware download, written here because no Debian server
sends the board's data packet: 00 03, block number, a CRC-32 of the block's data
(python3-crcmod: polynomial 0x104C11DB7, initial value 0, not reflected, no final xor),
then the data. It takes read requests on port 69 of its address and answers each
from a port of its own, one block per acknowledgement (or `window` blocks ahead), with
faults chosen by block number: lost once, sent twice, a bad CRC first, first from a
wrong port (and, when `stranger` is given, from another address). Everything it
receives is kept in `got` as (monotonic time, port it came to, bytes)."""
import select
import socket
import struct
import threading
import time

import crcmod

crc32 = crcmod.mkCrcFun(0x104C11DB7, initCrc=0, rev=False, xorOut=0)
assert crc32(b"123456789") == 0x89A1897F

BLOCK = 512


def data_packet(number, data, good=True):
    return struct.pack(">HHI", 3, number & 0xFFFF, crc32(data) ^ (0 if good else 1)) + data


class TftpPeer:
    def __init__(self, net, address, image, window=1, lose=(), dup=(), bad_crc=(), foreign=(),
                 error=None, stranger=None):
        self.req = net.peer_socket()
        self.req.bind((address, 69))
        self.data = net.peer_socket()
        self.data.bind((address, 0))
        self.wrong_port = net.peer_socket()
        self.wrong_port.bind((address, 0))
        self.stranger = None
        if stranger:
            self.stranger = net.peer_socket()
            self.stranger.bind((stranger, 0))
        self.image = image
        self.window = window
        self.lose, self.dup, self.bad_crc, self.foreign = set(lose), set(dup), set(bad_crc), set(foreign)
        self.error = error
        self.got = []
        self.sent = {}
        self.board = None
        self.top = 0          # highest block sent
        self.pending_dup = 0
        self.resend_at = {}   # block -> time of the server's own resend after a bad CRC
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def blocks(self):
        return len(self.image) // BLOCK + 1

    def block(self, n):
        return self.image[(n - 1) * BLOCK:n * BLOCK]

    def send(self, sock, packet):
        sock.sendto(packet, self.board)

    def send_block(self, n):
        if n > self.blocks:
            return
        self.top = max(self.top, n)
        times = self.sent.get(n, 0)
        self.sent[n] = times + 1
        if times == 0 and n in self.lose:
            return
        if times == 0 and n in self.foreign:
            wrong = self.stranger if (n == 1 and self.stranger) else self.wrong_port
            self.send(wrong, data_packet(n, self.block(n), good=False))
        if times == 0 and n in self.bad_crc:
            self.send(self.data, data_packet(n, self.block(n), good=False))
            self.resend_at[n] = time.monotonic() + 0.3
            return
        self.send(self.data, data_packet(n, self.block(n)))
        if times == 0 and n in self.dup:
            self.pending_dup = n

    def on_ack(self, acked):
        if self.pending_dup and acked == self.pending_dup & 0xFFFF:
            self.send(self.data, data_packet(self.pending_dup, self.block(self.pending_dup)))
            self.pending_dup = 0
            return
        # The acknowledged block's number among those sent (numbers wrap after 65535).
        idx = self.top - ((self.top - acked) & 0xFFFF)
        fresh = [n for n in range(idx + 1, idx + 1 + self.window) if n not in self.sent]
        for n in fresh:
            self.send_block(n)
        if not fresh:  # a repeated acknowledgement: the block after it again
            self.send_block(idx + 1)

    def _run(self):
        socks = [self.req, self.data]
        while not self.stop:
            r, _, _ = select.select(socks, [], [], 0.05)
            now = time.monotonic()
            for n, at in list(self.resend_at.items()):
                if now >= at:
                    del self.resend_at[n]
                    self.send(self.data, data_packet(n, self.block(n)))
            for s in r:
                try:
                    pkt, source = s.recvfrom(2048)
                except OSError:
                    continue
                self.got.append((now, s.getsockname()[1], pkt))
                self.board = source
                op = struct.unpack(">H", pkt[:2])[0] if len(pkt) >= 2 else 0
                if op == 1 and s is self.req:
                    if self.error is not None:
                        self.send(self.data, self.error)
                    else:
                        self.top = 0
                        self.sent = {}
                        for n in range(1, 1 + self.window):
                            self.send_block(n)
                elif op == 4 and len(pkt) == 4 and s is self.data:
                    self.on_ack(struct.unpack(">H", pkt[2:4])[0])

    def packets(self, op):
        return [(t, port, p) for t, port, p in self.got if len(p) >= 2 and struct.unpack(">H", p[:2])[0] == op]

    def close(self):
        self.stop = True
        self.thread.join(5)
        for s in (self.req, self.data, self.wrong_port, self.stranger):
            if s is not None:
                s.close()
