// The power-supply monitor: on request it takes serial line 0 from the console, tells
// the cabinet's power-supply unit its cabinet number ("setcn %03d"), checks the unit's
// confirmation and then forwards each new report frame to the call server.
//
// Line framing: a command is SUB, the text, CR; ACK and NAK are single bytes; a reply
// frame is LF LF, 1 to 100 text bytes, LF LF, CAN.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/console_opt.h"

// Reply-frame parser states.
enum PsuState : int32_t {
  kPsuIdle = 0,
  kPsuLf1 = 1,       // after one LF
  kPsuLf2 = 2,       // after two LF
  kPsuText = 3,
  kPsuEnd1 = 4,      // after one closing LF
  kPsuEnd2 = 5,      // after two closing LF
  kPsuComplete = 6,
};

struct PsuFrameParser {
  int32_t state;
  int32_t length;             // text bytes stored
  char text[kPsuTextMax + 1];
  uint64_t last_byte_ms;      // monotonic time of the last byte, for the silence rule
};

// Check results of a reply (negative errno-like values, as the traces print them).
constexpr int kPsuBadLength = -1;     // the length is not the text's string length
constexpr int kPsuNoSecondBlank = -2;
constexpr int kPsuLongField = -3;     // the second field holds more than 20 characters
constexpr int kPsuNoMc = -4;
constexpr int kPsuBadNumber = -5;     // the number after "MC" is not 0 to 999
constexpr int kPsuShortReport = -6;

// ---- Senders (main thread, console thread) ----
// Puts one control message of 1 to 20 bytes on the monitor's queue without waiting:
// `length`; 0 when the length is refused or the queue is full or missing.
int psu_CtrlSend(const uint8_t* msg, uint16_t length);

// ---- The monitor's own steps (PsuMon_Task; tests and fuzz targets drive them) ----
int psu_Setup();                                   // the two queues; 0 or -1
int psu_CtrlQueue();                               // the control queue's id, -1 before psu_Setup
long psu_CtrlType();                               // the message type its messages carry
void* PsuMon_Task(void* arg);                      // thread entry; never returns
int psu_CtrlRecv(uint8_t* buffer);                 // one message (24 bytes room): its length, 0 none
int psu_CtrlWait(uint8_t* buffer);                 // the same, waiting for one; 0 on a failed wait
void psu_ParserReset(PsuFrameParser* parser);
int32_t psu_RecvFrame(PsuFrameParser* parser);     // state after one byte, 0 when none came
int32_t psu_FeedByte(PsuFrameParser* parser, char c, uint64_t now_ms);  // one byte: the state
int psu_ParseMcNumber(const char* text, int length);  // 0 to 999, or a check result
// A valid report different from `last` is stored there: its length; 0 when the same;
// or a check result.
int psu_SaveMcReply(PsuFrameParser* last, const char* text, int length);
void psu_StatusClear(PsuFrameParser* last);
void psu_SendAck();
void psu_SendNak();
void psu_SendCommand(const char* text);           // SUB, the text (1 us per byte), CR
