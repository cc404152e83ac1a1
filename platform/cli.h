// The console line editor: reads one command line from an input port, echoing to an
// output port, with backspace, masking for credentials, lower-casing, a history
// browsed with the arrow keys, an idle time-out and the network dialog's key filter.
// The finished line is split in place into at most 20 arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform_opt.h"

constexpr uint32_t kCliNoTimeout = 0xFFFFFFFFu;

constexpr int kCliPortClosed = -4;        // cli_ReadLine: the input port is closed
constexpr int kCliTimedOut = -5;          // cli_ReadLine: no key for the time-out

// One edited line and its split form. argv points into `buffer`; a record is copied
// with cli_LineCopy, never by assignment.
struct ConsoleCmdLine {
  uint32_t argc;
  char* argv[kCliMaxArgs];          // unused entries point at the empty string at the end
  char buffer[kCliLineMax + 1];     // the typed line, split in place
  char raw[kCliRawSize];            // the line as typed, then as finished
  uint32_t raw_length;
};

// A ring of past lines; two lines are equal when their raw copies are.
struct CmdHistory {
  char* prompt;                     // printed again when a long line is redrawn
  uint32_t capacity;
  uint32_t used;
  uint32_t current;                 // the newest record
  ConsoleCmdLine* records;
};

// ---- The editor (console threads) ----
// Reads one line into `line`. `timeout` in 10 ms ticks, kCliNoTimeout for none;
// `history` may be NULL; a negative out port echoes nothing. 0 for a line, -1 without
// `line`, kCliPortClosed, kCliTimedOut.
int cli_ReadLine(int out_port, int in_port, int mask, int lowercase, ConsoleCmdLine* line,
                 uint32_t timeout, CmdHistory* history);
uint32_t cli_SplitArgs(ConsoleCmdLine* line);         // raw copy from the buffer, then split; argc
bool cli_TimedOut(uint32_t start, uint32_t timeout);  // `timeout` ticks have passed since `start`

// ---- Echo (nothing for a negative port) ----
void cli_PortPutc(int port, char c);
void cli_PortWrite(int port, const char* text, size_t n);
void cli_EchoErase(int port);                                   // BS, space, BS
void cli_EchoNewline(int port);                                 // LF, CR
void cli_EraseLine(int port, const ConsoleCmdLine* line);       // blanks the shown line
void cli_ReplaceLine(int port, const ConsoleCmdLine* old_line, const ConsoleCmdLine* new_line);
int cli_ReprintLine(int port, const CmdHistory* history, const ConsoleCmdLine* line);  // 1 redrawn

// ---- Line records ----
void cli_LineInit(ConsoleCmdLine* line);                        // empty line, no arguments
void cli_LineCopy(ConsoleCmdLine* to, const ConsoleCmdLine* from);
void cli_LineClear(ConsoleCmdLine* line);                       // empty raw copy
uint32_t cli_LineAppend(ConsoleCmdLine* line, char c);          // raw length after
void cli_LineBackspace(ConsoleCmdLine* line);
bool cli_LineDiffers(const ConsoleCmdLine* a, const ConsoleCmdLine* b);

// ---- History ----
int hist_Init(CmdHistory* history, const char* prompt, int n);  // 0, -ENOENT no memory, -1
int hist_Add(CmdHistory* history, const ConsoleCmdLine* line);  // 1 stored, 0 NULL or empty line
int hist_Get(CmdHistory* history, ConsoleCmdLine* out, int relative);  // index, -1 empty
uint32_t hist_Step(CmdHistory* history, int n);                 // current moved by n
uint32_t hist_CountAdd(CmdHistory* history, uint32_t n);        // used, at most capacity
ConsoleCmdLine* hist_CurrentRecord(CmdHistory* history);        // newest, NULL when empty
int hist_CopyRecord(CmdHistory* history, ConsoleCmdLine* line, int index, int into);  // 1, 0
void hist_Clear(CmdHistory* history);
int hist_IndexOf(const CmdHistory* history, const ConsoleCmdLine* record);  // -ENOENT, -1
