// The board's USB stick on a host: the board root's usb-stick/ folder is the FAT
// partition "/dev/sda1". The shell's mount commands for it are emulated (mount, the
// mount table, umount); while it is mounted, "/mnt/usb" is that folder, and names FAT
// cannot hold are refused there.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "board/host.h"

namespace {

std::atomic<bool> g_mounted{false};
constexpr const char* kMount = "/mnt/usb";
constexpr const char* kStickDir = "/usb-stick";

bool stick_present() {
  struct stat st {};
  return stat((board_host_root() + kStickDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trimmed(const char* command) {
  std::string c(command);
  size_t a = c.find_first_not_of(" \t"), b = c.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : c.substr(a, b - a + 1);
}

bool fat_name_ok(const std::string& part) {
  for (unsigned char ch : part)
    if (ch < 0x20 || ch == 0x7F || std::strchr("\\:*?\"<>|", ch) != nullptr) return false;
  return true;
}

// "mount > FILE": the mount table into the board path FILE.
int write_table(const std::string& file) {
  std::string table = "rootfs / rootfs rw 0 0\n/dev/mtdblock3 on /mnt/nand1 type yaffs2 (rw)\n";
  if (g_mounted) table += "/dev/sda1 on /mnt/usb type vfat (rw,fmask=0022,dmask=0022)\n";
  char host[4096];
  if (board_host_map_path(file.c_str(), host, sizeof host) != 0) return -1;
  std::string dir(host);
  dir = dir.substr(0, dir.find_last_of('/'));
  mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen(host, "w");
  if (f == nullptr) return -1;
  bool ok = std::fwrite(table.data(), 1, table.size(), f) == table.size();
  ok = std::fclose(f) == 0 && ok;
  return ok ? 0 : -1;
}

}  // namespace

bool board_usb_shell(const char* command, int* result) {
  std::string c = trimmed(command);
  if (c == "mount -t vfat /dev/sda1 /mnt/usb") {
    bool ok = stick_present();
    if (ok) g_mounted = true;
    *result = ok ? 0 : 255;
  } else if (c == "mount -t vfat /dev/sda /mnt/usb") {
    *result = 255;  // the stick is partitioned: only its first partition mounts
  } else if (c.rfind("mount >", 0) == 0) {
    *result = write_table(trimmed(c.c_str() + 7));
  } else if (c == "umount /mnt/usb") {
    *result = g_mounted.exchange(false) ? 0 : 255;
  } else {
    return false;
  }
  return true;
}

int board_usb_map(const std::string& norm, std::string* full) {
  size_t n = std::strlen(kMount);
  if (!g_mounted || norm.compare(0, n, kMount) != 0 || (norm.size() > n && norm[n] != '/')) return 0;
  std::string rest = norm.substr(n);
  for (size_t at = 1; at < rest.size();) {
    size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    if (!fat_name_ok(rest.substr(at, end - at))) return -1;
    at = end + 1;
  }
  *full = board_host_root() + kStickDir + rest;
  return 1;
}

void board_usb_reset() { g_mounted = false; }
