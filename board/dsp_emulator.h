// The emulated voice DSP behind the CSME socket, and its control interface for tests.
// It reads the socket's address record and buffers as the driver lays them out,
// registers devices, logs every command it is sent (in memory and in dev/dsp.log below
// the board root, key material masked there), and answers each command with a reply of
// the right class, type, function code and index: status 0, or the status a test set.
// As a device it answers the firmware version queries with its version text and keeps
// what the supervisor commands of the board's DSP start set (DSP mode, packet filters,
// multicast entries, timeslots, TDM bus, Ethernet header, IP address); a supervisor
// command too short for its parameters, or with a value it does not know, is refused
// with status kDspStatusBadParams.
// Tests may also make it send events, stay silent, answer late, answer with
// malformed packets or stall while its bounded receive queue overflows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board/board_opt.h"
#include "board/dsp_emu_conf.h"
#include "board/dsp_emu_speechdata.h"
#include "platform/platform_opt.h"

// One command as the emulator received it.
struct DspLogEntry {
  uint64_t message;          // number of its message, from 1
  unsigned position;         // its place in the message, from 0
  uint8_t dst[6];
  uint8_t src[6];
  uint32_t if_index;
  uint16_t kind;
  uint16_t channel;          // MSP channel of the message
  uint8_t index;             // the buffer's header fields
  uint8_t length;
  uint8_t cls;
  uint8_t type;
  uint16_t fcode;
  std::vector<uint16_t> words;  // the words behind the count, as sent
};

struct DspRegistration {
  uint8_t mac[6];
  uint32_t if_index;
  uint8_t no_ack;            // 1: no acknowledged delivery wanted
};

// Ways to spoil the emulator's next replies (one per reply, in the order set).
enum class DspMalformed {
  CountZero,        // the driver's count word 0
  CountTooBig,      // count word 12
  CountBeyondData,  // one buffer more counted than the packet holds
  LengthBelowHeader,  // first command's length byte 4
  WordsOverflow,    // first buffer claims 0xFFFF words
  UnknownSource,    // from a MAC no device has
  BadKind,          // address kind 7
  Truncated,        // cut inside the first buffer's header
};

// The further DSPs of the device table answer as boot loaders (board/dsp_emu_boot.h).
// The checksum each verifies (kDspEmuBootChecksum): the 32-bit sum, modulo 2^32, of
// the bytes its downloads carried since its last mass assignment.
constexpr const char* kDspEmuBootChecksum = "sum of the downloaded bytes since the mass assignment";

// The MAC of the emulated DSP (the board's device 0).
extern const uint8_t kDspEmuMac[6];

// Its firmware version text (the reply to query 0x0022): a name and three non-zero
// numbers, each behind an underscore.
extern const char* const kDspEmuVersion;
// Status of a refused supervisor command.
constexpr uint16_t kDspStatusBadParams = 0x0002;

// Its voice channels: the supervisor command 0x0010 makes one (numbered from
// kDspEmuFirstChannel, the lowest free number first) and answers with its number,
// 0x0011 ends it. The channel commands (class 2) of a channel in the table are kept in
// it; those of a channel it does not hold are answered as taken and kept nowhere.
constexpr unsigned kDspEmuVoiceChannels = kVoiceChannels;  // as many as the board has
// Status of a creation when every voice channel is in use.
constexpr uint16_t kDspStatusNoChannel = 0x0004;

// One voice channel as its commands left it.
struct DspChannelState {
  uint16_t type = 0;                          // 0x0010: 2 VoIP, 7 FoIP
  uint16_t timeslot = 0;
  unsigned commands = 0;                      // channel commands it took
  uint16_t voice_op = 0;                      // VOPENA (0x8000) word 8; 0 off
  uint8_t payload_type = 0;                   // from VOPENA with the RTP header
  uint32_t ssrc = 0;
  bool disabled = true;                       // VCEOPT (0x8001) word 8 bit 3
  uint8_t packet_interval = 0;                // VCEOPT word 8 bits 8-15, ms
  std::vector<uint8_t> ip_header;             // 0x9000: bytes 8 to 37 as sent
  std::vector<uint8_t> eth_header;            // 0x9010: destination, source, [tag,] type
  std::map<uint8_t, uint8_t> coder_payload;   // 0x802B and 0x802D: coder -> payload type
  std::map<uint16_t, std::vector<uint16_t>> last;  // each function code's words, as last taken
  DspSpeechDataState speech;                     // the speech-data commands (dsp_emu_speechdata.h)

  // Voice on and not disabled: the channel sends and takes RTP.
  bool enabled() const { return voice_op != 0 && !disabled; }
};

// What the supervisor commands have set on the emulated DSP.
struct DspDeviceState {
  int mode_code = -1;                          // 0x0701: the DSP mode code (1, 2, 5, 16, 17, 18)
  std::vector<uint16_t> cmd0702;               // its three words, as last sent
  std::vector<uint16_t> cmd0703;               // its four words
  std::vector<std::vector<uint16_t>> filters;  // 0x0706: each filter's 13 words, in order
  std::vector<std::array<uint8_t, 6>> mcast;   // 0x0111: multicast MAC entries
  std::set<unsigned> timeslots;                // 0x0424: timeslots set up
  std::vector<uint16_t> cmd9332;               // its words
  uint16_t tdm_buses = 0;                      // 0x0417
  uint16_t tdm_entries = 0;                    // 0x0405
  std::vector<std::vector<uint16_t>> tdm_bus;  // 0x0407: each entry's four words
  std::vector<uint8_t> eth_header;             // 0x0100: destination, source, [tag,] type
  std::vector<uint32_t> ip_addrs;              // 0x0303 (one) or 0x010F (a list), as the bytes stand
  uint16_t ip_service = 0;                     // 0x0302's word
  bool arp = false;                            // 0x0105
  bool icmp = false;                           // 0x0304
  unsigned version_queries = 0;                // 0x0022
  unsigned info_queries = 0;                   // 0x0025
  std::map<uint16_t, DspChannelState> channels;  // the voice channels by MSP channel
  DspConfState conf;                           // caller ID, tones, loopbacks, conferences (dsp_emu_conf.h)
};

void dsp_emu_reset();                                 // forget log, knobs and registrations
std::vector<DspLogEntry> dsp_emu_log();
std::vector<DspRegistration> dsp_emu_registrations();
// Waits until the log holds at least `count` commands; false after `timeout_ms`.
bool dsp_emu_wait_log(size_t count, int timeout_ms);

void dsp_emu_set_status(uint16_t fcode, uint16_t status);   // configuration replies of fcode
void dsp_emu_set_reply_words(uint16_t fcode, const std::vector<uint16_t>& words);
void dsp_emu_set_silent(uint16_t fcode, bool silent);       // no reply to fcode
void dsp_emu_set_silent_all(bool silent);                   // no reply to anything
void dsp_emu_set_delay_ms(uint32_t ms);                     // every reply this much later
// Replies to fcode are held back (with their own index) until released; the number of
// replies released.
void dsp_emu_set_held(uint16_t fcode, bool held);
size_t dsp_emu_release_held();
void dsp_emu_set_version(const std::string& text);          // the version text from now on
DspDeviceState dsp_emu_device();
void dsp_emu_push_malformed(DspMalformed kind);

// The DSP's receive queue: what the emulator has taken off the firmware's sockets and
// not yet handled. It holds at most kDspEmuQueueMax datagrams and kDspEmuQueueBytesMax
// bytes (board_opt.h); a datagram that finds it full is dropped and counted, as a DSP's
// receive ring overflows while the DSP falls behind.
struct DspQueueStats {
  uint64_t received = 0;   // datagrams taken off the sockets
  uint64_t dropped = 0;    // of them, dropped for want of room
  size_t peak = 0;         // most datagrams queued at once
  size_t peak_bytes = 0;   // most bytes queued at once
};
DspQueueStats dsp_emu_queue_stats();                        // since start or dsp_emu_reset
void dsp_emu_set_stalled(bool stalled);                     // the DSP takes nothing off its queue

// Unsolicited packet to every firmware socket: an event (class 2, type 3 and index 0
// unless given) of the MSP channel, or raw bytes as the driver would hand them (address
// record, count word, buffers). False when no firmware socket is attached.
bool dsp_emu_send_event(uint16_t channel, uint16_t fcode, const std::vector<uint16_t>& params,
                        uint8_t cls = 2, uint8_t type = 3, uint8_t index = 0);
bool dsp_emu_send_raw(const void* data, size_t len);
// Several events of the MSP channel in one message, each (function code, parameters).
bool dsp_emu_send_events(uint16_t channel, const std::vector<std::pair<uint16_t, std::vector<uint16_t>>>& events,
                         uint8_t cls = 2, uint8_t type = 3, uint8_t index = 0);

// ---- Lower layer: how the emulator meets the firmware's sockets ----
// Serves one end of a socket pair on a thread of its own until dsp_emu_detach(fd).
void dsp_emu_attach(int fd);
void dsp_emu_detach(int fd);
// Listens at `path` (an emulator in a process of its own) and serves every sender;
// returns only when the socket cannot be made.
int dsp_emu_serve(const char* path);
// Handles one datagram from the firmware; replies go out through `reply`.
using DspReplyFn = void (*)(void* ctx, const uint8_t* data, size_t len);
void dsp_emu_handle(const uint8_t* data, size_t len, DspReplyFn reply, void* ctx);
// The device level: one supervisor command (its parameter words, as many as its length
// byte counts) applied to the state; *status and *data are what its reply carries.
void dsp_device_command(DspDeviceState& dev, const std::string& version, uint8_t type, uint16_t fcode,
                        const std::vector<uint16_t>& params, uint16_t* status, std::vector<uint16_t>* data);
// The bytes of parameter words `from` on, in the order they stand in the command.
std::vector<uint8_t> dsp_param_bytes(const std::vector<uint16_t>& params, size_t from);
// The connection level: channel creation (0x0010) and destruction (0x0011) as the
// device's commands (true when `fcode` is one of them), and one channel command of the
// given MSP channel applied to its channel; *status is what the reply carries.
bool dsp_channel_supervisor(DspDeviceState& dev, uint16_t fcode, const std::vector<uint16_t>& params,
                            uint16_t* status, std::vector<uint16_t>* data);
void dsp_channel_command(DspDeviceState& dev, uint16_t channel, uint8_t type, uint16_t fcode,
                         const std::vector<uint16_t>& params, uint16_t* status);
