// The packet checksum and authentication code against the test call server's table
// (tests/e2e/link_vectors.txt), which that peer computes from the protocol's rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <cstring>

#include "link/stack/ptauth.h"
#include "link/stack/ptrx.h"
#include "link/stack/ptwire.h"

namespace {

struct Vector {
  std::string name;
  std::vector<uint8_t> packet;
  std::string source;
  uint32_t key;
  uint16_t checksum;
  uint16_t code;
};

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<Vector> load_vectors() {
  std::string here(__FILE__);
  std::string path = here.substr(0, here.rfind('/')) + "/../e2e/link_vectors.txt";
  std::ifstream in(path);
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    Vector v;
    std::string hex, key, chk, code;
    f >> v.name >> hex >> v.source >> key >> chk >> code;
    v.packet = from_hex(hex);
    v.key = static_cast<uint32_t>(std::stoul(key, nullptr, 16));
    v.checksum = static_cast<uint16_t>(std::stoul(chk, nullptr, 16));
    v.code = static_cast<uint16_t>(std::stoul(code, nullptr, 16));
    out.push_back(v);
  }
  return out;
}

bool short_form(const Vector& v) { return (v.packet[kPktFlagsAt] & kPktShortAuth) != 0; }

TEST(PacketChecks, MatchTheCallServersTableToTheBit) {
  auto vectors = load_vectors();
  ASSERT_GE(vectors.size(), 25u);
  for (const auto& v : vectors) {
    const uint8_t* p = v.packet.data();
    size_t n = v.packet.size();
    EXPECT_EQ(ptPacketChecksum(p, n), v.checksum) << v.name;
    EXPECT_EQ(get_be16(p + kPktChecksumAt), v.checksum) << v.name;
    EXPECT_EQ(ptPacketAuthCode(p, n, v.key, !short_form(v)), v.code) << v.name;
  }
}

// The receiver's choice of key (the sender's address, a class value, or the address a
// discovery message reports) and its whole header check, as the call server sees them.
TEST(PacketChecks, ReceiverKeyAndHeaderCheckAgreeWithTheCallServer) {
  for (const auto& v : load_vectors()) {
    uint32_t source = ntohl(inet_addr(v.source.c_str()));
    EXPECT_EQ(ptPktRxKey(v.packet.data(), v.packet.size(), source), v.key) << v.name;
    static ptRxSlot slot;
    std::memcpy(slot.packet, v.packet.data(), v.packet.size());
    slot.length = static_cast<int32_t>(v.packet.size());
    slot.source.sin_addr.s_addr = inet_addr(v.source.c_str());
    EXPECT_EQ(ptPktHeaderCheck(&slot), 1) << v.name;
    slot.source.sin_addr.s_addr ^= htonl(1);  // from another address
    bool keyed_by_sender = v.key == source;
    EXPECT_EQ(ptPktHeaderCheck(&slot), keyed_by_sender ? 0 : 1) << v.name;
  }
}

TEST(PacketChecks, EveryDamagedByteIsRecognised) {
  for (const auto& v : load_vectors()) {
    if (v.packet.size() > 64) continue;
    for (size_t i = 0; i < v.packet.size(); ++i) {
      auto bad = v.packet;
      bad[i] ^= 0x04;
      size_t n = bad.size();
      uint16_t declared = get_be16(bad.data() + kPktLengthAt);
      bool length_ok = declared + kPktHeader == n;
      bool checksum_ok = length_ok && ptPacketChecksum(bad.data(), n) == get_be16(bad.data() + kPktChecksumAt);
      bool code_ok = length_ok && ptPacketAuthCode(bad.data(), n, v.key, !short_form(v)) ==
                                      get_be16(bad.data() + kPktAuthAt);
      // A flipped flag byte can turn the short form into the full one: still caught.
      EXPECT_FALSE(length_ok && checksum_ok && code_ok) << v.name << " byte " << i;
    }
  }
}

TEST(PacketChecks, KeyAndCoverageRules) {
  auto vectors = load_vectors();
  const Vector* header_only = nullptr;
  const Vector* ten_short = nullptr;
  for (const auto& v : vectors) {
    if (v.name == "header_only") header_only = &v;
    if (v.name == "ten_short") ten_short = &v;
  }
  ASSERT_TRUE(header_only && ten_short);
  // Another key (another sender's address) gives another code.
  const uint8_t* p = header_only->packet.data();
  EXPECT_NE(ptPacketAuthCode(p, 14, header_only->key + 1, true), header_only->code);
  // The short form covers 9 payload bytes: the tenth does not change it, but does
  // change the full form.
  auto changed = ten_short->packet;
  changed.back() ^= 0x55;
  EXPECT_EQ(ptPacketAuthCode(changed.data(), changed.size(), ten_short->key, false), ten_short->code);
  EXPECT_NE(ptPacketAuthCode(changed.data(), changed.size(), ten_short->key, true),
            ptPacketAuthCode(ten_short->packet.data(), changed.size(), ten_short->key, true));
  // Nothing is read beyond what the caller holds.
  EXPECT_EQ(ptPacketChecksum(ten_short->packet.data(), ten_short->packet.size() - 1), 0);
  EXPECT_EQ(ptPacketAuthCode(ten_short->packet.data(), 22, ten_short->key, false), 0);
  EXPECT_EQ(ptPacketChecksum(nullptr, 100), 0);
}

}  // namespace
