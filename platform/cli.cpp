/*
 * Turns keys polled from an input port into one finished, split command line, and keeps past lines
 * in a ring. Each key goes to a small state machine that edits `buffer` and `raw` side by side,
 * echoes, or walks the history. When a line ends, it is terminated, split into arguments and then
 * recorded, in that order, because recording relies on the argument count and the rebuilt raw
 * copy. Splitting writes NULs into `buffer`, so recall and comparison work on `raw`.
 */
#include "platform/cli.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/hooks.h"
#include "platform/globals.h"
#include "platform/ports.h"
#include "platform/systime.h"

namespace {

constexpr char kBs = 8;
constexpr char kTab = 9;
constexpr char kEsc = 27;
constexpr int kEscSeen = 1;      // ESC of an arrow key
constexpr int kBracketSeen = 2;  // "[" of an arrow key
constexpr uint32_t kNetDialogNoEnter = 9;  // the dialog step at which Enter is ignored

bool is_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// The cast matters: std::tolower is undefined for negative values other than EOF, which a signed
// char above 127 would give.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Writes in chunks of up to 256, so 600 characters go out as 256, 256 and 88.
void repeat(int port, char c, uint32_t n) {
  char chunk[256];
  std::memset(chunk, c, sizeof chunk);
  while (n > 0) {
    uint32_t k = n < sizeof chunk ? n : static_cast<uint32_t>(sizeof chunk);
    cli_PortWrite(port, chunk, k);
    n -= k;
  }
}

// The clamp also bounds the copy in load_record, where `buffer` holds kCliLineMax characters and a
// NUL.
uint32_t shown_length(const ConsoleCmdLine* line) {
  return line->raw_length < kCliLineMax ? line->raw_length : kCliLineMax;
}

// How long an idle editor may wait for its next key: until its time-out, at most a
// slice. A wait that ends sees the time-out passed.
uint32_t idle_wait_ms(uint32_t start, uint32_t timeout) {
  if (timeout == kCliNoTimeout) return kSysWaitForever;
  uint32_t elapsed = sys_Ticks10ms() - start;
  // One tick is added because cli_TimedOut needs more than `timeout` ticks: with a time-out of 100
  // and 40 elapsed, the wait is 61 ticks, or 610 ms. The 64-bit product cannot overflow for long
  // time-outs.
  uint64_t left = elapsed > timeout ? 0 : (static_cast<uint64_t>(timeout - elapsed) + 1) * 10;
  return left < kIdleWaitSliceMs ? static_cast<uint32_t>(left) : kIdleWaitSliceMs;
}

// The editor's state while one line is typed.
struct Edit {
  int out;
  ConsoleCmdLine* line;
  CmdHistory* history;
  // Characters held in `buffer`. It can exceed the raw length, since leading spaces are counted
  // here but left out of `raw`.
  uint32_t pos = 0;
  int esc = 0;
  char arrow = 0;      // the last arrow key of this browse, 'A' or 'B'
  // Between arrow keys this is the record to fetch next, one step beyond the one on show.
  int offset = 0;      // records from the newest
  int top = -1;        // index of the newest record when the browse began
  ConsoleCmdLine shown;  // record fetched while browsing
};

// Run for every key that is not part of an arrow sequence, so the next arrow starts again at the
// newest record.
void reset_browse(Edit& e) {
  e.esc = 0;
  e.arrow = 0;
  e.offset = 0;
  e.top = -1;
}

// Makes `record` the line being edited, the position at its end.
void load_record(Edit& e, const ConsoleCmdLine& record) {
  // The copied `buffer` has NULs between its arguments, so the typed text is restored from `raw`
  // to make it editable again.
  cli_LineCopy(e.line, &record);
  uint32_t n = shown_length(e.line);
  std::memcpy(e.line->buffer, e.line->raw, n);
  e.line->buffer[n] = '\0';
  e.pos = n;
}

void start_empty(Edit& e) {
  cli_LineInit(e.line);
  e.pos = 0;
}

// Up ("A") and down ("B") arrows walk the history; once round gives an empty line.
void browse(Edit& e, char key) {
  // On a change of direction the offset already points past the shown record, so it is stepped
  // back one and `d` skips one more. After two Ups the offset is -2 with record -1 shown; Down
  // makes it -1, fetches record 0 and leaves 1.
  int d = 0;
  if (key == 'A' && e.arrow == 'B') {
    d = -1;
    e.offset -= 1;
  } else if (key == 'B' && e.arrow == 'A') {
    d = 1;
    e.offset += 1;
  }
  e.arrow = key;
  int index = hist_Get(e.history, &e.shown, e.offset + d);
  if (index >= 0 && cli_LineDiffers(&e.shown, e.line)) {
    if (e.top < 0) e.top = static_cast<int>(e.history->current);
    // Meeting the newest record again at a nonzero offset means the ring has been walked once
    // round. With 3 records that is the fourth Up, at offset -3.
    if (e.offset + d != 0 && index == e.top) {
      if (!cli_ReprintLine(e.out, e.history, e.line)) cli_EraseLine(e.out, e.line);
      start_empty(e);
      e.offset = 0;
      return;
    }
    if (cli_ReprintLine(e.out, e.history, e.line))
      cli_PortWrite(e.out, e.shown.raw, shown_length(&e.shown));
    else
      cli_ReplaceLine(e.out, e.line, &e.shown);
    // Comes after the redraw, which needs the old line's length to know how much to overwrite.
    load_record(e, e.shown);
  }
  // Moves on even when nothing was drawn, so a record equal to the shown line does not stop the
  // walk.
  e.offset += d + (key == 'A' ? -1 : 1);
}

// A finished line is recorded unless it is empty or repeats the newest record.
void record(Edit& e) {
  CmdHistory* h = e.history;
  if (h == nullptr || e.line->argc == 0) return;
  if (h->used > 0 && !cli_LineDiffers(e.line, hist_CurrentRecord(h))) return;
  // hist_Add stores without touching `used`, so the count is raised separately; it stays put once
  // the ring is full.
  if (hist_Add(h, e.line)) hist_CountAdd(h, 1);
}

int finish(Edit& e) {
  // `buffer` is not terminated while typing, and cli_SplitArgs measures it with strnlen.
  e.line->buffer[e.pos] = '\0';
  cli_SplitArgs(e.line);
  record(e);
  return 0;
}

// An ordinary character: echoed (masked, or as the network dialog allows) and stored.
// A key the dialog refuses stays out of the line and out of its raw copy. A line that
// is full already (a recalled line of 1600 characters) ends at the key, which is dropped.
bool store_char(Edit& e, char c, int mask, int lowercase) {
  if (e.pos >= kCliLineMax) return true;
  if (mask) {
    // Masking takes precedence over the dialog's filter, and spaces stay visible.
    cli_PortPutc(e.out, c == ' ' ? ' ' : '*');
  } else if (g_dwNetDialogStep != 0) {
    if (g_platform_console_ops.get().mnt_NetDialogKey(static_cast<unsigned char>(c)) != 1) return false;
    cli_PortPutc(e.out, c);
  } else {
    cli_PortPutc(e.out, c);
  }
  cli_LineAppend(e.line, c);
  // Only `buffer` is lower-cased here; `raw` keeps the typed case until cli_SplitArgs rebuilds it
  // from `buffer`, so the history holds the lower-cased line.
  e.line->buffer[e.pos++] = lowercase ? lower(c) : c;
  // The key that fills the line also ends it, without waiting for Enter.
  return e.pos >= kCliLineMax;
}

// Handles one key; true when the line has ended.
bool key(Edit& e, char c, int mask, int lowercase) {
  if (c == kTab || c == '\0') return false;  // NUL: telnet's CR NUL, never part of a line
  // Escape sequences are recognised only with a history; without one, ESC and "[" are ordinary
  // characters.
  if (e.history) {
    if (c == kEsc) {
      e.esc |= kEscSeen;
      return false;
    }
    if (c == '[') {
      e.esc |= kBracketSeen;
      return false;
    }
    if (e.esc && (c == 'C' || c == 'D')) return false;
    if (e.esc == (kEscSeen | kBracketSeen) && (c == 'A' || c == 'B')) {
      e.esc = 0;
      browse(e, c);
      return false;
    }
  }
  reset_browse(e);
  if (c == '\r' || c == '\n') {
    if (g_dwNetDialogStep == kNetDialogNoEnter) return false;
    if (g_dwNetDialogStep == 0) cli_EchoNewline(e.out);
    return true;
  }
  if (c == kBs) {
    if (e.pos > 0) {
      cli_EchoErase(e.out);
      // Does nothing when `raw` is already empty, as when the erased character is a leading space
      // that was never put there.
      cli_LineBackspace(e.line);
      --e.pos;
    }
    return false;
  }
  return store_char(e, c, mask, lowercase);
}

}  // namespace

int cli_ReadLine(int out_port, int in_port, int mask, int lowercase, ConsoleCmdLine* line,
                 uint32_t timeout, CmdHistory* history) {
  if (line == nullptr) return -1;
  cli_LineInit(line);
  Edit e;
  e.out = out_port;
  e.line = line;
  e.history = history;
  uint32_t start = sys_Ticks10ms();
  for (;;) {
    char c;
    int rc = port_InGetc(in_port, &c);
    // On this return and on a time-out the line is left unsplit and unrecorded, with argc still 0.
    if (rc == -ENOENT) return kCliPortClosed;
    if (rc != 0) {
      if (cli_TimedOut(start, timeout)) return kCliTimedOut;
      port_InWait(in_port, idle_wait_ms(start, timeout));
      continue;
    }
    // Any key restarts the time-out, even one that is ignored, so it measures idleness and not the
    // time spent on the whole line.
    start = sys_Ticks10ms();
    if (key(e, c, mask, lowercase)) return finish(e);
  }
}

uint32_t cli_SplitArgs(ConsoleCmdLine* line) {
  size_t n = strnlen(line->buffer, kCliLineMax);
  line->buffer[n] = '\0';
  // Must precede the split, which overwrites the blanks after arguments with NULs.
  std::memcpy(line->raw, line->buffer, n + 1);
  line->raw_length = static_cast<uint32_t>(n);
  char* end = line->buffer + n;
  char* p = line->buffer;
  uint32_t argc = 0;
  // "set ip 1" gives argc 3. Once the argument table is full, the rest of the text is left out of
  // argv but remains in `raw`.
  while (argc < kCliMaxArgs) {
    while (p < end && is_blank(*p)) ++p;
    if (p >= end) break;
    line->argv[argc++] = p;
    while (p < end && !is_blank(*p)) ++p;
    if (p < end) *p++ = '\0';
  }
  // Unused entries read as empty strings, so a caller can look at a missing argument without a
  // null check.
  for (uint32_t i = argc; i < kCliMaxArgs; ++i) line->argv[i] = end;
  line->argc = argc;
  return argc;
}

// The idle deadline as elapsed ticks, so that it holds across the counter's wrap.
bool cli_TimedOut(uint32_t start, uint32_t timeout) {
  if (timeout == kCliNoTimeout) return false;
  // Unsigned subtraction gives the true distance: from 0xFFFFFFF0 to 0x10 is 32 ticks.
  return sys_Ticks10ms() - start > timeout;
}

// ------------------------------------------------------------------------- echo

void cli_PortPutc(int port, char c) {
  if (port >= 0) port_OutPutc(port, c);
}

void cli_PortWrite(int port, const char* text, size_t n) {
  // The length check lets cli_ReprintLine pass a null prompt with length 0.
  if (port >= 0 && n > 0) port_OutWrite(port, text, n);
}

void cli_EchoErase(int port) { cli_PortWrite(port, "\b \b", 3); }

void cli_EchoNewline(int port) { cli_PortWrite(port, "\n\r", 2); }

// Expects the cursor at the end of the line and leaves it where the line began.
void cli_EraseLine(int port, const ConsoleCmdLine* line) {
  if (port < 0 || line == nullptr) return;
  uint32_t k = shown_length(line);
  repeat(port, '\b', k);
  repeat(port, ' ', k);
  repeat(port, '\b', k);
}

void cli_ReplaceLine(int port, const ConsoleCmdLine* old_line, const ConsoleCmdLine* new_line) {
  if (port < 0) return;
  if (old_line) repeat(port, '\b', shown_length(old_line));
  if (new_line) cli_PortWrite(port, new_line->raw, shown_length(new_line));
  // Blanks the tail of a longer old line: replacing 10 characters by 6 writes 4 spaces, then 4
  // backspaces to return to the new end.
  if (old_line && new_line && old_line->raw_length > new_line->raw_length) {
    uint32_t d = old_line->raw_length - new_line->raw_length;
    if (d > kCliLineMax) d = kCliLineMax;
    repeat(port, ' ', d);
    repeat(port, '\b', d);
  }
}

int cli_ReprintLine(int port, const CmdHistory* history, const ConsoleCmdLine* line) {
  if (history == nullptr || line == nullptr) return 0;
  size_t prompt = history->prompt ? std::strlen(history->prompt) : 0;
  // Backspaces cannot be relied on to climb back over a wrapped row, so a wide line gets a fresh
  // row and prompt. On 0 nothing was written and the caller redraws in place.
  if (prompt + line->raw_length < kCliWideColumns) return 0;
  cli_EchoNewline(port);
  cli_PortWrite(port, history->prompt, prompt);
  return 1;
}

// --------------------------------------------------------------------- records

void cli_LineInit(ConsoleCmdLine* line) {
  line->argc = 0;
  line->buffer[0] = '\0';
  for (auto& a : line->argv) a = line->buffer;
  cli_LineClear(line);
}

void cli_LineCopy(ConsoleCmdLine* to, const ConsoleCmdLine* from) {
  if (to == from) return;
  std::memcpy(to->buffer, from->buffer, sizeof to->buffer);
  std::memcpy(to->raw, from->raw, sizeof to->raw);
  to->raw_length = from->raw_length;
  to->argc = from->argc;
  for (uint32_t i = 0; i < kCliMaxArgs; ++i) {
    // Arguments are carried over as offsets, so they point into the destination's own buffer: one
    // at offset 4 stays at offset 4. An offset outside the buffer becomes 0.
    ptrdiff_t at = from->argv[i] - from->buffer;
    bool inside = at >= 0 && at <= static_cast<ptrdiff_t>(kCliLineMax);
    to->argv[i] = to->buffer + (inside ? at : 0);
  }
}

void cli_LineClear(ConsoleCmdLine* line) {
  line->raw[0] = '\0';
  line->raw_length = 0;
}

uint32_t cli_LineAppend(ConsoleCmdLine* line, char c) {
  // Leading spaces are not kept in `raw` while typing.
  if (c == ' ' && line->raw_length == 0) return 0;
  if (line->raw_length + 1 >= kCliRawSize) return line->raw_length;
  line->raw[line->raw_length++] = c;
  line->raw[line->raw_length] = '\0';
  return line->raw_length;
}

void cli_LineBackspace(ConsoleCmdLine* line) {
  if (line->raw_length == 0) return;
  line->raw[--line->raw_length] = '\0';
}

bool cli_LineDiffers(const ConsoleCmdLine* a, const ConsoleCmdLine* b) {
  // Two null pointers count as equal; null and a line differ.
  if (a == nullptr || b == nullptr) return a != b;
  return a->raw_length != b->raw_length || std::memcmp(a->raw, b->raw, a->raw_length) != 0;
}

// --------------------------------------------------------------------- history

int hist_Init(CmdHistory* history, const char* prompt, int n) {
  // `history` must be zeroed or already initialised, because its `records` pointer is read below
  // and, if set, freed.
  if (history == nullptr || n < 1) return -1;
  uint32_t capacity = static_cast<uint32_t>(n);
  ConsoleCmdLine* records = new (std::nothrow) ConsoleCmdLine[capacity];
  size_t prompt_length = prompt ? std::strlen(prompt) : 0;
  char* copy = new (std::nothrow) char[prompt_length + 1];
  // Both allocations are checked before the old ring is touched, so a failure leaves the existing
  // history usable.
  if (records == nullptr || copy == nullptr) {
    delete[] records;
    delete[] copy;
    return -ENOENT;
  }
  if (prompt_length) std::memcpy(copy, prompt, prompt_length);
  copy[prompt_length] = '\0';
  // new[] leaves these plain records uninitialised, and hist_Add takes argc 0 as the mark of a
  // free slot.
  for (uint32_t i = 0; i < capacity; ++i) cli_LineInit(&records[i]);
  // The newest of the lines held so far stay, oldest first, the newest current.
  uint32_t keep = 0;
  if (history->records != nullptr) {
    // Shrinking from 5 lines to 3 puts the newest in slot 2 and the two before it in slots 1 and
    // 0.
    keep = history->used < capacity ? history->used : capacity;
    for (uint32_t k = 0; k < keep; ++k)
      hist_Get(history, &records[keep - 1 - k], -static_cast<int>(k));
    delete[] history->records;
    delete[] history->prompt;
  }
  history->records = records;
  history->prompt = copy;
  history->capacity = capacity;
  history->used = keep;
  history->current = keep > 0 ? keep - 1 : 0;
  return 0;
}

int hist_Add(CmdHistory* history, const ConsoleCmdLine* line) {
  if (history == nullptr || history->records == nullptr || line == nullptr || line->argc == 0)
    return 0;
  // In a full ring the slot after the newest holds the oldest line, which is overwritten.
  uint32_t slot = (history->current + 1) % history->capacity;
  if (history->used < history->capacity) {
    for (uint32_t i = 0; i < history->capacity; ++i) {
      // The search starts at `current` itself, so the first line of an empty ring goes into slot 0
      // and not slot 1.
      uint32_t at = (history->current + i) % history->capacity;
      if (history->records[at].argc == 0) {
        slot = at;
        break;
      }
    }
  }
  cli_LineCopy(&history->records[slot], line);
  history->current = slot;
  return 1;
}

int hist_Get(CmdHistory* history, ConsoleCmdLine* out, int relative) {
  if (history == nullptr || history->records == nullptr || history->used == 0) return -1;
  int used = static_cast<int>(history->used);
  // Wraps over the used records, not the capacity. With 3 used and current 0, -1 gives -1 and then
  // 2 after the correction below, as % keeps the sign of its left operand.
  int index = (static_cast<int>(history->current) + relative % used) % used;
  if (index < 0) index += used;
  if (out) cli_LineCopy(out, &history->records[index]);
  return index;
}

// Wraps over the capacity, unlike hist_Get, so it can land on an empty slot.
uint32_t hist_Step(CmdHistory* history, int n) {
  if (history == nullptr || history->capacity == 0) return 0;
  int capacity = static_cast<int>(history->capacity);
  int at = (static_cast<int>(history->current) + n % capacity) % capacity;
  if (at < 0) at += capacity;
  history->current = static_cast<uint32_t>(at);
  return history->current;
}

uint32_t hist_CountAdd(CmdHistory* history, uint32_t n) {
  if (history == nullptr) return 0;
  uint32_t room = history->capacity - history->used;
  // Comparing with the room left avoids overflow in the sum: 8 used of 10 plus 5 gives 10.
  history->used += n < room ? n : room;
  return history->used;
}

// The pointer refers into the ring: a later hist_Add may overwrite the record and hist_Init frees
// it.
ConsoleCmdLine* hist_CurrentRecord(CmdHistory* history) {
  if (history == nullptr || history->records == nullptr || history->used == 0) return nullptr;
  return &history->records[history->current];
}

int hist_CopyRecord(CmdHistory* history, ConsoleCmdLine* line, int index, int into) {
  if (history == nullptr || history->records == nullptr || line == nullptr) return 0;
  // Index -1 stands for the current record. Storing into a slot changes neither `used` nor
  // `current`.
  if (index == -1) index = static_cast<int>(history->current);
  if (index < 0 || static_cast<uint32_t>(index) >= history->capacity) return 0;
  if (into)
    cli_LineCopy(&history->records[index], line);
  else
    cli_LineCopy(line, &history->records[index]);
  return 1;
}

void hist_Clear(CmdHistory* history) {
  if (history == nullptr || history->records == nullptr) return;
  // Resetting argc marks the slots free again; the ring's memory and prompt are kept.
  for (uint32_t i = 0; i < history->capacity; ++i) cli_LineInit(&history->records[i]);
  history->used = 0;
  history->current = 0;
}

// Matches by address, not by text, so a copy obtained from hist_Get is not found.
int hist_IndexOf(const CmdHistory* history, const ConsoleCmdLine* record) {
  if (history == nullptr || record == nullptr || history->records == nullptr) return -1;
  for (uint32_t i = 0; i < history->capacity; ++i)
    if (&history->records[i] == record) return static_cast<int>(i);
  return -ENOENT;
}
