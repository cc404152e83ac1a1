// The board's side of its web pages: the values of the "$$NAME$$" page variables, the
// form fields a post acts on (sign-in, the web credential, restart, settings, the log
// page and greeting deletion), the pages made in memory (greeting list, upload result
// pages, log page) and the greeting inventory sent to the call server after greetings
// change. The static pages are files of "/home/http" (web/pages/ in the tree). Every
// call here runs on the web server's thread unless said.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/guarded.h"
#include "web/http.h"

// ---- Callbacks of the web server ----
int DefaultWebSubstCallback(HttpSubstVar* var);                    // the variable's value; always 1
int DefaultWebPostCallback(HttpSocket* slot, HttpPostVars* vars);  // post result (0, 1, 3, 4, 5)

// ---- Pages made in memory ----
// The greeting list page "sg_ind_down.htm" into `buffer` (kWebGreetingListMax bytes); its length.
constexpr size_t kWebGreetingListMax = 32768;
int web_greeting_list_page(const char* name, char* buffer);
// The log page "log.htm": opens the page file it builds in the slot's iFile; 1, or 0 when
// its template cannot be read.
int web_log_page(HttpSocket* slot);
// Upload result pages: each makes a new buffer in the slot's pucData (the old one
// released; 512 bytes for the first, 1024 for the others) and answers the page's length.
int web_page_upload_fail(HttpSocket* slot);
int web_page_wrong_name(HttpSocket* slot);
int web_page_wrong_prompt_name(HttpSocket* slot);
int web_page_wrong_greeting_name(HttpSocket* slot);
int web_page_no_space(HttpSocket* slot);
int web_page_invalid_format(HttpSocket* slot);
// The frame every result page shares (style sheet, title, one message centred; the
// message is markup) into `buffer` of `size` bytes; the page's length, cut to fit.
int web_result_page(char* buffer, size_t size, const char* title, const char* message);

// ---- Greetings (any thread) ----
// Greetings 1 to 100 of list 1..3 present on either voice store; a greeting is
// "/mnt/nand1/msg/<list>_<n>.sys", or when that is missing "/mnt/nand2/<list>_<n>.sys".
int vm_count_greetings(unsigned list);
uint64_t vm_greetings_total_size(unsigned list);   // their total size in bytes
void web_report_greetings_of_type(unsigned list);  // the list's inventory (type 33) to the call server

// ---- Steps of the pages ----
int _ReadHtmlTemplate(const char* name);           // "/home/http/<name>" into the template; 1 read, 0 not
// The log page template with its "%d" and three "%s" filled by the count and the
// marks (never used as a printf format: "%%" gives '%', anything else stays as it is)
// into `out` of `size` bytes; the length written.
int web_fill_log_template(const char* tmpl, int count, const char* const marks[3], char* out, size_t size);
void Http_Reset_Log(char* buffer, int options, int fd);  // the fault log as page text to fd
int _HttpLogViewPost(HttpSocket* slot, HttpPostVars* vars);  // "LOGVIEW": 5 the page, 0 redirect
int _HttpSgListPost(HttpSocket* slot, HttpPostVars* vars);   // "SGDELLIST": deletions; 0

// Log options of the LOGVIEW post.
constexpr int kLogOptStack = 1;     // STACK_OPT: entries with their stack dump
constexpr int kLogOptLast = 2;      // LAST_OPT: the last entry only
constexpr int kLogOptFileDump = 4;  // FILEDUMP_OPT: the whole fault-log file

// ---- Stand-ins of the upload engine and the greeting packs, until they land ----
int DefaultWebFileUploadCallback(int has_type, int upload_type, const char* file_name,
                                 uint8_t flags, const uint8_t* data, int length);  // 0
void _RegisterUploadCallback();                        // installs the upload engine's callback
// The greeting pack of a ROM name, built in "/home/http"; 1 built.
int _MakeSgDownloadPack(const char* name);
// The error page of a failed greeting-pack download into a buffer of kWebGreetingRomPage
// bytes; its length.
int web_download_greeting_rom(const char* name, char* buffer, int result);

// The running transfer's file (the upload engine's): the file a web upload writes,
// removed when the connection that started it closes before it ends; "" when none.
using DownloadPathText = Text<kHttpPathSize>;
extern Guarded<DownloadPathText> g_szDownloadPath;
