// What the DSP's reply path hands to the network statistics: the alerts it queues for
// the call server's report. Until the statistics register their table, alerts go
// nowhere. Called on the DSP library's receive thread; must not block.
#pragma once

#include <cstdint>

#include "platform/hook_table.h"

struct VmStatsOps {
  void (*nms_queue_alert)(uint8_t kind, uint8_t value, uint16_t param);  // nothing
};

extern HookTable<VmStatsOps> g_vm_stats_ops;
