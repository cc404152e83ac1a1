// The store commands ("show", "dir", "cat", "rm"), the DSP and trace commands ("dbg",
// "dsp stat", "vstat", "ud"), the settings commands ("clearpw", "null", "gap"), "reg",
// and "enamc"/"dismc" for the power-supply monitor. The store, statistics and trace
// operations are the voice-mail engine's, called through g_console_engine_ops.
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "console/mnt_diag.h"
#include "console/psu_mon.h"
#include "link/control/link.h"
#include "link/control/link_state.h"
#include "platform/config.h"
#include "platform/msgnum.h"
#include "platform/netlib.h"
#include "platform/trace.h"
#include "VAPI/utils/ut.h"
#include "voicemail/vm_console.h"
#include "voicemail/vm_mail_content.h"
#include "voicemail/vm_passthru.h"
#include "web/http.h"

namespace {

constexpr int kArpWaitMs = 100;  // "ud set": the gateway's ARP answer
// The stored gap is a count of these units, not milliseconds: a setting of 3 is shown as 150 ms.
constexpr uint32_t kGapUnitMs = 50;

// The voice-mail engine's console operations; a test registers its own table.
void voice_stats(int channel, int kind) { print_voice_stats(channel, kind); }
// The range check comes before the cast to uint8_t, so a channel of 256 is dropped instead of
// wrapping to 0.
void nms_voice_stats(int channel, int mode) {
  if (channel >= 0 && channel <= 0xFF) nms_print_voice_stats(static_cast<uint8_t>(channel), mode);
}
uint32_t gap() { return g_dwEmailSendGap; }
void set_gap(uint32_t v) { g_dwEmailSendGap = v; }

// The entries are matched by position, so their order must follow the members of ConsoleEngineOps.
// Two entries of the same signature could be swapped without a compile error.
constexpr ConsoleEngineOps kEngineDefaults = {
    con_list,        con_dir,         con_dump_web_file,  con_dump_file, con_delete,
    con_delete_file, voice_stats,     nms_voice_stats,    set_ud_trace_dest,
    set_ud_trace,    set_spu_trace,   set_vapi_log_level, gap,           set_gap,
};

// Asked again for each operation and not kept, so a command uses the table that is registered when
// it runs.
const ConsoleEngineOps& engine() { return g_console_engine_ops.get(); }

uint16_t msg_number(const char* word) { return static_cast<uint16_t>(mnt_ParseMsgNumber(word)); }

// Clamps instead of casting. Where long is 64 bits, 4294967297 would otherwise narrow to 1 and
// pass a channel check; here it becomes INT_MAX and fails it.
int dec_int(const char* word) {
  long v = mnt_DecWord(word);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// The callers' ranges start at '0' or '1', so an empty word fails on w[0] and w[1] is not read.
// "12" fails because its second character is not the terminator.
bool one_char(const char* w, char lo, char hi) { return w[0] >= lo && w[0] <= hi && w[1] == '\0'; }

void ud_usage() {
  TracePrintf("   ud set [0|1] dst_mac dst_ip : 0(ip):1(mac), ex) ud set 0 0002a5e1f3c4 10.10.10.2\r\n");
  TracePrintf("   ud en  [0-8] : 0~7, 8 for all\r\n");
  TracePrintf("   ud dis [0-8] : 0~7, 8 for all\r\n");
  TracePrintf("   ud spu [0-8] [0|1] : 0~7, 8 for all, 0(dis):1(en)\r\n");
}

// Checks the words from left to right and stops at the first bad one; the ^ in the message stands
// before the word at fault. argc is not looked at, so argv[2] to argv[4] must be readable strings
// even when fewer words were typed.
void ud_set(ConsoleCmdLine* line) {
  const char* mode = line->argv[2];
  if (!one_char(mode, '0', '1')) {
    TracePrintf("   ud set ^[0|1] dst_mac dst_ip\r\n");
    return;
  }
  g_redirect_index = static_cast<uint8_t>(mode[0] - '0');
  const char* m = line->argv[3];
  bool hex = std::strlen(m) == 12;
  // The length was tested first, so twelve characters are there to read. The cast matters because
  // isxdigit is undefined for a negative char.
  for (size_t i = 0; hex && i < 12; ++i) hex = std::isxdigit(static_cast<unsigned char>(m[i])) != 0;
  if (!hex) {
    TracePrintf("   ud set [0|1] ^dst_mac dst_ip\r\n");
    return;
  }
  uint8_t mac[6];
  for (int i = 0; i < 6; ++i) {
    // Two digits make one byte: 0002a5e1f3c4 becomes 00 02 a5 e1 f3 c4.
    char t[3] = {m[2 * i], m[2 * i + 1], '\0'};
    mac[i] = static_cast<uint8_t>(std::strtoul(t, nullptr, 16));
  }
  // In mode 1 the MAC alone names the destination: the address goes down as 0 and a typed dst_ip
  // is ignored.
  if (mode[0] == '1') {
    engine().set_ud_trace_dest(0, mac);
    return;
  }
  struct in_addr a {};
  if (inet_aton(line->argv[4], &a) == 0 || a.s_addr == 0) {
    TracePrintf("   ud set [0|1] dst_mac ^dst_ip\r\n");
    return;
  }
  // For an address on the local subnet the typed MAC stays in use; for one beyond it,
  // get_gateway_mac overwrites it with the router's. If ARP fails, the trace destination is not
  // changed.
  if (get_gateway_mac(a.s_addr, mac) == 1) engine().set_ud_trace_dest(a.s_addr, mac);
}

void ud_switch(ConsoleCmdLine* line, bool on) {
  const char* name = on ? "en " : "dis";
  if (line->argc != 3) {
    TracePrintf("   ud %s [0-8] : 0~7, 8 for all\r\n", name);
    return;
  }
  if (!one_char(line->argv[2], '0', '8')) {
    TracePrintf(on ? "   ud en ^[0-8]\r\n" : "   ud dis ^[0-8]\r\n");
    return;
  }
  engine().set_ud_trace(line->argv[2][0] - '0', on ? 1 : 0);
}

void ud_spu(ConsoleCmdLine* line) {
  if (line->argc != 4) {
    TracePrintf("   ud spu [0-8] [0|1] : 0~7, 8 for all, 0(dis):1(en)\r\n");
    return;
  }
  if (!one_char(line->argv[2], '0', '8')) {
    TracePrintf("   ud spu ^[0-8] [0|1]\r\n");
    return;
  }
  if (!one_char(line->argv[3], '0', '1')) {
    TracePrintf("   ud spu [0-8] ^[0|1]\r\n");
    return;
  }
  engine().set_spu_trace(line->argv[2][0] - '0', line->argv[3][0] - '0');
}

// Builds the four-byte control message that take_ctrl in psu_mon.cpp decodes: on or off, a zero,
// then the cabinet number with its high byte first. "enamc 300" sends 01 00 01 2c. With no word
// the number is 0, and a stop message's number is not read.
void cabinet_monitor(ConsoleCmdLine* line, uint8_t on) {
  if (line->argc > 2) return;
  long n = line->argc == 2 ? mnt_DecWord(line->argv[1]) : 0;
  uint16_t cabinet = static_cast<uint16_t>(n);
  g_oCheckCabinet = on;
  const uint8_t msg[4] = {on, 0, static_cast<uint8_t>(cabinet >> 8), static_cast<uint8_t>(cabinet & 0xFF)};
  // The bytes are copied into the queue without waiting, so msg may be a local and the console
  // thread is not held up.
  psu_CtrlSend(msg, sizeof msg);
}

}  // namespace

HookTable<ConsoleEngineOps> g_console_engine_ops{&kEngineDefaults};

// ---- Store commands ----

void mnt_ShowGreetings(ConsoleCmdLine* line) {
  if (line->argv[1][0] != '\0') engine().con_list(line->argv[1]);
}

void mnt_Dir(ConsoleCmdLine* line) {
  if (line->argc == 2) engine().con_dir(line->argv[1]);
}

void mnt_Cat(ConsoleCmdLine* line) {
  if (line->argc == 2)
    engine().con_dump_web_file(line->argv[1]);
  else if (line->argc == 3)
    engine().con_dump_file(line->argv[1], msg_number(line->argv[2]));
}

void mnt_Rm(ConsoleCmdLine* line) {
  if (line->argc == 2) {
    // A lone "sall" is a keyword, so it is not tried as a file name.
    if (std::strcmp(line->argv[1], "sall") == 0)
      engine().con_delete("sall", 0);
    else
      engine().con_delete_file(line->argv[1]);
  } else if (line->argc == 3) {
    if (std::strcmp(line->argv[2], "all") == 0) {
      engine().con_delete(line->argv[1], 0);
    } else {
      uint16_t n = msg_number(line->argv[2]);
      // 0 is what the "all" branch passes, so a number that comes out as 0 must not reach
      // con_delete: it would make the same call as "all".
      if (n != 0) engine().con_delete(line->argv[1], n);
    }
  }
}

// ---- DSP and trace commands ----

void mnt_VapiLogLevel(ConsoleCmdLine* line) {
  static const char* const kNames[] = {"INFO", "DEBUG", "PACKET", "WARN", "ALWYS", "USERDBG", "NODBG"};
  if (line->argc < 2) {
    engine().set_vapi_log_level(0, 6);
    TracePrintf("\r\n vapi log blocked\r\n");
    return;
  }
  const char* w = line->argv[1];
  // The accepted range must match kNames, which is indexed by level - 1: "3" picks kNames[2],
  // PACKET.
  if (!one_char(w, '1', '7')) return;
  int level = w[0] - '0';
  TracePrintf("\r\n set dbg level to [%s]\r\n", kNames[level - 1]);
  engine().set_vapi_log_level(0, level);
  TracePrintf("\r\n");
}

void mnt_VoipStat(ConsoleCmdLine* line) {
  if (line->argc != 4 || std::strcmp(line->argv[1], "stat") != 0) return;
  TracePrintf("\r\n\r\n");
  int channel = dec_int(line->argv[2]);
  long mask = mnt_DecWord(line->argv[3]);
  // Channels count from 1 here, but from 0 in mnt_VoiceStat.
  if (channel < 1 || channel > 8) return;
  // The mask bits are independent: 1 prints the first page, 2 the second and 3 both.
  if (mask & 1) {
    TracePrintf("--- voip statistics [ch%d, p1] ---\n\r", channel);
    engine().print_voice_stats(channel, 16);
  }
  if (mask & 2) {
    TracePrintf("--- voip statistics [ch%d, p2] ---\n\r", channel);
    engine().print_voice_stats(channel, 1);
  }
}

void mnt_VoiceStat(ConsoleCmdLine* line) {
  if (line->argc == 3) {
    int channel = dec_int(line->argv[1]);
    int mode = dec_int(line->argv[2]);
    // The mode is handed on unchecked; the channel must be 0 to 7, tighter than the default
    // table's own limit of 255.
    if (channel >= 0 && channel <= 7) engine().nms_print_voice_stats(channel, mode);
  }
  TracePrintf("\r\n");
}

void mnt_UdTrace(ConsoleCmdLine* line) {
  const char* w = line->argv[1];
  if (std::strcmp(w, "set") == 0)
    ud_set(line);
  else if (std::strcmp(w, "en") == 0)
    ud_switch(line, true);
  else if (std::strcmp(w, "dis") == 0)
    ud_switch(line, false);
  else if (std::strcmp(w, "spu") == 0)
    ud_spu(line);
  else
    ud_usage();
}

int get_gateway_mac(uint32_t addr, uint8_t mac[6]) {
  uint32_t mask = g_netmask;
  if ((g_local_ip & mask) == (addr & mask)) return 1;
  struct sockaddr_in gw {};
  gw.sin_family = AF_INET;
  gw.sin_addr.s_addr = g_router_ip;
  // The answer lands here first, so a failed lookup leaves the caller's mac as it was.
  uint8_t found[6] = {};
  if (netlib_arp_resolve(kNetIfEth0, &gw, found, kArpWait, kArpWaitMs) != 0) {
    TracePrintf("fail to get hw address\r\n");
    return 0;
  }
  std::memcpy(mac, found, 6);
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &gw.sin_addr, t, sizeof t);
  TracePrintf("gateway ip : %s\r\n", t);
  TracePrintf("gateway mac : %02x%02x%02x%02x%02x%02x\r\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return 1;
}

// ---- Settings commands ----

void mnt_ClearWebPassword(ConsoleCmdLine*) {
  TracePrintf("Are you sure to clear Web Password? (y/n) : ");
  char key;
  // A non-zero result means the session moved or input failed; leaving here keeps a key from
  // another line from confirming the change.
  if (mnt_WaitKey(&key) != 0) return;
  TracePrintf("%c\n\r", key);
  if (key != 'y' && key != 'Y') {
    TracePrintf("Operation is cancelled\n\r");
    return;
  }
  g_bAuthenticationEnabled = 0;
  ConfigSetParam("$PWVAL", "");
  ConfigCommit();
  TracePrintf("Web password cleared successfully\n\r");
}

void mnt_NullPacket(ConsoleCmdLine* line) {
  if (line->argc < 2) return;
  // The number serves just as a check that the word is non-zero; the typed text itself is what
  // gets stored.
  if (msg_number(line->argv[1]) == 0) return;
  ConfigSetParam("NULLPACKET", line->argv[1]);
  ConfigCommit();
}

void mnt_EmailSendGap(ConsoleCmdLine* line) {
  char c = line->argv[1][0];
  if (line->argc == 2 && c >= '1' && c <= '4') {
    uint32_t v = static_cast<uint32_t>(c - '0');
    engine().set_email_send_gap(v);
    TracePrintf("\r\nEM> set e-mail sending gap to %d ms\r\n\r\n", static_cast<int>(v * kGapUnitMs));
    return;
  }
  // Reached with no word, with extra words or with a first character outside 1 to 4; it reports
  // the gap and changes nothing.
  TracePrintf("\r\nEM> current e-mail sending gap is %d ms\r\n\r\n",
              static_cast<int>(engine().email_send_gap() * kGapUnitMs));
}

// ---- Link and power-supply commands ----

void mnt_ManualRegister(ConsoleCmdLine* line) {
  uint32_t n = mnt_ParseMsgNumber(line->argv[1]);
  // Tested before g_link_up, so a link that is already registered is not sent a second
  // registration.
  if (link_ready()) {
    TracePrintf("\r\n!!already registered status!!\r\n");
  } else if (g_link_up != 0) {
    TracePrintf("\r\n!!send registration message manually!!\r\n");
    // The typed number is reduced to a flag: 5 and 1 both send 1.
    link_send_registration(n != 0 ? 1 : 0, 0);
  } else {
    TracePrintf("\r\n!!link status - disconnected!!\r\n");
  }
}

// The 1 and 0 serve both as the g_oCheckCabinet value and as the message's first byte, so they
// must stay equal to kCtrlMonitor and kCtrlStop.
void mnt_EnableMc(ConsoleCmdLine* line) { cabinet_monitor(line, 1); }
void mnt_DisableMc(ConsoleCmdLine* line) { cabinet_monitor(line, 0); }
