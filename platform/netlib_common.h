// What the network library's sources share: interface names and a descriptor that
// closes itself.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include "platform/netlib.h"

const char* const kNetIfName[kNetIfCount] = {"eth0", "wan0", "eth1"};

// Owns a descriptor and closes it when it goes out of scope.
class NetFd {
 public:
  explicit NetFd(int fd) : fd_(fd) {}
  ~NetFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetFd(const NetFd&) = delete;
  NetFd& operator=(const NetFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A datagram socket for the interface and route ioctls.
inline int net_ioctl_socket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
