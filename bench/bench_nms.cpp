// bench-libs: voicemail link linkstack vapi platform board
// Two figures of the engine's statistics and backup work, beside references measured
// in the same run:
//  1. One statistics service pass (the link's timed service when every request's
//     timer runs out at once) with five voice requests over eight connections, each
//     channel's sample a synchronous query of the built-in DSP emulator: median and
//     99th percentile, beside an idle pass (no request in use).
//  2. The USB backup of a store of 2000 messages of 16 KB: files and megabytes per
//     second, beside "cp -r" of the same files into the same kind of folder. Each
//     backed-up file is synced before it is closed; the backup ends with two syncs
//     and the stick's 1 s unmount pause, counted in its time.
// Runs in network and IPC namespaces of its own (root), on a board root in /tmp.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "VAPI/common/vapi/vapi.h"
#include "board/host.h"
#include "link/control/link_state.h"
#include "platform/boardfs.h"
#include "platform/gpio.h"
#include "platform/ports.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_connection.h"
#include "voicemail/vm_console.h"
#include "voicemail/vm_dsp_start.h"
#include "voicemail/vm_nms.h"
#include "voicemail/vm_relay.h"
#include "voicemail/vm_store_layout.h"
#include "voicemail/voicemail.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPasses = 200;
constexpr int kMessages = 2000;
constexpr size_t kMessageBytes = 16 * 1024;

// One element {id, length, value} onto the payload.
void put_ie(std::vector<uint8_t>& p, uint8_t id, std::initializer_list<uint8_t> value) {
  p.push_back(id);
  p.push_back(static_cast<uint8_t>(value.size()));
  for (uint8_t b : value) p.push_back(b);
}

// What the link's timed service does on a pass where every request's timer runs out.
void service_pass() {
  nms_flush_alerts();
  for (uint8_t slot = 0; slot < kNmsStatSlots; ++slot) {
    NmsStatData s = nms_stat(slot);
    if (!s.in_use) continue;
    for (uint8_t ch = 0; ch < kVoiceChannels; ++ch)
      if ((s.channel_mask & (0x80000000u >> ch)) && g_chan_conn_id[ch] >= 0) nms_update_voice_counters(ch, slot);
    nms_send_voice_report(slot);
  }
}

struct Figures {
  double median_us, p99_us;
};

Figures time_passes() {
  std::vector<double> us;
  for (int i = 0; i < kPasses; ++i) {
    auto t0 = Clock::now();
    service_pass();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void drain_console() {
  char buf[2048];
  while (port_OutRead(0, buf) > 0) {
  }
}

void start_requests() {
  for (uint8_t r = 0; r < 5; ++r) {
    std::vector<uint8_t> p;
    put_ie(p, 1, {0, 0, 0, static_cast<uint8_t>(r + 1)});
    put_ie(p, 2, {1});
    put_ie(p, 3, {2});
    put_ie(p, 4, {1});
    put_ie(p, 5, {0xFF, 0xFF});
    put_ie(p, 48, {1});
    nms_on_stat_request(LinkRxMsg{0, 0, 144, 0, p.data(), static_cast<uint16_t>(p.size())});
  }
}

void connect_all() {
  for (uint8_t c = 0; c < kVoiceChannels; ++c) {
    uint16_t port = static_cast<uint16_t>(4000 + 2 * c);
    std::vector<uint8_t> p;
    put_ie(p, 1, {0x02, 0, 0, 0, 0, 0x09});
    put_ie(p, 2, {127, 0, 0, 9});
    put_ie(p, 23, {uint8_t(port >> 8), uint8_t(port)});
    put_ie(p, 26, {1, 2});
    put_ie(p, 27, {0});
    put_ie(p, 44, {1});
    put_ie(p, 82, {0xCA, 0xFE, 0, static_cast<uint8_t>(c)});
    vc_on_connect(c, p.data(), static_cast<uint16_t>(p.size()));
  }
}

void fill_store() {
  std::string body(kMessageBytes, '\x7F');
  for (int n = 1; n <= kMessages; ++n) {
    std::string h(kUserMessageHeader, '\0');
    uint32_t callee = 0x200u + static_cast<uint32_t>(n % 10);
    uint32_t caller = 0x3A1;
    std::memcpy(&h[kUmhCalleeDial], &callee, 4);
    std::memcpy(&h[kUmhCallerDial], &caller, 4);
    h[kUmhDate] = static_cast<char>(1 + n % 28);
    h[kUmhDate + 1] = 3;
    h[kUmhDate + 2] = 10;
    h[kUmhDate + 4] = static_cast<char>(n / 3600 % 24);
    h[kUmhDate + 5] = static_cast<char>(n / 60 % 60);
    h[kUmhDate + 6] = static_cast<char>(n % 60);
    char path[64];
    std::snprintf(path, sizeof path, n % 2 ? "/mnt/nand1/msg/%d.usr" : "/mnt/nand2/%d.usr", n);
    int fd = bfs_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || bfs_write(fd, h.data(), h.size()) < 0 || bfs_write(fd, body.data(), body.size()) < 0) {
      std::perror(path);
      std::exit(1);
    }
    bfs_close(fd);
  }
}

}  // namespace

int main() {
  if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0 || std::system("ip link set lo up && ip link add eth0 type veth peer name eth0p && ip link set eth0 up && ip link set eth0p up") != 0) {
    std::fprintf(stderr, "bench_nms: needs root for namespaces of its own\n");
    return 1;
  }
  char root[] = "/tmp/qorb-bench-nms-XXXXXX";
  if (mkdtemp(root) == nullptr || chdir(root) != 0) return 1;
  board_host_set_root(root);
  mkdir("mnt", 0755), mkdir("mnt/nand1", 0755), mkdir("mnt/nand1/msg", 0755), mkdir("mnt/nand2", 0755);
  mkdir("tmp", 0755), mkdir("usb-stick", 0755);
  port_OutInit();
  port_OutOpen(0, 0, 1u << 22, 0);
  gpio_open();
  g_local_ip = htonl(0x7F000005);
  g_netmask = inet_addr("255.0.0.0");
  const uint8_t own_mac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x01};
  g_local_mac.set(mac_of(own_mac));
  vm_install_hooks();
  VAINIT();
  for (uint8_t c = 0; c < kVoiceChannels; ++c) {
    vm_channel_init(c);
    vm_rtp_port_set(c, htons(static_cast<uint16_t>(8002 + 4 * c)));
  }

  Figures idle = time_passes();
  drain_console();
  connect_all();
  if (std::getenv("BENCH_TRACE")) {
    char buf[2048];
    for (int n; (n = port_OutRead(0, buf)) > 0;) fwrite(buf, 1, static_cast<size_t>(n), stderr);
  }
  int connected = 0;
  for (auto& id : g_chan_conn_id) connected += id >= 0;
  start_requests();
  drain_console();
  Figures busy = time_passes();
  drain_console();
  std::printf("statistics service pass, %d passes each:\n", kPasses);
  std::printf("  idle (no request):                      median %8.1f us   p99 %8.1f us\n", idle.median_us,
              idle.p99_us);
  std::printf("  5 voice requests x %d connections:       median %8.1f us   p99 %8.1f us  (%d queries a pass)\n",
              connected, busy.median_us, busy.p99_us, 5 * connected);
  for (uint8_t c = 0; c < kVoiceChannels; ++c)
    if (g_chan_conn_id[c] >= 0) destroy_port_connection(c);

  fill_store();
  auto t0 = Clock::now();
  int files = usb_backup_messages();
  double backup_s = std::chrono::duration<double>(Clock::now() - t0).count();
  drain_console();
  double mb = static_cast<double>(kMessages) * kMessageBytes / 1e6;
  t0 = Clock::now();
  int rc = std::system("mkdir -p ref && cp -r mnt/nand1/msg mnt/nand2 ref/ && sync");
  double cp_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("USB backup of %d messages of %zu KB (%.1f MB):\n", kMessages, kMessageBytes / 1024, mb);
  std::printf("  backup:    %d files in %.2f s: %7.1f files/s  %6.1f MB/s (1 s unmount pause included)\n", files,
              backup_s, files / backup_s, mb / backup_s);
  std::printf("  cp -r:     %s in %.2f s: %7.1f files/s  %6.1f MB/s\n", rc == 0 ? "done" : "failed", cp_s,
              kMessages / cp_s, mb / cp_s);
  VAPI_Close();
  std::string cleanup = std::string("rm -rf ") + root;
  if (std::system(cleanup.c_str()) != 0) return 1;
  return 0;
}
