// Connections against the emulated DSP: creation with the device's one-time commands
// and the configuration message, what a refusal or a time-out during creation leaves
// behind (nothing), destruction, enabling and disabling.
#include "tests/vapi/vapi_conn_rig.h"

namespace {

const std::vector<uint16_t> kVoipConfig = {0x8001, 0x8000, 0x8006, 0x8090, 0x8005, 0x805B, 0x8002, 0x8092};

class VapiConn : public VapiConnRig {};

TEST_F(VapiConn, FirstCreationSendsTheDeviceSetUpOnceThenChannelAndConfiguration) {
  ASSERT_EQ(create(3, 3), 0);
  auto log = dsp_emu_log();
  ASSERT_EQ(log.size(), 3u + kVoipConfig.size());
  const uint16_t supv_codes[] = {0x010A, 0x0013, 0x0010};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].fcode, supv_codes[i]);
    EXPECT_EQ(log[i].channel, kMspSupervisorChannel);
    EXPECT_EQ(log[i].position, 0u);
  }
  EXPECT_EQ(log[0].words[1], 1);  // 0x010A with 1
  EXPECT_EQ(log[1].words[1], 4);  // 0x0013 with 4, 0
  EXPECT_EQ(log[2].words[1], kConnTypeVoip);
  EXPECT_EQ(log[2].words[2], 3);  // the timeslot
  // One message of eight commands on the DSP's new channel, each in its place.
  for (size_t i = 0; i < kVoipConfig.size(); ++i) {
    const DspLogEntry& e = log[3 + i];
    EXPECT_EQ(e.fcode, kVoipConfig[i]) << i;
    EXPECT_EQ(e.message, log[3].message);
    EXPECT_EQ(e.position, i);
    EXPECT_EQ(e.channel, kDspEmuFirstChannel);
  }
  EXPECT_EQ(conn(3)->usMspChnl, kDspEmuFirstChannel);
  EXPECT_EQ(block(3)->stVopena.uVoiceOperation, 1u);
  EXPECT_EQ(device()->ucCmd010ADone, 1);
  EXPECT_EQ(device()->ucCmd0013State, 1);
  auto channels = emu_channels();
  ASSERT_EQ(channels.size(), 1u);
  const DspChannelState& ch = channels.begin()->second;
  EXPECT_EQ(ch.timeslot, 3);
  EXPECT_EQ(ch.commands, kVoipConfig.size());
  EXPECT_EQ(ch.voice_op, 1);
  EXPECT_EQ(ch.ssrc, 0x12345678u);  // the default block's
  EXPECT_TRUE(ch.disabled);         // until it is enabled
  EXPECT_EQ(ch.packet_interval, 20);

  // Later creations: the channel and its configuration only.
  size_t before = log_size();
  ASSERT_EQ(create(4, 4), 0);
  std::vector<uint16_t> want = {0x0010};
  want.insert(want.end(), kVoipConfig.begin(), kVoipConfig.end());
  EXPECT_EQ(fcodes_from(before), want);
  EXPECT_EQ(conn(4)->usMspChnl, kDspEmuFirstChannel + 1);
  EXPECT_EQ(VAPI_CreateConnection(0, 4, kConnTypeVoip, 5, 1, nullptr, nullptr), VAPI_ERR_INVALID_CONNID);
}

TEST_F(VapiConn, FaxAndOtherTypesGetTheirOwnConfiguration) {
  ASSERT_EQ(create(1, 1, kConnTypeFoip), 0);
  auto fax = logged_fc(0x8003);
  ASSERT_EQ(fax.size(), 1u);
  EXPECT_EQ(fax[0].words[1], 0x0301);  // the fax defaults
  auto level = logged_fc(0x8026);
  ASSERT_EQ(level.size(), 1u);
  EXPECT_EQ(level[0].message, fax[0].message);
  EXPECT_EQ(level[0].words[1], 10);
  EXPECT_TRUE(logged_fc(0x8000).empty());  // a fax connection's voice stays off
  size_t before = log_size();
  ASSERT_EQ(create(2, 2, 3), 0);  // a type with no configuration
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x0010});
  ASSERT_NE(VCORE_FindConnection(2), nullptr);
  EXPECT_EQ(VAPI_CreateConnection(0, 5, kConnTypeVoip, 5, 2, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
  EXPECT_EQ(VAPI_CreateConnection(7, 5, kConnTypeVoip, 5, 1, nullptr, nullptr), VAPI_ERR_INVALID_DEVID);
}

// The DSP refuses one command of a creation: the creation completes with that status,
// and whatever the DSP had made for it is destroyed again, so the id can be used at
// once. A refused 0x0013 is only noted.
TEST_F(VapiConn, RefusedCommandCompletesTheCreationAndLeavesNothingBehind) {
  const struct {
    uint16_t fcode;
    uint16_t status;
    VapiStatus result;
    bool destroyed;  // the DSP had made a channel, which goes again
  } cases[] = {
      {0x0010, 5, -5, false},
      {0x8002, 0x0010, -16, true},  // the seventh command of the configuration
      {0x8000, 3, -3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fcode);
    dsp_emu_set_status(c.fcode, c.status);
    size_t destroys = logged_fc(0x0011).size();
    EXPECT_EQ(create(6, 6), c.result);
    EXPECT_EQ(logged_fc(0x0011).size(), destroys + (c.destroyed ? 1 : 0));
    EXPECT_EQ(DMGR_GetConnection(6), nullptr);
    EXPECT_TRUE(emu_channels().empty());
    dsp_emu_set_status(c.fcode, 0);
    ASSERT_EQ(create(6, 6), 0);  // the same id again
    ASSERT_EQ(VAPI_DestroyConnection(6, nullptr), 0);
  }
}

// The device's one-time commands refused: noted, and the creation goes on; neither is
// sent again.
TEST_F(VapiConn, RefusedDeviceSetUpIsNotedAndTheCreationGoesOn) {
  dsp_emu_set_status(0x010A, 1);
  dsp_emu_set_status(0x0013, 3);
  ASSERT_EQ(create(8, 8), 0);
  EXPECT_EQ(device()->ucCmd010ADone, 1);
  EXPECT_EQ(device()->ucCmd0013State, 2);
  size_t before = log_size();
  ASSERT_EQ(create(9, 9), 0);
  EXPECT_EQ(fcodes_from(before).front(), 0x0010);
  EXPECT_EQ(logged_fc(0x0013).size(), 1u);
  EXPECT_EQ(emu_channels().size(), 2u);
}

// The DSP's channel numbers are its own: a number the host still holds cannot become
// a connection; the DSP's channel goes again.
TEST_F(VapiConn, ChannelTheHostCannotMakeIsDestroyedOnTheDsp) {
  ASSERT_NE(connection(90, kDspEmuFirstChannel), nullptr);  // the number the DSP gives first
  EXPECT_EQ(create(7, 7), -1);
  auto destroys = logged_fc(0x0011);
  ASSERT_EQ(destroys.size(), 1u);
  EXPECT_EQ(destroys[0].words[1], kDspEmuFirstChannel);
  EXPECT_TRUE(emu_channels().empty());
  EXPECT_EQ(DMGR_GetConnection(7), nullptr);
}

TEST_F(VapiConn, DestructionTurnsVoiceOffThenEndsTheChannel) {
  ASSERT_EQ(create(2, 2), 0);
  uint16_t msp = conn(2)->usMspChnl;
  size_t before = log_size();
  ASSERT_EQ(VAPI_DestroyConnection(2, nullptr), 0);
  auto log = dsp_emu_log();
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(log[before].fcode, 0x8000);
  EXPECT_EQ(log[before].channel, msp);
  EXPECT_EQ(log[before].words[1], 0);  // voice off
  EXPECT_EQ(log[before + 1].fcode, 0x0011);
  EXPECT_EQ(log[before + 1].channel, kMspSupervisorChannel);
  EXPECT_EQ(log[before + 1].words[1], msp);
  EXPECT_EQ(DMGR_GetConnection(2), nullptr);
  EXPECT_EQ(DMGR_GetChnl(0, msp), nullptr);
  EXPECT_TRUE(emu_channels().empty());
  EXPECT_EQ(VAPI_DestroyConnection(2, nullptr), VAPI_ERR_INVALID_CONNID);
  EXPECT_EQ(VAPI_EnableConnection(2, nullptr), VAPI_ERR_INVALID_CONNID);
  // A fax connection never enabled has its voice off: 0x0011 alone.
  ASSERT_EQ(create(3, 3, kConnTypeFoip), 0);
  before = log_size();
  ASSERT_EQ(VAPI_DestroyConnection(3, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x0011});
}

TEST_F(VapiConn, RefusedDestructionLeavesTheConnectionUsableAndDestroyable) {
  device_setup();
  ASSERT_EQ(create(4, 4), 0);
  dsp_emu_set_status(0x0011, 1);
  EXPECT_EQ(VAPI_DestroyConnection(4, nullptr), -1);
  ASSERT_NE(VCORE_FindConnection(4), nullptr);
  EXPECT_EQ(conn(4)->ucState, 0);
  VapiConnIpParams p = ip_params(4);
  EXPECT_EQ(VAPI_SetConnIpParams(4, &p, nullptr), 0);
  EXPECT_EQ(VAPI_EnableConnection(4, nullptr), 0);
  dsp_emu_set_status(0x0011, 0);
  EXPECT_EQ(VAPI_DestroyConnection(4, nullptr), 0);
  EXPECT_EQ(DMGR_GetConnection(4), nullptr);
  EXPECT_TRUE(emu_channels().empty());
}

// While a destruction runs, the connection takes no other request, another
// destruction neither.
TEST_F(VapiConn, ConnectionBeingDestroyedRefusesEverything) {
  ASSERT_EQ(create(6, 6), 0);
  dsp_emu_set_held(0x0011, true);
  auto first = std::async(std::launch::async, [] { return VAPI_DestroyConnection(6, nullptr); });
  ASSERT_TRUE(eventually([] { return !logged_fc(0x0011).empty(); }));
  EXPECT_EQ(VAPI_DestroyConnection(6, nullptr), VAPI_ERR_CONN_DESTROYING);
  EXPECT_EQ(VAPI_SetRtpSsrcHeader(6, 1, nullptr), VAPI_ERR_CONN_DESTROYING);
  EXPECT_EQ(dsp_emu_release_held(), 1u);
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(logged_fc(0x0011).size(), 1u);
}

// A device closed while a destruction waits for the DSP's 0x0011: the caller gets the
// close's status, not a success the DSP never gave, and nothing of the request stays.
TEST_F(VapiConn, DeviceClosedUnderADestructionFailsIt) {
  ASSERT_EQ(create(6, 6), 0);
  dsp_emu_set_held(0x0011, true);
  auto destroying = std::async(std::launch::async, [] { return VAPI_DestroyConnection(6, nullptr); });
  ASSERT_TRUE(eventually([] { return !logged_fc(0x0011).empty(); }));
  ASSERT_EQ(VAPI_CloseDevice(0, 0), 0);
  EXPECT_EQ(destroying.get(), VAPI_ERR_DEVICE_NOT_UP);
}

// Callback mode: the caller's callback reports the destruction once the copy on the
// supervisor channel is done.
TEST_F(VapiConn, DestructionInCallbackModeCallsBackOnce) {
  ASSERT_EQ(create(5, 5), 0);
  static std::atomic<int> calls{0};
  static std::atomic<int32_t> result{1};
  static std::atomic<uint32_t> id{0};
  SRequest r{42, [](uint32_t conn_id, uint8_t, int32_t status, void*, uint32_t, uint32_t req_id) {
               id = conn_id;
               result = status;
               if (req_id == 42) calls++;
             }};
  EXPECT_EQ(VAPI_DestroyConnection(5, &r), VAPI_ERR_PENDING);
  ASSERT_TRUE(eventually([] { return calls.load() == 1; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(id.load(), 5u);
  ASSERT_TRUE(eventually([] { return emu_channels().empty(); }));
  EXPECT_EQ(VCORE_FindConnection(5), nullptr);
  EXPECT_EQ(create(5, 5), 0);
}

TEST_F(VapiConn, EnablingNeedsTheIpHeaderOrTheAlternativeMode) {
  ASSERT_EQ(create(1, 1), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(VAPI_EnableConnection(1, nullptr), VAPI_ERR_IPHDR_NOT_SET);  // no IP service yet
  device_setup();
  EXPECT_EQ(VAPI_EnableConnection(1, nullptr), VAPI_ERR_IPHDR_NOT_SET);  // no IP header yet
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("VCORE_ChngConnState: IP or ALT Mode not defined\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("VCORE_ChngConnState: IP Header is not set for RTP packets\r\n"), std::string::npos) << out;
  EXPECT_TRUE(logged_fc(0x8001).size() == 1);  // nothing but the creation's
  // Disabling checks nothing.
  size_t before = log_size();
  EXPECT_EQ(VAPI_DisableConnection(1, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x8001});
  VapiConnIpParams p = ip_params(1);
  ASSERT_EQ(VAPI_SetConnIpParams(1, &p, nullptr), 0);
  before = log_size();
  ASSERT_EQ(VAPI_EnableConnection(1, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x8001});  // voice is on since the creation
  EXPECT_TRUE(emu_channels().begin()->second.enabled());
  ASSERT_EQ(VAPI_DisableConnection(1, nullptr), 0);
  EXPECT_FALSE(emu_channels().begin()->second.enabled());
  EXPECT_EQ(emu_channels().begin()->second.voice_op, 1);  // disabling never turns voice off
  // In the alternative mode no header is needed.
  ASSERT_EQ(create(2, 2), 0);
  device()->ucIpServiceMode = 2;
  EXPECT_EQ(VAPI_EnableConnection(2, nullptr), 0);
}

TEST_F(VapiConn, FaxConnectionTurnsVoiceOnAtItsFirstEnabling) {
  device_setup();
  ASSERT_EQ(create(3, 3, kConnTypeFoip), 0);
  VapiConnIpParams p = ip_params(3);
  ASSERT_EQ(VAPI_SetConnIpParams(3, &p, nullptr), 0);
  size_t before = log_size();
  ASSERT_EQ(VAPI_EnableConnection(3, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), (std::vector<uint16_t>{0x8001, 0x8000}));
  EXPECT_EQ(logged_fc(0x8000).back().words[1], 2);
  before = log_size();
  ASSERT_EQ(VAPI_EnableConnection(3, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x8001});
}

class VapiConnTimeout : public VapiConnRig {
 protected:
  uint32_t timeout_seconds() const override { return 2; }
};

// One DSP time-out during a creation does not leave the connection id taken: the
// creation fails, the DSP's channel is destroyed, and the id works at once.
TEST_F(VapiConnTimeout, CreationWhoseConfigurationTimesOutCanBeMadeAgain) {
  dsp_emu_set_held(0x8001, true);
  EXPECT_EQ(create(0, 0), VAPI_ERR_TIMEOUT);
  EXPECT_EQ(DMGR_GetConnection(0), nullptr);
  EXPECT_EQ(logged_fc(0x0011).size(), 1u);
  EXPECT_TRUE(emu_channels().empty());
  dsp_emu_set_held(0x8001, false);
  EXPECT_EQ(dsp_emu_release_held(), 1u);  // the late reply finds no channel
  ASSERT_EQ(create(0, 0), 0);
  EXPECT_EQ(emu_channels().size(), 1u);
  EXPECT_EQ(VAPI_DestroyConnection(0, nullptr), 0);
  // No reply to the channel's creation: no channel on the host either.
  dsp_emu_set_silent(0x0010, true);
  EXPECT_EQ(create(1, 1), VAPI_ERR_TIMEOUT);
  EXPECT_EQ(DMGR_GetConnection(1), nullptr);
  dsp_emu_set_silent(0x0010, false);
  EXPECT_EQ(create(1, 1), 0);
}

// A connection being created is not found by the other operations.
TEST_F(VapiConnTimeout, ConnectionUnderCreationIsNotSeenYet) {
  dsp_emu_set_held(0x8001, true);
  auto creating = std::async(std::launch::async, [] { return create(9, 9); });
  ASSERT_TRUE(eventually([] { return !logged_fc(0x8001).empty(); }));
  EXPECT_EQ(VAPI_EnableConnection(9, nullptr), VAPI_ERR_INVALID_CONNID);
  EXPECT_EQ(VAPI_DestroyConnection(9, nullptr), VAPI_ERR_INVALID_CONNID);
  EXPECT_EQ(VAPI_CreateConnection(0, 9, kConnTypeVoip, 9, 1, nullptr, nullptr), VAPI_ERR_INVALID_CONNID);
  EXPECT_EQ(dsp_emu_release_held(), 1u);
  EXPECT_EQ(creating.get(), 0);
  EXPECT_NE(VCORE_FindConnection(9), nullptr);
}

// The emulated DSP refuses what a DSP of eight voice channels and 32 timeslots cannot
// do, as its status 2, and keeps its table as it was.
TEST_F(VapiConn, EmulatedDspRefusesWhatItCannotDo) {
  ASSERT_EQ(create(1, 1), 0);
  const struct {
    const char* what;
    uint32_t id;
    uint8_t level;
    Cmd cmd;
  } cases[] = {
      {"destroy a channel it does not have", 0, 1, supv(0x0011, {200, 0})},
      {"a channel on timeslot 40", 0, 1, supv(0x0010, {2, 40})},
      {"packet interval 2", 1, 0, config(0x8001, {0x0279, 0x7C00, 4})},
      {"voice operation 11", 1, 0, config(0x8000, {11})},
  };
  for (const auto& c : cases) {
    Msg m = host_msg(c.level == 1 ? 0xFFFF : 0, {c.cmd});
    EXPECT_EQ(pass(c.id, c.level, m), -static_cast<VapiStatus>(kDspStatusBadParams)) << c.what;
  }
  auto channels = emu_channels();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels.begin()->second.packet_interval, 20);
  EXPECT_EQ(channels.begin()->second.voice_op, 1);
}

}  // namespace
