// Server and image choice of the firmware downloads.
#include "web/web_fw.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "platform/boardfs.h"
#include "platform/config.h"
#include "platform/trace.h"
#include "voicemail/vm_store.h"
#include "web/web.h"
#include "web/web_opt.h"
#include "web/web_rom.h"
#include "web/web_rom_opt.h"

namespace {

// What the file at `path` holds, at most `size` - 1 bytes, NUL-terminated; empty when
// there is no such file.
void read_text(const char* path, char* out, size_t size) {
  out[0] = '\0';
  int fd = bfs_open(path, O_RDONLY);
  if (fd < 0) return;
  size_t n = 0;
  ssize_t r = 0;
  while (n + 1 < size && (r = bfs_read(fd, out + n, size - 1 - n)) > 0) n += static_cast<size_t>(r);
  bfs_close(fd);
  out[n] = '\0';
}

// True when "/etc/autoload" no longer names what the mark recorded.
bool image_changed() {
  char before[kFwMarkText], now[kFwMarkText];
  read_text(kFwInstallMark, before, sizeof before);
  read_text(kRomAutoload, now, sizeof now);
  return std::strcmp(before, now) != 0;
}

// The key's value in `out` when set and not empty.
bool key_text(const char* key, char* out, size_t size) {
  return ConfigGetParam(key, out, size) == kConfigOk && out[0] != '\0';
}

}  // namespace

bool fw_choose_server(const char* mode, char* server, char* name) {
  char m[16] = {};
  bool given = key_text("UPGR_MODE", m, sizeof m) && std::strcmp(m, mode) == 0;
  std::snprintf(name, kFwNameText, "%s", kFtpImageDefault);
  if (given && key_text("UPGR_SERV", server, kFwServerText)) {
    char file[kFwNameText];
    if (key_text("UPGR_FILENAME", file, sizeof file)) std::snprintf(name, kFwNameText, "%s", file);
    return true;
  }
  if (!key_text("DURPIPADDRESS", server, kFwServerText)) std::snprintf(server, kFwServerText, "%s", kFtpFallbackServer);
  return given;
}

bool fw_image_name_ok(const char* name) {
  size_t n = name != nullptr ? std::strlen(name) : 0;
  if (n == 0 || n > kTftpNameMax || std::strstr(name, "..") != nullptr) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/') return false;
  }
  return true;
}

int fw_reset_upgrade_keys() {
  ConfigSetParam("UPGRADE", "NO");
  ConfigSetParam("UPGR_METHOD", "");
  ConfigSetParam("UPGR_MODE", "");
  ConfigSetParam("UPGR_SERV", "");
  ConfigSetParam("UPGR_FILENAME", "");
  return ConfigCommit();
}

void fw_install_begin() {
  char before[kFwMarkText];
  read_text(kRomAutoload, before, sizeof before);
  char part[kFwMarkText];
  std::snprintf(part, sizeof part, "%s%s", kFwInstallMark, kPartSuffix);
  int fd = bfs_open(part, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  size_t n = std::strlen(before);
  bool ok = fd >= 0 && bfs_write(fd, before, n) == static_cast<ssize_t>(n) && bfs_fsync(fd) == 0;
  if (fd >= 0) bfs_close(fd);
  if (ok) ok = vm_take_name(part, kFwInstallMark) == 1;
  else bfs_remove(part);
  if (!ok) TracePrintf("Upgrade mark not written: a power cut during the installation may leave UPGRADE set\r\n");
}

void fw_install_end(bool installed) {
  bool marked = bfs_access(kFwInstallMark, F_OK) == 0;
  // A failed commit keeps the mark, so that the next start tries again.
  if ((installed || (marked && image_changed())) && fw_reset_upgrade_keys() != 0) {
    TracePrintf("Upgrade keys not committed\r\n");
    return;
  }
  if (!marked) return;
  bfs_remove(kFwInstallMark);
  vm_sync_dir_of(kFwInstallMark);
}

int fw_install_image() {
  fw_install_begin();
  int r = _IsValidAppImage();
  fw_install_end(r == 1);
  return r;
}

void fw_install_settle() {
  char part[kFwMarkText];
  std::snprintf(part, sizeof part, "%s%s", kFwInstallMark, kPartSuffix);
  bfs_remove(part);
  if (bfs_access(kFwInstallMark, F_OK) != 0) return;
  bool changed = image_changed();
  TracePrintf("Upgrade interrupted: the board starts the %s image\r\n", changed ? "new" : "old");
  fw_install_end(false);
}
