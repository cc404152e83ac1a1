// The emulated voice DSP behind the CSME socket, and its control interface for tests.
// It reads the socket's address record and buffers as the driver lays them out,
// registers devices, logs every command it is sent (in memory and in dev/dsp.log below
// the board root, key material masked there), and answers each command with a reply of
// the right class, type, function code and index: status 0, or the status a test set.
// Tests may also make it send events, stay silent, answer late or answer with
// malformed packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// The MAC of the emulated DSP (the board's device 0).
extern const uint8_t kDspEmuMac[6];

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
void dsp_emu_push_malformed(DspMalformed kind);

// Unsolicited packet to every firmware socket: an event (class 2, type 3 unless given)
// of the MSP channel, or raw bytes as the driver would hand them (address record,
// count word, buffers). False when no firmware socket is attached.
bool dsp_emu_send_event(uint16_t channel, uint16_t fcode, const std::vector<uint16_t>& params,
                        uint8_t cls = 2, uint8_t type = 3);
bool dsp_emu_send_raw(const void* data, size_t len);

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
