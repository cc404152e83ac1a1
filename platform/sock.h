// Stream-socket wrappers of the console, the web server and the FTP clients. Sends
// never raise SIGPIPE: a peer that has gone away gives an error, not the end of the
// process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

// Address as the callers hold it: port and IPv4 address in host order.
struct SockAddr {
  uint16_t family;
  uint16_t port;
  uint32_t address;
};

int sock_TcpCreate();                                         // TCP stream socket
int sock_Bind(int fd, const SockAddr* address);               // `fd`, or -1
int sock_Listen(int fd, int backlog);
int sock_Accept(int fd, struct sockaddr* address, socklen_t* length);
int sock_Close(int fd);
ssize_t sock_Send(int fd, const void* buffer, size_t length, int flags);
int sock_Fcntl(int fd, int command, long value);
ssize_t sock_Recv(int fd, void* buffer, size_t length, int flags);  // EAGAIN gives 0
// select with the time-out in units of 10 ms; a negative time-out waits for ever.
int sock_Select(int n, fd_set* read, fd_set* write, fd_set* error, int32_t timeout_10ms);
int sock_IsAlive(int fd);        // 1 when the socket has a live peer, else 0
int Is_Connected(int fd);        // 0 when not connected or the peer is going, else 1
// Sends only when Is_Connected, else -1 without sending.
ssize_t SendIfConnected(int fd, const void* buffer, size_t length, int flags);

// Offered: datagram calls with a 16-byte address, the peer's name, keep-alive.
ssize_t sock_RecvFrom(int fd, void* buffer, size_t length, int flags, struct sockaddr* from,
                      socklen_t* from_length);
ssize_t sock_SendTo(int fd, const void* buffer, size_t length, int flags,
                    const struct sockaddr* to, socklen_t to_length);
int sock_GetPeerName(int fd, struct sockaddr* address, socklen_t* length);
void sock_CopyAddr(struct sockaddr* to, const struct sockaddr* from);  // 16 bytes
int sock_SetKeepAlive(int fd, int on);
