// Traces of MSP payloads never show key material: the parameter words of the SRTP key
// and salt commands (function codes 0x8200 and 0x8201) are masked in every dump.
#pragma once

#include <cstdint>

#include "VAPI/common/vapi/gtl_msg.h"

// True for the function codes whose parameters carry keys or salts.
inline bool msp_fcode_carries_keys(uint16_t fcode) { return fcode == 0x8200 || fcode == 0x8201; }

// True when byte `pos` of the message's payload lies among the parameters (byte 8 on)
// of a command that carries keys, and so must not be shown.
bool msp_payload_byte_secret(const GtlMsg* msg, uint32_t pos);
