// The message store: paths, free space and the full rules, the lamp, deletions, the
// user-message header and the message information of the call server's orders.
#include "voicemail/vm_store.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/statfs.h>
#include <unistd.h>

#include "link/control/link_msg.h"
#include "platform/boardfs.h"
#include "platform/byteorder.h"
#include "platform/gpio.h"
#include "platform/trace.h"
#include "platform/vmfile.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_store_layout.h"

// Builds file names on the two flash stores, measures their room, and writes, changes and removes
// message files. A new message starts in vm_create_user_message, which picks a store, writes the
// header from the voice channel under a temporary name and lets vm_take_name rename it. Later
// changes find the file by its number and rewrite parts of that header. Each space decision
// measures both stores afresh and passes the pair to vm_store_full or compares it with a limit.
// The channel table and the lamp flag are the shared state.
std::atomic<uint8_t> g_oFullLedOn{0};

namespace {

// These end in a slash because file names are appended directly; the second table holds the same
// directories without it, for opening, measuring and syncing. Both must keep the same store order.
const char* const kStoreDir[2] = {"/mnt/nand1/msg/", "/mnt/nand2/"};
const char* const kStoreMeasured[2] = {"/mnt/nand1/msg", "/mnt/nand2"};

// snprintf returns the length the text needs, without the NUL, so 39 is the longest that fits in
// 40 bytes. "/mnt/nand1/msg/2000.usr" needs 23. A negative result is a formatting error.
bool fits(int n) { return n > 0 && static_cast<size_t>(n) < kStorePath; }
// Any value but 0 selects store 1, so the directory tables are not indexed out of range.
int store_index(int store) { return store == 0 ? 0 : 1; }

struct FreeSpace {
  uint32_t f0, f1;
};
// A store that cannot be opened or measured counts as 0 KB here, hence as full, and the other
// store decides.
FreeSpace measure() { return {vm_drive_free_kbytes(0), vm_drive_free_kbytes(1)}; }

// A short write counts as a failure, just like an error.
bool write_all(int fd, const void* data, size_t len) {
  return VmFileWrite(fd, len, data) == static_cast<int>(len);
}

// Lays the channel's fields out at fixed offsets that fill the header exactly: 6 + 4 + 6 + 4 + 24
// + 40 + 40 + 8 = 132. The dial numbers are stored little-endian although the orders carry them
// big-endian.
void header_bytes(const VoiceChannel& c, uint8_t h[kUserMessageHeader]) {
  std::memset(h, 0, kUserMessageHeader);
  std::memcpy(h + kUmhCalleeNumber, c.callee_number, kUmhNumberSize);
  put_le32(h + kUmhCalleeDial, c.callee_dial);
  std::memcpy(h + kUmhCallerNumber, c.caller_number, kUmhNumberSize);
  put_le32(h + kUmhCallerDial, c.caller_dial);
  std::memcpy(h + kUmhCli, c.cli, kUmhCliSize);
  std::memcpy(h + kUmhPreamble, c.preamble_path, kUmhPreambleSize);
  std::memcpy(h + kUmhFiller, c.header_filler, kUmhFillerSize);
  // Eight bytes from offset 124, so the flag lands at 131. kUmhDateSize is 7 and leaves it out,
  // which vm_update_message_header depends on.
  const uint8_t date[8] = {c.day, c.month, c.year, c.weekday, c.hour, c.minute, c.second, c.flag};
  std::memcpy(h + kUmhDate, date, 8);
}

// Opens the user message `number` read-write on store 0, else store 1; its path into `path`.
int open_usr(unsigned number, char* path) {
  for (int store = 0; store < 2; ++store) {
    // `path` is overwritten on each try, so it names the opened file only when the result is not
    // -1. The caller closes the descriptor.
    if (!vm_usr_path(store, number, path)) return -1;
    int fd = VmFileOpen(path, O_RDWR);
    if (fd >= 0) return fd;
  }
  return -1;
}

// The element's value when it holds at least `width` bytes.
const uint8_t* element(const uint8_t* ies, uint16_t len, uint8_t id, uint8_t width, uint8_t* vlen = nullptr) {
  return ie_value(ies, len, id, width, vlen);
}

// The value must hold six bytes: two for the station number, four for the dial number. For station
// 0, 65534 or 65535 the text in `number` stays as it was, while the dial number is still taken.
void number_and_dial(const uint8_t* v, char* number, uint32_t* dial) {
  u16_to_decimal_string(get_be16(v), number);
  *dial = get_be32(v + 2);
}

}  // namespace

// ---- Paths and lookup ----

bool vm_usr_path(int store, unsigned number, char* out) {
  return fits(std::snprintf(out, kStorePath, "%s%u.usr", kStoreDir[store_index(store)], number));
}

bool vm_pre_path(int store, unsigned number, char* out) {
  return fits(std::snprintf(out, kStorePath, "%s%u.pre", kStoreDir[store_index(store)], number));
}

bool vm_sys_path(int store, unsigned type, unsigned number, char* out) {
  // Type 3, number 21 on store 0 gives "/mnt/nand1/msg/3_21.sys".
  return fits(std::snprintf(out, kStorePath, "%s%u_%u.sys", kStoreDir[store_index(store)], type, number));
}

uint16_t vm_parse_file_ref(const uint8_t* payload, uint16_t length, uint8_t* kind, uint8_t* type) {
  uint8_t k = length >= 1 ? payload[0] : 0;
  // Both number bytes must be present; a length of 2 gives 0, not half a number. The payload {0,
  // 0, 71, 3} reads as kind 0, number 71, type 3. An absent kind also reads 0, which is
  // kKindGreeting, so callers that must tell them apart check the length first.
  uint16_t number = length >= 3 ? get_be16(payload + 1) : 0;
  uint8_t t = length >= 4 ? payload[3] : 0;
  if (kind != nullptr) *kind = k;
  if (type != nullptr) *type = k == kKindUserMessage ? 0 : t;
  return number;
}

// The open tells whether the file is there; an absent file and a failed removal both give 0.
int vm_remove_file(const char* path) {
  int fd = bfs_open(path, O_RDONLY);
  if (fd < 0) return 0;
  bfs_close(fd);
  return VmFileRemove(path) == 0 ? 1 : 0;
}

void vm_delete_message_files(uint8_t kind, uint8_t type, uint16_t number) {
  char path[kStorePath];
  // Both stores are visited without stopping at a hit, so copies on either go. Kinds other than
  // greeting and user message remove nothing, and the directories are not synced here.
  for (int store = 0; store < 2; ++store) {
    if (kind == kKindUserMessage) {
      if (vm_pre_path(store, number, path)) vm_remove_file(path);
      if (vm_usr_path(store, number, path)) vm_remove_file(path);
    } else if (kind == kKindGreeting) {
      if (vm_sys_path(store, type, number, path)) vm_remove_file(path);
    }
  }
}

void vm_delete_preamble(uint16_t number) {
  char path[kStorePath];
  for (int store = 0; store < 2; ++store)
    if (vm_pre_path(store, number, path)) vm_remove_file(path);
}

int vm_delete_greeting_by_name(unsigned type, const char* name) {
  if (name == nullptr) return 0;
  char path[kStorePath];
  for (int store = 0; store < 2; ++store) {
    // A name too long for the path skips that store; a cut path could name a different file.
    if (!fits(std::snprintf(path, sizeof path, "%s%u_%s.sys", kStoreDir[store], type, name))) continue;
    if (vm_remove_file(path)) return 1;
  }
  return 0;
}

int vm_preamble_of_header(const uint8_t field[kUmhPreambleSize], uint16_t number, char* out) {
  // Written first, so that each early return below leaves usable text in `out`.
  std::snprintf(out, kStorePath, "empty");
  // The NUL must be found before strcmp runs, because the field comes from flash and a damaged one
  // would be read past its 40 bytes. Number 0 stands for no valid message and has no preamble.
  if (number == 0 || std::memchr(field, '\0', kUmhPreambleSize) == nullptr) return 0;
  const char* text = reinterpret_cast<const char*>(field);
  char own[kStorePath];
  for (int store = 0; store < 2; ++store) {
    // The text must equal this message's own path: for message 12, "/mnt/nand1/msg/12.pre" counts
    // and "/mnt/nand1/msg/13.pre" does not. A damaged header thus cannot lead a deletion to
    // another message's file.
    if (!vm_pre_path(store, number, own) || std::strcmp(text, own) != 0) continue;
    std::memcpy(out, own, kStorePath);
    return 1;
  }
  return 0;
}

int vm_read_preamble_path(int fd, uint16_t number, char* out) {
  uint8_t field[kUmhPreambleSize];
  if (VmFileSeek(fd, kUmhPreamble, SEEK_SET) != static_cast<off_t>(kUmhPreamble) ||
      VmFileRead(fd, sizeof field, field) != static_cast<int>(sizeof field)) {
    std::snprintf(out, kStorePath, "empty");
    return -1;
  }
  return vm_preamble_of_header(field, number, out);
}

// ---- Free space ----

uint32_t vm_free_kbytes(const char* directory) {
  BoardDir* d = bfs_opendir(directory);
  if (d == nullptr) return 0;
  bfs_closedir(d);
  struct statfs st {};
  if (bfs_statfs(directory, &st) != 0) return 0;
  // Multiplied in 64 bits, since the product can exceed 32. With 2048-byte blocks and 5000 of them
  // free the result is 2 * 5000 = 10000 KB.
  uint64_t kb = static_cast<uint64_t>(st.f_bsize / 1024) * st.f_bfree;
  // Held at the largest 32-bit value; plain truncation could make a very roomy store look full.
  return kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(kb);
}

uint32_t vm_drive_free_kbytes(int store) { return vm_free_kbytes(kStoreMeasured[store_index(store)]); }

// Strictly below the limit: 2048 KB gives 1, 2049 KB gives 0.
int vm_drive_nearly_full(int store) { return vm_drive_free_kbytes(store) < kStoreNearlyFullKb ? 1 : 0; }

bool vm_store_full(uint32_t f0, uint32_t f1) { return f0 <= kStoreFullKb && f1 <= kStoreFullKb; }

uint32_t vm_free_mbytes(uint32_t f0, uint32_t f1) {
  // Signed 64-bit arithmetic keeps the sum from wrapping and lets the difference go below zero.
  // 1000 + 1000 gives -64 and so 0 MB; 500 + 2000 gives 436, reported as 1; 10000 + 5000 gives
  // 12936, cut to 12.
  int64_t k = static_cast<int64_t>(f0) + f1 - kStoreFullKb;
  if (k <= 0) return 0;
  return k < 1024 ? 1 : static_cast<uint32_t>(k / 1024);
}

int vm_check_space_for_record(uint8_t channel, uint8_t* code) {
  (void)channel;
  // Measured once, so the refusal and the code rest on the same figures. When both stores have
  // room `code` is not written, so the caller has to set it beforehand.
  FreeSpace f = measure();
  if (vm_store_full(f.f0, f.f1)) {
    *code = 3;
    return 1;
  }
  if (f.f0 <= kStoreFullKb)
    *code = 1;
  else if (f.f1 <= kStoreFullKb)
    *code = 2;
  // One store with room is enough to put the lamp out, even if the other is full.
  vm_clear_full_indicator();
  return 0;
}

int vm_check_full_notify(uint8_t channel) {
  FreeSpace f = measure();
  // The lamp is not cleared here when there is room; a caller that wants that does it on a 0, as
  // after_deletion does.
  if (!vm_store_full(f.f0, f.f1)) return 0;
  gpio_full_led(1);
  const uint8_t full = 1;
  link_send_to_slot(channel, kTypeStoreFull, 1, &full);
  return 1;
}

void vm_check_full_led() {
  FreeSpace f = measure();
  if (vm_store_full(f.f0, f.f1)) gpio_full_led(1);
}

void vm_print_free_memory() {
  FreeSpace f = measure();
  TracePrintf("[Memory]\r\n");
  TracePrintf("%d MB free\r\n\r\n", static_cast<int>(vm_free_mbytes(f.f0, f.f1)));
}

// ---- Lamp ----

void gpio_full_led(int on) {
  if (on) {
    gpio_lamp(kGpioLampFullOn);
    g_oFullLedOn = 1;
  } else {
    // The flag is left alone in this branch; vm_clear_full_indicator resets it after the lamp is
    // off.
    gpio_lamp(kGpioLampFullOff);
  }
}

void vm_clear_full_indicator() {
  // Without this test a lamp lit by something other than the store would be switched off too.
  if (g_oFullLedOn != 1) return;
  gpio_full_led(0);
  g_oFullLedOn = 0;
}

// ---- Headers ----

int vm_write_message_header(int fd, uint8_t channel) {
  if (channel >= kVoiceChannels) {
    // The descriptor belongs to this function from the call on and is closed on this path as well,
    // so the caller must not use or close it again.
    VmFileClose(fd);
    return 0;
  }
  uint8_t h[kUserMessageHeader];
  header_bytes(g_voice_channels[channel], h);
  // One write and a sync: the header reaches the flash whole or not at all.
  bool ok = write_all(fd, h, sizeof h);
  // The sync stands before `&& ok` so that it runs even after a failed write, while that failure
  // still decides the result.
  ok = bfs_fsync(fd) == 0 && ok;
  VmFileClose(fd);
  return ok ? 1 : 0;
}

int vm_create_user_message(uint8_t channel) {
  if (channel >= kVoiceChannels) return 0;
  VoiceChannel& c = g_voice_channels[channel];
  FreeSpace f = measure();
  // One store above the limit is enough. With 200 KB on store 0 and 5000 KB on store 1 the message
  // is admitted and goes to store 1; equal room goes to store 0.
  if (f.f0 <= kStoreNewMessageKb && f.f1 <= kStoreNewMessageKb) return 0;
  int store = f.f0 < f.f1 ? 1 : 0;
  char path[kStorePath], part[kStorePath];
  if (!vm_usr_path(store, c.number, path) || !fits(std::snprintf(part, sizeof part, "%s%s", path, kPartSuffix)))
    return 0;
  std::memcpy(c.path, path, sizeof path);
  // The header goes to a file of its own name first and takes the message's name only
  // once it is on the flash: a power cut never leaves a message with half a header.
  int fd = VmFileOpen(part, O_RDWR | O_CREAT);
  if (fd < 0) return 0;
  c.store = static_cast<uint8_t>(store);
  // The header writer has closed the descriptor by the time the rename runs. If the rename fails,
  // vm_take_name removes the temporary file itself.
  if (vm_write_message_header(fd, channel)) return vm_take_name(part, c.path);
  VmFileRemove(part);  // no partial message is left behind
  return 0;
}

int vm_take_name(const char* part, const char* target) {
  if (part == nullptr || target == nullptr) return 0;
  // Both names must lie on the same file system, since a rename does not move data between the two
  // stores.
  if (VmFileRename(part, target) != 0) {
    VmFileRemove(part);
    return 0;
  }
  vm_sync_dir_of(target);
  return 1;
}

int vm_sync_dir(const char* directory) {
  // The directory is opened only to have a descriptor to sync.
  int fd = bfs_open(directory, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int rc = bfs_fsync(fd);
  bfs_close(fd);
  return rc;
}

int vm_sync_dir_of(const char* path) {
  if (path == nullptr) return -1;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return -1;
  char dir[kSyncDirPath];
  size_t n = static_cast<size_t>(slash - path);
  // For "/mnt/nand1/msg/12.usr" the last slash is at 14 and the first 14 characters are the
  // directory. A file directly under the root (n = 0) or a directory of 256 characters or more is
  // refused.
  if (n == 0 || n >= sizeof dir) return -1;
  std::memcpy(dir, path, n);
  dir[n] = '\0';
  return vm_sync_dir(dir);
}

void vm_sync_store_dirs() {
  for (const char* dir : kStoreMeasured) vm_sync_dir(dir);
}

bool vm_ends_with(const char* text, const char* tail) {
  size_t n = std::strlen(text), t = std::strlen(tail);
  // The length test comes first, or a name shorter than the tail would be compared from before its
  // start.
  return n >= t && std::strcmp(text + n - t, tail) == 0;
}

int vm_remove_files_where(const char* directory, bool (*pick)(const char* name)) {
  BoardDir* d = bfs_opendir(directory);
  if (d == nullptr) return 0;
  size_t dir_len = std::strlen(directory);
  const char* sep = dir_len > 0 && directory[dir_len - 1] == '/' ? "" : "/";
  // The names first, so that no removal runs under the listing.
  std::vector<std::string> chosen;
  while (struct dirent* e = bfs_readdir(d))
    if (pick(e->d_name)) chosen.push_back(std::string(directory) + sep + e->d_name);
  bfs_closedir(d);
  int removed = 0;
  for (const std::string& p : chosen) {
    struct stat st {};
    // A `pick` that works by exclusion also chooses "." and ".."; the directory test keeps them
    // out of the removal.
    if (bfs_stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && VmFileRemove(p.c_str()) == 0) ++removed;
  }
  return removed;
}

int vm_remove_leftover_parts() {
  static const char* const kDirs[] = {"/mnt/nand1/msg",   "/mnt/nand2",       "/mnt/nand1/ppt/1",
                                      "/mnt/nand1/ppt/2", "/mnt/nand1/ppt/3", "/home/http"};
  int removed = 0;
  for (const char* dir : kDirs) {
    // Each matching file goes, whoever wrote it, so this must not run while a file is being
    // written under its temporary name.
    int n = vm_remove_files_where(dir, [](const char* name) { return vm_ends_with(name, kPartSuffix); });
    if (n > 0) vm_sync_dir(dir);
    removed += n;
  }
  if (removed > 0) TracePrintf("%d half-written file(s) left by a power cut removed\r\n", removed);
  return removed;
}

void vm_write_preamble_ref(uint8_t channel) {
  if (channel >= kVoiceChannels) return;
  VoiceChannel& c = g_voice_channels[channel];
  // c.path is replaced by the path where the message was found, so it is right even if the message
  // lies on the other store.
  int fd = open_usr(c.number, c.path);
  if (fd < 0) return;
  if (VmFileSeek(fd, kUmhPreamble, SEEK_SET) == static_cast<off_t>(kUmhPreamble))
    write_all(fd, c.preamble_path, kUmhPreambleSize);
  bfs_fsync(fd);
  VmFileClose(fd);
}

int vm_update_message_header(uint8_t channel) {
  if (channel >= kVoiceChannels) return 0;
  VoiceChannel& c = g_voice_channels[channel];
  char path[kStorePath];
  int fd = open_usr(c.info_number, path);
  if (fd < 0) return 0;
  // The header as it is with the new numbers, dial numbers, CLI, date and time laid
  // over it, written back whole in one write and synced: a power cut leaves the old
  // header or the new one. The preamble path, the filler and the flag stay.
  uint8_t h[kUserMessageHeader] = {};
  // A file shorter than the header fills just the front of `h`; the rest keeps its zeros. A read
  // error skips the write below, yet the result is still 1, because it says that the message was
  // found.
  ssize_t had = bfs_pread(fd, h, sizeof h, 0);
  uint8_t fresh[kUserMessageHeader];
  header_bytes(c, fresh);
  // Copies the first 20 + 24 = 44 bytes and stops where the preamble path begins.
  std::memcpy(h, fresh, kUmhCli + kUmhCliSize);
  std::memcpy(h + kUmhDate, fresh + kUmhDate, kUmhDateSize);
  if (had >= 0 && bfs_pwrite(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h)) bfs_fsync(fd);
  VmFileClose(fd);
  return 1;
}

// ---- Message information ----

void vm_parse_message_info(uint8_t channel, const uint8_t* payload, uint16_t length) {
  // Fewer than three bytes would make the length below wrap to a large number.
  if (channel >= kVoiceChannels || payload == nullptr || length < 3) return;
  VoiceChannel& c = g_voice_channels[channel];
  const uint8_t* ies = payload + 3;
  uint16_t len = static_cast<uint16_t>(length - 3);
  uint8_t vlen = 0;
  if (const uint8_t* v = element(ies, len, 1, 6)) number_and_dial(v, c.callee_number, &c.callee_dial);
  if (const uint8_t* v = element(ies, len, 2, 6)) number_and_dial(v, c.caller_number, &c.caller_dial);
  // Width 0 accepts an empty element, which clears the CLI: no character is copied and the NUL
  // goes to position 0.
  if (const uint8_t* v = element(ies, len, 3, 0, &vlen)) {
    size_t n = 0;
    while (n < vlen && n < sizeof c.cli && v[n] != 0) {
      c.cli[n] = static_cast<char>(v[n]);
      ++n;
    }
    // A text that fills the array gives up its last character to the NUL, leaving 23.
    if (n == sizeof c.cli) n = sizeof c.cli - 1;
    c.cli[n] = '\0';
  }
  if (const uint8_t* v = element(ies, len, 11, 4)) {
    c.day = v[0];
    c.month = v[1];
    c.year = v[2];
    c.weekday = v[3];
  }
  if (const uint8_t* v = element(ies, len, 12, 3)) {
    c.hour = v[0];
    c.minute = v[1];
    c.second = v[2];
  }
  if (const uint8_t* v = element(ies, len, 16, 1)) c.flag = v[0];
}

void u16_to_decimal_string(uint16_t value, char* out) {
  // `out` is untouched here, so callers that need a defined result must empty it beforehand.
  if (value == 0 || value >= 65534) return;
  std::snprintf(out, 6, "%u", value);
}

void dial_digits_to_string(uint32_t value, char* out) {
  static const char kDigit[16] = {0, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '*', '#', 0, 0, 0};
  size_t n = 0;
  // Goes through all eight nibbles and does not stop at an empty one. 0x12A00000 gives '1', '2',
  // then '0' for the nibble 10, hence "120".
  for (int shift = 28; shift >= 0; shift -= 4) {
    char d = kDigit[(value >> shift) & 0xF];
    if (d != 0) out[n++] = d;
  }
  out[n] = '\0';
}
