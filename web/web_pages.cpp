// Stand-in of the greeting packs' download error page, until it lands.
#include "web/web_pages.h"

int web_download_greeting_rom(const char*, char* buffer, int) {
  buffer[0] = '\0';
  return 0;
}
