// bench-libs: console web voicemail link linkstack vapi platform board
// CPU of the console's polling threads: the console ("Maint_Task"), the power-supply
// monitor ("PsuMon_Task") and the line monitor ("LMON_Task"), each in per cent of one
// core, in three states side by side: idle (nobody signed in), signed in at "main>",
// and monitoring the power-supply unit. The console system is started as the firmware
// starts it, with the serial line on a pty. The reference, measured in the same run, is
// one thread that sleeps 5 ms per pass and does nothing else. Goal: the three together
// under 1 % of a core while idle. Runs in network and IPC namespaces of its own (root).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board/host.h"
#include "console/console.h"
#include "console/psu_mon.h"
#include "platform/config.h"
#include "platform/startup.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"

namespace {

constexpr int kSeconds = 5;
const char* const kThreads[] = {"Maint_Task", "PsuMon_Task", "LMON_Task"};

// CPU seconds a thread of this process has used so far.
double thread_cpu(uint32_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields after the name: state is field 3, utime 14, stime 15.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The ids of this process's threads, in the order they were made.
std::vector<uint32_t> task_ids() {
  std::vector<uint32_t> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(static_cast<uint32_t>(std::strtoul(e->d_name, nullptr, 10)));
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Per cent of a core each thread used over kSeconds.
std::vector<double> measure(const std::vector<uint32_t>& tids) {
  std::vector<double> before;
  for (uint32_t t : tids) before.push_back(thread_cpu(t));
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> out;
  for (size_t i = 0; i < tids.size(); ++i) out.push_back(100.0 * (thread_cpu(tids[i]) - before[i]) / wall);
  return out;
}

void print_row(const char* state, const std::vector<double>& cpu) {
  double total = 0;
  std::printf("  %-12s", state);
  for (double c : cpu) {
    std::printf(" %10.3f", c);
    total += c;
  }
  std::printf(" %10.3f\n", total);
}

}  // namespace

int main() {
  if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "bench_console: needs root for network and IPC namespaces of its own\n");
    return 1;
  }
  char dir[] = "/tmp/qorb-bench-console-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
  board_host_set_root(dir);
  int master = -1, slave = -1;
  char name[128];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return 1;
  mkdir(board_host_file("dev").c_str(), 0755);
  if (symlink(name, board_host_file("dev/ttyS0").c_str()) != 0) return 1;
  std::thread reader([master] {  // the terminal: takes whatever the console writes
    char buf[4096];
    while (::read(master, buf, sizeof buf) > 0) {
    }
  });
  reader.detach();

  ConfigInit();
  console_install_hooks();
  std::vector<uint32_t> before = task_ids();
  _StartUartThreadTcpTrace();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // Init_Task has built the console and ended
  // The threads start-up made, in their order: _UartThreadTcpTrace, LMON_Task,
  // PsuMon_Task, Maint_Task.
  std::vector<uint32_t> made;
  for (uint32_t t : task_ids())
    if (std::find(before.begin(), before.end(), t) == before.end()) made.push_back(t);
  if (made.size() != 4) {
    std::fprintf(stderr, "bench_console: start-up made %zu threads, not the four expected\n", made.size());
    return 1;
  }
  std::vector<uint32_t> tids = {made[3], made[2], made[1]};

  uint32_t ref_tid = 0;
  std::thread reference([&ref_tid] {
    ref_tid = thread_self_id();
    for (;;) msleep(5);
  });
  reference.detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::printf("bench_console: CPU %% of one core over %d s per state\n", kSeconds);
  std::printf("  %-12s %10s %10s %10s %10s\n", "state", kThreads[0], kThreads[1], kThreads[2], "together");
  std::vector<double> ref = measure({ref_tid});
  print_row("idle", measure(tids));
  const char* keys = "\rwombu\r";
  if (::write(master, keys, std::strlen(keys)) < 0) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  print_row("signed in", measure(tids));
  const uint8_t monitor[1] = {1};
  psu_CtrlSend(monitor, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  print_row("monitoring", measure(tids));
  std::printf("  reference: one thread sleeping 5 ms per pass: %.3f %%\n", ref[0]);
  std::printf("  bounds: signed in, the line editor looks for a key every 1 ms; monitoring, the\n"
              "  monitor's pass pauses %u ms (at most %u passes of one byte each per second)\n",
              kPsuPassMs, 1000u / kPsuPassMs);
  std::printf("  goal: idle together under 1 %% of a core\n");
  std::fflush(stdout);
  _exit(0);  // the console's threads never end
}
