// FTP firmware download on "_FtpClientThread".
#include "web/web_ftp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/control/link_state.h"
#include "platform/boardfs.h"
#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/seam.h"
#include "platform/sock.h"
#include "platform/systhread.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"
#include "platform/trace.h"
#include "web/http_trace.h"
#include "platform/vmfile.h"
#include "voicemail/vm_backup.h"
#include "voicemail/vm_mail.h"
#include "web/web.h"
#include "web/web_download.h"
#include "web/web_fw.h"
#include "web/web_pages.h"
#include "web/web_rom.h"

FtpSession g_ftp_session;

namespace {

constexpr size_t kStageBuffer = 0x12000;   // a block and the receives that overrun it
constexpr const char* kImageDir = "/home";
constexpr const char* kBoardCode = "47K";
constexpr uint32_t kRestartWaits = 14;     // 100 ms waits for the watchdog before reboot
constexpr uint32_t kRestartWaitMs = 100;
constexpr uint32_t kRebootRetryMs = 100;

// The expected reply of each step.
const char* const kExpected[kFtpStepEnd + 1] = {"220", "331", "230", "200", "200", "200", "227", "150", "226", "220"};

FtpSession& S() { return g_ftp_session; }

void ip_octets(uint32_t net, uint8_t out[4]) { std::memcpy(out, &net, 4); }

void close_socket(int32_t& fd) {
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  fd = -1;
}

// Waits up to `ms` for input on `a` or `b` (-1: none); 1 when `a` has input.
int wait_input(int a, int b, uint32_t ms) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  size_t n = b >= 0 ? 2 : 1;
  int r = board().wait_fds(p, n, static_cast<uint64_t>(ms) * 1000000ull);
  return r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

// Sends all of `data` while the socket stays connected, trying again every 10 ms, and
// gives up after 30 s without progress; `shown` is what the trace shows of it. 1 sent.
int _HttpSafeSend(int sock, const char* data, size_t length, const char* shown) {
  HTTP_TRACE("FTP >> %s \r\n", shown);
  size_t done = 0;
  uint32_t start = FtpGetTicks();
  while (done < length) {
    if (!Is_Connected(sock)) {
      HTTP_TRACE("Connection closed [_SendData_NonBlock] \r\n");
      return 0;
    }
    ssize_t r = SendIfConnected(sock, data + done, length - done, MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<size_t>(r);
      start = FtpGetTicks();
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      HTTP_TRACE("Connection closed [_SendData_NonBlock] \r\n");
      return 0;
    }
    if (FtpTimeElapsed(start, kFtpTimeoutTicks)) {
      HTTP_TRACE("FTP timeout 2 \r\n");
      return 0;
    }
    FtpSleepTicks(1);
  }
  return 1;
}

int send_command(const char* format, ...) __attribute__((format(printf, 1, 2)));
int send_command(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(S().line, sizeof S().line, format, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof S().line) return 0;
  return _HttpSafeSend(S().csock, S().line, static_cast<size_t>(n), S().line);
}

int send_quit(bool ok) { return send_command("%s %s\r\n", "QUIT", ok ? "TRUE" : "FALSE"); }

void close_file() {
  if (S().fd >= 0) {
    bfs_fsync(S().fd);
    VmFileClose(S().fd);
  }
  S().fd = -1;
  S().data_open = 0;
}

// Writes `n` staged bytes; false on a short write.
bool write_stage(uint32_t n, const char* which) {
  if (n == 0) return true;
  if (S().fd < 0 || VmFileWrite(S().fd, n, S().stage) != static_cast<int>(n)) return false;
  HTTP_TRACE("FTP Write %s [%u] Addr [0x%X]\r\n", which, n, S().written);
  S().written += n;
  std::memmove(S().stage, S().stage + n, S().buffered - n);
  S().buffered -= n;
  return true;
}

// The staged rest written; false on a short write.
bool flush_stage(const char* which) { return write_stage(S().buffered, which); }

// Closes the image and hands it to the installer, once per session. On success the
// upgrade keys are reset.
void install() {
  if (S().installed) return;
  S().installed = 1;
  close_file();
  S().done = fw_install_image() == 1 ? 1 : 0;
}

bool size_known() { return S().size > 0; }
uint32_t size_u() { return static_cast<uint32_t>(S().size); }

// The listen socket of active mode at the own address and port 6789; false on failure.
bool make_listen_socket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(S().own_port);
  a.sin_addr.s_addr = S().own_ip;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0 ||
      listen(fd, 1) != 0) {
    close(fd);
    return false;
  }
  HTTP_TRACE("Make Linsten Socket Complete! \r\n");
  S().lsock = fd;
  S().data_pending = 1;
  return true;
}

// Connects the non-blocking TCP socket `fd` to `to` within 30 s.
bool connect_within(int fd, const sockaddr_in& to) {
  return ums_connect_wait(fd, to, FtpGetTicks(), kFtpTimeoutTicks, Is_Connected);
}

// The passive data connection to the 227 address; the MAC digits go first.
bool open_passive() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(S().data_port);
  to.sin_addr.s_addr = S().data_ip;
  for (int i = 0; i < kFtpPasvConnects && S().dsock < 0; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int v = kFtpDataRecvBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
    v = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    if (connect_within(fd, to))
      S().dsock = fd;
    else
      close(fd);
  }
  return S().dsock >= 0;
}

// Accepts the server's data connection of active mode, only from the control peer's
// address. 1 connected, 0 not yet, -1 failed.
int accept_active() {
  if (!wait_input(S().lsock, -1, kFtpDataWaitMs)) {
    if (FtpTimeElapsed(S().last_tick, kFtpTimeoutTicks)) {
      HTTP_TRACE("FTP Timeout [err = %d]\r\n", errno);
      return -1;
    }
    return 0;
  }
  HTTP_TRACE("FTP Data Socket Selected \r\n");
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  int fd = accept(S().lsock, reinterpret_cast<sockaddr*>(&from), &fl);
  if (fd < 0) {
    HTTP_TRACE("FTP DataSock Accept Fail \r\n");
    return -1;
  }
  if (from.sin_addr.s_addr != S().server.sin_addr.s_addr) {
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
    TracePrintf("FTP data connection from %s refused\r\n", a);
    close(fd);
    return 0;
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  int v = kFtpDataRecvBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  S().dsock = fd;
  return 1;
}

// The image file created anew in "/home" once the data connection is there.
bool open_image() {
  char pattern[16];
  std::snprintf(pattern, sizeof pattern, "??%s*", kBoardCode);
  _RemoveHomeFiles(pattern);
  char file[32], path[64];
  std::snprintf(file, sizeof file, kFtpImageFile, kBoardCode);
  std::snprintf(path, sizeof path, "%s/%s", kImageDir, file);
  VmFileRemove(path);
  int fd = VmFileOpen(path, O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) return false;
  g_szDownloadPath.set(DownloadPathText::of(path));
  S().fd = fd;
  S().data_open = 1;
  S().last_tick = FtpGetTicks();
  S().data_pending = 0;
  return true;
}

int open_data() {
  if (S().passive) {
    if (!open_passive()) return 0;
    char mac[13];
    MacBytes m = g_local_mac.get();
    std::snprintf(mac, sizeof mac, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    int sent = _HttpSafeSend(S().dsock, mac, 12, mac);
    if (!open_image()) return 0;
    return sent;
  }
  int r = accept_active();
  if (r <= 0) return r == 0 ? 1 : 0;
  return open_image() ? 1 : 0;
}

// Stages the bytes of the last receive; full blocks go to the file.
int stage_received() {
  uint32_t n = S().last_recv;
  std::memcpy(S().stage + S().buffered, S().rbuf, n);
  S().buffered += n;
  if (S().buffered < kFtpStageBlock) return 1;
  if (size_known() && S().written > size_u()) {
    HTTP_TRACE("FTP !!Failed - image too large\r\n");
    return 0;
  }
  if (!write_stage(kFtpStageBlock, "1")) {
    HTTP_TRACE("FTP DataSocketProcess Err 1 \r\n");
    return 0;
  }
  msleep(kFtpBlockPauseMs);
  return 1;
}

void end_data(const char* why) {
  HTTP_TRACE("FTP data connection %s\r\n", why);
  close_socket(S().dsock);
  S().data_ended = 1;
}

// The rest of the data pass when nothing came: the staged rest once the size is
// reached, and the 30 s limit.
int quiet_pass(const char* timeout_trace) {
  if (size_known() && S().written + S().buffered == size_u() && S().buffered > 0) {
    HTTP_TRACE("FTP Invalid ROM Image Write Operation \r\n");
    if (!flush_stage("4")) {
      HTTP_TRACE("FTP DataSocketProcess Err 4 \r\n");
      return 0;
    }
  }
  if (FtpTimeElapsed(S().last_tick, kFtpTimeoutTicks)) {
    HTTP_TRACE("%s [%d]\r\n", timeout_trace, S().step);
    return 0;
  }
  return 1;
}

bool complete() {
  return size_known() ? S().written >= size_u() : false;
}

// A reply at step 8 or a failed pass: QUIT with the outcome, on to the end.
void finish() {
  send_quit(S().done != 0);
  S().last_tick = FtpGetTicks();  // the 30 s for the QUIT's reply start now
  S().step = kFtpStepEnd;
}

// The "226" reply at step 8.
void on_transfer_complete() {
  // The data still in flight or staged is taken first: up to the announced size, or
  // until the data connection ends.
  while (!S().data_ended && (S().data_open || S().data_pending) &&
         (!size_known() || S().written + S().buffered < size_u())) {
    if (!_FtpDataSocketProcess()) break;
  }
  HTTP_TRACE("FTP Invalid ROM Image Write Operation2 \r\n");
  bool wrote = flush_stage("2");
  if (wrote && S().fd >= 0 && (!size_known() || S().written == size_u())) {
    install();
    HTTP_TRACE(S().done ? "FTP Upgrade Complete! [2] \r\n" : "FTP Upgrade Fail! [2] \r\n");
  } else if (!S().installed) {
    HTTP_TRACE("FTP Receive Fail [Err 3] \r\n");
    close_file();
    S().done = 0;
  }
  finish();
}

// Step 8 after a data pass.
void after_pass(int ok) {
  if (ok) {
    if (!S().installed && complete() && flush_stage("3")) {
      install();
      if (!S().done) HTTP_TRACE("FTP Rom Image is not Valid \r\n");
      finish();
    }
    return;
  }
  if (size_known() && !S().installed) {
    if (flush_stage("3") && S().written == size_u()) {
      install();
      if (S().done) HTTP_TRACE("FTP Receive File Success \r\n");
    } else {
      close_file();
      HTTP_TRACE("FTP Receive Fail [Err 2] \r\n");
      S().done = 0;
    }
    return finish();
  }
  if (!size_known() && FtpTimeElapsed(S().last_tick, kFtpTimeoutTicks)) {
    // Neither data nor a reply for 30 s: a silent server ends the dialogue as failed.
    close_file();
    HTTP_TRACE("FTP Receive Fail [Err 5] \r\n");
    S().done = 0;
    finish();
  }
}

// The reply `code` with its last line at the current step.
void on_reply(int code) {
  int step = S().step;
  char got[12];
  std::snprintf(got, sizeof got, "%d", code);
  // A 125 ("data connection already open") stands for the 150 as RFC 959 allows.
  bool match = std::strcmp(got, kExpected[step]) == 0 || (step == kFtpStepOpen && code == 125);
  if (!match) {
    if (step < kFtpStepEnd) {
      char first[4] = {};
      std::memcpy(first, S().line, 3);
      HTTP_TRACE("FTP Control Return Value Mismatch %d[%s:%s] \r\n", step, kExpected[step], first);
      S().done = 0;
      close_file();
      finish();
      return;
    }
    // The end of the session; an image still open is completed as on the "226".
    if (S().data_open && !S().installed) {
      if (!size_known() || S().written + S().buffered == size_u()) {
        if (flush_stage("2")) install();
        HTTP_TRACE(S().done ? "FTP Upgrade Complete! [1] \r\n" : "FTP Upgrade Fail! [1] \r\n");
      } else {
        HTTP_TRACE("FTP Receive Fail [Err 3] \r\n");
        close_file();
        S().done = 0;
      }
    }
    S().step = -1;
    return;
  }
  int sent = 1;
  switch (step) {
    case kFtpStepUser: {
      MacBytes m = g_local_mac.get();
      sent = send_command("%s %s %02x%02x%02x%02x%02x%02x\r\n", "USER", "user", m[0], m[1], m[2], m[3], m[4], m[5]);
      S().step = kFtpStepPass;
      break;
    }
    case kFtpStepPass: {
      char cred[64];
      ftp_credential(cred, sizeof cred);
      int n = std::snprintf(S().line, sizeof S().line, "%s %s\r\n", "PASS", cred);
      sent = n > 0 && static_cast<size_t>(n) < sizeof S().line &&
             _HttpSafeSend(S().csock, S().line, static_cast<size_t>(n), "PASS ****\r\n");
      std::memset(S().line, 0, sizeof S().line);
      S().step = kFtpStepType;
      break;
    }
    case kFtpStepType:
      sent = send_command("%s %s\r\n", "TYPE", "I");
      S().step = S().passive ? kFtpStepPasv : kFtpStepPort;
      break;
    case kFtpStepPort: {
      S().step = kFtpStepRetr;
      if (S().own_ip == 0) {
        HTTP_TRACE("FTP Get IP Address Fail \r\n");
        sent = 0;
        break;
      }
      if (!make_listen_socket()) {
        HTTP_TRACE("FTP Make Listen Socket Fail \r\n");
        sent = 0;
        break;
      }
      uint8_t o[4];
      ip_octets(S().own_ip, o);
      sent = send_command("%s %d,%d,%d,%d,%d,%d\r\n", "PORT", o[0], o[1], o[2], o[3], S().own_port >> 8, S().own_port & 0xFF);
      break;
    }
    case kFtpStepPasv:
      sent = send_command("%s\r\n", "PASV");
      S().step = kFtpStepPasvRetr;
      break;
    case kFtpStepRetr:
      sent = send_command("%s %s\r\n", "RETR", S().image);
      S().step = kFtpStepOpen;
      break;
    case kFtpStepPasvRetr:
      S().step = kFtpStepOpen;
      if (!FtpParsePasvReply(S().line, &S().data_ip, &S().data_port)) {
        sent = 0;
        break;
      }
      S().data_pending = 1;
      sent = send_command("%s %s\r\n", "RETR", S().image);
      break;
    case kFtpStepOpen:
      S().size = FtpAnnouncedSize(S().line);
      S().step = kFtpStepTransfer;
      return;
    case kFtpStepTransfer:
      return on_transfer_complete();
    default:
      HTTP_TRACE("FTP Control End Msg Receive \r\n");
      S().step = -1;
      return;
  }
  if (!sent && S().step <= kFtpStepTransfer) {
    HTTP_TRACE("FTP Receive Fail [Err 1] \r\n");
    close_file();
    S().done = 0;
    finish();
  }
}

// The control connection was closed by the server.
void on_control_closed() {
  HTTP_TRACE("Connection Closed by peer! \r\n");
  if (!S().installed && S().data_open && size_known() && flush_stage("2") && S().written == size_u()) install();
  S().step = -1;
}

// One attempt: bind, connect, the dialogue. True when the session installed the image.
bool attempt() {
  S().received = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    HTTP_TRACE("Make Control Socket [err = %d]\r\n", errno);
    return false;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_port = htons(kFtpControlPort);
  own.sin_addr.s_addr = S().own_ip;
  uint8_t o[4];
  ip_octets(S().own_ip, o);
  HTTP_TRACE("My IP Addr %d.%d.%d.%d \r\n", o[0], o[1], o[2], o[3]);
  if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    close(fd);
    return false;
  }
  S().csock = fd;
  uint8_t so[4];
  ip_octets(S().server.sin_addr.s_addr, so);
  if (!connect_within(fd, S().server)) {
    HTTP_TRACE("connected fail [err = %d]\r\n", errno);
    HTTP_TRACE("Connected fail ! [S:%d][%d.%d.%d.%d][%d]\r\n", fd, so[0], so[1], so[2], so[3], kFtpServerPort);
    FtpCloseAll();
    return false;
  }
  HTTP_TRACE("Connected Server [S:%d][%d.%d.%d.%d][%d]\r\n", fd, so[0], so[1], so[2], so[3], kFtpServerPort);
  S().connected = 1;
  S().last_tick = FtpGetTicks();
  _FtpControlSession();
  FtpCloseAll();
  return S().done != 0;
}

void clear_session(bool passive) {
  FtpSession& s = S();
  uint8_t* stage = s.stage;
  std::memset(&s, 0, sizeof s);
  s.stage = stage;
  s.csock = s.lsock = s.dsock = s.fd = -1;
  s.reply.clear();
  s.passive = passive ? 1 : 0;
  s.own_ip = g_local_ip.load();
  s.own_port = kFtpDataPort;
}

void start_session(const char* image) {
  bool passive = S().passive != 0;
  sockaddr_in server = S().server;
  clear_session(passive);
  S().server = server;
  std::snprintf(S().image, sizeof S().image, "%s", image);
  S().step = kFtpStepUser;
}

}  // namespace

int FtpParsePasvReply(const char* reply, uint32_t* address, uint16_t* port) {
  const char* open = std::strchr(reply, '(');
  const char* close_ = open != nullptr ? std::strchr(open, ')') : nullptr;
  if (open == nullptr || close_ == nullptr) return 0;
  unsigned v[6];
  const char* p = open + 1;
  for (int i = 0; i < 6; ++i) {
    if (p >= close_ || *p < '0' || *p > '9') return 0;
    unsigned long n = 0;
    int digits = 0;
    while (p < close_ && *p >= '0' && *p <= '9') {
      n = n * 10 + static_cast<unsigned long>(*p - '0');
      if (++digits > 3) return 0;
      ++p;
    }
    if (n > 255) return 0;
    v[i] = static_cast<unsigned>(n);
    if (i < 5) {
      if (p >= close_ || *p != ',') return 0;
      ++p;
    }
  }
  uint8_t a[4] = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]), static_cast<uint8_t>(v[3])};
  std::memcpy(address, a, 4);
  *port = static_cast<uint16_t>(v[4] * 256 + v[5]);
  return 1;
}

int32_t FtpAnnouncedSize(const char* reply) {
  char word[16];
  ftp_reply_word(reply, word, sizeof word);
  char* end = nullptr;
  unsigned long v = std::strtoul(word, &end, 10);
  bool number = word[0] >= '0' && word[0] <= '9' && *end == '\0' && std::strlen(word) <= 10;
  return number && v <= 0x7FFFFFFFul ? static_cast<int32_t>(v) : 0;
}

int FtpTimeElapsed(uint32_t start, uint32_t ticks) { return FtpGetTicks() - start > ticks ? 1 : 0; }

uint32_t FtpGetTicks() { return sys_Ticks10ms(); }

void FtpSleepTicks(uint32_t n) { msleep(n * 10); }

void FtpCloseAll() {
  close_socket(S().dsock);
  close_socket(S().lsock);
  // The control connection is reset rather than closed: a close of the board's own
  // would keep the fixed port 6790 to the same server in TIME_WAIT for 60 s, which is
  // just the pause before the next attempt. Its last command's reply has come by then.
  if (S().csock >= 0) {
    linger off{1, 0};
    setsockopt(S().csock, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  close_socket(S().csock);
  close_file();
  S().connected = 0;
  S().data_pending = 0;
}

int _FtpDataSocketProcess() {
  FtpSession& s = S();
  if (s.data_pending) return open_data();
  if (s.dsock < 0) {
    // Nothing to read: the pass only waits for the control connection.
    wait_input(s.csock, -1, kFtpDataWaitMs);
    return quiet_pass("FTP timeout 3");
  }
  if (!wait_input(s.dsock, s.csock, kFtpDataWaitMs)) return quiet_pass("FTP timeout 3");
  ssize_t n = recv(s.dsock, s.rbuf, sizeof s.rbuf, MSG_DONTWAIT);
  if (n > 0) {
    s.last_tick = FtpGetTicks();
    s.last_recv = static_cast<uint32_t>(n);
    s.received += s.last_recv;
    HTTP_TRACE("FTP Total Receive [%u] \r\n", s.received);
    return stage_received();
  }
  if (n == 0) {
    end_data("ended");
    return quiet_pass("FTP timeout 3");
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return quiet_pass("FTP timeout 7");
  HTTP_TRACE("FTP DataSocketProcess Err 2 [%d] \r\n", errno);
  end_data("failed");
  return 0;
}

void _FtpControlSession() {
  FtpSession& s = S();
  while (s.step >= 0) {
    int code = s.reply.next(s.line, sizeof s.line);
    if (code >= 0) {
      s.last_tick = FtpGetTicks();
      HTTP_TRACE("FTP << %s \r\n", s.line);
      on_reply(code);
      continue;
    }
    ssize_t n = s.reply.room_size() > 0 ? recv(s.csock, s.reply.room(), s.reply.room_size(), MSG_DONTWAIT) : 0;
    if (n > 0) {
      s.reply.added(static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      on_control_closed();
      break;
    }
    if (s.step == kFtpStepTransfer) {
      after_pass(_FtpDataSocketProcess());
      continue;
    }
    if (FtpTimeElapsed(s.last_tick, kFtpTimeoutTicks)) {
      HTTP_TRACE("FTP timeout 1 \r\n");
      break;
    }
    wait_input(s.csock, -1, 10);
  }
}

int ftp_download_run() {
  char server[kFwServerText], image[kFwNameText];
  bool passive = fw_choose_server("PASV", server, image);
  if (!passive) HTTP_TRACE("_RomdDownFromDurp start \r\n");
  clear_session(passive);
  if (!fw_image_name_ok(image)) {
    TracePrintf("FTP image name refused, no download\r\n");
    return -1;
  }
  web_download_release_leftovers();
  S().server.sin_family = AF_INET;
  S().server.sin_port = htons(kFtpServerPort);
  S().server.sin_addr.s_addr = inet_addr(server);
  std::free(S().stage);
  S().stage = static_cast<uint8_t*>(std::malloc(kStageBuffer));
  if (S().stage == nullptr) return 0;
  for (int i = 0; i < kFtpAttempts; ++i) {
    start_session(image);
    if (attempt()) return 1;
    if (g_bRevisionMismatch) return -2;
    if (i + 1 < kFtpAttempts) FtpSleepTicks(kFtpRetryTicks);
  }
  return 0;
}

void* _FtpClientThread(void*) {
  thread_register("_FtpClientThread");
  TracePrintf("FTP Clinet Task Start!\r\n");
  if (!web_download_take()) {
    HTTP_TRACE("Downloader is Working\r\n");
    thread_unregister(0);
    return nullptr;
  }
  if (ftp_download_run() == 1) {
    HTTP_TRACE("FTP Upgrade Complete and Reset \r\n");
    watchdog_wait_restart();
  }
  watchdog_enable();
  watchdog_kick_enabled = 0;
  for (uint32_t i = 0; i < kRestartWaits; ++i) msleep(kRestartWaitMs);
  for (;;) {
    HTTP_TRACE("ftp failed thread autoboot!!\r\n");
    board().reboot();
    msleep(kRebootRetryMs);
  }
}

int FtpClientCreate() {
  sys_ThreadCreate(nullptr, kFtpThreadStack, kSysThreadDefault, 0, _FtpClientThread, nullptr, true);
  TracePrintf("FTP Client Create!\r\n");
  return 1;
}
