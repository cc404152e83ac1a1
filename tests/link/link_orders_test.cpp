// Restart orders, the call server's restart, its addresses and MAC check, and the busy
// check before a restart: soft restarts and ignored orders in process, hard restarts
// with the board's exit.
#include <gtest/gtest.h>

#include <functional>

#include "link/control/link.h"
#include "link/control/link_state.h"
#include "platform/gpio.h"
#include "tests/link/link_board.h"

namespace {

using namespace linktest;

// The MAC that ready() stores as the call server's. The text form must spell the same six bytes,
// since tests send the bytes in elements and compare stored keys with the text.
const Bytes kDurpMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xAA};
const char* const kDurpMacText = "0200000000aa";

class LinkOrders : public LinkBoard {
 protected:
  // Started with the call server's MAC known, registered and ready.
  void ready(const std::map<std::string, std::string>& store = {}, uint8_t mac5 = 0x01) {
    // emplace leaves an existing key alone, so a case's own value wins over these defaults.
    // RESETCOUNT starts at "0000" so that a later order with another count is seen as new.
    std::map<std::string, std::string> keys = store;
    keys.emplace("DURPMACADDRESS", kDurpMacText);
    keys.emplace("RESETCOUNT", "0000");
    seed(keys, mac5);
    // A failed ASSERT leaves just this helper, not the calling test, which then goes on with an
    // unregistered link.
    ASSERT_EQ(start(), 0);
    register_ready();
  }
  // The reset cause of the registration request of the next tick, or -1 for none.
  int next_request_cause(int within = 1) {
    // Runs the ticks first, then looks at the type 31 requests sent. The last one counts if there
    // are several.
    ticks(within);
    std::vector<Sent> reg = sent_of(31);
    if (reg.empty()) return -1;
    // A request lacking element 50 yields 0xEE (238), so it cannot be mistaken for a real cause or
    // for the -1 of no request.
    return find_ie(reg.back().payload, 50).value_or(Bytes{0xEE})[0];
  }
};

// The form is chosen by element 45: 2 is matched by the call server's address in element 36, 1 by
// its MAC in element 35. Extra elements go last.
Bytes by_address(const Bytes& extra = {}) { return cat({ie(45, {2}), ie(36, ip_bytes(kCallServer)), extra}); }
Bytes by_mac(const Bytes& extra = {}) { return cat({ie(45, {1}), ie(35, kDurpMac), extra}); }

TEST_F(LinkOrders, RestartOrdersThatStartTheLinkOver) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> store;
    Bytes order;
    int cause;         // of the next request; -1 none (ignored)
    const char* trace;
    bool busy_unready = false;  // a channel busy while the link is not ready
  } cases[] = {
      {"by address", {}, by_address(), 1, "cmd_restart SR - RESET IP 3\r\n"},
      {"by address naming another call server", {},
       cat({ie(45, {2}), ie(36, ip_bytes("10.10.10.9"))}), -1, nullptr},
      {"by address without the call server's address", {}, ie(45, {2}), -1, nullptr},
      {"for another board", {}, cat({ie(1, {2, 0, 0, 0, 0, 9}), by_address()}), -1, nullptr},
      {"for this board", {}, cat({ie(1, Bytes(kBoardMac, kBoardMac + 6)), by_address()}), 1, nullptr},
      {"by address with a new own address in remote mode", {{"IPMODE", "REMOTE"}},
       by_address(ie(2, ip_bytes("10.10.10.77"))), 1, nullptr},
      {"a multicast own address is refused", {}, by_address(ie(2, ip_bytes("239.1.1.1"))), 1,
       "own address 239.1.1.1 refused"},
      {"by MAC", {}, by_mac(ie(38, ip_bytes("255.255.255.0"))), 1, "cmd_restart SR - RESET MAC 3\r\n"},
      {"by MAC naming another MAC", {}, cat({ie(45, {1}), ie(35, {2, 0, 0, 0, 0, 0xBB})}), -1, nullptr},
      {"without a form: by MAC", {}, ie(35, kDurpMac), 1, nullptr},
      {"busy channels while not ready: by address", {}, by_address(), 1, "cmd_restart SR - RESET IP 3\r\n", true},
      {"busy channels while not ready: by MAC", {}, by_mac(), 1, "cmd_restart SR - RESET MAC 3\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last two cases mark a channel busy. Without this reset the first of them would pass its
    // busy channel on to the start of the next.
    subsystems() = Subsystems();
    ready(c.store);
    if (c.busy_unready) {
      // Connection 0 counts as busy, as the busy check test below shows. Set after ready(), and
      // together with a cleared g_bready, it gives a soft restart; a busy channel on a ready link
      // ends in the board's exit instead.
      subsystems().conn_id[2] = 0;
      g_bready = 0;
    }
    deliver(1, c.order);
    // A registered and ready link sends no request by itself here, so one on the very next tick
    // proves the order was taken, and -1 proves it was ignored.
    EXPECT_EQ(next_request_cause(), c.cause);
    if (c.trace) {
      EXPECT_NE(trace().find(c.trace), std::string::npos);
    }
    if (c.cause >= 0) {
      EXPECT_FALSE(link_ready());
    }
  }
  EXPECT_EQ(key("IF0IPADDRESS"), "10.10.10.246");  // no order wrote an own address
}

// Hard restarts: the cause and the new addresses are stored, the board restarts.
TEST_F(LinkOrders, RestartOrdersThatRestartTheBoard) {
  struct Case {
    const char* what;
    Bytes order;
    bool busy;
    std::vector<std::pair<const char*, const char*>> keys;
    const char* boot_var;
  } cases[] = {
      {"by address with a new own address", by_address(ie(2, ip_bytes("10.10.10.77"))), false,
       {{"IF0IPADDRESS", "10.10.10.77"}, {"DIRECTSEND", "YES"}, {"RESETCAUSE", "11"}}, "ipaddr=10.10.10.77"},
      {"by MAC with a new router", by_mac(ie(56, ip_bytes("10.10.10.254"))), false,
       {{"IF0IPGATEWAY", "10.10.10.254"}, {"RESETCAUSE", "11"}}, "gatewayip=10.10.10.254"},
      {"by address while a channel is busy", by_address(), true,
       {{"RESETCAUSE", "11"}, {"DIRECTSEND", "<none>"}}, nullptr},
      {"by MAC while a channel is busy", by_mac(), true, {{"RESETCAUSE", "11"}, {"DIRECTSEND", "<none>"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The statement runs in a child process. Exit code 3 is the board's restart; code 2 means that
    // deliver() returned and the order did not restart it.
    EXPECT_EXIT(
        {
          gpio_open();
          ready();
          if (c.busy) subsystems().conn_id[6] = 0;
          deliver(1, c.order);
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(3), "");
    ConfigInit();
    for (const auto& kv : c.keys) EXPECT_EQ(key(kv.first), kv.second) << kv.first;
    if (c.boot_var) {
      EXPECT_NE(root_file("dev/bootenv").find(c.boot_var), std::string::npos);
    }
  }
}

TEST_F(LinkOrders, CallServerRestartMakesTheBoardRegisterAgain) {
  ready();
  deliver(30, by_address(), kSlot0);
  EXPECT_FALSE(link_ready());
  // The slot ids go back to unassigned at once, long before the new request is sent.
  EXPECT_EQ(g_slot_id[0], get_host32(kUnassigned.data()));
  // With last byte 0x01 the wait is 1 x 100 + 100 = 200 ticks. The pass of deliver() counts one,
  // these 198 stay silent, and the next is the 200th.
  EXPECT_EQ(next_request_cause(198), -1);
  EXPECT_EQ(next_request_cause(), 2);  // (0x01 mod 5) x 100 + 100 ticks later
  EXPECT_NE(trace().find("durk_restart(IP) - start registration\r\n"), std::string::npos);

  // A MAC range without this board's last byte (0x21) is not for it.
  ready({}, 0x21);
  // The range ends at 0x20, one below this board's 0x21. The order after it starts at 0x21 and is
  // taken, so the lower bound is inclusive.
  deliver(30, cat({ie(73, {0x10, 0x20}), by_address()}));
  EXPECT_TRUE(link_ready());
  deliver(30, cat({ie(73, {0x21, 0x30}), by_address()}));
  EXPECT_FALSE(link_ready());
  // By address naming another call server: ignored.
  ready();
  deliver(30, cat({ie(45, {2}), ie(36, ip_bytes("10.10.10.9"))}));
  EXPECT_TRUE(link_ready());
}

TEST_F(LinkOrders, CallServerRestartByMacIsTakenOncePerResetCount) {
  ready();
  // The two count bytes become four hex digits, "0007". That differs from the "0000" stored by
  // ready(), so the order is taken and the new count kept.
  deliver(30, by_mac(ie(43, {0x00, 0x07})));
  EXPECT_FALSE(link_ready());
  EXPECT_EQ(key("RESETCOUNT"), "0007");
  EXPECT_EQ(std::string(g_reset_cnt), "0007");
  EXPECT_NE(trace().find("durk_restart(mac) - r[0007], c[0000]\r\n"), std::string::npos);
  // Registered again, the same count is a restart already seen.
  deliver(31, ack_payload());
  // Count 0007 now equals the stored one and the board is registered, so the order must leave the
  // registration standing.
  deliver(30, by_mac(ie(43, {0x00, 0x07})));
  EXPECT_EQ(g_bregistered, 1);
  // Once unregistered the same count is taken again.
  g_bregistered = g_bready = 0;
  deliver(30, by_mac(ie(43, {0x00, 0x07})));
  EXPECT_EQ(next_request_cause(200), 2);
  // Without a count, or naming another MAC, nothing happens.
  ready();
  deliver(30, by_mac());
  // Count 0009 would be new against the "0000" stored again by ready(), so it is the foreign MAC
  // alone that stops this order.
  deliver(30, cat({ie(35, {2, 0, 0, 0, 0, 0xBB}), ie(43, {0, 9})}));
  EXPECT_TRUE(link_ready());
}

TEST_F(LinkOrders, CallServerRestartBackToTheDefaultAddress) {
  // Element 51 with value 1 turns the call server's restart into a hard one: the default own
  // address and cause 22 are stored before the exit. Count 0001 is new, otherwise the order would
  // be ignored.
  EXPECT_EXIT(
      {
        gpio_open();
        ready();
        deliver(30, by_mac(cat({ie(51, {1}), ie(43, {0, 1})})));
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(3), "");
  ConfigInit();
  EXPECT_EQ(key("RESETCAUSE"), "22");
  EXPECT_EQ(key("DIRECTSEND"), "YES");
  EXPECT_EQ(key("IF0IPADDRESS"), kDefaultOwnAddress);
}

TEST_F(LinkOrders, CallServerAddressesAreTakenButNotCommitted) {
  ready();
  // Elements 35 and 111 carry different last bytes, 0x5C and 0x5D, to show that they land in
  // different places: the first in the call server's MAC text, the second in g_durp_mac and
  // DURPDIRECTSENDMAC.
  deliver(10, cat({ie(35, {2, 0, 0, 0, 0, 0x5C}), ie(111, {2, 0, 0, 0, 0, 0x5D}), ie(36, ip_bytes("10.10.10.8")),
                   ie(37, {0x15, 0xD4}), ie(38, ip_bytes("255.255.0.0")), ie(39, ip_bytes("10.10.10.1"))}));
  EXPECT_EQ(std::string(str_durp_macaddr.get().c_str()), "02000000005c");
  EXPECT_EQ(g_durp_mac.get()[5], 0x5D);
  EXPECT_EQ(std::string(str_durp_ipaddr.get().c_str()), "10.10.10.8");
  EXPECT_EQ(key("DURPDIRECTSENDMAC"), "02000000005d");
  EXPECT_EQ(key("DURPIPNETMASK"), "255.255.0.0");
  ConfigInit();  // the flash copy
  // Loading again brings back the old values, because the order changed the keys in memory without
  // committing them.
  EXPECT_EQ(key("DURPIPADDRESS"), "10.10.10.2");
  EXPECT_EQ(key("DURPMACADDRESS"), kDurpMacText);

  // What no call server can be is refused; short elements count as absent.
  ready();
  trace();
  deliver(10, cat({ie(35, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), ie(36, ip_bytes("0.0.0.0")), ie(38, {255, 255}),
                   ie(36, ip_bytes("10.10.10.8"))}));
  EXPECT_EQ(std::string(str_durp_macaddr.get().c_str()), kDurpMacText);
  EXPECT_EQ(std::string(str_durp_ipaddr.get().c_str()), kCallServer);
  EXPECT_NE(trace().find("call-server MAC refused"), std::string::npos);
}

TEST_F(LinkOrders, MacCheckWritesOnlyANewMacAndCommitsIt) {
  ready();
  g_oTraceCmdEvt = 0;
  // The MAC equals the stored one, so nothing is reported as changed.
  deliver(112, ie(1, kDurpMac));
  EXPECT_EQ(trace().find("changed mac address"), std::string::npos);
  deliver(112, ie(1, {2, 0, 0, 0, 0, 0x44}));
  EXPECT_NE(trace().find("\r\nchanged mac address => 020000000044\r\n"), std::string::npos);
  ConfigInit();
  // Unlike the addresses of type 10 above, the new MAC survives loading the configuration again.
  EXPECT_EQ(key("DURPMACADDRESS"), "020000000044");
  EXPECT_EQ(g_durp_mac.get()[5], 0x44);
  // Five bytes are too short for a MAC and give the complaint, while an order without element 1 at
  // all passes silently.
  deliver(112, ie(1, {2, 0, 0, 0, 0}));
  EXPECT_NE(trace().find("check command!!\r\n"), std::string::npos);
  deliver(112, ie(2, {1}));
  EXPECT_EQ(trace(), "");
}

TEST_F(LinkOrders, BusyCheckSeesChannelsMailJobsAndBackupJobs) {
  seed({});
  ASSERT_EQ(start(), 0);
  struct Case {
    const char* what;
    // A function rather than a value, because it has to run after the loop has replaced the whole
    // Subsystems object.
    std::function<void()> set;
    int busy;
    const char* trace;
  } cases[] = {
      {"all idle", [] {}, 0, ""},
      {"a channel with a DSP connection", [] { subsystems().conn_id[7] = 0; }, 1, "7] channel state(0)(0)\r\n"},
      {"a mail job of the first eight", [] { subsystems().ums[2] = 5; }, 1, "2] channel state(-1)(5)\r\n"},
      {"a mail job beyond them", [] { subsystems().ums[9] = 5; }, 0, ""},
      {"a backup job", [] { subsystems().spbackup[3] = 2; }, 1, "3] ftp clisock state(2)\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // When idle, a channel's connection is -1 and its mail job 0. So connection 0 traces as
    // (0)(0), and mail job 5 on an idle channel as (-1)(5).
    subsystems() = Subsystems();
    c.set();
    trace();
    EXPECT_EQ(link_channels_busy(), c.busy);
    // The whole text is compared, so the idle case and the mail job at index 9 must print nothing.
    EXPECT_EQ(trace(), c.trace);
  }
}

}  // namespace
