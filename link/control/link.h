// The call-server link's control: start-up and network settings, registration and
// keep-alive, the reports to the call server and the orders it gives. The link's state
// is in link_state.h, its messages and senders in link_msg.h, what it uses of later
// subsystems in link_hooks.h.
#pragma once

#include <cstdint>

#include "link/control/link_msg.h"

// ---- Start-up and main loop (main) ----
int net_link_init();             // settings, own address, store commit; 0, or -1 when the own address is unreadable
bool link_dhcp_mode();           // the DHCP flag of the settings
int init_linkprot();             // protocol stack, the application's queues; 0
void link_poll();                // one main-loop pass of the link

// ---- Used by other subsystems ----
void link_send_registration(uint8_t unicast, uint8_t resetCause);  // console "reg"; any thread
int link_send_psu_report(uint8_t n, const uint8_t* data);          // power-supply monitor; 1 sent, 0 not
void link_send_versions();                                         // web, after new prompts; version report
// The mail sender's address from a call-server element value (registration element 117
// or the mailer's type 174): the first zero byte or the value's end ends the text, at
// most 39 characters; without an at sign both texts take the defaults. A text with
// control characters is refused: false, nothing changed.
bool link_set_sender(const uint8_t* value, uint8_t length);

// ---- Settings (start-up; the system-parameter order) ----
void link_config_load();         // link settings from the store
int diffserv_load();             // DiffServ settings; the last TOS setting's result
int diffserv_store(uint8_t dscp);  // DSCP as settings, 255 = off; the commit's result
int get_my_ip_addr(uint32_t* out);       // "eth0"'s address, network order; 1 or -1
int get_my_netmask_addr(uint32_t* out);  // 1 or -1
int get_my_gateway_addr(uint32_t* out);  // the default route's gateway; 1 or -1
void LINK_SetParam();                    // offered, not called
int rc_get_durk_ip(uint8_t out[4]);      // offered, not called
uint16_t ie_get_be16_at4(const uint8_t* p);  // offered, not called

// ---- Registration and keep-alive (main thread) ----
void link_registration_timer();  // one registration step per tick while not ready
void link_on_registered(const LinkRxMsg& msg);  // type 31
void parse_callid_set(uint8_t slot, uint16_t length, const uint8_t* payload);  // the acknowledgement's settings
void process_polling();          // keep-alive supervision per tick
void link_on_keepalive(const LinkRxMsg& msg);   // type 29
void link_send_keepalive();      // the board's own poll {0xAA, 1, 1} to slot 0
void link_send_keepalive_reply(uint8_t slot);  // an empty type 29
void link_set_ready();           // the link's part of type 33
bool link_ready();               // registered and ready

// ---- Reports (main thread unless said) ----
void link_send_status();         // type 0 report; also the status request's handler

// ---- Restart orders and the call server's addresses (main thread) ----
void cmd_restart(const LinkRxMsg& msg);        // type 1
void durk_restart(const LinkRxMsg& msg);       // type 30
void link_on_durp_addr(const LinkRxMsg& msg);  // type 10; also both restarts
void link_on_mac_check(const LinkRxMsg& msg);  // type 112
int link_channels_busy();        // 1 when a channel, mail job or backup job is busy
void link_pre_registration_hook();  // before each new registration; nothing to do

// ---- System parameters, time, upgrade and LED orders (main thread) ----
void link_on_sysparam(const LinkRxMsg& msg);  // type 7
int link_set_time(const uint8_t date[7]);   // the time of day from the call server's date; 0
void link_format_date(const uint8_t date[7]);  // the start-time text, once
void link_on_upgrade(const LinkRxMsg& msg);   // type 8
void link_on_led_blink(const LinkRxMsg& msg); // type 4: payload byte 1 is the blink's on or off

// ---- Services (main thread unless said) ----
void link_timed_service();       // each tick while registered and ready
int link_on_link_change(uint8_t up);  // the DSP's Ethernet link event (its receive thread); the trace's result
void link_report_link_status();  // offered: the link status to slot 0 when it is up
void link_mcast_rejoin();        // the stack's membership of 239.20.19.50 again
void vc_mcast_join(uint32_t group);  // 0: the stack's group; else `g_voice_sock` and the group (network order)

// ---- Lower layer ----
// An address key of the store and, when named, its boot variable from `address`
// (network order), as dotted text; committed with the store's next commit.
void link_store_address(const char* key, const char* boot_var, uint32_t address);
// The end of every restart of the link control: the forced kick (when asked) before
// and after the commit (when asked), the pause, then the watchdog restarts the board.
[[noreturn]] void link_watchdog_restart(bool commit, bool forced_kick, uint32_t pause_ms);
