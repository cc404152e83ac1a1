/*
 * Plays voice files to a DSP channel frame by frame, the acknowledgement of one frame letting the
 * next go out. A play order ends what runs on the channel, opens the first file, fills the buffer
 * and starts a thread; the receive thread posts that thread's semaphore, and each post brings the
 * next frame. The channel record has no common lock here, so the order of steps matters: whoever
 * takes the claimed flag first ends the playback, and the semaphore is destroyed only once the
 * thread is joined.
 */
#include "voicemail/vm_play.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>

#include "VAPI/common/vapi/vapi.h"
#include "VAPI/utils/ut.h"
#include "link/control/link_msg.h"
#include "platform/boardfs.h"
#include "platform/systhread.h"
#include "platform/trace.h"
#include "platform/vmfile.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_passthru.h"
#include "voicemail/vm_speech.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_layout.h"

namespace {

constexpr uint8_t kTypePlayEnd = 164;
constexpr uint8_t kTypeRefused = 166;
constexpr size_t kPlayStack = 65536;
constexpr int kPlayPriority = 3;
constexpr uint8_t kGreetingListBit = 0x80;
constexpr uint16_t kMohFirst = 1, kMohLast = 100;
constexpr uint16_t kVoiceStartLow = 0x33;
constexpr uint16_t kTailBytes = 8;

// Per channel, beside the channel record: whether a thread is there to be joined and
// whether it has returned, the claim on the running playback's end, and the lock that
// keeps the acknowledgement hook from posting a semaphore being destroyed.
struct PlayCtl {
  std::atomic<bool> joinable{false};
  // The thread's last store, after which it touches neither the channel nor the semaphore.
  // reap_play_threads joins only when it is set and so does not wait for a running playback.
  std::atomic<bool> done{false};
  // Taken with exchange: the caller that gets false back does the ending work. vm_play_end_quiet
  // simply sets it, to keep the thread from doing that work.
  std::atomic<bool> claimed{false};
  // Covers creating, posting and destroying play_sem. The playback thread waits without it, which
  // holds because destruction comes after the join.
  std::mutex sem_lock;
};
PlayCtl g_ctl[kVoiceChannels];

bool valid(uint8_t ch) { return ch < kVoiceChannels; }

void answer(uint8_t ch, uint8_t type, uint8_t kind, uint16_t number) {
  const uint8_t p[3] = {kind, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  link_send_to_slot(ch, type, sizeof p, p);
}

int open_read(const char* path) { return VmFileOpen(path, O_RDONLY); }

int open_at_body(const char* path) {
  int fd = open_read(path);
  if (fd < 0) return -1;
  if (VmFileSeek(fd, kUserMessageHeader, SEEK_SET) != static_cast<off_t>(kUserMessageHeader)) {
    VmFileClose(fd);
    return -1;
  }
  return fd;
}

void close_fd(VoiceChannel& c) {
  // The exchange empties the record in one step, so a second close finds -1 and does nothing.
  int fd = c.fd.exchange(-1);
  if (fd < 0) return;
  bfs_fsync(fd);
  VmFileClose(fd);
}

bool open_greeting(VoiceChannel& c, unsigned type) {
  for (int store = 0; store < 2; ++store) {
    char path[kStorePath];
    if (!vm_sys_path(store, type, c.number, path)) continue;
    int fd = open_read(path);
    if (fd >= 0) {
      std::snprintf(c.path, sizeof c.path, "%s", path);
      c.fd = fd;
      return true;
    }
  }
  return false;
}

bool open_prompt(VoiceChannel& c, unsigned set, unsigned number) {
  std::snprintf(c.path, sizeof c.path, "/mnt/nand1/ppt/%u/%u.ppt", set, number);
  int fd = open_read(c.path);
  c.fd = fd;
  return fd >= 0;
}

// A user message: its preamble when the header names one that opens, else the body.
bool open_message(VoiceChannel& c) {
  // The first open only finds the store and reads the preamble's name. c.path is left naming the
  // store that opened, which play_feed needs to reach the body after the preamble.
  int fd = -1;
  for (int store = 0; store < 2 && fd < 0; ++store) {
    if (!vm_usr_path(store, c.number, c.path)) continue;
    fd = open_read(c.path);
  }
  if (fd < 0) return false;
  static_assert(sizeof c.preamble_path >= kStorePath, "a store path fits the channel's");
  bool named = vm_read_preamble_path(fd, c.number, c.preamble_path) == 1;
  VmFileClose(fd);
  if (named) {
    c.preamble = 1;
    c.fd = open_read(c.preamble_path);
    if (c.fd >= 0) return true;
  }
  c.preamble = 0;
  c.fd = open_at_body(c.path);
  return c.fd >= 0;
}

void read_block(VoiceChannel& c) {
  int n = VmFileRead(c.fd, kChannelBuffer, c.buffer);
  // A read error counts as no data, so callers treat it like the end of the file.
  c.buffer_len = n > 0 ? n : 0;
  c.buffer_pos = 0;
}

void prepare(VoiceChannel& c, PlayFrame& f) {
  f.length = c.frame_bytes;
  f.timestamp = static_cast<uint32_t>(c.frame_count) * c.frame_bytes;
  f.flag = 1;
}

// A frame that the buffer holds only part of is completed from the file: the rest is
// moved to the front and the buffer filled up behind it, so a read's boundary puts no
// silence inside the voice.
void top_up(VoiceChannel& c, size_t L) {
  // With 160-byte frames and 100 bytes left, the 100 go to the front and buffer_len becomes 100
  // plus what the read brings. An empty buffer or a whole frame is left alone.
  size_t n = c.buffer_len > c.buffer_pos ? static_cast<size_t>(c.buffer_len - c.buffer_pos) : 0;
  if (n == 0 || n >= L || c.fd < 0) return;
  std::memmove(c.buffer, c.buffer + c.buffer_pos, n);
  int r = VmFileRead(c.fd, kChannelBuffer - n, c.buffer + n);
  c.buffer_len = static_cast<int32_t>(n) + (r > 0 ? r : 0);
  c.buffer_pos = 0;
}

// The next frame from the buffer, padded with silence at the end of the file; the
// DSP's result (1 taken).
int fill_and_send(uint8_t ch) {
  VoiceChannel& c = g_voice_channels[ch];
  PlayFrame& f = g_play_frames[ch];
  size_t L = c.frame_bytes;
  top_up(c, L);
  size_t n = c.buffer_len > c.buffer_pos ? static_cast<size_t>(c.buffer_len - c.buffer_pos) : 0;
  if (n >= L) {
    std::memcpy(f.data, c.buffer + c.buffer_pos, L);
    c.buffer_pos += static_cast<int32_t>(L);
  } else {
    // Still short after top_up: 100 bytes left go out with 60 of padding. buffer_pos then equals
    // buffer_len, so the next play_feed reads on or changes file.
    std::memcpy(f.data, c.buffer + c.buffer_pos, n);
    c.buffer_pos += static_cast<int32_t>(n);
    std::memset(f.data + n, 0xFF, L - n);
  }
  return vm_dsp_play_packet(ch, static_cast<uint16_t>(L));
}

// The frame again after a file change, read and counted.
int refill_and_send(uint8_t ch) {
  VoiceChannel& c = g_voice_channels[ch];
  // play_feed has already stamped and counted this frame, so it is stamped one frame further on:
  // at a count of 10 and 160 bytes, 1760 in place of 1600. An empty file still yields one frame,
  // all padding.
  prepare(c, g_play_frames[ch]);
  read_block(c);
  c.frame_count++;
  return fill_and_send(ch);
}

bool next_entry(VoiceChannel& c) {
  c.list_index++;
  if (c.greeting_list) return open_greeting(c, c.list[c.list_index]);
  return open_prompt(c, c.type, c.list[c.list_index]);
}

// 1 while the playback goes on, 0 at its end, -1 when the DSP refused a frame.
int play_feed(uint8_t ch) {
  VoiceChannel& c = g_voice_channels[ch];
  PlayFrame& f = g_play_frames[ch];
  prepare(c, f);
  // A split frame still owes its tail, which takes this step alone. frame_count stays put, so the
  // next whole frame gets the timestamp prepared here.
  if (f.split == 1) return vm_dsp_play_tail(ch, kTailBytes) ? 1 : -1;
  c.frame_count++;
  int sent;
  if (c.buffer_pos < c.buffer_len) {
    sent = fill_and_send(ch);
  } else {
    read_block(c);
    if (c.buffer_len > 0) {
      sent = fill_and_send(ch);
    } else if (c.preamble == 1) {
      close_fd(c);
      // Cleared so that the body's own end falls through to the later cases.
      c.preamble = 0;
      c.fd = open_at_body(c.path);
      if (c.fd < 0) return 0;
      sent = refill_and_send(ch);
    } else if (c.repeat == 1) {
      // This branch does not return 0, so a repeating playback ends only by an order, a refused
      // frame or a missing acknowledgement.
      VmFileSeek(c.fd, 0, SEEK_SET);
      sent = refill_and_send(ch);
    } else if (c.list_count > 1 && c.list_count > c.list_index + 1) {
      // With three entries the index moves 0, 1, 2 and the third is the last. An entry that is
      // empty or does not open ends the playback; those behind it are not tried.
      close_fd(c);
      if (!next_entry(c)) return 0;
      prepare(c, f);
      read_block(c);
      c.frame_count++;
      if (c.buffer_len <= 0) return 0;
      sent = fill_and_send(ch);
    } else {
      return 0;
    }
  }
  return sent ? 1 : -1;
}

// The acknowledgement of the frame just sent; false when none came in time.
bool wait_ack(VoiceChannel& c) { return UT_SemWait(c.play_sem, kPlayAckWaitMs) == 0; }

// Paced by acknowledgements like the playback itself, and given up at the first frame refused or
// unanswered, so a silent DSP costs one wait and not ten. It waits on play_sem, so it must run on
// the playback thread or after its join.
void play_silence(uint8_t ch) {
  VoiceChannel& c = g_voice_channels[ch];
  PlayFrame& f = g_play_frames[ch];
  size_t L = c.frame_bytes;
  prepare(c, f);
  c.frame_count++;
  std::memset(f.data, 0xFF, L);
  for (int i = 0; i < kSilenceFrames; ++i) {
    if (!vm_dsp_play_packet(ch, static_cast<uint16_t>(L)) || !wait_ack(c)) return;
    if (f.split == 1 && (!vm_dsp_play_tail(ch, kTailBytes) || !wait_ack(c))) return;
    f.timestamp = static_cast<uint32_t>(c.frame_count) * c.frame_bytes;
    c.frame_count++;
  }
}

void send_voice_start(uint8_t ch) {
  // The row is shared by all channels: without the lock across patch and send, another channel's
  // interval could go out on this connection. An interval of 20 gives 0x1433.
  auto lock = passthru_row_lock(kRowVoiceStart);
  tmpl_set_param(g_passthru_tmpl[kRowVoiceStart], 0,
                 static_cast<uint16_t>(g_voice_channels[ch].packet_interval << 8 | kVoiceStartLow));
  Set_PassThru_Cmd(ch, kRowVoiceStart);
}

// The end of the files, on the playback thread: silence unless a frame was refused,
// speech output off, voice stop, the file closed, reset, 164.
void play_finished(uint8_t ch, bool silence) {
  // If a stop order or a quiet end has claimed first, the ending is its work and the thread just
  // leaves.
  if (g_ctl[ch].claimed.exchange(true)) return;
  VoiceChannel& c = g_voice_channels[ch];
  uint8_t kind = c.kind;
  uint16_t number = c.number;
  if (silence) play_silence(ch);
  vm_dsp_cmd40_off_normal(ch);
  vm_dsp_stop_voice(ch);
  c.playing = 0;
  close_fd(c);
  vm_channel_end_of_use(ch);
  gpio_play_led_off_if_idle(ch);
  answer(ch, kTypePlayEnd, kind, number);
}

void* play_thread(void* arg) {
  uint8_t ch = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(arg));
  VoiceChannel& c = g_voice_channels[ch];
  bool srtp = g_srtp_dirs[ch] != 0;
  if (srtp) {
    c.voice_start_sent = 2;
    if (c.first_start == -1) c.first_start = 0;
    send_voice_start(ch);
  }
  while (c.playing == 1) {
    bool acked = wait_ack(c);
    // Tested again after the wait, because the post may be join_thread's wake-up and not an
    // acknowledgement.
    if (c.playing != 1 || g_ctl[ch].claimed) break;
    if (!acked) {
      play_finished(ch, false);
      break;
    }
    if (!srtp && c.voice_start_sent == 0) {
      c.voice_start_sent = 2;
      send_voice_start(ch);
    }
    int r = play_feed(ch);
    if (r != 1) {
      play_finished(ch, r == 0);
      break;
    }
  }
  g_ctl[ch].done = true;
  return nullptr;
}

// The thread woken and joined; its semaphore stays for the caller's silence.
void join_thread(uint8_t ch) {
  PlayCtl& t = g_ctl[ch];
  if (!t.joinable) return;
  {
    // The caller must have cleared playing first, or the woken thread would feed on and the join
    // last as long as the playback. The lock is dropped before the join, so the acknowledgement
    // hook is not held up.
    std::lock_guard<std::mutex> lock(t.sem_lock);
    if (g_voice_channels[ch].play_sem != nullptr) UT_SemPost(g_voice_channels[ch].play_sem);
  }
  pthread_join(g_play_threads[ch], nullptr);
  t.joinable = false;
}

// Needs the thread joined or not created, since it waits on play_sem without the lock. With the
// semaphore already null, a repeated call destroys nothing.
void release_sem(uint8_t ch) {
  VoiceChannel& c = g_voice_channels[ch];
  std::lock_guard<std::mutex> lock(g_ctl[ch].sem_lock);
  c.play_thread_exists = 0;
  if (c.play_sem != nullptr) UT_SemDestroy(c.play_sem);
  c.play_sem = nullptr;
}

void start_play_thread(uint8_t ch) {
  VoiceChannel& c = g_voice_channels[ch];
  // Once first_start has left -1 on an SRTP channel, the row parameters and frame_count are not
  // zeroed, so the timestamps run on from the count as it stands.
  if (!(g_srtp_dirs[ch] != 0 && c.first_start != -1)) {
    for (PassThruTemplate* row : {&g_playframe_short_tmpl[ch], &g_playframe_long_tmpl[ch]}) {
      tmpl_set_param(*row, 0, 0);
      tmpl_set_param(*row, 1, 0);
    }
    c.frame_count = 0;
    vm_dsp_cmd40_on(ch);
  }
  vm_dsp_cmd41_on(ch);
  PlayCtl& t = g_ctl[ch];
  {
    std::lock_guard<std::mutex> lock(t.sem_lock);
    c.play_thread_exists = 0;
    // Made with 1, so the thread's first wait returns without an acknowledgement and the first
    // frame can go out.
    c.play_sem = UT_SemInit(1);
  }
  // Cleared before the thread exists: a later reset could wipe out a quick thread's own store, and
  // reap_play_threads would pass it by.
  t.done = false;
  t.claimed = false;
  int rc = sys_ThreadCreate(&g_play_threads[ch], kPlayStack, kSysThreadFifo, kPlayPriority, play_thread,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(ch)), false);
  if (rc == 0) {
    t.joinable = true;
    c.play_thread_exists = 1;
    return;
  }
  UT_ErrorLog(kVapiModUsr, ch == 0 ? "Playback Thread creation failed\n" : "Thread creation failed\n");
  release_sem(ch);
}

}  // namespace

bool vm_play_end_quiet(uint8_t ch) {
  if (!valid(ch)) return false;
  VoiceChannel& c = g_voice_channels[ch];
  bool was = c.playing == 1 || g_ctl[ch].joinable;
  // Set before the wake-up in join_thread, so the thread leaves with no silence and no answer. A
  // thread already inside play_finished is waited for until it is through.
  g_ctl[ch].claimed = true;
  c.playing = 0;
  join_thread(ch);
  release_sem(ch);
  if (was) close_fd(c);  // only a playback's file: the descriptor may be a recording's
  return was;
}

void vm_play_end_for_new_order(uint8_t ch) {
  if (!valid(ch)) return;
  VoiceChannel& c = g_voice_channels[ch];
  if (c.playing == 1 || g_ctl[ch].joinable) vm_play_end_quiet(ch);
  c.repeat = 0;
  c.preamble = 0;
  c.greeting_list = 0;
  c.list_count = 0;
  c.list_index = 0;
}

bool vm_play_channel_records(uint8_t ch) {
  if (!valid(ch)) return false;
  const VoiceChannel& c = g_voice_channels[ch];
  return c.recording == 1 || c.state == 2;
}

namespace {

// A play order on a recording channel: refused, since the playback would take over the
// channel's descriptor, which is the recording's file.
bool refused_while_recording(uint8_t ch, const uint8_t* p, uint16_t len) {
  if (!vm_play_channel_records(ch)) return false;
  uint8_t kind, type;
  uint16_t number = vm_parse_file_ref(p, len, &kind, &type);
  TracePrintf("F> dsp[%d] is recording: play refused\r\n", ch);
  answer(ch, kTypeRefused, kind, number);
  return true;
}

}  // namespace

void vm_play_start(uint8_t ch, uint8_t kind, uint8_t type, uint16_t number) {
  if (!valid(ch)) return;
  VoiceChannel& c = g_voice_channels[ch];
  if (c.playing == 1 || g_ctl[ch].joinable) vm_play_end_quiet(ch);
  c.type = type;
  c.kind = kind;
  bool opened = false;
  // A frame the speech-data commands cannot carry is no playback (no connection timing).
  if (c.frame_bytes != 0 && c.frame_bytes <= kPlayFrameData) {
    if (kind == kKindPrompt) {
      opened = open_prompt(c, type, number);
    } else if (kind == kKindGreeting) {
      if (c.greeting_list == 1) c.type = static_cast<uint8_t>(c.list[0]);
      opened = open_greeting(c, c.type);
    } else {
      opened = open_message(c);
    }
  }
  if (!opened) {
    c.fd = -1;
    vm_channel_end_of_use(ch);
    answer(ch, kTypeRefused, kind, number);
    return;
  }
  read_block(c);
  vm_play_led_hold(ch);
  // Set before the thread starts, since its loop would otherwise end at once.
  c.playing = 1;
  c.state = 1;
  start_play_thread(ch);
}

void vm_play_request(uint8_t ch, const uint8_t* p, uint16_t len) {
  if (!valid(ch)) return;
  if (g_chan_conn_id[ch] < 0) {
    TracePrintf("F> dsp[%d] is not ready to play voice message\r\n", ch);
    return;
  }
  if (refused_while_recording(ch, p, len)) return;
  VoiceChannel& c = g_voice_channels[ch];
  vm_play_end_for_new_order(ch);
  uint8_t kind, type;
  uint16_t number = vm_parse_file_ref(p, len, &kind, &type);
  // A type of 0x85 has bits 0 and 2 set, giving the list 1, 3 and a list_count of 2. This follows
  // vm_play_end_for_new_order, which clears these fields.
  if (kind == kKindGreeting && (number == 22 || number == 72) && (type & kGreetingListBit)) {
    c.greeting_list = 1;
    c.list_count = 0;
    c.list_index = 0;
    for (unsigned i = 0; i < 3; ++i)
      if (type & (1u << i)) c.list[c.list_count++] = static_cast<uint16_t>(i + 1);
  }
  c.number = number;
  vm_play_start(ch, kind, type, number);
}

void vm_moh_play(uint8_t ch, const uint8_t* p, uint16_t len) {
  if (!valid(ch)) return;
  if (g_chan_conn_id[ch] < 0) {
    TracePrintf("F> dsp[%d] is not ready to play moh\r\n", ch);
    return;
  }
  if (refused_while_recording(ch, p, len)) return;
  VoiceChannel& c = g_voice_channels[ch];
  uint8_t kind, type;
  uint16_t number = vm_parse_file_ref(p, len, &kind, &type);
  vm_play_end_for_new_order(ch);
  if (number < kMohFirst || number > kMohLast) {
    vm_channel_end_of_use(ch);
    answer(ch, kTypeRefused, kind, number);
    return;
  }
  c.repeat = 1;
  c.number = number;
  vm_play_start(ch, kind, type, number);
}

void vm_play_stop(uint8_t ch, const uint8_t* p, uint16_t len) {
  if (!valid(ch)) return;
  VoiceChannel& c = g_voice_channels[ch];
  uint8_t kind, type;
  uint16_t number = vm_parse_file_ref(p, len, &kind, &type);
  // A stop on a recording channel leaves the recording and its file alone.
  if (c.playing != 1 && !g_ctl[ch].joinable && vm_play_channel_records(ch)) {
    answer(ch, kTypePlayEnd, kind, number);
    return;
  }
  // When the thread claimed first, it does the silence and the DSP steps itself; only the clean-up
  // and this order's own 164 are left here.
  bool claim = c.playing == 1 && !g_ctl[ch].claimed.exchange(true);
  c.playing = 0;
  join_thread(ch);
  if (claim && c.play_sem != nullptr) {
    // Waits on the semaphore the joined thread left behind, which is why release_sem comes later.
    play_silence(ch);
    vm_dsp_cmd40_off_normal(ch);
    vm_dsp_stop_voice(ch);
  }
  release_sem(ch);
  close_fd(c);
  vm_channel_end_of_use(ch);
  gpio_play_led_off_if_idle(ch);
  answer(ch, kTypePlayEnd, kind, number);
}

void reap_play_threads() {
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) {
    PlayCtl& t = g_ctl[ch];
    if (!t.joinable || !t.done) continue;
    pthread_join(g_play_threads[ch], nullptr);
    t.joinable = false;
    release_sem(ch);
  }
}

void play_frame_ack(uint32_t connection) {
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) {
    int32_t id = g_chan_conn_id[ch];
    // The sign is tested before the cast, or an id of -1 would match connection 0xFFFFFFFF.
    if (id < 0 || static_cast<uint32_t>(id) != connection) continue;
    std::lock_guard<std::mutex> lock(g_ctl[ch].sem_lock);
    if (g_voice_channels[ch].play_sem != nullptr) UT_SemPost(g_voice_channels[ch].play_sem);
  }
}
