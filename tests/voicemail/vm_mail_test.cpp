// Mail jobs driven step by step over a socket pair whose far end plays the SMTP
// server, on a driven clock: the order's checks, the dialogue, the content with its
// WAV attachment and the deletion after a mail the server took.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "link/control/link_state.h"
#include "platform/boardfs.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_mail.h"
#include "voicemail/vm_mail_content.h"
#include "voicemail/vm_store_layout.h"
#include "voicemail/vm_wav.h"
#include "voicemail/voicemail.h"

namespace {

// The mail code's tick counter, moved only by the tests. A tick is 10 ms: the silence test adds
// 501 to pass a limit of 5 s.
uint32_t g_now = 1000;
uint32_t fake_clock() { return g_now; }
std::vector<std::vector<uint8_t>> g_reports;
// Stands in for the sending of reports: keeps slot, type and a copy of the body as one byte
// string, so a test can compare a report whole.
int32_t fake_send(uint8_t slot, uint8_t type, uint16_t length, const uint8_t* p) {
  std::vector<uint8_t> r = {slot, type};
  r.insert(r.end(), p, p + length);
  g_reports.push_back(r);
  return 0;
}

using Bytes = std::vector<uint8_t>;

// One element: identifier, length, value. The length is a single byte, so a value may have 255
// bytes at most.
Bytes ie(uint8_t id, Bytes v) {
  Bytes e = {id, static_cast<uint8_t>(v.size())};
  e.insert(e.end(), v.begin(), v.end());
  return e;
}
Bytes text(const std::string& s, bool nul = true) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

// A type 173 body: unused byte, message number, then the elements.
Bytes order(uint16_t number, std::vector<Bytes> elements) {
  // The message number goes high byte first: 7 becomes 0, 7.
  Bytes b = {0, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  for (auto& e : elements) b.insert(b.end(), e.begin(), e.end());
  return b;
}

// The elements of an acceptable order without a login, a time zone or an attachment flag. Tests
// append what they need, or build a shorter list to have an order refused.
std::vector<Bytes> base_elements(const std::string& rcpt = "bob@peer.test") {
  return {ie(1, {0x01, 0x2C, 0x00, 0x00, 0x12, 0x34}),   // station 300, dial 1234
          ie(2, {0, 0, 0x00, 0x00, 0x05, 0x6B}),          // dial 56*
          ie(3, text("0301234")),
          ie(8, {10, 10, 10, 2}),
          ie(9, text(rcpt)),
          ie(11, {1, 6, 6, 4}),
          ie(12, {1, 6, 6})};
}

// The ASSERTs leave only this helper, not the calling test, which goes on and fails later at what
// the file should have held.
void put(const char* path, const Bytes& data) {
  int fd = bfs_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(bfs_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  bfs_close(fd);
}
bool exists(const char* path) {
  struct stat st {};
  return bfs_stat(path, &st) == 0;
}

// A message file: the header with its preamble path, then the body.
void put_message(unsigned n, const char* preamble, const Bytes& body) {
  // Starts all zero, so the strings copied in below are terminated and unused fields are empty.
  // The strings must fit their fields, as strcpy does not check.
  Bytes h(kUserMessageHeader, 0);
  std::strcpy(reinterpret_cast<char*>(&h[kUmhCalleeNumber]), "300");
  std::strcpy(reinterpret_cast<char*>(&h[kUmhPreamble]), preamble);
  h.insert(h.end(), body.begin(), body.end());
  char path[64];
  std::snprintf(path, sizeof path, "/mnt/nand1/msg/%u.usr", n);
  put(path, h);
}

// Bytes that differ from one 256-byte stretch to the next: i * 7 alone would repeat after 256
// bytes, and the slow i / 251 shifts it. A swapped or repeated piece of a file therefore shows.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// Decodes apart from the code under test. Characters outside the alphabet are skipped, which
// covers both line ends and padding: in YQ== the two letters give 12 bits, the first 8 make 'a'
// and the 4 left over are dropped.
Bytes b64_decode(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) continue;
    // Old bits fall off the top of acc unharmed, since fewer than 14 low bits are still wanted at
    // any time.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// Steps the mail jobs in the test's own thread. An order fills a slot through ums_request_mail,
// connect() gives the slot a socket, and then say() puts in a server reply, steps() lets the job
// act on it and heard() collects what it sent. Nothing moves between these calls, so the order of
// replies and steps decides the outcome.
class VmMail : public ::testing::Test {
 protected:
  void SetUp() override {
    vm_install_hooks();
    for (uint8_t c = 0; c < kVoiceChannels; ++c) vm_channel_init(c);
    for (int i = 0; i < kUmsJobs; ++i) ums_clear_slot(i);
    g_vm_tick_clock = fake_clock;
    g_vm_report_send = fake_send;
    g_reports.clear();
    g_dwEmailSendGap = 0;
    g_local_ip = inet_addr("10.10.10.246");
    g_netmask = inet_addr("255.255.255.0");
    g_router_ip = 0;
    // The results are not looked at, since the directories may be left from an earlier test.
    bfs_mkdir("/mnt/nand1", 0775);
    bfs_mkdir("/mnt/nand1/msg", 0775);
    bfs_mkdir("/mnt/nand2", 0775);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    for (int i = 0; i < kUmsJobs; ++i) ums_close_slot(i);
    g_link_vm_ops.install(nullptr);
  }

  // Takes job `slot` as connected to the far end of a socket pair.
  void connect(int slot) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Skips the job's own connecting and puts it where it waits for the greeting. The slot now
    // owns sv[0], the fixture sv[1]. There is room for one far end, so a test that connects again
    // closes peer_ first.
    g_ums_slots[slot].sock = sv[0];
    g_ums_slots[slot].state = SUMS_HELLO;
    g_ums_slots[slot].state_start = g_now;
    peer_ = sv[1];
  }
  void say(const std::string& s) { ASSERT_EQ(write(peer_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Does not wait: the job writes in this same thread, so what it sent is already in the socket.
  // No data and a closed connection both end the loop.
  std::string heard() {
    std::string all;
    char b[65536];
    ssize_t n;
    while ((n = recv(peer_, b, sizeof b, MSG_DONTWAIT)) > 0) all.append(b, static_cast<size_t>(n));
    return all;
  }
  // Steps the job until it leaves `state` or 50 steps passed.
  void steps(int slot, int n = 1) {
    // Makes exactly n passes, whatever state the job is in.
    for (int i = 0; i < n; ++i) ums_process_slot(slot);
  }

  // The whole dialogue to the end of data; what the server heard.
  std::string dialogue(int slot, bool auth, const std::string& end_reply) {
    // Plays the server with one reply before each step, as the job moves on only after a whole
    // reply. The slot must already hold an accepted order, and `auth` must match whether that
    // order had a user and password, or the replies fall out of step.
    connect(slot);
    std::string all;
    say("220 peer ESMTP\r\n");
    steps(slot);
    all += heard();
    // A reply of several lines, whole only with the line that has a space after the code.
    say("250-peer\r\n250-AUTH LOGIN\r\n250 HELP\r\n");
    steps(slot);
    all += heard();
    if (auth) {
      say("334 VXNlcm5hbWU6\r\n");
      steps(slot);
      say("334 UGFzc3dvcmQ6\r\n");
      steps(slot);
      say("235 ok\r\n");
      steps(slot);
      all += heard();
    }
    say("250 sender ok\r\n");
    steps(slot);
    say("250 rcpt ok\r\n");
    steps(slot);
    say("354 go ahead\r\n");
    steps(slot);
    // The content goes out over many steps. Reading after each one keeps the socket from filling
    // up; 50 steps bound the loop if the job gets stuck.
    for (int i = 0; i < 50 && g_ums_slots[slot].state != SUMS_SND_QUIT; ++i) {
      steps(slot);
      all += heard();
    }
    all += heard();
    // Here the data has been sent with its closing dot and the job waits for the server's verdict,
    // which end_reply gives.
    EXPECT_EQ(g_ums_slots[slot].state.load(), static_cast<uint32_t>(SUMS_SND_QUIT));
    say(end_reply);
    steps(slot);
    all += heard();
    return all;
  }

  // -1 while there is no far end to close.
  int peer_ = -1;
};

TEST(VmMailCodec, Base64AndReplyCodes) {
  char out[32];
  EXPECT_EQ(base64_encode_buf(out, sizeof out, reinterpret_cast<const uint8_t*>("abc"), 3), 4);
  EXPECT_STREQ(out, "YWJj");
  EXPECT_EQ(base64_encode_buf(out, sizeof out, reinterpret_cast<const uint8_t*>("a"), 1), 4);
  EXPECT_STREQ(out, "YQ==");
  // Empty input still leaves a terminated, empty string.
  EXPECT_EQ(base64_encode_buf(out, sizeof out, reinterpret_cast<const uint8_t*>("a"), 0), 0);
  EXPECT_STREQ(out, "");
  int n = 0;
  // The caller owns the result and gives it back with free(). Four bytes need two groups, so n is
  // 8 with the padding.
  char* a = base64_encode_alloc(reinterpret_cast<const uint8_t*>("user"), 4, &n);
  EXPECT_STREQ(a, "dXNlcg==");
  EXPECT_EQ(n, 8);
  std::free(a);

  // The code counts once a line with no hyphen after its three digits has arrived with its line
  // end; -1 means that there is no such reply yet.
  struct Case {
    const char* text;
    int code;
  } const cases[] = {
      {"250 ok\r\n", 250},
      {"250-peer\r\n250-SIZE\r\n250 HELP\r\n", 250},
      {"250-peer\r\n", -1},             // more lines to come
      {"250 ok", -1},                   // the line is not whole yet
      {"550 no such user 250\r\n", 550},  // a code in the text counts for nothing
      {"220\r\n", 220},
      {"hello 250 \r\n", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(smtp_reply_code(c.text, std::strlen(c.text), nullptr), c.code) << c.text;
}

TEST_F(VmMail, OrdersAreCheckedAndFilled) {
  Bytes o = order(7, base_elements());
  // A time zone element; its three bytes come out as the sign, hour and minute of -0930.
  Bytes extra = ie(23, {0, 9, 30});
  o.insert(o.end(), extra.begin(), extra.end());
  ums_request_mail(3, o.data(), static_cast<uint16_t>(o.size()));
  const UmsSlot& s = g_ums_slots[0];
  ASSERT_EQ(s.state.load(), static_cast<uint32_t>(SUMS_READY));
  EXPECT_EQ(s.msg_no, 7);
  EXPECT_EQ(s.callee_station, 300);
  EXPECT_EQ(s.callee_dial, 0x1234u);
  EXPECT_STREQ(s.recipient, "bob@peer.test");
  EXPECT_STREQ(s.cli, "0301234");
  // The order names no port, so the SMTP default is used; the attachment flag and the system name
  // below are defaults in the same way.
  EXPECT_EQ(ntohs(s.server.sin_port), 25);
  EXPECT_EQ(std::string(s.tz_sign) + s.tz_hour + s.tz_min, "-0930");
  EXPECT_EQ(s.attach, 1);
  EXPECT_EQ(s.req_chan, 3);
  EXPECT_STREQ(s.system_name, "Marvadun IP");

  // Each of these would have taken slot 1, the first free one after the order above, so slot 1
  // still being idle shows that it was dropped. Line ends matter because recipient and CLI are
  // written into a dialogue made of lines.
  struct Case {
    const char* what;
    std::vector<Bytes> elements;
  } const dropped[] = {
      {"recipient of one character", base_elements("b")},
      {"recipient with <", base_elements("a>b@c")},
      {"recipient with CR", base_elements("a@b\r\nRCPT TO: <x@y>")},
      {"CLI with LF", {ie(3, text("1\n2")), ie(8, {10, 10, 10, 2}), ie(9, text("bob@peer.test"))}},
      {"no route off the subnet", {ie(8, {192, 0, 2, 9}), ie(9, text("bob@peer.test"))}},
  };
  for (const Case& c : dropped) {
    Bytes d = order(8, c.elements);
    ums_request_mail(0, d.data(), static_cast<uint16_t>(d.size()));
    EXPECT_EQ(g_ums_slots[1].state.load(), static_cast<uint32_t>(SUMS_IDLE)) << c.what;
  }
  // A router lets the far server be reached.
  g_router_ip = inet_addr("10.10.10.1");
  // The same server address that was refused above; only the router has changed.
  Bytes far = order(8, {ie(8, {192, 0, 2, 9}), ie(9, text("bob@peer.test"))});
  ums_request_mail(0, far.data(), static_cast<uint16_t>(far.size()));
  EXPECT_EQ(g_ums_slots[1].state.load(), static_cast<uint32_t>(SUMS_READY));
  // Sixteen jobs at most: the 17th order is dropped.
  for (int i = 2; i < kUmsJobs; ++i) ums_request_mail(0, o.data(), static_cast<uint16_t>(o.size()));
  for (int i = 0; i < kUmsJobs; ++i) ASSERT_EQ(g_ums_slots[i].state.load(), static_cast<uint32_t>(SUMS_READY));
  // With no slot free the search gives -1, which the order below runs into.
  EXPECT_EQ(find_idle_place(), -1);
  ums_request_mail(0, o.data(), static_cast<uint16_t>(o.size()));  // nothing to check but no crash
}

TEST_F(VmMail, JobsWaitForIdleChannelsAndAtMostThreeTalk) {
  Bytes o = order(7, base_elements());
  ums_request_mail(0, o.data(), static_cast<uint16_t>(o.size()));
  // Four busy channels leave four idle, which is too few for a job to start.
  for (uint8_t c = 0; c < 4; ++c) g_voice_channels[c].state = 1;
  ums_thread_pass();
  EXPECT_EQ(g_ums_slots[0].state.load(), static_cast<uint32_t>(SUMS_READY));  // only four idle
  // The fifth idle channel lifts that condition, so in the next pass only the three talking jobs
  // can hold the job back.
  g_voice_channels[0].state = 0;
  for (int i = 1; i < 4; ++i) g_ums_slots[i].state = SUMS_SND_FILE;
  EXPECT_EQ(check_active_email_channel(0), 3);
  ums_thread_pass();
  EXPECT_EQ(g_ums_slots[0].state.load(), static_cast<uint32_t>(SUMS_READY));  // three talk already
  // These slots were marked by hand and never had a connection, so they are simply set back.
  for (int i = 1; i < 4; ++i) g_ums_slots[i].state = SUMS_IDLE;
}

// Follows one mail from the order to the deletion: the login, the headers and text, the attachment
// decoded and compared byte by byte, then the files gone and one report sent.
TEST_F(VmMail, MailWithAuthCarriesTheWavAndDeletesOnlyAfter250) {
  // Different seeds, so that preamble and body cannot be taken for each other. Together they make
  // 12000 bytes of sound.
  Bytes pre = pattern(10000, 3), body = pattern(2000, 91);
  put("/mnt/nand1/msg/5.pre", pre);
  put_message(5, "/mnt/nand1/msg/5.pre", body);
  std::vector<Bytes> e = base_elements();
  e.push_back(ie(18, text("user")));
  e.push_back(ie(19, text("secret")));
  // Element 26 set to 1 asks for the deletion. The next test sets it too and still finds its
  // message, so the flag alone is not enough.
  e.push_back(ie(26, {1}));
  Bytes o = order(5, e);
  ums_request_mail(2, o.data(), static_cast<uint16_t>(o.size()));
  std::string mail = dialogue(0, true, "250 queued\r\n");
  EXPECT_NE(mail.find("EHLO qorb.lan\r\n"), std::string::npos);
  // The user and password of the order in base64, each on its own line after its 334 reply.
  EXPECT_NE(mail.find("AUTH LOGIN\r\ndXNlcg==\r\nc2VjcmV0\r\nMAIL FROM: <vm@qorb.lan>\r\n"), std::string::npos);
  EXPECT_NE(mail.find("RCPT TO: <bob@peer.test>\r\nDATA\r\n"), std::string::npos);
  // Date and time come from elements 11 and 12 of the order, not from a clock. With no time zone
  // element the offset is +0000.
  EXPECT_NE(mail.find("Date: 1 JUN 06 01:06:06 +0000\r\nFrom: <vm@qorb.lan>\r\nTo: <bob@peer.test>\r\n"
                      "Subject: Voice Message From  vm@qorb.lan\r\n"),
            std::string::npos);
  // The text names the dialled numbers, 56* and 1234, not station 300; a nibble of 0xB stands for
  // the star.
  EXPECT_NE(mail.find("\r\n System: Marvadun IP, Domain: qorb.lan  \r\n\r\n Date JUN/1/2006, Time 1:6:6 \r\n"
                      " From [STA 56*] To [STA 1234]"),
            std::string::npos);
  const std::string head = "filename=\"msg_5.wav\"\r\n\r\n";
  size_t a = mail.find(head);
  size_t z = mail.find("\r\n\r\n--=Kavro_QORB_HVN--\r\n\r\n.\r\nQUIT\r\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(z, std::string::npos);
  std::string b64 = mail.substr(a + head.size(), z - a - head.size());
  // Lines of 76 characters, the last one shorter.
  size_t at = 0, lines = 0;
  // 12058 bytes make 4020 groups, so 16080 characters, which is 211 full lines and a shorter last
  // one. A line before the last must be exactly full.
  while (at < b64.size()) {
    size_t nl = b64.find("\r\n", at);
    size_t len = (nl == std::string::npos ? b64.size() : nl) - at;
    EXPECT_LE(len, 76u);
    if (nl != std::string::npos) EXPECT_EQ(len, 76u);
    at = nl == std::string::npos ? b64.size() : nl + 2;
    ++lines;
  }
  EXPECT_GT(lines, 100u);
  Bytes wav = b64_decode(b64);
  // 58 bytes of WAV header and 12000 of sound. The header of the message file itself is not part
  // of the attachment.
  ASSERT_EQ(wav.size(), 12058u);
  uint8_t want[kWavHeaderSize];
  make_wav_header(want, 12000);
  EXPECT_EQ(Bytes(wav.begin(), wav.begin() + 58), Bytes(want, want + 58));
  EXPECT_EQ(Bytes(wav.begin() + 58, wav.begin() + 10058), pre);
  EXPECT_EQ(Bytes(wav.begin() + 10058, wav.end()), body);
  EXPECT_FALSE(exists("/mnt/nand1/msg/5.usr"));
  EXPECT_FALSE(exists("/mnt/nand1/msg/5.pre"));
  ASSERT_EQ(g_reports.size(), 1u);
  // Slot 2 is the channel the order came from. The body ends with message number 5 and station
  // 300, 0x012C, both high byte first.
  EXPECT_EQ(g_reports[0], (Bytes{2, 169, 1, 0, 5, 0x01, 0x2C}));
  EXPECT_EQ(g_ums_slots[0].state.load(), static_cast<uint32_t>(SUMS_IDLE));
}

// The message is kept when the server refuses it after the data, and also when it accepts a mail
// that did not carry the recording. In neither case is a deletion reported.
TEST_F(VmMail, RefusedEndOfDataOrNoAttachmentKeepsTheMessage) {
  Bytes body = pattern(1000, 5);
  // The word "empty" in the preamble field means that there is none, so the attachment is the
  // header and the body alone.
  put_message(9, "empty", body);
  struct Case {
    const char* what;
    uint8_t attach;
    const char* end_reply;
  } const cases[] = {{"refused after the end of data", 1, "554 rejected\r\n"},
                     {"attach flag 0", 0, "250 queued\r\n"}};
  for (const Case& c : cases) {
    std::vector<Bytes> e = base_elements();
    e.push_back(ie(20, {c.attach}));
    e.push_back(ie(26, {1}));
    e.push_back(ie(3, text("")));
    Bytes o = order(9, e);
    ums_request_mail(0, o.data(), static_cast<uint16_t>(o.size()));
    std::string mail = dialogue(0, false, c.end_reply);
    EXPECT_TRUE(exists("/mnt/nand1/msg/9.usr")) << c.what;
    EXPECT_TRUE(g_reports.empty()) << c.what;
    EXPECT_EQ(mail.find("AUTH"), std::string::npos) << c.what;
    if (c.attach == 1) {
      size_t a = mail.find("filename=\"msg_9.wav\"\r\n\r\n");
      ASSERT_NE(a, std::string::npos);
      size_t z = mail.find("\r\n\r\n--=Kavro_QORB_HVN--");
      // 24 is the length of the text searched for above, up to and including its empty line.
      Bytes wav = b64_decode(mail.substr(a + 24, z - a - 24));
      ASSERT_EQ(wav.size(), 1058u);
      // The RIFF size leaves out its own first 8 bytes: 1058 - 8 = 1050, low byte first. Two bytes
      // are enough to hold it here.
      EXPECT_EQ(wav[4] | wav[5] << 8, 1050);
      EXPECT_EQ(Bytes(wav.begin() + 58, wav.end()), body);
    } else {
      EXPECT_EQ(mail.find("audio/x-wav"), std::string::npos);
      EXPECT_NE(mail.find("To [STA 1234]\r\n\r\n--=Kavro_QORB_HVN--\r\n\r\n.\r\n"), std::string::npos);
    }
    // The next round's connect() overwrites peer_, so this end has to be closed first.
    close(peer_);
    peer_ = -1;
  }
}

TEST_F(VmMail, RefusalsSilenceAndClosedConnectionsEndTheJob) {
  Bytes o = order(7, base_elements());
  // 504 to AUTH LOGIN goes on with MAIL FROM.
  std::vector<Bytes> e = base_elements();
  e.push_back(ie(18, text("user")));
  e.push_back(ie(19, text("pw")));
  Bytes oa = order(7, e);
  ums_request_mail(0, oa.data(), static_cast<uint16_t>(oa.size()));
  connect(0);
  say("220 hi\r\n");
  steps(0);
  say("250 ok\r\n");
  steps(0);
  EXPECT_EQ(heard(), "EHLO qorb.lan\r\nAUTH LOGIN\r\n");
  say("504 unrecognized\r\n");
  steps(0);
  EXPECT_EQ(heard(), "MAIL FROM: <vm@qorb.lan>\r\n");
  EXPECT_EQ(g_ums_slots[0].state.load(), static_cast<uint32_t>(SUMS_RCPT_TO));
  // A reply split over reads counts once whole; its lines do not serve the next state.
  say("250-first\r\n");
  // A first line with a hyphen leaves the job where it is; the reply is complete only with the
  // next line.
  steps(0);
  EXPECT_EQ(g_ums_slots[0].state.load(), static_cast<uint32_t>(SUMS_RCPT_TO));
  say("250 last\r\n");
  steps(0);
  EXPECT_EQ(g_ums_slots[0].state.load(), static_cast<uint32_t>(SUMS_SND_DATA));
  // Without a reply and without the clock moving, further passes change nothing.
  steps(0, 3);
  EXPECT_EQ(g_ums_slots[0].state.load(), static_cast<uint32_t>(SUMS_SND_DATA));
  // 5 s of silence ends it with QUIT.
  g_now += 501;
  steps(0);
  EXPECT_EQ(g_ums_slots[0].state.load(), static_cast<uint32_t>(SUMS_IDLE));
  // The job still takes its leave with QUIT after the time-out, rather than just dropping the
  // connection.
  EXPECT_EQ(heard(), "RCPT TO: <bob@peer.test>\r\nQUIT\r\n");
  close(peer_);
  peer_ = -1;

  struct Case {
    const char* what;
    // Also picks the state in which the last event arrives: after 1 reply the job waits for the
    // answer to EHLO, after 2 for the one to MAIL FROM.
    int replies;   // accepted replies first
    const char* last;
  } const cases[] = {{"550 to MAIL FROM", 2, "550 no\r\n"},
                     {"a code only in the text", 1, "550 not 250\r\n"},
                     {"closed connection", 1, nullptr}};
  for (const Case& c : cases) {
    ums_request_mail(0, o.data(), static_cast<uint16_t>(o.size()));
    connect(0);
    const char* ok[] = {"220 hi\r\n", "250 ok\r\n"};
    for (int i = 0; i < c.replies; ++i) {
      say(ok[i]);
      steps(0);
    }
    if (c.last != nullptr) {
      say(c.last);
    } else {
      // Ends only the server's sending direction. The job reads the end of the stream, while
      // anything it still writes finds an open socket.
      shutdown(peer_, SHUT_WR);
    }
    steps(0);
    // Idle again also means that the next round's order gets slot 0, which connect(0) relies on.
    EXPECT_EQ(g_ums_slots[0].state.load(), static_cast<uint32_t>(SUMS_IDLE)) << c.what;
    close(peer_);
    peer_ = -1;
  }
}

}  // namespace
