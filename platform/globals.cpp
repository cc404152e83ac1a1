/*
 * Defines the platform's shared atomics; their constant initial values are in place before any
 * dynamic initialisation runs. Link message tracing starts on, the other trace switches off.
 */
#include "platform/globals.h"

std::atomic<uint32_t> g_main_tick{0};
std::atomic<uint32_t> g_service_tick{0};
std::atomic<uint8_t> g_main_exit{0};
std::atomic<uint8_t> watchdog_kick_enabled{0};
std::atomic<uint8_t> g_oBoardIssue{0};

std::atomic<uint8_t> g_oTraceCmdEvt{1};
std::atomic<uint8_t> g_oTraceUms{0};
std::atomic<uint8_t> g_oTraceBackup{0};
std::atomic<uint8_t> g_oTraceHttp{0};
std::atomic<uint8_t> g_oTraceMt{0};
std::atomic<uint8_t> g_oTraceNms{0};

std::atomic<uint32_t> g_dwNetDialogStep{0};

Guarded<StartTimeText> g_start_time_text;
