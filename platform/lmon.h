// The line monitor: the one thread that drains output ports to their lines and feeds
// input ports from them.
#pragma once

int lmon_Init();  // starts "LMON_Task"; 0 or -1
