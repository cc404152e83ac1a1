// Values the voice-mail engine chooses, in one place.
#pragma once

#include <cstdint>

constexpr unsigned kDspVersionText = 32;  // each of the three DSP version texts, in bytes

// ---- Packet relay ("/dev/devNetc") ----
constexpr uint32_t kRelayHostAddr = 0x10000001;  // 16.0.0.1, the relay's internal address, host order
constexpr uint16_t kRelayHostPortBase = 50000;   // host side: + 4 x channel + 2 x stream (RTCP + 1)
constexpr uint16_t kRelayDspPortBase = 8002;     // DSP side, the same steps
