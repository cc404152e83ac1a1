// The platform's fault log "/fault_log.txt", written outside this program: entries
// that begin with a line "=== Fault Time : ", each with a "PC is at " line and optional
// stack dumps from "SP-dump Start:" to "SP-dump End:". Entries are numbered from 0 in
// file order, so the newest is the last.
#pragma once

#include <cstddef>

#include "platform/platform_opt.h"

constexpr const char* kFaultLogPath = "/fault_log.txt";  // the log, a board path

constexpr int kFaultLogCount = -1;      // op: the number of entries
constexpr int kFaultLogEntrySize = -2;  // op: buffer size for one entry (largest + 80), 0 none
constexpr int kFaultLogDelete = -3;     // op: deletes the log; -1
constexpr int kFaultLogPc = -4;         // op: program counter of entry `count` (8 characters)

// By `op` (above), or with op >= 0 copies `count` entries from entry `op` on into
// `buffer` (NUL-terminated, cut to size - 1 bytes; stack dumps only when `dump`) and
// returns the bytes copied. -1 when there is no log; -ENOENT bad argument; -ESRCH no
// such entry; -EINTR nothing copied (op -4: no "PC is at " line); -E2BIG op -4 with a
// buffer below 9 bytes.
int faultlog_read(int op, int count, char* buffer, int dump, size_t size);
// Keeps the newest `n` entries: 0 trimmed; the count when there are at most `n`; -1
// for n < 1; -ENOENT no or empty log; -ESRCH or -EIO when the new log cannot be made.
int faultlog_trim(int n);
// The line of the symbol map "/etc/_app.map" for the address `text` ("%08x"), cut to
// size - 1: the length copied; -1 no map; -ENOENT no end line; -ESRCH past the end; -EINTR none.
int appmap_lookup_symbol(const char* text, char* line, size_t size);
