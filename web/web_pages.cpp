// The pages, packs and upload engine as the server sees them before they land.
#include "web/web_pages.h"

#include <cstdlib>

int DefaultWebSubstCallback(HttpSubstVar*) { return -1; }

int DefaultWebPostCallback(HttpSocket*, HttpPostVars*) { return kHttpPostNothing; }

int web_greeting_list_page(const char*, char* buffer) {
  buffer[0] = '\0';
  return 0;
}

int web_log_page(HttpSocket*) { return 0; }

int web_download_greeting_rom(const char*, char* buffer, int) {
  buffer[0] = '\0';
  return 0;
}

namespace {

// An empty page as the slot's data.
int empty_page(HttpSocket* slot) {
  std::free(slot->pucData);
  slot->pucData = static_cast<uint8_t*>(std::calloc(1, 1));
  slot->iBufferSize = slot->pucData ? 1 : 0;
  return 0;
}

}  // namespace

int web_page_upload_fail(HttpSocket* slot) { return empty_page(slot); }
int web_page_wrong_name(HttpSocket* slot) { return empty_page(slot); }
int web_page_wrong_prompt_name(HttpSocket* slot) { return empty_page(slot); }
int web_page_wrong_greeting_name(HttpSocket* slot) { return empty_page(slot); }
int web_page_no_space(HttpSocket* slot) { return empty_page(slot); }
int web_page_invalid_format(HttpSocket* slot) { return empty_page(slot); }
