/*
 * Pairs each request with its completion. A request takes an id, its record goes into the tree
 * under that id, and the completion check or a discard takes it out and frees it, so the record
 * has to be in the tree before the completion arrives. sample_globals_init comes first, as it
 * makes the mutex the tracking calls lock, then vm_result_tree_create; without a tree, adding a
 * record fails. The thread, mutex and semaphore wrappers at the end share none of this state.
 */
#include "voicemail/vm_request.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "VAPI/common/vapi/vapi.h"
#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"
#include "platform/byteorder.h"
#include "platform/trace.h"

namespace {

constexpr uint8_t kInfo = 1;
constexpr uint8_t kError = 7;

uint32_t g_request_counter = 0;
// Atomic, like the tree handle below, because vm_matched_responses and vm_result_tree read without
// taking the mutex.
std::atomic<uint32_t> g_matched{0};
uint8_t g_cleanup_done = 0;
std::atomic<UtAvlTree*> g_result_tree{nullptr};
pthread_mutex_t* g_track_mutex = nullptr;
pthread_mutex_t* g_spare_mutex = nullptr;  // made with the first, never used

// A recursive mutex, or NULL with its traces.
pthread_mutex_t* recursive_mutex() {
  auto* m = static_cast<pthread_mutex_t*>(std::calloc(1, sizeof(pthread_mutex_t)));
  pthread_mutexattr_t attr;
  // ENOMEM lets a failed allocation share the trace and the free below with a failed
  // initialisation; free accepts NULL.
  int rc = m == nullptr ? ENOMEM : pthread_mutexattr_init(&attr);
  if (rc == 0) {
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  if (rc == 0) return m;
  if (rc == EINVAL) TracePrintf("Invalid mutex.\n");
  if (rc == EBUSY) TracePrintf("Busy mutex.\n");
  TracePrintf("mutex initialization failed.\n");
  std::free(m);
  return nullptr;
}

// Holds the tracking mutex for the enclosing scope, so early returns release it too. While there
// is no mutex it does nothing and the calls run unlocked.
struct Tracking {
  Tracking() {
    if (g_track_mutex != nullptr) pthread_mutex_lock(g_track_mutex);
  }
  ~Tracking() {
    if (g_track_mutex != nullptr) pthread_mutex_unlock(g_track_mutex);
  }
};

}  // namespace

// Takes no lock, as the mutex may not exist yet, so no tracking call may run beside it. Clearing
// g_cleanup_done lets sample_cleanup act again after a new start.
void sample_globals_init() {
  g_request_counter = 0;
  g_matched = 0;
  g_cleanup_done = 0;
  if (UtAvlTree* t = g_result_tree.exchange(nullptr)) UT_DestroyAVLTree(t);  // of an earlier start
  if (g_track_mutex != nullptr) return;  // the mutexes stay for the process's life
  g_track_mutex = recursive_mutex();
  g_spare_mutex = recursive_mutex();
  if (g_track_mutex == nullptr || g_spare_mutex == nullptr) {
    // Both mutexes or neither: the handles go back to NULL, so a later start tries again.
    for (pthread_mutex_t** m : {&g_track_mutex, &g_spare_mutex}) {
      if (*m != nullptr) pthread_mutex_destroy(*m);
      std::free(*m);
      *m = nullptr;
    }
  }
}

int vm_result_tree_create() {
  Tracking lock;
  // An existing tree is kept with its records, and a repeated call still returns 0.
  if (g_result_tree == nullptr) g_result_tree = UT_CreateAVLTree();
  return g_result_tree != nullptr ? 0 : -1;
}

uint32_t next_request_counter() {
  Tracking lock;
  return ++g_request_counter;
}

void NewRequestId(SRequest* out, VapiCompletionCallback callback, uint8_t async) {
  // next_request_counter locks again inside this scope, which needs the mutex to be recursive.
  Tracking lock;
  out->uiReqId = next_request_counter();
  out->pfnReqCompletionCallback = async == 1 ? callback : nullptr;
}

// calloc leaves expected_result at 0, and has_header at 0 when no command is given. On success the
// tree holds the node, and *out is valid only until the completion or a discard frees it.
// expected_cmd needs 10 readable bytes: the header and the 16-bit parameter at offset 8.
int AddResultNode(ResultNode** out, uint32_t id, const uint8_t* expected_cmd) {
  Tracking lock;
  auto* node = static_cast<ResultNode*>(std::calloc(1, sizeof(ResultNode)));
  if (node == nullptr) {
    UT_TRACE(kVapiModUsr, kError, "TEST AddResultNode:Cannot Allocate Memory to the result node\n");
    sample_cleanup(nullptr, 1, 1);
    return -1;
  }
  if (expected_cmd != nullptr) {
    std::memcpy(node->expected_header, expected_cmd, sizeof node->expected_header);
    node->expected_param1 = get_le16(expected_cmd + 8);
    node->has_header = 1;
  }
  UtAvlTree* tree = g_result_tree;
  if (tree == nullptr || UT_AddToAVLTree(tree, id, node) != 0) {
    std::free(node);
    return -1;
  }
  if (out != nullptr) *out = node;
  return 0;
}

int AddResNode(ResultNode** out, uint32_t conn_id, uint8_t level, uint32_t id, const uint8_t* expected_cmd) {
  UT_TRACE(kVapiModUsr, kInfo, "AddResNode: uiID=%u, ucCmdLevel=%d, uiTag=%u\n", conn_id, level, id);
  // Held across both steps: the node enters the tree with conn_id and level still 0, and a
  // completion checked in between would trace a mismatch.
  Tracking lock;
  ResultNode* node = nullptr;
  if (AddResultNode(&node, id, expected_cmd) != 0) return -1;
  node->conn_id = conn_id;
  node->level = level;
  if (out != nullptr) *out = node;
  return 0;
}

// Mismatches are only traced. A record that is found is dropped whatever the comparison says, so a
// second completion with the same id ends as unknown.
void CheckResult_PEP(uint32_t conn_id, uint8_t level, int32_t result, void* data, uint32_t length, uint32_t id) {
  Tracking lock;
  UT_TRACE(kVapiModUsr, kInfo, "CheckResult_PEP :ENTRY\tTag:%d\n", id);
  UtAvlTree* tree = g_result_tree;
  auto* node = tree != nullptr ? static_cast<ResultNode*>(UT_SearchAVLTree(tree, id)) : nullptr;
  if (node == nullptr) {
    UT_TRACE(kVapiModUsr, kError,
             "TEST CheckResult_PEP: Unknown response for ReqId %d\nuiConId=%lu\nucCmdLevel=%dResult=%d\npvRetData=%x\n",
             id, static_cast<unsigned long>(conn_id), level, result,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
    return;
  }
  // Counts records found, including those that then fail the comparison.
  ++g_matched;
  if (node->conn_id != conn_id || node->level != level) {
    UT_TRACE(kVapiModUsr, kError, "TEST CheckResult_PEP: Unexpected ConId or Cmd Level\n");
    UT_TRACE(kVapiModUsr, kError,
             "TEST CheckResult_PEP: Exp ConId %u, Exp CmdLevel %u Actual ConId %u Actual Cmd Level %u\n",
             node->conn_id, node->level, conn_id, level);
  }
  const auto* reply = static_cast<const uint8_t*>(data);
  // The first test that applies ends the chain. The parameter is compared only if the reply has 10
  // bytes and its bytes 2 to 5 equal the expected header's; a reply that differs there passes
  // without a trace.
  if (node->expected_result != result) {
    UT_TRACE(kVapiModUsr, kError, "TEST CheckResult_PEP: Result mismatch\nExpected=%d, received=%d",
             node->expected_result, result);
  } else if (reply == nullptr) {
    UT_TRACE(kVapiModUsr, kInfo, "TEST CheckResult_PEP: Results Matched for Request %u \n", id);
  } else if (node->has_header && length >= 10 && std::memcmp(reply + 2, node->expected_header + 2, 4) == 0 &&
             get_le16(reply + 8) != node->expected_param1) {
    UT_TRACE(kVapiModUsr, kError,
             "TEST CheckResult_PEP: The returned Fifo doesn't match that expected\nExpected param1 = %hd, Received=%hd\n",
             static_cast<short>(node->expected_param1), static_cast<short>(get_le16(reply + 8)));
  }
  UT_RemoveFromAVLTree(tree, id);
  std::free(node);
  UT_TRACE(kVapiModUsr, kInfo, "CheckResult_PEP :EXIT\tTag:%d\n", id);
}

void vm_result_discard(uint32_t id) {
  Tracking lock;
  UtAvlTree* tree = g_result_tree;
  if (tree == nullptr) return;
  void* node = UT_SearchAVLTree(tree, id);
  if (node == nullptr) return;
  UT_RemoveFromAVLTree(tree, id);
  std::free(node);
}

// Only the first call since sample_globals_init acts, whichever parts it asks for. Later calls
// return at once, so their buffer stays with the caller.
void sample_cleanup(void* buffer, uint8_t tree, uint8_t close) {
  Tracking lock;
  if (g_cleanup_done) return;
  std::free(buffer);
  if (tree) {
    if (UtAvlTree* t = g_result_tree.exchange(nullptr)) UT_DestroyAVLTree(t);
  }
  if (close) VAPI_Close();
  g_cleanup_done = 1;
}

uint32_t vm_matched_responses() { return g_matched; }
UtAvlTree* vm_result_tree() { return g_result_tree; }

int InitThreadAttr(pthread_attr_t* attr, int priority) {
  if (attr == nullptr) {
    TracePrintf("ERROR: pAttr NULL.\n");
    return -1;
  }
  int rc = pthread_attr_init(attr);
  if (rc != 0) return rc;
  if (priority >= 0) {
    // Without explicit scheduling the thread could take its creator's policy and priority and
    // ignore the settings below.
    if ((rc = pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED)) != 0) {
      TracePrintf("ERROR: pthread_attr_setinheritsched returned %d.\n", rc);
      return rc;
    }
    // Policy before priority, because the valid priority range depends on the policy.
    if ((rc = pthread_attr_setschedpolicy(attr, SCHED_FIFO)) != 0) {
      TracePrintf("ERROR: pthread_attr_setschedpolicy returned %d.\n", rc);
      return rc;
    }
    struct sched_param param {};
    param.sched_priority = priority;
    if ((rc = pthread_attr_setschedparam(attr, &param)) != 0) {
      TracePrintf("ERROR: pthread_attr_setschedparam returned %d.\n", rc);
      return rc;
    }
  }
  return pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED);
}

int CreateThread(pthread_t* thread, pthread_attr_t* attr, void* (*entry)(void*), void* arg) {
  // A caller's attributes are used as they are, detached or not. Without them the thread is
  // detached and cannot be joined.
  if (attr != nullptr) return pthread_create(thread, attr, entry, arg);
  pthread_attr_t detached;
  pthread_attr_init(&detached);
  pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(thread, &detached, entry, arg);
  pthread_attr_destroy(&detached);
  return rc;
}

int MutexInit(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) { return pthread_mutex_init(mutex, attr); }
int MutexLock(pthread_mutex_t* mutex) { return pthread_mutex_lock(mutex); }
int MutexUnlock(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }
int SemInit(sem_t* sem) { return sem_init(sem, 0, 0); }
int SemDestroy(sem_t* sem) { return sem_destroy(sem); }
