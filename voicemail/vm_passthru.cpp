/*
 * Keeps ready-made DSP commands in memory and sends them through VAPI_PassThru, to the device or
 * to one connection. The tables are built once while the program's static objects are initialised;
 * from then on a caller changes words of a row in place and sends it. Since the numbered rows are
 * shared, changing and sending one belongs under that row's lock from passthru_row_lock. The play
 * frames have a row per channel instead, and the redirect rows a table of their own. The va_
 * functions on top choose the DSP mode first, then fill and send their own row.
 */
#include "voicemail/vm_passthru.h"

#include <cstring>
#include <initializer_list>

#include "VAPI/common/vapi/vapi.h"
#include "VAPI/utils/ut.h"
#include "link/control/link_state.h"
#include "platform/byteorder.h"
#include "voicemail/vm_channel.h"

namespace {

constexpr uint8_t kInfo = 1;
constexpr uint8_t kError = 7;
constexpr uint32_t kDeviceId = 0;
constexpr uint8_t kLevelConnection = 0;
constexpr uint8_t kLevelDevice = 1;
constexpr unsigned kTimeslots = 32;
constexpr int kDspModes = 6;
const uint16_t kDspModeCode[kDspModes] = {1, 2, 5, 16, 17, 18};

// Level only decides the channel field that build() writes. Whether a command goes to the device
// or to a connection is settled by the function that sends it, so a kDev row belongs with
// Set_PassThru_Cmd_Device and a kConn row with Set_PassThru_Cmd or Set_PassThru_Cmd_ConID.
enum Level : uint8_t { kConn, kDev };

// A row's number is its position in kRows, and callers pass that number, so a row inserted in the
// middle would renumber those behind it. cmd_len goes into the command's own header, byte_len into
// the transport lengths; byte_len may be larger, and the extra bytes are sent as zeros.
struct RowSpec {
  Level level;
  uint8_t cls;
  uint8_t type;
  uint16_t fcode;
  uint8_t cmd_len;
  uint16_t byte_len;
  std::initializer_list<uint16_t> params;
};

// The rows as prepared; rows 25, 26, 44 and 54 get their byte fields below.
const RowSpec kRows[kPassThruRows] = {
    {kConn, 0xC2, 116, 0x0E01, 10, 10, {0x0001}},
    {kConn, 0xC2, 116, 0x0E01, 10, 10, {0x0000}},
    {kConn, 0xC2, 116, 0x0E00, 10, 10, {0x0001}},
    {kConn, 0xC2, 116, 0x0E00, 10, 10, {0x0000}},
    {kConn, 0xC2, 116, 0x00FB, 10, 10, {0x0001}},
    {kConn, 0xC2, 116, 0x00FB, 10, 10, {0x0000}},
    {kConn, 0x02, 0, 0x8000, 22, 24, {0x0001, 0x0080, 0x0000, 0x0000, 0x0000, 0x3412, 0x7856}},
    {kConn, 0x02, 0, 0x8000, 10, 12, {0x0000}},
    {kConn, 0x02, 0, 0x8001, 16, 16, {0x1433, 0x0000, 0x0004, 0x0404}},
    {kConn, 0x02, 0, 0x8001, 16, 16, {0x1439, 0x0000, 0x0004, 0x0404}},
    {kConn, 0x02, 0, 0x8001, 16, 16, {0x1433, 0x8000, 0x0004, 0x0404}},
    {kConn, 0x02, 0, 0x8092, 10, 12, {0x0000}},
    {kConn, 0x02, 0, 0x8092, 10, 12, {0x0101}},
    {kConn, 0x02, 0, 0x8000, 10, 12, {0x0010}},
    {kConn, 0x02, 0, 0x9400, 12, 16, {0x0401, 0x0402}},
    {kConn, 0x02, 5, 0x9402, 12, 12, {0x0000, 0x0000}},
    {kDev, 0x06, 0, 0x0011, 10, 12, {0x0000}},
    {kConn, 0x02, 0, 0x8002, 12, 12, {0x0030, 0x0000}},
    {kDev, 0x06, 0, 0x9310, 8, 8, {}},
    {kDev, 0x06, 0, 0x9312, 16, 16, {0x0000, 0x0000, 0x0002, 0x0000}},
    {kDev, 0x06, 0, 0x9312, 16, 16, {0x0000, 0x0000, 0x0003, 0x0000}},
    {kDev, 0x06, 0, 0x0111, 16, 16, {0x0000, 0x0001, 0x145E, 0x3213}},
    {kDev, 0x05, 0, 0x0000, 8, 10, {}},
    {kDev, 0x06, 0, 0x0111, 16, 16, {0x0000, 0x0001, 0x145E, 0x2913}},
    {kConn, 0x02, 0, 0x9002, 14, 16, {0x0000, 0xE000, 0x0100}},
    {kConn, 0x02, 0, 0x9010, 24, 26, {0x0001}},
    {kConn, 0x02, 0, 0x9000, 38, 40, {0x0000}},
    {kDev, 0x06, 1, 0x0702, 8, 10, {}},
    {kDev, 0x06, 1, 0x0703, 10, 10, {0x0009}},
    {kDev, 0x06, 1, 0x0706, 10, 10, {0x0009}},
    {kDev, 0x06, 0, 0x0701, 14, 16, {0x0005, 0x0001, 0x0000}},
    {kDev, 0x06, 0, 0x0701, 14, 16, {0x0001, 0x0000, 0x0000}},
    {kDev, 0x06, 0, 0x0701, 14, 16, {0x0010, 0x0000, 0x0000}},
    {kDev, 0x06, 0, 0x0706, 34, 36,
     {0x0901, 0x0001, 0x0002, 0x0000, 0xFFFF, 0x0000, 0x1770, 0x0000, 0x9C40, 0x0001, 0x0005, 0x0001, 0x0000}},
    {kConn, 0x02, 0, 0x8006, 10, 12, {0x9007}},
    {kConn, 0x02, 0, 0x8006, 10, 12, {0x0000}},
    {kConn, 0x02, 0, 0x8002, 10, 12, {0x0030}},
    {kConn, 0x02, 0, 0x8002, 10, 12, {0x0033}},
    {kDev, 0x06, 0, 0x0424, 12, 12, {0x01FF, 0x0001}},
    {kDev, 0x06, 0, 0x0425, 12, 12, {0x0000, 0x0000}},
    {kConn, 0x02, 0, 0x9400, 14, 16, {0x0402, 0x0420, 0x0014}},
    {kConn, 0x02, 0, 0x9404, 12, 12, {0x0001, 0x0000}},
    {kConn, 0x02, 0, 0x9403, 8, 8, {}},
    {kConn, 0x02, 0, 0x9402, 8, 8, {}},
    {kConn, 0x02, 0, 0x8200, 76, 76, {0xA392, 0x0000, 0x0000, 0x0070, 0x14A0}},
    {kDev, 0x06, 0, 0x9332, 28, 28,
     {0x01FF, 0x011F, 0x0004, 0x001C, 0x0014, 0x001C, 0x0008, 0x001C, 0x0018, 0x001C}},
    {kDev, 0x06, 0, 0x9331, 14, 16, {0x0000, 0x0001, 0x0001}},
    {kDev, 0x06, 0, 0x9330, 16, 16, {0x0000, 0x0001, 0x001F, 0x0000}},
    {kDev, 0x06, 0, 0x0702, 14, 16, {0x0000, 0x0000, 0x0000}},
    {kDev, 0x06, 0, 0x0703, 16, 16, {0x0009, 0x0000, 0x0000, 0x0000}},
    {kDev, 0x06, 0, 0x0701, 14, 16, {0x0001, 0x0000, 0x0000}},
    {kDev, 0x06, 0, 0x0706, 10, 10, {0x0009}},
    {kDev, 0x06, 1, 0x0025, 8, 10, {}},
    {kConn, 0x02, 0, 0x8200, 18, 20, {0x8812, 0x0000, 0x0070, 0x0070, 0x28A0}},
    {kConn, 0x02, 0, 0x8201, 84, 86, {0x0800}},
    {kConn, 0xC2, 116, 0x0803, 10, 12, {0x0001}},
    {kConn, 0xC2, 116, 0x0803, 10, 12, {0x0000}},
    {kConn, 0xC2, 116, 0x0802, 10, 12, {0x0001}},
    {kConn, 0xC2, 116, 0x0802, 10, 12, {0x0000}},
    {kConn, 0xC2, 116, 0x1010, 10, 12, {0x0001}},
    {kConn, 0xC2, 116, 0x1011, 10, 12, {0x0001}},
    {kConn, 0xC2, 116, 0x1012, 10, 12, {0x0001}},
    {kConn, 0xC2, 116, 0x00FB, 10, 12, {0x0001}},
    {kConn, 0xC2, 116, 0x00FB, 10, 12, {0x0000}},
    {kConn, 0x02, 0, 0x8002, 12, 12, {0x0001, 0x0000}},
};

// Rows 0 to 5 carry a message length of 12 over their 10 bytes.
constexpr unsigned kShortRowsEnd = 6;
constexpr uint16_t kShortRowMsgLength = 12;

// Row 0 gives the payload bytes 0A 00 74 C2 01 0E 00 00 and then the word 01 00: length 10, type
// 116, class 0xC2, function code 0x0E01 in little-endian order. The memset matters, because a row
// may be longer than its parameters: row 44 lists 5 words in a command of 76 bytes and the rest
// must go out as zeros.
void build(PassThruTemplate& row, Level level, uint8_t cls, uint8_t type, uint16_t fcode, uint8_t cmd_len,
           uint16_t byte_len, std::initializer_list<uint16_t> params) {
  std::memset(&row, 0, sizeof row);
  row.flags = kPassThruFlags;
  row.msg_length = byte_len;
  row.channel = level == kDev ? kPassThruDevice : 0;
  row.byte_length = byte_len;
  row.payload[0] = cmd_len;
  row.payload[2] = type;
  row.payload[3] = cls;
  put_le16(row.payload + 4, fcode);
  unsigned k = 0;
  for (uint16_t p : params) tmpl_set_param(row, k++, p);
}

// Copies bytes as they stand, without the little-endian swap of tmpl_set_param, which would turn
// big-endian network fields around. The position counts from the start of the payload, command
// header included, and is not checked against the row's size.
void put_bytes(PassThruTemplate& row, size_t at, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) row.payload[at++] = b;
}

// Fields of the rows that are not words: Ethernet and IP headers (byte order as on the
// wire) and the placeholders of the trace destination.
void build_byte_fields() {
  // Row 25: word 1, then a multicast destination, a source and IPv4's Ethernet type.
  put_bytes(g_passthru_tmpl[25], 10, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01});
  // The destination took bytes 10 to 15. The source address at 16 to 21 stays zero in the
  // template.
  put_bytes(g_passthru_tmpl[25], 22, {0x08, 0x00});
  // Row 26: a word 0, then an IPv4 header (UDP, TTL 128) and a UDP header 33000 -> 33000.
  put_bytes(g_passthru_tmpl[26], 10, {0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x80, 0x11});
  // The IPv4 header starts at byte 10 and is 20 bytes long, so the UDP ports begin at byte 30.
  // Total length, checksum and both IP addresses are left zero here.
  put_bytes(g_passthru_tmpl[26], 30, {0x80, 0xE8, 0x80, 0xE8});
}

void build_redirect_rows() {
  PassThruTemplate& ip = g_redirect_tmpl[0];
  build(ip, kDev, 0xC2, 120, 0x0004, 52, 52, {0x0004});
  put_bytes(ip, 10, {0x02, 0x00, 0x00, 0x00, 0x00, 0xFE});  // destination MAC, a placeholder
  put_bytes(ip, 22, {0x08, 0x00});
  put_bytes(ip, 24, {0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x80, 0x11});
  // The Ethernet header ends at byte 24 and the IPv4 header takes 20 more, which puts the UDP
  // header at 44 and the end of the command at 52, the length given to build().
  put_bytes(ip, 44, {0x80, 0xE8, 0x1F, 0x42});  // UDP ports 33000 and 8002, big-endian
  PassThruTemplate& csme = g_redirect_tmpl[1];
  build(csme, kDev, 0xC2, 120, 0x0001, 24, 24, {0x0004});
  put_bytes(csme, 10, {0x02, 0x00, 0x00, 0x00, 0x00, 0xFE});
  put_bytes(csme, 22, {0x88, 0x9B});
  build(g_redirect_tmpl[2], kDev, 0xC2, 116, 0x00FB, 10, 12, {0x0001});
}

bool build_tables() {
  for (unsigned r = 0; r < kPassThruRows; ++r) {
    const RowSpec& s = kRows[r];
    build(g_passthru_tmpl[r], s.level, s.cls, s.type, s.fcode, s.cmd_len, s.byte_len, s.params);
    if (r < kShortRowsEnd) g_passthru_tmpl[r].msg_length = kShortRowMsgLength;
  }
  // Must follow the loop, because build() clears the whole row and would wipe these bytes.
  build_byte_fields();
  for (unsigned ch = 0; ch < kVoiceChannels; ++ch) {
    // Both play frames start as a bare 8-byte command header and differ only in the function code.
    // Data put behind the header is not sent until the lengths are raised as well, see
    // tmpl_set_lengths.
    build(g_playframe_short_tmpl[ch], kConn, 0x02, 0, 0x9403, 8, 8, {});
    build(g_playframe_long_tmpl[ch], kConn, 0x02, 0, 0x9402, 8, 8, {});
  }
  build_redirect_rows();
  return true;
}

// The mutexes are recursive because a caller holds a row's lock while it edits the row and then
// calls a Set_PassThru function, which locks the same row again. A plain mutex would deadlock
// there.
std::recursive_mutex g_row_locks[kPassThruRows];

// VAPI_ERR_PENDING means that the request was taken and its result comes later, so it counts as
// success.
bool ok(VapiStatus rc) { return rc == 0 || rc == VAPI_ERR_PENDING; }

VapiStatus send_row(uint32_t id, uint8_t level, PassThruTemplate& row) {
  // The message refers to the row's own payload rather than to a copy, so the row must not be
  // changed by another thread during the call.
  GtlMsg m{row.flags, row.msg_length, row.channel, 0, row.byte_length, row.payload};
  return VAPI_PassThru(id, level, &m, nullptr, nullptr, nullptr);
}

VapiStatus send_device(PassThruTemplate& row) { return send_row(kDeviceId, kLevelDevice, row); }

// Returns VAPI's status unchanged. VAPI_ERR_PENDING therefore reaches the caller as a nonzero
// value although it is traced as a success.
int send_conn_traced(int32_t connection, PassThruTemplate& row, const char* name) {
  VapiStatus rc = send_row(static_cast<uint32_t>(connection), kLevelConnection, row);
  if (ok(rc))
    UT_TRACE(kVapiModUsr, kInfo, "%s : SUCCESS !!!!!!\n", name);
  else
    UT_TRACE(kVapiModUsr, kInfo, "%s : FAIL = %d !!!!!!\n", name, rc);
  return rc;
}

}  // namespace

PassThruTemplate g_passthru_tmpl[kPassThruRows];
PassThruTemplate g_playframe_short_tmpl[kVoiceChannels];
PassThruTemplate g_playframe_long_tmpl[kVoiceChannels];
PassThruTemplate g_redirect_tmpl[kRedirectRows];
std::atomic<uint8_t> g_redirect_index{1};
// -1 stands for no mode sent yet; as it matches no valid mode, the first valid request reaches the
// DSP.
std::atomic<int32_t> g_dsp_mode{-1};
// Objects of one source file are initialised in the order of their definition, so this line has to
// stay below kRows and the tables that build_tables() fills.
static const bool g_tables_built = build_tables();

uint16_t tmpl_param(const PassThruTemplate& row, unsigned k) { return get_le16(row.payload + kRowParams + 2 * k); }
// k counts words from 0 behind the command header and is not checked, so the caller must keep it
// within the payload. The command length is not adjusted either.
void tmpl_set_param(PassThruTemplate& row, unsigned k, uint16_t value) {
  put_le16(row.payload + kRowParams + 2 * k, value);
}
// The command length is a single byte, so it ends at 255, while the transport length has 16 bits.
// Both transport fields get the same value, which also replaces the differing pair that rows 0 to
// 5 start with.
void tmpl_set_lengths(PassThruTemplate& row, uint8_t command, uint16_t transport) {
  row.payload[0] = command;
  row.msg_length = transport;
  row.byte_length = transport;
}

// The caller must keep the returned lock in a variable until the row has been sent; a discarded
// result unlocks at once. The modulo keeps the index inside the array, so a number past the end
// shares the lock of another row.
std::unique_lock<std::recursive_mutex> passthru_row_lock(unsigned row) {
  (void)g_tables_built;
  return std::unique_lock<std::recursive_mutex>(g_row_locks[row % kPassThruRows]);
}

void Set_PassThru_Cmd_Device(unsigned type) {
  if (type >= kPassThruRows) return;
  UT_TRACE(kVapiModUsr, kInfo, "Set_PassThru_Cmd_Device : type:%d **************\n", type);
  auto lock = passthru_row_lock(type);
  if (ok(send_device(g_passthru_tmpl[type])))
    UT_TRACE(kVapiModUsr, kInfo, "Set_PassThru_Cmd_Device SUCCESS: type:%d **************\n", type);
  else
    UT_TRACE(kVapiModUsr, kError, "Set_PassThru_Cmd_Device Failed: type:%d **************\n", type);
}

void Set_PassThru_Cmd(uint8_t channel, unsigned type) {
  if (type >= kPassThruRows || channel >= kVoiceChannels) return;
  UT_TRACE(kVapiModUsr, kInfo, "Set_PassThru_Cmd : channel:%d, type:%d **************\n", channel, type);
  auto lock = passthru_row_lock(type);
  send_conn_traced(g_chan_conn_id[channel].load(), g_passthru_tmpl[type], "Set_PassThru_Cmd");
}

void Set_PassThru_Cmd_ConID(int32_t connection, unsigned type) {
  if (type >= kPassThruRows) return;
  UT_TRACE(kVapiModUsr, kInfo, "Set_PassThru_Cmd_ConID : connection:%d, type:%d **************\n", connection, type);
  auto lock = passthru_row_lock(type);
  send_conn_traced(connection, g_passthru_tmpl[type], "Set_PassThru_Cmd_ConID");
}

// type appears only in the trace; the row is chosen by the channel alone. The result is -1 for a
// bad channel, otherwise VAPI's status.
int Set_PassThru_PlayFrame(uint8_t channel, unsigned type) {
  if (channel >= kVoiceChannels) return -1;
  UT_TRACE(kVapiModUsr, kInfo, "Set_PassThru_Cmd : channel:%d, type:%d **************\n", channel, type);
  return send_conn_traced(g_chan_conn_id[channel].load(), g_playframe_short_tmpl[channel], "Set_PassThru_Cmd");
}

int Set_PassThru_PlayFrameLong(uint8_t channel, unsigned type) {
  if (channel >= kVoiceChannels) return -1;
  UT_TRACE(kVapiModUsr, kInfo, "Set_PassThru_Cmd : channel:%d, type:%d **************\n", channel, type);
  return send_conn_traced(g_chan_conn_id[channel].load(), g_playframe_long_tmpl[channel], "Set_PassThru_Cmd");
}

// Sends the row 32 times with word 0 running from 0 to 31, and goes on after a failed slot. The
// other words go out as they stand, so they have to be set beforehand. Afterwards word 0 keeps the
// value 31. The lock spans the whole loop so that no other sender of this row meets a
// half-finished run.
void Set_PassThru_TimeSlot_Mode(unsigned type) {
  if (type >= kPassThruRows) return;
  UT_TRACE(kVapiModUsr, kInfo, "Set_PassThru_TimeSlot_Mode : type:%d **************\n", type);
  auto lock = passthru_row_lock(type);
  for (unsigned slot = 0; slot < kTimeslots; ++slot) {
    tmpl_set_param(g_passthru_tmpl[type], 0, static_cast<uint16_t>(slot));
    if (ok(send_device(g_passthru_tmpl[type])))
      UT_TRACE(kVapiModUsr, kInfo, "Set_PassThru_TSMode SUCCESS\n");
    else
      UT_TRACE(kVapiModUsr, kError, "Set_PassThru_TSMode Failed\n");
  }
}

int Set_PassThru_Redirect(unsigned index) {
  if (index >= kRedirectRows) return -1;
  UT_TRACE(kVapiModUsr, kInfo, "Set_PassThru_Redirect : type:%d **************\r\n", index);
  PassThruTemplate& row = g_redirect_tmpl[index];
  constexpr size_t kSourceMac = kRowParams + 2 + 6;  // behind the word and the destination
  // Only the first two redirect rows hold an Ethernet header. The third is a 10-byte command,
  // where these bytes would land behind its end. The address is fetched at each send, so a changed
  // local MAC is used from the next call on.
  if (index < 2) {
    MacBytes own = g_local_mac.get();
    std::memcpy(row.payload + kSourceMac, own.data(), 6);
  }
  return send_device(row);
}

// Sends the mode only when it differs from the last one set. Mode 2 has code 5 and sends the words
// 5, 1, 0; mode 3 has code 16 and sends 16, 0, 0. A result of 0 means that the mode was already
// set or its command was issued; the DSP's own answer shows only in the trace.
int va_set_dsp_mode(int mode) {
  auto lock = passthru_row_lock(kRowDspMode);
  if (mode == g_dsp_mode) return 0;
  if (mode < 0 || mode >= kDspModes) return -1;
  g_dsp_mode = mode;
  uint16_t code = kDspModeCode[mode];
  PassThruTemplate& row = g_passthru_tmpl[kRowDspMode];
  tmpl_set_param(row, 0, code);
  tmpl_set_param(row, 1, code == 5 ? 1 : 0);
  tmpl_set_param(row, 2, 0);
  Set_PassThru_Cmd_Device(kRowDspMode);
  return 0;
}

namespace {

void set_words(PassThruTemplate& row, std::initializer_list<uint16_t> words) {
  unsigned k = 0;
  for (uint16_t w : words) tmpl_set_param(row, k++, w);
}

// Writes all thirteen words, not just the two ports, because va_passthru_cmd33_pair puts a
// different command into the same row. The caller must hold the row's lock, since the words are
// written before Set_PassThru_Cmd_Device takes it.
void send_port_filter(uint16_t low_port, uint16_t high_port) {
  set_words(g_passthru_tmpl[kRowPortFilter], {0x0901, 1, 2, 0, 0xFFFF, 0, low_port, 0, high_port, 1, 5, 1, 0});
  Set_PassThru_Cmd_Device(kRowPortFilter);
}

}  // namespace

int va_passthru_cmd48(int mode, uint16_t value) {
  // The mode's row lock is released again before the next one is taken, so these functions never
  // hold the locks of two rows themselves. A mode out of range leaves the current one in place,
  // and the command is still sent.
  va_set_dsp_mode(mode);
  auto lock = passthru_row_lock(kRowCmd48);
  set_words(g_passthru_tmpl[kRowCmd48], {value, static_cast<uint16_t>(value == 5 ? 1 : 0), 0});
  Set_PassThru_Cmd_Device(kRowCmd48);
  return 0;
}

int va_passthru_cmd49(int mode, uint16_t first, uint16_t second) {
  va_set_dsp_mode(mode);
  auto lock = passthru_row_lock(kRowCmd49);
  set_words(g_passthru_tmpl[kRowCmd49], {first, second, static_cast<uint16_t>(second == 5 ? 1 : 0), 0});
  Set_PassThru_Cmd_Device(kRowCmd49);
  return 0;
}

int va_passthru_cmd33(int mode, uint16_t low_port, uint16_t high_port) {
  va_set_dsp_mode(mode);
  auto lock = passthru_row_lock(kRowPortFilter);
  send_port_filter(low_port, high_port);
  return 0;
}

// Sends two commands from one row: first the one with the address, then the port range. The lock
// is held across both, so no other sender can change the row or slip in between. Afterwards the
// row holds the port command.
int va_passthru_cmd33_pair(int mode, uint32_t address, uint16_t low_port, uint16_t high_port) {
  va_set_dsp_mode(mode);
  auto lock = passthru_row_lock(kRowPortFilter);
  // The address is split by value, upper half first: 0xE0000001 gives the words 0xE000 and 0x0001,
  // and the pair is entered twice.
  uint16_t high = static_cast<uint16_t>(address >> 16), low = static_cast<uint16_t>(address);
  set_words(g_passthru_tmpl[kRowPortFilter], {0x0301, 1, 16, 0xFFFF, 0xFFFF, high, low, high, low, 2, 0x0900, 0, 0});
  Set_PassThru_Cmd_Device(kRowPortFilter);
  send_port_filter(low_port, high_port);
  return 0;
}
