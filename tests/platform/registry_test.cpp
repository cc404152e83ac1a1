#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/seam.h"
#include "platform/thread_registry.h"
#include "tests/common/board_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The driver's device-private requests as the firmware hands them over: the data area
// of the interface request and the command buffer it points at. Decoded here from the
// driver's layout byte by byte (address and length most significant byte first), so a
// byte order that the firmware and the emulated driver share is no proof.
class DriverRequests {
 public:
  DriverRequests() {
    real_ = board().net_ioctl;
    board_ops_mutable().net_ioctl = record;
    seen().clear();
    answer() = {};
  }
  ~DriverRequests() { board_ops_mutable().net_ioctl = real_; }

  struct Seen {
    unsigned long request;
    Bytes data;    // the 16-byte data area as sent
    Bytes buffer;  // the command buffer as sent, as long as its length field says
  };
  const Seen& last() const { return seen().back(); }
  // Instead of the driver, the next registry request gets `buffer` written over the
  // start of its command buffer and `length` into its length field.
  void answer_next(Bytes buffer, uint32_t length) { answer() = {true, std::move(buffer), length}; }

 private:
  struct Answer {
    bool set;
    Bytes buffer;
    uint32_t length;
  };
  static std::vector<Seen>& seen() {
    static std::vector<Seen> all;
    return all;
  }
  static Answer& answer() {
    static Answer a;
    return a;
  }
  static uint64_t msb_first(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
  }
  static int record(int fd, unsigned long request, void* arg) {
    auto* d = reinterpret_cast<uint8_t*>(&static_cast<struct ifreq*>(arg)->ifr_ifru);
    seen().push_back({request, Bytes(d, d + 16), {}});
    if (request != 0x89FA) return real_(fd, request, arg);
    auto* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(msb_first(d + 1, sizeof(void*))));
    uint8_t* length_field = d + 1 + sizeof(void*);
    if (buf != nullptr) seen().back().buffer.assign(buf, buf + msb_first(length_field, 4));
    if (!answer().set) return real_(fd, request, arg);
    std::memcpy(buf, answer().buffer.data(), answer().buffer.size());
    for (int i = 0; i < 4; ++i) length_field[i] = static_cast<uint8_t>(answer().length >> (24 - 8 * i));
    answer().set = false;
    return 0;
  }
  static int (*real_)(int, unsigned long, void*);
};
int (*DriverRequests::real_)(int, unsigned long, void*) = nullptr;

// Command byte and length field of a registry request's data area.
Bytes command_and_length(const DriverRequests::Seen& s) {
  const uint8_t* length = s.data.data() + 1 + sizeof(void*);
  return {s.data[0], length[0], length[1], length[2], length[3]};
}

Bytes lsb_first(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

std::vector<std::string> list_registry() {
  std::vector<std::string> names;
  for (int32_t n = 0;; ++n) {
    int32_t selector = -(n + 1);
    char name[300];
    uint32_t length = sizeof name;
    int rc = thread_registry_get(&selector, name, &length);
    if (rc != 0) {
      EXPECT_EQ(rc, -ESRCH);
      break;
    }
    EXPECT_EQ(selector, static_cast<int32_t>(getpid()));
    names.emplace_back(name, length);
  }
  return names;
}

TEST(ThreadRegistry, ListsEveryEntryOnceAndForgetsUnregistered) {
  ASSERT_EQ(thread_register("main"), 0);
  std::atomic<uint32_t> worker_id{0};
  std::atomic<bool> go{false};
  std::thread worker([&] {
    thread_register("LMON_Task");
    worker_id = thread_self_id();
    while (!go) std::this_thread::yield();
  });
  while (worker_id == 0) std::this_thread::yield();
  std::thread other([] { thread_register("TcpLine_Task"); });
  other.join();

  auto names = list_registry();
  std::multiset<std::string> seen(names.begin(), names.end());
  EXPECT_EQ(seen, (std::multiset<std::string>{"main", "LMON_Task", "TcpLine_Task"}));

  EXPECT_EQ(thread_unregister(worker_id), 0);  // by id, as the line monitor does
  EXPECT_EQ(thread_unregister(0), 0);          // own entry
  EXPECT_EQ(thread_unregister(0), -ENOENT);    // gone already
  names = list_registry();
  EXPECT_EQ(names, std::vector<std::string>{"TcpLine_Task"});
  go = true;
  worker.join();
}

TEST(ThreadRegistry, NameIsCutToTheCallersRoom) {
  ASSERT_EQ(thread_register("_SpBackupFtpClientThread"), 0);
  int32_t selector = -1;
  char name[8];
  uint32_t length = sizeof name;
  ASSERT_EQ(thread_registry_get(&selector, name, &length), 0);
  EXPECT_EQ(std::string(name, length), "_SpBack");
  EXPECT_EQ(thread_registry_get(&selector, nullptr, &length), -1);
}

// The registry's name is the thread's system name too, as far as the system keeps one
// (15 characters), so top -H and ps -L tell the threads apart.
TEST(ThreadRegistry, RegisteredNameIsTheSystemsThreadName) {
  auto shown_name = [](const char* name) {
    std::string shown;
    std::thread t([&] {
      thread_register(name);
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      shown = buf;
      thread_unregister(0);
    });
    t.join();
    return shown;
  };
  EXPECT_EQ(shown_name("LMON_Task"), "LMON_Task");
  EXPECT_EQ(shown_name("_SpBackupFtpClientThread"), "_SpBackupFtpCli");
}

// The command buffers' ids go least significant byte first, the data area's length
// most significant byte first, whatever the host's own order.
TEST(ThreadRegistry, RequestsCarryTheDriversByteOrder) {
  DriverRequests driver;
  ASSERT_EQ(thread_register("LMON_Task"), 0);
  EXPECT_EQ(driver.last().request, 0x89FAu);
  EXPECT_EQ(command_and_length(driver.last()), (Bytes{0x00, 0x00, 0x00, 0x00, 0x11}));  // 9 + 8
  Bytes ids = lsb_first(static_cast<uint32_t>(getpid()));
  Bytes tid = lsb_first(static_cast<uint32_t>(syscall(SYS_gettid)));
  ids.insert(ids.end(), tid.begin(), tid.end());
  Bytes name{'L', 'M', 'O', 'N', '_', 'T', 'a', 's', 'k'};
  ids.insert(ids.end(), name.begin(), name.end());
  EXPECT_EQ(driver.last().buffer, ids);

  EXPECT_EQ(thread_unregister(0x0A0B0C0D), -ENOENT);  // no such thread, but sent as asked
  EXPECT_EQ(command_and_length(driver.last()), (Bytes{0x01, 0x00, 0x00, 0x00, 0x08}));
  EXPECT_EQ(driver.last().buffer, (Bytes{0x00, 0x00, 0x00, 0x00, 0x0D, 0x0C, 0x0B, 0x0A}));

  // A read: selector -3 in, all ones, room for 256 name bytes; the driver's answer of
  // process id 0x11223344 and a three-byte name comes back decoded.
  driver.answer_next({0x44, 0x33, 0x22, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}, 11);
  int32_t selector = -3;
  char text[300];
  uint32_t length = sizeof text;
  ASSERT_EQ(thread_registry_get(&selector, text, &length), 0);
  EXPECT_EQ(command_and_length(driver.last()), (Bytes{0x02, 0x00, 0x00, 0x01, 0x08}));  // 256 + 8
  Bytes sent(driver.last().buffer.begin(), driver.last().buffer.begin() + 8);
  EXPECT_EQ(sent, (Bytes{0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(selector, 0x11223344);
  EXPECT_EQ(std::string(text, length), "abc");
}

// The driver's other private request takes one word, most significant byte first.
TEST(EthDriverWord, ReachesTheDriverAsSent) {
  DriverRequests driver;
  ASSERT_EQ(netlib_devpriv_set_word(0x01020304u), 0);
  EXPECT_EQ(driver.last().request, 0x89F9u);
  EXPECT_EQ(Bytes(driver.last().data.begin(), driver.last().data.begin() + 4), (Bytes{0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(board_host_kv_get(root_file("dev/eth0.state"), "eth0.word", ""), "16909060");
}

}  // namespace
