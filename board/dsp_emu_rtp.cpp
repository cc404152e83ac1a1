// The emulated DSP's RTP on the internal link (board/dsp_emu_rtp.h).
#include "board/dsp_emu_rtp.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "board/board_opt.h"
#include "board/host.h"
#include "board/srtp.h"
#include "platform/byteorder.h"
#include "platform/rtp_layout.h"

namespace {

constexpr uint16_t kFcVopena = 0x8000;
constexpr uint16_t kFcIpHeader = 0x9000;
constexpr uint16_t kFcSrtpKey = 0x8201;
constexpr uint16_t kFcFrameLong = 0x9402;
constexpr uint16_t kFcFrame = 0x9403;
constexpr uint16_t kFcSpeech = 0x9400;
// The IPv4 header takes bytes 2 to 21 and the UDP header follows at 22, so a 0x9000 command needs
// at least 30 parameter bytes before its addresses and ports are read.
constexpr size_t kIpAt = 2, kUdpAt = 22;       // in the 0x9000 parameters' bytes
constexpr size_t kKeyAt = 24, kSaltAt = 40;    // in the 0x8201 parameters' bytes
constexpr size_t kFrameAt = 12, kFrameLenAt = 10;  // a frame command: voice, its length field
constexpr size_t kLongVoice = 232, kTailVoice = 8;
constexpr size_t kFramesQueued = 64;           // frames waiting for their turn at the most
// Counts frames not yet sent. Once three are queued, replies collect in `held`, which makes the
// firmware's playback follow the packet clock.
constexpr size_t kPlayoutDepth = 3;            // frames queued before a frame's reply waits for room
constexpr size_t kEventVoiceMax = 232;         // voice bytes one speech-data event carries
constexpr size_t kEventParams = 6;             // frame header words before the voice
constexpr uint8_t kSplitType = 4;
constexpr int kMirrorEveryMs = 20;            // dev/dsp.channels is rewritten at most this often
constexpr size_t kPastEndBy = 40;              // a bad event's length beyond its voice
constexpr uint16_t kOverLength = 800;          // a bad event's length beyond any frame
constexpr size_t kFillerWords = 122;           // a further command of a long bad event              // the payload type whose 240-byte frames go as 232 + 8

// One voice channel's link state, guarded by Rtp::lock. dsp_rtp_command() fills it from the
// firmware's commands and queues frames, and the serve() thread drains `frames` at the packet
// interval and counts what arrives.
struct Channel {
  int fd = -1;
  uint16_t port = 0;            // local, on the internal link
  uint32_t dst = 0;             // where its RTP goes, on the internal link
  uint16_t dst_port = 0;
  uint32_t src_named = 0;       // the header's addresses as the firmware named them
  uint32_t dst_named = 0;
  uint8_t payload_type = 0;
  uint32_t ssrc = 0;
  uint8_t interval = 20;
  bool enabled = false;
  bool srtp = false;
  SrtpContext rx_ctx, tx_ctx;
  // Goes up by one for each frame queued, not for each one sent, and wraps at 16 bits. A frame
  // dropped from the queue therefore shows as a gap at the receiver.
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  // Filled by a 0x9402 and emptied by its 8-byte tail. A second 0x9402 before the tail overwrites
  // it.
  std::vector<uint8_t> pending;  // the first part of a split frame
  std::deque<std::vector<uint8_t>> frames;
  std::deque<std::vector<uint8_t>> held;  // replies to frames, waiting for playout room
  bool records = false;                   // speech output on with a recording coder: RTP becomes events
  // Earliest time the next frame may leave. It starts at the clock's epoch, so a channel's first
  // frame is due at once.
  std::chrono::steady_clock::time_point next_send{};
  DspRtpCounts counts;
  unsigned frames_taken = 0;  // played frames since the last play-on (the frame-fault knob)
  unsigned events = 0;        // speech events since the bad-event knob was set
};

// The state shared by the command callers, the tests and the serve() thread, all under `lock`.
// dsp_rtp_command() is entered with the emulator's lock held and takes this one inside it, so code
// holding this lock must not take the emulator's.
struct Rtp {
  std::mutex lock;
  std::condition_variable counted;
  std::map<uint16_t, Channel> channels;
  // Channels that started a recording with their voice on: their recordings take RTP,
  // also while a re-connect makes the channel anew (until the emulator is reset).
  std::set<uint16_t> network_recorders;
  // Filled under the lock by release_held() and taken as a whole by serve(), which sends the
  // replies after unlocking.
  std::vector<std::vector<uint8_t>> released;  // replies whose frames found room, sent unlocked
  // The eventfd that interrupts serve()'s poll; -1 until start_thread() has made it.
  int wake = -1;
  bool thread_started = false;
  bool dirty = true;
  std::chrono::steady_clock::time_point mirrored{};
  // Knobs.
  bool unpaced = false;
  DspFrameFault fault = DspFrameFault::None;
  uint16_t fault_status = 0;
  unsigned fault_after = 0;
  DspBadEvents bad = DspBadEvents::None;
  unsigned bad_every = 0;
};

// The timing notes, apart from the state lock: a line is written as it happens.
struct Timing {
  std::mutex lock;
  FILE* file = nullptr;
};
Timing& timing() { return board_immortal<Timing>(); }

// Appends one line such as "E 5 2000000005" for channel 5 at 2 s and 5 ns. It is flushed at once
// so that a reader sees each event as it happens, and without an open file it does nothing.
void note(char what, uint16_t channel) {
  Timing& t = timing();
  std::lock_guard<std::mutex> lock(t.lock);
  if (t.file == nullptr) return;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(t.file, "%c %u %lld\n", what, channel,
               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(t.file);
}

// serve() runs detached and never returns, so this state has to stay alive as long as the process
// does.
Rtp& rtp() { return board_immortal<Rtp>(); }

uint32_t link_addr(uint32_t named) { return named == kRelayInternal || (named >> 28) == 0xE ? kRelayLinkHost : named; }

// Makes serve() start a new round, so that it sees changed sockets, queues and knobs without
// waiting out its timeout. The write's result can be ignored: it would only block on a full
// counter, and then the descriptor is readable anyway. Callers hold the lock.
void wake() {
  uint64_t one = 1;
  if (rtp().wake >= 0) {
    ssize_t n = ::write(rtp().wake, &one, sizeof one);
    (void)n;
  }
}

// Clears the port along with the socket, so that a later bind_channel() to the same port binds
// anew. Queues, packet counts and SRTP contexts are left as they are.
void close_channel(Channel& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.port = 0;
  c.counts.port = 0;
}

// Binds the channel at `port` on the DSP's side of the internal link.
void bind_channel(Channel& c, uint16_t port) {
  // A repeated header with the same source port keeps the socket, and with it any datagrams still
  // waiting there.
  if (c.fd >= 0 && c.port == port) return;
  // The old socket goes first. If the new bind then fails, the channel stays unbound with port 0,
  // and queue_frame() drops its voice.
  close_channel(c);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kRelayLinkDsp);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return;
  }
  c.fd = fd;
  c.port = port;
  c.counts.port = port;
}

// A frame of voice bytes queued for sending as one RTP packet.
void queue_frame(Channel& c, const uint8_t* voice, size_t n) {
  if (!c.enabled || c.fd < 0 || c.dst_port == 0) return;
  std::vector<uint8_t> p(kRtpHeader + n);
  p[kRtpFlags] = rtp_flags_encode(2, 0, 0, 0);
  // The mask keeps the payload type out of the marker bit, which stays clear.
  p[kRtpMarkerType] = c.payload_type & 0x7F;
  put_be16(&p[kRtpSeq], c.seq++);
  put_be32(&p[kRtpTimestamp], c.timestamp);
  put_be32(&p[kRtpSsrc], c.ssrc);
  // The timestamp moves one unit per voice byte: a 160-byte frame adds 160, a rejoined split frame
  // 240.
  c.timestamp += static_cast<uint32_t>(n);
  std::memcpy(&p[kRtpHeader], voice, n);
  c.frames.push_back(std::move(p));
  // The 65th waiting frame pushes out the oldest, so that a stalled channel keeps the newest
  // voice.
  if (c.frames.size() > kFramesQueued) c.frames.pop_front();
}

// Turns a frame command into queued voice. A 0x9402 only parks its 232 bytes; the 0x9403 tail adds
// the last 8 and the 240 leave as one RTP packet. A command too short for its layout is ignored.
void frame_command(Channel& c, uint16_t fcode, const std::vector<uint8_t>& b) {
  if (fcode == kFcFrameLong) {
    if (b.size() < kFrameAt + kLongVoice) return;
    c.pending.assign(b.begin() + kFrameAt, b.begin() + kFrameAt + kLongVoice);
    return;
  }
  // A tail has no frame header, so it is known by its size alone. The 12 header bytes make a
  // normal 0x9403 longer than 8, so the two can't be confused, but this test must come before the
  // length check below.
  if (b.size() == kTailVoice) {  // the tail of a split frame
    if (c.pending.empty()) return;
    c.pending.insert(c.pending.end(), b.begin(), b.end());
    queue_frame(c, c.pending.data(), c.pending.size());
    c.pending.clear();
    return;
  }
  if (b.size() < kFrameAt) return;
  size_t n = get_le16(&b[kFrameLenAt]);
  // The named length must fit behind the header: 172 bytes hold at most 160 of voice. It may be
  // smaller, as an odd length leaves a padding byte.
  if (n > b.size() - kFrameAt) return;
  queue_frame(c, &b[kFrameAt], n);
}

std::string ip(uint32_t a) {
  char t[INET_ADDRSTRLEN];
  struct in_addr x {htonl(a)};
  inet_ntop(AF_INET, &x, t, sizeof t);
  return t;
}

// dev/dsp.channels (under the lock).
void mirror() {
  Rtp& r = rtp();
  std::string text;
  for (const auto& e : r.channels) {
    const Channel& c = e.second;
    char line[300];
    std::snprintf(line, sizeof line,
                  "channel=%u local=%s:%u remote=%s:%u pt=%u ssrc=0x%08x interval=%u enabled=%d srtp=%d rx=%llu "
                  "rx_bad=%llu tx=%llu\n",
                  e.first, ip(c.src_named).c_str(), c.port, ip(c.dst_named).c_str(), c.dst_port, c.payload_type,
                  c.ssrc, c.interval, c.enabled ? 1 : 0, c.srtp ? 1 : 0,
                  static_cast<unsigned long long>(c.counts.rx), static_cast<unsigned long long>(c.counts.rx_bad),
                  static_cast<unsigned long long>(c.counts.tx));
    text += line;
  }
  // The whole file is rewritten from the map, so a channel that is gone also disappears from it.
  board_host_write_file("dev/dsp.channels", text);
  r.dirty = false;
}

std::vector<std::vector<uint8_t>>& released() { return rtp().released; }

// Moves replies out from the front, which keeps their order. Releasing doesn't change `frames`, so
// as soon as fewer than three are queued every held reply goes. `all` ignores the depth, for a
// channel being removed or an unpaced link. Needs the lock.
void release_held(Channel& c, bool all) {
  while (!c.held.empty() && (all || c.frames.size() < kPlayoutDepth)) {
    released().push_back(std::move(c.held.front()));
    c.held.pop_front();
  }
}

// Sends what is due on every channel, then lets go the replies that waited for room. Needs the
// lock.
void send_due(std::chrono::steady_clock::time_point now) {
  for (auto& e : rtp().channels) {
    Channel& c = e.second;
    while (!c.frames.empty() && (rtp().unpaced || c.next_send <= now)) {
      std::vector<uint8_t> p = std::move(c.frames.front());
      c.frames.pop_front();
      // Encryption happens here, in sending order, so frames dropped from the queue never pass
      // through the SRTP context.
      if (c.srtp) srtp_protect(c.tx_ctx, p);
      struct sockaddr_in to {};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(c.dst);
      to.sin_port = htons(c.dst_port);
      // A failed send isn't counted and isn't retried; the frame still uses up its slot.
      if (sendto(c.fd, p.data(), p.size(), MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&to), sizeof to) >= 0)
        c.counts.tx++;
      // Keeps to the packet grid but limits catching up. With a 20 ms interval and a slot at 100,
      // sending at 103 gives 120. Sending at 150 gives max(100, 130) + 20 = 150, so one more frame
      // goes at once and the next waits until 170.
      c.next_send = std::max(c.next_send, now - std::chrono::milliseconds(c.interval)) +
                    std::chrono::milliseconds(c.interval);
      rtp().dirty = true;
    }
    release_held(c, false);
  }
}

// The thread's loop. Each round sends due frames, builds the poll set and refreshes the mirror
// under the lock, then sends replies, waits and receives without it, so that commands can get in
// meanwhile.
void serve() {
  pthread_setname_np(pthread_self(), "dsp_emu_rtp");
  Rtp& r = rtp();
  std::vector<uint8_t> buf(2048);
  for (;;) {
    // Entry 0 is the wake descriptor, so the channel of fds[i] is which[i - 1]. Both lists must be
    // filled together.
    std::vector<struct pollfd> fds = {{r.wake, POLLIN, 0}};
    std::vector<uint16_t> which;
    std::vector<std::vector<uint8_t>> replies;
    int timeout = 100;
    {
      std::lock_guard<std::mutex> lock(r.lock);
      auto now = std::chrono::steady_clock::now();
      send_due(now);
      for (auto& e : r.channels) {
        if (e.second.fd >= 0) {
          fds.push_back({e.second.fd, POLLIN, 0});
          which.push_back(e.first);
        }
        if (!e.second.frames.empty()) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.second.next_send - now).count();
          // The cast drops fractions, so 4.6 ms becomes 4 and then 5. Without the extra
          // millisecond poll would return just before the frame is due and the loop would spin.
          timeout = std::min<int>(timeout, ms < 0 ? 0 : static_cast<int>(ms) + 1);
        }
      }
      // The mirror at most every kMirrorEveryMs: rewriting it for every packet of a
      // busy channel would hold the lock the channel commands wait for.
      if (r.dirty && now - r.mirrored >= std::chrono::milliseconds(kMirrorEveryMs)) {
        mirror();
        r.mirrored = now;
      }
      // An update the rate limit held back must not wait for the next packet, so the round is cut
      // to 20 ms.
      if (r.dirty) timeout = std::min(timeout, kMirrorEveryMs);
      replies.swap(released());
    }
    for (const auto& p : replies) dsp_emu_send_raw(p.data(), p.size());
    // A timeout is the normal way to reach the next frame's slot: the new round sends it.
    if (poll(fds.data(), fds.size(), timeout) <= 0) continue;
    if (fds[0].revents) {
      uint64_t v;
      // Reading sets the eventfd back to zero, so many wake() calls cost one round.
      ssize_t n = ::read(r.wake, &v, sizeof v);
      (void)n;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Takes one datagram per socket and round. Poll reports the socket again while more are
      // waiting, so a busy channel can't keep others from their turn.
      ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) dsp_rtp_receive(which[i - 1], buf.data(), static_cast<size_t>(n));
    }
  }
}

// The bad-length knob's verdict on the channel's next unsplit event.
DspBadEvents bad_event(uint16_t channel) {
  Rtp& r = rtp();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.channels.find(channel);
  if (r.bad == DspBadEvents::None || r.bad_every == 0 || it == r.channels.end()) return DspBadEvents::None;
  // The counter moves only while the knob is on. With `bad_every` 3, events 3, 6 and 9 are bad.
  return ++it->second.events % r.bad_every == 0 ? r.bad : DspBadEvents::None;
}

// Called under the lock, which makes the check and the start one step. The eventfd must exist
// before the thread, which polls it from its first round. A reset leaves both in place.
void start_thread() {
  Rtp& r = rtp();
  if (r.thread_started) return;
  r.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  r.thread_started = true;
  std::thread(serve).detach();
}

}  // namespace

// Each command first refreshes the copy of the channel's settings, then handles the codes that
// matter to RTP. The channel's entry is made by its first command, whichever that is.
void dsp_rtp_command(uint16_t channel, const DspChannelState& ch, uint16_t fcode, const std::vector<uint16_t>& params) {
  Rtp& r = rtp();
  std::lock_guard<std::mutex> lock(r.lock);
  start_thread();
  Channel& c = r.channels[channel];
  c.payload_type = ch.payload_type;
  c.ssrc = ch.ssrc;
  // A zero interval means none was given: the earlier value stays, 20 ms at first.
  if (ch.packet_interval != 0) c.interval = ch.packet_interval;
  c.enabled = ch.enabled();
  c.records = ch.speech.output_on && ch.speech.record_coder != 0 && !ch.speech.play_on;
  // Low byte 1 of a 0x9400 names a recording's coder, in any coder (0x0401, 0x0801). The channel
  // is remembered outside its entry, because dsp_rtp_gone() erases that.
  if (fcode == kFcSpeech && !params.empty() && (params[0] & 0xFF) == 1 && c.fd >= 0 && c.enabled)
    r.network_recorders.insert(channel);
  if (fcode == kFcSpeech && !params.empty() && (params[0] & 0xFF) == 2) c.frames_taken = 0;
  std::vector<uint8_t> b = dsp_param_bytes(params, 0);
  if (fcode == kFcIpHeader && b.size() >= kUdpAt + 8) {
    // The addresses are kept as named for the mirror, while sending uses the one mapped to the
    // link.
    c.src_named = get_be32(&b[kIpAt + 12]);
    c.dst_named = get_be32(&b[kIpAt + 16]);
    c.dst = link_addr(c.dst_named);
    c.dst_port = get_be16(&b[kUdpAt + 2]);
    bind_channel(c, get_be16(&b[kUdpAt]));
  } else if (fcode == kFcSrtpKey && b.size() >= kSaltAt + kSrtpMasterSalt) {
    // One key and salt serve both directions, but each needs its own context, as sent and received
    // packets advance separately.
    srtp_init(c.rx_ctx, &b[kKeyAt], &b[kSaltAt]);
    srtp_init(c.tx_ctx, &b[kKeyAt], &b[kSaltAt]);
    c.srtp = true;
  } else if (fcode == kFcVopena && !params.empty() && params[0] == 1 && b.size() >= 2 + kRtpHeader) {
    // The opening command carries an RTP header behind its first word. Its sequence number and
    // timestamp are where the channel's own RTP starts.
    c.seq = get_be16(&b[2 + kRtpSeq]);
    c.timestamp = get_be32(&b[2 + kRtpTimestamp]);
  } else if (fcode == kFcFrameLong || fcode == kFcFrame) {
    frame_command(c, fcode, b);
  }
  c.counts.srtp = c.srtp;
  r.dirty = true;
  wake();
}

void dsp_rtp_gone(uint16_t channel) {
  Rtp& r = rtp();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.channels.find(channel);
  if (it == r.channels.end()) return;
  close_channel(it->second);
  // Held replies must be moved out before the entry is erased, or the firmware would never get
  // them.
  release_held(it->second, true);
  r.channels.erase(it);
  r.dirty = true;
  wake();
}

// Drops channels, waiting replies and knobs, but keeps the thread and its eventfd. Replies held or
// already released are discarded unsent.
void dsp_rtp_reset() {
  Rtp& r = rtp();
  std::lock_guard<std::mutex> lock(r.lock);
  for (auto& e : r.channels) close_channel(e.second);
  r.channels.clear();
  r.network_recorders.clear();
  released().clear();
  r.unpaced = false;
  r.fault = DspFrameFault::None;
  r.bad = DspBadEvents::None;
  r.dirty = true;
  wake();
}

// Checks and counts one datagram under the lock and copies its voice out. The events are sent
// after unlocking, as dsp_rtp_speech_events() takes the same lock through bad_event().
void dsp_rtp_receive(uint16_t channel, uint8_t* data, size_t len) {
  Rtp& r = rtp();
  std::vector<uint8_t> voice;
  bool split = false;
  {
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.channels.find(channel);
    if (it == r.channels.end()) return;
    Channel& c = it->second;
    // With SRTP the packet is decrypted in place and `len` updated, which is why the header length
    // is measured again below.
    bool ok = c.srtp ? srtp_unprotect(c.rx_ctx, data, &len) : rtp_header_length(data, len) != 0;
    if (ok)
      c.counts.rx++;
    else
      c.counts.rx_bad++;
    r.dirty = true;
    size_t header = ok ? rtp_header_length(data, len) : 0;
    // A packet with a header but no voice is counted, yet makes no event.
    if (ok && c.records && header != 0 && header < len) {
      voice.assign(data + header, data + len);
      split = c.payload_type == kSplitType && voice.size() > kEventVoiceMax;
    }
  }
  r.counted.notify_all();
  if (!voice.empty()) dsp_rtp_speech_events(channel, voice, split);
}

// Must be called without the state lock. Voice beyond 232 bytes is carried only with `split`;
// otherwise the event is cut there.
bool dsp_rtp_speech_events(uint16_t channel, const std::vector<uint8_t>& voice, bool split) {
  // A frame as the DSP sends it: five header words, the length, the voice (0x9403),
  // or with `split` the first 232 bytes under length 240 (0x9402) and the rest
  // directly behind the command header of a 0x9403.
  size_t first = std::min(voice.size(), kEventVoiceMax);
  // An odd byte count is rounded up to a whole word: 161 bytes take 81 words behind the six of the
  // header. The first byte of a pair goes in the low half, so 0x12, 0x34 becomes 0x3412.
  std::vector<uint16_t> p(kEventParams + (first + 1) / 2, 0);
  p[kEventParams - 1] = static_cast<uint16_t>(split ? 240 : first);
  for (size_t i = 0; i < first; ++i)
    p[kEventParams + i / 2] = static_cast<uint16_t>(p[kEventParams + i / 2] | voice[i] << (8 * (i % 2)));
  // Split frames don't ask the knob, so they don't advance its count either.
  DspBadEvents bad = split ? DspBadEvents::None : bad_event(channel);
  std::vector<std::pair<uint16_t, std::vector<uint16_t>>> events = {{split ? kFcFrameLong : kFcFrame, p}};
  if (bad == DspBadEvents::PastEnd) {
    events[0].second[kEventParams - 1] = static_cast<uint16_t>(first + kPastEndBy);
  } else if (bad == DspBadEvents::Over720) {
    // The voice length names more than a frame may hold, and the message holds it all.
    events[0].second[kEventParams - 1] = kOverLength;
    // Adds filler commands until the message holds the 800 bytes named. With 160 voice bytes the
    // count runs 180, 424, 668 and stops at 912, which makes three fillers.
    for (size_t held = 20 + first; held < 20 + kOverLength; held += 2 * kFillerWords)
      events.push_back({kFcFrame, std::vector<uint16_t>(kFillerWords, 0xFFFF)});
  }
  if (!dsp_emu_send_events(channel, events)) return false;
  note('E', channel);
  if (!split) return true;
  // The tail is voice only, without header words: for a 240-byte frame, 8 bytes in four words.
  std::vector<uint16_t> tail((voice.size() - first + 1) / 2, 0);
  for (size_t i = first; i < voice.size(); ++i)
    tail[(i - first) / 2] = static_cast<uint16_t>(tail[(i - first) / 2] | voice[i] << (8 * ((i - first) % 2)));
  if (!dsp_emu_send_event(channel, kFcFrame, tail)) return false;
  note('E', channel);
  return true;
}

void dsp_rtp_set_network_recorder(uint16_t channel) {
  Rtp& r = rtp();
  std::lock_guard<std::mutex> lock(r.lock);
  r.network_recorders.insert(channel);
}

bool dsp_rtp_bound(uint16_t channel) {
  Rtp& r = rtp();
  std::lock_guard<std::mutex> lock(r.lock);
  if (r.network_recorders.count(channel)) return true;
  auto it = r.channels.find(channel);
  return it != r.channels.end() && it->second.fd >= 0 && it->second.enabled;
}

bool dsp_rtp_hold_reply(uint16_t channel, const std::vector<uint8_t>& packet) {
  Rtp& r = rtp();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.channels.find(channel);
  if (it == r.channels.end()) return false;
  Channel& c = it->second;
  // The second test keeps the order: while an earlier reply is held, a new one must wait too, even
  // if there is room again.
  if (r.unpaced || (c.frames.size() < kPlayoutDepth && c.held.empty())) return false;
  c.held.push_back(packet);
  wake();
  return true;
}

DspRtpCounts dsp_rtp_counts(uint16_t channel) {
  Rtp& r = rtp();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.channels.find(channel);
  return it == r.channels.end() ? DspRtpCounts{} : it->second.counts;
}

bool dsp_rtp_wait_rx(uint16_t channel, uint64_t rx, int timeout_ms) {
  Rtp& r = rtp();
  std::unique_lock<std::mutex> lock(r.lock);
  // The channel is looked up at each check, as it may be made, erased or made anew during the
  // wait. A new entry counts from zero.
  return r.counted.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    auto it = r.channels.find(channel);
    return it != r.channels.end() && it->second.counts.rx >= rx;
  });
}

void dsp_rtp_set_unpaced(bool unpaced) {
  Rtp& r = rtp();
  std::lock_guard<std::mutex> lock(r.lock);
  r.unpaced = unpaced;
  // Replies already held would otherwise wait for a playout limit that no longer applies.
  if (unpaced)
    for (auto& e : r.channels) release_held(e.second, true);
  wake();
}

void dsp_rtp_set_frame_fault(DspFrameFault fault, uint16_t status, unsigned after) {
  Rtp& r = rtp();
  std::lock_guard<std::mutex> lock(r.lock);
  // Status 0 means "no fault" to the caller of dsp_rtp_frame_fault(), so a status fault with it is
  // the same as none.
  r.fault = fault == DspFrameFault::Status && status == 0 ? DspFrameFault::None : fault;
  r.fault_status = status;
  r.fault_after = after;
}

void dsp_rtp_set_bad_events(DspBadEvents bad, unsigned every) {
  Rtp& r = rtp();
  std::lock_guard<std::mutex> lock(r.lock);
  r.bad = every == 0 ? DspBadEvents::None : bad;
  r.bad_every = every;
  // Restarting the counters makes the first bad event the `every`-th one after this call on each
  // channel.
  for (auto& e : r.channels) e.second.events = 0;
}

void dsp_rtp_set_timing_file(const char* rel) {
  Timing& t = timing();
  std::lock_guard<std::mutex> lock(t.lock);
  if (t.file != nullptr) std::fclose(t.file);
  // Opened for appending, so notes from an earlier run into the same file are kept.
  t.file = rel != nullptr && *rel ? std::fopen(board_host_file(rel).c_str(), "a") : nullptr;
}

void dsp_rtp_note_ack(uint16_t channel) { note('A', channel); }

uint16_t dsp_rtp_frame_fault(uint16_t channel, bool* silent) {
  Rtp& r = rtp();
  std::lock_guard<std::mutex> lock(r.lock);
  *silent = false;
  // Counts even with no fault set, so a knob turned on in mid-playback still counts from the
  // play-on. `k` is the count before this frame: with `after` 2, frames 0 and 1 pass and the third
  // is the first hit.
  unsigned k = r.channels[channel].frames_taken++;
  if (r.fault == DspFrameFault::None || k < r.fault_after) return 0;
  if (r.fault == DspFrameFault::Silent) {
    *silent = true;
    return 0;
  }
  return r.fault_status;
}
