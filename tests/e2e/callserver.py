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
        self.board_port = LINK_PORT  # where the board is reached (another behind a NAT)
        self.own_ip = own_ip
        self.seq = 0
        self.received = []  # every packet seen, in order
        self.auto_ack = auto_ack  # acknowledge the board's reliable packets as they come
        # (True, or a test of the packet: only those it passes)

    def next_seq(self):
        self.seq = (self.seq + 1) & 0xFFFF
        if self.seq == 0xFFFF:
            self.seq = 0
        return self.seq

    def send_raw(self, data, to=None):
        self.sock.sendto(bytes(data), to or (self.board_ip, self.board_port))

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
        if self.auto_ack and p.flags & F_RELIABLE and not p.flags & (F_ACK | F_NACK) and \
                (self.auto_ack is True or self.auto_ack(p)):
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


# ---- NAT address discovery (class 5, element body of kind 1) ----

NAT_REQUEST, NAT_RESPONSE, NAT_ERROR = 1, 2, 3
NAT_SOURCE, NAT_DEST, NAT_RESP_ADDR, NAT_CHANGE = 1, 2, 65, 66
NAT_MAPPED, NAT_ALTERNATE, NAT_RESP_ECHO, NAT_ERROR_CODE = 129, 130, 131, 132
CHANGE_IP, CHANGE_PORT = 1, 2


def addr_tlv(tag, address, port):
    """An address element: {tag, 8, 0, family 1, port, IPv4}."""
    return bytes([tag, 8, 0, 1]) + struct.pack("!H", port) + ip_bytes(address)


def discovery(code, *elements):
    return bytes([1, code]) + b"".join(elements)


def binding_request(own, dest, response=None, change=0, source=True):
    """A binding request from `own` (ip, port) to `dest`; `source` False leaves out
    element 1."""
    els = [addr_tlv(NAT_SOURCE, *own)] if source else []
    els.append(addr_tlv(NAT_DEST, *dest))
    if response:
        els.append(addr_tlv(NAT_RESP_ADDR, *response))
    if change:
        els.append(bytes([NAT_CHANGE, 2]) + struct.pack("!H", change))
    return discovery(NAT_REQUEST, *els)


def binding_response(own, dest, mapped, alternate=("0.0.0.0", GROUP_PORT), mapped_tlv=True, alternate_tlv=True):
    els = [addr_tlv(NAT_SOURCE, *own), addr_tlv(NAT_DEST, *dest)]
    if mapped_tlv:
        els.append(addr_tlv(NAT_MAPPED, *mapped))
    if alternate_tlv:
        els.append(addr_tlv(NAT_ALTERNATE, *alternate))
    return discovery(NAT_RESPONSE, *els)


def binding_error(own, dest, bits):
    return discovery(NAT_ERROR, addr_tlv(NAT_SOURCE, *own), addr_tlv(NAT_DEST, *dest),
                     bytes([NAT_ERROR_CODE, 2]) + struct.pack("!H", bits))


def parse_elements(body):
    """(kind, code, {tag: value}) of an element body; the first element of a tag counts."""
    out, off = {}, 2
    while off + 2 <= len(body) and off + 2 + body[off + 1] <= len(body):
        out.setdefault(body[off], body[off + 2:off + 2 + body[off + 1]])
        off += 2 + body[off + 1]
    return body[0], body[1], out


def addr_of(value):
    """(ip, port) of an address element's value."""
    port = struct.unpack("!H", value[2:4])[0]
    return socket.inet_ntoa(value[4:8]), port


def is_binding(p, code=None):
    return p.cls == 5 and p.flags & F_ELEMENTS and len(p.payload) >= 2 and p.payload[0] == 1 and \
        (code is None or p.payload[1] == code)


# ---- Node registration (class 5, element body of kind 2) ----

REG_DISCOVER, REG_REGISTER, REG_RELEASE, REG_UNREGISTER, REG_QUERY = 17, 33, 34, 65, 66
REG_ANSWER = {17: 20, 33: 36, 34: 40, 65: 68, 66: 72}
BOARD_NODE_WORD = 0x0528


def reg_body(code, seq, target, sender, tail, tail_tag=17, skip=()):
    """A node-registration body: target and sender each (node word, MAC text, IPv4 text);
    the identity elements whose tags are in `skip` are left out."""
    (tn, tm, ti), (sn, sm, si) = target, sender
    els = [(49, struct.pack("!H", seq)), (50, struct.pack("!H", tn)), (51, mac_bytes(tm)),
           (52, ip_bytes(ti)), (53, struct.pack("!H", sn)), (54, mac_bytes(sm)), (55, ip_bytes(si))]
    body = bytes([2, code]) + b"".join(bytes([t, len(v)]) + v for t, v in els if t not in skip)
    return body + bytes([tail_tag, 1, tail])


def reg_fields(body):
    """The identity of a registration body as a dict, and its tail as (tag, value)."""
    _, code, els = parse_elements(body)
    f = {"code": code}
    if 49 in els:
        f["seq"] = struct.unpack("!H", els[49])[0]
        f["target"] = (struct.unpack("!H", els[50])[0], els[51].hex(), socket.inet_ntoa(els[52]))
        f["sender"] = (struct.unpack("!H", els[53])[0], els[54].hex(), socket.inet_ntoa(els[55]))
    for tag in (17, 33):
        if tag in els:
            f["tail"] = (tag, els[tag][0])
    return f


class Node:
    """One further node of the protocol on a socket of its own (a second address of the
    peers' namespace): sends binding and registration requests to the board and hears
    its answers, on its port 5588 and, when asked, on the group's port."""

    def __init__(self, sock, own_ip, board_ip="10.10.10.246", group_sock=None):
        self.server = CallServer(sock, board_ip=board_ip, own_ip=own_ip, auto_ack=True)
        self.own_ip = own_ip
        self.group = CallServer(group_sock, board_ip=board_ip, own_ip=own_ip) if group_sock else None

    def send_body(self, sub, body, flags=F_ELEMENTS | F_RELIABLE, **kw):
        return self.server.send_packet(5, sub, flags, body, **kw)

    def answer(self, kind, code=None, timeout=2.0, group=False):
        """The board's next element body of `kind` (and `code`) on this node's port, or
        on the group's."""
        where = self.group if group else self.server
        return where.expect(lambda p: p.cls == 5 and p.flags & F_ELEMENTS and len(p.payload) >= 2 and
                            p.payload[0] == kind and (code is None or p.payload[1] == code), timeout)

    def silent(self, kind, duration=0.6, group=False):
        """The board's element bodies of `kind` that come within `duration` seconds,
        its own binding requests left out."""
        where = self.group if group else self.server
        return where.quiet(lambda p: p.cls == 5 and p.flags & F_ELEMENTS and len(p.payload) >= 2 and
                           p.payload[0] == kind and not is_binding(p, NAT_REQUEST), duration)


# ---- Voice connections: orders 66, 67 and 73 ----
# Written from the orders' elements; none of them is answered by the board.

TYPE_CONNECT, TYPE_DISCONNECT, TYPE_73 = 66, 67, 73
RX, TX, BOTH = 1, 2, 3
RTP_PORT_BASE, RELAY_HOST_PORT_BASE = 8002, 50000


def dsp_port(channel, stream=1):
    """The board's DSP-side RTP port of a channel's stream (RTCP is one more)."""
    return RTP_PORT_BASE + 4 * channel + 2 * (stream - 1)


def host_port(channel, stream=1):
    """The relay's host-side port the DSP sends a stream to."""
    return RELAY_HOST_PORT_BASE + 4 * channel + 2 * (stream - 1)


def connect_order(direction, remote_ip, port, stream=1, payload_type=None, interval=None, ssrc=None,
                  mac=None, security=b""):
    """The payload of a connect order (type 66): element 26 {stream, direction}, the
    remote's address (2) and port (23), payload type (27), interval indicator (44),
    SSRC (82), MAC (1); `security` holds elements 83 to 86 as built below."""
    p = ie(26, bytes([stream, direction])) + ie(2, ip_bytes(remote_ip)) + ie(23, struct.pack(">H", port))
    if mac:
        p += ie(1, mac_bytes(mac))
    if payload_type is not None:
        p += ie(27, bytes([payload_type]))
    if interval is not None:
        p += ie(44, bytes([interval]))
    if ssrc is not None:
        p += ie(82, struct.pack(">I", ssrc))
    return p + security


def disconnect_order(direction, stream=1):
    return ie(26, bytes([stream, direction]))


def dsp_srtp(peer_ip, material=None):
    """Elements asking for SRTP keys in the DSP (flag 0x10) with security peer
    `peer_ip`: by the key selector without element 85, by the second default key text
    with an empty one, or from `material` (wrapped with relay_wrap)."""
    p = ie(86, b"\x10") + ie(83, ip_bytes(peer_ip))
    if material is not None:
        p += ie(85, material)
    return p


def relay_keys(peer_ip, suite, material=None):
    """Elements installing the relay's stream keys (flags bits 0-1 = 1) of `suite`."""
    p = ie(86, b"\x01") + ie(83, ip_bytes(peer_ip)) + ie(84, bytes([suite]))
    if material is not None:
        p += ie(85, material)
    return p


# ---- The engine's key constants (link/control/link_opt.h) and their rules ----
DEFAULT_KEY1 = b"OW-BRAMBLED-FOXTROT-NUB3"
DEFAULT_KEY2 = b"WEZ-TANGLOOP-MIRTHS-ORB6"
SRTP_KEY_TABLE = [b""] + [bytes.fromhex(h) for h in (
    "5A17C3E2904B6DF1A8263E7C0B95D4F2", "C4E0197B2DA65F38E1704C9AB3256D8E",
    "7F3B9A0D12E6C4587AB0F2934DE16C25", "E92D46B07C153AF8906BD2E74F1A3C58",
    "3068BDF17A29E54C0D93B6F82175AC4E", "A1F5730C6E48B92D57E01AC38F6B2D94",
    "4BC2E8159F703D6AB2846E0D19F7C53A", "D7046AB3E81F52C9603DA7B4E52C9F18",
    "86E13F5D2B07C9A4FD3816E05BA2D74C", "19DA7C42F65EB0831C4F97A2D80E6B35",
    "F25B084DA3C16E97B5072D3CE49A18F6")]


def srtp_selector_keys(own_ip, remote_ip):
    """The DSP's master key and salt by the key selector: ((own + remote) mod 10) + 1."""
    total = struct.unpack(">I", ip_bytes(own_ip))[0] + struct.unpack(">I", ip_bytes(remote_ip))[0]
    sel = total % 10 + 1
    return SRTP_KEY_TABLE[sel], SRTP_KEY_TABLE[sel + 1][:14]


def srtp_material_keys(material):
    """Master key (bytes 0-15) and salt (bytes 8-21) of unwrapped key material."""
    return material[:16], material[8:22]


# ---- The relay's cipher (request 100, as board/board_opt.h chooses it) ----
ALG_DES, ALG_3DES, ALG_AES = 0x8002, 0x10002, 0x100002
SUITE_ALG = {1: (ALG_DES, 8), 2: (ALG_3DES, 24), 3: (ALG_AES, 16), 4: (ALG_AES, 24), 5: (ALG_AES, 32)}


def relay_cipher(encrypt, alg, key, iv, data):
    """DES and triple DES in 64-bit CFB (DES as EDE3 with its key thrice), AES in
    128-bit CFB with the 8-byte initial vector and 8 zero bytes."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    if alg == ALG_AES:
        c = Cipher(algorithms.AES(key), modes.CFB(iv[:8] + b"\0" * 8))
    else:
        c = Cipher(algorithms.TripleDES(key * 3 if alg == ALG_DES else key), modes.CFB(iv[:8]))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def relay_wrap(material, suite=2):
    """Key material as the call server sends it: wrapped with the first default key
    text of the suite's length (suite 5: the text and its first 8 characters again),
    the text's first 8 bytes as initial vector."""
    alg, n = SUITE_ALG[suite]
    key = (DEFAULT_KEY1 + DEFAULT_KEY1[:8])[:n]
    return relay_cipher(True, alg, key, DEFAULT_KEY1, material)


# ---- SRTP: RFC 3711's default transform (AES-128 counter mode, HMAC-SHA1-80) ----

class Srtp:
    """One direction of an SRTP stream under a master key and salt."""

    def __init__(self, key, salt):
        self.enc = self._derive(key, salt, 0, 16)
        self.auth = self._derive(key, salt, 1, 20)
        self.salt = self._derive(key, salt, 2, 14)
        self.roc = 0
        self.last = None

    @staticmethod
    def _ctr(key, iv, data):
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        op = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
        return op.update(data) + op.finalize()

    @classmethod
    def _derive(cls, key, salt, label, n):
        x = bytearray(salt + b"\0\0")
        x[7] ^= label
        return cls._ctr(key, bytes(x), b"\0" * n)

    def _iv(self, ssrc, index):
        iv = bytearray(self.salt + b"\0\0")
        for i, b in enumerate(struct.pack(">I", ssrc)):
            iv[4 + i] ^= b
        for i, b in enumerate(struct.pack(">Q", index)[2:]):
            iv[8 + i] ^= b
        return bytes(iv)

    def _tag(self, data, roc):
        import hashlib
        import hmac
        return hmac.new(self.auth, data + struct.pack(">I", roc), hashlib.sha1).digest()[:10]

    def protect(self, packet):
        seq, ssrc = struct.unpack(">H", packet[2:4])[0], struct.unpack(">I", packet[8:12])[0]
        if self.last is not None and seq < self.last and self.last - seq > 32768:
            self.roc += 1
        self.last = seq
        head = 12 + 4 * (packet[0] & 0x0F)
        body = self._ctr(self.enc, self._iv(ssrc, self.roc << 16 | seq), packet[head:])
        out = packet[:head] + body
        return out + self._tag(out, self.roc)

    def unprotect(self, packet):
        """The plain RTP packet, or None when the tag does not match."""
        import hmac
        if len(packet) < 22:
            return None
        data, tag = packet[:-10], packet[-10:]
        if not hmac.compare_digest(self._tag(data, self.roc), tag):
            return None
        seq, ssrc = struct.unpack(">H", data[2:4])[0], struct.unpack(">I", data[8:12])[0]
        head = 12 + 4 * (data[0] & 0x0F)
        return data[:head] + self._ctr(self.enc, self._iv(ssrc, self.roc << 16 | seq), data[head:])


# ---- The RTP peer ----

def rtp_packet(seq, timestamp, ssrc, payload_type=0, payload=b"\xff" * 160, marker=0):
    return struct.pack(">BBHII", 0x80, (marker << 7) | payload_type, seq & 0xFFFF,
                       timestamp & 0xFFFFFFFF, ssrc) + payload


def rtp_fields(packet):
    """(payload type, sequence, timestamp, SSRC, payload) of an RTP packet."""
    b0, b1, seq, ts, ssrc = struct.unpack(">BBHII", packet[:12])
    return b1 & 0x7F, seq, ts, ssrc, packet[12 + 4 * (b0 & 0x0F):]


class RtpPeer:
    """The telephone system's end of an RTP stream, on a UDP socket (in the peers'
    namespace, at 10.10.10.2 and a port of the test's): paced G.711 out, and what comes
    in with its arrival time."""

    def __init__(self, sock, board_ip="10.10.10.246"):
        self.sock = sock
        self.board_ip = board_ip
        self.arrivals = []  # (monotonic time, source, data)

    def send_g711(self, port, count, ssrc=0x5150, payload_type=0, interval_ms=20, srtp=None, to=None,
                  first_seq=1):
        """`count` packets of mu-law silence to the board's `port` (or to `to`), one
        every `interval_ms`, 8 bytes per millisecond of voice."""
        n = interval_ms * 8
        start = time.monotonic()
        for i in range(count):
            p = rtp_packet(first_seq + i, i * n, ssrc, payload_type, b"\xff" * n)
            if srtp is not None:
                p = srtp.protect(p)
            self.sock.sendto(p, to or (self.board_ip, port))
            delay = start + (i + 1) * interval_ms / 1000.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def send_raw(self, port, data, to=None):
        self.sock.sendto(bytes(data), to or (self.board_ip, port))

    def receive(self, count, timeout=3.0):
        """Up to `count` datagrams within `timeout` seconds; also kept in arrivals."""
        deadline = time.monotonic() + timeout
        got = []
        while len(got) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                data, source = self.sock.recvfrom(4096)
            except socket.timeout:
                break
            entry = (time.monotonic(), source, data)
            self.arrivals.append(entry)
            got.append(entry)
        return got


# ---- Recording and playback ----

TYPE_RECORD, TYPE_RECORD_END, TYPE_PLAY, TYPE_PLAY_END = 161, 162, 163, 164
TYPE_REFUSED, TYPE_MOH_OR_FULL, TYPE_PREAMBLE, TYPE_PREAMBLE_END = 166, 167, 168, 169


def file_ref(kind, number, type_=None):
    return bytes([kind]) + struct.pack(">H", number) + (b"" if type_ is None else bytes([type_]))


def marked_signal(count, n=160, seed=0):
    """`count` frames of `n` mu-law bytes: each begins with its index (two bytes, high
    bits set so no byte is 0xFF, the silence) and goes on with a pattern of the index,
    so loss, order and duplicates show byte for byte."""
    frames = []
    for i in range(count):
        k = (i + seed) & 0x3FFF
        head = bytes([0x80 | (k >> 7), 0x80 | (k & 0x7F)])
        body = bytes(((i * 7 + j * 3 + seed) % 0xFE) for j in range(n - 2))
        frames.append(head + body)
    return frames


def send_frames(sock, to, frames, ssrc=0x5150, payload_type=0, interval_ms=20, srtp=None):
    """The frames as paced RTP to `to` (protected by `srtp`, an Srtp, when given)."""
    start = time.monotonic()
    for i, f in enumerate(frames):
        p = rtp_packet(1 + i, i * len(f), ssrc, payload_type, f)
        sock.sendto(srtp.protect(p) if srtp is not None else p, to)
        delay = start + (i + 1) * interval_ms / 1000.0 - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def join_group(sock, group, interface_ip):
    """Sends to and receives from multicast `group` on the interface of `interface_ip`."""
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface_ip))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton(group) + socket.inet_aton(interface_ip))


# ---- Store orders (33, 34, 36, 39, 165, 171, 172, 175, 176, 177) ----
# Written from the orders' payloads; answers go to the order's slot or to slot 0.

TYPE_READY, TYPE_FILE_QUERY, TYPE_DELETE_USER_MESSAGES, TYPE_FREE_SPACE, TYPE_FULL = 33, 34, 36, 39, 40
TYPE_DELETE, TYPE_DELETE_STATION, TYPE_MESSAGE_INFO = 165, 171, 172
TYPE_DELETE_GREETINGS, TYPE_DELETE_ALL, TYPE_DELETE_CALLEES = 175, 176, 177
KIND_GREETING, KIND_USER, KIND_PROMPT = 0, 1, 17


def ready_order(rename=False):
    """The ready order's payload; `rename` asks for greetings 21 and 22 to become 71
    and 72 (payload bytes 22 and 72)."""
    return bytes([22, 72]) if rename else b""


def station_delete(station, keep=None):
    """Order 171: the station as its first element, element 25 the message to keep."""
    p = ie(1, struct.pack(">H", station))
    return p + (ie(25, struct.pack(">H", keep)) if keep is not None else b"")


def message_info_order(number, info):
    """Order 172: kind 1, the message number, then message information elements."""
    return bytes([1]) + struct.pack(">H", number) + bytes(info)


def callee_range(first, last):
    """Order 177: elements 21 and 22, the first and last station of the range."""
    return ie(21, struct.pack(">H", first)) + ie(22, struct.pack(">H", last))


def greeting_inventory(type_, numbers):
    """The 33-byte inventory the board sends for greeting `type_` holding `numbers`:
    greeting n sets bit n mod 16 of big-endian word n div 16."""
    words = [0] * 16
    for n in numbers:
        words[n // 16] |= 1 << (n % 16)
    return bytes([type_]) + b"".join(struct.pack(">H", w) for w in words)


def message_header(callee=b"", preamble=b"empty", cli=b"", callee_dial=0, caller=b"", caller_dial=0,
                   date=(0,) * 7, flag=0):
    """A 132-byte user-message header as the board writes it."""
    h = bytearray(132)
    h[0:len(callee)] = callee
    struct.pack_into("<I", h, 6, callee_dial)
    h[10:10 + len(caller)] = caller
    struct.pack_into("<I", h, 16, caller_dial)
    h[20:20 + len(cli)] = cli
    h[44:44 + len(preamble)] = preamble
    h[84:124] = b"\xff" * 40
    h[124:131] = bytes(date)
    h[131] = flag
    return bytes(h)


# ---- Announcements (160) ----

TYPE_ANNOUNCE = 160


def announce_order(code, data=b"", prompt_set=1):
    """Order 160: the phrase code (big-endian), the phrase's data, then the prompt set
    (None leaves the set byte out, as phrase 241 without data has it)."""
    tail = bytes([prompt_set]) if prompt_set is not None else b""
    return struct.pack(">H", code) + bytes(data) + tail
