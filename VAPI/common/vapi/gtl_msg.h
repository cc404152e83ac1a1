// The MSP message: what the library says to the voice DSP and what the DSP says back.
// A `GtlMsg` record holds one or more MSP commands back to back in its payload.
//
// GtlMsg (record in memory, not a wire layout):
//   flags        u16  bit 0: commands in host form; bit 1: a valid control message.
//                     3 for every command the library builds, 2 for the boot loader's
//                     (device order); 0xFFFF and 0xFFEE the engine's time-out and
//                     terminator messages, which have no payload.
//   length       u16  payload bytes: the commands' lengths, each rounded up to 4
//   MSP channel  u16  0xFFFF is the device's supervisor channel
//   reserved     u16  0
//   byte length  u32  the same length as a 32-bit value
//   payload      the commands
//
// MspCommand in host form (flags bit 0 set), offsets from the command's start, 16-bit
// values little-endian (the host's order):
//   0  u8   command length, byte 0 to the last parameter byte, padding not counted
//   1  u8   sequence index (0 as built; the send step stamps the first command)
//   2  u8   command type
//   3  u8   command class
//   4  u16  function code
//   6  u16  0 as built; in a received command the first word behind the count
//   8  u16… parameters
//   L  zero bytes up to the next multiple of 4
// In device order (flags bit 0 clear) bytes 0 to 3 are index, length, class, type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"

struct GtlMsg {
  uint16_t usFlags;
  uint16_t usLength;
  uint16_t usMspChnl;
  uint16_t usReserved;
  uint32_t uiByteLen;
  uint8_t* pucPayload;
};

constexpr uint16_t kGtlFlagHostForm = 0x0001;   // commands in host form
constexpr uint16_t kGtlFlagValid = 0x0002;      // a valid control message
constexpr uint16_t kGtlMsgCommand = 0x0003;     // every command the library builds
constexpr uint16_t kGtlMsgBoot = 0x0002;        // boot loader commands (device order)
constexpr uint16_t kGtlMsgTimeout = 0xFFFF;     // the engine's time-out message
constexpr uint16_t kGtlMsgTerminator = 0xFFEE;  // the engine's terminator message
constexpr uint16_t kMspSupervisorChannel = 0xFFFF;

constexpr size_t kMspHeaderLen = 8;      // length, index, type, class, code, word 6
constexpr size_t kMspStatusOffset = 8;   // status word of a configuration reply

// Command classes and types in use.
constexpr uint8_t kMspClassChannel = 2;
constexpr uint8_t kMspClassSupervisor = 6;
constexpr uint8_t kMspClassBoot = 4;
constexpr uint8_t kMspTypeConfig = 0;        // answered with type 2
constexpr uint8_t kMspTypeQuery = 1;         // answered with type 4
constexpr uint8_t kMspTypeConfigReply = 2;   // first parameter: status, 0 success
constexpr uint8_t kMspTypeIndication = 3;
constexpr uint8_t kMspTypeQueryReply = 4;
constexpr uint8_t kMspTypeNoReply = 5;       // the DSP does not answer
constexpr uint8_t kMspTypeAlert = 0x75;

inline uint32_t msp_round4(uint32_t n) { return (n + 3u) & ~3u; }

// Fields of one command, read by the form the message's flags give.
inline bool msp_host_form(const GtlMsg* msg) { return (msg->usFlags & kGtlFlagHostForm) != 0; }
inline uint8_t msp_cmd_length(const uint8_t* cmd, bool host) { return host ? cmd[0] : cmd[1]; }
inline uint8_t msp_cmd_index(const uint8_t* cmd, bool host) { return host ? cmd[1] : cmd[0]; }
inline uint8_t msp_cmd_type(const uint8_t* cmd, bool host) { return host ? cmd[2] : cmd[3]; }
inline uint8_t msp_cmd_class(const uint8_t* cmd, bool host) { return host ? cmd[3] : cmd[2]; }
inline uint16_t msp_cmd_fcode(const uint8_t* cmd) { return get_le16(cmd + 4); }
inline void msp_cmd_set_index(uint8_t* cmd, bool host, uint8_t index) { cmd[host ? 1 : 0] = index; }

// True when the message has a payload holding at least a command header's first six
// bytes (length, index, type, class, function code), so those may be read.
inline bool gtl_msg_has_command(const GtlMsg* msg) {
  return msg != nullptr && msg->pucPayload != nullptr && msg->uiByteLen >= 6;
}
