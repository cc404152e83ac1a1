// The link control's state (`LinkState`). It is written on the main thread (start-up,
// message handlers, the main loop) and read by every thread that sends link messages,
// by the stack's transmit thread and by the other subsystems. Therefore every scalar is
// atomic and every MAC and text is `Guarded` (platform/guarded.h): read it with
// `get()`, which copies it under its lock. Only the values marked "main thread" below
// are plain: nothing else touches them. Addresses marked "network order" hold the four
// bytes as on the wire; values "as received" hold an element's bytes as they stood
// (platform/byteorder.h's get_host16 and get_host32 read such bytes).
#pragma once

#include <atomic>
#include <cstdint>

#include "link/control/link_msg.h"
#include "link/control/link_opt.h"
#include "platform/byteorder.h"
#include "platform/globals.h"
#include "platform/guarded.h"
#include "platform/platform_opt.h"

constexpr unsigned kAddressText = 20;
constexpr unsigned kResetCountText = 5;  // "%02x%02x"
using AddressText = Text<kAddressText>;

// ---- Own interface ----
extern std::atomic<uint32_t> g_local_ip;   // own IPv4 address, network order
extern std::atomic<uint32_t> g_router_ip;  // default router, network order
extern std::atomic<uint32_t> g_netmask;    // own netmask, network order
extern Guarded<MacBytes> g_local_mac;      // own MAC
extern Guarded<MacBytes> g_router_mac;     // the router's MAC (timed service)

// ---- Call server ----
extern Guarded<AddressText> str_durp_ipaddr;   // call-server address text
extern std::atomic<uint32_t> g_durk_ipaddr;    // call-server address, network order
extern Guarded<AddressText> str_durp_macaddr;  // call-server MAC, 12 hex digits, or empty
extern Guarded<MacBytes> g_durp_mac;           // MAC used for direct sending
extern std::atomic<uint32_t> g_durp_netmask;   // call server's mask (element 38), network order
extern std::atomic<uint32_t> g_durp_subnet;    // network of element 5
extern std::atomic<uint32_t> g_durp_submask;   // mask of element 4
extern std::atomic<uint32_t> g_extra_subnet;   // network of element 99
extern std::atomic<uint32_t> g_extra_submask;  // mask of element 100
// Source (host order) of the registration acknowledgement the board accepted last:
// while registered, orders are taken from this address only.
extern std::atomic<uint32_t> g_reg_peer;

// ---- Modes ----
extern std::atomic<uint8_t> g_bdirect;    // direct sending ("SETDIRECTSENDING")
extern std::atomic<uint8_t> g_bremote;    // remote mode ("IPMODE" "REMOTE")
extern std::atomic<uint8_t> g_bdhcp;      // DHCP mode ("IF0DHCP")

// ---- Registration and keep-alive ----
extern std::atomic<uint8_t> g_bunicast;        // next registration request by unicast (1) or group (0)
extern std::atomic<uint32_t> retry_cnt;        // registration attempts in local direct mode
extern std::atomic<uint8_t> g_bregistered;     // registration acknowledged
// A registration request went out and no acknowledgement has been taken since: its first
// acknowledgement may come from any address (a group request is answered by whoever serves).
extern std::atomic<uint8_t> g_reg_request_open;
extern std::atomic<uint8_t> g_bready;          // link declared ready (type 33)
extern std::atomic<uint32_t> g_link_up;        // Ethernet link state (written by the DSP's event path)
extern std::atomic<uint8_t> g_reset_cause;     // reset cause of the next registration request
extern std::atomic<int32_t> g_reg_countdown;   // ticks to the next registration step
// Slot id of each voice channel 0 to 7 (the slots are the channels), its four bytes as received.
extern std::atomic<uint32_t> g_slot_id[kVoiceChannels];
extern std::atomic<uint8_t> g_link_seq;        // sequence byte of sent messages
extern std::atomic<uint16_t> g_ie72_value;     // element 72's two bytes as received, 0 none
extern std::atomic<uint32_t> g_ie96_enabled;   // append element 96 to every sent message
extern std::atomic<uint16_t> g_keepalive_count;  // ticks since the call server echoed the board's poll
extern std::atomic<uint16_t> g_poll_watch;     // ticks since the call server's poll, 0 none yet
extern std::atomic<uint8_t> g_direct_mac_used;  // the call-server MAC went to the stack
extern std::atomic<uint32_t> g_mapped_ip;      // NAT discovery: mapped address, host order
extern std::atomic<uint16_t> g_mapped_port;    // host order
extern std::atomic<uint8_t> g_server_mapped;

// ---- DiffServ, 802.1Q, voice defaults ----
extern std::atomic<uint8_t> g_rtp_tos;         // IP TOS byte of the link's sockets
extern std::atomic<uint8_t> g_rtp_dscp;        // DSCP for RTP (TOS >> 2)
extern std::atomic<uint8_t> g_diffserv_on;
extern std::atomic<uint16_t> g_vlan_id;        // 802.1Q id, 0xFFFF none
extern std::atomic<uint8_t> g_vlan_prio;
extern std::atomic<uint32_t> g_null_packet;    // null RTP packets per connection
extern std::atomic<uint8_t> g_codec;           // RTP payload type of the default codec
extern std::atomic<uint8_t> g_packet_interval;  // ms
extern std::atomic<uint8_t> g_g711_interval;   // ms
extern std::atomic<uint8_t> g_lbr_interval;    // ms, the low-bit-rate codec in use
extern std::atomic<uint16_t> g_ie18_value;     // element 18's two bytes as received, 0x1FFF none
extern std::atomic<uint8_t> g_link_status;     // Ethernet link status last reported
// The call server's first date: the platform's start-time text.
extern Guarded<StartTimeText>& g_date_text;

// ---- Queues and sockets ----
extern std::atomic<int32_t> g_app_main_q;      // "/msg/appmain" reader, -1 until opened
extern std::atomic<int32_t> g_prot_tx_q;       // "/msg/prottx" writer, -1 until opened
extern std::atomic<int32_t> g_voice_sock;      // multicast memberships of the voice connections

// ---- Main thread ----
extern uint8_t g_other_durp_mac[6];            // another call server refused once
extern char g_reset_cnt[kResetCountText];      // the call server's reset count (element 43)
extern char g_default_key1[kDefaultKeyLength]; // no terminator; read by the engine's connect handler
extern char g_default_key2[kDefaultKeyLength];
extern uint8_t g_link_rx_buf[kLinkMessageBuffer];  // the message taken from "/msg/appmain"

// Local direct mode: local mode with direct sending. Only in local direct fixed mode
// (DHCP off as well) may the call server change the board's own address.
inline bool link_local_direct() { return g_bremote == 0 && g_bdirect != 0; }
inline bool link_local_direct_fixed() { return link_local_direct() && g_bdhcp == 0; }
