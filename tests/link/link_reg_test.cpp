// Registration and keep-alive over driven main-loop ticks: the schedule of requests,
// the request's elements, the acknowledgement, the ready state, the keep-alive both
// ways and the restart after the call server falls silent.
#include <gtest/gtest.h>

#include <functional>

#include "link/control/link.h"
#include "link/control/link_state.h"
#include "link/stack/ptnat.h"
#include "platform/gpio.h"
#include "platform/hooks.h"
#include "tests/link/link_board.h"

namespace {

using namespace linktest;

class LinkReg : public LinkBoard {};

struct Request {
  int tick;
  bool unicast;
  bool operator==(const Request& o) const { return tick == o.tick && unicast == o.unicast; }
};
std::ostream& operator<<(std::ostream& os, const Request& r) {
  return os << (r.unicast ? "unicast@" : "group@") << r.tick;
}

TEST_F(LinkReg, RequestScheduleOverTicks) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> store;
    int ticks;
    std::vector<Request> want;
    std::function<void()> before = [] {};
  } cases[] = {
      {"local direct: unicast, then two by the group, then unicast again",
       {}, 19300, {{200, true}, {4200, false}, {9200, false}, {15200, true}, {19200, false}}},
      {"without direct sending every 500 ticks by unicast",
       {{"SETDIRECTSENDING", "NO"}}, 1300, {{200, true}, {700, true}, {1200, true}}},
      {"remote mode starts address discovery instead", {{"IPMODE", "REMOTE"}}, 1500, {},
       [] { ptSetRemoteModeState(1); }},
      {"link down stops the countdown", {}, 1000, {}, [] { g_link_up = 0; }},
      {"a download suspends registration", {}, 1000, {}, [] { subsystems().downloading = 1; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed(c.store);
    ASSERT_EQ(start(), 0);
    g_link_up = 1;
    c.before();
    std::vector<Request> got;
    for (int t = 1; t <= c.ticks; ++t) {
      ticks(1);
      for (const Sent& s : sent_of(31)) got.push_back({t, s.id == 1});
    }
    EXPECT_EQ(got, c.want);
    ptSetRemoteModeState(0);
  }
}

TEST_F(LinkReg, RequestCarriesTheBoardsElements) {
  seed({{"RESETCAUSE", "22"}});
  ASSERT_EQ(start(), 0);
  ticks(200);
  std::vector<Sent> reg = sent_of(31);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].slot, kUnassigned);
  EXPECT_EQ(reg[0].ip, host_ip(kCallServer));
  EXPECT_EQ(reg[0].port, 5588);
  const Bytes want = cat({ie(1, Bytes(kBoardMac, kBoardMac + 6)), ie(2, ip_bytes("10.10.10.246")), ie(6, {7}),
                          ie(7, {0x15, 0xD4}), ie(8, {8}), ie(27, {0}), ie(44, {1, 20, 2, 20}), ie(50, {2}),
                          ie(67, {8}), ie(12, {'4', '0', 'H', 'a'}), ie(14, {0, 0, 0, 0}), ie(86, {25}),
                          ie(36, ip_bytes("10.10.10.2")), ie(56, ip_bytes("10.10.10.1"))});
  EXPECT_EQ(reg[0].payload, want);
  EXPECT_EQ(reg[0].payload.size(), 66u);

  // Without direct sending the flags say so; in remote mode element 63 stands instead.
  g_bdirect = 0;
  link_send_registration(1, 0);
  EXPECT_EQ(find_ie(sent_of(31).at(0).payload, 14), (Bytes{0, 0, 0, 1}));
  g_bremote = 1;
  link_send_registration(0, 0);
  Sent remote = sent_of(31).at(0);
  EXPECT_EQ(remote.id, 3u);  // by the group
  EXPECT_EQ(remote.payload.size(), 63u);
  EXPECT_EQ(find_ie(remote.payload, 63), (Bytes{2}));
  EXPECT_FALSE(find_ie(remote.payload, 14));
}

TEST_F(LinkReg, AcknowledgementRegistersAndTheStatusReportFollows) {
  seed({});
  ASSERT_EQ(start(), 0);
  ticks(200);
  ASSERT_EQ(sent_of(31).size(), 1u);
  int32_t countdown = g_reg_countdown;
  deliver(31, ack_payload(cat({ie(43, {0x12, 0x34}), ie(72, {0xA1, 0xB2})})), kUnassigned, 0x42);
  EXPECT_EQ(g_bregistered, 1);
  EXPECT_EQ(g_bready, 0);
  EXPECT_EQ(g_reg_countdown, countdown - 1 + 12000);
  EXPECT_EQ(g_reset_cause, 99);
  EXPECT_EQ(key("RESETCOUNT"), "1234");
  std::vector<Sent> status = sent_of(0);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].slot, kSlot0);
  EXPECT_EQ(status[0].seq, 0x42);
  EXPECT_EQ(status[0].payload.size(), 159u + 4);  // with element 72 echoed in front
  EXPECT_EQ(Bytes(status[0].payload.begin(), status[0].payload.begin() + 4), (Bytes{72, 2, 0xA1, 0xB2}));

  // Type 33 makes it ready: the LED display shows it, no further request goes out.
  deliver(33, {});
  EXPECT_TRUE(link_ready());
  EXPECT_TRUE(g_platform_link_ops.get().link_ready());
  for (int i = 0; i < 3; ++i) {
    ticks(10000);
    deliver(29, {});  // the call server's polls keep it alive
  }
  EXPECT_TRUE(sent_of(31).empty());
}

TEST_F(LinkReg, WithoutReadyTheNextRequestFollows12000TicksLater) {
  seed({{"SETDIRECTSENDING", "NO"}});
  ASSERT_EQ(start(), 0);
  ticks(200);
  deliver(31, ack_payload());  // 500 ticks were left; this pass counts one
  sent();
  ticks(12000 + 498);
  EXPECT_TRUE(sent_of(31).empty());
  ticks(1);
  EXPECT_EQ(sent_of(31).size(), 1u);
  EXPECT_EQ(g_bregistered, 0);
}

TEST_F(LinkReg, AcknowledgementsThatAreIgnoredOrRefused) {
  const Bytes other_mac = {0x02, 0, 0, 0, 0, 0x99};
  seed({{"DURPMACADDRESS", "0200000000aa"}});
  ASSERT_EQ(start(), 0);
  // For another board.
  deliver(31, cat({ie(1, other_mac), ie(36, ip_bytes(kCallServer))}));
  EXPECT_EQ(g_bregistered, 0);
  EXPECT_TRUE(sent_of(0).empty());
  // Without element 1: taken.
  deliver(31, ie(36, ip_bytes(kCallServer)));
  EXPECT_EQ(g_bregistered, 1);
  EXPECT_EQ(sent_of(0).size(), 1u);
  // A repeat naming another call server is ignored; naming this one adds 12000 again.
  int32_t countdown = g_reg_countdown;
  deliver(31, ie(36, ip_bytes("10.10.10.3")));
  EXPECT_EQ(g_reg_countdown, countdown - 1);
  deliver(31, ie(36, ip_bytes(kCallServer)));
  EXPECT_EQ(g_reg_countdown, countdown - 2 + 12000);
  EXPECT_EQ(sent_of(0).size(), 1u);
  // However many repeats come, the countdown stops at its largest value.
  g_reg_countdown = INT32_MAX - 100;
  deliver(31, ie(36, ip_bytes(kCallServer)));
  EXPECT_EQ(g_reg_countdown, INT32_MAX - 1);
  sent();

  // Another call server (MAC and address both differ) is refused once, then taken.
  seed({{"DURPMACADDRESS", "0200000000aa"}});
  ASSERT_EQ(start(), 0);
  const Bytes other = cat({ie(35, {0x02, 0, 0, 0, 0, 0xbb}), ie(36, ip_bytes("10.10.10.7"))});
  deliver(31, other);
  EXPECT_EQ(g_bregistered, 0);
  EXPECT_EQ(g_reg_countdown, 1000 - 1);  // the same pass counts one
  EXPECT_TRUE(sent_of(0).empty());
  deliver(31, other, kUnassigned, 0, "10.10.10.7");
  EXPECT_EQ(g_bregistered, 1);
  EXPECT_EQ(std::string(str_durp_ipaddr.get().c_str()), "10.10.10.7");
  EXPECT_EQ(sent_of(0).at(0).ip, host_ip("10.10.10.7"));
}

TEST_F(LinkReg, SenderAddressForMail) {
  struct Case {
    const char* what;
    std::optional<Bytes> value;  // element 117, or none
    const char* email;
    const char* domain;
  } cases[] = {
      {"absent: the defaults", std::nullopt, kDefaultSenderEmail, kDefaultSenderDomain},
      {"first byte 0: the defaults", Bytes{0, 'x'}, kDefaultSenderEmail, kDefaultSenderDomain},
      {"up to its zero byte", Bytes{'v', 'm', '@', 'k', '.', 'o', 0, 'z', 'z'}, "vm@k.o", "k.o"},
      {"filling the element: its last character is lost", Bytes{'a', '@', 'b', 'c', 'd'}, "a@bc", "bc"},
      {"without an at sign: the defaults", Bytes{'n', 'o', 'a', 't', 0}, kDefaultSenderEmail, kDefaultSenderDomain},
      {"cut to 39 characters", Bytes(60, 'q'), kDefaultSenderEmail, kDefaultSenderDomain},
  };
  seed({});
  ASSERT_EQ(start(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_bregistered = 0;
    deliver(31, c.value ? ie(117, *c.value) : Bytes{});
    EXPECT_EQ(subsystems().sender_email, c.email);
    EXPECT_EQ(subsystems().sender_domain, c.domain);
  }
  Bytes long_one(60, 'q');
  long_one[2] = '@';
  EXPECT_TRUE(link_set_sender(long_one.data(), static_cast<uint8_t>(long_one.size())));
  EXPECT_EQ(subsystems().sender_email, std::string(2, 'q') + "@" + std::string(36, 'q'));
  EXPECT_EQ(subsystems().sender_domain, std::string(36, 'q'));
  // A text with a control character is refused and changes nothing.
  g_bregistered = 0;
  trace();
  deliver(31, ie(117, {'a', '@', 'b', '\r', '\n', 'R', 'C', 'P', 'T', 0}));
  EXPECT_EQ(subsystems().sender_email, std::string(2, 'q') + "@" + std::string(36, 'q'));
  EXPECT_NE(trace().find("refused"), std::string::npos);
}

TEST_F(LinkReg, KeepAlivePollsAreAnsweredOnTheirSlot) {
  seed({});
  ASSERT_EQ(start(), 0);
  register_ready();
  deliver(29, {}, kSlot2);
  std::vector<Sent> answer = sent_of(29);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].slot, kSlot2);
  EXPECT_TRUE(answer[0].payload.empty());
  EXPECT_EQ(g_poll_watch, 2);  // supervision runs: one pass since the poll
  // The echo of the board's own poll is not answered.
  deliver(29, {0xAA, 1, 1});
  EXPECT_TRUE(sent_of(29).empty());
  // An unknown slot id is dropped.
  deliver(29, {}, {9, 9, 9, 9});
  EXPECT_TRUE(sent_of(29).empty());
  // While a download runs, polls are still answered.
  subsystems().downloading = 1;
  deliver(29, {}, kSlot0);
  EXPECT_EQ(sent_of(29).size(), 1u);
}

TEST_F(LinkReg, OrdersFromAnotherAddressAreDroppedOnceRegistered) {
  seed({});
  ASSERT_EQ(start(), 0);
  // Before registration anyone is heard.
  deliver(29, {}, kAnySlot, 0, "10.10.10.9");
  EXPECT_EQ(sent_of(29).size(), 1u);
  register_ready();
  deliver(29, {}, kAnySlot, 0, "10.10.10.9");
  EXPECT_TRUE(sent_of(29).empty());
  EXPECT_NE(trace().find("C> type 29 from 10.10.10.9 dropped: not the call server 10.10.10.2"), std::string::npos);
  deliver(0, {}, kAnySlot, 0, "10.10.10.9");
  EXPECT_TRUE(sent_of(0).empty());
  deliver(29, {}, kAnySlot);
  EXPECT_EQ(sent_of(29).size(), 1u);
}

// While registered, a repeated acknowledgement counts only from the registered call
// server; the answer to a new request may come from any address.
TEST_F(LinkReg, RepeatedAcknowledgementsOnlyFromTheRegisteredCallServer) {
  seed({{"IF0IPGATEWAY", "10.10.10.1"}});
  ASSERT_EQ(start(), 0);
  register_ready();
  const uint32_t slot0 = g_slot_id[0];
  const Bytes other_slots = ie(3, {0, 0x77, 0x77, 0x77, 0x77});
  struct Case {
    const char* what;
    Bytes payload;
  } outsider[] = {
      {"naming the call server", cat({ie(36, ip_bytes(kCallServer)), other_slots})},
      {"with another router", cat({ie(36, ip_bytes(kCallServer)), other_slots, ie(56, ip_bytes("10.10.10.254"))})},
  };
  for (const auto& c : outsider) {
    SCOPED_TRACE(c.what);
    int32_t countdown = g_reg_countdown;
    deliver(31, c.payload, kUnassigned, 0, "10.10.10.9");  // exits 3 if taken with element 56
    EXPECT_EQ(g_reg_countdown, countdown);
    EXPECT_EQ(g_reg_peer, host_ip(kCallServer));
    EXPECT_EQ(g_slot_id[0], slot0);
    EXPECT_EQ(std::string(str_durp_ipaddr.get().c_str()), kCallServer);
    EXPECT_TRUE(sent().empty());
    EXPECT_NE(trace().find("C> type 31 from 10.10.10.9 dropped: not the call server 10.10.10.2"), std::string::npos);
  }
  EXPECT_EQ(key("IF0IPGATEWAY"), "10.10.10.1");
  EXPECT_TRUE(link_ready());

  // The call server's own repeat is still checked and taken.
  int32_t countdown = g_reg_countdown;
  deliver(31, ie(36, ip_bytes("10.10.10.3")));
  EXPECT_EQ(g_reg_countdown, countdown);
  deliver(31, cat({ie(36, ip_bytes(kCallServer)), other_slots}), kUnassigned, 0x43);
  EXPECT_EQ(g_reg_countdown, countdown + 12000);
  EXPECT_EQ(g_slot_id[0], 0x77777777u);
  EXPECT_EQ(sent_of(0).size(), 1u);

  // After a new request (the console's "reg"), the first answer is taken from anyone,
  // the next repeat from the new call server only.
  link_send_registration(1, 0);
  sent();
  deliver(31, cat({ie(36, ip_bytes(kCallServer)), other_slots}), kUnassigned, 0, "10.10.10.9");
  EXPECT_EQ(g_reg_peer, host_ip("10.10.10.9"));
  EXPECT_EQ(sent_of(0).size(), 1u);
  countdown = g_reg_countdown;
  deliver(31, ie(36, ip_bytes(kCallServer)));
  EXPECT_EQ(g_reg_countdown, countdown);
  EXPECT_NE(trace().find("C> type 31 from 10.10.10.2 dropped: not the call server 10.10.10.9"), std::string::npos);
}

// The call server's silence after its polls: "33" stored, the board restarts.
TEST_F(LinkReg, SilenceAfterThePollsRestartsWithCause33) {
  seed({});
  EXPECT_EXIT(
      {
        gpio_open();
        start();
        register_ready();
        deliver(29, {});
        ticks(13990);
        deliver(29, {});  // in time: supervision starts over
        if (sent_of(29).size() != 2) std::_Exit(1);
        // The pass of the poll counts one; the 13999th after it is the last.
        ticks(13997);
        board_host_write_file("var/progress", "still running");
        ticks(1);
        std::_Exit(2);  // never reached
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(root_file("var/progress"), "still running");  // not restarted early
  ConfigInit();
  EXPECT_EQ(key("RESETCAUSE"), "33");
  EXPECT_NE(root_file("var/restarts.log").find("watchdog"), std::string::npos);
  // Started again, the board reports the cause in its first request, and only there.
  ASSERT_EQ(start(), 0);
  ticks(200);
  std::vector<Sent> reg = sent_of(31);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(find_ie(reg[0].payload, 50), (Bytes{3}));
  EXPECT_EQ(key("RESETCAUSE"), "NO");
}

// Remote mode: the board polls itself every 2000 ticks while nobody polls it and
// restarts 10000 ticks after the last echo.
TEST_F(LinkReg, RemotePollsWithoutEchoRestart) {
  seed({{"IPMODE", "REMOTE"}});
  EXPECT_EXIT(
      {
        gpio_open();
        start();
        g_bregistered = g_bready = 1;
        g_reg_peer = host_ip(kCallServer);  // registered with the call server
        ticks(2000);
        std::vector<Sent> poll = sent_of(29);
        if (poll.size() != 1 || poll[0].payload != Bytes{0xAA, 1, 1}) std::_Exit(1);
        deliver(29, {0xAA, 1, 1});  // the echo starts the count again
        ticks(9998);
        if (sent_of(29).size() != 4) std::_Exit(2);  // at 2000, 4000, 6000 and 8000
        board_host_write_file("var/progress", "still running");
        ticks(1);
        std::_Exit(4);  // never reached
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(root_file("var/progress"), "still running");  // not restarted early
  ConfigInit();
  EXPECT_EQ(key("RESETCAUSE"), "33");
}

// Work in progress when the acknowledgement comes: every channel is reset and the board
// restarts without writing a key.
TEST_F(LinkReg, BusyChannelsAtTheAcknowledgementRestartWithoutKeys) {
  seed({});
  EXPECT_EXIT(
      {
        gpio_open();
        start();
        subsystems().conn_id[3] = 5;
        vm_->vc_channel_reset = [](uint8_t ch) {
          board_host_write_file("var/reset.log", root_file("var/reset.log") + std::to_string(ch));
        };
        deliver(31, ack_payload(ie(43, {0x77, 0x77})));
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(root_file("var/reset.log"), "01234567");
  ConfigInit();
  EXPECT_EQ(key("RESETCOUNT"), "<none>");
}

}  // namespace
