// The web interface and firmware upgrade as start-up and the link use them.
#pragma once

#include <atomic>
#include <cstdint>

void web_install_hooks();        // registers what the link uses of the web interface; before the link starts
int HttpWebserverStart();        // "_HttpThread" unless running; the running flag
// Non-zero while a firmware or voice-file download runs: the value its start took
// (web/web_download.h), which a web connection gives back at its close only if unchanged.
extern std::atomic<uint8_t> g_bDownloading;
