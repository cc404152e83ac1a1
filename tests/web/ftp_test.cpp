// The FTP firmware download's schedules on a driven clock, against scripted servers on
// loopback that run on threads of their own: three attempts 60 s apart, a server that
// falls silent during the transfer (30 s, then QUIT FALSE), one attempt only after a
// revision mismatch, and the image name rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/control/link_state.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/ports.h"
#include "tests/web/fw_rig.h"
#include "web/web.h"
#include "web/web_download.h"
#include "web/web_ftp.h"
#include "web/web_rom.h"

namespace {

using namespace fwrig;

// Opens a listener on loopback. Port 0 lets the kernel pick a free port, which port_of() reads
// back. SO_REUSEADDR matters because successive tests bind port 21 again while closed connections
// of the test before may still linger. A failed bind is recorded as a test failure, but the
// descriptor is returned all the same.
int tcp_listen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(fd, 4);
  return fd;
}

// getsockname() reports the port the kernel assigned, in network order, so a listener opened with
// port 0 can be announced to the board.
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// One control connection as the server sees it.
struct Conn {
  int fd;
  std::string pending;
  void say(const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // The next command line (without CR LF), "" when the board closed or 10 s passed.
  std::string line() {
    // Counts only empty polls of 50 ms, so the 10 s are real seconds of silence and do not follow
    // the driven clock.
    for (int waited = 0; waited < 10000;) {
      size_t nl = pending.find("\r\n");
      // One recv() may hold several commands or half of one. With "USER a\r\nPA" pending this
      // returns "USER a" and keeps "PA" for the next call.
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        return l;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) == 0) {
        waited += 50;
        continue;
      }
      char buf[512];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // A half-received line is not handed out. An empty command line gives "" as well, so callers
      // end the session on either.
      if (n <= 0) return "";
      pending.append(buf, static_cast<size_t>(n));
    }
    return "";
  }
};

// A server on 127.0.0.1:21 running `script` for each control connection it accepts.
class Server {
 public:
  using Script = std::function<void(Server&, Conn&)>;
  // The thread starts in the body, once every member exists: lock_ and seen_ are declared after
  // thread_ and would not yet be constructed in the initialiser list. The socket already listens
  // by then, so a connect right after construction is queued.
  explicit Server(Script script) : script_(std::move(script)), listen_(tcp_listen(21)) {
    thread_ = std::thread([this] { run(); });
  }
  // Join before close, because run() polls listen_ until it returns. The join waits for a running
  // script too, so whatever a script captures by reference must be declared before the Server.
  ~Server() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  // Called on the server thread while the test thread may read, hence the lock. The stamp is
  // driven time, which lets tests check minute-long gaps.
  void note(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock_);
    seen_.push_back({DrivenClock::ms(), what});
  }
  // Returns a copy, so the caller can walk it while the server thread goes on adding notes.
  std::vector<std::pair<uint64_t, std::string>> seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }
  std::vector<uint64_t> times_of(const std::string& what) {
    std::vector<uint64_t> out;
    // Compares the whole text: "QUIT" and "QUIT FALSE" count as different notes.
    for (auto& [ms, w] : seen())
      if (w == what) out.push_back(ms);
    return out;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The 20 ms limit is how soon stop_ gets noticed. Connections are served one after another;
      // a further one waits in the listen backlog.
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      int fd = accept(listen_, reinterpret_cast<sockaddr*>(&from), &fl);
      if (fd < 0) continue;
      // Notes the client's source port, which shows the local port the board bound for its control
      // connection.
      note("connect from " + std::to_string(ntohs(from.sin_port)));
      Conn c{fd, ""};
      script_(*this, c);
      close(fd);
    }
  }
  Script script_;
  int listen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::pair<uint64_t, std::string>> seen_;
};

// Logs in, hands out a passive data port and, on RETR, `serve(data connection)`;
// then notes the QUIT line.
Server::Script passive_session(std::string opening, std::function<void(Server&, Conn&, int)> serve) {
  // Captures by copy, since the script outlives this call and runs once per control connection.
  return [opening, serve](Server& s, Conn& c) {
    c.say("220-Welcome\r\n220-to the test\r\n220 server\r\n");
    // Each control connection gets a data listener of its own, so an attempt cannot pick up a data
    // connection left from the one before.
    int data = tcp_listen(0);
    for (std::string l; !(l = c.line()).empty();) {
      s.note(l);
      if (l.rfind("USER ", 0) == 0) c.say("331 Password required\r\n");
      else if (l.rfind("PASS ", 0) == 0) c.say("230 Logged in\r\n");
      else if (l == "TYPE I") c.say("200 Type set to I\r\n");
      else if (l == "PASV") {
        uint16_t p = port_of(data);
        // The port goes out as high and low byte: 50000 becomes 195,80, as 195 * 256 + 80 = 50000.
        c.say("227 Entering Passive Mode (127,0,0,1," + std::to_string(p >> 8) + "," + std::to_string(p & 0xFF) + ").\r\n");
      } else if (l.rfind("RETR ", 0) == 0) {
        c.say(opening);
        pollfd p{data, POLLIN, 0};
        // If no data connection comes within 10 real seconds the session ends, rather than
        // blocking in accept() and hanging the join.
        if (poll(&p, 1, 10000) <= 0) break;
        int d = accept(data, nullptr, nullptr);
        serve(s, c, d);
        close(d);
      } else if (l.rfind("QUIT", 0) == 0) {
        c.say("221 Goodbye\r\n");
        break;
      }
    }
    close(data);
  };
}

class FtpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    port_OutInit();
    port_OutOpen(0, 0, 1 << 16, 0);
    ConfigInit();
    ConfigSetParam("UPGR_MODE", "PASV");
    ConfigSetParam("UPGR_SERV", "127.0.0.1");
    ConfigSetParam("UPGR_FILENAME", "47K");
    g_local_ip = htonl(INADDR_LOOPBACK);
    // These six bytes appear as "024b560abcde" in the USER line and as the 12 characters the board
    // sends first on the data connection.
    g_local_mac.set(MacBytes{0x02, 0x4b, 0x56, 0x0a, 0xbc, 0xde});
    g_oTraceHttp = 1;
    g_bRevisionMismatch = 0;
    // A wait of 30 s now polls for at most 1 ms of real time before the clock jumps by the 30 s.
    // With a cap of 0 the jump would come without giving the server thread time to answer.
    DrivenClock::real_cap_ns() = kMs;  // the servers run on threads of their own
    ASSERT_TRUE(web_download_take());
  }
  void TearDown() override {
    web_download_release();
    DrivenClock::real_cap_ns() = 0;
    g_oTraceHttp = 0;
    port_OutClose(0);
  }
  // Constructed before SetUp() and destroyed after TearDown(), so the driven seam covers both; its
  // constructor sets the time to 0, the origin of the noted stamps.
  DrivenClock clock;
};

TEST_F(FtpDownload, FailedAttemptsComeThreeTimes60sApartFromPort6790) {
  Server server([](Server&, Conn&) {});  // accepts, then closes at once
  EXPECT_EQ(ftp_download_run(), 0);
  auto connects = server.seen();
  ASSERT_EQ(connects.size(), 3u);
  for (size_t i = 0; i < connects.size(); ++i) {
    EXPECT_EQ(connects[i].second, "connect from 6790");
    // Expected at 0, 60000 and 120000 ms of driven time, each within 100 ms.
    EXPECT_NEAR(static_cast<double>(connects[i].first), 60000.0 * static_cast<double>(i), 100.0);
  }
}

TEST_F(FtpDownload, ASilentServerDuringTheTransferGetsQuitFalseAfter30s) {
  std::string mac;
  Server server(passive_session("150 Opening BINARY mode data connection\r\n", [&](Server& s, Conn& c, int d) {
    char buf[12];
    size_t got = 0;
    // Reads in a loop because the 12 characters of the address may arrive in pieces.
    for (ssize_t n; got < 12 && (n = recv(d, buf + got, 12 - got, 0)) > 0;) got += static_cast<size_t>(n);
    mac.assign(buf, got);
    std::string part(3000, 'x');
    send(d, part.data(), part.size(), MSG_NOSIGNAL);
    s.note("data end");
    // Then neither data nor a reply: the data connection stays open until QUIT.
    std::string l = c.line();
    // Puts the line back in front, so the session loop reads it again, notes it and answers it.
    // After a closed connection this leaves an empty line, which ends the loop.
    c.pending = l + "\r\n" + c.pending;
  }));
  EXPECT_EQ(ftp_download_run(), 0);
  EXPECT_EQ(mac, "024b560abcde");
  auto quits = server.times_of("QUIT FALSE");
  auto ends = server.times_of("data end");
  ASSERT_EQ(quits.size(), 3u);
  ASSERT_EQ(ends.size(), 3u);
  // Measured from the last data sent, not from the start of the attempt.
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(static_cast<double>(quits[i] - ends[i]), 30000.0, 1500.0);
  auto seen = server.seen();
  ASSERT_GE(seen.size(), 8u);
  // Index 0 is the connect note, so the login lines are at 1 and 2.
  EXPECT_EQ(seen[1].second, "USER user 024b560abcde");
  EXPECT_EQ(seen[2].second, "PASS quillmot");
  std::string t = traces();
  // The password must reach the server, as checked above, while the trace shows the command with
  // its argument masked.
  EXPECT_NE(t.find("FTP >> PASS ****"), std::string::npos);
  EXPECT_EQ(t.find("quillmot"), std::string::npos);
}

TEST_F(FtpDownload, ARevisionMismatchEndsTheAttempts) {
  // A merged file of revision 0 without entries, refused by a board of issue 3.
  std::string rom("KavroROM", 8);
  // 8 bytes of name and 24 zeros make a file of 32 bytes, the size announced in the 150 reply.
  rom.append(24, '\0');
  g_oBoardIssue = 3;
  Server server(passive_session("150 " + std::to_string(rom.size()) + "\r\n", [&](Server&, Conn& c, int d) {
    char buf[12];
    recv(d, buf, sizeof buf, MSG_WAITALL);
    send(d, rom.data(), rom.size(), MSG_NOSIGNAL);
    // Ends the file for the board while this side stays open.
    shutdown(d, SHUT_WR);
    // The 226 goes out only after the board's next command or the time-out, so the board has to
    // judge the file from its content, without a completion reply.
    std::string l = c.line();
    c.pending = l + "\r\n" + c.pending;
    c.say("226 Transfer complete\r\n");
  }));
  // -2 sets this refusal apart from the 0 that three failed attempts return; the counts below show
  // a single attempt.
  EXPECT_EQ(ftp_download_run(), -2);
  g_oBoardIssue = 0;
  EXPECT_EQ(server.times_of("QUIT FALSE").size(), 1u);
  EXPECT_EQ(server.times_of("connect from 6790").size(), 1u);
}

TEST_F(FtpDownload, AnImageNameThatCannotBeAFileStartsNothing) {
  Server server([](Server&, Conn&) {});
  // One case each: a parent path, a slash, a control character and a name of 64 characters.
  for (const char* name : {"../47K", "a/b", "x\x01y", "0123456789012345678901234567890123456789012345678901234567890123"}) {
    ConfigSetParam("UPGR_FILENAME", name);
    EXPECT_EQ(ftp_download_run(), -1) << name;
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(FtpDownload, TheActiveDataPortTakesOnlyTheControlPeer) {
  // Anything but PASV here leads to PORT, with the address taken from DURPIPADDRESS.
  ConfigSetParam("UPGR_MODE", "");
  ConfigSetParam("DURPIPADDRESS", "127.0.0.1");
  std::atomic<int> stranger_got{-1};
  Server server([&](Server& s, Conn& c) {
    c.say("220 ready\r\n");
    for (std::string l; !(l = c.line()).empty();) {
      s.note(l);
      if (l.rfind("USER ", 0) == 0) c.say("331 Password required\r\n");
      else if (l.rfind("PASS ", 0) == 0) c.say("230 Logged in\r\n");
      else if (l == "TYPE I" || l.rfind("PORT ", 0) == 0) c.say("200 ok\r\n");
      else if (l == "RETR 47K") {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kFtpDataPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A stranger first, from 127.0.0.2: the board closes it unread.
        int st = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
        bind(st, reinterpret_cast<sockaddr*>(&from), sizeof from);
        connect(st, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // These 8 bytes would raise the received total from 5000 to 5008 if the board read them as
        // file data.
        send(st, "stranger", 8, MSG_NOSIGNAL);
        int d = socket(AF_INET, SOCK_STREAM, 0);
        connect(d, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Both connects have completed by now, the stranger's first, so it is ahead in the queue.
        c.say("150 Opening data connection\r\n");
        std::string image(5000, 'i');
        send(d, image.data(), image.size(), MSG_NOSIGNAL);
        close(d);
        c.say("226 done\r\n");
        char b;
        pollfd p{st, POLLIN, 0};
        // 0 is an orderly close and -1 a reset, which closing with unread bytes causes; 1 means a
        // byte came and -2 that nothing happened within 5 s.
        stranger_got = poll(&p, 1, 5000) > 0 ? static_cast<int>(recv(st, &b, 1, 0)) : -2;
        close(st);
      } else if (l.rfind("QUIT", 0) == 0) {
        c.say("221 bye\r\n");
        break;
      }
    }
  });
  EXPECT_EQ(ftp_download_run(), 0);  // what came is no merged ROM file
  std::string t = traces();
  EXPECT_NE(t.find("FTP data connection from 127.0.0.2 refused\r\n"), std::string::npos);
  EXPECT_NE(t.find("FTP Total Receive [5000]"), std::string::npos);
  EXPECT_EQ(t.find("FTP Total Receive [5008]"), std::string::npos);
  EXPECT_LE(stranger_got.load(), 0);  // closed by the board
  auto seen = server.seen();
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[4].second, "PORT 127,0,0,1,26,133");
}

}  // namespace
