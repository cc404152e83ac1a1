/*
 * Turns the DSP's asynchronous message exchange into blocking calls. A caller registers a waiter
 * in a tree, writes its command to the transport and sleeps on a semaphore; the response hook, on
 * another thread, walks the received message, copies a matching reply into the waiter's buffer and
 * posts. The caller then takes its waiter out and decodes the reply by function code. The tree
 * must exist before the first command, and each touch of it happens under one lock; the version
 * texts have a lock of their own.
 */
#include "voicemail/vm_dsp_sync.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "VAPI/common/vapi/gtl_msg.h"
#include "VAPI/transport/gtl.h"
#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"
#include "platform/byteorder.h"
#include "platform/globals.h"
#include "platform/systime.h"
#include "platform/trace.h"
#include "voicemail/vm_stats_hooks.h"
#include "voicemail/voicemail.h"

std::atomic<uint8_t> g_sync_seq{0};

namespace {

// Stands in the table from the start, so alert() can call through it before any real hooks are
// installed.
const VmStatsOps kNoStats = {[](uint8_t, uint8_t, uint16_t) {}};

constexpr uint8_t kInfo = 1;
constexpr uint16_t kSyncFlags = 0x000B;
// With an 8-byte header this gives (255 - 8) / 2 = 123 parameters, a length byte of 254.
constexpr size_t kMaxParams = (255 - kMspHeaderLen) / 2;  // what a command's length byte counts
constexpr uint16_t kFcVersionInfo = 0x0025;
constexpr uint8_t kTypeStatsQuery = 14;
constexpr uint8_t kTypeStatsWords = 16;
constexpr uint8_t kTypeQueryReply79 = 0x79;
constexpr unsigned kVersionLines = 4;
constexpr size_t kVersionLineMax = kDspVersionText - 1;
constexpr size_t kTextMax = kSpuVersionText - 1;

// Owned by the dsp_sync_command call that made it; the tree holds only a bare pointer, so the
// waiter must leave the tree before it is freed.
struct DspSyncWaiter {
  UtSem* sem;
  uint8_t index;
  uint8_t type;
  uint8_t cls;
  uint16_t fcode;
  uint8_t* buffer;  // the reply's buffer, apart from the command's, which the transport
                    // may still read when the reply comes
};

// The waiters by index x 65536 + function. Search, copy and post in the hook, and the
// command's removal of its waiter, each run whole under g_waiter_lock, so a reply that
// races the time-out completes the waiter before its removal or finds none.
UtAvlTree* g_waiters = nullptr;
std::mutex g_waiter_lock;
std::mutex g_version_lock;  // the three version texts, written by the hook

// Index 0x12 with function 0x0022 gives 0x00120022, so commands of different functions may share
// an index.
uint32_t key_of(uint8_t index, uint16_t fcode) { return (static_cast<uint32_t>(index) << 16) | fcode; }

struct Buffer {
  uint8_t bytes[kDspSyncBuffer];
  uint8_t reply[kDspSyncBuffer];
};

}  // namespace

// The reply's result by function code (the command's type for statistics).
void dsp_sync_extract(const uint8_t* reply, uint16_t function, uint8_t type, void* out, size_t out_size) {
  uint8_t len = reply[0];
  // Writes -1 for a missing parameter and nothing when `out` has under 4 bytes. A word of 0xFFFF
  // becomes -1 with `sign` and 65535 without.
  auto put_i32 = [&](bool have, uint16_t v, bool sign) {
    if (out_size < 4) return;
    int32_t r = !have ? -1 : (sign ? static_cast<int16_t>(v) : static_cast<int32_t>(v));
    std::memcpy(out, &r, 4);
  };
  uint16_t v = 0;
  switch (function) {
    // Statistics replies carry function 0, so the command's type decides the layout; a type in
    // neither group leaves `out` untouched.
    case 0x0000: {
      if (out == nullptr || len < kMspHeaderLen) return;
      size_t body = len - kMspHeaderLen;
      auto* o = static_cast<uint8_t*>(out);
      bool pairs = type == 0 || (type >= 5 && type <= 15) || type == 37;
      if (pairs) {
        // Only whole values that fit both sides are copied: a body of 10 bytes with 16 bytes of
        // room gives two values, and the last 2 bytes are ignored.
        for (size_t i = 0; i < body / 4 && 4 * (i + 1) <= out_size; ++i) {
          // The low word comes first: 0x5678 then 0x1234 gives 0x12345678.
          uint32_t w = get_le16(reply + 8 + 4 * i) | (static_cast<uint32_t>(get_le16(reply + 10 + 4 * i)) << 16);
          std::memcpy(o + 4 * i, &w, 4);
        }
      } else if (type == kTypeStatsWords) {
        for (size_t i = 0; i < body / 2 && 2 * (i + 1) <= out_size; ++i) {
          uint16_t w = get_le16(reply + 8 + 2 * i);
          // Words 5 to 7 have their bytes swapped against the rest: 0x1234 read here is stored as
          // 0x3412.
          if (i >= 5 && i <= 7) w = static_cast<uint16_t>((w >> 8) | (w << 8));
          std::memcpy(o + 2 * i, &w, 2);
        }
      }
      return;
    }
    case 0x0010:
    case 0x9310:
    case 0x9312:
      put_i32(reply_get_param(reply, 1, &v) == 0, v, true);
      return;
    case 0x0021:
    case 0x0022: {
      if (out == nullptr || out_size == 0) return;
      // The test keeps the unsigned subtraction from wrapping on a length shorter than the header.
      size_t n = len > kMspHeaderLen ? len - kMspHeaderLen : 0;
      size_t cap = std::min(kTextMax, out_size - 1);
      if (n > cap) n = cap;
      std::memcpy(out, reply + kMspHeaderLen, n);
      static_cast<char*>(out)[n] = '\0';
      return;
    }
    case 0x0410:
      put_i32(reply_get_param(reply, 0, &v) == 0, v, false);
      return;
    case 0x9331:
      put_i32(reply_get_param(reply, 4, &v) == 0, v, false);
      return;
    default:
      return;
  }
}

namespace {

// Lines 1 to 3 of the version information reply, each cut at 31 characters.
void keep_version_lines(const uint8_t* p, size_t n) {
  // Zeroed, so a line the reply lacks is stored as an empty text and each line ends in a NUL.
  char lines[kVersionLines][kDspVersionText] = {};
  unsigned line = 0;
  size_t col = 0;
  for (size_t i = 0; i < n && line < kVersionLines; ++i) {
    if (p[i] == 0x0D) {
      ++line;
      col = 0;
      continue;
    }
    // Characters past the limit are dropped, yet the scan goes on to the next carriage return, so
    // a long line does not shift the ones after it.
    if (col < kVersionLineMax) lines[line][col++] = static_cast<char>(p[i]);
  }
  std::lock_guard<std::mutex> lock(g_version_lock);
  for (unsigned i = 0; i < 3; ++i) std::memcpy(g_dsp_version_text[i], lines[i + 1], kDspVersionText);
}

// A waiter of the command's index and function with its class gets the reply; false
// when none waits for it.
bool complete(const uint8_t* cmd, size_t room, bool host) {
  std::lock_guard<std::mutex> lock(g_waiter_lock);
  if (g_waiters == nullptr) return false;
  auto* w = static_cast<DspSyncWaiter*>(UT_SearchAVLTree(g_waiters, key_of(msp_cmd_index(cmd, host), msp_cmd_fcode(cmd))));
  if (w == nullptr || w->cls != msp_cmd_class(cmd, host) || w->fcode != msp_cmd_fcode(cmd)) return false;
  // The copy is bounded by what is left of the message as well as by the command's own length.
  size_t n = std::min<size_t>(msp_cmd_length(cmd, host), room);
  std::memcpy(w->buffer, cmd, n);
  if (!host) {  // the waiter reads the host form
    w->buffer[0] = msp_cmd_length(cmd, host);
    w->buffer[1] = msp_cmd_index(cmd, host);
    w->buffer[2] = msp_cmd_type(cmd, host);
    w->buffer[3] = msp_cmd_class(cmd, host);
  }
  // Posted while the lock is held: the waiting thread must take the same lock in remove_waiter
  // before it destroys the semaphore, so the semaphore still exists here.
  UT_SemPost(w->sem);
  return true;
}

void alert(uint8_t kind, uint8_t value, uint16_t param) { g_vm_stats_ops.get().nms_queue_alert(kind, value, param); }

// Blocks while the hook is inside complete(). Once this returns, the hook can no longer reach the
// waiter, and its semaphore and memory may go.
void remove_waiter(uint32_t key) {
  std::lock_guard<std::mutex> lock(g_waiter_lock);
  UT_RemoveFromAVLTree(g_waiters, key);
}

}  // namespace

HookTable<VmStatsOps> g_vm_stats_ops{&kNoStats};

// A second call keeps the existing tree and its waiters. Until a call succeeds, dsp_sync_command
// answers -4.
int dsp_sync_init() {
  std::lock_guard<std::mutex> lock(g_waiter_lock);
  if (g_waiters == nullptr) g_waiters = UT_CreateAVLTree();
  return g_waiters != nullptr ? 0 : -1;
}

int sem_wait_ms(UtSem* sem, int32_t ms) {
  if (sem == nullptr) return -1;
  return UT_SemWait(sem, ms == -2 ? UT_WAIT_FOREVER : static_cast<uint32_t>(ms));
}

int reply_get_param(const uint8_t* reply, unsigned n, uint16_t* out) {
  // The whole word must lie inside the length: with an 8-byte header, parameter 1 needs a length
  // of at least 12. `out` stays untouched on failure.
  if (kMspHeaderLen + 2 * n + 2 > reply[0]) return -1;
  *out = get_le16(reply + kMspHeaderLen + 2 * n);
  return 0;
}

// The text before the first separator cannot be asked for: in "A_12_3", n = 0 gives "12" and n = 1
// gives "3".
int get_field(const char* text, char separator, int n, char* out, size_t size) {
  const char* p = text;
  for (int i = 0; i <= n; ++i) {
    p = std::strchr(p, separator);
    if (p == nullptr) return 0;
    ++p;
  }
  const char* end = std::strchr(p, separator);
  size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
  if (size == 0) return 0;
  if (len > size - 1) len = size - 1;
  std::memcpy(out, p, len);
  out[len] = '\0';
  return static_cast<int>(len);
}

// Runs in a fixed order: build, register, write, wait, unregister, decode. Registration precedes
// the write because the reply may arrive before GTL_Write returns.
int dsp_sync_command(uint32_t device, uint8_t cls, uint8_t type, uint16_t channel, uint16_t function,
                     const uint16_t* params, uint16_t count, uint32_t, void* out, size_t out_size) {
  if (count > kMaxParams) return -1;
  std::unique_ptr<Buffer> buf(new (std::nothrow) Buffer{});
  auto waiter = std::unique_ptr<DspSyncWaiter>(new (std::nothrow) DspSyncWaiter{});
  if (!buf || !waiter) {
    TracePrintf("\n\r#### WARNING : There is no available dynamic memory ####\n\r");
    return -1;
  }
  uint8_t index = g_sync_seq.fetch_add(1);
  uint8_t* cmd = buf->bytes;
  // The transport's length is padded to a multiple of 4 while the length byte is not: one
  // parameter gives 10 in cmd[0] and 12 here. The pad bytes are zero because the buffer was
  // zeroed.
  uint16_t length = static_cast<uint16_t>(kMspHeaderLen + 2 * count + (count % 2 ? 2 : 0));
  cmd[0] = static_cast<uint8_t>(kMspHeaderLen + 2 * count);
  cmd[1] = index;
  cmd[2] = type;
  cmd[3] = cls;
  put_le16(cmd + 4, function);
  for (uint16_t i = 0; i < count; ++i) put_le16(cmd + kMspHeaderLen + 2 * i, params[i]);
  if (type == kTypeStatsQuery)
    TracePrintf("[%d, %d, %d, %d]\r\n", get_le16(cmd), get_le16(cmd + 2), get_le16(cmd + 4), get_le16(cmd + 6));
  GtlMsg msg{kSyncFlags, length, channel, 0, length, cmd};

  waiter->sem = UT_SemInit(0);
  if (waiter->sem == nullptr) {
    TracePrintf("\n\r#### WARNING : There is no available dynamic memory ####\n\r");
    return -1;
  }
  waiter->index = index;
  waiter->type = type;
  waiter->cls = cls;
  waiter->fcode = function;
  waiter->buffer = buf->reply;
  uint32_t key = key_of(index, function);
  int added;
  {
    std::lock_guard<std::mutex> lock(g_waiter_lock);
    added = g_waiters != nullptr ? UT_AddToAVLTree(g_waiters, key, waiter.get()) : -1;
  }
  // Also taken when dsp_sync_init has not made the tree. The waiter never got in, so there is
  // nothing to remove.
  if (added != 0) {
    UT_SemDestroy(waiter->sem);
    return -4;
  }
  // Taken before the write, so a slow transport counts towards the slow-reply warning too.
  uint64_t start = sys_MonoMs();
  int rc = GTL_Write(device, &msg) != 0 ? -3 : sem_wait_ms(waiter->sem, kDspSyncWaitMs);
  remove_waiter(key);  // under the lock the hook copied the reply with: the copy is seen whole
  UT_SemDestroy(waiter->sem);
  if (rc == -3) return rc;
  // A reply that comes after this finds no waiter, and GTL_CB logs it as unknown.
  if (rc != 0) {
    TracePrintf("\n\r#### WARNING : DSP does not respond to command(0x%04x, idx=%02x) for %d ms !!! ####\n\r",
                function, index, kDspSyncWaitMs);
    return rc;
  }
  uint64_t took = sys_MonoMs() - start;
  if (took > kDspSyncSlowMs)
    TracePrintf("\n\r#### WARNING : DSP responded to command(0x%04x) with long term %d ms !!! ####\n\r", function,
                static_cast<int>(took));
  // Needs no lock: the waiter is out of the tree, so the reply buffer belongs to this call alone.
  dsp_sync_extract(buf->reply, function, type, out, out_size);
  return 0;
}

int query_spu_version(char* out) { return dsp_sync_command(0, 6, 1, 0xFFFF, 0x0022, nullptr, 0, 0, out, kSpuVersionText); }

// "X_1_2_3" is accepted and gives 7; "X_1_0_3" and "X_1_2" give 0, and `out` is then left as it
// was.
int check_spu_version(char* out) {
  char text[kSpuVersionText] = {};
  if (query_spu_version(text) != 0) return 0;
  for (int n = 0; n < 3; ++n) {
    char field[kSpuVersionText];
    if (get_field(text, '_', n, field, sizeof field) == 0 || std::atoi(field) == 0) return 0;
  }
  if (out != nullptr) std::memcpy(out, text, sizeof text);
  return static_cast<int>(std::strlen(text));
}

void GTL_CB(uint32_t, GtlMsg* msg) {
  UT_TRACE(kVapiModUsr, kInfo, "GTL_CB : Entered...\n");
  if (!gtl_msg_has_command(msg)) return;
  const uint8_t* p = msg->pucPayload;
  size_t n = msg->uiByteLen;
  bool host = msp_host_form(msg);
  // Kept whether or not a command waits for it, so the version lines are also updated by a reply
  // whose waiter has timed out.
  if (msp_cmd_fcode(p) == kFcVersionInfo) keep_version_lines(p, n);
  uint16_t first_param = n >= kMspHeaderLen + 2 ? get_le16(p + kMspHeaderLen) : 0;
  // Only the message's first command is tested for an alert; the walk below passes over alert
  // commands.
  if (msp_cmd_type(p, host) == kMspTypeAlert) {
    if (g_oTraceNms) TracePrintf("*** GTL_CB : ALERT Indication(type=0x%04x)\r\n", first_param);
    alert(3, 255, first_param);
  }
  // Each command while a header's worth remains; one shorter than its header or
  // running past the message ends the walk.
  for (size_t at = 0; n - at > 7;) {
    const uint8_t* cmd = p + at;
    uint8_t len = msp_cmd_length(cmd, host);
    // Commands start on 4-byte bounds: one of 10 bytes puts the next 12 further on.
    size_t step = msp_round4(len);
    if (len < kMspHeaderLen || len > n - at) break;
    uint8_t type = msp_cmd_type(cmd, host);
    uint8_t cls = msp_cmd_class(cmd, host);
    switch (type) {
      case kMspTypeConfigReply:
      case kMspTypeQueryReply:
      case kTypeQueryReply79: {
        // A non-zero status queues an alert and the waiter still gets the reply, so the caller
        // sees the command as answered.
        if (type == kMspTypeConfigReply && len >= kMspHeaderLen + 2) {
          uint16_t status = get_le16(cmd + kMspHeaderLen);
          if (status != 0) alert(5, static_cast<uint8_t>(msg->usLength), status);
        }
        if (!complete(cmd, n - at, host))
          UT_ErrorLog(kVapiModUsr, "GTL_CB : response about unknown or async %s(%04x)\n",
                      type == kMspTypeConfigReply ? "config request" : "query", msp_cmd_fcode(cmd));
        break;
      }
      case kMspTypeIndication:
      case kMspTypeAlert:
        break;
      default:
        if (cls == 1 || cls == 5) {
          if (!complete(cmd, n - at, host))
            UT_ErrorLog(kVapiModUsr, "GTL_CB : statistics about unknown or async (type=%04x)\n\r", type);
        } else {
          UT_ErrorLog(kVapiModUsr, "GTL_CB : unknown msg\n");
        }
        break;
    }
    // The last command may come without its padding; it has been handled by now, and the walk ends
    // here.
    if (step > n - at) break;
    at += step;
  }
  UT_TRACE(kVapiModUsr, kInfo, "GTL_CB : Exit...\n\n");
}

void dsp_version_copy(unsigned line, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (line >= 3) return;
  std::lock_guard<std::mutex> lock(g_version_lock);
  // strncat onto the emptied text always ends in a NUL, also when the line is cut to size - 1
  // characters.
  std::strncat(out, g_dsp_version_text[line], size - 1);
}
