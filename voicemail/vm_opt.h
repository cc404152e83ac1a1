// Values the voice-mail engine chooses, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned kDspVersionText = 32;  // each of the three DSP version texts, in bytes

// ---- Voice channels ----
constexpr size_t kChannelPath = 40;         // a file path, NUL included
constexpr size_t kChannelBuffer = 16384;    // the playback's read buffer; a recording's block is its start
constexpr size_t kPlayListMax = 256;        // prompts or greeting types in a play list
constexpr size_t kPlayFrameData = 720;      // voice bytes a play frame holds
constexpr size_t kHeaderFiller = 40;        // 0xFF bytes copied into a user message's header
constexpr uint16_t kAuditAnswerBytes = 8;   // the channel audit's answer: one state byte per channel

// ---- DSP start-up ----
// Destination of the Ethernet header the DSP puts on its device-level packets: a fixed
// unicast address built into every board (locally administered).
constexpr uint8_t kDspDeviceDestMac[6] = {0x02, 0x51, 0x4F, 0x52, 0x42, 0x01};
constexpr uint16_t kDspTimeslots = 32;           // TDM timeslots of the bus
constexpr uint16_t kDspRtpFilterLow = 60000;     // the DSP's own RTP port range
constexpr uint16_t kDspRtpFilterHigh = 64095;
constexpr uint16_t kBoardRtpFilterLow = 8002;    // the board's RTP ports the relay forwards to it
constexpr uint16_t kBoardRtpFilterHigh = 8990;
constexpr const char* kDspAllHostsGroup = "224.0.0.1";  // the group every DSP joins

// ---- Packet relay ("/dev/devNetc") ----
constexpr uint32_t kRelayHostAddr = 0x10000001;  // 16.0.0.1, the relay's internal address, host order
constexpr uint16_t kRelayHostPortBase = 50000;   // host side: + 4 x channel + 2 x stream (RTCP + 1)
constexpr uint16_t kRelayDspPortBase = 8002;     // DSP side, the same steps
