// What the platform layer calls of the maintenance console. The console fills the
// table at start-up; until then every entry is an empty hook.
#pragma once

struct ConsoleHooks {
  int (*mnt_Init)();              // console queues and threads, once by Init_Task
  int (*mnt_MapMemory)();         // the console's memory windows, once by Init_Task
  void (*mnt_NetDialogClear)();   // end the network dialog, once by _UartThreadTcpTrace
  int (*mnt_IsTaskActive)();      // 1 while a logged-in console session runs
  int (*mnt_NetDialogKey)(int key);  // the dialog's per-key filter (1 echo and store)
  int (*mnt_IsConsoleBusy)();     // 1 from the first key of a log-in to its end
};

extern ConsoleHooks g_console_hooks;
