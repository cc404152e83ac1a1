/*
 * Carries messages between threads over a fixed set of named queues, and builds and parses the
 * bytes of those messages. A message is a four-byte header (queue, type, big-endian body length)
 * followed by a body whose ids, words and block sizes are in host order. The table must be
 * initialised before a slot is opened; the handle from opening then goes into sends, receives and
 * waits. A send is refused until a reader has opened the queue, and a successful one posts the
 * queue's event, on which waiting threads sleep. The senders at the end join the steps: a writer
 * fills the body of a local buffer, the header is set and the message is queued.
 */
#include "link/stack/ptqueue.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "link/stack/mq_shim.h"
#include "link/stack/ptopt.h"
#include "link/stack/pttlv.h"
#include "platform/byteorder.h"
#include "platform/sysevent.h"

namespace {

// A queue's number is its index in kQueues, and the same number forms the upper half of a handle
// and byte 0 of a message, so reordering the table renumbers the queues.
struct QueueDef {
  const char* name;
  int32_t depth;  // messages, when the queue is created
};
const QueueDef kQueues[kQueueCount] = {
    {"/msg/appmain", 80}, {"/msg/appsub1", 40}, {"/msg/appsub2", 40}, {"/msg/appsub3", 40},
    {"/msg/prottx", 60},  {"/msg/protrx", 20},  {"/msg/prottmr", 20}};

// Sends and receives read a slot's shim id and a queue's reader flag without the table
// lock; both change only while the threads start.
struct Slot {
  std::atomic<int32_t> shim{-1};  // -1 closed
};
Slot g_slots[kQueueCount][kQueueModes];
// Nonzero while a reader has the queue open; sends test it, so a queue that nobody drains does not
// fill up.
std::atomic<uint8_t> g_reader[kQueueCount];
std::mutex g_table_lock;
// Cleared first on closing, so that new opens, sends and receives are refused while the slots are
// being closed.
std::atomic<bool> g_initialised{false};
SysEvent g_sent[kQueueCount];  // posted by every send to the queue

// Splits a handle into queue (upper 16 bits) and mode (lower 16): 0x00040001 is queue 4, mode 1.
// The -1 of a failed open is negative and is refused here, so callers may pass it on. The outputs
// are usable only when this returns true.
bool decode(ptQueueHandle handle, int32_t* queue, int32_t* mode) {
  if (handle < 0) return false;
  *queue = handle >> 16;
  *mode = handle & 0xFFFF;
  return *queue < kQueueCount && *mode < kQueueModes;
}

bool is_reader(int32_t mode) { return mode == kQueueReader || mode == kQueueReaderNb; }

// Tells the first open of a queue, which must create it, from later ones, and the last close,
// which unlinks it. Open and close call it with the table lock held, so the answer holds until
// they act on it.
bool queue_has_open_slot(int32_t queue) {
  for (auto& slot : g_slots[queue])
    if (slot.shim.load() != -1) return true;
  return false;
}

int32_t fail_einval() {
  errno = EINVAL;
  return -1;
}

uint16_t body_length(const uint8_t* msg) { return get_be16(msg + 2); }

// The body's length when the whole message fits the 1024 bytes of a queue message.
bool body_of(const uint8_t* msg, uint16_t* length) {
  if (msg == nullptr) return false;
  *length = body_length(msg);
  // With the four-byte header, a length of 1020 is the largest accepted: 1020 + 4 = 1024.
  return *length + kMsgHeader <= kQueueMsgMax;
}

// A block of `size` bytes at `at`, with its two-word head just before; false when it
// runs past the body's end `end`.
bool block_at(const uint8_t* msg, size_t at, size_t end, uint16_t* size) {
  // The head must fit before its size word is read, otherwise the read itself could run past the
  // body. The head's first word is not looked at.
  if (at + 4 > end) return false;
  *size = get_host16(msg + at + 2);
  return at + 4 + *size <= end;
}

// Copies a part whole or not at all: one larger than `capacity` gives -1 with neither `out` nor
// `n` written, so a caller does not get a cut-off message. An empty part needs no output buffer.
int32_t copy_part(const uint8_t* part, uint16_t size, void* out, uint16_t capacity, uint16_t* n) {
  if (size > capacity || (size > 0 && out == nullptr)) return -1;
  if (size > 0) std::memcpy(out, part, size);
  if (n != nullptr) *n = size;
  return 0;
}

// A length of 0 is how the body writers report failure. It cannot be mistaken for an empty body,
// because the bodies sent through here hold at least a four-byte id.
int32_t send_built(ptQueueHandle h, uint8_t* msg, uint8_t queue, uint8_t type, uint16_t length) {
  if (length == 0 || ptMsgSetHeader(msg, queue, type, length) != 0) return -1;
  return ptMsgQSend(h, msg);
}

}  // namespace

void ptMsgQTableInit() {
  std::lock_guard<std::mutex> guard(g_table_lock);
  // A repeated call changes nothing, so slots already open keep their shim ids.
  if (g_initialised) return;
  for (int32_t q = 0; q < kQueueCount; ++q) {
    for (auto& slot : g_slots[q]) slot.shim = -1;
    g_reader[q] = 0;
  }
  g_initialised = true;
}

void ptMsgQTableClose() {
  if (!g_initialised) return;
  g_initialised = false;
  for (int32_t q = 0; q < kQueueCount; ++q)
    for (int32_t m = 0; m < kQueueModes; ++m)
      if (g_slots[q][m].shim.load() != -1) {
        std::lock_guard<std::mutex> guard(g_table_lock);
        // A slot whose close fails keeps its id and its reader flag.
        if (mq_close(g_slots[q][m].shim) == 0) {
          g_slots[q][m].shim = -1;
          if (is_reader(m)) g_reader[q] = 0;
        }
      }
}

// Opens one slot of a queue and returns its handle, or -1 with errno EINVAL. The third parameter
// is ignored. The handle is computed from queue and mode alone, so it is the same each time the
// slot is opened.
ptQueueHandle ptMsgQOpen(int32_t queue, int32_t mode, int32_t) {
  if (queue < 0 || queue >= kQueueCount || mode < 0 || mode >= kQueueModes || !g_initialised)
    return fail_einval();
  std::lock_guard<std::mutex> guard(g_table_lock);
  Slot& slot = g_slots[queue][mode];
  ptQueueHandle handle = (queue << 16) | mode;
  // A reader slot has one owner, so a second open fails. Other modes are shared: a second open
  // returns the same handle without counting it, so a single close ends the use of that slot for
  // all its holders.
  if (slot.shim.load() != -1) return is_reader(mode) ? fail_einval() : handle;
  MqAttr attr{0, kQueues[queue].depth, static_cast<int32_t>(kQueueMsgMax), 0};
  // The first slot of a queue creates it; the shim's open flags carry nothing more.
  int32_t id = mq_open(kQueues[queue].name, 0, 0, queue_has_open_slot(queue) ? nullptr : &attr);
  if (id == -1) return fail_einval();
  // The id is stored before the reader flag is raised, so a sender that sees the flag finds the
  // reader's slot already open.
  slot.shim = id;
  if (is_reader(mode)) g_reader[queue] = 1;
  return handle;
}

int32_t ptMsgQClose(ptQueueHandle handle) {
  int32_t queue, mode;
  if (!decode(handle, &queue, &mode) || !g_initialised) return -1;
  std::lock_guard<std::mutex> guard(g_table_lock);
  Slot& slot = g_slots[queue][mode];
  if (slot.shim.load() == -1) return -1;
  int32_t rc = mq_close(slot.shim);
  // On failure the slot stays marked open, and the close can be tried again.
  if (rc != 0) return rc;
  slot.shim = -1;
  // Pairs with the open, which passes creation attributes only when no slot of the queue is open.
  if (!queue_has_open_slot(queue)) mq_unlink(kQueues[queue].name);
  if (is_reader(mode)) g_reader[queue] = 0;
  return rc;
}

// Queues one message on the queue named by the handle; the queue byte in the header is not
// compared with it. The header must be filled in first, since its length decides how many bytes
// are sent. Refusals made here set EINVAL; otherwise the shim's result is returned.
int32_t ptMsgQSendPrio(ptQueueHandle handle, const uint8_t* msg, uint32_t prio) {
  int32_t queue, mode;
  uint16_t length;
  if (!decode(handle, &queue, &mode) || msg == nullptr || prio >= kMsgPrioLimit || !g_initialised)
    return fail_einval();
  if (!g_reader[queue]) return fail_einval();  // nobody reads it: dropped
  if (!body_of(msg, &length)) return fail_einval();
  int32_t rc = mq_send(g_slots[queue][mode].shim, msg, length + kMsgHeader, prio);
  // Posted after the message is queued, so a thread woken by the event finds it there.
  if (rc == 0) sys_EventPost(g_sent[queue]);
  return rc;
}

int32_t ptMsgQSend(ptQueueHandle handle, const uint8_t* msg) {
  return ptMsgQSendPrio(handle, msg, kMsgPrioDefault);
}

// The buffer must hold at least the header. The body is not checked here; the readers below check
// its length against the message limit.
int32_t ptMsgQReceivePrio(ptQueueHandle handle, void* buffer, uint16_t size, uint32_t* prio) {
  int32_t queue, mode;
  if (!decode(handle, &queue, &mode) || size < kMsgHeader || buffer == nullptr || !g_initialised)
    return fail_einval();
  return mq_receive(g_slots[queue][mode].shim, buffer, size, prio);
}

int32_t ptMsgQReceive(ptQueueHandle handle, void* buffer, uint16_t size) {
  return ptMsgQReceivePrio(handle, buffer, size, nullptr);
}

// Waits up to `ms` for something to read: 1 when a message is queued or the event was posted, 0 on
// time-out or a bad handle. A 1 does not promise a message, because ptMsgQWake posts the same
// event.
int32_t ptMsgQWait(ptQueueHandle handle, uint32_t ms) {
  int32_t queue, mode;
  if (!decode(handle, &queue, &mode)) return 0;
  // Clearing must come before the count is read. A message sent before the clear shows up in the
  // count, and one sent after it posts the event again; in the reverse order a send between the
  // two steps would be lost until the time-out.
  sys_EventClear(g_sent[queue]);
  MqAttr attr{};
  int32_t id = g_slots[queue][mode].shim;
  if (id != -1 && mq_getattr(id, &attr) == 0 && attr.mq_curmsgs > 0) return 1;
  return sys_EventWait(g_sent[queue], ms) ? 1 : 0;
}

int ptMsgQWaitFd(ptQueueHandle handle) {
  int32_t queue, mode;
  return decode(handle, &queue, &mode) ? sys_EventFd(g_sent[queue]) : -1;
}

// For users of ptMsgQWaitFd. Clear before draining the queue, not after, or the post of a message
// that arrives in between is wiped out.
void ptMsgQWaitClear(ptQueueHandle handle) {
  int32_t queue, mode;
  if (decode(handle, &queue, &mode)) sys_EventClear(g_sent[queue]);
}

// Ends a wait without sending a message. It takes a queue number, not a handle.
void ptMsgQWake(int32_t queue) {
  if (queue >= 0 && queue < kQueueCount) sys_EventPost(g_sent[queue]);
}

uint8_t ptMsgQHasReader(int32_t queue) {
  if (queue < 0 || queue >= kQueueCount) return 0;
  return g_reader[queue];
}

// ---- Header ----

int32_t ptMsgSetQueue(uint8_t* msg, uint8_t queue) {
  if (msg == nullptr || queue >= kQueueCount) return -1;
  msg[0] = queue;
  return 0;
}

int32_t ptMsgSetType(uint8_t* msg, uint8_t type) {
  if (msg == nullptr) return -1;
  msg[1] = type;
  return 0;
}

int32_t ptMsgSetLength(uint8_t* msg, uint16_t length) {
  if (msg == nullptr || length + kMsgHeader > kQueueMsgMax) return -1;
  put_be16(msg + 2, length);
  return 0;
}

int32_t ptMsgSetHeader(uint8_t* msg, uint8_t queue, uint8_t type, uint16_t length) {
  // Everything is checked before the first byte is written, so a refused call leaves the old
  // header intact.
  if (msg == nullptr || queue >= kQueueCount || length + kMsgHeader > kQueueMsgMax) return -1;
  msg[0] = queue;
  msg[1] = type;
  put_be16(msg + 2, length);
  return 0;
}

int32_t ptMsgGetQueue(const uint8_t* msg, uint8_t* queue) {
  if (msg == nullptr || queue == nullptr) return -1;
  *queue = msg[0];
  return 0;
}

int32_t ptMsgGetType(const uint8_t* msg, uint8_t* type) {
  if (msg == nullptr || type == nullptr) return -1;
  *type = msg[1];
  return 0;
}

int32_t ptMsgGetLength(const uint8_t* msg, uint16_t* length) {
  if (msg == nullptr || length == nullptr) return -1;
  *length = body_length(msg);
  return 0;
}

// Returns the header size, or 0 for a null message, unlike the -1 of its neighbours. Outputs may
// be null, and the length is handed over as it stands, without the limit check that the body
// readers make.
int32_t ptMsgGetHeader(const uint8_t* msg, uint8_t* queue, uint8_t* type, uint16_t* length) {
  if (msg == nullptr) return 0;
  if (queue != nullptr) *queue = msg[0];
  if (type != nullptr) *type = msg[1];
  if (length != nullptr) *length = body_length(msg);
  return static_cast<int32_t>(kMsgHeader);
}

int32_t ptMsgGetId(const uint8_t* msg, uint32_t* id) {
  uint16_t length;
  if (!body_of(msg, &length) || id == nullptr || length < 4) return -1;
  *id = get_host32(msg + kMsgHeader);
  return 0;
}

// ---- Body writers ----

uint16_t ptMsgPutData(uint8_t* msg, uint16_t offset, const void* data, uint16_t n) {
  if (msg == nullptr || offset < kMsgHeader || (n > 0 && data == nullptr)) return 0;
  if (static_cast<size_t>(offset) + n > kQueueMsgMax) return 0;
  if (n > 0) std::memcpy(msg + offset, data, n);
  return static_cast<uint16_t>(offset + n);
}

uint16_t ptMsgPutBody(uint8_t* msg, const void* data, uint16_t n) {
  uint16_t end = ptMsgPutData(msg, kMsgHeader, data, n);
  // Returns the body length, not an offset, so 0 stands for an empty body as well as for a
  // failure.
  return end == 0 ? 0 : n;
}

uint16_t ptMsgPutIdData(uint8_t* msg, uint32_t id, const void* data, uint16_t n) {
  if (msg == nullptr || (n > 0 && data == nullptr) || kMsgHeader + 4u + n > kQueueMsgMax) return 0;
  put_host32(msg + kMsgHeader, id);
  if (n > 0) std::memcpy(msg + kMsgHeader + 4, data, n);
  // This is the length of the whole message, header included, while the two block writers below
  // return the body length alone. Callers must not put it into the header as it is.
  return static_cast<uint16_t>(8 + n);
}

uint16_t ptMsgPut3Words(uint8_t* msg, uint32_t a, uint32_t b, uint32_t c) {
  if (msg == nullptr) return 0;
  put_host32(msg + 4, a);
  put_host32(msg + 8, b);
  put_host32(msg + 12, c);
  return 16;
}

// Lays out the id, then two blocks, each with a head of a zero word and a size word. The 12 fixed
// bytes are the id (4) and two heads (4 each), which leaves 1008 bytes for both blocks together.
// Returns the body length, 0 when nothing was written.
uint16_t ptMsgPutIdTwoBlocks(uint8_t* msg, uint32_t id, const void* b1, uint16_t size1,
                             const void* b2, uint16_t size2) {
  if (msg == nullptr || (size1 > 0 && b1 == nullptr) || (size2 > 0 && b2 == nullptr)) return 0;
  size_t length = 12u + size1 + size2;
  if (length + kMsgHeader > kQueueMsgMax) return 0;
  uint8_t* p = msg + kMsgHeader;
  put_host32(p, id);
  put_host16(p + 4, 0);
  put_host16(p + 6, size1);
  if (size1 > 0) std::memcpy(p + 8, b1, size1);
  p += 8 + size1;
  put_host16(p, 0);
  put_host16(p + 2, size2);
  if (size2 > 0) std::memcpy(p + 4, b2, size2);
  return static_cast<uint16_t>(length);
}

// The body is id, word, block head and data. Its 12 fixed bytes equal those of the two-block form,
// but the two cannot be told apart by their bytes; the reader has to know the form from the
// message type.
uint16_t ptMsgPutIdWordBlock(uint8_t* msg, uint32_t id, uint32_t word, const void* b, uint16_t n) {
  if (msg == nullptr || (n > 0 && b == nullptr) || 12u + n + kMsgHeader > kQueueMsgMax) return 0;
  uint8_t* p = msg + kMsgHeader;
  put_host32(p, id);
  put_host32(p + 4, word);
  put_host16(p + 8, 0);
  put_host16(p + 10, n);
  if (n > 0) std::memcpy(p + 12, b, n);
  return static_cast<uint16_t>(12 + n);
}

// ---- Body readers ----

int32_t ptMsgGetBodyPtr(const uint8_t* msg, const uint8_t** body, uint16_t* n) {
  uint16_t length;
  if (!body_of(msg, &length)) return -1;
  // An empty body succeeds with a null pointer and length 0. The pointer leads into the message
  // and is good only as long as that buffer is.
  if (body != nullptr) *body = length > 0 ? msg + kMsgHeader : nullptr;
  if (n != nullptr) *n = length;
  return 0;
}

int32_t ptMsgGetBody(const uint8_t* msg, void* out, uint16_t capacity, uint16_t* n) {
  uint16_t length;
  if (!body_of(msg, &length)) return -1;
  return copy_part(msg + kMsgHeader, length, out, capacity, n);
}

int32_t ptMsgGetIdDataPtr(const uint8_t* msg, uint32_t* id, const uint8_t** data, uint16_t* n) {
  uint16_t length;
  if (!body_of(msg, &length) || length < 4) return -1;
  if (id != nullptr) *id = get_host32(msg + kMsgHeader);
  // A body of just the id is valid: the data pointer is null and the size 0.
  if (data != nullptr) *data = length > 4 ? msg + kMsgHeader + 4 : nullptr;
  if (n != nullptr) *n = static_cast<uint16_t>(length - 4);
  return 0;
}

int32_t ptMsgGetIdData(const uint8_t* msg, uint32_t* id, void* out, uint16_t capacity, uint16_t* n) {
  uint16_t length;
  if (!body_of(msg, &length) || length < 4) return -1;
  if (id != nullptr) *id = get_host32(msg + kMsgHeader);
  return copy_part(msg + kMsgHeader + 4, static_cast<uint16_t>(length - 4), out, capacity, n);
}

int32_t ptMsgGet3Words(const uint8_t* msg, uint32_t* a, uint32_t* b, uint32_t* c) {
  uint16_t length;
  // A longer body is accepted and its remaining bytes are ignored.
  if (!body_of(msg, &length) || length < 12) return -1;
  if (a != nullptr) *a = get_host32(msg + 4);
  if (b != nullptr) *b = get_host32(msg + 8);
  if (c != nullptr) *c = get_host32(msg + 12);
  return 0;
}

// Finds both blocks without copying. With sizes 6 and 2 the body is 20 bytes and ends at 24: the
// first head is at 8 and its data at 12, the second head at 8 + 4 + 6 = 18 and its data at 22,
// ending exactly at 24. Outputs are written after both blocks have passed, so a malformed body
// leaves them untouched.
int32_t ptMsgGetIdTwoBlocksPtr(const uint8_t* msg, uint32_t* id, const uint8_t** b1,
                               uint16_t* size1, const uint8_t** b2, uint16_t* size2) {
  uint16_t length, s1, s2;
  if (!body_of(msg, &length) || length < 12) return -1;
  size_t end = kMsgHeader + length;
  size_t at1 = kMsgHeader + 4;
  if (!block_at(msg, at1, end, &s1)) return -1;
  size_t at2 = at1 + 4 + s1;
  // The second head's place depends on the first block's size, so the first check must have passed
  // before this one.
  if (!block_at(msg, at2, end, &s2)) return -1;
  if (id != nullptr) *id = get_host32(msg + kMsgHeader);
  if (b1 != nullptr) *b1 = s1 > 0 ? msg + at1 + 4 : nullptr;
  if (size1 != nullptr) *size1 = s1;
  if (b2 != nullptr) *b2 = s2 > 0 ? msg + at2 + 4 : nullptr;
  if (size2 != nullptr) *size2 = s2;
  return 0;
}

int32_t ptMsgGetIdTwoBlocks(const uint8_t* msg, uint32_t* id, void* b1, uint16_t capacity1,
                            uint16_t* size1, void* b2, uint16_t capacity2, uint16_t* size2) {
  const uint8_t *p1, *p2;
  uint16_t s1, s2;
  // The two blocks are copied in turn, so a second block too large for its buffer gives -1 after
  // the id and the first block have been written. Callers should use the outputs only on 0.
  if (ptMsgGetIdTwoBlocksPtr(msg, id, &p1, &s1, &p2, &s2) != 0) return -1;
  if (copy_part(p1, s1, b1, capacity1, size1) != 0) return -1;
  return copy_part(p2, s2, b2, capacity2, size2);
}

int32_t ptMsgGetIdWordBlockPtr(const uint8_t* msg, uint32_t* id, uint32_t* word,
                               const uint8_t** b, uint16_t* n) {
  uint16_t length, size;
  if (!body_of(msg, &length) || length < 12) return -1;
  // The head sits behind the id and the word, 8 bytes into the body.
  if (!block_at(msg, kMsgHeader + 8, kMsgHeader + length, &size)) return -1;
  if (id != nullptr) *id = get_host32(msg + kMsgHeader);
  if (word != nullptr) *word = get_host32(msg + kMsgHeader + 4);
  if (b != nullptr) *b = size > 0 ? msg + kMsgHeader + 12 : nullptr;
  if (n != nullptr) *n = size;
  return 0;
}

int32_t ptMsgGetIdWordBlock(const uint8_t* msg, uint32_t* id, uint32_t* word, void* out,
                            uint16_t capacity, uint16_t* n) {
  const uint8_t* p;
  uint16_t size;
  if (ptMsgGetIdWordBlockPtr(msg, id, word, &p, &size) != 0) return -1;
  return copy_part(p, size, out, capacity, n);
}

// ---- Senders ----

int32_t ptMsgSendBody(ptQueueHandle h, uint8_t queue, uint8_t type, const void* data, uint16_t n) {
  if (n + kMsgHeader > kQueueMsgMax) return -1;
  uint8_t msg[kQueueMsgMax];
  if (ptMsgPutData(msg, kMsgHeader, data, n) == 0 && n > 0) return -1;
  if (ptMsgSetHeader(msg, queue, type, n) != 0) return -1;
  return ptMsgQSend(h, msg);
}

int32_t ptMsgSendIdData(ptQueueHandle h, uint8_t queue, uint8_t type, uint32_t id,
                        const void* data, uint16_t n) {
  uint8_t msg[kQueueMsgMax];
  uint16_t length = ptMsgPutIdData(msg, id, data, n);
  // ptMsgPutIdData counts the header too, so the body length is worked out again as data plus the
  // four-byte id; its 0 is passed on as a failure.
  return send_built(h, msg, queue, type, length == 0 ? 0 : static_cast<uint16_t>(n + 4));
}

int32_t ptMsgSend3Words(ptQueueHandle h, uint8_t queue, uint8_t type, uint32_t a, uint32_t b,
                        uint32_t c) {
  uint8_t msg[kQueueMsgMax];
  // The result needs no check, since the local buffer is not null; the body is three words, 12
  // bytes.
  ptMsgPut3Words(msg, a, b, c);
  return send_built(h, msg, queue, type, 12);
}

int32_t ptMsgSendIdTwoBlocks(ptQueueHandle h, uint8_t queue, uint8_t type, uint32_t id,
                             const void* b1, uint16_t size1, const void* b2, uint16_t size2) {
  uint8_t msg[kQueueMsgMax];
  return send_built(h, msg, queue, type, ptMsgPutIdTwoBlocks(msg, id, b1, size1, b2, size2));
}

int32_t ptMsgSendIdWordBlock(ptQueueHandle h, uint8_t queue, uint8_t type, uint32_t id,
                             uint32_t word, const void* b, uint16_t n) {
  uint8_t msg[kQueueMsgMax];
  return send_built(h, msg, queue, type, ptMsgPutIdWordBlock(msg, id, word, b, n));
}

// Sends `data` as the second block, behind the multicast address elements in the first, as a
// message of type 5 with id 3. The address elements use up part of the 1008 bytes that the two
// blocks share, so the data must be smaller by kAddrTlvs.
int32_t ptSendToGroup(ptQueueHandle h, uint8_t queue, const void* data, uint16_t n) {
  uint8_t group[kAddrTlvs];
  ptPutMulticastAddrTlvs(group);
  return ptMsgSendIdTwoBlocks(h, queue, 5, 3, group, kAddrTlvs, data, n);
}
