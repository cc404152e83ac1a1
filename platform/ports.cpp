/*
 * Carries console text and keys between numbered ports and the lines they are attached to, with a
 * System V message queue behind each open port. For output, writers queue text and port_DrainAll
 * moves it on to the port's current line. For input, port_InFeed takes a character from the line,
 * queues it and posts the port's event for the reader. A table mutex guards opening, closing and
 * line changes on each side; output ports also have a lock of their own, which is taken after the
 * table's. Opening a port, queuing output or changing lines posts the monitor event, so that
 * whoever waits on it looks again.
 */
#include "platform/ports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "platform/line.h"
#include "platform/seam.h"

namespace {

// A System V message: the port's message type, then the text.
struct PortMsg {
  // Must be above zero, or msgsnd refuses the message; the type counter therefore starts at 1. The
  // text carries no NUL, as its length travels with the message.
  long mtype;
  char text[kPortMaxMessage];
};

// Line and flags are read without the table lock (single loads), so they are atomic.
struct OutPort {
  std::atomic<int> line{-1};  // -1: closed
  // The line port_OutRestoreAll goes back to; -1 when there is none.
  int saved_line = -1;
  // Writers may queue text.
  std::atomic<uint8_t> accept{0};
  // port_OutRead may take text out; while this is 0 the text stays queued.
  std::atomic<uint8_t> drain{0};
  // Makes port_OutPutc wait for room when the queue is full; port_OutWrite does not look at it.
  std::atomic<uint8_t> blocking{0};
  // The room the queue really got, which may differ from what was asked for.
  uint32_t size = 0;
  std::recursive_mutex lock;
  int queue = -1;
  long mtype = 0;
};

struct InPort {
  std::atomic<int> line{-2};  // -2: closed
  int saved_line = -2;
  std::atomic<uint8_t> accept{0};
  std::atomic<uint8_t> read{0};
  std::atomic<uint8_t> blocking{0};
  // Set while the port holds its line for itself; port_InClaim keeps it to one port per line.
  std::atomic<uint8_t> claim{0};
  std::atomic<uint32_t> moves{0};  // line changes since the start
  uint32_t size = 0;
  std::atomic<int> queue{-1};  // read by the port's reader while the port may close
  std::atomic<long> mtype{0};
};

// Guards both counters below.
std::mutex g_key_lock;
int32_t g_key_counter = 1;
int32_t g_type_counter = 1;

std::mutex g_out_table;
OutPort g_out[kPortCount];
std::mutex g_in_table;
InPort g_in[kPortCount];
int g_spare_queue = -1;
SysEvent g_in_event[kPortCount];  // a character fed to the input port, or the port closed
SysEvent g_monitor_event;

void wake_monitor() { sys_EventPost(g_monitor_event); }

bool valid(int port) { return port >= 0 && port < kPortCount; }

// Gives the queue `size` bytes of room; where the host will not raise the limit that
// far, the port takes what the queue has.
uint32_t set_queue_limit(int queue, uint32_t size) {
  // IPC_SET also writes the owner and the mode, so the current values are read first and only the
  // limit is changed.
  struct msqid_ds ds {};
  if (msgctl(queue, IPC_STAT, &ds) != 0) return size;
  ds.msg_qbytes = size;
  if (msgctl(queue, IPC_SET, &ds) == 0) return size;
  msgctl(queue, IPC_STAT, &ds);
  return static_cast<uint32_t>(ds.msg_qbytes);
}

// Type 0 empties the queue of every type. IPC_NOWAIT makes the call fail once nothing is left,
// which ends the loop.
void drain_queue(int queue, long mtype) {
  PortMsg msg;
  while (msgrcv(queue, &msg, sizeof msg.text, mtype, IPC_NOWAIT | MSG_NOERROR) >= 0) {
  }
}

// Sends one message; `wait` polls for room with the port unlocked in between, so the
// drain (which takes the same lock) can make room.
bool send_char(int queue, long mtype, char c, bool wait, std::recursive_mutex* port_lock) {
  PortMsg msg;
  msg.mtype = mtype;
  msg.text[0] = c;
  for (int tries = 0;; ++tries) {
    int rc;
    // Input ports have no lock and pass null.
    if (port_lock) {
      std::lock_guard<std::recursive_mutex> lock(*port_lock);
      rc = msgsnd(queue, &msg, 1, IPC_NOWAIT);
    } else {
      rc = msgsnd(queue, &msg, 1, IPC_NOWAIT);
    }
    if (rc == 0) return true;
    // Only a full queue is worth another try; any other error, such as a queue removed in the
    // meantime, ends the attempt.
    if (errno != EAGAIN || !wait || tries >= 1000) return false;  // about 1 s at most
    board().sleep_ns(1000000);
  }
}

// Queues one message of at most kPortMaxMessage bytes under the port's lock.
int queue_text(OutPort& p, const char* text, size_t length) {
  struct msqid_ds ds {};
  if (msgctl(p.queue, IPC_STAT, &ds) != 0) return 0;
  size_t limit = ds.msg_qbytes;
  size_t queued = ds.msg_cbytes;
  size_t free = limit > queued ? limit - queued : 0;
  PortMsg msg;
  msg.mtype = p.mtype;
  size_t keep = length;
  if (free < length) {
    // Fewer than three free bytes cannot hold the cut mark, so the text is dropped whole.
    if (free < 3) return 0;
    keep = free;
  }
  std::memcpy(msg.text, text, keep);
  // The mark overwrites the end of what fits: with 10 bytes free, a text of 50 goes in as its
  // first 7 characters and the 3 of the mark. The returned count includes the mark.
  if (keep < length) std::memcpy(msg.text + keep - 3, "~\n\r", 3);
  if (msgsnd(p.queue, &msg, keep, IPC_NOWAIT) != 0) return 0;
  return static_cast<int>(keep);
}

}  // namespace

int32_t sys_NewMsgKey() {
  std::lock_guard<std::mutex> lock(g_key_lock);
  // The upper half is fixed and the lower half counts, so the first key is 0x33550001. The
  // counter's low 16 bits wrap, so keys repeat after 65536 calls.
  int32_t key = static_cast<int32_t>(0x33550000u | (static_cast<uint32_t>(g_key_counter) & 0xFFFFu));
  ++g_key_counter;
  return key;
}

int32_t sys_NewMsgType() {
  std::lock_guard<std::mutex> lock(g_key_lock);
  return g_type_counter++;
}

int sys_MsgQueueCreate(int32_t key) {
  board();  // the board is powered on (and the last run's queues gone) before any queue
  // Without IPC_EXCL an existing queue with this key is opened instead of refused, which is why
  // sys_MsgQueueNew empties the queue it gets.
  return msgget(key, IPC_CREAT | 0600);
}

int sys_MsgQueueNew(uint32_t bytes, uint32_t* limit) {
  int queue = sys_MsgQueueCreate(sys_NewMsgKey());
  if (queue < 0) return -1;
  drain_queue(queue, 0);
  uint32_t room = set_queue_limit(queue, bytes);
  if (limit != nullptr) *limit = room;
  return queue;
}

// ---------------------------------------------------------------- output ports

void port_OutInit() {
  // Marks the ports closed without removing their queues or taking their own locks, so it belongs
  // before the first open.
  std::lock_guard<std::mutex> table(g_out_table);
  for (auto& p : g_out) {
    p.line = -1;
    p.saved_line = -1;
    p.accept = 0;
    p.drain = 0;
    p.blocking = 0;
    p.size = 0;
    p.queue = -1;
  }
  if (g_spare_queue < 0) {
    g_spare_queue = sys_MsgQueueNew(160, nullptr);
    sys_NewMsgType();
  }
}

int port_OutOpen(int port, int line, uint32_t size, uint8_t blocking) {
  if (!valid(port) || size == 0) return -1;
  std::lock_guard<std::mutex> table(g_out_table);
  OutPort& p = g_out[port];
  if (p.line != -1) return -1;
  int queue = sys_MsgQueueNew(size, &p.size);
  if (queue < 0) return -1;
  std::lock_guard<std::recursive_mutex> lock(p.lock);
  p.mtype = sys_NewMsgType();
  p.queue = queue;
  p.saved_line = -1;
  p.accept = 1;
  p.drain = 1;
  p.blocking = blocking;
  // Set last, because other threads read the line without the table lock: once it shows the port
  // open, its queue and flags are ready.
  p.line = line;
  wake_monitor();
  return 0;
}

int port_OutClose(int port) {
  if (!valid(port)) return -1;
  std::lock_guard<std::mutex> table(g_out_table);
  OutPort& p = g_out[port];
  std::lock_guard<std::recursive_mutex> lock(p.lock);
  if (p.line == -1) return -1;
  // Removing the queue discards any text not yet drained.
  msgctl(p.queue, IPC_RMID, nullptr);
  p.queue = -1;
  p.line = -1;
  p.accept = 0;
  p.drain = 0;
  return 0;
}

// Queues under the port's lock from start to end, so texts from several threads do not mix.
// Returns the bytes queued, or 0 when the port is closed or not accepting. 5000 characters become
// messages of 2048, 2048 and 904.
int port_OutWrite(int port, const char* text, size_t length) {
  if (!valid(port) || text == nullptr || length == 0) return 0;
  OutPort& p = g_out[port];
  std::lock_guard<std::recursive_mutex> lock(p.lock);
  if (p.line == -1 || !p.accept || p.queue < 0) return 0;
  // A text longer than one message goes as several, whole and in order.
  int total = 0;
  while (length > 0) {
    size_t chunk = length < kPortMaxMessage ? length : kPortMaxMessage;
    int n = queue_text(p, text, chunk);
    total += n;
    // A short count means the queue was full or refused the message, so the rest is dropped
    // instead of following a gap.
    if (static_cast<size_t>(n) < chunk) break;
    text += chunk;
    length -= chunk;
  }
  if (total > 0) wake_monitor();
  return total;
}

// Returns 1 when queued, 0 when not accepted or not sent, and -1 when closed. The lock covers only
// the reading of the port's state: it is recursive, so if it were still held here, the unlocking
// inside send_char would not let the drain in.
int port_OutPutc(int port, char c) {
  if (!valid(port)) return -1;
  OutPort& p = g_out[port];
  int queue;
  long mtype;
  bool wait;
  {
    std::lock_guard<std::recursive_mutex> lock(p.lock);
    if (p.line == -1) return -1;
    if (!p.accept) return 0;
    queue = p.queue;
    mtype = p.mtype;
    wait = p.blocking != 0;
  }
  if (!send_char(queue, mtype, c, wait, &p.lock)) {
    std::fputs("------- error\n\r", stdout);
    return 0;
  }
  wake_monitor();
  return 1;
}

// Takes one message without waiting. `buffer` must hold kPortMaxMessage bytes, and no NUL is
// added. Returns 0 when nothing is queued or draining is off, and -1 when the port is closed.
int port_OutRead(int port, char* buffer) {
  if (!valid(port) || buffer == nullptr) return -1;
  OutPort& p = g_out[port];
  std::lock_guard<std::recursive_mutex> lock(p.lock);
  if (p.line == -1) return -1;
  if (!p.drain) return 0;
  PortMsg msg;
  ssize_t n = msgrcv(p.queue, &msg, sizeof msg.text, p.mtype, IPC_NOWAIT | MSG_NOERROR);
  if (n <= 0) return 0;
  std::memcpy(buffer, msg.text, static_cast<size_t>(n));
  return static_cast<int>(n);
}

int port_OutLine(int port) {
  if (!valid(port)) return -1;
  return g_out[port].line;
}

int port_OutSetLine(int port, int line) {
  if (!valid(port)) return -1;
  std::lock_guard<std::mutex> table(g_out_table);
  OutPort& p = g_out[port];
  if (p.line == -1) return -1;
  int previous = p.line;
  p.saved_line = previous;
  p.line = line;
  wake_monitor();
  return previous;
}

// Moves every open port to `line` and remembers where each one was. A second call before
// port_OutRestoreAll remembers the first call's line instead.
void port_OutSetLineAll(int line) {
  std::lock_guard<std::mutex> table(g_out_table);
  for (auto& p : g_out) {
    if (p.line == -1) continue;
    p.saved_line = p.line;
    p.line = line;
  }
  wake_monitor();
}

void port_OutRestoreAll() {
  std::lock_guard<std::mutex> table(g_out_table);
  for (auto& p : g_out) {
    // Ports with nothing saved stay where they are. The saved line is cleared after use, so a
    // repeated restore changes nothing.
    if (p.line == -1 || p.saved_line == -1) continue;
    p.line = p.saved_line;
    p.saved_line = -1;
  }
  wake_monitor();
}

namespace {
// Operation 0 can only set bits and 1 can only clear them, so 0 leaves a flag alone in the first
// case and 0xFF in the second.
void apply_flags(std::atomic<uint8_t>& flag, uint8_t value, int op) {
  if (op == 0)
    flag.fetch_or(value);
  else if (op == 1)
    flag.fetch_and(value);
}
}  // namespace

void port_OutSetFlags(int port, uint8_t drain, uint8_t accept, uint8_t blocking, int op) {
  if (!valid(port) || (op != 0 && op != 1)) return;
  std::lock_guard<std::mutex> table(g_out_table);
  OutPort& p = g_out[port];
  std::lock_guard<std::recursive_mutex> lock(p.lock);
  apply_flags(p.drain, drain, op);
  apply_flags(p.accept, accept, op);
  apply_flags(p.blocking, blocking, op);
  wake_monitor();
}

// Stops the draining of the other ports on the line; their writers can still queue until the
// queues are full.
void port_MuteOthers(int line, int port) {
  std::lock_guard<std::mutex> table(g_out_table);
  for (int i = 0; i < kPortCount; ++i)
    if (i != port && g_out[i].line != -1 && g_out[i].line == line) g_out[i].drain = 0;
}

void port_UnmuteOthers(int line, int port) {
  // Turns draining on for every other open port on the line, also where port_OutSetFlags had
  // turned it off.
  std::lock_guard<std::mutex> table(g_out_table);
  for (int i = 0; i < kPortCount; ++i)
    if (i != port && g_out[i].line != -1 && g_out[i].line == line) g_out[i].drain = 1;
  wake_monitor();
}

int port_DrainAll() {
  int moved = 0;
  char buffer[kPortMaxMessage];
  for (int port = 0; port < kPortCount; ++port) {
    if (g_out[port].line == -1) continue;
    // At most seven messages per port in one round, so a busy port cannot hold up the others. The
    // return value tells whether anything moved.
    for (int i = 0; i < 7; ++i) {
      int n = port_OutRead(port, buffer);
      if (n <= 0) break;
      // The port's lock is free again here, so a slow line does not hold up the port's writers.
      line_Write(g_out[port].line, buffer, static_cast<size_t>(n));
      moved = 1;
    }
  }
  return moved;
}

// ----------------------------------------------------------------- input ports

void port_InInit() {
  std::lock_guard<std::mutex> table(g_in_table);
  for (auto& p : g_in) {
    p.line = -2;
    p.saved_line = -2;
    p.accept = 0;
    p.read = 0;
    p.blocking = 0;
    p.claim = 0;
    p.size = 0;
    p.queue = -1;
  }
}

int port_InOpen(int port, int line, uint32_t size, uint8_t blocking) {
  if (!valid(port) || size == 0) return -1;
  std::lock_guard<std::mutex> table(g_in_table);
  InPort& p = g_in[port];
  if (p.line != -2) return -1;
  // A line's characters go to one port, so a line that an accepting port already uses is refused.
  for (int i = 0; i < kPortCount; ++i)
    if (g_in[i].line == line && g_in[i].accept) return -1;
  int queue = sys_MsgQueueNew(size, &p.size);
  if (queue < 0) return -1;
  p.mtype = sys_NewMsgType();
  p.queue = queue;
  p.saved_line = -2;
  p.accept = 1;
  p.read = 1;
  p.blocking = blocking;
  p.claim = 0;
  p.line = line;
  wake_monitor();
  return 0;
}

int port_InClose(int port) {
  if (!valid(port)) return -ENOENT;
  std::lock_guard<std::mutex> table(g_in_table);
  InPort& p = g_in[port];
  if (p.line == -2) return -ENOENT;
  // Ends a reader blocked in port_InWaitc; the event posted below does the same for one in
  // port_InWait.
  msgctl(p.queue, IPC_RMID, nullptr);
  p.queue = -1;
  p.line = -2;
  p.accept = 0;
  p.read = 0;
  p.claim = 0;
  sys_EventPost(g_in_event[port]);
  wake_monitor();
  return 0;
}

int port_InLine(int port) {
  if (!valid(port)) return -ENOENT;
  return g_in[port].line;
}

int port_InSetLine(int port, int line) {
  if (!valid(port)) return -ENOENT;
  std::lock_guard<std::mutex> table(g_in_table);
  InPort& p = g_in[port];
  if (p.line == -2) return -ENOENT;
  for (int i = 0; i < kPortCount; ++i)
    if (i != port && g_in[i].line == line && g_in[i].accept) return -1;
  int previous = p.line;
  p.saved_line = previous;
  p.line = line;
  // Lets a reader notice through port_InMoves that its port changed lines, even if it has since
  // come back to the same one.
  ++p.moves;
  wake_monitor();
  return previous;
}

uint32_t port_InMoves(int port) { return valid(port) ? g_in[port].moves.load() : 0; }

void port_InSetFlags(int port, uint8_t read, uint8_t accept, uint8_t blocking, int op) {
  if (!valid(port) || (op != 0 && op != 1)) return;
  std::lock_guard<std::mutex> table(g_in_table);
  InPort& p = g_in[port];
  apply_flags(p.read, read, op);
  apply_flags(p.accept, accept, op);
  apply_flags(p.blocking, blocking, op);
  sys_EventPost(g_in_event[port]);
  wake_monitor();
}

int port_InClaim(int port) {
  if (!valid(port)) return -1;
  std::lock_guard<std::mutex> table(g_in_table);
  InPort& p = g_in[port];
  if (p.line == -2) return -1;
  // Another port's claim on the same line refuses this one; claiming again with the same port
  // succeeds.
  for (int i = 0; i < kPortCount; ++i)
    if (i != port && g_in[i].line == p.line && g_in[i].claim) return -1;
  p.claim = 1;
  return 0;
}

int port_InRelease(int port) {
  if (!valid(port)) return -1;
  std::lock_guard<std::mutex> table(g_in_table);
  if (g_in[port].line == -2) return -1;
  g_in[port].claim = 0;
  return 0;
}

int port_InClaimed(int port) {
  if (!valid(port) || g_in[port].line == -2) return -1;
  return g_in[port].claim;
}

// Moves at most one character. Returns 1 when it was queued, 0 when there was none or it was
// dropped, and -2 when the port is closed.
int port_InFeed(int port) {
  if (!valid(port) || g_in[port].line == -2) return -2;
  InPort& p = g_in[port];
  char c;
  if (line_Getc(p.line, &c) != 1) return 0;
  // The character has already left the line, so what is typed while the port does not accept is
  // lost and does not turn up later.
  if (!p.accept) return 0;
  if (!send_char(p.queue, p.mtype, c, p.blocking != 0, nullptr)) return 0;
  sys_EventPost(g_in_event[port]);
  return 1;
}

void port_FeedAll() {
  for (int port = 0; port < kPortCount; ++port)
    if (g_in[port].line != -2) port_InFeed(port);
}

// Takes a character without waiting: 0 with one in `c`, -ENOENT when the port is closed, and -1
// when nothing is queued or reading is off.
int port_InGetc(int port, char* c) {
  if (!valid(port) || c == nullptr) return -1;
  InPort& p = g_in[port];
  if (p.line == -2) return -ENOENT;
  if (!p.read) return -1;
  PortMsg msg;
  if (msgrcv(p.queue, &msg, sizeof msg.text, p.mtype, IPC_NOWAIT | MSG_NOERROR) < 1) return -1;
  *c = msg.text[0];
  return 0;
}

// Like port_InGetc, but blocks without a time limit. The flags are looked at only before the wait,
// so turning reading off does not end it.
int port_InWaitc(int port, char* c) {
  if (!valid(port) || c == nullptr) return -1;
  InPort& p = g_in[port];
  if (p.line == -2) return -ENOENT;
  if (!p.read) return -1;
  PortMsg msg;
  // Removing the queue (the port closes) ends the wait with EIDRM.
  if (msgrcv(p.queue, &msg, sizeof msg.text, p.mtype, MSG_NOERROR) < 1) return p.line == -2 ? -ENOENT : -1;
  *c = msg.text[0];
  return 0;
}

// Clears the port's event before it looks, so a character fed after the look posts again.
int port_InWait(int port, uint32_t ms) {
  if (!valid(port)) {  // nothing ever comes: a reader that asks anyway polls as before
    board().sleep_ns(1000000ull);
    return 0;
  }
  InPort& p = g_in[port];
  sys_EventClear(g_in_event[port]);
  // A closed port counts as ready, so the reader goes on to its read and gets -ENOENT there
  // instead of waiting.
  if (p.line == -2) return 1;
  struct msqid_ds ds {};
  // Finds characters queued before the event was cleared, whose post is now gone. With reading off
  // they do not count, and the wait goes on until port_InSetFlags or another post wakes it.
  if (p.read && msgctl(p.queue, IPC_STAT, &ds) == 0 && ds.msg_qnum > 0) return 1;
  return sys_EventWait(g_in_event[port], ms) ? 1 : 0;
}

SysEvent& port_MonitorEvent() { return g_monitor_event; }

void port_InFlush(int port) {
  if (!valid(port) || g_in[port].line == -2) return;
  // Removes only messages of the port's own type.
  drain_queue(g_in[port].queue, g_in[port].mtype);
}
