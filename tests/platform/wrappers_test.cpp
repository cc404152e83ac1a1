/*
 * Runs the file, socket, time, message-number and path wrappers against real descriptors, a live
 * loopback connection and files below the board root, checking both results and error values.
 * Tests that expect trace text open port 0 first, then read it back through drain_port0. The
 * socket tests each build a connected TcpPair and break it from the client's end. One time test
 * swaps an entry in the process-wide board table and has to put it back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "board/host.h"
#include "platform/boardfs.h"
#include "platform/msgnum.h"
#include "platform/ports.h"
#include "platform/seam.h"
#include "platform/sock.h"
#include "platform/systime.h"
#include "platform/vmfile.h"
#include "tests/common/board_root.h"

namespace {

// Joins waiting messages until port_OutRead gives 0 or less, so a text compares equal however it
// was split into messages. It also empties the port, which keeps one check's output out of the
// next. Port 0 must be open.
std::string drain_port0() {
  std::string all;
  char buf[kPortMaxMessage];
  int n;
  while ((n = port_OutRead(0, buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

TEST(VmFile, CreateEmptiesExistingFileAndSetsMode0777) {
  int fd = VmFileOpen("/home/f.bin", O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(VmFileWrite(fd, 5, "hello"), 5);
  VmFileClose(fd);
  // O_TRUNC is not passed, so the five bytes written above disappear only because the wrapper
  // itself empties a file opened with O_CREAT.
  fd = VmFileOpen("/home/f.bin", O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(VmFileRead(fd, sizeof buf, buf), 0);  // a new empty file
  VmFileClose(fd);
  struct stat st {};
  ASSERT_EQ(bfs_stat("/home/f.bin", &st), 0);
  // A umask of 022 would turn a requested 0777 into 0755, so this equality needs all nine
  // permission bits to survive the creation.
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  // Other flags keep the content.
  fd = VmFileOpen("/home/f.bin", O_RDWR);
  EXPECT_EQ(VmFileWrite(fd, 3, "abc"), 3);
  VmFileClose(fd);
  fd = VmFileOpen("/home/f.bin", O_RDONLY);
  EXPECT_EQ(VmFileRead(fd, sizeof buf, buf), 3);
  VmFileClose(fd);
  EXPECT_EQ(VmFileRename("/home/f.bin", "/home/g.bin"), 0);
  EXPECT_EQ(VmFileRemove("/home/g.bin"), 0);
  EXPECT_NE(bfs_stat("/home/g.bin", &st), 0);
}

TEST(VmFile, BadDescriptorsAndPathsGiveErrors) {
  port_OutInit();
  ASSERT_EQ(port_OutOpen(0, 0, 4096, 1), 0);
  char buf[4];
  EXPECT_LT(VmFileRead(-1, sizeof buf, buf), 0);
  EXPECT_EQ(drain_port0(), "[-1] Error VmFileRead\r\n");
  EXPECT_EQ(VmFileWrite(-1, 4, "abcd"), -1);
  // With nothing to write the result is 0 even on a bad descriptor; the call above, with four
  // bytes, gives -1.
  EXPECT_EQ(VmFileWrite(-1, 0, "abcd"), 0);
  EXPECT_EQ(VmFileOpen(nullptr, O_RDONLY), -1);
  EXPECT_LT(VmFileOpen("/home/missing/x", O_RDONLY), 0);
  port_OutClose(0);
}

TEST(VmFile, WriteContinuesAfterPartialWrites) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // A send buffer this small cannot take 200000 bytes at once, which forces the writer through its
  // partial-write path.
  int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  std::string data(200000, 'q');
  // Since 7 is odd, the bytes run through all 256 values before repeating, so a lost or doubled
  // piece shifts the pattern unless its length is a multiple of 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      usleep(200);
    }
  });
  // Non-blocking and slowly read: writes come back short or refused; the retries
  // either deliver everything or report -1, never a false success.
  int rc = VmFileWrite(sv[0], data.size(), data.data());
  // The reader's loop ends only when read reports the end of the stream, so this end must close
  // before the join or the join would wait forever. After the join the main thread may use got
  // without a lock.
  close(sv[0]);
  reader.join();
  close(sv[1]);
  if (rc == static_cast<int>(data.size()))
    EXPECT_EQ(got, data);
  else
    EXPECT_EQ(rc, -1);
  // Holds on failure too: what arrived must be an unbroken beginning of the data, with nothing
  // skipped, repeated or added.
  EXPECT_EQ(got, data.substr(0, got.size()));
}

TEST(MsgNumber, ParsesOnlyWhatTheTextSays) {
  port_OutInit();
  ASSERT_EQ(port_OutOpen(0, 0, 4096, 1), 0);
  struct Case {
    std::string text;
    uint32_t value;
    bool traced;
  } cases[] = {
      {"", 0, false},
      {"007", 7, false},
      {"2000", 2000, false},
      {"12a", 0, true},
      {" 12", 0, true},
      {"-1", 0, true},
      {"4294967295", 4294967295u, false},
      {"4294967296", 0, true},                       // would wrap to 0
      {"4294967301", 0, true},                       // would wrap to 5
      {std::string(255, '0') , 0, false},
      {std::string(255, '0') + "5", 0, true},        // 256 characters
      {std::string(300, '0') + "12", 0, true},       // would be read as its first 44
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    // The value alone cannot tell a refused text from a real zero: both give 0, and only the
    // trace, checked next, differs.
    EXPECT_EQ(mnt_ParseMsgNumber(c.text.c_str()), c.value);
    EXPECT_EQ(drain_port0(), c.traced ? " invalid message number\r\n\r\n" : "");
  }
  EXPECT_EQ(mnt_ParseMsgNumber(nullptr), 0u);
  port_OutClose(0);
}

TEST(SysTime, LongSleepsLastAsLongAsAsked) {
  uint64_t start = sys_MonoMs();
  // 1200 ms is more than a second, so a sleep that lost the whole seconds would end after 200 ms
  // and fail here.
  msleep(1200);
  EXPECT_GE(sys_MonoMs() - start, 1200u);
  uint32_t t0 = sys_Ticks10ms();
  sys_SleepMs(30);
  // 30 ms is three ticks of 10 ms; the bound of 2 leaves one tick of slack. There is no upper
  // bound, as a busy host may sleep longer.
  EXPECT_GE(sys_Ticks10ms() - t0, 2u);
}

TEST(SysTime, ZeroSleepDoesNotSleep) {
  BoardOps& ops = board_ops_mutable();
  auto saved = ops.sleep_ns;
  // A lambda converts to a plain function pointer only if it captures nothing, so the counter has
  // to be static. It is set to 0 separately because a static keeps its value when the test is
  // repeated in one process.
  static int calls;
  calls = 0;
  ops.sleep_ns = [](uint64_t) { ++calls; };
  msleep(0);
  msleep(5);
  // Restored before the check, so that later tests sleep for real whatever the outcome. The one
  // call counted is from msleep(5).
  ops.sleep_ns = saved;
  EXPECT_EQ(calls, 1);
}

TEST(SysTime, TicksIgnoreTheTimeOfDay) {
  uint32_t before = sys_Ticks10ms();
  struct timeval tv = {1000000000, 0};  // the call server sets 2001
  ASSERT_EQ(board().set_time_of_day(&tv), 0);
  uint32_t after = sys_Ticks10ms();
  // The unsigned difference stays right even if the counter wraps between the readings. A tick
  // count derived from the time of day would jump by far more than 100 here.
  EXPECT_LT(after - before, 100u);
  struct timeval now;
  board().get_time_of_day(&now);
  EXPECT_NEAR(static_cast<double>(now.tv_sec), 1000000000.0, 5.0);
  struct timeval host;
  gettimeofday(&host, nullptr);
  EXPECT_GT(host.tv_sec, 1700000000);  // the host clock is never set
}

// A listening socket on loopback and a connected client to it.
struct TcpPair {
  // -1 marks a descriptor that is not open, and the destructor skips it. A test that closes one
  // itself must set it back to -1, or the number would be closed twice.
  int listener = -1, client = -1, server = -1;
  TcpPair() {
    listener = sock_TcpCreate();
    // Port 0 lets the system choose a free port, which getsockname then reads back for the client.
    // This address is in host byte order, while the sockaddr_in below is in network order and goes
    // to connect unchanged.
    SockAddr any = {AF_INET, 0, INADDR_LOOPBACK};
    EXPECT_EQ(sock_Bind(listener, &any), listener);
    sock_Listen(listener, 1);
    struct sockaddr_in sin {};
    socklen_t len = sizeof sin;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
    client = sock_TcpCreate();
    // One thread is enough: the kernel completes the connection from the listen queue before
    // sock_Accept is called.
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    server = sock_Accept(listener, nullptr, nullptr);
  }
  ~TcpPair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) close(fd);
  }
};

TEST(Sock, RecvWithoutDataGivesZero) {
  TcpPair p;
  sock_Fcntl(p.server, F_SETFL, O_NONBLOCK);
  char buf[4];
  // A plain non-blocking recv would fail with EAGAIN here; the wrapper turns that into 0, so 0
  // from it does not by itself mean that the peer has closed.
  EXPECT_EQ(sock_Recv(p.server, buf, sizeof buf, 0), 0);
  EXPECT_EQ(sock_Send(p.client, "hi", 2, 0), 2);
  fd_set r;
  FD_ZERO(&r);
  FD_SET(p.server, &r);
  // Waits for the two bytes to arrive; without it the non-blocking receive could run too early and
  // give 0 again.
  EXPECT_EQ(sock_Select(p.server + 1, &r, nullptr, nullptr, 100), 1);
  EXPECT_EQ(sock_Recv(p.server, buf, sizeof buf, 0), 2);
}

TEST(Sock, LivenessFollowsThePeer) {
  TcpPair p;
  EXPECT_EQ(Is_Connected(p.server), 1);
  EXPECT_EQ(sock_IsAlive(p.server), 1);
  close(p.client);
  p.client = -1;
  // Gives the close time to reach the server's end before its state is asked for.
  usleep(20000);
  EXPECT_EQ(Is_Connected(p.server), 0);
  EXPECT_EQ(sock_IsAlive(p.server), 0);
  EXPECT_EQ(SendIfConnected(p.server, "x", 1, 0), -1);
  int fresh = sock_TcpCreate();
  EXPECT_EQ(Is_Connected(fresh), 0);
  EXPECT_EQ(sock_IsAlive(fresh), 0);
  close(fresh);
}

TEST(Sock, SendToVanishedPeerIsAnErrorNotTheEnd) {
  TcpPair p;
  close(p.client);
  p.client = -1;
  usleep(20000);
  std::string big(65536, 'z');
  ssize_t rc = 0;
  // The first send after the peer has closed can still succeed, since the reset comes back only in
  // answer to it. The loop therefore sends until an error shows, at most 20 times.
  for (int i = 0; i < 20 && rc >= 0; ++i) rc = sock_Send(p.server, big.data(), big.size(), 0);
  EXPECT_LT(rc, 0);  // EPIPE or ECONNRESET, and the process lives on
}

TEST(BoardPaths, MapBelowTheRootAndNeverAbove) {
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/home/config1", board_host_root() + "/home/config1"},
      {"/mnt/nand1/msg/5.usr", board_host_root() + "/mnt/nand1/msg/5.usr"},
      {"/../../etc/passwd", board_host_root() + "/etc/passwd"},
      {"/home/./a//b/../c", board_host_root() + "/home/a/c"},
      {"/proc/net/route", "/proc/net/route"},
      {"/proc/net/../../etc/passwd", board_host_root() + "/etc/passwd"},
      {"/dev/null/../../etc/shadow", board_host_root() + "/etc/shadow"},
      {"/dev/nullx", board_host_root() + "/dev/nullx"},
  };
  // Dots are resolved before a path is matched against those passed through, so
  // /proc/net/../../etc/passwd lands below the root. The match is on whole names: /dev/nullx is
  // mapped although /dev/null is its prefix.
  for (const auto& c : cases) {
    char host[PATH_MAX];
    ASSERT_EQ(board_host_map_path(c.path, host, sizeof host), 0) << c.path;
    EXPECT_EQ(std::string(host), c.expected) << c.path;
  }
  std::string huge = "/" + std::string(5000, 'a');
  char host[PATH_MAX];
  // The mapped path does not fit the buffer and is refused, not cut short, as a cut path would
  // name another file.
  EXPECT_EQ(board_host_map_path(huge.c_str(), host, sizeof host), -1);
  errno = 0;
  EXPECT_EQ(bfs_open(huge.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// The wrappers reach the file at its mapped place through the seam, streams and
// listings included.
TEST(BoardFiles, WrappersAndStreamsUseTheMappedPaths) {
  ASSERT_EQ(bfs_mkdir("/home/../home/w", 0755), 0);
  int fd = bfs_open("/../home/w/./a.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bfs_write(fd, "one\n", 4), 4);
  EXPECT_EQ(bfs_fsync(fd), 0);
  EXPECT_EQ(bfs_close(fd), 0);
  EXPECT_EQ(root_file("home/w/a.txt"), "one\n");

  FILE* f = bfs_fopen("/home/w/a.txt", "a");
  ASSERT_NE(f, nullptr);
  EXPECT_GT(std::fprintf(f, "two %d\n", 2), 0);
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(root_file("home/w/a.txt"), "one\ntwo 2\n");
  f = bfs_fopen("/home/w/a.txt", "r+");
  ASSERT_NE(f, nullptr);
  char line[16];
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "one\n");
  // C requires a reposition between reading and writing on one stream; the rewind below does the
  // same for the way back.
  ASSERT_EQ(std::fseek(f, 0, SEEK_SET), 0);
  // The C standard promises only a non-negative value; 1 is what glibc returns. Three bytes are
  // overwritten and the old newline stays, hence "ONE\n" below.
  EXPECT_EQ(std::fputs("ONE", f), 1);
  std::rewind(f);
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "ONE\n");
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(bfs_fopen("/home/w/none.txt", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(bfs_fopen("/home/w/a.txt", "q"), nullptr);
  EXPECT_EQ(errno, EINVAL);

  ASSERT_EQ(bfs_rename("/home/w/a.txt", "/home/w/c.txt"), 0);
  // Created after c.txt got its name, so b.txt coming first in the listing is the work of
  // alphasort and not of creation order.
  fd = bfs_open("/home/w/b.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  bfs_close(fd);
  struct dirent** list = nullptr;
  int n = bfs_scandir("/home/w", &list, [](const struct dirent* e) { return e->d_name[0] != '.' ? 1 : 0; },
                      alphasort);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(list[0]->d_name, "b.txt");
  EXPECT_STREQ(list[1]->d_name, "c.txt");
  // scandir allocates every entry as well as the array, and the caller frees both.
  for (int i = 0; i < n; ++i) std::free(list[i]);
  std::free(list);
  EXPECT_EQ(bfs_scandir("/home/none", &list, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(bfs_remove("/home/w/b.txt"), 0);
  EXPECT_EQ(bfs_remove("/home/w/c.txt"), 0);
  EXPECT_EQ(bfs_remove("/home/w"), 0);
  struct stat st {};
  EXPECT_NE(stat(board_host_file("home/w").c_str(), &st), 0);
}

}  // namespace
