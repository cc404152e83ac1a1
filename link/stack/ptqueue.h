// The named queues between the application's link control and the protocol stack's
// threads, and the layout of the messages they carry (`ptQueueMsg`). A message is sent
// only while the target queue has a reader; nothing waits.
//
// ptQueueMsg (at most 1024 bytes):
//   0  u8   queue id of the sender (0 to 6)
//   1  u8   message type (meaning per queue)
//   2  u16  body length L, big-endian (L + 4 <= 1024)
//   4  L    body; its u32 and u16 fields are in the board's own byte order
// Body layouts: raw; id + data {u32 id, data}; three words {u32, u32, u32};
// id + two blocks {u32 id, u16 0, u16 size1, block 1, u16 0, u16 size2, block 2};
// id + word + block {u32 id, u32 word, u16 0, u16 n, block}.
#pragma once

#include <cstddef>
#include <cstdint>

enum ptQueueId : int32_t {
  APP_MAIN = 0,  // "/msg/appmain": link messages and stack events for the application
  APP_SUB1 = 1,  // "/msg/appsub1": written by the stack, read by nobody
  APP_SUB2 = 2,  // "/msg/appsub2": not used
  APP_SUB3 = 3,  // "/msg/appsub3": not used; has no key, cannot be opened
  PROT_TX = 4,   // "/msg/prottx": requests to the transmit thread
  PROT_RX = 5,   // "/msg/protrx": requests to the receive thread
  PROT_TMR = 6,  // "/msg/prottmr": not used
};
constexpr int32_t kQueueCount = 7;

// Access modes of a queue slot.
enum ptQueueMode : int32_t { kQueueReader = 0, kQueueReaderNb = 1, kQueueWriter = 2, kQueueWriterNb = 3 };
constexpr int32_t kQueueModes = 4;

// queue id << 16 | mode; -1 = error.
using ptQueueHandle = int32_t;

constexpr size_t kMsgHeader = 4;
constexpr uint32_t kMsgPrioDefault = 16;
constexpr uint32_t kMsgPrioLimit = 33;  // priorities below this pass this layer

// ---- Queue table ----
void ptMsgQTableInit();
void ptMsgQTableClose();
ptQueueHandle ptMsgQOpen(int32_t queue, int32_t mode, int32_t readWrite);  // handle or -1 (EINVAL)
int32_t ptMsgQClose(ptQueueHandle handle);                    // shim result or -1
int32_t ptMsgQSendPrio(ptQueueHandle handle, const uint8_t* msg, uint32_t prio);  // 0 or -1
int32_t ptMsgQSend(ptQueueHandle handle, const uint8_t* msg);                     // priority 16
int32_t ptMsgQReceivePrio(ptQueueHandle handle, void* buffer, uint16_t size, uint32_t* prio);
int32_t ptMsgQReceive(ptQueueHandle handle, void* buffer, uint16_t size);  // bytes, -1 empty
uint8_t ptMsgQHasReader(int32_t queue);                       // 1 while a reader holds it

// ---- Waiting for a message instead of polling (the stack's threads) ----
// A reader clears its queue's wake before it looks; every send after that (and
// ptMsgQWake) makes the wake readable again, so no message is missed.
int32_t ptMsgQWait(ptQueueHandle handle, uint32_t ms);  // clears, then 1 a message may be there, 0 time-out
int ptMsgQWaitFd(ptQueueHandle handle);                 // readable after a send to its queue; -1 none
void ptMsgQWaitClear(ptQueueHandle handle);
void ptMsgQWake(int32_t queue);                         // wakes the queue's reader without a message

// ---- Header (0, or -1 for a NULL message or a bad value) ----
int32_t ptMsgSetQueue(uint8_t* msg, uint8_t queue);
int32_t ptMsgSetType(uint8_t* msg, uint8_t type);
int32_t ptMsgSetLength(uint8_t* msg, uint16_t length);       // -1 when length + 4 > 1024
int32_t ptMsgSetHeader(uint8_t* msg, uint8_t queue, uint8_t type, uint16_t length);
int32_t ptMsgGetQueue(const uint8_t* msg, uint8_t* queue);
int32_t ptMsgGetType(const uint8_t* msg, uint8_t* type);
int32_t ptMsgGetLength(const uint8_t* msg, uint16_t* length);
int32_t ptMsgGetHeader(const uint8_t* msg, uint8_t* queue, uint8_t* type, uint16_t* length);  // 4
constexpr size_t ptMsgHeaderSize() { return kMsgHeader; }
int32_t ptMsgGetId(const uint8_t* msg, uint32_t* id);

// ---- Body writers into a 1024-byte message: the end offset or body length, 0 when it
// does not fit or an argument is missing ----
uint16_t ptMsgPutData(uint8_t* msg, uint16_t offset, const void* data, uint16_t n);  // offset + n
uint16_t ptMsgPutBody(uint8_t* msg, const void* data, uint16_t n);
uint16_t ptMsgPutIdData(uint8_t* msg, uint32_t id, const void* data, uint16_t n);    // 8 + n
uint16_t ptMsgPut3Words(uint8_t* msg, uint32_t a, uint32_t b, uint32_t c);            // 16
uint16_t ptMsgPutIdTwoBlocks(uint8_t* msg, uint32_t id, const void* b1, uint16_t size1,
                             const void* b2, uint16_t size2);  // size1 + size2 + 12
uint16_t ptMsgPutIdWordBlock(uint8_t* msg, uint32_t id, uint32_t word, const void* b,
                             uint16_t n);                      // n + 12

// ---- Body readers. The message must hold its header's length (callers check what
// they received). 0, or -1 for a NULL message or a body whose layout does not fit its
// length. Copying readers copy at most `capacity` bytes (-1 when the part is larger);
// pointer readers give NULL for an empty part ----
int32_t ptMsgGetBody(const uint8_t* msg, void* out, uint16_t capacity, uint16_t* n);
int32_t ptMsgGetBodyPtr(const uint8_t* msg, const uint8_t** body, uint16_t* n);
int32_t ptMsgGetIdData(const uint8_t* msg, uint32_t* id, void* out, uint16_t capacity, uint16_t* n);
int32_t ptMsgGetIdDataPtr(const uint8_t* msg, uint32_t* id, const uint8_t** data, uint16_t* n);
int32_t ptMsgGet3Words(const uint8_t* msg, uint32_t* a, uint32_t* b, uint32_t* c);
int32_t ptMsgGetIdTwoBlocksPtr(const uint8_t* msg, uint32_t* id, const uint8_t** b1,
                               uint16_t* size1, const uint8_t** b2, uint16_t* size2);
int32_t ptMsgGetIdTwoBlocks(const uint8_t* msg, uint32_t* id, void* b1, uint16_t capacity1,
                            uint16_t* size1, void* b2, uint16_t capacity2, uint16_t* size2);
int32_t ptMsgGetIdWordBlockPtr(const uint8_t* msg, uint32_t* id, uint32_t* word,
                               const uint8_t** b, uint16_t* n);
int32_t ptMsgGetIdWordBlock(const uint8_t* msg, uint32_t* id, uint32_t* word, void* out,
                            uint16_t capacity, uint16_t* n);

// ---- Senders: the whole message built and sent with ptMsgQSend; -1 without sending
// when it would exceed 1024 bytes ----
int32_t ptMsgSendBody(ptQueueHandle h, uint8_t queue, uint8_t type, const void* data, uint16_t n);
int32_t ptMsgSendIdData(ptQueueHandle h, uint8_t queue, uint8_t type, uint32_t id,
                        const void* data, uint16_t n);
int32_t ptMsgSend3Words(ptQueueHandle h, uint8_t queue, uint8_t type, uint32_t a, uint32_t b,
                        uint32_t c);
int32_t ptMsgSendIdTwoBlocks(ptQueueHandle h, uint8_t queue, uint8_t type, uint32_t id,
                             const void* b1, uint16_t size1, const void* b2, uint16_t size2);
int32_t ptMsgSendIdWordBlock(ptQueueHandle h, uint8_t queue, uint8_t type, uint32_t id,
                             uint32_t word, const void* b, uint16_t n);
// Type 5, id 3, block 1 = the group's address elements, block 2 = `data`.
int32_t ptSendToGroup(ptQueueHandle h, uint8_t queue, const void* data, uint16_t n);
