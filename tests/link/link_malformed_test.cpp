// Malformed elements for every handler of the link control: too short for their value,
// running past the message, without length. Each is read as absent: no handler reads
// outside the message (the sanitizers watch), none restarts the board, and none
// changes the board's or the call server's addresses.
#include <gtest/gtest.h>

#include "link/control/link.h"
#include "link/control/link_state.h"
#include "platform/seam.h"
#include "tests/link/link_board.h"

namespace {

using namespace linktest;

struct Addresses {
  uint32_t local, router, mask, durk;
  std::string durp_ip, durp_mac;
  bool operator==(const Addresses& o) const {
    return local == o.local && router == o.router && mask == o.mask && durk == o.durk && durp_ip == o.durp_ip &&
           durp_mac == o.durp_mac;
  }
};

Addresses addresses() {
  return {g_local_ip, g_router_ip, g_netmask, g_durk_ipaddr, str_durp_ipaddr.get().c_str(), str_durp_macaddr.get().c_str()};
}

// The value widths the handlers read, by element id.
const std::pair<uint8_t, uint8_t> kWidths[] = {
    {1, 6},  {2, 4},  {3, 5},  {4, 4},  {5, 4},  {18, 2}, {27, 1}, {29, 7},  {35, 6},  {36, 4},
    {37, 2}, {38, 4}, {39, 4}, {43, 2}, {44, 1}, {45, 1}, {51, 1}, {56, 4},  {71, 2},  {72, 2},
    {73, 2}, {89, 1}, {99, 4}, {100, 4}, {111, 6}, {117, 1}, {127, 2},
};

// Payloads that make element `id` malformed; `lead` first where the handler needs it
// to read on.
std::vector<Bytes> malformed(uint8_t id, uint8_t width, const Bytes& lead) {
  std::vector<Bytes> out;
  out.push_back(cat({lead, Bytes{id}}));                                       // no length byte
  out.push_back(cat({lead, Bytes{id, 40, 1, 2}}));                             // runs past the message
  if (width > 1) out.push_back(cat({lead, ie(id, Bytes(width - 1, 0x0A))}));  // too short for its value
  out.push_back(cat({lead, ie(id, {})}));                                      // empty value
  return out;
}

// The memberships' pauses of every registration request would add up: no sleeping.
class LinkMalformed : public LinkBoard {
 protected:
  void SetUp() override {
    LinkBoard::SetUp();
    saved_ = board_ops_mutable();
    board_ops_mutable().sleep_ns = [](uint64_t) {};
  }
  void TearDown() override {
    board_ops_mutable() = saved_;
    LinkBoard::TearDown();
  }
  BoardOps saved_{};
};

TEST_F(LinkMalformed, EveryHandlerReadsMalformedElementsAsAbsent) {
  const Bytes by_address = cat({ie(45, {2}), ie(36, ip_bytes(kCallServer))});
  const Bytes by_mac = cat({ie(45, {1}), ie(35, {2, 0, 0, 0, 0, 0xAA}), ie(43, {0, 9})});
  struct Handler {
    uint8_t type;
    Bytes lead;
  } handlers[] = {
      {0, {}}, {1, {}}, {1, by_address}, {1, by_mac}, {4, {}}, {7, {}}, {8, ie(2, {'f'})}, {10, {}},
      {29, {}}, {30, {}}, {30, by_address}, {30, by_mac}, {31, {}}, {112, {}},
  };
  seed({{"DURPMACADDRESS", "0200000000aa"}, {"RESETCOUNT", "0000"}});
  ASSERT_EQ(start(), 0);
  const Addresses before = addresses();
  int messages = 0;
  for (const Handler& h : handlers) {
    for (const auto& w : kWidths) {
      for (const Bytes& payload : malformed(w.first, w.second, h.lead)) {
        SCOPED_TRACE("type " + std::to_string(h.type) + " element " + std::to_string(w.first));
        if (!link_ready()) register_ready();
        deliver(h.type, payload);
        ++messages;
        EXPECT_TRUE(addresses() == before);
      }
    }
  }
  EXPECT_GT(messages, 1000);
  ConfigInit();
  EXPECT_EQ(key("IF0IPADDRESS"), "10.10.10.246");
  EXPECT_EQ(key("DURPIPADDRESS"), kCallServer);
  EXPECT_EQ(key("RESETCAUSE"), "<none>");  // no restart was ever on its way
}

}  // namespace
