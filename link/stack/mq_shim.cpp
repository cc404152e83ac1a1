/*
 * Ties fixed queue names to kernel queue ids and mutexes through one table whose row number also
 * gives the key. mq_open turns a name into its row, gets the queue from the kernel, sets the byte
 * limit and records the id with a mutex in that row. mq_send and mq_receive are given just the id,
 * so they look the mutex up again and refuse an id no row holds; the queue must first be recorded
 * in this process. The table lock covers look-ups and changes of rows, while a queue's own mutex
 * is held around the kernel transfer.
 */
#include "link/stack/mq_shim.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "platform/seam.h"

namespace {

// The position in this list is the row and so fixes the key: "/msg/protrx" is row 5, key 105.
// Reordering the names would lead them to other kernel queues.
const char* const kNames[kMqRows] = {"/msg/appmain", "/msg/appsub1", "/msg/appsub2",
                                     "/msg/prottx",  "/msg/prottmr", "/msg/protrx"};

// One entry per row. A System V id may be 0 (the first queue of a fresh IPC namespace
// gets it), so `used` marks a recorded id.
struct MutexEntry {
  // Owned by the table. The mutex sits on the heap so that its address can be handed out while the
  // row itself is overwritten.
  std::mutex* lock = nullptr;
  int32_t id = -1;
  bool used = false;
};
MutexEntry g_rows[kMqRows];
// Guards the table itself; rows change only while queues are opened.
std::mutex g_table_lock;

// msgsnd and msgrcv require the long type first; the lengths passed to them count the data bytes
// without it.
struct SysvMsg {
  long mtype;
  uint8_t data[kMqMaxBytes];
};

// The row's mutex serialises that queue; NULL when no row serves `id`.
std::mutex* mutex_of(int32_t id) {
  // The table lock ends with the look-up, but the caller goes on using the pointer. A row must
  // therefore not be removed or reset while its queue is in use.
  std::lock_guard<std::mutex> guard(g_table_lock);
  for (auto& row : g_rows)
    if (row.used && row.id == id) return row.lock;
  return nullptr;
}

bool stat_queue(int32_t id, struct msqid_ds* ds) { return msgctl(id, IPC_STAT, ds) == 0; }

}  // namespace

// The limit of 20 is longer than every listed name, so the terminator is compared too and the
// match is exact: "/msg/appmain2" yields -1.
int32_t mq_NameToIndex(const char* name) {
  if (name == nullptr) return -1;
  for (int32_t row = 0; row < kMqRows; ++row)
    if (std::strncmp(name, kNames[row], 20) == 0) return row;
  return -1;
}

int32_t mq_NameToKey(const char* name) {
  int32_t row = mq_NameToIndex(name);
  return row < 0 ? -1 : kMqKeyBase + row;
}

// A known name whose queue has not been recorded yet also gives -1.
int32_t mq_NameToId(const char* name) {
  int32_t row = mq_NameToIndex(name);
  if (row < 0) return -1;
  std::lock_guard<std::mutex> guard(g_table_lock);
  return g_rows[row].used ? g_rows[row].id : -1;
}

// Forgets ids and frees mutexes; the kernel queues and their messages stay.
void mq_MutexTableInit() {
  std::lock_guard<std::mutex> guard(g_table_lock);
  for (auto& row : g_rows) {
    delete row.lock;
    row = MutexEntry{};
  }
}

int32_t mq_MutexAdd(int32_t row, int32_t id) {
  if (row < 0 || row >= kMqRows) return -1;
  std::lock_guard<std::mutex> guard(g_table_lock);
  MutexEntry& entry = g_rows[row];
  // Opening a name again keeps the row's mutex, so threads already holding the pointer still
  // exclude each other.
  if (entry.lock == nullptr) entry.lock = new (std::nothrow) std::mutex;
  if (entry.lock == nullptr) return -1;
  entry.id = id;
  entry.used = true;
  return id;
}

// Removing an unused row also returns 0, since deleting a null mutex does nothing.
int32_t mq_MutexRemove(int32_t row) {
  if (row < 0 || row >= kMqRows) return -1;
  std::lock_guard<std::mutex> guard(g_table_lock);
  delete g_rows[row].lock;
  g_rows[row] = MutexEntry{};
  return 0;
}

std::mutex* mq_MutexFind(int32_t id) { return mutex_of(id); }

int32_t mq_IndexFind(int32_t id) {
  std::lock_guard<std::mutex> guard(g_table_lock);
  for (int32_t row = 0; row < kMqRows; ++row)
    if (g_rows[row].used && g_rows[row].id == id) return row;
  return -1;
}

// Opens the name's queue, creating it (mode 0600) when missing, and sets its byte limit:
// the attributes' product when they are given and sane, else 16384.
int32_t mq_open(const char* name, int32_t, int32_t, const MqAttr* attr) {
  int32_t key = mq_NameToKey(name);
  int32_t row = mq_NameToIndex(name);
  if (key < 0 || row < 0) {
    std::printf("Error1 : mq_open(invalid key or name)\n");
    return -1;
  }
  // 8 messages of 512 bytes give a limit of 4096. 300 messages of 4056 bytes make 1216800, above
  // 1048576, so the default stays.
  uint64_t limit = kMqDefaultLimit;
  if (attr != nullptr && attr->mq_msgsize >= 0 && attr->mq_maxmsg >= 0 &&
      static_cast<uint32_t>(attr->mq_msgsize) <= kMqMaxBytes) {
    uint64_t product = static_cast<uint64_t>(attr->mq_maxmsg) * static_cast<uint64_t>(attr->mq_msgsize);
    if (product <= 1048576) limit = product;
  }
  board();  // the board's power-on clears the last run's queues before the first msgget
  // Without IPC_EXCL an existing queue is returned as it is, with the messages still in it.
  int32_t id = msgget(key, IPC_CREAT | 0600);
  if (id < 0) {
    std::printf("Error2 : mq_open(%s)\n", name);
    return -1;
  }
  struct msqid_ds ds {};
  // IPC_SET also writes owner and mode from the structure, so it is filled by IPC_STAT first and
  // just the limit is changed.
  if (stat_queue(id, &ds)) {
    ds.msg_qbytes = static_cast<msglen_t>(limit);
    msgctl(id, IPC_SET, &ds);
  }
  if (mq_MutexAdd(row, id) < 0) {
    std::printf("Error3 : mq_open(mutex)\n");
    mq_close(id);
    return -1;
  }
  return id;
}

int32_t mq_create(const char* name, int32_t, int32_t maxMessages, int32_t messageSize) {
  MqAttr attr{0, maxMessages, messageSize, 0};
  return mq_open(name, 0, 0, &attr);
}

int32_t mq_send(int32_t id, const uint8_t* msg, uint32_t length, uint32_t prio) {
  struct msqid_ds ds {};
  if (!stat_queue(id, &ds)) {
    std::printf("Error0 : mq_send(%d)\n", id);
    return -1;
  }
  std::mutex* lock = mutex_of(id);
  if (prio >= kMqPriorities || msg == nullptr || lock == nullptr || length == 0 ||
      length > kMqMaxBytes) {
    std::printf("Error1 : mq_send(%d)\n", id);
    return -1;
  }
  SysvMsg m;
  // System V types must be positive and the lowest is taken first, so the priority is turned
  // round: 31 becomes type 1, 0 becomes type 32.
  m.mtype = static_cast<long>(kMqPriorities - prio);
  std::memcpy(m.data, msg, length);
  std::lock_guard<std::mutex> guard(*lock);
  // With IPC_NOWAIT a full queue gives -1 at once instead of blocking while the mutex is held.
  return msgsnd(id, &m, length, IPC_NOWAIT);
}

// The first message of the highest priority, first in first out within one priority;
// at most `size` bytes of it are copied and counted.
int32_t mq_receive(int32_t id, void* buffer, uint32_t size, uint32_t* prio) {
  struct msqid_ds ds {};
  if (!stat_queue(id, &ds)) {
    std::printf("Error0 : mq_receive(%d)\n", id);
    return -1;
  }
  std::mutex* lock = mutex_of(id);
  if (buffer == nullptr || lock == nullptr) {
    std::printf("Error1 : mq_receive(%d)\n", id);
    return -1;
  }
  SysvMsg m;
  ssize_t n;
  {
    std::lock_guard<std::mutex> guard(*lock);
    // A negative type asks for the lowest type up to 32, which is the highest priority waiting. An
    // empty queue returns -1 without a printed line.
    n = msgrcv(id, &m, sizeof m.data, -static_cast<long>(kMqPriorities), IPC_NOWAIT | MSG_NOERROR);
  }
  if (n < 0) return -1;
  // The message has already left the queue, so what does not fit is lost: 10 bytes read with a
  // size of 4 return 4.
  uint32_t copied = static_cast<uint32_t>(n) < size ? static_cast<uint32_t>(n) : size;
  std::memcpy(buffer, m.data, copied);
  if (prio != nullptr) *prio = kMqPriorities - static_cast<uint32_t>(m.mtype);
  return static_cast<int32_t>(copied);
}

int32_t mq_close(int32_t) { return -1; }
int32_t mq_unlink(const char*) { return -1; }
int32_t mq_Stub() { return -1; }

// Of `old`, just mq_curmsgs is filled in. The limit changes when both attributes are positive;
// otherwise the call merely reads.
int32_t mq_setattr(int32_t id, const MqAttr* attr, MqAttr* old) {
  struct msqid_ds ds {};
  int rc = msgctl(id, IPC_STAT, &ds);
  if (rc != 0) return rc;
  if (old != nullptr) old->mq_curmsgs = static_cast<int32_t>(ds.msg_qnum);
  if (attr != nullptr && attr->mq_maxmsg > 0 && attr->mq_msgsize > 0) {
    ds.msg_qbytes = static_cast<msglen_t>(attr->mq_maxmsg) * static_cast<msglen_t>(attr->mq_msgsize);
    rc = msgctl(id, IPC_SET, &ds);
  }
  return rc;
}

// The other attribute fields keep what the caller had in them.
int32_t mq_getattr(int32_t id, MqAttr* attr) {
  struct msqid_ds ds {};
  int rc = msgctl(id, IPC_STAT, &ds);
  if (rc == 0 && attr != nullptr) attr->mq_curmsgs = static_cast<int32_t>(ds.msg_qnum);
  return rc;
}
