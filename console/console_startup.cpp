// The console's start until the maintenance console lands: "Maint_Task" waits at the
// start gates, then reads lines from input port 0 through the line editor, as the
// "main>" interpreter will, and knows one order, "mexit".
#include <cstring>

#include "console/console.h"
#include "console/console_opt.h"
#include "platform/cli.h"
#include "platform/hooks.h"
#include "platform/startup.h"
#include "platform/systhread.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"

namespace {

CmdHistory g_menu_history{};
ConsoleCmdLine g_menu_line;

void* maint_task(void*) {
  thread_register("Maint_Task");
  _WaitStartGateA();
  _WaitStartGateB();
  for (;;) {
    int rc = cli_ReadLine(0, 0, 0, 0, &g_menu_line, kMenuTimeoutTicks, &g_menu_history);
    if (rc == kCliPortClosed) msleep(100);
    if (rc != 0 || g_menu_line.argc == 0) continue;
    if (std::strcmp(g_menu_line.argv[0], "mexit") == 0) app_exit();
  }
  return nullptr;
}

int mnt_init() {
  hist_Init(&g_menu_history, "\n\rmain> ", kMenuHistory);
  sys_ThreadCreate(nullptr, kMaintStack, kSysThreadDefault, 0, maint_task, nullptr, true);
  return 0;
}

}  // namespace

// Until the console's other parts land, their entries are the platform's defaults.
void console_install_hooks() {
  static const PlatformConsoleOps ops = [] {
    PlatformConsoleOps o = g_platform_console_ops.defaults();
    o.mnt_Init = mnt_init;
    return o;
  }();
  g_platform_console_ops.install(&ops);
}
