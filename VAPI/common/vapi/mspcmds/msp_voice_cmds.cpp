// Builders of the voice connection commands (class 2, type 0).
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"

#include "VAPI/common/vapi/mspcmds/msp_cmd_emit.h"
#include "VAPI/common/vapi/mspcmds/msp_header.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_fields.h"
#include "platform/rtp_layout.h"

namespace {

constexpr uint32_t kVoiceOpMax = 10;
constexpr uint32_t kVoiceOpRtp = 1;  // the only operation whose command carries the RTP header

// A channel command of the connection, sent or appended.
VapiStatus emit_chnl(VcoreChannel* pstChnl, uint16_t usFcode, uint8_t* cmd, uint8_t len, GtlMsg* pstMultiMsg) {
  // Every builder in this file ends here, which fixes the MSP channel, class and type in one
  // place. Callers that pass nullptr as pstMultiMsg cannot be batched and send at once.
  return msp_emit(pstChnl, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfig, usFcode, cmd, len, pstMultiMsg);
}

// The RTP fields are checked only for operations that run RTP.
bool vopena_in_range(const VapiVopena& v) {
  if (v.uVoiceOperation > kVoiceOpMax) return false;
  // Operations 0, 2 and 10 pass whatever the RTP fields hold. Operations 3 to 9 are checked like
  // operation 1 although their command ends after word 8, so a caller must fill the RTP fields for
  // them too.
  if (v.uVoiceOperation == 0 || v.uVoiceOperation == 2 || v.uVoiceOperation == 10) return true;
  // The CSRC count stops at 2 because the record has just two CSRC values, and a payload type of
  // at most 127 leaves the marker bit above it clear.
  return v.uRtpHeaderV <= 3 && v.uRtpHeaderP <= 1 && v.uRtpHeaderX <= 1 && v.uRtpHeaderCC <= 2 &&
         v.uRtpHeaderPT <= 127;
}

// A command whose one parameter word carries the option fields of a record.
VapiStatus emit_option_word(VcoreChannel* pstChnl, uint16_t usFcode, const MspField* fields, const uint8_t* values,
                            size_t n, GtlMsg* pstMultiMsg) {
  // The check runs before anything is built, so a bad value leaves pstMultiMsg untouched. The
  // table and the values must both hold n entries in the same order, since they are paired by
  // index.
  if (!msp_fields_in_range(fields, values, n)) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  msp_fields_put(cmd, fields, values, n);
  // A length of 10 counts one parameter word behind the 8 header bytes, so tables used here have
  // to place their fields in word 8.
  return emit_chnl(pstChnl, usFcode, cmd, 10, pstMultiMsg);
}

// Tail codes are accepted from a list instead of by range; a code absent from kECanTailCodes is
// refused even if it lies between two listed ones.
bool tail_code_valid(uint8_t code) {
  for (uint8_t c : kECanTailCodes)
    if (c == code) return true;
  return false;
}

}  // namespace

// VOPENA: word 8 the voice operation; for operation 1 the RTP fixed header follows at
// bytes 10 to 21 in network order (sequence number and timestamp 0), then the CSRCs.
VapiStatus VCORE_VoipVopena(VcoreChannel* pstChnl, const VapiVopena* pstVopena, GtlMsg* pstMultiMsg) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstVopena);
  const VapiVopena& v = *pstVopena;
  if (!vopena_in_range(v)) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  put_le16(cmd + 8, static_cast<uint16_t>(v.uVoiceOperation));
  uint8_t len = 10;
  if (v.uVoiceOperation == kVoiceOpRtp) {
    uint8_t* rtp = cmd + kMspVopenaRtpAt;
    rtp[kRtpFlags] = rtp_flags_encode(v.uRtpHeaderV, v.uRtpHeaderP, v.uRtpHeaderX, v.uRtpHeaderCC);
    rtp[kRtpMarkerType] = static_cast<uint8_t>(v.uRtpHeaderPT);  // marker bit 0
    put_be32(rtp + kRtpSsrc, v.uSSRC);
    // Sequence number and timestamp are never written and stay zero from the cleared buffer. The
    // length is now 10 + 12 = 22.
    len = kMspVopenaRtpAt + kRtpHeader;
    // With two CSRCs this block and the next both run: this one stores the first value and sets
    // the length to 26, the next adds the second and raises it to 30.
    if (v.uRtpHeaderCC >= 1) {
      put_be32(rtp + kRtpCsrc, v.uCSRC1);
      len = kMspVopenaRtpAt + kRtpHeader + kRtpCsrcSize;
    }
    if (v.uRtpHeaderCC == 2) {
      put_be32(rtp + kRtpCsrc + kRtpCsrcSize, v.uCSRC2);
      len = kMspVopenaRtpAt + kRtpHeader + 2 * kRtpCsrcSize;
    }
  }
  return emit_chnl(pstChnl, kMspFcVopena, cmd, len, pstMultiMsg);
}

// VCEOPT: fields 0 to 18 in words 8 and 10, field 19 in word 12, fields 20 and 21 in
// word 14, which lies in the padding and travels with the command.
VapiStatus VCORE_VoipVceopt(VcoreChannel* pstChnl, const VapiVceParams* pstVceParams, GtlMsg* pstMultiMsg) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstVceParams);
  const VapiVceParams& p = *pstVceParams;
  // The first field also has a lower limit, tested on its own. The table covers 19 fields; f19,
  // f20 and f21 lie outside it and are sent as given.
  if (p.f[0] < kVceIntervalMin || !msp_fields_in_range(kVceFields, p.f, 19)) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  msp_fields_put(cmd, kVceFields, p.f, 19);
  put_le16(cmd + kVceOffWord12, p.f19);
  // f20 takes the high byte: f20 = 1 and f21 = 2 give 0x0102, stored low byte first.
  put_le16(cmd + kVceOffWord14, static_cast<uint16_t>(p.f20 << 8 | p.f21));
  return emit_chnl(pstChnl, kMspFcVceopt, cmd, 14, pstMultiMsg);
}

VapiStatus VCORE_VoipEchoCancel(VcoreChannel* pstChnl, const VapiECanParams* pstECanParams, GtlMsg* pstMultiMsg) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstECanParams);
  const VapiECanParams& p = *pstECanParams;
  // The tenth index is the tail code, which is held apart from the ten table fields because it is
  // checked against the list.
  if (!msp_fields_in_range(kECanFields, p.f, 10) || !tail_code_valid(p.f[10])) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  msp_fields_put(cmd, kECanFields, p.f, 10);
  // The tail has its own descriptor and goes in after the ten fields; the reader in
  // VCORE_ExtractVoIPParams splits them the same way, so the two must change together.
  msp_fields_put(cmd, &kECanTail, &p.f[10], 1);
  return emit_chnl(pstChnl, kMspFcEchoCancel, cmd, 10, pstMultiMsg);
}

// Jitter buffer: six words at bytes 8 to 18.
VapiStatus VCORE_VoipJbopt(VcoreChannel* pstChnl, const VapiJbopt* pstJbopt, GtlMsg* pstMultiMsg) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstJbopt);
  const uint16_t* f = pstJbopt->f;
  // The fourth value has a floor of 1000 and no ceiling but its 16 bits; the others have only a
  // ceiling, so zero is accepted for them.
  if (f[0] > 200 || f[1] > 200 || f[2] > 200 || f[3] < 1000 || f[4] > 1 || f[5] > 500)
    return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  // The last word, i = 5, lands at byte 18, which makes the length 20.
  for (int i = 0; i < 6; ++i) put_le16(cmd + 8 + 2 * i, f[i]);
  return emit_chnl(pstChnl, kMspFcJbopt, cmd, 20, pstMultiMsg);
}

// Digital gain: each gain's low 16 bits (two's complement) in words 8 and 10.
VapiStatus VCORE_VoipDgain(VcoreChannel* pstChnl, const VapiDgain* pstDgainParams, GtlMsg* pstMultiMsg) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstDgainParams);
  const int32_t* g = pstDgainParams->f;
  // Both gains are tested before either is written; -140 and 60 themselves are allowed.
  for (int i = 0; i < 2; ++i)
    if (g[i] < -140 || g[i] > 60) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  // A gain of -140 becomes 0xFF74; VCORE_ExtractVoIPParams casts the word back through int16_t to
  // recover the sign.
  put_le16(cmd + 8, static_cast<uint16_t>(g[0]));
  put_le16(cmd + 10, static_cast<uint16_t>(g[1]));
  return emit_chnl(pstChnl, kMspFcDgain, cmd, 12, pstMultiMsg);
}

VapiStatus VCORE_VoipDtmfOpt(VcoreChannel* pstChnl, const VapiDtmfOpt* pstDtmpOpt, GtlMsg* pstMultiMsg) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstDtmpOpt);
  VapiStatus rc = emit_option_word(pstChnl, kMspFcDtmfOpt, kDtmfFields, pstDtmpOpt->f, 6, pstMultiMsg);
  // A range error is reported in both modes, so the caller learns that nothing was built. When
  // appending, the append's own status is also returned.
  if (rc == VAPI_ERR_INVALID_PARAM) return rc;
  return pstMultiMsg != nullptr ? rc : SUCCESS;  // a send's failure is not looked at
}

VapiStatus VCORE_VoipCmd805B(VcoreChannel* pstChnl, const VapiCmd805B* pst805B, GtlMsg* pstMultiMsg) {
  if (pstChnl == nullptr) return VAPI_ERR_INVALID_PARAM;
  VAPI_ASSERT_NOT_NULL(pst805B);
  // Eight options share the parameter word. Unlike the DTMF builder, this one hands a failed send
  // back to the caller.
  return emit_option_word(pstChnl, kMspFc805B, k805BFields, pst805B->f, 8, pstMultiMsg);
}

VapiStatus VCORE_VoipCmd8092(VcoreChannel* pstChnl, const VapiCmd8092* pst8092, GtlMsg* pstMultiMsg) {
  if (pstChnl == nullptr) return VAPI_ERR_INVALID_PARAM;
  VAPI_ASSERT_NOT_NULL(pst8092);
  // Three options take the same path, so range errors and send failures both come back.
  return emit_option_word(pstChnl, kMspFc8092, k8092Fields, pst8092->f, 3, pstMultiMsg);
}

// FAX_OPT: words 8 and 12 from the record, word 10 0x00FF.
VapiStatus VCORE_FaxCmd8003(VcoreChannel* pstChnl, const VapiFaxOpt* pstFaxOpt, GtlMsg* pstMultiMsg) {
  if (pstChnl == nullptr) return VAPI_ERR_INVALID_PARAM;
  VAPI_ASSERT_NOT_NULL(pstFaxOpt);
  if (!msp_fields_in_range(kFaxFields, pstFaxOpt->f, 9)) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  msp_fields_put(cmd, kFaxFields, pstFaxOpt->f, 9);
  // This follows the field put, so the constant stands in word 10 whatever the table wrote there.
  put_le16(cmd + 10, kFaxWord10);
  return emit_chnl(pstChnl, kMspFcFaxOpt, cmd, 14, pstMultiMsg);
}

VapiStatus VCORE_FaxCmd8026(VcoreChannel* pstChnl, uint8_t ucFaxLevel, GtlMsg* pstMultiMsg) {
  // The level must fit four bits, 0 to 15, and fills word 8 alone.
  if (pstChnl == nullptr || ucFaxLevel >= 16) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  put_le16(cmd + 8, ucFaxLevel);
  return emit_chnl(pstChnl, kMspFcFaxLevel, cmd, 10, pstMultiMsg);
}

VapiStatus VCORE_VoipRPPH(VcoreChannel* pstChnl, const VapiRpphParams* pstRpphParams) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstRpphParams);
  const VapiRpphParams& p = *pstRpphParams;
  // This is the only value with a limit; the rest go out as given.
  if (p.e >= 64) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  // The first of each pair takes the high byte: 1 and 2 give 0x0102.
  put_le16(cmd + 8, static_cast<uint16_t>(p.a << 8 | p.b));
  put_le16(cmd + 10, static_cast<uint16_t>(p.c << 8 | p.d));
  const uint16_t words[5] = {p.e, p.f, p.g, p.h, p.i};
  // The five words fill bytes 12 to 21, hence the length of 22.
  for (int i = 0; i < 5; ++i) put_le16(cmd + 12 + 2 * i, words[i]);
  return emit_chnl(pstChnl, kMspFcRpph, cmd, 22, nullptr);
}

VapiStatus VCORE_PlTypSet(VcoreChannel* pstChnl, uint16_t usCoderId, uint8_t ucPayloadType, uint8_t ucSecond) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMspCmdBuf] = {};
  // Only the coder id's low byte is sent: id 0x0105 with payload type 96 gives 0x0560.
  put_le16(cmd + 8, static_cast<uint16_t>((usCoderId & 0xFF) << 8 | ucPayloadType));
  // Any ucSecond other than 1, not just 0, selects the first function code.
  return emit_chnl(pstChnl, ucSecond == 1 ? kMspFcPayloadType2 : kMspFcPayloadType, cmd, 10, nullptr);
}

VapiStatus VCORE_SendNteCmd(VcoreChannel* pstChnl, uint32_t uiEvent, uint32_t uiSecond, uint16_t usThird,
                            uint16_t usFourth, uint16_t usFifth) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMspCmdBuf] = {};
  // 32-bit values go high word first, while each word is stored low byte first: 0x01020304 is sent
  // as the bytes 02 01 04 03.
  put_le16(cmd + 8, static_cast<uint16_t>(uiEvent >> 16));
  put_le16(cmd + 10, static_cast<uint16_t>(uiEvent));
  uint8_t len = 12;
  // usThird decides the form. When it is zero, uiSecond, usFourth and usFifth are dropped even if
  // they are set.
  if (usThird != 0) {
    put_le16(cmd + 12, usThird);
    // The words do not follow the parameter order: usFifth comes straight after usThird, and
    // usFourth goes last, behind uiSecond.
    put_le16(cmd + 14, usFifth);
    put_le16(cmd + 16, static_cast<uint16_t>(uiSecond >> 16));
    put_le16(cmd + 18, static_cast<uint16_t>(uiSecond));
    put_le16(cmd + 20, usFourth);
    len = 22;
  }
  return emit_chnl(pstChnl, kMspFcNte, cmd, len, nullptr);
}

// Types 5 and 6 loop this connection to another one; 8, 9 and 10 carry type word 0.
VapiStatus VCORE_LoopbackCmd8012(VcoreChannel* pstChnl, uint16_t usOtherMspChnl, uint8_t ucLoopType) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMspCmdBuf] = {};
  bool to_other = ucLoopType == 5 || ucLoopType == 6;
  bool type_zero = ucLoopType == 8 || ucLoopType == 9 || ucLoopType == 10;
  // Type 9 is sent as 0, while type 5 with other channel 7 sends the words 5 and 7 in 12 bytes.
  // For types other than 5 and 6 usOtherMspChnl is ignored.
  put_le16(cmd + 8, type_zero ? 0 : ucLoopType);
  if (to_other) put_le16(cmd + 10, usOtherMspChnl);
  return emit_chnl(pstChnl, kMspFcLoopback, cmd, to_other ? 12 : 10, nullptr);
}

VapiStatus VCORE_LoopbackCmd9200(VcoreChannel* pstChnl, uint16_t usTimeslot) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMspCmdBuf] = {};
  // The timeslot is passed on without a range check here.
  put_le16(cmd + 8, usTimeslot);
  return emit_chnl(pstChnl, kMspFcLoopbackTdm, cmd, 10, nullptr);
}

VapiStatus VCORE_LoopbackCmd9201(VcoreChannel* pstChnl) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMspCmdBuf] = {};
  // The command is the bare 8-byte header; the function code and the channel say everything.
  return emit_chnl(pstChnl, kMspFcLoopbackOff, cmd, 8, nullptr);
}
