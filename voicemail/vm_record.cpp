#include "voicemail/vm_record.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>

#include "VAPI/common/vapi/gtl_msg.h"
#include "VAPI/common/vapi/vapi.h"
#include "VAPI/utils/ut.h"
#include "link/control/link_msg.h"
#include "platform/byteorder.h"
#include "platform/boardfs.h"
#include "platform/systhread.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"
#include "platform/vmfile.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_connection.h"
#include "voicemail/vm_speech.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_layout.h"

namespace {

constexpr uint8_t kTypeRecordEnd = 162;
constexpr uint8_t kTypeStoreFullAnswer = 167;
constexpr uint16_t kFcLong = 0x9402;
constexpr uint16_t kLongLengthField = 240;
constexpr uint16_t kLongVoice = 232;
constexpr size_t kVoiceLengthAt = 18, kVoiceAt = 20, kTailAt = 8, kTailVoice = 8;
constexpr uint8_t kCompressedType = 4;
constexpr size_t kRecordStack = 65536;
constexpr int kRecordPriority = 20;

// Per channel: `op` (re-entered by an order that ends the running recording first) serialises the starts and ends of a recording between the main
// thread and the record thread (held across DSP commands); `sink` guards the block,
// the descriptor and `recording` against the receive thread's sink and is never held
// across a blocking call, since the sink runs on the thread that delivers the replies.
struct RecordLocks {
  std::recursive_mutex op;
  std::mutex sink;
};
RecordLocks g_locks[kVoiceChannels];

std::once_flag g_sems_once;
std::atomic<bool> g_thread_started{false};
pthread_t g_record_thread;
std::atomic<uint8_t> g_record_run{1};

bool valid(uint8_t ch) { return ch < kVoiceChannels; }

void init_sems() {
  std::call_once(g_sems_once, [] {
    for (VoiceChannel& c : g_voice_channels) {
      c.record_sem = UT_SemInit(1);
      c.record_stop = 0;
    }
  });
}

void answer(uint8_t ch, uint8_t type, uint8_t kind, uint16_t number) {
  const uint8_t p[3] = {kind, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  link_send_to_slot(ch, type, sizeof p, p);
}

void answer_full(uint8_t ch, uint8_t kind, uint16_t number, uint8_t bits) {
  const uint8_t p[4] = {kind, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number), bits};
  link_send_to_slot(ch, kTypeStoreFullAnswer, sizeof p, p);
}

// The refusal of a record order: reset, lamp, 167 with both stores full, 162.
void refuse(uint8_t ch, uint8_t kind, uint16_t number) {
  vm_channel_end_of_use(ch);
  gpio_full_led(1);
  answer_full(ch, kind, number, 3);
  answer(ch, kTypeRecordEnd, kind, number);
}

// Under the sink lock: the recording stops taking voice and hands over its file.
int take_file(VoiceChannel& c, uint8_t ch, bool* was_recording) {
  std::lock_guard<std::mutex> lock(g_locks[ch].sink);
  *was_recording = c.recording.exchange(0) == 1;
  return c.fd.exchange(-1);
}

// The rest of the block (when `rest`), one sync and the close, then the sync of the
// file's folder, so that the file and its name are on the flash before the answer.
// The sink no longer touches the block once the file was taken.
void complete_file(VoiceChannel& c, int fd, bool rest) {
  if (fd < 0) return;
  if (rest && c.buffer_pos > 0) VmFileWrite(fd, static_cast<size_t>(c.buffer_pos), c.buffer);
  c.buffer_pos = 0;
  bfs_fsync(fd);
  VmFileClose(fd);
  vm_sync_dir_of(c.kind != kKindGreeting && c.preamble ? c.preamble_path : c.path);
}

// The end of a recording by the call server (162, 169), under the op lock.
void stop_answered(uint8_t ch, uint8_t kind, uint16_t number) {
  VoiceChannel& c = g_voice_channels[ch];
  bool was;
  int fd = take_file(c, ch, &was);
  if (was) {
    vm_dsp_cmd40_off_normal(ch);
    vm_dsp_stop_voice(ch);
  }
  complete_file(c, fd, true);
  answer(ch, kTypeRecordEnd, kind, number);
  vm_channel_end_of_use(ch);
  gpio_record_led_off_if_idle(ch);
}

bool recording_user_message(const VoiceChannel& c) { return c.fd > 0 && c.state == 2 && c.kind == kKindUserMessage; }

bool parse(const uint8_t* p, uint16_t len, uint8_t* kind, uint8_t* type, uint16_t* number) {
  *number = vm_parse_file_ref(p, len, kind, type);
  return true;
}

// A 161 over a running user message: the old file is completed (rest and sync) and
// closed, unanswered.
void abandon_running(uint8_t ch) {
  if (recording_user_message(g_voice_channels[ch])) vm_record_end_quiet(ch, true);
}

// The store's free space once per event, measured fresh.
bool store_nearly_full(uint8_t store) { return vm_drive_free_kbytes(store) <= kStoreRecordStopKb; }

void* record_thread(void*) {
  thread_register("_RecordMsgThread");
  init_sems();
  while (g_record_run) {
    vm_record_pass();
    msleep(kRecordPassPauseMs);
  }
  thread_unregister(0);
  return nullptr;
}

}  // namespace

void enable_channel_voice_io(uint8_t ch) {
  if (!valid(ch)) return;
  vc_enable_connection(ch);
  g_voice_channels[ch].frame_count = 0;
  vm_dsp_cmd41_on(ch);
  vm_dsp_set_coder(ch);
}

void resend_channel_voice_io(uint8_t ch) {
  if (!valid(ch)) return;
  vm_dsp_cmd41_on(ch);
  vm_dsp_set_coder(ch);
}

void vm_record_open(uint8_t ch, uint8_t kind, uint8_t type, uint16_t number) {
  if (!valid(ch)) return;
  init_sems();
  VoiceChannel& c = g_voice_channels[ch];
  uint32_t f0 = vm_drive_free_kbytes(0), f1 = vm_drive_free_kbytes(1);
  int store = f0 >= f1 ? 0 : 1;
  c.type = type;
  c.number = number;
  c.kind = kind;
  int fd = -1;
  if (kind == kKindGreeting) {
    if (vm_sys_path(store, type, number, c.path)) fd = VmFileOpen(c.path, O_RDWR | O_CREAT);
    c.store = static_cast<uint8_t>(store);
  } else if (c.preamble) {
    char pre[kStorePath];
    if (vm_pre_path(store, number, pre)) {
      std::memset(c.preamble_path, 0, sizeof c.preamble_path);
      // NUL-padded as the header keeps it: nothing of the work buffer behind the path.
      std::memcpy(c.preamble_path, pre, std::min(std::strlen(pre), sizeof c.preamble_path - 1));
      fd = VmFileOpen(c.preamble_path, O_RDWR | O_CREAT);
    }
    c.store = static_cast<uint8_t>(store);
    if (fd >= 0) vm_write_preamble_ref(ch);
  } else if (vm_create_user_message(ch)) {
    fd = VmFileOpen(c.path, O_RDWR);
    if (fd >= 0 && VmFileSeek(fd, kUserMessageHeader, SEEK_SET) != static_cast<off_t>(kUserMessageHeader)) {
      VmFileClose(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    refuse(ch, kind, number);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_locks[ch].sink);
    c.buffer_pos = 0;
    c.record_stop = 0;
    c.fd = fd;
    c.state = 2;
    c.recording = 1;
  }
  vm_record_led_hold(ch);
  enable_channel_voice_io(ch);
}

void vm_record_request(uint8_t ch, const uint8_t* p, uint16_t len) {
  if (!valid(ch)) return;
  std::lock_guard<std::recursive_mutex> op(g_locks[ch].op);
  abandon_running(ch);
  uint8_t code = 0;
  int refused = vm_check_space_for_record(ch, &code);
  uint8_t kind, type;
  uint16_t number;
  parse(p, len, &kind, &type, &number);
  if (refused) {
    refuse(ch, kind, number);
    return;
  }
  if (kind != kKindGreeting && kind != kKindUserMessage) return;
  vm_delete_message_files(kind, type, number);
  if (kind == kKindGreeting) {
    vm_record_open(ch, kKindGreeting, type, number);
  } else {
    vm_parse_message_info(ch, p, len);  // the elements behind the file reference
    vm_record_open(ch, kKindUserMessage, 0, number);
  }
}

void vm_record_preamble_request(uint8_t ch, const uint8_t* p, uint16_t len) {
  if (!valid(ch)) return;
  std::lock_guard<std::recursive_mutex> op(g_locks[ch].op);
  uint8_t code = 0;
  int refused = vm_check_space_for_record(ch, &code);
  uint8_t kind, type;
  uint16_t number;
  parse(p, len, &kind, &type, &number);
  if (refused) {
    refuse(ch, kind, number);
    return;
  }
  g_voice_channels[ch].preamble = 1;
  vm_delete_preamble(number);
  vm_record_open(ch, kind, type, number);
}

void vm_record_stop(uint8_t ch, const uint8_t*, uint16_t) {
  if (!valid(ch)) return;
  std::lock_guard<std::recursive_mutex> op(g_locks[ch].op);
  stop_answered(ch, g_voice_channels[ch].kind, g_voice_channels[ch].number);
}

void vm_record_preamble_stop(uint8_t ch, const uint8_t* p, uint16_t len) {
  if (!valid(ch)) return;
  std::lock_guard<std::recursive_mutex> op(g_locks[ch].op);
  uint8_t kind, type;
  uint16_t number;
  parse(p, len, &kind, &type, &number);
  stop_answered(ch, kind, number);
}

bool vm_record_end_quiet(uint8_t ch, bool dsp) {
  if (!valid(ch)) return false;
  std::lock_guard<std::recursive_mutex> op(g_locks[ch].op);
  VoiceChannel& c = g_voice_channels[ch];
  bool was;
  int fd = take_file(c, ch, &was);
  if (was && dsp) {
    vm_dsp_cmd40_off_normal(ch);
    vm_dsp_stop_voice(ch);
  }
  complete_file(c, fd, true);
  return was;
}

void vm_record_finished(uint8_t ch) {
  if (!valid(ch)) return;
  VoiceChannel& c = g_voice_channels[ch];
  uint8_t bits;
  if (c.store == 0)
    bits = static_cast<uint8_t>(1 | (vm_drive_nearly_full(1) ? 2 : 0));
  else
    bits = static_cast<uint8_t>(2 | (vm_drive_nearly_full(0) ? 1 : 0));
  if (bits == 3) gpio_full_led(1);
  c.record_stop = 0;
  bool was;
  int fd = take_file(c, ch, &was);
  if (!was) return;  // another end came first and answered
  vm_dsp_cmd40_off_normal(ch);
  vm_dsp_stop_voice(ch);
  complete_file(c, fd, true);
  answer_full(ch, c.kind, c.number, bits);
  answer(ch, kTypeRecordEnd, c.kind, c.number);
  vm_channel_end_of_use(ch);
  gpio_record_led_off_if_idle(ch);
}

void vm_record_pass() {
  init_sems();
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) {
    VoiceChannel& c = g_voice_channels[ch];
    if (c.recording != 1) continue;
    UT_SemWait(c.record_sem, kRecordAckWaitMs);
    std::lock_guard<std::recursive_mutex> op(g_locks[ch].op);
    if (c.recording != 1) continue;  // ended while the thread waited
    vm_dsp_record_ack(ch);
    if (c.recording == 1 && c.record_stop == 1) vm_record_finished(ch);
  }
}

void start_record_thread() {
  if (g_thread_started.exchange(true)) return;
  init_sems();
  USR_SetSpeechFrameHook(record_data_all_channels);
  sys_ThreadCreate(&g_record_thread, kRecordStack, kSysThreadDefault, kRecordPriority, record_thread, nullptr, true);
}

void record_data_all_channels(uint32_t connection, GtlMsg* msg) {
  if (msg == nullptr || msg->pucPayload == nullptr) return;
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) record_data_sink(ch, connection, msg->pucPayload, msg->uiByteLen);
}

void record_data_sink(uint8_t ch, uint32_t connection, const uint8_t* p, size_t len) {
  if (!valid(ch) || p == nullptr || len < 6) return;
  if (g_chan_conn_id[ch] < 0 || static_cast<uint32_t>(g_chan_conn_id[ch].load()) != connection) return;
  VoiceChannel& c = g_voice_channels[ch];
  bool written = false, failed = false;
  {
    std::lock_guard<std::mutex> lock(g_locks[ch].sink);
    // Voice for a channel that does not record (a stray event) is dropped here.
    if (c.recording != 1 || c.fd < 0) return;
    if (store_nearly_full(c.store)) {
      c.record_stop = 1;
      return;
    }
    uint16_t fc = get_le16(p + 4);
    c.last_speech_fc = fc;
    const uint8_t* voice = p;
    size_t n = 0;
    if (c.payload_type == kCompressedType && fc != kFcLong) {
      voice = p + kTailAt;
      n = kTailVoice;
      if (len < kTailAt + kTailVoice) n = 0;
    } else if (len >= kVoiceAt) {
      n = get_le16(p + kVoiceLengthAt);
      if (c.payload_type == kCompressedType && n == kLongLengthField) n = kLongVoice;
      voice = p + kVoiceAt;
      // Only a length that lies within the event and fits a frame is taken.
      if (n > kSpeechVoiceMax || n > len - kVoiceAt) n = 0;
    }
    size_t pos = static_cast<size_t>(c.buffer_pos);
    if (pos + n < kRecordBlock) {
      std::memcpy(c.buffer + pos, voice, n);
      c.buffer_pos = static_cast<int32_t>(pos + n);
    } else {
      size_t first = kRecordBlock - pos;
      std::memcpy(c.buffer + pos, voice, first);
      written = true;
      failed = VmFileWrite(c.fd, kRecordBlock, c.buffer) <= 0;
      std::memmove(c.buffer, voice + first, n - first);
      c.buffer_pos = static_cast<int32_t>(n - first);
    }
    if (written && failed) {
      c.record_stop = 1;
      return;
    }
  }
  UT_SemPost(c.record_sem);
}
