// The DSP start-up against the emulated DSP, in process: the device set-up in its
// order with its words, the version queries at any sequence index, the DSP fault mode
// for a DSP that does not answer or reports a zero field; and the request tracking of
// connection creation with its one-time clean-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdexcept>

#include "VAPI/common/vapi/vapi.h"
#include "VAPI/utils/ut.h"
#include "board/dsp_emulator.h"
#include "link/control/link_state.h"
#include "platform/gpio.h"
#include "platform/ports.h"
#include "voicemail/vm_dsp_start.h"
#include "voicemail/vm_dsp_sync.h"
#include "voicemail/vm_mcast.h"
#include "voicemail/vm_passthru.h"
#include "voicemail/vm_request.h"
#include "voicemail/voicemail.h"

namespace {

// Shows up again as bytes 6 to 11 of the Ethernet header the first test reads back from the DSP,
// the source address.
const uint8_t kOwnMac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x01};

// Thrown out of the alarm hook, so VAINIT is left at the point of the alarm and control comes back
// to the test, where EXPECT_THROW catches it.
struct AlarmRaised : std::runtime_error {
  AlarmRaised() : std::runtime_error("DSP-down alarm") {}
};

// Runs VAINIT in the test's own process against the emulated DSP. The emulator's log and device
// state show what was sent, output port 0 shows what was traced, and the globals show what the
// start-up left behind.
class DspStart : public ::testing::Test {
 protected:
  void SetUp() override {
    port_OutInit();
    ASSERT_EQ(port_OutOpen(0, 0, 1u << 20, 1), 0);
    dsp_emu_reset();
    g_local_ip = inet_addr("10.10.10.246");
    g_local_mac.set(mac_of(kOwnMac));
    g_vlan_id = 5;
    g_dsp_mode = -1;
    // The groups and the settings above are process-wide globals, so each test sets them afresh
    // rather than inherit the last one's.
    for (auto& g : g_mcast_groups) g = 0;
    g_vm_dsp_down_alarm = [] { throw AlarmRaised(); };
  }
  void TearDown() override {
    // Needed also after a test in which VAINIT was left by the exception, since the next test
    // starts the library again.
    VAPI_Close();
    g_vm_dsp_down_alarm = dsp_down_alarm;
    port_OutClose(0);
  }
  // Empties port 0 and returns what it held, so two calls in a row split the output in time; a
  // call whose result is dropped just clears the port.
  static std::string traces() {
    std::string out;
    char buf[kPortMaxMessage + 1];
    for (int n; (n = port_OutRead(0, buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // The length covers 8 bytes of header and 2 per parameter: a length of 14 gives 3 words, and 8
  // or less gives none. words[0] still belongs to the header, hence the start at 1.
  static std::vector<uint16_t> words(const DspLogEntry& e) {  // the parameters the length counts
    size_t n = e.length > 8 ? (e.length - 8u) / 2 : 0;
    return std::vector<uint16_t>(e.words.begin() + 1, e.words.begin() + 1 + static_cast<long>(n));
  }
};

TEST_F(DspStart, TheDeviceIsSetUpInItsOrderWithItsWords) {
  g_sync_seq = 255;  // the two version queries take 255 and 0
  VAINIT();
  std::string out = traces();
  EXPECT_NE(out.find("ST 1 : query about msp spucode_version : KVDSP_4_12_7\r\n"
                     "ST 2 : spucode_version verification : passed!\r\n\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("VAINIT : dev(ipfilter) open fail!\r\n"), std::string::npos) << "the relay opens";
  EXPECT_GE(g_netc_fd, 0);
  EXPECT_EQ(g_vlan_id, 0xFFFF);
  EXPECT_STREQ(g_dsp_version_text[0], "KVDSP_4_12_7");

  auto log = dsp_emu_log();
  std::vector<uint16_t> fcodes;
  for (const auto& e : log) fcodes.push_back(e.fcode);
  std::vector<uint16_t> want = {0x0022, 0x0022, 0x0025, 0x0417, 0x0405, 0x0407};
  // One command for each of the 32 timeslots the device state must show further down.
  want.insert(want.end(), 32, 0x0424);
  for (uint16_t f : {0x0100, 0x0302, 0x0303, 0x0111, 0x0111, 0x0701, 0x0706,  // MAC, IP, rows 21 23 31 33
                     0x0701, 0x0706,                                          // mode 0, the DSP's ports
                     0x0701, 0x0706, 0x0706,                                  // mode 4, the board's address and ports
                     0x0701, 0x0702, 0x0703,                                  // mode 2, rows 48 and 49
                     0x0701, 0x9332, 0x0111})                                 // mode 0, row 45, 224.0.0.1
    want.push_back(f);
  // The list has 56 entries: 6, then 32, then 18. It has to match before the fixed log positions
  // below are read. Its four 0x0706, three 0x0111 and five 0x0701 also account for the counts of
  // filters, multicast entries and modes.
  ASSERT_EQ(fcodes, want);
  EXPECT_EQ(log[0].index, 255);
  EXPECT_EQ(log[1].index, 0);
  EXPECT_EQ(log[5].channel, 0xFFFF);

  DspDeviceState dev = dsp_emu_device();
  EXPECT_EQ(dev.version_queries, 2u);
  EXPECT_EQ(dev.tdm_buses, 1);
  ASSERT_EQ(dev.tdm_bus.size(), 1u);
  EXPECT_EQ(dev.timeslots.size(), 32u);
  ASSERT_GE(dev.eth_header.size(), 14u);
  EXPECT_EQ(std::vector<uint8_t>(dev.eth_header.begin(), dev.eth_header.begin() + 12),
            (std::vector<uint8_t>{0x02, 0x51, 0x4F, 0x52, 0x42, 0x01, 0x02, 0x4b, 0x56, 0x00, 0x00, 0x01}));
  // 0x08 is the high byte of the IPv4 type 0x0800; a tagged frame would have 0x81 here.
  EXPECT_EQ(dev.eth_header[12], 0x08);  // no 802.1Q tag: the type follows the source
  ASSERT_EQ(dev.ip_addrs.size(), 1u);
  EXPECT_EQ(dev.ip_addrs[0], inet_addr("10.10.10.246"));  // its bytes as they stand
  std::vector<uint16_t> modes;
  for (const auto& e : log)
    if (e.fcode == 0x0701) modes.push_back(words(e)[0]);
  EXPECT_EQ(modes, (std::vector<uint16_t>{1, 1, 17, 5, 1}));  // row 31, then codes 1, 17, 5 and 1
  ASSERT_EQ(dev.filters.size(), 4u);  // row 33 as prepared, then the start-up's three
  EXPECT_EQ(dev.filters[1], (std::vector<uint16_t>{0x0901, 1, 2, 0, 0xFFFF, 0, 60000, 0, 64095, 1, 5, 1, 0}));
  EXPECT_EQ(dev.filters[2],
            (std::vector<uint16_t>{0x0301, 1, 16, 0xFFFF, 0xFFFF, 0x0A0A, 0x0AF6, 0x0A0A, 0x0AF6, 2, 0x0900, 0, 0}));
  EXPECT_EQ(dev.filters[3], (std::vector<uint16_t>{0x0901, 1, 2, 0, 0xFFFF, 0, 8002, 0, 8990, 1, 5, 1, 0}));
  EXPECT_EQ(dev.cmd0702, (std::vector<uint16_t>{16, 0, 0}));
  EXPECT_EQ(dev.cmd0703, (std::vector<uint16_t>{3, 16, 0, 0}));
  ASSERT_EQ(dev.mcast.size(), 3u);
  EXPECT_EQ(dev.mcast[2], (std::array<uint8_t, 6>{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}));
  EXPECT_EQ(g_mcast_groups[0], inet_addr("224.0.0.1"));
}

TEST_F(DspStart, ADspWithoutAValidVersionEntersTheFaultMode) {
  const struct {
    const char* name;
    std::function<void()> spoil;
    const char* first;
  } cases[] = {
      {"unanswered", [] { dsp_emu_set_silent(0x0022, true); }, "no response\r\n"},
      {"zero field", [] { dsp_emu_set_version("KVDSP_4_0_7"); }, "KVDSP_4_0_7\r\n"},
  };
  for (const auto& c : cases) {
    // Takes back the spoiling of the case before, so that each fault is tested alone.
    dsp_emu_reset();
    c.spoil();
    traces();
    EXPECT_THROW(VAINIT(), AlarmRaised) << c.name;
    std::string out = traces();
    // Each search starts where the last one hit, so the texts must come in this order. A miss
    // gives npos, and a search from npos misses too, so one missing text fails the check.
    size_t query = out.find("ST 1 : query about msp spucode_version : ");
    size_t answer = out.find(c.first, query);
    size_t check = out.find("ST 2 : spucode_version verification : ", answer);
    size_t fault = out.find("zero revision code read!\r\nentering dsp fault mode...\r\n\r\n", check);
    EXPECT_TRUE(query != std::string::npos && answer != std::string::npos && check != std::string::npos &&
                fault != std::string::npos)
        << c.name << out;
    for (const auto& e : dsp_emu_log()) EXPECT_EQ(e.fcode, 0x0022) << c.name << ": nothing after the check";
    VAPI_Close();
  }
}

TEST(RequestTracking, IdsStartAtOneAndEachCompletionFindsItsRecordOnce) {
  sample_globals_init();
  ASSERT_EQ(vm_result_tree_create(), 0);
  SRequest req{};
  // Does nothing, because the test only looks at whether the request keeps the pointer: mode 0
  // leaves it null, mode 1 stores it.
  auto callback = [](uint32_t, uint8_t, int32_t, void*, uint32_t, uint32_t) {};
  NewRequestId(&req, callback, 0);
  EXPECT_EQ(req.uiReqId, 1u);
  EXPECT_EQ(req.pfnReqCompletionCallback, nullptr);  // blocking
  ASSERT_EQ(AddResNode(nullptr, 3, 0, req.uiReqId, nullptr), 0);
  CheckResult_PEP(3, 0, 0, nullptr, 0, req.uiReqId);
  EXPECT_EQ(vm_matched_responses(), 1u);
  CheckResult_PEP(3, 0, 0, nullptr, 0, req.uiReqId);  // its record is gone
  EXPECT_EQ(vm_matched_responses(), 1u);
  NewRequestId(&req, callback, 1);
  EXPECT_EQ(req.uiReqId, 2u);
  EXPECT_NE(req.pfnReqCompletionCallback, nullptr);
  ASSERT_EQ(AddResNode(nullptr, 4, 0, req.uiReqId, nullptr), 0);
  EXPECT_EQ(AddResNode(nullptr, 4, 0, req.uiReqId, nullptr), -1);  // one record per request
  // Drops the record without a completion, so the reply that follows finds nothing and the count
  // stays at 1.
  vm_result_discard(req.uiReqId);
  CheckResult_PEP(4, 0, 0, nullptr, 0, req.uiReqId);
  EXPECT_EQ(vm_matched_responses(), 1u);
}

TEST(RequestTracking, ASecondCleanUpDoesNothing) {
  port_OutInit();
  ASSERT_EQ(port_OutOpen(0, 0, 1u << 16, 1), 0);
  sample_globals_init();
  ASSERT_EQ(vm_result_tree_create(), 0);
  ASSERT_EQ(VAPI_Init(), 0);
  // The first clean-up takes the result tree away, which is what the next two checks look at.
  sample_cleanup(nullptr, 1, 0);
  EXPECT_EQ(vm_result_tree(), nullptr);
  EXPECT_EQ(AddResNode(nullptr, 1, 0, 1, nullptr), -1);  // no tree: tracking keeps nothing
  sample_cleanup(nullptr, 1, 1);                          // done already: the library stays up
  EXPECT_EQ(VAPI_Close(), 0);
  port_OutClose(0);
}

}  // namespace
