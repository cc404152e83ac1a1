// The console thread "Maint_Task": waits for a key, asks for the console password and
// runs the "main>" interpreter until the operator leaves, input port 0 closes, an hour
// passes without a key, or the console ports move to another line. A session belongs
// to the line it began on: once the ports have moved (a remote session accepted or
// ended) nothing read is acted on and the session ends with the exit banner.
#include <atomic>
#include <cctype>
#include <cstring>

#include "console/console.h"
#include "console/console_opt.h"
#include "console/psu_mon.h"
#include "link/control/link_opt.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/ports.h"
#include "platform/seam.h"
#include "platform/startup.h"
#include "platform/systhread.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"
#include "platform/trace.h"

namespace {

std::atomic<uint32_t> g_dwMaintSessionActive{0};
std::atomic<uint32_t> g_console_busy{0};
// Moves of input port 0 when the session began, and whether one runs.
std::atomic<uint32_t> g_session_moves{0};
std::atomic<bool> g_in_session{false};

ConsoleCmdLine g_login_line;

// The console password as the setting holds it, lower-cased (the typed word is).
void console_password(char* out, size_t size) {
  if (ConfigGetParam(kConsolePasswordKey, out, size) != kConfigOk || out[0] == '\0') {
    size_t n = strnlen(kConsolePasswordDefault, size - 1);
    std::memcpy(out, kConsolePasswordDefault, n);
    out[n] = '\0';
  }
  out[size - 1] = '\0';
  for (char* p = out; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}

// The first five characters of the first word against the password.
bool password_matches(const ConsoleCmdLine& line) {
  char password[kConfigTextMax + 2];
  console_password(password, sizeof password);
  bool ok = std::strncmp(line.argv[0], password, kPasswordCompared) == 0;
  std::memset(password, 0, sizeof password);
  return ok;
}

void wipe(ConsoleCmdLine& line) {
  std::memset(line.buffer, 0, sizeof line.buffer);
  std::memset(line.raw, 0, sizeof line.raw);
  cli_LineInit(&line);
}

enum SignIn { kSignedIn, kSignInEnded, kSignInMoved };

// The sign-in loop: the banner and one masked line, again until the password comes.
SignIn sign_in() {
  for (;;) {
    mnt_PrintLoginBanner();
    int rc = cli_ReadLine(0, 0, 1, 1, &g_login_line, kMenuTimeoutTicks, nullptr);
    bool moved = mnt_SessionMoved();
    bool ok = !moved && rc == 0 && g_login_line.argc > 0 && password_matches(g_login_line);
    uint32_t argc = g_login_line.argc;
    wipe(g_login_line);
    if (moved) return kSignInMoved;
    if (rc == kCliPortClosed) return kSignInEnded;
    if (rc == kCliTimedOut) {
      TracePrintf("\n\r");
      return kSignInEnded;
    }
    if (rc != 0) continue;
    if (argc == 0) {
      if (g_dwNetDialogStep == 0) TracePrintf("\n\r");
      return kSignInEnded;
    }
    if (ok) return kSignedIn;
  }
}

void* maint_task(void*) {
  thread_register("Maint_Task");
  _WaitStartGateA();
  TracePrintf("\n\r Kavro System, %s Maintenance Utility \n\r version %s, last updated time & date - %s, %s\n\r",
              kBoardName, kFirmwareVersion, kFirmwareUpdateTime, kFirmwareUpdateDate);
  _WaitStartGateB();
  for (;;) {
    char key;
    if (port_InWaitc(0, &key) != 0) {  // idle without polling until a key comes
      sys_SleepMs(kIdlePollMs);
      continue;
    }
    mnt_Session();  // the key only starts it
    sys_SleepMs(kIdlePollMs);
  }
  return nullptr;
}

}  // namespace

int mnt_Init() {
  psu_Setup();
  sys_ThreadCreate(nullptr, kPsuMonStack, kSysThreadDefault, 0, PsuMon_Task, nullptr, true);
  sys_ThreadCreate(nullptr, kMaintStack, kSysThreadDefault, 0, maint_task, nullptr, true);
  return 0;
}

bool mnt_SessionMoved() { return g_in_session && port_InMoves(0) != g_session_moves; }

void mnt_Session() {
  g_session_moves = port_InMoves(0);
  g_in_session = true;
  g_console_busy = 1;
  int line = port_OutLine(0);
  port_InClaim(0);
  port_MuteOthers(line, 0);
  SignIn s = sign_in();
  if (s == kSignedIn) {
    mnt_SetTaskActive("Maint_Task", 1);
    mnt_MainMenu(nullptr);
    mnt_SetTaskActive("Maint_Task", 0);
  }
  if (s != kSignInEnded) {
    TraceFlushInput();
    mnt_PrintExitBanner();
  }
  // A dialog left open would take the next session's keys, and at its last question
  // ignore Enter at the password prompt.
  mnt_NetDialogClear();
  port_UnmuteOthers(port_OutLine(0), 0);
  if (port_OutLine(0) != line) port_UnmuteOthers(line, 0);
  port_InRelease(0);
  g_in_session = false;
  g_console_busy = 0;
}

int mnt_SetTaskActive(const char* name, int on) {
  if (name == nullptr || std::strcmp(name, "Maint_Task") != 0) return 0;
  g_dwMaintSessionActive = on != 0 ? 1 : 0;
  return 1;
}

int mnt_IsTaskActive() { return static_cast<int>(g_dwMaintSessionActive.load()); }

int mnt_IsConsoleBusy() { return static_cast<int>(g_console_busy.load()); }

void mnt_PrintLoginBanner() {
  TracePrintf("\r\n#############################################\r\n");
  TracePrintf("     Halvane %s %s (%s)\r\n", kBoardName, kFirmwareVersion, kFirmwareDate);
  TracePrintf("#############################################\r\n\r\n");
  TracePrintf("Enter Password: ");
}

void mnt_PrintExitBanner() {
  TracePrintf("\n\n\n\r Kavro System, %s Maintenance Utility\n\r", kBoardName);
  TracePrintf("\t\t\a\a- %s, %s\n\r", kConsoleBuildTime, kConsoleBuildDate);
}

void mnt_PrintChunked(const char* text, size_t length) {
  char piece[kChunkBytes + 1];
  for (size_t done = 0; done < length;) {
    size_t n = length - done < kChunkBytes ? length - done : kChunkBytes;
    std::memcpy(piece, text + done, n);
    piece[n] = '\0';
    TracePrintf("%s", piece);
    board().sleep_ns(1000);
    done += n;
  }
}

int mnt_WaitKey(char* key) {
  for (;;) {
    if (mnt_SessionMoved()) return -1;
    int rc = TraceGetChar(key);
    if (rc == 0) return mnt_SessionMoved() ? -1 : 0;
    if (rc != -1) return -1;
    sys_SleepMs(kIdlePollMs);
  }
}
