// Host speech on the emulated DSP: recording channels send frames from a sender
// thread of their own at the packet interval; played fragments are joined into
// frames; conversions send converted frames ahead of the reply that answers a frame's
// last fragment.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "board/dsp_emu_speech.h"
#include "board/dsp_emu_rtp.h"
#include "board/dsp_emulator.h"
#include "board/dsp_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kSpeech = 0x9400;
constexpr uint16_t kSyncDat = 0x9402;
constexpr uint16_t kSyncEof = 0x9403;
constexpr uint16_t kRecStart = 0x9404;
// Behind its 12 header bytes this makes a command of 252 bytes, as kNextRoom does behind 8, so the
// length still fits in one byte.
constexpr size_t kFirstRoom = 240;  // frame bytes in a first fragment
constexpr size_t kNextRoom = 244;   // in a continuation
constexpr unsigned kDefaultInterval = 20;

struct Channel {
  DspSpeechState state;
  uint8_t coder_in = 0, coder_out = 0;
  std::vector<uint8_t> joining;        // the played frame being joined
  bool joining_started = false;
  // Frames given by a test; next_frame uses them up before it returns to the pattern.
  std::deque<std::vector<uint8_t>> feed;
  unsigned interval_ms = kDefaultInterval;
  Clock::time_point due{};
  uint32_t pattern = 0;                // frames of the pattern sent so far
};

// The lock guards everything here, including each Channel. It is released before packets are
// handed out, both in sender_loop and in dsp_speech_flush.
struct Speech {
  std::mutex lock;
  std::condition_variable cv;          // a recording started, or a frame was sent
  std::map<uint16_t, Channel> channels;
  std::deque<std::pair<uint16_t, std::vector<uint8_t>>> ahead;  // converted frames to flush
  // One entry is used up per frame cut, whichever channel the frame belongs to.
  std::deque<DspSpeechKnob> knobs;
  // Filled in by dsp_speech_flush from the firmware's messages; the sender thread addresses its
  // packets with it.
  uint8_t host_mac[6] = {};
  uint32_t if_index = 0;
  bool sender = false;
  bool paced = true;
};

Speech& sp() {
  static Speech* s = new Speech;  // lives as long as the sender thread
  return *s;
}

// The commands of one frame as the DSP cuts it, each its bytes from byte 0 to its
// length (bytes 0 to 3 are filled when it is packed).
std::vector<std::vector<uint8_t>> cut(const std::vector<uint8_t>& frame, std::deque<DspSpeechKnob>& knobs) {
  bool short_first = false, one_past = false;
  if (!knobs.empty()) {
    short_first = knobs.front() == DspSpeechKnob::ShortFragment;
    one_past = knobs.front() == DspSpeechKnob::OnePast;
    knobs.pop_front();
  }
  std::vector<uint8_t> data = frame;
  if (one_past) data.push_back(0xA5);
  std::vector<std::vector<uint8_t>> cmds;
  size_t pos = 0;
  bool first = true;
  // Runs at least once, so an empty frame still yields one closing command. A frame of 500 bytes
  // is cut into 240, 244 and 16; one of exactly 240 fits in a single command, which is then the
  // last.
  do {
    size_t at = first ? 12 : 8;
    size_t room = first ? kFirstRoom : kNextRoom;
    size_t n = std::min(room, data.size() - pos);
    bool last = pos + n >= data.size();
    // Sends only the first four bytes and closes the frame there, dropping the rest.
    if (short_first) {
      n = std::min<size_t>(4, data.size());
      last = true;
    }
    std::vector<uint8_t> c(at + n, 0);
    std::memcpy(c.data() + at, data.data() + pos, n);
    c[4] = static_cast<uint8_t>(last ? kSyncEof & 0xFF : kSyncDat & 0xFF);
    c[5] = static_cast<uint8_t>((last ? kSyncEof : kSyncDat) >> 8);
    cmds.push_back(std::move(c));
    pos += n;
    first = false;
    if (last) break;
  } while (pos < data.size());
  return cmds;
}

// One packet holding one indication of the channel.
std::vector<uint8_t> packet(const uint8_t host_mac[6], uint32_t if_index, uint16_t channel,
                            const std::vector<uint8_t>& cmd) {
  std::vector<uint8_t> p(kDspWireRxHeader + kCsmeBufLen, 0);
  CsmeSockAddr from{};
  from.usFamily = kCsmeFamily;
  from.uiIfIndex = if_index;
  std::memcpy(from.aucDstMac, host_mac, 6);
  std::memcpy(from.aucSrcMac, kDspEmuMac, 6);
  from.usKind = kCsmeKindMsp;
  from.usMspChnl = channel;
  csme_addr_encode(from, &p[0]);
  put_le32(&p[kCsmeAddrLen], 1);
  uint8_t* b = &p[kDspWireRxHeader];
  // The word count covers the padding to a multiple of four, while the length byte keeps the true
  // size. For 181 bytes that is 184 padded and (184 - 6) / 2 = 89 words, and the receiver uses the
  // length to drop the padding.
  size_t padded = (cmd.size() + 3) & ~size_t{3};
  uint16_t words = static_cast<uint16_t>((padded - 6) / 2);
  csme_buf_hdr_encode(CsmeBufHdr{0, static_cast<uint8_t>(cmd.size()), 2, 3, get_le16(&cmd[4]), words}, b);
  std::memcpy(b + kCsmeBufHdrLen, cmd.data() + 6, cmd.size() - 6);
  return p;
}

// The next frame a recording channel sends: a fed one, else the pattern.
std::vector<uint8_t> next_frame(Channel& ch) {
  // A fed frame goes out as it is, without a header being added, and does not advance the pattern.
  if (!ch.feed.empty()) {
    std::vector<uint8_t> f = std::move(ch.feed.front());
    ch.feed.pop_front();
    return f;
  }
  // Eight bytes per millisecond: 20 ms give 160, behind an 8-byte header that holds the frame's
  // count and this size.
  size_t n = 8 * ch.interval_ms;
  std::vector<uint8_t> f(8 + n);
  put_le32(&f[0], ch.pattern);
  put_le16(&f[6], static_cast<uint16_t>(n));
  // Each frame starts one higher than the one before and wraps at 256, so a lost or repeated frame
  // shows in its data.
  for (size_t i = 0; i < n; ++i) f[8 + i] = static_cast<uint8_t>(ch.pattern + i);
  ch.pattern++;
  return f;
}

// Sends the recording channels' frames as they fall due, until the process ends.
void sender_loop() {
  pthread_setname_np(pthread_self(), "dsp_emu_speech");
  Speech& s = sp();
  std::unique_lock<std::mutex> lock(s.lock);
  for (;;) {
    Clock::time_point now = Clock::now();
    // The longest sleep when no channel is recording; a start notifies the condition variable and
    // ends it early.
    Clock::time_point wake = now + std::chrono::seconds(1);
    std::vector<std::vector<uint8_t>> out;
    for (auto& [number, ch] : s.channels) {
      if (ch.state.mode != 1 || dsp_rtp_bound(number)) continue;  // an RTP channel records its RTP
      if (ch.due <= now) {
        std::vector<uint8_t> frame = next_frame(ch);
        for (auto& c : cut(frame, s.knobs)) {
          out.push_back(packet(s.host_mac, s.if_index, number, c));
          ch.state.fragments_sent++;
        }
        ch.state.sent.push_back(std::move(frame));
        // Counted from now and not from the old due time, so a late pass delays the following
        // frames instead of sending several in a burst. Unpaced, the channel is due again on the
        // next pass.
        ch.due = s.paced ? now + std::chrono::milliseconds(ch.interval_ms) : now;
      }
      wake = std::min(wake, ch.due);
    }
    if (!out.empty()) {
      lock.unlock();
      for (auto& p : out) dsp_emu_send_raw(p.data(), p.size());
      lock.lock();
      s.cv.notify_all();
      // The channels may have changed while the lock was released, so the due times are worked out
      // afresh before sleeping.
      continue;
    }
    s.cv.wait_until(lock, wake);
  }
}

// Called with the lock held; the new thread waits for it until the command is done. The flag stays
// set across resets, so there is one sender per process.
void start_sender(Speech& s) {
  if (s.sender) return;
  s.sender = true;
  std::thread(sender_loop).detach();
}

// Any other pair of coders, equal ones included, passes the byte through unchanged.
uint8_t convert(uint8_t in, uint8_t from, uint8_t to) {
  if (from == kDspEmuCoderMuLaw && to == kDspEmuCoderALaw) return dsp_emu_ulaw_to_alaw(in);
  if (from == kDspEmuCoderALaw && to == kDspEmuCoderMuLaw) return dsp_emu_alaw_to_ulaw(in);
  return in;
}

// The bytes of a command from byte 8 on, as many as its length byte counts.
std::vector<uint8_t> command_bytes(uint8_t length, const std::vector<uint16_t>& words, size_t from) {
  std::vector<uint8_t> b;
  // words[0] is the word at byte 6, so the bytes from 8 on start at index 1.
  for (size_t i = 1; i < words.size(); ++i) {
    b.push_back(static_cast<uint8_t>(words[i]));
    b.push_back(static_cast<uint8_t>(words[i] >> 8));
  }
  // The length counts from byte 0. With length 181 and 89 words there are 176 bytes here, of which
  // 173 are kept.
  size_t have = length > 8 ? length - 8u : 0;
  if (b.size() > have) b.resize(have);
  if (from >= b.size()) return {};
  return std::vector<uint8_t>(b.begin() + static_cast<long>(from), b.end());
}

// The code is stored inverted, and 0x84 is the bias added before encoding. 0xFF gives 0 and 0x80
// gives (0x78 + 0x84) << 7, less 0x84, which is 32124.
int ulaw_linear(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) ? (0x84 - t) : (t - 0x84);
}
int alaw_linear(uint8_t a) {
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  int seg = (a & 0x70) >> 4;
  if (seg == 0)
    t += 8;
  else if (seg == 1)
    t += 0x108;
  else
    t = (t + 0x108) << (seg - 1);
  // Here a set sign bit means positive, the opposite of ulaw_linear: 0xD5 gives 8 and 0x55 gives
  // -8.
  return (a & 0x80) ? t : -t;
}
// The index of the first segment whose end is not below v, or 8 when v lies beyond the last; the
// encoders turn 8 into their largest code.
int segment(int v, const int* ends) {
  int seg = 0;
  while (seg < 8 && v > ends[seg]) ++seg;
  return seg;
}
uint8_t linear_alaw(int pcm) {
  static const int kEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  pcm >>= 3;
  int mask = 0xD5;
  if (pcm < 0) {
    mask = 0x55;
    // The extra 1 makes the negative side mirror the positive one: -8 becomes -1 after the shift
    // and then 0, and encodes to 0x55, the code it came from.
    pcm = -pcm - 1;
  }
  int seg = segment(pcm, kEnds);
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  int v = seg << 4 | ((seg < 2 ? pcm >> 1 : pcm >> seg) & 0x0F);
  return static_cast<uint8_t>(v ^ mask);
}
uint8_t linear_ulaw(int pcm) {
  static const int kEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
  pcm >>= 2;
  int mask = 0xFF;
  if (pcm < 0) {
    pcm = -pcm;
    mask = 0x7F;
  }
  // Clips, then adds the bias at this scale, 33. A clipped value becomes 8192, one past the last
  // segment end, and takes the branch for the largest code.
  pcm = std::min(pcm, 8159) + (0x84 >> 2);
  int seg = segment(pcm, kEnds);
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  return static_cast<uint8_t>((seg << 4 | ((pcm >> (seg + 1)) & 0x0F)) ^ mask);
}

}  // namespace

uint8_t dsp_emu_ulaw_to_alaw(uint8_t u) { return linear_alaw(ulaw_linear(u)); }
uint8_t dsp_emu_alaw_to_ulaw(uint8_t a) { return linear_ulaw(alaw_linear(a)); }

// True means that the command was one of host speech, even if it was refused through status or had
// no effect. Type 5 is only counted, and types other than 0 and 5 are ignored.
bool dsp_speech_command(const DspDeviceState& dev, uint16_t channel, uint8_t type, uint16_t fcode, uint8_t length,
                        const std::vector<uint16_t>& words, uint16_t* status) {
  if (fcode < kSpeech || fcode > kRecStart) return false;
  *status = 0;
  Speech& s = sp();
  std::lock_guard<std::mutex> lock(s.lock);
  Channel& ch = s.channels[channel];
  if (type == 5) {
    ch.state.acks++;
    return true;
  }
  if (type != 0) return true;
  // Counts from byte 8, behind the function code; a missing word reads as 0.
  auto word = [&](size_t n) -> uint16_t { return n + 1 < words.size() ? words[n + 1] : 0; };
  switch (fcode) {
    case kRecStart:
      ch.state.record_starts++;
      break;
    case kSpeech: {
      ch.state.speech_commands++;
      uint8_t op = static_cast<uint8_t>(word(0));
      // Checked before anything is stored, so a refused command leaves the channel's mode and
      // coders as they were.
      if (op > 2) {
        *status = kDspStatusBadParams;
        break;
      }
      ch.state.mode = op;
      ch.state.converting = op == 2 && (word(1) & 0xFF) == 0;
      ch.coder_in = static_cast<uint8_t>(word(0) >> 8);
      ch.coder_out = static_cast<uint8_t>(word(1) >> 8);
      // Drops a half-joined frame; otherwise the next first fragment would be taken for a
      // continuation and its header bytes would end up in the frame.
      ch.joining.clear();
      ch.joining_started = false;
      if (op == 1) {
        auto it = dev.channels.find(channel);
        unsigned ms = it != dev.channels.end() ? it->second.packet_interval : 0;
        ch.interval_ms = ms != 0 ? ms : kDefaultInterval;
        // The first frame is due one full interval after the start. An unknown channel, or one
        // with an interval of 0, uses 20 ms.
        ch.due = Clock::now() + std::chrono::milliseconds(ch.interval_ms);
        start_sender(s);
        s.cv.notify_all();
      }
      break;
    }
    case kSyncDat:
    case kSyncEof: {
      // A first fragment has four more header bytes, so its frame data starts at byte 12 and a
      // continuation's at byte 8, the same layout that cut produces.
      std::vector<uint8_t> bytes = command_bytes(length, words, ch.joining_started ? 0 : 4);
      ch.joining.insert(ch.joining.end(), bytes.begin(), bytes.end());
      ch.joining_started = true;
      if (fcode == kSyncEof) {
        std::vector<uint8_t> frame = std::move(ch.joining);
        ch.joining.clear();
        ch.joining_started = false;
        if (ch.state.converting) {
          std::vector<uint8_t> out = frame;
          // The first 8 bytes are the frame's header and must not go through the coder tables.
          for (size_t i = 8; i < out.size(); ++i) out[i] = convert(out[i], ch.coder_in, ch.coder_out);
          // Only queued here; dsp_speech_flush has to run before the reply to this fragment for
          // the converted frame to arrive first.
          for (auto& c : cut(out, s.knobs)) s.ahead.emplace_back(channel, std::move(c));
          ch.state.sent.push_back(std::move(out));
        }
        ch.state.played.push_back(std::move(frame));
      }
      break;
    }
    default:
      break;
  }
  return true;
}

// Packs the queue under the lock but calls reply after releasing it, so reply may use this module.
// It also records the host's address for the sender thread, so it matters even when the queue is
// empty.
void dsp_speech_flush(const uint8_t host_mac[6], uint32_t if_index, DspSpeechReplyFn reply, void* ctx) {
  std::vector<std::vector<uint8_t>> out;
  {
    Speech& s = sp();
    std::lock_guard<std::mutex> lock(s.lock);
    std::memcpy(s.host_mac, host_mac, 6);
    s.if_index = if_index;
    for (auto& [channel, cmd] : s.ahead) {
      out.push_back(packet(host_mac, if_index, channel, cmd));
      s.channels[channel].state.fragments_sent++;
    }
    s.ahead.clear();
  }
  for (auto& p : out) reply(ctx, p.data(), p.size());
}

// Removing the channels ends every recording and discards fed frames. The sender thread and the
// host's address stay.
void dsp_speech_reset() {
  Speech& s = sp();
  std::lock_guard<std::mutex> lock(s.lock);
  s.channels.clear();
  s.ahead.clear();
  s.knobs.clear();
  s.paced = true;
}

DspSpeechState dsp_emu_speech(uint16_t channel) {
  Speech& s = sp();
  std::lock_guard<std::mutex> lock(s.lock);
  auto it = s.channels.find(channel);
  return it != s.channels.end() ? it->second.state : DspSpeechState{};
}

// May be called before the recording starts: the channel is created here, and the start command
// does not clear its feed.
void dsp_emu_speech_feed(uint16_t channel, const std::vector<std::vector<uint8_t>>& frames) {
  Speech& s = sp();
  std::lock_guard<std::mutex> lock(s.lock);
  Channel& ch = s.channels[channel];
  ch.feed.insert(ch.feed.end(), frames.begin(), frames.end());
}

void dsp_emu_speech_paced(bool paced) {
  Speech& s = sp();
  std::lock_guard<std::mutex> lock(s.lock);
  s.paced = paced;
  s.cv.notify_all();
}

void dsp_emu_speech_knob(DspSpeechKnob knob) {
  Speech& s = sp();
  std::lock_guard<std::mutex> lock(s.lock);
  s.knobs.push_back(knob);
}

// Counts all frames since the last reset, not since the call. The channel is looked up on each
// check because a reset may remove it while the lock is released.
bool dsp_emu_speech_wait_sent(uint16_t channel, size_t frames, int timeout_ms) {
  Speech& s = sp();
  std::unique_lock<std::mutex> lock(s.lock);
  return s.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return s.channels[channel].state.sent.size() >= frames; });
}
