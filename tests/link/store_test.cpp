// The unacknowledged-packet store: a ring used first in first out, the heap beyond it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "link/stack/ptopt.h"
#include "link/stack/ptstore.h"
#include "link/stack/pttimer.h"
#include "link/stack/pttx.h"
#include "platform/seam.h"

namespace {

ptTxPacket* entered(uint16_t payload, uint16_t seq) {
  ptTxPacket* e = ptPktStoreAlloc(payload);
  if (e == nullptr) return nullptr;
  put_be16(e->packet() + kPktSeqAt, seq);
  put_be16(e->packet() + kPktLengthAt, payload);
  e->interval = 150;
  EXPECT_EQ(ptPktStoreAppend(e), 0);
  return e;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override { ptPktStoreInit(); }
  void TearDown() override { ptPktStoreClose(); }
  // Fills the ring with the largest entries; returns them (the last one is on the heap).
  static std::vector<ptTxPacket*> fill_ring() {
    std::vector<ptTxPacket*> all;
    for (uint16_t seq = 1; seq < 100; ++seq) {
      all.push_back(entered(1024, seq));
      if (!ptPktStoreIsRing(all.back())) break;
    }
    return all;
  }
};

TEST_F(Store, SizesAndLimits) {
  EXPECT_EQ(ptPktStoreAlloc(1025), nullptr);
  ptTxPacket* small = ptPktStoreAlloc(0);
  ptTxPacket* large = ptPktStoreAlloc(1024);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(small->size, kStoreMinEntry);
  EXPECT_EQ(large->size, kStoreMaxEntry);
  EXPECT_EQ(small->state, kStoreFree);
  EXPECT_GE(large->size, sizeof(ptTxPacket) + kPktHeader + 1024);
  ptPktStoreDiscard(large);
  ptPktStoreDiscard(small);
}

TEST_F(Store, OldestUnfreedEntryHoldsTheRingSpaceBehindIt) {
  auto all = fill_ring();
  ASSERT_GE(all.size(), 10u);
  ASSERT_FALSE(ptPktStoreIsRing(all.back()));
  // Every entry but the oldest freed: the ring still has no room.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(ptPktStoreRelease(all[i]), 1);
  ptTxPacket* spill = entered(1024, 200);
  EXPECT_FALSE(ptPktStoreIsRing(spill));
  ptPktStoreRelease(spill);
  // The oldest freed too: the read position passes every free entry behind it, so the
  // whole ring is there again.
  ptPktStoreRelease(all[0]);
  std::vector<ptTxPacket*> again = fill_ring();
  EXPECT_EQ(again.size(), all.size());
  // The ring was empty near its end: it restarts at the start.
  EXPECT_EQ(again[0], all[0]);
  for (auto* e : again) ptPktStoreRelease(e);
}

TEST_F(Store, AllocationThatDoesNotFitBeforeTheEndWrapsAround) {
  auto all = fill_ring();
  ptPktStoreRelease(all.back());
  all.pop_back();
  ptPktStoreRelease(all[0]);
  ptPktStoreRelease(all[1]);
  ptTxPacket* wrapped = entered(1024, 300);
  EXPECT_EQ(wrapped, all[0]);  // at the start, in front of the entries still held
  // Freeing the rest in order lets the read position jump over the marked tail to the
  // start and on to the write position: the ring is empty and takes as many entries
  // as fit from there to its end (a read position left at the tail would take one less).
  for (size_t i = 2; i < all.size(); ++i) ptPktStoreRelease(all[i]);
  ptPktStoreRelease(wrapped);
  EXPECT_EQ(fill_ring().size(), all.size());
}

TEST_F(Store, ReleasingTwiceChangesNothing) {
  ptTxPacket* a = entered(10, 1);
  ptTxPacket* b = entered(10, 2);
  uint32_t ticket_b = b->ticket;
  EXPECT_EQ(ptPktStoreRelease(a), 1);
  EXPECT_EQ(ptPktStoreRelease(a), 1);
  EXPECT_EQ(ptPktStoreFind(ticket_b), b);
  EXPECT_EQ(b->state, 2);
}

TEST_F(Store, CopyMovesAPacketToANewTicket) {
  ptTxPacket* a = entered(40, 9);
  a->packet()[kPktHeader + 39] = 0x77;
  a->tries = 3;
  a->desc.address = 0x01020304;
  ptTxPacket* copy = ptPktStoreCopy(a);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->ticket, a->ticket);
  EXPECT_EQ(copy->state, 9);
  EXPECT_EQ(copy->tries, 3);
  EXPECT_EQ(copy->packet()[kPktHeader + 39], 0x77);
  uint32_t old = a->ticket;
  ptPktStoreRelease(a);
  EXPECT_EQ(ptPktStoreFind(old), nullptr);
  uint32_t address = 0;
  EXPECT_TRUE(ptPktStoreDestination(copy->ticket, &address));
  EXPECT_EQ(address, 0x01020304u);
}

TEST_F(Store, ResetForgetsEveryTicketOfRingAndHeap) {
  auto all = fill_ring();
  std::vector<uint32_t> tickets;
  for (auto* e : all) tickets.push_back(e->ticket);
  ptPktStoreClose();
  ptPktStoreInit();
  for (uint32_t t : tickets) {
    EXPECT_EQ(ptPktStoreFind(t), nullptr);
    EXPECT_EQ(ptPktStoreFreeTicket(t), 0);
  }
}

uint64_t g_now_ns = 1000000000ull;
uint64_t test_clock() { return g_now_ns; }

// Reliable packets stored and timed as the send path does it, aimed at a socket of the
// test; a reset of the store then leaves their timers nothing to send or touch.
class StoreReset : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = board_ops_mutable();
    board_ops_mutable().mono_ns = test_clock;
    ptPktStoreInit();
    ptTimerInit();
    sink_ = socket(AF_INET, SOCK_DGRAM, 0);
    out_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sink_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(sink_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    ptTimerShutdown();
    ptPktStoreClose();
    close(sink_);
    close(out_);
    board_ops_mutable() = saved_;
  }
  bool reliable(uint16_t payload, uint16_t seq) {
    ptTxPacket* e = ptPktStoreAlloc(payload);
    if (e == nullptr) return false;
    e->desc = PtSendDesc{out_, INADDR_LOOPBACK, port_, {}, 0, static_cast<uint16_t>(payload + kPktHeader)};
    put_be16(e->packet() + kPktSeqAt, seq);
    put_be16(e->packet() + kPktLengthAt, payload);
    e->tries = kTxTries;
    e->interval = kTxInterval;
    if (ptPktStoreAppend(e) != 0) return false;
    int32_t result;
    return ptTimerStart(200, kRetransmitIdTag | seq, e->ticket, -1, ptPktRetransmitTimeout, kTimerFirstSend,
                        &result) != kTimerNone;
  }
  int datagrams() {
    int n = 0;
    uint8_t buf[2048];
    while (recv(sink_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
    return n;
  }
  static void after(uint64_t ms) {
    g_now_ns += ms * 1000000ull;
    ptTimerPoll();
  }
  BoardOps saved_{};
  int sink_ = -1, out_ = -1;
  uint16_t port_ = 0;
};

TEST_F(StoreReset, TimersOfDroppedPacketsFindNothing) {
  ASSERT_TRUE(reliable(20, 1));
  after(200);
  EXPECT_EQ(datagrams(), 1);  // resent, and timed again
  // More than the ring holds: the later ones live on the heap.
  for (uint16_t seq = 2; seq < 32; ++seq) ASSERT_TRUE(reliable(900, seq));
  ptPktStoreClose();
  ptPktStoreInit();
  for (int i = 0; i < 10; ++i) after(200);
  EXPECT_EQ(datagrams(), 0);
  // The store serves on.
  ASSERT_TRUE(reliable(20, 40));
  after(200);
  EXPECT_EQ(datagrams(), 1);
}

}  // namespace
