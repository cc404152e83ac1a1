// Uploaded voice files: the WAV checks as one table of built files, the targets of the
// two installers, and a copy cut short.
#include <fcntl.h>
#include <unistd.h>

#include "platform/boardfs.h"
#include "tests/web/web_engine.h"
#include "web/web_voicefile.h"

namespace {

using namespace engine;

using VoiceFile = Engine;

// Builds WAV files, hands them to the voice file code and checks where the audio is found, which
// path it is installed under and what a failed write leaves behind. A test puts its upload under
// home/http, calls the code with the matching board path and then looks at the result or the files
// on the board root. The failure test swaps the board's open and write for wrappers that share a
// few globals, so the real functions have to be saved before the swap and put back after the call.
struct WavCase {
  const char* what;
  std::string file;
  long offset;  // -1 refused
};

// Gives the audio's first byte counted from the start of the file, or -1 when refused. Each call
// writes the same check.wav again, so a case sees just its own bytes.
long offset_of(const std::string& file) {
  put("home/http/check.wav", file);
  int fd = bfs_open("/home/http/check.wav", O_RDONLY);
  EXPECT_GE(fd, 0);
  long at = _WavDataOffset(fd);
  bfs_close(fd);
  return at;
}

TEST_F(VoiceFile, WavChecks) {
  const std::string fmt = chunk("fmt ", fmt_body());
  const std::string data = chunk("data", audio(100));
  // Twelve bytes of RIFF header, the fmt chunk and the 8-byte header of "data". A chunk in front
  // of "data" moves this by its whole size: bext by 8 + 30 = 38, fact by 8 + 4 = 12.
  const long plain = 12 + static_cast<long>(fmt.size()) + 8;
  const std::string list = chunk("LIST", "INFOISFT" + std::string(9, 'x'));  // an odd size, no pad byte
  const WavCase cases[] = {
      {"fmt and data", riff(fmt + data), plain},
      {"LIST between fmt and data", riff(fmt + list + data), plain + static_cast<long>(list.size())},
      {"bext and fact passed over", riff(chunk("bext", std::string(30, 'b')) + fmt + chunk("fact", "1234") + data),
       plain + 38 + 12},
      {"data chunk size not used", riff(fmt + chunk("data", audio(100), 7)), plain},
      {"a RIFF size too small still walks", riff(fmt + list + data, 4), plain + static_cast<long>(list.size())},
      {"16-bit PCM", riff(chunk("fmt ", fmt_body(1, 8000, 16000, 16)) + data), -1},
      {"A-law", riff(chunk("fmt ", fmt_body(6)) + data), -1},
      {"16000 Hz", riff(chunk("fmt ", fmt_body(7, 16000, 16000)) + data), -1},
      {"byte rate", riff(chunk("fmt ", fmt_body(7, 8000, 8001)) + data), -1},
      {"16 bits", riff(chunk("fmt ", fmt_body(7, 8000, 8000, 16)) + data), -1},
      {"data before fmt", riff(data + fmt), -1},
      {"no fmt", riff(list + data), -1},
      {"no data", riff(fmt + list), -1},
      {"not RIFF", "RIFX" + riff(fmt + data).substr(4), -1},
      {"not WAVE", riff(fmt + data).replace(8, 4, "AVI "), -1},
      {"cut in the chunk header", riff(fmt).substr(0, 16), -1},
      {"fmt cut short", riff(chunk("fmt ", "\x07")), -1},
      {"a chunk past the end", riff(fmt + chunk("LIST", "", 0xFFFFFFF0u) + data), -1},
      {"empty", "", -1},
  };
  for (const WavCase& c : cases) EXPECT_EQ(offset_of(c.file), c.offset) << c.what;
  // Fifty chunks before "data" are more than the walk examines, once past the RIFF size.
  std::string many;
  // An empty chunk is its 8-byte header alone, so fifty add 400 to the offset. The two checks
  // below differ only in the stated RIFF size: 4 leaves the chunks past it and gives -1, the full
  // size gives plain + 400.
  for (int i = 0; i < 50; ++i) many += chunk("JUNK", "");
  EXPECT_EQ(offset_of(riff(fmt + many + data, 4)), -1);
  EXPECT_EQ(offset_of(riff(fmt + many + data)), plain + 50 * 8) << "within the RIFF size the walk goes on";
}

struct TargetCase {
  int type;
  const char* name;
  uint64_t nand1_kb, nand2_kb;
  const char* target;
};

// The type's last digit picks the list or directory, whatever the name's own prefix says: type 43
// with 1_7.sys lands in 3_7.sys. For greetings, 5000 KB free keeps the file in nand1 while 4999
// sends it to nand2 if that has 5000; with 0 in both it is nand1 again. Type 13 stays in nand1
// even with 0 free there.
TEST_F(VoiceFile, InstallsTheAudioUnderItsTarget) {
  const TargetCase cases[] = {
      {42, "2_15.wav", 5000, 5000, "mnt/nand1/msg/2_15.sys"},
      {41, "15.wav", 5000, 4999, "mnt/nand1/msg/1_15.sys"},
      {41, "15.wav", 4999, 5000, "mnt/nand2/1_15.sys"},
      {43, "1_7.sys", 0, 0, "mnt/nand1/msg/3_7.sys"},
      {13, "7.wav", 0, 5000, "mnt/nand1/ppt/3/7.ppt"},
      {11, "255.ppt", 0, 0, "mnt/nand1/ppt/1/255.ppt"},
  };
  int seed = 0;
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    free_kb()["/mnt/nand1/msg"] = c.nand1_kb;
    free_kb()["/mnt/nand2"] = c.nand2_kb;
    const std::string samples = audio(40000, ++seed);  // more than two copy pieces
    put("home/http/up.wav", riff(chunk("fmt ", fmt_body()) + chunk("LIST", "abc") + chunk("data", samples)));
    put(c.target, "an older greeting, longer than nothing");
    int rc = c.type > 40 ? RKU_IndSgMsgProcess(c.type, c.name, "/home/http/up.wav")
                         : RKU_IndPpMsgProcess(c.type, c.name, "/home/http/up.wav");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(content(c.target), samples);
    EXPECT_TRUE(exists("home/http/up.wav")) << "the engine removes the upload";
  }
  // A PCM file is refused with 4 and writes nothing; a missing upload gives 0.
  put("home/http/pcm.wav", riff(chunk("fmt ", fmt_body(1, 8000, 16000, 16)) + chunk("data", audio(10))));
  EXPECT_EQ(RKU_IndSgMsgProcess(41, "30.wav", "/home/http/pcm.wav"), 4);
  EXPECT_EQ(RKU_IndPpMsgProcess(11, "30.wav", "/home/http/pcm.wav"), 4);
  EXPECT_FALSE(exists("mnt/nand1/msg/1_30.sys"));
  EXPECT_FALSE(exists("mnt/nand1/ppt/1/30.ppt"));
  EXPECT_EQ(RKU_IndSgMsgProcess(41, "30.wav", "/home/http/none.wav"), 0);
  EXPECT_EQ(RKU_IndPpMsgProcess(11, "30.wav", "/home/http/none.wav"), 0);
  // up.wav is still the good upload of the loop's last case, so these zeros come from the type out
  // of range or the null name and not from the file.
  EXPECT_EQ(RKU_IndSgMsgProcess(44, "30.wav", "/home/http/up.wav"), 0);
  EXPECT_EQ(RKU_IndPpMsgProcess(14, "30.wav", "/home/http/up.wav"), 0);
  EXPECT_EQ(RKU_IndSgMsgProcess(41, nullptr, "/home/http/up.wav"), 0);
}

// The store fails the second piece's write: no cut greeting is left to be listed.
int g_target_fd = -1;
// Counts the refused writes too, so a final value of at least 2 proves that the failure was
// reached.
int g_writes = 0;
ssize_t (*g_real_write)(int, const void*, size_t) = nullptr;
int (*g_real_open)(const char*, int, mode_t) = nullptr;

// Write sees only a descriptor, so the target is recognised here by its path and its descriptor
// kept for write_failing.
int open_watching(const char* path, int flags, mode_t mode) {
  int fd = g_real_open(path, flags, mode);
  if (std::strstr(path, "1_20.sys") != nullptr) g_target_fd = fd;
  return fd;
}
ssize_t write_failing(int fd, const void* buf, size_t len) {
  // Only writes to the target are counted, as && stops at the first mismatch; the first passes and
  // later ones fail as on a full store.
  if (fd == g_target_fd && ++g_writes >= 2) {
    errno = ENOSPC;
    return -1;
  }
  return g_real_write(fd, buf, len);
}

TEST_F(VoiceFile, ACopyCutShortRemovesItsTarget) {
  put("home/http/up.wav", wav(audio(40000)));
  g_real_write = board().write;
  g_real_open = board().open;
  board_ops_mutable().write = write_failing;
  board_ops_mutable().open = open_watching;
  int rc = RKU_IndSgMsgProcess(41, "20.wav", "/home/http/up.wav");
  board_ops_mutable().write = g_real_write;
  board_ops_mutable().open = g_real_open;
  EXPECT_EQ(rc, 0);
  EXPECT_GE(g_writes, 2);
  EXPECT_FALSE(exists("mnt/nand1/msg/1_20.sys"));
}

}  // namespace
