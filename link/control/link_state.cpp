#include "link/control/link_state.h"

uint32_t g_local_ip = 0;
uint32_t g_router_ip = 0;
uint32_t g_netmask = 0;
uint8_t g_local_mac[6] = {};
uint8_t g_router_mac[6] = {};

char str_durp_ipaddr[kAddressText] = "10.10.10.2";  // kDefaultDurpAddress until the store says otherwise
uint32_t g_durk_ipaddr = 0;
char str_durp_macaddr[kAddressText] = "";
uint8_t g_durp_mac[6] = {};
uint32_t g_durp_netmask = 0;
uint32_t g_durp_subnet = 0;
uint32_t g_durp_submask = 0;
uint32_t g_extra_subnet = 0;
uint32_t g_extra_submask = 0;
uint8_t g_other_durp_mac[6] = {};
char g_reset_cnt[kResetCountText] = "";
uint32_t g_reg_peer = 0;

uint8_t g_bdirect = 1;
uint8_t g_bremote = 0;
uint8_t g_bdhcp = 0;

uint8_t g_bunicast = 1;
uint32_t retry_cnt = 0;
uint8_t g_bregistered = 0;
uint8_t g_bready = 0;
std::atomic<uint32_t> g_link_up{1};  // up until the first link event says otherwise
uint8_t g_reset_cause = 0;
int32_t g_reg_countdown = 0;
uint32_t g_slot_id[kLinkSlots] = {};
uint8_t g_link_seq = 0;
uint16_t g_ie72_value = 0;
uint32_t g_ie96_enabled = 0;
uint16_t g_keepalive_count = 0;
uint16_t g_poll_watch = 0;
uint8_t g_direct_mac_used = 0;
uint32_t g_mapped_ip = 0;
uint16_t g_mapped_port = 0;
uint8_t g_server_mapped = 0;

uint8_t g_rtp_tos = 16;
uint8_t g_rtp_dscp = 4;
uint8_t g_diffserv_on = 0;
uint16_t g_vlan_id = 0xFFFF;
uint8_t g_vlan_prio = 0;
uint32_t g_null_packet = 5;
uint8_t g_codec = 0;
uint8_t g_packet_interval = 20;
uint8_t g_g711_interval = 20;
uint8_t g_lbr_interval = 30;
uint16_t g_ie18_value = 0x1FFF;
uint8_t g_link_status = 0;
char (&g_date_text)[kStartTimeText] = g_start_time_text;
char g_default_key1[kDefaultKeyLength] = {};
char g_default_key2[kDefaultKeyLength] = {};

int32_t g_app_main_q = -1;
int32_t g_prot_tx_q = -1;
uint8_t g_link_rx_buf[1024] = {};
int32_t g_voice_sock = -1;
