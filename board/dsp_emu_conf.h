// The emulated DSP's caller ID, tones, caller-ID detection, loopbacks, echo canceller
// and NTE events per channel, and its conferences with their participants: the state
// these commands leave, read by tests through dsp_emu_device().conf, and the knobs of
// the indications the DSP sends on its own.
//
// A conference (0x9310) is answered with its number; 0x9316 keeps its options (those of
// a conference it did not make are taken and kept nowhere); 0x9311
// ends it, and is refused while it holds participants. A participant (0x9312) is a
// voice channel of the channel table, numbered from kDspEmuFirstParticipant apart from
// the connections' channels, so the channel commands reach it; 0x9313 ends it and
// names it in the reply; 0x9314 and 0x9315 keep its mute and hold. Once a caller ID's
// message (0x8039 or 0x803B) is taken, the DSP reports its end (0x803D, class 2, type
// 3) after the delay a test sets, or never; 0x803C ends the caller ID at once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

constexpr uint16_t kDspEmuFirstParticipant = 100;   // participants' channel numbers
constexpr uint16_t kDspEmuMaxConferences = 16;
constexpr uint16_t kDspStatusConfBusy = 0x0006;      // 0x9311 of a conference with participants

// What the caller-ID, tone, detection, loopback, echo and NTE commands left on one
// channel.
struct DspMediaState {
  std::vector<uint16_t> cid_params;      // 0x803A: its words from byte 8
  std::vector<uint8_t> cid_message;      // 0x8039 (type byte first) or 0x803B, as many bytes as sent
  uint16_t cid_fcode = 0;                // 0x8039 or 0x803B
  bool cid_sending = false;              // a message taken, its end not yet reported or stopped
  unsigned cid_stops = 0;                // 0x803C
  bool tone_on = false;                  // 0x8009 until 0x8014
  unsigned tone_segments = 0;            // 0x8009: (length - 24) / 16
  std::vector<uint16_t> tone_words;      // 0x8009: its words from byte 8
  uint16_t tone_stop_value = 0;          // 0x8014's word
  std::vector<uint16_t> det_modes;       // 0x80B1: word 8 of each, in order
  std::vector<uint16_t> det_params;      // 0x80AE: its words from byte 8
  uint16_t loop_type = 0;                // 0x8012: word 8
  uint16_t loop_other = 0;               // 0x8012: word 10 (types 5 and 6)
  unsigned loop_tdm_off = 0;             // 0x9201
  int loop_timeslot = -1;                // 0x9200: word 8
  unsigned echo_resets = 0;              // 0x8006
  uint16_t echo_word = 0;
  std::vector<uint16_t> nte_words;       // 0x801E: its words from byte 8
  unsigned nte_events = 0;
};

struct DspConference {
  uint16_t params = 0;                   // 0x9310's word
  std::vector<uint16_t> options;         // 0x9316's words behind the conference number
  std::set<uint16_t> participants;
};

struct DspParticipant {
  uint16_t conference = 0;
  uint16_t side = 0;                     // 0x9312 word 8
  uint16_t timeslot = 0;                 // word 10
  uint16_t mute = 0;                     // 0x9314 word 12
  uint16_t hold = 0;                     // 0x9315 word 12
  uint16_t hold_source = 0;              // 0x9315 word 14
};

struct DspConfState {
  std::map<uint16_t, DspMediaState> media;          // by MSP channel
  std::map<uint16_t, DspConference> conferences;    // by number
  std::map<uint16_t, DspParticipant> participants;  // by MSP channel
};

// Delay of the end-of-caller-ID report after the message was taken; -1: never.
void dsp_emu_set_cid_sent_delay_ms(int ms);
// End-of-caller-ID reports (0x803D) sent since the last reset.
unsigned dsp_emu_cid_reports();
// The number the next participant gets (0: the lowest free one from
// kDspEmuFirstParticipant), once.
void dsp_emu_set_next_participant(uint16_t number);
// A caller ID received on the channel: the indication 0x80AD with the message type in
// word 8 and the message from byte 10. False when no firmware socket is attached.
bool dsp_emu_cid_detected(uint16_t channel, uint16_t type, const std::string& message);

// ---- Lower layer: the emulator's hooks ----
struct DspDeviceState;
// Conference and participant commands (class 6, type 0): true when `fcode` is one;
// 0x0011 also forgets the channel's state here and returns false.
bool dsp_conf_supervisor(DspDeviceState& dev, uint16_t fcode, const std::vector<uint16_t>& params, uint16_t* status,
                         std::vector<uint16_t>* data);
// A channel command taken by the channel's table entry (length: its length byte).
void dsp_conf_channel_command(DspDeviceState& dev, uint16_t channel, uint16_t fcode,
                              const std::vector<uint16_t>& params);
void dsp_conf_reset();   // no report pending, the knobs back to their defaults
// Held by the emulator while it handles one message: the reports that message's
// commands started are due from its end on, after its replies went out.
class DspConfReplyScope {
 public:
  DspConfReplyScope();
  ~DspConfReplyScope();
  DspConfReplyScope(const DspConfReplyScope&) = delete;
  DspConfReplyScope& operator=(const DspConfReplyScope&) = delete;
};
