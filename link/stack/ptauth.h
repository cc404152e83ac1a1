// The two check fields of a link packet: a ones'-complement checksum that detects
// damage, and a keyed 16-bit authentication code that ties the packet to its sender's
// address or to a fixed value of its class. Both read the header in wire order.
//
// A key is a 32-bit value whose bytes from the most significant down are k1 k2 k3 k4:
// for an IPv4 address a.b.c.d it is the address in host order (k1 = a).
#pragma once

#include <cstddef>
#include <cstdint>

// Checksum over the packet's payload length + 14 bytes, the check fields left out; 0
// when `size` is shorter than that or the packet is NULL. Any thread.
uint16_t ptPacketChecksum(const uint8_t* packet, size_t size);
// Authentication code with `key`; `full` false selects the short form (header and at
// most 9 payload bytes). 0 when the covered bytes are not all in `size` or the packet
// is NULL. Any thread: the running state is the caller's own.
uint16_t ptPacketAuthCode(const uint8_t* packet, size_t size, uint32_t key, bool full);

// The multiplications of the code, each folding a 32-bit product into 16 bits.
uint16_t ptMulModA(uint16_t a, uint16_t b);  // mod 65537, 0 standing for 65536
uint16_t ptMulModB(uint16_t a, uint16_t b);  // mod 65535
uint16_t ptMulModC(uint16_t a, uint16_t b);  // mod 65521 (offered)
