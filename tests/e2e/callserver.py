"""The call server's side of the link protocol, as a test peer: link packets (header,
checksum, authentication code), link messages and their elements, acknowledgements.

    cs = CallServer(sock)                    # a UDP socket bound at 10.10.10.2:5588
    seq = cs.send_message(link_message(type=29))
    ack = cs.expect(lambda p: p.is_ack(seq))

Written from the protocol's rules; it shares no code with the firmware. The values the
protocol leaves open are listed here as every node must use them.
"""
import socket
import struct
import time

# ---- Open values every node of the protocol shares ----
MOD_A = 65537           # A(a, b) = (a' * b') mod 65537, 0 standing for 65536
MOD_B = 65535           # B(a, b) = (a * b) mod 65535
MOD_C = 65521           # C(a, b) = (a * b) mod 65521 (unused)
OR1, AND1, OR2, AND2 = 0x0001, 0xFFFF, 0x0001, 0x7FFF
KEY_CLASS1 = 0x1D2E3F41  # key bytes k1..k4 = the value's bytes, most significant first
KEY_CLASS3 = 0x3A5B7C9D
KEY_CLASS4 = 0x4C6E8FA1
STOP_WORD1 = 0x53544F50  # stop requests on the stack's internal queues
STOP_WORD2 = 0x51524221

# ---- Fixed values of the protocol ----
LINK_PORT = 5588
GROUP = "239.20.19.50"
GROUP_PORT = 6254
VERSION = 18
NODE_CALL_SERVER = 0x21
NODE_BOARD = 0x28
HEADER = 14
MAX_PAYLOAD = 1006
RX_BUFFER = 1020
NO_ACK = 0xFFFF

F_ACK, F_NACK, F_RELIABLE, F_GROUP = 0x01, 0x02, 0x04, 0x08
F_ECHO_REQ, F_ECHO_ANS, F_ELEMENTS, F_SHORT = 0x10, 0x20, 0x40, 0x80


# ---- Checksum and authentication code ----

def _word(data, i):
    return (data[2 * i] << 8) | data[2 * i + 1]


def checksum(packet):
    """Ones'-complement sum of the header and payload words, leaving out the checksum
    and code fields; an odd last byte counts as a plain number."""
    n = ((packet[4] << 8 | packet[5]) + HEADER) & 0xFFFF
    total = 0
    if n % 2:
        total += packet[n - 1]
    for i in range(n // 2):
        if i not in (5, 6):
            total += _word(packet, i)
    s = (total >> 16) + (total & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def mul_a(a, b):
    r = ((a or 65536) * (b or 65536)) % MOD_A
    return 0 if r == 65536 else r


def mul_b(a, b):
    return (a * b) % MOD_B


def mul_c(a, b):
    return (a * b) % MOD_C


def split_key(u, v):
    """Four bytes with 0 and 255 replaced by marks; returns x, y and the mark mask z."""
    t = [u >> 8, u & 0xFF, v >> 8, v & 0xFF]
    z = 0
    for i in range(4):
        z *= 2
        if t[i] == 0:
            z += 1
            t[i] = z
        elif t[i] == 255:
            z += 1
            t[i] = 255 - z
    return (t[0] << 8) | t[1], (t[2] << 8) | t[3], z


def _schedule(s1, s2):
    x, y, z = split_key(s1, s2)
    w = ((z + 1) * (z + 1)) & 0xFFFF
    a1, b1 = mul_a(x, x), mul_b(x, x)
    a2, b2 = mul_a(a1, a1), mul_b(b1, b1)
    a3, b3 = mul_a(a1, a2), mul_b(b1, b2)
    a4, b4 = mul_a(a1, a3), mul_b(b1, b3)
    u = (a2 ^ b2, a3 ^ b3, a4 ^ b4)
    c1, d1 = mul_a(y, y), mul_b(y, y)
    c2, d2 = mul_a(c1, c1), mul_b(d1, d1)
    c3, d3 = mul_a(y, c2), mul_b(y, d2)
    c4, d4 = mul_a(c1, c3), mul_b(d1, d3)
    c5, d5 = mul_a(c1, c4), mul_b(d1, d4)
    e = (mul_b(c3 ^ d3, w), c4 ^ d4, c5 ^ d5)
    return [split_key(u[i], e[i])[:2] for i in range(3)]


def auth_code(packet, key, full=True):
    """The keyed code over the header and the payload (the short form: at most 9
    payload bytes). `key` is 32 bits, k1 = its most significant byte."""
    length = packet[4] << 8 | packet[5]
    covered = length if full or length <= 9 else 9
    n = covered + HEADER
    k1, k2, k3, k4 = (key >> 24) & 0xFF, (key >> 16) & 0xFF, (key >> 8) & 0xFF, key & 0xFF
    seq, ack, chk = _word(packet, 3), _word(packet, 4), _word(packet, 5)
    h1 = (((packet[0] | packet[2]) + 256 * (k1 ^ k4)) ^ (length & seq) ^ chk) & 0xFFFF
    h2 = (((packet[1] | packet[3]) + 256 * (k2 ^ k3)) ^ (length & ack) ^ chk) & 0xFFFF
    (x1, y1), (x2, y2), (x3, y3) = _schedule(h1, h2)
    state = {"h1": x1, "h2": y1, "r": x2, "k": y2}

    def feed(word):
        state["r"] = ((state["r"] << 1) | (state["r"] >> 15)) & 0xFFFF
        t = state["r"] ^ state["k"]
        state["h1"] ^= word
        state["h2"] ^= word
        u = (((t + state["h2"]) & 0xFFFF) | OR1) & AND1
        v = (((t + state["h1"]) & 0xFFFF) | OR2) & AND2
        state["h1"] = mul_a(state["h1"], u)
        state["h2"] = mul_b(state["h2"], v)

    if n % 2:
        feed(packet[n - 1])
    for i in range(n // 2 - 1, 6, -1):
        feed(_word(packet, i))
    for i in (5, 4, 3, 2, 1, 0):
        feed(_word(packet, i))
    feed(x3)
    feed(y3)
    return state["h1"] ^ state["h2"]


def ip_key(address):
    """The key of an IPv4 address a.b.c.d: bytes a b c d."""
    return struct.unpack("!I", socket.inet_aton(address))[0]


def find_tlv(elements, tag):
    """Offset of the first {tag, length, value} element with `tag`, or -1."""
    off = 0
    while off < len(elements):
        if elements[off] == tag:
            return off
        if len(elements) - off < 3:
            return -1
        off += elements[off + 1] + 2
    return -1


def class_key(cls, flags):
    """The fixed key of a packet's class, or None when its sender's address keys it."""
    if cls == 1 and flags & (F_ACK | F_NACK) and flags & F_SHORT:
        return KEY_CLASS1
    return {3: KEY_CLASS3, 4: KEY_CLASS4}.get(cls)


def receive_key(packet, source_ip):
    """The key a receiver uses for a packet that came from `source_ip`."""
    cls, flags = packet[2] >> 4, packet[3]
    payload = packet[HEADER:]
    fixed = class_key(cls, flags)
    if fixed is not None:
        return fixed
    if cls == 5 and flags & F_ELEMENTS and len(payload) >= 2 and payload[0] == 1:
        elements = payload[2:]
        off = find_tlv(elements, 1)
        if off >= 0 and off + 10 <= len(elements):
            return struct.unpack("!I", elements[off + 6:off + 10])[0]
    return ip_key(source_ip)


def send_key(cls, flags, own_ip):
    """The key a sender in local mode uses for its own packet."""
    fixed = class_key(cls, flags)
    return ip_key(own_ip) if fixed is None else fixed


# ---- Packets ----

def build_packet(cls, sub, flags, seq, payload=b"", ack=NO_ACK, node=NODE_CALL_SERVER,
                 version=VERSION, key=None, own_ip="10.10.10.2", length=None):
    """A link packet with both check fields filled; `length` overrides the header's
    payload length (the check fields are then computed over what that length says)."""
    payload = bytes(payload)
    declared = len(payload) if length is None else length
    head = struct.pack("!BBBBHHHHH", version, node, (cls << 4) | sub, flags, declared, seq,
                       ack, 0, 0)
    packet = bytearray(head + payload)
    if declared + HEADER <= len(packet):
        struct.pack_into("!H", packet, 10, checksum(packet))
        if key is None:
            key = send_key(cls, flags, own_ip)
        struct.pack_into("!H", packet, 12, auth_code(packet, key, not flags & F_SHORT))
    return bytes(packet)


class Packet:
    """A received link packet with its check results."""

    def __init__(self, data, source):
        self.data = bytes(data)
        self.source = source
        (self.version, self.node, cb, self.flags, self.length, self.seq, self.ack,
         self.checksum, self.auth) = struct.unpack("!BBBBHHHHH", self.data[:HEADER])
        self.cls, self.sub = cb >> 4, cb & 15
        self.payload = self.data[HEADER:]

    def checks(self):
        """(length right, checksum right, code right) as a receiver sees them."""
        length_ok = self.length + HEADER == len(self.data)
        if not length_ok:
            return False, False, False
        key = receive_key(self.data, self.source[0])
        return (True, checksum(self.data) == self.checksum,
                auth_code(self.data, key, not self.flags & F_SHORT) == self.auth)

    def valid(self):
        return all(self.checks())

    def is_ack(self, seq=None):
        return (self.cls, self.sub) == (1, 2) and self.flags & F_ACK and \
            (seq is None or self.ack == seq)

    def is_nack(self, seq=None):
        return (self.cls, self.sub) == (1, 2) and self.flags & F_NACK and \
            not self.flags & F_ACK and (seq is None or self.ack == seq)

    def message(self):
        return parse_link_message(self.payload)

    def __repr__(self):
        return "Packet(%d/%d flags=%02x seq=%d ack=%d len=%d from %s)" % (
            self.cls, self.sub, self.flags, self.seq, self.ack, self.length, self.source)


# ---- Link messages and elements ----

SLOT_ANY = bytes([0xAA, 0xBB, 0xCC, 0xDD])


def ie(id_, value=b""):
    """One element: {id, length, value}; an id above 127 is that byte alone."""
    if id_ > 127:
        return bytes([id_])
    value = bytes(value)
    return bytes([id_, len(value)]) + value


def link_message(type, payload=b"", slot=SLOT_ANY, seq=0, const=2, length=None):
    payload = bytes(payload)
    n = len(payload) if length is None else length
    return bytes(slot) + bytes([seq, const, type]) + struct.pack("!H", n) + payload


def bundle(messages, slot=SLOT_ANY):
    """A type-28 message whose payload is whole link messages."""
    return link_message(28, b"".join(messages), slot=slot)


def parse_link_message(data):
    """(slot, seq, const, type, payload) of a link message, the payload cut to its
    declared length."""
    slot, seq, const, type = data[:4], data[4], data[5], data[6]
    n = struct.unpack("!H", data[7:9])[0]
    return slot, seq, const, type, data[9:9 + n]


def find_ie(payload, id_):
    """Value of the first element with `id_` (one-byte elements stepped over), or None."""
    off = 0
    while off < len(payload):
        here = payload[off]
        if here > 127:
            if here == id_:
                return b""
            off += 1
            continue
        if off + 2 > len(payload) or off + 2 + payload[off + 1] > len(payload):
            return None
        if here == id_:
            return payload[off + 2:off + 2 + payload[off + 1]]
        off += payload[off + 1] + 2
    return None


def elements(payload):
    """The {id, length, value} elements of a payload as (id, value) pairs, one-byte
    elements as (id, None); stops at an element that runs past the payload."""
    out, off = [], 0
    while off < len(payload):
        here = payload[off]
        if here > 127:
            out.append((here, None))
            off += 1
            continue
        if off + 2 > len(payload) or off + 2 + payload[off + 1] > len(payload):
            break
        out.append((here, payload[off + 2:off + 2 + payload[off + 1]]))
        off += payload[off + 1] + 2
    return out


def ip_bytes(address):
    return socket.inet_aton(address)


def mac_bytes(text):
    return bytes.fromhex(text.replace(":", ""))


SLOT_UNASSIGNED = b"\xfe" * 4


def slot_id(k):
    """The slot id the test call server gives slot k: 0x5A, 0x10 + k, 0xC0, k."""
    return bytes([0x5A, 0x10 + k, 0xC0, k])


def registration_ack(board_mac, server_ip="10.10.10.2", server_mac=None, seq=0x21, extra=b""):
    """A registration acknowledgement (type 31) for the board with `board_mac`, giving
    slot ids for the eight slots, the call server's address and, when given, its MAC."""
    records = b"".join(bytes([k]) + slot_id(k) for k in range(8))
    payload = ie(1, mac_bytes(board_mac)) + ie(3, records) + ie(36, ip_bytes(server_ip))
    if server_mac:
        payload += ie(35, mac_bytes(server_mac))
    return link_message(31, payload + extra, slot=SLOT_UNASSIGNED, seq=seq)


def register(server, board_mac, server_mac=None, timeout=15.0, extra=b""):
    """Waits for the board's registration request, acknowledges it, waits for the
    status report and declares the link ready (type 33). Returns the request."""
    request = server.expect_message(31, timeout=timeout)
    server.send_message(registration_ack(board_mac, server_mac=server_mac, extra=extra))
    server.expect_message(0, timeout=5)
    server.send_message(link_message(33, b"", slot=slot_id(0)))
    return request


def system_parameters(check, cabinet=None):
    """A system-parameter message (type 7) whose element 127 carries the power-supply
    check flag (sub-element 6) and, when given, the cabinet number (sub-element 8,
    big-endian)."""
    cabinet_ies = ie(6, bytes([check]))
    if cabinet is not None:
        cabinet_ies += ie(8, struct.pack("!H", cabinet))
    return link_message(7, ie(127, cabinet_ies), slot=slot_id(0))


# ---- The call server on a socket ----

class CallServer:
    """Speaks the link protocol on a UDP socket (bound by the caller, usually in the
    peers' namespace at 10.10.10.2:5588) towards the board."""

    def __init__(self, sock, board_ip="10.10.10.246", own_ip="10.10.10.2", auto_ack=False):
        self.sock = sock
        self.board_ip = board_ip
        self.own_ip = own_ip
        self.seq = 0
        self.received = []  # every packet seen, in order
        self.auto_ack = auto_ack  # acknowledge the board's reliable packets as they come

    def next_seq(self):
        self.seq = (self.seq + 1) & 0xFFFF
        if self.seq == 0xFFFF:
            self.seq = 0
        return self.seq

    def send_raw(self, data, to=None):
        self.sock.sendto(bytes(data), to or (self.board_ip, LINK_PORT))

    def send_packet(self, cls, sub, flags, payload=b"", seq=None, to=None, **kw):
        seq = self.next_seq() if seq is None else seq
        self.send_raw(build_packet(cls, sub, flags, seq, payload, own_ip=self.own_ip, **kw), to)
        return seq

    def send_message(self, message, reliable=True, seq=None, to=None):
        """A link message as class 2/1; returns its sequence."""
        return self.send_packet(2, 1, F_RELIABLE if reliable else 0, message, seq=seq, to=to)

    def send_group_message(self, message, reliable=True, seq=None):
        """A link message to the multicast group (flag 0x08)."""
        flags = F_GROUP | (F_RELIABLE if reliable else 0)
        return self.send_packet(2, 1, flags, message, seq=seq, to=(GROUP, GROUP_PORT))

    def ack(self, packet, positive=True):
        """Acknowledges a packet of the board, as the board's own rules answer one."""
        flags = (F_ACK if positive else F_NACK) | (packet.flags & F_SHORT)
        return self.send_packet(1, 2, flags, ack=packet.seq, to=packet.source)

    def recv(self, timeout=1.0):
        """The next packet, or None when none comes in time."""
        self.sock.settimeout(timeout)
        try:
            data, source = self.sock.recvfrom(65536)
        except socket.timeout:
            return None
        p = Packet(data, source)
        p.when = time.monotonic()
        self.received.append(p)
        if self.auto_ack and p.flags & F_RELIABLE and not p.flags & (F_ACK | F_NACK):
            self.ack(p)
        return p

    def expect(self, match, timeout=3.0):
        """Waits for a packet for which match(packet) holds; returns it. Fails with what
        came meanwhile."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching packet within %.1fs; got %r" % (timeout, seen))
            p = self.recv(left)
            if p is None:
                continue
            if match(p):
                return p
            seen.append(p)

    def quiet(self, match, duration):
        """Collects the packets for which match(packet) holds during `duration` seconds."""
        deadline = time.monotonic() + duration
        hits = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return hits
            p = self.recv(left)
            if p is not None and match(p):
                hits.append(p)

    def expect_message(self, type, timeout=3.0, slot=None):
        """Waits for a link message of `type` (on `slot` when given); returns the packet
        with its parsed message as .msg = (slot, seq, const, type, payload)."""
        def match(p):
            if p.cls != 2 or len(p.payload) < 9:
                return False
            p.msg = p.message()
            return p.msg[3] == type and (slot is None or p.msg[0] == slot)
        return self.expect(match, timeout)

    def messages(self, type, duration):
        """The link messages of `type` that come within `duration` seconds."""
        return [p for p in self.quiet(
            lambda p: p.cls == 2 and len(p.payload) >= 9 and p.payload[6] == type,
            duration)]

    def wait_ready(self, timeout=15.0, refused_too=False):
        """Sends a reliable probe until the board acknowledges one (its stack runs); with
        `refused_too` a negative acknowledgement counts as well."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            seq = self.send_message(link_message(166), reliable=True)
            try:
                return self.expect(lambda p: p.is_ack(seq) or (refused_too and p.is_nack(seq)),
                                   timeout=0.3)
            except AssertionError:
                pass
        raise AssertionError("the board's link stack did not answer within %.0fs" % timeout)
