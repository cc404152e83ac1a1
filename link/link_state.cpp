/*
 * Gives the link's plain globals their start values: local mode, direct sending, DHCP off and both
 * queues unopened.
 */
#include "link/link_state.h"

uint32_t g_local_ip = 0;
uint8_t g_local_mac[6] = {};
// Repeats the header constant as a literal, so change both together.
char str_durp_ipaddr[kAddressText] = "10.10.10.2";  // kDefaultDurpAddress until the store says otherwise
char str_durp_macaddr[kAddressText] = "";
uint8_t g_durp_mac[6] = {};
uint8_t g_bdirect = 1;
uint8_t g_bremote = 0;
uint8_t g_bdhcp = 0;
uint32_t g_slot_id[kLinkSlots] = {};
uint8_t g_link_seq = 0;
uint16_t g_ie72_value = 0;
uint32_t g_ie96_enabled = 0;
uint8_t g_direct_mac_used = 0;
int32_t g_app_main_q = -1;
int32_t g_prot_tx_q = -1;
uint8_t g_link_rx_buf[1024] = {};
