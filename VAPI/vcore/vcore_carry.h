// A request's step on another channel by a copy: the request stays at the head of its
// own channel's queue, parked, while a copy of it (the same handler, with a block of its
// own) runs on the other channel; when done the copy leaves that queue and hands the
// request its result.
#pragma once

#include "VAPI/vcore/vcore_frame.h"

// Queues a copy of `queued` (its handler, state, request id and level, the block
// `params`, completing to no one should its channel be freed first) on `target` and
// launches it there when that channel is idle. 0 when it was queued: the copy may have
// finished, and `queued` been completed, by then. Otherwise the status, with the copy
// and `params` freed. The caller holds no lock of `target`.
VapiStatus vcore_carry_copy(VcoreChannel* pstTarget, const VcoreRequest* pstQueued, void* pvParams);
// The copy leaves its channel's queue and is freed with its block; the channel's next
// request is launched.
void vcore_drop_copy(VcoreChannel* pstChnl, VcoreRequest* pstCopy);
// Sets the state of a request parked on `pstChnl` under that channel's queue lock and
// clears its parking flag, so that the next message for the channel is its own.
void vcore_unpark(VcoreChannel* pstChnl, VcoreRequest* pstReq, uint8_t* pucParked, uint16_t usState);
