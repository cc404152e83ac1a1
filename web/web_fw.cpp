// Server and image choice of the firmware downloads, and the mark that settles their
// installation after a power cut.
#include "web/web_fw.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "platform/boardfs.h"
#include "platform/config.h"
#include "platform/trace.h"
#include "voicemail/vm_store.h"
#include "web/web_opt.h"
#include "web/web_pages.h"
#include "web/web_rom.h"
#include "web/web_rom_opt.h"

namespace {

// The mark is shared by the downloads that run at a time (a TFTP download's attempts
// leave the download flag free between them): the first begin writes it, the last end
// settles it.
std::mutex g_mark_lock;
int g_mark_holders = 0;

// Under the lock with no download holding the mark: the keys reset when `installed` or
// when "/etc/autoload" names another slot than the mark, then the mark removed. A mark
// or an "/etc/autoload" that cannot be read, or a failed commit, keeps the mark and the
// keys for the next start.
void settle_locked(bool installed) {
  bool marked = bfs_access(kFwInstallMark, F_OK) == 0;
  bool reset = installed;
  if (marked && !reset) {
    int before = rom_slot_in(kFwInstallMark), now = rom_slot_in(kRomAutoload);
    if (before == 0 || now == 0) {
      TracePrintf("Upgrade mark kept: the image cannot be told\r\n");
      return;
    }
    reset = before != now;
  }
  if (reset && fw_reset_upgrade_keys() != 0) {
    TracePrintf("Upgrade keys not committed\r\n");
    return;
  }
  if (!marked) return;
  bfs_remove(kFwInstallMark);
  vm_sync_dir_of(kFwInstallMark);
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

bool fw_install_begin() {
  std::lock_guard<std::mutex> lock(g_mark_lock);
  if (g_mark_holders == 0 && !rom_write_whole(kFwInstallMark, rom_running_slot() == 1 ? kRomSlot1 : kRomSlot2)) {
    TracePrintf("Upgrade mark not written: no installation\r\n");
    return false;
  }
  ++g_mark_holders;
  return true;
}

void fw_install_end(bool installed) {
  std::lock_guard<std::mutex> lock(g_mark_lock);
  if (g_mark_holders > 0) --g_mark_holders;
  if (g_mark_holders == 0) {
    settle_locked(installed);
  } else if (installed && fw_reset_upgrade_keys() != 0) {
    TracePrintf("Upgrade keys not committed\r\n");
  }
}

int fw_install_image() {
  if (!fw_install_begin()) {
    DownloadPathText path = g_szDownloadPath.get();
    MergeFileRemove(path.c_str());
    return 0;
  }
  int r = _IsValidAppImage();
  fw_install_end(r == 1);
  return r;
}

void fw_install_settle() {
  std::lock_guard<std::mutex> lock(g_mark_lock);
  char temp[kFwMarkText];
  std::snprintf(temp, sizeof temp, "%s%s", kFwInstallMark, kRomTempSuffix);
  bfs_remove(temp);
  if (bfs_access(kFwInstallMark, F_OK) != 0) return;
  TracePrintf("Upgrade interrupted: the board starts the image of slot %d\r\n", rom_slot_in(kRomAutoload));
  settle_locked(false);
}
