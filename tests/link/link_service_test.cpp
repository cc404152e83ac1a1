// The timed service once the link is ready (link-status reports, the router's MAC, the
// statistics reports) and the Ethernet link event.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sched.h>
#include <unistd.h>

#include "link/control/link.h"
#include "link/control/link_state.h"
#include "platform/gpio.h"
#include "platform/systime.h"
#include "tests/link/link_board.h"

namespace {

using namespace linktest;

struct StatCalls {
  int flushes = 0;
  int packet_reports = 0;
  std::vector<int> voice_reports;  // 67-tick runs at which they came
  std::vector<std::pair<int, int>> counters;  // (channel, slot)
  int cleared = -1;
} g_stat;
int g_run = 0;

class LinkService : public LinkBoard {
 protected:
  void SetUp() override {
    LinkBoard::SetUp();
    g_stat = StatCalls{};
    gpio_open();
    seed({});
    ASSERT_EQ(start(), 0);
    register_ready();
  }
  // The Ethernet link status as the GPIO device will report it.
  static void set_link(int up) {
    for (int i = 0; i < 50 && gpio_get_link_status() != up; ++i) {
      std::string state = root_file("dev/devgpio.state");
      size_t at = state.find("\nlink=");
      if (at != std::string::npos)
        state[at + 6] = static_cast<char>('0' + up);
      else
        state += "link=" + std::to_string(up) + "\n";
      board_host_write_file("dev/devgpio.state", state);
      msleep(5);
    }
    ASSERT_EQ(gpio_get_link_status(), up);
  }
};

TEST_F(LinkService, LinkStatusIsReportedOnChange) {
  EXPECT_EQ(g_link_status, 1);  // the status report stored it
  ticks(40);
  EXPECT_TRUE(sent_of(7).empty());
  set_link(0);
  ticks(20);
  std::vector<Sent> report = sent_of(7);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].payload, (Bytes{0}));
  EXPECT_EQ(report[0].slot, kSlot0);
  ticks(60);
  EXPECT_TRUE(sent_of(7).empty());
  set_link(1);
  ticks(20);
  EXPECT_EQ(sent_of(7).at(0).payload, (Bytes{1}));
}

// A voice statistics request with period 3 and count 2: reports at the 30th and 60th
// 67-tick run, for the channels of its mask that have a connection; then the slot is
// cleared.
TEST_F(LinkService, StatisticsReportsOnTheirTimer) {
  LinkVoiceMailOps* vm = vm_.operator->();
  Subsystems& engine = subsystems();
  vm->nms_flush_alerts = [] { ++g_stat.flushes; };
  vm->nms_send_voice_report = [](uint8_t slot) {
    g_stat.voice_reports.push_back(g_run);
    ++subsystems().nms[slot].reports_sent;
  };
  vm->nms_send_packet_report = [](uint8_t slot) {
    ++g_stat.packet_reports;
    ++subsystems().nms[slot].reports_sent;
  };
  vm->nms_update_voice_counters = [](uint8_t ch, uint8_t slot) { g_stat.counters.emplace_back(ch, slot); };
  vm->nms_clear_stat_slot = [](uint8_t slot) {
    g_stat.cleared = slot;
    subsystems().nms[slot] = NmsStatData{};
  };
  engine.conn_id[0] = 3;
  engine.conn_id[1] = 4;  // not in the mask
  engine.conn_id[5] = 0;
  engine.nms[2] = NmsStatData{1, 2, 3, 2, 0, 30, 0x80000000u | (0x80000000u >> 5) | (0x80000000u >> 6), 0, 0, 0};
  engine.nms[4] = NmsStatData{1, 1, 1, 100, 0, 10, 0, 0, 0, 0};
  while (g_service_tick % 67 != 66) ticks(1);
  for (g_run = 1; g_run <= 70; ++g_run) ticks(67);
  EXPECT_EQ(g_stat.flushes, 70);
  EXPECT_EQ(g_stat.voice_reports, (std::vector<int>{30, 60}));
  EXPECT_EQ(g_stat.counters, (std::vector<std::pair<int, int>>{{0, 2}, {5, 2}, {0, 2}, {5, 2}}));
  EXPECT_EQ(g_stat.cleared, 2);
  EXPECT_EQ(g_stat.packet_reports, 7);  // every 10 runs
}

TEST_F(LinkService, RoutersMacIsCheckedOnItsTick) {
  g_service_tick = 120000 * 3 - 1;
  ticks(1);
  EXPECT_NE(trace().find("M> timed service - failed to gethwaddress [-"), std::string::npos);
  EXPECT_EQ(watchdog_kick_enabled, 1);  // back with the application after the exchange
  watchdog_disable();  // no kicks while the test sets up its network

  // A router in a network of its own on the other end of the board's cable answers.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  std::string router_ns = "qrt" + std::to_string(getpid());
  std::string setup = "ip netns add " + router_ns + " && ip link add eth0 type veth peer name rt0 && " +
                      "ip link set rt0 address 02:00:00:00:0a:01 netns " + router_ns + " && " +
                      "ip addr add 10.9.9.2/24 dev eth0 && ip link set eth0 up && " + "ip -n " + router_ns +
                      " addr add 10.9.9.1/24 dev rt0 && ip -n " + router_ns + " link set rt0 up";
  int rc = std::system(setup.c_str());
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)!std::system(("ip netns del " + ns + " 2>/dev/null").c_str()); }
  } cleanup{router_ns};
  ASSERT_EQ(rc, 0);
  g_router_ip = inet_addr("10.9.9.1");
  g_service_tick = 120000 * 4 - 1;
  ticks(1);
  EXPECT_EQ(bytes_of(g_router_mac.get()), (Bytes{0x02, 0, 0, 0, 0x0A, 0x01}));
  EXPECT_NE(trace().find("M> timed service - rt mac changed 02:00:00:00:0a:01\r\n"), std::string::npos);
  g_service_tick = 120000 * 5 - 1;
  ticks(1);
  EXPECT_EQ(trace().find("rt mac changed"), std::string::npos);  // the same MAC again
  watchdog_disable();
}

TEST_F(LinkService, LinkEventRejoinsAndPollsTheCallServer) {
  link_on_link_change(0);
  EXPECT_EQ(g_link_up, 0u);
  EXPECT_TRUE(sent().empty());
  link_on_link_change(1);
  EXPECT_EQ(g_link_up, 1u);
  std::vector<Sent> poll = sent_of(29);
  ASSERT_EQ(poll.size(), 1u);
  EXPECT_EQ(poll[0].slot, kSlot0);
  EXPECT_TRUE(poll[0].payload.empty());
  EXPECT_NE(trace().find("L> detect link status  1\r\n"), std::string::npos);
  // During the exit only the trace.
  g_main_exit = 1;
  link_on_link_change(1);
  g_main_exit = 0;
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(trace().find("L> detect link status  1\r\n"), std::string::npos);
}

}  // namespace
