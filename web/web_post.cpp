// The form fields of a post: sign-in, the web credential, restart, settings (with the
// network settings' boot variables), and greeting deletion. The log page's post is in
// web_log.cpp.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/gpio.h"
#include "platform/platform_opt.h"
#include "platform/trace.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_orders.h"
#include "web/http_trace.h"
#include "web/web_opt.h"
#include "web/web_pages.h"

namespace {

// Holds the password's check value as decimal text, not the password itself.
constexpr const char* kCredentialKey = "$PWVAL";

// The network settings whose values become boot variables.
struct AddressField {
  const char* key;
  const char* boot_var;
};
// A field listed here is stored only as a dotted IPv4 address, and is then copied to its boot
// variable.
const AddressField kAddressFields[] = {
    {"IF0IPADDRESS", "ipaddr"}, {"IF0IPGATEWAY", "gatewayip"}, {"IF0IPNETMASK", "netmask"}};

const AddressField* address_field(const char* name) {
  for (const auto& f : kAddressFields)
    if (std::strcmp(name, f.key) == 0) return &f;
  return nullptr;
}

uint16_t credential_check(const char* password) {
  // The CRC starts from 0 and leaves out the terminating NUL. Storing and checking both come
  // through here, so a change would invalidate the value already stored.
  return ConfigCrc16(0, reinterpret_cast<const uint8_t*>(password), std::strlen(password));
}

// "NEWPASSWORD": its check value stored (3, sign-in on), or the key removed (4, off).
int set_credential(const char* password) {
  if (password[0] == '\0') {
    ConfigSetParam(kCredentialKey, "");
    // Committed here because the callback returns straight after this function and does not reach
    // its own commit.
    ConfigCommit();
    return kHttpPostSignInOff;
  }
  char check[16];
  std::snprintf(check, sizeof check, "%d", credential_check(password));
  ConfigSetParam(kCredentialKey, check);
  ConfigCommit();
  return kHttpPostSignInOn;
}

// ".PASSWORD": true when the stored check value is the password's.
bool credential_matches(const char* password) {
  char check[kWebCredentialCheck];
  if (ConfigGetParam(kCredentialKey, check, sizeof check) != kConfigOk) return false;
  // The stored text is turned back into a number: "4660" matches a password whose CRC is 0x1234.
  // Without a readable stored value the function has already answered false.
  return std::strtoul(check, nullptr, 10) == credential_check(password);
}

// "RESET": the board restarts with no upgrade pending; never returns.
[[noreturn]] void restart_board() {
  ConfigSetParam("UPGRADE", "NO");
  // This commit also covers settings stored from earlier fields of the same post, as the one at
  // the callback's end is not reached.
  ConfigCommit();
  HTTP_TRACE("DefaultWebPostCallback\r\n");
  watchdog_wait_restart();
}

bool dotted_ipv4(const char* text) {
  struct in_addr a {};
  // inet_pton wants all four decimal parts, so "192.168.1" or trailing text is refused.
  return inet_pton(AF_INET, text, &a) == 1;
}

// A setting from a form, then what the network settings change beside it.
void store_setting(const char* name, const char* value) {
  const AddressField* address = address_field(name);
  // Checked before anything is stored, so a bad address changes neither the setting nor the boot
  // variable.
  if (address != nullptr && !dotted_ipv4(value)) {
    HTTP_TRACE("%s refused: not an IPv4 address\r\n", name);
    return;
  }
  // The boot variables follow only after the setting is stored; a failure here leaves them
  // untouched.
  int rc = ConfigSetParam(name, value);
  if (rc != kConfigOk) {
    HTTP_TRACE("%s not stored (%d)\r\n", name, rc);
    return;
  }
  if (std::strcmp(name, "IF0DHCP") == 0) {
    // "DHCP" clears the boot network values and the server address; any other value sets the fixed
    // server address again.
    if (std::strcmp(value, "DHCP") == 0) {
      bootenv_set_net(0, 0, 0);
      bootenv_set_server_ip(0);
    } else {
      bootenv_set_server_ip(inet_addr(kBootServerAddress));
    }
  } else if (address != nullptr) {
    bootenv_set(address->boot_var, value);
    TracePrintf("%s : %s \n", address->boot_var, value);
  }
}

// A greeting number as the list page posts it: 1 to 100 in decimal.
bool greeting_number(const char* text) {
  // Only digits pass, so a sign, a space or an empty text is refused, and three digits at most
  // cannot overflow strtol. "007" passes as 7, while "000" and "101" fail the range.
  size_t n = std::strspn(text, "0123456789");
  if (n == 0 || n > 3 || text[n] != '\0') return false;
  long number = std::strtol(text, nullptr, 10);
  return number >= 1 && number <= kGreetingsPerType;
}

}  // namespace

// Works through the posted fields in order, so their order matters: a new password returns at once
// and leaves later fields unread, while the log and greeting handlers get the whole post and end
// the loop. Sign-in and settings let the loop go on. A name that matches no command is stored as a
// setting unless it starts with a dot.
int DefaultWebPostCallback(HttpSocket* slot, HttpPostVars* vars) {
  // The page to go to unless a redirect field names another; of several, the last one read wins.
  std::snprintf(vars->page, sizeof vars->page, "index.htm");
  int result = kHttpPostNothing;
  for (int i = 0; i < vars->count; ++i) {
    const char* name = vars->pairs[i].name;
    const char* value = vars->pairs[i].value;
    if (name == nullptr || value == nullptr) continue;
    if (std::strcmp(name, "REDIRECT") == 0 || std::strcmp(name, ".REDIRECT") == 0) {
      std::snprintf(vars->page, sizeof vars->page, "%s", value);
    } else if (std::strcmp(name, "NEWPASSWORD") == 0) {
      return set_credential(value);
    } else if (std::strcmp(name, ".PASSWORD") == 0) {
      if (credential_matches(value))
        result = kHttpPostSignedIn;
      else
        HTTP_TRACE("password did not match\r\n");
    } else if (std::strcmp(name, "RESET") == 0) {
      restart_board();
    } else if (std::strcmp(name, "LOGVIEW") == 0) {
      HTTP_TRACE("LOGVIEW \r\n");
      result = _HttpLogViewPost(slot, vars);
      break;
    } else if (std::strcmp(name, "SGDELLIST") == 0) {
      result = _HttpSgListPost(slot, vars);
      break;
    } else if (name[0] != '.') {
      store_setting(name, value);
    }
  }
  // One commit covers all settings stored in the loop.
  ConfigCommit();
  return result;
}

int _HttpSgListPost(HttpSocket*, HttpPostVars* vars) {
  bool changed[kGreetingTypes + 1] = {};
  // Pair 0 is passed over; the rest of the post is scanned here, wherever the caller's loop stood.
  for (int i = 1; i < vars->count; ++i) {
    const char* name = vars->pairs[i].name;
    const char* value = vars->pairs[i].value;
    if (name == nullptr || value == nullptr || std::strncmp(name, "SGLIST", 6) != 0) continue;
    unsigned list = static_cast<unsigned>(name[6] - '0');
    if (name[7] != '\0' || list < 1 || list > kGreetingTypes) continue;
    HTTP_TRACE("SGLIST%u - %s\r\n", list, value);
    // The number is checked before the text is used to name the greeting to delete.
    if (!greeting_number(value)) continue;
    if (vm_delete_greeting_by_name(list, value)) changed[list] = true;
  }
  // Reports wait until all deletions are done, so removing 3, 7 and 9 from list 2 reports that
  // list once. A list where nothing was deleted is not reported.
  for (unsigned list = 1; list <= kGreetingTypes; ++list)
    if (changed[list]) vm_report_greetings_of_type(list);
  // Replaces a page set by an earlier redirect field, so the answer leads back to the greeting
  // list.
  std::snprintf(vars->page, sizeof vars->page, "sg_ind_down.htm");
  return kHttpPostNothing;
}
