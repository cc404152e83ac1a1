// bench-libs: voicemail link linkstack vapi platform board
// The emulated packet relay: eight RX streams (peer to the board's DSP-side ports, on
// to the DSP's side of the internal link) and eight TX streams (the DSP to the relay's
// host-side ports, on to the peer), set up by the engine's relay control. Prints the
// packets per second of bursts of one packet per stream, and the latency of single
// packets (median and 99th percentile), beside direct UDP sends over loopback between
// the same sockets in the same run. Runs in a network namespace of its own (root).
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "board/board_opt.h"
#include "board/host.h"
#include "link/control/link_state.h"
#include "platform/byteorder.h"
#include "platform/seam.h"
#include "voicemail/vm_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStreams = 8;
constexpr int kBursts = 4000;    // eight packets each
constexpr int kSingles = 4000;   // latency samples
const uint32_t kOwn = 0x0A0A0AF6, kPeer = 0x0A0A0A02;

int udp_at(uint32_t addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

struct Path {
  int from[kStreams];
  struct sockaddr_in to[kStreams];
  int at[kStreams];
};

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void send_one(const Path& p, int s, uint16_t seq) {
  uint8_t pkt[12 + 160] = {};
  pkt[0] = 0x80;
  put_be16(pkt + 2, seq);
  uint64_t t = now_ns();
  std::memcpy(pkt + 12, &t, sizeof t);
  sendto(p.from[s], pkt, sizeof pkt, 0, reinterpret_cast<const struct sockaddr*>(&p.to[s]), sizeof p.to[s]);
}

// The latency of one packet on stream `s` in microseconds, or -1 when it was lost.
double take_one(const Path& p, int s) {
  struct pollfd f = {p.at[s], POLLIN, 0};
  if (poll(&f, 1, 200) <= 0) return -1;
  uint8_t b[512];
  ssize_t n = recv(p.at[s], b, sizeof b, 0);
  if (n < 20) return -1;
  uint64_t t;
  std::memcpy(&t, b + 12, sizeof t);
  return static_cast<double>(now_ns() - t) / 1000.0;
}

void measure(const char* name, const Path& p) {
  auto start = Clock::now();
  long got = 0;
  for (int b = 0; b < kBursts; ++b) {
    for (int s = 0; s < kStreams; ++s) send_one(p, s, static_cast<uint16_t>(b));
    for (int s = 0; s < kStreams; ++s) got += take_one(p, s) >= 0;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> lat;
  for (int i = 0; i < kSingles; ++i) {
    send_one(p, i % kStreams, static_cast<uint16_t>(i));
    double us = take_one(p, i % kStreams);
    if (us >= 0) lat.push_back(us);
  }
  std::sort(lat.begin(), lat.end());
  double med = lat.empty() ? 0 : lat[lat.size() / 2];
  double p99 = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
  std::printf("  %-26s %9.0f packets/s  latency median %7.1f us  p99 %7.1f us  (lost %ld of %d)\n", name,
              got / secs, med, p99, static_cast<long>(kBursts) * kStreams - got, kBursts * kStreams);
}

struct sockaddr_in sin_of(uint32_t addr, uint16_t port) {
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

int main() {
  char root[] = "/tmp/qorb-bench-XXXXXX";
  if (mkdtemp(root) == nullptr || chdir(root) != 0) return 1;
  board_host_set_root(root);
  if (unshare(CLONE_NEWNET) != 0 ||
      std::system("ip link set lo up && ip addr add 10.10.10.246/32 dev lo && ip addr add 10.10.10.2/32 dev lo") !=
          0) {
    std::fprintf(stderr, "bench_relay: needs root for a network namespace of its own\n");
    return 1;
  }
  g_local_ip = htonl(kOwn);
  g_rtp_dscp = 46;
  g_relay_fd = board().dev_open("/dev/devNetc", O_RDWR | O_NONBLOCK);
  if (g_relay_fd < 0) return 1;
  va_relayInit(kStreams);
  Path rx{}, tx{}, rx_direct{}, tx_direct{};
  for (int c = 0; c < kStreams; ++c) {
    uint16_t dsp = static_cast<uint16_t>(8002 + 4 * c), peer_port = static_cast<uint16_t>(4000 + c);
    vm_rtp_port_set(static_cast<uint8_t>(c), htons(dsp));
    va_relayConnect(c, 0, 0, nullptr, 1, 1, 1);
    va_relayConnect(c, htonl(kPeer), htons(peer_port), nullptr, 1, 2, 1);
    int peer = udp_at(kPeer, peer_port), dsp_sock = udp_at(kRelayLinkDsp, dsp);
    rx.from[c] = peer;
    rx.to[c] = sin_of(kOwn, dsp);
    rx.at[c] = dsp_sock;
    tx.from[c] = dsp_sock;
    tx.to[c] = sin_of(kRelayLinkHost, relay_host_port(c, 0, 0));
    tx.at[c] = peer;
    rx_direct.from[c] = peer;
    rx_direct.to[c] = sin_of(kRelayLinkDsp, dsp);
    rx_direct.at[c] = dsp_sock;
    tx_direct.from[c] = dsp_sock;
    tx_direct.to[c] = sin_of(kPeer, peer_port);
    tx_direct.at[c] = peer;
  }
  std::printf("bench_relay: %d streams each way, %d bursts of one packet per stream, %d single packets\n", kStreams,
              kBursts, kSingles);
  measure("relay RX (peer to DSP)", rx);
  measure("direct UDP, same sockets", rx_direct);
  measure("relay TX (DSP to peer)", tx);
  measure("direct UDP, same sockets", tx_direct);
  std::string cmd = std::string("rm -rf ") + root;
  if (std::system(cmd.c_str()) != 0) return 1;
  return 0;
}
