/*
 * Runs the credential dialogues that admit a remote maintenance session or, on the serial line,
 * end one, on top of a line driver for non-blocking TCP sockets. TcpLine_Task picks the dialogue
 * by the session's socket. Both dialogues read answers through lmon_ReadPassword and test them
 * with lmon_CredentialGiven. The outcome leaves as one event word, while the session's stop flag
 * ends either dialogue without an event. The driver functions share nothing but the socket
 * descriptor, which they get from their context.
 */
#include "platform/tcpline.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "platform/config.h"
#include "platform/lmon.h"
#include "platform/platform_opt.h"
#include "platform/sock.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"

namespace {


int socket_of(void* context) { return *static_cast<int*>(context); }

// Sleeps `ms` in short steps; false when the session was asked to stop meanwhile.
bool pause_unless_stopped(const std::atomic<bool>& stop, uint32_t ms) {
  // Steps of 10 ms keep the reaction to a stop short; a pause of 25 takes three steps and so lasts
  // about 30 ms.
  for (uint32_t slept = 0; slept < ms; slept += 10) {
    if (stop) return false;
    msleep(10);
  }
  return !stop;
}

void write_text(int line, const char* text) { line_Write(line, text, std::strlen(text)); }

}  // namespace

uint32_t lmon_RemoteDialogue(LmonSession& s, ConsoleCmdLine& command) {
  char lf[26];
  std::memset(lf, '\n', 25);
  lf[25] = '\r';
  line_Write(s.line, lf, sizeof lf);
  char welcome[96];
  std::snprintf(welcome, sizeof welcome, "- Welcome to %s, remote maintenance\n\r", kLmonBoardName);
  write_text(s.line, welcome);
  int wrong = 0;
  for (;;) {
    write_text(s.line, "\n\rTCP_PASS : ");
    int rc = lmon_ReadPassword(s.line, 1, 1, &command, &s.stop, &s.wake);
    // Test stop before the result: lmon_ReadPassword answers kCliPortClosed for a stop as well,
    // and that would be reported as a line error.
    if (s.stop) return 0;
    if (rc == kCliPortClosed) return kLmonLineError;
    if (rc == kCliTimedOut) return kLmonIdle;
    if (rc != 0 || command.argc == 0) continue;  // an empty line is no answer
    if (lmon_CredentialGiven(&command, kKeyRemotePass, kKeyRemotePassLong)) {
      lmon_Alarm(s.line, "OK! You are accepted!\n\r");
      return kLmonAccepted;
    }
    // The pause comes before the count, so the last wrong answer is delayed too. Empty lines never
    // get here and cost no try.
    if (!pause_unless_stopped(s.stop, kWrongTryPauseMs)) return 0;
    if (++wrong >= kRemoteTriesMax) {
      lmon_Alarm(s.line, "Sorry! You are not permitted. Bye...");
      return kLmonRefused;
    }
  }
}

namespace {

// The serial watcher of an accepted remote session: waits for the supervisor
// credential on line 0 without limit of tries or time.
uint32_t serial_watch(LmonSession& s, ConsoleCmdLine& command) {
  lmon_Alarm(kLineSerial, "### The maintenance console was changed to remote tcp mode!\n\t");
  line_Flush(kLineSerial);
  lmon_Alarm(kLineSerial, "Enter SVC_PASS to interrupt the remote tcp maintenance...");
  for (;;) {
    write_text(kLineSerial, "\n\rSVC_PASS : ");
    int rc = lmon_ReadPassword(kLineSerial, 1, 1, &command, &s.stop, &s.wake);
    if (s.stop) return 0;
    // A failed or empty read just prompts again; the loop is left by the supervisor credential or
    // a stop.
    if (rc != 0 || command.argc == 0) continue;
    if (lmon_CredentialGiven(&command, kKeySupervisorPass, kKeySupervisorPassLong)) break;
    if (!pause_unless_stopped(s.stop, kWrongTryPauseMs)) return 0;
  }
  lmon_Alarm(kLineSerial, "OK! TCP maintenance has been halted!\n\r");
  return kLmonSupervisor;
}

}  // namespace

// ------------------------------------------------------------------ TCP driver

int tcpline_Getc(char* c, void* context) {
  ssize_t n = recv(socket_of(context), c, 1, MSG_DONTWAIT);
  if (n == 1) return 1;
  if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

int tcpline_Putc(char c, void* context) {
  return sock_Send(socket_of(context), &c, 1, MSG_DONTWAIT) == 1 ? 1 : -1;
}

int tcpline_Read(char* buffer, size_t n, void* context, LineDriver*) {
  ssize_t got = recv(socket_of(context), buffer, n, MSG_DONTWAIT);
  return got > 0 ? static_cast<int>(got) : 0;
}

// Sends every byte unless the peer stops reading for kWriteStallsMax ms; a peer that
// has gone gives an error, never a signal.
int tcpline_Write(const char* buffer, size_t n, void* context, LineDriver*) {
  int fd = socket_of(context);
  size_t done = 0;
  int stalls = 0;
  while (done < n) {
    ssize_t w = sock_Send(fd, buffer + done, n - done, MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // stalls adds up over the whole call and progress does not reset it, so one call waits through
    // at most kWriteStallsMax - 1 polls of 1 ms.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++stalls < kWriteStallsMax) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 1);
      continue;
    }
    // A hard error is reported only when nothing went out; after a partial send the caller gets
    // the count instead.
    if (w < 0 && done == 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    break;
  }
  return static_cast<int>(done);
}

int tcpline_Poll(void* context, LineDriver*) {
  struct pollfd p = {socket_of(context), POLLIN, 0};
  int rc = poll(&p, 1, 0);
  // A hang-up or socket error also makes rc positive and counts as readable; the next recv then
  // tells what happened.
  if (rc < 0 || (p.revents & POLLNVAL)) return -1;
  return rc > 0 ? 1 : 0;
}

void tcpline_Close(void* context, LineDriver*) { sock_Close(socket_of(context)); }

int lmon_OpenTcpLine(int socket) {
  int line = line_Alloc();
  if (line < 0) return line;
  if (line_Register(line, tcpline_Getc, tcpline_Putc, tcpline_Read, tcpline_Write, tcpline_Poll,
                    tcpline_Close, &socket, sizeof socket) == nullptr)
    return -ENOMEM;
  line_SetWaitFd(line, socket);
  return line;
}

// -------------------------------------------------------------- the dialogue

int lmon_ReadPassword(int line, int mask, int lowercase, ConsoleCmdLine* command,
                      const std::atomic<bool>* stop, SysEvent* wake) {
  cli_LineInit(command);
  bool is_virtual = line_IsVirtual(line);
  uint32_t pos = 0;
  uint32_t start = sys_Ticks10ms();
  bool woke = false;  // the last wait found the line readable
  for (;;) {
    if (stop && *stop) return kCliPortClosed;
    char c;
    int rc = line_Getc(line, &c);
    if (rc != 1) {
      if (is_virtual && rc < 0) return kCliPortClosed;
      // start moves on with every character received, so this limits the silence between keys, not
      // the time for the whole line.
      if (is_virtual && lmon_TimedOut(start, kRemoteIdleTicks)) return kCliTimedOut;
      // Readable without a key is a line whose far end has gone, until the monitor
      // closes the session: poll it then rather than wake at once again and again.
      if (woke) {
        msleep(1);
        woke = false;
      } else {
        woke = line_WaitInput(line, kSessionWaitSliceMs, wake ? sys_EventFd(*wake) : -1) == 1;
      }
      continue;
    }
    woke = false;
    start = sys_Ticks10ms();
    if (c == '\0') continue;  // telnet's CR NUL
    // Either character ends the line. After CR LF the LF is left for the next call, which returns
    // an empty line that both dialogues skip.
    if (c == '\r' || c == '\n') {
      command->buffer[pos] = '\0';
      cli_SplitArgs(command);
      line_Write(line, "\n\r", 2);
      return 0;
    }
    if (c == '\b') {
      if (pos > 0) {
        line_Write(line, "\b \b", 3);
        --pos;
      }
      continue;
    }
    // Spaces are echoed as they are even when masking: "ab c" shows as "** *".
    line_Putc(line, mask && c != ' ' ? '*' : c);
    command->buffer[pos++] = lowercase ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
    // A full line ends without Enter. The terminator goes to index kCliLineMax, so the buffer
    // needs one byte beyond the limit.
    if (pos >= kCliLineMax) {
      command->buffer[pos] = '\0';
      return cli_SplitArgs(command) > 0 ? 0 : -1;
    }
  }
}

bool lmon_CredentialGiven(const ConsoleCmdLine* command, const char* key, const char* key_long) {
  if (command == nullptr || command->argc == 0) return false;
  bool given = false;
  for (const char* k : {key, key_long}) {
    char value[kCredentialMax];
    if (ConfigGetParam(k, value, sizeof value) != 0) continue;
    // Only the stored value is lowered here. The typed word must arrive in lower case, which the
    // dialogues ensure by calling lmon_ReadPassword with lowercase set.
    size_t n = strnlen(value, sizeof value - 1);
    for (size_t i = 0; i < n; ++i)
      value[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(value[i])));
    // An empty value must be ruled out first, because a comparison over 0 characters succeeds with
    // any word. A match does not leave the loop, so the value is still wiped below.
    if (n > 0 && std::strncmp(command->argv[0], value, n) == 0) given = true;
    explicit_bzero(value, sizeof value);
  }
  return given;
}

void lmon_Alarm(int line, const char* text) {
  char buffer[160];
  int n = std::snprintf(buffer, sizeof buffer, "\n\r\a\a\a%s", text);
  // snprintf returns the uncut length, so it is limited to the 159 characters stored; the prefix
  // takes 5 of them and leaves 154 for text.
  if (n > 0) line_Write(line, buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

// ---------------------------------------------------------------- the thread

void* TcpLine_Task(void* arg) {
  auto* s = static_cast<LmonSession*>(arg);
  thread_register("TcpLine_Task");
  ConsoleCmdLine command;
  uint32_t code = s->socket >= 0 ? lmon_RemoteDialogue(*s, command) : serial_watch(*s, command);
  explicit_bzero(&command, sizeof command);  // it held a credential
  // The socket goes into the upper 16 bits of the event and the code into the lower: socket 5 with
  // a code of 2 gives 0x00050002.
  uint32_t socket = s->socket >= 0 ? static_cast<uint32_t>(s->socket) & 0xFFFFu : kLmonWatcherSocket;
  if (code != 0 && !s->stop) lmon_PostEvent(socket << 16 | code);
  thread_unregister(0);
  return nullptr;
}
