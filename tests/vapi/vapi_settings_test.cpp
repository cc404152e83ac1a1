// A connection's and the device's settings against the emulated DSP: what reaches the
// DSP's channel table, the commands each change sends (voice stopped around changes
// under a running voice operation), the device's TDM buses, Ethernet header and
// address, and the operations' argument checks.
#include <functional>

#include "tests/vapi/vapi_conn_rig.h"

namespace {

// Runs settings calls through the library into the emulated DSP and compares up to three views of
// the result: the emulator's channel or device state, the function codes it logged, and the
// library's own records. Tests that count commands take log_size() before the call and hand it to
// fcodes_from() afterwards, so set-up traffic stays out of the comparison. With a null request the
// call returns its final result; a status n set with dsp_emu_set_status comes back as -n. The last
// test uses plain TEST, because it needs a library that has not been started.
class VapiSettings : public VapiConnRig {};

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }
// Copies n bytes starting at `at` without a bounds check, so at + n must not exceed v.size(); a
// test that slices a reply of uncertain length should assert the size first.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return std::vector<uint8_t>(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
}

TEST_F(VapiSettings, ApplicationSetUpReachesTheDspChannel) {
  device_setup();
  ASSERT_EQ(create(2, 2), 0);
  // The SSRC argument is a base: 0x5500AA00 reaches the DSP as 0x5500AA02 for connection 2.
  ASSERT_EQ(set_up(2, 2, 8, 0x5500AA00), 0);
  ASSERT_EQ(VAPI_EnableConnection(2, nullptr), 0);
  auto channels = emu_channels();
  ASSERT_EQ(channels.size(), 1u);
  // A reference into the local copy `channels`, which must outlive every use of ch below.
  const DspChannelState& ch = channels.begin()->second;
  EXPECT_TRUE(ch.enabled());
  EXPECT_EQ(ch.payload_type, 8);
  EXPECT_EQ(ch.ssrc, 0x5500AA02u);
  EXPECT_EQ(ch.packet_interval, 20);
  EXPECT_EQ(ch.coder_payload.at(5), 8);  // codec 8 is the DSP's coder 5
  // The IP/UDP header as sent (from byte 8): addresses and ports in network order.
  ASSERT_EQ(ch.ip_header.size(), 30u);
  // The 30 bytes are 2 leading bytes, a 20-byte IPv4 header and an 8-byte UDP header. IPv4 offsets
  // therefore shift by 2: the source address at 12 is found at 14, the destination at 18, and the
  // ports start at 22.
  EXPECT_EQ(slice(ch.ip_header, 2, 2), bytes({0x45, 0x00}));        // version, length; DSCP 0 without the link
  EXPECT_EQ(slice(ch.ip_header, 14, 4), bytes({10, 10, 10, 246}));  // source
  EXPECT_EQ(slice(ch.ip_header, 18, 4), bytes({16, 0, 0, 1}));      // destination
  // High byte first: 0x1F4A is 31 * 256 + 74 = 8010 and 0xC358 is 195 * 256 + 88 = 50008.
  EXPECT_EQ(slice(ch.ip_header, 22, 4), bytes({0x1F, 0x4A, 0xC3, 0x58}));  // 8010, 50008
  // Destination MAC first, then source, as on the wire. The last four source bytes, 0A 0A 0A F6,
  // are the same as the IP source 10.10.10.246.
  EXPECT_EQ(slice(ch.eth_header, 0, 12), bytes({0, 0, 0, 0, 0, 1, 0x02, 0x00, 0x0A, 0x0A, 0x0A, 0xF6}));
  EXPECT_EQ(block(2)->ucCodecIndex, 8);
  EXPECT_EQ(block(2)->stVopena.uRtpHeaderPT, 8u);
  EXPECT_EQ(conn(2)->ucIpHdrSet, 1);
}

// Each change sends the commands it needs; a running, enabled connection has its voice
// stopped around the codec, packet interval and Ethernet header changes.
TEST_F(VapiSettings, ChangesSendTheirCommandsAroundARunningVoice) {
  device_setup();
  // Captured by reference in the Ethernet cases, so it has to live until the loop below has run
  // them.
  const uint8_t peer[6] = {0, 0, 0, 0, 0, 7};
  // `sent` is the exact ordered list of function codes. 0x8000 (VOPENA) on both sides of another
  // code is the voice being stopped and started again; the codec case has nothing in between,
  // because the second VOPENA itself carries the new codec.
  const struct {
    const char* what;
    bool enabled;
    std::function<VapiStatus(uint32_t)> change;
    std::vector<uint16_t> sent;
  } cases[] = {
      {"codec, voice on since creation", false, [](uint32_t c) { return VAPI_SetCodecType(c, 4, nullptr); },
       {0x8000, 0x8000}},
      {"interval of a disabled connection", false,
       [](uint32_t c) { return VAPI_SetPacketInterval(c, 30, nullptr); }, {0x8001}},
      {"interval of an enabled one", true, [](uint32_t c) { return VAPI_SetPacketInterval(c, 30, nullptr); },
       {0x8000, 0x8001, 0x8000}},
      {"Ethernet header of a disabled connection", false,
       [&peer](uint32_t c) { return VAPI_SetEthMac(c, 0, kBoardMac, peer, nullptr); }, {0x9010}},
      {"Ethernet header of an enabled one", true,
       [&peer](uint32_t c) { return VAPI_SetEthMac(c, 0, kBoardMac, peer, nullptr); }, {0x8000, 0x9010, 0x8000}},
      {"payload type, one direction", false, [](uint32_t c) { return VAPI_SetPayloadType(c, 0, 96, 0, nullptr); },
       {0x802B}},
      {"payload type, the other", false, [](uint32_t c) { return VAPI_SetPayloadType(c, 0, 96, 1, nullptr); },
       {0x802D}},
      {"payload type, both", false, [](uint32_t c) { return VAPI_SetPayloadType(c, 0, 96, 2, nullptr); },
       {0x802B, 0x802D}},
      {"SSRC", true, [](uint32_t c) { return VAPI_SetRtpSsrcHeader(c, 77, nullptr); }, {0x8000}},
      {"IP parameters twice", true,
       [](uint32_t c) {
         // The loop has already set these parameters for an enabled connection, so this is the
         // second time. It must send the header again, once, and without stopping the voice.
         VapiConnIpParams p = ip_params(c);
         return VAPI_SetConnIpParams(c, &p, nullptr);
       },
       {0x9000}},
  };
  // Each case gets a new connection id on the MSP channel of the same number, so no setting made
  // by one case is carried into the next.
  uint32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(create(id, static_cast<uint16_t>(id)), 0);
    if (c.enabled) {
      // Done before the log position is read, so the commands of this preparation are not counted
      // as part of the change.
      VapiConnIpParams p = ip_params(id);
      ASSERT_EQ(VAPI_SetConnIpParams(id, &p, nullptr), 0);
      ASSERT_EQ(VAPI_EnableConnection(id, nullptr), 0);
    }
    size_t before = log_size();
    EXPECT_EQ(c.change(id), 0);
    EXPECT_EQ(fcodes_from(before), c.sent);
    // Where the voice was stopped for the change, this proves it was started again; a disabled
    // connection must not become enabled as a side effect.
    EXPECT_EQ(emu_channels().at(conn(id)->usMspChnl).enabled(), c.enabled);  // as it was
    ASSERT_EQ(VAPI_DestroyConnection(id, nullptr), 0);
    ++id;
  }
}

TEST_F(VapiSettings, CodecAndPayloadTypeRecordsFollowWhatTheDspTook) {
  ASSERT_EQ(create(1, 1), 0);
  // Direction 0 stores the type in the table entry of the codec given, here entry 8, even though
  // that codec is not the one in use yet.
  ASSERT_EQ(VAPI_SetPayloadType(1, 8, 101, 0, nullptr), 0);
  EXPECT_EQ(block(1)->astPayloadTypes[8].ucPayloadType, 101);
  EXPECT_EQ(block(1)->stVopena.uRtpHeaderPT, 0u);  // until the codec changes
  // Selecting codec 8 copies its table entry into the VOPENA parameters, which is how 101 gets to
  // the DSP.
  ASSERT_EQ(VAPI_SetCodecType(1, 8, nullptr), 0);
  EXPECT_EQ(emu_channels().begin()->second.payload_type, 101);
  ASSERT_EQ(VAPI_SetPayloadType(1, 8, 102, 1, nullptr), 0);  // the other direction: no record
  EXPECT_EQ(block(1)->astPayloadTypes[8].ucPayloadType, 101);
  // The DSP refuses the payload type's first command: the second is not sent.
  dsp_emu_set_status(0x802B, 2);
  size_t before = log_size();
  // Direction 2 needs 0x802B and then 0x802D. Status 2 on the first ends the request with -2, and
  // the table entry is written only after success, so it keeps 0.
  EXPECT_EQ(VAPI_SetPayloadType(1, 0, 99, 2, nullptr), -2);
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x802B});
  EXPECT_EQ(block(1)->astPayloadTypes[0].ucPayloadType, 0);
  // A refused VOPENA of a codec change: the old payload type stays.
  dsp_emu_set_status(0x8000, 4);
  // The new codec's payload type and index must be committed only once the DSP accepts them; after
  // the refusal both still describe codec 8 with type 101.
  EXPECT_EQ(VAPI_SetCodecType(1, 0, nullptr), -4);
  EXPECT_EQ(block(1)->stVopena.uRtpHeaderPT, 101u);
  EXPECT_EQ(block(1)->ucCodecIndex, 8);
  // Voice off: the change is only recorded, and goes out with the next VOPENA.
  dsp_emu_set_status(0x8000, 0);
  // Written straight into the library's block to stand for a connection with its voice off; no
  // command is sent for it.
  block(1)->stVopena.uVoiceOperation = 0;
  before = log_size();
  EXPECT_EQ(VAPI_SetCodecType(1, 0, nullptr), 0);
  EXPECT_EQ(log_size(), before);
  // Codec 0's table entry is still 0, since the change to 99 was refused above.
  EXPECT_EQ(block(1)->stVopena.uRtpHeaderPT, 0u);
  // A fax connection has no codec and no SSRC.
  ASSERT_EQ(create(2, 2, kConnTypeFoip), 0);
  EXPECT_EQ(VAPI_SetCodecType(2, 0, nullptr), VAPI_ERR_UNSUPP_FEATURE);
  EXPECT_EQ(VAPI_SetRtpSsrcHeader(2, 1, nullptr), VAPI_ERR_UNSUPP_FEATURE);
  EXPECT_EQ(VAPI_SetPacketInterval(2, 20, nullptr), VAPI_ERR_UNSUPP_FEATURE);
}

TEST_F(VapiSettings, PassedThroughCommandsRefreshTheVoipBlock) {
  ASSERT_EQ(create(1, 1), 0);
  ASSERT_EQ(create(2, 2, kConnTypeFoip), 0);
  // VOPENA, operation 1, payload type 8, SSRC 0x01020304.
  Msg m = host_msg(0, {config(0x8000, {1, 0x0880, 0, 0, 0, 0x0201, 0x0403})});
  // After the operation word the values form an RTP header, low byte first: 0x0880 is 80 08
  // (version 2, payload type 8), three zero words are sequence and timestamp, and 0x0201, 0x0403
  // are the SSRC bytes 01 02 03 04.
  ASSERT_EQ(pass(1, 0, m), 0);
  EXPECT_EQ(block(1)->stVopena.uRtpHeaderPT, 8u);
  EXPECT_EQ(block(1)->stVopena.uSSRC, 0x01020304u);
  EXPECT_EQ(block(1)->stVopena.uVoiceOperation, 1u);
  // The VOPENA comes second, behind 0x8006, so a refresh that looked at the first command alone
  // would leave the voice operation at 1.
  Msg off = host_msg(0, {config(0x8006, {0x9007}), config(0x8000, {0})});
  ASSERT_EQ(pass(1, 0, off), 0);
  EXPECT_EQ(block(1)->stVopena.uVoiceOperation, 0u);  // each command of the message
  Msg fax = host_msg(0, {config(0x8000, {1, 0x0880, 0, 0, 0, 0x0201, 0x0403})});
  ASSERT_EQ(pass(2, 0, fax), 0);
  // A fax connection's cache holds VapiFoipParams, not the VoIP block. The same VOPENA goes
  // through to the DSP but must leave this cache's voice operation at 0.
  EXPECT_EQ(static_cast<VapiFoipParams*>(conn(2)->pvParamCache)->stVopena.uVoiceOperation, 0u);
}

TEST_F(VapiSettings, TdmBusesGoOutOneCommandEach) {
  VapiTdmParams tdm{};
  tdm.usBusCount = 1;
  tdm.ucEntryCount = 1;
  tdm.astEntries[0] = {0, {1, 0, 0, 0, 0, 0, 1, 0}, 0, 32, 0, 1, 0, 0, 0};
  ASSERT_EQ(VAPI_SetTDMParams(0, &tdm, nullptr), 0);
  // Counting from 0 works because nothing has been logged since the fixture started. Two commands
  // come first, 0x0417 and 0x0405, then one 0x0407 for each entry.
  EXPECT_EQ(fcodes_from(0), (std::vector<uint16_t>{0x0417, 0x0405, 0x0407}));
  DspDeviceState dev = dsp_emu_device();
  EXPECT_EQ(dev.tdm_buses, 1);
  EXPECT_EQ(dev.tdm_entries, 1);
  ASSERT_EQ(dev.tdm_bus.size(), 1u);
  EXPECT_EQ(dev.tdm_bus[0], (std::vector<uint16_t>{0x8220, 0x0400, 0, 0}));
  VapiTdmParams four{};
  four.usBusCount = 4;
  four.ucEntryCount = 4;
  for (uint8_t i = 0; i < 4; ++i) four.astEntries[i] = {i, {}, 0, static_cast<uint16_t>(100 + i), 0, 0, 0, 0, 0};
  size_t before = log_size();
  ASSERT_EQ(VAPI_SetTDMParams(0, &four, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), (std::vector<uint16_t>{0x0417, 0x0405, 0x0407, 0x0407, 0x0407, 0x0407}));
  dev = dsp_emu_device();
  ASSERT_EQ(dev.tdm_bus.size(), 4u);
  // The bus index sits above the two lowest bits of the fourth word: index 3 gives 12, and index 0
  // gave the 0 seen in the single-bus case.
  EXPECT_EQ(dev.tdm_bus[3][3], 3 << 2);  // the fourth entry's bus index
  dsp_emu_set_status(0x0405, 2);
  before = log_size();
  EXPECT_EQ(VAPI_SetTDMParams(0, &tdm, nullptr), -2);
  // The sequence stops at the refused command, so no 0x0407 follows.
  EXPECT_EQ(fcodes_from(before), (std::vector<uint16_t>{0x0417, 0x0405}));
  // Three buses with four entries: the counts disagree, and the request is refused before its
  // first command is sent.
  four.usBusCount = 3;
  before = log_size();
  EXPECT_EQ(VAPI_SetTDMParams(0, &four, nullptr), VAPI_ERR_INVALID_PARAM);
  EXPECT_EQ(log_size(), before);
}

TEST_F(VapiSettings, DeviceAddressNeedsTheEthernetHeaderAndSendsTheServiceOnce) {
  VapiDeviceIpAddr rec{};
  rec.ucNumOfSrcIpAddrs = 1;
  rec.auiIpAddrs[0] = ip4(10, 10, 10, 246);
  EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &rec, nullptr), VAPI_ERR_PRECONDITION);
  EXPECT_EQ(log_size(), 0u);
  ASSERT_EQ(VAPI_SetEthMac(0, 1, kBoardMac, kDspSideMac, nullptr), 0);
  EXPECT_EQ(device()->ucMacHdrSet, 1);
  std::vector<uint8_t> eth = dsp_emu_device().eth_header;
  EXPECT_EQ(eth.size(), 14u);  // no 802.1Q tag without the link's VLAN
  // Bytes 12 and 13 are the EtherType, 0x0800 for IPv4; with two 6-byte addresses before them they
  // make up the 14 bytes.
  EXPECT_EQ(slice(eth, 12, 2), bytes({0x08, 0x00}));
  size_t before = log_size();
  ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &rec, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), (std::vector<uint16_t>{0x0302, 0x0303}));  // a device of type 0: no ARP, ICMP
  EXPECT_EQ(device()->ucIpServiceMode, 1);
  EXPECT_EQ(device()->ucIpAddrMode, 2);
  EXPECT_EQ(device()->uiDevIpAddr, ip4(10, 10, 10, 246));
  EXPECT_EQ(dsp_emu_device().ip_addrs, std::vector<uint32_t>{ip4(10, 10, 10, 246)});
  rec.auiIpAddrs[0] = ip4(10, 10, 10, 247);
  before = log_size();
  ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &rec, nullptr), 0);
  // The service command 0x0302 went out with the first address, so a change of address needs
  // 0x0303 alone.
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x0303});
  EXPECT_EQ(device()->uiDevIpAddr, ip4(10, 10, 10, 247));
  // Single and list modes do not mix; addresses of 0 are refused where they count.
  rec.ucMode = 1;
  EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &rec, nullptr), VAPI_ERR_INVALID_PARAM);
  rec.ucMode = 0;
  rec.ucNumOfSrcIpAddrs = 3;
  EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &rec, nullptr), 0);  // {a, 0, 0} in mode 0
  // In mode 0 only the first address counts: the zeros behind it were accepted just now, but a
  // zero in first place is refused.
  rec.auiIpAddrs[0] = 0;
  EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &rec, nullptr), VAPI_ERR_INVALID_PARAM);
}

TEST_F(VapiSettings, DestinationAndSourceGivenApartSendTheHeaderOnce) {
  ASSERT_EQ(create(1, 1), 0);
  EXPECT_EQ(VAPI_SetConnDestIpUdp(1, ip4(16, 0, 0, 1), port_be(50004), nullptr), VAPI_ERR_PRECONDITION);
  device_setup();
  size_t before = log_size();
  // The error does not discard the destination. It is kept, and the source port given next
  // completes the header and sends it.
  EXPECT_EQ(VAPI_SetConnDestIpUdp(1, ip4(16, 0, 0, 1), port_be(50004), nullptr), VAPI_ERR_SRC_UDP_MISSING);
  EXPECT_EQ(log_size(), before);
  EXPECT_EQ(VAPI_SetConnSrcUdp(1, port_be(8006), 0, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x9000});
  EXPECT_EQ(conn(1)->ucIpHdrSet, 1);
  const std::vector<uint8_t> h = emu_channels().begin()->second.ip_header;
  // One slice covers both addresses and both ports: 0x1F46 is 8006 and 0xC354 is 50004.
  EXPECT_EQ(slice(h, 14, 12), bytes({10, 10, 10, 246, 16, 0, 0, 1, 0x1F, 0x46, 0xC3, 0x54}));
  ASSERT_EQ(create(2, 2), 0);
  // A source port of 0 counts as not given, which is why the destination call that follows still
  // reports the source port missing.
  EXPECT_EQ(VAPI_SetConnSrcUdp(2, 0, 0, nullptr), VAPI_ERR_DEST_MISSING);
  EXPECT_EQ(VAPI_SetConnDestIpUdp(2, ip4(16, 0, 0, 1), port_be(50008), nullptr), VAPI_ERR_SRC_UDP_MISSING);
}

// Every operation checks its arguments before anything is queued; those whose handlers
// this library does not have yet complete with the unsupported status after them.
TEST_F(VapiSettings, ArgumentChecksComeFirstAndLaterHandlersAreUnsupported) {
  device_setup();
  ASSERT_EQ(create(1, 1), 0);
  ASSERT_EQ(create(2, 2, kConnTypeFoip), 0);
  ASSERT_EQ(VAPI_SetCodecType(1, 1, nullptr), 0);  // a codec without interval ranges
  uint8_t buf[64] = {};
  uint32_t got = 0;
  uint8_t last = 0;
  // Some rows break two rules at once and so fix the order of the checks: device 4 is reported
  // before the missing TDM record, the id in use before the missing conference 5, and the missing
  // boot image before the device's being up already.
  const struct {
    const char* what;
    std::function<VapiStatus()> call;
    VapiStatus want;
  } cases[] = {
      {"interval 5", [] { return VAPI_SetPacketInterval(1, 5, nullptr); }, 0},
      {"interval 10", [] { return VAPI_SetPacketInterval(1, 10, nullptr); }, 0},
      {"interval 15", [] { return VAPI_SetPacketInterval(1, 15, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"interval 25", [] { return VAPI_SetPacketInterval(1, 25, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"codec 32", [] { return VAPI_SetCodecType(1, 32, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"codec the model lacks", [] { return VAPI_SetCodecType(1, 3, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"payload direction 3", [] { return VAPI_SetPayloadType(1, 0, 0, 3, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"no connection", [] { return VAPI_SetRtpSsrcHeader(77, 1, nullptr); }, VAPI_ERR_INVALID_CONNID},
      {"no IP parameters", [] { return VAPI_SetConnIpParams(1, nullptr, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"Ethernet header of a fax connection", [] { return VAPI_SetEthMac(2, 0, kBoardMac, kBoardMac, nullptr); },
       VAPI_ERR_UNSUPP_FEATURE},
      {"no MAC", [] { return VAPI_SetEthMac(0, 1, nullptr, kBoardMac, nullptr); }, VAPI_ERR_NULL_POINTER_PASSED},
      {"MAC at level 2", [] { return VAPI_SetEthMac(0, 2, kBoardMac, kBoardMac, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"no TDM record", [] { return VAPI_SetTDMParams(0, nullptr, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"TDM of no device", [] { return VAPI_SetTDMParams(4, nullptr, nullptr); }, VAPI_ERR_INVALID_DEVID},
      {"tone 82", [] { return VAPI_StartTone(1, 0, 82, 0, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"tone direction 2", [] { return VAPI_StartTone(1, 2, 0, 0, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"tone country 9", [] { return VAPI_StartTone(1, 0, 0, 9, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"caller ID without text", [] { return VAPI_StartCallerId(1, nullptr, 0, 0, nullptr); },
       VAPI_ERR_INVALID_PARAM},
      {"loopback of a fax connection", [] { return VAPI_Loopback(2, 1, 5, nullptr); }, VAPI_ERR_PRECONDITION},
      {"loopback without the second", [] { return VAPI_Loopback(1, 77, 5, nullptr); }, VAPI_ERR_INVALID_CONNID},
      {"T.38 options without record", [] { return VAPI_ConfigureT38Options(1, nullptr, nullptr); },
       VAPI_ERR_NULL_POINTER_PASSED},
      {"recording without buffer or handler",
       [] { return VAPI_StartRecording(1, 0, 0, 1, 5, nullptr, 0, nullptr, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"recording source 4", [&buf] { return VAPI_StartRecording(1, 0, 0, 4, 5, buf, 64, nullptr, nullptr); },
       VAPI_ERR_INVALID_PARAM},
      {"stop a playing never started", [] { return VAPI_StopPlaying(1); }, VAPI_ERR_NO_PLAYING},
      {"conference without parameters", [] { return VAPI_CreateConference(0, 5, nullptr, 0, nullptr, nullptr); },
       VAPI_ERR_INVALID_PARAM},
      {"destroy no conference", [] { return VAPI_DestroyConference(5, nullptr); }, VAPI_ERR_INVALID_CONNID},
      {"participant of no conference", [] { return VAPI_CreateIpSideParticipant(5, 6, nullptr, nullptr); },
       VAPI_ERR_INVALID_CONFID},
      {"participant id in use", [] { return VAPI_CreateIpSideParticipant(5, 1, nullptr, nullptr); },
       VAPI_ERR_INVALID_CONNID},
      {"hold state 3", [] { return VAPI_PutParticipantOnHold(1, 3, 0, nullptr); }, VAPI_ERR_INVALID_PARAM},
      {"hold of no participant", [] { return VAPI_PutParticipantOnHold(1, 0, 0, nullptr); }, VAPI_ERR_INVALID_CONNID},
      {"mute of no participant", [] { return VAPI_MuteParticipant(1, 1, nullptr); }, VAPI_ERR_INVALID_CONNID},
      {"boot of a booted device", [&buf] { return VAPI_BootDevice(0, buf, 64, nullptr); }, VAPI_ERR_BOOT_MAC_ORDER},
      {"boot without image", [] { return VAPI_BootDevice(0, nullptr, 64, nullptr); }, VAPI_ERR_NULL_POINTER_PASSED},
      {"boot MAC of a booted device", [] { return VAPI_AssignBootMAC(0, nullptr); }, VAPI_ERR_DEVICE_NOT_UP_16},
      {"dump index 3", [&] { return VAPI_GetCoreDump(0, 3, buf, 64, &got, 0, &last); }, VAPI_ERR_DUMP_INDEX},
      {"dump offset", [&] { return VAPI_GetCoreDump(0, 1, buf, 64, &got, 0x2000, &last); }, VAPI_ERR_DUMP_OFFSET},
      {"dump of the board's DSP", [&] { return VAPI_GetCoreDump(0, 1, buf, 64, &got, 0, &last); },
       VAPI_ERR_DUMP_STATE},
  };
  for (const auto& c : cases) {
    size_t before = log_size();
    EXPECT_EQ(c.call(), c.want) << c.what;
    // The rows expecting 0 are real changes that may send commands, so the log is compared for
    // refused calls only.
    if (c.want != 0) {
      EXPECT_EQ(log_size(), before) << c.what;  // nothing reached the DSP
    }
  }
  EXPECT_EQ(device()->eState, kDevUp);  // the dump left the device as it was
  // Callback mode: an unsupported request completes at once, with no callback.
  static std::atomic<int> calls{0};
  // The counter is static, so the lambda can reach it without a capture.
  SRequest r{1, [](uint32_t, uint8_t, int32_t, void*, uint32_t, uint32_t) { calls++; }};
  EXPECT_EQ(VAPI_EchoCancellorReset(2, &r), VAPI_ERR_UNSUPP_FEATURE);  // a fax connection's
  EXPECT_EQ(calls.load(), 0);
  // An accepted request returns pending and reports through the callback later, hence the wait.
  // The count was checked as 0 just before, so the 1 belongs to this request.
  EXPECT_EQ(VAPI_DisableConnection(1, &r), VAPI_ERR_PENDING);
  ASSERT_TRUE(eventually([] { return calls.load() == 1; }));
}

TEST(VapiSettingsFrame, OperationsBeforeInitNameThemselves) {
  // Each line is compared whole, including the CR LF. The name in the trace can differ from the
  // function's: VAPI_SetConnSrcUdp reports itself as VAPI_SetSrcUdp. The null TDM record shows
  // that the initialization check comes before the argument checks.
  const struct {
    const char* line;
    std::function<VapiStatus()> call;
  } cases[] = {
      {"VAPI_CreateConnection: VAPI library not initialized.\r\n",
       [] { return VAPI_CreateConnection(0, 1, 2, 1, 1, nullptr, nullptr); }},
      {"VAPI_DestroyConnection: VAPI library not initialized.\r\n", [] { return VAPI_DestroyConnection(1, nullptr); }},
      {"VAPI_SetSrcUdp: VAPI library not initialized.\r\n", [] { return VAPI_SetConnSrcUdp(1, 1, 0, nullptr); }},
      {"VAPI_SetTDMParams: VAPI library not initialized.\r\n", [] { return VAPI_SetTDMParams(0, nullptr, nullptr); }},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    VapiStatus rc = c.call();
    // Pushes out text still held in the stdio buffer before the capture is read.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(rc, VAPI_ERR_LIB_NOT_INITIALIZED);
  }
}

}  // namespace
