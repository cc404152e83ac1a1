// Url-encoded form posts: the fields the post callback gets, what each post result
// does, and the redirect that answers them; the redirect target's safe form; masked
// credentials in traces.
#include "platform/globals.h"
#include "tests/web/web_rig.h"

namespace {

using namespace webrig;

class HttpPost : public WebServer {};

struct FormCase {
  const char* what;
  std::string body;
  bool signed_in;
  // One element per call, each holding that call's pairs; an empty list means the callback is not
  // called.
  std::vector<Pairs> expect;  // the callback's calls
};

TEST_F(HttpPost, BodiesBecomeTheCallbacksPairs) {
  std::string sixty;
  Pairs fifty;
  for (int i = 0; i < 60; ++i) {
    sixty += (i ? "&" : "") + std::string("k") + std::to_string(i) + "=" + std::to_string(i);
    // 60 fields are sent, but the callback gets the first 50 and the rest are dropped.
    if (i < 50) fifty.emplace_back("k" + std::to_string(i), std::to_string(i));
  }
  // Without a sign-in, fields whose name lacks a leading dot are dropped, and if none remain the
  // callback is not called. Names stay undecoded, a cut escape such as "%4" decodes to nothing,
  // and a field without "=" yields no pair.
  const FormCase cases[] = {
      {"in order", "a=1&b=2", true, {{{"a", "1"}, {"b", "2"}}}},
      {"not signed in: nothing", "a=1&b=2", false, {}},
      {"not signed in: dotted names only", ".PASSWORD=x&ZZ=1", false, {{{".PASSWORD", "x"}}}},
      {"values decoded, names not", "a+b%21=a+b%21&c=%4", true, {{{"a+b%21", "a b!"}, {"c", ""}}}},
      {"50 of 60", sixty, true, {fifty}},
      {"empty value, no more pairs", "a=&b", true, {{{"a", ""}}}},
      {"no pair", "novalue", true, {}},
  };
  g_bAuthenticationEnabled = 1;
  start();
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the calls of the case before, so posts() shows this one alone.
    with_rec([](Record& r) { r.posts.clear(); });
    if (c.signed_in) {
      g_dwAuthenticationExpirationTime = http_now() + 300;  // before the node: the server may look between
      g_dwAuthenticatedNode = 0x7F000001;
    } else {
      g_dwAuthenticatedNode = 0;
    }
    Reply r = post_form(c.body);
    // The redirect is the same in each case, even when no field was passed on, so the client
    // cannot tell from it that fields were dropped.
    EXPECT_EQ(r.header, header_for(static_cast<int>(redirect_page("/").size()), "text/html"));
    EXPECT_EQ(r.body, redirect_page("/"));
    EXPECT_EQ(posts(), c.expect);
  }
}

TEST_F(HttpPost, BodyOverSeveralReadsIsParsedOnce) {
  start();
  Client c;
  // The body has 15 + 600 = 615 bytes, so with the header the request takes at least five pieces
  // of 150.
  std::string request = form_request("first=1&second=" + std::string(600, 's'));
  for (size_t off = 0; off < request.size(); off += 150) {
    c.send(request.substr(off, 150));
    // Gives the server time to read each piece by itself; sent back to back they could merge into
    // one read.
    usleep(60000);
  }
  EXPECT_EQ(c.reply().body, redirect_page("/"));
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0].size(), 2u);
}

TEST_F(HttpPost, EachPostResultActs) {
  write_root_file("home/http/sent.htm", "as $$A$$ is");
  start();
  g_bAuthenticationEnabled = 1;
  auto result = [](int rc) { with_rec([rc](Record& r) { r.post_result = rc; }); };
  result(kHttpPostSignedIn);
  EXPECT_EQ(post_form(".PASSWORD=x", "127.0.0.2").body, redirect_page("/"));
  EXPECT_EQ(g_dwAuthenticatedNode.load(), 0x7F000002u);
  // A sign-in lasts 300 s; the 10 s less allow for time passing during the test.
  EXPECT_GT(g_dwAuthenticationExpirationTime.load(), http_now() + 290);
  result(kHttpPostSignedIn);
  post_form(".PASSWORD=x", "127.0.0.1");  // the newest sign-in replaces the client before
  EXPECT_EQ(g_dwAuthenticatedNode.load(), 0x7F000001u);
  result(kHttpPostSignInRefused);
  post_form(".PASSWORD=y");
  EXPECT_EQ(g_dwAuthenticatedNode.load(), 0u);
  result(kHttpPostSignInOff);
  // The refusal above left nobody signed in, so the field needs its leading dot to reach the
  // callback.
  post_form(".AUTH=0");
  EXPECT_EQ(g_bAuthenticationEnabled.load(), 0);
  result(kHttpPostSignInOn);
  post_form(".AUTH=1");
  EXPECT_EQ(g_bAuthenticationEnabled.load(), 1);
  result(9);  // outside the results: nothing
  EXPECT_EQ(post_form(".X=1").body, redirect_page("/"));
  EXPECT_EQ(g_bAuthenticationEnabled.load(), 1);
  // Result 5: the file the callback opened, as it stands.
  with_rec([](Record& r) {
    r.post_result = kHttpPostSendFile;
    r.send_file = "home/http/sent.htm";
    r.values = {{"A", "value"}};
  });
  Reply sent = post_form(".LOG=1");
  // 11 is the bare file size, without the 512 margin. The record holds a value for A, so a
  // substitution would show in the body.
  EXPECT_EQ(sent.header, header_for(11, "text/html"));
  EXPECT_EQ(sent.body, "as $$A$$ is");
}

struct TargetCase {
  const char* what;
  // In decoded form; the loop in the test encodes it for the post.
  std::string target;
  bool signed_in;
  std::string expect;
};

TEST_F(HttpPost, RedirectTargetsStayOnTheBoard) {
  // Targets that could lead off the board, break the markup or have an unknown type fall back to
  // index.htm. Variables are filled in for a signed-in client only, and the result is checked
  // afterwards: "x$$V$$.htm" becomes "xy.htm", while a value starting with "//" is turned down.
  const TargetCase cases[] = {
      {"a page", "next.htm", false, "next.htm"},
      {"root", "/", false, "/"},
      {"another host", "http://elsewhere.example/x.htm", true, "index.htm"},
      {"protocol-relative", "//elsewhere.example/x.htm", true, "index.htm"},
      {"scheme without slashes", "https:elsewhere.example.htm", true, "index.htm"},
      {"back-slashes", "\\\\elsewhere.example.htm", true, "index.htm"},
      {"quote", "a\"onload=\"x.htm", true, "index.htm"},
      {"markup", "a<b>.htm", true, "index.htm"},
      {"control character", "a\tb.htm", true, "index.htm"},
      {"unknown type", "a.txt", true, "index.htm"},
      {"store value, not signed in", "$$IF0IPADDRESS$$", false, "index.htm"},
      {"variable, not signed in", "x$$V$$.htm", false, "x$$V$$.htm"},
      {"variable, signed in", "x$$V$$.htm", true, "xy.htm"},
      {"variable leading off, signed in", "$$OFF$$.htm", true, "index.htm"},
  };
  g_bAuthenticationEnabled = 1;
  with_rec([](Record& r) {
    r.values = {{"V", "y"}, {"IF0IPADDRESS", "10.10.10.246"}, {"OFF", "//elsewhere.example/x"}};
    r.redirect_from_field = true;
  });
  start();
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the node, as the server thread could otherwise find a signed-in client with a
    // lapsed time.
    g_dwAuthenticationExpirationTime = http_now() + 300;
    g_dwAuthenticatedNode = c.signed_in ? 0x7F000001 : 0;
    std::string encoded;
    // Encodes every byte, "/" as "%2F", so characters with a meaning in forms arrive as part of
    // the value. The unsigned type keeps bytes from 0x80 up at two digits.
    for (unsigned char ch : c.target) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      encoded += hex;
    }
    Reply r = post_form(".REDIRECT=" + encoded);
    EXPECT_EQ(r.body, redirect_page(c.expect));
    // A stored address must not show up in the answer, whoever asks.
    EXPECT_EQ(r.body.find("10.10.10.246"), std::string::npos);
  }
}

TEST_F(HttpPost, TracesMaskCredentials) {
  g_oTraceHttp = 1;
  g_bAuthenticationEnabled = 1;
  start();
  // Discards the trace text so far, so that t holds this post's alone.
  traces();
  // Nobody is signed in, so the two names without a dot are skipped, and the trace of a skipped
  // field has to mask a password too.
  post_form(".PASSWORD=firstsecret&NEWPASSWORD=secondsecret&OTHER=plainvalue");
  std::string t = traces();
  g_oTraceHttp = 0;
  EXPECT_NE(t.find("[NEWPASSWORD]=[********] skipped - not authenticated"), std::string::npos) << t;
  EXPECT_NE(t.find("[OTHER]=[plainvalue] skipped"), std::string::npos) << t;
  // Both password values contain this word, so one search covers them.
  EXPECT_EQ(t.find("secret"), std::string::npos) << t;
}

}  // namespace
