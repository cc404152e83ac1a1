// The power-cut layer itself: the store tests that stand on it are only as good as what
// it keeps and drops.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board/host.h"
#include "platform/boardfs.h"
#include "platform/seam.h"
#include "tests/common/board_root.h"
#include "tests/common/powercut.h"

namespace {

using Keep = PowerCut::Keep;

bool host_exists(const char* rel) {
  struct stat st {};
  return stat(board_host_file(rel).c_str(), &st) == 0;
}

// What is at `rel` on disk: its data, or "-" when there is no such file.
std::string on_disk(const char* rel) { return host_exists(rel) ? root_file(rel) : "-"; }

TEST(PowerCut, KeepsDurableDataAndThePartOfTheUnsyncedWritesTheModeSays) {
  struct Case {
    const char* what;
    Keep keep = Keep::kNothing;
    size_t torn;
    const char* left;
  } cases[] = {
      {"nothing unsynced", Keep::kNothing, PowerCut::kHalf, "BBAAAAAA"},
      {"every write", Keep::kAll, PowerCut::kHalf, "DDDDAACCCC"},
      {"the last write torn in half", Keep::kTorn, PowerCut::kHalf, "DDAAAACCCC"},
      {"the last write torn after one byte", Keep::kTorn, 1, "DBAAAACCCC"},
      {"the last write lost whole", Keep::kTorn, 0, "BBAAAACCCC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(board_host_write_file("home/pc.bin", "AAAAAAAA"));
    PowerCut layer;
    int fd = bfs_open("/home/pc.bin", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bfs_pwrite(fd, "BB", 2, 0), 2);
    ASSERT_EQ(bfs_fsync(fd), 0);
    ASSERT_EQ(bfs_pwrite(fd, "CCCC", 4, 6), 4);  // past the end: the file grows
    ASSERT_EQ(bfs_write(fd, "DDDD", 4), 4);      // at the position, 0
    EXPECT_EQ(on_disk("home/pc.bin"), "DDDDAACCCC");
    layer.cut_now(c.keep, c.torn);
    EXPECT_EQ(on_disk("home/pc.bin"), c.left);
    char buf[4];
    errno = 0;
    EXPECT_EQ(bfs_read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(bfs_open("/home/pc.bin", O_RDONLY), -1);
    bfs_close(fd);
    layer.power_on();
    fd = bfs_open("/home/pc.bin", O_RDONLY);
    EXPECT_GE(fd, 0);
    bfs_close(fd);
  }
}

// A dry run counts the writes and syncs; a cut at the n-th leaves what was synced
// before it, and the call it falls on and every later one fail.
TEST(PowerCut, CutsAtTheNthWriteOrSync) {
  auto run = [](std::vector<int>* results) {
    int fd = bfs_open("/home/pc.bin", O_WRONLY | O_TRUNC);
    results->push_back(fd >= 0 ? 0 : -1);
    results->push_back(static_cast<int>(bfs_write(fd, "new1", 4)));
    results->push_back(bfs_fsync(fd));
    results->push_back(static_cast<int>(bfs_write(fd, "new2", 4)));
    results->push_back(bfs_fdatasync(fd));
    bfs_close(fd);
  };
  ASSERT_TRUE(board_host_write_file("home/pc.bin", "old"));
  std::vector<std::string> ops;
  {
    PowerCut dry;
    std::vector<int> results;
    run(&results);
    ops = dry.ops();
    EXPECT_EQ(results, (std::vector<int>{0, 4, 0, 4, 0}));
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"write /home/pc.bin", "fsync /home/pc.bin", "write /home/pc.bin",
                                           "fdatasync /home/pc.bin"}));
  // Cut at n, or (n = 5) just after the run, dropping all that is not synced.
  const char* left[] = {"old", "old", "new1", "new1", "new1new2"};
  for (size_t n = 1; n <= ops.size() + 1; ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    ASSERT_TRUE(board_host_write_file("home/pc.bin", "old"));
    PowerCut layer;
    layer.cut_at(n, Keep::kNothing);
    std::vector<int> results;
    run(&results);
    if (n > ops.size()) layer.cut_now(Keep::kNothing);
    for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i] < 0, i >= n) << "call " << i;
    EXPECT_EQ(on_disk("home/pc.bin"), left[n - 1]);
  }
}

// Names last only once their directory is synced: a cut undoes the others, unless all
// that was written reached the flash.
TEST(PowerCut, NamesLastOnlyOnceTheirDirectoryIsSynced) {
  auto sync_dir = [](const char* path) {
    int dir = bfs_open(path, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(bfs_fsync(dir), 0);
    bfs_close(dir);
  };
  auto create = [](const char* path, const char* data) {
    int fd = bfs_open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bfs_write(fd, data, std::strlen(data)), static_cast<ssize_t>(std::strlen(data)));
    ASSERT_EQ(bfs_fsync(fd), 0);
    bfs_close(fd);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> left;  // home/n/a, home/n/b, home/n/c, home/n/d/e
    Keep keep = Keep::kNothing;
  } cases[] = {
      {"created, file synced", [&] { create("/home/n/c", "C"); }, {"A", "B", "-", "-"}},
      {"created, all written kept", [&] { create("/home/n/c", "C"); }, {"A", "B", "C", "-"}, Keep::kAll},
      {"renamed, all written kept", [&] { bfs_rename("/home/n/a", "/home/n/b"); }, {"-", "A", "-", "-"}, Keep::kAll},
      {"created, directory synced", [&] { create("/home/n/c", "C"); sync_dir("/home/n"); }, {"A", "B", "C", "-"}},
      {"renamed over another", [&] { ASSERT_EQ(bfs_rename("/home/n/a", "/home/n/b"), 0); }, {"A", "B", "-", "-"}},
      {"renamed, synced", [&] { bfs_rename("/home/n/a", "/home/n/b"); sync_dir("/home/n"); }, {"-", "A", "-", "-"}},
      {"removed", [&] { ASSERT_EQ(bfs_remove("/home/n/a"), 0); }, {"A", "B", "-", "-"}},
      {"removed, synced", [&] { bfs_remove("/home/n/a"); sync_dir("/home/n"); }, {"-", "B", "-", "-"}},
      {"new directory, only its own entries synced",
       [&] {
         ASSERT_EQ(bfs_mkdir("/home/n/d", 0755), 0);
         create("/home/n/d/e", "E");
         sync_dir("/home/n/d");
       },
       {"A", "B", "-", "-"}},
      {"new directory, both synced",
       [&] {
         bfs_mkdir("/home/n/d", 0755);
         create("/home/n/d/e", "E");
         sync_dir("/home/n/d");
         sync_dir("/home/n");
       },
       {"A", "B", "-", "E"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cmd = "rm -rf " + board_host_file("home/n");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(bfs_mkdir("/home/n", 0755), 0);
    ASSERT_TRUE(board_host_write_file("home/n/a", "A"));
    ASSERT_TRUE(board_host_write_file("home/n/b", "B"));
    PowerCut layer;
    c.change();
    layer.cut_now(c.keep);
    std::vector<std::string> left = {on_disk("home/n/a"), on_disk("home/n/b"), on_disk("home/n/c"),
                                     on_disk("home/n/d/e")};
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(host_exists("home/n/d"), c.left[3] != "-");
  }
}

// Stdio streams go through the seam, so the layer cuts them as well; once taken off, the
// layer leaves the calls below it in the table.
TEST(PowerCut, CutsStreamsAndLeavesTheCallsBelowOnceTakenOff) {
  auto* const open_below = board().open;
  ASSERT_TRUE(board_host_write_file("home/s.txt", "old\n"));
  {
    PowerCut layer;
    FILE* f = bfs_fopen("/home/s.txt", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_GT(std::fputs("new\n", f), 0);
    EXPECT_EQ(std::fflush(f), 0);
    EXPECT_EQ(layer.ops(), std::vector<std::string>{"write /home/s.txt"});
    EXPECT_EQ(on_disk("home/s.txt"), "new\n");
    layer.cut_now(Keep::kNothing);
    EXPECT_EQ(on_disk("home/s.txt"), "old\n");
    std::fclose(f);
    EXPECT_NE(board().open, open_below);
  }
  EXPECT_EQ(board().open, open_below);
  EXPECT_EQ(bfs_fsync(-1), -1);
  EXPECT_EQ(errno, EBADF);  // the system call again, not the layer's EIO
}

}  // namespace
