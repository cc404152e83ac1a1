// Requests of the packet relay driver "/dev/devNetc" (ioctl on its descriptor) and
// their records. The records never leave the board's processor: every multi-byte
// field is in host order, addresses and ports included, unless a field says otherwise.
//
// Endpoint, 16 bytes:
//   0  u32   IPv4 address
//   4  u16   UDP port
//   6  u8[2] padding
//   8  u8    MAC length (6)
//   9  u8[6] MAC
//  15  u8    padding
//
// 0   reset and port ranges (28): u32 2; u32 0; u32 host-side address; u16 first and
//     u16 last host-side port; u32 0; u32 DSP address; u16 first and u16 last DSP-side port
// 1   bind a relay socket (24): i32 socket; u32 flags (0 RTP, 0x10 RTCP); endpoint
// 3   add a multicast relay (40): i32 socket; u32 flags (0 RX, 0x0C TX); endpoint 1
//     (group, port, group MAC); endpoint 2 (TX: own address, DSP-side port, own MAC)
// 4   remove a multicast relay (24): i32 socket; u32 flags as added; endpoint (TX as 2 above)
// 5   attach a peer (48): i32 socket; u32 1 RTCP, 0 RTP; endpoint 1; endpoint 2; u8 TOS;
//     u8 0x80; u8[2] padding; u32 kind (2 remote peer, 1 DSP peer)
// 6   detach a peer (16): i32 socket; u32 address; u16 port; u8[2] padding; u8 0; u8[3]
// 100 cipher a buffer (4228): u32 operation (0x11 encrypt, 0x12 decrypt); u32 algorithm;
//     u8 data[2048]; u8 result[2048]; u32 data length; u8 key[64]; u32 key length;
//     u8 initial vector[32]; u32 initial-vector length (8); u32[4] 0
// 101 stream key (108): u32 operation (0 RX, 1 TX, +2, +4 see below); u32 address;
//     u16 port; u8[2] padding; u32 security peer; u32 algorithm (0 removes); u8 key[64];
//     u32 key length; u32 8; u32[4] 0
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/byteorder.h"

// ---- Requests ----
constexpr unsigned long kRelayReqReset = 0;
constexpr unsigned long kRelayReqBind = 1;
constexpr unsigned long kRelayReqAddMcast = 3;
constexpr unsigned long kRelayReqRemoveMcast = 4;
constexpr unsigned long kRelayReqAttach = 5;
constexpr unsigned long kRelayReqDetach = 6;
constexpr unsigned long kRelayReqCipher = 100;
// The threads of a process as text: u32 pid, u32 room; the text from byte 8, its
// length written over the room.
constexpr unsigned long kRelayReqThreads = 17;
constexpr unsigned long kRelayReqStreamKey = 101;

// ---- Record sizes and field values ----
constexpr size_t kRelayEndpoint = 16;
constexpr size_t kRelayResetRec = 28;
constexpr size_t kRelayBindRec = 24;
constexpr size_t kRelayMcastRec = 40;
constexpr size_t kRelayMcastRemoveRec = 24;
constexpr size_t kRelayAttachRec = 48;
constexpr size_t kRelayDetachRec = 16;
constexpr size_t kRelayCipherRec = 4228;
constexpr size_t kRelayKeyRec = 108;

constexpr uint32_t kRelayFlagRtcp = 0x10;       // request 1: an RTCP socket
constexpr uint32_t kRelayMcastTx = 0x0C;        // requests 3 and 4: a TX entry
constexpr uint8_t kRelayAttachMark = 0x80;      // request 5's byte behind the TOS
constexpr uint32_t kRelayKindRemote = 2;        // request 5: the peer is the network's
constexpr uint32_t kRelayKindDsp = 1;           // request 5: the peer is the DSP's
constexpr uint32_t kRelayCipherEncrypt = 0x11;  // request 100
constexpr uint32_t kRelayCipherDecrypt = 0x12;
constexpr uint32_t kRelayKeyTx = 1;             // request 101: operation bits
constexpr uint32_t kRelayKeyFlag08 = 2;         // the order's security flag 0x08
constexpr uint32_t kRelayKeyNoAddress = 4;      // the address is 0

// Cipher algorithm words (requests 100 and 101): the family, with bit 1 set.
constexpr uint32_t kRelayAlgDes = 0x8000 | 2;     // 8-byte key
constexpr uint32_t kRelayAlg3Des = 0x10000 | 2;   // 24-byte key
constexpr uint32_t kRelayAlgAes = 0x100000 | 2;   // 16-, 24- or 32-byte key

constexpr size_t kRelayCipherData = 2048;
constexpr size_t kRelayKeyMax = 64;
constexpr size_t kRelayIvMax = 32;
constexpr size_t kRelayIvUsed = 8;

// Field offsets of the records.
constexpr size_t kRelayCipherOp = 0, kRelayCipherAlg = 4, kRelayCipherIn = 8, kRelayCipherOut = 2056,
                 kRelayCipherLen = 4104, kRelayCipherKey = 4108, kRelayCipherKeyLen = 4172,
                 kRelayCipherIv = 4176, kRelayCipherIvLen = 4208;
constexpr size_t kRelayKeyOp = 0, kRelayKeyAddr = 4, kRelayKeyPort = 8, kRelayKeyPeer = 12, kRelayKeyAlg = 16,
                 kRelayKeyBytes = 20, kRelayKeyLen = 84, kRelayKeyEight = 88;

struct RelayEndpoint {
  uint32_t addr = 0;  // host order
  uint16_t port = 0;  // host order
  uint8_t mac_len = 0;
  uint8_t mac[6] = {};
};

inline void relay_endpoint_encode(const RelayEndpoint& e, uint8_t* p) {
  std::memset(p, 0, kRelayEndpoint);
  put_host32(p, e.addr);
  put_host16(p + 4, e.port);
  p[8] = e.mac_len;
  std::memcpy(p + 9, e.mac, 6);
}

inline RelayEndpoint relay_endpoint_decode(const uint8_t* p) {
  RelayEndpoint e;
  e.addr = get_host32(p);
  e.port = get_host16(p + 4);
  e.mac_len = p[8];
  std::memcpy(e.mac, p + 9, 6);
  return e;
}

// Request 0.
struct RelayResetRec {
  uint32_t host_addr = 0;
  uint16_t host_first = 0, host_last = 0;
  uint32_t dsp_addr = 0;
  uint16_t dsp_first = 0, dsp_last = 0;
};

inline void relay_reset_encode(const RelayResetRec& r, uint8_t* p) {
  std::memset(p, 0, kRelayResetRec);
  put_host32(p, 2);
  put_host32(p + 8, r.host_addr);
  put_host16(p + 12, r.host_first);
  put_host16(p + 14, r.host_last);
  put_host32(p + 20, r.dsp_addr);
  put_host16(p + 24, r.dsp_first);
  put_host16(p + 26, r.dsp_last);
}

inline RelayResetRec relay_reset_decode(const uint8_t* p) {
  RelayResetRec r;
  r.host_addr = get_host32(p + 8);
  r.host_first = get_host16(p + 12);
  r.host_last = get_host16(p + 14);
  r.dsp_addr = get_host32(p + 20);
  r.dsp_first = get_host16(p + 24);
  r.dsp_last = get_host16(p + 26);
  return r;
}

// Requests 1, 3 and 4: socket, flags, one or two endpoints.
struct RelaySockRec {
  int32_t sock = -1;
  uint32_t flags = 0;
  RelayEndpoint ep1, ep2;
};

inline void relay_sock_encode(const RelaySockRec& r, uint8_t* p, size_t size) {
  std::memset(p, 0, size);
  put_host32(p, static_cast<uint32_t>(r.sock));
  put_host32(p + 4, r.flags);
  relay_endpoint_encode(r.ep1, p + 8);
  if (size >= 8 + 2 * kRelayEndpoint) relay_endpoint_encode(r.ep2, p + 8 + kRelayEndpoint);
}

inline RelaySockRec relay_sock_decode(const uint8_t* p, size_t size) {
  RelaySockRec r;
  r.sock = static_cast<int32_t>(get_host32(p));
  r.flags = get_host32(p + 4);
  r.ep1 = relay_endpoint_decode(p + 8);
  if (size >= 8 + 2 * kRelayEndpoint) r.ep2 = relay_endpoint_decode(p + 8 + kRelayEndpoint);
  return r;
}

// Request 5.
struct RelayAttachRec {
  int32_t sock = -1;
  uint32_t rtcp = 0;
  RelayEndpoint ep1, ep2;
  uint8_t tos = 0;
  uint8_t mark = kRelayAttachMark;
  uint32_t kind = 0;
};

inline void relay_attach_encode(const RelayAttachRec& r, uint8_t* p) {
  std::memset(p, 0, kRelayAttachRec);
  put_host32(p, static_cast<uint32_t>(r.sock));
  put_host32(p + 4, r.rtcp);
  relay_endpoint_encode(r.ep1, p + 8);
  relay_endpoint_encode(r.ep2, p + 24);
  p[40] = r.tos;
  p[41] = r.mark;
  put_host32(p + 44, r.kind);
}

inline RelayAttachRec relay_attach_decode(const uint8_t* p) {
  RelayAttachRec r;
  r.sock = static_cast<int32_t>(get_host32(p));
  r.rtcp = get_host32(p + 4);
  r.ep1 = relay_endpoint_decode(p + 8);
  r.ep2 = relay_endpoint_decode(p + 24);
  r.tos = p[40];
  r.mark = p[41];
  r.kind = get_host32(p + 44);
  return r;
}

// Request 6.
struct RelayDetachRec {
  int32_t sock = -1;
  uint32_t addr = 0;
  uint16_t port = 0;
};

inline void relay_detach_encode(const RelayDetachRec& r, uint8_t* p) {
  std::memset(p, 0, kRelayDetachRec);
  put_host32(p, static_cast<uint32_t>(r.sock));
  put_host32(p + 4, r.addr);
  put_host16(p + 8, r.port);
}

inline RelayDetachRec relay_detach_decode(const uint8_t* p) {
  RelayDetachRec r;
  r.sock = static_cast<int32_t>(get_host32(p));
  r.addr = get_host32(p + 4);
  r.port = get_host16(p + 8);
  return r;
}

// Request 101.
struct RelayKeyRec {
  uint32_t op = 0;
  uint32_t addr = 0;
  uint16_t port = 0;
  uint32_t peer = 0;
  uint32_t alg = 0;
  uint8_t key[kRelayKeyMax] = {};
  uint32_t key_len = 0;
};

inline void relay_key_encode(const RelayKeyRec& r, uint8_t* p) {
  std::memset(p, 0, kRelayKeyRec);
  put_host32(p + kRelayKeyOp, r.op);
  put_host32(p + kRelayKeyAddr, r.addr);
  put_host16(p + kRelayKeyPort, r.port);
  put_host32(p + kRelayKeyPeer, r.peer);
  put_host32(p + kRelayKeyAlg, r.alg);
  std::memcpy(p + kRelayKeyBytes, r.key, kRelayKeyMax);
  put_host32(p + kRelayKeyLen, r.key_len);
  put_host32(p + kRelayKeyEight, 8);
}

inline RelayKeyRec relay_key_decode(const uint8_t* p) {
  RelayKeyRec r;
  r.op = get_host32(p + kRelayKeyOp);
  r.addr = get_host32(p + kRelayKeyAddr);
  r.port = get_host16(p + kRelayKeyPort);
  r.peer = get_host32(p + kRelayKeyPeer);
  r.alg = get_host32(p + kRelayKeyAlg);
  std::memcpy(r.key, p + kRelayKeyBytes, kRelayKeyMax);
  r.key_len = get_host32(p + kRelayKeyLen);
  return r;
}
