// The engine lock and the channels' timer tokens.
#include "VAPI/vcore/vcore_lock.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace {

// tokens_lock guards both the map and next. It is separate from the engine lock, so threads that
// hold the engine in shared mode can still register, remove and look up tokens one at a time.
struct Registry {
  std::shared_mutex engine;
  std::mutex tokens_lock;
  std::unordered_map<uintptr_t, VcoreChannel*> tokens;
  uintptr_t next = 0;
};

// Lives as long as the process: timer and receive threads may outlast static objects.
Registry& reg() {
  static Registry* r = new Registry;
  return *r;
}

enum class Hold : uint8_t { None, Shared, Exclusive };
// Each thread counts its nested holds in tl_depth. Just the first takes the mutex and the last
// gives it back, because a thread must not lock a std::shared_mutex it already owns.
thread_local Hold tl_hold = Hold::None;
thread_local unsigned tl_depth = 0;

}  // namespace

VcoreShared::VcoreShared() {
  if (tl_depth++ == 0) {
    reg().engine.lock_shared();
    tl_hold = Hold::Shared;
  }
}

VcoreShared::~VcoreShared() {
  if (--tl_depth == 0) {
    reg().engine.unlock_shared();
    tl_hold = Hold::None;
  }
}

VcoreExclusive::VcoreExclusive() {
  // Inside a shared hold this raises the count without upgrading the lock: vcore_hold() goes on
  // answering Shared.
  if (tl_depth++ == 0) {
    reg().engine.lock();
    tl_hold = Hold::Exclusive;
  }
}

VcoreExclusive::~VcoreExclusive() {
  if (--tl_depth == 0) {
    reg().engine.unlock();
    tl_hold = Hold::None;
  }
}

VcoreWaitOutside::VcoreWaitOutside() : released_(tl_depth == 1 && tl_hold == Hold::Shared) {
  if (!released_) return;
  reg().engine.unlock_shared();
  tl_depth = 0;
  tl_hold = Hold::None;
}

VcoreWaitOutside::~VcoreWaitOutside() {
  if (!released_) return;
  // This can block while an exclusive holder frees channels, so a channel pointer found before the
  // wait may be stale after it.
  reg().engine.lock_shared();
  tl_depth = 1;
  tl_hold = Hold::Shared;
}

VcoreHold vcore_hold() {
  switch (tl_hold) {
    case Hold::Shared:
      return VcoreHold::Shared;
    case Hold::Exclusive:
      return VcoreHold::Exclusive;
    default:
      return VcoreHold::None;
  }
}

uintptr_t vcore_register_channel(VcoreChannel* chnl) {
  std::lock_guard<std::mutex> lock(reg().tokens_lock);
  uintptr_t token = ++reg().next;
  reg().tokens[token] = chnl;
  return token;
}

void vcore_unregister_channel(uintptr_t token) {
  std::lock_guard<std::mutex> lock(reg().tokens_lock);
  reg().tokens.erase(token);
}

VcoreChannel* vcore_channel_of(uintptr_t token) {
  std::lock_guard<std::mutex> lock(reg().tokens_lock);
  auto it = reg().tokens.find(token);
  return it == reg().tokens.end() ? nullptr : it->second;
}
