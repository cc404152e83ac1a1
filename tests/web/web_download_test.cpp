// The upload engine in-process: block writes, the name and type rules, the free-space
// rules, the one-transfer flag, old images and the voice files an upload replaces.
#include <atomic>
#include <thread>

#include "tests/web/web_engine.h"
#include "web/web_voicefile.h"

namespace {

using namespace engine;

using UploadEngine = Engine;

// Feeds 128 pieces of 1024 bytes, exactly two blocks of 65536, so the last piece also fills a
// block and both reasons to write meet in one call.
TEST_F(UploadEngine, WritesBlocksOf65536AsTheyFillAndTheRestAtTheLastPiece) {
  ASSERT_EQ(_DownloadInitialize("TFTP", "QX47Kdown.rom"), 1);
  EXPECT_NE(g_bDownloading.load(), 0);
  EXPECT_EQ(g_szDownloadPath.get(), "/home/QX47Kdown.rom");
  // The pattern shifts by one every 509 bytes, so the two blocks differ and a block written twice
  // or out of order fails the final comparison.
  const std::string data = audio(131072, 3);
  for (int i = 0; i < 128; ++i) {
    SCOPED_TRACE(i);
    // The caller copies straight into the engine's buffer and then reports the count. The write
    // pointer is read anew for each piece, because the engine moves it on.
    std::memcpy(g_download.pucDownloadWrite, data.data() + i * 1024, 1024);
    int n = _DownloadWrite(1024, i == 127);
    long size = size_of("home/QX47Kdown.rom");
    // Piece 63 brings the total to 64 * 1024 = 65536. The call that writes to the file returns the
    // bytes written, while the others return just the piece's own length.
    if (i == 63 || i == 127) {
      EXPECT_EQ(n, 65536);
      EXPECT_EQ(size, (i + 1) * 1024);
    } else {
      EXPECT_EQ(n, 1024);
      // Nothing reaches the file before the first block is full, and the size then stays at 65536
      // until the second one is.
      EXPECT_EQ(size, i < 63 ? 0 : 65536);
    }
  }
  EXPECT_EQ(content("home/QX47Kdown.rom"), data);
  EXPECT_EQ(g_download.dwDownloadWritten, 131072u);
  // Not a merged file: the installer refuses it and removes it.
  EXPECT_EQ(_DownloadTerminate(), 0);
  EXPECT_FALSE(exists("home/QX47Kdown.rom"));
  // Ending the transfer resets all of its shared state, even though the installer refused the
  // file: flag, descriptor, buffer and path.
  EXPECT_EQ(g_bDownloading.load(), 0);
  EXPECT_EQ(g_download.iDownloadFile, -1);
  EXPECT_EQ(g_download.pucDownloadBuffer, nullptr);
  EXPECT_TRUE(g_szDownloadPath.get().empty());
}

// A greeting whose upload ends in an empty last piece, after its data filled whole
// blocks, and one whose last piece holds the rest: both installed whole.
TEST_F(UploadEngine, AnEmptyLastPieceEndsTheUploadLikeAnyOther) {
  // With 0 the file goes out as 64 full pieces and then an empty one flagged last. With 1024 it is
  // 63 pieces and a last one of 1024 bytes.
  for (size_t last : {size_t{0}, size_t{1024}}) {
    SCOPED_TRACE(last);
    // The headers take 58 bytes: 12 for RIFF and WAVE, 26 for the fmt chunk, 12 for fact and 8 for
    // the data chunk's header. The whole file is thus exactly one block.
    const std::string samples = audio(65536 - 58, static_cast<int>(last));
    const std::string file = wav(samples);
    ASSERT_EQ(file.size(), 65536u);
    g_iContentLength = static_cast<int32_t>(file.size() + 200);
    std::vector<int> rcs = upload(1, 41, "5.wav", file, last);
    EXPECT_EQ(rcs.back(), 1);
    for (size_t i = 0; i + 1 < rcs.size(); ++i) EXPECT_EQ(rcs[i], 1) << i;
    EXPECT_EQ(content("mnt/nand1/msg/1_5.sys"), samples);
    EXPECT_FALSE(exists("home/http/5.wav"));
    EXPECT_EQ(g_bDownloading.load(), 0);
  }
}

struct NameCase {
  int type;
  const char* name;
  int accepted;
};

// Greeting numbers run from 1 to 72 and prompt numbers from 1 to 255, so the rows sit on both
// sides of these limits. Suffixes match in either case, and an unlisted type such as 0, 5 or 44
// refuses even a well-formed name.
TEST_F(UploadEngine, NameRulesOfEachType) {
  const NameCase cases[] = {
      {41, "80.wav", 0},  {41, "0.wav", 0},     {41, "2_5.sys", 1},   {41, "72.WAV", 1},   {41, "73.wav", 0},
      {41, "4_5.wav", 0}, {41, "5.mp3", 0},     {41, "_5.wav", 0},    {41, ".wav", 0},     {42, "3_72.sys", 1},
      {12, "256.ppt", 0}, {12, "12a.wav", 0},   {12, "255.PPT", 1},   {12, "1.wav", 1},    {13, "0.ppt", 0},
      {1, "AB47M0001.rom", 1}, {2, "ab47m12.romx", 0}, {3, "XY47MABCD.ROMold", 1}, {1, "AB47N0001.rom", 0},
      {31, "SGTYPE1.rom", 1}, {33, "sgtype9.ROM", 1},  {32, "SGTYPE.rom", 0},
      {0, "SGTYPE1.rom", 0},  {5, "7.wav", 0},         {44, "7.wav", 0},      {-1, "7.wav", 0},
  };
  for (const NameCase& c : cases) EXPECT_EQ(_CheckUploadFileName(c.name, c.type), c.accepted) << c.type << " " << c.name;
  // Each question mark stands for one character, the star for the rest, and letters match in
  // either case. The star needs a character of its own: "QX47K" has five against the pattern's six
  // and fails.
  EXPECT_EQ(_CompareFileName("QX47Kdown.rom", "??47K*"), 1);
  EXPECT_EQ(_CompareFileName("qx47kD", "??47K*"), 1);
  EXPECT_EQ(_CompareFileName("QX47K", "??47K*"), 0) << "shorter than the pattern";
  EXPECT_EQ(_CompareFileName("_main_app1.rom", "??47K*"), 0);
  EXPECT_EQ(_CompareFileName("anything", ""), 0);
  // Zero means equal, as with strcmp, but two empty strings count as unequal.
  EXPECT_EQ(_StrCaseEqual("wav", "WAV"), 0);
  EXPECT_EQ(_StrCaseEqual("", ""), -1);
  EXPECT_EQ(_StrCaseEqual("wav", "wave"), -1);
}

struct UploadCase {
  int has_type;
  int type;
  const char* name;
  // What the call with the last piece returns; the answers to earlier pieces are not compared in
  // this test.
  int result;
  const char* installed;  // the voice file it leaves, or nullptr
};

// Whole uploads through the callback: the answer, the file installed, and the upload
// itself gone in every typed case.
TEST_F(UploadEngine, UploadsAnswerByNameTypeAndFormat) {
  const std::string samples = audio(3000);
  // The type picks the greeting list, not the name's prefix: "2_5.sys" sent as type 41 lands in
  // 1_5.sys. A prompt of type 13 goes to set 3.
  const UploadCase cases[] = {
      {1, 41, "80.wav", -1, nullptr},        {1, 41, "0.wav", -1, nullptr},
      {1, 41, "2_5.sys", 1, "mnt/nand1/msg/1_5.sys"}, {1, 42, "2_15.wav", 1, "mnt/nand1/msg/2_15.sys"},
      {1, 12, "256.ppt", -1, nullptr},       {1, 12, "12a.wav", -1, nullptr},
      {1, 13, "7.wav", 1, "mnt/nand1/ppt/3/7.ppt"}, {1, 5, "7.wav", -1, nullptr},
      {1, 99, "AB47M0001.rom", -1, nullptr}, {0, 0, "notanimage.rom", -1, nullptr},
  };
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
    g_iContentLength = 4000;
    std::vector<int> rcs = upload(c.has_type, c.type, c.name, wav(samples));
    EXPECT_EQ(rcs.back(), c.result);
    // The installed file holds the bare samples, without the 58 bytes of WAV headers.
    if (c.installed != nullptr) EXPECT_EQ(content(c.installed), samples);
    EXPECT_FALSE(exists(std::string("home/http/") + c.name));
    EXPECT_FALSE(exists(std::string("home/") + c.name));
    // The typed ends give the flag back; a refused image keeps it until its connection closes.
    EXPECT_EQ(g_bDownloading.load() != 0, c.has_type != 1);
    // No connection closes here to release the flag, and a flag left set would make the next
    // case's upload answer 0.
    g_bDownloading = 0;
  }
  EXPECT_FALSE(exists("mnt/nand1/msg/1_80.sys"));
  EXPECT_FALSE(exists("mnt/nand1/ppt/2/256.ppt"));
  // A PCM file is no greeting.
  std::string pcm = riff(chunk("fmt ", fmt_body(1, 8000, 16000, 16)) + chunk("data", samples));
  EXPECT_EQ(upload(1, 41, "9.wav", pcm).back(), 4);
  EXPECT_FALSE(exists("mnt/nand1/msg/1_9.sys"));
}

// Names that would reach the board's own files are refused before anything is
// touched: nothing is created, removed or named for removal when the connection closes.
TEST_F(UploadEngine, ARefusedNameTouchesNoFile) {
  put("home/_main_app1.rom", "running image");
  put("home/http/index.htm", "<p>index</p>");
  put("home/http/_main_app2.rom", "second image");
  struct {
    int has_type, type;
    const char* name;
    const char* kept;
  } cases[] = {
      {0, 0, "_main_app1.rom", "home/_main_app1.rom"},
      {1, 1, "index.htm", "home/http/index.htm"},
      {1, 41, "_main_app2.rom", "home/http/_main_app2.rom"},
      {1, 7, "index.htm", "home/http/index.htm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = content(c.kept);
    char name[kHttpPathSize];
    std::snprintf(name, sizeof name, "%s", c.name);
    const uint8_t piece[1024] = {1, 2, 3};
    // A refused name still takes the flag and gets 1 for its first piece; the refusal, -1, comes
    // with the last piece.
    EXPECT_EQ(_HttpFileUploadCb(c.has_type, c.type, name, kHttpPieceFirst, piece, sizeof piece), 1);
    EXPECT_NE(g_bDownloading.load(), 0);
    // An empty path is what keeps a closing connection from removing the board file of the same
    // name.
    EXPECT_TRUE(g_szDownloadPath.get().empty()) << "the close would remove " << g_szDownloadPath.get().c_str();
    EXPECT_EQ(content(c.kept), before);
    EXPECT_EQ(_HttpFileUploadCb(c.has_type, c.type, name, kHttpPieceLast, piece, sizeof piece), -1);
    EXPECT_EQ(content(c.kept), before);
    g_bDownloading = 0;
  }
}

TEST_F(UploadEngine, FreeSpaceRules) {
  // 1000 KB are 1024000 bytes, so a length of 1024000 is refused and 1023999 passes: the free
  // space must exceed the length.
  free_kb()["/home/http"] = 1000;
  // For the pack, 10240 bytes are 10 KB, and with 2048 more the limit is 2058 KB. Two stores with
  // exactly 2058 are refused, while 2059 on either one is enough.
  struct {
    int has_type, type;
    const char* name;
    int32_t length;
    uint64_t nand1_kb, nand2_kb;
    int result;  // 0: written (and refused by its installer)
  } cases[] = {
      // A firmware length equal to the free space of "/home/http" is received without a file.
      {0, 0, "QX47Kdown.rom", 1024000, 100000, 100000, 3},
      {0, 0, "QX47Kdown.rom", 1023999, 100000, 100000, 0},
      {1, 12, "5.wav", 1024000, 100000, 100000, 3},
      // A greeting pack needs its length and 2048 KB more on one store.
      {1, 31, "SGTYPE1.rom", 10240, 2058, 2058, 2},
      {1, 31, "SGTYPE1.rom", 10240, 2058, 2059, 0},
      {1, 41, "5.wav", 10240, 2059, 100, 4},
      {1, 41, "5.wav", 1024000, 100000, 100000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.length) + " " + std::to_string(c.nand2_kb));
    free_kb()["/mnt/nand1/msg"] = c.nand1_kb;
    free_kb()["/mnt/nand2"] = c.nand2_kb;
    g_iContentLength = c.length;
    char name[kHttpPathSize];
    std::snprintf(name, sizeof name, "%s", c.name);
    // Only the RIFF mark is real and the rest is zeros, so a file that finds room is still refused
    // at the end, with 4 in the greeting's case.
    const uint8_t piece[1000] = {'R', 'I', 'F', 'F'};
    ASSERT_EQ(_HttpFileUploadCb(c.has_type, c.type, name, kHttpPieceFirst, piece, sizeof piece), 1);
    std::string file = std::string(c.has_type ? "home/http/" : "home/") + c.name;
    // Results 2 and 3 mean that no file was created, although the first piece was answered with 1
    // all the same.
    EXPECT_EQ(exists(file), c.result == 0 || c.result == 4) << "written only with room";
    EXPECT_EQ(_HttpFileUploadCb(c.has_type, c.type, name, kHttpPieceLast, piece, sizeof piece), c.result);
    EXPECT_FALSE(exists(file));
    g_bDownloading = 0;
  }
}

// Two roads that start at once: exactly one of them gets the transfer.
TEST_F(UploadEngine, OneTransferAtATime) {
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> go{0}, started{0};
    auto road = [&](const char* name) {
      // Both threads spin here until the flag flips, so that their starts overlap as closely as
      // possible.
      while (go.load() == 0) {
      }
      // The winner adds 1 and the loser 0, so a sum of 2 would mean that both took the flag.
      started += _DownloadInitialize("TFTP", name);
    };
    std::thread a(road, "QX47Ka.rom"), b(road, "QX47Kb.rom");
    go = 1;
    a.join();
    b.join();
    ASSERT_EQ(started.load(), 1) << round;
    // Gives the flag back after both threads are joined; without it no road could start in the
    // next round.
    _DownloadTerminate();
  }
}

// A web upload started while a TFTP download runs answers 0 and leaves it intact.
TEST_F(UploadEngine, AWebUploadDuringATftpDownloadLeavesItIntact) {
  ASSERT_EQ(_DownloadInitialize("TFTP", "QX47K____,rom"), 1);
  std::memset(g_download.pucDownloadWrite, 0x5A, 512);
  ASSERT_EQ(_DownloadWrite(512, 0), 512);
  // If the web upload copied even one piece into the shared buffer, this pointer or the received
  // count would move.
  const uint8_t* write_at = g_download.pucDownloadWrite;
  std::vector<int> rcs = upload(0, 0, "QX47Kweb.rom", std::string(5000, 'w'));
  EXPECT_EQ(rcs.back(), 0);
  EXPECT_FALSE(exists("home/QX47Kweb.rom"));
  EXPECT_EQ(g_download.pucDownloadWrite, write_at);
  EXPECT_EQ(g_download.dwDownloadReceived, 512u);
  EXPECT_EQ(g_szDownloadPath.get(), "/home/QX47K____,rom");
  std::memset(g_download.pucDownloadWrite, 0x5B, 100);
  // The last piece writes out all that is still buffered, 512 + 100 bytes, and returns that sum
  // rather than its own length.
  EXPECT_EQ(_DownloadWrite(100, 1), 612);
  EXPECT_EQ(content("home/QX47K____,rom"), std::string(512, 0x5A) + std::string(100, 0x5B));
  // The last piece alone does not end a TFTP transfer; the flag stays set until the download is
  // terminated.
  EXPECT_NE(g_bDownloading.load(), 0);
}

// Pieces of a second upload that started while the first ran do not reach the first's file.
TEST_F(UploadEngine, ASecondUploadsPiecesStayOutOfTheFirstsFile) {
  g_iContentLength = 3000;
  char first[] = "4.wav", second[] = "6.wav";
  // Each file is 2000 + 58 = 2058 bytes, sent as 1024 and 1034. Different seeds make a piece in
  // the wrong file visible.
  const std::string one = wav(audio(2000, 1)), two = wav(audio(2000, 2));
  auto piece = [](const std::string& s, size_t off) { return reinterpret_cast<const uint8_t*>(s.data() + off); };
  ASSERT_EQ(_HttpFileUploadCb(1, 41, first, kHttpPieceFirst, piece(one, 0), 1024), 1);
  EXPECT_EQ(_HttpFileUploadCb(1, 41, second, kHttpPieceFirst, piece(two, 0), 1024), 0);
  // A last piece from the refused upload must not finish the running one, whose own last piece
  // follows and still installs.
  EXPECT_EQ(_HttpFileUploadCb(1, 41, second, kHttpPieceLast, piece(two, 1024), 1034), 0);
  EXPECT_EQ(_HttpFileUploadCb(1, 41, first, kHttpPieceLast, piece(one, 1024), 1034), 1);
  EXPECT_EQ(content("mnt/nand1/msg/1_4.sys"), audio(2000, 1));
  EXPECT_FALSE(exists("mnt/nand1/msg/1_6.sys"));
}

TEST_F(UploadEngine, AnImageStartRemovesTheOldImagesOnly) {
  put("home/QX47Kold.rom", "old");
  put("home/ab47kpartial", "cut");
  put("home/_main_app1.rom", "running");
  put("home/dd47Kdir/x", "a directory stays");
  put("home/QX46Kdown.rom", "another board's");
  // The start clears regular files in /home whose names fit the image pattern in either case, with
  // or without a suffix, before it creates the new file.
  ASSERT_EQ(_DownloadInitialize("HTTP", "QX47Knew.rom"), 1);
  EXPECT_FALSE(exists("home/QX47Kold.rom"));
  EXPECT_FALSE(exists("home/ab47kpartial"));
  EXPECT_EQ(content("home/_main_app1.rom"), "running");
  EXPECT_TRUE(exists("home/dd47Kdir/x"));
  EXPECT_TRUE(exists("home/QX46Kdown.rom"));
  EXPECT_TRUE(exists("home/QX47Knew.rom"));
}

TEST_F(UploadEngine, ClearingBeforeAnInstall) {
  put("mnt/nand1/ppt/2/1.ppt", "a");
  put("mnt/nand1/ppt/2/255.ppt", "b");
  put("mnt/nand1/ppt/2/prompt.ver", "ENUS01PPT");
  put("mnt/nand1/ppt/2/256.ppt", "not a prompt number");
  put("mnt/nand1/ppt/1/1.ppt", "set 1");
  // Removal goes by prompt number, 1 to 255, plus the version file, so other files in the set's
  // directory and the other sets stay.
  web_remove_prompt_set(2);
  EXPECT_FALSE(exists("mnt/nand1/ppt/2/1.ppt"));
  EXPECT_FALSE(exists("mnt/nand1/ppt/2/255.ppt"));
  EXPECT_FALSE(exists("mnt/nand1/ppt/2/prompt.ver"));
  EXPECT_TRUE(exists("mnt/nand1/ppt/2/256.ppt"));
  EXPECT_TRUE(exists("mnt/nand1/ppt/1/1.ppt"));

  put("mnt/nand1/msg/1_5.sys", "one");
  put("mnt/nand2/1_5.sys", "two");
  put("mnt/nand2/2_5.sys", "list two");
  // The list comes from the first argument and only the number from the name: "3_5.wav" removes
  // 1_5.sys. One call removes one copy, so a greeting held in both stores takes two.
  web_remove_greeting_by_name(1, "3_5.wav");
  EXPECT_FALSE(exists("mnt/nand1/msg/1_5.sys"));
  EXPECT_TRUE(exists("mnt/nand2/1_5.sys")) << "the first store's copy goes first";
  web_remove_greeting_by_name(1, "5.sys");
  EXPECT_FALSE(exists("mnt/nand2/1_5.sys"));
  EXPECT_TRUE(exists("mnt/nand2/2_5.sys"));
}

}  // namespace
