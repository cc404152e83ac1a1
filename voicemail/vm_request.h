// Request tracking of the connection set-up: one result record per request, kept in a
// tree by request id and compared with the request's completion; the clean-up of a
// failed DSP start; and the thread, mutex and semaphore wrappers of the playback.
// The tracking calls run under one recursive mutex; in this system on the main thread.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

#include "VAPI/common/vapi/vapi_types.h"

struct UtAvlTree;

// The result a request is expected to complete with.
struct ResultNode {
  int32_t expected_result;    // always 0 here
  uint8_t expected_header[8]; // the expected reply's command header, when one is given
  uint8_t has_header;
  uint16_t expected_param1;   // its first parameter
  uint32_t conn_id;           // the expected connection id
  uint8_t level;              // the expected command level (0 connection)
};

void sample_globals_init();                     // counters, flag and tree handle to 0, the mutexes
int vm_result_tree_create();                    // the result tree (the DSP start); 0 or -1
uint32_t next_request_counter();                // the next request id, from 1
// Fills `out` with the next request id; the callback only when `async` is 1.
void NewRequestId(SRequest* out, VapiCompletionCallback callback, uint8_t async);
// Adds the record of request `id` expecting result 0 on `conn_id` at `level`; an
// expected reply command (its 8-byte header and first parameter) when given. 0 or -1.
int AddResNode(ResultNode** out, uint32_t conn_id, uint8_t level, uint32_t id, const uint8_t* expected_cmd);
int AddResultNode(ResultNode** out, uint32_t id, const uint8_t* expected_cmd);
// The completion of request `id` compared with its record, which is then dropped.
void CheckResult_PEP(uint32_t conn_id, uint8_t level, int32_t result, void* data, uint32_t length, uint32_t id);
void vm_result_discard(uint32_t id);            // a failed request's record dropped unchecked
// At most once in the process: frees `buffer`, destroys the result tree, closes the library.
void sample_cleanup(void* buffer, uint8_t tree, uint8_t close);

uint32_t vm_matched_responses();                // records found by CheckResult_PEP
UtAvlTree* vm_result_tree();                    // NULL before the start or after the clean-up

// ---- Threads, mutexes, semaphores ----
// SCHED_FIFO at `priority` (0 or more; a negative one inherits), then detached; 0 or an error.
int InitThreadAttr(pthread_attr_t* attr, int priority);
int CreateThread(pthread_t* thread, pthread_attr_t* attr, void* (*entry)(void*), void* arg);
int MutexInit(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);
int MutexLock(pthread_mutex_t* mutex);
int MutexUnlock(pthread_mutex_t* mutex);
int SemInit(sem_t* sem);                        // process-private, count 0
int SemDestroy(sem_t* sem);
