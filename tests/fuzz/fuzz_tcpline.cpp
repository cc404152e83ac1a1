// fuzz-libs: platform board
// The remote maintenance line's credential dialogue on a connected socket, with any
// bytes as what the peer types. How it ends and its transcript, as the peer reads it,
// are exactly what the dialogue's rules make of those bytes: the greeting, a
// "TCP_PASS : " prompt per answer, every typed key echoed masked, and the session
// granted only when an answer's first word begins with a set spelling of the remote
// credential (in lower case), refused after five wrong answers, and ended after 60 s of
// the board's clock without a key, never sooner. The dialogue never waits for real
// time: the seam's clock moves only as it sleeps.
//
// Input: a flags byte (bit 0: the short spelling is set, bit 1: the long one; bits 4 to 7:
// keys arriving per sleep, less one), then the keys.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/cli.h"
#include "platform/config.h"
#include "platform/lmon.h"
#include "platform/line.h"
#include "platform/seam.h"
#include "platform/tcpline.h"
#include "tests/fuzz/fuzz_root.h"

namespace {

constexpr size_t kKeysMax = 8192;
const char* const kShort = "Qorb5003";
const char* const kLong = "Maintenance.Line-Long";
constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kIdleNs = 60000 * kMs;

// The peer: its end of the connection, the keys still to type, what it has read.
struct Peer {
  int fd = -1;
  int board_fd = -1;
  const uint8_t* keys = nullptr;
  size_t left = 0;
  size_t burst = 1;
  std::string heard;
};
Peer g_peer;

// The board's clock, moved by its sleeps alone. Once every key has been read, a 1 ms
// wait for the next key stands for a second, so that the idle time-out comes after a
// few dozen rounds.
std::atomic<uint64_t> g_now{1000 * kMs};
bool g_all_read = false;
uint64_t g_all_read_ns = 0;  // when the dialogue had read the last key

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_tcpline: %s\n", what);
  std::abort();
}

void hear() {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(g_peer.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    g_peer.heard.append(buf, static_cast<size_t>(n));
  }
}

uint64_t fake_now() { return g_now; }

int unread_keys() {
  int n = 0;
  if (ioctl(g_peer.board_fd, FIONREAD, &n) != 0) fail("FIONREAD");
  return n;
}

// The peer reads only while the dialogue sleeps, so keys arrive only while it waits
// for one (its 1 ms poll), a few at a time: the echo of what arrives at once then fits
// the connection. The dialogue reads keys between its sleeps, with the clock standing
// still: keys that are gone at a sleep were read at the time it shows.
void fake_sleep(uint64_t ns) {
  hear();
  if (g_peer.left > 0 && ns == kMs) {
    size_t n = g_peer.left < g_peer.burst ? g_peer.left : g_peer.burst;
    ssize_t sent = send(g_peer.fd, g_peer.keys, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) fail("the connection refused the keys");
    if (sent > 0) {  // what did not fit goes at a later sleep
      g_peer.keys += sent;
      g_peer.left -= static_cast<size_t>(sent);
    }
  } else if (g_peer.left == 0 && !g_all_read && unread_keys() == 0) {
    g_all_read = true;
    g_all_read_ns = g_now;
  }
  g_now += g_all_read && ns == kMs ? 1000 * kMs : ns;
}

// ---- The dialogue's rules, as the peer sees them ----

enum class End : uint32_t { Accepted = kLmonAccepted, Refused = kLmonRefused, Idle = kLmonIdle };

bool is_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

struct Model {
  std::string credentials[2];  // the set spellings, lower case; "" unset
  std::string out;
  End end = End::Idle;

  void alarm(const char* text) { out += std::string("\n\r\a\a\a") + text; }

  // One answer from `keys` at `at`: false when the keys ran out first (the time-out).
  bool answer(const uint8_t* keys, size_t size, size_t& at, std::string& line) {
    line.clear();
    while (at < size) {
      char c = static_cast<char>(keys[at++]);
      if (c == '\0') continue;
      if (c == '\r' || c == '\n') {
        out += "\n\r";
        return true;
      }
      if (c == '\b') {
        if (!line.empty()) {
          out += "\b \b";
          line.pop_back();
        }
        continue;
      }
      out += c == ' ' ? ' ' : '*';
      line += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.size() >= kCliLineMax) return true;
    }
    return false;
  }

  static std::string first_word(const std::string& line) {
    size_t b = 0;
    while (b < line.size() && is_blank(line[b])) ++b;
    size_t e = b;
    while (e < line.size() && !is_blank(line[e])) ++e;
    return line.substr(b, e - b);
  }

  void run(const uint8_t* keys, size_t size) {
    out.assign(25, '\n');
    out += '\r';
    out += std::string("- Welcome to ") + kLmonBoardName + ", remote maintenance\n\r";
    size_t at = 0;
    int wrong = 0;
    std::string line;
    for (;;) {
      out += "\n\rTCP_PASS : ";
      if (!answer(keys, size, at, line)) {
        end = End::Idle;
        return;
      }
      std::string word = first_word(line);
      if (word.empty()) continue;
      for (const std::string& c : credentials)
        if (!c.empty() && word.compare(0, c.size(), c) == 0) {
          alarm("OK! You are accepted!\n\r");
          end = End::Accepted;
          return;
        }
      if (++wrong >= kRemoteTriesMax) {
        alarm("Sorry! You are not permitted. Bye...");
        end = End::Refused;
        return;
      }
    }
  }
};

std::string lower(const char* text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void set_up() {
  fuzz_make_board_root("tcpline");
  board_ops_mutable().mono_ns = fake_now;
  board_ops_mutable().sleep_ns = fake_sleep;
  // A wait for the next key is a 1 ms poll here: the keys come while it waits.
  board_ops_mutable().wait_fds = [](struct pollfd*, size_t, uint64_t) {
    fake_sleep(kMs);
    return 1;
  };
  ConfigInit();
  g_peer.heard.reserve(4 * kKeysMax + 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  if (size < 1) return 0;
  uint8_t flags = data[0];
  size_t keys = size - 1 < kKeysMax ? size - 1 : kKeysMax;
  ConfigSetParam(kKeyRemotePass, (flags & 1) ? kShort : "");
  ConfigSetParam(kKeyRemotePassLong, (flags & 2) ? kLong : "");

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  g_peer.fd = pair[1];
  g_peer.keys = data + 1;
  g_peer.left = keys;
  g_peer.burst = (flags >> 4) + 1u;
  g_peer.board_fd = pair[0];
  g_peer.heard.clear();
  g_all_read = false;
  LmonSession s{};
  s.state = 1;
  s.socket = pair[0];
  s.line = lmon_OpenTcpLine(pair[0]);
  s.out_port = s.in_port = -1;
  s.stop = false;
  if (s.line < 0) fail("no line for the connection");
  ConsoleCmdLine command;
  uint32_t code = lmon_RemoteDialogue(s, command);
  hear();
  line_Close(s.line);  // closes the board's end
  close(pair[1]);

  Model m;
  if (flags & 1) m.credentials[0] = lower(kShort);
  if (flags & 2) m.credentials[1] = lower(kLong);
  m.run(data + 1, keys);
  if (code != static_cast<uint32_t>(m.end)) fail("the dialogue ended otherwise than its rules say");
  if (g_peer.heard != m.out) {
    size_t at = 0;
    while (at < g_peer.heard.size() && at < m.out.size() && g_peer.heard[at] == m.out[at]) ++at;
    std::fprintf(stderr, "heard %zu bytes, the rules make %zu; they part at byte %zu\n", g_peer.heard.size(),
                 m.out.size(), at);
    fail("the transcript differs from the dialogue's rules");
  }
  // Ended idle a minute after the last key, give or take the pause of a wrong answer
  // and the second a wait stands for.
  uint64_t quiet = g_now - g_all_read_ns;
  if (m.end == End::Idle && (!g_all_read || quiet <= kIdleNs || quiet > kIdleNs + 3000 * kMs))
    fail("idle time-out");
  return 0;
}
