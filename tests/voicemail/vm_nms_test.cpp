// The call server's network statistics through the link's receive path and timed
// service, the engine's table registered as at start-up; eth0's counters are the
// test namespace's own "/proc/net/dev".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/globals.h"
#include "tests/link/link_board.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_nms.h"

namespace {

using linktest::Bytes;
using linktest::cat;
using linktest::ie;

constexpr int kRunTicks = 67;  // one statistics service run

// Builds a start order: element 2 is 1, and the MSID and count go high byte first. `extra` comes
// last and carries the voice orders' target and channel list.
Bytes stat_start(uint8_t item, uint32_t msid, uint8_t period, uint16_t count, Bytes extra = {}) {
  return cat({ie(1, {uint8_t(msid >> 24), uint8_t(msid >> 16), uint8_t(msid >> 8), uint8_t(msid)}), ie(2, {1}),
              ie(3, {item}), ie(4, {period}), ie(5, {uint8_t(count >> 8), uint8_t(count)}), extra});
}

Bytes stop(uint32_t msid) {
  return cat({ie(1, {uint8_t(msid >> 24), uint8_t(msid >> 16), uint8_t(msid >> 8), uint8_t(msid)}), ie(2, {0})});
}

// Reads `n` bytes, highest first: bytes 00 01 give 1. The caller keeps `at + n` inside `b`, and
// beyond 8 bytes the first ones would shift out of the result.
uint64_t be(const Bytes& b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

class Nms : public linktest::LinkBoard {
 protected:
  void SetUp() override {
    LinkBoard::SetUp();
    nms_reset();
    nms_install_link_ops(*vm_.operator->());
    // -1 marks a channel without a connection. 0 is a real connection id, so zeroing the table
    // would make all channels look busy.
    for (auto& id : g_chan_conn_id) id = -1;
    seed({});
    ASSERT_EQ(start(), 0);
    register_ready();
    // Reading takes the messages and trace text away, so these two calls drop what start-up
    // produced and the tests see just their own.
    sent();
    trace();
  }
  void TearDown() override {
    g_oTraceNms = 0;
    LinkBoard::TearDown();
  }
  // Takes the payloads out of the link's sent messages. A second call returns just what went out
  // since the first, which is why the tests can expect an empty list right after a full one.
  std::vector<Bytes> reports(uint8_t type) {
    std::vector<Bytes> out;
    for (const auto& s : sent_of(type)) out.push_back(s.payload);
    return out;
  }
};

TEST_F(Nms, PacketStartAnswersAtOnceThenEveryPeriodUntilTheCount) {
  deliver(144, stat_start(1, 0x01020304, 1, 3));
  std::vector<Bytes> first = reports(144);
  ASSERT_EQ(first.size(), 1u);
  const Bytes& r = first[0];
  // 98 bytes are 16 of heading elements (MSID 6, item 3, period 3, report number 4), 2 for the
  // head of element 6 and its 80 bytes of counters.
  ASSERT_EQ(r.size(), 98u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), Bytes({1, 4, 1, 2, 3, 4}));
  EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 16), Bytes({3, 1, 1, 4, 1, 1, 5, 2, 0, 0}));
  EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 18), Bytes({6, 80}));
  // Packets before bytes, as eth0's line holds them (bytes first) at this moment.
  std::ifstream dev("/proc/net/dev");
  std::string line;
  NmsPacketData d{};
  // Once a line has parsed, the short circuit stops further parsing, so `d` keeps the first eth0
  // line. Without such a line the counter comparison is passed over.
  bool found = false;
  while (std::getline(dev, line)) found = found || nms_parse_proc_net_dev(line.c_str(), &d);
  if (found) {
    EXPECT_EQ(be(r, 18, 8), d.rx_packets);
    EXPECT_EQ(be(r, 26, 8), d.rx_bytes);
  }
  // Nine service runs in 9 x 67 ticks, whatever their phase; the tenth within 67 more.
  ticks(9 * kRunTicks);
  EXPECT_TRUE(reports(144).empty()) << "a report before the period";
  ticks(kRunTicks);
  std::vector<Bytes> second = reports(144);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(be(second[0], 14, 2), 1u) << "the report number";
  // Twenty runs are two more periods of ten. The third report falls due in the first of them, and
  // the second shows that nothing follows once the entry is free.
  ticks(20 * kRunTicks);
  EXPECT_EQ(reports(144).size(), 1u) << "the third report ends the request";
  EXPECT_EQ(nms_stat(0).in_use, 0);
}

TEST_F(Nms, CountsZeroAndOneGiveTwoReportsAndAStopGivesALastOne) {
  // The report sent at once is followed by one after the period even for counts 0 and 1. Thirty
  // runs span three periods, so a third report would show up here.
  for (uint16_t count : {0, 1}) {
    deliver(144, stat_start(1, 7, 1, count));
    ticks(30 * kRunTicks);
    EXPECT_EQ(reports(144).size(), 2u) << count;
  }
  deliver(144, stat_start(1, 9, 5, 10));
  EXPECT_EQ(reports(144).size(), 1u);
  deliver(144, stop(8));
  EXPECT_TRUE(reports(144).empty()) << "an MSID no entry holds";
  // The stop finds its entry by MSID, sends a last report without waiting for the period of 5, and
  // frees the entry.
  deliver(144, stop(9));
  EXPECT_EQ(reports(144).size(), 1u);
  EXPECT_EQ(nms_stat(0).in_use, 0);
}

TEST_F(Nms, ASixthStartGetsNothing) {
  // Five entries fill the table. No ticks run here, so none of them can end before the sixth start
  // arrives.
  for (uint32_t msid = 1; msid <= 5; ++msid) deliver(144, stat_start(1, msid, 10, 10));
  EXPECT_EQ(reports(144).size(), 5u);
  g_oTraceNms = 1;
  deliver(144, stat_start(1, 6, 10, 10));
  EXPECT_TRUE(reports(144).empty());
  EXPECT_NE(trace().find("MAXIMUM NMS Stats over\r\n"), std::string::npos);
}

TEST_F(Nms, VoiceTargetZeroTakesTheListUpToItsFirstBadChannel) {
  deliver(144, stat_start(2, 0x11, 1, 2, cat({ie(48, {0}), ie(49, {2, 9, 3})})));
  NmsStatData s = nms_stat(0);
  EXPECT_EQ(s.in_use, 1);
  EXPECT_EQ(s.type, 2);
  // Channel 0 is the top bit, so channel 2 gives 0x20000000. Channel 9 ends the list, and the
  // valid 3 behind it is not taken.
  EXPECT_EQ(s.channel_mask, 0x80000000u >> 2);
  std::vector<Bytes> r = reports(144);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].size(), 50u);
  EXPECT_EQ(Bytes(r[0].begin() + 16, r[0].begin() + 18), Bytes({6, 32}));
  deliver(144, stat_start(2, 0x12, 1, 2, cat({ie(48, {1})})));
  EXPECT_EQ(nms_stat(1).channel_mask, 0xFFFFFFFFu);
  g_oTraceNms = 1;
  trace();
  deliver(144, stat_start(2, 0x13, 1, 2, cat({ie(48, {3})})));
  // The one report belongs to the start with MSID 0x12, whose answer had not been read yet. The
  // refused target 3 adds none and takes no entry.
  EXPECT_TRUE(reports(144).size() == 1u);
  EXPECT_NE(trace().find("NMS_IE_STAT_TARGET(3) is invalid\r\n"), std::string::npos);
  EXPECT_EQ(nms_stat(2).in_use, 0);
}

TEST_F(Nms, TheConsoleTableDumpShowsEntriesInUseWithTheTraceOn) {
  deliver(144, stat_start(1, 0xA1B2C3D4, 3, 5));
  deliver(144, stat_start(2, 0x11, 1, 2, cat({ie(48, {0}), ie(49, {1})})));
  trace();
  nms_dump_stat_tables();
  EXPECT_EQ(trace(), "");
  g_oTraceNms = 1;
  nms_dump_stat_tables();
  std::string out = trace();
  // `rfind` with position 0 tests for a prefix. The text stops before the packet counters, which
  // depend on the host. The MSID A1B2C3D4 prints with its bytes reversed, and the timer of 30 is
  // period 3 times ten service runs.
  EXPECT_EQ(out.rfind("\r\nNmsStatData[00].MSID   = d4c3b2a1\r\n              Target   = 0\r\n"
                      "              Period   = 3\r\n              Count    = 5\r\n              Report   = 1\r\n"
                      "              Timer    = 30\r\n              channel  = ffffffff\r\n"
                      "              Type     = 1\r\n\r\nNmsPacketData[00].RxPkts = ",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("NmsStatData[01].MSID   = 11000000\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("              channel  = 40000000\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("NmsVoiceData[01].RxPkts = 0\r\n                 TxPkts = 0\r\n\r\n\r\n"), std::string::npos)
      << out;
}

TEST_F(Nms, ChannelUsageMarksTheChannelsWithAConnection) {
  g_chan_conn_id[0] = 0;
  g_chan_conn_id[5] = 5;
  deliver(145, ie(1, {1}));
  std::vector<Bytes> r = reports(145);
  ASSERT_EQ(r.size(), 1u);
  // Element 4 has one byte for each of 8 channels, 1 where the connection id is not -1: here
  // channels 0 and 5.
  EXPECT_EQ(r[0], Bytes({1, 1, 1, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF, 3, 1, 1, 4, 8, 1, 0, 0, 0, 0, 1, 0, 0}));
  for (auto& id : g_chan_conn_id) id = -1;
}

TEST_F(Nms, AlertsGoOutAsType146AtTheNextServiceRun) {
  EXPECT_EQ(nms_queue_alert(3, 255, 0x1234), 1);
  // Starting at 1 counts the alert queued above, so the loop fills the queue exactly and the next
  // call returns 0.
  for (int i = 1; i < kNmsAlerts; ++i) nms_queue_alert(5, 1, 2);
  EXPECT_EQ(nms_queue_alert(5, 1, 2), 0) << "an eleventh alert is lost";
  ticks(kRunTicks);
  std::vector<Bytes> r = reports(146);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0], Bytes({1, 1, 3, 2, 1, 255, 3, 2, 0x12, 0x34}));
  ticks(kRunTicks);
  EXPECT_TRUE(reports(146).empty());
}

TEST_F(Nms, MissingElementsOnlyTraceWithTheSwitchOn) {
  struct Case {
    Bytes payload;
    const char* text;
  } cases[] = {
      {cat({ie(1, {0, 0, 0, 1}), ie(3, {1})}), "NMS_IE_STAT_IND is missing\r\n"},
      {cat({ie(2, {1}), ie(3, {1}), ie(4, {1}), ie(5, {0, 1})}), "NMS_IE_MSID is missing\r\n"},
      {cat({ie(1, {0, 0, 0, 1}), ie(2, {1}), ie(3, {1}), ie(5, {0, 1})}), "NMS_IE_STAT_PERIOD is missing\r\n"},
      {cat({ie(1, {0, 0, 0, 1}), ie(2, {1}), ie(3, {1}), ie(4, {1})}), "NMS_IE_STAT_TIME is missing\r\n"},
      {cat({ie(1, {0, 0, 0, 1}), ie(2, {1}), ie(3, {4})}), "STAT_ITEM(4) is invalid\r\n"},
  };
  for (const Case& c : cases) {
    g_oTraceNms = 0;
    // Each payload goes in twice, first with the switch off. Nothing reads the sent messages in
    // between, so the final check covers both deliveries.
    deliver(144, c.payload);
    EXPECT_EQ(trace().find(c.text), std::string::npos) << c.text;
    g_oTraceNms = 1;
    deliver(144, c.payload);
    EXPECT_NE(trace().find(c.text), std::string::npos) << c.text;
    EXPECT_TRUE(sent().empty()) << c.text;
  }
}

TEST(NmsParse, ProcNetDevLines) {
  struct Case {
    const char* line;
    bool ok;
    // The expected values name packets before bytes, while the line has bytes first: columns 1 and
    // 2 are received bytes and packets, 9 and 10 the transmitted ones.
    uint64_t rx_packets, rx_bytes, tx_packets, tx_bytes;
  } cases[] = {
      {"  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0", true, 10, 1000, 20, 2000},
      {"eth0:5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", true, 6, 5, 14, 13},
      {"  eth0: 1000 10 0", false, 0, 0, 0, 0},
      {"    lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", false, 0, 0, 0, 0},
      {"  eth0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Zeroed for each line, so the refused lines also show that the parser leaves the result
    // untouched when it returns false.
    NmsPacketData d{};
    EXPECT_EQ(nms_parse_proc_net_dev(c.line, &d), c.ok) << c.line;
    EXPECT_EQ(d.rx_packets, c.rx_packets) << c.line;
    EXPECT_EQ(d.rx_bytes, c.rx_bytes) << c.line;
    EXPECT_EQ(d.tx_packets, c.tx_packets) << c.line;
    EXPECT_EQ(d.tx_bytes, c.tx_bytes) << c.line;
  }
  uint8_t out[8] = {};
  uint64_t v = 0x0102030405060708ull;
  nms_put_be(out, &v, 8);
  EXPECT_EQ(Bytes(out, out + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  uint8_t none[3] = {9, 9, 9};
  // A width of 3 writes nothing at all, not even a shortened value.
  nms_put_be(none, &v, 3);
  EXPECT_EQ(Bytes(none, none + 3), Bytes({9, 9, 9}));
}

}  // namespace
