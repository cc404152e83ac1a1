// The console's start until the maintenance console lands: "Maint_Task" waits at the
// start gates, then serves input port 0 and knows one order, "mexit".
#include <cstring>

#include "console/console.h"
#include "platform/console_hooks.h"
#include "platform/ports.h"
#include "platform/startup.h"
#include "platform/systhread.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"

namespace {

constexpr size_t kMaintStack = 32768;

void* maint_task(void*) {
  thread_register("Maint_Task");
  _WaitStartGateA();
  _WaitStartGateB();
  char line[64];
  size_t used = 0;
  for (;;) {
    char c;
    if (port_InGetc(0, &c) != 0) {
      msleep(10);
      continue;
    }
    if (c == '\r' || c == '\n') {
      line[used] = '\0';
      if (std::strcmp(line, "mexit") == 0) app_exit();
      used = 0;
    } else if (used + 1 < sizeof line) {
      line[used++] = c;
    }
  }
  return nullptr;
}

int mnt_init() {
  sys_ThreadCreate(nullptr, kMaintStack, kSysThreadDefault, 0, maint_task, nullptr, true);
  return 0;
}

}  // namespace

void console_install_hooks() { g_console_hooks.mnt_Init = mnt_init; }
