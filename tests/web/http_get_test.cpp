// GET: which request lines are answered with which file, type and header, and which
// are closed without an answer; "$$" substitution within the declared size + 512; the
// greeting download as a WAV file.
#include "tests/web/web_rig.h"
#include "voicemail/vm_wav.h"

namespace {

using namespace webrig;

class HttpGet : public WebServer {};

struct GetCase {
  const char* what;
  std::string request;  // bytes the client sends
  // Not owned: a case may point into a local string, which has to outlive the table.
  const char* file;     // home/http file answered; nullptr: closed without an answer
  const char* type;
};

TEST_F(HttpGet, RequestLinesChooseTheFileOrCloseUnanswered) {
  // 112 + 4 = 116 characters is the longest name served; n117 is one above it. For greetings the
  // limit is on the base name, 55 characters without ".wav".
  const std::string n116 = std::string(112, 'n') + ".htm";
  const std::string n117 = std::string(113, 'n') + ".htm";
  const std::string w55 = std::string(55, 'w') + ".wav";
  const std::string w56 = std::string(56, 'w') + ".wav";
  write_root_file("home/http/PAGE.HTML", "<b>upper</b>");
  write_root_file("home/http/data.json", "{\"a\":1}");
  // The files behind most refused names really exist, here and below, so a closed connection comes
  // from the name rule and not from a missing file.
  write_root_file("home/http/file.txt", "text");
  write_root_file("home/http/noext", "none");
  write_root_file("home/x.htm", "outside");
  write_root_file("home/http/a/b.htm", "below");
  write_root_file("home/http/" + n116, "longest");
  write_root_file("home/http/" + n117, "too long");
  write_root_file("mnt/nand1/msg/" + std::string(55, 'w') + ".sys", "AUDIO");
  write_root_file("mnt/nand1/msg/" + std::string(56, 'w') + ".sys", "AUDIO");
  start();
  const GetCase cases[] = {
      {"root", "GET / HTTP/1.0\r\n\r\n", "index.htm", "text/html"},
      {"query ignored", "GET /index.htm?a=b HTTP/1.0\r\n\r\n", "index.htm", "text/html"},
      {"html extension", "GET /PAGE.HTML HTTP/1.0\r\n\r\n", "PAGE.HTML", "text/html"},
      {"json as script", "GET /data.json HTTP/1.0\r\n\r\n", "data.json", "application/x-javascript"},
      {"lower-case method", "get /index.htm HTTP/1.0\r\n\r\n", "index.htm", "text/html"},
      {"116 characters", "GET /" + n116 + " HTTP/1.0\r\n\r\n", n116.c_str(), "text/html"},
      {"unknown type", "GET /file.txt HTTP/1.0\r\n\r\n", nullptr, nullptr},
      {"no dot", "GET /noext HTTP/1.0\r\n\r\n", nullptr, nullptr},
      {"parent", "GET /../x.htm HTTP/1.0\r\n\r\n", nullptr, nullptr},
      {"sub-folder", "GET /a/b.htm HTTP/1.0\r\n\r\n", nullptr, nullptr},
      {"117 characters", "GET /" + n117 + " HTTP/1.0\r\n\r\n", nullptr, nullptr},
      {"WAV base of 56", "GET /" + w56 + " HTTP/1.0\r\n\r\n", nullptr, nullptr},
      {"path cut by the first read", "GET /inde", nullptr, nullptr},
      {"HEAD", "HEAD /index.htm HTTP/1.0\r\n\r\n", nullptr, nullptr},
      {"no token", "GET", nullptr, nullptr},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    client.send(c.request);
    Reply r = client.reply();
    // A refused request gets no status line at all; the connection just closes.
    if (c.file == nullptr) {
      EXPECT_FALSE(r.answered) << r.raw;
      continue;
    }
    std::string content;
    board_host_read_file((std::string("home/http/") + c.file).c_str(), content);
    const bool substituted = std::string(c.type) == "text/html" || std::string(c.type) == "application/x-javascript";
    // Substituted types declare 512 bytes more than the file holds, because the length goes out
    // before the values are known. The 12 bytes of PAGE.HTML are declared as 524.
    int declared = static_cast<int>(content.size()) + (substituted ? 512 : 0);
    EXPECT_EQ(r.header, header_for(declared, c.type));
    // Carriage returns fill whatever part of the margin the values leave unused, so the body
    // matches the declared length.
    EXPECT_EQ(r.body, content + std::string(static_cast<size_t>(declared) - content.size(), '\r'));
  }
  // A greeting's base name of 55 characters is served.
  Reply wav = get("/" + w55);
  EXPECT_EQ(wav.type, "audio/wave");
  // 5 bytes of audio plus the 58-byte WAV header make 63.
  EXPECT_EQ(wav.content_length, 5 + 58);
}

struct SubstCase {
  const char* what;
  std::string page;
  // The answers the test's record gives for variable names; a name missing here stays in the page
  // as written.
  std::map<std::string, std::string> values;
  std::string expect;  // the body before its filler
};

TEST_F(HttpGet, SubstitutedBodyIsAlwaysSizePlus512) {
  const std::string v199(199, 'v');
  // Puts "$$LONG" in bytes 1530 to 1535 and the closing "$$" at 1536, in the next chunk, so the
  // mark has to be carried over between reads.
  const std::string pad(1530, 'x');  // the mark starts 6 bytes before the first chunk's end
  // In the last case the page is 20 bytes, so 532 are declared. Each 199-byte value replaces a
  // 5-byte mark and uses 194 of the 512 margin. Two leave 124, so the third is cut to 5 + 124 =
  // 129 and the fourth to 5: 199 + 199 + 129 + 5 = 532, with no filler.
  const SubstCase cases[] = {
      {"empty page", "", {}, ""},
      {"one variable", "$$A$$", {{"A", "abc"}}, "abc"},
      {"shorter value", "<$$LONGNAME$$>", {{"LONGNAME", "1"}}, "<1>"},
      {"unknown name stays", "a$$Q$$b", {}, "a$$Q$$b"},
      {"unclosed mark: sent to the mark", "ab$$cd", {}, "ab"},
      {"empty name", "[$$$$]", {{"", "E"}}, "[E]"},
      {"across the chunk", pad + "$$LONG$$tail", {{"LONG", "VALUE"}}, pad + "VALUEtail"},
      {"values not scanned", "$$A$$$$B$$", {{"A", "$$"}, {"B", "b"}}, "$$b"},
      {"margin spent: the value is cut", "$$B$$$$B$$$$B$$$$B$$", {{"B", v199}},
       v199 + v199 + v199.substr(0, 5 + 512 - 2 * 194) + v199.substr(0, 5)},
  };
  start();
  for (const SubstCase& c : cases) {
    SCOPED_TRACE(c.what);
    with_rec([&](Record& r) { r.values = c.values; });
    // Rewritten while the server runs, so every request has to read the file afresh.
    write_root_file("home/http/s.htm", c.page);
    Reply r = get("/s.htm");
    const size_t declared = c.page.size() + 512;
    EXPECT_EQ(r.content_length, static_cast<int>(declared));
    ASSERT_EQ(r.body.size(), declared);
    // Guards the subtraction below, which would wrap around in size_t if the expected text were
    // longer than the body.
    ASSERT_GE(declared, c.expect.size());
    EXPECT_EQ(r.body, c.expect + std::string(declared - c.expect.size(), '\r'));
  }
  std::vector<std::string> names = asked();
  EXPECT_NE(std::find(names.begin(), names.end(), ""), names.end()) << "four '$' ask for the empty name";
  // A script is substituted too; a style sheet is not.
  with_rec([](Record& r) { r.values = {{"A", "abc"}}; });
  write_root_file("home/http/s.js", "x=$$A$$;");
  write_root_file("home/http/s.css", "a{} /*$$A$$*/");
  // Compares the start alone, since filler follows in a script's body.
  EXPECT_EQ(get("/s.js").body.substr(0, 6), "x=abc;");
  Reply css = get("/s.css");
  // A type without substitution keeps its marks and gets no margin: 13 bytes in the file, 13
  // declared.
  EXPECT_EQ(css.body, "a{} /*$$A$$*/");
  EXPECT_EQ(css.header, header_for(13, "text/css"));
}

TEST_F(HttpGet, GreetingIsAWavFileFromTheFirstStoreThatHasIt) {
  const std::string audio1(3000, '\x7f'), audio2 = "second store";
  // 1_3 lies in both stores and must come from the first; 2_7 is in the second alone. The two
  // stores keep their files at different depths.
  write_root_file("mnt/nand1/msg/1_3.sys", audio1);
  write_root_file("mnt/nand2/1_3.sys", "not this one");
  write_root_file("mnt/nand2/2_7.sys", audio2);
  start();
  // The second name also shows that the extension matches in upper case. The declared lengths are
  // 3000 + 58 = 3058 and 12 + 58 = 70.
  for (const auto& [name, audio] : {std::pair<std::string, std::string>{"1_3.wav", audio1}, {"2_7.WAV", audio2}}) {
    SCOPED_TRACE(name);
    Reply r = get("/" + name);
    EXPECT_EQ(r.header, header_for(static_cast<int>(audio.size() + 58), "audio/wave"));
    uint8_t wav[kWavHeaderSize];
    // Builds the expected header with the production function, so this test covers the length
    // passed to it and the order of header and audio; the bytes themselves are pinned in the
    // WavHeader test.
    make_wav_header(wav, static_cast<uint32_t>(audio.size()));
    EXPECT_EQ(r.body, std::string(reinterpret_cast<char*>(wav), sizeof wav) + audio);
  }
  // In neither store: closed without an answer.
  EXPECT_FALSE(get("/3_1.wav").answered);
}

TEST(WavHeader, LayoutForGreetingAudio) {
  uint8_t h[kWavHeaderSize];
  make_wav_header(h, 1000);
  // The sizes are little-endian. The RIFF size 0x041A is 1050, which is 1000 bytes of audio plus
  // the 58-byte header less the 8 bytes up to and including that field; 0x03E8 is the 1000 itself.
  const uint8_t expect[kWavHeaderSize] = {
      'R', 'I', 'F', 'F', 0x1A, 0x04, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 18, 0, 0, 0,
      7, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0, 0, 0, 'f', 'a', 'c', 't', 4, 0, 0, 0,
      0xE8, 0x03, 0, 0, 'd', 'a', 't', 'a', 0xE8, 0x03, 0, 0};
  EXPECT_EQ(std::memcmp(h, expect, sizeof h), 0);
}

}  // namespace
