// The host speech commands.
#include "VAPI/common/vapi/mspcmds/msp_speech_cmds.h"

#include "VAPI/common/vapi/mspcmds/msp_cmd_emit.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore.h"

// The cleared buffer supplies word 10 as zero, so only word 8 is written although the command
// counts 12 bytes.
VapiStatus VCORE_RecStartCmd(VcoreChannel* pstChnl) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMspCmdBuf] = {};
  put_le16(cmd + 8, 1);
  return msp_emit(pstChnl, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfig, kMspFcRecStart, cmd, 12, nullptr);
}

VapiStatus VCORE_SpeechCmd9400(VcoreChannel* pstChnl, uint8_t ucOperation, const uint8_t aucCoding[4], uint8_t ucQ4) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(aucCoding);
  // Play is the highest operation, so 0 to 2 pass and anything above is refused before a command
  // is built.
  if (ucOperation > kSpeechPlay) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  put_le16(cmd + 8, static_cast<uint16_t>(ucOperation | aucCoding[1] << 8));
  // The mask keeps high bits of coding byte 2 out of ucQ4's byte. With coding bytes 2 and 3 equal
  // to 2 and 3 and ucQ4 equal to 4, the word is 0x0423; a byte 2 of 0x12 would still give the
  // nibble 2.
  put_le16(cmd + 10, static_cast<uint16_t>(((aucCoding[2] << 4 | aucCoding[3]) & 0xFF) | ucQ4 << 8));
  return msp_emit(pstChnl, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfig, kMspFcSpeech, cmd, 12, nullptr);
}

VapiStatus VCORE_SpeechDataCmd(VcoreChannel* pstChnl, const VcoreSpeechFrag* pstFrag, uint16_t usFcode) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstFrag);
  if (usFcode != kMspFcSyncDat && usFcode != kMspFcSyncEof) return VAPI_ERR_INVALID_PARAM;
  const uint32_t at = pstFrag->ucExtHeader ? 12 : 8;
  uint32_t len = usFcode == kMspFcSyncDat ? kSyncDatLen : pstFrag->uiLength + at;
  if (len > 255 || (pstFrag->uiLength != 0 && pstFrag->pucData == nullptr)) return VAPI_ERR_INVALID_PARAM;
  // A SYNCDAT without the extra words has room for 252 - 8 = 244 bytes, so of 300 given 244 are
  // copied; a shorter fragment leaves zeros up to the fixed length.
  uint32_t data = pstFrag->uiLength < len - at ? pstFrag->uiLength : len - at;
  // The command, its padding and the 4 zero bytes the send step counts behind it.
  auto* cmd = static_cast<uint8_t*>(UT_Calloc(1, len + 8));
  if (cmd == nullptr) return VAPI_ERR_NOMEM;
  if (data != 0) std::memcpy(cmd + at, pstFrag->pucData, data);
  GtlMsg msg{};
  msg.pucPayload = cmd;
  VCORE_SetMspHeader(&msg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfig, usFcode, static_cast<uint8_t>(len));
  VapiStatus rc = VCORE_SendMspCmd(pstChnl, &msg);
  UT_Free(cmd);
  return rc;
}

VapiStatus VCORE_SpeechAckCmd(VcoreChannel* pstChnl, uint16_t usFcode) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMspCmdBuf] = {};
  GtlMsg msg{};
  msg.pucPayload = cmd;
  VCORE_SetMspHeader(&msg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeNoReply, usFcode, 12);
  // The buffer stays zero behind the header, and the no-timer send is used because type 5 gets no
  // reply that could end a wait.
  return VCORE_SendMspCmdNoTimer(pstChnl, &msg);
}
