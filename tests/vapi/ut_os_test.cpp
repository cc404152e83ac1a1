/*
 * Tests the semaphores, the one-second timer service and the trace output. Where expiry matters,
 * the board's monotonic clock is replaced by a counter that moves only when the test changes it,
 * while real sleeps merely give other threads a chance to run. Timer callbacks arrive on the
 * service's thread and report back through atomics. Timer tests pair UT_Init with UT_Close, and
 * the trace tests open port 0 and compare exactly what was written to it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"
#include "platform/ports.h"
#include "platform/seam.h"
#include "tests/vapi/vapi_test_util.h"

namespace {

constexpr uint64_t kSec = 1000000000ull;
// Atomic because the test thread moves it while waiting threads and the timer thread read it.
std::atomic<uint64_t> g_now{0};
uint64_t fake_mono() { return g_now.load(); }

// The board's monotonic clock replaced by one the test moves.
class FakeClock : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = board_ops_mutable().mono_ns;
    // Set before the fake is installed, so the first reading through it is already 1000 s.
    g_now = 1000 * kSec;
    board_ops_mutable().mono_ns = fake_mono;
  }
  void TearDown() override { board_ops_mutable().mono_ns = saved_; }
  uint64_t (*saved_)();
};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }


TEST(UtSem, ZeroWaitTakesOrFailsAtOnce) {
  UtSem* s = UT_SemInit(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(UT_SemWait(s, 0), -1);
  EXPECT_EQ(UT_SemPost(s), 0);
  EXPECT_EQ(UT_SemWait(s, 0), 0);
  EXPECT_EQ(UT_SemWait(s, 0), -1);  // the count went back to 0
  UT_SemDestroy(s);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(UT_SemWait(nullptr, 10), -1);
  EXPECT_EQ(UT_SemPost(nullptr), -1);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "UT_SemWait:SSem pointer is NULL\r\nUT_SemPost:SSem pointer is NULL\r\n");
}

TEST(UtSem, PostWithinTheLimitIsSuccessAndForeverWaits) {
  UtSem* s = UT_SemInit(0);
  // 99 is neither result of a wait, 0 or -1, so it shows that the call has not returned yet.
  std::atomic<int> rc{99};
  std::thread waiter([&] { rc = UT_SemWait(s, 5000); });
  // Gives the waiter time to block. If it is late, the post is still counted and the wait succeeds
  // anyway.
  sleep_ms(50);
  UT_SemPost(s);
  waiter.join();
  EXPECT_EQ(rc.load(), 0);
  rc = 99;
  std::thread forever([&] { rc = UT_SemWait(s, UT_WAIT_FOREVER); });
  sleep_ms(50);
  EXPECT_EQ(rc.load(), 99);  // still waiting
  UT_SemPost(s);
  forever.join();
  EXPECT_EQ(rc.load(), 0);
  UT_SemDestroy(s);
}

TEST_F(FakeClock, TimedWaitEndsOnTheMonotonicDeadlineAsFailure) {
  // 10.7005 s plus 1500 ms would be 12.2005 s; the deadline is cut to whole milliseconds, giving
  // 12.200 s.
  EXPECT_EQ(UT_WaitDeadlineNs(10 * kSec + 700 * 1000000ull + 500000, 1500), 12 * kSec + 200 * 1000000ull);
  g_now = 10 * kSec + 700 * 1000000ull + 500000;  // 10.7005 s
  UtSem* s = UT_SemInit(0);
  std::atomic<bool> done{false};
  std::atomic<int> rc{99};
  std::thread waiter([&] {
    rc = UT_SemWait(s, 1500);
    done = true;
  });
  // The waiter must read the clock before the test moves it, otherwise its deadline would be
  // counted from the later time.
  sleep_ms(150);
  EXPECT_FALSE(done.load());
  // The call server setting the time of day moves no wait.
  struct timeval tv;
  board().get_time_of_day(&tv);
  tv.tv_sec += 3600;
  board().set_time_of_day(&tv);
  // One millisecond short of the deadline: the wait must still hold after a real pause.
  g_now = 12 * kSec + 199 * 1000000ull;
  sleep_ms(250);
  EXPECT_FALSE(done.load());
  g_now = 12 * kSec + 200 * 1000000ull;
  EXPECT_TRUE(eventually([&] { return done.load(); }, 2000));
  waiter.join();
  EXPECT_EQ(rc.load(), -1);
  tv.tv_sec -= 3600;
  board().set_time_of_day(&tv);
  UT_SemDestroy(s);
}

// Each timer gets its own instance with an id, and all of them point through log to one shared
// instance that collects the results.
struct Fired {
  std::atomic<int> count{0};
  std::vector<int> order;  // written on the timer thread only
  int id = 0;
  Fired* log = nullptr;
};

// The id is appended before the counter rises, so a test that has seen the count reach n can read
// the first n entries of order.
void record(void* arg) {
  auto* f = static_cast<Fired*>(arg);
  f->log->order.push_back(f->id);
  f->log->count++;
}

TEST_F(FakeClock, TimersExpireByTheMonotonicClockInListOrder) {
  ASSERT_EQ(UT_Init(), 0);
  Fired log;
  Fired a, b, c, never;
  for (auto* f : {&a, &b, &c, &never}) f->log = &log;
  a.id = 1;
  b.id = 2;
  c.id = 3;
  UtTimer* ta = Timer_create();
  UtTimer* tb = Timer_create();
  UtTimer* tc = Timer_create();
  UtTimer* tn = Timer_create();
  // The clock stands at 1000 s, so a and b are due at 1030 s and c at 1031 s.
  UT_StartTimer(ta, 30, record, &a);
  UT_StartTimer(tb, 30, record, &b);  // same second: ties with the first timer, goes first
  UT_StartTimer(tc, 31, record, &c);
  UT_StartTimer(tn, 1, record, nullptr);  // no argument: not started
  UT_StopTimer(tn);                       // never started: nothing happens
  struct timeval tv;
  board().get_time_of_day(&tv);
  tv.tv_sec += 3600;  // a time of day set forward brings no timer forward
  board().set_time_of_day(&tv);
  // Now 1029 s, one second before the first expiry. The real pause that follows gives the timer
  // thread the chance to fire too early.
  g_now += 29 * kSec;
  sleep_ms(1200);
  EXPECT_EQ(log.count.load(), 0);
  g_now += 1 * kSec;
  EXPECT_TRUE(eventually([&] { return log.count.load() == 2; }, 3000));
  g_now += 1 * kSec;
  EXPECT_TRUE(eventually([&] { return log.count.load() == 3; }, 3000));
  EXPECT_EQ(log.order, (std::vector<int>{2, 1, 3}));
  UT_StopTimer(ta);  // expired already: nothing happens
  // An expired timer can be started again. It is stopped before the clock passes its new expiry,
  // so the count must stay at 3.
  UT_StartTimer(ta, 5, record, &a);
  UT_StopTimer(ta);
  g_now += 10 * kSec;
  sleep_ms(1200);
  EXPECT_EQ(log.count.load(), 3);
  tv.tv_sec -= 3600;
  board().set_time_of_day(&tv);
  // None of the four is pending any more: three expired or were stopped and tn never started. They
  // are still the test's to delete, before the service closes.
  for (UtTimer* t : {ta, tb, tc, tn}) UT_DeleteTimer(t);
  UT_Close();
}

// A callback may start its own timer again: it runs outside the service's lock.
struct Restart {
  UtTimer* timer = nullptr;
  std::atomic<int> count{0};
};

void restart_once(void* arg) {
  auto* r = static_cast<Restart*>(arg);
  // The post-increment yields the old count, so only the first call restarts the timer and the
  // second ends the chain.
  if (r->count++ == 0) UT_StartTimer(r->timer, 1, restart_once, arg);
}

TEST_F(FakeClock, CallbackRestartsItsTimerAndCloseFreesPending) {
  ASSERT_EQ(UT_Init(), 0);
  Restart r;
  r.timer = Timer_create();
  UT_StartTimer(r.timer, 1, restart_once, &r);
  g_now += 1 * kSec;
  EXPECT_TRUE(eventually([&] { return r.count.load() == 1; }, 3000));
  g_now += 1 * kSec;
  EXPECT_TRUE(eventually([&] { return r.count.load() == 2; }, 3000));
  // The pending timer holds this address, so UT_Close has to run before the object goes out of
  // scope.
  Restart later;
  UtTimer* pending = Timer_create();
  UT_StartTimer(pending, 100, restart_once, &later);
  UT_Close();  // frees the pending timer (the leak check would report it otherwise)
  EXPECT_EQ(later.count.load(), 0);
  // This timer has expired and is no longer queued, so closing did not free it. The pending one
  // must not be freed again here.
  UT_Free(r.timer);
}

// The due test answers 255 for an empty list, 2 while the expiry lies ahead, 1 in the very second
// and 0 once it has passed.
TEST(UtTimerList, DueTestAndWrapOfTheSecondsCounter) {
  UtLinkList* l = UT_CreateLinkList();
  EXPECT_EQ(UT_IsHeadDue(l, 5), 255);
  UtTimer t1{}, t2{};
  t1.uiExpiry = 10;
  t2.uiExpiry = 10;
  ASSERT_EQ(UT_InsertTimerNode(l, &t1), 0);
  ASSERT_EQ(UT_InsertTimerNode(l, &t2), 0);
  EXPECT_EQ(l->head->data, &t2);  // started for the first timer's second: before it
  EXPECT_EQ(UT_IsHeadDue(l, 9), 2);
  EXPECT_EQ(UT_IsHeadDue(l, 10), 1);
  EXPECT_EQ(UT_IsHeadDue(l, 11), 0);
  // Modulo 2^32, 3 is 19 seconds after 0xFFFFFFF0 and counts as past. It is 259 seconds after
  // 0xFFFFFF00, which is too far, so that expiry is taken as still ahead.
  EXPECT_EQ(UT_CompareTime(0xFFFFFFF0u, 3), 0);   // the counter wrapped past it
  EXPECT_EQ(UT_CompareTime(0xFFFFFF00u, 3), 2);
  EXPECT_EQ(UT_CompareTime(200, 100), 2);
  // The timers are on the stack, so only the list nodes are released here.
  while (UT_delete_node_beg(l) != nullptr) {
  }
  UT_Free(l);
}


class TracePort : public ::testing::Test {
 protected:
  void SetUp() override {
    port_OutInit();
    ASSERT_EQ(port_OutOpen(0, 0, 65536, 1), 0);
    // Trace levels are global, so they are reset both here and in TearDown to keep one test's
    // changes from the next.
    UT_SetDebugLevel(0, kVapiTraceStart);
  }
  void TearDown() override {
    port_OutClose(0);
    UT_SetDebugLevel(0, kVapiTraceStart);
  }
};

// The limit is inclusive: 150 characters pass, 151 are dropped whole rather than shortened. The
// same holds for the port and for the error log on stdout.
TEST_F(TracePort, TextsLongerThan150AreNotWritten) {
  std::string t150(150, 'a'), t151(151, 'b');
  UT_Log(kVapiModApi, 1, "%s", t150.c_str());
  UT_Log(kVapiModApi, 1, "%s", t151.c_str());
  EXPECT_EQ(read_port0(), t150);
  ::testing::internal::CaptureStdout();
  UT_ErrorLog(kVapiModApi, "%s", t150.c_str());
  UT_ErrorLog(kVapiModApi, "%s", t151.c_str());
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), t150);
}

TEST_F(TracePort, EachModuleIsFilteredByItsOwnLevel) {
  UT_TRACE(kVapiModGtl, 1, "gtl-1 ");
  UT_TRACE(kVapiModGtl, 7, "gtl-7 ");  // level 7 passes the start value
  EXPECT_EQ(read_port0(), "gtl-7 ");
  // A text passes when its level is at least the stored one: with 2 stored, level 1 is dropped and
  // level 2 written. The kVapiModUt text at level 2 is still held back by the start value.
  VapiTraceLevels[kVapiModGtl] = 2;
  UT_TRACE(kVapiModGtl, 1, "gtl-1 ");
  UT_TRACE(kVapiModGtl, 2, "gtl-2 ");
  UT_TRACE(kVapiModUt, 2, "ut-2 ");
  // Reading also empties the port, so the earlier "gtl-7 " does not show up again.
  EXPECT_EQ(read_port0(), "gtl-2 ");
  UT_SetDebugLevel(kVapiModApi, 1);  // every module, whatever module is named
  for (uint8_t m = 0; m < kVapiTraceModules; ++m) EXPECT_EQ(VapiTraceLevels[m].load(), 1) << int(m);
  UT_TRACE(kVapiModUsr, 1, "usr-1");
  EXPECT_EQ(read_port0(), "usr-1");
}

}  // namespace
