// One web server slot on a socket pair, driven on the calling thread: the fuzz target
// writes what a client sends, the slot takes it read by read, and what the slot sends
// back is collected.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/http.h"

class HttpSlotRig {
 public:
  HttpSlotRig() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    client_ = sv[0];
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    std::memset(&slot_, 0, sizeof slot_);
    slot_.iSocket = sv[1];
    slot_.hssState = HTTPSOCKETSTATE_RECEIVING;
    slot_.dwIdleDeadline = http_now() + kHttpIdleSeconds;
  }
  ~HttpSlotRig() {
    if (slot_.hssState != HTTPSOCKETSTATE_NOTINUSE) _HttpCloseSocket(&slot_);
    close(client_);
  }
  HttpSlotRig(const HttpSlotRig&) = delete;
  HttpSlotRig& operator=(const HttpSlotRig&) = delete;

  HttpSocket& slot() { return slot_; }
  bool receiving() const { return slot_.hssState == HTTPSOCKETSTATE_RECEIVING; }

  // The client sends `n` bytes; the slot reads while it receives and input is pending.
  void feed(const uint8_t* p, size_t n) {
    if (!receiving()) return;
    for (size_t off = 0; off < n;) {
      ssize_t w = send(client_, p + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    for (int i = 0; i < 100000 && receiving() && pending() > 0; ++i) _HttpProcessSocket(&slot_, true, false);
  }

  // Lets the answer go out; returns what the client received, and closes the slot.
  std::string finish() {
    for (int i = 0; i < 200000 && slot_.hssState == HTTPSOCKETSTATE_SENDING; ++i) {
      _HttpProcessSocket(&slot_, false, true);
      collect();
    }
    if (slot_.hssState != HTTPSOCKETSTATE_NOTINUSE) _HttpCloseSocket(&slot_);
    collect();
    return out_;
  }

 private:
  int pending() const {
    int n = 0;
    if (slot_.iSocket <= 0 || ioctl(slot_.iSocket, FIONREAD, &n) != 0) return 0;
    return n;
  }
  void collect() {
    char buf[8192];
    for (ssize_t n; (n = recv(client_, buf, sizeof buf, 0)) > 0;) out_.append(buf, static_cast<size_t>(n));
  }

  int client_ = -1;
  HttpSocket slot_;
  std::string out_;
};

// An answer that came is whole: the status line, a header, and exactly the declared
// number of bytes behind it.
inline void http_check_answer(const std::string& out) {
  if (out.empty()) return;
  if (out.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) std::abort();
  size_t end = out.find("\r\n\r\n");
  size_t cl = out.find("Content-length: ");
  if (end == std::string::npos || cl == std::string::npos || cl > end) std::abort();
  long declared = std::strtol(out.c_str() + cl + 16, nullptr, 10);
  if (static_cast<long>(out.size() - end - 4) != declared) std::abort();
}
