// Builders of the commands that manage the DSP as a device and give its packets their
// Ethernet, IP and UDP headers: channel creation and destruction, the device's one-time
// set-up commands, its IP service, address, address list, ARP and ICMP, the Ethernet and
// IP/UDP headers of the device (class 6) or of one connection (class 2), and the three
// TDM bus commands. Supervisor commands (class 6, type 0) go on the MSP channel of the
// channel given (the device's supervisor channel) unless a builder says otherwise.
//
// Every builder builds one command and sends it at once (the send's status). A value
// out of range returns -68004 with nothing sent; a NULL channel or record stops the
// process (VAPI_ASSERT) unless the builder says it returns -68004.
// Callers: the request handlers, on the request's current thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VAPI/common/vapi/vapi_params.h"
#include "VAPI/common/vapi/vapi_status.h"
#include "VAPI/common/vapi/vapi_types.h"
#include "platform/ipv4_layout.h"

// Function codes.
constexpr uint16_t kMspFcCreateChannel = 0x0010;
constexpr uint16_t kMspFcDestroyChannel = 0x0011;
constexpr uint16_t kMspFcSupv0013 = 0x0013;
constexpr uint16_t kMspFcEthMacDev = 0x0100;      // Ethernet header of the device
constexpr uint16_t kMspFcEnableArp = 0x0105;
constexpr uint16_t kMspFcSupv010A = 0x010A;
constexpr uint16_t kMspFcIpAddrList = 0x010F;
constexpr uint16_t kMspFcIpHdrDev = 0x0300;       // IP/UDP header of the device
constexpr uint16_t kMspFcIpServiceConfig = 0x0302;
constexpr uint16_t kMspFcIpAddr = 0x0303;
constexpr uint16_t kMspFcEnableIcmp = 0x0304;
constexpr uint16_t kMspFcTdm0405 = 0x0405;
constexpr uint16_t kMspFcTdm0407 = 0x0407;
constexpr uint16_t kMspFcTdm0417 = 0x0417;
constexpr uint16_t kMspFcIpHdrChnl = 0x9000;      // IP/UDP header of a connection
constexpr uint16_t kMspFcEthMacChnl = 0x9010;     // Ethernet header of a connection

constexpr unsigned kMspMaxIpAddrs = 10;           // addresses of one 0x010F

// Where the headers stand in the header commands (0x0100 and 0x9010: the Ethernet
// header; 0x0300 and 0x9000: the IPv4 and the UDP header), behind word 8.
constexpr size_t kMspEthHdrAt = 10;
constexpr size_t kMspIpHdrAt = 10;
constexpr size_t kMspUdpHdrAt = kMspIpHdrAt + kIpHeader;

// ---- Supervisor commands ----
VapiStatus VCORE_SupvCreateChannel(VcoreChannel* pstChnl, uint16_t usConnType, uint16_t usTimeslot);  // 0x0010 on 0xFFFF; NULL channel: -68004
VapiStatus VCORE_DestroyChannel(VcoreChannel* pstChnl, uint16_t usMspChnl);     // 0x0011; 0 whatever the send gives
VapiStatus VCORE_SupvCmd0013(VcoreChannel* pstChnl);                            // 0x0013 on 0xFFFF; NULL channel: -68004
VapiStatus VCORE_SupvCmd010A(VcoreChannel* pstChnl, uint8_t ucOn);              // 0x010A, word 8 = 1 when ucOn
VapiStatus VCORE_IpServiceConfig(VcoreChannel* pstChnl, uint8_t ucParamA, uint8_t ucParamB);  // 0x0302
VapiStatus VCORE_SetIpAddr(VcoreChannel* pstChnl, uint32_t uiIpAddr);           // 0x0303, address in network order
VapiStatus VCORE_SetIpAddrList(VcoreChannel* pstChnl, const uint32_t* puiIpAddrs, uint8_t ucCount);  // 0x010F, at most 10
VapiStatus VCORE_EnableARP(VcoreChannel* pstChnl);                              // 0x0105
VapiStatus VCORE_EnableICMP(VcoreChannel* pstChnl);                             // 0x0304
VapiStatus VCORE_TdmCmd0417(VcoreChannel* pstChnl, const VapiTdmParams* pstTdm);  // the whole record checked first
VapiStatus VCORE_TdmCmd0405(VcoreChannel* pstChnl, uint8_t ucValue);            // the record's entry count
VapiStatus VCORE_TdmCmd0407(VcoreChannel* pstChnl, const VapiTdmBusEntry* pstEntry);  // one bus entry, not checked again

// ---- The device's headers (supervisor channel) or a connection's ----
// 0x0100 / 0x9010: the header the DSP puts in front of its packets, destination first;
// with an 802.1Q tag (28 bytes) unless the link's VLAN id is 0xFFFF (24 bytes).
VapiStatus VCORE_SendEthMacAddr(VcoreChannel* pstChnl, const uint8_t pastSrcEthMac[6],
                                const uint8_t pastDestEthMac[6]);
// 0x0300 / 0x9000: the IPv4 and UDP headers from the connection's block; the addresses
// and ports from pstOverride, or when it is NULL from the device (source address) and
// the channel. A VoIP connection's block first takes the link's DSCP x 4 as its TOS.
VapiStatus VCORE_SetIpHdrChnl(VcoreChannel* pstChnl, const VapiIpUdpOverride* pstOverride);
