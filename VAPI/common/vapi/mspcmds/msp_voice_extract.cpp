// The reader of passed-through voice commands: what the DSP accepted on a VoIP
// connection goes back into the connection's block, so that later commands built from
// the block match what the DSP was told.
#include <cstdio>

#include "VAPI/common/vapi/mspcmds/msp_cmd_emit.h"
#include "VAPI/common/vapi/mspcmds/msp_device_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_fields.h"
#include "VAPI/utils/ut.h"
#include "platform/ipv4_layout.h"
#include "platform/rtp_layout.h"
#include "platform/udp_layout.h"

namespace {

// Bytes of the command that may be read: its length byte, within the record's bytes.
uint32_t readable(const GtlMsg* pstCmd) {
  uint32_t len = msp_cmd_length(pstCmd->pucPayload, msp_host_form(pstCmd));
  return len < pstCmd->uiByteLen ? len : pstCmd->uiByteLen;
}

void trace_vopena(const VapiVopena& v) {
  UT_TRACE(kVapiModVcore, 1, "VCORE_ExtractVoIPParams: stVopena.uVoiceOperation = %d\r\n", static_cast<int>(v.uVoiceOperation));
  UT_TRACE(kVapiModVcore, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderV = %d\r\n", static_cast<int>(v.uRtpHeaderV));
  UT_TRACE(kVapiModVcore, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderP  = %d\r\n", static_cast<int>(v.uRtpHeaderP));
  UT_TRACE(kVapiModVcore, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderX = %d\r\n", static_cast<int>(v.uRtpHeaderX));
  UT_TRACE(kVapiModVcore, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderCC = %d\r\n", static_cast<int>(v.uRtpHeaderCC));
  UT_TRACE(kVapiModVcore, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderPT = %d\r\n", static_cast<int>(v.uRtpHeaderPT));
  UT_TRACE(kVapiModVcore, 1, "VCORE_ExtractVoIPParams: stVopena.uSSRC = %d\r\n", static_cast<int>(v.uSSRC));
}

// VOPENA: operation 0 turns voice off; operation 1 also brings the RTP header and the
// CSRCs its count announces; any other operation changes nothing.
VapiStatus read_vopena(const uint8_t* cmd, uint32_t avail, VapiVopena* v) {
  uint16_t op = get_le16(cmd + 8);
  if (op == 0) {
    v->uVoiceOperation = 0;
  } else if (op == 1) {
    const uint8_t* rtp = cmd + kMspVopenaRtpAt;
    constexpr uint32_t kFixed = kMspVopenaRtpAt + kRtpHeader;  // 22
    if (avail < kFixed) return VAPI_ERR_INVALID_PARAM;  // the RTP header holds the CSRC count
    uint8_t cc = rtp_csrc_count(rtp[kRtpFlags]);
    if (avail < kFixed + (cc != 0 ? kRtpCsrcSize : 0) + (cc == 2 ? kRtpCsrcSize : 0)) return VAPI_ERR_INVALID_PARAM;
    v->uVoiceOperation = 1;
    v->uRtpHeaderV = rtp_version(rtp[kRtpFlags]);
    v->uRtpHeaderP = rtp_padding(rtp[kRtpFlags]);
    v->uRtpHeaderX = rtp_extension(rtp[kRtpFlags]);
    v->uRtpHeaderCC = cc;
    v->uRtpHeaderPT = rtp[kRtpMarkerType];
    v->uSSRC = get_be32(rtp + kRtpSsrc);
    if (cc != 0) v->uCSRC1 = get_be32(rtp + kRtpCsrc);
    if (cc == 2) v->uCSRC2 = get_be32(rtp + kRtpCsrc + kRtpCsrcSize);
  }
  trace_vopena(*v);
  return SUCCESS;
}

// The IP/UDP header's fields as the builder placed them; addresses and ports are not
// kept in the block.
void read_ip_hdr(const uint8_t* cmd, VapiIpHdrParams* h) {
  h->ucHdrByte1 = cmd[9];
  h->ucHdrByte2 = cmd[8];
  const uint8_t* ip = cmd + kMspIpHdrAt;
  h->ucVersion = ip[kIpVersionLength] >> 4;
  h->ucHdrLen = ip[kIpVersionLength] & 0x0F;
  h->ucTos = ip[kIpTos];
  h->usTotalLen = get_host16(ip + kIpLength);
  h->usIdent = get_host16(ip + kIpId);
  h->usFlagsFrag = get_host16(ip + kIpFragment);
  h->ucTtl = ip[kIpTtl];
  h->ucProtocol = ip[kIpProto];
  h->usChecksum = get_host16(ip + kIpCheck);
  const uint8_t* udp = cmd + kMspUdpHdrAt;
  h->usUdpLen = get_host16(udp + kUdpLength);
  h->usUdpChecksum = get_host16(udp + kUdpCheck);
  std::printf("IP Tos : %02x", h->ucTos);
}

// The length each read needs (0x8000 asks for more once it knows its operation).
uint32_t needed(uint16_t fcode) {
  switch (fcode) {
    case kMspFcVopena: return 10;
    case kMspFcVceopt: return 12;
    case kMspFcDtmfOpt: return 10;
    case kMspFcDgain: return 12;
    case kMspFcEchoCancel: return 10;
    case kMspFcJbopt: return 20;
    case kMspFcIpHdrChnl: return 38;
    default: return 0;
  }
}

}  // namespace

VapiStatus VCORE_ExtractVoIPParams(VcoreChannel* pstChnl, VapiVoipParams* pstVoipParams, const GtlMsg* pstCmd) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstVoipParams);
  if (!gtl_msg_has_command(pstCmd)) return VAPI_ERR_INVALID_PARAM;
  const uint8_t* cmd = pstCmd->pucPayload;
  uint16_t fcode = msp_cmd_fcode(cmd);
  uint32_t avail = readable(pstCmd);
  if (avail < needed(fcode)) return VAPI_ERR_INVALID_PARAM;
  VapiVoipParams& b = *pstVoipParams;
  switch (fcode) {
    case kMspFcVopena:
      return read_vopena(cmd, avail, &b.stVopena);
    case kMspFcVceopt:
      msp_fields_get(cmd, kVceFields, b.pstVceParams.f, 19);
      break;
    case kMspFcDtmfOpt:
      msp_fields_get(cmd, kDtmfFields, b.pstDtmpOpt.f, 6);
      break;
    case kMspFcDgain:
      b.pstDgainParams.f[0] = static_cast<int16_t>(get_le16(cmd + 8));
      b.pstDgainParams.f[1] = static_cast<int16_t>(get_le16(cmd + 10));
      break;
    case kMspFcEchoCancel:
      msp_fields_get(cmd, kECanFields, b.pstECanParams.f, 10);
      msp_fields_get(cmd, &kECanTail, &b.pstECanParams.f[10], 1);
      break;
    case kMspFcJbopt:
      for (int i = 0; i < 6; ++i) b.pstJbopt.f[i] = get_le16(cmd + 8 + 2 * i);
      break;
    case kMspFcIpHdrChnl:
      read_ip_hdr(cmd, &b.stIpHdr);
      pstChnl->ucIpHdrSet = 1;
      break;
    default:
      break;
  }
  return SUCCESS;
}
