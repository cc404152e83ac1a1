// The record receiver on TCP port 7176: the call server's voice storage hands a
// recording over through it. One connection at a time runs an exchange of 12-byte
// control frames, then the announced number of data bytes in 512-byte blocks, which
// are counted and dropped. The receive thread accepts; each connection runs on a
// detached thread "ptRKURecRcvThread" of its own, in blocking reads.
//
// Frame (big-endian):
//   0  u16  magic 0xC0DE
//   2  u8   0x10 in sent frames; not checked
//   3  u8   type (high nibble), subtype (low nibble)
//   4  2    0 in sent frames; not read
//   6  u8   kind of transfer (1 or 2)
//   7  u8   result: 1 accepted, 0 refused
//   8  u32  length: total number of data bytes
// Exchange: 3/2 start -> 4/2; 1/2 data request -> 2/2; the data; -> 2/4 a second after
// the last block; 1/5 or 1/6 end -> 2/5.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t kRkuPort = 7176;
constexpr uint16_t kRkuMagic = 0xC0DE;
constexpr size_t kRkuFrame = 12;
constexpr size_t kRkuBlock = 512;
constexpr size_t kRkuBuffer = 1020;

// Connection states.
constexpr uint32_t kRkuIdle = 0;
constexpr uint32_t kRkuControl = 1;
constexpr uint32_t kRkuData = 2;

int32_t ptRkuServerStart();        // 0: listens on 7176 (the stack runs without it when that fails)
int32_t ptRkuServerStop();         // 0: stops listening and ends a connection that runs
int ptRkuListenSocket();           // the listening socket, -1 none
// True from the accept of a connection until its end has closed its socket, freed its
// buffers and cleared its block.
bool ptRkuServing();

// ---- Lower layer ----
int32_t ptRkuAccept(int socket);   // receive thread: 0 a connection taken, -1 not
void ptRkuInit();
int32_t ptRkuListen(uint16_t port);  // 0 or -1
void ptRkuCloseListen();
// Writes a frame into `out` (12 bytes).
void ptRkuBuildFrame(uint8_t* out, uint8_t type, uint8_t subtype, uint8_t kind, uint8_t result, uint32_t length);

// The exchange of one connection over any byte stream: bytes in, frames out, as the
// connection thread runs it. Used by the thread and by tests of the parser.
class PtRkuSession {
 public:
  using SendFn = void (*)(void* context, const uint8_t* frame, size_t n);
  using SleepFn = void (*)(uint32_t ms);
  PtRkuSession(SendFn send, SleepFn sleep, void* context);
  // How many bytes the next read may bring (at most kRkuBuffer - buffered).
  size_t want() const;
  uint8_t* space();                  // where they go
  // Handles `n` bytes just placed at space(); false when the connection is to end.
  bool take(size_t n);
  uint32_t state() const { return state_; }
  uint32_t counted() const { return count_; }

 private:
  bool control();
  bool data();
  bool on_start(const uint8_t* f);
  bool on_request(const uint8_t* f);
  void answer(uint8_t type, uint8_t subtype, uint8_t kind, uint8_t result, uint32_t length);
  void consume(size_t n);

  SendFn send_;
  SleepFn sleep_;
  void* context_;
  uint8_t buffer_[kRkuBuffer] = {};
  size_t have_ = 0;     // bytes buffered, not yet handled
  uint32_t state_ = kRkuControl;
  uint8_t started_ = 0; // 2 after a valid start frame
  uint8_t kind_ = 0;
  uint32_t total_ = 0;
  uint32_t count_ = 0;
};
