// NAT address discovery in remote mode, as far as the receive and transmit sides use
// it. Until discovery itself lands the board runs no discovery: discovery messages are
// ignored, the state stays idle (off outside remote mode) and no address is mapped.
#pragma once

#include <cstdint>

struct ptRxSlot;

constexpr uint32_t kNatOff = 1;
constexpr uint32_t kNatIdle = 2;
constexpr uint32_t kNatRunning = 8;
constexpr uint32_t kNatDone = 16;
constexpr uint32_t kNatFailed = 32;

void ptNatInit();    // also clears the peer's version byte and the node registration
void ptNatClose();
uint32_t ptNatGetState();                                         // 1 off, 2 idle, ...
int32_t ptNatDiscoveryStart(uint8_t level, uint32_t server, uint16_t port);  // -1 refused
int32_t ptNatGetMappedAddr(uint32_t* address, uint16_t* port);    // 0 when a result stands
uint8_t ptNatServerMapped();

// ---- Lower layer: the receive and transmit sides ----
int32_t ptPktOnNatMsg(const ptRxSlot* slot);       // a discovery message; -1 not handled
void ptNatStopTimer();                             // a binding answer stops the request timer
void ptNatOnRequestLost();                         // a binding request was given up
void ptNatSetReachAddr(uint32_t address);          // where the peer reaches this board (host order)
uint32_t ptNatGetReachAddr();
uint32_t ptNatGetMappedIp();                       // host order, 0 none
