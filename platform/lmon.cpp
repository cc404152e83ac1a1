#include "platform/lmon.h"

#include "platform/console_hooks.h"
#include "platform/ports.h"
#include "platform/systhread.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"

namespace {

constexpr size_t kLmonStack = 32768;

void* lmon_task(void*) {
  thread_register("LMON_Task");
  for (;;) {
    port_DrainAll();
    port_FeedAll();
    msleep(g_console_hooks.mnt_IsTaskActive() == 1 ? 1 : 5);
  }
  return nullptr;
}

}  // namespace

int lmon_Init() {
  return sys_ThreadCreate(nullptr, kLmonStack, kSysThreadDefault, 0, lmon_task, nullptr, true) == 0 ? 0 : -1;
}
