/*
 * Brings the console platform up and holds other tasks back until it is ready. init_task does the
 * work, started either by _InitTaskLauncher, which waits for its end or for Ctrl-C, or by the
 * thread of _StartUartThreadTcpTrace, which afterwards stays on as a backup for the watchdog.
 * Tasks that need the console wait at gate A or B; init_task posts both once the ports and the
 * line monitor are set up, then retires them. The launcher's queue and message type are shared
 * with init_task and must be set before it starts.
 */
#include "platform/startup.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <mutex>
#include <sys/msg.h>

#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/hooks.h"
#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/line.h"
#include "platform/lmon.h"
#include "platform/platform_opt.h"
#include "platform/ports.h"
#include "platform/seam.h"
#include "platform/systhread.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"
#include "platform/trace.h"

namespace {

// A start gate: a counting semaphore with a count of its waiters. Once retired it lets
// every waiter through, so a task that comes late never hangs.
class StartGate {
 public:
  int wait() {
    std::unique_lock<std::mutex> lock(lock_);
    ++waiting_;
    // The predicate lets a post made before the wait count, and sends spurious wake-ups back to
    // sleep.
    cv_.wait(lock, [this] { return count_ > 0 || retired_; });
    // A retired gate may let a waiter through with no count left, so the count is taken only when
    // positive and never drops below 0.
    if (count_ > 0) --count_;
    --waiting_;
    return 0;
  }
  void post() {
    std::lock_guard<std::mutex> lock(lock_);
    ++count_;
    cv_.notify_one();
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(lock_);
    return waiting_;
  }
  void retire() {
    std::lock_guard<std::mutex> lock(lock_);
    retired_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int count_ = 0;
  int waiting_ = 0;
  bool retired_ = false;
};

// Made on first use and never destroyed: Init_Task and the console tasks may still use
// them while the process exits after "mexit".
enum Gate { kGateA, kGateB };
StartGate& gate(Gate which) {
  static StartGate* gates = new StartGate[2];
  return gates[which];
}

// Notify queue of _InitTaskLauncher; -1 while nobody listens.
int g_launcher_queue = -1;
// Message type of the launcher's notes; init_task reads it without a lock.
long g_launcher_type = 0;

void* init_task(void*) {
  thread_register("Init_Task");
  // Sets the kernel's limit on System V queues before the ports open theirs.
  board().shell("echo 32 > /proc/sys/kernel/msgmni");
  line_SerialInit();
  port_OutInit();
  port_InInit();
  lmon_Init();
  _InitConsolePorts();
  const PlatformConsoleOps& console = g_platform_console_ops.get();
  console.mnt_Init();
  console.mnt_MapMemory();

  // Posts are kept, so two tasks pass gate A and four pass gate B even if they arrive later.
  gate(kGateA).post();
  gate(kGateA).post();
  for (int i = 0; i < 4; ++i) gate(kGateB).post();
  msleep(1000);
  for (;;) {
    // Late waiters are released one per gate and pass, so three at gate A take about 300 ms. The
    // loop ends only when one pass finds both gates empty.
    int a = gate(kGateA).waiting();
    int b = gate(kGateB).waiting();
    if (a > 0) gate(kGateA).post();
    if (b > 0) gate(kGateB).post();
    if (a == 0 && b == 0) break;
    msleep(100);
  }
  gate(kGateA).retire();
  gate(kGateB).retire();
  if (g_launcher_queue >= 0) {
    struct {
      long mtype;
      char byte;
    } note = {g_launcher_type, static_cast<char>(254)};
    // The length 1 covers the byte without mtype. IPC_NOWAIT keeps a full queue from holding up
    // this thread.
    msgsnd(g_launcher_queue, &note, 1, IPC_NOWAIT);
  }
  return nullptr;  // the registry entry stays
}

void* uart_thread_tcp_trace(void*) {
  thread_register("_UartThreadTcpTrace");
  g_platform_console_ops.get().mnt_NetDialogClear();
  sys_ThreadCreate(nullptr, 0, kSysThreadDefault, 0, init_task, nullptr, true);
  WatchdogBackup backup;
  // Starting from the current tick lets the first check tell whether the tick moved during the
  // first interval.
  backup.last_tick = g_service_tick;
  for (;;) {
    msleep(kBackupCheckMs);
    watchdog_backup_step(backup, g_service_tick);
  }
  return nullptr;
}

// A dotted IPv4 address from the store, or `fallback` where the key is missing, does
// not parse or holds 0.0.0.0. Network order.
uint32_t stored_address(const char* key, const char* fallback) {
  char text[32];
  struct in_addr addr {};
  // The text is parsed only after a successful read, so an unset buffer is never looked at.
  if (ConfigGetParam(key, text, sizeof text) == 0 && inet_pton(AF_INET, text, &addr) == 1 &&
      addr.s_addr != 0)
    return addr.s_addr;
  inet_pton(AF_INET, fallback, &addr);
  return addr.s_addr;
}

}  // namespace

// Any change of the tick, wrap-around included, clears the stall count. With last_tick 7, checks
// that see 7 again count 1, 2 and so on, and kick only up to kBackupKicksMax; a tick of 8 starts
// over. Returns true only when it kicked.
bool watchdog_backup_step(WatchdogBackup& state, uint32_t service_tick) {
  if (service_tick != state.last_tick) {
    state.last_tick = service_tick;
    state.stall = 0;
    return false;
  }
  ++state.stall;
  if (state.stall <= kBackupKicksMax && watchdog_kick_enabled) {
    watchdog_kick(1);
    return true;
  }
  return false;
}

void app_exit() {
  TracePrintf("\r\nexit main app...\r\n");
  g_main_exit = 1;
  // A watchdog left running would reset the board once its kicks stop.
  watchdog_disable();
}

// Returns once the thread is created, not once the console is ready; the start gates tell that.
int _StartUartThreadTcpTrace() {
  return sys_ThreadCreate(nullptr, 0, kSysThreadDefault, 0, uart_thread_tcp_trace, nullptr, true);
}

int _WaitStartGateA() { return gate(kGateA).wait(); }

int _WaitStartGateB() { return gate(kGateB).wait(); }

void _InitConsolePorts() {
  port_OutOpen(0, 0, 16384, 1);
  port_InOpen(0, 0, kInPortBuffer, 1);
  port_OutOpen(1, 0, 32768, 1);
  port_OutOpen(2, 0, 16384, 1);
  port_OutOpen(3, 0, 32768, 1);
}

int _InitTaskLauncher() {
  if (kBoardIdentifier != 12 && kBoardIdentifier != 15) {
    TracePrintf("**** Invalid h/w platform, id -> %d ****\n", kBoardIdentifier);
    return -1;
  }
  TracePrintf("###########################################################################\n");
  TracePrintf("###                                                                     ###\n");
  TracePrintf("### ==================== Kavro, QORB8 Board  ========================== ###\n");
  TracePrintf("###                                                                     ###\n");
  TracePrintf("###########################################################################\n");
  // Made before the thread starts, so that init_task finds the queue when it sends its closing
  // note.
  g_launcher_queue = sys_MsgQueueCreate(sys_NewMsgKey());
  g_launcher_type = sys_NewMsgType();
  pthread_t init;
  if (sys_ThreadCreate(&init, 0, kSysThreadDefault, 0, init_task, nullptr, false) != 0) return -1;
  for (;;) {
    struct {
      long mtype;
      char byte[16];
    } note;
    // Polls without blocking. MSG_NOERROR cuts a note longer than 16 bytes instead of failing, and
    // at least one byte must arrive before byte[0] is read.
    if (g_launcher_queue >= 0 &&
        msgrcv(g_launcher_queue, &note, sizeof note.byte, g_launcher_type, IPC_NOWAIT | MSG_NOERROR) >= 1) {
      if (note.byte[0] == 3) {
        port_InFlush(0);
        TracePrintf("**** CTRL-C key pressed! Cancel application... ****\n");
        return 0;
      }
      // Where char is signed, 254 is stored as -2, hence the cast before comparing.
      if (static_cast<unsigned char>(note.byte[0]) == 254) {
        pthread_join(init, nullptr);  // it has ended by itself; nothing is cut off
        TracePrintf("**** Canceling terminated init_task... ****\n");
        return 0;
      }
    }
    msleep(10);
  }
}

void startup_network_failure(bool dhcp_mode) {
  if (dhcp_mode) {
    ConfigSetParam("IF0DHCP", "FIXED");
    TracePrintf("Dhcp mode changed : Fixed Mode\n");
    ConfigCommit();
    msleep(300);
  }
  uint32_t address = stored_address("IF0IPADDRESS", kFallbackAddress);
  uint32_t gateway = stored_address("IF0IPGATEWAY", kFallbackGateway);
  uint32_t netmask = stored_address("IF0IPNETMASK", kFallbackNetmask);
  // The netmask comes before the gateway here, unlike the reads above; all three have the same
  // type, so the compiler would not notice a swap.
  bootenv_set_net(address, netmask, gateway);
  struct in_addr server {};
  inet_pton(AF_INET, kBootServerAddress, &server);
  bootenv_set_server_ip(server.s_addr);
  // Comes last, so that the boot environment already holds the addresses when the board restarts.
  watchdog_wait_restart();
}
