// Builders of the caller-ID, tone, conference, participant and speech commands.
#include "VAPI/common/vapi/mspcmds/msp_media_cmds.h"

#include <cstring>

#include "VAPI/common/vapi/mspcmds/msp_cmd_emit.h"
#include "VAPI/common/vapi/mspcmds/msp_header.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore.h"

namespace {

// Room for the longest command built here (255 bytes, padded to 256) and the 4 zero
// bytes the send step counts behind it.
constexpr size_t kMediaCmdBuf = 264;

// Class 2 command on the channel's own MSP channel. The null last argument makes msp_emit send at
// once instead of appending.
VapiStatus emit_chnl(VcoreChannel* chnl, uint16_t fcode, uint8_t* cmd, uint8_t len) {
  return msp_emit(chnl, chnl->usMspChnl, kMspClassChannel, kMspTypeConfig, fcode, cmd, len, nullptr);
}
// The MSP channel is separate from chnl because some commands are addressed to the supervisor
// channel while chnl still supplies the sequence index and the response timer.
VapiStatus emit_supv(VcoreChannel* chnl, uint16_t msp, uint16_t fcode, uint8_t* cmd, uint8_t len) {
  return msp_emit(chnl, msp, kMspClassSupervisor, kMspTypeConfig, fcode, cmd, len, nullptr);
}

// Writes the bytes of a sub-block one after the other.
class Cursor {
 public:
  // Holds a position and no end, so the caller has to start it where the whole chain of writes
  // fits the buffer.
  explicit Cursor(uint8_t* at) : p_(at) {}
  Cursor& u8(uint8_t v) {
    *p_++ = v;
    return *this;
  }
  // Used for the 16-bit values inside the caller-ID sub-blocks, which go out high byte first.
  // Their leading tag words and the plain parameter words use le16 instead, so the two are not
  // interchangeable.
  Cursor& be16(uint16_t v) {
    put_be16(p_, v);
    p_ += 2;
    return *this;
  }
  Cursor& le16(uint16_t v) {
    put_le16(p_, v);
    p_ += 2;
    return *this;
  }

 private:
  uint8_t* p_;
};

// The limits on T1, T6 and T7 are the widths of their fields in tone_word; a larger value would
// spill into the neighbouring bits. Four segments bring the tone command to 24 + 4 * 16 = 88
// bytes.
bool tone_header_valid(const VapiToneParams& t) { return t.T1 <= 1 && t.T6 <= 3 && t.T7 <= 1 && t.ucSegments <= 4; }

// T1 is bit 0, T6 bits 1 and 2, T7 bit 3, and T8 starts at bit 8. T1 = 1, T6 = 2, T7 = 1, T8 = 5
// gives 1 + 4 + 8 + 0x500 = 0x050D.
uint16_t tone_word(const VapiToneParams& t) {
  return static_cast<uint16_t>(t.T1 | t.T6 << 1 | t.T7 << 3 | t.T8 << 8);
}

// Dereferences pstGen, so the caller must have asserted it first. The kind, message type and
// length are checked too, although 0x803A carries none of them.
bool cid_gen_valid(const MspCallerId& c) {
  const VapiCidGenParams& g = *c.pstGen;
  if (c.ucKind > 1 || c.ucMsgType > 1 || c.ucLength == 0) return false;
  if (g.A2 > 1 || g.A3 > 2 || g.A5 > 1 || g.B2 > 1 || g.B3 > 3 || g.B12 > 40 || g.B13 > 4000 || g.B15 > 1 ||
      g.B16 > 630)
    return false;
  // The tone record matters only when the flag is set. Without the flag a null pstTone is
  // accepted; with it, a null pstTone is reported as an invalid parameter instead of stopping the
  // process.
  if (g.ucToneFlag == 0) return true;
  return c.pstTone != nullptr && tone_header_valid(*c.pstTone);
}

}  // namespace

// 0x803A: four sub-blocks of the country's parameters, and the tone's fifth when the
// tone flag is set.
VapiStatus VCORE_CidGenCmd(VcoreChannel* pstChnl, const MspCallerId* pstCid) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstCid);
  VAPI_ASSERT_NOT_NULL(pstCid->pstGen);
  if (!cid_gen_valid(*pstCid)) return VAPI_ERR_INVALID_PARAM;
  const VapiCidGenParams& g = *pstCid->pstGen;
  uint8_t cmd[kMediaCmdBuf] = {};
  // Each tag word holds the sub-block's number in its low byte and the count of bytes behind the
  // tag in its high byte. 0x0801 is number 1 with 8 bytes, so the next tag stands at 8 + 2 + 8 =
  // 18. Adding or resizing a field means changing the count, the later offsets and the final
  // length together. The closing u8(0) of the other three blocks is part of their count.
  Cursor(cmd + 8).le16(0x0801).u8(g.A1).u8(g.A2).u8(g.A3).be16(g.A4).u8(g.A5).be16(g.A6);
  Cursor(cmd + 18).le16(0x0602).u8(g.B1).u8(g.B2).u8(g.B3).be16(g.B4).u8(0);
  Cursor(cmd + 26).le16(0x0A03).be16(g.B5).be16(g.B6).u8(g.B7).be16(g.B8).be16(g.B9).u8(0);
  Cursor(cmd + 38).le16(0x0A04).u8(g.B10).u8(g.B11).u8(g.B12).be16(g.B13).u8(g.B14).u8(g.B15).be16(g.B16).u8(0);
  uint8_t len = 50;
  if (g.ucToneFlag != 0) {
    const VapiToneParams& t = *pstCid->pstTone;
    // 0x22 counts 34 bytes: 32 laid out like one tone command with a single segment, then B17.
    // That layout puts the segment 16 bytes behind the tone word, at 52 + 16 = 68, and B17 another
    // 16 on, at 84. The bytes skipped between them stay zero from the buffer's initialiser.
    Cursor(cmd + 50).le16(0x2205).le16(tone_word(t)).le16(t.T2).le16(t.T3).le16(t.T4).le16(t.T5);
    for (int i = 0; i < 6; ++i) put_le16(cmd + 68 + 2 * i, t.astSegments[0].s[i]);
    put_le16(cmd + 84, g.B17);
    len = 86;
  }
  return emit_chnl(pstChnl, kMspFcCidGen, cmd, len);
}

// Kind 1 puts the message type at byte 8 and the text behind it, while kind 0 starts the text at
// byte 8. A 20-byte text therefore gives a length of 29 or 28. Since the length must fit one byte,
// the limits may not exceed 246 for kind 1 and 247 for kind 0.
VapiStatus VCORE_CidOptCmd(VcoreChannel* pstChnl, const MspCallerId* pstCid) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstCid);
  const bool kind1 = pstCid->ucKind != 0;
  const unsigned max = kind1 ? kMspCidMsgMaxKind1 : kMspCidMsgMaxKind0;
  if (pstCid->ucLength == 0 || pstCid->ucLength > max || pstCid->pucMessage == nullptr) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMediaCmdBuf] = {};
  uint8_t* at = cmd + 8;
  if (kind1) *at++ = pstCid->ucMsgType;
  std::memcpy(at, pstCid->pucMessage, pstCid->ucLength);
  uint8_t len = static_cast<uint8_t>(pstCid->ucLength + (kind1 ? 9 : 8));
  return emit_chnl(pstChnl, kind1 ? kMspFcCidMsgKind1 : kMspFcCidMsgKind0, cmd, len);
}

VapiStatus VCORE_CidStopCmd(VcoreChannel* pstChnl) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMediaCmdBuf] = {};
  // Length 8 is the command header alone; this command has no parameters.
  return emit_chnl(pstChnl, kMspFcCidStop, cmd, 8);
}

VapiStatus VCORE_ToneGenCmd(VcoreChannel* pstChnl, const VapiToneParams* pstTone) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstTone);
  const VapiToneParams& t = *pstTone;
  if (!tone_header_valid(t)) return VAPI_ERR_INVALID_PARAM;
  // Only the segments in use are checked, so leftovers in the others cannot fail the call. All
  // checks come before the buffer is built, and nothing is sent on a refusal.
  for (unsigned i = 0; i < t.ucSegments; ++i) {
    const uint16_t* s = t.astSegments[i].s;
    if (s[0] > 4000 || s[1] > 692 || s[2] > 4000 || s[3] > 692) return VAPI_ERR_INVALID_PARAM;
  }
  uint8_t cmd[kMediaCmdBuf] = {};
  Cursor(cmd + 8).le16(tone_word(t)).le16(t.T2).le16(t.T3).le16(t.T4).le16(t.T5);  // words 18 to 22 stay 0
  // Segments are 16 bytes apart but fill only 12, leaving 4 zero bytes after each. Segment 1
  // starts at byte 40, and two segments make a length of 24 + 32 = 56; with none, the command ends
  // at byte 24.
  for (unsigned i = 0; i < t.ucSegments; ++i)
    for (int k = 0; k < 6; ++k) put_le16(cmd + 24 + 16 * i + 2 * k, t.astSegments[i].s[k]);
  return emit_chnl(pstChnl, kMspFcToneGen, cmd, static_cast<uint8_t>(24 + 16 * t.ucSegments));
}

VapiStatus VCORE_ToneStopCmd(VcoreChannel* pstChnl, uint16_t usValue) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMediaCmdBuf] = {};
  put_le16(cmd + 8, usValue);
  return emit_chnl(pstChnl, kMspFcToneStop, cmd, 10);
}

VapiStatus VCORE_CidDetCmd80AE(VcoreChannel* pstChnl, const VapiCidDetParams* pstDet) {
  if (pstChnl == nullptr) return VAPI_ERR_INVALID_PARAM;
  VAPI_ASSERT_NOT_NULL(pstDet);
  const VapiCidDetParams& d = *pstDet;
  uint8_t cmd[kMediaCmdBuf] = {};
  // Same tag scheme as in VCORE_CidGenCmd: number in the low byte, byte count in the high byte.
  // The six blocks carry 2, 6, 4, 2, 6 and 2 bytes, which with their tags puts them at 8, 12, 20,
  // 26, 30 and 38 and ends the command at 42.
  Cursor(cmd + 8).le16(0x0201).u8(d.D1).u8(d.D2);
  Cursor(cmd + 12).le16(0x0602).u8(d.D3).be16(d.D4).be16(d.D5).u8(0);
  Cursor(cmd + 20).le16(0x0403).be16(d.D6).be16(d.D7);
  Cursor(cmd + 26).le16(0x0204).be16(d.D8);
  Cursor(cmd + 30).le16(0x0605).u8(d.D9).u8(d.D10).u8(d.D11).be16(d.D12).u8(0);
  Cursor(cmd + 38).le16(0x0206).u8(d.D13).u8(0);
  return emit_chnl(pstChnl, kMspFcCidDetParams, cmd, 42);
}

VapiStatus VCORE_CidDetCmd80B1(VcoreChannel* pstChnl, uint8_t ucOn) {
  if (pstChnl == nullptr) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMediaCmdBuf] = {};
  // Bit 0 is set either way; only bit 1 follows ucOn, and any nonzero value counts as on.
  put_le16(cmd + 8, ucOn != 0 ? 3 : 1);
  return emit_chnl(pstChnl, kMspFcCidDetMode, cmd, 10);
}

VapiStatus VCORE_PartCmd80D1(VcoreChannel* pstChnl, const VapiPartParams* pstPart) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstPart);
  const VapiPartParams& p = *pstPart;
  // P1 to P4 are held to the widths of their bit fields in word 8. P5 and P6 must be multiples of
  // 8, so 16 passes and 12 is refused.
  if (p.P1 > 1 || p.P2 > 1 || p.P3 > 2 || p.P4 > 2 || p.P5 % 8 != 0 || p.P6 % 8 != 0 || p.P7 > 120 || p.P9 > 120)
    return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMediaCmdBuf] = {};
  // P1 = 1, P2 = 0, P3 = 2, P4 = 1 gives 1 + 8 + 16 = 0x19.
  Cursor(cmd + 8).le16(static_cast<uint16_t>(p.P1 | p.P2 << 1 | p.P3 << 2 | p.P4 << 4));
  Cursor(cmd + 10).le16(p.P5).le16(p.P6).le16(p.P7).le16(p.P8).le16(p.P9).le16(p.P10);
  return emit_chnl(pstChnl, kMspFcPartOptions, cmd, 22);
}

VapiStatus VCORE_ConfCreateCmd(VcoreChannel* pstChnl, const VapiConfParams* pstConf) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstConf);
  uint8_t cmd[kMediaCmdBuf] = {};
  // C1 has only bit 0 to itself, so it must be 0 or 1; both set gives 3.
  put_le16(cmd + 8, static_cast<uint16_t>(pstConf->C1 | pstConf->C2 << 1));
  return emit_supv(pstChnl, pstChnl->usMspChnl, kMspFcConfCreate, cmd, 10);
}

VapiStatus VCORE_ConfDestroyCmd(VcoreChannel* pstChnl, uint16_t usConf) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMediaCmdBuf] = {};
  put_le16(cmd + 8, usConf);
  // The send's status is dropped, so a caller cannot tell from the return value whether the
  // command went out.
  emit_supv(pstChnl, pstChnl->usMspChnl, kMspFcConfDestroy, cmd, 10);
  return SUCCESS;
}

// A null channel is an error return here, not an assertion. The command is addressed to the
// supervisor channel, but the sequence index and timer are those of pstChnl.
VapiStatus VCORE_ConfCreatePartCmd(VcoreChannel* pstChnl, uint8_t ucSide, uint16_t usB, uint16_t usC) {
  if (pstChnl == nullptr || ucSide > 1) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMediaCmdBuf] = {};
  Cursor(cmd + 8).le16(ucSide).le16(usB).le16(usC);
  return emit_supv(pstChnl, kMspSupervisorChannel, kMspFcPartCreate, cmd, 14);
}

VapiStatus VCORE_ConfDestroyPartCmd(VcoreChannel* pstChnl, uint16_t usA, uint16_t usB) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  // The device is needed only for the trace line below; the command itself goes on pstChnl's own
  // MSP channel.
  VAPI_ASSERT_NOT_NULL(pstChnl->pstDev);
  UT_TRACE(kVapiModVcore, 2, "VCORE_DestroyParticipant->Dev-%u,Ch-%u", pstChnl->pstDev->uiDevId, usA);
  uint8_t cmd[kMediaCmdBuf] = {};
  Cursor(cmd + 8).le16(usA).le16(usB);
  emit_supv(pstChnl, pstChnl->usMspChnl, kMspFcPartDestroy, cmd, 12);
  return SUCCESS;
}

VapiStatus VCORE_MuteParticipant(VcoreChannel* pstChnl, uint16_t usA, uint16_t usB, uint16_t usC) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstChnl->pstDev);
  uint8_t cmd[kMediaCmdBuf] = {};
  Cursor(cmd + 8).le16(usC).le16(usB).le16(usA);
  // Sent through the device's supervisor channel record, so that record's sequence index and
  // response timer are used, not pstChnl's. VCORE_HoldParticipant differs: it uses the supervisor
  // MSP channel number but keeps pstChnl as the sender.
  return emit_supv(&pstChnl->pstDev->stSupvChnl, kMspSupervisorChannel, kMspFcPartMute, cmd, 14);
}

VapiStatus VCORE_HoldParticipant(VcoreChannel* pstChnl, uint8_t ucA, uint16_t usB, uint16_t usC, uint16_t usD) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMediaCmdBuf] = {};
  // The words do not follow the argument order: D, C, A, B, with ucA widened to a full word.
  Cursor(cmd + 8).le16(usD).le16(usC).le16(ucA).le16(usB);
  return emit_supv(pstChnl, kMspSupervisorChannel, kMspFcPartHold, cmd, 16);
}

VapiStatus VCORE_ConfCmd9316(VcoreChannel* pstChnl, uint16_t usConf, const VapiConf9316* pstOpts) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstOpts);
  uint8_t cmd[kMediaCmdBuf] = {};
  Cursor(cmd + 8).le16(usConf).le16(pstOpts->R1);
  // The ten words fill bytes 12 to 31, hence the length of 32.
  for (int i = 0; i < 10; ++i) put_le16(cmd + 12 + 2 * i, pstOpts->R[i]);
  return emit_supv(pstChnl, pstChnl->usMspChnl, kMspFcConfOptions, cmd, 32);
}

VapiStatus VCORE_ConfCmd9319(VcoreChannel* pstChnl, const uint8_t* pucValue) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pucValue);
  if (*pucValue > 5) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMediaCmdBuf] = {};
  put_le16(cmd + 8, *pucValue);
  return emit_supv(pstChnl, pstChnl->usMspChnl, kMspFcConf9319, cmd, 10);
}

VapiStatus VCORE_RecStartCmd(VcoreChannel* pstChnl) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMediaCmdBuf] = {};
  put_le16(cmd + 8, 1);
  // The length of 12 takes in word 10, which stays zero.
  return emit_chnl(pstChnl, kMspFcRecStart, cmd, 12);
}

VapiStatus VCORE_SpeechCmd9400(VcoreChannel* pstChnl, uint8_t ucOperation, const uint8_t pucCoding[4], uint8_t ucQ4) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pucCoding);
  uint8_t cmd[kMediaCmdBuf] = {};
  // Takes pucCoding from index 1. Operation 1, coding bytes 2, 3, 4 at indexes 1 to 3 and ucQ4 = 5
  // give word 8 = 0x0201 and word 10 = 0x0534. The mask keeps the high bits of pucCoding[2] out of
  // ucQ4's byte; pucCoding[3] must stay below 16 or it runs into the nibble above.
  put_le16(cmd + 8, static_cast<uint16_t>(ucOperation | pucCoding[1] << 8));
  put_le16(cmd + 10, static_cast<uint16_t>(((pucCoding[2] << 4 | pucCoding[3]) & 0xFF) | ucQ4 << 8));
  return emit_chnl(pstChnl, kMspFcSpeech, cmd, 12);
}

VapiStatus VCORE_SpeechCmd9401(VcoreChannel* pstChnl, uint8_t ucValue) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMediaCmdBuf] = {};
  put_le16(cmd + 8, ucValue);
  return emit_chnl(pstChnl, kMspFcSpeech9401, cmd, 10);
}

VapiStatus VCORE_SpeechDataCmd(VcoreChannel* pstChnl, const MspSpeechFrame* pstFrame, uint16_t usFcode) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstFrame);
  // The extended header adds 4 bytes, which nothing here writes, so they go out as zeros from
  // UT_Calloc.
  const uint32_t head = pstFrame->ucExtHeader ? 12 : 8;
  // kMspFcSyncData has a fixed length of 252 whatever the frame holds. Other codes follow the
  // frame: 160 bytes with the extended header make 172, and the largest frame is 247 bytes, or 243
  // with that header.
  uint32_t len = 252;
  if (usFcode != kMspFcSyncData) {
    if (pstFrame->uiLength > 255 - head) return VAPI_ERR_INVALID_PARAM;  // the length byte would overflow
    len = pstFrame->uiLength + head;
  }
  auto* buf = static_cast<uint8_t*>(UT_Calloc(msp_round4(len) + 8, 1));  // the send step's 4 bytes included
  if (buf == nullptr) return VAPI_ERR_NOMEM;
  // The minimum matters only for kMspFcSyncData: a frame beyond 244 bytes (240 with the extended
  // header) is cut and a shorter one is filled up with zeros. A null pucData sends zeros of the
  // same length.
  uint32_t n = pstFrame->uiLength < len - head ? pstFrame->uiLength : len - head;
  if (n != 0 && pstFrame->pucData != nullptr) std::memcpy(buf + head, pstFrame->pucData, n);
  VapiStatus rc = emit_chnl(pstChnl, usFcode, buf, static_cast<uint8_t>(len));
  // The message points into buf, so it is freed only after the send has returned, and on failure
  // as well as success.
  UT_Free(buf);
  return rc;
}

VapiStatus VCORE_SpeechAckCmd(VcoreChannel* pstChnl, uint16_t usFcode) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  // 12 command bytes and 4 zero bytes behind them.
  uint8_t cmd[16] = {};
  GtlMsg msg{};
  msg.pucPayload = cmd;
  VCORE_SetMspHeader(&msg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeNoReply, usFcode, 12);
  // Bypasses msp_emit, whose send step would start the channel's response timer.
  return VCORE_SendMspCmdNoTimer(pstChnl, &msg);
}
