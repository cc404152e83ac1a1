// What every MSP command builder shares: the header fill, the append to a
// multi-command message, and the assertion that stops a builder given no channel or no
// parameter record. The message and command layouts are in gtl_msg.h.
#pragma once

#include <cstdint>

#include "VAPI/common/vapi/gtl_msg.h"
#include "VAPI/common/vapi/vapi_types.h"
#include "VAPI/vapi_opt.h"

// The payload buffer of a multi-command message (kMspMultiCmdPayload bytes) is
// allocated zeroed by the request handler that makes one; appended commands always
// leave its last 4 bytes zero.

// A NULL channel or parameter record is a programming error: the process stops with a
// message that names the condition, the source, the line and the builder. Always on,
// also in release builds.
#define VAPI_ASSERT(cond)                                                                    \
  ((cond) ? static_cast<void>(0)                                                             \
          : vapi_assert_fail(#cond, "../VAPI/common/vapi/mspcmds/" __FILE_NAME__, __LINE__, \
                             __func__))
#define VAPI_ASSERT_NOT_NULL(ptr)                                                             \
  ((ptr) != nullptr ? static_cast<void>(0)                                                   \
                    : vapi_assert_fail(#ptr " != ((void *)0)",                               \
                                       "../VAPI/common/vapi/mspcmds/" __FILE_NAME__, __LINE__, \
                                       __func__))

// Prints "<program>: <source>:<line>: <builder>: Assertion `<condition>' failed." on
// standard error and aborts.
[[noreturn]] void vapi_assert_fail(const char* condition, const char* source, unsigned line,
                                   const char* builder);

// Fills the message header (flags 3, both lengths = the command length rounded up to
// a multiple of 4, the MSP channel, reserved 0) and the header of the payload's first
// command (length byte, index 0, type, class, function code). Nothing else is touched.
void VCORE_SetMspHeader(GtlMsg* pstMsg, uint16_t usMspChnl, uint8_t ucCmdClass, uint8_t ucCmdType,
                        uint16_t usFcode, uint8_t ucCmdLen);

// Where a builder writes a command of `ucCmdLen` bytes that it appends to the
// multi-command message: the payload behind the commands already there. NULL when the
// padded command and the 4 trailing zero bytes would not fit the payload buffer.
uint8_t* VCORE_MultiCmdSlot(GtlMsg* pstMultiMsg, uint8_t ucCmdLen);

// Completes the append of the command that `pstOwn` describes (its header filled by
// VCORE_SetMspHeader, its payload at the slot): the message takes the command's flags,
// channel and reserved word, its lengths grow by the command's padded length, and the
// channel's current sequence index goes into the message's first command, read under
// the channel's send lock. 0.
int VCORE_AppendMspCmd(VcoreChannel* pstChnl, GtlMsg* pstMultiMsg, const GtlMsg* pstOwn);
