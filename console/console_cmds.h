// Console commands whose handlers other parts of the firmware provide: the store, DSP,
// relay, memory, thread, ping, mail and statistics commands. The interpreter calls them
// through this table; each entry does nothing until its owner registers a table with
// it (console_install_hooks), so every word of the command table is served.
#pragma once

#include <cstddef>

#include "platform/cli.h"
#include "platform/hook_table.h"

using ConsoleCmd = void (*)(ConsoleCmdLine* line);

struct ConsoleCommandOps {
  // ---- Store, trace and small commands ----
  ConsoleCmd mnt_ManualRegister;    // "reg"
  ConsoleCmd mnt_VapiLogLevel;      // "dbg"
  ConsoleCmd mnt_VoipStat;          // "dsp"
  ConsoleCmd mnt_Dir;               // "dir"
  ConsoleCmd mnt_ShowGreetings;     // "show"
  ConsoleCmd mnt_Cat;               // "cat"
  ConsoleCmd mnt_Rm;                // "rm"
  ConsoleCmd mnt_NullPacket;        // "null"
  ConsoleCmd mnt_ClearWebPassword;  // "clearpw"
  ConsoleCmd mnt_VoiceStat;         // "vstat"
  ConsoleCmd mnt_UdTrace;           // "ud"
  ConsoleCmd mnt_EmailSendGap;      // "gap"
  ConsoleCmd mnt_EnableMc;          // "enamc"
  ConsoleCmd mnt_DisableMc;         // "dismc"
  // ---- Relay driver tools ----
  ConsoleCmd mnt_RelayPorts;        // "rp", "rport"
  void (*mnt_RelayCrypto)();        // "rc", "rcrypto"
  void (*mnt_RelayStat)();          // "rs", "rstat"
  ConsoleCmd mnt_ProcRelayDump;     // "rd", "rdump"
  // ---- Memory, thread and ping commands ----
  ConsoleCmd mnt_ThreadInfo;        // "ts"
  ConsoleCmd mnt_Ping;              // "ping"
  ConsoleCmd mnt_MemRead;           // "mr", "mr."
  ConsoleCmd mnt_MemWrite;          // "mw", "mw."
  // ---- The voice-mail engine's console calls ----
  void (*usb_backup_messages)();    // "backup"
  void (*print_eth_stats)(int reset);  // "eth"
  void (*nms_dump_stat_tables)();   // "nmsst"
  void (*ums_show_status)();        // "ums"
  void (*con_prompt_versions)();    // "ver": the prompt sets' versions
  // "ver": the DSP firmware's version text into `out` (NUL-terminated); empty when unknown.
  void (*dsp_version)(char* out, size_t size);
};

extern HookTable<ConsoleCommandOps> g_console_cmd_ops;
