// The console system as start-up builds it, in process: the serial line on a pty the
// test holds, output ports 0 to 3 and input port 0 on line 0, and the line monitor's
// rounds on a thread of the rig (with the listener on TCP port 5003 when asked).
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/line.h"
#include "platform/lmon.h"
#include "platform/ports.h"
#include "platform/seam.h"
#include "platform/startup.h"
#include "tests/common/serial_pty.h"

// Writes all of `data` to a non-blocking descriptor.
inline void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
}

class ConsoleRig {
 public:
  explicit ConsoleRig(bool listen) {
    line_SerialInit();
    port_OutInit();
    port_InInit();
    lmon_Setup();
    _InitConsolePorts();
    listener_ = listen ? lmon_Listen() : -1;
    rounds_ = std::thread([this] {
      while (!done_) {
        lmon_Round(listener_);
        usleep(1000);
      }
    });
  }
  ~ConsoleRig() {
    done_ = true;
    rounds_.join();
    lmon_CloseAll();
    if (listener_ >= 0) close(listener_);
    for (int p = 0; p < kPortCount; ++p) {
      port_OutClose(p);
      port_InClose(p);
    }
  }
  int listener() const { return listener_; }
  void type(const std::string& keys) { write_all(pty.master(), keys); }

  SerialPty pty;  // made first: line_SerialInit opens it

 private:
  int listener_ = -1;
  std::atomic<bool> done_{false};
  std::thread rounds_;
};

// A remote maintenance user: a TCP connection to port 5003 on loopback.
class TcpPeer {
 public:
  TcpPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kLmonPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TcpPeer() { close_now(); }
  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0; }
  void send_text(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

  // What arrived until `want` is seen, the peer closes or `ms` pass. Sets closed().
  std::string read_until(const std::string& want, int ms = 3000) {
    std::string got;
    for (int waited = 0; waited < ms && !closed_; waited += 10) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
      if (!want.empty() && got.find(want) != std::string::npos) break;
    }
    return got;
  }
  bool closed() const { return closed_; }
  // Goes away with a reset, as a peer that vanishes does.
  void reset() {
    struct linger l = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close_now();
  }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// The board's monotonic clock moved on by a settable amount, so time-outs pass at once
// or the 10 ms counter sits just before its wrap.
class ClockShift {
 public:
  ClockShift() : saved_(board().mono_ns) {
    real() = saved_;
    board_ops_mutable().mono_ns = [] { return real()() + offset().load(); };
  }
  ~ClockShift() { board_ops_mutable().mono_ns = saved_; }
  void add_ms(uint64_t ms) { offset() += ms * 1000000ull; }
  // Makes the 10 ms counter read `ticks` now.
  void set_ticks(uint64_t ticks) { offset() = ticks * 10000000ull - real()(); }

 private:
  static std::atomic<uint64_t>& offset() {
    static std::atomic<uint64_t> o{0};
    return o;
  }
  static uint64_t (*&real())() {
    static uint64_t (*r)() = nullptr;
    return r;
  }
  uint64_t (*saved_)();
};
