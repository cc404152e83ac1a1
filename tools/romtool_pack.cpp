/*
 * Packs the files of a directory into one firmware file, and turns a comma-separated word into the
 * description of a merged ROM entry. For a pack, the names are collected and sorted, then each
 * file is read whole and appended to a buffer as head, name and data behind a leading count. The
 * output is opened only once that buffer is complete. The entry parser shares no state with this
 * path and edits its word in place.
 */
#include "tools/romtool_pack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/boardfs.h"
#include "web/web_pack_layout.h"
#include "web/web_rom_layout.h"

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  int fd = MergeFileOpen(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  out.clear();
  uint8_t piece[16384];
  int n;
  while ((n = MergeFileRead(fd, sizeof piece, piece)) > 0) out.insert(out.end(), piece, piece + n);
  MergeFileClose(fd);
  // Zero marks the end of the file, a negative count a read error; `out` may then hold part of the
  // data, and the caller gives up the pack.
  return n == 0;
}

std::vector<std::string> file_names(const char* dir) {
  std::vector<std::string> names;
  BoardDir* d = bfs_opendir(dir);
  if (d == nullptr) return names;
  while (struct dirent* e = bfs_readdir(d)) {
    struct stat st {};
    std::string path = std::string(dir) + "/" + e->d_name;
    if (e->d_name[0] != '.' && bfs_stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(e->d_name);
  }
  bfs_closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool put_record(std::vector<uint8_t>& pack, const std::string& name, const std::vector<uint8_t>& data) {
  // The head's 16-bit length covers the name plus 4, so a name above 65531 bytes would wrap it.
  if (name.empty() || name.size() > 0xFFFF - 4) return false;
  uint8_t head[kPackRecordHead];
  pack_record_encode({static_cast<uint16_t>(name.size() + 4), static_cast<uint32_t>(data.size())}, head);
  pack.insert(pack.end(), head, head + sizeof head);
  pack.insert(pack.end(), name.begin(), name.end());
  pack.insert(pack.end(), data.begin(), data.end());
  return true;
}

}  // namespace

int romtool_write_pack(PackStyle style, const char* dir, const char* out) {
  const char* end_name = style == PackStyle::kHtml ? kPackHtmlEnd : style == PackStyle::kPrompt ? kPackPromptEnd : nullptr;
  std::vector<std::string> names = file_names(dir);
  bool has_end = end_name != nullptr && std::find(names.begin(), names.end(), end_name) != names.end();
  if (style == PackStyle::kPrompt && !has_end) return 0;
  if (has_end) {
    // The other names keep their sorted order, even one such as zz.htm that sorts after
    // zHtmlEnd.dat.
    names.erase(std::find(names.begin(), names.end(), end_name));
    names.push_back(end_name);
  }
  if (names.size() > 0xFFFF) return 0;
  std::vector<uint8_t> pack(kPackCountSize);
  put_be16(pack.data(), static_cast<uint16_t>(names.size()));
  for (const std::string& name : names) {
    std::vector<uint8_t> data;
    if (!read_file(std::string(dir) + "/" + name, data)) return 0;
    // Resized before the record is built, so the head carries the final size and not the file's.
    if (has_end && name == end_name) data.resize(kPackEndRecordSize, 0);
    if (!put_record(pack, name, data)) return 0;
  }
  // The failures above return before this open and leave an older output file as it was; from here
  // it is truncated, and a short write removes it.
  int fd = MergeFileOpen(out, O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) return 0;
  bool ok = MergeFileWrite(fd, pack.size(), pack.data()) == static_cast<int>(pack.size());
  MergeFileClose(fd);
  if (!ok) MergeFileRemove(out);
  return ok ? 1 : 0;
}

bool romtool_parse_entry(char* word, MergeEntrySpec* entry) {
  *entry = MergeEntrySpec{};
  // Type 0 is valid, so a flag and not the value tells whether a type was given.
  bool typed = false;
  for (char* save = nullptr, *part = strtok_r(word, ",", &save); part != nullptr; part = strtok_r(nullptr, ",", &save)) {
    char* value = std::strchr(part, '=');
    if (value != nullptr) *value++ = '\0';
    std::string key = part;
    if (key == "gz" && value == nullptr) {
      entry->compress = true;
    } else if (value == nullptr) {
      return false;
    } else if (key == "type") {
      char* end = nullptr;
      long type = std::strtol(value, &end, 10);
      if (*end != '\0' || type < 0 || type > 0xFFFF) return false;
      entry->type = static_cast<uint16_t>(type);
      typed = true;
    } else if (key == "path") {
      // Points into `word`, as the name does, so the word must outlive the entry.
      entry->path = value;
    } else if (key == "name") {
      entry->name = value;
    } else if (key == "version") {
      if (std::strlen(value) != 4) return false;
      std::memcpy(entry->version, value, 4);
    } else if (key == "nodes") {
      unsigned n[4];
      char tail;
      if (std::sscanf(value, "%u.%u.%u.%u%c", &n[0], &n[1], &n[2], &n[3], &tail) != 4) return false;
      for (int i = 0; i < 4; ++i) {
        if (n[i] > 255) return false;
        entry->numbers[i] = static_cast<uint8_t>(n[i]);
      }
    } else {
      return false;
    }
  }
  return typed && entry->path != nullptr;
}
