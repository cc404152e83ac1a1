// Prepared DSP commands: template rows holding one MSP command each, patched in place
// where a value changes and sent through the library's pass-through, blocking. The
// main table of 65 rows is indexed by a fixed row number; each channel has a short and
// a long speech-data row; three rows set where the DSP sends its trace. Senders go to
// the device's supervisor channel (device 0) or to a connection.
//
// A row is shared by every thread that sends it: patching it and sending it form one
// critical section. Hold `passthru_row_lock(row)` from the first patched field until
// the send returns; the senders take the same (recursive) lock themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/platform_opt.h"

constexpr size_t kPassThruPayload = 1500;
constexpr unsigned kPassThruRows = 65;
constexpr unsigned kRedirectRows = 3;
constexpr uint16_t kPassThruFlags = 3;
constexpr uint16_t kPassThruDevice = 0xFFFF;  // channel word of a device-level row
constexpr size_t kRowParams = 8;              // command offset of parameter 0

// One row: the first three words are those of the library's GtlMsg.
struct PassThruTemplate {
  uint16_t flags;        // 3
  uint16_t msg_length;   // as the GtlMsg carries it
  uint16_t channel;      // 0xFFFF device, 0 connection
  uint16_t reserved;
  uint32_t byte_length;  // of the command area
  uint8_t payload[kPassThruPayload];  // one MSP command, parameters little-endian
};

extern PassThruTemplate g_passthru_tmpl[kPassThruRows];
extern PassThruTemplate g_playframe_short_tmpl[kVoiceChannels];  // function 0x9403, per channel
extern PassThruTemplate g_playframe_long_tmpl[kVoiceChannels];   // function 0x9402, per channel
extern PassThruTemplate g_redirect_tmpl[kRedirectRows];          // device level; the console sets them
extern std::atomic<uint8_t> g_redirect_index;  // redirect row (0 or 1) a creation with UD trace sends; 1
extern std::atomic<int32_t> g_dsp_mode;        // mode (0 to 5) last sent by va_set_dsp_mode; -1

// The rows the engine names.
enum PassThruRow : unsigned {
  kRowVoiceOff = 7,
  kRowVoiceStart = 8,
  kRowVoiceStopSrtp = 9,
  kRowRecordCoder = 14,
  kRowSpeechAck = 15,
  kRowMcastMac = 21,
  kRowMcastGroup = 23,
  kRowDeviceInit = 31,
  kRowPortFilter = 33,
  kRowTimeslot = 38,
  kRowPlayData = 40,
  kRowSpeechOut = 41,
  kRowPlayShort = 42,
  kRowPlayLong = 43,
  kRowNetStats = 45,
  kRowCmd48 = 48,
  kRowCmd49 = 49,
  kRowDspMode = 50,
  kRowVersionInfo = 52,
};

// The lock of main-table row `row` (recursive): patch and send under it.
std::unique_lock<std::recursive_mutex> passthru_row_lock(unsigned row);
// Parameter word k of a row (command offset 8 + 2k), host order.
uint16_t tmpl_param(const PassThruTemplate& row, unsigned k);
void tmpl_set_param(PassThruTemplate& row, unsigned k, uint16_t value);
// The row's command length and both transport lengths at once.
void tmpl_set_lengths(PassThruTemplate& row, uint8_t command, uint16_t transport);

// ---- Senders: blocking, the result traced and otherwise dropped ----
void Set_PassThru_Cmd_Device(unsigned type);                   // row at device level
void Set_PassThru_Cmd(uint8_t channel, unsigned type);         // on the channel's connection
void Set_PassThru_Cmd_ConID(int32_t connection, unsigned type);  // on a given connection id
int Set_PassThru_PlayFrame(uint8_t channel, unsigned type);    // the channel's short row; type names it; the status
int Set_PassThru_PlayFrameLong(uint8_t channel, unsigned type);   // the channel's long row; the status
void Set_PassThru_TimeSlot_Mode(unsigned type);                // once per timeslot 0 to 31
int Set_PassThru_Redirect(unsigned index);                     // own MAC as source; the library's status

// ---- Device configuration (0, or -1 for a mode above 5) ----
int va_set_dsp_mode(int mode);                                 // nothing sent for the current mode
int va_passthru_cmd48(int mode, uint16_t value);
int va_passthru_cmd49(int mode, uint16_t first, uint16_t second);
int va_passthru_cmd33(int mode, uint16_t low_port, uint16_t high_port);          // port-range filter
int va_passthru_cmd33_pair(int mode, uint32_t address, uint16_t low_port, uint16_t high_port);  // host order
