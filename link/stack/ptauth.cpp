/*
 * Computes a packet's plain checksum and its keyed authentication code from the bytes as they
 * stand on the wire. For the code, ptPacketAuthCode mixes key bytes and header fields into two
 * seeds, key_schedule spreads them over the running state, and update absorbs the packet from its
 * last byte back to its first word, followed by two closing key words. The two lanes are
 * multiplied under different moduli and joined by exclusive or at the end. The checksum field
 * feeds the code, so it must be in the packet before the code is computed.
 */
#include "link/stack/ptauth.h"

#include "link/stack/ptopt.h"
#include "link/stack/ptwire.h"

namespace {

// The running state of one code computation.
struct AuthState {
  uint16_t h1, h2;  // the two lanes
  uint16_t r;       // rotating register
  uint16_t k;       // key word mixed into every step
  uint16_t x3, y3;  // fed last
  uint16_t or1, and1, or2, and2;
};

struct Split {
  uint16_t x, y, z;
};

// Bytes 0 and 255 of the two words become small marks, so no byte of x or y is 0 or
// 255; z records where they were.
Split split_key(uint16_t u, uint16_t v) {
  // With u = 0x00FF and v = 0x1234 the bytes are 00 FF 12 34. The first becomes 1 (z = 1), the
  // second 255 - 3 = 252 (z = 3), and the last two just double z to 12. The result is x = 0x01FC,
  // y = 0x1234, z = 12.
  uint16_t t[4] = {static_cast<uint16_t>(u >> 8), static_cast<uint16_t>(u & 0xFF),
                   static_cast<uint16_t>(v >> 8), static_cast<uint16_t>(v & 0xFF)};
  uint16_t z = 0;
  for (auto& b : t) {
    z = static_cast<uint16_t>(z * 2);
    if (b == 0) {
      z = static_cast<uint16_t>(z + 1);
      b = z;
    } else if (b == 255) {
      z = static_cast<uint16_t>(z + 1);
      b = static_cast<uint16_t>(255 - z);
    }
  }
  return Split{static_cast<uint16_t>(256 * t[0] + t[1]), static_cast<uint16_t>(256 * t[2] + t[3]), z};
}

void key_schedule(AuthState& s, uint16_t s1, uint16_t s2) {
  Split first = split_key(s1, s2);
  // z has four bits, so w lies between 1 and 256; z = 12 gives 169.
  uint16_t w = static_cast<uint16_t>((first.z + 1) * (first.z + 1));
  uint16_t x = first.x, y = first.y;
  // The a and b values are x to the powers 2, 4, 6 and 8 under the two moduli; below, c and d are
  // y to the powers 2, 4, 5, 7 and 9.
  uint16_t a1 = ptMulModA(x, x), b1 = ptMulModB(x, x);
  uint16_t a2 = ptMulModA(a1, a1), b2 = ptMulModB(b1, b1);
  uint16_t a3 = ptMulModA(a1, a2), b3 = ptMulModB(b1, b2);
  uint16_t a4 = ptMulModA(a1, a3), b4 = ptMulModB(b1, b3);
  uint16_t u1 = a2 ^ b2, u2 = a3 ^ b3, u3 = a4 ^ b4;
  uint16_t c1 = ptMulModA(y, y), d1 = ptMulModB(y, y);
  uint16_t c2 = ptMulModA(c1, c1), d2 = ptMulModB(d1, d1);
  uint16_t c3 = ptMulModA(y, c2), d3 = ptMulModB(y, d2);
  uint16_t c4 = ptMulModA(c1, c3), d4 = ptMulModB(d1, d3);
  uint16_t c5 = ptMulModA(c1, c4), d5 = ptMulModB(d1, d4);
  uint16_t e1 = ptMulModB(c3 ^ d3, w), e2 = c4 ^ d4, e3 = c5 ^ d5;
  // Splitting again keeps bytes 0 and 255 out of the starting lanes, the register, the key word
  // and the closing words.
  Split one = split_key(u1, e1), two = split_key(u2, e2), three = split_key(u3, e3);
  s.h1 = one.x;
  s.h2 = one.y;
  s.r = two.x;
  s.k = two.y;
  s.x3 = three.x;
  s.y3 = three.y;
}

void init_const(AuthState& s) {
  s.or1 = kAuthOr1;
  s.and1 = kAuthAnd1;
  s.or2 = kAuthOr2;
  s.and2 = kAuthAnd2;
}

void update(AuthState& s, uint16_t word) {
  s.r = static_cast<uint16_t>((s.r << 1) | (s.r >> 15));
  uint16_t t = s.r ^ s.k;
  s.h1 ^= word;
  s.h2 ^= word;
  // Both multipliers are formed before either lane is multiplied, and each lane's multiplier comes
  // from the other lane. Changing this order changes the code.
  uint16_t u = static_cast<uint16_t>(((t + s.h2) | s.or1) & s.and1);
  uint16_t v = static_cast<uint16_t>(((t + s.h1) | s.or2) & s.and2);
  s.h1 = ptMulModA(s.h1, u);
  s.h2 = ptMulModB(s.h2, v);
}

uint16_t word_at(const uint8_t* p, size_t index) { return get_be16(p + 2 * index); }

}  // namespace

uint16_t ptMulModA(uint16_t a, uint16_t b) {
  // Zero stands for 65536 on both sides, so 0 times 1 gives 0 and 0 times 0 gives 1. The product
  // can reach 2 to the power 32, hence the 64-bit arithmetic.
  uint64_t x = a == 0 ? 65536u : a;
  uint64_t y = b == 0 ? 65536u : b;
  uint64_t r = (x * y) % kAuthModA;
  return r == 65536 ? 0 : static_cast<uint16_t>(r);
}

uint16_t ptMulModB(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>((static_cast<uint32_t>(a) * b) % kAuthModB);
}

uint16_t ptMulModC(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>((static_cast<uint32_t>(a) * b) % kAuthModC);
}

uint16_t ptPacketChecksum(const uint8_t* packet, size_t size) {
  if (packet == nullptr || size < kPktHeader) return 0;
  size_t n = static_cast<uint16_t>(get_be16(packet + kPktLengthAt) + kPktHeader);
  if (n > size) return 0;
  uint32_t sum = 0;
  // An odd last byte is added as a low byte, without shifting it into the high half of a word.
  if (n % 2) sum += packet[n - 1];
  for (size_t i = 0; i < n / 2; ++i)
    if (i != kPktChecksumAt / 2 && i != kPktAuthAt / 2) sum += word_at(packet, i);
  // The carries are folded twice because the first fold can carry again: 0x1FFFF becomes 0x10000,
  // then 0x10001, and the result is 0xFFFE.
  uint32_t s = (sum >> 16) + (sum & 0xFFFF);
  s += s >> 16;
  return static_cast<uint16_t>(~s);
}

uint16_t ptPacketAuthCode(const uint8_t* packet, size_t size, uint32_t key, bool full) {
  if (packet == nullptr || size < kPktHeader) return 0;
  uint16_t len = get_be16(packet + kPktLengthAt);
  // In the short form a payload of 100 bytes counts as 9, so n is 23; the seeds below still use
  // the full length.
  uint16_t covered = !full && len > kAuthShortPayload ? kAuthShortPayload : len;
  size_t n = covered + kPktHeader;
  if (n > size) return 0;

  uint8_t k1 = static_cast<uint8_t>(key >> 24), k2 = static_cast<uint8_t>(key >> 16);
  uint8_t k3 = static_cast<uint8_t>(key >> 8), k4 = static_cast<uint8_t>(key);
  uint16_t seq = get_be16(packet + kPktSeqAt), ack = get_be16(packet + kPktAckAt);
  uint16_t chk = get_be16(packet + kPktChecksumAt);
  uint16_t seed1 = static_cast<uint16_t>(((packet[0] | packet[2]) + 256 * (k1 ^ k4)) ^ (len & seq) ^ chk);
  uint16_t seed2 = static_cast<uint16_t>(((packet[1] | packet[3]) + 256 * (k2 ^ k3)) ^ (len & ack) ^ chk);

  AuthState s{};
  key_schedule(s, seed1, seed2);
  init_const(s);
  if (n % 2) update(s, packet[n - 1]);
  // For n = 23, byte 22 went in first, then come words 10 down to 7. The next loop takes the
  // header from the checksum word down to word 0.
  for (size_t i = n / 2; i-- > 7;) update(s, word_at(packet, i));
  for (size_t i = kPktChecksumAt / 2 + 1; i-- > 0;) update(s, word_at(packet, i));
  update(s, s.x3);
  update(s, s.y3);
  return s.h1 ^ s.h2;
}
