// Sign-in by client address on the monotonic clock, the three client slots and the
// backlog, idle and oversized requests, and closed connections.
#include <sys/time.h>

#include "platform/config.h"
#include "tests/web/web_rig.h"

namespace {

using namespace webrig;

class HttpServer : public WebServer {};

bool is_page(const Reply& r, const char* text) { return r.body.rfind(text, 0) == 0; }

TEST_F(HttpServer, SignInGuardsPagesGreetingsAndRomsOnly) {
  for (const char* f : {"img.gif", "img.jpg", "img.png", "code.js", "style.css"}) write_root_file(std::string("home/http/") + f, f);
  write_root_file("mnt/nand1/msg/1_3.sys", "AUDIO");
  g_bAuthenticationEnabled = 1;
  start();
  sign_in("127.0.0.1");
  EXPECT_TRUE(is_page(get("/index.htm", "127.0.0.1"), "<p>index</p>"));
  EXPECT_TRUE(is_page(get("/", "127.0.0.2"), "<p>password</p>"));
  for (const char* name : {"/index.htm", "/1_3.wav", "/greet.rom"}) {
    SCOPED_TRACE(name);
    Reply r = get(name, "127.0.0.2");
    EXPECT_EQ(r.type, "text/html");
    EXPECT_TRUE(is_page(r, "<p>password</p>")) << r.raw;
  }
  for (const char* f : {"img.gif", "img.jpg", "img.png", "code.js", "style.css"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(is_page(get(std::string("/") + f, "127.0.0.2"), f));
  }
  EXPECT_EQ(get("/1_3.wav", "127.0.0.1").type, "audio/wave");
  // Signing out: the answer and every later page is the sign-in page.
  EXPECT_TRUE(is_page(get("/logout.htm", "127.0.0.1"), "<p>password</p>"));
  EXPECT_TRUE(is_page(get("/index.htm", "127.0.0.1"), "<p>password</p>"));
  EXPECT_EQ(g_dwAuthenticatedNode.load(), 0u);
}

TEST_F(HttpServer, SignInLapses300SecondsAfterTheLastRequest) {
  g_bAuthenticationEnabled = 1;
  start();
  sign_in();
  // The call server's date moves the time of day, never the sign-in.
  struct timeval tv;
  board().get_time_of_day(&tv);
  tv.tv_sec += 3 * 86400;
  board().set_time_of_day(&tv);
  for (int i = 0; i < 3; ++i) {  // each request prolongs
    advance(299);
    EXPECT_TRUE(is_page(get("/index.htm"), "<p>index</p>")) << i;
  }
  advance(301);
  EXPECT_TRUE(is_page(get("/index.htm"), "<p>password</p>"));
  EXPECT_EQ(g_dwAuthenticatedNode.load(), 0u);
  tv.tv_sec -= 3 * 86400;
  board().set_time_of_day(&tv);
}

TEST_F(HttpServer, StoredCheckValueTurnsSignInOn) {
  ASSERT_EQ(ConfigSetParam("$PWVAL", "12345"), kConfigOk);
  start();
  EXPECT_EQ(g_bAuthenticationEnabled.load(), 1);
  EXPECT_TRUE(is_page(get("/"), "<p>password</p>"));
}

TEST_F(HttpServer, FourthClientWaitsForAFreeSlot) {
  clock_frozen() = true;  // no idle deadline passes: only a freed slot lets it in
  start();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Client>());
  usleep(200000);
  Client fourth;
  fourth.send("GET /index.htm HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(fourth.readable_within(1500)) << "served while every slot was taken";
  silent[1]->drop();  // the server reads its end at once and frees the slot
  Reply r = fourth.reply();
  EXPECT_TRUE(is_page(r, "<p>index</p>"));
  clock_frozen() = false;
}

TEST_F(HttpServer, SilentClientClosedOnceItsFiveSecondsPass) {
  clock_frozen() = true;
  start();
  Client silent;
  usleep(300000);
  EXPECT_FALSE(silent.readable_within(300));
  advance(6);
  EXPECT_TRUE(is_page(get("/index.htm"), "<p>index</p>"));  // activity runs the idle test
  EXPECT_TRUE(silent.readable_within(2000));
  EXPECT_FALSE(silent.reply(1000).answered);
  clock_frozen() = false;
}

TEST_F(HttpServer, ZeroByteReadClosesTheSlotAtOnce) {
  clock_frozen() = true;  // idle never frees a slot here
  start();
  std::vector<std::unique_ptr<Client>> gone;
  for (int i = 0; i < 3; ++i) {
    gone.push_back(std::make_unique<Client>());
    gone.back()->send("POST /x.htm HTTP/1.0\r\nContent-Length: 10\r\n\r\nab");
    gone.back()->shut_write();
  }
  for (auto& c : gone) EXPECT_FALSE(c->reply(5000).answered);
  EXPECT_TRUE(is_page(get("/index.htm"), "<p>index</p>"));
  clock_frozen() = false;
}

TEST_F(HttpServer, RequestsBeyond1800BytesAreClosed) {
  start();
  // A header that never ends: closed at the tenth read.
  Client big;
  big.send("POST /f.htm HTTP/1.0\r\nContent-Length: 4\r\nX-Pad: " + std::string(1900, 'p'));
  EXPECT_FALSE(big.reply(5000).answered);
  // A whole form just inside the buffer is served.
  std::string body = "a=" + std::string(1700, 'b');
  Reply r = post_form(body);
  EXPECT_EQ(r.body, redirect_page("/"));
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0][0].second.size(), 1700u);
}

TEST_F(HttpServer, ContentLengthBeyondIntCountsAsNone) {
  clock_frozen() = true;
  start();
  g_iContentLength = 77;
  const std::pair<const char*, int> cases[] = {
      {"99999999999", 77}, {"2147483648", 77}, {"-5", -20}, {"0", -15}, {"2147483647", 2147483647 - 15}};
  for (const auto& [length, after] : cases) {
    SCOPED_TRACE(length);
    Client c;
    c.send(std::string("POST /f.htm HTTP/1.0\r\nContent-Length: ") + length + "\r\n\r\na=1");
    EXPECT_FALSE(c.readable_within(400));  // waits for a body that never comes
    EXPECT_EQ(g_iContentLength.load(), after);
    c.shut_write();
    EXPECT_FALSE(c.reply(3000).answered);
  }
  EXPECT_TRUE(posts().empty());
  EXPECT_TRUE(is_page(get("/index.htm"), "<p>index</p>"));
  clock_frozen() = false;
}

TEST_F(HttpServer, AnswerSurvivesInputLeftUnread) {
  start();
  // More than the request asks for is still pending when the answer ends: the close
  // reads it first, so the connection ends in order, not with a reset that could cut
  // the answer off.
  for (int i = 0; i < 5; ++i) {
    Client c;
    c.send(form_request("a=1") + std::string(3000, 'z'));
    usleep(100000);  // all of it is at the board before it answers
    EXPECT_EQ(c.reply().body, redirect_page("/")) << i;
    EXPECT_FALSE(c.was_reset()) << i;
  }
  // A browser's later header lines are still unread when a file answer ends.
  Client browser;
  browser.send("GET /index.htm HTTP/1.1\r\nHost: board\r\nUser-Agent: " + std::string(600, 'u') + "\r\n\r\n");
  EXPECT_EQ(browser.reply().body.rfind("<p>index</p>", 0), 0u);
  EXPECT_FALSE(browser.was_reset());
}

}  // namespace
