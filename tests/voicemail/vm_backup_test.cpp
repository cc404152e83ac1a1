// The FTP backup of a station's messages against a small passive FTP server on the
// loopback: the listed files, their names and contents, the QUIT word, the answer 168,
// and the replies that end a backup early.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "link/control/link_state.h"
#include "platform/boardfs.h"
#include "platform/config.h"
#include "voicemail/vm_backup.h"
#include "voicemail/vm_mail.h"
#include "voicemail/vm_store_layout.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Payloads of the backup answers, oldest first. Messages of other types that the board sends
// through fake_send are dropped, so the counts checked below are counts of answers.
std::vector<Bytes> g_answers;
int32_t fake_send(uint8_t, uint8_t type, uint16_t length, const uint8_t* p) {
  if (type == kTypeBackupAnswer) g_answers.emplace_back(p, p + length);
  return 0;
}

// An existing file is truncated, so a test may lay down a message another test also used. The
// ASSERTs return from this helper alone: the calling test goes on, though it is already marked as
// failed.
void put(const char* path, const Bytes& data) {
  int fd = bfs_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(bfs_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  bfs_close(fd);
}

// Body bytes depend on the body's length, so messages of different sizes differ from their first
// byte: 3000 starts with 184 (3000 mod 256), 40000 with 64 and 10 with 10. A swapped or shifted
// upload therefore shows up in the comparison.
Bytes message(const char* callee, const char* preamble, size_t body, uint8_t flag) {
  Bytes h(kUserMessageHeader, 0);
  std::strcpy(reinterpret_cast<char*>(&h[kUmhCalleeNumber]), callee);
  std::strcpy(reinterpret_cast<char*>(&h[kUmhPreamble]), preamble);
  h[kUmhFlag] = flag;
  for (size_t i = 0; i < body; ++i) h.push_back(static_cast<uint8_t>(i * 13 + body));
  return h;
}

// A TCP socket listening on a free loopback port, and that port.
int loopback_listen(int backlog, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still zero here, so the kernel picks a free one. getsockname below
  // then fetches the number chosen.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(fd, backlog);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

// A passive FTP server serving one control connection.
struct FtpPeer {
  std::string greeting = "220 ready\r\n";
  bool stor_after_data = false;  // answer STOR only once the data connection is there
  // Filled by the server thread without a lock. The tests look at commands and files after stop()
  // has joined that thread, and not before.
  std::vector<std::string> commands;
  std::map<std::string, Bytes> files;
  int lsock = -1;
  uint16_t port = 0;
  std::thread t;

  // The socket listens before the thread starts, so the port is known on return and a connect that
  // comes before the accept waits in the backlog.
  void start() {
    lsock = loopback_listen(4, &port);
    t = std::thread([this] { serve(); });
  }
  // On Linux the receive timeout also limits accept, so a board that never connects or falls
  // silent cannot hold the server thread, and with it stop(), for ever.
  static void timeouts(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // MSG_NOSIGNAL keeps a send to a closed connection from killing the test process with SIGPIPE;
  // the result is dropped on purpose.
  static void say(int fd, const std::string& s) { (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Takes one byte at a time so that nothing after the newline is consumed. False means the
  // connection closed, failed or timed out, and a partial line is then not reported as a command.
  static bool line(int fd, std::string& out) {
    out.clear();
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
      if (c == '\n') return true;
      if (c != '\r') out += c;
    }
    return false;
  }
  // Serves one control connection in lockstep, one reply per command line, until QUIT or the end
  // of input. PASV must come before STOR, since STOR accepts on the socket that PASV opened.
  void serve() {
    timeouts(lsock);
    int c = accept(lsock, nullptr, nullptr);
    if (c < 0) return;
    timeouts(c);
    say(c, greeting);
    int pasv = -1;
    std::string l;
    while (line(c, l)) {
      commands.push_back(l);
      // A command without a space, such as PASV, makes find return npos, and substr then yields
      // the whole line.
      std::string verb = l.substr(0, l.find(' '));
      if (verb == "USER") say(c, "331 password\r\n");
      else if (verb == "PASS") say(c, "230 in\r\n");
      else if (verb == "TYPE") say(c, "200 binary\r\n");
      else if (verb == "PASV") {
        uint16_t p = 0;
        // Each PASV gets a new port that is already listening when the reply names it, so the
        // board may connect at once.
        pasv = loopback_listen(1, &p);
        timeouts(pasv);
        // The address named is not the server's: the board must use the order's.
        say(c, "227 Entering Passive Mode (10,0,0,5," + std::to_string(p >> 8) + "," + std::to_string(p & 255) + ").\r\n");
      } else if (verb == "STOR") {
        if (!stor_after_data) say(c, "150 go\r\n");
        // With stor_after_data set, the server sends no reply to STOR until this accept returns. A
        // client that waited for the reply before connecting would stall here until the timeout.
        int d = accept(pasv, nullptr, nullptr);
        if (stor_after_data) say(c, "125 go\r\n");
        Bytes data;
        if (d >= 0) {
          timeouts(d);
          uint8_t b[4096];
          // The end of the file is the board closing the data connection, which makes recv return
          // 0.
          ssize_t n;
          while ((n = recv(d, b, sizeof b, 0)) > 0) data.insert(data.end(), b, b + n);
          close(d);
        }
        close(pasv);
        // Skips the five characters of "STOR ", so "STOR 5_300.pcm" is kept under "5_300.pcm". If
        // no data connection came, the entry is still made, with no bytes.
        files[l.substr(5)] = data;
        say(c, "226 stored\r\n");
      } else if (verb == "QUIT") {
        say(c, "221 bye\r\n");
        break;
      } else {
        say(c, "500 what\r\n");
      }
    }
    close(c);
  }
  // Joins before closing the listening socket, which the thread may still be using. It has to run
  // before the peer is destroyed, because destroying a joinable std::thread terminates the
  // program.
  void stop() {
    if (t.joinable()) t.join();
    if (lsock >= 0) close(lsock);
  }
};

Bytes ie(uint8_t id, Bytes v) {
  Bytes e = {id, static_cast<uint8_t>(v.size())};
  e.insert(e.end(), v.begin(), v.end());
  return e;
}

// The station and port go out high byte first: station 300 becomes 0x01, 0x2C. The two bytes of
// element 15 are an arbitrary mark that the answer has to carry back.
Bytes order(uint16_t station, uint16_t port, uint8_t type = 1) {
  Bytes o;
  for (const Bytes& e : {ie(6, {type, 4}), ie(1, {static_cast<uint8_t>(station >> 8), static_cast<uint8_t>(station)}),
                         ie(4, {127, 0, 0, 1}), ie(5, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}),
                         ie(15, {0xAB, 0xCD})})
    o.insert(o.end(), e.begin(), e.end());
  return o;
}

class VmBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    bfs_mkdir("/mnt/nand1", 0775);
    bfs_mkdir("/mnt/nand1/msg", 0775);
    bfs_mkdir("/mnt/nand2", 0775);
    spbackup_init_sessions();
    g_vm_report_send = fake_send;
    g_answers.clear();
    g_local_mac.set(MacBytes{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
    // Copying the bytes keeps them in wire order whatever the host is; a little-endian board then
    // holds 0x2C01, not 0x012C.
    uint8_t ie72[2] = {0x01, 0x2C};  // 300 as received
    uint16_t v;
    std::memcpy(&v, ie72, 2);
    g_ie72_value = v;
  }
  void TearDown() override {
    // Frees all jobs, so a backup left running by a failed test does not make the next test's
    // order be refused.
    for (int i = 0; i < kSpBackupJobs; ++i) Clear_SpBackup_FtpCli(i);
  }
  // Runs the backup thread's passes until job 0 is free (at most ~20 s).
  void run() {
    // Drives the state machine from the test's own thread, 2000 passes 10 ms apart at most. A
    // backup that hangs thus becomes a failed check below instead of an endless test.
    for (int i = 0; i < 2000 && g_spbackup_jobs[0].cstate != 0; ++i) {
      spbackup_thread_pass();
      usleep(10000);
    }
    EXPECT_EQ(g_spbackup_jobs[0].cstate.load(), 0u);
  }
};

TEST(VmBackupParse, PasvPortAndReplyCodes) {
  // The port is the fifth number times 256 plus the sixth: 19 * 256 + 137 = 5001. The next case
  // shows each number cut to a byte, 300 becoming 44.
  EXPECT_EQ(spbackup_parse_pasv_port("227 Entering Passive Mode (10,0,0,5,19,137)\r\n"), 5001);
  EXPECT_EQ(spbackup_parse_pasv_port("227 (127,0,0,1,300,1)"), 44 * 256 + 1);
  EXPECT_EQ(spbackup_parse_pasv_port("227 no brackets"), 0);
  EXPECT_EQ(ftp_reply_code("220 hi\r\n"), 220);
  // A code counts when exactly three digits are followed by a space, so the continuation form with
  // a dash and a four-digit number both give -1.
  EXPECT_EQ(ftp_reply_code("220-hi\r\n"), -1);
  EXPECT_EQ(ftp_reply_code("2200 x"), -1);
  EXPECT_EQ(ftp_reply_code(""), -1);
}

TEST_F(VmBackup, StationMessagesGoInStoreOrderWithQuitTrue) {
  Bytes m5 = message("300", "/mnt/nand1/msg/5.pre", 3000, 0);
  Bytes pre(20000);
  for (size_t i = 0; i < pre.size(); ++i) pre[i] = static_cast<uint8_t>(i / 3);
  Bytes m12 = message("300", "empty", 40000, 0), m7 = message("300", "empty", 10, 0);
  put("/mnt/nand1/msg/5.usr", m5);
  put("/mnt/nand1/msg/5.pre", pre);
  put("/mnt/nand1/msg/12.usr", m12);
  put("/mnt/nand2/7.usr", m7);
  put("/mnt/nand1/msg/9.usr", message("300", "empty", 10, 1));     // backed up already
  put("/mnt/nand1/msg/8.usr", message("301", "empty", 10, 0));     // another station
  put("/mnt/nand1/msg/123456789012.usr", message("300", "empty", 10, 0));  // no message name
  ConfigSetParam(kFtpCredentialKey, "");
  // Both rounds expect the same three uploads, so a finished backup neither removes the messages
  // nor marks them as backed up.
  for (bool wait_data : {false, true}) {
    FtpPeer peer;
    peer.stor_after_data = wait_data;
    peer.start();
    Bytes o = order(300, peer.port);
    spbackup_request(4, o.data(), static_cast<uint16_t>(o.size()));
    ASSERT_EQ(g_answers.size(), 1u);
    // The answer is there as soon as the request returns, before a thread pass has run. Its last
    // byte is the result: 1 for accepted, 2 for refused.
    EXPECT_EQ(g_answers[0], (Bytes{6, 2, 1, 4, 1, 2, 0x01, 0x2C, 14, 6, 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 15, 2,
                                   0xAB, 0xCD, 7, 1, 1}));
    // A second order to the same server while this one runs is refused.
    spbackup_request(4, o.data(), static_cast<uint16_t>(o.size()));
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[1].back(), 2);
    g_answers.clear();
    run();
    peer.stop();
    ASSERT_GE(peer.commands.size(), 2u);
    EXPECT_EQ(peer.commands[0], "USER user 001a2b3c4d5e");
    EXPECT_EQ(peer.commands[1], "PASS quillmot");
    std::vector<std::string> stors;
    for (auto& c : peer.commands)
      if (c.rfind("STOR ", 0) == 0) stors.push_back(c);
    // The first store's 5 and 12 come before the second store's 7, so the list is not sorted by
    // number across stores; nor is it sorted as text, which would put 12 before 5.
    EXPECT_EQ(stors, (std::vector<std::string>{"STOR 5_300.pcm", "STOR 12_300.pcm", "STOR 7_300.pcm"}));
    EXPECT_EQ(peer.commands.back(), "QUIT TRUE");
    // The preamble is spliced in after the first 132 bytes of the message file, and the rest of
    // the file follows it. Messages whose preamble is "empty" go out unchanged, as the two checks
    // after this one show.
    Bytes want5(m5.begin(), m5.begin() + 132);
    want5.insert(want5.end(), pre.begin(), pre.end());
    want5.insert(want5.end(), m5.begin() + 132, m5.end());
    EXPECT_EQ(peer.files["5_300.pcm"], want5);
    EXPECT_EQ(peer.files["12_300.pcm"], m12);
    EXPECT_EQ(peer.files["7_300.pcm"], m7);
  }
}

TEST_F(VmBackup, RefusalsAndEarlyEnds) {
  // No messages of the station, or another type: 2, nothing started.
  Bytes none = order(555, 21), other = order(300, 21, 2);
  put("/mnt/nand1/msg/5.usr", message("300", "empty", 100, 0));
  spbackup_request(0, none.data(), static_cast<uint16_t>(none.size()));
  spbackup_request(0, other.data(), static_cast<uint16_t>(other.size()));
  ASSERT_EQ(g_answers.size(), 2u);
  EXPECT_EQ(g_answers[0].back(), 2);
  EXPECT_EQ(g_answers[1].back(), 2);
  EXPECT_EQ(g_spbackup_jobs[0].cstate.load(), 0u);

  // A multi-line greeting does not match 220: QUIT FALSE.
  {
    FtpPeer peer;
    peer.greeting = "220-welcome\r\n220 ready\r\n";
    peer.start();
    Bytes o = order(300, peer.port);
    spbackup_request(0, o.data(), static_cast<uint16_t>(o.size()));
    run();
    peer.stop();
    ASSERT_FALSE(peer.commands.empty());
    // QUIT being the first command proves that no login was tried after the unexpected greeting.
    EXPECT_EQ(peer.commands[0], "QUIT FALSE");
  }
  // A message removed meanwhile ends the backup with QUIT FALSE, before its STOR.
  {
    put("/mnt/nand1/msg/6.usr", message("300", "empty", 100, 0));
    FtpPeer peer;
    peer.start();
    Bytes o = order(300, peer.port);
    spbackup_request(0, o.data(), static_cast<uint16_t>(o.size()));
    // The order has already been accepted with both messages present, so the loss is met during
    // the upload and not at the request.
    bfs_remove("/mnt/nand1/msg/5.usr");
    run();
    peer.stop();
    ASSERT_FALSE(peer.commands.empty());
    EXPECT_EQ(peer.commands.back(), "QUIT FALSE");
    // One stored file, 6, and no entry for 5: the server would have recorded even an empty upload,
    // so no STOR was sent for it.
    EXPECT_EQ(peer.files.size(), 1u);
    EXPECT_EQ(peer.files.count("6_300.pcm"), 1u);
  }
  // Nothing listens: two refused connects abandon the backup.
  {
    Bytes o = order(300, 1);
    spbackup_request(0, o.data(), static_cast<uint16_t>(o.size()));
    // State 1 means accepted but not yet connected. The job keeps it through two passes and is
    // freed by the third.
    EXPECT_EQ(g_spbackup_jobs[0].cstate.load(), 1u);
    spbackup_thread_pass();
    spbackup_thread_pass();
    EXPECT_EQ(g_spbackup_jobs[0].cstate.load(), 1u);
    spbackup_thread_pass();
    EXPECT_EQ(g_spbackup_jobs[0].cstate.load(), 0u);
  }
}

uint32_t g_now = 0;
uint32_t fake_clock() { return g_now; }

TEST_F(VmBackup, ASilentServerEndsTheDialogueAfterSixtySeconds) {
  put("/mnt/nand1/msg/5.usr", message("300", "empty", 100, 0));
  uint16_t port = 0;
  int l = loopback_listen(1, &port);
  // The clock hook is global, so the original is put back at the end for later tests.
  auto saved = g_vm_tick_clock;
  g_vm_tick_clock = fake_clock;
  Bytes o = order(300, port);
  spbackup_request(0, o.data(), static_cast<uint16_t>(o.size()));
  spbackup_thread_pass();
  // The test plays the server itself here, because FtpPeer would send a greeting; this one accepts
  // and stays silent.
  int c = accept(l, nullptr, nullptr);
  ASSERT_GE(c, 0);
  EXPECT_EQ(g_spbackup_jobs[0].cstate.load(), 2u);
  // The clock counts in units of 10 ms: 5999 is just short of the sixty seconds and the job stays
  // in state 2, while the two added below make 6001 and end it.
  g_now += 5999;
  spbackup_thread_pass();
  EXPECT_EQ(g_spbackup_jobs[0].cstate.load(), 2u);
  g_now += 2;
  spbackup_thread_pass();
  EXPECT_EQ(g_spbackup_jobs[0].cstate.load(), 0u);
  char b[64] = {};
  timeval tv{2, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = recv(c, b, sizeof b - 1, 0);
  EXPECT_GT(n, 0);
  // The buffer was zeroed and one byte is held back from recv, so it is a terminated string. It
  // also shows that nothing was sent before the QUIT.
  EXPECT_STREQ(b, "QUIT FALSE\r\n");
  g_vm_tick_clock = saved;
  close(c);
  close(l);
}

}  // namespace
