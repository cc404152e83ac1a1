// Protocol timers on a clock the test drives. Retransmission timers find their
// destination through the stored packet their ticket names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/stack/ptopt.h"
#include "link/stack/ptstore.h"
#include "link/stack/pttimer.h"
#include "platform/seam.h"

namespace {

// Nanoseconds, moved only by advance() and set anew in SetUp, so expiries do not depend on how
// fast a test runs.
uint64_t g_now_ns = 0;
uint64_t test_clock() { return g_now_ns; }
// Moving the clock fires nothing by itself; timers run when fire() polls.
void advance(uint64_t ms) { g_now_ns += ms * 1000000ull; }

std::vector<uint32_t> g_fired;
void record(int32_t, uint32_t id, uint32_t) { g_fired.push_back(id); }

// The clock is replaced before ptTimerInit, so the service never sees real time. Teardown stops
// the timers before it closes the store, because retransmission timers name stored packets by
// ticket, and puts the board operations back last.
class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = board_ops_mutable();
    board_ops_mutable().mono_ns = test_clock;
    g_now_ns = 7000000000ull;
    g_fired.clear();
    ptPktStoreInit();
    ASSERT_EQ(ptTimerInit(), 0);
  }
  void TearDown() override {
    ptTimerShutdown();
    ptPktStoreClose();
    board_ops_mutable() = saved_;
  }
  // A stored reliable packet to `address` with sequence `seq`; its ticket.
  static uint32_t stored(uint32_t address, uint16_t seq) {
    ptTxPacket* e = ptPktStoreAlloc(4);
    e->desc.address = address;
    e->interval = kTxInterval;
    put_be16(e->packet() + kPktSeqAt, seq);
    put_be16(e->packet() + kPktLengthAt, 4);
    // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns a ticket.
    EXPECT_EQ(ptPktStoreAppend(e), 0);
    return e->ticket;
  }
  // With record as the callback, an expiry only notes the tagged id: nothing is sent and no timer
  // is started again.
  static int32_t retransmit(uint32_t ms, uint16_t seq, uint32_t ticket, int32_t mode, int32_t* result) {
    return ptTimerStart(ms, kRetransmitIdTag | seq, ticket, -1, record, mode, result);
  }
  // Polls once and returns just the ids of that poll, in callback order.
  static std::vector<uint32_t> fire() {
    g_fired.clear();
    ptTimerPoll();
    return g_fired;
  }
  BoardOps saved_{};
};

constexpr uint32_t kX = 0x0A0A0A02, kY = 0x0A0A0A03;
uint32_t rt(uint16_t seq) { return kRetransmitIdTag | seq; }

TEST_F(Timers, EqualExpiriesFireInStartOrderAndNotBefore) {
  // The ids are deliberately unsorted, so 3, 1, 2 can only come from the order of starting.
  for (uint32_t id : {3u, 1u, 2u}) ASSERT_GE(ptTimerStart(100, id, 0, -1, record, kTimerPlain, nullptr), 0);
  advance(99);
  EXPECT_TRUE(fire().empty());
  advance(1);
  EXPECT_EQ(fire(), (std::vector<uint32_t>{3, 1, 2}));
  EXPECT_TRUE(fire().empty());
}

TEST_F(Timers, NewPacketWaitsBehindTheOutstandingOneOfItsDestination) {
  int32_t r = 0;
  ASSERT_GE(retransmit(200, 1, stored(kX, 1), kTimerFirstSend, &r), 0);
  EXPECT_EQ(r, 3);
  advance(50);
  ASSERT_GE(retransmit(200, 2, stored(kX, 2), kTimerFirstSend, &r), 0);
  EXPECT_EQ(r, kTimerBehind);
  ASSERT_GE(retransmit(200, 3, stored(kY, 3), kTimerFirstSend, &r), 0);
  EXPECT_EQ(r, 3);  // another destination is not held back
  // The clock is now at 200 ms. Sequence 2, started at 50 ms for 200 ms, would be due at 250 ms by
  // itself but goes with sequence 1; sequence 3 keeps its own 250 ms.
  advance(150);
  EXPECT_EQ(fire(), (std::vector<uint32_t>{rt(1), rt(2)}));  // together, at the first one's expiry
  advance(50);
  EXPECT_EQ(fire(), (std::vector<uint32_t>{rt(3)}));
}

TEST_F(Timers, ResendPullsEarlierTimersOfItsDestinationBehindIt) {
  int32_t r = 0;
  retransmit(100, 1, stored(kX, 1), kTimerFirstSend, &r);
  retransmit(120, 2, stored(kY, 2), kTimerFirstSend, &r);
  // The resend is due at 150 ms, so sequence 1, due at 100 ms to the same address, is moved behind
  // it. Sequence 2 goes to kY and still fires at 120 ms.
  retransmit(150, 3, stored(kX, 3), kTimerResend, &r);
  EXPECT_EQ(r, 4);
  advance(120);
  EXPECT_EQ(fire(), (std::vector<uint32_t>{rt(2)}));  // seq 1 now waits for seq 3
  advance(30);
  EXPECT_EQ(fire(), (std::vector<uint32_t>{rt(3), rt(1)}));
}

TEST_F(Timers, AcknowledgementLetsTheNextOfItsDestinationGoAtOnce) {
  int32_t r = 0;
  ASSERT_GE(ptTimerStart(50, 7, 0, -1, record, kTimerPlain, &r), 0);
  uint32_t first = stored(kX, 1);
  retransmit(200, 1, first, kTimerFirstSend, &r);
  retransmit(200, 2, stored(kX, 2), kTimerFirstSend, &r);
  retransmit(200, 3, stored(kY, 3), kTimerFirstSend, &r);
  ASSERT_EQ(ptTimerStopByIdSeq(1, kX), 0);
  EXPECT_EQ(ptPktStoreFind(first), nullptr);  // its stored packet is freed
  // The clock has not moved since the start: sequence 2 is due through the acknowledgement alone,
  // ahead of the plain timer at 50 ms and without touching kY.
  EXPECT_EQ(fire(), (std::vector<uint32_t>{rt(2)}));
  advance(50);
  EXPECT_EQ(fire(), (std::vector<uint32_t>{7}));
  EXPECT_EQ(ptTimerStopByIdSeq(1, kX), -1);  // acknowledged twice: nothing
  advance(150);
  EXPECT_EQ(fire(), (std::vector<uint32_t>{rt(3)}));
}

TEST_F(Timers, NegativeAcknowledgementLetsTheTimerExpireAtOnce) {
  int32_t r = 0;
  retransmit(200, 1, stored(kX, 1), kTimerFirstSend, &r);
  retransmit(300, 2, stored(kY, 2), kTimerFirstSend, &r);
  // Takes the bare sequence number, while the callback reports the tagged id. The clock stands
  // still throughout this test, so each expiry comes from a restart.
  ASSERT_EQ(ptTimerRestartById(2), 0);  // not the head: moved to the front
  EXPECT_EQ(fire(), (std::vector<uint32_t>{rt(2)}));
  ASSERT_EQ(ptTimerRestartById(1), 0);  // the head: only its expiry changes
  EXPECT_EQ(fire(), (std::vector<uint32_t>{rt(1)}));
  EXPECT_EQ(ptTimerRestartById(9), -1);
}

TEST_F(Timers, BeyondThePoolRecordsComeFromTheHeap) {
  std::vector<int32_t> handles;
  // Delays run from 10 to 16 ms, so many timers share an expiry and advancing 20 ms passes them
  // all. One is stopped, which leaves 149.
  for (uint32_t i = 0; i < 150; ++i) handles.push_back(ptTimerStart(10 + i % 7, i, 0, -1, record, kTimerPlain, nullptr));
  for (int32_t h : handles) ASSERT_GE(h, 0);
  EXPECT_EQ(ptTimerStop(handles[100]), 0);
  EXPECT_EQ(ptTimerStop(handles[100]), -1);
  advance(20);
  EXPECT_EQ(fire().size(), 149u);
}

TEST_F(Timers, RefusedWithoutTargetModeOrService) {
  EXPECT_EQ(ptTimerStart(10, 1, 0, -1, nullptr, kTimerPlain, nullptr), kTimerNone);
  EXPECT_EQ(ptTimerStart(10, 1, 0, 7, nullptr, kTimerPlain, nullptr), kTimerNone);
  EXPECT_EQ(ptTimerStart(10, 1, 0, -1, record, 3, nullptr), kTimerNone);
  // TearDown shuts the service down again, so ptTimerShutdown has to accept a service that is
  // already stopped.
  ptTimerShutdown();
  EXPECT_EQ(ptTimerStart(10, 1, 0, -1, record, kTimerPlain, nullptr), kTimerNone);
  EXPECT_EQ(ptTimerStop(1), -1);
}

}  // namespace
