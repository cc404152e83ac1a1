// The log page: the template "log.htm" filled with the fault log's entry count and the
// ticked options, then (after a LOGVIEW post) the fault log as page text, written to
// the page file "logview.tmp" that the server then sends.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/boardfs.h"
#include "platform/faultlog.h"
#include "platform/vmfile.h"
#include "web/http_trace.h"
#include "web/web_opt.h"
#include "web/web_pages.h"

namespace {

constexpr const char* kPageEnd = "</form></font></body></html>";
constexpr int kStars = 60;

// The template last read; the server thread's alone.
char g_template[kWebTemplateMax + 1];

void write_all(int fd, const char* data, size_t length) {
  if (length > 0 && VmFileWrite(fd, length, data) < 0) HTTP_TRACE("log page write error [fd=%d]\r\n", fd);
}
void write_text(int fd, const std::string& text) { write_all(fd, text.data(), text.size()); }

int entry_count() {
  int n = faultlog_read(kFaultLogCount, 0, nullptr, 0, 0);
  return n < 0 ? 0 : n;
}

// The page file made anew; its descriptor, or <0.
int create_page_file() {
  char path[kHttpPathSize];
  std::snprintf(path, sizeof path, "%s/%s", kHttpRoot, kWebLogPageFile);
  return VmFileOpen(path, O_RDWR | O_CREAT);  // an existing one is removed first
}

// The template filled and written to fd.
void write_template(int fd, int count, const char* const marks[3]) {
  char page[kWebTemplateMax + 64];
  int n = web_fill_log_template(g_template, count, marks, page, sizeof page);
  write_all(fd, page, static_cast<size_t>(n));
}

// Log text as page text: the characters markup would take ('<', '>', '&') as entities,
// so that the log shows as it is written and never as markup.
void append_text(std::string& out, char c) {
  switch (c) {
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '&':
      out += "&amp;";
      break;
    default:
      out += c;
  }
}

// Entry `index` of the fault log as page text: its number, a line of stars, then each
// line with "<BR>" after its line feed (the carriage return after a line feed dropped).
std::string entry_text(int index, const char* entry) {
  std::string out = "index(" + std::to_string(index + 1) + ")<BR>" + std::string(kStars, '*') + "<BR>";
  bool open_line = false;
  for (const char* p = entry; *p != '\0'; ++p) {
    append_text(out, *p);
    open_line = *p != '\n';
    if (open_line) continue;
    out += "<BR>";
    if (p[1] == '\r') ++p;
  }
  if (open_line) out += "<BR>";
  return out;
}

// Option 4: the fault-log file line by line, each line followed by "<BR>".
void write_file_dump(char* buffer, int fd) {
  FILE* log = bfs_fopen(kFaultLogPath, "r");
  if (log == nullptr) {
    write_all(fd, "No S/W fault log<BR>", std::strlen("No S/W fault log<BR>"));
    return;
  }
  size_t used = 0;
  static_assert((kWebLogLine - 1) * 5 + 4 <= kWebLogPiece, "an escaped line fits one piece");
  char line[kWebLogLine];
  std::string text;  // one line as page text: at most 5 bytes a character, and "<BR>"
  while (std::fgets(line, sizeof line, log) != nullptr) {
    text.clear();
    for (const char* p = line; *p != '\0'; ++p) append_text(text, *p);
    text += "<BR>";
    if (used + text.size() > kWebLogPiece) {
      write_all(fd, buffer, used);
      used = 0;
    }
    std::memcpy(buffer + used, text.data(), text.size());
    used += text.size();
  }
  write_all(fd, buffer, used);
  std::fclose(log);
}

}  // namespace

int web_fill_log_template(const char* tmpl, int count, const char* const marks[3], char* out, size_t size) {
  if (size == 0) return 0;
  std::string text;
  int filled = 0;  // conversions filled so far: the count, then the three marks
  for (const char* p = tmpl; *p != '\0'; ++p) {
    if (p[0] != '%' || p[1] == '\0') {
      text += *p;
    } else if (p[1] == '%') {
      text += '%';
      ++p;
    } else if (p[1] == 'd' && filled == 0) {
      text += std::to_string(count);
      ++filled;
      ++p;
    } else if (p[1] == 's' && filled >= 1 && filled <= 3) {
      text += marks[filled - 1] != nullptr ? marks[filled - 1] : "";
      ++filled;
      ++p;
    } else {
      text += *p;
    }
  }
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

int _ReadHtmlTemplate(const char* name) {
  char path[kHttpPathSize];
  std::snprintf(path, sizeof path, "%s/%s", kHttpRoot, name);
  std::memset(g_template, 0, sizeof g_template);
  int fd = VmFileOpen(path, O_RDONLY);
  if (fd < 0) {
    HTTP_TRACE("wad file open error = [%s]\r\n", path);
    return 0;
  }
  int ok = 0;
  struct stat st {};
  if (bfs_fstat(fd, &st) != 0 || st.st_size > static_cast<off_t>(kWebTemplateMax)) {
    HTTP_TRACE("wad file size too big error = [%s]\r\n", path);
  } else if (VmFileRead(fd, static_cast<size_t>(st.st_size), g_template) != static_cast<int>(st.st_size)) {
    HTTP_TRACE("wad file read size error = [%s]\r\n", path);
    std::memset(g_template, 0, sizeof g_template);
  } else {
    HTTP_TRACE("wad file read success = [%s]\r\n", path);
    ok = 1;
  }
  VmFileClose(fd);
  return ok;
}

void Http_Reset_Log(char* buffer, int options, int fd) {
  HTTP_TRACE("Http_Reset_Log = [fd=%d, opt=%x]\r\n", fd, options);
  if (options & kLogOptFileDump) {
    write_file_dump(buffer, fd);
    return;
  }
  int count = faultlog_read(kFaultLogCount, 0, nullptr, 0, 0);
  int size = faultlog_read(kFaultLogEntrySize, 0, nullptr, 0, 0);
  if (count < 1 || size < 1) return;
  std::vector<char> entry(static_cast<size_t>(size) + 1);
  for (int i = (options & kLogOptLast) ? count - 1 : 0; i < count; ++i) {
    entry[0] = '\0';
    if (faultlog_read(i, 1, entry.data(), options & kLogOptStack, entry.size()) < 0) continue;
    std::string text = entry_text(i, entry.data());
    HTTP_TRACE("Http_Reset_Log : size[%d]\r\n", static_cast<int>(text.size()));
    write_text(fd, text);
  }
}

int web_log_page(HttpSocket* slot) {
  if (!_ReadHtmlTemplate(kWebLogTemplate)) return 0;
  int count = entry_count();
  int fd = create_page_file();
  if (fd < 0) return 0;
  slot->iFile = fd;
  const char* const none[3] = {"", "", ""};
  write_template(fd, count, none);
  write_all(fd, kPageEnd, std::strlen(kPageEnd));
  return 1;
}

int _HttpLogViewPost(HttpSocket* slot, HttpPostVars* vars) {
  static const struct {
    const char* field;
    int option;
    int mark;
  } kOptions[] = {{"FILEDUMP_OPT", kLogOptFileDump, 0}, {"LAST_OPT", kLogOptLast, 1}, {"STACK_OPT", kLogOptStack, 2}};
  int options = 0;
  const char* marks[3] = {"", "", ""};
  for (int i = 1; i < vars->count; ++i) {
    const char* name = vars->pairs[i].name;
    if (name == nullptr) continue;
    for (const auto& o : kOptions)
      if (std::strcmp(name, o.field) == 0) {
        options |= o.option;
        marks[o.mark] = "checked";
      }
    if (std::strcmp(name, "LOG_CLEAR") == 0) faultlog_read(kFaultLogDelete, 0, nullptr, 0, 0);
  }
  int count = entry_count();
  if (!_ReadHtmlTemplate(kWebLogTemplate)) {
    std::snprintf(vars->page, sizeof vars->page, "%s", kWebLogTemplate);
    HTTP_TRACE("reset log html file Read fail \r\n");
    return kHttpPostNothing;
  }
  int fd = create_page_file();
  if (fd < 0) return kHttpPostNothing;
  slot->iFile = fd;
  write_template(fd, count, marks);
  char buffer[kWebLogPiece];
  Http_Reset_Log(buffer, options, fd);
  write_all(fd, kPageEnd, std::strlen(kPageEnd));
  return kHttpPostSendFile;
}
