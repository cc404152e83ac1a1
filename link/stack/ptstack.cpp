/*
 * Brings the protocol stack up and down and holds the settings its parts read: own address, own
 * MAC, remote mode and an optional address lookup. Initialization stores these first, because the
 * receive side binds and filters with them, then sets up queues, timers and sockets. Shutdown
 * stops the transmit and receive sides before it closes the tables they use.
 */
#include "link/stack/ptstack.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "link/stack/ptnat.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptrku.h"
#include "link/stack/ptrx.h"
#include "link/stack/pttimer.h"
#include "link/stack/pttx.h"

namespace {
bool g_started = false;
std::atomic<uint8_t> g_remote{0};
uint32_t g_own_ip = 0;
uint8_t g_own_mac[6] = {};
PtDirectMacFn g_direct_mac = nullptr;
}  // namespace

int32_t ptSetRemoteMode(uint32_t flags) {
  g_remote = static_cast<uint8_t>(flags & kStackRemoteMode);
  return 0;
}

uint8_t ptIsRemoteMode() { return g_remote; }

int ptGetErrno() { return errno; }

uint32_t ptLocalIp() { return g_own_ip; }
const uint8_t* ptLocalMac() { return g_own_mac; }

bool ptDirectMac(uint32_t address, uint8_t mac[6]) { return g_direct_mac != nullptr && g_direct_mac(address, mac); }

int32_t ptLinkProtInitialize(const PtStackConfig& config) {
  if (g_started) return 0;
  uint32_t flags = config.flags;
  ptSetRemoteMode(flags);
  g_own_ip = config.local_ip;
  std::memcpy(g_own_mac, config.local_mac, 6);
  g_direct_mac = config.direct_mac;
  ptPktSetRawSender(config.raw_sender);
  ptMsgQTableInit();
  ptTimerInit();
  ptNatInit();
  ptRkuServerStart();
  bool ok = ptPktRxStart(flags) == 0;
  // The receive side already runs at this point, so it must be stopped before the shared tables
  // are closed below.
  if (ok && ptPktTxStart(flags) != 0) {
    ptPktRxStop();
    ok = false;
  }
  if (!ok) {
    ptNatClose();
    ptTimerShutdown();
    ptMsgQTableClose();
    return -1;
  }
  g_started = true;
  return 0;
}

int32_t ptLinkProtShutdown() {
  if (!g_started) return 0;
  g_started = false;
  ptPktTxStop();
  ptPktRxStop();
  ptRkuServerStop();
  ptNatClose();
  ptTimerShutdown();
  ptMsgQTableClose();
  return 0;
}
