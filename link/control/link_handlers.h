// The link control's own handlers of received link messages, one slot per type it
// owns; the voice-mail engine's types are served by its table (link_hooks.h). Every
// handler runs on the main thread. While the web interface's download runs only
// keep-alive messages are served. Tests may register a table of their own to see
// which handler a message reaches.
#pragma once

#include "link/control/link_hooks.h"

struct LinkHandlers {
  LinkHandler link_send_status;    // 0: the status report
  LinkHandler cmd_restart;         // 1
  LinkHandler link_on_led_blink;   // 4: payload byte 1 turns the blink on or off
  LinkHandler link_on_sysparam;    // 7
  LinkHandler link_on_upgrade;     // 8
  LinkHandler link_on_durp_addr;   // 10
  LinkHandler link_on_keepalive;   // 29
  LinkHandler durk_restart;        // 30
  LinkHandler link_on_registered;  // 31
  LinkHandler link_set_ready;      // 33, after the engine's three steps
  LinkHandler link_on_mac_check;   // 112
};

// Defaults: the link control's handlers.
extern HookTable<LinkHandlers> g_link_handlers;
