#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_registry.h"
#include "tests/common/board_root.h"

namespace {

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

// The driver's other private request takes one word, most significant byte first.
TEST(EthDriverWord, ReachesTheDriverAsSent) {
  ASSERT_EQ(netlib_devpriv_set_word(0x01020304u), 0);
  EXPECT_EQ(board_host_kv_get(root_file("dev/eth0.state"), "eth0.word", ""), "16909060");
}

}  // namespace
