// The board's DSP start as the voice-mail engine runs it, against the emulated DSP:
// the firmware version query written straight to the transport, the version
// information query, and the device set-up sent as prepared commands through the
// pass-through, each as its template row stands (no trailing bytes behind the command).
#include <string>

#include "VAPI/transport/gtl.h"
#include "tests/vapi/vapi_rig.h"

namespace {

// A prepared device command as a template row holds it: command length, then the
// byte length of the row (the command padded to 4, no trailing bytes).
Msg row(uint16_t fcode, const std::vector<uint16_t>& words, uint8_t type = 0) {
  return host_msg(0xFFFF, {supv(fcode, words, type)}, 0);
}

// Text from reply parameter words, low byte first, up to the first NUL.
std::string reply_text(const std::vector<uint8_t>& payload) {
  std::string text;
  uint8_t length = payload.empty() ? 0 : payload[0];
  for (size_t i = 8; i < length && i < payload.size() && payload[i] != 0; ++i) text += static_cast<char>(payload[i]);
  return text;
}

class VapiDspStart : public VapiRig {};

TEST_F(VapiDspStart, VersionQueryWrittenToTheTransportReachesTheResponseHook) {
  UT_SetDebugLevel(0, 2);
  // As the engine's synchronous commands build it: flags 0x000B, its own index 0.
  uint8_t cmd[8] = {8, 0, 1, 6, 0x22, 0x00, 0, 0};
  GtlMsg m{0x000B, 8, 0xFFFF, 0, 8, cmd};
  ASSERT_EQ(GTL_Write(0, &m), 0);
  ASSERT_TRUE(hook_log().wait([] { return !hook_log().responses.empty(); }));
  SeenMsg r = hook_log().responses_now()[0];
  EXPECT_EQ(r.dev, 0u);
  EXPECT_EQ(r.hdr.usMspChnl, 0xFFFF);
  EXPECT_EQ(r.payload[1], 0);  // its own index
  EXPECT_EQ(r.payload[2], 4);
  EXPECT_EQ(reply_text(r.payload), kDspEmuVersion);
  // No request waited for it: traced, and the channel goes on.
  ASSERT_TRUE(eventually([] { return read_port0().find("Request not found for Chnl 65535") != std::string::npos; }));
  Msg q = row(0x0022, {}, 1);
  EXPECT_EQ(pass(0, 1, q), 0);
  EXPECT_EQ(dsp_emu_device().version_queries, 2u);
}

TEST_F(VapiDspStart, VersionInformationComesAsLinesAfterTheHeader) {
  Msg info = raw_msg(0xFFFF, {8, 0, 1, 6, 0x25, 0x00, 0, 0, 0, 0});  // row 52: 8/10
  std::vector<uint8_t> reply;
  ASSERT_EQ(pass(0, 1, info, &reply), 0);
  ASSERT_GT(reply.size(), 8u);
  std::string text(reply.begin() + 8, reply.begin() + reply[0]);
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t cr; (cr = text.find('\r', at)) != std::string::npos; at = cr + 1) lines.push_back(text.substr(at, cr - at));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], kDspEmuVersion);  // the console's DSP firmware version
  for (const auto& l : lines) EXPECT_LE(l.size(), 31u) << l;
  dsp_emu_set_version("KVDSP_4_0_7");
  Msg q = row(0x0022, {}, 1);
  ASSERT_EQ(pass(0, 1, q, &reply), 0);
  EXPECT_EQ(reply_text(reply), "KVDSP_4_0_7");
}

TEST_F(VapiDspStart, DeviceSetUpCommandsAreTakenAndKept) {
  struct Step {
    const char* name;
    uint16_t fcode;
    std::vector<uint16_t> words;
  };
  std::vector<Step> steps = {
      {"TDM bus count", 0x0417, {1}},
      {"TDM entries", 0x0405, {1}},
      {"TDM bus entry", 0x0407, {0x8220, 0x0020, 0, 0}},
  };
  for (uint16_t ts = 0; ts < 32; ++ts) steps.push_back({"timeslot", 0x0424, {ts, 0x0001}});
  const std::vector<Step> rest = {
      {"Ethernet header", 0x0100, {1, 0x1A00, 0x1C1B, 0x1E1D, 0x0002, 0xD500, 0x0190, 0x0008}},
      {"IP address", 0x0303, {0x0A0A, 0xF60A}},
      {"multicast 239.20.19.50", 0x0111, {0, 0x0001, 0x145E, 0x3213}},
      {"multicast group entry", 0x0111, {0, 0x0001, 0x145E, 0x2913}},
      {"mode", 0x0701, {1, 0, 0}},
      {"template filter", 0x0706, {0x0901, 1, 2, 0, 0xFFFF, 0, 0x1770, 0, 0x9C40, 1, 5, 1, 0}},
      {"port filter", 0x0706, {0x0901, 1, 2, 0, 0xFFFF, 0, 60000, 0, 64095, 1, 5, 1, 0}},
      {"mode 4", 0x0701, {17, 0, 0}},
      {"address filter", 0x0706, {0x0301, 1, 16, 0xFFFF, 0xFFFF, 0x0A0A, 0x0AF6, 0x0A0A, 0x0AF6, 2, 0x0900, 0, 0}},
      {"DSP port filter", 0x0706, {0x0901, 1, 2, 0, 0xFFFF, 0, 8002, 0, 8990, 1, 5, 1, 0}},
      {"mode 2", 0x0701, {5, 1, 0}},
      {"0x0702", 0x0702, {16, 0, 0}},
      {"0x0703", 0x0703, {3, 16, 0, 0}},
      {"mode 0", 0x0701, {1, 0, 0}},
      {"0x9332", 0x9332, {0x01FF, 0x011F, 4, 0x1C, 0x14, 0x1C, 8, 0x1C, 0x18, 0x1C}},
  };
  steps.insert(steps.end(), rest.begin(), rest.end());
  for (const auto& s : steps) {
    Msg m = row(s.fcode, s.words);
    EXPECT_EQ(pass(0, 1, m), 0) << s.name;
  }
  DspDeviceState d = dsp_emu_device();
  EXPECT_EQ(d.tdm_buses, 1);
  EXPECT_EQ(d.tdm_entries, 1);
  ASSERT_EQ(d.tdm_bus.size(), 1u);
  EXPECT_EQ(d.timeslots.size(), 32u);
  EXPECT_EQ(*d.timeslots.rbegin(), 31u);
  const std::vector<uint8_t> header = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x02, 0x00, 0x00, 0xD5, 0x90, 0x01, 0x08, 0x00};
  EXPECT_EQ(d.eth_header, header);
  ASSERT_EQ(d.ip_addrs.size(), 1u);
  EXPECT_EQ(std::memcmp(&d.ip_addrs[0], "\x0A\x0A\x0A\xF6", 4), 0);
  ASSERT_EQ(d.mcast.size(), 2u);
  EXPECT_EQ(d.mcast[0], (std::array<uint8_t, 6>{0x01, 0x00, 0x5E, 0x14, 0x13, 0x32}));
  EXPECT_EQ(d.filters.size(), 4u);
  EXPECT_EQ(d.filters[3][6], 8002);
  EXPECT_EQ(d.mode_code, 1);
  EXPECT_EQ(d.cmd0702, (std::vector<uint16_t>{16, 0, 0}));
  EXPECT_EQ(d.cmd0703, (std::vector<uint16_t>{3, 16, 0, 0}));
  EXPECT_EQ(d.cmd9332.size(), 10u);
  // The device record followed the commands the library knows.
  EXPECT_EQ(device()->ucMacHdrSet, 1);
  EXPECT_EQ(device()->ucIpAddrMode, 2);
}

TEST_F(VapiDspStart, DeviceCommandsTheDspCannotTakeAreRefused) {
  const struct {
    const char* name;
    uint16_t fcode;
    std::vector<uint16_t> words;
  } cases[] = {
      {"unknown mode code", 0x0701, {3, 0, 0}},
      {"filter of no known kind", 0x0706, {0x0777, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"filter cut short", 0x0706, {0x0901, 1, 2}},
      {"bus count 3", 0x0417, {3}},
      {"timeslot 1024", 0x0424, {1024, 1}},
      {"no MAC", 0x0111, {0}},
  };
  for (const auto& c : cases) {
    Msg m = row(c.fcode, c.words);
    EXPECT_EQ(pass(0, 1, m), -static_cast<int32_t>(kDspStatusBadParams)) << c.name;
  }
  DspDeviceState d = dsp_emu_device();
  EXPECT_EQ(d.mode_code, -1);
  EXPECT_TRUE(d.filters.empty());
  EXPECT_TRUE(d.timeslots.empty());
}

}  // namespace
