#include "platform/lmon.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/line.h"
#include "platform/platform_opt.h"
#include "platform/ports.h"
#include "platform/sock.h"
#include "platform/systhread.h"
#include "platform/systime.h"
#include "platform/tcpline.h"
#include "platform/thread_registry.h"
#include "platform/trace.h"

namespace {

struct Queue {
  int id = -1;
  long type = 0;
};

struct EventMsg {
  long mtype;
  uint32_t event;
};

Queue g_control;  // events of the session threads
Queue g_notify;   // bytes of lmon_Notify
LmonSession g_sessions[kLmonSessions];
int g_count = 0;      // remote connections
int g_watcher = -1;   // session index of the serial watcher, -1 none
std::atomic<bool> g_running{false};
// Per session slot, the socket that has reported its end to the monitor's wait: it stays
// out of the wait from then on, so an end the session checks do not take for one cannot
// wake the monitor again and again.
int g_ended_socket[kLmonSessions];
// Per line, a descriptor that reported a hang-up without input (a serial line whose far
// end has closed): it stays out of the wait, and the line is looked at every
// kSessionWaitSliceMs instead, as long as it stays the line's descriptor.
int g_hung_fd[kLineVirtualFirst + kLineVirtualCount];

// Owned by the monitor thread: the session table, the count and the watcher.

Queue make_queue() {
  Queue q;
  q.id = sys_MsgQueueNew(kQueueBytes, nullptr);
  q.type = sys_NewMsgType();
  return q;
}

void flush_control() {
  EventMsg m;
  while (g_control.id >= 0 &&
         msgrcv(g_control.id, &m, sizeof m.event, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
  }
}

// An alarm text straight to a socket that has no line.
void alarm_socket(int fd, const char* text) {
  sock_Send(fd, "\n\r\a\a\a", 5, MSG_DONTWAIT);
  sock_Send(fd, text, std::strlen(text), MSG_DONTWAIT);
}

LmonSession* session_alloc() {
  for (auto& s : g_sessions) {
    if (s.state != -1) continue;
    s.state = 0;
    s.socket = -1;
    s.line = -1;
    s.out_port = -1;
    s.in_port = -1;
    s.stop = false;
    g_ended_socket[&s - g_sessions] = -1;
    return &s;
  }
  return nullptr;
}

void session_free(LmonSession* s) { s->state = -1; }

LmonSession* find_by_socket(uint32_t socket) {
  for (auto& s : g_sessions)
    if (s.state >= 0 && s.socket >= 0 && (static_cast<uint32_t>(s.socket) & 0xFFFFu) == socket)
      return &s;
  return nullptr;
}

LmonSession* find_remote_by_line(int line) {
  for (auto& s : g_sessions)
    if (s.state >= 0 && s.socket >= 0 && s.line == line) return &s;
  return nullptr;
}

int session_start(LmonSession* s) {
  s->stop = false;
  sys_EventClear(s->wake);
  int rc = sys_ThreadCreate(&s->thread, kTcpLineStack, kSysThreadDefault, 0, TcpLine_Task, s, false);
  if (rc == 0) s->state = 1;
  return rc;
}

// Asks the session's thread to end and waits for it. The thread is never cancelled: it
// may hold the serial line's lock.
void session_stop(LmonSession* s) {
  if (s->state != 1) return;
  s->stop = true;
  sys_EventPost(s->wake);
  int rc = pthread_join(s->thread, nullptr);
  if (rc != 0)
    TracePrintf("Thread pthread_join failed, err=%d, thread=%08x\n\r", rc,
                static_cast<unsigned>(s->thread));
  s->state = 0;
}

// Stops the thread, closes the line, sends the moved ports home and frees the slot.
void session_close(LmonSession* s) {
  session_stop(s);
  if (line_IsVirtual(s->line)) line_Close(s->line);
  if (s->out_port >= 0) port_OutRestoreAll();
  if (s->in_port >= 0) {
    port_InSetLine(s->in_port, kLineSerial);
    if (s->in_port == 0) port_InSetFlags(0, 1, 1, 0, 0);
  }
  session_free(s);
}

void stop_watcher() {
  if (g_watcher < 0) return;
  session_close(&g_sessions[g_watcher]);
  g_watcher = -1;
}

// Ends a remote session with its watcher. Both their threads are joined, so every
// event still queued is theirs and stale: a later connection may get the same socket
// number, and must never be taken for this one.
void close_remote(LmonSession* s) {
  stop_watcher();
  session_close(s);
  if (g_count > 0) --g_count;
  flush_control();
}

void start_watcher() {
  if (g_watcher >= 0) return;
  LmonSession* w = session_alloc();
  if (w == nullptr) return;
  w->line = kLineSerial;
  if (session_start(w) != 0) {
    session_free(w);
    return;
  }
  g_watcher = static_cast<int>(w - g_sessions);
}

void on_accepted(LmonSession* s) {
  port_UnmuteOthers(port_OutLine(0), 0);
  port_OutSetLineAll(s->line);
  port_InSetLine(0, s->line);
  s->out_port = 0;
  s->in_port = 0;
  start_watcher();
}

void on_supervisor() {
  LmonSession* s = find_remote_by_line(port_OutLine(0));
  if (s == nullptr) {
    stop_watcher();
    return;
  }
  lmon_Alarm(s->line, "!!! WARNNING !!!!\n\r       Supervisor console want to connect! Bye...");
  close_remote(s);
}

void act(LmonSession* s, uint32_t code) {
  switch (code) {
    case kLmonRefused:
    case kLmonIdle:
    case kLmonLineError:
      close_remote(s);
      break;
    case kLmonAttachConsole:
      port_UnmuteOthers(port_OutLine(0), 0);
      port_OutSetLine(0, s->line);
      port_InSetLine(0, s->line);
      s->out_port = 0;
      s->in_port = 0;
      break;
    case kLmonAttachTrace:
    case kLmonAttachTrace2:
      port_OutSetLine(1, s->line);
      port_OutSetFlags(1, 1, 1, 0, 0);
      s->out_port = 1;
      break;
    case kLmonAccepted:
      on_accepted(s);
      break;
    default:
      break;
  }
}

void accept_step(int listener) {
  int fd = lmon_Accept(listener, &g_count);
  if (fd < 0) return;
  LmonSession* s = session_alloc();
  if (s == nullptr) {
    alarm_socket(fd, "Sorry! Port overflow error. Bye...");
    sock_Close(fd);
    --g_count;
    return;
  }
  int line = lmon_OpenTcpLine(fd);
  if (line < 0) {
    alarm_socket(fd, "Sorry! Line allocation error. Bye...");
    sock_Close(fd);
    session_free(s);
    --g_count;
    return;
  }
  s->socket = fd;
  s->line = line;
  if (session_start(s) != 0) {
    line_Close(line);  // closes the socket
    session_free(s);
    --g_count;
  }
}

// A session whose peer has gone is closed, which brings the console home.
void check_sessions() {
  for (auto& s : g_sessions) {
    if (s.state < 0 || s.socket < 0) continue;
    if (!sock_IsAlive(s.socket) || line_Poll(s.line) < 0) close_remote(&s);
  }
}

void read_events() {
  EventMsg m;
  while (g_control.id >= 0 &&
         msgrcv(g_control.id, &m, sizeof m.event, g_control.type, IPC_NOWAIT | MSG_NOERROR) >=
             static_cast<ssize_t>(sizeof m.event)) {
    uint32_t socket = m.event >> 16;
    uint32_t code = m.event & 0xFFFFu;
    if (code == kLmonSupervisor) {
      on_supervisor();
      continue;
    }
    LmonSession* s = find_by_socket(socket);
    if (s == nullptr) break;
    act(s, code);
  }
}

// Waits until a round has something to do: a connection to accept, input on a line
// that an input port is fed from, the end of a session's peer, or the monitor's event
// (text queued on a port, a port or line changed, a session's event).
void wait_for_work(int listener) {
  struct pollfd fds[2 + kPortCount + kLmonSessions];
  int session_of[2 + kPortCount + kLmonSessions];  // -1 none
  int line_of[2 + kPortCount + kLmonSessions];     // -1 none
  nfds_t n = 0;
  int timeout = -1;
  auto add = [&](int fd, short events, int session, int line) {
    fds[n] = {fd, events, 0};
    line_of[n] = line;
    session_of[n++] = session;
  };
  int event = sys_EventFd(port_MonitorEvent());
  if (event >= 0)
    add(event, POLLIN, -1, -1);
  else
    timeout = 1;  // no event to wait on: look again each millisecond
  if (listener >= 0) add(listener, POLLIN, -1, -1);
  for (int port = 0; port < kPortCount; ++port) {
    int line = port_InLine(port);
    if (line < 0 || line >= kLineVirtualFirst + kLineVirtualCount) continue;
    if (line_Poll(line) == 1) timeout = 0;  // input is there already
    int fd = line_WaitFd(line);
    if (fd >= 0 && fd == g_hung_fd[line]) {
      if (timeout != 0) timeout = static_cast<int>(kSessionWaitSliceMs);
    } else if (fd >= 0) {
      g_hung_fd[line] = -1;
      add(fd, POLLIN, -1, line);
    }
  }
  for (int i = 0; i < kLmonSessions; ++i) {
    const LmonSession& s = g_sessions[i];
    if (s.state >= 0 && s.socket >= 0 && g_ended_socket[i] != s.socket) add(s.socket, POLLRDHUP, i, -1);
  }
  if (poll(fds, n, timeout) <= 0) return;
  for (nfds_t k = 0; k < n; ++k) {
    short r = fds[k].revents;
    if (session_of[k] >= 0 && (r & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
      g_ended_socket[session_of[k]] = fds[k].fd;
    if (line_of[k] >= 0 && (r & (POLLHUP | POLLERR | POLLNVAL)) && line_Poll(line_of[k]) != 1)
      g_hung_fd[line_of[k]] = fds[k].fd;
  }
}

// Rounds while they move text; otherwise the monitor sleeps until there is work. The
// event is cleared before each round looks, so nothing posted meanwhile is missed.
void* lmon_task(void*) {
  thread_register("LMON_Task");
  g_running = true;
  int listener = lmon_Listen();
  int listen_error = listener < 0 ? errno : 0;
  for (;;) {
    sys_EventClear(port_MonitorEvent());
    if (listen_error != 0 && port_OutLine(0) >= 0) {  // told once the console can show it
      TracePrintf("LMON_Task : TCP port %u not opened (%s): no remote maintenance line\r\n",
                  static_cast<unsigned>(kLmonPort), std::strerror(listen_error));
      listen_error = 0;
    }
    if (lmon_Round(listener)) continue;
    wait_for_work(listener);
  }
  return nullptr;
}

}  // namespace

int lmon_Setup() {
  if (g_control.id < 0) g_control = make_queue();
  if (g_notify.id < 0) g_notify = make_queue();
  flush_control();
  for (auto& s : g_sessions) s.state = -1;
  for (int& fd : g_ended_socket) fd = -1;
  for (int& fd : g_hung_fd) fd = -1;
  g_count = 0;
  g_watcher = -1;
  return g_control.id >= 0 && g_notify.id >= 0 ? 0 : -1;
}

int lmon_Init() {
  if (lmon_Setup() != 0) return -1;
  return sys_ThreadCreate(nullptr, kLmonStack, kSysThreadDefault, 0, lmon_task, nullptr, true) == 0 ? 0 : -1;
}

int lmon_Listen() {
  int fd = sock_TcpCreate();
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a restart finds it in TIME_WAIT
  SockAddr any = {AF_INET, kLmonPort, INADDR_ANY};
  if (sock_Bind(fd, &any) < 0 || sock_Listen(fd, kLmonBacklog) != 0) {
    int err = errno;
    sock_Close(fd);
    errno = err;
    return -1;
  }
  sock_Fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

int lmon_Accept(int listener, int* count) {
  if (listener < 0 || count == nullptr) return -1;
  int fd = sock_Accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  if (*count > 0) {
    sock_Close(fd);
    return -1;
  }
  sock_Fcntl(fd, F_SETFL, O_NONBLOCK);
  ++*count;
  return fd;
}

int lmon_Round(int listener) {
  accept_step(listener);
  check_sessions();
  read_events();
  int moved = port_DrainAll();
  port_FeedAll();
  return moved;
}

void lmon_CloseAll() {
  for (auto& s : g_sessions)
    if (s.state >= 0 && s.socket >= 0) close_remote(&s);
  stop_watcher();
  for (auto& s : g_sessions)
    if (s.state >= 0) session_close(&s);
}

int lmon_PostEvent(uint32_t event) {
  if (g_control.id < 0) return -1;
  EventMsg m = {g_control.type, event};
  if (msgsnd(g_control.id, &m, sizeof m.event, IPC_NOWAIT) != 0) return -1;
  sys_EventPost(port_MonitorEvent());
  return 0;
}

int lmon_Notify(uint8_t byte) {
  if (g_notify.id < 0) return -1;
  struct {
    long mtype;
    char byte;
  } m = {g_notify.type, static_cast<char>(byte)};
  return msgsnd(g_notify.id, &m, 1, IPC_NOWAIT) == 0 ? 0 : -1;
}

bool lmon_IsRunning() { return g_running; }

bool lmon_TimedOut(uint32_t start, uint32_t ticks) { return sys_Ticks10ms() - start > ticks; }
