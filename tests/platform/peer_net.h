// A peer for network tests: the test's own network namespace gets "eth0"
// 10.10.10.246/24 (the board's), joined by a veth pair to "eth0" 10.10.10.2/24 in a
// named namespace of its own, where the peer's sockets live.
#pragma once

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

class PeerNet {
 public:
  PeerNet() : ns_("qorbpeer" + std::to_string(getpid())) {
    if (!isolated()) return;  // never touch the host's own interfaces
    made_ = sh("ip netns add " + ns_);
    ok_ = made_ && sh("ip link add eth0 type veth peer name eth0 netns " + ns_) &&
          sh("ip addr add 10.10.10.246/24 dev eth0") && sh("ip link set eth0 up") &&
          sh("ip -n " + ns_ + " addr add 10.10.10.2/24 dev eth0") && sh("ip -n " + ns_ + " link set eth0 up") &&
          sh("ip -n " + ns_ + " link set lo up") && carrier();
  }
  ~PeerNet() {
    if (made_) sh("ip netns del " + ns_);  // takes the veth pair with it
  }
  PeerNet(const PeerNet&) = delete;
  PeerNet& operator=(const PeerNet&) = delete;

  bool ok() const { return ok_; }
  // Runs `command` in the peers' namespace.
  bool peer_run(const std::string& command) const { return sh("ip netns exec " + ns_ + " " + command); }

  // A socket made in the peers' namespace (it stays there).
  int peer_socket(int domain, int type, int protocol) const {
    int fd = -1;
    std::thread([&] {
      int target = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (target >= 0 && setns(target, CLONE_NEWNET) == 0) fd = socket(domain, type, protocol);
      if (target >= 0) close(target);
    }).join();
    return fd;
  }

  // MAC and interface index of "eth0" on the peer's side or the board's.
  bool mac(bool peer, unsigned char out[6], int* index = nullptr) const {
    int s = peer ? peer_socket(AF_INET, SOCK_DGRAM, 0) : socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq req {};
    std::strcpy(req.ifr_name, "eth0");
    bool good = s >= 0 && ioctl(s, SIOCGIFHWADDR, &req) == 0;
    if (good) std::memcpy(out, req.ifr_hwaddr.sa_data, 6);
    if (good && index != nullptr) good = ioctl(s, SIOCGIFINDEX, &req) == 0 && (*index = req.ifr_ifindex, true);
    if (s >= 0) close(s);
    return good;
  }

 private:
  static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  // True in a network namespace the test launcher made for this process alone: not
  // the one of the process that started it.
  static bool isolated() {
    struct stat own {}, parent {};
    std::string parent_ns = "/proc/" + std::to_string(getppid()) + "/ns/net";
    return stat("/proc/self/ns/net", &own) == 0 && stat(parent_ns.c_str(), &parent) == 0 &&
           own.st_ino != parent.st_ino;
  }

  // Waits until the board's end has its carrier.
  static bool carrier() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      struct ifreq req {};
      std::strcpy(req.ifr_name, "eth0");
      up = ioctl(s, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_RUNNING);
      if (!up) usleep(10000);
    }
    close(s);
    return up;
  }

  std::string ns_;
  bool made_ = false;
  bool ok_ = false;
};
