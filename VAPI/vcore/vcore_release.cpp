// What a request's block holds of its own (a duration timer, a parameter cache) is
// released when the request goes without its handler having taken it: a request that
// could not be queued, or one flushed from a closing channel's queue.
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_internal.h"

namespace {

void release_speech(void* block) {
  auto* b = static_cast<VcoreSpeechBlock*>(block);
  if (b->pstDurationTimer != nullptr) UT_DeleteTimer(b->pstDurationTimer);
  b->pstDurationTimer = nullptr;
}

void release_participant(void* block) {
  auto* proto = static_cast<VcoreChannel*>(block);
  UT_Free(proto->pvParamCache);
  proto->pvParamCache = nullptr;
}

}  // namespace

void vcore_release_block(VcoreReqHandler pfnHandler, void* pvBlock) {
  if (pvBlock == nullptr) return;
  if (pfnHandler == VCORE_StartRecording || pfnHandler == VCORE_StartPlaying) release_speech(pvBlock);
  if (pfnHandler == VCORE_CreateParticipant || pfnHandler == VCORE_CreateConnection) release_participant(pvBlock);
}
