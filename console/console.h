// The maintenance console: the signed-in "main>" interpreter on console port 0 with its
// information, trace and restart commands and the network dialog, and the
// power-supply monitor that shares serial line 0 with the console.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/cli.h"

void console_install_hooks();  // registers what the platform and the link use of the console; first thing in main

// Power-supply monitoring on: the call server's system parameters and the console
// switch it; the monitor's reports go to the call server only while it is set.
extern std::atomic<uint8_t> g_oCheckCabinet;

// ---- Start-up (Init_Task, _UartThreadTcpTrace) ----
int mnt_Init();                        // monitor queues, "PsuMon_Task", "Maint_Task", history; 0
void mnt_NetDialogClear();             // ends the network dialog, fields emptied

// ---- What the platform's line editor and line monitor ask (any thread) ----
int mnt_IsTaskActive();                // 1 while a signed-in session runs
int mnt_IsConsoleBusy();               // 1 from the first key of a sign-in to its end
int mnt_SetTaskActive(const char* name, int on);  // 1 when `name` is "Maint_Task"
int mnt_NetDialogKey(int key);         // per key while the dialog runs: 1 store, 0 drop, 2 handled

// ---- Used by several commands (console thread) ----
void mnt_PrintChunked(const char* text, size_t length);  // pieces of at most 160 bytes
// Waits for one key on input port 0: 0 with the key; -1 when the port closed or moved
// to another line (the answer would come from someone else).
int mnt_WaitKey(char* key);
// Restarts the board as the console does: watchdog supervision on and kicking off,
// 14 times 100 ms, then `text` and reboot again and again. Never returns.
[[noreturn]] void mnt_ConsoleRestart(const char* text);

// ---- The session and the interpreter (console thread) ----
// Results of mnt_MainMenu.
constexpr int kMenuLeft = 3;           // "exit" or "x"
constexpr int kMenuClosed = -4;        // input port 0 closed
constexpr int kMenuIdle = -5;          // an hour without a key
constexpr int kMenuMoved = -6;         // the ports moved to another line
int mnt_MainMenu(ConsoleCmdLine* unused);
void mnt_Session();                    // one session, from the key that started it to its end
bool mnt_SessionMoved();               // the ports moved since the session began
void mnt_PrintLoginBanner();
void mnt_PrintExitBanner();
void mnt_SysCommand(ConsoleCmdLine* line);  // "sys"

// ---- Information, trace and restart commands ----
void mnt_ShowVersion();
void mnt_Help();
void mnt_TraceToggle(int index);       // 0 "bt" ... 5 "nms"
void mnt_SetBoardTrace(int on);        // "bt": the switch and "BTENABLE", committed
void mnt_ShowNetConfig();
void mnt_FactoryNetConfig();
[[noreturn]] void mnt_NetDefaultsAndReboot();
[[noreturn]] void mnt_Reset(ConsoleCmdLine* line);
void mnt_TestReset(ConsoleCmdLine* line);
void mnt_LogTool(ConsoleCmdLine* line);
void mnt_PidPriority(ConsoleCmdLine* line);

// ---- Network configuration dialog ----
void mnt_NetDialogStart();             // "nr set"
void mnt_NetDialogStep(ConsoleCmdLine* line);  // a line while the dialog runs
void mnt_NetDialogSummary();
[[noreturn]] void mnt_NetDialogSave();
int mnt_IsValidIp(const char* text);
int mnt_ParseVlanTag(const char* text);      // 1 "del", 2 a number 0 to 4094, else 0
int mnt_ParsePriorityTag(const char* text);  // 1 "del", 2 a number 0 to 7, else 0
