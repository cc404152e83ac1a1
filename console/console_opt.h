// Values the maintenance console chooses, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Threads ----
constexpr size_t kMaintStack = 32768;   // "Maint_Task"
constexpr size_t kPsuMonStack = 8192;   // "PsuMon_Task"

// ---- Session and interpreter ----
constexpr uint32_t kMenuTimeoutTicks = 360000;  // an hour without a key ends a session
constexpr int kMenuHistory = 10;                // lines the "main>" history keeps
constexpr uint32_t kIdlePollMs = 5;             // the console waits for a key this often
constexpr const char* kMenuPrompt = "\n\rmain> ";
constexpr const char* kBoardName = "QORB";
// The console's own build, shown by the exit banner.
constexpr const char* kConsoleBuildTime = "13:31:22";
constexpr const char* kConsoleBuildDate = "Sep 28 2009";
constexpr size_t kChunkBytes = 160;             // mnt_PrintChunked writes pieces of at most this

// The console password: a setting of its own. While the key is absent (a new board, or
// after the factory defaults) its factory value serves, so the console stays reachable.
constexpr const char* kConsolePasswordKey = "MNT_PASS";
constexpr const char* kConsolePasswordDefault = "wombu";
constexpr size_t kPasswordCompared = 5;         // characters of the first word compared

// ---- Restart ----
constexpr int kRestartWaits = 14;               // 100 ms waits for the watchdog before reboot
constexpr uint32_t kRestartWaitMs = 100;
constexpr uint32_t kRebootRetryMs = 100;        // pause between reboot attempts that fail
constexpr uint32_t kTestResetDelayMs = 2000;    // "treset": the restart follows this late
constexpr uint32_t kFactoryPauseMs = 500;       // "factory": before and after clearing the store
constexpr uint32_t kShellPauseMs = 50;          // "sys": before the shell command runs

// ---- Network dialog ----
constexpr size_t kNetFieldMax = 31;             // characters of a dialog field
constexpr uint32_t kNetSavePauseMs = 500;       // between the commit and the restart
constexpr const char* kDialogDefaultAddress = "10.10.10.246";  // Enter on a stored 0.0.0.0
constexpr const char* kDialogDefaultGateway = "0.0.0.0";
constexpr const char* kDialogDefaultNetmask = "255.255.255.0";

// ---- Power-supply monitor ----
constexpr uint32_t kPsuCtrlQueueBytes = 256;    // byte limit of its control queue
constexpr uint32_t kPsuSpareQueueBytes = 2000;  // the spare queue beside it
constexpr uint16_t kPsuCtrlMax = 20;            // longest control message a sender may put
constexpr size_t kPsuCtrlRecvMax = 24;          // longest the monitor takes (longer are cut)
constexpr int kPsuTextMax = 100;                // text bytes of a reply frame
constexpr uint32_t kPsuIdleMs = 5;              // pause of a pass while idle
constexpr uint32_t kPsuPassMs = 1;              // pause of a pass otherwise
constexpr uint16_t kPsuConfirmPasses = 1000;    // passes to wait for the number's confirmation
// A frame begun and then silent this long is dropped, so the next LF LF opens a frame
// instead of closing the dead one.
constexpr uint32_t kPsuSilenceMs = 500;
constexpr int kPsuFieldMax = 20;                // the second blank-separated field at most
constexpr int kPsuReportMin = 8;                // a report is at least this long
constexpr int kPsuCabinetMax = 999;
