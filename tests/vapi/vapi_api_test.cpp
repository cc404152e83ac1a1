// The library's frame against the emulated DSP: start and stop, devices, and the
// pass-through of caller-built messages with its checks, its output and the device
// records it keeps.
#include <cstdlib>
#include <functional>
#include <string>

#include "VAPI/transport/gtl.h"
#include "tests/vapi/vapi_rig.h"

namespace {

// The tests drive the library through its VAPI calls and judge it by the returned status, the text
// it prints, the DMGR records it keeps and the emulator's log of commands that reached the DSP.
// Printed text is caught by running the call inside captured, which redirects stdout for that one
// call; googletest allows one stdout capture at a time, so captures must not nest. The first two
// tests need a closed library and leave it closed, while the others start with device 0 already
// open through the VapiApi fixture.
std::string captured(const std::function<void()>& run) {
  ::testing::internal::CaptureStdout();
  run();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// For traces that may have other output around them; where the whole output is fixed, the tests
// compare it with EXPECT_EQ instead.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(VapiApiFrame, OperationsBeforeInitNameThemselves) {
  // A well-formed query, the same one that succeeds on an open device, so its refusal comes from
  // the library's state alone.
  Msg m = host_msg(0xFFFF, {supv(0x0022, {}, 1)});
  const struct {
    const char* line;
    std::function<VapiStatus()> call;
  } cases[] = {
      {"VAPI_Close: VAPI_Close: VAPI library not initialized.\r\n", [] { return VAPI_Close(); }},
      {"VAPI_OpenDevice: VAPI library not initialized.\r\n", [] { return VAPI_OpenDevice(0, nullptr); }},
      {"VAPI_CloseDevice: VAPI library not initialized.\r\n", [] { return VAPI_CloseDevice(0, 0); }},
      {"VAPI_PassThru: VAPI library not initialized.\r\n",
       [&m] { return VAPI_PassThru(0, 1, &m.m, nullptr, nullptr, nullptr); }},
      {"VAPI_RegisterEventCallback: VAPI library not initialized.\r\n",
       [] { return VAPI_RegisterEventCallback(0, 1, nullptr); }},
      {"VAPI_SetDebugLevel: VAPI library not initialized.\r\n", [] { return VAPI_SetDebugLevel(0, 1); }},
  };
  for (const auto& c : cases) {
    // Starts at 0, which is success, so a call that left it alone would fail the check.
    VapiStatus rc = 0;
    std::string out = captured([&] { rc = c.call(); });
    EXPECT_EQ(rc, VAPI_ERR_LIB_NOT_INITIALIZED) << c.line;
    EXPECT_EQ(out, c.line);
  }
}

TEST(VapiApiFrame, InitPrintsTheBannerOnceAndCloseEndsIt) {
  VapiStatus rc = -1;
  std::string out = captured([&] { rc = VAPI_Init(); });
  ASSERT_EQ(rc, 0);
  // Parentheses matter here: with braces the 61 would be taken as a character and the string would
  // hold two characters.
  const std::string stars(61, '*');
  const std::string banner =
      "\r\n" + stars + "\r\nVAPI Library Release 2.3.2, API Version 3.1\r\n\n" + stars + "\r\n\r\n";
  // Keeps the subtraction below from wrapping around: substr would throw on a start position past
  // the end.
  ASSERT_GE(out.size(), banner.size());
  EXPECT_EQ(out.substr(out.size() - banner.size()), banner);  // after the transport's own traces
  EXPECT_STREQ(VAPI_GetVersionString(), "VAPI Library Release 2.3.2, API Version 3.1");
  out = captured([&] { rc = VAPI_Init(); });
  EXPECT_EQ(rc, VAPI_ERR_LIB_INITIALIZED);
  // Compared whole, so a refused second start must not print the banner again.
  EXPECT_EQ(out, "VAPI_Init: VAPI library already initialized.\r\n");
  EXPECT_EQ(VAPI_Close(), 0);
  EXPECT_EQ(VAPI_Close(), VAPI_ERR_LIB_NOT_INITIALIZED);
  ASSERT_EQ(VAPI_Init(), 0);  // and it starts again
  EXPECT_EQ(VAPI_OpenDevice(0, nullptr), 0);
  // Device 0 is still open at this point; closing the library does not need it closed first.
  EXPECT_EQ(VAPI_Close(), 0);
}

class VapiApi : public VapiRig {};

TEST_F(VapiApi, DeviceZeroIsUpOnceOpenedAndOpensOnce) {
  ASSERT_NE(device(), nullptr);
  EXPECT_EQ(device()->eState, kDevUp);
  EXPECT_EQ(device()->ucItfType, kItfCsme);
  EXPECT_EQ(device()->uiDownloadChunk, 1360u);
  EXPECT_EQ(device()->usMaxChannels, 400);
  // The supervisor channel is the device's own command channel, so it carries the connection id 0
  // rather than one chosen by a caller.
  EXPECT_EQ(supervisor()->usMspChnl, kMspSupervisorChannel);
  EXPECT_EQ(supervisor()->uiConnId, 0u);
  std::string out = captured([] { EXPECT_EQ(VAPI_OpenDevice(0, nullptr), VAPI_ERR_DEVICE_OPEN); });
  EXPECT_TRUE(has(out, "Device is already Open\r\n")) << out;
  EXPECT_EQ(VAPI_CloseDevice(0, 0), 0);
  // The close removes the record itself, which is why the calls after it report an invalid id and
  // not a device that is down.
  EXPECT_EQ(device(), nullptr);
  EXPECT_EQ(VAPI_CloseDevice(0, 0), VAPI_ERR_INVALID_DEVID);
  Msg m = host_msg(0xFFFF, {supv(0x0022, {}, 1)});
  EXPECT_EQ(pass(0, 1, m), VAPI_ERR_INVALID_DEVID);
  EXPECT_EQ(VAPI_OpenDevice(0, nullptr), 0);  // opened again after its close
  EXPECT_EQ(pass(0, 1, m), 0);
  // A device whose interface this board lacks ("eth0") is refused by the transport.
  EXPECT_EQ(VAPI_OpenDevice(5, nullptr), GTL_ERR_ITF_FAILED);
}

TEST_F(VapiApi, CloseModeOtherThanZeroIsRefused) {
  // The refusal is not free of effects: the state has already moved on when the call returns its
  // error.
  EXPECT_EQ(VAPI_CloseDevice(0, 1), VAPI_ERR_UNSUPP_FEATURE);
  EXPECT_EQ(device()->eState, kDevClosing);  // and stays closing until closed in mode 0
  Msg m = host_msg(0xFFFF, {supv(0x0022, {}, 1)});
  // The record still exists, so the error differs from the invalid id given after a completed
  // close.
  EXPECT_EQ(pass(0, 1, m), VAPI_ERR_DEVICE_NOT_UP);
  EXPECT_EQ(VAPI_CloseDevice(0, 0), 0);
}

// A device whose open fails after the transport opened it is closed in the transport
// again: here the device table has room for one device only.
TEST_F(VapiApi, FailedOpenLeavesTheDeviceClosedForTheNextOpen) {
  // Gives the test the "eth0" interface that device 1 needs, so that its open gets past the
  // transport and fails later, at the device table.
  ASSERT_EQ(std::system("ip link add eth0 type veth peer name eth0p && ip link set eth0 up"), 0);
  VAPI_Close();
  // Set while the library is closed, so that the next VAPI_Init starts with the smaller table.
  g_rig_max_devices = 1;
  ASSERT_EQ(VAPI_Init(), 0);
  ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
  EXPECT_EQ(VAPI_OpenDevice(1, nullptr), VAPI_ERR_NOMEM);  // the table is full
  ASSERT_EQ(VAPI_CloseDevice(0, 0), 0);
  // Closing device 0 freed the only slot. Had the failed attempt left device 1 open in the
  // transport, this second open could not succeed.
  EXPECT_EQ(VAPI_OpenDevice(1, nullptr), 0);
  ASSERT_NE(DMGR_GetDevice(1), nullptr);
  EXPECT_EQ(DMGR_GetDevice(1)->eState, kDevNotBooted);  // a device of type 1 needs a boot
}

TEST_F(VapiApi, QueryReplyIsCopiedOutWhenItFitsTheRoom) {
  Msg query = host_msg(0xFFFF, {supv(0x0022, {}, 1)});
  // The 0xEE fill makes bytes the library did not write recognisable.
  std::vector<uint8_t> out(64, 0xEE);
  // The length works both ways: the room on the way in, the size of the reply on the way out.
  uint32_t len = static_cast<uint32_t>(out.size());
  ASSERT_EQ(VAPI_PassThru(0, 1, &query.m, nullptr, out.data(), &len), 0);
  const std::string text = kDspEmuVersion;
  // An 8-byte header, then the text filled up to whole 16-bit words, the sum passed through
  // msp_round4. A text of 5 characters takes (5 + 1) / 2 * 2 = 6 bytes, so 14 goes into the
  // rounding.
  ASSERT_EQ(len, msp_round4(8 + static_cast<uint32_t>((text.size() + 1) / 2 * 2)));
  EXPECT_EQ(out[2], 4);  // a query reply
  EXPECT_EQ(out[3], 6);
  EXPECT_EQ(fcode_of(out), 0x0022);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&out[8]), text.size()), text);
  // The caller's message is the caller's: the library sent a copy.
  EXPECT_EQ(query.m.uiByteLen, 12u);
  EXPECT_EQ(query.p[1], 0);
  // Room for less than the reply: the call succeeds, nothing is copied, the length stays.
  std::vector<uint8_t> small(8, 0xEE);
  uint32_t room = 8;
  ASSERT_EQ(VAPI_PassThru(0, 1, &query.m, nullptr, small.data(), &room), 0);
  EXPECT_EQ(room, 8u);
  EXPECT_EQ(small, std::vector<uint8_t>(8, 0xEE));
  // No buffer but a length: the length alone.
  room = 64;
  ASSERT_EQ(VAPI_PassThru(0, 1, &query.m, nullptr, nullptr, &room), 0);
  EXPECT_EQ(room, len);
}

TEST_F(VapiApi, PassThruRefusesWhatItCannotAddress) {
  Msg m = host_msg(0xFFFF, {supv(0x0022, {}, 1)});
  // Copies the message descriptor only, so clearing its pointer leaves m with its payload for the
  // other cases.
  GtlMsg no_payload = m.m;
  no_payload.pucPayload = nullptr;
  // The level decides how the id is read: 0 as a connection, 1 as a device, 2 as a conference. In
  // the connection trace, 0x601 is bytes 2 and 3 of the command (1 and 6, low byte first) and 0x22
  // is its function code.
  const struct {
    uint32_t id;
    uint8_t level;
    GtlMsg* msg;
    VapiStatus rc;
    const char* trace;
  } cases[] = {
      {0, 1, nullptr, VAPI_ERR_NULL_POINTER_PASSED, "VAPI_PassThru: Invalid pstMsg\r\n"},
      {0, 1, &no_payload, VAPI_ERR_NULL_POINTER_PASSED, "VAPI_PassThru: Invalid pstMsg\r\n"},
      {4, 1, &m.m, VAPI_ERR_INVALID_DEVID, "Invalid device id 4\r\n"},
      {77, 0, &m.m, VAPI_ERR_INVALID_CONNID, "PT Invalid Conn id 77, 0x601, 0x22\r\n"},
      {9, 2, &m.m, VAPI_ERR_INVALID_CONFID, "Invalid Conf id 9\r\n"},
      {0, 3, &m.m, VAPI_ERR_INVALID_PARAM, "VAPI_PassThru: Invalid Cmd Level 3\r\n"},
  };
  for (const auto& c : cases) {
    VapiStatus rc = 0;
    std::string out = captured([&] { rc = VAPI_PassThru(c.id, c.level, c.msg, nullptr, nullptr, nullptr); });
    EXPECT_EQ(rc, c.rc) << c.trace;
    EXPECT_TRUE(has(out, c.trace)) << out;
  }
  // The refusals happen before anything is sent.
  EXPECT_TRUE(dsp_emu_log().empty());
}

TEST_F(VapiApi, ByteLengthOutsideItsRangeWarnsAndStillGoes) {
  for (uint32_t len : {6u, 256u}) {
    // The short message is built raw, as it is smaller than one command header. The long one has
    // 122 words, 244 bytes, plus the 8-byte header for 252, and 4 trailing bytes bring it to 256.
    Msg m = len < 8 ? raw_msg(0xFFFF, {6, 0, 1, 6, 0x22, 0x00})
                    : host_msg(0xFFFF, {{252, 0, 1, 6, 0x0022, std::vector<uint16_t>(122, 0)}}, 4);
    ASSERT_EQ(m.m.uiByteLen, len);
    size_t before = dsp_emu_log().size();
    VapiStatus rc = -1;
    std::string out = captured([&] { rc = pass(0, 1, m); });
    EXPECT_TRUE(has(out, "VAPI_PassThru: Warning fifo lenght out of range (" + std::to_string(len) + ")"))
        << out;
    EXPECT_EQ(rc, 0) << len;
    EXPECT_EQ(dsp_emu_log().size(), before + 1) << len;
  }
}

// The device record follows what the DSP accepted on the supervisor channel.
TEST_F(VapiApi, AcceptedDeviceCommandsSetTheDeviceFlags) {
  Msg ip = host_msg(0xFFFF, {supv(0x0303, {0x0A0A, 0xF60A})});  // 10.10.10.246 as the bytes stand
  ASSERT_EQ(pass(0, 1, ip), 0);
  EXPECT_EQ(device()->ucIpAddrMode, 2);
  const uint8_t want[4] = {0x0A, 0x0A, 0x0A, 0xF6};
  // Compared byte by byte, so the check does not depend on the host's byte order. The words 0x0A0A
  // and 0xF60A, low byte first, give 0A 0A 0A F6.
  EXPECT_EQ(std::memcmp(&device()->uiDevIpAddr, want, 4), 0);
  Msg list = host_msg(0xFFFF, {supv(0x010F, {0x0101, 0x0101})});
  ASSERT_EQ(pass(0, 1, list), 0);
  EXPECT_EQ(device()->ucIpAddrMode, 1);
  EXPECT_EQ(std::memcmp(&device()->uiDevIpAddr, want, 4), 0);  // the copy stays
  dsp_emu_set_status(0x0302, 2);
  Msg service = host_msg(0xFFFF, {supv(0x0302, {0x0101})});
  // The emulator answers with status 2 and the call returns it negated.
  EXPECT_EQ(pass(0, 1, service), -2);
  EXPECT_EQ(device()->ucIpServiceMode, 0);  // refused: unchanged
  dsp_emu_set_status(0x0302, 0);
  ASSERT_EQ(pass(0, 1, service), 0);
  EXPECT_EQ(device()->ucIpServiceMode, 1);
  Msg alt = host_msg(0xFFFF, {supv(0x0500, {1})});
  ASSERT_EQ(pass(0, 1, alt), 0);
  EXPECT_EQ(device()->ucIpServiceMode, 2);
  // Words go low byte first: after the leading 1, 0x1A00 0x1C1B 0x1E1D is 00 1A 1B 1C 1D 1E, the
  // next three words are 02 00 00 00 00 01, and the last is 08 00.
  Msg mac = host_msg(0xFFFF, {supv(0x0100, {1, 0x1A00, 0x1C1B, 0x1E1D, 0x0002, 0, 0x0100, 0x0008})});
  ASSERT_EQ(pass(0, 1, mac), 0);
  EXPECT_EQ(device()->ucMacHdrSet, 1);
  Msg c13 = host_msg(0xFFFF, {supv(0x0013, {4, 0})});
  ASSERT_EQ(pass(0, 1, c13), 0);
  EXPECT_EQ(device()->ucCmd0013State, 1);
  // The same commands on a connection change no device flag.
  device()->ucCmd0013State = 0;
  // The flag was cleared by hand just above, so a library that ignored the channel would set it
  // again and be noticed.
  ASSERT_NE(connection(40, 3), nullptr);
  Msg on_conn = host_msg(0, {{12, 0, 0, 6, 0x0013, {4, 0}}});
  ASSERT_EQ(pass(40, 0, on_conn), 0);
  EXPECT_EQ(device()->ucCmd0013State, 0);
}

TEST_F(VapiApi, ConferenceLevelTakesOnlyItsOptionsCommand) {
  // The conference record is made directly in the device manager, with no command to the DSP, so
  // the log is still empty when the first refusal is checked.
  VcoreConference* conf = DMGR_AddConf(device(), 3, 900);
  ASSERT_NE(conf, nullptr);
  conf->pstDev = device();
  conf->usMspConfId = 3;
  Msg other = host_msg(7, {config(0x9310, {1})});
  EXPECT_EQ(pass(900, 2, other), VAPI_ERR_UNSUPP_FEATURE);
  EXPECT_EQ(other.m.usMspChnl, kMspSupervisorChannel);  // written into the caller's message
  EXPECT_TRUE(dsp_emu_log().empty());
  // Length 32 is the 8-byte header plus 12 words of 2 bytes. The recognisable filler shows which
  // word the library overwrites.
  Msg options = host_msg(7, {{32, 0, 0, 6, 0x9316, std::vector<uint16_t>(12, 0x5555)}});
  ASSERT_EQ(pass(900, 2, options), 0);
  auto log = dsp_emu_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].channel, kMspSupervisorChannel);
  EXPECT_EQ(log[0].words[1], 3);  // the conference's DSP number
  EXPECT_EQ(log[0].words[2], 0x5555);
  Msg short_options = host_msg(7, {{8, 0, 0, 6, 0x9316, {}}}, 0);
  EXPECT_EQ(pass(900, 2, short_options), VAPI_ERR_INVALID_PARAM);  // nowhere to put the number
  DMGR_RemoveConf(device(), 3);
}

// Callers' messages allocated to their byte length exactly: the library never reads
// or copies past them, whatever their lengths say.
TEST_F(VapiApi, PassThruStaysInsideTheCallersMessage) {
  Msg three = host_msg(0, {config(0x8001, {1, 2, 3}), config(0x8006, {7}), config(0x8092, {0})});
  // The commands contradict their own length bytes in different ways. In the one cut short, the
  // first command fills 12 bytes and the second claims 10 with only 5 left.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"one query, no trailing bytes", {8, 0, 1, 6, 0x22, 0x00, 0, 0}},
      {"three commands", std::vector<uint8_t>(three.p.get(), three.p.get() + three.m.uiByteLen)},
      {"length byte beyond the message", {200, 0, 0, 2, 0x01, 0x80, 0, 0, 1, 0}},
      {"length byte 0", {0, 0, 0, 2, 0x01, 0x80, 0, 0}},
      {"odd length", {9, 0, 0, 2, 0x01, 0x80, 0, 0, 1}},
      {"second command cut short", {12, 0, 0, 2, 0x01, 0x80, 0, 0, 1, 0, 2, 0, 10, 0, 0, 2, 0x06}},
      {"header only", {8, 0, 0, 2}},
      {"two bytes", {8, 0}},
      {"nothing", {}},
  };
  ASSERT_NE(connection(41, 5), nullptr);
  for (const auto& c : cases) {
    Msg m = raw_msg(0, c.bytes);
    // The status is deliberately not checked, since some cases are malformed; what counts is that
    // the caller's bytes come back unchanged.
    pass(41, 0, m);
    EXPECT_EQ(std::vector<uint8_t>(m.p.get(), m.p.get() + m.m.uiByteLen), c.bytes) << c.name;
  }
  Msg after = host_msg(0, {config(0x8006, {7})});
  EXPECT_EQ(pass(41, 0, after), 0);  // the channel goes on
}

TEST_F(VapiApi, RegisteredCallbacksAreFoundByLevel) {
  ASSERT_NE(connection(50, 6), nullptr);
  // It captures nothing, so it converts to a plain function pointer and can be compared with the
  // stored one.
  auto cb = [](uint32_t, void*) {};
  EXPECT_EQ(VAPI_RegisterEventCallback(50, 0, cb), 0);
  EXPECT_EQ(DMGR_GetConnection(50)->pfnEventCallback, cb);
  EXPECT_EQ(VAPI_RegisterEventCallback(51, 0, cb), VAPI_ERR_INVALID_CONNID);
  EXPECT_EQ(VAPI_RegisterEventCallback(0, 1, cb), 0);
  EXPECT_EQ(device()->pfnEventCallback, cb);
  // A device-level registration is stored in two places, the device record and its supervisor
  // channel.
  EXPECT_EQ(supervisor()->pfnEventCallback, cb);
  EXPECT_EQ(VAPI_RegisterEventCallback(3, 1, cb), VAPI_ERR_INVALID_DEVID);
  EXPECT_EQ(VAPI_RegisterEventCallback(0, 9, cb), 0);  // nothing stored
  // Null is accepted and clears the callback, which is how a caller unregisters.
  EXPECT_EQ(VAPI_RegisterEventCallback(50, 0, nullptr), 0);
  EXPECT_EQ(DMGR_GetConnection(50)->pfnEventCallback, nullptr);
}

}  // namespace
