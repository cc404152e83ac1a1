// fuzz-libs: web voicemail link linkstack vapi platform board
// The TFTP block receiver fed a sequence of datagrams from the server's address (on
// the transfer's port or another) or from a stranger, on a clock that the client's
// polls move on: every read returns a length within the buffer, states stay in their
// range, and a transfer that is fed nothing more ends.
//
// Input: records of a source byte (bit 0: another port, bit 1: another address,
// bit 2: the record is followed by a read of the client), a length byte and that many
// bytes, sent as one datagram.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/seam.h"
#include "web/web_opt.h"
#include "web/web_tftp.h"

namespace {

uint64_t g_now = 0;

int udp_at(const char* ip) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

struct Peers {
  int data = udp_at("127.0.0.1");
  int other = udp_at("127.0.0.1");
  int stranger = udp_at("127.0.0.2");
};

void check(TftpContext* c, int n) {
  int error = 0;
  int state = TftpStatus(c, &error);
  if (n < 0 || n > static_cast<int>(kTftpReadMax) || state < kTftpOpened || state > kTftpError) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peers peers;
  static bool once = [] {
    board_ops_mutable().mono_ns = [] { return g_now; };
    board_ops_mutable().sleep_ns = [](uint64_t ns) { g_now += ns; };
    return true;
  }();
  (void)once;
  TftpContext* c = TftpOpen(htonl(INADDR_LOOPBACK), "47K");
  if (c == nullptr) std::abort();
  sockaddr_in to{};
  socklen_t tl = sizeof to;
  getsockname(c->iSocket, reinterpret_cast<sockaddr*>(&to), &tl);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint8_t buf[kTftpReadMax];
  size_t at = 0;
  while (at + 2 <= size) {
    uint8_t source = data[at];
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    int fd = (source & 2) ? peers.stranger : (source & 1) ? peers.other : peers.data;
    sendto(fd, data + at, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    at += n;
    if (source & 4) check(c, TftpReadWithCRC(c, buf, sizeof buf));
  }
  // With nothing more to come, a read ends by the time-out at the latest.
  check(c, TftpReadWithCRC(c, buf, sizeof buf));
  check(c, TftpReadWithCRC(c, buf, sizeof buf));
  TftpClose(c);
  return 0;
}
