// The reader of passed-through voice commands: what the builders write, the reader
// brings back into a connection's block, field for field; short commands and codes it
// does not read leave the block alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "VAPI/common/vapi/mspcmds/msp_device_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_header.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "platform/ports.h"
#include "tests/vapi/vapi_test_util.h"

namespace {

class Extract : public ::testing::Test {
 protected:
  VcoreChannel ch{};
  VapiVoipParams block{};
  std::vector<uint8_t> payload = std::vector<uint8_t>(kMspMultiCmdPayload, 0);
  GtlMsg msg{};

  void SetUp() override {
    ch.usMspChnl = 3;
    ch.usConnType = kConnTypeVoip;
    ch.pstSendLock = UT_SemInit(1);
    DMGR_InitDefaultVoiceParams(&block);
    msg.pucPayload = payload.data();
  }
  void TearDown() override { UT_SemDestroy(ch.pstSendLock); }

  // Reads every command of the message in turn, each as the record a walk of the
  // message gives: the payload at the command, the byte length what is left.
  void extract_all(VapiVoipParams* into) {
    uint32_t at = 0;
    while (at < msg.usLength) {
      GtlMsg one = msg;
      one.pucPayload = payload.data() + at;
      one.uiByteLen = msg.usLength - at + 4;
      EXPECT_EQ(VCORE_ExtractVoIPParams(&ch, into, &one), SUCCESS) << std::hex << msp_cmd_fcode(one.pucPayload);
      at += msp_round4(payload[at]);
    }
  }
  // A hand-built command of `len` bytes in a block of exactly that size, so that a read
  // beyond it is caught; the record's byte length is the command's.
  std::vector<uint8_t> exact;
  GtlMsg raw(uint16_t fcode, uint8_t len, const std::vector<uint8_t>& params) {
    exact.assign(len, 0);
    exact.shrink_to_fit();
    exact[0] = len;
    exact[3] = kMspClassChannel;
    put_le16(&exact[4], fcode);
    EXPECT_LE(params.size() + 8, std::max<size_t>(len, 8)) << "parameters beyond the command";
    for (size_t i = 0; i < params.size() && 8 + i < len; ++i) exact[8 + i] = params[i];
    return GtlMsg{kGtlMsgCommand, len, 3, 0, len, exact.data()};
  }
};

TEST_F(Extract, WhatTheBuildersWriteComesBackIntoTheBlock) {
  VapiVoipParams sent = block;
  sent.stVopena = {1, 3, 1, 0, 2, 99, 0xDEADBEEF, 0x01020304, 0xA0B0C0D0};
  sent.pstVceParams = {{200, 2, 0, 1, 0, 1, 1, 0, 1, 0, 0, 6, 1, 0, 1, 0, 3, 2, 1}, 0x1111, 0x22, 0x33};
  sent.pstECanParams = {{0, 1, 1, 0, 1, 0, 1, 1, 1, 0, 5}};
  sent.pstJbopt = {{10, 20, 30, 40000, 1, 400}};
  sent.pstDgainParams = {{-140, 60}};
  sent.pstDtmpOpt = {{0, 1, 1, 0, 1, 1}};
  ASSERT_EQ(VCORE_VoipVopena(&ch, &sent.stVopena, &msg), 0);
  ASSERT_EQ(VCORE_VoipVceopt(&ch, &sent.pstVceParams, &msg), 0);
  ASSERT_EQ(VCORE_VoipEchoCancel(&ch, &sent.pstECanParams, &msg), 0);
  ASSERT_EQ(VCORE_VoipJbopt(&ch, &sent.pstJbopt, &msg), 0);
  ASSERT_EQ(VCORE_VoipDgain(&ch, &sent.pstDgainParams, &msg), 0);
  ASSERT_EQ(VCORE_VoipDtmfOpt(&ch, &sent.pstDtmpOpt, &msg), 0);
  ASSERT_EQ(VCORE_FaxCmd8003(&ch, &sent.stFaxOpt, &msg), 0);  // a code that is not read

  VapiVoipParams got = block;
  extract_all(&got);
  EXPECT_EQ(std::memcmp(&got.stVopena, &sent.stVopena, sizeof got.stVopena), 0);
  EXPECT_EQ(std::memcmp(got.pstVceParams.f, sent.pstVceParams.f, 19), 0);
  EXPECT_EQ(got.pstVceParams.f19, block.pstVceParams.f19);  // fields 19 to 21 are not read
  EXPECT_EQ(got.pstVceParams.f20, block.pstVceParams.f20);
  EXPECT_EQ(std::memcmp(&got.pstECanParams, &sent.pstECanParams, sizeof got.pstECanParams), 0);
  EXPECT_EQ(std::memcmp(&got.pstJbopt, &sent.pstJbopt, sizeof got.pstJbopt), 0);
  EXPECT_EQ(got.pstDgainParams.f[0], -140);
  EXPECT_EQ(got.pstDgainParams.f[1], 60);
  EXPECT_EQ(std::memcmp(&got.pstDtmpOpt, &sent.pstDtmpOpt, sizeof got.pstDtmpOpt), 0);
  EXPECT_EQ(std::memcmp(&got.stFaxOpt, &block.stFaxOpt, sizeof got.stFaxOpt), 0);
  EXPECT_EQ(ch.ucIpHdrSet, 0);
}

TEST_F(Extract, VoiceOperationDecidesWhatVopenaChanges) {
  VapiVoipParams b = block;
  b.stVopena.uVoiceOperation = 1;
  b.stVopena.uRtpHeaderPT = 8;
  GtlMsg off = raw(0x8000, 10, {0, 0});
  EXPECT_EQ(VCORE_ExtractVoIPParams(&ch, &b, &off), SUCCESS);
  EXPECT_EQ(b.stVopena.uVoiceOperation, 0u);
  EXPECT_EQ(b.stVopena.uRtpHeaderPT, 8u);  // only the operation goes off

  VapiVoipParams before = b;
  GtlMsg other = raw(0x8000, 10, {2, 0});
  EXPECT_EQ(VCORE_ExtractVoIPParams(&ch, &b, &other), SUCCESS);
  EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);

  // Operation 1 with payload type 8 and no CSRC: 22 bytes.
  GtlMsg on = raw(0x8000, 22, {1, 0, 0x80, 0x08, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44});
  EXPECT_EQ(VCORE_ExtractVoIPParams(&ch, &b, &on), SUCCESS);
  EXPECT_EQ(b.stVopena.uVoiceOperation, 1u);
  EXPECT_EQ(b.stVopena.uRtpHeaderV, 2u);
  EXPECT_EQ(b.stVopena.uRtpHeaderCC, 0u);
  EXPECT_EQ(b.stVopena.uRtpHeaderPT, 8u);
  EXPECT_EQ(b.stVopena.uSSRC, 0x11223344u);
}

// A command shorter than the fields it announces is not read past its length byte or
// past the bytes the record holds: the block stays as it was.
TEST_F(Extract, ShortCommandsChangeNothing) {
  const struct {
    const char* what;
    uint16_t fcode;
    uint8_t len;
    std::vector<uint8_t> params;
  } cases[] = {
      {"VOPENA operation 1 in 10 bytes", 0x8000, 10, {1, 0}},
      {"two CSRCs announced, one present", 0x8000, 26, {1, 0, 0x82, 0x08, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"VCEOPT without word 10", 0x8001, 10, {0x79, 0x14}},
      {"jitter buffer of 18 bytes", 0x8090, 18, {1, 0, 2, 0, 3, 0, 0xE8, 0x03, 1, 0}},
      {"IP/UDP header of 30 bytes", 0x9000, 30, {0, 1, 0x45, 0xB8}},
      {"length byte below the header", 0x8006, 6, {}},
  };
  for (const auto& c : cases) {
    VapiVoipParams b = block;
    GtlMsg m = raw(c.fcode, c.len, c.params);
    EXPECT_EQ(VCORE_ExtractVoIPParams(&ch, &b, &m), VAPI_ERR_INVALID_PARAM) << c.what;
    EXPECT_EQ(std::memcmp(&b, &block, sizeof b), 0) << c.what;
  }
  EXPECT_EQ(ch.ucIpHdrSet, 0);
  // A length byte that claims more than the record holds is bounded by the record.
  GtlMsg m = raw(0x8001, 10, {0x79, 0x14});
  exact[0] = 14;
  VapiVoipParams b = block;
  EXPECT_EQ(VCORE_ExtractVoIPParams(&ch, &b, &m), VAPI_ERR_INVALID_PARAM);
  GtlMsg none{};
  EXPECT_EQ(VCORE_ExtractVoIPParams(&ch, &b, &none), VAPI_ERR_INVALID_PARAM);
  EXPECT_EQ(VCORE_ExtractVoIPParams(&ch, &b, nullptr), VAPI_ERR_INVALID_PARAM);
}

TEST_F(Extract, IpUdpHeaderFieldsAndTheHeaderSetMark) {
  // A 0x9000 as the DSP accepted it: TOS 0xB8, every field distinct, addresses and ports
  // that the block does not keep.
  GtlMsg m = raw(0x9000, 38,
                 {0x02, 0x03, 0x46, 0xB8, 0x10, 0x00, 0x34, 0x12, 0x40, 0x00, 0x40, 0x06, 0xCD, 0xAB, 10, 10, 10, 5,
                  16, 0, 0, 1, 0x1F, 0x4C, 0xC3, 0x5A, 0x22, 0x11, 0x44, 0x33});
  VapiVoipParams b = block;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(VCORE_ExtractVoIPParams(&ch, &b, &m), SUCCESS);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "IP Tos : b8");
  const VapiIpHdrParams& h = b.stIpHdr;
  EXPECT_EQ(h.ucHdrByte1, 3);
  EXPECT_EQ(h.ucHdrByte2, 2);
  EXPECT_EQ(h.ucVersion, 4);
  EXPECT_EQ(h.ucHdrLen, 6);
  EXPECT_EQ(h.ucTos, 0xB8);
  EXPECT_EQ(h.usTotalLen, 0x0010);  // the bytes as they stand, as the builder puts them
  EXPECT_EQ(h.usIdent, 0x1234);
  EXPECT_EQ(h.usFlagsFrag, 64);
  EXPECT_EQ(h.ucTtl, 0x40);
  EXPECT_EQ(h.ucProtocol, 6);
  EXPECT_EQ(h.usChecksum, 0xABCD);
  EXPECT_EQ(h.usUdpLen, 0x1122);
  EXPECT_EQ(h.usUdpChecksum, 0x3344);
  EXPECT_EQ(ch.ucIpHdrSet, 1);
  EXPECT_EQ(ch.uiDestIpAddr, 0u);
  EXPECT_EQ(ch.usDestUdpPort, 0);
}

TEST_F(Extract, VopenaFieldsAreTracedAtTheDetailLevel) {
  port_OutInit();
  ASSERT_EQ(port_OutOpen(0, 0, 65536, 1), 0);
  GtlMsg on = raw(0x8000, 22, {1, 0, 0xA0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
  VapiVoipParams b = block;
  EXPECT_EQ(VCORE_ExtractVoIPParams(&ch, &b, &on), SUCCESS);
  EXPECT_EQ(read_port0(), "");  // start level 7: nothing
  VapiTraceLevels[kVapiModVcore] = 1;
  EXPECT_EQ(VCORE_ExtractVoIPParams(&ch, &b, &on), SUCCESS);
  VapiTraceLevels[kVapiModVcore] = kVapiTraceStart;
  std::string t = read_port0();
  EXPECT_NE(t.find("VCORE_ExtractVoIPParams: stVopena.uVoiceOperation = 1"), std::string::npos) << t;
  EXPECT_NE(t.find("VCORE_ExtractVoIPParams: stVopena.uRtpHeaderP  = 1"), std::string::npos) << t;
  EXPECT_NE(t.find("VCORE_ExtractVoIPParams: stVopena.uRtpHeaderPT = 8"), std::string::npos) << t;
  EXPECT_NE(t.find("VCORE_ExtractVoIPParams: stVopena.uSSRC = 7"), std::string::npos) << t;
  port_OutClose(0);
}

}  // namespace
