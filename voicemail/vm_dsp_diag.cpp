// The console's look into the DSP: its Ethernet and voice statistics, the library's
// trace levels, and the UD and SPU trace switches that the next connection creation
// sends. Console thread.
#include <cstring>

#include "VAPI/utils/ut.h"
#include "link/control/link_state.h"
#include "platform/trace.h"
#include "voicemail/vm_connection.h"
#include "voicemail/vm_console.h"
#include "voicemail/vm_dsp_diag.h"
#include "voicemail/vm_dsp_sync.h"
#include "voicemail/vm_passthru.h"
#include "voicemail/vm_relay.h"

namespace {

// 50 words are 200 bytes. The highest index printed below is 41, so the buffers must not shrink
// below 42 words.
constexpr size_t kStatWords = 50;  // the console's statistics buffer
constexpr uint16_t kTraceUdpPort = 8000;
// Redirect row offsets: destination MAC behind the first word, then the source MAC;
// the IP row's header follows the Ethernet type.
constexpr size_t kDestMac = kRowParams + 2, kSourceMac = kDestMac + 6;
// The 16 covers the 2 bytes before the destination MAC and a 14-byte Ethernet header. In an IPv4
// header without options the source address is at 12, the destination at 16 and the UDP ports
// follow at 20, hence kRowParams + 28, + 32 and + 36.
constexpr size_t kIpSource = kRowParams + 16 + 12, kIpDest = kIpSource + 4, kUdpPorts = kIpDest + 4;

}  // namespace

int dir_from_code(int code) { return code == 16 ? 1 : code == 1 ? 0 : code == 17 ? 2 : 3; }

int dsp_query_eth_stats(int mode, uint32_t* out, size_t size) {
  // The mode is set before the query and is not put back afterwards.
  va_set_dsp_mode(mode);
  return dsp_sync_command(0, 5, 0, 0xFFFF, 0x0000, nullptr, 0, 0, out, size);
}

int dsp_query_voip_stats(uint16_t channel, uint32_t* out, size_t size) {
  return dsp_sync_command(0, 1, 14, channel, 0x0000, nullptr, 0, 0, out, size);
}

int vapi_statVoipCombinedVoice(int connection, int direction, uint32_t* out, size_t size) {
  RelayChannelCtx* ctx = va_relayGetChannelCtx(direction == 1 ? relay_dsp_channel_index(connection) : connection);
  // All ones marks a context that has no DSP channel. Both cases return before any command is sent
  // and leave `out` untouched.
  if (ctx == nullptr || ctx->msp_channel == 0xFFFFFFFFu) {
    TracePrintf("NOT VAPI_statVoipCombinedVoice\r\n");
    return -1;
  }
  int rc = dsp_query_voip_stats(static_cast<uint16_t>(ctx->msp_channel), out, size);
  TracePrintf("vapi_statVoipCombinedVoice\r\n");
  return rc;
}

int print_eth_stats(int mode) {
  // Zeroed first, so words the answer does not fill print as 0.
  uint32_t w[kStatWords] = {};
  if (dsp_query_eth_stats(mode, w, sizeof w) != 0) {
    TracePrintf("invalid statistics!\n\r");
    return 0;
  }
  TracePrintf("--- ethernet statistics ---\n\r");
  TracePrintf("%10u : Emitted Frames\n\r", w[1]);
  TracePrintf("%10u : Received Frames\n\r", w[2]);
  TracePrintf("%10u : Unknown Packet Type\n\r", w[3]);
  TracePrintf("%10u : Received Broadcast Packets\n\r", w[4]);
  TracePrintf("%10u : Unknown Broadcast\n\r", w[5]);
  TracePrintf("%10u : Emitted VLAN frames\n\r", w[6]);
  TracePrintf("%10u : Received VLAN frames\n\r", w[7]);
  TracePrintf("%10u : Received VLAN frames with E-RIF\n\r", w[8]);
  return 0;
}

int print_voice_stats(int connection, int code) {
  uint32_t w[kStatWords] = {};
  int direction = dir_from_code(code);
  int status = vapi_statVoipCombinedVoice(connection, direction, w, sizeof w);
  // Traced before the status is judged, so a failed query still shows its status, connection and
  // direction.
  TracePrintf("status [%d], cid[%d], eDir[%d]\r\n", status, connection, direction);
  if (status != 0) {
    TracePrintf("invalid statistics!\n\r");
    return 0;
  }
  // The indexes are positions in the DSP's answer and do not follow the printed order: word 10
  // comes after word 27.
  TracePrintf("%10u : Number of Tx Voice Packets\n\r", w[12]);
  TracePrintf("%10u : Number of Tx Comfort Noise Packets\n\r", w[14]);
  TracePrintf("%10u : Number of Rx Voice Packets\n\r", w[17]);
  TracePrintf("%10u : Number of Rx Comfort Noise Packets\n\r", w[19]);
  TracePrintf("%10u : Packets Out of Sequence\n\r", w[22]);
  TracePrintf("%10u : Bad Protocol Headers\n\r", w[23]);
  TracePrintf("%10u : Late Packets\n\r", w[24]);
  TracePrintf("%10u : Number of Lost Packets\n\r", w[27]);
  TracePrintf("%10u : Discarded Unexpected Packets\n\r", w[10]);
  TracePrintf("%10u : Jitter Buffer Overflow Discard(ms)\n\r", w[37]);
  TracePrintf("%10u : Discarded Packets Due to Rx Disabled\n\r", w[38]);
  TracePrintf("%10u : Discarded Duplicated Packets\n\r", w[39]);
  TracePrintf("%10u : Discarded Packets Due to Incorrect Primary Payload Length (for redundant packets)\n\r", w[40]);
  TracePrintf("%10u : Discarded Packets Due to Channel Inactive\n\r", w[41]);
  return 0;
}

// The module is ignored, and the level is cut to its low byte, so 256 becomes 0.
void set_vapi_log_level(int, int level) { UT_SetDebugLevel(0, static_cast<uint8_t>(level)); }

void set_ud_trace(int port, int on) {
  // Only 1 switches the trace on; any other value switches it off. A port outside 0 to 8 changes
  // nothing and prints nothing.
  bool enable = on == 1;
  if (port == 8) {
    for (auto& sw : g_ud_trace) sw = enable ? 1 : 0;
    TracePrintf(enable ? "enable ud trace for all port\r\n" : "disable ud trace for all port\r\n");
  } else if (port >= 0 && port < 8) {
    g_ud_trace[port] = enable ? 1 : 0;
    TracePrintf(enable ? "enable ud trace for port %d\r\n" : "disable ud trace for port %d\r\n", port);
  }
}

void set_spu_trace(int port, int bits) {
  if (port < 0 || port >= 8) return;
  uint8_t v = g_spu_trace[port].load();
  // Replaces the low four bits and keeps the high four: 0xA3 with bits 5 becomes 0xA5.
  g_spu_trace[port] = static_cast<uint8_t>((v & 0xF0) | (bits & 0x0F));
  TracePrintf(" %s - spu trace for port[%d]\r\n", bits != 0 ? "enable" : "disable", port);
}

void set_ud_trace_dest(uint32_t address, const uint8_t mac[6]) {
  // Read once, so the range check and the row chosen below use the same index even if the global
  // changes meanwhile.
  unsigned index = g_redirect_index.load();
  if (index >= 2) return;
  MacBytes own = g_local_mac.get();
  uint32_t own_ip = g_local_ip.load();
  // The row goes out with the next creation that has UD trace on, on the main thread.
  PassThruTemplate& row = g_redirect_tmpl[index];
  std::memcpy(row.payload + kDestMac, mac, 6);
  std::memcpy(row.payload + kSourceMac, own.data(), 6);
  // Only row 0 gets addresses and ports; for row 1 the two MACs are all that changes and `address`
  // is unused.
  if (index != 0) return;
  // Both addresses are copied byte for byte, so they must already be in network order.
  std::memcpy(row.payload + kIpSource, &own_ip, 4);
  std::memcpy(row.payload + kIpDest, &address, 4);
  // Source and destination port are the same, high byte first: 8000 is 0x1F40, stored as 1F 40 1F
  // 40.
  uint8_t ports[4] = {kTraceUdpPort >> 8, kTraceUdpPort & 0xFF, kTraceUdpPort >> 8, kTraceUdpPort & 0xFF};
  std::memcpy(row.payload + kUdpPorts, ports, 4);
}
