// Server and image choice of the firmware downloads.
#include "web/web_fw.h"

#include <cstdio>
#include <cstring>

#include "platform/config.h"
#include "web/web_opt.h"

namespace {

// The key's value in `out` when set and not empty.
bool key_text(const char* key, char* out, size_t size) {
  return ConfigGetParam(key, out, size) == kConfigOk && out[0] != '\0';
}

}  // namespace

bool fw_choose_server(const char* mode, char* server, char* name) {
  char m[16] = {};
  bool given = key_text("UPGR_MODE", m, sizeof m) && std::strcmp(m, mode) == 0;
  std::snprintf(name, kFwNameText, "%s", kFtpImageDefault);
  if (given && key_text("UPGR_SERV", server, kFwServerText)) {
    char file[kFwNameText];
    if (key_text("UPGR_FILENAME", file, sizeof file)) std::snprintf(name, kFwNameText, "%s", file);
    return true;
  }
  if (!key_text("DURPIPADDRESS", server, kFwServerText)) std::snprintf(server, kFwServerText, "%s", kFtpFallbackServer);
  return given;
}

bool fw_image_name_ok(const char* name) {
  size_t n = name != nullptr ? std::strlen(name) : 0;
  if (n == 0 || n > kTftpNameMax || std::strstr(name, "..") != nullptr) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/') return false;
  }
  return true;
}

void fw_reset_upgrade_keys() {
  ConfigSetParam("UPGRADE", "NO");
  ConfigSetParam("UPGR_METHOD", "");
  ConfigSetParam("UPGR_MODE", "");
  ConfigSetParam("UPGR_SERV", "");
  ConfigSetParam("UPGR_FILENAME", "");
  ConfigCommit();
}
