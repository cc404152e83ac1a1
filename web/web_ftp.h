// Firmware download by FTP on the call server's order (upgrade method 2): a fixed
// dialogue from the board's port 6790 to the server's port 21, the image received over
// an active (port 6789) or passive data connection into "/home/QX47Kdown.rom", then
// installed; up to three attempts 60 s apart, and a restart whatever the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "voicemail/vm_ftp_reply.h"
#include "web/web_opt.h"

// Steps of the dialogue: at each the board waits for the step's reply code.
enum FtpStep : int32_t {
  kFtpStepUser = 0,   // "220" -> USER
  kFtpStepPass,       // "331" -> PASS
  kFtpStepType,       // "230" -> TYPE I
  kFtpStepPort,       // "200" -> PORT (active)
  kFtpStepPasv,       // "200" -> PASV (passive)
  kFtpStepRetr,       // "200" -> RETR (active)
  kFtpStepPasvRetr,   // "227" -> RETR (passive)
  kFtpStepOpen,       // "150" -> the announced size
  kFtpStepTransfer,   // "226" -> QUIT TRUE or FALSE
  kFtpStepEnd,        // the session ends
};

// The one session record (process-wide; only "_FtpClientThread" uses it).
struct FtpSession {
  int32_t csock;                 // control socket, -1 none
  uint8_t connected;
  FtpReplyReader reply;          // replies read as lines
  char line[kFtpReplyBuffer + 1];  // the current reply's last line, or the command sent
  sockaddr_in server;            // port 21
  uint32_t last_tick;            // last activity, 10 ms ticks
  int32_t size;                  // announced image size, 0 unknown
  uint8_t done;                  // the image is installed
  uint8_t installed;             // the installer was asked (once per session)
  uint8_t passive;
  uint8_t data_open;             // the image file is being written
  uint8_t data_pending;          // the data connection is still to be made
  uint8_t data_ended;            // the data connection has reached its end or failed
  int32_t lsock, dsock;          // listen and data sockets
  uint8_t rbuf[kFtpRecvSize];
  uint8_t* stage;                // the staging block
  uint32_t last_recv;            // bytes of the last receive
  uint32_t buffered;             // bytes staged, not yet written
  uint32_t written;              // bytes written to the file
  uint32_t received;             // bytes received this attempt
  int32_t step;
  uint32_t own_ip;               // network order
  uint16_t own_port;
  uint32_t data_ip;              // from the 227 reply, network order
  uint16_t data_port;
  int32_t fd;                    // the image file, -1 none
  char image[128];               // the name asked for with RETR
};

extern FtpSession g_ftp_session;

// ---- What the link calls ----
int FtpClientCreate();                     // starts "_FtpClientThread"; 1

// ---- The download ----
void* _FtpClientThread(void* arg);         // the attempts, then a restart; ends only when another download runs
// The attempts without the thread's frame and restart, with `g_bDownloading` taken:
// 1 installed (keys reset), -2 revision mismatch, 0 every attempt failed, -1 the
// image name was refused.
int ftp_download_run();
void _FtpControlSession();                 // the dialogue of one attempt on the connected control socket
int _FtpDataSocketProcess();               // one pass of the data connection; 1 well, 0 failed

// ---- Lower layer ----
// The data address of a 227 reply: "(h1,h2,h3,h4,p1,p2)"; 1, or 0 when it does not parse.
int FtpParsePasvReply(const char* reply, uint32_t* address, uint16_t* port);  // address network order
// The image size a 150 reply announces as its second word; 0 when it has none.
int32_t FtpAnnouncedSize(const char* reply);
int FtpTimeElapsed(uint32_t start, uint32_t ticks);  // 1 when the clock is past start + ticks
uint32_t FtpGetTicks();                    // the 10 ms clock
void FtpSleepTicks(uint32_t n);
void FtpCloseAll();
