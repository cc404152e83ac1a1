// Header fill and multi-command append shared by the MSP command builders.
#include "VAPI/common/vapi/mspcmds/msp_header.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "VAPI/utils/ut.h"

void vapi_assert_fail(const char* condition, const char* source, unsigned line, const char* builder) {
  // Flushed before the abort because abort() need not flush stdio buffers, so output still waiting
  // in stdout could be lost.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
               source, line, builder, condition);
  std::abort();
}

void VCORE_SetMspHeader(GtlMsg* pstMsg, uint16_t usMspChnl, uint8_t ucCmdClass, uint8_t ucCmdType,
                        uint16_t usFcode, uint8_t ucCmdLen) {
  VAPI_ASSERT_NOT_NULL(pstMsg);
  VAPI_ASSERT_NOT_NULL(pstMsg->pucPayload);
  // Only the message lengths are padded, while byte 0 keeps the unpadded count: a 10-byte command
  // gives usLength 12 and cmd[0] 10.
  uint16_t padded = static_cast<uint16_t>(msp_round4(ucCmdLen));
  pstMsg->usFlags = kGtlMsgCommand;
  pstMsg->usLength = padded;
  pstMsg->uiByteLen = padded;
  pstMsg->usMspChnl = usMspChnl;
  pstMsg->usReserved = 0;
  uint8_t* cmd = pstMsg->pucPayload;
  cmd[0] = ucCmdLen;
  cmd[1] = 0;
  cmd[2] = ucCmdType;
  cmd[3] = ucCmdClass;
  put_le16(cmd + 4, usFcode);
}

// Reserves nothing: the length grows only in VCORE_AppendMspCmd, so a second call before that
// append returns the same address, and a refusal leaves the message as it was.
uint8_t* VCORE_MultiCmdSlot(GtlMsg* pstMultiMsg, uint8_t ucCmdLen) {
  VAPI_ASSERT_NOT_NULL(pstMultiMsg);
  VAPI_ASSERT_NOT_NULL(pstMultiMsg->pucPayload);
  uint32_t used = pstMultiMsg->usLength;
  if (used + msp_round4(ucCmdLen) + 4 > kMspMultiCmdPayload) return nullptr;
  return pstMultiMsg->pucPayload + used;
}

int VCORE_AppendMspCmd(VcoreChannel* pstChnl, GtlMsg* pstMultiMsg, const GtlMsg* pstOwn) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstMultiMsg);
  VAPI_ASSERT_NOT_NULL(pstOwn);
  uint16_t previous = pstMultiMsg->usLength;
  pstMultiMsg->usFlags = pstOwn->usFlags;
  pstMultiMsg->usMspChnl = pstOwn->usMspChnl;
  pstMultiMsg->usReserved = pstOwn->usReserved;
  // pstOwn's length is already padded, so a message filled from empty keeps each following slot on
  // a multiple of 4.
  pstMultiMsg->usLength = static_cast<uint16_t>(previous + pstOwn->usLength);
  pstMultiMsg->uiByteLen = pstMultiMsg->usLength;
  UT_SemWait(pstChnl->pstSendLock, UT_WAIT_FOREVER);
  // Every append stamps the start of the payload again, not the new command, so the index read at
  // the last append is the one that stands.
  msp_cmd_set_index(pstMultiMsg->pucPayload, msp_host_form(pstMultiMsg), pstChnl->ucSeqIndex);
  UT_SemPost(pstChnl->pstSendLock);
  return 0;
}
