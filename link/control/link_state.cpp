/*
 * Gives the link control's shared state its storage and start values, which hold until start-up
 * code or a message handler writes them. Each atomic or guarded object is consistent only by
 * itself: a reader that needs two, such as an address and its mask, may see one already changed
 * and the other not yet.
 */
#include "link/control/link_state.h"

std::atomic<uint32_t> g_local_ip{0};
std::atomic<uint32_t> g_router_ip{0};
std::atomic<uint32_t> g_netmask{0};
Guarded<MacBytes> g_local_mac;
Guarded<MacBytes> g_router_mac;

// The default call server until the store says otherwise.
Guarded<AddressText> str_durp_ipaddr{AddressText::of(kDefaultDurpAddress)};
// Starts at 0 although the address text already holds the default, so the two agree only once this
// one has been set as well.
std::atomic<uint32_t> g_durk_ipaddr{0};
Guarded<AddressText> str_durp_macaddr;
Guarded<MacBytes> g_durp_mac;
std::atomic<uint32_t> g_durp_netmask{0};
std::atomic<uint32_t> g_durp_subnet{0};
std::atomic<uint32_t> g_durp_submask{0};
std::atomic<uint32_t> g_extra_subnet{0};
std::atomic<uint32_t> g_extra_submask{0};
std::atomic<uint32_t> g_reg_peer{0};

std::atomic<uint8_t> g_bdirect{1};
std::atomic<uint8_t> g_bremote{0};
std::atomic<uint8_t> g_bdhcp{0};

std::atomic<uint8_t> g_bunicast{1};
std::atomic<uint32_t> retry_cnt{0};
std::atomic<uint8_t> g_bregistered{0};
std::atomic<uint8_t> g_reg_request_open{0};
std::atomic<uint8_t> g_bready{0};
std::atomic<uint32_t> g_link_up{1};  // up until the first link event says otherwise
std::atomic<uint8_t> g_reset_cause{0};
std::atomic<int32_t> g_reg_countdown{0};
std::atomic<uint32_t> g_slot_id[kVoiceChannels] = {};
std::atomic<uint8_t> g_link_seq{0};
std::atomic<uint16_t> g_ie72_value{0};
std::atomic<uint32_t> g_ie96_enabled{0};
std::atomic<uint16_t> g_keepalive_count{0};
std::atomic<uint16_t> g_poll_watch{0};
std::atomic<uint8_t> g_direct_mac_used{0};
std::atomic<uint32_t> g_mapped_ip{0};
std::atomic<uint16_t> g_mapped_port{0};
std::atomic<uint8_t> g_server_mapped{0};

// TOS and DSCP start as a matching pair: 4 << 2 = 16.
std::atomic<uint8_t> g_rtp_tos{16};
std::atomic<uint8_t> g_rtp_dscp{4};
std::atomic<uint8_t> g_diffserv_on{0};
// An 802.1Q id has 12 bits, so 0xFFFF cannot collide with a real one.
std::atomic<uint16_t> g_vlan_id{0xFFFF};
std::atomic<uint8_t> g_vlan_prio{0};
std::atomic<uint32_t> g_null_packet{5};
std::atomic<uint8_t> g_codec{0};
std::atomic<uint8_t> g_packet_interval{20};
std::atomic<uint8_t> g_g711_interval{20};
std::atomic<uint8_t> g_lbr_interval{30};
std::atomic<uint16_t> g_ie18_value{0x1FFF};
std::atomic<uint8_t> g_link_status{0};
// A second name for the platform's object, not a copy: a text set through either name is seen
// through both.
Guarded<StartTimeText>& g_date_text = g_start_time_text;

std::atomic<int32_t> g_app_main_q{-1};
std::atomic<int32_t> g_prot_tx_q{-1};
std::atomic<int32_t> g_voice_sock{-1};

uint8_t g_other_durp_mac[6] = {};
char g_reset_cnt[kResetCountText] = "";
char g_default_key1[kDefaultKeyLength] = {};
char g_default_key2[kDefaultKeyLength] = {};
uint8_t g_link_rx_buf[kLinkMessageBuffer] = {};
