// The call-server link as start-up and the main loop use it.
#pragma once

int net_link_init();   // network settings and configuration; 0, or -1 when the network start fails
bool link_dhcp_mode(); // the link state's DHCP flag
void init_linkprot();  // the protocol stack's queues and threads
void link_poll();      // one main-loop pass of the link
