// The record receiver: the listening socket (receive thread), one served connection at
// a time on a detached thread of its own, and the exchange's parser.
#include "link/stack/ptrku.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/stack/pttimer.h"
#include "platform/byteorder.h"
#include "platform/thread_registry.h"

namespace {

constexpr uint32_t kRkuCompletePauseMs = 1000;  // between the last block and 2/4
constexpr uint32_t kRkuEndPauseMs = 5;          // between 2/5 and the close
constexpr uint8_t kFrameMark = 0x10;

std::atomic<int> g_listen{-1};
// The connection being served. Written by the receive thread before the connection
// thread starts and by that thread until it clears g_serving, its last step.
std::mutex g_conn_lock;  // g_data_fd: the stop shuts it down beneath the thread
int g_data_fd = -1;
struct sockaddr_in g_peer {};
PtRkuSession* g_session = nullptr;
std::atomic<bool> g_serving{false};

void send_frame(void* context, const uint8_t* frame, size_t n) {
  int fd = *static_cast<int*>(context);
  send(fd, frame, n, MSG_NOSIGNAL);
}

// The end of a connection: its socket closed, its buffers freed, its block cleared;
// only then may the next connection be taken.
void session_end(int* fd) {
  {
    std::lock_guard<std::mutex> guard(g_conn_lock);
    shutdown(*fd, SHUT_WR);
    close(*fd);
    g_data_fd = -1;
  }
  delete g_session;
  g_session = nullptr;
  g_peer = sockaddr_in{};
  thread_unregister(0);
  g_serving.store(false, std::memory_order_release);
}

void* connection_thread(void* arg) {
  thread_register("ptRKURecRcvThread");
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  PtRkuSession* s = g_session;
  for (;;) {
    ssize_t n = recv(fd, s->space(), s->want(), 0);  // blocking
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !s->take(static_cast<size_t>(n))) break;
  }
  session_end(&fd);
  return nullptr;
}

}  // namespace

// ---- The exchange ----

PtRkuSession::PtRkuSession(SendFn send, SleepFn sleep, void* context)
    : send_(send), sleep_(sleep), context_(context) {}

size_t PtRkuSession::want() const { return (state_ == kRkuData ? kRkuBlock : kRkuBuffer) - have_; }

uint8_t* PtRkuSession::space() { return buffer_ + have_; }

void PtRkuSession::consume(size_t n) {
  have_ -= n;
  std::memmove(buffer_, buffer_ + n, have_);
}

bool PtRkuSession::take(size_t n) {
  if (n > want()) return false;
  have_ += n;
  // A frame is handled once its 12 bytes are in; bytes behind a data request are data.
  for (;;) {
    if (state_ == kRkuData) {
      if (have_ < kRkuBlock) return true;
      if (!data()) return false;
    } else {
      if (have_ < kRkuFrame) return true;
      if (!control()) return false;
    }
  }
}

void PtRkuSession::answer(uint8_t type, uint8_t subtype, uint8_t kind, uint8_t result, uint32_t length) {
  uint8_t f[kRkuFrame];
  ptRkuBuildFrame(f, type, subtype, kind, result, length);
  send_(context_, f, sizeof f);
}

bool PtRkuSession::control() {
  uint8_t f[kRkuFrame];
  std::memcpy(f, buffer_, kRkuFrame);
  consume(kRkuFrame);
  if (get_be16(f) != kRkuMagic) return true;  // ignored; the connection reads on
  uint8_t type = f[3] >> 4;
  if (type == 3) return on_start(f);
  if (type == 1) return on_request(f);
  return true;
}

bool PtRkuSession::on_start(const uint8_t* f) {
  if ((f[3] & 0x0F) != 2) return false;
  started_ = 2;
  count_ = 0;
  kind_ = f[6];
  total_ = get_be32(f + 8);
  bool ok = kind_ == 1 || kind_ == 2;
  answer(4, 2, kind_, ok ? 1 : 0, total_);
  return ok;
}

bool PtRkuSession::on_request(const uint8_t* f) {
  uint8_t sub = f[3] & 0x0F;
  if (sub == 2) {
    bool ok = f[6] == kind_;
    answer(2, 2, kind_, ok ? 1 : 0, total_);
    if (!ok) return false;
    state_ = kRkuData;
    return true;
  }
  if (sub == 5 || sub == 6) {
    answer(2, 5, 0, 1, 0);
    sleep_(kRkuEndPauseMs);
    return false;
  }
  return true;
}

bool PtRkuSession::data() {
  consume(kRkuBlock);
  if ((kind_ != 1 && kind_ != 2) || started_ != 2) return true;  // read and dropped
  count_ += kRkuBlock;
  if (count_ < total_) return true;
  sleep_(kRkuCompletePauseMs);
  state_ = kRkuControl;
  answer(2, 4, kind_, 1, total_);
  return true;
}

// ---- Frames ----

void ptRkuBuildFrame(uint8_t* out, uint8_t type, uint8_t subtype, uint8_t kind, uint8_t result, uint32_t length) {
  put_be16(out, kRkuMagic);
  out[2] = kFrameMark;
  out[3] = static_cast<uint8_t>((type << 4) | (subtype & 0x0F));
  out[4] = out[5] = 0;
  out[6] = kind;
  out[7] = result;
  put_be32(out + 8, length);
}

// ---- Listening and accepting ----

void ptRkuInit() {
  std::lock_guard<std::mutex> guard(g_conn_lock);
  g_data_fd = -1;
  g_peer = sockaddr_in{};
}

int32_t ptRkuListen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  g_listen = fd;
  return 0;
}

void ptRkuCloseListen() {
  int fd = g_listen.exchange(-1);
  if (fd >= 0) close(fd);
}

int ptRkuListenSocket() { return g_listen; }

bool ptRkuServing() { return g_serving.load(std::memory_order_acquire); }

int32_t ptRkuAccept(int listening) {
  if (ptRkuServing()) return -1;  // the next one waits in the backlog
  struct sockaddr_in peer {};
  socklen_t n = sizeof peer;
  int fd = accept4(listening, reinterpret_cast<struct sockaddr*>(&peer), &n, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  g_session = new (std::nothrow) PtRkuSession(send_frame, ptSleepMs, &g_data_fd);
  if (g_session == nullptr) {
    close(fd);
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(g_conn_lock);
    g_data_fd = fd;
    g_peer = peer;
  }
  g_serving.store(true, std::memory_order_release);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);  // it ends itself; nobody joins it
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, connection_thread, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> guard(g_conn_lock);
      close(fd);
      g_data_fd = -1;
    }
    delete g_session;
    g_session = nullptr;
    g_serving.store(false, std::memory_order_release);
    return -1;
  }
  return 0;
}

int32_t ptRkuServerStart() {
  ptRkuInit();
  ptRkuListen(kRkuPort);
  return 0;
}

int32_t ptRkuServerStop() {
  ptRkuCloseListen();
  {
    std::lock_guard<std::mutex> guard(g_conn_lock);
    if (g_data_fd >= 0) shutdown(g_data_fd, SHUT_RDWR);  // its thread's read returns
  }
  // The thread ends itself; its last pause is the one before the completion answer.
  for (int i = 0; i < 300 && ptRkuServing(); ++i) ptSleepMs(10);
  return 0;
}
