// The web server's start until the web interface lands: nothing runs.
#include "web/web.h"

#include "link/control/link_hooks.h"

uint8_t g_bDownloading = 0;

void web_install_hooks() { g_link_web.g_bDownloading = &g_bDownloading; }

int HttpWebserverStart() { return 0; }
