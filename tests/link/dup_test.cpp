// The duplicate filter on a clock the test drives.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "link/stack/ptdup.h"
#include "link/stack/ptopt.h"
#include "platform/seam.h"

namespace {

uint64_t g_now_ns = 0;
uint64_t test_clock() { return g_now_ns; }
void advance_ms(uint64_t ms) { g_now_ns += ms * 1000000ull; }

class DupFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = board_ops_mutable();
    board_ops_mutable().mono_ns = test_clock;
    g_now_ns = 5000000000ull;
    ptDupInit();
  }
  void TearDown() override {
    ptDupInit();
    board_ops_mutable() = saved_;
  }
  BoardOps saved_{};
};

constexpr uint32_t kA = 0x02020A0A;  // 10.10.10.2 as received
constexpr uint32_t kB = 0x03020A0A;

TEST_F(DupFilter, SamePacketRepeatsWithin3000ms) {
  EXPECT_EQ(ptDupCheck(kA, 5588, 7, 0x1111), 0);
  advance_ms(2999);
  EXPECT_EQ(ptDupCheck(kA, 5588, 7, 0x1111), 1);
  // A stream of repeats keeps itself alive.
  advance_ms(2999);
  EXPECT_EQ(ptDupCheck(kA, 5588, 7, 0x1111), 1);
  advance_ms(3000);
  EXPECT_EQ(ptDupCheck(kA, 5588, 7, 0x1111), 0);
}

TEST_F(DupFilter, ChangedPacketOrOtherSourceIsNotARepeat) {
  struct Case {
    const char* what;
    uint32_t address;
    uint16_t port, seq, checksum;
    int repeat;
  } cases[] = {
      {"first", kA, 5588, 7, 0x1111, 0},
      {"same again", kA, 5588, 7, 0x1111, 1},
      {"another checksum", kA, 5588, 7, 0x2222, 0},
      {"it replaced the remembered one", kA, 5588, 7, 0x2222, 1},
      {"the first is forgotten", kA, 5588, 7, 0x1111, 0},
      {"another port", kA, 6254, 7, 0x1111, 0},
      {"another address", kB, 5588, 7, 0x1111, 0},
      {"the first source still known", kA, 5588, 7, 0x1111, 1},
      {"next sequence", kA, 5588, 8, 0x1111, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ptDupCheck(c.address, c.port, c.seq, c.checksum), c.repeat) << c.what;
}

TEST_F(DupFilter, ManySourcesOfOneBucketChainAndStaleOnesArePurged) {
  // 20 sources, more than the static entries hold: each is still recognised.
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(ptDupCheck(kA + (i << 24), 5588, 1, 9), 0) << i;
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(ptDupCheck(kA + (i << 24), 5588, 1, 9), 1) << i;
  advance_ms(3001);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(ptDupCheck(kA + (i << 24), 5588, 1, 9), 0) << i;
}

TEST_F(DupFilter, TimeOfDayChangesDoNotDisturbIt) {
  struct timeval now {};
  board().get_time_of_day(&now);
  EXPECT_EQ(ptDupCheck(kA, 5588, 3, 0x4444), 0);
  struct timeval back = now;
  back.tv_sec -= 3600;
  board().set_time_of_day(&back);
  advance_ms(100);
  EXPECT_EQ(ptDupCheck(kA, 5588, 3, 0x4444), 1);  // not taken for a packet from the future
  struct timeval ahead = now;
  ahead.tv_sec += 7200;
  board().set_time_of_day(&ahead);
  advance_ms(100);
  EXPECT_EQ(ptDupCheck(kA, 5588, 3, 0x4444), 1);  // not taken for a stale one
  board().set_time_of_day(&now);
}

// A flood of valid packets from ever new sources, all within their 3 s, holds the
// filter at its bound; the oldest sources give way, while a source heard again and
// again keeps its entry and its repeats are still dropped.
TEST_F(DupFilter, FloodOfSourcesStaysBoundedAndRepeatsStillDrop) {
  EXPECT_EQ(ptDupCheck(kA, 5588, 1, 0xAAAA), 0);
  for (uint32_t i = 0; i < 20000; ++i) {
    uint32_t source = 0x0000000B | (i << 8);  // 11.x.y.z as received
    ASSERT_EQ(ptDupCheck(source, 5588, static_cast<uint16_t>(i), 0x1234), 0);
    if (i % 50 == 0) EXPECT_EQ(ptDupCheck(kA, 5588, 1, 0xAAAA), 1) << i;
    if (i % 1000 == 0) advance_ms(1);
  }
  EXPECT_LE(ptDupSources(), kDupMaxSources);
  EXPECT_GE(ptDupSources(), kDupMaxSources - 2);
  EXPECT_EQ(ptDupCheck(kA, 5588, 1, 0xAAAA), 1);
  // The most recent sources are still known; early ones gave way.
  EXPECT_EQ(ptDupCheck(0x0000000B | (19999u << 8), 5588, 19999 & 0xFFFF, 0x1234), 1);
  EXPECT_EQ(ptDupCheck(0x0000000B | (100u << 8), 5588, 100, 0x1234), 0);
}

}  // namespace
