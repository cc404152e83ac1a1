/*
 * Thin wrappers over the socket calls, for stream and datagram sockets alike. They turn host-order
 * addresses into network order, keep new descriptors from passing to executed programs and
 * suppress SIGPIPE on sends. The liveness tests combine getpeername with the board's own
 * connection state, and SendIfConnected puts such a test before sock_Send.
 */
#include "platform/sock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/globals.h"
#include "platform/seam.h"
#include "platform/trace.h"

int sock_TcpCreate() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int sock_Bind(int fd, const SockAddr* address) {
  if (address == nullptr) return -1;
  struct sockaddr_in sin {};
  sin.sin_family = address->family;
  sin.sin_port = htons(address->port);
  sin.sin_addr.s_addr = htonl(address->address);
  // Success gives the descriptor itself rather than bind's 0, so callers test for a negative
  // result.
  return bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) == 0 ? fd : -1;
}

int sock_Listen(int fd, int backlog) { return listen(fd, backlog); }

int sock_Accept(int fd, struct sockaddr* address, socklen_t* length) {
  // An accepted socket does not inherit close-on-exec from the listening one, so it is set again
  // here.
  return accept4(fd, address, length, SOCK_CLOEXEC);
}

int sock_Close(int fd) { return close(fd); }

ssize_t sock_Send(int fd, const void* buffer, size_t length, int flags) {
  return send(fd, buffer, length, flags | MSG_NOSIGNAL);
}

int sock_Fcntl(int fd, int command, long value) { return fcntl(fd, command, value); }

ssize_t sock_Recv(int fd, void* buffer, size_t length, int flags) {
  ssize_t n = recv(fd, buffer, length, flags);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

int sock_Select(int n, fd_set* read, fd_set* write, fd_set* error, int32_t timeout_10ms) {
  if (timeout_10ms < 0) return select(n, read, write, error, nullptr);
  struct timeval tv;
  // Splits the 10 ms units: 250 gives 2 s and 500000 us, which keeps tv_usec below one second.
  tv.tv_sec = timeout_10ms / 100;
  tv.tv_usec = (timeout_10ms % 100) * 10000;
  return select(n, read, write, error, &tv);
}

int sock_IsAlive(int fd) {
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0) return 0;
  int state = board().sock_state(fd);
  // The sign is tested first because -1, meaning no state offered, also has bits 0 and 1 set;
  // getpeername alone then decides.
  return state >= 0 && (state & 3) != 0 ? 0 : 1;
}

int Is_Connected(int fd) {
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0) {
    // Saved before tracing, since the calls below may change errno and the ENOTCONN test still
    // needs it.
    int err = errno;
    if (g_oTraceHttp) TracePrintf("Is_Connected [%d] error [%s]\r\n", fd, strerror(err));
    if (err == ENOTCONN) return 0;
  }
  int state = board().sock_state(fd);
  return state >= 0 && (state & 3) != 0 ? 0 : 1;
}

ssize_t SendIfConnected(int fd, const void* buffer, size_t length, int flags) {
  // The peer can still go between this test and the send, so callers must check the send's result
  // too.
  if (!Is_Connected(fd)) return -1;
  return sock_Send(fd, buffer, length, flags);
}

ssize_t sock_RecvFrom(int fd, void* buffer, size_t length, int flags, struct sockaddr* from,
                      socklen_t* from_length) {
  return recvfrom(fd, buffer, length, flags, from, from_length);
}

ssize_t sock_SendTo(int fd, const void* buffer, size_t length, int flags,
                    const struct sockaddr* to, socklen_t to_length) {
  return sendto(fd, buffer, length, flags | MSG_NOSIGNAL, to, to_length);
}

int sock_GetPeerName(int fd, struct sockaddr* address, socklen_t* length) {
  return getpeername(fd, address, length);
}

void sock_CopyAddr(struct sockaddr* to, const struct sockaddr* from) {
  if (to && from) std::memcpy(to, from, 16);
}

int sock_SetKeepAlive(int fd, int on) {
  int value = on ? 1 : 0;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value);
}
