// The upload engine behind the real web server: a connection's close gives back only
// the transfer its upload started, never one that another road took meanwhile.
#include <atomic>

#include "tests/web/web_engine.h"
#include "tests/web/web_rig.h"

namespace {

using namespace webrig;

enum class Tftp { kAfterTheLastPiece, kBeforeTheFirstPiece };
std::atomic<Tftp> g_when{Tftp::kAfterTheLastPiece};
std::atomic<int> g_tftp_started{0};

// The engine's callback, with a TFTP download taking the flag at the chosen moment.
int engine_beside_tftp(int has_type, int type, const char* name, uint8_t flags, const uint8_t* data, int length) {
  if (g_when == Tftp::kBeforeTheFirstPiece && (flags & kHttpPieceFirst))
    g_tftp_started += _DownloadInitialize("TFTP", "QX47K____,rom");
  int rc = _HttpFileUploadCb(has_type, type, name, flags, data, length);
  if (g_when == Tftp::kAfterTheLastPiece && (flags & kHttpPieceLast))
    g_tftp_started += _DownloadInitialize("TFTP", "QX47K____,rom");
  return rc;
}

std::string greeting_upload(const std::string& file) {
  std::string body = "--zz\r\nContent-Disposition: form-data; name=\"RKUPT_UPLOAD\"\r\n\r\n41\r\n"
                     "--zz\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"5.wav\"\r\n\r\n" +
                     file + "\r\n--zz--\r\n";
  return "POST /up.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=zz\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class EngineOverHttp : public WebServer {};

TEST_F(EngineOverHttp, AClosingConnectionGivesBackOnlyItsOwnTransfer) {
  write_root_file("mnt/nand1/msg/.keep", "");
  write_root_file("mnt/nand2/.keep", "");
  start();
  HttpFileUploadRegister(engine_beside_tftp);
  const std::string samples = engine::audio(3000);
  for (Tftp when : {Tftp::kAfterTheLastPiece, Tftp::kBeforeTheFirstPiece}) {
    SCOPED_TRACE(when == Tftp::kAfterTheLastPiece ? "after the last piece" : "before the first piece");
    for (const char* g : {"mnt/nand1/msg/1_5.sys", "mnt/nand2/1_5.sys"}) std::remove(board_host_file(g).c_str());
    g_when = when;
    g_tftp_started = 0;
    Client c;
    c.send(greeting_upload(engine::wav(samples)));
    EXPECT_TRUE(c.reply().answered);
    ASSERT_EQ(g_tftp_started.load(), 1);
    // The web connection has closed: the download it did not start runs on, file and all.
    EXPECT_NE(g_bDownloading.load(), 0);
    EXPECT_TRUE(root_exists("home/QX47K____,rom"));
    EXPECT_EQ(g_szDownloadPath.get(), "/home/QX47K____,rom");
    // The greeting goes to the roomier store; both share the host's file system, where
    // other tests write meanwhile.
    EXPECT_EQ(root_exists("mnt/nand1/msg/1_5.sys") || root_exists("mnt/nand2/1_5.sys"),
              when == Tftp::kAfterTheLastPiece);
    EXPECT_EQ(_DownloadTerminate(), 0);  // an empty file is no merged file
    EXPECT_EQ(g_bDownloading.load(), 0);
  }
}

}  // namespace
