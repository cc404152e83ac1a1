// Values the DSP voice API library chooses, in one place: its device configuration,
// table sizes, time-outs and trace limits. Command layouts keep their own constants.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Device configuration ----
constexpr unsigned kConfigRows = 10;  // built-in rows; the library opens row 0, the board's DSP
constexpr uint8_t kDefaultHostMac[6] = {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA};  // each row's host MAC until queried
constexpr uint8_t kDsp0Mac[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};         // the board's DSP
constexpr uint32_t kMaxDevices = 20;      // device table and device array slots
constexpr unsigned kDmgrConfSlots = 64;   // conferences of one device
constexpr unsigned kGtlNameMax = 16;      // characters kept of an interface or device name

// ---- Requests and the transport ----
constexpr uint32_t kRespTimeoutSec = 30;          // every request's response timer
constexpr uint32_t kMspMultiCmdPayload = 256;     // payload of a multi-command message
constexpr int kRcvWaitMs = 3000;                  // the receive thread looks at its run flag this often
constexpr unsigned kMacBuckets = 1024;            // buckets of the transport's device MAC table
// A timed wait sleeps at most this long on the host clock before it reads the board's
// clock again, so a clock that a test drives is followed as well.
constexpr uint64_t kWaitSliceNs = 100ull * 1000000ull;

// ---- Trace ----
constexpr uint8_t kVapiTraceStart = 7;  // every module's level at start: only error traces appear
constexpr size_t kUtLogMax = 150;       // longer texts are not written at all
