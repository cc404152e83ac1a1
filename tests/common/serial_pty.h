// A pty standing in for the board's serial line: its slave is linked at dev/ttyS0 of
// the board root, the test holds the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board/host.h"

class SerialPty {
 public:
  SerialPty() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    mkdir(board_host_file("dev").c_str(), 0755);
    std::string link = board_host_file("dev/ttyS0");
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0) return;
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~SerialPty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  int master() const { return master_; }

  // Reads what the line sent until `want` is seen or `ms` pass; returns all of it.
  std::string read_until(const std::string& want, int ms = 3000) {
    std::string got;
    for (int waited = 0; waited < ms; waited += 10) {
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        if (!want.empty() && got.find(want) != std::string::npos) break;
        continue;
      }
      struct pollfd p = {master_, POLLIN, 0};
      poll(&p, 1, 10);
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};
