"""The voice storage's side of the record receiver (TCP port 7176), as a test peer:
12-byte control frames opening with 0xC0DE, then the data. These frames are the link
protocol's own; no other program speaks them.

    peer = RecordPeer(sock)            # a TCP socket connected to the board's 7176
    peer.send(frame(3, 2, kind=1, length=1024))
    assert peer.frame() == (4, 2, 1, 1, 1024)
"""
import socket
import struct
import time

PORT = 7176
MAGIC = 0xC0DE
FRAME = 12
BLOCK = 512


def frame(type, sub, kind=0, result=0, length=0, magic=MAGIC):
    return struct.pack("!HBBHBBI", magic, 0x10, (type << 4) | sub, 0, kind, result, length)


def parse(data):
    """(type, subtype, kind, result, length) of a frame."""
    magic, mark, ts, _, kind, result, length = struct.unpack("!HBBHBBI", data)
    assert magic == MAGIC and mark == 0x10, data.hex()
    return ts >> 4, ts & 15, kind, result, length


class RecordPeer:
    def __init__(self, sock, timeout=5.0):
        self.sock = sock
        self.sock.settimeout(timeout)

    def send(self, data):
        self.sock.sendall(data)

    def frame(self, timeout=5.0):
        """The board's next frame, read whole; None when the board closed."""
        self.sock.settimeout(timeout)
        data = b""
        while len(data) < FRAME:
            chunk = self.sock.recv(FRAME - len(data))
            if not chunk:
                return None
            data += chunk
        self.when = time.monotonic()
        return parse(data)

    def closed(self, timeout=3.0):
        """True when the board closes the connection within `timeout` without sending."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except (socket.timeout, ConnectionResetError):
            return False

    def transfer(self, kind=1, blocks=2):
        """The whole exchange of a transfer of `blocks` blocks; returns the answers and
        the time between the last block and the completion answer."""
        length = blocks * BLOCK
        self.send(frame(3, 2, kind=kind, length=length))
        start = self.frame()
        self.send(frame(1, 2, kind=kind))
        data = self.frame()
        for _ in range(blocks):
            self.send(bytes(BLOCK))
        sent = time.monotonic()
        done = self.frame()
        delay = done and self.when - sent
        self.send(frame(1, 5))
        end = self.frame()
        return start, data, done, delay, end

    def close(self):
        self.sock.close()
