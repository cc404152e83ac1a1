// Process-wide values of the platform layer, read by every subsystem. They are atomic,
// so any thread may read and write them at any time.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/guarded.h"
#include "platform/platform_opt.h"

extern std::atomic<uint32_t> g_main_tick;     // main-loop passes; the "%06ld" stamp of traces
extern std::atomic<uint32_t> g_service_tick;  // advanced by each link pass; watched by the back-up kicks
extern std::atomic<uint8_t> g_main_exit;      // set by app_exit; the main loop ends
extern std::atomic<uint8_t> watchdog_kick_enabled;  // kicking allowed
extern std::atomic<uint8_t> g_oBoardIssue;    // hardware issue, read once at the end of start-up

// Trace switches of the maintenance console, read by every subsystem.
extern std::atomic<uint8_t> g_oTraceCmdEvt;   // "bt": link messages (1 at start)
extern std::atomic<uint8_t> g_oTraceUms;      // "t1": mail sender settings
extern std::atomic<uint8_t> g_oTraceBackup;   // backup jobs
extern std::atomic<uint8_t> g_oTraceHttp;     // "t3": web server and liveness tests
extern std::atomic<uint8_t> g_oTraceMt;       // "mt": link message types 1 and 30
extern std::atomic<uint8_t> g_oTraceNms;      // "nms": voice statistics steps

// Step of the console's network configuration dialog: 0 none, 1 to 9 while it runs.
extern std::atomic<uint32_t> g_dwNetDialogStep;

// The board's start-time text, filled once from the call server's date (main thread)
// and read by the web pages and the console.
using StartTimeText = Text<kStartTimeText>;
extern Guarded<StartTimeText> g_start_time_text;
