// The console's start until the maintenance console lands: "Maint_Task" waits at the
// start gates, then reads lines from input port 0 through the line editor, as the
// "main>" interpreter will, and knows one order, "mexit".
#include <cstring>

#include "console/console.h"
#include "link/control/link_hooks.h"
#include "console/console_opt.h"
#include "platform/cli.h"
#include "platform/hooks.h"
#include "platform/startup.h"
#include "platform/systhread.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"

std::atomic<uint8_t> g_oCheckCabinet{0};

namespace {

uint8_t check_cabinet() { return g_oCheckCabinet; }
void check_cabinet_set(uint8_t on) { g_oCheckCabinet = on; }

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

// Until the console's other parts land, their entries are the platform's and the link's
// defaults.
void console_install_hooks() {
  static const PlatformConsoleOps platform_ops =
      g_platform_console_ops.defaults_with([](PlatformConsoleOps& o) { o.mnt_Init = mnt_init; });
  static const LinkConsoleOps link_ops = g_link_console_ops.defaults_with([](LinkConsoleOps& o) {
    o.check_cabinet = check_cabinet;
    o.check_cabinet_set = check_cabinet_set;
  });
  g_platform_console_ops.install(&platform_ops);
  g_link_console_ops.install(&link_ops);
}
