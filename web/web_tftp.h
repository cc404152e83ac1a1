// Firmware download by TFTP on the call server's order: read requests in "octet" mode
// to port 69, whose data packets carry a CRC-32 of the block's data between the block
// number and the data; every block goes to the upload engine, which stores and installs
// the image at the end. Also a plain client (4-byte data header) that no upgrade uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// States of a transfer.
enum TftpState : int32_t {
  kTftpOpened = 1,
  kTftpRequestSent = 2,
  kTftpReceiving = 3,
  kTftpLastBlock = 4,
  kTftpError = 5,
};
// Errors of the client's own (the server's are its TFTP error codes).
constexpr int32_t kTftpErrBadState = 100;
constexpr int32_t kTftpErrSend = 101;
constexpr int32_t kTftpErrRequests = 102;
constexpr int32_t kTftpErrTimeout = 103;

struct TftpContext {
  uint32_t dwTag;             // kTftpTag while valid, 0 once closed
  int32_t state;
  int32_t error;
  int32_t iSocket;
  uint32_t server;            // the server asked, network order
  int32_t request_length;
  uint8_t request[100];
  int32_t request_attempts;
  uint16_t expected_block;    // from 1, wrapping after 65535
  sockaddr_in server_addr;    // port 69 until the first block, then its sender
};

// ---- The client ----
TftpContext* TftpOpen(uint32_t server, const char* name);   // server in network order; NULL refused
int TftpReadWithCRC(TftpContext* ctx, uint8_t* buffer, int max);  // data bytes at buffer; 0 end or error
int TftpRead(TftpContext* ctx, uint8_t* buffer, int max);         // the same without the CRC field
void TftpUpgradeOK(TftpContext* ctx);      // 00 04 00 00 FF FF five times, 10 ms apart
void TftpAbort(TftpContext* ctx);          // error packet code 0; the transfer ends (state 5)
int TftpStatus(const TftpContext* ctx, int* error);  // state, and the error; -1 not a context
void TftpClose(TftpContext* ctx);

// ---- The download thread ----
void* _RomDownFromDurp(void* arg);         // started by the upgrade order; ends only without a restart
// The thread's attempts without the restart: 1 installed (keys reset), -2 revision
// mismatch, 0 every attempt failed, -1 the image name was refused.
int tftp_download_run();
// One attempt: the upload engine's end result (1 installed, -2 mismatch, other failed).
int _DownloadImageToFlashWithCRC(uint32_t server, const char* name);

// ---- Lower layer (in-process tests, fuzzing) ----
uint32_t _TftpCrc32(uint32_t crc, const uint8_t* data, size_t length);
int _TftpGetBlockWithCRC(TftpContext* ctx, uint8_t* buffer, int max);
void _TftpSendAck(TftpContext* ctx, uint16_t block);
void _TftpSendError(TftpContext* ctx, uint16_t code);
void _TftpSendRequest(TftpContext* ctx);
void _SleepSeconds(uint32_t n);
