// The link control's state (`LinkState`): globals written on the main thread and read
// without locks by the other subsystems (each a byte, half-word or word written in one
// store; the texts change only at start-up or in message handlers). Addresses marked
// "network order" hold the four bytes as on the wire.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/control/link_opt.h"
#include "platform/globals.h"

constexpr int kLinkSlots = 8;  // slots = voice channels 0 to 7
constexpr unsigned kAddressText = 20;
constexpr unsigned kResetCountText = 5;  // "%02x%02x"

// ---- Own interface ----
extern uint32_t g_local_ip;             // own IPv4 address, network order
extern uint32_t g_router_ip;            // default router, network order
extern uint32_t g_netmask;              // own netmask, network order
extern uint8_t g_local_mac[6];          // own MAC
extern uint8_t g_router_mac[6];         // the router's MAC (timed service)

// ---- Call server ----
extern char str_durp_ipaddr[kAddressText];   // call-server address text
extern uint32_t g_durk_ipaddr;               // call-server address, network order
extern char str_durp_macaddr[kAddressText];  // call-server MAC, 12 hex digits, or empty
extern uint8_t g_durp_mac[6];                // MAC used for direct sending
extern uint32_t g_durp_netmask;              // call server's mask (element 38), network order
extern uint32_t g_durp_subnet;               // network of element 5
extern uint32_t g_durp_submask;              // mask of element 4
extern uint32_t g_extra_subnet;              // network of element 99
extern uint32_t g_extra_submask;             // mask of element 100
extern uint8_t g_other_durp_mac[6];          // another call server refused once
extern char g_reset_cnt[kResetCountText];    // the call server's reset count (element 43)
// Source (host order) of the registration acknowledgement the board accepted last:
// while registered, orders are taken from this address only.
extern uint32_t g_reg_peer;

// ---- Modes ----
extern uint8_t g_bdirect;               // direct sending ("SETDIRECTSENDING")
extern uint8_t g_bremote;               // remote mode ("IPMODE" "REMOTE")
extern uint8_t g_bdhcp;                 // DHCP mode ("IF0DHCP")

// ---- Registration and keep-alive ----
extern uint8_t g_bunicast;              // next registration request by unicast (1) or group (0)
extern uint32_t retry_cnt;              // registration attempts in local direct mode
extern uint8_t g_bregistered;           // registration acknowledged
extern uint8_t g_bready;                // link declared ready (type 33)
extern std::atomic<uint32_t> g_link_up; // Ethernet link state (written by the DSP's event path)
extern uint8_t g_reset_cause;           // reset cause of the next registration request
extern int32_t g_reg_countdown;         // ticks to the next registration step
extern uint32_t g_slot_id[kLinkSlots];  // each slot id's four bytes as received
extern uint8_t g_link_seq;              // sequence byte of sent messages
extern uint16_t g_ie72_value;           // element 72's two bytes as received, 0 none
extern uint32_t g_ie96_enabled;         // append element 96 to every sent message
extern uint16_t g_keepalive_count;      // ticks since the call server echoed the board's poll
extern uint16_t g_poll_watch;           // ticks since the call server's poll, 0 none yet
extern uint8_t g_direct_mac_used;       // the call-server MAC went to the stack
extern uint32_t g_mapped_ip;            // NAT discovery: mapped address, host order
extern uint16_t g_mapped_port;          // host order
extern uint8_t g_server_mapped;

// ---- DiffServ, 802.1Q, voice defaults ----
extern uint8_t g_rtp_tos;               // IP TOS byte of the link's sockets
extern uint8_t g_rtp_dscp;              // DSCP for RTP (TOS >> 2)
extern uint8_t g_diffserv_on;
extern uint16_t g_vlan_id;              // 802.1Q id, 0xFFFF none
extern uint8_t g_vlan_prio;
extern uint32_t g_null_packet;          // null RTP packets per connection
extern uint8_t g_codec;                 // RTP payload type of the default codec
extern uint8_t g_packet_interval;       // ms
extern uint8_t g_g711_interval;         // ms
extern uint8_t g_lbr_interval;          // ms, the low-bit-rate codec in use
extern uint16_t g_ie18_value;           // element 18's two bytes as received, 0x1FFF none
extern uint8_t g_link_status;           // Ethernet link status last reported
extern char (&g_date_text)[kStartTimeText];  // the call server's first date: the start-time text
extern char g_default_key1[kDefaultKeyLength];  // no terminator
extern char g_default_key2[kDefaultKeyLength];

// ---- Queues and sockets ----
extern int32_t g_app_main_q;            // "/msg/appmain" reader, -1 until opened
extern int32_t g_prot_tx_q;             // "/msg/prottx" writer, -1 until opened
extern uint8_t g_link_rx_buf[1024];     // the message taken from "/msg/appmain"
extern int32_t g_voice_sock;            // multicast memberships of the voice connections

// Local direct mode: local mode with direct sending. Only in local direct fixed mode
// (DHCP off as well) may the call server change the board's own address.
inline bool link_local_direct() { return g_bremote == 0 && g_bdirect != 0; }
inline bool link_local_direct_fixed() { return link_local_direct() && g_bdhcp == 0; }
