// Values the platform services choose, in one place: defaults, sizes, counts, time-outs,
// ports and stack sizes. Tick counts are 10 ms ticks; layouts keep their own constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- The board ----
constexpr int kVoiceChannels = 8;     // the DSP's voice channels: calls recorded or played at once
constexpr int kBoardIdentifier = 12;  // the hardware platform: 12 eight voice channels, 15 twenty-four

// ---- Start-up ----
constexpr const char* kBootServerAddress = "10.10.10.2";  // written by the network-failure path
constexpr const char* kFallbackAddress = "10.10.10.246";  // own address, gateway and netmask where the
constexpr const char* kFallbackGateway = "10.10.10.1";    // store's value is missing, does not parse
constexpr const char* kFallbackNetmask = "255.255.255.0";  // or is 0.0.0.0
constexpr uint32_t kBackupCheckMs = 100;  // _UartThreadTcpTrace checks the main loop this often
constexpr uint32_t kBackupKicksMax = 49;  // kicks forced while the main loop stands still (about 5 s)

// ---- Threads ----
// Instrumented builds need far more stack than the board's sizes allow for: every
// stack is this many times its size, and at least the floor.
#if defined(QORB_SANITIZED)
constexpr size_t kStackScale = 8;
constexpr size_t kStackFloor = 1u << 20;
#else
constexpr size_t kStackScale = 1;
constexpr size_t kStackFloor = 64u << 10;
#endif
constexpr uint32_t kRegistryNameMax = 256;  // a thread's name in the registry, NUL included

// ---- Configuration store ----
constexpr size_t kConfigTextMax = 99;     // longest name or value
constexpr size_t kConfigImageStep = 256;  // the RAM image grows in steps of this
constexpr mode_t kImageMode = 0600;       // mode of the image files: the store holds credentials

// ---- Console ports, lines and the line editor ----
constexpr int kPortCount = 10;            // ports 0 to 9, output and input each
constexpr size_t kPortMaxMessage = 2048;  // largest text queued as one message
constexpr size_t kInPortBuffer = 1024;    // input port 0's queue
constexpr int kLineVirtualCount = 5;      // virtual lines, 2 to 6
constexpr int kWriteStallsMax = 200;      // 1 ms each: a write to a line or peer nobody reads gives up
constexpr uint32_t kCliMaxArgs = 20;      // arguments a line is split into
constexpr uint32_t kCliLineMax = 1600;    // characters of a line; the 1600th ends it
constexpr uint32_t kCliRawSize = 1603;    // the raw copy's room, NUL included
constexpr uint32_t kCliWideColumns = 80;  // prompt and line this wide are redrawn on a new line
constexpr size_t kTraceBuffer = 2048;     // a trace holds at most 2047 characters
// An idle reader waits for its next key at most this long at a time before it looks at
// its clock and its stop request again (a key or a closed port wakes it at once).
constexpr uint32_t kIdleWaitSliceMs = 1000;
constexpr uint32_t kSessionWaitSliceMs = 100;  // the same for a session thread, which may be stopped

// ---- Line monitor and remote maintenance ----
constexpr uint16_t kLmonPort = 5003;             // remote maintenance
constexpr int kLmonSessions = 5;                 // session slots
constexpr int kLmonBacklog = 5;                  // connections waiting to be accepted
constexpr size_t kLmonStack = 32768;             // "LMON_Task"
constexpr uint32_t kQueueBytes = 24;             // room of the monitor's control and notify queues
constexpr size_t kTcpLineStack = 16384;          // "TcpLine_Task", one per remote session
constexpr const char* kLmonBoardName = "QORB";   // named in the greeting
constexpr int kRemoteTriesMax = 5;               // wrong credentials before the refusal
constexpr uint32_t kRemoteIdleTicks = 6000;      // 60 s without a key at "TCP_PASS : "
constexpr uint32_t kWrongTryPauseMs = 1000;      // a wrong credential is answered this late
// A credential setting's buffer: the longest value the store keeps, its NUL and the
// byte beyond them that ConfigGetParam asks for.
constexpr size_t kCredentialMax = kConfigTextMax + 2;

// ---- LEDs and the DSP-down alarm, in main-loop ticks ----
constexpr uint8_t kBlinkHalf = 50;      // blink: 50 ticks on, 50 off, one idle tick
constexpr uint8_t kReadyHalf = 25;      // registered: link LED 25 on, 25 off, one idle tick
constexpr uint8_t kChaseStep = 25;      // chase: 25 ticks per LED, one idle tick per round
constexpr uint32_t kAlarmStepMs = 500;  // the DSP-down alarm turns every LED on or off this often

// ---- Network library ----
constexpr uint8_t kDefaultTtl = 128;         // TTL of a frame whose socket has none, and of a ping
constexpr uint16_t kPingIdentifier = 0xF55A;  // identifier of every ping
constexpr size_t kPingPayload = 32;          // data bytes of a ping
constexpr int kPingResolveMs = 100;          // a ping waits this long for the target's MAC
constexpr size_t kArpBuffer = 4096;          // receive buffer of the ARP resolution
constexpr size_t kPingBuffer = 1540;         // receive buffer of a ping
constexpr int kPollSliceMs = 10;             // a wait for a frame looks at the clock this often
constexpr int kDrainMax = 256;               // stale frames dropped before a request at the most

// ---- Files ----
constexpr int kFaultLogKeep = 20;            // fault-log entries start-up keeps
constexpr size_t kEntryMargin = 80;          // a fault-log entry's buffer: the largest entry and this
constexpr mode_t kFileMode = 0777;           // mode of every file the VmFile calls make or touch
constexpr int kFileTries = 51;               // tries of a VmFile read or write
constexpr uint64_t kRetryPauseNs = 2000;     // pause after a failed try

// ---- Texts ----
constexpr unsigned kStartTimeText = 64;      // the board's start-time text
constexpr unsigned kMsgNumberMaxText = 255;  // a longer message number is refused
