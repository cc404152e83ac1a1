// Multipart uploads: the pieces the upload callback gets, fields before the file, the
// window's limits, sign-in, each upload result's trace and answer, and what a closing
// upload removes.
#include <cstdio>
#include <sys/wait.h>
#include <thread>

#include "platform/globals.h"
#include "tests/web/web_rig.h"

namespace {

using namespace webrig;

// Posts multipart forms to a running web server and checks both ends: what the client reads back
// and what the upload callback recorded. Well-formed uploads of files on disk go through a real
// curl process; requests that must be malformed, cut short or slow are built as text by
// `multipart` and sent over a raw `Client`. The callback's record outlives a request, so tests
// change it through `with_rec` and clear its pieces before counting those of a further upload. The
// sign-in flag is set before `start()`, and signing in goes by client address, which is why
// requests choose the loopback address they come from.
class HttpUpload : public WebServer {};

// curl posting its -F arguments from `from`; its standard output and exit status.
std::pair<std::string, int> curl_form(const std::string& fields, const char* from = "127.0.0.1") {
  // The empty `Expect:` header keeps curl from waiting for a 100 Continue before it sends the
  // body. `fields` goes to the shell unquoted, so it may hold several arguments but no characters
  // special to the shell.
  std::string cmd = std::string("curl -s -m 20 -H 'Expect:' --interface ") + from + " " + fields +
                    " http://127.0.0.1/up.htm 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  // A curl that was ended by a signal has no exit status and yields -1, which no real exit status
  // can equal.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string file_of(size_t size, const char* rel) {
  std::string data;
  // The `i / 251` term shifts the pattern, which would otherwise repeat every 256 bytes: offset 0
  // holds 0 but offset 1024 holds 4. Window pieces that were swapped or repeated therefore show up
  // in the comparison.
  for (size_t i = 0; i < size; ++i) data += static_cast<char>((i * 7 + i / 251) & 0xFF);
  write_root_file(rel, data);
  return data;
}

// Builds a whole request as text, with the form fields ahead of the file part, so that a type
// field has been read by the time the first file bytes arrive.
std::string multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file_name, const std::string& data) {
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"" + file_name +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
  // The length is taken once the body is complete, because it must count the closing boundary too.
  return "POST /up.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(HttpUpload, FileReachesTheCallbackInWindowPieces) {
  const std::string big = file_of(5000, "tmp/big.bin");
  const std::string small = file_of(300, "tmp/small.bin");
  start();
  auto [out, rc] = curl_form("-F RKUPT_UPLOAD=41 -F uploadfile=@" + board_host_file("tmp/big.bin"));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, redirect_page("upsuccess_no_reset.htm"));
  std::vector<Piece> got = pieces();
  ASSERT_GE(got.size(), 2u);
  std::string joined;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].has_type, 1);
    EXPECT_EQ(got[i].type, 41);
    EXPECT_EQ(got[i].name, "big.bin");
    // The first and last marks are independent bits: a middle piece carries neither, and a piece
    // that is the whole file carries both, as the 300-byte upload below shows.
    EXPECT_EQ(got[i].flags, (i == 0 ? kHttpPieceFirst : 0) | (i + 1 == got.size() ? kHttpPieceLast : 0));
    if (i + 1 < got.size()) EXPECT_EQ(got[i].data.size(), 1024u);
    joined += got[i].data;
  }
  // With 1024 bytes in each earlier piece, the 5000 bytes may end as 3 pieces and a rest of 1928,
  // or 4 and a rest of 904. Stopping after two would leave 2952 and fail here.
  EXPECT_LT(got.back().data.size(), 2000u);
  EXPECT_EQ(joined, big);

  with_rec([](Record& r) { r.pieces.clear(); });
  std::tie(out, rc) = curl_form("-F uploadfile=@" + board_host_file("tmp/small.bin"));
  EXPECT_EQ(out, redirect_page("upsuccess.htm"));  // no type: a firmware image
  got = pieces();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags, kHttpPieceFirst | kHttpPieceLast);
  EXPECT_EQ(got[0].has_type, 0);
  EXPECT_EQ(got[0].data, small);
}

TEST_F(HttpUpload, WindowLimitsBoundaryHeaderAndValue) {
  start();
  // One character apart on purpose: 77 is the longest boundary accepted, 78 the first refused.
  const std::string b77(77, 'b'), b78(78, 'b');
  {
    Client c;
    c.send(multipart(b77, {{"f", "v"}}, "1_5.wav", "DATA"));
    EXPECT_EQ(c.reply().body, redirect_page("upsuccess.htm"));
    ASSERT_EQ(pieces().size(), 1u);
    EXPECT_EQ(pieces()[0].data, "DATA");
  }
  // Requests the server drops without any answer and without handing the callback a single piece.
  struct Closed {
    const char* what;
    std::string request;
  } closed[] = {
      {"boundary of 78", multipart(b78, {}, "a.rom", "DATA")},
      {"no boundary", "POST /up.htm HTTP/1.0\r\nContent-Type: multipart/form-data\r\nContent-Length: 10\r\n\r\n0123456789"},
      {"part header beyond the window", multipart("xy", {{std::string(2100, 'n'), "v"}}, "a.rom", "DATA")},
      {"value beyond the window", multipart("xy", {{"f", std::string(2100, 'v')}}, "a.rom", "DATA")},
  };
  for (const Closed& c : closed) {
    SCOPED_TRACE(c.what);
    with_rec([](Record& r) { r.pieces.clear(); });
    Client client;
    client.send(c.request);
    EXPECT_FALSE(client.reply().answered);
    EXPECT_TRUE(pieces().empty());
  }
}

TEST_F(HttpUpload, NotSignedInIsSentToTheSignInPage) {
  file_of(3000, "tmp/f.bin");
  g_bAuthenticationEnabled = 1;
  start();
  sign_in("127.0.0.1");
  auto [out, rc] = curl_form("-F uploadfile=@" + board_host_file("tmp/f.bin"), "127.0.0.2");
  EXPECT_EQ(out, redirect_page("password.htm"));
  EXPECT_TRUE(pieces().empty());
  std::tie(out, rc) = curl_form("-F uploadfile=@" + board_host_file("tmp/f.bin"), "127.0.0.1");
  EXPECT_EQ(out, redirect_page("upsuccess.htm"));
}

TEST_F(HttpUpload, EachUploadResultGetsItsTraceAndAnswer) {
  // An empty `type` sends no type field at all. For result -1 the type picks the hint: 12 gives
  // the range 1-255, 42 gives 1-72, and none gives the plain wrong-name text. Results 0 and 7
  // share the general failure; the line end in their trace text keeps it from matching the longer
  // messages that go on with a reason.
  const struct {
    int result;
    const char* type;
    const char* trace;
    const char* redirect;  // nullptr: the result page
    const char* page;      // what the result page says
  } cases[] = {
      {1, "41", "File Upload Success", "upsuccess_no_reset.htm", nullptr},
      {1, "", "File Upload Success", "upsuccess.htm", nullptr},
      {-1, "12", "File Upload Fail (file name error)", nullptr, " (Valid Range : 1-255) "},
      {-1, "42", "File Upload Fail (file name error)", nullptr, " (Valid Range : 1-72) "},
      {-1, "", "File Upload Fail (file name error)", nullptr, "Wrong File Name!!</font></td>"},
      {2, "41", "File Upload Fail (not enough space in NF1 and NF2 or /home/http)", nullptr, "Not Enough Space!!"},
      {3, "", "File Upload Fail (not enough space in /home/http)", nullptr, "Not Enough Space!!"},
      {4, "41", "File Upload Fail (wrong file format)", nullptr, "Invalid File Format!!"},
      {0, "", "File Upload Fail\r\n", nullptr, "File Upload Fail !!"},
      {7, "", "File Upload Fail\r\n", nullptr, "File Upload Fail !!"},
  };
  g_oTraceHttp = 1;
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    with_rec([&](Record& r) { r.upload_result = c.result; });
    // Called for its effect alone, so that lines traced for an earlier case cannot satisfy this
    // one's search.
    traces();
    std::vector<std::pair<std::string, std::string>> fields;
    if (*c.type) fields.emplace_back("RKUPT_UPLOAD", c.type);
    // A credential sent as a form field, which must not turn up in the trace while tracing is on.
    fields.emplace_back(".PASSWORD", "hidden-credential");
    Client client;
    client.send(multipart("----x", fields, "C:\\voice\\1_5.wav", "audio"));
    Reply r = client.reply();
    std::string t = traces();
    EXPECT_NE(t.find(c.trace), std::string::npos) << t;
    EXPECT_EQ(t.find("hidden-credential"), std::string::npos) << t;
    if (c.redirect != nullptr) {
      EXPECT_EQ(r.body, redirect_page(c.redirect));
    } else {
      EXPECT_EQ(r.header, header_for(static_cast<int>(r.body.size()), "text/html"));
      EXPECT_NE(r.body.find(c.page), std::string::npos) << r.body;
    }
  }
  g_oTraceHttp = 0;
}

// A client that sends the start of an upload and goes away in the middle of it.
void interrupted_upload(const std::string& file_name) {
  Client c;
  std::string request = multipart("zz", {}, file_name, std::string(6000, 'd'));
  // Holding back 3000 bytes, 10 of them the closing boundary, makes the cut fall inside the file:
  // 3010 of its 6000 bytes are sent, enough for more than one window.
  c.send(request.substr(0, request.size() - 3000));
  // Gives the server time to take in the data before the drop; the second pause lets it handle the
  // close before the caller looks at the files.
  usleep(300000);
  c.drop();
  usleep(300000);
}

TEST_F(HttpUpload, ClosingRemovesOnlyTheTransfersOwnFile) {
  write_root_file("home/http/_main_app2.rom", "image");
  with_rec([](Record& r) { r.start_transfer = true; });
  start();
  // Both names belong to files that already exist in the upload directory, so a cleanup that went
  // by the uploaded name would delete them.
  for (const char* name : {"index.htm", "_main_app2.rom"}) {
    SCOPED_TRACE(name);
    interrupted_upload(name);
    EXPECT_FALSE(root_exists("home/http/upload.tmp")) << "the transfer's own file stays";
    EXPECT_TRUE(root_exists("home/http/index.htm"));
    EXPECT_TRUE(root_exists("home/http/_main_app2.rom"));
    EXPECT_EQ(g_bDownloading.load(), 0) << "the transfer is ended by its connection's close";
  }
  // A transfer that another connection (or the call server) started is not this one's.
  write_root_file("home/http/upload.tmp", "other transfer");
  // The flag is already set when this upload begins, so its close must leave both the flag and the
  // temporary file alone.
  g_bDownloading = 1;
  interrupted_upload("index.htm");
  EXPECT_TRUE(root_exists("home/http/upload.tmp"));
  EXPECT_EQ(g_bDownloading.load(), 1);
  g_bDownloading = 0;
}

TEST_F(HttpUpload, DrainingGivesUpSoOtherClientsAreServed) {
  g_bAuthenticationEnabled = 1;
  start();
  std::atomic<bool> stop{false};
  std::atomic<bool> answered{false};
  std::thread slow([&] {
    Client c("127.0.0.2");
    std::string head = multipart("zz", {}, "a.rom", "");
    // Searching from `filename=` skips the blank line that ends the request's own header and finds
    // the one ending the part header. The head thus stops exactly where file data starts.
    head = head.substr(0, head.find("\r\n\r\n", head.find("filename=")) + 4);
    // Puts 100000000 in place of the true length. The 600 chunks of 8192 bytes come to under 5 MB,
    // so the body never completes and the server has to give up by itself.
    head.replace(head.find("Content-Length: ") + 16, head.find("\r\n", head.find("Content-Length: ")) -
                                                           head.find("Content-Length: ") - 16, "100000000");
    c.send(head);
    const std::string chunk(8192, 'd');
    for (int i = 0; i < 600 && !stop; ++i) {  // at most 30 s
      c.send(chunk);
      if (!answered && c.readable_within(0)) answered = true;
      usleep(50000);
    }
  });
  // While the slow body keeps coming, another client is served.
  usleep(500000);
  Reply r = get("/index.htm");
  bool served_while_sending = !stop;
  stop = true;
  // The thread uses this function's locals by reference, so it must end before they go.
  slow.join();
  EXPECT_TRUE(served_while_sending);
  EXPECT_EQ(r.body.rfind("<p>password</p>", 0), 0u);
  EXPECT_TRUE(answered.load()) << "the slow client got its redirect";
}

}  // namespace
