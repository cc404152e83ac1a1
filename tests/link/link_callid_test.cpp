// The settings of a registration acknowledgement, as a table; the address changes that
// restart the board, and the checks of what the call server sends.
#include <gtest/gtest.h>

#include <functional>

#include "link/control/link.h"
#include "link/control/link_state.h"
#include "platform/gpio.h"
#include "tests/link/link_board.h"

namespace {

using namespace linktest;

// Builds acknowledgements with just the board's MAC, the call server's address and the elements
// under test. Unlike ack_payload it sends no slot ids, so a case that wants them adds its own
// element 3.
class LinkCallId : public LinkBoard {
 protected:
  // An acknowledgement for this board from the call server with `extra` elements.
  static Bytes ack(const Bytes& extra) {
    return cat({ie(1, Bytes(kBoardMac, kBoardMac + 6)), ie(36, ip_bytes(kCallServer)), extra});
  }
};

// Makes n records of five bytes, one marker byte and a four-byte id: for k = 1 they are EE 02 00
// 00 02. 0xEE is no slot number, so finding the ids in slots 0 and 1 shows that the position of a
// record decides its slot.
Bytes slot_records(int n) {
  Bytes out;
  for (int k = 0; k < n; ++k) out.insert(out.end(), {0xEE, static_cast<uint8_t>(k + 1), 0, 0, static_cast<uint8_t>(k + 1)});
  return out;
}

// The id of record k as g_slot_id holds it. Copying the bytes in memory order, rather than
// building the number by shifts, keeps the comparison right on either byte order.
uint32_t slot_value(int k) {
  uint8_t b[4] = {static_cast<uint8_t>(k + 1), 0, 0, static_cast<uint8_t>(k + 1)};
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

// Each case seeds the store anew, sends one acknowledgement and looks at the stored keys and the
// globals. Order within an acknowledgement matters: element 35 sets the count to 0000, so 43 after
// 35 leaves abcd while 43 before 35 is lost. In the last case 0x90 with length 4 swallows the
// bytes 43, 2, 0x55, 0x66, so no count is stored.
TEST_F(LinkCallId, SettingsThatKeepTheBoardRunning) {
  const Bytes mac77 = {0x02, 0, 0, 0, 0, 0x77};
  struct Case {
    const char* what;
    std::map<std::string, std::string> store;
    Bytes extra;
    std::function<bool()> check;
    // Runs between the start and the acknowledgement; the no-op default lets cases leave it out,
    // and the DHCP case sets g_bdhcp here.
    std::function<void()> before = [] {};
  } cases[] = {
      {"a 10-byte slot element assigns slots 0 and 1", {}, ie(3, slot_records(2)),
       [] { return g_slot_id[0] == slot_value(0) && g_slot_id[1] == slot_value(1) && g_slot_id[2] == 0; }},
      {"a 45-byte slot element assigns slots 0 to 7, the ninth record is ignored", {}, ie(3, slot_records(9)),
       [] { return g_slot_id[7] == slot_value(7); }},
      {"a new call-server MAC resets the count, a count after it sets it", {},
       cat({ie(35, mac77), ie(43, {0xAB, 0xCD})}),
       [] {
         // A new call-server MAC also stores the direct-send MAC as zeros, and g_durp_mac then
         // follows element 35.
         return key("RESETCOUNT") == "abcd" && key("DURPMACADDRESS") == "020000000077" &&
                key("DURPDIRECTSENDMAC") == "000000000000" && g_durp_mac.get()[5] == 0x77 &&
                std::string(g_reset_cnt) == "abcd";
       }},
      {"a count before the new MAC is reset by it", {}, cat({ie(43, {0xAB, 0xCD}), ie(35, mac77)}),
       [] { return key("RESETCOUNT") == "0000"; }},
      {"the direct-send MAC replaces the call server's", {},
       cat({ie(35, mac77), ie(111, {0x02, 0, 0, 0, 0, 0x88})}),
       [] { return g_durp_mac.get()[5] == 0x88 && key("DURPDIRECTSENDMAC") == "020000000088" &&
                   key("DURPMACADDRESS") == "020000000077"; }},
      {"a group MAC is refused", {}, ie(35, {0x01, 0x00, 0x5e, 0, 0, 1}),
       [] { return key("DURPMACADDRESS") == "<none>" && str_durp_macaddr.get().empty(); }},
      {"call-server address", {}, ie(36, ip_bytes("10.10.10.5")),
       [] { return std::string(str_durp_ipaddr.get().c_str()) == "10.10.10.5" && key("DURPIPADDRESS") == "10.10.10.5" &&
                   g_durk_ipaddr == inet_addr("10.10.10.5"); }},
      {"a multicast call-server address is refused", {}, ie(36, ip_bytes("224.0.0.9")),
       [] { return std::string(str_durp_ipaddr.get().c_str()) == kCallServer; }},
      {"an element too short for its value is ignored", {}, ie(36, {10, 10}),
       [] { return std::string(str_durp_ipaddr.get().c_str()) == kCallServer; }},
      {"no mask elements: the netmask stays", {}, {},
       [] { return g_netmask == inet_addr("255.255.255.0") && key("IF0IPNETMASK") == "255.255.255.0"; }},
      {"the call server's mask equal to the own one", {}, ie(38, ip_bytes("255.255.255.0")),
       [] { return key("DURPIPNETMASK") == "255.255.255.0" && g_durp_netmask == inet_addr("255.255.255.0"); }},
      {"a zero mask is refused", {}, ie(38, {0, 0, 0, 0}), [] { return key("DURPIPNETMASK") == "<none>"; }},
      {"a mask with a hole is refused", {}, ie(38, {255, 0, 255, 0}), [] { return key("DURPIPNETMASK") == "<none>"; }},
      {"own address and router are not the call server's to change in remote mode", {{"IPMODE", "REMOTE"}},
       cat({ie(2, ip_bytes("10.10.10.77")), ie(56, ip_bytes("10.10.10.254")), ie(38, ip_bytes("255.255.0.0"))}),
       [] { return key("IF0IPADDRESS") == "10.10.10.246" && g_local_ip == inet_addr("10.10.10.246") &&
                   g_netmask == inet_addr("255.255.255.0"); }},
      {"nor in DHCP mode", {}, cat({ie(2, ip_bytes("10.10.10.77")), ie(56, ip_bytes("10.10.10.254"))}),
       [] { return key("IF0IPGATEWAY") == "10.10.10.1"; }, [] { g_bdhcp = 1; }},
      {"own address 0.0.0.0 is no change", {}, ie(2, {0, 0, 0, 0}), [] { return key("IF0IPADDRESS") == "10.10.10.246"; }},
      {"a broadcast own address is refused", {}, ie(2, ip_bytes("255.255.255.255")),
       [] { return g_local_ip == inet_addr("10.10.10.246"); }},
      {"the router as it is", {}, ie(56, ip_bytes("10.10.10.1")), [] { return key("IF0IPGATEWAY") == "10.10.10.1"; }},
      {"element 18 kept as received", {}, ie(18, {0x01, 0x02}),
       [] { return ie_byte(g_ie18_value, 0) == 1 &&
                   ie_byte(g_ie18_value, 1) == 2; }},
      {"further networks", {}, cat({ie(99, ip_bytes("172.16.0.0")), ie(100, ip_bytes("255.240.0.0"))}),
       [] { return g_extra_subnet == inet_addr("172.16.0.0") && g_extra_submask == inet_addr("255.240.0.0"); }},
      {"ids above 127 are read with a length here", {}, Bytes{0x90, 4, 43, 2, 0x55, 0x66},
       [] { return key("RESETCOUNT") == "<none>"; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed(c.store);
    ASSERT_EQ(start(), 0);
    c.before();
    deliver(31, ack(c.extra));
    EXPECT_EQ(sent_of(0).size(), 1u);  // the status report: no restart
    EXPECT_TRUE(c.check());
  }
}

TEST_F(LinkCallId, Element96AppendsTheSlotToEveryMessage) {
  seed({});
  ASSERT_EQ(start(), 0);
  // Element 96 has no value: its presence is enough to switch the appending on. Slot 0 gets the id
  // 01 00 00 01 in the same message.
  deliver(31, ack(cat({ie(3, slot_records(1)), ie(96, {})})));
  Sent status = sent_of(0).at(0);
  Bytes tail(status.payload.end() - 6, status.payload.end());
  // Six bytes: id 96, length 4 and the four bytes of slot 0's id.
  EXPECT_EQ(tail, (Bytes{96, 4, 1, 0, 0, 1}));
}

// Changes of the own address, router or netmask are stored and restart the board.
TEST_F(LinkCallId, AddressChangesAreStoredAndRestart) {
  struct Case {
    const char* what;
    Bytes extra;
    const char* key;
    const char* value;
    const char* boot_var;  // "name=value" in the boot environment
  } cases[] = {
      {"own address", ie(2, ip_bytes("10.10.10.77")), "IF0IPADDRESS", "10.10.10.77", "ipaddr=10.10.10.77"},
      {"router", ie(56, ip_bytes("10.10.10.254")), "IF0IPGATEWAY", "10.10.10.254", "gatewayip=10.10.10.254"},
      {"elements 4 and 5 naming the own network give element 4's mask",
       cat({ie(38, ip_bytes("255.0.0.0")), ie(4, ip_bytes("255.255.0.0")), ie(5, ip_bytes("10.10.0.0"))}),
       "IF0IPNETMASK", "255.255.0.0", "netmask=255.255.0.0"},
      {"another network: the call server's mask",
       cat({ie(38, ip_bytes("255.255.255.128")), ie(4, ip_bytes("255.255.0.0")), ie(5, ip_bytes("10.20.0.0"))}),
       "IF0IPNETMASK", "255.255.255.128", "netmask=255.255.255.128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed({});
    // The restart ends the process, so it runs in a child that must exit with code 3. Reaching
    // _Exit(2) means that deliver returned without a restart, and fails the case.
    EXPECT_EXIT(
        {
          gpio_open();
          start();
          deliver(31, ack(c.extra));
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(3), "");
    // The child changed files, not this process's memory, so the store is read again before the
    // keys are checked.
    ConfigInit();
    EXPECT_EQ(key(c.key), c.value);
    EXPECT_NE(root_file("dev/bootenv").find(c.boot_var), std::string::npos);
  }
}

}  // namespace
