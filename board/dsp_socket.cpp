// The DSP socket of the emulated board: each firmware socket is an AF_UNIX datagram
// socket towards the DSP emulator, carrying the driver's address record and buffers.
#include "board/dsp_socket.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "board/dsp_emulator.h"
#include "board/dsp_wire.h"
#include "board/host.h"

namespace {

struct Socket {
  int emulator_end;  // the built-in emulator's end of the pair, -1 for an external one
};

std::mutex g_lock;
std::map<int, Socket> g_sockets;

bool known(int fd) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_sockets.count(fd) != 0;
}

// A socket connected to the emulator listening at dev/csme, or -1.
int connect_external() {
  std::string path = board_host_file(kDspExternalSocket);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  struct sockaddr_un addr {};
  if (path.size() >= sizeof addr.sun_path) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un self {};
  self.sun_family = AF_UNIX;  // an address of its own, so replies find it
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&self), sizeof(sa_family_t)) != 0 ||
      connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The driver queues what it is given and does not make the sender wait; the emulator's
// queue on a host is short (a few datagrams), so a full one is waited for a little.
ssize_t send_datagram(int fd, const std::vector<uint8_t>& d) {
  for (int tries = 0;; ++tries) {
    ssize_t n = send(fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR) || tries == 50) return n;
    struct pollfd pfd = {fd, POLLOUT, 0};
    poll(&pfd, 1, 20);
  }
}

}  // namespace

int board_dsp_socket(int type, int protocol) {
  if (type != SOCK_RAW || protocol != kCsmeProtocol) {
    errno = EPROTONOSUPPORT;
    return -1;
  }
  int fd = connect_external();
  int emulator_end = -1;
  if (fd < 0) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    fd = pair[0];
    emulator_end = pair[1];
    dsp_emu_attach(emulator_end);
  }
  std::lock_guard<std::mutex> lock(g_lock);
  g_sockets[fd] = {emulator_end};
  return fd;
}

int board_dsp_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  if (!known(fd)) {
    errno = EBADF;
    return -1;
  }
  if (level != kCsmeOptLevel || name != kCsmeOptRegister || len != kCsmeRegLen || value == nullptr) {
    errno = ENOPROTOOPT;
    return -1;
  }
  std::vector<uint8_t> d(kDspWireRegHeader + kCsmeRegLen);
  put_le32(&d[0], kDspWireRegister);
  put_le32(&d[4], static_cast<uint32_t>(level));
  put_le32(&d[8], static_cast<uint32_t>(name));
  std::memcpy(&d[kDspWireRegHeader], value, kCsmeRegLen);
  return send_datagram(fd, d) < 0 ? -1 : 0;
}

// Every buffer goes whole: one to eleven of 1508 bytes behind a 24-byte address.
ssize_t board_dsp_sendmsg(int fd, const struct msghdr* msg, int) {
  if (!known(fd)) {
    errno = EBADF;
    return -1;
  }
  if (msg == nullptr || msg->msg_name == nullptr || msg->msg_namelen < kCsmeAddrLen || msg->msg_iovlen < 1 ||
      msg->msg_iovlen > kCsmeMaxBufs) {
    errno = EINVAL;
    return -1;
  }
  std::vector<uint8_t> d(kDspWireTxHeader + msg->msg_iovlen * kCsmeBufLen);
  put_le32(&d[0], kDspWireMessage);
  std::memcpy(&d[4], msg->msg_name, kCsmeAddrLen);
  for (size_t i = 0; i < msg->msg_iovlen; ++i) {
    if (msg->msg_iov[i].iov_len != kCsmeBufLen || msg->msg_iov[i].iov_base == nullptr) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(&d[kDspWireTxHeader + i * kCsmeBufLen], msg->msg_iov[i].iov_base, kCsmeBufLen);
  }
  if (send_datagram(fd, d) < 0) return -1;
  return static_cast<ssize_t>(msg->msg_iovlen * kCsmeBufLen);
}

// One packet: the address into msg_name, the count of filled buffers into the control
// word (as the driver writes it, whatever the control length), the buffers scattered
// over the iov. Returns the bytes scattered; MSG_TRUNC when the packet did not fit.
ssize_t board_dsp_recvmsg(int fd, struct msghdr* msg, int flags) {
  if (!known(fd)) {
    errno = EBADF;
    return -1;
  }
  if (msg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  thread_local std::vector<uint8_t> d(kDspWireMaxDatagram);
  ssize_t n = recv(fd, d.data(), d.size(), MSG_TRUNC | (flags & MSG_DONTWAIT));
  if (n < 0) return -1;
  size_t got = static_cast<size_t>(n) < d.size() ? static_cast<size_t>(n) : d.size();
  msg->msg_flags = static_cast<size_t>(n) > d.size() ? MSG_TRUNC : 0;
  uint8_t addr[kCsmeAddrLen] = {};
  std::memcpy(addr, d.data(), got < kCsmeAddrLen ? got : kCsmeAddrLen);
  if (msg->msg_name != nullptr) {
    size_t room = msg->msg_namelen < kCsmeAddrLen ? msg->msg_namelen : kCsmeAddrLen;
    std::memcpy(msg->msg_name, addr, room);
    msg->msg_namelen = kCsmeAddrLen;
  }
  uint32_t count = got >= kDspWireRxHeader ? get_le32(d.data() + kCsmeAddrLen) : 0;
  if (msg->msg_control != nullptr) std::memcpy(msg->msg_control, &count, sizeof count);
  size_t at = kDspWireRxHeader, scattered = 0;
  for (size_t i = 0; i < msg->msg_iovlen && at < got; ++i) {
    size_t take = got - at < msg->msg_iov[i].iov_len ? got - at : msg->msg_iov[i].iov_len;
    std::memcpy(msg->msg_iov[i].iov_base, d.data() + at, take);
    at += take;
    scattered += take;
  }
  if (at < got) msg->msg_flags |= MSG_TRUNC;
  return static_cast<ssize_t>(scattered);
}

int board_dsp_close(int fd) {
  Socket s;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_sockets.find(fd);
    if (it == g_sockets.end()) {
      errno = EBADF;
      return -1;
    }
    s = it->second;
    g_sockets.erase(it);
  }
  shutdown(fd, SHUT_RDWR);  // wakes a receive thread waiting on the socket
  int rc = close(fd);
  if (s.emulator_end >= 0) dsp_emu_detach(s.emulator_end);
  return rc;
}
