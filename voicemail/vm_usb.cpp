// The console's backup of every user message to a USB stick: one WAV file per message
// (preamble, then voice, behind the 58-byte header), one folder per callee, named by
// the recording's date and time and the caller. Runs whole on the console thread.
#include "voicemail/vm_usb.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/boardfs.h"
#include "platform/seam.h"
#include "platform/systime.h"
#include "platform/trace.h"
#include "voicemail/vm_console.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_layout.h"
#include "voicemail/vm_wav.h"

namespace {

constexpr const char* kMountTable = "/tmp/mount.tbl";
constexpr int kUserMessages = 2000;
constexpr size_t kCopyBlock = 512;
constexpr size_t kMountLine = 128;

// Sole owner of one descriptor: copying is deleted so that no descriptor is closed twice, and
// close() resets fd to -1, so an early close() followed by the destructor is harmless.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) bfs_close(fd);
    fd = -1;
  }
  bool ok() const { return fd >= 0; }
};

// Tries store0 first, so when both stores hold the number the first one wins. Both patterns must
// contain exactly one %d; the result is negative when neither file opens.
int open_either(const char* store0, const char* store1, int number) {
  char path[64];
  std::snprintf(path, sizeof path, store0, number);
  int fd = bfs_open(path, O_RDONLY);
  if (fd >= 0) return fd;
  std::snprintf(path, sizeof path, store1, number);
  return bfs_open(path, O_RDONLY);
}

// Continues after a partial write from where it stopped. A result of 0 counts as failure, since
// otherwise the loop could spin without progress.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = bfs_write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void usb_safe_name(char* text) {
  for (char* c = text; *c != '\0'; ++c) {
    unsigned char u = static_cast<unsigned char>(*c);
    if (u < 0x20 || u == 0x7F || std::strchr("*/\\:?\"<>|", *c) != nullptr) *c = '-';
  }
}

void usb_wav_name(const uint8_t* header, char* folder, char* out, size_t size) {
  uint32_t callee, caller;
  std::memcpy(&callee, header + kUmhCalleeDial, 4);
  std::memcpy(&caller, header + kUmhCallerDial, 4);
  char callee_digits[16] = {}, caller_digits[16] = {};
  dial_digits_to_string(callee, callee_digits);
  dial_digits_to_string(caller, caller_digits);
  usb_safe_name(callee_digits);
  // One byte longer than the field and zeroed, so the text ends even when the caller field fills
  // all its bytes without a terminator.
  char part[kUmhCliSize + 1] = {};
  std::memcpy(part, header + kUmhCli, kUmhCliSize);
  // Without caller text the name falls back to the caller's dialled digits.
  if (part[0] == '\0') std::snprintf(part, sizeof part, "%s", caller_digits);
  usb_safe_name(part);
  const uint8_t* d = header + kUmhDate;  // day, month, year, weekday, hour, minute, second
  // Two-digit years pivot at 90: 24 becomes 2024, 95 becomes 1995.
  int year = d[2] + (d[2] < 90 ? 2000 : 1900);
  // `folder` must hold kUsbFolderPath bytes; `size` describes `out` alone.
  std::snprintf(folder, kUsbFolderPath, "%s/%s", kUsbMount, callee_digits);
  // Stored day 5, month 3, year 24, 14:07:09 gives "20240305_140709_" and the caller, so names
  // sort by time within a folder.
  std::snprintf(out, size, "%s/%s/%4d%02d%02d_%02d%02d%02d_%s.wav", kUsbMount, callee_digits, year, d[1], d[0], d[4],
                d[5], d[6], part);
}

// Only a negative read result fails; a header cut short passes with its missing bytes zero. The
// result of making the folder is not checked here, as a missing folder shows up when the target
// file is created.
int usb_make_wav_path(int fd, char* out) {
  uint8_t h[kUserMessageHeader] = {};
  if (bfs_pread(fd, h, sizeof h, 0) < 0) return -1;
  char folder[kUsbFolderPath];
  usb_wav_name(h, folder, out, kUsbTargetPath);
  struct stat st {};
  if (bfs_stat(folder, &st) != 0) bfs_mkdir(folder, 0777);
  return 0;
}

int usb_mount_check() {
  board().shell("mount > /tmp/mount.tbl");
  FILE* f = bfs_fopen(kMountTable, "r");
  if (f == nullptr) return 0;
  int found = 0;
  char line[kMountLine];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    TracePrintf("mount :: %s\r\n", line);
    // The substring also matches /dev/sda1, so one test covers both mounts that
    // usb_backup_messages tries.
    if (std::strstr(line, "/dev/sda") != nullptr) {
      TracePrintf("found mount table for /dev/sda\r\n");
      found = 1;
      break;
    }
  }
  std::fclose(f);
  bfs_remove(kMountTable);
  return found;
}

// The header goes out before any audio, so the caller must already know the full length. The
// descriptor closes on return, and backup_one reopens the file to add the audio.
int qorb_make_usbwav_header(const char* path, uint32_t data_length) {
  bfs_remove(path);
  Fd fd(bfs_open(path, O_RDWR | O_CREAT | O_TRUNC, 0666));
  if (!fd.ok()) {
    TracePrintf("qorb_make_usbwav_header :: file creation error(%d) on %s\r\n", fd.fd, path);
    return -1;
  }
  TracePrintf("File backup to USB :: %s\r\n", path);
  uint8_t h[kWavHeaderSize];
  make_wav_header(h, data_length);
  if (!write_all(fd.fd, h, sizeof h) || bfs_fsync(fd.fd) != 0) {
    TracePrintf("qorb_make_usbwav_header :: write error on %s\r\n", path);
    return -1;
  }
  return 0;
}

int usb_copy_file_data(int source, int target, off_t target_offset, bool preamble) {
  if (bfs_lseek(source, preamble ? 0 : static_cast<off_t>(kUserMessageHeader), SEEK_SET) < 0) return -1;
  if (bfs_lseek(target, target_offset, SEEK_SET) < 0) return -1;
  uint8_t buf[kCopyBlock];
  for (;;) {
    ssize_t n = bfs_read(source, buf, sizeof buf);
    if (n < 0) return -1;
    if (n < 1) return 0;
    if (!write_all(target, buf, static_cast<size_t>(n))) return -1;
    // A block shorter than the buffer is taken as the end of the file, which saves a further read.
    if (static_cast<size_t>(n) < sizeof buf) return 0;
  }
}

namespace {

// One message to the stick: 1 written, 0 skipped or failed (its partial file removed).
int backup_one(int number) {
  Fd msg(open_either("/mnt/nand1/msg/%d.usr", "/mnt/nand2/%d.usr", number));
  if (!msg.ok()) return 0;
  char target[kUsbTargetPath];
  if (usb_make_wav_path(msg.fd, target) != 0) return 0;
  off_t msg_size = bfs_lseek(msg.fd, 0, SEEK_END);
  // Only the bytes behind the message header are audio; a file no longer than the header counts as
  // 0.
  off_t voice = msg_size > static_cast<off_t>(kUserMessageHeader) ? msg_size - static_cast<off_t>(kUserMessageHeader) : 0;
  Fd pre(open_either("/mnt/nand1/msg/%d.pre", "/mnt/nand2/%d.pre", number));
  off_t pre_size = 0;
  if (pre.ok()) {
    pre_size = bfs_lseek(pre.fd, 0, SEEK_END);
    if (pre_size < 0) pre_size = 0;
  }
  // With a 132-byte header, a message of 8132 bytes and a preamble of 1600 give 8000 + 1600 =
  // 9600; the preamble then starts at 58 and the voice at 1658.
  uint32_t data_length = static_cast<uint32_t>(voice + pre_size);
  if (pre.ok()) TracePrintf("%d.usr message has %d.pre wave size(%x).... !!\r\n", number, number, data_length);
  if (qorb_make_usbwav_header(target, data_length) != 0) {
    bfs_remove(target);
    return 0;
  }
  Fd out(bfs_open(target, O_RDWR));
  if (!out.ok()) {
    TracePrintf("file open error on %s  %d!!!\r\n", target, out.fd);
    return 0;
  }
  bool ok = true;
  if (pre.ok()) ok = usb_copy_file_data(pre.fd, out.fd, static_cast<off_t>(kWavHeaderSize), true) == 0;
  if (ok) ok = usb_copy_file_data(msg.fd, out.fd, static_cast<off_t>(kWavHeaderSize) + pre_size, false) == 0;
  if (ok) ok = bfs_fsync(out.fd) == 0;
  // Closed before a failed copy is removed; the destructor then finds -1 and does nothing.
  out.close();
  if (!ok) {
    TracePrintf("USB backup :: copy error on %s, removed\r\n", target);
    bfs_remove(target);
    return 0;
  }
  return 1;
}

}  // namespace

int usb_backup_messages() {
  TracePrintf("\r\n\r\nStart voice message backup to USB memory\r\n");
  // A stick may carry its file system on the whole device or on its first partition, so both are
  // tried; the mount table, not the commands' results, decides whether one worked.
  board().shell("mount -t vfat /dev/sda /mnt/usb");
  board().shell("mount -t vfat /dev/sda1 /mnt/usb");
  if (!usb_mount_check()) {
    TracePrintf("\n\nUSB mount fail :: insert USB memory to the USB port or check USB memory with FAT filesystem\r\n");
    return -1;
  }
  char cwd[129] = {};
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  TracePrintf("\n\n1. current Directory : %s\r\n", cwd);
  int count = 0;
  // A message that is missing or fails adds 0 and the loop goes on, so one bad file does not end
  // the backup.
  for (int n = 1; n <= kUserMessages; ++n) count += backup_one(n);
  board().shell("sync");
  board().shell("sync");
  TracePrintf("%d files were copyed to USB memory\r\n\r\n", count);
  TracePrintf("umount start !!!\r\n");
  board().shell("umount /mnt/usb");
  msleep(1000);
  // Called for its trace of the mount table after the unmount; the result is ignored.
  usb_mount_check();
  TracePrintf("\n\nFinished voice message backup to USB memory\r\n\r\n\r\n");
  return count;
}
