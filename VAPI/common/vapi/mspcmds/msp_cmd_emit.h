// What the builders of this folder share beyond the header fill: the zeroed buffer a
// command is written into, the byte writers for its fields, and the last step that
// sends the command alone or appends it to a multi-command message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "VAPI/common/vapi/mspcmds/msp_header.h"
#include "VAPI/common/vapi/vapi_status.h"

// The request engine's send step: stamps the channel's sequence index into the first
// command, adds the 4 trailing zero bytes to both lengths, starts the channel's
// response timer and writes the message to the transport. The transport's status.
VapiStatus VCORE_SendMspCmd(VcoreChannel* pstChnl, GtlMsg* pstMsg);

// Room for the longest command built here (0x010F with ten addresses: 48 bytes) and
// the 4 zero bytes behind it.
constexpr size_t kMspCmdBuf = 52;

// Fields of a command under construction. Offsets are from the command's start.
inline void msp_put16_be(uint8_t* cmd, size_t off, uint16_t v) {
  cmd[off] = static_cast<uint8_t>(v >> 8);
  cmd[off + 1] = static_cast<uint8_t>(v);
}
inline void msp_put32_be(uint8_t* cmd, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) cmd[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint32_t msp_get32_be(const uint8_t* cmd, size_t off) {
  return static_cast<uint32_t>(cmd[off]) << 24 | static_cast<uint32_t>(cmd[off + 1]) << 16 |
         static_cast<uint32_t>(cmd[off + 2]) << 8 | cmd[off + 3];
}
// A value that is kept in the order it goes out (addresses and ports in network
// order, the IP header's 16-bit fields): its bytes as they stand in memory.
template <typename T>
inline void msp_put_stored(uint8_t* cmd, size_t off, const T& v) {
  std::memcpy(cmd + off, &v, sizeof v);
}
template <typename T>
inline void msp_get_stored(const uint8_t* cmd, size_t off, T* v) {
  std::memcpy(v, cmd + off, sizeof *v);
}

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
