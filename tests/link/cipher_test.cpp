// The discovery code's block-cipher wrappers against vectors made with the openssl
// command line (enc -des-ede3-cbc / -des-cbc, -nopad, the plaintext
// "0123456789abcdefFEDCBA9876543210"), and the hexadecimal pair reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/stack/ptnat.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the digits two at a time through ptHexPairToByte, which HexPairToByte checks by itself
// below. The bound i + 1 < size drops an odd last digit.
Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(ptHexPairToByte(text.c_str() + i));
  return out;
}

const std::string kPlain = "0123456789abcdefFEDCBA9876543210";

Bytes plain() { return Bytes(kPlain.begin(), kPlain.end()); }

TEST(Cipher, TripleDesCbcMatchesOpensslEnc) {
  Bytes key = hex("0123456789abcdeff1e0d3c2b5a49687fedcba9876543210");
  // Encryption overwrites iv, so iv2 keeps the starting value for decryption.
  Bytes iv = hex("1122334455667788"), iv2 = iv;
  Bytes buf = plain();
  // Lengths count 8-byte blocks: 4 stands for the 32 bytes of kPlain, worked on in place.
  ASSERT_EQ(ptTripleDesCbcEncrypt(buf.data(), 4, iv.data(), key.data()), 0);
  EXPECT_EQ(buf, hex("703066deb436f5842bb9730a83c2c74482c36b027f69e0b0394f2b00b3a28e96"));
  EXPECT_EQ(iv, Bytes(buf.end() - 8, buf.end()));  // chained on from the last block
  ASSERT_EQ(ptTripleDesCbcDecrypt(buf.data(), 4, iv2.data(), key.data()), 0);
  EXPECT_EQ(buf, plain());
}

TEST(Cipher, DesCbcMatchesOpensslEncInTwoChainedCalls) {
  Bytes key = hex("133457799bbcdff1");
  Bytes iv = hex("a1b2c3d4e5f60718"), iv2 = iv;
  Bytes buf = plain();
  ASSERT_EQ(ptDesCbcEncrypt(buf.data(), 1, iv.data(), key.data()), 0);
  // Continues with the iv the first call left, so 1 + 3 blocks must equal one run of 4.
  ASSERT_EQ(ptDesCbcEncrypt(buf.data() + 8, 3, iv.data(), key.data()), 0);
  EXPECT_EQ(buf, hex("4947a73bc728728dc5fc55ce5f8e1f6a2b67f6bce152a55224f4dd16efe6b5ee"));
  ASSERT_EQ(ptDesCbcDecrypt(buf.data(), 3, iv2.data(), key.data()), 0);
  // The split is 3 + 1 here, so iv2 has to carry the third ciphertext block over, not the
  // plaintext that replaced it.
  ASSERT_EQ(ptDesCbcDecrypt(buf.data() + 24, 1, iv2.data(), key.data()), 0);
  EXPECT_EQ(buf, plain());
  EXPECT_EQ(ptDesCbcEncrypt(nullptr, 1, iv.data(), key.data()), -1);
}

TEST(Cipher, HexPairToByte) {
  struct Case {
    const char* text;
    uint8_t value;
  } cases[] = {
      {"00", 0x00}, {"7f", 0x7F}, {"A5", 0xA5}, {"fF", 0xFF}, {"g1", 0x01},
      {"1g", 0x10}, {"zz", 0x00}, {"9", 0x90}, {"", 0x00},
  };
  // A character that is no hexadecimal digit counts as a zero nibble and leaves the other in
  // place; a missing one does the same, so "9" gives 0x90.
  for (const auto& c : cases) EXPECT_EQ(ptHexPairToByte(c.text), c.value) << c.text;
  EXPECT_EQ(ptHexPairToByte(nullptr), 0);
}

}  // namespace
