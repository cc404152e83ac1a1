// The three pack readers. They share one walk of the records: a record's name is
// checked before its file is touched, its data copied in pieces through one buffer, and
// an end record's 200 bytes end the pack.
#include "web/web_pack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "platform/boardfs.h"
#include "platform/seam.h"
#include "voicemail/vm_store.h"
#include "web/web_pack_layout.h"
#include "web/web_pages.h"
#include "web/web_rom.h"
#include "web/web_rom_opt.h"

bool web_pack_name_ok(const char* name, size_t length, size_t max) {
  if (name == nullptr || length == 0 || length > max) return false;
  // A file being written carries that suffix, and the start removes what has it.
  const size_t suffix = sizeof kPartSuffix - 1;
  if (length >= suffix && std::memcmp(name + length - suffix, kPartSuffix, suffix) == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/') return false;
    if (c == '.' && i + 1 < length && name[i + 1] == '.') return false;
  }
  return true;
}

namespace {

enum class PackKind { kHtml, kPrompt, kGreeting };

struct PackRules {
  const char* end_name;  // the end record's name, or null
  size_t name_max;
  size_t path_size;      // the buffer the record's path must fit
};

constexpr PackRules rules_of(PackKind kind) {
  return kind == PackKind::kHtml     ? PackRules{kPackHtmlEnd, kPackHtmlNameMax, 256}
         : kind == PackKind::kPrompt ? PackRules{kPackPromptEnd, kPackPromptNameMax, 256}
                                     : PackRules{nullptr, kPackSgNameMax, 100};
}

// The file of a record: below "/home/http", below the prompt set's directory, or on the
// roomier voice store (store 0 when both have as much) with the list before the name.
bool record_path(PackKind kind, int number, const char* name, char* out, size_t size) {
  int n;
  if (kind == PackKind::kHtml) {
    n = std::snprintf(out, size, "%s/%s", "/home/http", name);
  } else if (kind == PackKind::kPrompt) {
    n = std::snprintf(out, size, "%s/%d/%s", "/mnt/nand1/ppt", number, name);
  } else {
    bool first = vm_free_kbytes("/mnt/nand1/msg") >= vm_free_kbytes("/mnt/nand2");
    n = std::snprintf(out, size, first ? "/mnt/nand1/msg/%d_%s" : "/mnt/nand2/%d_%s", number, name);
  }
  return n > 0 && static_cast<size_t>(n) < size;
}

// One record's data into its opened file `out`; false after a short read or write.
bool copy_record(int in, int out, uint32_t size, uint8_t* buffer) {
  for (uint32_t left = size; left > 0;) {
    size_t n = std::min<size_t>(left, kMergePiece);
    if (MergeFileReadAll(in, n, buffer) != n || MergeFileWrite(out, n, buffer) != static_cast<int>(n)) return false;
    left -= static_cast<uint32_t>(n);
  }
  return true;
}

void trace_open_error(PackKind kind, const char* path) {
  if (kind == PackKind::kPrompt) MergeTrace(" RKU Prompt %s open error from merge file \r\n", path);
  if (kind == PackKind::kGreeting) MergeTrace(" RKU SG  %s open error from merge file \r\n", path);
}

void trace_record(PackKind kind, const char* path, bool ok) {
  if (kind == PackKind::kPrompt && ok) MergeTrace(" RKU Prompt %s is extracted from merge file \r\n", path);
  if (kind == PackKind::kGreeting)
    MergeTrace(ok ? " RKU SG %s is extracted from merge file \r\n" : " RKU SG %s is not extracted from merge file \r\n",
               path);
}

// The records of an opened pack; 1 when all (or up to the end record) were written.
int read_records(int fd, PackKind kind, int number, const char* pack_path) {
  const PackRules rules = rules_of(kind);
  uint8_t count_raw[kPackCountSize];
  if (MergeFileReadAll(fd, sizeof count_raw, count_raw) != sizeof count_raw) {
    if (kind == PackKind::kPrompt) MergeTrace(" RKU Prompt File %s V File Num Read error!\r\n", pack_path);
    if (kind == PackKind::kGreeting) MergeTrace(" RKU System Greeting File %s V File Num Read error!\r\n", pack_path);
    return 0;
  }
  static thread_local uint8_t buffer[kMergePiece];
  char name[kPackHtmlNameMax + 1];
  char path[256];
  for (unsigned left = get_be16(count_raw); left > 0; --left) {
    uint8_t head[kPackRecordHead];
    if (MergeFileReadAll(fd, sizeof head, head) != sizeof head) return 0;
    PackRecordHead r = pack_record_decode(head);
    if (r.name_length_plus4 < 5 || r.name_length_plus4 - 4u > rules.name_max) return 0;
    size_t length = r.name_length_plus4 - 4u;
    if (MergeFileReadAll(fd, length, name) != length) return 0;
    name[length] = '\0';
    if (!web_pack_name_ok(name, length, rules.name_max)) {
      MergeTrace(" RKU pack record name refused in %s \r\n", pack_path);
      return 0;
    }
    bool end = rules.end_name != nullptr && std::strcmp(name, rules.end_name) == 0;
    uint32_t size = end ? kPackEndRecordSize : r.size;
    if (!record_path(kind, number, name, path, rules.path_size)) return 0;
    // Each file is written beside its name and renamed over it once synced, so a power
    // cut or a short pack leaves the old file or the new one whole.
    char part[sizeof path + sizeof kPartSuffix];
    std::snprintf(part, sizeof part, "%s%s", path, kPartSuffix);
    int out = MergeFileOpen(part, O_RDWR | O_CREAT | O_TRUNC);
    if (out < 0) {
      trace_open_error(kind, path);
      return 0;
    }
    bool ok = copy_record(fd, out, size, buffer);
    ok = bfs_fsync(out) == 0 && ok;
    MergeFileClose(out);
    if (!ok) MergeFileRemove(part);
    if (ok) ok = vm_take_name(part, path) == 1;
    trace_record(kind, path, ok);
    if (!ok) return 0;
    if (end) break;
    board().sleep_ns(kPackRecordPauseUs * 1000);
  }
  if (kind == PackKind::kPrompt) MergeTrace(" RKU Prompt File Extract Success!\r\n");
  if (kind == PackKind::kGreeting) MergeTrace(" RKU System Greeting  File Extract Success!\r\n");
  return 1;
}

int read_pack(PackKind kind, int number, const char* pack_path) {
  if (pack_path == nullptr) return 0;
  int fd = MergeFileOpen(pack_path, O_RDONLY);
  if (fd < 0) return 0;
  int result = read_records(fd, kind, number, pack_path);
  MergeFileClose(fd);
  return result;
}

}  // namespace

int _ExtractHtmlPack(const char* pack_path) { return read_pack(PackKind::kHtml, 0, pack_path); }

int _ExtractPromptPack(int set, const char* pack_path) {
  int result = read_pack(PackKind::kPrompt, set, pack_path);
  if (pack_path != nullptr) MergeFileRemove(pack_path);
  return result;
}

int _ExtractSgPack(int upload_type, const char* pack_path) {
  int list = upload_type - 30;
  int result = read_pack(PackKind::kGreeting, list, pack_path);
  if (pack_path != nullptr) MergeFileRemove(pack_path);
  web_report_greetings_of_type(list);
  return result;
}
