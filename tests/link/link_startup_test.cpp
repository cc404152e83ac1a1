// Link start-up on the real store and boot environment: the keys and their defaults,
// the own address in fixed and DHCP mode, VLAN and DiffServ, a damaged store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sched.h>

#include "link/control/link.h"
#include "link/control/link_state.h"
#include "platform/bootenv.h"
#include "tests/link/link_board.h"

namespace {

using namespace linktest;

// Starts the link again and again from seeded settings and compares the resulting globals, the
// stored keys, the Ethernet device's state file and the trace. The usual order is seed, start,
// then ConfigInit, which reads the store again so that key() shows what was really committed.
// Later tests cover the DHCP address, the way a DSCP is stored and loaded, and the reader of the
// start script. The table-driven tests run all their cases in one process, so globals carry over
// from one start to the next.
class LinkStartup : public LinkBoard {};

TEST_F(LinkStartup, EmptyStoreGetsTheDefaultsCommitted) {
  seed({});
  ASSERT_EQ(start(), 0);
  ConfigInit();  // what the commit left on flash
  const std::pair<const char*, const char*> want[] = {
      {"IPMODE", "LOCAL"}, {"SETDIRECTSENDING", "YES"}, {"DURPIPADDRESS", "10.10.10.2"},
      {"NULLPACKET", "5"}, {"BTENABLE", "YES"}, {"IF0DHCP", "FIXED"}, {"IF0DHCP_A", "Static"},
      {"IF0ENABLED", "YES"}, {"RESETCAUSE", "<none>"}, {"IF0IPADDRESS", "10.10.10.246"},
      {"IF0IPGATEWAY", "10.10.10.1"}, {"IF0IPNETMASK", "255.255.255.0"},
      {"IF0IPADDRESS_A", "10.10.10.246"}, {"IF0IPGATEWAY_A", "10.10.10.1"},
      {"IF0IPNETMASK_A", "255.255.255.0"}, {"IF0MAC", "02:4b:56:00:00:01"},
      {"DURPMACADDRESS", "<none>"},
  };
  for (const auto& kv : want) EXPECT_EQ(key(kv.first), kv.second) << kv.first;
  EXPECT_EQ(g_vlan_id, 0xFFFF);
  EXPECT_EQ(g_rtp_tos, 16);
  // The DSCP is the upper six bits of the TOS byte: 16 >> 2 = 4.
  EXPECT_EQ(g_rtp_dscp, 4);
  EXPECT_EQ(g_reg_countdown, 200);  // (0x01 mod 5) x 100 + 100
  EXPECT_EQ(g_oTraceCmdEvt, 1);
  EXPECT_EQ(g_null_packet, 5u);
  EXPECT_EQ(std::string(str_durp_ipaddr.get().c_str()), "10.10.10.2");
  EXPECT_EQ(g_local_ip, inet_addr("10.10.10.246"));
  EXPECT_EQ(bytes_of(g_local_mac.get()), Bytes(kBoardMac, kBoardMac + 6));
  EXPECT_EQ(std::string(g_default_key1, kDefaultKeyLength), kDefaultKey1);
  EXPECT_NE(root_file("dev/eth0.state").find("eth0.vlan_tag=none"), std::string::npos);
  EXPECT_NE(root_file("dev/eth0.state").find("ip_tos=16"), std::string::npos);
  EXPECT_NE(trace().find("mac        : 02:4B:56:00:00:01\r\n"), std::string::npos);
}

TEST_F(LinkStartup, StoredSettingsAndTheirRepairs) {
  // One stored setting, or a few, with what a start must make of it. The keys are compared in the
  // store after the start, and state looks at the globals. mac5 is the last byte of the board's
  // MAC, which sets the delay of the first request: 0x57 is 87, 87 mod 5 = 2, so 2 x 100 + 100 =
  // 300 ticks. In the 802.1Q case the priority sits above the 13 lower bits: 3 x 8192 + 12 =
  // 24588.
  struct Case {
    const char* what;
    std::map<std::string, std::string> store;
    std::vector<std::pair<const char*, const char*>> keys;  // after the start
    std::function<bool()> state;
    uint8_t mac5 = 0x01;
  } cases[] = {
      {"null packets above 20 become 5", {{"NULLPACKET", "25"}}, {{"NULLPACKET", "5"}},
       [] { return g_null_packet == 5; }},
      {"20 null packets stay", {{"NULLPACKET", "20"}}, {{"NULLPACKET", "20"}}, [] { return g_null_packet == 20; }},
      {"stored reset cause reported once", {{"RESETCAUSE", "33"}}, {{"RESETCAUSE", "NO"}},
       [] { return g_reset_cause == 3; }},
      {"no reset cause", {{"RESETCAUSE", "NO"}}, {{"RESETCAUSE", "NO"}}, [] { return g_reset_cause == 0; }},
      {"link traces off", {{"BTENABLE", "NO"}}, {{"BTENABLE", "NO"}}, [] { return g_oTraceCmdEvt == 0; }},
      {"remote mode", {{"IPMODE", "REMOTE"}}, {{"IPMODE", "REMOTE"}, {"SETDIRECTSENDING", "<none>"}},
       [] { return g_bremote == 1 && g_bdirect == 0; }},
      {"unknown mode is local", {{"IPMODE", "MARS"}}, {{"IPMODE", "LOCAL"}},
       [] { return g_bremote == 0 && g_bdirect == 1; }},
      {"direct sending off", {{"SETDIRECTSENDING", "NO"}}, {{"SETDIRECTSENDING", "NO"}}, [] { return g_bdirect == 0; }},
      {"call-server address", {{"DURPIPADDRESS", "10.20.30.40"}}, {{"DURPIPADDRESS", "10.20.30.40"}},
       [] { return g_durk_ipaddr == inet_addr("10.20.30.40"); }},
      {"damaged call-server address gives the default", {{"DURPIPADDRESS", "10.20.30"}},
       {{"DURPIPADDRESS", "10.10.10.2"}}, [] { return std::string(str_durp_ipaddr.get().c_str()) == "10.10.10.2"; }},
      {"value too long for its buffer counts as missing", {{"DURPIPADDRESS", "10.20.30.40.50.60.70.80.90"}},
       {{"DURPIPADDRESS", "10.10.10.2"}}, [] { return g_durk_ipaddr == inet_addr("10.10.10.2"); }},
      {"call-server MAC", {{"DURPMACADDRESS", "0a1B2c3d4e5f"}}, {},
       [] { return g_durp_mac.get()[0] == 0x0A && g_durp_mac.get()[5] == 0x5F && !str_durp_macaddr.get().empty(); }},
      {"malformed call-server MAC is none", {{"DURPMACADDRESS", "0a1b2c3d4e5g"}}, {},
       [] { return str_durp_macaddr.get().empty() && g_durp_mac.get()[0] == 0; }},
      {"boot environment wins over the stored own address", {{"IF0IPADDRESS", "10.10.10.99"}},
       {{"IF0IPADDRESS", "10.10.10.246"}, {"IF0IPADDRESS_A", "10.10.10.246"}}, [] { return true; }},
      {"802.1Q tag", {{"IF0VLANTAG", "12"}, {"IF0PRIORITYTAG", "3"}}, {},
       [] { return g_vlan_id == 12 && g_vlan_prio == 3 &&
                   root_file("dev/eth0.state").find("eth0.vlan_tag=24588") != std::string::npos; }},
      {"empty VLAN tag is none", {{"IF0VLANTAG", ""}}, {}, [] { return g_vlan_id == 0xFFFF; }},
      {"key material from its settings", {{"DEFAULTKEY1", "ABCDEFGHIJKLMNOPQRSTUVWX"}, {"DEFAULTKEY2", "short"}},
       {}, [] {
         // The first setting has exactly the 24 characters of a key and is taken over. "short"
         // does not fill a key, so the built-in second key stays. The explicit length compares the
         // whole key rather than stopping at a terminator.
         return std::string(g_default_key1, kDefaultKeyLength) == "ABCDEFGHIJKLMNOPQRSTUVWX" &&
                std::string(g_default_key2, kDefaultKeyLength) == kDefaultKey2;
       }},
      {"first request (MAC[5] mod 5) x 100 + 100 ticks after start", {}, {}, [] { return g_reg_countdown == 300; },
       0x57},
      {"last MAC byte 0x55", {}, {}, [] { return g_reg_countdown == 100; }, 0x55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a store of its own, so a key repaired by the case before cannot satisfy this
    // one.
    seed(c.store, c.mac5);
    ASSERT_EQ(start(), 0);
    // The repairs must be in the store itself, so it is read again before the keys are compared.
    ConfigInit();
    for (const auto& kv : c.keys) EXPECT_EQ(key(kv.first), kv.second) << kv.first;
    EXPECT_TRUE(c.state());
  }
}

// Both store files are overwritten, so neither can supply a setting, and the start has to come up
// on the defaults instead of failing.
TEST_F(LinkStartup, DamagedStoreGivesTheDefaults) {
  std::string junk(8192, '\x5a');
  board_host_write_file("home/config1", junk);
  board_host_write_file("home/config2", junk);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(key("DURPIPADDRESS"), "10.10.10.2");
  EXPECT_EQ(key("IF0DHCP"), "FIXED");
  EXPECT_EQ(g_bdirect, 1);
}

TEST_F(LinkStartup, UnreadableBootEnvironmentFailsTheStart) {
  // The store is in order here, so the failure can come only from the missing address records.
  // net_link_init is called directly because its return value is what is being checked.
  seed({});
  board_host_write_file("dev/bootenv", "");  // no address records
  EXPECT_EQ(net_link_init(), -1);
  EXPECT_NE(trace().find("GetLocalNetInfo fail\r\n"), std::string::npos);
}

// DHCP mode takes its address from the interface and leaves the stored fixed address.
TEST_F(LinkStartup, DhcpModeTakesTheInterfacesAddress) {
  seed({{"IF0DHCP", "DHCP"}, {"IF0IPADDRESS", "10.10.10.99"}});
  EXPECT_EQ(net_link_init(), -1);  // no "eth0" yet
  EXPECT_NE(trace().find("DHCP failed\r\n"), std::string::npos);

  // The new network namespace starts without an "eth0", so the test can build one with known
  // addresses and leave the host's network alone. This needs the privilege to create namespaces,
  // and nothing here switches back afterwards.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  // The peer end is brought up as well, because a veth interface has no carrier while its other
  // end is down. The /24 gives the expected netmask and the default route gives the expected
  // gateway.
  ASSERT_EQ(std::system("ip link add eth0 type veth peer name eth0p && ip link set eth0p up && ip addr add 192.168.7.9/24 dev eth0 && "
                        "ip link set eth0 up && ip route add default via 192.168.7.1 dev eth0"),
            0);
  // The store is seeded afresh, so that the second start does not depend on what the failed one
  // left behind.
  seed({{"IF0DHCP", "DHCP"}, {"IF0IPADDRESS", "10.10.10.99"}});
  ASSERT_EQ(start(), 0);
  EXPECT_TRUE(link_dhcp_mode());
  ConfigInit();
  // The configured address must survive, or a later return to fixed mode would come up with a
  // leased one. The address in use goes to the _A key alone.
  EXPECT_EQ(key("IF0IPADDRESS"), "10.10.10.99");
  EXPECT_EQ(key("IF0IPADDRESS_A"), "192.168.7.9");
  EXPECT_EQ(key("IF0IPNETMASK_A"), "255.255.255.0");
  EXPECT_EQ(key("IF0IPGATEWAY_A"), "192.168.7.1");
  EXPECT_EQ(key("IF0DHCP_A"), "Dynamic");
  EXPECT_EQ(bytes_of(g_local_mac.get()), Bytes(kBoardMac, kBoardMac + 6));  // the boot environment's
  // The registration request says DHCP.
  g_reg_countdown = 1;
  // With the countdown at 1, a single tick sends the registration request, message type 31.
  ticks(1);
  std::vector<Sent> reg = sent_of(31);
  ASSERT_EQ(reg.size(), 1u);
  // The last byte of element 14 is 2 in DHCP mode, and element 2 carries the interface's address,
  // not the stored one.
  EXPECT_EQ(find_ie(reg[0].payload, 14), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(find_ie(reg[0].payload, 2), ip_bytes("192.168.7.9"));
}

TEST_F(LinkStartup, DiffServSettingsGiveTheTosByte) {
  // The TOS byte is the DSCP shifted left by two: 46 gives 0xB8 and 10 gives 0x28. The digit
  // settings are six binary digits, so "001010" is 10. Digits that are malformed or absent, an
  // unknown class and a disabled DiffServ all end at the default pair, 16 and 4.
  struct Case {
    std::map<std::string, std::string> store;
    uint8_t tos, dscp;
  } cases[] = {
      {{}, 16, 4},
      {{{"DIFFSERV_RTP", "DISABLED"}, {"PHBCLASS_RTP", "PHB_EF"}}, 16, 4},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_EF"}}, 0xB8, 46},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_DE"}}, 0, 0},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_AF"}, {"PHBAF_RTP", "001010"}}, 0x28, 10},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_AF"}, {"PHBAF_RTP", "0012"}}, 16, 4},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_AF"}}, 16, 4},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_UD"}, {"DSCPUD_RTP", "101110"}}, 0xB8, 46},
      {{{"DIFFSERV_RTP", "ENABLED"}, {"PHBCLASS_RTP", "PHB_XY"}}, 16, 4},
  };
  for (const auto& c : cases) {
    seed(c.store);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(g_rtp_tos, c.tos) << c.store.size();
    EXPECT_EQ(g_rtp_dscp, c.dscp) << c.store.size();
    // The newline closes the number, so that an expected 16 is not found inside, say, 160.
    EXPECT_NE(root_file("dev/eth0.state").find("ip_tos=" + std::to_string(c.tos) + "\n"), std::string::npos);
  }
  // Enabled without a class: nothing but the DSCP is set.
  seed({{"DIFFSERV_RTP", "ENABLED"}});
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(g_rtp_dscp, 0);
  EXPECT_EQ(g_diffserv_on, 1);
}

TEST_F(LinkStartup, DscpIsStoredAsItsClassAndReadBack) {
  // The class follows from the DSCP: 0, 10 and 46 have named classes, while 47 fits none of them
  // and is stored as PHB_UD with its binary digits. 0xCA is 11001010 in binary; without its two
  // top bits 001010 remains, which is 10. 255 switches DiffServ off, so the next load gives the
  // default 4.
  struct Case {
    uint8_t dscp;
    const char* cls;         // nullptr: DiffServ off
    const char* digits_key;  // "PHBAF_RTP" or "DSCPUD_RTP"
    const char* digits;
    uint8_t loaded;          // DSCP at the next start
  } cases[] = {
      {255, nullptr, nullptr, nullptr, 4},
      {0, "PHB_DE", nullptr, nullptr, 0},
      {10, "PHB_AF", "PHBAF_RTP", "001010", 10},
      {0xCA, "PHB_AF", "PHBAF_RTP", "001010", 10},  // the two top bits are dropped
      {46, "PHB_EF", nullptr, nullptr, 46},
      {47, "PHB_UD", "DSCPUD_RTP", "101111", 47},
  };
  seed({});
  ASSERT_EQ(start(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dscp);
    EXPECT_EQ(diffserv_store(c.dscp), 0);
    ConfigInit();
    EXPECT_EQ(key("DIFFSERV_RTP"), c.cls ? "ENABLED" : "DISABLED");
    // The setting is kept under two names, and both must change together.
    EXPECT_EQ(key("IF0DIFFSERV"), key("DIFFSERV_RTP"));
    if (c.cls) {
      EXPECT_EQ(key("PHBCLASS_RTP"), c.cls);
      EXPECT_EQ(key("IF0PHBCLASS"), c.cls);
    }
    // Classes that stand for a single DSCP need no digits, so the digit key is compared only where
    // the case names one.
    if (c.digits) {
      EXPECT_EQ(key(c.digits_key), c.digits);
    }
    // Loading after ConfigInit takes the value from the store, so the check covers the whole way
    // there and back.
    diffserv_load();
    EXPECT_EQ(g_rtp_dscp, c.loaded);
  }
}

// The offered reader of the call server's address in "/etc/rc": only a commented line
// naming "durk" and then "durkip" counts, and only a dotted address is taken.
TEST(LinkRcFile, CallServerAddressFromTheStartScript) {
  // The fill value differs from the expected address in every byte, so a match shows that the
  // reader wrote all four.
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(rc_get_durk_ip(out), -1);  // no file
  // Only the third line qualifies, in spite of its leading blanks and trailing words. The first is
  // not a comment, the second has no dotted address, the fourth names the words in the wrong order
  // and the fifth has no value. The bad lines stand on both sides, so they may neither stop the
  // search nor displace the result.
  board_host_write_file("etc/rc",
                        "durk durkip=10.1.1.1\n"
                        "# durk board, durkip=not-an-address\n"
                        "  # durk board durkip=10.20.30.40 and more\n"
                        "# durkip first, then durk\n"
                        "# durk durkip\n");
  EXPECT_EQ(rc_get_durk_ip(out), 0);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{10, 20, 30, 40}));
}

}  // namespace
