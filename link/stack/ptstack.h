// Start and stop of the protocol stack: the queue table, the timers and the
// discovery state first, then the receive and the transmit thread.
#pragma once

#include <cstdint>

constexpr uint32_t kStackRemoteMode = 0x01;  // bit 0 of the start flags

int32_t ptLinkProtInitialize(uint32_t flags);  // 0 or -1; a second call returns 0 at once
int32_t ptLinkProtShutdown();                  // 0
int32_t ptSetRemoteMode(uint32_t flags);       // 0: the remote-mode byte := bit 0
uint8_t ptIsRemoteMode();                      // the remote-mode byte
int ptGetErrno();                              // the calling thread's errno

// The stack's own copy of the board's address, taken at the start.
uint32_t ptLocalIp();              // host order
const uint8_t* ptLocalMac();       // six bytes
