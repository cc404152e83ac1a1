// How the emulated board carries the DSP socket (family 27) on a host: each call of the
// firmware becomes one AF_UNIX datagram to the DSP emulator, and each packet of the
// DSP one datagram back. The address record, the registration record and the buffers
// inside are the driver's own, byte for byte (VAPI/transport/csme_layout.h).
//
// Firmware to emulator, a registration (setsockopt):
//   0  u32  kDspWireRegister
//   4  u32  option level (269)
//   8  u32  option name (1)
//  12  the option value (the 16-byte registration record)
// Firmware to emulator, a message (sendmsg):
//   0  u32  kDspWireMessage
//   4  24-byte address record
//  28  the buffers, 1508 bytes each, at most 11
// Emulator to firmware, a packet (recvmsg):
//   0  24-byte address record
//  24  u32  the count of filled buffers, as the driver writes it into the control word
//  28  the buffers
// All u32 values little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VAPI/transport/csme_layout.h"
#include "platform/byteorder.h"

constexpr size_t kDspWireRegHeader = 12;
constexpr uint32_t kDspWireRegister = 0x31474552;  // "REG1"
constexpr uint32_t kDspWireMessage = 0x3147534D;   // "MSG1"
constexpr size_t kDspWireRxHeader = kCsmeAddrLen + 4;
constexpr size_t kDspWireTxHeader = 4 + kCsmeAddrLen;
// Largest datagram either side reads whole; longer ones arrive cut.
constexpr size_t kDspWireMaxDatagram = kDspWireRxHeader + 16 * kCsmeBufLen;

// Socket below the board root at which an emulator in another process listens.
constexpr const char* kDspExternalSocket = "dev/csme";
