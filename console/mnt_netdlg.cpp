// The network configuration dialog of "nr set". Questions answered by one key (mode,
// DHCP, save or ignore) are served key by key from inside the line editor
// (mnt_NetDialogKey); questions answered by a line (addresses, tags) by
// mnt_NetDialogStep, to which the interpreter hands every line while the dialog runs.
// Only the console thread runs it.
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <strings.h>

#include "console/console.h"
#include "console/console_opt.h"
#include "link/control/link_opt.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/platform_opt.h"
#include "platform/systime.h"
#include "platform/trace.h"

namespace {

constexpr char kCtrlC = 0x03;
// stored() passes this size to ConfigGetParam, so a buffer handed to stored() must be at least
// this long.
constexpr size_t kValueBuffer = 32;

using Field = char[kNetFieldMax + 1];
// The answers so far, kept here until mnt_NetDialogSave writes them. An empty text means not
// answered or, for the tags, no tag.
Field g_szNetMode, g_szNetDhcp, g_szNetIp, g_szNetGateway, g_szNetMask, g_szNetDurpIp, g_szNetVlanTag,
    g_szNetPriorityTag;

// The values index kQuestion and kInvalid, and the line steps advance with step + 1, so the order
// is part of the logic. The four address steps must also stay adjacent for address_step().
enum Step : uint32_t {
  kStepNone = 0,
  kStepMode = 1,
  kStepDhcp = 2,
  kStepIp = 3,
  kStepGateway = 4,
  kStepMask = 5,
  kStepDurp = 6,
  kStepVlan = 7,
  kStepPriority = 8,
  kStepSummary = 9,
};

// Indexed by Step up to kStepPriority. The summary has no entry; ask() prints it by calling
// mnt_NetDialogSummary instead.
const char* const kQuestion[] = {
    "",
    "\r\n     Mode(1:Local/2:LocalRemote/3:Remote) : ",
    "\r\n     DHCP (Y/N)             : ",
    "\r\n     IP Address             : ",
    "\r\n     GATEWAY                : ",
    "\r\n     SUBNET MASK            : ",
    "\r\n     DURK IP Address        : ",
    "\r\n     VLAN TAG (0~4094|del)  : ",
    "\r\n     PRIORITY TAG (0~7|del) : ",
};

// The error text of a line step, which asks its question again.
const char* const kInvalid[] = {
    "", "", "",
    "  Invalid IP Address\r\n     IP Address             : ",
    "  Invalid Gateway Address\r\n     GATEWAY                : ",
    "  Invalid Subnet\r\n     SUBNET MASK            : ",
    "  Invalid DURK IP\r\n     DURK IP Address        : ",
    "  Invalid VLAN Tag\r\n     VLAN TAG (0~4094|del)  : ",
    "  Invalid PTag\r\n     PRIORITY TAG (0~7|del) : ",
};

// Cuts the value at kNetFieldMax characters and terminates it in every case; strnlen keeps the
// scan within that bound.
void set_field(Field& field, const char* value) {
  size_t n = strnlen(value, kNetFieldMax);
  std::memcpy(field, value, n);
  field[n] = '\0';
}

// The one way forward in the dialog: it records the step and then prints its question, so the step
// and the text on screen agree.
void ask(uint32_t step) {
  g_dwNetDialogStep = step;
  if (step == kStepSummary)
    mnt_NetDialogSummary();
  else
    TracePrintf("%s", kQuestion[step]);
}

// False when the key can't be read. Callers start with an empty buffer, and several go by its
// content instead of this result.
bool stored(const char* key, char* value) { return ConfigGetParam(key, value, kValueBuffer) == kConfigOk; }

bool is_mode_key(char c) { return c == '1' || c == '2' || c == '3'; }

// The key must have passed is_mode_key(), as it is used as an index: '2' - '1' is 1, which gives
// LOCALREMOTE.
void set_mode(char c) {
  static const char* const kModes[] = {"LOCAL", "LOCALREMOTE", "REMOTE"};
  set_field(g_szNetMode, kModes[c - '1']);
}

// The count is tested first, so argv[0] is looked at only when there is a word.
bool empty(const ConsoleCmdLine* line) { return line->argc == 0 || std::strcmp(line->argv[0], "\n") == 0; }

// Decimal digits only, 0 to `max` (held at max + 1 once past it, so no text overflows).
bool small_number(const char* text, long max) {
  // An empty text has no digits and would otherwise pass as 0.
  if (text[0] == '\0') return false;
  long n = 0;
  for (const char* p = text; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    // With max 7, "12" gives 1 and then 12, which is refused at the end. "99999" reaches 9, is
    // then set to 8 and stays there, so a long row of digits is still checked to its end.
    n = n > max ? max + 1 : n * 10 + (*p - '0');
  }
  return n <= max;
}

// Returns 0 for invalid text, 1 for "del" in either case and 2 for a number in range. step_tag()
// tells the three apart.
int parse_tag(const char* text, long max) {
  if (text == nullptr) return 0;
  if (strcasecmp(text, "del") == 0) return 1;
  return small_number(text, max) ? 2 : 0;
}

// The line form of the mode question. Enter keeps the stored mode, and a word is judged by its
// first character.
void step_mode(const ConsoleCmdLine* line) {
  if (empty(line)) {
    char mode[kValueBuffer] = "", direct[kValueBuffer] = "";
    stored("IPMODE", mode);
    stored("SETDIRECTSENDING", direct);
    // One mode is spread over two keys, and this reads back what mnt_NetDialogSave writes: LOCAL
    // with YES is local, LOCAL with NO is local remote. If no pair fits, the field stays empty and
    // saving leaves both keys alone.
    if (std::strcmp(mode, "LOCAL") == 0 && std::strcmp(direct, "YES") == 0) {
      TracePrintf(" (Local Mode)");
      set_field(g_szNetMode, "LOCAL");
    } else if (std::strcmp(mode, "LOCAL") == 0 && std::strcmp(direct, "NO") == 0) {
      TracePrintf(" (Local Remote Mode)");
      set_field(g_szNetMode, "LOCALREMOTE");
    } else if (std::strcmp(mode, "REMOTE") == 0) {
      TracePrintf(" (Remote Mode)");
      set_field(g_szNetMode, "REMOTE");
    }
  } else if (is_mode_key(line->argv[0][0])) {
    set_mode(line->argv[0][0]);
  } else {
    TracePrintf("\r\n\r\n     error : invalid value");
    ask(kStepMode);
    return;
  }
  ask(kStepDhcp);
}

void step_dhcp(const ConsoleCmdLine* line) {
  char c = 0;
  if (empty(line)) {
    char value[kValueBuffer] = "";
    stored("IF0DHCP", value);
    if (std::strcmp(value, "FIXED") == 0) c = 'n';
    if (std::strcmp(value, "DHCP") == 0) c = 'y';
    // Neither known value is stored, so there is nothing to keep; the step is unchanged and the
    // question still waits for Y or N.
    if (c == 0) return;
    TracePrintf(c == 'y' ? "Y" : "N");
  } else {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(line->argv[0][0])));
    if (c != 'y' && c != 'n') {
      TracePrintf("\r\n\r\n     Error: It is not valid.");
      ask(kStepDhcp);
      return;
    }
  }
  set_field(g_szNetDhcp, c == 'y' ? "Y" : "N");
  // With DHCP the address, gateway and mask questions are skipped, and the dialog goes on at the
  // DURK address.
  ask(c == 'y' ? kStepDurp : kStepIp);
}

// Ties an address question to its configuration key and to the field that receives the answer.
struct AddressStep {
  const char* key;
  Field* field;
  const char* fallback;  // Enter on a value that reads as 0.0.0.0 (or a missing key)
};

// Valid only for kStepIp to kStepDurp. The rows follow the step order: kStepGateway is 4 - 3 = 1,
// the second row.
const AddressStep& address_step(uint32_t step) {
  static const AddressStep kSteps[] = {
      {"IF0IPADDRESS", &g_szNetIp, kDialogDefaultAddress},
      {"IF0IPGATEWAY", &g_szNetGateway, kDialogDefaultGateway},
      {"IF0IPNETMASK", &g_szNetMask, kDialogDefaultNetmask},
      {"DURPIPADDRESS", &g_szNetDurpIp, kDefaultDurpAddress},
  };
  return kSteps[step - kStepIp];
}

// Enter takes the stored value or the fallback, and a typed address must fit the field and parse.
// A good answer moves to the next step.
void step_address(uint32_t step, const ConsoleCmdLine* line) {
  const AddressStep& s = address_step(step);
  if (empty(line)) {
    char value[kValueBuffer] = "";
    bool have = stored(s.key, value);
    // The stored value stands unless it is missing, or (the own addresses) reads 0.0.0.0.
    if (!have || (step != kStepDurp && inet_addr(value) == 0)) std::strcpy(value, s.fallback);
    TracePrintf("%s", value);
    // The echoed value goes into the field too, so the summary and the save work with what the
    // user saw.
    set_field(*s.field, value);
  } else if (std::strlen(line->argv[0]) <= kNetFieldMax && mnt_IsValidIp(line->argv[0])) {
    set_field(*s.field, line->argv[0]);
  } else {
    // The step is not changed, and the error text already repeats the question.
    TracePrintf("%s", kInvalid[step]);
    return;
  }
  ask(step + 1);
}

// Serves both tag questions; the step chooses the key, the field and the parser.
void step_tag(uint32_t step, const ConsoleCmdLine* line) {
  bool vlan = step == kStepVlan;
  Field& field = vlan ? g_szNetVlanTag : g_szNetPriorityTag;
  if (empty(line)) {
    char value[kValueBuffer] = "";
    if (stored(vlan ? "IF0VLANTAG" : "IF0PRIORITYTAG", value)) {
      TracePrintf("%s", value);
      set_field(field, value);
    } else {
      // No stored tag means no tag: the field stays empty, and saving writes it that way.
      TracePrintf(vlan ? "N/A" : "N/A\r\n");
      field[0] = '\0';
    }
  } else {
    const char* word = line->argv[0];
    // A word too long for the field counts as invalid before any parser sees it. For the VLAN step
    // "4095" gives 0, "del" gives 1 and "12" gives 2.
    int kind = std::strlen(word) > kNetFieldMax ? 0 : vlan ? mnt_ParseVlanTag(word) : mnt_ParsePriorityTag(word);
    if (kind == 0) {
      TracePrintf("%s", kInvalid[step]);
      return;
    }
    // "del" leaves the field empty, which mnt_NetDialogSave writes over the stored tag.
    if (kind == 1)
      field[0] = '\0';
    else
      set_field(field, word);
  }
  ask(step + 1);
}

// Shows the new answer or, with none given, the stored value. The format must contain exactly one
// %s.
void show_field_or_key(const char* format, const Field& field, const char* key) {
  char value[kValueBuffer] = "";
  if (field[0] != '\0')
    TracePrintf(format, field);
  else {
    stored(key, value);
    TracePrintf(format, value);
  }
}

// inet_addr returns the address in network byte order, and it goes to the boot environment in that
// form.
uint32_t address(const char* text) { return inet_addr(text); }

}  // namespace

// Setting the step to none hands the next lines back to the command table. The fields are emptied
// with it, so nothing of an abandoned run remains.
void mnt_NetDialogClear() {
  g_dwNetDialogStep = kStepNone;
  for (Field* f : {&g_szNetMode, &g_szNetDhcp, &g_szNetIp, &g_szNetGateway, &g_szNetMask, &g_szNetDurpIp,
                   &g_szNetVlanTag, &g_szNetPriorityTag})
    (*f)[0] = '\0';
}

void mnt_NetDialogStart() {
  mnt_NetDialogClear();
  ask(kStepMode);
}

// Keys of a line read after the ports moved belong to somebody else: the dialog ends
// and the key is dropped.
int mnt_NetDialogKey(int key) {
  uint32_t step = g_dwNetDialogStep;
  // Comes before any other test, so not even a Ctrl-C from the new owner of the port is acted upon
  // or echoed.
  if (mnt_SessionMoved()) {
    mnt_NetDialogClear();
    return 0;
  }
  if (key == kCtrlC) {
    TracePrintf("^C\r\n\r\n");
    mnt_NetDialogClear();
    return 0;
  }
  char c = static_cast<char>(key);
  bool digit = c >= '0' && c <= '9';
  // A result of 0 means the key is dropped, 1 that it may become part of a typed line, and 2 that
  // the key alone answered the question and the dialog has moved on.
  switch (step) {
    case kStepMode:
      if (!is_mode_key(c)) return 0;
      TracePrintf(" %c", c);
      set_mode(c);
      ask(kStepDhcp);
      return 2;
    case kStepDhcp:
      if (c == 'Y' || c == 'y') {
        TracePrintf(" Y");
        set_field(g_szNetDhcp, "Y");
        ask(kStepDurp);
        return 2;
      }
      if (c == 'N' || c == 'n') {
        TracePrintf(" N");
        set_field(g_szNetDhcp, "N");
        ask(kStepIp);
        return 2;
      }
      return 0;
    case kStepIp:
    case kStepGateway:
    case kStepMask:
    case kStepDurp:
      // Filters single characters only; whether they form an address is decided by step_address()
      // once the line is complete.
      return digit || c == '.' ? 1 : 0;
    case kStepVlan:
    case kStepPriority:
      // Lets through digits and the letters of "del" in either case. Their order and range are
      // checked later by parse_tag().
      return digit || std::strchr("delDEL", c) != nullptr ? 1 : 0;
    case kStepSummary:
      if (c == 'S' || c == 's') {
        TracePrintf(" S");
        TracePrintf("\r\n     Save IP Configuration and Reset.\r\n\r\n");
        mnt_NetDialogSave();
      }
      if (c == 'I' || c == 'i') {
        TracePrintf(" I");
        TracePrintf("\r\n     Operation Cancelled...\r\n\r\n");
        mnt_NetDialogClear();
        return 2;
      }
      return 0;
    default:
      // With no dialog running, every key belongs to the line.
      return 1;
  }
}

// Takes whole lines. The step is read once, and the called function changes the global itself, so
// one line answers one question.
void mnt_NetDialogStep(ConsoleCmdLine* line) {
  uint32_t step = g_dwNetDialogStep;
  switch (step) {
    case kStepMode:
      step_mode(line);
      break;
    case kStepDhcp:
      step_dhcp(line);
      break;
    case kStepIp:
    case kStepGateway:
    case kStepMask:
    case kStepDurp:
      step_address(step, line);
      break;
    case kStepVlan:
    case kStepPriority:
      step_tag(step, line);
      break;
    case kStepSummary:
      // Enter alone neither saves nor cancels; the summary goes on waiting.
      if (empty(line)) break;
      // A small 's' is enough, because mnt_MainMenu lowers the first word before it passes the
      // line on.
      if (line->argv[0][0] == 's') {
        TracePrintf("\r\n     Save IP Configuration and Reset.\r\n\r\n");
        mnt_NetDialogSave();
      }
      TracePrintf("\r\n     Operation Cancelled...\r\n\r\n");
      mnt_NetDialogClear();
      // mnt_MainMenu prints no prompt after a dialog step, so the dialog prints it when it ends
      // here.
      TracePrintf("%s", kMenuPrompt);
      break;
    default:
      break;
  }
}

// Shows what would be in force after saving. An unanswered address falls back to its stored value.
void mnt_NetDialogSummary() {
  TracePrintf("\r\n\r\n     [Network Configuration]\r\n");
  if (std::strcmp(g_szNetMode, "LOCALREMOTE") == 0)
    TracePrintf("     REGISTRATION MODE  : LOCAL REMOTE\r\n");
  else
    TracePrintf("     REGISTRATION MODE  : %s\r\n", g_szNetMode);
  // With DHCP the three own addresses were never asked for, so they are left out.
  if (g_szNetDhcp[0] == 'Y' || g_szNetDhcp[0] == 'y') {
    TracePrintf("     IP MODE            : DHCP\r\n");
  } else {
    TracePrintf("     IP MODE            : FIXED\r\n");
    show_field_or_key("     IP Address         : %s\r\n", g_szNetIp, "IF0IPADDRESS");
    show_field_or_key("     GATEWAY            : %s\r\n", g_szNetGateway, "IF0IPGATEWAY");
    show_field_or_key("     SUBNET MASK        : %s\r\n", g_szNetMask, "IF0IPNETMASK");
  }
  show_field_or_key("     DURK IP Address    : %s\r\n", g_szNetDurpIp, "DURPIPADDRESS");
  // Unlike the addresses, an empty tag shows as N/A and not as the stored value, since saving
  // writes the empty tag.
  if (g_szNetVlanTag[0] != '\0')
    TracePrintf("     VLAN TAG (0~4094)  : %s\r\n", g_szNetVlanTag);
  else
    TracePrintf("     VLAN TAG (0~4094)  : N/A\r\n");
  if (g_szNetPriorityTag[0] != '\0')
    TracePrintf("     PRIORITY TAG (0~7) : %s\r\n\r\n", g_szNetPriorityTag);
  else
    TracePrintf("     PRIORITY TAG (0~7) : N/A\r\n");
  TracePrintf("\r\n     SAVE&RESET(S) or IGNORE&EXIT(I)? ");
}

// Writes the answers to the configuration and the boot environment, commits and restarts the
// console. The commit comes after the last ConfigSetParam so that it covers all of them.
void mnt_NetDialogSave() {
  // The three modes map to two keys. An empty mode matches no branch and leaves both as they are.
  if (std::strcmp(g_szNetMode, "LOCAL") == 0) {
    ConfigSetParam("IPMODE", "LOCAL");
    ConfigSetParam("SETDIRECTSENDING", "YES");
  } else if (std::strcmp(g_szNetMode, "LOCALREMOTE") == 0) {
    ConfigSetParam("IPMODE", "LOCAL");
    ConfigSetParam("SETDIRECTSENDING", "NO");
  } else if (std::strcmp(g_szNetMode, "REMOTE") == 0) {
    ConfigSetParam("IPMODE", "REMOTE");
    ConfigSetParam("SETDIRECTSENDING", "NO");
  }
  char dhcp = static_cast<char>(std::tolower(static_cast<unsigned char>(g_szNetDhcp[0])));
  if (dhcp == 'y') {
    ConfigSetParam("IF0DHCP", "DHCP");
    // Zeroes the fixed addresses in the boot environment; the stored IF0IP keys are not touched in
    // this branch.
    bootenv_set_net(0, 0, 0);
    bootenv_set_server_ip(0);
  } else if (dhcp == 'n') {
    ConfigSetParam("IF0DHCP", "FIXED");
    ConfigSetParam("IF0IPADDRESS", g_szNetIp);
    ConfigSetParam("IF0IPGATEWAY", g_szNetGateway);
    ConfigSetParam("IF0IPNETMASK", g_szNetMask);
    // The order here is address, mask, gateway, which differs from the order of the questions. All
    // three have the same type, so the compiler would not notice a swap.
    bootenv_set_net(address(g_szNetIp), address(g_szNetMask), address(g_szNetGateway));
    bootenv_set_server_ip(address(kBootServerAddress));
  }
  // An empty address keeps the stored one, whereas the two tags below are written even when empty,
  // which is how "del" takes effect.
  if (g_szNetDurpIp[0] != '\0') ConfigSetParam("DURPIPADDRESS", g_szNetDurpIp);
  ConfigSetParam("IF0VLANTAG", g_szNetVlanTag);
  ConfigSetParam("IF0PRIORITYTAG", g_szNetPriorityTag);
  ConfigCommit();
  // The dialog is over before the pause and the restart, so no later line is taken as an answer.
  g_dwNetDialogStep = kStepNone;
  msleep(kNetSavePauseMs);
  mnt_ConsoleRestart("RB_AUTOBOOT\r\n");
}

int mnt_IsValidIp(const char* text) { return text != nullptr && inet_addr(text) != INADDR_NONE; }

// 4094 is the highest usable VLAN number; the twelve-bit value 4095 is reserved.
int mnt_ParseVlanTag(const char* text) { return parse_tag(text, 4094); }

// The priority in a VLAN tag has three bits, hence 0 to 7.
int mnt_ParsePriorityTag(const char* text) { return parse_tag(text, 7); }
