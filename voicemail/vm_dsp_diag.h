// The DSP statistics queries behind the console's "eth" and "dsp stat"
// (voicemail/vm_console.h): synchronous commands answered within 2000 ms. Each result
// goes to `out` as 32-bit parameter words, at most `size` bytes.
#pragma once

#include <cstddef>
#include <cstdint>

int dsp_query_eth_stats(int mode, uint32_t* out, size_t size);         // class 5 type 0; 0 answered
int dsp_query_voip_stats(uint16_t channel, uint32_t* out, size_t size);  // class 1 type 14 of the MSP channel
// The voice statistics of the connection's relay context (direction 1: context
// relay_dsp_channel_index(connection), which none of the eight is); -1 no context.
int vapi_statVoipCombinedVoice(int connection, int direction, uint32_t* out, size_t size);
int dir_from_code(int code);                                            // 16 -> 1, 1 -> 0, 17 -> 2, else 3
