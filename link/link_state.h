// The link control's state (`LinkState`): globals written on the main thread and read
// without locks by the other subsystems. Only the fields that the link messages and the
// protocol stack use stand here so far; the link start-up fills them from the
// configuration store.
#pragma once

#include <cstdint>

constexpr int kLinkSlots = 8;                            // slots = voice channels 0 to 7
constexpr const char* kDefaultDurpAddress = "10.10.10.2";  // the call server's default address
constexpr unsigned kAddressText = 20;

extern uint32_t g_local_ip;             // own IPv4 address, network order
extern uint8_t g_local_mac[6];          // own MAC
extern char str_durp_ipaddr[kAddressText];   // call-server address text
extern char str_durp_macaddr[kAddressText];  // call-server MAC, 12 hex digits, or empty
extern uint8_t g_durp_mac[6];           // MAC used for direct sending
extern uint8_t g_bdirect;               // direct sending (1 at start)
extern uint8_t g_bremote;               // remote mode
extern uint8_t g_bdhcp;                 // DHCP mode
extern uint32_t g_slot_id[kLinkSlots];  // each slot id's four bytes as received
extern uint8_t g_link_seq;              // sequence byte of sent messages
extern uint16_t g_ie72_value;           // element 72's two bytes as received, 0 none
extern uint32_t g_ie96_enabled;         // append element 96 to every sent message
extern uint8_t g_direct_mac_used;       // the call-server MAC went to the stack
extern int32_t g_app_main_q;            // "/msg/appmain" reader, -1 until opened
extern int32_t g_prot_tx_q;             // "/msg/prottx" writer, -1 until opened
extern uint8_t g_link_rx_buf[1024];     // the message taken from "/msg/appmain"
