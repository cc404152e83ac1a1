// How the request engine keeps its channels alive while several threads use them.
//
// Every path that reaches a channel (an API operation from its lookup to its first
// state, the transport's read callback, a timer callback) holds the engine lock in
// shared mode; freeing channels (closing a device, closing the library) holds it
// exclusively, so no channel is freed under a thread that is using it. A blocking
// caller lets go of its share while it waits for its completion. The lock is taken once
// per thread: a nested use on the same thread (a completion callback that calls the
// library, a close from inside an operation) goes on under the hold already taken.
//
// Timers do not carry channel pointers: a timer names its channel by a token that is
// never reused, and a callback whose channel is gone finds no channel for its token.
#pragma once

#include <cstdint>

struct VcoreChannel;

class VcoreShared {
 public:
  VcoreShared();
  ~VcoreShared();
  VcoreShared(const VcoreShared&) = delete;
  VcoreShared& operator=(const VcoreShared&) = delete;
};

class VcoreExclusive {
 public:
  VcoreExclusive();
  ~VcoreExclusive();
  VcoreExclusive(const VcoreExclusive&) = delete;
  VcoreExclusive& operator=(const VcoreExclusive&) = delete;
};

// Lets go of this thread's hold for a wait and takes it back afterwards. Only the
// outermost shared hold is let go; a nested or exclusive one is kept.
class VcoreWaitOutside {
 public:
  VcoreWaitOutside();
  ~VcoreWaitOutside();
  VcoreWaitOutside(const VcoreWaitOutside&) = delete;
  VcoreWaitOutside& operator=(const VcoreWaitOutside&) = delete;

 private:
  bool released_;
};

// What this thread holds of the engine lock.
enum class VcoreHold : uint8_t { None, Shared, Exclusive };
VcoreHold vcore_hold();

// A new token for the channel, from 1 upward.
uintptr_t vcore_register_channel(VcoreChannel* chnl);
void vcore_unregister_channel(uintptr_t token);
// The channel of a token, or NULL once it is gone. Call it under a hold of the lock.
VcoreChannel* vcore_channel_of(uintptr_t token);
