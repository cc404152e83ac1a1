// bench-libs: link linkstack platform board
// Link messages through the protocol stack on loopback: the receive thread's checks,
// acknowledgement and delivery to "/msg/appmain". Prints the messages per second of a
// stream of reliable link messages, and the latency from sending a datagram to its
// message being taken from the queue (median and 99th percentile), one at a time and
// in a steady stream of 200 a second, beside the bound the receive thread's pause sets
// on a burst. Runs in network and IPC namespaces of its own, so it needs root.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "link/control/link_state.h"
#include "link/stack/ptauth.h"
#include "link/stack/ptopt.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptstack.h"
#include "link/stack/ptwire.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> link_packet(uint16_t seq, uint32_t key) {
  std::vector<uint8_t> msg = {0xAA, 0xBB, 0xCC, 0xDD, 0, 2, 66, 0, 20};
  for (int i = 0; i < 20; ++i) msg.push_back(static_cast<uint8_t>(seq + i));
  std::vector<uint8_t> p(kPktHeader + msg.size());
  PtPktHeader h{kPktVersion, kNodeCallServer, 0x21, kPktReliable, static_cast<uint16_t>(msg.size()), seq,
                kPktNoAck, 0, 0};
  ptPktHeaderEncode(p.data(), h);
  std::memcpy(p.data() + kPktHeader, msg.data(), msg.size());
  put_be16(p.data() + kPktChecksumAt, ptPacketChecksum(p.data(), p.size()));
  put_be16(p.data() + kPktAuthAt, ptPacketAuthCode(p.data(), p.size(), key, true));
  return p;
}

bool take(uint8_t* buf) { return ptMsgQReceive(g_app_main_q, buf, 1024) > 0; }

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  // The board root is the working directory: a fresh one, not the caller's.
  char root[] = "/tmp/qorb-bench-XXXXXX";
  if (mkdtemp(root) == nullptr || chdir(root) != 0) return 1;
  if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0 ||
      std::system("ip link set lo up && ip addr add 10.10.10.246/32 dev lo && "
                  "ip addr add 10.10.10.2/32 dev lo && ip route add 224.0.0.0/4 dev lo") != 0) {
    std::fprintf(stderr, "bench_link: needs root for a network namespace of its own\n");
    return 1;
  }
  g_local_ip = inet_addr("10.10.10.246");
  if (ptLinkProtInitialize(PtStackConfig{0, ntohl(g_local_ip), {}, nullptr, nullptr}) != 0) {
    std::fprintf(stderr, "bench_link: the stack did not start\n");
    return 1;
  }
  g_app_main_q = ptMsgQOpen(APP_MAIN, kQueueReaderNb, 0);

  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{}, board{};
  self.sin_family = board.sin_family = AF_INET;
  self.sin_port = board.sin_port = htons(kLinkPort);
  self.sin_addr.s_addr = inet_addr("10.10.10.2");
  board.sin_addr.s_addr = g_local_ip;
  bind(peer, reinterpret_cast<sockaddr*>(&self), sizeof self);
  int big = 1 << 20;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  uint32_t key = ntohl(self.sin_addr.s_addr);

  // Acknowledgements come back to the peer; a thread counts them.
  std::atomic<bool> done{false};
  std::atomic<int> acks{0};
  std::thread acker([&] {
    uint8_t buf[64];
    timeval tv{0, 100000};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!done)
      if (recv(peer, buf, sizeof buf, 0) >= static_cast<ssize_t>(kPktHeader) && (buf[kPktFlagsAt] & kPktAck)) ++acks;
  });

  uint8_t buf[1024];
  uint16_t seq = 0;
  auto send = [&](const std::vector<uint8_t>& p) {
    sendto(peer, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&board), sizeof board);
  };

  // Throughput: a stream with at most 32 messages in flight.
  constexpr int kStream = 5000;
  std::vector<std::vector<uint8_t>> stream;
  for (int i = 0; i < kStream; ++i) stream.push_back(link_packet(++seq, key));
  int sent = 0, got = 0;
  auto t0 = Clock::now();
  while (got < kStream) {
    while (sent < kStream && sent - got < 32) send(stream[static_cast<size_t>(sent++)]);
    if (take(buf))
      ++got;
    else
      std::this_thread::yield();
    if (Clock::now() - t0 > std::chrono::seconds(60)) break;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  // Latency: one message at a time, from sendto to the queue.
  constexpr int kSamples = 2000;
  std::vector<double> us;
  for (int i = 0; i < kSamples; ++i) {
    auto p = link_packet(++seq, key);
    auto start = Clock::now();
    send(p);
    while (!take(buf)) {
      if (Clock::now() - start > std::chrono::seconds(1)) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // A steady stream of 200 messages a second, one every 5 ms: the latency of each from
  // sendto to the queue, with the receive thread's pause after a run of packets in play.
  constexpr int kSteady = 2000;
  constexpr auto kGap = std::chrono::microseconds(5000);
  std::vector<double> steady;
  auto next_at = Clock::now();
  for (int i = 0; i < kSteady; ++i) {
    std::this_thread::sleep_until(next_at);
    next_at += kGap;
    auto p = link_packet(++seq, key);
    auto start = Clock::now();
    send(p);
    while (!take(buf)) {
      if (Clock::now() - start > std::chrono::seconds(1)) break;
    }
    steady.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  usleep(200000);
  done = true;
  acker.join();

  std::printf("link stack on loopback (reliable link messages of 29 bytes)\n");
  std::printf("  throughput: %d messages in %.2f s = %.0f messages/s delivered, %d acknowledgements\n", got,
              seconds, got / seconds, acks.load());
  std::printf("  datagram to /msg/appmain: median %.1f us, 99th percentile %.1f us (%d samples)\n",
              percentile(us, 0.5), percentile(us, 0.99), kSamples);
  // The receive thread sleeps kRxBusyPauseMs after more than kRxBusyPackets packets
  // without an idle select pass: a burst cannot beat that rate.
  double bound = (kRxBusyPackets + 1) * 1000.0 / kRxBusyPauseMs;
  std::printf("  bound set by the receive pause: at most %.0f messages/s in a burst (%u packets, then %u ms)\n",
              bound, kRxBusyPackets + 1, kRxBusyPauseMs);
  std::printf("  steady 200 messages/s: median %.1f us, 99th percentile %.1f us (goal: under 1000 us; %d samples)\n",
              percentile(steady, 0.5), percentile(steady, 0.99), kSteady);
  ptLinkProtShutdown();
  close(peer);
  std::string cleanup = std::string("rm -rf ") + root;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
