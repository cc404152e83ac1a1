// The DSP's table of multicast groups: each group the board has entered in the DSP's
// multicast MAC filter (template row 23). Entries are never removed. Main thread.
#pragma once

#include <cstdint>

constexpr unsigned kMcastGroups = 20;

// IPv4 groups in network order (their bytes as on the wire); 0 = a free entry.
extern uint32_t g_mcast_groups[kMcastGroups];

// Enters `group` (network order): 1 entered now (its MAC sent to the DSP), 2 entered
// already, 0 the table is full.
int vc_mcast_group_add(uint32_t group);
