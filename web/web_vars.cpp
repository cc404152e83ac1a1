// The values of the page variables ("$$NAME$$"): the board's state by name, and any
// other name as its setting. Credentials are never shown.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/control/link_opt.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/tcpline.h"
#include "voicemail/vm_backup.h"
#include "voicemail/vm_prompt.h"
#include "web/web_opt.h"
#include "web/web_pages.h"

namespace {

constexpr const char* kParamNamePrefix = "CFGPARAMNAME";

// Settings that hold a credential or its check value: their variables stay empty.
// "MNT_PASS" is the console's password setting.
const char* const kCredentialKeys[] = {"$PWVAL",           kKeyRemotePass,    kKeyRemotePassLong,
                                       kKeySupervisorPass, kKeySupervisorPassLong, kFtpCredentialKey,
                                       "MNT_PASS"};

// Names that are always empty.
const char* const kEmptyNames[] = {"APPSWVERSION", "ROMAVERSION", "ROMBVERSION", "ROMATYPE", "ROMBTYPE", "MAC"};

bool one_of(const char* name, const char* const* list, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::strcmp(name, list[i]) == 0) return true;
  return false;
}

// The set index 0..2 of `prefix` followed by one digit 0..2; -1 otherwise.
int set_index(const char* name, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (std::strncmp(name, prefix, n) != 0) return -1;
  char d = name[n];
  return d >= '0' && d <= '2' && name[n + 1] == '\0' ? d - '0' : -1;
}

// The record number after "CFGPARAMNAME": decimal digits only; -1 when it is none.
long param_index(const char* name) {
  size_t n = std::strlen(kParamNamePrefix);
  if (std::strncmp(name, kParamNamePrefix, n) != 0) return -1;
  const char* digits = name + n;
  size_t count = std::strspn(digits, "0123456789");
  if (count == 0 || digits[count] != '\0' || count > 9) return -1;
  return std::strtol(digits, nullptr, 10);
}

void setting(const char* key, char* out, size_t size) {
  if (ConfigGetParam(key, out, size) != kConfigOk) out[0] = '\0';
}

}  // namespace

int DefaultWebSubstCallback(HttpSubstVar* var) {
  char* out = var->value;
  const size_t size = sizeof var->value;
  const char* name = var->name != nullptr ? var->name : "";
  out[0] = '\0';
  int set = -1;
  long index = param_index(name);
  if (std::strcmp(name, ".PASSWORD") == 0) {
    char check[kHttpSubstValue];
    if (ConfigGetParam("$PWVAL", check, sizeof check) != kConfigNotFound) std::snprintf(out, size, "Y");
  } else if (index >= 0) {
    if (index < 1 || ConfigGetParamName(static_cast<int>(index), out, size) != kConfigOk) out[0] = '\0';
  } else if (one_of(name, kEmptyNames, sizeof kEmptyNames / sizeof *kEmptyNames) ||
             one_of(name, kCredentialKeys, sizeof kCredentialKeys / sizeof *kCredentialKeys)) {
    // empty
  } else if (std::strcmp(name, "SYSUPTIME") == 0) {
    std::snprintf(out, size, "%s", g_start_time_text.get().c_str());
  } else if (std::strcmp(name, "IF0CONNSTATUS") == 0) {
    std::snprintf(out, size, "Up");
  } else if (std::strcmp(name, "SWREVISION") == 0) {
    std::snprintf(out, size, "%s - %s, %s", kFirmwareVersion, kWebBuildTime, kWebBuildDate);
  } else if (std::strcmp(name, "BOOTVER") == 0) {
    if (bootenv_get("board_version", out, -1, size) != 0) std::snprintf(out, size, "N/A");
  } else if (std::strcmp(name, "BDISSUE") == 0) {
    std::snprintf(out, size, "%d", static_cast<int>(g_oBoardIssue.load()));
  } else if ((set = set_index(name, "PPT_VER")) >= 0) {
    prompt_read_version(set, out);
  } else if ((set = set_index(name, "LANG_TYPE")) >= 0) {
    prompt_set_language_name(set, out);
  } else {
    setting(name, out, kHttpSubstValue - 1);
  }
  out[size - 1] = '\0';
  return 1;
}
