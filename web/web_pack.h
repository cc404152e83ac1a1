// File packs (web/web_pack_layout.h): the board's web pages, a prompt set, or one list
// of system greetings in one file. Three readers unpack a pack into its place; one
// writer builds a greeting pack for download. Each runs on its caller's thread.
#pragma once

#include <cstddef>

// The web pages into "/home/http"; 1 every record up to the end record (or the count)
// written, else 0. The pack is left for the caller to remove.
int _ExtractHtmlPack(const char* pack_path);
// Prompt set `set` (1 to 3) into "/mnt/nand1/ppt/<set>"; 1 or 0; the pack is removed.
int _ExtractPromptPack(int set, const char* pack_path);
// Greeting list `upload_type` - 30 (types 31 to 33) onto the roomier voice store; 1 or
// 0; the pack is removed and the list's inventory is sent to the call server in every
// case.
int _ExtractSgPack(int upload_type, const char* pack_path);
// "SGTYPE1.rom" to "SGTYPE3.rom" built in "/home/http" from list 1 to 3: 1 built, 0 another
// name or a failed build (nothing left behind), 2 no greeting in the list, 3 no room.
int _MakeSgDownloadPack(const char* name);

// Name rules of a pack record: non-empty, at most `max` characters, no '/', "..",
// control characters or NUL, not ending in ".part". Also the installer's entry names.
bool web_pack_name_ok(const char* name, size_t length, size_t max);
