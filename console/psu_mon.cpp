// The power-supply monitor's thread, its control queue, the reply-frame parser and the
// checks of a reply. "PsuMon_Task" alone reads the queue, the parser and the last
// report; senders only put messages on the queue.
#include "console/psu_mon.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/msg.h>

#include "console/console.h"
#include "link/control/link.h"
#include "platform/line.h"
#include "platform/ports.h"
#include "platform/seam.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"
#include "platform/trace.h"

namespace {

constexpr char kLf = 0x0A;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1A;
constexpr char kCr = 0x0D;
constexpr char kAck = 0x06;
constexpr char kNak = 0x15;

constexpr uint8_t kCtrlStop = 0;
constexpr uint8_t kCtrlMonitor = 1;

std::atomic<int> g_ctrl_queue{-1};
std::atomic<long> g_ctrl_type{0};
int g_spare_queue = -1;  // made beside the control queue; carries nothing

PsuFrameParser g_PsuParser;
PsuFrameParser g_PsuLastReply;
char g_szPsuCommand[16];

// What the thread acts on between passes.
enum Mode { kModeIdle = 0, kModeSendNumber = 1, kModeConfirm = 2, kModeMonitor = 3 };
constexpr int kMonitoringOn = 3;

struct Monitor {
  int mode = kModeIdle;
  int monitoring = 0;
  uint16_t number = 0;
  uint16_t waits = 0;
};

bool is_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// The first "MC" in [from, end), or NULL.
const char* find_mc(const char* from, const char* end) {
  for (const char* p = from; p + 1 < end; ++p)
    if (p[0] == 'M' && p[1] == 'C') return p;
  return nullptr;
}

// The decimal number at `p` as atoi reads it (blanks, a sign, digits), held at 1000 once
// it passes 999, so no text overflows it.
int read_number(const char* p, const char* end) {
  while (p < end && is_blank(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  int n = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p)
    if (n <= kPsuCabinetMax) n = n * 10 + (*p - '0');
  if (n > kPsuCabinetMax) n = kPsuCabinetMax + 1;
  return negative ? -n : n;
}

// Checks 1 to 4 of a reply (5 too for a report); the cabinet number or a check result.
int check_reply(const char* text, int length, bool report) {
  if (text == nullptr || length < 0 || length > kPsuTextMax ||
      static_cast<int>(strnlen(text, kPsuTextMax + 1)) != length)
    return kPsuBadLength;
  const char* end = text + length;
  const char* mc = find_mc(text, end);
  const char* first = static_cast<const char*>(std::memchr(text, ' ', length));
  if (first != nullptr) {
    const char* second = static_cast<const char*>(std::memchr(first + 1, ' ', end - first - 1));
    if (second == nullptr) return kPsuNoSecondBlank;
    if (second - first - 1 > kPsuFieldMax) return kPsuLongField;
    if (mc != nullptr && mc > first && mc < second) mc = find_mc(mc + 2, end);
  }
  if (mc == nullptr) return kPsuNoMc;
  int number = read_number(mc + 2, end);
  if (number < 0 || number > kPsuCabinetMax) return kPsuBadNumber;
  if (report && length < kPsuReportMin) return kPsuShortReport;
  return number;
}

void send_byte(char c) { line_SerialPutcRaw(c); }

void reset_and_clear() {
  psu_ParserReset(&g_PsuParser);
  psu_StatusClear(&g_PsuLastReply);
}

// Applies one control message: one that is waiting, or with `wait` the next to come.
void take_ctrl(Monitor& m, bool wait) {
  uint8_t msg[kPsuCtrlRecvMax];
  int n = wait ? psu_CtrlWait(msg) : psu_CtrlRecv(msg);
  if (n <= 0) return;
  TracePrintf(" psu_mon> ctrl-message: %02x\n\r", msg[0]);
  if (msg[0] == kCtrlStop) {
    line_SetSuspended(kLineSerial, 1);
    m.mode = kModeIdle;
  } else if (msg[0] == kCtrlMonitor) {
    line_SetSuspended(kLineSerial, 0);
    if (n == 1) {
      m.mode = kModeMonitor;
    } else if (n >= 4 && msg[1] == 0) {
      m.number = static_cast<uint16_t>(msg[2] << 8 | msg[3]);
      std::snprintf(g_szPsuCommand, sizeof g_szPsuCommand, "setcn %03d", m.number);
      m.mode = kModeSendNumber;
    }
  }
}

// One byte for the parser; a complete report that is new is acknowledged and forwarded.
void monitor_step() {
  if (psu_RecvFrame(&g_PsuParser) == kPsuComplete) {
    int rc = psu_SaveMcReply(&g_PsuLastReply, g_PsuParser.text, g_PsuParser.length);
    g_PsuParser.length = rc;
    if (rc < 0) {
      TracePrintf(" psu_mon> decoding-error:%d\n\r", rc);
    } else if (rc > 0) {
      uint8_t report[256] = {};
      std::memcpy(report, g_PsuLastReply.text, static_cast<size_t>(rc));
      TracePrintf(" psu_mon> rcv_msg:%s[eol]\n\r", reinterpret_cast<char*>(report));
      psu_SendAck();
      link_send_psu_report(static_cast<uint8_t>(rc), report);
    }
    psu_ParserReset(&g_PsuParser);
  }
  msleep(kPsuPassMs);
}

// Waits for the unit to confirm the number just sent.
void confirm_step(Monitor& m) {
  if (psu_RecvFrame(&g_PsuParser) == kPsuComplete) {
    psu_SendAck();
    if (psu_ParseMcNumber(g_PsuParser.text, g_PsuParser.length) == m.number) {
      TracePrintf(" psu_mon> set of mc(%d) is ok!, start monitoring...\n\r", m.number);
      m.mode = kModeMonitor;
    } else {
      TracePrintf(" psu_mon> set of mc(%d) is fail!, set again...\n\r", m.number);
      m.mode = kModeSendNumber;
    }
    psu_ParserReset(&g_PsuParser);
    return;
  }
  if (++m.waits >= kPsuConfirmPasses) {
    TracePrintf(" psu_mon> set of mc(%d), no response!, set again...\n\r", m.number);
    m.mode = kModeSendNumber;
  }
  msleep(kPsuPassMs);
}

// While idle the monitor has nothing to do but wait for a control message, so it waits
// in the queue instead of looking every few milliseconds.
void pass(Monitor& m) {
  bool idle = m.mode == kModeIdle && m.monitoring == 0;
  take_ctrl(m, idle);
  if (m.mode == kModeIdle && m.monitoring == 0) {
    if (!idle) msleep(kPsuIdleMs);
  } else if (m.mode == kModeIdle) {
    m.monitoring = 0;
    reset_and_clear();
    TracePrintf(" psu_mon> stop monitoring...\n\r");
  } else if (m.monitoring != 0) {
    monitor_step();  // a new number waits for a stop first
  } else if (m.mode == kModeMonitor) {
    m.monitoring = kMonitoringOn;
    reset_and_clear();
    psu_SendNak();
    TracePrintf(" psu_mon> start monitoring...\n\r");
    monitor_step();
  } else if (m.mode == kModeSendNumber) {
    TracePrintf(" psu_mon> command: %s\n\r", g_szPsuCommand);
    psu_SendCommand(g_szPsuCommand);
    psu_SendNak();
    m.mode = kModeConfirm;
    m.waits = 0;
    monitor_step();
  } else {
    confirm_step(m);
  }
}

}  // namespace

int psu_Setup() {
  if (g_ctrl_queue >= 0) return 0;
  int queue = sys_MsgQueueNew(kPsuCtrlQueueBytes, nullptr);
  g_ctrl_type = sys_NewMsgType();
  g_spare_queue = sys_MsgQueueNew(kPsuSpareQueueBytes, nullptr);
  sys_NewMsgType();
  g_ctrl_queue = queue;
  return queue >= 0 ? 0 : -1;
}

int psu_CtrlQueue() { return g_ctrl_queue; }

long psu_CtrlType() { return g_ctrl_type; }

int psu_CtrlSend(const uint8_t* msg, uint16_t length) {
  int queue = g_ctrl_queue;
  if (msg == nullptr || length < 1 || length > kPsuCtrlMax || queue < 0) return 0;
  struct {
    long mtype;
    uint8_t data[kPsuCtrlMax];
  } m;
  m.mtype = g_ctrl_type;
  std::memcpy(m.data, msg, length);
  return msgsnd(queue, &m, length, IPC_NOWAIT) == 0 ? length : 0;
}

// MSG_NOERROR cuts a message too long for the buffer instead of leaving it at the
// queue's head, where it would block every message behind it.
int psu_CtrlRecv(uint8_t* buffer) {
  int queue = g_ctrl_queue;
  if (queue < 0) return 0;
  struct {
    long mtype;
    uint8_t data[kPsuCtrlRecvMax];
  } m;
  ssize_t n = msgrcv(queue, &m, sizeof m.data, g_ctrl_type, IPC_NOWAIT | MSG_NOERROR);
  if (n <= 0) return 0;
  std::memcpy(buffer, m.data, static_cast<size_t>(n));
  return static_cast<int>(n);
}

int psu_CtrlWait(uint8_t* buffer) {
  int queue = g_ctrl_queue;
  if (queue < 0) {
    msleep(kPsuIdleMs);
    return 0;
  }
  struct {
    long mtype;
    uint8_t data[kPsuCtrlRecvMax];
  } m;
  ssize_t n = msgrcv(queue, &m, sizeof m.data, g_ctrl_type, MSG_NOERROR);
  if (n <= 0) {
    msleep(kPsuIdleMs);  // interrupted, or the queue is gone
    return 0;
  }
  std::memcpy(buffer, m.data, static_cast<size_t>(n));
  return static_cast<int>(n);
}

void psu_ParserReset(PsuFrameParser* parser) {
  parser->state = kPsuIdle;
  parser->length = 0;
  parser->text[0] = '\0';
}

void psu_StatusClear(PsuFrameParser* last) { psu_ParserReset(last); }

int32_t psu_FeedByte(PsuFrameParser* p, char c, uint64_t now_ms) {
  if (p->state == kPsuComplete ||
      (p->state != kPsuIdle && now_ms - p->last_byte_ms >= kPsuSilenceMs))
    psu_ParserReset(p);
  p->last_byte_ms = now_ms;
  if (c == kLf) {
    switch (p->state) {
      case kPsuIdle: p->state = kPsuLf1; break;
      case kPsuLf1: p->state = kPsuLf2; break;
      case kPsuText: p->state = kPsuEnd1; break;
      case kPsuEnd1: p->state = kPsuEnd2; break;
      default: psu_ParserReset(p);
    }
  } else if (c == kCan) {
    if (p->state == kPsuEnd2) {
      p->text[p->length] = '\0';
      p->state = kPsuComplete;
    } else {
      psu_ParserReset(p);
    }
  } else {
    if (p->state == kPsuLf2) p->state = kPsuText;
    if (p->state != kPsuText) {
      psu_ParserReset(p);
    } else if (p->length < kPsuTextMax) {
      p->text[p->length++] = c;
    } else {
      TracePrintf(" psu_mon> msg overflow!\n\r");
    }
  }
  return p->state;
}

int32_t psu_RecvFrame(PsuFrameParser* parser) {
  char c;
  if (line_SerialGetcNb(&c) != 1) return 0;
  return psu_FeedByte(parser, c, sys_MonoMs());
}

int psu_ParseMcNumber(const char* text, int length) { return check_reply(text, length, false); }

int psu_SaveMcReply(PsuFrameParser* last, const char* text, int length) {
  int rc = check_reply(text, length, true);
  if (rc < 0) return rc;
  if (last->length == length && std::memcmp(last->text, text, static_cast<size_t>(length)) == 0) return 0;
  std::memcpy(last->text, text, static_cast<size_t>(length));
  last->text[length] = '\0';
  last->length = length;
  return length;
}

void psu_SendAck() { send_byte(kAck); }

void psu_SendNak() { send_byte(kNak); }

void psu_SendCommand(const char* text) {
  send_byte(kSub);
  for (const char* p = text; *p; ++p) {
    send_byte(*p);
    board().sleep_ns(1000);
  }
  send_byte(kCr);
}

void* PsuMon_Task(void*) {
  thread_register("PsuMon_Task");
  reset_and_clear();
  Monitor m;
  for (;;) pass(m);
  return nullptr;
}
