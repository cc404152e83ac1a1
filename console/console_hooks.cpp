// What the console registers with the platform and the link, and the table of commands
// that other parts of the firmware serve (do-nothing defaults until they register).
#include <cstring>

#include "console/console.h"
#include "console/console_cmds.h"
#include "console/mnt_diag.h"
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
// The DSP firmware's version text as the start-up's version query left it.
void dsp_version(char* out, size_t size) { dsp_version_copy(0, out, size); }
void usb_backup() { usb_backup_messages(); }
void eth_stats(int mode) { print_eth_stats(mode); }

constexpr ConsoleCommandOps kCommandDefaults = {
    mnt_ManualRegister, mnt_VapiLogLevel, mnt_VoipStat, mnt_Dir, mnt_ShowGreetings, mnt_Cat, mnt_Rm,
    mnt_NullPacket, mnt_ClearWebPassword, mnt_VoiceStat, mnt_UdTrace, mnt_EmailSendGap, mnt_EnableMc,
    mnt_DisableMc,                                                  // store, trace and small commands
    mnt_RelayPorts, mnt_RelayCrypto, mnt_RelayStat, mnt_ProcRelayDump,  // relay driver tools
    mnt_ThreadInfo, mnt_Ping, mnt_MemRead, mnt_MemWrite,            // memory, thread and ping commands
    usb_backup, eth_stats, nms_dump_stat_tables, ums_show_status, con_prompt_versions, dsp_version,  // the voice-mail engine's
};

}  // namespace

HookTable<ConsoleCommandOps> g_console_cmd_ops{&kCommandDefaults};

void console_install_hooks() {
  static const PlatformConsoleOps platform_ops = {
      mnt_Init, mnt_MapMemory, mnt_NetDialogClear, mnt_IsTaskActive, mnt_NetDialogKey, mnt_IsConsoleBusy,
  };
  static const LinkConsoleOps link_ops = {psu_CtrlSend, check_cabinet, check_cabinet_set};
  g_platform_console_ops.install(&platform_ops);
  g_link_console_ops.install(&link_ops);
}
