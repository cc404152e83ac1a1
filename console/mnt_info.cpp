// The console's information, trace and restart commands: "ver", "help", the trace
// switches, "nr view", "factory", "reset", "treset", "log" and "pid", and the console
// restart that "reset", "factory" and the network dialog's save end in.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <sys/utsname.h>

#include "console/console.h"
#include "console/console_cmds.h"
#include "console/console_opt.h"
#include "link/control/link_opt.h"
#include "link/control/link_state.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/faultlog.h"
#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/seam.h"
#include "platform/systime.h"
#include "platform/trace.h"

namespace {

// get_value passes this size whatever array it is handed, so each caller's array must hold at
// least this many bytes.
constexpr size_t kValueBuffer = 32;        // a stored setting as these commands read it
constexpr size_t kBootVersionKept = 51;
constexpr size_t kKernelVersionKept = 63;
constexpr size_t kKernelSkipMax = 20;

// Past versions of the application and what each changed, oldest first.
const char* const g_RevisionHistory[] = {
    "3.0Aa, first release on the eight-channel board",
    "3.0Ab, message store split over both flash stores",
    "3.0Ac, store-full lamp follows both stores",
    "3.0Ad, registration retries with multicast fallback",
    "3.0Ae, keep-alive supervision restarts the board",
    "3.0Af, system greetings of three types",
    "3.0Ba, prompt sets with version files",
    "3.0Bb, announcements of counts and digit strings",
    "3.0Bc, date and time announcements",
    "3.0Bd, music on hold restarts at its end",
    "3.0Be, preamble played before a user message",
    "3.0Ca, web interface with sign-in by address",
    "3.0Cb, greeting upload as WAV files",
    "3.0Cc, prompt-set upload as file packs",
    "3.0Cd, fault-log page",
    "3.0Da, e-mail of messages with WAV attachment",
    "3.0Db, SMTP sign-in when an account is given",
    "3.0Dc, sender address from the call server",
    "3.0Ea, FTP backup of a station's messages",
    "3.0Eb, USB backup of all messages",
    "3.0Fa, firmware download by FTP",
    "3.0Fb, firmware download by TFTP",
    "3.0Fc, merged ROM files with CRC check",
    "3.1Aa, remote maintenance over TCP",
    "3.1Ab, supervisor takes the console back",
    "3.1Ac, network configuration dialog",
    "3.1Ad, factory network defaults",
    "3.1Ba, 802.1Q VLAN and priority tags",
    "3.1Bb, DiffServ marking of RTP",
    "3.1Bc, DHCP addressing",
    "3.1Ca, SRTP voice connections",
    "3.1Cb, relay driver tools on the console",
    "3.1Cc, null RTP packets per connection",
    "3.2Aa, NAT address discovery in remote mode",
    "3.2Ab, record receiver on TCP",
    "3.2Ac, network statistics for the call server",
    "3.2Ba, DSP alerts to the call server",
    "3.2Bb, UD trace of the DSP",
    "4.0Aa, power-supply monitor on the serial line",
    "4.0Ba, board trace switch kept across restarts",
    "4.0Ca, thread list and process priorities",
    "4.0Da, fault-log tool on the console",
    "4.0Ga, e-mail sending gap setting",
    "4.0Ha, console password kept as a setting",
    nullptr,
};

// Rows of the help; rows 4 to 9 show a trace switch.
const char* const g_HelpTable[] = {
    "\r\n   ver                 - display versions\r\n",
    "   bdissue             - show current board issue\r\n",
    "   nr [view|set]       - network configuration \r\n",
    "   bt                  - board trace  : %c\r\n",
    "   t1                  - ums trace    : %c\r\n",
    "   t2                  - backup trace : %c\r\n",
    "   t3                  - http trace   : %c\r\n",
    "   mt                  - mt cmd/evt   : %c\r\n",
    "   nms                 - nms trace    : %c\r\n",
    "   ud                  - ud trace\r\n",
    "   show [u|s]          - show user/system greeting lists\r\n",
    "   backup              - voice message backup to USB memory\r\n",
    "   clearpw             - clear web password\r\n",
    "   eth                 - show ethernet statistics\r\n",
    "   dir [path]          - display file list(/mnt/nand1/msg, /mnt/nand2)\r\n",
    "   log view|clear [dump last] - fault log management tool\r\n",
    "   ts                  - display thread information\r\n",
    "   reset               - reset gateway\r\n",
    "   help(or ?)          - display menus\r\n",
    "   exit(or x)          - exit monitor mode\r\n\r\n",
    "",
};
// Row 3 ("bt") pairs with kSwitches[0] and row 8 ("nms") with kSwitches[5]. A row inserted above
// "bt" has to move this number too, or the Y/N marks land on the wrong lines.
constexpr int kFirstSwitchRow = 3;

// The flag belongs to the code that traces; this table only points at it, so a change made
// elsewhere shows up in the help at once.
struct TraceSwitch {
  std::atomic<uint8_t>* flag;
  const char* on;
  const char* off;
};
// The order is a contract twice over: mnt_Help matches entries to consecutive help rows, and
// mnt_TraceToggle takes the position as its index. Entry 0 is also the one whose state is saved.
const TraceSwitch kSwitches[] = {
    {&g_oTraceCmdEvt, "\r\n cmd/evt trace enabled\r\n", "\r\n cmd/evt trace disabled\r\n"},
    {&g_oTraceUms, "\r\n ums trace enabled\r\n", "\r\n ums trace disabled\r\n"},
    {&g_oTraceBackup, "\r\n backup message trace enabled\r\n", "\r\n backup message trace disabled\r\n"},
    {&g_oTraceHttp, "\r\n http trace enabled\r\n", "\r\n http trace disabled\r\n"},
    {&g_oTraceMt, "\r\n mt trace enabled -\r\n", "\r\n mt trace disabled -\r\n"},
    {&g_oTraceNms, "\r\n nms trace enabled\r\n", "\r\n nms trace disabled\r\n"},
};
constexpr int kSwitchCount = sizeof kSwitches / sizeof kSwitches[0];

// False covers both an absent key and any other result than kConfigOk, and callers then must not
// read `value`.
bool get_value(const char* key, char* value) { return ConfigGetParam(key, value, kValueBuffer) == kConfigOk; }

// A stored value in `format`, or the line `missing` when the key is absent.
void show_stored(const char* key, const char* format, const char* missing) {
  // `format` must hold exactly one %s. A key stored with an empty value still counts as present
  // here and prints as an empty field, unlike in show_tag.
  char value[kValueBuffer];
  if (get_value(key, value))
    TracePrintf(format, value);
  else
    TracePrintf("%s", missing);
}

// An address in use (network order) in `format`, or `missing` while it is 0.
void show_address(uint32_t address, const char* format, const char* missing) {
  // In network order the first octet is at the lowest memory address, so reading byte by byte
  // gives the dotted order on either endianness without a swap.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
  if (address != 0)
    TracePrintf(format, b[0], b[1], b[2], b[3]);
  else
    TracePrintf("%s", missing);
}

void show_kernel() {
  struct utsname u;
  if (uname(&u) != 0) {
    TracePrintf(" Kernel version : N/A\r\n\r\n");
    return;
  }
  // The copy is cut to 63 characters plus the NUL, so the search and the print below work on a
  // bounded, terminated text.
  char version[kKernelVersionKept + 1];
  size_t kept = strnlen(u.version, kKernelVersionKept);
  std::memcpy(version, u.version, kept);
  version[kept] = '\0';
  // The first word of the version text is dropped: for "#1 SMP Tue" the blank is at index 2, skip
  // becomes 3 and "SMP Tue" is shown. With no blank among the first 20 characters, 20 characters
  // are dropped instead.
  size_t skip = kKernelSkipMax;
  for (size_t i = 0; i < kKernelSkipMax && version[i] != '\0'; ++i)
    if (version[i] == ' ') {
      skip = i + 1;
      break;
    }
  // A text shorter than 20 characters without a blank leaves skip beyond its end; the length test
  // then gives an empty text instead of a pointer past the NUL.
  const char* rest = skip <= std::strlen(version) ? version + skip : "";
  TracePrintf(" Kernel version : %s, %s\r\n\r\n", u.release, rest);
}

// IPMODE decides first: only the exact value "REMOTE" counts, and SETDIRECTSENDING is then not
// looked at. Otherwise "NO" there means Local Remote Mode and any other stored value Local Mode.
void show_registration_mode() {
  char value[kValueBuffer];
  if (get_value("IPMODE", value) && std::strcmp(value, "REMOTE") == 0) {
    TracePrintf(" Registration Mode    : Remote Mode\r\n");
  } else if (get_value("SETDIRECTSENDING", value)) {
    if (std::strcmp(value, "NO") == 0)
      TracePrintf(" Registration Mode    : Local Remote Mode\r\n");
    else
      TracePrintf(" Registration Mode    : Local Mode\r\n");
  } else if (ConfigSetParam("SETDIRECTSENDING", "YES") == kConfigOk) {
    // Reached when SETDIRECTSENDING could not be read: the default "YES" has just been stored, so
    // merely viewing the configuration can write to the settings. If that store fails, no mode
    // line appears.
    TracePrintf(" Registration Mode    : Local Mode\r\n");
    ConfigCommit();
  }
}

// Unlike show_stored, this treats an empty stored value as not set, so a tag that was blanked
// shows the `missing` line.
void show_tag(const char* key, const char* format, const char* missing) {
  char value[kValueBuffer];
  if (get_value(key, value) && value[0] != '\0')
    TracePrintf(format, value);
  else
    TracePrintf("%s", missing);
}

// The two-character number of a "pid" word: "-05" reads -5 when `sign` allows it.
int two_digits(const char* word, bool sign) {
  // The minus sign is taken off before the two characters are counted, so "-05" keeps both digits.
  // Without `sign` a leading '-' is simply one of the two characters.
  bool negative = sign && word[0] == '-';
  const char* from = negative ? word + 1 : word;
  char digits[3] = {};
  // At most two characters are copied into three zeroed bytes, so atoi finds a terminator; "1234"
  // reads as 12, and a word without leading digits as 0.
  std::memcpy(digits, from, strnlen(from, 2));
  int n = std::atoi(digits);
  return negative ? -n : n;
}

// Only the usage line differs between the callers, so it comes in as `line2`, complete with its
// own line ending.
void pid_usage(const char* line2) {
  TracePrintf("\r\nProcess priority management tool\n\r");
  TracePrintf("%s", line2);
  TracePrintf("   Ex)  pid set 34 00\r\n");
}

// `end` is the line ending put after each row; mnt_LogTool passes "\n\r" for a bare "log" and
// "\r\n" for "log help".
void log_usage(const char* end) {
  TracePrintf("\r\nsystem log management tool%s", end);
  TracePrintf("usage : log view|clear [dump last]%s", end);
  TracePrintf("        view   - view reset history%s", end);
  TracePrintf("        clear  - clears reset history%s", end);
  TracePrintf("        dump   - view reset history with stack dump%s", end);
  TracePrintf("        last   - view a latest%s", end);
}

// Options start at word 2, after "log" and "view". They may come in either order or together, and
// unknown words are ignored.
void log_view(ConsoleCmdLine* line) {
  bool dump = false, last = false;
  for (uint32_t i = 2; i < line->argc; ++i) {
    if (std::strcmp(line->argv[i], "dump") == 0) dump = true;
    if (std::strcmp(line->argv[i], "last") == 0) last = true;
  }
  // faultlog_read is steered by its first argument: special values ask for the count or the entry
  // size, while an index from 0 reads that entry. A negative count is shown as 0 and ends the
  // command.
  int count = faultlog_read(kFaultLogCount, 0, nullptr, 0, 0);
  if (count < 0) count = 0;
  TracePrintf("\r\nTotal Fault Count = %d\n\r", count);
  if (count == 0) return;
  int size = faultlog_read(kFaultLogEntrySize, 0, nullptr, 0, 0);
  if (size <= 0) return;
  // One buffer of the reported entry size serves all entries in turn. The nothrow form turns a
  // failed allocation into a quiet return instead of an exception on the console thread.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(size)]);
  if (!buffer) return;
  // With "last" the loop starts at count - 1 and runs once: of 5 entries only index 4 is read,
  // shown as index(5). The printed number is one more than the one faultlog_read takes.
  for (int index = last ? count - 1 : 0; index < count; ++index) {
    int n = faultlog_read(index, 1, buffer.get(), dump ? 1 : 0, static_cast<size_t>(size));
    // An entry that cannot be read is skipped without a heading, so the printed numbers may have
    // gaps while the rest is still listed.
    if (n < 0) continue;
    TracePrintf("index(%d)\n\r", index + 1);
    TracePrintf("************************************************************\n\r");
    mnt_PrintChunked(buffer.get(), static_cast<size_t>(n));
  }
}

}  // namespace

void mnt_ShowVersion() {
  char board_version[kBootEnvText];
  if (bootenv_get("board_version", board_version, -1, sizeof board_version) == 0) {
    // Cuts the text to its first 51 characters; kBootEnvText has to stay above 51 for this index
    // to lie inside the array.
    board_version[kBootVersionKept] = '\0';
    TracePrintf("\r\n\r\n ArmBoot version : %s\r\n", board_version);
  } else {
    TracePrintf("\r\n\r\n ArmBoot version : N/A\r\n");
  }
  // The array starts zeroed and its last byte is forced to NUL after the call, so the print ends
  // within it even if the hook writes nothing or fills it completely.
  char dsp[kValueBuffer + 1] = {};
  g_console_cmd_ops.get().dsp_version(dsp, sizeof dsp);
  dsp[sizeof dsp - 1] = '\0';
  TracePrintf(" MSP version : %s\r\n", dsp);
  show_kernel();
  g_console_cmd_ops.get().con_prompt_versions();
  TracePrintf(" Current Application version : %s, last updated time & date - %s, %s\r\n", kFirmwareVersion,
              kFirmwareUpdateTime, kFirmwareUpdateDate);
  gpio_get_board_issue();
  // The history is stored oldest first and ends in a null pointer. Counting up to that null lets
  // the loop below print backwards, newest first, so new entries belong just before the null.
  int rows = 0;
  while (g_RevisionHistory[rows] != nullptr) ++rows;
  if (rows > 0) {
    TracePrintf("\r\n --- Revision History ---");
    for (int i = rows - 1; i >= 0; --i) TracePrintf("\n\r * %s", g_RevisionHistory[i]);
  }
  TracePrintf("\r\n\r\n");
}

void mnt_Help() {
  for (int row = 0; g_HelpTable[row][0] != '\0'; ++row) {
    // s is the row's place among the switches: row 3 gives 0, row 8 gives 5, and row 2 gives -1
    // and is plain. Switch rows serve as the format for their %c; the others go through "%s", so a
    // percent sign in them would print as it is.
    int s = row - kFirstSwitchRow;
    if (s >= 0 && s < kSwitchCount)
      TracePrintf(g_HelpTable[row], kSwitches[s].flag->load() ? 'Y' : 'N');
    else
      TracePrintf("%s", g_HelpTable[row]);
  }
}

void mnt_TraceToggle(int index) {
  if (index < 0 || index >= kSwitchCount) return;
  const TraceSwitch& s = kSwitches[index];
  uint8_t on = s.flag->load() ? 0 : 1;
  // Entry 0 goes through mnt_SetBoardTrace because its state is also stored under BTENABLE. The
  // other switches change only the flag in memory.
  if (index == 0)
    mnt_SetBoardTrace(on);
  else
    *s.flag = on;
  TracePrintf("%s", on ? s.on : s.off);
}

void mnt_SetBoardTrace(int on) {
  // Any non-zero argument becomes 1. The flag changes first, so tracing reacts without waiting for
  // the settings to be written.
  g_oTraceCmdEvt = on ? 1 : 0;
  ConfigSetParam("BTENABLE", on ? "YES" : "NO");
  ConfigCommit();
}

void mnt_ShowNetConfig() {
  TracePrintf("\r\n\r\n");
  show_registration_mode();
  char value[kValueBuffer];
  // Stays false when IF0DHCP is absent: no IP Mode line is printed and the stored addresses are
  // shown. Any stored value other than "FIXED" counts as DHCP.
  bool dhcp = false;
  if (get_value("IF0DHCP", value)) {
    dhcp = std::strcmp(value, "FIXED") != 0;
    TracePrintf(dhcp ? " IP Mode              : DHCP Mode\r\n" : " IP Mode              : Fixed Mode\r\n");
  }
  const char* kIpNa = " IP Address           : N/A\r\n";
  const char* kGatewayNa = " Gateway IP Address   : N/A\r\n";
  const char* kMaskNa = " Subnet Mask          : N/A\r\n";
  // Under DHCP the live globals are shown, because the stored addresses need not be those in use;
  // an address still 0 prints as N/A. In fixed mode the stored texts are shown.
  if (dhcp) {
    show_address(g_local_ip, " IP Address           : %d.%d.%d.%d\r\n", kIpNa);
    show_address(g_router_ip, " Gateway IP Address   : %d.%d.%d.%d\r\n", kGatewayNa);
    show_address(g_netmask, " Subnet Mask          : %d.%d.%d.%d\r\n", kMaskNa);
  } else {
    show_stored("IF0IPADDRESS", " IP Address           : %s\r\n", kIpNa);
    show_stored("IF0IPGATEWAY", " Gateway IP Address   : %s\r\n", kGatewayNa);
    show_stored("IF0IPNETMASK", " Subnet Mask          : %s\r\n", kMaskNa);
  }
  show_stored("DURPIPADDRESS", " DURP IP Address      : %s\r\n", " DURP IP Address      : N/A\r\n");
  show_tag("IF0VLANTAG", " VLAN Tag             : %s\r\n", " VLAN Tag             : N/A\r\n");
  show_tag("IF0PRIORITYTAG", " PRIORITY Tag         : %s\r\n", " PRIORITY Tag         : N/A\r\n");
  if (get_value("IF0MAC", value))
    TracePrintf(" mac address          : %s\r\n", value);
  else
    TracePrintf(" mac address has not been set.\r\n");
}

void mnt_FactoryNetConfig() {
  TracePrintf("\r\n All network configurations will be set to default.\r\n");
  TracePrintf(" If select 'Y', it will be reset after setting.\r\n\r\n");
  TracePrintf(" Proceed? (Y/N) : ");
  char key;
  // A non-zero result means no key was obtained, so the command ends with nothing changed. Only
  // 'y' or 'Y' goes on.
  if (mnt_WaitKey(&key) != 0) return;
  TracePrintf("%c\n\r", key);
  if (key == 'y' || key == 'Y')
    mnt_NetDefaultsAndReboot();
  else
    TracePrintf(" cancelled...\r\n\r\n");
}

// Does not return, since it ends in mnt_ConsoleRestart. It asks nothing itself; a caller wanting a
// confirmation must get it first, as mnt_FactoryNetConfig does.
void mnt_NetDefaultsAndReboot() {
  ConfigSetParam("IPMODE", "LOCAL");
  ConfigSetParam("SETDIRECTSENDING", "YES");
  ConfigSetParam("IF0DHCP", "FIXED");
  ConfigSetParam("IF0IPADDRESS", "10.10.10.246");
  ConfigSetParam("IF0IPGATEWAY", "10.10.10.254");
  ConfigSetParam("IF0IPNETMASK", "255.255.255.0");
  ConfigSetParam("DURPIPADDRESS", "10.10.10.2");
  ConfigSetParam("IF0VLANTAG", "");
  ConfigSetParam("IF0PRIORITYTAG", "");
  // One commit follows the whole group of settings, rather than one per key.
  ConfigCommit();
  bootenv_set_server_ip(inet_addr(kBootServerAddress));
  // The summary is fixed text, not read back from the settings, so a changed default above has to
  // be changed here as well.
  TracePrintf("\r\n ==============================\r\n");
  TracePrintf("   Mode     : LOCAL\r\n");
  TracePrintf("   DHCP     : DIABLED\r\n");
  TracePrintf("   IP       : 10.10.10.246\r\n");
  TracePrintf("   GATEWAY  : 10.10.10.254\r\n");
  TracePrintf("   SUBNET   : 255.255.255.0\r\n");
  TracePrintf("   DURK IP  : 10.10.10.2\r\n");
  TracePrintf("   VLAN ID  : N/A\r\n");
  TracePrintf("   VLAN PRI : N/A\r\n");
  TracePrintf(" ==============================\r\n");
  TracePrintf("\r\n rebooting...\r\n\r\n");
  msleep(kFactoryPauseMs);
  ConfigClearAll();
  msleep(kFactoryPauseMs);
  mnt_ConsoleRestart("RB_AUTOBOOT\r\n");
}

// The platform's restart (watchdog supervision on, kicking off), then reboot while the
// board still runs.
void mnt_ConsoleRestart(const char* text) {
  watchdog_enable();
  watchdog_kick_enabled = 0;
  // Holds the calling thread for kRestartWaits times kRestartWaitMs milliseconds before the first
  // reboot request.
  for (int i = 0; i < kRestartWaits; ++i) msleep(kRestartWaitMs);
  // There is no way out of this loop, so callers need no code after the call. If reboot() returns,
  // the request is repeated after kRebootRetryMs.
  for (;;) {
    TracePrintf("%s", text);
    board().reboot();
    msleep(kRebootRetryMs);
  }
}

// Restarts without asking; the command line is not used.
void mnt_Reset(ConsoleCmdLine*) {
  TracePrintf("\r\n reset ...\r\n\r\n");
  mnt_ConsoleRestart("\r\n RB_AUTOBOOT\r\n");
}

void mnt_TestReset(ConsoleCmdLine*) {
  TracePrintf("\r\n *** testing memory accessing violation ***\r\n");
  TracePrintf("      system should be restarted by watch-dog timer!\r\n\r\n");
  TracePrintf("      Do you want to continue this job? (y/n) : ");
  char key;
  if (mnt_WaitKey(&key) != 0) return;
  TracePrintf("%c\r\n", key);
  // Any key but 'y' or 'Y' cancels; after a yes the restart takes the same mnt_ConsoleRestart path
  // as mnt_Reset, following a pause of kTestResetDelayMs.
  if (key != 'y' && key != 'Y') {
    TracePrintf("Operation is cancelled\r\n");
    return;
  }
  TracePrintf("After a few time, system will be restarted...\r\n");
  msleep(kTestResetDelayMs);
  mnt_ConsoleRestart("\r\n RB_AUTOBOOT\r\n");
}

void mnt_LogTool(ConsoleCmdLine* line) {
  // Only fetched here; the text is not looked at until argc has shown that the word exists. An
  // unknown word falls through all branches and prints nothing.
  const char* arg = line->argv[1];
  if (line->argc < 2) {
    log_usage("\n\r");
  } else if (std::strcmp(arg, "help") == 0) {
    log_usage("\r\n");
  } else if (std::strcmp(arg, "view") == 0) {
    log_view(line);
  } else if (std::strcmp(arg, "clear") == 0) {
    TracePrintf("\n\r");
    // Clearing uses the same entry point as reading, with kFaultLogDelete in place of an index; no
    // buffer is needed.
    faultlog_read(kFaultLogDelete, 0, nullptr, 0, 0);
    TracePrintf("\n\r");
  }
}

// A pid of another program is refused by the host's seam; the second line then shows
// its priority unchanged.
void mnt_PidPriority(ConsoleCmdLine* line) {
  const char* op = line->argv[1];
  if (line->argc < 3) {
    pid_usage("usage : pid set|get pid # priority\n\r");
  } else if (std::strcmp(op, "help") == 0) {
    pid_usage("usage : pid set|get pid #\n\r");
  } else if (std::strcmp(op, "set") == 0) {
    // The check above guarantees only the pid word; "set" also reads argv[3], so it needs a fourth
    // word of its own.
    if (line->argc < 4) {
      pid_usage("usage : pid set|get pid # priority\n\r");
      return;
    }
    int pid = two_digits(line->argv[2], false);
    // Only the priority may carry a sign: "pid set 34 -05" gives pid 34 and priority -5.
    int priority = two_digits(line->argv[3], true);
    TracePrintf("\r\npid : %d, priority : %d\r\n", pid, priority);
    board().set_priority(pid, priority);
    errno = 0;
    // Asks the system again instead of repeating the requested number, so comparing the two lines
    // shows whether the change took effect.
    TracePrintf("pid : %d, priority : %d\r\n", pid, getpriority(PRIO_PROCESS, static_cast<id_t>(pid)));
  } else if (std::strcmp(op, "get") == 0) {
    int pid = two_digits(line->argv[2], false);
    TracePrintf("\r\npid : %d, priority : %d\r\n", pid, getpriority(PRIO_PROCESS, static_cast<id_t>(pid)));
  }
}
