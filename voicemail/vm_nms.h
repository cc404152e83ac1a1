// The call server's network statistics: requests of type 144 for eth0's packet
// counters or the DSP's voice-packet counters of chosen channels, answered at once and
// then every period by the link's timed service; type 145 asks which channels have a
// DSP connection; the DSP's alerts go out as type 146. Requests, reports and the
// service run on the main thread; the console reads the tables; alerts are queued on
// the DSP's receive thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/control/link_hooks.h"
#include "link/control/link_msg.h"

constexpr int kNmsAlerts = 10;
constexpr unsigned kNmsVoiceValues = 8;
constexpr size_t kNmsPacketBytes = 80;       // the packet report's element 6
constexpr size_t kNmsStatRecord = 200;       // a voice statistics record, in bytes
constexpr unsigned kNmsStatNames = 41;       // counters the record names, from word 4

// eth0's counters as "/proc/net/dev" keeps them, packets before bytes.
struct NmsPacketData {
  uint64_t rx_packets, rx_bytes;
  uint32_t rx_errors, rx_drops, rx_fifo, rx_frame, rx_compressed, rx_multicast;
  uint64_t tx_packets, tx_bytes;
  uint32_t tx_errors, tx_drops, tx_fifo, tx_collisions, tx_carrier, tx_compressed;
};

// ---- Link handlers and operations the link's timed service calls (main thread) ----
void nms_on_stat_request(const LinkRxMsg& msg);   // 144
void Cmd_Line_Control(const LinkRxMsg& msg);      // 145
void nms_flush_alerts();                          // type 146 for each queued alert
void nms_read_netdev_stats();                     // NmsPacketData from "/proc/net/dev"
void nms_send_packet_report(uint8_t slot);        // then report number + 1
void nms_send_voice_report(uint8_t slot);
void nms_update_voice_counters(uint8_t channel, uint8_t slot);  // one sample into the totals
void nms_clear_stat_slot(uint8_t slot);           // frees the entry and its data
NmsStatData nms_stat(uint8_t slot);               // a copy of entry 0..4
void nms_stat_timer_set(uint8_t slot, uint16_t timer);
void nms_install_link_ops(LinkVoiceMailOps& ops);  // the entries above into the link's table
// A channel's connection is torn down: a last sample for each request measuring it,
// its bit into the request's ended mask, its last sample cleared.
void nms_connection_ended(uint8_t channel);

// ---- Console (console thread) ----
void nms_dump_stat_tables();                      // "nmsst", with the "nms" trace on
void nms_print_voice_stats(uint8_t channel, int mode);  // "vstat"; mode 1 repeats each second

// ---- DSP receive thread ----
int nms_queue_alert(uint8_t code, uint8_t channel, uint16_t value);  // 1 queued, 0 table full

// ---- Requests ----
void startPacketStatGathering(uint16_t length, const uint8_t* elements);
void startVoiceStatGathering(uint16_t length, const uint8_t* elements);
void stopStatGathering(uint16_t length, const uint8_t* elements);
int nms_check_stat_ies(uint16_t length, const uint8_t* elements);  // 1 with elements 1, 3, 4, 5
int nms_alloc_stat_slot();                        // cleared free entry, or -1
void nms_send_channel_usage();                    // the answer to type 145

// ---- Helpers ----
// The sixteen counters behind the interface name of one "/proc/net/dev" line into
// `out`: true when the line names eth0 and holds them all.
bool nms_parse_proc_net_dev(const char* line, NmsPacketData* out);
// The name before ":" (blanks skipped, at most 127 characters) into `name`; returns the
// text behind the colon, or NULL without one.
const char* netdev_skip_ifname(const char* line, char name[128]);
// One voice statistics record of the channel's connection (words counted from the
// reply's command header) into `buffer`: its length in bytes, 0 without an answer.
int nms_query_dsp_voice_stats(uint8_t channel, uint32_t* buffer, size_t size);
void nms_put_be(uint8_t* out, const void* in, int n);  // 2, 4 or 8 bytes, else nothing
void nms_reset();                                 // every entry, sample and alert cleared
