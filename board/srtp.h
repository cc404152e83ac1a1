// SRTP as the emulated DSP speaks it: RFC 3711's default transform (AES-128 in counter
// mode, HMAC-SHA1 with an 80-bit tag, key derivation rate 0) for one stream direction,
// under a 16-byte master key and a 14-byte master salt. The test call server speaks
// the same (tests/e2e/callserver.py).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kSrtpMasterKey = 16;
constexpr size_t kSrtpMasterSalt = 14;
constexpr size_t kSrtpTag = 10;

struct SrtpContext {
  uint8_t enc_key[16] = {};
  uint8_t auth_key[20] = {};
  uint8_t salt[14] = {};
  uint32_t roc = 0;       // rollover counter
  uint16_t s_l = 0;       // highest sequence number seen (receiver) or sent (sender)
  bool started = false;   // a packet has been taken or sent
};

// Derives the session keys of `ctx` from the master key and salt.
void srtp_init(SrtpContext& ctx, const uint8_t key[kSrtpMasterKey], const uint8_t salt[kSrtpMasterSalt]);
// Encrypts an RTP packet's payload in place and appends the tag; false for a packet
// shorter than its RTP header.
bool srtp_protect(SrtpContext& ctx, std::vector<uint8_t>& packet);
// Checks the tag and decrypts in place, leaving the plain RTP packet in the first
// *len bytes; false (nothing changed) for a packet that is not RTP or whose tag does
// not match, as under another key.
bool srtp_unprotect(SrtpContext& ctx, uint8_t* packet, size_t* len);
// Length of an RTP packet's header with its CSRCs and extension, or 0 when `len` bytes
// cannot hold it.
size_t rtp_header_length(const uint8_t* packet, size_t len);
