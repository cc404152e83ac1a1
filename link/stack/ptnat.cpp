// Discovery placeholder: the state and addresses the stack reads, without discovery.
#include "link/stack/ptnat.h"

#include <atomic>

#include "link/stack/ptreg.h"
#include "link/stack/ptrx.h"
#include "link/stack/ptstack.h"

namespace {
std::atomic<uint32_t> g_reach{0};
}  // namespace

void ptNatInit() {
  ptPktRxClearPeerVersion();
  ptPeerIdentityInit();
  g_reach = 0;
}

void ptNatClose() {}

uint32_t ptNatGetState() { return ptIsRemoteMode() ? kNatIdle : kNatOff; }

int32_t ptNatDiscoveryStart(uint8_t, uint32_t, uint16_t) { return -1; }

int32_t ptNatGetMappedAddr(uint32_t* address, uint16_t* port) {
  if (address != nullptr) *address = 0;
  if (port != nullptr) *port = 0;
  return -1;
}

uint8_t ptNatServerMapped() { return 0; }

int32_t ptPktOnNatMsg(const ptRxSlot*) { return -1; }
void ptNatStopTimer() {}
void ptNatOnRequestLost() {}
void ptNatSetReachAddr(uint32_t address) { g_reach = address; }
uint32_t ptNatGetReachAddr() { return g_reach; }
uint32_t ptNatGetMappedIp() { return 0; }
