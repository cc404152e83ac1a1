// What the web server asks of the board's pages, of the greeting packs and of the
// upload engine. Until those land, each does nothing: no variable is known, a post
// changes nothing, an upload fails, and the pages made in memory are empty.
#pragma once

#include <cstddef>

#include "platform/guarded.h"
#include "web/http.h"

int DefaultWebSubstCallback(HttpSubstVar* var);        // value of a page variable; -1 unknown
int DefaultWebPostCallback(HttpSocket* slot, HttpPostVars* vars);  // post result
int DefaultWebFileUploadCallback(int has_type, int upload_type, const char* file_name,
                                 uint8_t flags, const uint8_t* data, int length);  // 0
void _RegisterUploadCallback();                        // installs the upload engine's callback

// The greeting list page "sg_ind_down.htm" into `buffer` (kWebGreetingListMax bytes); its length.
constexpr size_t kWebGreetingListMax = 32768;
int web_greeting_list_page(const char* name, char* buffer);
// The log page "log.htm": opens the page file it builds in the slot's iFile; 1, or 0 when
// its template cannot be read.
int web_log_page(HttpSocket* slot);
// The greeting pack of a ROM name, built in "/home/http"; 1 built.
int _MakeSgDownloadPack(const char* name);
// The error page of a failed greeting-pack download into a 1024-byte buffer; its length.
int web_download_greeting_rom(const char* name, char* buffer, int result);
// Upload result pages: each makes a new buffer in the slot's pucData (the old one
// released) and answers the page's length.
int web_page_upload_fail(HttpSocket* slot);
int web_page_wrong_name(HttpSocket* slot);
int web_page_wrong_prompt_name(HttpSocket* slot);
int web_page_wrong_greeting_name(HttpSocket* slot);
int web_page_no_space(HttpSocket* slot);
int web_page_invalid_format(HttpSocket* slot);

// The running transfer's file (the upload engine's): the file a web upload writes,
// removed when the connection that started it closes before it ends; "" when none.
using DownloadPathText = Text<kHttpPathSize>;
extern Guarded<DownloadPathText> g_szDownloadPath;
