// The emulated DSP's caller ID, tones, detection, loopbacks, echo canceller, NTE events,
// conferences and participants. Written from the commands' layouts (parameter n is the
// word at byte 8 + 2n of the command, host order).
#include "board/dsp_emu_conf.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "VAPI/common/vapi/mspcmds/msp_device_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_media_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "board/dsp_emulator.h"

namespace {

using Clock = std::chrono::steady_clock;

// The end-of-caller-ID reports waiting to go out, sent by a thread of their own once
// due. A report is due only once the message that started it was answered.
struct Reports {
  // One instance serves the process. Its lock guards every field, including the two test knobs,
  // and is held only briefly, never while an event is being sent.
  std::mutex lock;
  std::condition_variable cv;
  struct Pending {
    uint16_t channel;
    Clock::time_point due;
    // False until ~DspConfReplyScope sets it; report_loop skips such an entry even when its due
    // time has passed, so a report cannot overtake the reply.
    bool armed;
    uint64_t generation;
  };
  std::deque<Pending> pending;
  uint64_t generation = 0;   // a reset forgets what an earlier one started
  int delay_ms = 10;
  uint16_t next_participant = 0;
  unsigned sent = 0;
  bool running = false;
};

Reports& reports() {
  static Reports* r = new Reports;  // lives as long as its thread
  return *r;
}

// Sends at most one report per pass. The lock is given up for the send, and the deque may change
// meanwhile, so no iterator is kept across it and the scan starts over.
void report_loop() {
  pthread_setname_np(pthread_self(), "dsp_emu_conf");
  Reports& r = reports();
  std::unique_lock<std::mutex> lock(r.lock);
  for (;;) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = r.pending.begin(); it != r.pending.end(); ++it) {
      if (!it->armed) continue;
      if (it->due <= now) {
        uint16_t channel = it->channel;
        uint64_t gen = it->generation;
        r.pending.erase(it);
        if (gen == r.generation) r.sent++;  // counted first: the firmware may act on it at once
        // Released because the send may set off commands whose hooks, schedule_report and
        // cancel_reports, take this same lock.
        lock.unlock();
        dsp_emu_send_event(channel, kMspFcCidSent, {0});
        lock.lock();
        // Marks that a report went out. The scan itself only stores due times later than now, so
        // next equals now in this case alone.
        next = now;  // look again from the start
        break;
      }
      if (it->due < next) next = it->due;
    }
    if (next == now) continue;
    // Nothing is armed, so there is no deadline; ~DspConfReplyScope notifies when that changes.
    // schedule_report need not notify, as its entry is still unarmed.
    if (next == Clock::time_point::max())
      r.cv.wait(lock);
    else
      r.cv.wait_until(lock, next);
  }
}

// Called under the emulator's state lock.
void schedule_report(uint16_t channel) {
  Reports& r = reports();
  std::lock_guard<std::mutex> lock(r.lock);
  // A negative delay queues nothing, so the end of this caller ID is never reported.
  if (r.delay_ms < 0) return;
  r.pending.push_back({channel, Clock::now() + std::chrono::milliseconds(r.delay_ms), false, r.generation});
  // The flag is never cleared, not even by dsp_conf_reset, so a second thread is never started.
  if (!r.running) {
    r.running = true;
    std::thread(report_loop).detach();
  }
}

// Removes the channel's reports whether armed or not. One that report_loop has already taken off
// the queue is still sent.
void cancel_reports(uint16_t channel) {
  Reports& r = reports();
  std::lock_guard<std::mutex> lock(r.lock);
  for (auto it = r.pending.begin(); it != r.pending.end();)
    it = it->channel == channel ? r.pending.erase(it) : it + 1;
}

// A missing parameter reads as 0, so a command for which 0 is a valid value must check p.size()
// itself.
uint16_t param(const std::vector<uint16_t>& p, size_t n) { return n < p.size() ? p[n] : 0; }

std::vector<uint16_t> tail(const std::vector<uint16_t>& p, size_t from) {
  return p.size() > from ? std::vector<uint16_t>(p.begin() + static_cast<long>(from), p.end())
                         : std::vector<uint16_t>{};
}

// Tries 100 to 355 against the whole channel table, not just the participants. 0 means that all
// are taken.
uint16_t free_participant(const DspDeviceState& dev) {
  for (uint16_t n = kDspEmuFirstParticipant; n < kDspEmuFirstParticipant + 256; ++n)
    if (dev.channels.count(n) == 0) return n;
  return 0;
}

// Always returns true, because the command is handled even when refused; the outcome is in status.
// A new participant is entered in three places: the channel table, the participants and the
// conference's set. end_participant has to undo all three.
bool create_participant(DspDeviceState& dev, const std::vector<uint16_t>& p, uint16_t* status,
                        std::vector<uint16_t>* data) {
  // Looked up before the size check, which is harmless: a missing third word reads as conference
  // 0, and the check below still refuses the command.
  auto conf = dev.conf.conferences.find(param(p, 2));
  if (p.size() < 3 || param(p, 0) > 1 || conf == dev.conf.conferences.end()) {
    *status = kDspStatusBadParams;
    return true;
  }
  uint16_t number;
  {
    Reports& r = reports();
    std::lock_guard<std::mutex> lock(r.lock);
    number = r.next_participant != 0 ? r.next_participant : free_participant(dev);
    // Used up here even if the number is then refused, so the following participant gets the
    // lowest free one again.
    r.next_participant = 0;
  }
  // A number set by a test can be in use already; refusing it keeps the existing channel's entry
  // from being overwritten.
  if (number == 0 || dev.channels.count(number) != 0) {
    *status = kDspStatusNoChannel;
    return true;
  }
  DspChannelState& ch = dev.channels[number];
  ch.type = 2;
  ch.timeslot = param(p, 1);
  dev.conf.participants[number] = DspParticipant{conf->first, param(p, 0), param(p, 1), 0, 0, 0};
  conf->second.participants.insert(number);
  *data = {number};
  return true;
}

// The conference is looked up first because its number is read through the participant's entry,
// which is erased afterwards. An unknown number changes nothing.
void end_participant(DspDeviceState& dev, uint16_t number) {
  auto it = dev.conf.participants.find(number);
  if (it == dev.conf.participants.end()) return;
  auto conf = dev.conf.conferences.find(it->second.conference);
  if (conf != dev.conf.conferences.end()) conf->second.participants.erase(number);
  dev.conf.participants.erase(it);
  dev.conf.media.erase(number);
  dev.channels.erase(number);
}

}  // namespace

bool dsp_conf_supervisor(DspDeviceState& dev, uint16_t fcode, const std::vector<uint16_t>& p, uint16_t* status,
                         std::vector<uint16_t>* data) {
  DspConfState& c = dev.conf;
  // Finds a participant only within the conference named by the second parameter; one that belongs
  // to another conference gives null, as an unknown number does.
  auto participant_of = [&](uint16_t number) -> DspParticipant* {
    auto it = c.participants.find(number);
    return it != c.participants.end() && it->second.conference == param(p, 1) ? &it->second : nullptr;
  };
  switch (fcode) {
    case kMspFcDestroyChannel:
      // Returns false so that the emulator goes on to handle the command itself. A participant's
      // state is left alone here, since end_participant removes it.
      if (!p.empty() && c.participants.count(p[0]) == 0) c.media.erase(p[0]);
      return false;
    case kMspFcConfCreate: {
      // Takes the lowest free number: with 0 and 2 in use the next conference is 1. Reaching 16
      // means that none is left.
      uint16_t number = 0;
      while (number < kDspEmuMaxConferences && c.conferences.count(number) != 0) ++number;
      if (p.empty() || number == kDspEmuMaxConferences) {
        *status = p.empty() ? kDspStatusBadParams : kDspStatusNoChannel;
        return true;
      }
      c.conferences[number].params = p[0];
      *data = {number};
      return true;
    }
    case kMspFcConfOptions: {
      auto it = c.conferences.find(param(p, 0));
      // The conference number and at least 11 option words; tail keeps everything behind the
      // number.
      if (p.size() < 12)
        *status = kDspStatusBadParams;
      else if (it != c.conferences.end())  // an unknown one's: taken, kept nowhere
        it->second.options = tail(p, 1);
      return true;
    }
    case kMspFcConfDestroy: {
      auto it = c.conferences.find(param(p, 0));
      if (p.empty() || it == c.conferences.end())
        *status = kDspStatusBadParams;
      else if (!it->second.participants.empty())
        *status = kDspStatusConfBusy;
      else
        c.conferences.erase(it);
      return true;
    }
    case kMspFcPartCreate:
      return create_participant(dev, p, status, data);
    case kMspFcPartDestroy:
      if (p.size() < 2 || c.participants.count(p[0]) == 0) {
        *status = kDspStatusBadParams;
        return true;
      }
      end_participant(dev, p[0]);
      *data = {p[0]};
      return true;
    case kMspFcPartMute:
    case kMspFcPartHold: {
      DspParticipant* part = p.size() >= 3 ? participant_of(p[0]) : nullptr;
      if (part == nullptr) {
        *status = kDspStatusBadParams;
        return true;
      }
      if (fcode == kMspFcPartMute) {
        part->mute = p[2];
      } else {
        part->hold = p[2];
        part->hold_source = param(p, 3);
      }
      return true;
    }
    default:
      return false;
  }
}

void dsp_conf_channel_command(DspDeviceState& dev, uint16_t channel, uint16_t fcode, const std::vector<uint16_t>& p) {
  // This creates an entry for any command, also one that leaves nothing here. The default case
  // below therefore erases an entry whose tested fields are all still unset, and m must not be
  // used after that.
  DspMediaState& m = dev.conf.media[channel];
  switch (fcode) {
    case kMspFcCidGen:
      m.cid_params = p;
      break;
    case kMspFcCidMsgKind1:
    case kMspFcCidMsgKind0:
      m.cid_message = dsp_param_bytes(p, 0);
      m.cid_fcode = fcode;
      m.cid_sending = true;
      schedule_report(channel);
      break;
    case kMspFcCidStop:
      m.cid_sending = false;
      m.cid_stops++;
      cancel_reports(channel);
      break;
    case kMspFcToneGen:
      m.tone_on = true;
      m.tone_words = p;
      // Eight words come first, then eight per segment: 24 words give (24 - 8) / 8 = 2. An
      // incomplete last segment is not counted.
      m.tone_segments = p.size() > 8 ? static_cast<unsigned>((p.size() - 8) / 8) : 0;
      break;
    case kMspFcToneStop:
      m.tone_on = false;
      m.tone_stop_value = param(p, 0);
      break;
    case kMspFcCidDetMode:
      m.det_modes.push_back(param(p, 0));
      break;
    case kMspFcCidDetParams:
      m.det_params = p;
      break;
    case kMspFcLoopback:
      m.loop_type = param(p, 0);
      m.loop_other = param(p, 1);
      break;
    case kMspFcLoopbackOff:
      m.loop_tdm_off++;
      break;
    case kMspFcLoopbackTdm:
      m.loop_timeslot = param(p, 0);
      break;
    case kMspFcEchoCancel:
      m.echo_resets++;
      m.echo_word = param(p, 0);
      break;
    case kMspFcNte:
      m.nte_words = p;
      m.nte_events++;
      break;
    default:
      if (m.cid_params.empty() && m.cid_message.empty() && !m.tone_on && m.det_modes.empty() && m.loop_type == 0 &&
          m.loop_tdm_off == 0 && m.echo_resets == 0 && m.nte_events == 0)
        dev.conf.media.erase(channel);  // nothing of this file's to keep
      break;
  }
}

// Leaves the report thread running, and does not touch the conferences, which belong to the device
// state.
void dsp_conf_reset() {
  Reports& r = reports();
  std::lock_guard<std::mutex> lock(r.lock);
  r.pending.clear();
  r.generation++;
  r.delay_ms = 10;
  r.next_participant = 0;
  r.sent = 0;
}

DspConfReplyScope::DspConfReplyScope() = default;

// Arms all the waiting reports. The delay counts from when the command was taken: with 10 ms,
// handling that took 4 leaves 6 to wait, and handling that took 15 makes the report due at once.
DspConfReplyScope::~DspConfReplyScope() {
  Reports& r = reports();
  std::lock_guard<std::mutex> lock(r.lock);
  auto now = Clock::now();
  bool any = false;
  for (auto& p : r.pending)
    if (!p.armed) {
      p.armed = true;
      if (p.due < now) p.due = now;
      any = true;
    }
  if (any) r.cv.notify_all();
}

// Applies to caller IDs taken from now on; a report already queued keeps its due time.
void dsp_emu_set_cid_sent_delay_ms(int ms) {
  std::lock_guard<std::mutex> lock(reports().lock);
  reports().delay_ms = ms;
}

void dsp_emu_set_next_participant(uint16_t number) {
  std::lock_guard<std::mutex> lock(reports().lock);
  reports().next_participant = number;
}

unsigned dsp_emu_cid_reports() {
  std::lock_guard<std::mutex> lock(reports().lock);
  return reports().sent;
}

bool dsp_emu_cid_detected(uint16_t channel, uint16_t type, const std::string& message) {
  std::vector<uint16_t> words = {type};
  for (size_t i = 0; i < message.size(); i += 2) {
    // Goes through uint8_t so that a byte from 0x80 up is not sign-extended into the high half.
    // The first byte is the low one, and an odd end is filled with 0: "ABC" becomes 0x4241,
    // 0x0043.
    uint16_t lo = static_cast<uint8_t>(message[i]);
    uint16_t hi = i + 1 < message.size() ? static_cast<uint8_t>(message[i + 1]) : 0;
    words.push_back(static_cast<uint16_t>(lo | hi << 8));
  }
  return dsp_emu_send_event(channel, kMspFcCidDetected, words);
}
