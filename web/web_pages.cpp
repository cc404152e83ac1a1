// Stand-ins of the upload engine and the greeting packs, until they land.
#include "web/web_pages.h"

Guarded<DownloadPathText> g_szDownloadPath;

int DefaultWebFileUploadCallback(int, int, const char*, uint8_t, const uint8_t*, int) { return 0; }

void _RegisterUploadCallback() {}

int web_download_greeting_rom(const char*, char* buffer, int) {
  buffer[0] = '\0';
  return 0;
}
