/*
 * Checks the code that writes a command's header, appends commands to a shared message and decides
 * which payload bytes a trace must hide. Headers are built straight into local buffers and
 * compared byte by byte. `append` runs the steps a builder needs in order: take a slot, write
 * header and parameters there, then append. The last tests cover the null assertion and the secret
 * bytes of key commands.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "VAPI/common/vapi/msp_trace.h"
#include "VAPI/common/vapi/mspcmds/msp_header.h"
#include "VAPI/utils/ut.h"

namespace {

TEST(MspHeader, LengthsRoundUpToFour) {
  struct Case {
    uint8_t len;
    uint16_t padded;
  } cases[] = {{14, 16}, {12, 12}, {0, 0}, {9, 12}, {255, 256}};
  for (const auto& c : cases) {
    uint8_t cmd[260] = {};
    // A mark just past the header: it shows that neither parameters nor padding are cleared.
    cmd[8] = 0x77;
    GtlMsg m{};
    m.pucPayload = cmd;
    VCORE_SetMspHeader(&m, 0x0102, 6, 1, 0x0022, c.len);
    EXPECT_EQ(m.usFlags, 3);
    EXPECT_EQ(m.usLength, c.padded);
    EXPECT_EQ(m.uiByteLen, c.padded);
    EXPECT_EQ(m.usMspChnl, 0x0102);
    EXPECT_EQ(m.usReserved, 0);
    // Class 6 lands in byte 3 and the 1 passed after it in byte 2; the code follows low byte
    // first. The length byte keeps the unpadded value.
    const uint8_t head[] = {c.len, 0, 1, 6, 0x22, 0x00};
    EXPECT_EQ(std::memcmp(cmd, head, sizeof head), 0);
    EXPECT_EQ(cmd[8], 0x77);  // nothing else is touched
  }
}

// Builds a command of `len` bytes with `fcode` the way a builder appends it.
void append(VcoreChannel* ch, GtlMsg* multi, uint8_t len, uint16_t fcode) {
  uint8_t* slot = VCORE_MultiCmdSlot(multi, len);
  ASSERT_NE(slot, nullptr);
  GtlMsg own{};
  own.pucPayload = slot;
  VCORE_SetMspHeader(&own, ch->usMspChnl, 2, 0, fcode, len);
  slot[8] = static_cast<uint8_t>(fcode);
  VCORE_AppendMspCmd(ch, multi, &own);
}

TEST(MspHeader, AppendedCommandsShareOneMessageAndIndex) {
  VcoreChannel ch{};
  ch.usMspChnl = 5;
  ch.ucSeqIndex = 9;
  ch.pstSendLock = UT_SemInit(1);
  std::vector<uint8_t> payload(kMspMultiCmdPayload, 0);
  GtlMsg multi{};
  multi.pucPayload = payload.data();
  append(&ch, &multi, 14, 0x8001);
  append(&ch, &multi, 22, 0x8000);
  append(&ch, &multi, 10, 0x8006);
  // Each command counts with its padding: 16 + 24 + 12 = 52.
  EXPECT_EQ(multi.usLength, 52);
  EXPECT_EQ(multi.uiByteLen, 52u);
  EXPECT_EQ(multi.usMspChnl, 5);
  EXPECT_EQ(multi.usFlags, 3);
  const struct {
    size_t offset;
    uint8_t len, index;
    uint16_t fcode;
  } at[] = {{0, 14, 9, 0x8001}, {16, 22, 0, 0x8000}, {40, 10, 0, 0x8006}};
  for (const auto& a : at) {
    EXPECT_EQ(payload[a.offset], a.len);
    EXPECT_EQ(payload[a.offset + 1], a.index);
    EXPECT_EQ(get_le16(&payload[a.offset + 4]), a.fcode);
  }
  // The slot refuses what would not leave 4 zero bytes in the 256-byte payload.
  multi.usLength = 240;
  // 240 + 12 + 4 is exactly 256; 13 pads to 16, and 240 + 16 + 4 = 260 is too much.
  EXPECT_NE(VCORE_MultiCmdSlot(&multi, 12), nullptr);
  EXPECT_EQ(VCORE_MultiCmdSlot(&multi, 13), nullptr);
  UT_SemDestroy(ch.pstSendLock);
}

TEST(MspHeaderDeathTest, NullChannelStopsWithTheConditionAndSource) {
  GtlMsg multi{};
  uint8_t p[16] = {};
  multi.pucPayload = p;
  VcoreChannel* none = nullptr;
  // The assertion prints its argument's text, so the variable needs this name for the pattern.
  auto pstChnl = none;
  EXPECT_DEATH(VAPI_ASSERT_NOT_NULL(pstChnl),
               "\\.\\./VAPI/common/vapi/mspcmds/msp_header_test\\.cpp:[0-9]+: .*TestBody.*: Assertion "
               "`pstChnl != \\(\\(void \\*\\)0\\)' failed");
  EXPECT_DEATH(VCORE_AppendMspCmd(none, &multi, &multi), "pstChnl != \\(\\(void \\*\\)0\\)");
}

TEST(MspTrace, OnlyTheParametersOfKeyCommandsAreSecret) {
  // A VCEOPT (16 bytes), then an 84-byte 0x8201 key command, then 4 zero bytes.
  std::vector<uint8_t> p(16 + 84 + 4, 0);
  p[0] = 14;
  put_le16(&p[4], 0x8001);
  p[16] = 84;
  put_le16(&p[20], 0x8201);
  GtlMsg m{kGtlMsgCommand, 104, 1, 0, 104, p.data()};
  for (uint32_t i = 0; i < p.size(); ++i) {
    // Bytes 24 to 99: the command's own 8 header bytes stay visible.
    bool secret = i >= 16 + 8 && i < 16 + 84;
    EXPECT_EQ(msp_payload_byte_secret(&m, i), secret) << i;
  }
  put_le16(&p[20], 0x8200);
  EXPECT_TRUE(msp_payload_byte_secret(&m, 16 + 18));
  put_le16(&p[20], 0x8202);
  EXPECT_FALSE(msp_payload_byte_secret(&m, 16 + 18));
}

}  // namespace
