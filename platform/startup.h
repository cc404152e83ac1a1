// Process start-up: the threads that build the console system, the start gates
// through which console tasks wait for it, the watchdog back-up, and the exit order.
#pragma once

#include <cstdint>

#include "platform/platform_opt.h"

void app_exit();                 // the exit order: "mexit"
int _StartUartThreadTcpTrace();  // starts _UartThreadTcpTrace; the creation result
int _WaitStartGateA();           // waits until Init_Task lets console tasks go
int _WaitStartGateB();
void _InitConsolePorts();        // output ports 0 to 3 and input port 0 on line 0
int _InitTaskLauncher();         // the second start of the console system (unused)

// The network start failed: fixed mode, the configured or fallback addresses and the
// boot server into the boot environment, then a watchdog restart. Never returns.
[[noreturn]] void startup_network_failure(bool dhcp_mode);

// ---- Lower layer: the watchdog back-up of _UartThreadTcpTrace, one step per 100 ms ----
struct WatchdogBackup {
  uint32_t last_tick = 0;
  uint32_t stall = 0;
};
// Compares the service tick with the last one seen and forces a kick while the main
// loop stands still, at most kBackupKicksMax times per stall. True when it kicked.
bool watchdog_backup_step(WatchdogBackup& state, uint32_t service_tick);
