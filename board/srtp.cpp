// RFC 3711's default transform through libcrypto's AES and HMAC.
#include "board/srtp.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/byteorder.h"
#include "platform/rtp_layout.h"

namespace {

// AES-128 in counter mode from `iv` over `len` bytes of `data`, in place.
void aes_cm(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t len) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return;
  int n = 0;
  if (EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key, iv) == 1)
    EVP_EncryptUpdate(c, data, &n, data, static_cast<int>(len));
  EVP_CIPHER_CTX_free(c);
}

// The key derivation's pseudo-random function for one label (rate 0: index 0).
void derive(const uint8_t key[16], const uint8_t salt[14], uint8_t label, uint8_t* out, size_t len) {
  uint8_t iv[16] = {};
  std::memcpy(iv, salt, 14);
  // The label lands on byte 7 of the salt. Bytes 14 and 15 stay zero because counter mode counts
  // its 16-byte blocks there.
  iv[7] ^= label;
  // Encrypting zeros in place leaves the bare keystream in `out`, and that is the derived key.
  std::memset(out, 0, len);
  aes_cm(key, iv, out, len);
}

// Builds the counter block from the salt, with the SSRC XORed into bytes 4 to 7 and the 48-bit
// packet index into bytes 8 to 13. With roc 1 and sequence 0x1234, the index bytes are 00 00 00 01
// 12 34.
void packet_iv(const SrtpContext& ctx, uint32_t ssrc, uint64_t index, uint8_t iv[16]) {
  std::memset(iv, 0, 16);
  std::memcpy(iv, ctx.salt, 14);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
}

// HMAC-SHA1 over the packet followed by the rollover counter, cut to the first kSrtpTag bytes. The
// counter is not sent, so a receiver that guesses it wrong gets a different tag.
void tag(const SrtpContext& ctx, const uint8_t* data, size_t len, uint32_t roc, uint8_t out[kSrtpTag]) {
  std::vector<uint8_t> m(data, data + len);
  m.resize(len + 4);
  put_be32(&m[len], roc);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  if (HMAC(EVP_sha1(), ctx.auth_key, sizeof ctx.auth_key, m.data(), m.size(), mac, &mac_len) == nullptr)
    std::memset(mac, 0, sizeof mac);
  std::memcpy(out, mac, kSrtpTag);
}

// The receiver's guess of the rollover counter (RFC 3711, 3.3.1).
uint32_t guess_roc(const SrtpContext& ctx, uint16_t seq) {
  if (!ctx.started) return ctx.roc;
  // With s_l 10, sequence 65530 exceeds 32778 and so belongs to the previous cycle. With s_l
  // 65530, sequence 5 is below 32762 and so belongs to the next.
  if (ctx.s_l < 32768) return (seq > ctx.s_l + 32768) ? ctx.roc - 1 : ctx.roc;
  return (seq < ctx.s_l - 32768) ? ctx.roc + 1 : ctx.roc;
}

}  // namespace

size_t rtp_header_length(const uint8_t* p, size_t len) {
  if (len < kRtpHeader || rtp_version(p[kRtpFlags]) != 2) return 0;
  size_t h = kRtpHeader + kRtpCsrcSize * rtp_csrc_count(p[kRtpFlags]);
  if (rtp_extension(p[kRtpFlags])) {
    if (len < h + 4) return 0;
    // The extension's length field counts 32-bit words after its own 4-byte head: a value of 2
    // adds 12 bytes.
    h += 4 + 4 * static_cast<size_t>(get_be16(p + h + 2));
  }
  return h <= len ? h : 0;
}

void srtp_init(SrtpContext& ctx, const uint8_t key[kSrtpMasterKey], const uint8_t salt[kSrtpMasterSalt]) {
  ctx = SrtpContext{};
  derive(key, salt, 0, ctx.enc_key, sizeof ctx.enc_key);
  derive(key, salt, 1, ctx.auth_key, sizeof ctx.auth_key);
  derive(key, salt, 2, ctx.salt, sizeof ctx.salt);
}

bool srtp_protect(SrtpContext& ctx, std::vector<uint8_t>& p) {
  size_t h = rtp_header_length(p.data(), p.size());
  if (h == 0) return false;
  uint16_t seq = get_be16(&p[kRtpSeq]);
  // Only a large drop is a wrap: 65535 to 0 advances roc, 101 to 100 does not.
  if (ctx.started && seq < ctx.s_l && ctx.s_l - seq > 32768) ctx.roc++;
  ctx.s_l = seq;
  ctx.started = true;
  uint8_t iv[16];
  packet_iv(ctx, get_be32(&p[kRtpSsrc]), (static_cast<uint64_t>(ctx.roc) << 16) | seq, iv);
  aes_cm(ctx.enc_key, iv, p.data() + h, p.size() - h);
  uint8_t t[kSrtpTag];
  // The tag covers the header and the encrypted payload, so it is computed after encryption and
  // before the packet grows.
  tag(ctx, p.data(), p.size(), ctx.roc, t);
  p.insert(p.end(), t, t + kSrtpTag);
  return true;
}

bool srtp_unprotect(SrtpContext& ctx, uint8_t* p, size_t* len) {
  if (*len < kRtpHeader + kSrtpTag) return false;
  size_t body = *len - kSrtpTag;
  size_t h = rtp_header_length(p, body);
  if (h == 0) return false;
  uint16_t seq = get_be16(p + kRtpSeq);
  uint32_t roc = guess_roc(ctx, seq);
  uint8_t t[kSrtpTag];
  tag(ctx, p, body, roc, t);
  if (CRYPTO_memcmp(t, p + body, kSrtpTag) != 0) return false;
  uint8_t iv[16];
  packet_iv(ctx, get_be32(p + kRtpSsrc), (static_cast<uint64_t>(roc) << 16) | seq, iv);
  aes_cm(ctx.enc_key, iv, p + h, body - h);
  // A late packet must not move the highest position back, since guess_roc judges later packets
  // from it.
  if (!ctx.started || roc > ctx.roc || (roc == ctx.roc && seq > ctx.s_l)) {
    ctx.roc = roc;
    ctx.s_l = seq;
  }
  ctx.started = true;
  *len = body;
  return true;
}
