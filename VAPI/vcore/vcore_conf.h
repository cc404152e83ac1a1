// Conferences on the host: the record a creation makes, the destruction of one
// participant (which nothing in the library queues), and the records a closing device
// leaves.
#pragma once

#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_internal.h"

struct DmgrDevice;

// The host's record of the DSP's conference `usMspConfId`, registered with the device
// manager, from the creation's block: its 0x9310 record, options flag and 0x9316 record
// (the configuration's default when the caller gave none; its first byte 1 when the
// flag is set). NULL when the device manager refuses it or without memory.
VcoreConference* VCORE_InitConference(DmgrDevice* pstDev, uint16_t usMspConfId, const VcoreConfBlock* pstProto);
// Queued on the supervisor channel with a VcoreConfDestroyBlock naming the participant's
// MSP channel: its voice off (when on), 0x9313, and its channel freed whatever the DSP
// answers.
VapiStatus VCORE_DestroyParticipant(VcoreChannel* pstChnl, GtlMsg* pstMsg);
// Frees every conference record of the device (its channels are gone already).
void vcore_free_conferences(DmgrDevice* pstDev);
