// The web interface and firmware upgrade as start-up and the link use them.
#pragma once

#include <cstdint>

int HttpWebserverStart();        // "_HttpThread" unless running; the running flag
extern uint8_t g_bDownloading;   // 1 while a firmware or voice-file download runs
