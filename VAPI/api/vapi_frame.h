// The common entry frame of the VAPI_ operations: the initialised check, the request,
// and queueing it in blocking or callback mode with the ownership rules of each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "VAPI/common/vapi/vapi.h"

// Set by VAPI_Init, cleared by VAPI_Close.
extern std::atomic<uint8_t> g_vapi_initialised;

// True when the library is initialised; otherwise prints "<name>: VAPI library not
// initialized.\r" as a line of its own and the operation returns -68015.
bool vapi_initialised(const char* pcName);

// A zeroed request with the operation's id, level, handler and parameter block (one
// allocation, freed with UT_Free), and the caller's callback and id when given. NULL
// without memory (after the trace "No memory avilable"); the parameter block is then
// freed.
VcoreRequest* vapi_new_request(uint32_t uiId, uint8_t ucLevel, VcoreReqHandler pfnHandler, void* pvParams,
                               const SRequest* pstRequest);

// Queues the request on the channel and returns the operation's result. Blocking: the
// request's final status (or the engine's error), and *ppstDone is the completed
// request, whose output the operation may take before vapi_free_request, or NULL when
// it was freed here. Callback mode: the engine's result; the request is the engine's,
// unless the engine refused it, in which case it was freed here; *ppstDone is NULL.
VapiStatus vapi_run_request(VcoreChannel* pstChnl, VcoreRequest* pstReq, VcoreRequest** ppstDone);

// The exit trace of an operation at level 1 ("Exiting <name> Status = <status>"); the
// status.
VapiStatus vapi_exiting(const char* pcName, VapiStatus status);

// Frees the request's output, parameter block (with what the block holds of its own)
// and the request; NULL: nothing.
void vapi_free_request(VcoreRequest* pstReq);

// A zeroed parameter block; NULL after the trace "No memory avilable".
void* vapi_block(size_t size);
// The connection an operation addresses, or NULL after the error trace `pcNoConn` (a
// format taking the id) when there is none or it is still being created.
VcoreChannel* vapi_find_connection(uint32_t uiConnId, const char* pcNoConn);
// True when the channel's device is up (state 3); otherwise the error trace `pcNotUp`.
bool vapi_device_up(const VcoreChannel* pstChnl, const char* pcNotUp);
// The connection of an operation on a connection, found and its device up; NULL with
// *pstatus -68002 or -68017 after the error trace: `pcNoConn` (a format taking the id)
// or "<name>: Invalid connection id", `pcNotUp` or "<name>: Device is not up".
VcoreChannel* vapi_conn_op(const char* pcName, uint32_t uiConnId, VapiStatus* pstatus,
                           const char* pcNoConn = nullptr, const char* pcNotUp = nullptr);
// The request with its parameter block queued on the channel and run in blocking or
// callback mode (vapi_new_request, vapi_run_request); the operation's result. The
// block is the request's from here on, also when the request cannot be made.
VapiStatus vapi_queue(VcoreChannel* pstChnl, uint32_t uiId, uint8_t ucLevel, VcoreReqHandler pfnHandler,
                      void* pvParams, const SRequest* pstRequest);
