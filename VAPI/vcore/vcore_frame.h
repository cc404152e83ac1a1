// What the request state handlers share: the frame every handler is written in (entry
// trace, no-channel guard, head request and state step, completion, exit trace), the
// connections as the operations see them (a connection being created is not seen), the
// channels that leave the tables while threads may still hold them, and the launch of
// a request carried over to another channel.
#pragma once

#include <cstdint>

#include "VAPI/utils/ut_containers.h"
#include "VAPI/vcore/vcore_internal.h"
#include "VAPI/vcore/vcore_lock.h"

// ---- The handler frame ----
// The texts of one handler. `state` takes (connection id, state), or (state,
// connection id) when `state_first`; `completion` takes (state, status, connection id),
// and may use the first two only; `exit` takes the status and is written at
// `exit_level` (NULL: the handler has no exit trace).
struct VcoreHandlerTexts {
  const char* entry;
  const char* no_channel;
  const char* empty_queue;
  const char* state;
  bool state_first;
  const char* completion;
  const char* exit;
  uint8_t exit_level;
};

// The frame's first steps: the entry trace, then the head request of the channel with
// its state raised by one under the queue lock. NULL when there is no channel (*status
// -68004) or the queue is empty (*status -68011), each with its error trace.
// With `parked`: a head request for which it is true (its copy is at work on another
// channel) keeps its state, and NULL is returned with *status 0: the message that
// arrived meanwhile is not its own.
VcoreRequest* vcore_frame_enter(VcoreChannel* pstChnl, const VcoreHandlerTexts& texts, VapiStatus* pstatus,
                                bool (*parked)(const VcoreRequest*) = nullptr);
// Completion: no output, the status into the request, the completion trace, and
// VCORE_DoReqCompletion(channel, request, 1). The request is not touched afterwards.
void vcore_frame_complete(VcoreChannel* pstChnl, VcoreRequest* pstReq, VapiStatus status,
                          const VcoreHandlerTexts& texts);
// The exit trace; the status.
VapiStatus vcore_frame_exit(const VcoreHandlerTexts& texts, VapiStatus status);
// Sets the request's state (the next entry raises it by one) under the queue lock.
void vcore_set_state(VcoreChannel* pstChnl, VcoreRequest* pstReq, uint16_t usState);
// Completes the request with `status` and writes the exit trace: what a handler
// returns when it does not wait.
VapiStatus vcore_frame_finish(VcoreChannel* pstChnl, VcoreRequest* pstReq, VapiStatus status,
                              const VcoreHandlerTexts& texts);

// True while the command just sent on the channel awaits its reply: false after a send
// that failed (the send step stopped the response timer), so that no request waits for
// a reply that cannot come. The caller holds the channel's processing lock.
bool vcore_awaits_reply(VcoreChannel* pstChnl);

// ---- A request carried to another channel ----
// Queues a request that a handler moved or copied onto `pstTarget` (its state above 0,
// so neither counted again nor blocking) and launches it there when that channel is
// idle, under that channel's processing lock. The caller holds no lock of the target;
// a connection's processing lock may be held when the target is the supervisor channel.
VapiStatus vcore_queue_carried(VcoreChannel* pstTarget, VcoreRequest* pstReq, bool* pbAccepted);

// ---- Connections as the operations see them ----
// The connection's channel, or NULL when there is none or it is still being created.
VcoreChannel* VCORE_FindConnection(uint32_t uiConnId);
// True when a channel holds the connection id, also while it is being created.
bool vcore_connection_exists(uint32_t uiConnId);
// The channel that a creation makes: VCORE_InitChannel, marked as being created before
// any operation can find it. NULL as VCORE_InitChannel.
VcoreChannel* vcore_init_created_channel(DmgrDevice* pstDev, uint16_t usMspChnl, VcoreChannel* pstProto);
// The creation is done: operations find the connection from now on.
void vcore_connection_ready(VcoreChannel* pstChnl);

// ---- Channels that end while threads may still hold them ----
// Takes the channel out of the device manager (its connection id and MSP channel are
// free at once), stops its timers from finding it and clears its conference slot; the
// record itself is freed later by vcore_reap_channels, when no thread can hold it. Any
// thread; the caller holds the engine lock (shared is enough).
void vcore_retire_channel(VcoreChannel* pstChnl);
// Frees the retired channels when this thread can hold the engine lock exclusively
// (it holds no share of it); otherwise they wait for the next call. Every operation
// calls it on entry; closing a device or the library calls it too.
void vcore_reap_channels();

// Holds the engine lock in shared mode for an operation, after freeing what retired
// channels wait (vcore_reap_channels).
class VcoreOperation {
 public:
  VcoreOperation();
  ~VcoreOperation() = default;
  VcoreOperation(const VcoreOperation&) = delete;
  VcoreOperation& operator=(const VcoreOperation&) = delete;

 private:
  struct Reap {
    Reap() { vcore_reap_channels(); }
  } reap_;
  VcoreShared use_;
};
