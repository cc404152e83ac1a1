// What the console registers with the platform and the link, and the table of commands
// that other parts of the firmware serve (do-nothing defaults until they register).
#include <cstring>

#include "console/console.h"
#include "console/console_cmds.h"
#include "console/psu_mon.h"
#include "link/control/link_hooks.h"
#include "platform/hooks.h"
#include "voicemail/vm_console.h"
#include "voicemail/vm_dsp_sync.h"
#include "voicemail/vm_mail.h"

std::atomic<uint8_t> g_oCheckCabinet{0};

namespace {

uint8_t check_cabinet() { return g_oCheckCabinet; }
void check_cabinet_set(uint8_t on) { g_oCheckCabinet = on; }
int no_map() { return 0; }

void no_cmd(ConsoleCmdLine*) {}
void no_op() {}
// The DSP firmware's version text as the start-up's version query left it.
void dsp_version(char* out, size_t size) { dsp_version_copy(0, out, size); }
void usb_backup() { usb_backup_messages(); }
void eth_stats(int mode) { print_eth_stats(mode); }

constexpr ConsoleCommandOps kCommandDefaults = {
    no_cmd, no_cmd, no_cmd, no_cmd, no_cmd, no_cmd, no_cmd, no_cmd, no_cmd, no_cmd, no_cmd,
    no_cmd, no_cmd, no_cmd,                  // store, trace and small commands
    no_cmd, no_op,  no_op,  no_cmd,          // relay driver tools
    no_cmd, no_cmd, no_cmd, no_cmd,          // memory, thread and ping commands
    usb_backup, eth_stats, nms_dump_stat_tables, ums_show_status, con_prompt_versions, dsp_version,  // the voice-mail engine's
};

}  // namespace

HookTable<ConsoleCommandOps> g_console_cmd_ops{&kCommandDefaults};

void console_install_hooks() {
  static const PlatformConsoleOps platform_ops = {
      mnt_Init, no_map, mnt_NetDialogClear, mnt_IsTaskActive, mnt_NetDialogKey, mnt_IsConsoleBusy,
  };
  static const LinkConsoleOps link_ops = {psu_CtrlSend, check_cabinet, check_cabinet_set};
  g_platform_console_ops.install(&platform_ops);
  g_link_console_ops.install(&link_ops);
}
