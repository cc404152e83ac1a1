// The prompt sets' version files, the nation table and the languages the sets were
// last loaded with.
#include "voicemail/vm_prompt.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "platform/boardfs.h"
#include "platform/guarded.h"
#include "platform/trace.h"
#include "voicemail/vm_console.h"

namespace {

constexpr int kSets = 3;
constexpr unsigned kVersionChars = kPromptVersionCode - 1;

// The calling code as the table holds it: the decimal digits as hexadecimal digits,
// then F digits (82 is 0x82FF, 973 is 0x973F).
constexpr uint16_t calling_code(unsigned decimal) {
  // Digits are taken from the highest place down, each moving the earlier ones up four bits: 82
  // gives 0x8, 0x82, then 0x82F and 0x82FF. Three digits are the limit; 1234 would lose its first
  // and become 0x234F.
  unsigned digits = decimal >= 100 ? 3 : decimal >= 10 ? 2 : 1;
  unsigned v = 0;
  for (unsigned place = digits == 3 ? 100 : digits == 2 ? 10 : 1; place > 0; place /= 10)
    v = v * 16 + (decimal / place) % 10;
  for (unsigned i = digits; i < 4; ++i) v = v * 16 + 0xF;
  return static_cast<uint16_t>(v);
}
static_assert(calling_code(82) == 0x82FF && calling_code(973) == 0x973F && calling_code(1) == 0x1FFF);

// The language is an index, so rows must follow any reordering of kLanguageNames.
struct NationRow {
  char code[4];       // two upper-case letters, two NULs
  uint16_t ccode;     // calling code
  uint8_t language;   // index into kLanguageNames
  uint8_t unused;
};

// Searched in row order; a row's language is its position plus 1, but PN and SL share
// KUWAIT's (48).
constexpr NationRow kNationTable[] = {
    {"QX", calling_code(1), 1, 0},    {"AR", calling_code(54), 2, 0},   {"AS", calling_code(61), 3, 0},
    {"BR", calling_code(973), 4, 0},  {"BD", calling_code(880), 5, 0},  {"BG", calling_code(32), 6, 0},
    {"BV", calling_code(591), 7, 0},  {"BZ", calling_code(55), 8, 0},   {"BN", calling_code(673), 9, 0},
    {"BM", calling_code(95), 10, 0},  {"CR", calling_code(237), 11, 0}, {"CL", calling_code(56), 12, 0},
    {"CN", calling_code(86), 13, 0},  {"TW", calling_code(886), 14, 0}, {"CB", calling_code(57), 15, 0},
    {"CT", calling_code(506), 16, 0}, {"CP", calling_code(357), 17, 0}, {"CZ", calling_code(42), 18, 0},
    {"DM", calling_code(45), 19, 0},  {"ED", calling_code(593), 20, 0}, {"EG", calling_code(20), 21, 0},
    {"EV", calling_code(503), 22, 0}, {"ET", calling_code(251), 23, 0}, {"FJ", calling_code(679), 24, 0},
    {"FL", calling_code(358), 25, 0}, {"FR", calling_code(33), 26, 0},  {"GB", calling_code(241), 27, 0},
    {"GM", calling_code(49), 28, 0},  {"GN", calling_code(233), 29, 0}, {"GR", calling_code(30), 30, 0},
    {"GU", calling_code(671), 31, 0}, {"GT", calling_code(502), 32, 0}, {"GY", calling_code(592), 33, 0},
    {"HT", calling_code(509), 34, 0}, {"HD", calling_code(504), 35, 0}, {"HK", calling_code(852), 36, 0},
    {"ID", calling_code(91), 37, 0},  {"IN", calling_code(62), 38, 0},  {"IR", calling_code(98), 39, 0},
    {"IQ", calling_code(964), 40, 0}, {"IL", calling_code(353), 41, 0}, {"IS", calling_code(972), 42, 0},
    {"IT", calling_code(39), 43, 0},  {"JP", calling_code(81), 44, 0},  {"JD", calling_code(962), 45, 0},
    {"KN", calling_code(254), 46, 0}, {"KR", calling_code(82), 47, 0},  {"KW", calling_code(965), 48, 0},
    {"LB", calling_code(231), 49, 0}, {"LY", calling_code(218), 50, 0}, {"LX", calling_code(352), 51, 0},
    {"ML", calling_code(60), 52, 0},  {"MT", calling_code(356), 53, 0}, {"MC", calling_code(52), 54, 0},
    {"MN", calling_code(377), 55, 0}, {"MR", calling_code(212), 56, 0}, {"NT", calling_code(31), 57, 0},
    {"NZ", calling_code(64), 58, 0},  {"NG", calling_code(234), 59, 0}, {"NW", calling_code(47), 60, 0},
    {"OM", calling_code(968), 61, 0}, {"PK", calling_code(92), 62, 0},  {"PM", calling_code(507), 63, 0},
    {"PN", calling_code(675), 48, 0}, {"PG", calling_code(595), 65, 0}, {"PR", calling_code(51), 66, 0},
    {"PP", calling_code(63), 67, 0},  {"PL", calling_code(48), 68, 0},  {"PT", calling_code(351), 69, 0},
    {"QT", calling_code(974), 70, 0}, {"RM", calling_code(40), 71, 0},  {"SD", calling_code(966), 72, 0},
    {"SN", calling_code(221), 73, 0}, {"SG", calling_code(65), 74, 0},  {"SA", calling_code(27), 75, 0},
    {"SP", calling_code(34), 76, 0},  {"SK", calling_code(94), 77, 0},  {"SZ", calling_code(268), 78, 0},
    {"SW", calling_code(46), 79, 0},  {"SL", calling_code(41), 48, 0},  {"TL", calling_code(66), 81, 0},
    {"TN", calling_code(216), 82, 0}, {"TK", calling_code(90), 83, 0},  {"UE", calling_code(971), 84, 0},
    {"UK", calling_code(44), 85, 0},  {"UG", calling_code(598), 86, 0}, {"VZ", calling_code(58), 87, 0},
    {"YR", calling_code(967), 88, 0}, {"CS", calling_code(7), 89, 0},
};
// A row added or dropped needs kNationRows changed with it. The test catches a wrong count, not a
// wrong language index.
static_assert(sizeof kNationTable / sizeof kNationTable[0] == kNationRows);

// The position is the language number the nation rows carry: KR has 47, and entry 47 is Korean. A
// name put in the middle would shift all later ones. Rows have a fixed width, NUL included, and a
// name too long for it fails to compile.
constexpr char kLanguageNames[kLanguageCount][kLanguageName] = {
    "N/A",         "English(US)", "ARGENTINA", "Australian", "BAHRAIN",     "BANGLADESH", "BELGIUM",
    "BOLIVIA",     "Brazil",      "BRUNEI",    "BURMA",      "CAMEROON",    "CHILE",      "Chinese",
    "TAIWAN",      "COLOMBIA",    "COSTARICA", "CYPRUS",     "CZECH",       "Danish",     "ECUADOR",
    "EGYPT",       "ELSALVARDOR", "ETHIOPIA",  "FIJI",       "Finnish",     "French",     "GABON",
    "German",      "GHANA",       "GREECE",    "GUAM",       "GUATEMALA",   "GUYANA",     "HAITI",
    "HONDURAS",    "HONGKONG",    "INDIA",     "INDONESIA",  "IRAN",        "IRAQ",       "IRELAND",
    "Hebrew",      "Italian",     "Japanese",  "JORDAN",     "KENYA",       "Korean",     "KUWAIT",
    "LIBERIA",     "LIBYA",       "LUXEMBOURG", "MALAYSIA",  "MALTA",       "MEXICO",     "MONACO",
    "MOROCCO",     "Dutch",       "NEWZILAND", "NIGERIA",    "Norwegian",   "OMAN",       "PAKISTAN",
    "PANAMA",      "PNG",         "PARAGUAY",  "PERU",       "PHILIPPINES", "POLAND",     "Portuguess",
    "QUTAR",       "RUMANIA",     "SAUDI",     "SENEGAL",    "SINGAPORE",   "SOUTHAFRICA", "Spanish",
    "SRILANKA",    "SWAZILAND",   "Swedish",   "SWITZELAND", "THAILAND",    "TUNISIA",    "Turkish",
    "UAE",         "English(UK)", "URUGUAY",   "VENEZUELA",  "YAR",         "Russian",
};

// A dropped name would move the rest up and leave the last row empty, so the R of Russian confirms
// the count, though not the order.
static_assert(kLanguageNames[kLanguageCount - 1][0] == 'R', "every language has its name");

using VersionText = Text<kPromptVersionCode>;

// Per set, as the last load found it.
Guarded<VersionText> g_prompt_version[kSets];
// Each value is atomic by itself, but text, language and calling code do not change together: a
// reader during a load can meet the new text with the language still unknown.
std::atomic<uint8_t> g_prompt_language[kSets] = {{kLanguageUnknown}, {kLanguageUnknown}, {kLanguageUnknown}};
std::atomic<uint16_t> g_prompt_ccode[kSets] = {{kCallingCodeUnknown}, {kCallingCodeUnknown}, {kCallingCodeUnknown}};

// Fills out, which needs kPromptVersionCode bytes. The fallback serves an index outside 0 to 2 and
// a file that does not open; an empty file gives blanks with a dash at index 5 instead.
void read_code(int index, char* out, const char* fallback) {
  char path[64];
  std::snprintf(path, sizeof path, "/mnt/nand1/ppt/%d/prompt.ver", index + 1);
  int fd = index >= 0 && index < kSets ? bfs_open(path, O_RDONLY) : -1;
  if (fd < 0) {
    std::snprintf(out, kPromptVersionCode, "%s", fallback);
    return;
  }
  char code[kPromptVersionCode];
  std::memset(code, ' ', kVersionChars);  // what a short file lacks reads as blanks
  ssize_t n = bfs_read(fd, code, kVersionChars);
  bfs_close(fd);
  (void)n;
  // Index 5 reads as a dash whatever the file holds there, and the NUL behind the last character
  // ends even a full-length code as a string.
  code[5] = '-';
  code[kVersionChars] = '\0';
  std::memcpy(out, code, kPromptVersionCode);
}

}  // namespace

// The fallback starts with NO, which no row of kNationTable has, so a missing file leaves language
// and calling code unknown. A row with that code would change this.
void prompt_read_version_code(int index, char* out) { read_code(index, out, "NOXXXX-PPT"); }
void prompt_read_version(int index, char* out) { read_code(index, out, "NO PROMPT"); }

// Compares exactly two characters, case included, so a longer version text can be passed as it is.
// Either out pointer may be null, and without a match neither is written. KR gives 47 and 0x82FF.
bool prompt_nation_lookup(const char code[2], uint8_t* language, uint16_t* ccode) {
  for (const NationRow& row : kNationTable) {
    if (row.code[0] != code[0] || row.code[1] != code[1]) continue;
    if (language != nullptr) *language = row.language;
    if (ccode != nullptr) *ccode = row.ccode;
    return true;
  }
  return false;
}

// An index of kLanguageCount or more reads as N/A, the entry at 0.
const char* prompt_language_name(uint8_t language) {
  return kLanguageNames[language < kLanguageCount ? language : 0];
}

void prompt_load_versions() {
  for (int i = 0; i < kSets; ++i) {
    // All sets go back to unknown before the first file is read, so a set whose file has gone, or
    // now holds an unlisted code, keeps nothing from the earlier load.
    g_prompt_language[i] = kLanguageUnknown;
    g_prompt_ccode[i] = kCallingCodeUnknown;
  }
  char codes[kSets][kPromptVersionCode];
  for (int i = 0; i < kSets; ++i) {
    prompt_read_version_code(i, codes[i]);
    VersionText loaded{};
    std::memcpy(loaded.s, codes[i], kPromptVersionCode);
    g_prompt_version[i].set(loaded);
    uint8_t language;
    uint16_t ccode;
    if (!prompt_nation_lookup(codes[i], &language, &ccode)) continue;
    g_prompt_language[i] = language;
    g_prompt_ccode[i] = ccode;
  }
  TracePrintf("======= prompt version =======\r\n");
  TracePrintf("1] [%s]\r\n2] [%s]\r\n3] [%s]\r\n==============================\r\n\r\n", codes[0], codes[1],
              codes[2]);
}

// Takes a set number from 1 to 3, unlike the functions below, which take an index from 0: set 1
// reads entry 0.
uint8_t prompt_set_language(int set) {
  return set >= 1 && set <= kSets ? g_prompt_language[set - 1].load() : kLanguageUnknown;
}

void prompt_set_language_name(int index, char* out) {
  // A bad index leaves out as it was, so a caller that may pass one has to fill it beforehand.
  if (index < 0 || index >= kSets) return;
  std::memcpy(out, prompt_language_name(g_prompt_language[index]), kLanguageName);  // a NUL-padded row
}

// Answers from the last load without reading the file. A bad index gives an empty string and the
// unknown calling code.
uint16_t prompt_set_version(int index, char* out) {
  if (index < 0 || index >= kSets) {
    out[0] = '\0';
    return kCallingCodeUnknown;
  }
  std::memcpy(out, g_prompt_version[index].get().s, kPromptVersionCode);
  return g_prompt_ccode[index];
}

// Reads the files afresh, so it can show a version that has not been loaded yet.
void con_prompt_versions() {
  char v[kSets][kPromptVersionCode];
  for (int i = 0; i < kSets; ++i) prompt_read_version(i, v[i]);
  TracePrintf(" 1st Prompt Version : %s\r\n", v[0]);
  TracePrintf(" 2nd Prompt Version : %s\r\n", v[1]);
  TracePrintf(" 3rd Prompt Version : %s\r\n\r\n", v[2]);
}
