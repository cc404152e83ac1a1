// The line monitor: the one thread that moves console text between ports and lines.
// Each round it accepts remote maintenance connections on TCP port 5003, checks its
// sessions and their events, drains every output port to its line and feeds one
// character per input port from its line. An accepted remote session takes the whole
// console over; a watcher on the serial line lets the local supervisor take it back.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "platform/platform_opt.h"
#include "platform/sysevent.h"

constexpr uint32_t kLmonWatcherSocket = 0xFFFF;  // socket field of the serial watcher's events

// Event codes on the monitor's control queue: (socket << 16) | code.
enum LmonCode : uint32_t {
  kLmonRefused = 1,        // five wrong credentials
  kLmonIdle = 2,           // 60 s without a key at the credential prompt
  kLmonLineError = 3,
  kLmonAttachConsole = 10, // not sent in this system
  kLmonAttachTrace = 11,   // 11 and 12: not sent in this system
  kLmonAttachTrace2 = 12,
  kLmonAccepted = 13,      // the remote credential was given
  kLmonSupervisor = 14,    // the supervisor credential was given on the serial line
};

// One session: a remote connection, or the serial watcher (socket -1, line 0).
struct LmonSession {
  int state;               // -1 free, 0 allocated, 1 its thread runs
  pthread_t thread;        // its TcpLine_Task
  int socket;
  int line;
  int out_port;            // output port moved to this session's line, -1 none
  int in_port;             // input port moved to this session's line, -1 none
  std::atomic<bool> stop;  // asks its thread to end; the monitor then joins it
  SysEvent wake;           // posted with the stop, so a thread waiting for a key sees it
};

// ---- The monitor (start-up) ----
int lmon_Init();                       // queues, session table, "LMON_Task"; 0 or -1

// ---- Session threads ----
int lmon_PostEvent(uint32_t event);    // to the control queue without waiting; 0 or -1

// ---- Offered ----
int lmon_Notify(uint8_t byte);         // one byte to the notify queue; 0 or -1
bool lmon_IsRunning();                 // the monitor thread has started

// ---- Lower layer: the monitor's own steps (LMON_Task runs them; tests drive them) ----
int lmon_Setup();                      // queues and a free session table; 0 or -1
int lmon_Listen();                     // non-blocking listener on kLmonPort; socket, or -1 and errno
int lmon_Round(int listener);          // one round; 1 when text moved to a line
void lmon_CloseAll();                  // closes every session (stop, join, ports home)
int lmon_Accept(int listener, int* count);  // a new connection, -1 none; closes it when one exists
bool lmon_TimedOut(uint32_t start, uint32_t ticks);  // `ticks` 10 ms ticks since `start`
