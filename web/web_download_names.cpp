// The upload engine's name rules, the old images of "/home" and the clearing of the
// voice files an upload replaces.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/boardfs.h"
#include "platform/vmfile.h"
#include "voicemail/vm_prompt.h"
#include "voicemail/vm_store.h"
#include "web/http_trace.h"
#include "web/web_download.h"
#include "web/web_opt.h"
#include "web/web_voicefile.h"

namespace {

// Decides whether an upload's name fits its type, finds and deletes old images, and deletes the
// stored prompts or greeting that an upload replaces. The typed checks go through the wildcard
// match for packs, or through the extension and number checks for single files. Image removal uses
// the same wildcard match by way of the directory search, and greeting removal reuses the number
// check before it builds a path. No state is kept here between calls; results depend on the
// arguments and the board's files.
constexpr int kPromptNumbers = 255;   // prompts 1 to 255 of a set
constexpr int kGreetingUploadMax = 72;  // a single greeting upload's number is 1 to 72

// The name's last three characters are one of the two extensions (any case).
bool extension_is(const char* name, const char* a, const char* b) {
  size_t n = std::strlen(name);
  if (n < 3) return false;
  return _StrCaseEqual(name + n - 3, a) == 0 || _StrCaseEqual(name + n - 3, b) == 0;
}

// The decimal digits of `text` up to its first '.' (or end) as a value within 1..max.
bool number_in(const char* text, int64_t max) {
  int64_t value = 0;
  size_t i = 0;
  for (; text[i] != '\0' && text[i] != '.'; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
    if (value > max) return false;
  }
  return i > 0 && value >= 1;
}

bool is_directory(const char* directory, const char* name) {
  char path[kHttpPathSize + 256];
  std::snprintf(path, sizeof path, "%s/%s", directory, name);
  struct stat st {};
  // An entry that cannot be examined counts as a directory, so the search passes over it.
  return bfs_stat(path, &st) != 0 || S_ISDIR(st.st_mode);
}

}  // namespace

// _CheckUploadFileName picks its rule by the same four ranges, so a new type has to be added in
// both places.
bool web_upload_type_known(int t) {
  return (t >= 1 && t <= 3) || (t >= 11 && t <= 13) || (t >= 31 && t <= 33) || (t >= 41 && t <= 43);
}

int _StrCaseEqual(const char* a, const char* b) {
  // Null or empty text is unequal even to itself; callers must test for 0, not for true.
  if (a == nullptr || b == nullptr || a[0] == '\0' || b[0] == '\0') return -1;
  size_t n = std::strlen(a);
  if (std::strlen(b) != n) return -1;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return -1;
  return 0;
}

int _CompareFileName(const char* name, const char* pattern) {
  if (pattern == nullptr || pattern[0] == '\0') {
    HTTP_TRACE("file compare error 2\r\n");
    return 0;
  }
  if (name == nullptr || std::strlen(name) < std::strlen(pattern)) {
    HTTP_TRACE("file compare error 3\r\n");
    return 0;
  }
  for (size_t i = 0; pattern[i] != '\0'; ++i) {
    if (pattern[i] == '*') return 1;
    if (pattern[i] == '?') continue;
    if (std::tolower(static_cast<unsigned char>(pattern[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return 0;
  }
  return 1;
}

int _CheckUploadFileName(const char* name, int t) {
  if (name == nullptr) return 0;
  char pattern[32];
  if (t >= 1 && t <= 3) {
    std::snprintf(pattern, sizeof pattern, kDownloadPromptPattern, kDownloadPromptCode);
    return _CompareFileName(name, pattern);
  }
  if (t >= 31 && t <= 33) {
    std::snprintf(pattern, sizeof pattern, kDownloadGreetingPattern, kDownloadGreetingCode);
    return _CompareFileName(name, pattern);
  }
  if (t >= 11 && t <= 13) return extension_is(name, "wav", "ppt") && number_in(name, kPromptNumbers) ? 1 : 0;
  if (t >= 41 && t <= 43) {
    if (!extension_is(name, "wav", "sys")) return 0;
    const char* number = name;
    // An optional list prefix is stepped over before the number is checked: "2_15.wav" leaves
    // "15.wav", which is within 1 to 72, while "4_15.wav" is refused for its prefix.
    if (name[0] != '\0' && name[1] == '_') {
      if (name[0] < '1' || name[0] > '3') return 0;
      number = name + 2;
    }
    return number_in(number, kGreetingUploadMax) ? 1 : 0;
  }
  return 0;  // a type outside the table is refused
}

void _MakeHttpPath(char* out, size_t size, const char* name) {
  std::snprintf(out, size, "%s/%s", kDownloadUploadDir, name != nullptr ? name : "");
}

void web_upload_number_text(const char* name, bool greeting, char* out, size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  if (name == nullptr) return;
  if (greeting && name[0] != '\0' && name[1] == '_') name += 2;
  size_t n = std::strcspn(name, ".");
  // Text too long for `out` is cut to leave room for the terminator.
  if (n >= size) n = size - 1;
  std::memcpy(out, name, n);
  out[n] = '\0';
}

int _FindFileInDir(const char* directory, const char* pattern, char* out, size_t size) {
  BoardDir* d = bfs_opendir(directory);
  if (d == nullptr) return 0;
  int found = 0;
  while (struct dirent* e = bfs_readdir(d)) {
    // The name is matched first, so only matching entries cost a stat.
    if (!_CompareFileName(e->d_name, pattern) || is_directory(directory, e->d_name)) continue;
    std::snprintf(out, size, "%s", e->d_name);
    found = 1;
    break;
  }
  bfs_closedir(d);
  return found;
}

int _RemoveHomeFiles(const char* pattern) {
  char name[256];
  // Each round searches the directory afresh, so no directory stream is open while a file is
  // deleted.
  while (_FindFileInDir(kDownloadImageDir, pattern, name, sizeof name)) {
    char path[kHttpPathSize + 256];
    std::snprintf(path, sizeof path, "%s/%s", kDownloadImageDir, name);
    HTTP_TRACE("remove old image -> %s\r\n", path);
    // A file that cannot be removed would be found again by the next search, so stopping here
    // prevents an endless loop; the result is still 1.
    if (VmFileRemove(path) != 0) break;
  }
  return 1;
}

void web_remove_prompt_set(int set) {
  char path[64];
  for (int n = 1; n <= kPromptNumbers; ++n) {
    std::snprintf(path, sizeof path, "%s/%d/%d.ppt", kVoicePromptDir, set, n);
    // Gaps in the numbering are normal, so a missing prompt is skipped without a trace.
    if (bfs_access(path, F_OK) != 0) continue;
    VmFileRemove(path);
    HTTP_TRACE("remove -> %s\r\n", path);
  }
  std::snprintf(path, sizeof path, "%s/%d/prompt.ver", kVoicePromptDir, set);
  if (bfs_access(path, F_OK) == 0) VmFileRemove(path);
  // The set's language as last loaded goes with its version file: reloading finds none.
  if (set >= 1 && set <= 3) prompt_load_versions();
}

void web_remove_greeting_by_name(int list, const char* name) {
  char number[kHttpPathSize];
  web_upload_number_text(name, true, number, sizeof number);
  // This also drops a null name, whose number text is empty, and keeps separators such as '/' out
  // of the path.
  if (!number_in(number, INT32_MAX)) return;  // only digits choose the path
  char path[kStorePath + kHttpPathSize];
  const char* dirs[] = {kHttpGreetingDir1, kHttpGreetingDir2};
  for (const char* dir : dirs) {
    // The list number comes from the argument and the name's own prefix is dropped: list 3 with
    // "2_15.wav" gives "3_15.sys".
    std::snprintf(path, sizeof path, "%s/%d_%s.sys", dir, list, number);
    if (bfs_access(path, F_OK) != 0) continue;
    VmFileRemove(path);
    HTTP_TRACE("remove -> %s\r\n", path);
    // The second directory is tried only when the first has no such file.
    return;
  }
}
