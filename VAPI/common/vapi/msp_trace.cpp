// Which payload bytes a trace may show.
#include "VAPI/common/vapi/msp_trace.h"

bool msp_payload_byte_secret(const GtlMsg* msg, uint32_t pos) {
  if (!gtl_msg_has_command(msg) || pos >= msg->uiByteLen) return false;
  const uint8_t* p = msg->pucPayload;
  uint32_t len = msg->uiByteLen;
  if (!msp_host_form(msg))  // device order: one command
    return msp_fcode_carries_keys(msp_cmd_fcode(p)) && pos >= kMspHeaderLen;
  uint32_t offset = 0;
  while (offset + 6 <= len) {
    uint32_t step = msp_round4(p[offset]);
    if (step == 0 || offset + step > len) step = len - offset;  // the rest is one command
    if (pos < offset + step)
      return msp_fcode_carries_keys(msp_cmd_fcode(p + offset)) && pos >= offset + kMspHeaderLen;
    offset += step;
  }
  return false;  // the trailing zero bytes
}
