// The console's diagnostic commands: the relay driver's files and packet snapshots,
// the "/dev/mem" windows, threads, ping, and the store, trace and small commands, with
// the pieces of them that tests and fuzzers drive on texts of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/cli.h"
#include "platform/hook_table.h"

// ---- Operations of the voice-mail engine that these commands call ----
// Each does nothing (or answers its idle value) until the engine registers its table.
struct ConsoleEngineOps {
  void (*con_list)(const char* what);                       // "show"
  void (*con_dir)(const char* path);                        // "dir"
  void (*con_dump_web_file)(const char* name);              // "cat name"
  void (*con_dump_file)(const char* kind, uint16_t number);  // "cat kind n"
  void (*con_delete)(const char* kind, uint16_t number);    // "rm kind n|all", "rm sall"
  void (*con_delete_file)(const char* name);                // "rm name"
  void (*print_voice_stats)(int channel, int kind);         // "dsp stat"
  void (*nms_print_voice_stats)(int channel, int mode);     // "vstat"
  void (*set_ud_trace_dest)(uint32_t addr, const uint8_t mac[6]);  // "ud set"; addr network order
  void (*set_ud_trace)(int port, int on);                   // "ud en", "ud dis"
  void (*set_spu_trace)(int port, int bit);                 // "ud spu"
  void (*set_vapi_log_level)(int module, int level);        // "dbg"
  uint32_t (*email_send_gap)();                             // "gap": the mailer's pause, 50 ms units
  void (*set_email_send_gap)(uint32_t gap);
};
extern HookTable<ConsoleEngineOps> g_console_engine_ops;

// ---- Relay driver tools ----
void mnt_RelayPorts(ConsoleCmdLine* line);
void mnt_RelayCrypto();
void mnt_RelayStat();
void mnt_ProcRelayDump(ConsoleCmdLine* line);
// The whole text file at `path` into `out`: its length, 0 when empty, -errno when it
// cannot be opened.
long mnt_ReadProcFile(std::string& out, const char* path);
int mnt_WriteRelayDump(const char* text);
const char* mnt_FindArg(const ConsoleCmdLine* line, const char* text);
// Hex readers over a text of hex digits (each stops at a NUL).
const char* mnt_HexOffset(const char* text, size_t n);
unsigned mnt_Hex1(char c);
unsigned mnt_Hex2(const char* p);
unsigned mnt_Hex4(const char* p);
unsigned long mnt_Hex6(const char* p);
unsigned long mnt_Hex8(const char* p);

// The texts the relay files hold, shown as "rp <arg>", "rs" and a snapshot show them.
void mnt_ShowRelayPorts(const char* text, const char* arg);
void mnt_ShowRelayStat(const char* text);
// A snapshot's decoding options.
struct CaptureView {
  bool decode = false;
  int type = 0;  // 0 rtp or rtcp, 1 esp, 2 udp-encapsulated esp
  bool rtcp = false;
};
// The dump text after its "packet:" (hex) and the header before it: hex lines,
// capture time and, when asked, the decoded heads.
void mnt_ShowCapture(const char* text, const CaptureView& view);

// ---- Memory, thread and ping commands ----
int mnt_MapMemory();
void mnt_ThreadInfo(ConsoleCmdLine* line);
void mnt_Ping(ConsoleCmdLine* line);
void mnt_MemRead(ConsoleCmdLine* line);
void mnt_MemWrite(ConsoleCmdLine* line);
unsigned long mnt_RegBase();
uint8_t* mnt_RegMap();
unsigned long mnt_RegSize();
unsigned long mnt_MspBase();
uint8_t* mnt_MspMap();
unsigned long mnt_MspSize();
bool mnt_MspMapped();
unsigned long mnt_RoBase();
uint8_t* mnt_RoMap();
unsigned long mnt_RoSize();
bool mnt_RoMapped();
int mnt_QueryMspArea(uint32_t* base, uint32_t* size);  // 0, 1 refused, -100 no socket
int mnt_QueryRoArea(uint32_t* base, uint32_t* size);

// ---- Store, trace and small commands ----
void mnt_ShowGreetings(ConsoleCmdLine* line);
void mnt_Dir(ConsoleCmdLine* line);
void mnt_Cat(ConsoleCmdLine* line);
void mnt_Rm(ConsoleCmdLine* line);
void mnt_VapiLogLevel(ConsoleCmdLine* line);
void mnt_VoipStat(ConsoleCmdLine* line);
void mnt_VoiceStat(ConsoleCmdLine* line);
void mnt_UdTrace(ConsoleCmdLine* line);
void mnt_ClearWebPassword(ConsoleCmdLine* line);
void mnt_NullPacket(ConsoleCmdLine* line);
void mnt_EmailSendGap(ConsoleCmdLine* line);
void mnt_ManualRegister(ConsoleCmdLine* line);
void mnt_EnableMc(ConsoleCmdLine* line);
void mnt_DisableMc(ConsoleCmdLine* line);
int get_gateway_mac(uint32_t addr, uint8_t mac[6]);  // addr network order; 1 or 0

// ---- Number words without overflow: a value too large takes the largest ----
long mnt_DecWord(const char* text);              // leading decimal digits (sign allowed), 0 none
unsigned long mnt_HexWord(const char* text);     // hex, "0x"/"0X" skipped
unsigned long mnt_NumberWord(const char* text);  // decimal, or hex with "0x"/"0X"
