// The prompt sets' version files in the board root, the nation table and the
// languages a load leaves for the announcements, the web pages and the link.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>

#include "link/control/link_hooks.h"
#include "platform/boardfs.h"
#include "voicemail/vm_prompt.h"
#include "voicemail/voicemail.h"

namespace {

// Writes version files for the three prompt sets, loads them and checks what the readers return:
// version code, displayed version, language number, calling code and language name. Readers give
// what the last prompt_load_versions call found, so a scenario changes the files first and loads
// after. A second test goes through the nation table directly, row by row. Sets are numbered 1 to
// 3 in the paths and in prompt_set_language, while the other readers take an index from 0 to 2.
void put_version(int set, const std::string& text) {
  char path[64];
  std::snprintf(path, sizeof path, "/mnt/nand1/ppt/%d/prompt.ver", set);
  int fd = bfs_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed ASSERT in a helper returns from the helper only; the calling test goes on to its load
  // all the same.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(bfs_write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  bfs_close(fd);
}

void drop_version(int set) {
  char path[64];
  std::snprintf(path, sizeof path, "/mnt/nand1/ppt/%d/prompt.ver", set);
  bfs_remove(path);
}

TEST(PromptSets, VersionFilesGiveLanguagesCallingCodesAndNames) {
  prompt_make_dirs();
  EXPECT_EQ(prompt_set_language(1), kLanguageUnknown) << "before the first load";
  struct Case {
    const char* file;      // nullptr: no version file
    // With a file, ten characters: its first five, a dash in place of the sixth, then the seventh
    // to tenth, with blanks where the text is shorter. KRENG1x2345678 gives KRENG, the dash and
    // x234.
    const char* code;      // the link's version code
    const char* display;   // the console's and the web pages'
    uint8_t language;
    // The calling code's digits from the left, filled up with F: 82 is 0x82FF and 973 is 0x973F. A
    // code without a nation row gives 0xFFFF.
    uint16_t ccode;
    const char* name;
  } const cases[] = {
      {"KRENG1x2345678", "KRENG-x234", "KRENG-x234", 47, 0x82FF, "Korean"},
      {"PNxxxxxxxx", "PNxxx-xxxx", "PNxxx-xxxx", 48, 0x675F, "KUWAIT"},
      {"SL00000000", "SL000-0000", "SL000-0000", 48, 0x41FF, "KUWAIT"},
      {"BR12345678", "BR123-5678", "BR123-5678", 4, 0x973F, "BAHRAIN"},
      {"QX", "QX   -    ", "QX   -    ", 1, 0x1FFF, "English(US)"},
      {"CS01.02.03", "CS01.-2.03", "CS01.-2.03", 89, 0x7FFF, "Russian"},
      {"kr00000000", "kr000-0000", "kr000-0000", 255, 0xFFFF, "N/A"},
      {"", "     -    ", "     -    ", 255, 0xFFFF, "N/A"},
      {nullptr, "NOXXXX-PPT", "NO PROMPT", 255, 0xFFFF, "N/A"},
  };
  for (const Case& c : cases) {
    for (int set = 1; set <= 3; ++set) {
      if (c.file == nullptr)
        drop_version(set);
      else
        put_version(set, c.file);
    }
    prompt_load_versions();
    for (int index = 0; index < 3; ++index) {
      std::string what = std::string(c.code) + " set " + std::to_string(index + 1);
      // name is filled beforehand so that a reader that writes nothing shows up as "kept", even
      // where N/A is due.
      char text[kPromptVersionCode], name[kLanguageName] = "kept";
      prompt_read_version_code(index, text);
      EXPECT_STREQ(text, c.code) << what;
      prompt_read_version(index, text);
      EXPECT_STREQ(text, c.display) << what;
      EXPECT_EQ(prompt_set_language(index + 1), c.language) << what;
      // text still holds the display form here, so the row without a file also proves that this
      // call replaces NO PROMPT with NOXXXX-PPT.
      EXPECT_EQ(prompt_set_version(index, text), c.ccode) << what;
      EXPECT_STREQ(text, c.code) << what;
      prompt_set_language_name(index, name);
      EXPECT_STREQ(name, c.name) << what;
    }
  }
  put_version(2, "DMxxxxxxxx");
  put_version(3, "TKxxxxxxxx");
  prompt_load_versions();
  EXPECT_EQ(prompt_set_language(2), 19);
  EXPECT_EQ(prompt_set_language(3), 83);
  EXPECT_EQ(prompt_set_language(0), kLanguageUnknown);
  EXPECT_EQ(prompt_set_language(4), kLanguageUnknown);
  char name[kLanguageName] = "kept";
  // Indexes 3 and -1 lie just outside 0 to 2 and must leave the caller's buffer as it was.
  prompt_set_language_name(3, name);
  prompt_set_language_name(-1, name);
  EXPECT_STREQ(name, "kept");

  // The link's reports read the same through the engine's table.
  vm_install_hooks();
  const LinkVoiceMailOps& vm = g_link_vm_ops.get();
  put_version(1, "KRENG1x2345678");
  vm.prompt_load_versions();
  PromptSetVersion v = vm.prompt_version(0);
  EXPECT_STREQ(v.code, "KRENG-x234");
  EXPECT_EQ(v.ccode, 0x82FF);
}

TEST(PromptSets, EveryNationRowAndItsLanguage) {
  // Rows in table order with their calling codes; the language is the row plus 1, but
  // PN and SL share KUWAIT's.
  static const char* const kRows[kNationRows] = {
      "QX", "AR", "AS", "BR", "BD", "BG", "BV", "BZ", "BN", "BM", "CR", "CL", "CN", "TW", "CB", "CT", "CP", "CZ",
      "DM", "ED", "EG", "EV", "ET", "FJ", "FL", "FR", "GB", "GM", "GN", "GR", "GU", "GT", "GY", "HT", "HD", "HK",
      "ID", "IN", "IR", "IQ", "IL", "IS", "IT", "JP", "JD", "KN", "KR", "KW", "LB", "LY", "LX", "ML", "MT", "MC",
      "MN", "MR", "NT", "NZ", "NG", "NW", "OM", "PK", "PM", "PN", "PG", "PR", "PP", "PL", "PT", "QT", "RM", "SD",
      "SN", "SG", "SA", "SP", "SK", "SZ", "SW", "SL", "TL", "TN", "TK", "UE", "UK", "UG", "VZ", "YR", "CS"};
  // kRows takes its size from kNationRows, so raising that constant without adding a code here
  // leaves a null pointer at the end, which this loop would use as a string.
  for (int i = 0; i < kNationRows; ++i) {
    uint8_t language = 0;
    uint16_t ccode = 0;
    ASSERT_TRUE(prompt_nation_lookup(kRows[i], &language, &ccode)) << kRows[i];
    bool kuwait = std::strcmp(kRows[i], "PN") == 0 || std::strcmp(kRows[i], "SL") == 0;
    // DM at index 18 gives 19; PN at index 63 would give 64 but reports 48, the number of KW's
    // row.
    EXPECT_EQ(language, kuwait ? 48 : i + 1) << kRows[i];
    EXPECT_EQ(ccode & 0x000F, 0xFu) << kRows[i] << ": every code ends in an F digit";
  }
  struct Name {
    uint8_t language;
    const char* name;
  } const names[] = {{0, "N/A"}, {19, "Danish"}, {43, "Italian"}, {60, "Norwegian"}, {64, "PNG"},
                     {76, "Spanish"}, {79, "Swedish"}, {85, "English(UK)"}, {89, "Russian"}, {90, "N/A"},
                     {255, "N/A"}};
  for (const Name& n : names) EXPECT_STREQ(prompt_language_name(n.language), n.name) << int(n.language);
  EXPECT_FALSE(prompt_nation_lookup("XX", nullptr, nullptr));
  // The lookup is case-sensitive: KR is a row, Kr is not.
  EXPECT_FALSE(prompt_nation_lookup("Kr", nullptr, nullptr));
}

}  // namespace
