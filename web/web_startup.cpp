// The web server's start until the web interface lands: nothing runs.
#include "web/web.h"

uint8_t g_bDownloading = 0;

int HttpWebserverStart() { return 0; }
