// The block-cipher operations of the discovery code and the hexadecimal pair reader.
// DES through libcrypto's EVP interface (the low-level DES calls are deprecated):
// single DES runs as triple DES with the one key three times, which encrypts,
// decrypts and encrypts with the same schedule and so equals one DES encryption.
#include <cstring>
#include <openssl/evp.h>

#include "link/stack/ptnat.h"

namespace {

constexpr size_t kDesBlock = 8;

// CBC over `blocks` blocks in place with a 24-byte key; the IV becomes the last cipher
// block, as a chained call would need it.
int32_t ede3_cbc(uint8_t* buffer, size_t blocks, uint8_t iv[8], const uint8_t key[24], bool encrypt) {
  if (buffer == nullptr || iv == nullptr || key == nullptr) return -1;
  if (blocks == 0) return 0;
  size_t n = blocks * kDesBlock;
  if (n / kDesBlock != blocks || n > static_cast<size_t>(INT32_MAX)) return -1;
  uint8_t next_iv[kDesBlock];
  if (!encrypt) std::memcpy(next_iv, buffer + n - kDesBlock, kDesBlock);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return -1;
  int out = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, buffer, &out, buffer, static_cast<int>(n)) == 1 && static_cast<size_t>(out) == n;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return -1;
  std::memcpy(iv, encrypt ? buffer + n - kDesBlock : next_iv, kDesBlock);
  return 0;
}

int32_t des_cbc(uint8_t* buffer, size_t blocks, uint8_t iv[8], const uint8_t key[8], bool encrypt) {
  if (key == nullptr) return -1;
  uint8_t triple[3 * kDesBlock];
  for (int i = 0; i < 3; ++i) std::memcpy(triple + i * kDesBlock, key, kDesBlock);
  return ede3_cbc(buffer, blocks, iv, triple, encrypt);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // no hexadecimal digit: adds nothing
}

}  // namespace

int32_t ptTripleDesCbcEncrypt(uint8_t* buffer, size_t blocks, uint8_t iv[8], const uint8_t key[24]) {
  return ede3_cbc(buffer, blocks, iv, key, true);
}

int32_t ptTripleDesCbcDecrypt(uint8_t* buffer, size_t blocks, uint8_t iv[8], const uint8_t key[24]) {
  return ede3_cbc(buffer, blocks, iv, key, false);
}

int32_t ptDesCbcEncrypt(uint8_t* buffer, size_t blocks, uint8_t iv[8], const uint8_t key[8]) {
  return des_cbc(buffer, blocks, iv, key, true);
}

int32_t ptDesCbcDecrypt(uint8_t* buffer, size_t blocks, uint8_t iv[8], const uint8_t key[8]) {
  return des_cbc(buffer, blocks, iv, key, false);
}

uint8_t ptHexPairToByte(const char* text) {
  if (text == nullptr) return 0;
  int high = hex_value(text[0]);
  int low = text[0] == '\0' ? 0 : hex_value(text[1]);
  return static_cast<uint8_t>(high << 4 | low);
}
