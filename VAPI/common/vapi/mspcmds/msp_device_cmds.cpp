// Builders of the device, network and TDM commands.
#include "VAPI/common/vapi/mspcmds/msp_device_cmds.h"

#include "VAPI/common/vapi/mspcmds/msp_cmd_emit.h"
#include "VAPI/common/vapi/mspcmds/msp_header.h"
#include "VAPI/common/vapi/mspcmds/msp_net_settings.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "platform/eth_layout.h"
#include "platform/ipv4_layout.h"
#include "platform/udp_layout.h"

namespace {

constexpr uint8_t kIpHdrLen = kMspUdpHdrAt + kUdpHeader;  // 38
constexpr uint16_t kIcmpOn = 0xFF01;  // byte 8 = 1, byte 9 = 0xFF
constexpr uint16_t kTdmPMin = 3;
constexpr uint16_t kTdmPMax = 1023;
constexpr uint16_t kTdmQRLimit = 4096;

// A supervisor command on the given MSP channel.
VapiStatus emit_supv(VcoreChannel* pstChnl, uint16_t usMspChnl, uint16_t usFcode, uint8_t* cmd, uint8_t len) {
  return msp_emit(pstChnl, usMspChnl, kMspClassSupervisor, kMspTypeConfig, usFcode, cmd, len, nullptr);
}

// A supervisor command with one parameter word, on the channel's own MSP channel.
VapiStatus emit_supv_word(VcoreChannel* pstChnl, uint16_t usFcode, uint16_t word8) {
  uint8_t cmd[kMspCmdBuf] = {};
  put_le16(cmd + 8, word8);
  return emit_supv(pstChnl, pstChnl->usMspChnl, usFcode, cmd, 10);
}

bool flag(uint8_t v) { return v <= 1; }

bool tdm_entry_valid(const VapiTdmBusEntry& e, uint16_t buses) {
  if (e.ucBusIndex >= buses || !flag(e.ucFlag9) || !flag(e.ucFlag10)) return false;
  for (uint8_t f : e.aucFlags)
    if (!flag(f)) return false;
  return e.usValueP >= kTdmPMin && e.usValueP <= kTdmPMax && e.usValueQ < kTdmQRLimit && e.usValueR < kTdmQRLimit;
}

bool is_supervisor(const VcoreChannel* pstChnl) { return pstChnl->usMspChnl == kMspSupervisorChannel; }

// The connection's IP header fields, or NULL for a channel that is neither VoIP nor FoIP.
// A VoIP connection's TOS is first set from the link's DSCP and kept in its block.
const VapiIpHdrParams* ip_hdr_of(VcoreChannel* pstChnl) {
  if (pstChnl->usConnType != kConnTypeVoip && pstChnl->usConnType != kConnTypeFoip) return nullptr;
  VAPI_ASSERT_NOT_NULL(pstChnl->pvParamCache);
  if (pstChnl->usConnType == kConnTypeFoip) return &static_cast<VapiFoipParams*>(pstChnl->pvParamCache)->stIpHdr;
  VapiIpHdrParams* h = &static_cast<VapiVoipParams*>(pstChnl->pvParamCache)->stIpHdr;
  h->ucTos = static_cast<uint8_t>(VCORE_GetNetSettings().ucRtpDscp << 2);
  return h;
}

// Bytes 8 to 21 and 34 to 37 of the IP/UDP header command from the block: word 8, the
// IPv4 header but its addresses, the UDP length and checksum.
void put_ip_hdr(uint8_t* cmd, const VapiIpHdrParams& h) {
  put_le16(cmd + 8, static_cast<uint16_t>(h.ucHdrByte1 << 8 | h.ucHdrByte2));
  uint8_t* ip = cmd + kMspIpHdrAt;
  ip[kIpVersionLength] = static_cast<uint8_t>(h.ucVersion << 4 | h.ucHdrLen);
  ip[kIpTos] = h.ucTos;
  put_host16(ip + kIpLength, h.usTotalLen);
  put_host16(ip + kIpId, h.usIdent);
  put_host16(ip + kIpFragment, h.usFlagsFrag);
  ip[kIpTtl] = h.ucTtl;
  ip[kIpProto] = h.ucProtocol;
  put_host16(ip + kIpCheck, h.usChecksum);
  uint8_t* udp = cmd + kMspUdpHdrAt;
  put_host16(udp + kUdpLength, h.usUdpLen);
  put_host16(udp + kUdpCheck, h.usUdpChecksum);
}

// The addresses and, with the block's header, the ports (all in network order).
void put_ip_addrs(uint8_t* cmd, uint32_t src, uint32_t dst, bool ports, uint16_t src_port, uint16_t dst_port) {
  put_host32(cmd + kMspIpHdrAt + kIpSrc, src);
  put_host32(cmd + kMspIpHdrAt + kIpDst, dst);
  if (!ports) return;
  put_host16(cmd + kMspUdpHdrAt + kUdpSrcPort, src_port);
  put_host16(cmd + kMspUdpHdrAt + kUdpDstPort, dst_port);
}

}  // namespace

VapiStatus VCORE_SupvCreateChannel(VcoreChannel* pstChnl, uint16_t usConnType, uint16_t usTimeslot) {
  if (pstChnl == nullptr) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  put_le16(cmd + 8, usConnType);
  put_le16(cmd + 10, usTimeslot);
  return emit_supv(pstChnl, kMspSupervisorChannel, kMspFcCreateChannel, cmd, 12);
}

VapiStatus VCORE_DestroyChannel(VcoreChannel* pstChnl, uint16_t usMspChnl) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstChnl->pstDev);
  UT_TRACE(kVapiModVcore, 2, "VCORE_DestroyChannel->Dev-%u,Ch-%u", pstChnl->pstDev->uiDevId, usMspChnl);
  emit_supv_word(pstChnl, kMspFcDestroyChannel, usMspChnl);  // word 10 stays 0
  return SUCCESS;
}

VapiStatus VCORE_SupvCmd0013(VcoreChannel* pstChnl) {
  if (pstChnl == nullptr) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  put_le16(cmd + 8, 4);
  return emit_supv(pstChnl, kMspSupervisorChannel, kMspFcSupv0013, cmd, 10);
}

VapiStatus VCORE_SupvCmd010A(VcoreChannel* pstChnl, uint8_t ucOn) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  return emit_supv_word(pstChnl, kMspFcSupv010A, ucOn != 0 ? 1 : 0);
}

VapiStatus VCORE_IpServiceConfig(VcoreChannel* pstChnl, uint8_t ucParamA, uint8_t ucParamB) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  return emit_supv_word(pstChnl, kMspFcIpServiceConfig, static_cast<uint16_t>((ucParamA & 1) | (ucParamB & 3) << 8));
}

VapiStatus VCORE_SetIpAddr(VcoreChannel* pstChnl, uint32_t uiIpAddr) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMspCmdBuf] = {};
  put_host32(cmd + 8, uiIpAddr);
  return emit_supv(pstChnl, pstChnl->usMspChnl, kMspFcIpAddr, cmd, 12);
}

VapiStatus VCORE_SetIpAddrList(VcoreChannel* pstChnl, const uint32_t* puiIpAddrs, uint8_t ucCount) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(puiIpAddrs);
  if (ucCount > kMspMaxIpAddrs) return VAPI_ERR_INVALID_PARAM;
  uint8_t cmd[kMspCmdBuf] = {};
  for (uint8_t i = 0; i < ucCount; ++i) put_host32(cmd + 8 + 4u * i, puiIpAddrs[i]);
  return emit_supv(pstChnl, pstChnl->usMspChnl, kMspFcIpAddrList, cmd, static_cast<uint8_t>(8 + 4 * ucCount));
}

VapiStatus VCORE_EnableARP(VcoreChannel* pstChnl) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  return emit_supv_word(pstChnl, kMspFcEnableArp, 1);
}

VapiStatus VCORE_EnableICMP(VcoreChannel* pstChnl) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  return emit_supv_word(pstChnl, kMspFcEnableIcmp, kIcmpOn);
}

// Checks the bus count, the entry count and every entry the entry count names before
// the bus count goes out.
VapiStatus VCORE_TdmCmd0417(VcoreChannel* pstChnl, const VapiTdmParams* pstTdm) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstTdm);
  uint16_t buses = pstTdm->usBusCount;
  if ((buses != 1 && buses != 2 && buses != 4) || pstTdm->ucEntryCount > buses) return VAPI_ERR_INVALID_PARAM;
  for (uint8_t i = 0; i < pstTdm->ucEntryCount; ++i)
    if (!tdm_entry_valid(pstTdm->astEntries[i], buses)) return VAPI_ERR_INVALID_PARAM;
  return emit_supv_word(pstChnl, kMspFcTdm0417, buses);
}

VapiStatus VCORE_TdmCmd0405(VcoreChannel* pstChnl, uint8_t ucValue) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  return emit_supv_word(pstChnl, kMspFcTdm0405, ucValue);
}

// Word 8: flags 1 to 8 at bits 15 down to 8, P's low byte. Word 10: flags 9 and 10 at
// bits 11 and 10, Q's bits 10-11 at bits 14-15 and its bits 0-9 in place. Word 12: R.
// Word 14: bus index << 2, P's high byte.
VapiStatus VCORE_TdmCmd0407(VcoreChannel* pstChnl, const VapiTdmBusEntry* pstEntry) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pstEntry);
  const VapiTdmBusEntry& e = *pstEntry;
  uint32_t w8 = e.usValueP & 0xFF;
  for (int i = 0; i < 8; ++i) w8 |= static_cast<uint32_t>(e.aucFlags[i]) << (15 - i);
  uint32_t q = e.usValueQ;
  uint32_t w10 = static_cast<uint32_t>(e.ucFlag9) << 11 | static_cast<uint32_t>(e.ucFlag10) << 10 |
                 (q >> 10 & 3) << 14 | (q & 0x3FF);
  uint8_t cmd[kMspCmdBuf] = {};
  put_le16(cmd + 8, static_cast<uint16_t>(w8));
  put_le16(cmd + 10, static_cast<uint16_t>(w10));
  put_le16(cmd + 12, e.usValueR);
  put_le16(cmd + 14, static_cast<uint16_t>(e.ucBusIndex << 2 | e.usValueP >> 8));
  return emit_supv(pstChnl, pstChnl->usMspChnl, kMspFcTdm0407, cmd, 16);
}

// Word 8 = 1, then the Ethernet header in network order: destination, source, and the
// EtherType, behind an 802.1Q tag (id | priority << 13) when the link has a VLAN.
VapiStatus VCORE_SendEthMacAddr(VcoreChannel* pstChnl, const uint8_t pastSrcEthMac[6],
                                const uint8_t pastDestEthMac[6]) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  VAPI_ASSERT_NOT_NULL(pastSrcEthMac);
  VAPI_ASSERT_NOT_NULL(pastDestEthMac);
  MspNetSettings net = VCORE_GetNetSettings();
  uint8_t cmd[kMspCmdBuf] = {};
  put_le16(cmd + 8, 1);
  uint8_t len = kMspEthHdrAt + kEthHeader;
  if (net.usVlanId == kMspNoVlan) {
    eth_header_encode(cmd + kMspEthHdrAt, pastDestEthMac, pastSrcEthMac, kEthTypeIp);
  } else {
    eth_vlan_header_encode(cmd + kMspEthHdrAt, pastDestEthMac, pastSrcEthMac,
                           static_cast<uint16_t>(net.usVlanId | net.ucVlanPrio << 13), kEthTypeIp);
    len = kMspEthHdrAt + kEthVlanHeader;
  }
  bool supv = is_supervisor(pstChnl);
  return msp_emit(pstChnl, pstChnl->usMspChnl, supv ? kMspClassSupervisor : kMspClassChannel, kMspTypeConfig,
                  supv ? kMspFcEthMacDev : kMspFcEthMacChnl, cmd, len, nullptr);
}

// Word 8, the IPv4 header at bytes 10 to 29 and the UDP header at 30 to 37. Fields the
// block holds go in as stored; addresses and ports are kept in network order.
VapiStatus VCORE_SetIpHdrChnl(VcoreChannel* pstChnl, const VapiIpUdpOverride* pstOverride) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  uint8_t cmd[kMspCmdBuf] = {};
  const VapiIpHdrParams* hdr = ip_hdr_of(pstChnl);
  if (hdr != nullptr) put_ip_hdr(cmd, *hdr);
  if (pstOverride != nullptr) {
    put_ip_addrs(cmd, pstOverride->uiSrcIpAddr, pstOverride->uiDestIpAddr, hdr != nullptr,
                 pstOverride->usSrcUdpPort, pstOverride->usDestUdpPort);
  } else {
    VAPI_ASSERT_NOT_NULL(pstChnl->pstDev);
    put_ip_addrs(cmd, pstChnl->pstDev->uiDevIpAddr, pstChnl->uiDestIpAddr, hdr != nullptr, pstChnl->usSrcUdpPort,
                 pstChnl->usDestUdpPort);
  }
  bool supv = is_supervisor(pstChnl);
  return msp_emit(pstChnl, pstChnl->usMspChnl, supv ? kMspClassSupervisor : kMspClassChannel, kMspTypeConfig,
                  supv ? kMspFcIpHdrDev : kMspFcIpHdrChnl, cmd, kIpHdrLen, nullptr);
}
