// System parameters (codec intervals, DSCP, the call server's date, the power-supply
// cabinet), the upgrade order and the LED blink order, through the dispatcher.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <sys/time.h>

#include "link/control/link.h"
#include "link/control/link_state.h"
#include "platform/gpio.h"
#include "platform/seam.h"
#include "platform/systime.h"
#include "tests/link/link_board.h"

namespace {

using namespace linktest;

// Sends parameter, upgrade and LED orders through the dispatcher and checks the globals, the
// store, the board's clock and the calls that leave the link layer. The fixture starts and
// registers the link first, then hooks the power-supply send and the two download starts, which
// record themselves in the globals below. Message type 7 carries the system parameters, 8 the
// upgrade order and 4 the LED order. In the table-driven tests the cases build on each other, so
// their order matters.
std::vector<Bytes> g_psu;
int g_ftp_starts = 0;
// Atomic because the test polls it while the download routine may be running on another thread.
std::atomic<int> g_tftp_starts{0};

class LinkSysparam : public LinkBoard {
 protected:
  void SetUp() override {
    LinkBoard::SetUp();
    g_psu.clear();
    g_ftp_starts = 0;
    g_tftp_starts = 0;
    // The text is written only while it is empty, so one left by an earlier test would hide this
    // test's date.
    g_start_time_text.set(StartTimeText{});
    seed({});
    ASSERT_EQ(start(), 0);
    register_ready();
    // The bytes are copied during the call, so the record does not depend on how long the sender's
    // buffer lives.
    console_->psu_CtrlSend = [](const uint8_t* m, uint16_t n) {
      g_psu.emplace_back(m, m + n);
      return static_cast<int>(n);
    };
    web_->FtpClientCreate = [] { return ++g_ftp_starts, 1; };
    web_->_RomDownFromDurp = [](void*) -> void* {
      ++g_tftp_starts;
      return nullptr;
    };
  }
  // Reads the clock through the board layer, the one a date order sets; the host's own clock is
  // not touched.
  static int64_t board_time() {
    struct timeval tv {};
    board().get_time_of_day(&tv);
    return tv.tv_sec;
  }
  // Turns a calendar date into seconds in the local time zone. struct tm counts years from 1900
  // and months from 0, hence the two subtractions. tm_isdst stays 0, so the time is taken as
  // standard time.
  static int64_t local_time(int year, int month, int day, int h, int m, int s) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return mktime(&tm);
  }
};

TEST_F(LinkSysparam, CodecDefaultsAndIntervals) {
  // Element 27 selects the codec, and element 71 holds pairs of codec and interval in
  // milliseconds. The cases run on one link without a restart, so a new case must fit the state
  // before it: the "several pairs" case needs codec 2 from the case above it, and the "too short"
  // case expects the 30 and the 0x0A set earlier.
  struct Case {
    const char* what;
    Bytes elements;
    std::function<bool()> check;
  } cases[] = {
      {"interval 0 gives 20", ie(44, {0}), [] { return g_packet_interval == 20; }},
      {"interval 30", ie(44, {30}), [] { return g_packet_interval == 30; }},
      {"G.711 interval above 20 gives 20", ie(71, {0, 30}), [] { return g_g711_interval == 20; }},
      {"G.711 interval 10 (payload type 8)", ie(71, {8, 10}), [] { return g_g711_interval == 10; }},
      {"codec 18: 40 ms", cat({ie(27, {18}), ie(71, {18, 40})}), [] { return g_codec == 18 && g_lbr_interval == 40; }},
      {"codec 18: 45 ms gives 10", cat({ie(27, {18}), ie(71, {18, 45})}), [] { return g_lbr_interval == 10; }},
      {"codec 4 ignores a pair for 18", cat({ie(27, {4}), ie(71, {18, 40})}), [] { return g_lbr_interval == 10; }},
      {"codec 4: 60 ms", cat({ie(27, {4}), ie(71, {4, 60})}), [] { return g_lbr_interval == 60; }},
      {"codec 4: 45 ms gives 30", cat({ie(27, {4}), ie(71, {4, 45})}), [] { return g_lbr_interval == 30; }},
      {"codec 2: 100 ms gives 20", cat({ie(27, {2}), ie(71, {2, 100})}), [] { return g_lbr_interval == 20; }},
      {"several pairs, a half pair at the end ignored", ie(71, {0, 5, 2, 40, 8}),
       [] { return g_g711_interval == 5 && g_lbr_interval == 40; }},
      {"element 18 as received", ie(18, {0x0A, 0x0B}),
       [] { return ie_byte(g_ie18_value, 0) == 0x0A; }},
      {"too short: nothing changes", cat({ie(44, {}), ie(18, {1})}),
       [] { return g_packet_interval == 30 && ie_byte(g_ie18_value, 0) == 0x0A; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    deliver(7, c.elements);
    EXPECT_TRUE(c.check());
  }
}

TEST_F(LinkSysparam, DscpSetsTheTosAndIsStored) {
  deliver(7, ie(89, {46}));
  EXPECT_EQ(g_rtp_dscp, 46);
  // 46 shifted left by two is 184.
  EXPECT_NE(root_file("dev/eth0.state").find("ip_tos=184\n"), std::string::npos);
  ConfigInit();
  EXPECT_EQ(key("PHBCLASS_RTP"), "PHB_EF");
  EXPECT_EQ(key("DIFFSERV_RTP"), "ENABLED");
  // 0xFF keeps the DSCP and turns the stored DiffServ off.
  deliver(7, ie(89, {0xFF}));
  // 0xFF is an order to switch off, not a DSCP, so it must not reach the running value.
  EXPECT_EQ(g_rtp_dscp, 46);
  ConfigInit();
  EXPECT_EQ(key("DIFFSERV_RTP"), "DISABLED");
}

TEST_F(LinkSysparam, DateSetsTheBoardsTimeOfDayAndOnceTheStartTimeText) {
  // The bytes are day, month, year, weekday, hour, minute and second, with weekday 0 for Monday.
  // The weekday in the text is the one received, 2 for Wed, whereas the trace works it out from
  // the date and says Thu.
  deliver(7, ie(29, {5, 3, 9, 2, 14, 30, 0}));
  EXPECT_NEAR(board_time(), local_time(2009, 3, 5, 14, 30, 0), 2);
  EXPECT_EQ(std::string(g_start_time_text.get().c_str()), "14:30:00, Mar 5(Wed) 2009");
  EXPECT_NE(trace().find("current time is Thu Mar  5 14:30:00 2009\n"), std::string::npos);
  struct timeval host {};
  gettimeofday(&host, nullptr);
  EXPECT_GT(host.tv_sec, local_time(2020, 1, 1, 0, 0, 0));  // the host clock stays
  // A second date sets the clock, not the text; a year from 90 is of the 1900s.
  deliver(7, ie(29, {31, 12, 95, 6, 23, 59, 58}));
  EXPECT_NEAR(board_time(), local_time(1995, 12, 31, 23, 59, 58), 2);
  EXPECT_EQ(std::string(g_start_time_text.get().c_str()), "14:30:00, Mar 5(Wed) 2009");
  // Emptying the text lets link_format_date write it again, this time called without the
  // dispatcher.
  g_start_time_text.set(StartTimeText{});
  link_format_date(std::array<uint8_t, 7>{31, 12, 95, 6, 23, 59, 58}.data());
  EXPECT_EQ(std::string(g_start_time_text.get().c_str()), "23:59:58, Dec 31(Sun) 1995");
}

TEST_F(LinkSysparam, DatesOutOfRangeAreRefused) {
  // Each entry breaks a single field of a date that is otherwise accepted, so a refusal can be put
  // down to that field.
  const Bytes cases[] = {
      {5, 13, 9, 2, 14, 30, 0},  // month 13
      {5, 0, 9, 2, 14, 30, 0},   // month 0
      {5, 3, 9, 9, 14, 30, 0},   // weekday 9
      {0, 3, 9, 2, 14, 30, 0},   // day 0
      {32, 3, 9, 2, 14, 30, 0},  // day 32
      {5, 3, 100, 2, 14, 30, 0}, // year 100
      {5, 3, 9, 2, 24, 30, 0},   // hour 24
      {5, 3, 9, 2, 14, 60, 0},   // minute 60
      {5, 3, 9, 2, 14, 30, 60},  // second 60
      {5, 3, 9, 2, 14, 30},      // too short
  };
  int64_t before = board_time();
  for (const Bytes& date : cases) {
    deliver(7, ie(29, date));
    // An accepted date would have filled the empty text, so it shows a refusal even where the
    // clock check would be too coarse.
    EXPECT_TRUE(g_start_time_text.get().empty());
  }
  // The clock keeps running during the loop, hence the tolerance of a few seconds.
  EXPECT_NEAR(board_time(), before, 5);
  EXPECT_NE(trace().find("refused"), std::string::npos);
}

TEST_F(LinkSysparam, CabinetSettingsGoToThePowerSupplyMonitor) {
  deliver(7, ie(127, {6, 1, 1}));
  EXPECT_EQ(subsystems().check_cabinet, 1);
  // Sub-element 8 comes before sub-element 6 here, and the message still starts with the value of
  // 6, so the order must not matter to the parser.
  deliver(7, ie(127, {8, 2, 0x01, 0x02, 6, 1, 0}));
  deliver(7, ie(127, {8, 2, 0x00, 0x07}));  // no check-cabinet byte: nothing sent
  deliver(7, ie(127, {6, 1, 1, 8, 9, 0x00}));  // a sub-element past the element's end
  // Three messages for four orders. The last order's sub-element 8 claims nine bytes where one is
  // left, so it is dropped and only the check-cabinet byte goes out.
  EXPECT_EQ(g_psu, (std::vector<Bytes>{{1}, {0, 0, 0x01, 0x02}, {1}}));
  EXPECT_EQ(subsystems().check_cabinet, 1);
}

TEST_F(LinkSysparam, UpgradeOrderStoresItsKeysAndStartsTheDownload) {
  // Element 1 is the server, 2 the file name, 3 the mode and 4 the method. Keys carry over between
  // the cases: the FIXED mode in the second case comes from the first, and the FTP method in the
  // case without one comes from the case before it. A missing server or name, by contrast, removes
  // its key.
  struct Case {
    const char* what;
    Bytes elements;
    std::vector<std::pair<const char*, const char*>> keys;
    int ftp, tftp;
  } cases[] = {
      {"TFTP in fixed mode",
       cat({ie(1, ip_bytes("10.10.10.5")), ie(2, {'Q', 'X', '4', '7', 'K', '.', 'r', 'o', 'm', 0}), ie(4, {1}),
            ie(3, {1})}),
       {{"UPGR_SERV", "10.10.10.5"}, {"UPGR_FILENAME", "QX47K.rom"}, {"UPGR_METHOD", "TFTP"}, {"UPGR_MODE", "FIXED"},
        {"UPGRADE", "YES"}, {"RESETCOUNT", "0000"}},
       0, 1},
      {"another method is FTP but downloads by TFTP, the mode untouched",
       cat({ie(2, {'a'}), ie(4, {5}), ie(3, {0})}), {{"UPGR_METHOD", "FTP"}, {"UPGR_MODE", "FIXED"}}, 0, 1},
      {"FTP passive", cat({ie(2, {'a', '.', 'r', 'o', 'm'}), ie(4, {2}), ie(3, {1})}),
       {{"UPGR_SERV", "<none>"}, {"UPGR_METHOD", "FTP"}, {"UPGR_MODE", "PASV"}}, 1, 0},
      {"FTP active removes the mode", cat({ie(2, {'a'}), ie(4, {2}), ie(3, {0})}), {{"UPGR_MODE", "<none>"}}, 1, 0},
      {"without a method: TFTP, the method key as it was", cat({ie(2, {'b'})}),
       {{"UPGR_METHOD", "FTP"}, {"UPGR_FILENAME", "b"}}, 0, 1},
      {"without a name: the key is removed", ie(4, {1}), {{"UPGR_FILENAME", "<none>"}}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_ftp_starts = 0;
    g_tftp_starts = 0;
    // Set to 1 for each case, so that the 0 below must come from this order and not from the one
    // before.
    watchdog_kick_enabled = 1;
    deliver(8, c.elements);
    // The TFTP download starts on its own time, so the test waits up to 100 x 5 ms for it. Cases
    // that expect none do not wait.
    for (int i = 0; i < 100 && g_tftp_starts < c.tftp; ++i) msleep(5);
    EXPECT_EQ(g_ftp_starts, c.ftp);
    EXPECT_EQ(g_tftp_starts, c.tftp);
    EXPECT_EQ(watchdog_kick_enabled, 0);  // the watchdog is the driver's while the download runs
    ConfigInit();
    for (const auto& kv : c.keys) EXPECT_EQ(key(kv.first), kv.second) << kv.first;
  }
}

TEST_F(LinkSysparam, UpgradeFileNamesThatCannotBeAFileAreRefused) {
  // A name already in the store shows whether a refused order leaves the old one alone.
  seed({{"UPGR_FILENAME", "kept.rom"}});
  const Bytes names[] = {
      Bytes(100, 'n'),                    // does not fit the store
      Bytes(140, 'n'),                    // cut to 127: still too long
      {'a', '\r', 'b'},                   // control character
      {'.', '.', '/', 'e', 't', 'c'},     // another directory
      {'d', 'i', 'r', '/', 'f'},
      {'x', '.', '.', 'y'},
      {0, 'a'},                           // empty
      {},
  };
  for (const Bytes& name : names) {
    watchdog_kick_enabled = 1;
    // Method 2 starts the download through the FTP hook, whose count is read right after the order
    // without waiting.
    deliver(8, cat({ie(2, name), ie(4, {2})}));
    EXPECT_EQ(watchdog_kick_enabled, 1);
    EXPECT_EQ(g_ftp_starts, 0);
  }
  ConfigInit();
  EXPECT_EQ(key("UPGR_FILENAME"), "kept.rom");
  // A refusal must come before any key is written, or the next boot could find an upgrade marked
  // without a usable name.
  EXPECT_EQ(key("UPGRADE"), "<none>");
  EXPECT_NE(trace().find("link_on_upgrade : file name refused, no download\r\n"), std::string::npos);
  // 99 characters fit.
  deliver(8, cat({ie(2, Bytes(99, 'n')), ie(4, {2})}));
  EXPECT_EQ(g_ftp_starts, 1);
}

TEST_F(LinkSysparam, LedBlinkOnlyWhileEveryChannelIsIdle) {
  deliver(4, {0, 1});
  EXPECT_EQ(g_led_blink, 1);
  EXPECT_EQ(g_led_blink_req, 1);
  deliver(4, {0, 0});
  EXPECT_EQ(g_led_blink, 0);
  deliver(4, {0, 1});
  // The blink is still on from the order above, so the repeated order has to turn it off; merely
  // ignoring it would leave 1.
  subsystems().channel_state[4] = 2;  // recording
  deliver(4, {0, 1});
  EXPECT_EQ(g_led_blink, 0);
}

}  // namespace
