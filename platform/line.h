// Terminal lines that console ports are bound to. Line 0 is the serial console
// "/dev/ttyS0"; lines 2 to 6 are virtual lines served by a driver table (the TCP line
// of a remote maintenance session). Every operation is non-blocking, so the line
// monitor, the one thread that serves the lines, is never held up by a slow device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform_opt.h"

constexpr int kLineSerial = 0;
constexpr int kLineVirtualFirst = 2;

// Operations of a virtual line. `context` is the line's private copy of the bytes
// given at registration; `record` is the line's own driver record.
struct LineDriver;
using LineGetcFn = int (*)(char* c, void* context);  // 1 got one, 0 none, -1 error
using LinePutcFn = int (*)(char c, void* context);
using LineReadFn = int (*)(char* buffer, size_t length, void* context, LineDriver* record);
using LineWriteFn = int (*)(const char* buffer, size_t length, void* context, LineDriver* record);
using LinePollFn = int (*)(void* context, LineDriver* record);  // 1 input waiting, else 0
using LineCloseFn = void (*)(void* context, LineDriver* record);

struct LineDriver {
  LineGetcFn getc;
  LinePutcFn putc;
  LineReadFn read;
  LineWriteFn write;
  LinePollFn poll;
  LineCloseFn close;
  void* context;
};

// ---- Lines (the ports, the line monitor and its session threads) ----
int line_SerialInit();                          // line 0 raw at 115200; 0 or the open's errno
int line_Getc(int line, char* c);               // 1 with a character; -1 none (serial), driver's result
int line_Putc(int line, char c);                // serial 0; driver's result; -EL2HLT no such line
int line_Read(int line, char* buffer, size_t n);         // characters taken, 0 none
int line_Write(int line, const char* buffer, size_t n);  // serial n; driver's result; 0 unknown
int line_Poll(int line);                        // serial 1 waiting, 0 suspended, -1 else; driver's
int line_Flush(int line);                       // discards every waiting character; 0
int line_GetcEcho(int line, char* c, int newline);  // line_Getc, echoing what came (LF after CR)
bool line_IsVirtual(int line);                  // lines 2 to 6
// Waiting for input instead of polling: the descriptor that becomes readable when the
// line has input (-1 none: a virtual line without one, a suspended serial line, or a
// byte already read ahead); and a wait of up to `ms` (kSysWaitForever: no limit) for
// it, or for `wake_fd` (-1 none) to become readable, through the seam: 1 input may be
// there or the wake came, 0 none (a line without a descriptor sleeps 1 ms, as a poll
// would).
int line_WaitFd(int line);
int line_WaitInput(int line, uint32_t ms, int wake_fd = -1);
void line_SetWaitFd(int line, int fd);          // a virtual line's descriptor, after line_Register

// ---- Serial line 0 while the power-supply monitor holds it ----
void line_SetSuspended(int line, int console);  // lines 0, 1: console 0 suspends, else resumes
int line_SerialGetcNb(char* c);                 // 1 with a character, -1 none; ignores suspension
int line_SerialPutcRaw(char c);                 // writes one byte, ignoring suspension; 0

// ---- Virtual lines (the line monitor alone registers and closes them) ----
int line_Alloc();                               // first free virtual line, -ESRCH none; reserves nothing
LineDriver* line_Register(int line, LineGetcFn getc, LinePutcFn putc, LineReadFn read,
                          LineWriteFn write, LinePollFn poll, LineCloseFn close,
                          const void* context, size_t context_length);  // nullptr refused
void line_Close(int line);                      // driver's close, then the slot is free
void line_Forget(int line);                     // frees the slot without the driver's close
