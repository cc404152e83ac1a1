// The prompt sets 1 to 3 ("/mnt/nand1/ppt/<set>/"): their version files
// ("prompt.ver", whose first two characters are the nation code), the nation table
// that turns a nation code into a language and a country calling code, the language
// names, and each set's language and calling code as the last load found them.
//
// The per-set state is loaded on the main thread (the link control, before each status
// or version report) and read by the announcements (main thread), the web server and
// the console; each value is atomic, so a reader may see a load in progress (255) but
// never a torn value. The version files themselves are read by any thread.
#pragma once

#include <cstdint>

constexpr unsigned kPromptVersionCode = 11;  // ten characters and the NUL
constexpr unsigned kLanguageName = 15;       // a language name, NUL included
constexpr uint8_t kLanguageUnknown = 255;    // a set without a known nation code
constexpr uint16_t kCallingCodeUnknown = 0xFFFF;
constexpr int kNationRows = 89;
constexpr int kLanguageCount = 90;

// The version code of set index 0..2 into `out` (kPromptVersionCode bytes): the
// file's first ten characters with the sixth one "-" (a file shorter than ten bytes
// padded with blanks), or the default when the file does not open ("NOXXXX-PPT" for
// the link, "NO PROMPT" for display). Any thread.
void prompt_read_version_code(int index, char* out);
void prompt_read_version(int index, char* out);

// Reloads every set's version code, language and calling code from the version files
// and prints them (main thread).
void prompt_load_versions();
// The language index of set 1..3 as last loaded; 255 unknown or any other set number.
uint8_t prompt_set_language(int set);
// The name of set index 0..2's language into `out` (at most kLanguageName bytes),
// "N/A" for an unknown one; another index writes nothing.
void prompt_set_language_name(int index, char* out);
// Set index 0..2's version code as last loaded ("" before the first load) into `out`
// (kPromptVersionCode bytes) and its calling code (0xFFFF unknown, or another index).
uint16_t prompt_set_version(int index, char* out);

// The nation table: the language index and calling code of a two-letter nation code
// (compared exactly, upper case). False when no row has it.
bool prompt_nation_lookup(const char code[2], uint8_t* language, uint16_t* ccode);
// The name of language index 0..89 (row 0 "N/A" for any other value).
const char* prompt_language_name(uint8_t language);
