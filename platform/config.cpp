// The configuration store (configparam): one RAM image of name/value records, kept on
// flash as two image files written in turn. The newer valid file is loaded, an invalid
// one is repaired from it, and when neither is valid both are recreated empty.
//
// Power-cut safety: a commit writes only the file that was not loaded last and syncs
// it, so while it is written the other file still holds the last good settings; the
// generation number tells the two apart at the next load.
#include "platform/config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

#include "platform/boardfs.h"
#include "platform/config_layout.h"
#include "platform/platform_opt.h"
#include "platform/trace.h"

namespace {

const char* const kImagePath[3] = {nullptr, "/home/config1", "/home/config2"};
constexpr const char* kImageDir = "/home";

constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

// The RAM image: bytes from `length` on are always 0xFF, so the whole array is what a
// commit writes.
struct Store {
  uint8_t image[kConfigImageSize];
  size_t length = 0;  // 0: no image yet
  bool dirty = false;
  int loaded = 0;     // image file loaded last, 1 or 2; 0 none
};

// One image file as read at load.
struct ImageFile {
  int fd = -1;
  bool valid = false;
  uint16_t generation = 0;
  uint8_t data[kConfigImageSize];
  void close_file() {
    if (fd >= 0) bfs_close(fd);
    fd = -1;
  }
};

Store g_store;
ImageFile g_files[2];                  // used by load only, under the lock
uint8_t g_scratch[kConfigImageSize];   // the image being written

std::recursive_mutex& store_lock() {
  static std::recursive_mutex lock;
  return lock;
}
using Guard = std::lock_guard<std::recursive_mutex>;

// Offset of the end byte of the records of `image` (`size` bytes), or 0 when a record,
// or the end byte with the 3 bytes behind it, does not lie within, or a name or value
// lacks its NUL. Walks never go past `size`.
size_t records_end(const uint8_t* image, size_t size) {
  size_t p = kConfigRecordsOffset;
  while (p < size && image[p] != 0) {
    if (p + kConfigRecordHead > size || image[p + 1] == 0) return 0;
    size_t rec = config_record_size(image + p);
    if (p + rec > size) return 0;
    if (image[p + kConfigRecordHead + image[p] - 1] != 0 || image[p + rec - 1] != 0) return 0;
    p += rec;
  }
  return p + kConfigEndTail <= size ? p : 0;
}

// Offset of the first record called `name` in the RAM image, or 0.
size_t find_record(const char* name) {
  const uint8_t* image = g_store.image;
  for (size_t p = kConfigRecordsOffset; p < g_store.length && image[p] != 0;
       p += config_record_size(image + p)) {
    if (std::strcmp(config_record_name(image + p), name) == 0) return p;
  }
  return 0;
}

// Offset of the index-th record (from 1), or 0.
size_t record_at(int index) {
  if (index < 1) return 0;
  const uint8_t* image = g_store.image;
  size_t p = kConfigRecordsOffset;
  for (int i = 1; p < g_store.length && image[p] != 0; ++i, p += config_record_size(image + p))
    if (i == index) return p;
  return 0;
}

void put_generation_and_crc(uint8_t* image, uint16_t generation) {
  put_le16(image + 2, generation);
  put_le16(image, ConfigCrc16(0, image + 2, kConfigImageSize - 2));
}

ssize_t write_all(int fd, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = bfs_pwrite(fd, data + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t read_all(int fd, uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = bfs_pread(fd, data + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Opens image file `n` for writing; a missing one is created with the store's mode.
int open_for_write(int n, bool* created) {
  *created = false;
  int fd = bfs_open(kImagePath[n], O_WRONLY);
  if (fd < 0 && errno == ENOENT) {
    fd = bfs_open(kImagePath[n], O_WRONLY | O_CREAT | O_EXCL, kImageMode);
    *created = fd >= 0;
  }
  return fd;
}

// Writes a whole image over the file and syncs it (and the directory of a new file).
// 8192, or a negative errno value.
ssize_t write_image(int fd, bool created, const uint8_t* image) {
  ssize_t rc = write_all(fd, image, kConfigImageSize);
  if (rc == static_cast<ssize_t>(kConfigImageSize) && (bfs_ftruncate(fd, kConfigImageSize) != 0 || bfs_fsync(fd) != 0))
    rc = -errno;
  if (rc == static_cast<ssize_t>(kConfigImageSize) && created) {
    int dir = bfs_open(kImageDir, O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
      bfs_fsync(dir);
      bfs_close(dir);
    }
  }
  return rc;
}

ssize_t write_image_file(int n, const uint8_t* image) {
  bool created;
  int fd = open_for_write(n, &created);
  if (fd < 0) return -errno;
  ssize_t rc = write_image(fd, created, image);
  if (bfs_close(fd) != 0 && rc >= 0) rc = -errno;
  return rc;
}

// Reads and checks image file `n` into `f`; its descriptor stays open.
void read_image_file(int n, ImageFile& f) {
  f.valid = false;
  f.fd = bfs_open(kImagePath[n], O_RDONLY);
  if (f.fd < 0) {
    TracePrintf("!! Unable to open config files\n");
    return;
  }
  struct stat st {};
  if (bfs_fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kConfigImageSize))
    return;
  if (read_all(f.fd, f.data, kConfigImageSize) != static_cast<ssize_t>(kConfigImageSize)) return;
  f.generation = config_image_generation(f.data);
  if (ConfigCrc16(0, f.data + 2, kConfigImageSize - 2) != config_image_crc(f.data)) {
    TracePrintf("file %d fail!\n\r", n);
    return;
  }
  if (f.generation < kConfigGenFirst || f.generation > kConfigGenLast) return;
  if (records_end(f.data, kConfigImageSize) == 0) {  // records run past the image
    TracePrintf("file %d fail!\n\r", n);
    return;
  }
  f.valid = true;
}

// Of two valid files the newer wins; 65278 is followed by 4, and a tie goes to file 1.
int newer_file(uint16_t g1, uint16_t g2) {
  uint32_t c1 = g1;
  if (g1 == kConfigGenLast && g2 == kConfigGenFirst) c1 = 0;
  if (g1 == kConfigGenFirst && g2 == kConfigGenLast) c1 = kConfigGenLast + 1;
  return g2 > c1 ? 2 : 1;
}

// Copies the valid file `from` over the invalid file `to`.
void recover(int to, int from) {
  bool created;
  int fd = open_for_write(to, &created);
  if (fd < 0) {
    TracePrintf("recovery file open error!\n\r");
    return;
  }
  TracePrintf("recovery config%d(fd=%d) from config%d(fd=%d)\n\r", to, fd, from, g_files[from - 1].fd);
  ssize_t written = write_image(fd, created, g_files[from - 1].data);
  bfs_close(fd);
  TracePrintf("recovery size=%d<-%d\n\r", static_cast<int>(written), static_cast<int>(kConfigImageSize));
}

void clear_all_locked();

// Loads the newer valid image file into RAM and repairs an invalid one from it. When
// neither is valid and `may_clear`, both are recreated empty. True when the image came
// from a file. Under the lock.
bool load_locked(bool may_clear) {
  ImageFile& f1 = g_files[0];
  ImageFile& f2 = g_files[1];
  read_image_file(1, f1);
  read_image_file(2, f2);
  if (!f1.valid && !f2.valid) {
    f1.close_file();
    f2.close_file();
    if (!may_clear) return false;
    TracePrintf("**ConfigClearAll**\n");
    clear_all_locked();
    return g_store.loaded != 0;
  }
  int chosen = f1.valid && f2.valid ? newer_file(f1.generation, f2.generation) : (f1.valid ? 1 : 2);
  const uint8_t* source = g_files[chosen - 1].data;
  size_t end = records_end(source, kConfigImageSize);
  size_t length = (end + kConfigEndTail + kConfigImageStep - 1) / kConfigImageStep * kConfigImageStep;
  std::memset(g_store.image, 0xFF, kConfigImageSize);
  std::memcpy(g_store.image, source, length);
  g_store.length = length;
  g_store.loaded = chosen;
  if (!f1.valid || !f2.valid) recover(chosen == 1 ? 2 : 1, chosen);
  f1.close_file();
  f2.close_file();
  g_store.dirty = false;
  return true;
}

// Both files recreated empty (generation 4), then loaded. The file not loaded last is
// written first, so a clear cut off on the way never leaves an older generation as
// the only valid file. Should neither file take the image, it stays in RAM alone.
void clear_all_locked() {
  std::memset(g_scratch, 0xFF, kConfigImageSize);
  g_scratch[kConfigRecordsOffset] = 0;
  g_scratch[kConfigRecordsOffset + 1] = 0;
  put_generation_and_crc(g_scratch, kConfigGenFirst);
  int first = g_store.loaded == 1 ? 2 : 1;
  write_image_file(first, g_scratch);
  write_image_file(first == 1 ? 2 : 1, g_scratch);
  if (load_locked(false)) return;
  std::memcpy(g_store.image, g_scratch, kConfigImageSize);
  g_store.length = kConfigImageStep;
  g_store.loaded = 0;
  g_store.dirty = false;
}

void ensure_loaded() {
  if (g_store.length == 0) load_locked(true);
}

size_t append_need(size_t end, const char* name, const char* value) {
  return end + std::strlen(name) + std::strlen(value) + 10;
}

void delete_at(size_t p) {
  uint8_t* image = g_store.image;
  size_t size = config_record_size(image + p);
  std::memmove(image + p, image + p + size, g_store.length - p - size);
  std::memset(image + g_store.length - size, 0xFF, size);
  g_store.dirty = true;
}

bool too_long(const char* text) { return text != nullptr && std::strlen(text) > kConfigTextMax; }

}  // namespace

uint16_t ConfigCrc16(uint16_t crc, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF]);
  return crc;
}

int ConfigInit() {
  Guard guard(store_lock());
  if (!load_locked(true)) TracePrintf("!! Init, Unable to open config files");
  return kConfigOk;
}

int ConfigGetParam(const char* name, char* buffer, size_t size) {
  if (name == nullptr) return kConfigNotFound;
  Guard guard(store_lock());
  ensure_loaded();
  size_t p = find_record(name);
  if (p == 0) return kConfigNotFound;
  const uint8_t* record = g_store.image + p;
  size_t n = record[1];  // value length + 1
  if (buffer == nullptr || size <= n) return kConfigTooSmall;
  std::memcpy(buffer, config_record_value(record), n);
  return kConfigOk;
}

int ConfigSetParam(const char* name, const char* value) {
  if (name == nullptr || too_long(name) || too_long(value)) return kConfigTooLong;
  Guard guard(store_lock());
  ensure_loaded();
  size_t p = find_record(name);
  bool append = value != nullptr && *value != '\0';
  if (p != 0 && append && std::strcmp(config_record_value(g_store.image + p), value) == 0) return kConfigOk;
  if (append) {
    // Refused before anything changes, so a value that does not fit keeps the old one.
    size_t end = records_end(g_store.image, g_store.length);
    size_t freed = p != 0 ? config_record_size(g_store.image + p) : 0;
    if (end == 0 || append_need(end, name, value) - freed >= kConfigImageSize) return kConfigNoRoom;
  }
  if (p != 0) delete_at(p);
  return append ? _ConfigAddParam(name, value) : kConfigOk;
}

int ConfigCommit() {
  Guard guard(store_lock());
  if (!g_store.dirty || g_store.length == 0) return kConfigOk;
  int previous = g_store.loaded;
  int target = previous == 1 ? 2 : 1;
  uint16_t old_generation = config_image_generation(g_store.image);
  uint32_t generation = old_generation + 1u;
  if (generation > kConfigGenLast || generation < kConfigGenFirst) generation = kConfigGenFirst;
  std::memcpy(g_scratch, g_store.image, kConfigImageSize);
  put_generation_and_crc(g_scratch, static_cast<uint16_t>(generation));
  ssize_t rc = write_image_file(target, g_scratch);
  if (rc != static_cast<ssize_t>(kConfigImageSize)) {
    if (rc >= 0) rc = -EIO;
    TracePrintf("-ConfigCommit: write error2=%d\n\r", static_cast<int>(rc));
    return static_cast<int>(rc);  // the changes stay in RAM, still to be committed
  }
  // The file just written becomes the loaded one; the older one stays the fallback.
  size_t length = g_store.length;
  if (load_locked(false) && g_store.loaded == target) return kConfigOk;
  std::memcpy(g_store.image, g_scratch, kConfigImageSize);
  put_le16(g_store.image + 2, old_generation);
  g_store.length = length;
  g_store.loaded = previous;
  g_store.dirty = true;
  TracePrintf("-ConfigCommit: write error2=%d\n\r", -EIO);
  return -EIO;
}

int ConfigGetParamName(int index, char* buffer, size_t size) {
  Guard guard(store_lock());
  ensure_loaded();
  size_t p = record_at(index);
  if (p == 0) return kConfigNotFound;
  const uint8_t* record = g_store.image + p;
  if (buffer == nullptr || size <= record[0]) return kConfigTooSmall;
  std::memcpy(buffer, config_record_name(record), record[0]);
  return kConfigOk;
}

int ConfigClearAll() {
  TracePrintf("**ConfigClearAll**\n");
  Guard guard(store_lock());
  clear_all_locked();
  return kConfigOk;
}

int ConfigGetUsage(uint32_t* capacity, uint32_t* used) {
  Guard guard(store_lock());
  ensure_loaded();
  if (capacity != nullptr) *capacity = kConfigImageSize;
  size_t end = records_end(g_store.image, g_store.length);
  if (end == 0) return kConfigNotFound;
  if (used != nullptr) *used = static_cast<uint32_t>(end - kConfigRecordsOffset);
  return kConfigOk;
}

int _ConfigDeleteParam(const char* name) {
  if (name == nullptr) return kConfigNotFound;
  Guard guard(store_lock());
  ensure_loaded();
  size_t p = find_record(name);
  if (p == 0) return kConfigNotFound;
  delete_at(p);
  return kConfigOk;
}

int _ConfigAddParam(const char* name, const char* value) {
  if (name == nullptr || value == nullptr || too_long(name) || too_long(value)) return kConfigTooLong;
  Guard guard(store_lock());
  ensure_loaded();
  size_t end = records_end(g_store.image, g_store.length);
  size_t need = append_need(end, name, value);
  if (end == 0 || need >= kConfigImageSize) return kConfigNoRoom;
  if (need >= g_store.length) g_store.length = (need / kConfigImageStep + 1) * kConfigImageStep;
  size_t name_size = std::strlen(name) + 1;
  size_t value_size = std::strlen(value) + 1;
  uint8_t* record = g_store.image + end;
  std::memset(record, 0, kConfigRecordHead + name_size + value_size + kConfigEndTail);
  record[0] = static_cast<uint8_t>(name_size);
  record[1] = static_cast<uint8_t>(value_size);
  std::memcpy(record + kConfigRecordHead, name, name_size);
  std::memcpy(record + kConfigRecordHead + name_size, value, value_size);
  g_store.dirty = true;
  return kConfigOk;
}

int configTestFuncWrite(int file, int offset, const uint8_t* buffer, int length) {
  Guard guard(store_lock());
  int rc = -ENETDOWN;
  int fd = -1;
  if (file == 0 || file == 1) {
    fd = bfs_open(kImagePath[file + 1], O_WRONLY);
    if (fd < 0) rc = -1;
  }
  if (fd >= 0 && offset == -1) {
    std::memset(g_scratch, 0xFF, kConfigImageSize);
    rc = write_all(fd, g_scratch, kConfigImageSize) == static_cast<ssize_t>(kConfigImageSize) ? static_cast<int>(kConfigImageSize) : -ESRCH;
  } else if (fd >= 0 && offset >= 0 && offset < static_cast<int>(kConfigImageSize) && buffer != nullptr && length > 0) {
    struct stat st {};
    if (bfs_fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(kConfigImageSize)) {
      rc = -EINTR;
    } else {
      size_t n = std::min(kConfigImageSize - static_cast<size_t>(offset), static_cast<size_t>(length));
      ssize_t w = bfs_pwrite(fd, buffer, n, offset);
      rc = w == static_cast<ssize_t>(n) ? static_cast<int>(n) : -EIO;
    }
  }
  if (fd >= 0) bfs_close(fd);
  TracePrintf("configTestFuncWrite, return=%d\n", rc);
  return rc;
}

int config_store_test() {
  char name[16];
  char value[16];
  for (int i = 1; i <= 10; ++i) {
    std::snprintf(name, sizeof name, "CCTEST%d", i);
    std::snprintf(value, sizeof value, "YES%d", i);
    ConfigSetParam(name, value);
    ConfigCommit();
  }
  for (int i = 1; i <= 10; ++i) {
    std::snprintf(name, sizeof name, "CCTEST%d", i);
    ConfigSetParam(name, "");
    ConfigCommit();
  }
  ConfigSetParam("CCTEST1", "TEST");
  return ConfigCommit();
}
