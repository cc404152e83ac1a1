// The "main>" interpreter: one line at a time from the line editor, its first word
// looked up in the command table (or handed to the network dialog while it runs), and
// the shell command "sys".
#include <cctype>
#include <cstring>
#include <string>

#include "console/console.h"
#include "console/console_cmds.h"
#include "console/console_opt.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/seam.h"
#include "platform/startup.h"
#include "platform/systime.h"
#include "platform/trace.h"

namespace {

// One history serves every session; mnt_MainMenu fills it through cli_ReadLine, and mark() with
// forget_since() can take the newest entry out again.
CmdHistory g_MainHistory{};
ConsoleCmdLine g_menu_line;
// Writable because argv holds plain char pointers. The empty() test of the dialog compares against
// exactly this text.
char g_empty_line[2] = "\n";  // an empty line as the dialog receives it

void bad_input() { TracePrintf("\r\n\a\a\t Bad input!\n\r"); }
void prompt() { TracePrintf("%s", kMenuPrompt); }

// The table is fetched at each call, so a handler uses whatever entries are installed when the
// command is typed.
const ConsoleCommandOps& ops() { return g_console_cmd_ops.get(); }

// A row's handler; false when the interpreter prints no prompt after it.
using Handler = bool (*)(ConsoleCmdLine* line);

// The comma operator runs the command, drops any result it has and yields true, so dispatch()
// prints the prompt. The other one-line handlers that end in ", true" work the same way.
bool run_ver(ConsoleCmdLine*) { return mnt_ShowVersion(), true; }
bool run_bdissue(ConsoleCmdLine*) { return gpio_get_board_issue(), true; }
// The table's entry runs only with exactly one word after "reg". The result is false either way,
// so dispatch() adds no prompt.
bool run_reg(ConsoleCmdLine* l) {
  if (l->argc == 2) ops().mnt_ManualRegister(l);
  return false;
}
bool run_nr(ConsoleCmdLine* l) {
  const char* arg = l->argv[1];
  // The count is tested first, so a bare "nr" shows the configuration without strcmp touching arg.
  if (l->argc < 2 || std::strcmp(arg, "view") == 0) {
    mnt_ShowNetConfig();
  } else if (std::strcmp(arg, "set") == 0) {
    mnt_NetDialogStart();
    // The dialog has already printed its first question, and a prompt here would land behind it.
    return false;
  } else {
    bad_input();
  }
  return true;
}
bool run_factory(ConsoleCmdLine*) { return mnt_FactoryNetConfig(), true; }
// Index is a template argument because a Row holds a bare function pointer and has no room for
// data; each index gives a handler of its own.
template <int Index>
bool run_trace(ConsoleCmdLine*) {
  mnt_TraceToggle(Index);
  return true;
}
// Adapts a table entry that takes the line. The member pointer is fixed at compile time, but the
// entry itself is read from ops() when the command runs.
template <ConsoleCmd ConsoleCommandOps::*Entry>
bool run_op(ConsoleCmdLine* l) {
  (ops().*Entry)(l);
  return true;
}
// The same adapter for entries that take no argument; the words after the command are ignored.
template <void (*ConsoleCommandOps::*Entry)()>
bool run_op0(ConsoleCmdLine*) {
  (ops().*Entry)();
  return true;
}
bool run_eth(ConsoleCmdLine*) {
  TracePrintf("\r\n\r\n");
  ops().print_eth_stats(0);
  return true;
}
bool run_help(ConsoleCmdLine*) { return mnt_Help(), true; }
bool run_log(ConsoleCmdLine* l) { return mnt_LogTool(l), true; }
bool run_treset(ConsoleCmdLine* l) { return mnt_TestReset(l), true; }
bool run_reset(ConsoleCmdLine* l) { mnt_Reset(l); }
bool run_pid(ConsoleCmdLine* l) { return mnt_PidPriority(l), true; }
bool run_cctest(ConsoleCmdLine*) { return config_store_test(), true; }
bool run_sys(ConsoleCmdLine* l) { return mnt_SysCommand(l), true; }
bool run_mexit(ConsoleCmdLine*) {
  TracePrintf("\r\n exit main application\r\n");
  app_exit();
  return false;
}

// A null run marks a word that dispatch() handles itself, so run must be tested before it is
// called.
struct Row {
  const char* word;
  Handler run;
  bool prefix;  // compares only the first three characters ("mr.", "mw.")
};

// In the order of comparison; "exit" is the interpreter's own.
const Row kCommands[] = {
    {"ver", run_ver, false},
    {"bdissue", run_bdissue, false},
    {"reg", run_reg, false},
    {"nr", run_nr, false},
    {"factory", run_factory, false},
    {"bt", run_trace<0>, false},
    {"t1", run_trace<1>, false},
    {"t2", run_trace<2>, false},
    {"t3", run_trace<3>, false},
    {"mt", run_trace<4>, false},
    {"nms", run_trace<5>, false},
    {"dbg", run_op<&ConsoleCommandOps::mnt_VapiLogLevel>, false},
    {"backup", run_op0<&ConsoleCommandOps::usb_backup_messages>, false},
    {"eth", run_eth, false},
    {"dsp", run_op<&ConsoleCommandOps::mnt_VoipStat>, false},
    {"dir", run_op<&ConsoleCommandOps::mnt_Dir>, false},
    {"show", run_op<&ConsoleCommandOps::mnt_ShowGreetings>, false},
    {"cat", run_op<&ConsoleCommandOps::mnt_Cat>, false},
    {"rm", run_op<&ConsoleCommandOps::mnt_Rm>, false},
    {"null", run_op<&ConsoleCommandOps::mnt_NullPacket>, false},
    {"help", run_help, false},
    {"clearpw", run_op<&ConsoleCommandOps::mnt_ClearWebPassword>, false},
    {"vstat", run_op<&ConsoleCommandOps::mnt_VoiceStat>, false},
    {"nmsst", run_op0<&ConsoleCommandOps::nms_dump_stat_tables>, false},
    {"ud", run_op<&ConsoleCommandOps::mnt_UdTrace>, false},
    {"rp", run_op<&ConsoleCommandOps::mnt_RelayPorts>, false},
    {"rport", run_op<&ConsoleCommandOps::mnt_RelayPorts>, false},
    {"rc", run_op0<&ConsoleCommandOps::mnt_RelayCrypto>, false},
    {"rcrypto", run_op0<&ConsoleCommandOps::mnt_RelayCrypto>, false},
    {"rs", run_op0<&ConsoleCommandOps::mnt_RelayStat>, false},
    {"rstat", run_op0<&ConsoleCommandOps::mnt_RelayStat>, false},
    {"rd", run_op<&ConsoleCommandOps::mnt_ProcRelayDump>, false},
    {"rdump", run_op<&ConsoleCommandOps::mnt_ProcRelayDump>, false},
    {"ts", run_op<&ConsoleCommandOps::mnt_ThreadInfo>, false},
    {"ping", run_op<&ConsoleCommandOps::mnt_Ping>, false},
    {"mr", run_op<&ConsoleCommandOps::mnt_MemRead>, false},
    {"mr.", run_op<&ConsoleCommandOps::mnt_MemRead>, true},
    {"mw", run_op<&ConsoleCommandOps::mnt_MemWrite>, false},
    {"mw.", run_op<&ConsoleCommandOps::mnt_MemWrite>, true},
    {"exit", nullptr, false},
    {"log", run_log, false},
    {"treset", run_treset, false},
    {"reset", run_reset, false},
    {"pid", run_pid, false},
    {"cctest", run_cctest, false},
    {"sys", run_sys, false},
    {"gap", run_op<&ConsoleCommandOps::mnt_EmailSendGap>, false},
    {"enamc", run_op<&ConsoleCommandOps::mnt_EnableMc>, false},
    {"dismc", run_op<&ConsoleCommandOps::mnt_DisableMc>, false},
    {"mexit", run_mexit, false},
    {"ums", run_op0<&ConsoleCommandOps::ums_show_status>, false},
};

// The first match wins, so the order of the rows counts. "mr.b" fails the whole-word test of "mr"
// and then matches "mr." on its first three characters, while a plain "mr" stops at its own row.
// Returns null when no row fits.
const Row* find_row(const char* word) {
  for (const Row& row : kCommands) {
    bool match = row.prefix ? std::strncmp(word, row.word, 3) == 0 : std::strcmp(word, row.word) == 0;
    if (match) return &row;
  }
  return nullptr;
}

// kLeave makes mnt_MainMenu return; kNext goes on to read another line.
enum Outcome { kNext, kLeave };

// One line with words, outside the dialog.
Outcome dispatch(ConsoleCmdLine* line) {
  const char* word = line->argv[0];
  // One-letter words skip the table and go straight to the shortcuts below. Longer words that no
  // row matches get there too.
  if (std::strlen(word) > 1) {
    const Row* row = find_row(word);
    // This has to come before the call below, since the "exit" row has no handler to call.
    if (row != nullptr && row->run == nullptr) {
      TracePrintf("\n\r");
      return kLeave;
    }
    if (row != nullptr) {
      // The handler runs first, because the ports may move while it works. In that case no prompt
      // is printed, and the loop in mnt_MainMenu notices the move before it reads again.
      if (row->run(line) && !mnt_SessionMoved()) prompt();
      return kNext;
    }
  }
  // Only the first letter counts here, so an unlisted word such as "hlp" shows the help as well.
  if (word[0] == 'h' || word[0] == '?') {
    mnt_Help();
    prompt();
    return kNext;
  }
  // As with help, the first letter decides: "x" leaves, and so does an unlisted word that starts
  // with it.
  if (word[0] == 'x' || word[0] == 'X') {
    TracePrintf("\n\r");
    return kLeave;
  }
  bad_input();
  prompt();
  return kNext;
}

// A line read after the ports moved is the other line's: it leaves the history as the
// read found it (it might hold that user's password, typed where a prompt was expected).
struct HistoryMark {
  // The two history counters as they stood before a read; together they show whether the read
  // added an entry.
  uint32_t used, current;
};
HistoryMark mark() { return {g_MainHistory.used, g_MainHistory.current}; }
// Must follow a single read after mark(), as just one record is wiped. With both counters
// unchanged nothing was added and nothing is touched.
void forget_since(const HistoryMark& m) {
  if (g_MainHistory.used == m.used && g_MainHistory.current == m.current) return;
  // The record is picked through the current index, so this must happen before the counters are
  // set back below. Its text is zeroed first because moving the counters alone would leave the
  // characters in memory.
  ConsoleCmdLine* added = &g_MainHistory.records[g_MainHistory.current];
  std::memset(added->buffer, 0, sizeof added->buffer);
  std::memset(added->raw, 0, sizeof added->raw);
  cli_LineInit(added);
  g_MainHistory.used = m.used;
  g_MainHistory.current = m.current;
}

// Clears the shared line itself, which still holds the text after forget_since() has cleaned the
// history.
void wipe_line(ConsoleCmdLine* line) {
  std::memset(line->buffer, 0, sizeof line->buffer);
  std::memset(line->raw, 0, sizeof line->raw);
  cli_LineInit(line);
}

}  // namespace

// The history is made once, on first use, and lives as long as the process, so lines
// recalled survive from one session to the next.
int mnt_MainMenu(ConsoleCmdLine*) {
  // The initialiser of a function-local static runs once, so later sessions skip hist_Init and
  // find the old lines.
  static bool history_ready = (hist_Init(&g_MainHistory, kMenuPrompt, kMenuHistory), true);
  (void)history_ready;
  TracePrintf("\r\n");
  prompt();
  for (;;) {
    // Catches a move that happened while the previous command or dialog step was running, before
    // another line is read.
    if (mnt_SessionMoved()) return kMenuMoved;
    HistoryMark before = mark();
    int rc = cli_ReadLine(0, 0, 0, 0, &g_menu_line, kMenuTimeoutTicks, &g_MainHistory);
    // Tested before rc is looked at, so a move takes precedence over a closed port, a timeout or a
    // good line, and the text read is wiped in each of these cases.
    if (mnt_SessionMoved()) {
      forget_since(before);
      wipe_line(&g_menu_line);
      return kMenuMoved;
    }
    if (rc == kCliPortClosed) return kMenuClosed;
    if (rc == kCliTimedOut) return kMenuIdle;
    if (rc != 0 && g_menu_line.argc > 0) {
      TracePrintf("\a\a\t Bad input!\n\r");
      continue;
    }
    if (rc != 0 || g_menu_line.argc == 0) {
      if (g_dwNetDialogStep != 0) {
        // Inside the dialog, Enter alone is an answer, usually "keep the stored value". argc stays
        // as it was; the dialog accepts either a zero count or this text as empty.
        g_menu_line.argv[0] = g_empty_line;
        mnt_NetDialogStep(&g_menu_line);
      } else {
        prompt();
      }
      continue;
    }
    // Only the first word is lowered; arguments keep their case for paths and the like. The cast
    // is needed because tolower is undefined for negative char values.
    for (char* p = g_menu_line.argv[0]; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // Comes before dispatch(), so a word typed as an answer is never taken for a command while the
    // dialog runs.
    if (g_dwNetDialogStep != 0) {
      mnt_NetDialogStep(&g_menu_line);
      continue;
    }
    if (dispatch(&g_menu_line) == kLeave) return kMenuLeft;
  }
}

// Hands the words after "sys" to the shell as one command line. "sys ls /tmp" has argc 3 and gives
// "ls /tmp".
void mnt_SysCommand(ConsoleCmdLine* line) {
  if (line->argc < 2) {
    TracePrintf(" usage : sys shell-command\n\r");
    return;
  }
  std::string text;
  // Ping is given a count of three so that it ends by itself. Only the last word is kept as the
  // target: "sys ping -s 100 host" becomes "ping -c 3 host".
  if (std::strcmp(line->argv[1], "ping") == 0) {
    text = std::string("ping -c 3 ") + line->argv[line->argc - 1];
  } else {
    for (uint32_t i = 1; i < line->argc; ++i) {
      if (i > 1) text += ' ';
      text += line->argv[i];
    }
  }
  TracePrintf("\n\r");
  msleep(kShellPauseMs);
  // The watchdog is off just for the length of the shell call, which lasts as long as the command
  // does.
  watchdog_disable();
  board().shell(text.c_str());
  watchdog_enable();
}
