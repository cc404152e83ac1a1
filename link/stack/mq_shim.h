// The named queues of the protocol stack over System V message queues: each name has a
// fixed key, a queue is created when missing, messages are ordered by priority, nothing
// ever waits, and each queue's operations are serialised by a mutex of its own. Queues
// are never closed or removed: they live as long as the system. Failures are printed
// to standard output.
#pragma once

#include <cstdint>
#include <mutex>

// The attribute block of a queue.
struct MqAttr {
  int32_t mq_flags;
  int32_t mq_maxmsg;    // maximum number of messages
  int32_t mq_msgsize;   // largest message
  int32_t mq_curmsgs;   // messages queued now
};

constexpr int kMqRows = 6;              // names with a key; "/msg/appsub3" has none
constexpr int32_t kMqKeyBase = 100;     // key = 100 + row
constexpr uint32_t kMqMaxBytes = 4056;  // largest System V message the shim moves
constexpr uint32_t kMqPriorities = 32;  // priorities 0 to 31; message type = 32 - priority
constexpr uint32_t kMqDefaultLimit = 16384;

// ---- The queue calls (used by the named queues) ----
int32_t mq_open(const char* name, int32_t flags, int32_t mode, const MqAttr* attr);  // id or -1
int32_t mq_send(int32_t id, const uint8_t* msg, uint32_t length, uint32_t prio);     // 0 or -1
int32_t mq_receive(int32_t id, void* buffer, uint32_t size, uint32_t* prio);  // bytes or -1
int32_t mq_close(int32_t id);          // -1: nothing is closed
int32_t mq_unlink(const char* name);   // -1: nothing is removed
int32_t mq_Stub();                     // -1

// ---- Offered ----
int32_t mq_setattr(int32_t id, const MqAttr* attr, MqAttr* old);  // msgctl result
int32_t mq_getattr(int32_t id, MqAttr* attr);                     // msgctl result
int32_t mq_create(const char* name, int32_t nonBlocking, int32_t maxMessages, int32_t messageSize);

// ---- Name and mutex tables ----
int32_t mq_NameToKey(const char* name);    // 100 + row, or -1
int32_t mq_NameToIndex(const char* name);  // row, or -1
int32_t mq_NameToId(const char* name);     // System V id of the name's row, or -1
void mq_MutexTableInit();
int32_t mq_MutexAdd(int32_t row, int32_t id);  // id, or -1
int32_t mq_MutexRemove(int32_t row);           // 0 or -1
std::mutex* mq_MutexFind(int32_t id);          // the mutex serving the id, or NULL
int32_t mq_IndexFind(int32_t id);              // row, or -1
