// Every unit test process runs on a board root of its own: a fresh directory made
// before the board powers on, which is also the working directory.
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

#include "board/host.h"

int main(int argc, char** argv) {
  // A death test's child runs on its parent's board root, so the parent sees what the
  // child left there.
  const char* inherited = std::getenv("QORB_TEST_ROOT");
  char fresh[] = "/tmp/qorb-test-XXXXXX";
  const char* dir = inherited ? inherited : mkdtemp(fresh);
  if (dir == nullptr || chdir(dir) != 0) {
    std::perror("board root");
    return 1;
  }
  board_host_set_root(dir);
  setenv("QORB_TEST_ROOT", dir, 1);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  int rc = RUN_ALL_TESTS();
  if (!inherited && std::getenv("QORB_KEEP_ROOT") == nullptr) {
    std::string cmd = std::string("rm -rf ") + dir;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir);
  }
  return rc;
}
