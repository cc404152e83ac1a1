/*
 * Serves the call server's statistics requests and sends it channel usage and alerts. A start
 * request takes an entry of g_stat and sends a first report at once; a stop request sends a last
 * report and clears the entry. The hooks installed at the end let the link code read the entries,
 * set their timers and send reports in between. Packet figures come from the eth0 line of
 * /proc/net/dev into the single g_packet, voice figures from DSP counters whose growth is added up
 * per entry. g_lock guards these tables and is not recursive, so DSP queries and sends run while
 * it is free.
 */
#include "voicemail/vm_nms.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "VAPI/dmgr/dmgr.h"
#include "VAPI/common/vapi/vapi_types.h"
#include "platform/boardfs.h"
#include "platform/globals.h"
#include "platform/systime.h"
#include "platform/trace.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_dsp_sync.h"
#include "link/control/link_state.h"
#include "voicemail/vm_stats_hooks.h"
#include <algorithm>

namespace {

constexpr uint8_t kIeMsid = 1, kIeStatInd = 2, kIeStatItem = 3, kIePeriod = 4, kIeTime = 5, kIeReport = 6;
constexpr uint8_t kIeTarget = 48, kIeChannels = 49;
constexpr uint8_t kIeCtrlItem = 1;
constexpr uint8_t kStatPacket = 1, kStatVoice = 2;
constexpr uint8_t kTypeStat = 144, kTypeLineCtrl = 145, kTypeAlert = 146;
constexpr uint16_t kTimerPerPeriod = 10;
constexpr uint32_t kAllChannels = 0xFFFFFFFFu;
constexpr size_t kNetdevLine = 512;
constexpr const char* kNetdevPath = "/proc/net/dev";

// Channel 0 is the top bit: channel 0 gives 0x80000000 and channel 3 gives 0x10000000. The channel
// must be below 32.
uint32_t channel_bit(unsigned ch) { return 0x80000000u >> ch; }

// The other fields are valid only while `used` is 1. The queuer sets it last and the flush clears
// it last, so neither side touches an entry the other is working on.
struct Alert {
  std::atomic<uint8_t> used{0};
  uint16_t code = 0;
  uint8_t channel = 0;
  uint16_t value = 0;
};

// The request table and its data: written on the main thread, read by the console.
std::mutex g_lock;
NmsStatData g_stat[kNmsStatSlots];
NmsPacketData g_packet;
// Running sums of an entry over all its sampled channels; these are the values a voice report
// carries.
uint32_t g_voice[kNmsStatSlots][kNmsVoiceValues];
// The DSP counters as last read, per entry and channel, so that the next sample adds only what is
// new. Zeros stand for a channel not sampled yet.
uint32_t g_voice_last[kNmsStatSlots][kVoiceChannels][kNmsVoiceValues];
Alert g_alerts[kNmsAlerts];
std::mutex g_alert_lock;  // queuers against each other; the flush reads `used` alone
// Set when a voice query went unanswered: the rest of that service run or request
// queries no further channel (each unanswered query holds the main loop 2000 ms).
bool g_query_failed = false;

bool trace_on() { return g_oTraceNms.load() != 0; }

const uint8_t* ie(uint16_t length, const uint8_t* elements, uint8_t id, uint8_t width) {
  return ie_value(elements, length, id, width);
}

// Writes id, length and value and moves the caller's pointer by len + 2. The value is copied as it
// stands, so numbers must be in wire order already, and the caller must have provided the room.
void put_ie(uint8_t*& p, uint8_t id, uint8_t len, const void* value) {
  *p++ = id;
  *p++ = len;
  std::memcpy(p, value, len);
  p += len;
}

// The report's common head: MSID, item, period and report number.
uint8_t* report_head(uint8_t* p, const NmsStatData& s, uint8_t item) {
  // The MSID goes back byte for byte as the request brought it, without a change of byte order.
  // The whole head takes 6 + 3 + 3 + 4 = 16 bytes.
  uint8_t msid[4];
  std::memcpy(msid, &s.msid, 4);
  put_ie(p, kIeMsid, 4, msid);
  put_ie(p, kIeStatItem, 1, &item);
  put_ie(p, kIePeriod, 1, &s.period);
  uint8_t n[2];
  nms_put_be(n, &s.reports_sent, 2);
  put_ie(p, kIeTime, 2, n);
  return p;
}

void send_to_call_server(uint8_t type, const uint8_t* payload, size_t length) {
  link_send_to_slot(0, type, static_cast<uint16_t>(length), payload);
}

// The entry from its elements: MSID, count and period.
void fill_common(NmsStatData& s, uint16_t length, const uint8_t* el) {
  // The elements are used without a null check, so nms_check_stat_ies must have passed first. The
  // caller holds g_lock.
  std::memcpy(&s.msid, ie(length, el, kIeMsid, 4), 4);
  const uint8_t* t = ie(length, el, kIeTime, 2);
  // The count arrives high byte first: 0x01 0x2C is 300.
  s.count = static_cast<uint16_t>(t[0] << 8 | t[1]);
  s.period = *ie(length, el, kIePeriod, 1);
  // A period of 3 gives a timer of 30; the largest, 255, gives 2550 and still fits 16 bits.
  s.timer = static_cast<uint16_t>(s.period * kTimerPerPeriod);
}

// Word k of a record that counts words from the command header.
uint32_t word(const uint32_t* rec, unsigned k) { return rec[k]; }

uint32_t discards(const uint32_t* rec) {
  uint32_t sum = 0;
  // Words 39 to 44 are the six "Discarded ..." counters at the end of kStatNames, whose entry i
  // names word 4 + i.
  for (unsigned k = 39; k <= 44; ++k) sum += word(rec, k);
  return sum;
}

// Takes g_lock through nms_update_voice_counters, so it must be called without it.
void sample_mask(uint8_t slot, uint32_t mask) {
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch)
    if (mask & channel_bit(ch)) nms_update_voice_counters(ch, slot);
}

// The index is still good after the lock is released because only the main thread, which also
// calls this, changes the table.
int find_msid(const uint8_t* msid) {
  std::lock_guard<std::mutex> lock(g_lock);
  for (int i = 0; i < kNmsStatSlots; ++i)
    if (g_stat[i].in_use && std::memcmp(&g_stat[i].msid, msid, 4) == 0) return i;
  return -1;
}

}  // namespace

// Reverses the bytes, so the number 0x0102 goes out as 01 02. With a width other than 2, 4 or 8
// nothing is written, and a caller that still moves its pointer on would leave a gap.
void nms_put_be(uint8_t* out, const void* in, int n) {
  if (n != 2 && n != 4 && n != 8) return;
  const auto* b = static_cast<const uint8_t*>(in);
  for (int i = 0; i < n; ++i) out[i] = b[n - 1 - i];  // the board is little-endian
}

void nms_reset() {
  std::lock_guard<std::mutex> lock(g_lock);
  std::memset(g_stat, 0, sizeof g_stat);
  std::memset(&g_packet, 0, sizeof g_packet);
  std::memset(g_voice, 0, sizeof g_voice);
  std::memset(g_voice_last, 0, sizeof g_voice_last);
  for (Alert& a : g_alerts) a.used = 0;
}

// Hands out a copy, so callers can query the DSP or print without holding g_lock. A slot out of
// range gives an empty entry, whose in_use is 0.
NmsStatData nms_stat(uint8_t slot) {
  std::lock_guard<std::mutex> lock(g_lock);
  return slot < kNmsStatSlots ? g_stat[slot] : NmsStatData{};
}

void nms_stat_timer_set(uint8_t slot, uint16_t timer) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (slot < kNmsStatSlots) g_stat[slot].timer = timer;
}

// The gate before any entry is filled: the start functions read these four elements without
// testing them again.
int nms_check_stat_ies(uint16_t length, const uint8_t* el) {
  const char* missing = nullptr;
  if (ie(length, el, kIeMsid, 4) == nullptr || ie(length, el, kIeStatItem, 1) == nullptr)
    missing = "NMS_IE_MSID is missing\r\n";
  else if (ie(length, el, kIePeriod, 1) == nullptr)
    missing = "NMS_IE_STAT_PERIOD is missing\r\n";
  else if (ie(length, el, kIeTime, 2) == nullptr)
    missing = "NMS_IE_STAT_TIME is missing\r\n";
  if (missing == nullptr) return 1;
  if (trace_on()) TracePrintf("%s", missing);
  return 0;
}

// Clears the first free entry but does not mark it. The caller must set in_use; until then the
// next call would return the same slot, and a request given up early needs no cleanup.
int nms_alloc_stat_slot() {
  std::lock_guard<std::mutex> lock(g_lock);
  for (int i = 0; i < kNmsStatSlots; ++i) {
    if (g_stat[i].in_use) continue;
    g_stat[i] = NmsStatData{};
    return i;
  }
  return -1;
}

void nms_clear_stat_slot(uint8_t slot) {
  if (slot >= kNmsStatSlots) return;
  std::lock_guard<std::mutex> lock(g_lock);
  // The type decides which data to wipe, so it must be read before the entry itself is cleared.
  // g_packet is common to all packet requests and is filled anew by the next
  // nms_read_netdev_stats.
  if (g_stat[slot].type == kStatPacket) std::memset(&g_packet, 0, sizeof g_packet);
  if (g_stat[slot].type == kStatVoice) {
    std::memset(g_voice[slot], 0, sizeof g_voice[slot]);
    std::memset(g_voice_last[slot], 0, sizeof g_voice_last[slot]);
  }
  g_stat[slot] = NmsStatData{};
}

// For "  eth0: 123" the name is "eth0" and the result points at " 123". Splitting at the colon
// also works when the first number follows it without a space. Names are cut at 127 characters; a
// line without a colon gives null.
const char* netdev_skip_ifname(const char* line, char name[128]) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  size_t n = 0;
  while (*p != '\0' && *p != ':') {
    if (n < 127) name[n++] = *p;
    ++p;
  }
  name[n] = '\0';
  return *p == ':' ? p + 1 : nullptr;
}

bool nms_parse_proc_net_dev(const char* line, NmsPacketData* out) {
  if (std::strstr(line, "eth0") == nullptr) return false;
  char name[128];
  const char* rest = netdev_skip_ifname(line, name);
  if (rest == nullptr) return false;
  unsigned long long rb, rp, tb, tp;
  unsigned re, rd, rf, rfr, rc, rm, te, td, tf, tcol, tcar, tc;
  // The kernel prints bytes before packets, while NmsPacketData starts with packets, hence the
  // swapped order when it is filled. All 16 numbers must convert, or the caller's data stays
  // untouched.
  int got = std::sscanf(rest, "%llu%llu%u%u%u%u%u%u%llu%llu%u%u%u%u%u%u", &rb, &rp, &re, &rd, &rf, &rfr, &rc, &rm,
                        &tb, &tp, &te, &td, &tf, &tcol, &tcar, &tc);
  if (got != 16) return false;
  *out = NmsPacketData{rp, rb, re, rd, rf, rfr, rc, rm, tp, tb, te, td, tf, tcol, tcar, tc};
  return true;
}

void nms_read_netdev_stats() {
  FILE* f = bfs_fopen(kNetdevPath, "r");
  if (f == nullptr) return;
  char line[kNetdevLine];
  NmsPacketData d{};
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strstr(line, "eth0") == nullptr) continue;
    found = nms_parse_proc_net_dev(line, &d);
    // Only the first line that mentions eth0 is tried, whether it parses or not.
    break;
  }
  std::fclose(f);
  // On any failure g_packet keeps the figures of the last good read, and reports repeat them.
  if (!found) return;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_packet = d;
  }
  if (trace_on()) {
    TracePrintf(" rx : %llu / %llu / %u\n", static_cast<unsigned long long>(d.rx_packets),
                static_cast<unsigned long long>(d.rx_bytes), d.rx_drops);
    TracePrintf(" tx : %llu / %llu / %u\n", static_cast<unsigned long long>(d.tx_packets),
                static_cast<unsigned long long>(d.tx_bytes), d.tx_drops);
  }
}

namespace {

// The record of the channel's connection; *rc the synchronous command's result (-1 no
// answer in 2000 ms), 1 without a connection.
int query_record(uint8_t channel, uint32_t* buffer, size_t size, int* rc) {
  *rc = 1;
  if (channel >= kVoiceChannels || size < 8) return 0;
  int32_t conn = g_chan_conn_id[channel].load();
  VcoreChannel* c = conn >= 0 ? DMGR_GetConnection(static_cast<uint32_t>(conn)) : nullptr;
  // With no connection *rc stays 1, which lets callers tell an idle channel from a DSP that did
  // not answer.
  if (c == nullptr) return 0;
  // The reply's parameters land behind the command header's two words.
  std::memset(buffer, 0, size);
  // Starts as zeros, so words the reply does not fill read as 0.
  uint32_t params[(kNmsStatRecord - 8) / 4] = {};
  size_t room = std::min(sizeof params, size - 8);
  *rc = dsp_sync_command(0, 1, 14, c->usMspChnl, 0x0000, nullptr, 0, 0, params, room);
  if (*rc != 0) return 0;
  std::memcpy(buffer + 2, params, room);
  // The length is that of the record asked for, at most kNmsStatRecord bytes, not a count of what
  // the DSP filled in.
  return static_cast<int>(8 + room);
}

}  // namespace

int nms_query_dsp_voice_stats(uint8_t channel, uint32_t* buffer, size_t size) {
  int rc;
  return query_record(channel, buffer, size, &rc);
}

// Adds the growth of one channel's DSP counters to the sums of one entry. The query can block for
// two seconds, so it runs before g_lock is taken, and the console is not held up by it.
void nms_update_voice_counters(uint8_t channel, uint8_t slot) {
  if (channel >= kVoiceChannels || g_chan_conn_id[channel].load() < 0) return;
  if (slot >= kNmsStatSlots) {
    if (trace_on()) TracePrintf("NMS Stats index(%d) over\r\n", slot);
    return;
  }
  if (g_query_failed) return;
  uint32_t rec[kNmsStatRecord / 4];
  int rc;
  if (query_record(channel, rec, sizeof rec, &rc) == 0) {
    // Only a missing answer stops further queries; when the DSP answers with an error, just this
    // channel is skipped.
    if (rc == -1) g_query_failed = true;
    return;
  }
  // In the terms of kStatNames: voice packets sent, voice packets received, comfort noise packets
  // of both directions, out of sequence, bad headers, late, lost, and the sum of the discards. The
  // order is that of the values in the report.
  uint32_t now[kNmsVoiceValues] = {word(rec, 14), word(rec, 19), word(rec, 16) + word(rec, 21), word(rec, 24),
                                   word(rec, 25), word(rec, 26), word(rec, 29), discards(rec)};
  std::lock_guard<std::mutex> lock(g_lock);
  uint32_t* last = g_voice_last[slot][channel];
  // Without an earlier sample the full counters are added, otherwise the difference: readings of
  // 100 and then 130 add 100 and 30. The unsigned subtraction stays right when a counter wraps, as
  // 0x10 - 0xFFFFFFF0 is 0x20.
  bool first = last[0] == 0 && last[1] == 0;
  for (unsigned k = 0; k < kNmsVoiceValues; ++k) {
    g_voice[slot][k] += first ? now[k] : now[k] - last[k];
    last[k] = now[k];
  }
}

void nms_send_packet_report(uint8_t slot) {
  if (slot >= kNmsStatSlots) return;
  uint8_t buf[128];
  uint8_t* p;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    p = report_head(buf, g_stat[slot], kStatPacket);
    *p++ = kIeReport;
    *p++ = kNmsPacketBytes;
    const NmsPacketData& d = g_packet;
    // Each field goes out in its own width, which must be 2, 4 or 8 bytes for nms_put_be. The
    // widths together must equal kNmsPacketBytes, the length byte written just before.
    auto be = [&](const auto& v) {
      nms_put_be(p, &v, sizeof v);
      p += sizeof v;
    };
    be(d.rx_packets), be(d.rx_bytes), be(d.rx_errors), be(d.rx_drops), be(d.rx_fifo), be(d.rx_frame);
    be(d.rx_compressed), be(d.rx_multicast), be(d.tx_packets), be(d.tx_bytes), be(d.tx_errors), be(d.tx_drops);
    be(d.tx_fifo), be(d.tx_collisions), be(d.tx_carrier), be(d.tx_compressed);
    // Counted after the head was built, so a report carries the number of reports sent before it.
    ++g_stat[slot].reports_sent;
  }
  send_to_call_server(kTypeStat, buf, static_cast<size_t>(p - buf));
}

// Sends the sums as they stand; the caller samples the channels first if the report is to be
// current.
void nms_send_voice_report(uint8_t slot) {
  if (slot >= kNmsStatSlots) return;
  uint8_t buf[64];
  uint8_t* p;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    p = report_head(buf, g_stat[slot], kStatVoice);
    *p++ = kIeReport;
    *p++ = 4 * kNmsVoiceValues;
    for (uint32_t v : g_voice[slot]) {
      nms_put_be(p, &v, 4);
      p += 4;
    }
    ++g_stat[slot].reports_sent;
  }
  send_to_call_server(kTypeStat, buf, static_cast<size_t>(p - buf));
}

void nms_send_channel_usage() {
  uint8_t buf[22] = {1, 1, 1, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF, 3, 1, 1, 4, 8};
  // The flags start at offset 14 of 22 bytes, so there is room for eight channels. A larger
  // kVoiceChannels needs a larger buffer and a new length byte in front of the flags.
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) buf[14 + ch] = g_chan_conn_id[ch].load() >= 0 ? 1 : 0;
  send_to_call_server(kTypeLineCtrl, buf, sizeof buf);
}

// The entry is filled and marked under the lock, then the lock is dropped, since reading the
// interface figures and building the report each take it again.
void startPacketStatGathering(uint16_t length, const uint8_t* el) {
  if (trace_on()) TracePrintf("start startPacketStatGathering!!!\n");
  if (!nms_check_stat_ies(length, el)) return;
  int slot = nms_alloc_stat_slot();
  if (slot < 0) {
    if (trace_on()) TracePrintf("MAXIMUM NMS Stats over\r\n");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_lock);
    NmsStatData& s = g_stat[slot];
    fill_common(s, length, el);
    s.in_use = 1;
    s.type = kStatPacket;
    s.channel_mask = kAllChannels;
  }
  nms_read_netdev_stats();
  nms_send_packet_report(static_cast<uint8_t>(slot));
}

void startVoiceStatGathering(uint16_t length, const uint8_t* el) {
  if (trace_on()) TracePrintf("start startVoiceStatGathering!!!\n");
  if (!nms_check_stat_ies(length, el)) return;
  int slot = nms_alloc_stat_slot();
  if (slot < 0) {
    if (trace_on()) TracePrintf("MAXIMUM NMS Stats over\r\n");
    return;
  }
  const uint8_t* target = ie(length, el, kIeTarget, 1);
  // Tested before the entry is marked in use, so a refused request leaves the slot free.
  if (target != nullptr && *target > 2) {
    if (trace_on()) TracePrintf("NMS_IE_STAT_TARGET(%x) is invalid\r\n", *target);
    return;
  }
  uint8_t list_len = 0;
  const uint8_t* list = ie_value(el, length, kIeChannels, 0, &list_len);
  uint32_t mask;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    NmsStatData& s = g_stat[slot];
    if (target != nullptr) {
      std::memcpy(&s.msid, ie(length, el, kIeMsid, 4), 4);
      s.in_use = 1;
      s.target = *target;
      if (trace_on()) TracePrintf("NMS_IE_STAT_TARGET is %d\r\n", s.target);
      if (s.target == 1) {
        s.channel_mask = kAllChannels;
      } else {
        // The list ends at its first number that is not a channel: 0, 3, 255, 1 selects channels 0
        // and 3 only, a mask of 0x90000000.
        for (uint8_t i = 0; list != nullptr && i < list_len && list[i] < kVoiceChannels; ++i) {
          s.channel_mask |= channel_bit(list[i]);
          if (trace_on()) TracePrintf("selectport(%d)  NmsStatData[index].Channel =%x\r\n", list[i], s.channel_mask);
        }
      }
    }
    const uint8_t* t = ie(length, el, kIeTime, 2);
    s.count = static_cast<uint16_t>(t[0] << 8 | t[1]);
    s.period = *ie(length, el, kIePeriod, 1);
    s.timer = static_cast<uint16_t>(s.period * kTimerPerPeriod);
    s.type = kStatVoice;
    // Copied out because sampling takes g_lock itself and would deadlock if it were called from
    // inside this block.
    mask = s.channel_mask;
  }
  sample_mask(static_cast<uint8_t>(slot), mask);
  nms_send_voice_report(static_cast<uint8_t>(slot));
}

// Takes a last sample and sends a last report before it clears the entry; after the clearing there
// would be no MSID or sums left to report. A stop for an unknown MSID is ignored without a reply.
void stopStatGathering(uint16_t length, const uint8_t* el) {
  if (trace_on()) TracePrintf("stop stopStatGathering!!!\n");
  const uint8_t* msid = ie(length, el, kIeMsid, 4);
  if (msid == nullptr) {
    if (trace_on()) TracePrintf("NMS_IE_MSID is missing\r\n");
    return;
  }
  int slot = find_msid(msid);
  if (slot < 0) return;
  NmsStatData s = nms_stat(static_cast<uint8_t>(slot));
  if (s.type == kStatPacket) {
    nms_read_netdev_stats();
    nms_send_packet_report(static_cast<uint8_t>(slot));
  } else if (s.type == kStatVoice) {
    sample_mask(static_cast<uint8_t>(slot), s.channel_mask);
    nms_send_voice_report(static_cast<uint8_t>(slot));
  }
  nms_clear_stat_slot(static_cast<uint8_t>(slot));
}

void nms_on_stat_request(const LinkRxMsg& m) {
  // Gives the DSP a fresh chance for each request, even if the last one went unanswered.
  g_query_failed = false;
  const uint8_t* ind = ie(m.length, m.payload, kIeStatInd, 1);
  if (ind == nullptr) {
    if (trace_on()) TracePrintf("NMS_IE_STAT_IND is missing\r\n");
    return;
  }
  // 1 starts a request; any other value stops the one with the given MSID.
  if (*ind != 1) {
    stopStatGathering(m.length, m.payload);
    return;
  }
  const uint8_t* item = ie(m.length, m.payload, kIeStatItem, 1);
  if (item == nullptr) return;
  if (*item == kStatPacket)
    startPacketStatGathering(m.length, m.payload);
  else if (*item == kStatVoice)
    startVoiceStatGathering(m.length, m.payload);
  else if (trace_on())
    TracePrintf("STAT_ITEM(%d) is invalid\r\n", *item);
}

void Cmd_Line_Control(const LinkRxMsg& m) {
  const uint8_t* item = ie(m.length, m.payload, kIeCtrlItem, 1);
  if (item == nullptr) {
    if (trace_on()) TracePrintf("Cmd_Line_Control :: ie(0x01 => NMS_IE_CTRL_ITEM) search fail\r\n");
    return;
  }
  if (*item == 1)
    nms_send_channel_usage();
  else if (trace_on())
    TracePrintf("Unassigned Ctrl Item (%d)\r\n", *item);
}

// Returns 0 when all entries are taken, and the new alert is then dropped. An alert takes the
// first free entry, so the flush sends in table order, which need not be the order of queuing.
int nms_queue_alert(uint8_t code, uint8_t channel, uint16_t value) {
  std::lock_guard<std::mutex> lock(g_alert_lock);
  for (Alert& a : g_alerts) {
    if (a.used.load(std::memory_order_acquire)) continue;
    a.code = code;
    a.channel = channel;
    a.value = value;
    // The release store makes code, channel and value visible to the flush before it sees the
    // entry as used.
    a.used.store(1, std::memory_order_release);
    return 1;
  }
  return 0;
}

void nms_flush_alerts() {
  // Since this opens the run for the DSP queries too, it has to come before the run's counter
  // updates.
  g_query_failed = false;  // a new service run
  for (Alert& a : g_alerts) {
    if (!a.used.load(std::memory_order_acquire)) continue;
    uint8_t code = static_cast<uint8_t>(a.code);
    uint8_t buf[10] = {1, 1, code, 2, 1, a.channel, 3, 2, 0, 0};
    nms_put_be(buf + 8, &a.value, 2);
    send_to_call_server(kTypeAlert, buf, sizeof buf);
    // Freed only after the alert was copied into buf and sent; from here on a queuer may overwrite
    // the entry.
    a.used.store(0, std::memory_order_release);
  }
}

// Must run while g_chan_conn_id still holds the connection. nms_update_voice_counters returns at
// once for a channel without one, and the call's last packets would be missing from the sums.
void nms_connection_ended(uint8_t channel) {
  if (channel >= kVoiceChannels) return;
  uint32_t bit = channel_bit(channel);
  for (uint8_t slot = 0; slot < kNmsStatSlots; ++slot) {
    NmsStatData s = nms_stat(slot);
    if (!s.in_use) continue;
    if (trace_on())
      TracePrintf("gw_vapi] ChannelMask[%d] = %x, NmsVoiceData[%d].Channel =%x\r\n", channel, bit, slot,
                  s.channel_mask);
    if (!(s.channel_mask & bit)) continue;
    nms_update_voice_counters(channel, slot);
    std::lock_guard<std::mutex> lock(g_lock);
    g_stat[slot].ended_mask |= bit;
    // The next connection on this channel then starts with a first sample, instead of being
    // measured against the counters of the one that ended.
    std::memset(g_voice_last[slot][channel], 0, sizeof g_voice_last[slot][channel]);
  }
}

namespace {
// Fits nms_queue_alert to the hook, which has no result, so whoever raises an alert through it
// does not learn that the table was full.
void queue_alert(uint8_t code, uint8_t channel, uint16_t value) { nms_queue_alert(code, channel, value); }
}  // namespace

void nms_install_link_ops(LinkVoiceMailOps& o) {
  // Static, so the table still exists after this function returns.
  static const VmStatsOps stats = {queue_alert};
  g_vm_stats_ops.install(&stats);
  o.nms_on_stat_request = nms_on_stat_request;
  o.Cmd_Line_Control = Cmd_Line_Control;
  o.nms_flush_alerts = nms_flush_alerts;
  o.nms_read_netdev_stats = nms_read_netdev_stats;
  o.nms_send_packet_report = nms_send_packet_report;
  o.nms_send_voice_report = nms_send_voice_report;
  o.nms_update_voice_counters = nms_update_voice_counters;
  o.nms_clear_stat_slot = nms_clear_stat_slot;
  o.nms_stat = nms_stat;
  o.nms_stat_timer_set = nms_stat_timer_set;
}

namespace {

// Labels in the order of the DSP record: entry i names word 4 + i, so entry 10, the voice packets
// sent, is word 14. A label added or moved here shifts the names of all that follow.
const char* const kStatNames[kNmsStatNames] = {
    "Call Timer(sec)", "Current Playout Delay [to PCM]", "Minimum Playout Delay [to PCM]",
    "Maximum Playout Delay [to PCM]", "Clock Offset", "PeakJitter(ms)", "Interpolative Concealment [to PCM]",
    "Silence Concealment [to PCM]", "Jitter Buffer Overflow Discard [from IP]", "End-point Detection Errors",
    "Number of Tx Voice Packets [to IP]", "Number of Tx Signaling Packets [to IP]",
    "Number of Tx Comfort Noise Packets [to IP]", "Total Transmit Duration [to IP]",
    "Voice Transmit Duration [to IP]", "Number of Rx Voice Packets [from IP]",
    "Number of Rx Signaling Packets [from IP]", "Number of Rx Comfort Noise Packets [from IP]",
    "Total Receive Duration [from IP]", "Voice Receive Duration [from IP]", "Packets Out of Sequence [from IP]",
    "Bad Protocol Headers [from IP]", "Late Packets [from IP]", "Reserved (Early Packets) always zero.",
    "Number of Rx Voice Octets", "Number of Lost Packets [from IP]", "Current Transmit Power [to PCM]",
    "Mean Transmit Power [to PCM]", "Current Receive Power [from PCM]", "Mean Receive Power [from PCM]",
    "Background Noise [from PCM]", "ERL Level [from PCM]", "ACOM Level [to PCM]",
    "Current Transmit Activity [to PCM]", "Current Receive Activity [from PCM]", "Discarded Unexpected Packets",
    "Discarded Packets Due to Rx Disabled", "Discarded Duplicated Packets",
    "Discarded Packets Due to Incorrect Primary Payload Length (for redundant packets)",
    "Discarded Packets Due to Channel Inactive", "Discarded Packets Due to Insufficient Memeory"};

constexpr const char* kDashes = "--------------------------------------------------------\r\n";

// Everything counted as dropped: interpolative concealment (word 10), jitter buffer overflow (12),
// late (26) and lost packets (29), and the six discard counters.
uint32_t drop_count(const uint32_t* rec) {
  return word(rec, 10) + word(rec, 12) + word(rec, 26) + word(rec, 29) + discards(rec);
}

}  // namespace

// Copies the tables under the lock and prints from the copies, so slow output does not hold up the
// main thread.
void nms_dump_stat_tables() {
  if (!trace_on()) return;
  NmsStatData s[kNmsStatSlots];
  NmsPacketData packet;
  uint32_t voice[kNmsStatSlots][kNmsVoiceValues];
  {
    std::lock_guard<std::mutex> lock(g_lock);
    std::memcpy(s, g_stat, sizeof s);
    packet = g_packet;
    std::memcpy(voice, g_voice, sizeof voice);
  }
  for (int i = 0; i < kNmsStatSlots; ++i) {
    if (!s[i].in_use) continue;
    TracePrintf("\r\n");
    TracePrintf("NmsStatData[%02d].MSID   = %x\r\n", i, s[i].msid);
    TracePrintf("              Target   = %x\r\n", s[i].target);
    TracePrintf("              Period   = %d\r\n", s[i].period);
    TracePrintf("              Count    = %d\r\n", s[i].count);
    TracePrintf("              Report   = %d\r\n", s[i].reports_sent);
    TracePrintf("              Timer    = %d\r\n", s[i].timer);
    TracePrintf("              channel  = %x\r\n", s[i].channel_mask);
    TracePrintf("              Type     = %d\r\n", s[i].type);
    TracePrintf("\r\n");
    if (s[i].type == kStatPacket) {
      TracePrintf("NmsPacketData[%02d].RxPkts = %llu\r\n", i, static_cast<unsigned long long>(packet.rx_packets));
      TracePrintf("                  TxPkts = %llu\r\n", static_cast<unsigned long long>(packet.tx_packets));
    } else if (s[i].type == kStatVoice) {
      TracePrintf("NmsVoiceData[%02d].RxPkts = %d\r\n", i, static_cast<int>(voice[i][1]));
      TracePrintf("                 TxPkts = %d\r\n", static_cast<int>(voice[i][0]));
    }
  }
  TracePrintf("\r\n\r\n");
}

// Mode 1 prints a row each second and keeps the caller here until a query fails, as when the
// connection ends; other modes query once. Both then list the last record by name.
void nms_print_voice_stats(uint8_t channel, int mode) {
  if (!trace_on()) return;
  TracePrintf("\r\n[STAT] Voice Packet Statistics for Channel %d\r\n", channel);
  uint32_t rec[kNmsStatRecord / 4] = {};
  int len = 0;
  if (mode == 1) {
    TracePrintf("%s", kDashes);
    TracePrintf("|  Tx Pkt  | Tx  Cpkt |  Rx Pkt  | Rx  Cpkt | Drop Pkt |\r\n");
    TracePrintf("%s", kDashes);
    for (unsigned lines = 1;; ++lines) {
      // Read into a separate buffer because a query zeroes its buffer before it asks the DSP. rec
      // thus keeps the last good record for the list below.
      uint32_t now[kNmsStatRecord / 4];
      int n = nms_query_dsp_voice_stats(channel, now, sizeof now);
      if (n == 0) break;
      len = n;
      std::memcpy(rec, now, sizeof rec);
      TracePrintf("| %08u | %08u | %08u | %08u | %08u |\r", word(rec, 14), word(rec, 15), word(rec, 19),
                  word(rec, 20), drop_count(rec));
      // Rows end in a bare carriage return and overwrite each other; every 60th is kept, about one
      // a minute.
      if (lines % 60 == 0) TracePrintf("\r\n");
      msleep(1000);
    }
    TracePrintf("\r\n%s", kDashes);
  } else {
    len = nms_query_dsp_voice_stats(channel, rec, sizeof rec);
  }
  unsigned words = static_cast<unsigned>(len) / 4;
  unsigned k = 0;
  // Stops at the end of the names or of the record, whichever comes first. With no record at all,
  // words is 0 and nothing is listed.
  for (; k < kNmsStatNames && 4 + k < words; ++k) TracePrintf("%02d. %-82s : %u\r\n", k + 1, kStatNames[k], rec[4 + k]);
  if (len > 0) TracePrintf("%02d. %-82s : %u\r\n", k + 1, "Total drop count", drop_count(rec));
}
