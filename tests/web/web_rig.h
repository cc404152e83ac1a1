// The web server run in the test's own namespace on 127.0.0.1:80, with recording
// callbacks, a clock the test drives, and clients that speak raw bytes from 127.0.0.1
// or 127.0.0.2.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "board/host.h"
#include "platform/ports.h"
#include "platform/seam.h"
#include "web/http.h"
#include "web/web.h"
#include "web/web_pages.h"

namespace webrig {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Piece {
  int has_type;
  int type;
  std::string name;
  uint8_t flags;
  std::string data;
};

// What the callbacks saw and what they answer; the server thread writes, the test reads.
struct Record {
  std::mutex lock;
  std::map<std::string, std::string> values;  // substitution values; others unknown
  std::vector<std::string> asked;             // names asked for
  std::vector<Pairs> posts;                   // the fields of each post callback
  int post_result = 0;
  std::string post_page;                      // copied into the page field when set
  bool redirect_from_field = false;           // ".REDIRECT" chooses the page
  std::string send_file;                      // result 5: this board path opened in iFile
  std::vector<Piece> pieces;
  int upload_result = 1;
  bool start_transfer = false;                // the first piece starts a transfer
};

inline Record& rec() {
  static Record r;
  return r;
}

// The record's fields, set or read by the test under its lock.
template <class F>
void with_rec(F f) {
  std::lock_guard<std::mutex> hold(rec().lock);
  f(rec());
}
inline std::vector<Pairs> posts() {
  std::lock_guard<std::mutex> hold(rec().lock);
  return rec().posts;
}
inline std::vector<Piece> pieces() {
  std::lock_guard<std::mutex> hold(rec().lock);
  return rec().pieces;
}
inline std::vector<std::string> asked() {
  std::lock_guard<std::mutex> hold(rec().lock);
  return rec().asked;
}

inline int subst(HttpSubstVar* var) {
  std::lock_guard<std::mutex> hold(rec().lock);
  rec().asked.push_back(var->name);
  auto it = rec().values.find(var->name);
  if (it == rec().values.end()) return -1;
  std::snprintf(var->value, sizeof var->value, "%s", it->second.c_str());
  return 0;
}

inline int post(HttpSocket* slot, HttpPostVars* vars) {
  std::lock_guard<std::mutex> hold(rec().lock);
  Pairs p;
  for (int i = 0; i < vars->count; ++i) {
    p.emplace_back(vars->pairs[i].name, vars->pairs[i].value);
    if (rec().redirect_from_field && p.back().first == ".REDIRECT")
      std::snprintf(vars->page, sizeof vars->page, "%s", vars->pairs[i].value);
  }
  rec().posts.push_back(p);
  if (!rec().post_page.empty()) std::snprintf(vars->page, sizeof vars->page, "%s", rec().post_page.c_str());
  if (rec().post_result == kHttpPostSendFile) slot->iFile = ::open(board_host_file(rec().send_file.c_str()).c_str(), O_RDONLY);
  return rec().post_result;
}

// The upload engine as far as the server relies on it: with start_transfer, a first
// piece while no transfer runs starts one, writing the file it names in g_szDownloadPath.
inline int upload(int has_type, int type, const char* name, uint8_t flags, const uint8_t* data, int length) {
  std::lock_guard<std::mutex> hold(rec().lock);
  rec().pieces.push_back({has_type, type, name ? name : "", flags, std::string(reinterpret_cast<const char*>(data),
                                                                               static_cast<size_t>(length))});
  bool started = false;
  if (rec().start_transfer && (flags & kHttpPieceFirst) && !g_bDownloading) {
    g_szDownloadPath.set(DownloadPathText::of("/home/http/upload.tmp"));
    std::ofstream(board_host_file("home/http/upload.tmp")) << "partial";
    g_bDownloading = 1;
    started = true;
  }
  return (flags & kHttpPieceLast) ? rec().upload_result : started ? 1 : 0;
}

// The seam's monotonic clock, moved by the test.
inline std::atomic<int64_t>& clock_shift() {
  static std::atomic<int64_t> s{0};
  return s;
}
inline std::atomic<bool>& clock_frozen() {
  static std::atomic<bool> f{false};
  return f;
}
inline uint64_t test_mono_ns() {
  static const uint64_t frozen_at = board_host_mono_ns();
  uint64_t base = clock_frozen() ? frozen_at : board_host_mono_ns();
  return base + static_cast<uint64_t>(clock_shift().load());
}
constexpr int64_t kSecond = 1000000000ll;

struct Reply {
  bool answered = false;  // any byte came before the close
  std::string raw;
  std::string header;     // up to and with the empty line
  std::string body;
  int content_length = -1;
  std::string type;
};

inline Reply parse_reply(const std::string& raw) {
  Reply r;
  r.raw = raw;
  r.answered = !raw.empty();
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.header = raw.substr(0, end + 4);
  r.body = raw.substr(end + 4);
  size_t cl = r.header.find("Content-length: ");
  if (cl != std::string::npos) r.content_length = std::atoi(r.header.c_str() + cl + 16);
  size_t ct = r.header.find("Content-type: ");
  if (ct != std::string::npos) r.type = r.header.substr(ct + 14, r.header.find("\r\n", ct) - ct - 14);
  return r;
}

// A client connection from `from`.
class Client {
 public:
  explicit Client(const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    for (int i = 0; i < 200; ++i) {
      if (connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) return;
      usleep(20000);
    }
    ADD_FAILURE() << "no connection to port 80";
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void shut_write() { shutdown(fd_, SHUT_WR); }
  void drop() {
    close(fd_);
    fd_ = -1;
  }
  // True when the server closed (or answered) within `ms`.
  bool readable_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  // Everything until the server closes (at most `ms`).
  Reply reply(int ms = 15000) {
    std::string raw;
    char buf[8192];
    for (int waited = 0; waited < ms;) {
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, 100);
      if (r == 0) {
        waited += 100;
        continue;
      }
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) reset_ = errno == ECONNRESET;
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    // A reset that follows the close's end of data shows on a later read.
    usleep(50000);
    if (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == ECONNRESET) reset_ = true;
    return parse_reply(raw);
  }
  // The last reply ended with a reset rather than an orderly close.
  bool was_reset() const { return reset_; }

 private:
  int fd_ = -1;
  bool reset_ = false;
};

inline Reply get(const std::string& path, const char* from = "127.0.0.1") {
  Client c(from);
  c.send("GET " + path + " HTTP/1.0\r\nHost: board\r\nUser-Agent: test\r\n\r\n");
  return c.reply();
}

inline std::string form_request(const std::string& body) {
  return "POST /form.htm HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline Reply post_form(const std::string& body, const char* from = "127.0.0.1") {
  Client c(from);
  c.send(form_request(body));
  return c.reply();
}

inline std::string redirect_page(const std::string& target) {
  return "<html><head>\r\n<meta http-equiv=\"refresh\" content=\"0; URL=" + target +
         "\">\r\n<title></title></head><body></body></html>\r\n";
}

inline std::string header_for(int length, const char* type) {
  return "HTTP/1.0 200 OK\r\nCache-control: no-cache\r\nPragma: no-cache\r\n"
         "Expires: \"Mon, 06 Jan 1990 00:00:01 GMT\"\r\nContent-length: " +
         std::to_string(length) + "\r\nContent-type: " + type + "\r\n\r\n";
}

inline void write_root_file(const std::string& rel, const std::string& data) {
  std::string path = board_host_file(rel.c_str());
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  std::ofstream(path, std::ios::binary) << data;
}

inline bool root_exists(const std::string& rel) {
  struct stat st;
  return stat(board_host_file(rel.c_str()).c_str(), &st) == 0;
}

// Trace text of console port 0 since the last call.
inline std::string traces() {
  std::string out;
  char buf[kPortMaxMessage + 1];
  for (int n; (n = port_OutRead(0, buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    with_rec([](Record& r) {
      r.values.clear();
      r.asked.clear();
      r.posts.clear();
      r.pieces.clear();
      r.post_result = 0;
      r.post_page.clear();
      r.redirect_from_field = false;
      r.upload_result = 1;
      r.start_transfer = false;
    });
    saved_clock_ = board().mono_ns;
    board_ops_mutable().mono_ns = test_mono_ns;
    port_OutInit();
    port_OutOpen(0, 0, 1 << 16, 0);
    g_bAuthenticationEnabled = 0;
    g_dwAuthenticatedNode = 0;
    g_bDownloading = 0;
    HttpSubstRegister(subst);
    HttpPostRegister(post);
    HttpFileUploadRegister(upload);
    write_root_file("home/http/index.htm", "<p>index</p>");
    write_root_file("home/http/password.htm", "<p>password</p>");
  }
  // Starts the server and waits until it listens.
  void start() {
    ASSERT_EQ(HttpWebserverStart(), 1);
    HttpFileUploadRegister(upload);  // the start installs the upload engine; these tests see the pieces
    for (int i = 0; i < 250; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_port = htons(80);
      dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      close(fd);
      if (rc == 0) return;
      usleep(20000);
    }
    FAIL() << "the server does not listen";
  }
  void TearDown() override {
    HttpWebserverStop();
    port_OutClose(0);
    board_ops_mutable().mono_ns = saved_clock_;
  }
  // Signs 127.0.0.1 in, as a sign-in form the post callback accepts.
  void sign_in(const char* from = "127.0.0.1") {
    int before = 0;
    with_rec([&](Record& r) {
      before = r.post_result;
      r.post_result = kHttpPostSignedIn;
    });
    post_form(".PASSWORD=x", from);
    with_rec([&](Record& r) { r.post_result = before; });
  }
  static void advance(int64_t seconds) { clock_shift() += seconds * kSecond; }

 private:
  uint64_t (*saved_clock_)() = nullptr;
};

}  // namespace webrig
