// Start and stop of the protocol stack: the queue table, the timers and the
// discovery state first, then the receive and the transmit thread. The stack takes
// what it needs of its user at the start.
#pragma once

#include <cstdint>

#include "link/stack/pttx.h"

constexpr uint32_t kStackRemoteMode = 0x01;  // bit 0 of the start flags

// The MAC for a destination (IPv4, host order) that comes without one: true and the
// MAC, or false. Called on the transmit thread.
using PtDirectMacFn = bool (*)(uint32_t address, uint8_t mac[6]);

struct PtStackConfig {
  uint32_t flags;             // kStackRemoteMode
  uint32_t local_ip;          // the board's own address, host order
  uint8_t local_mac[6];       // the board's own MAC
  PtDirectMacFn direct_mac;   // NULL: every destination without a MAC goes by its socket
  PtRawSendFn raw_sender;     // NULL: every packet goes by its socket
};

int32_t ptLinkProtInitialize(const PtStackConfig& config);  // 0 or -1; a second call returns 0 at once
int32_t ptLinkProtShutdown();                  // 0
int32_t ptSetRemoteMode(uint32_t flags);       // 0: the remote-mode byte := bit 0
uint8_t ptIsRemoteMode();                      // the remote-mode byte
int ptGetErrno();                              // the calling thread's errno

// The stack's own copy of the board's address, taken at the start.
uint32_t ptLocalIp();              // host order
const uint8_t* ptLocalMac();       // six bytes
// The user's MAC for a destination without one (PtDirectMacFn); false without a user's.
bool ptDirectMac(uint32_t address, uint8_t mac[6]);
