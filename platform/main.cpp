// The firmware's entry: start-up in its fixed order, then the 10 ms main loop until the
// exit order.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "console/console.h"
#include "link/control/link.h"
#include "platform/bootenv.h"
#include "platform/faultlog.h"
#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/startup.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"
#include "platform/trace.h"
#include "voicemail/voicemail.h"
#include "web/web.h"
#include "web/web_fw.h"

int main() {
  // A peer that goes away while we send to it is an error of that send, not our end.
  std::signal(SIGPIPE, SIG_IGN);
  console_install_hooks();
  web_install_hooks();
  vm_install_hooks();

  thread_register("main");
  setpriority(PRIO_PROCESS, static_cast<id_t>(getpid()), 20);
  std::memset(g_dsp_version_text, 0, sizeof g_dsp_version_text);
  g_main_tick = 0;
  gpio_open();
  TracePrintf("\r\n\r\n*************************************************************\r\n");
  watchdog_disable();
  g_start_time_text.set(StartTimeText{});
  bootenv_dev_open();
  if (net_link_init() == -1) startup_network_failure(link_dhcp_mode());
  VAINIT();
  _StartUartThreadTcpTrace();
  faultlog_trim(kFaultLogKeep);
  prompt_make_dirs();
  vm_remove_leftover_parts();
  fw_install_settle();
  watchdog_kick(1);
  init_linkprot();
  HttpWebserverStart();
  start_record_thread();
  spbackup_start_thread();
  ums_start_thread();
  watchdog_kick(1);
  g_oBoardIssue = gpio_get_board_issue();

  g_main_exit = 0;
  while (!g_main_exit) {
    ++g_main_tick;
    link_poll();
    reap_play_threads();
    msleep(10);
    std::fflush(stdout);
  }
  thread_unregister(0);
  return 0;
}
