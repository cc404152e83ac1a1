// What the request engine's own files share and nothing else uses.
#pragma once

#include <atomic>
#include <cstdint>

#include "VAPI/common/vapi/vapi.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore.h"

// Holds a semaphore of count 1 for a scope.
class VcoreSemHold {
 public:
  explicit VcoreSemHold(UtSem* sem) : sem_(sem) { UT_SemWait(sem_, UT_WAIT_FOREVER); }
  ~VcoreSemHold() { UT_SemPost(sem_); }
  VcoreSemHold(const VcoreSemHold&) = delete;
  VcoreSemHold& operator=(const VcoreSemHold&) = delete;

 private:
  UtSem* sem_;
};

// A pointer as the traces print it.
inline unsigned vcore_ptr(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Frees the channel as VCORE_FreeChannel does, without its token (the caller has
// unregistered it). `bDetached`: the device manager no longer holds the channel (it was
// detached), so the record itself is freed here. The caller holds the engine lock
// exclusively.
void vcore_free_channel(VcoreChannel* pstChnl, bool bDetached);

// The head of the channel's queue, or NULL.
VcoreRequest* vcore_head(VcoreChannel* pstChnl);

// The response path from the index test on, for a channel already found, with its
// processing lock held by the caller. `bIndexDone`: the caller (a time-out) has
// already done the index and timer work under the send lock.
void vcore_respond(VcoreChannel* pstChnl, GtlMsg* pstMsg, bool bIndexDone);

// Advances the sequence index by one, skipping 0. The caller holds the send lock.
inline void vcore_advance_index(VcoreChannel* pstChnl) {
  pstChnl->ucSeqIndex = static_cast<uint8_t>(pstChnl->ucSeqIndex + 1);
  if (pstChnl->ucSeqIndex == 0) pstChnl->ucSeqIndex = 1;
}

// True while a conversion of host speech data runs at the head of the channel's
// queue: the DSP's converted frames go to it although the speech mode stays 0.
bool vcore_speech_wanted(VcoreChannel* pstChnl);

// Starts the channel's response timer again for a message the DSP sends unasked (the
// ready indication after a boot), as if a command were outstanding.
void vcore_start_response_timer(VcoreChannel* pstChnl);

// The global event callback (level 2 registrations).
extern std::atomic<VapiEventCallback> g_vcore_global_event_cb;

// Starts the channel's response timer for an indication the head request awaits with
// no command outstanding (bOn), or stops it once the indication came (!bOn), so that
// no time-out of it reaches a later request. Takes the send lock.
void vcore_await_indication(VcoreChannel* pstChnl, bool bOn);

// The DSP reported that a caller ID has gone out (0x803D): it reaches the response path
// (as the channel's answer, with its index) only while the channel's head request is a
// caller ID awaiting it; true when it did. Called by the event path.
bool vcore_caller_id_sent(uint32_t uiDevId, VcoreChannel* pstChnl, GtlMsg* pstMsg);
