// What the builders of this folder share beyond the header fill: the zeroed buffer a
// command is written into and the last step that sends the command alone or appends
// it to a multi-command message. Fields are written through platform/byteorder.h: the
// 16-bit words little-endian, RTP and Ethernet fields big-endian, and values kept in
// the order they go out (addresses and ports in network order, the IP header's 16-bit
// fields) in host order, their bytes as they stand in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "VAPI/common/vapi/mspcmds/msp_header.h"
#include "VAPI/common/vapi/vapi_status.h"
#include "platform/byteorder.h"

// The request engine's send step: stamps the channel's sequence index into the first
// command, adds the 4 trailing zero bytes to both lengths, starts the channel's
// response timer and writes the message to the transport. The transport's status.
VapiStatus VCORE_SendMspCmd(VcoreChannel* pstChnl, GtlMsg* pstMsg);

// Room for the longest command built here (0x010F with ten addresses: 48 bytes) and
// the 4 zero bytes behind it.
constexpr size_t kMspCmdBuf = 52;

// The last step of a builder whose command of `ucCmdLen` bytes stands in `pucCmd` (a
// zeroed buffer of kMspCmdBuf bytes, parameters written from byte 8): without a
// multi-command message the header is filled and the command sent on `usMspChnl` with
// VCORE_SendMspCmd, whose status is returned; with one, the command is copied behind
// the commands already there, its header filled and the append completed
// (VCORE_AppendMspCmd), and 0 is returned, or -68003 when the message has no room
// left for it (the message is then unchanged).
VapiStatus msp_emit(VcoreChannel* pstChnl, uint16_t usMspChnl, uint8_t ucCmdClass,
                    uint8_t ucCmdType, uint16_t usFcode, uint8_t* pucCmd, uint8_t ucCmdLen,
                    GtlMsg* pstMultiMsg);
