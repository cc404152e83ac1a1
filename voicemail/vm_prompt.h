// The prompt sets' version files ("/mnt/nand1/ppt/<set>/prompt.ver"), as the console
// and the web pages read them. Any thread.
#pragma once

constexpr unsigned kPromptVersionCode = 11;  // ten characters and the NUL

// The version code of set index 0..2 into `out` (kPromptVersionCode bytes): the
// file's first ten characters with the sixth one "-", or the default when the file
// does not open ("NOXXXX-PPT" for the link, "NO PROMPT" for display).
void prompt_read_version_code(int index, char* out);
void prompt_read_version(int index, char* out);
