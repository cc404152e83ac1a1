// Builders of firmware files for the tools: a file pack from the files of a directory,
// and the entry descriptions of a merged ROM file from command words.
#pragma once

#include "web/web_rom.h"

enum class PackStyle {
  kHtml,      // web pages; "zHtmlEnd.dat" (200 bytes) ends the pack
  kPrompt,    // a prompt set; "prompt.ver" (200 bytes) ends the pack
  kGreeting,  // one greeting list ("<n>.sys"); no end record
};

// The pack of every regular file in `dir`, names in byte order, the end record last
// (its file cut or padded with NULs to 200 bytes; a prompt pack must have one). 1, or
// 0 with no output left behind.
int romtool_write_pack(PackStyle style, const char* dir, const char* out);

// One entry from "type=5,path=app.bin[,gz][,version=0102][,name=x][,nodes=0.0.200.1]"
// into `entry`; the words stay owned by the caller. False for a malformed word.
bool romtool_parse_entry(char* word, MergeEntrySpec* entry);
