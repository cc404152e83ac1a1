// What the platform layer calls of the subsystems built after it: the link control,
// the voice-mail engine and the maintenance console. Each owner registers its table at
// start-up (`g_platform_link_ops.install(&table)`); until then the do-nothing defaults
// serve, so the platform runs and is tested without those libraries.
#pragma once

#include <cstdint>

#include "platform/hook_table.h"

// ---- The link control ----
struct PlatformLinkOps {
  bool (*link_ready)();   // registered with the call server and ready (LED service); false
  uint8_t (*rtp_dscp)();  // the link's DSCP; a ping's TOS is four times it; 0
};

// ---- The voice-mail engine ----
struct PlatformVoiceMailOps {
  void (*vm_check_full_led)();  // store-full LED on when both stores are full; nothing
};

// ---- The maintenance console ----
struct PlatformConsoleOps {
  int (*mnt_Init)();                 // console queues and threads, once by Init_Task; 0
  int (*mnt_MapMemory)();            // the console's memory windows, once by Init_Task; 0
  void (*mnt_NetDialogClear)();      // end the network dialog, once by _UartThreadTcpTrace
  int (*mnt_IsTaskActive)();         // 1 while a logged-in console session runs; 0
  int (*mnt_NetDialogKey)(int key);  // the dialog's per-key filter (1 echo and store); 0
  int (*mnt_IsConsoleBusy)();        // 1 from the first key of a log-in to its end; 0
};

extern HookTable<PlatformLinkOps> g_platform_link_ops;
extern HookTable<PlatformVoiceMailOps> g_platform_vm_ops;
extern HookTable<PlatformConsoleOps> g_platform_console_ops;
