// Voice connections: the call server's connect (link message type 66) and disconnect
// (67) orders on a voice channel. Each channel owns at most one DSP connection (its id
// is the channel number); the orders create and destroy it, program its IP, RTP and
// codec parameters, set up the packet relay for the stream (voicemail/vm_relay.h),
// install SRTP keys in the DSP or stream keys in the relay, join multicast groups,
// resolve the remote MAC and send null RTP packets to open the path in remote mode.
// Type 73 is accepted and changes nothing. No order is answered.
//
// Directions: 1 RX (the DSP receives, the board records), 2 TX (the board plays, the
// DSP sends), 3 both (disconnect only). Streams 1 and 2. Everything here runs on the
// main thread; the playback, record and DSP receive threads read the channel fields.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/control/link_msg.h"
#include "link/control/link_opt.h"
#include "platform/platform_opt.h"

extern std::atomic<uint8_t> g_connected_rxtx[kVoiceChannels][2];  // [0]: connected directions
extern std::atomic<uint8_t> g_ud_trace[kVoiceChannels];   // the console's UD trace switch
extern std::atomic<uint8_t> g_spu_trace[kVoiceChannels];  // the console's SPU trace bits
extern std::atomic<uint8_t> g_ud_active[kVoiceChannels];  // 1 while created with UD trace
// The DSP's SRTP master keys (settings, link_opt.h); loaded at the first use.
extern uint8_t g_srtp_key_table[kSrtpKeyEntries][kSrtpKeyBytes];

// ---- The link's handlers (main thread) ----
void vc_on_connect(uint8_t channel, const uint8_t* payload, uint16_t length);     // 66
void vc_on_disconnect(uint8_t channel, const uint8_t* payload, uint16_t length);  // 67
void vc_on_type73(uint8_t channel, const uint8_t* payload, uint16_t length);      // 73: nothing

// ---- Connections ----
int CreatePOTSEndPointPort(uint8_t channel, uint32_t device, uint8_t async, uint16_t type);  // channel or -1
void create_port_connection(uint8_t channel);
void destroy_port_connection(uint8_t channel);
int vc_enable_connection(uint8_t channel);     // the library's status
int vc_channel_reset(uint8_t channel);         // 1 when a connection was taken down
// At most 30 ms: the speech-data commands carry 240 bytes of a frame.
uint8_t vc_packet_interval(uint8_t interval, uint8_t payload_type, bool given);
void vc_resolve_remote_mac(uint8_t direction, uint32_t remote, uint8_t out[6]);  // remote in network order
void vc_send_null_packets(uint8_t channel);
void vc_passthru_conn_cmds(int selector, int32_t connection, uint8_t direction);
// Loads g_srtp_key_table from the settings (their defaults where unset).
void vc_load_srtp_keys();
