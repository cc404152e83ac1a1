/*
 * Scans the fault log and the symbol map line by line and keeps no state between calls: each
 * public function opens its own LineReader at the start of the file. Marker lines split the log
 * into entries, so an entry is found by counting markers. seek_entry leaves the reader on the
 * marker line itself, which is why its callers use do-while loops that handle the current line
 * before reading on. Trimming and symbol lookup take two passes with a rewind between them.
 */
#include "platform/faultlog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "platform/boardfs.h"
#include "platform/platform_opt.h"

namespace {

constexpr const char* kLogPath = kFaultLogPath;
constexpr const char* kNewLogPath = "/_fault_log.txt";
constexpr const char* kMapPath = "/etc/_app.map";
constexpr const char* kMarker = "=== Fault Time : ";
constexpr const char* kPcPrefix = "PC is at ";
constexpr const char* kDumpStart = "SP-dump Start:";
constexpr const char* kDumpEnd = "SP-dump End:";
constexpr size_t kPcLength = 8;

// Lines of a text file, each with its line end, of any length.
class LineReader {
 public:
  explicit LineReader(const char* path) : file_(bfs_fopen(path, "r")) {}
  ~LineReader() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(buf_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool open() const { return file_ != nullptr; }
  // The next line, or false at the end.
  bool next() {
    // getline reuses and grows buf_, so text() holds only until the next call. At the end it
    // returns -1, after which length() must not be used.
    len_ = ::getline(&buf_, &cap_, file_);
    return len_ > 0;
  }
  const char* text() const { return buf_; }
  size_t length() const { return static_cast<size_t>(len_); }
  void rewind() { std::rewind(file_); }

 private:
  FILE* file_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  ssize_t len_ = 0;
};

bool starts_with(const char* line, const char* prefix) {
  return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

bool is_marker(const char* line) { return starts_with(line, kMarker); }

// Stack-dump lines may begin with a CR, which the comparison skips.
bool is_dump_line(const char* line, const char* prefix) {
  return starts_with(line[0] == '\r' ? line + 1 : line, prefix);
}

// Reads up to and including the marker line of entry `n`; false when there is none.
bool seek_entry(LineReader& log, int n) {
  // seen advances only on marker lines: for n = 1 the first marker compares 0 and the second
  // compares 1 and matches. A negative n never matches.
  for (int seen = 0; log.next();)
    if (is_marker(log.text()) && seen++ == n) return true;
  return false;
}

int count_entries(LineReader& log) {
  int n = 0;
  while (log.next()) n += is_marker(log.text());
  return n;
}

// The largest entry, every line of it counted with its marker, plus the margin.
int entry_size(LineReader& log) {
  size_t largest = 0, current = 0;
  bool in_entry = false;
  while (log.next()) {
    if (is_marker(log.text())) {
      if (current > largest) largest = current;
      current = 0;
      in_entry = true;
    }
    if (in_entry) current += log.length();
  }
  // The last entry has no marker after it to close it, so it is compared here. Entries of 300 and
  // 500 bytes give 500 plus the margin; lines before the first marker do not count.
  if (current > largest) largest = current;
  return in_entry ? static_cast<int>(largest + kEntryMargin) : 0;
}

int entry_pc(LineReader& log, int n, char* buffer, size_t size) {
  if (n < 0) return -ENOENT;
  if (buffer == nullptr || size < kPcLength + 1) return -E2BIG;
  if (!seek_entry(log, n)) return -ESRCH;
  bool found = false;
  do {
    const char* line = log.text();
    // In a do-while, continue still evaluates the condition, so the next line is read. The scan
    // runs to the next marker, so the last matching line of the entry wins.
    if (!starts_with(line, kPcPrefix)) continue;
    const char* pc = line + std::strlen(kPcPrefix);
    size_t len = std::strcspn(pc, "\r\n");
    if (len > kPcLength) len = kPcLength;
    std::memcpy(buffer, pc, len);
    buffer[len] = '\0';
    found = true;
  } while (log.next() && !is_marker(log.text()));
  return found ? static_cast<int>(kPcLength) : -EINTR;
}

// Copies `count` entries from entry `first` on, cut to fit `size`.
int copy_entries(LineReader& log, int first, int count, char* buffer, int dump, size_t size) {
  if (count <= 0 || buffer == nullptr || size == 0) return -ENOENT;
  if (!seek_entry(log, first)) return -ESRCH;
  size_t used = 0;
  int taken = 0;
  bool in_dump = false;
  do {
    const char* line = log.text();
    if (is_marker(line)) {
      in_dump = false;  // an unterminated dump never swallows the next entry
      // Only the marker after the last wanted entry stops the copy: with count 2 the markers
      // compare 0, 1 and then 2.
      if (taken++ == count) break;
    }
    if (!dump && !in_dump && is_dump_line(line, kDumpStart)) in_dump = true;
    if (in_dump) {
      if (is_dump_line(line, kDumpEnd)) in_dump = false;
      // Also reached for the end line that has just cleared in_dump, so both delimiter lines are
      // left out with the dump.
      continue;
    }
    // One byte stays reserved for the NUL: with size 100 and 90 bytes used, a 20-byte line is cut
    // to 9. The loop then ends, so the subtraction cannot wrap.
    size_t n = std::min(log.length(), size - 1 - used);
    std::memcpy(buffer + used, line, n);
    used += n;
  } while (used < size - 1 && log.next());
  buffer[used] = '\0';
  return used > 0 ? static_cast<int>(used) : -EINTR;
}

// Writes the lines from entry `first`'s marker to the end into the new log, syncs it
// and puts it in place of the old one.
int write_trimmed(LineReader& log, int first) {
  if (!seek_entry(log, first)) return -ESRCH;
  int fd = bfs_open(kNewLogPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -ESRCH;
  bool ok = true;
  do {
    size_t done = 0;
    while (ok && done < log.length()) {
      ssize_t w = bfs_write(fd, log.text() + done, log.length() - done);
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as a failure; otherwise this loop could spin without progress.
      ok = w > 0;
      if (ok) done += static_cast<size_t>(w);
    }
  } while (ok && log.next());
  // The data must be synced before the rename, or a power cut could leave an incomplete file under
  // the log's name.
  ok = ok && bfs_fsync(fd) == 0;
  ok = bfs_close(fd) == 0 && ok;
  if (!ok || bfs_rename(kNewLogPath, kLogPath) != 0) {
    bfs_remove(kNewLogPath);
    return -EIO;
  }
  int dir = bfs_open("/", O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    bfs_fsync(dir);
    bfs_close(dir);
  }
  return 0;
}

bool map_address(const char* line, unsigned* address) {
  // A line shorter than eight characters fails at its NUL, so nothing behind it is read.
  for (int i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
  return std::sscanf(line, "%8x", address) == 1;
}

// Eight digits and the seven characters of the end symbol put the line end at index 15. strchr
// also matches the NUL there, so a last line without a line end is accepted, while a longer symbol
// name is not.
bool is_map_end(const char* line) {
  unsigned address;
  return map_address(line, &address) && std::strncmp(line + 8, " A _end", 7) == 0 &&
         std::strchr("\r\n", line[15]) != nullptr;
}

}  // namespace

int faultlog_read(int op, int count, char* buffer, int dump, size_t size) {
  LineReader log(kLogPath);
  if (!log.open()) return -1;
  switch (op) {
    case kFaultLogCount:
      return count_entries(log);
    case kFaultLogEntrySize:
      return entry_size(log);
    case kFaultLogDelete:
      bfs_remove(kLogPath);
      return -1;
    case kFaultLogPc:
      return entry_pc(log, count, buffer, size);
    default:
      if (op < 0) return -ENOENT;
      return copy_entries(log, op, count, buffer, dump, size);
  }
}

int faultlog_trim(int n) {
  if (n < 1) return -1;
  LineReader log(kLogPath);
  if (!log.open()) return -ENOENT;
  int count = count_entries(log);
  if (count == 0) return -ENOENT;
  if (count <= n) return count;
  log.rewind();
  // With 10 entries and n = 3 the copy starts at entry 7, as numbering begins at 0.
  return write_trimmed(log, count - n);
}

int appmap_lookup_symbol(const char* text, char* line, size_t size) {
  unsigned want = 0;
  if (text == nullptr || line == nullptr || size == 0 || std::sscanf(text, "%8x", &want) != 1) return -EINTR;
  LineReader map(kMapPath);
  if (!map.open()) return -1;
  unsigned end = 0;
  bool has_end = false;
  while (map.next()) {
    if (is_map_end(map.text())) {
      map_address(map.text(), &end);
      has_end = true;
    }
  }
  if (!has_end) return -ENOENT;
  if (want > end) return -ESRCH;
  map.rewind();
  std::string below;  // the last line whose address lies below the one wanted
  while (map.next()) {
    unsigned address;
    if (!map_address(map.text(), &address)) continue;
    std::string current(map.text(), std::strcspn(map.text(), "\r\n"));
    if (address == want) {
      below = current;
      break;
    }
    // Relies on the map being sorted by address. With lines at 1000 and 1200, a wanted 1100 stops
    // here and yields the line at 1000; an address before the first line leaves below empty.
    if (address > want) break;
    below = current;
  }
  if (below.empty()) return -EINTR;
  size_t n = std::min(below.size(), size - 1);
  std::memcpy(line, below.data(), n);
  line[n] = '\0';
  return static_cast<int>(n);
}
