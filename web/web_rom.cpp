// The merged ROM installer: checks a merged file's revision, CRC and length, walks its
// entry table once, then installs the entries in file order.
#include "web/web_rom.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include "platform/bootenv.h"
#include "platform/boardfs.h"
#include "platform/globals.h"
#include "platform/seam.h"
#include "voicemail/vm_store.h"
#include "web/web_pack.h"
#include "web/web_pages.h"
#include "web/web_rom_layout.h"
#include "web/web_rom_opt.h"

std::atomic<uint8_t> g_bRevisionMismatch{0};

namespace {

void pause_us(uint64_t us) { board().sleep_ns(us * 1000); }

// The running slot, 1 or 2, read from "/etc/autoload" when first needed; 0 not yet.
std::atomic<int> g_running_slot{0};

bool is_zept(const MergedRomEntry& e) { return std::memcmp(e.tag, kRomEntryTag, sizeof e.tag) == 0; }

// The entry's name within its field (never past it); false when it does not end in
// time: by byte 27 where bytes 28-31 carry numbers, else by byte 31.
bool entry_name(const MergedRomEntry& e, char* out, size_t* length) {
  bool numbers = e.compression == kRomGzip || e.type == kRomHomeFile;
  size_t max = numbers ? kRomNameMaxWithNumbers : kRomNameMax;
  const void* end = std::memchr(e.name, 0, max + 1);
  if (end == nullptr) return false;
  *length = static_cast<size_t>(static_cast<const uint8_t*>(end) - e.name);
  std::memcpy(out, e.name, *length + 1);
  return true;
}

// Names that choose paths: type-6 and type-7 names, type-4 version characters.
bool entry_names_ok(const MergedRomEntry& e) {
  if (e.type == kRomEtcFile || e.type == kRomHomeFile) {
    char name[kRomNameField];
    size_t length = 0;
    return entry_name(e, name, &length) && web_pack_name_ok(name, length, kRomNameMax);
  }
  if (e.type == kRomHtmlPack) {
    for (char c : e.version)
      if (c < 0x20 || c > 0x7E || c == '/') return false;
  }
  return true;
}

// The one walk of the entry table before anything is installed: every header is whole,
// every entry's data ends within the file, every name that chooses a path passes.
bool entry_table_ok(int fd, uint16_t count, long file_size) {
  off_t at = kRomHeaderSize;
  for (unsigned i = 0; i < count; ++i) {
    uint8_t raw[kRomEntrySize];
    if (at + static_cast<off_t>(kRomEntrySize) > file_size || bfs_pread(fd, raw, sizeof raw, at) != sizeof raw) {
      MergeTrace("DeMerge:: Merged File entry [%u] header past the end \r\n", i);
      return false;
    }
    MergedRomEntry e = rom_entry_decode(raw);
    at += static_cast<off_t>(kRomEntrySize);
    if (static_cast<long>(e.size) > file_size - at) {
      MergeTrace("DeMerge:: Merged File entry [%u] data past the end \r\n", i);
      return false;
    }
    if (is_zept(e) && e.type <= kRomLastType && !entry_names_ok(e)) {
      MergeTrace("DeMerge:: Merged File entry [%u] name refused \r\n", i);
      return false;
    }
    at += static_cast<off_t>(e.size);
  }
  return true;
}

// A path into the 128-byte path buffer; false when it does not fit.
bool make_path(char* out, const char* format, const char* a, const char* b = "") {
  int n = std::snprintf(out, kMergePath, format, a, b);
  return n > 0 && static_cast<size_t>(n) < kMergePath;
}

// Extracts the entry under a temporary name beside `target` and renames it over the
// target only when whole, so a failed extraction leaves the old file.
int extract_replacing(int* fd, const char* target, const MergedRomEntry& e, const char* merged_path) {
  char temp[kMergePath];
  if (!make_path(temp, "%s%s", target, kRomTempSuffix)) return 0;
  if (!ExtractFromMergedFile(fd, temp, e.size, e.compression, merged_path, e.name)) return 0;
  bfs_chmod(temp, 0777);
  if (bfs_rename(temp, target) != 0) {
    MergeFileRemove(temp);
    return 0;
  }
  vm_sync_dir_of(target);  // the new file keeps its name through a power cut
  return 1;
}

// "/etc/autoload" naming `target` (20 or 25 bytes, no terminator), whole or not at all;
// 1 written.
int put_autoload(const char* target) {
  bfs_chmod(target, 0777);
  if (!rom_write_whole(kRomAutoload, target)) return 0;
  bfs_chmod(kRomAutoload, 0777);
  return 1;  // the board starts that image from now on
}

int write_autoload(const char* target) {
  if (!put_autoload(target)) return 0;
  MergeTrace("DeMerge:: new executable rom is the %s \r\n", target);
  return 1;
}


// Type 5: the slot that is not running, then "/etc/autoload" names it.
int install_app_image(int* fd, const MergedRomEntry& e, const char* merged_path) {
  bool to_slot2 = rom_running_slot() == 1;
  const char* target = to_slot2 ? kRomSlot2 : kRomSlot1;
  const char* dir = to_slot2 ? kRomSlot2Dir : kRomSlot1Dir;
  if (bfs_access(target, F_OK) != 0) {
    uint64_t free_bytes = MergeFreeSpace(dir);
    if (free_bytes <= e.size) {
      MergeTrace("DeMerge:: [APPROM] Not enought free size [%ld <==> %ld] \r\n", static_cast<long>(e.size),
                 static_cast<long>(free_bytes));
      return 0;
    }
  }
  pause_us(kMergePiecePauseUs);
  // An earlier installation of this run may have named the slot about to be rewritten:
  // the running image is named again first, so that the board never starts a part.
  if (rom_slot_in(kRomAutoload) != rom_running_slot() && !put_autoload(to_slot2 ? kRomSlot1 : kRomSlot2)) {
    MergeTrace("DeMerge:: Autoload Config file open error! \r\n");
    return 0;
  }
  bfs_chmod(target, 0777);
  bfs_remove(target);
  if (!ExtractFromMergedFile(fd, target, e.size, e.compression, merged_path, e.name)) {
    MergeTrace("DeMerge:: Merged File [%s] extract error \r\n", target);
    return 0;
  }
  MergeTrace("DeMerge:: Merged File [%s] extract success \r\n", target);
  // The image's name is on the flash before "/etc/autoload" names it.
  vm_sync_dir_of(target);
  if (!write_autoload(target)) {
    MergeTrace("DeMerge:: Autoload Config file open error! \r\n");
    return 0;
  }
  return 1;
}

// Type 7's device node "/dev/<base><suffix>" of `kind` (S_IFBLK or S_IFCHR).
void make_node(const char* base, const char* suffix, mode_t kind, uint8_t major_no, uint8_t minor_no) {
  char path[kMergePath];
  const char* what = kind == S_IFBLK ? "Block" : "Character";
  if (!make_path(path, "/dev/%s%s", base, suffix)) {
    MergeTrace("DeMerge:: Make %s Device [%s] error \r\n", what, base);
    return;
  }
  bfs_chmod(path, 0777);
  bfs_remove(path);
  if (bfs_mknod(path, kind | 0777, makedev(major_no, minor_no)) == 0)
    MergeTrace("DeMerge:: Make %s Device [%s] success\r\n", what, path);
  else
    MergeTrace("DeMerge:: Make %s Device [%s] error \r\n", what, path);
}

void make_nodes(const MergedRomEntry& e) {
  char base[kRomNameField];
  size_t length = 0;
  if (!entry_name(e, base, &length)) return;
  if (char* ko = std::strstr(base, ".ko")) *ko = '\0';
  const uint8_t* n = e.name + kRomNameNumbers;
  if (n[0] != 0) make_node(base, "b", S_IFBLK, n[0], n[1]);
  if (n[2] != 0) make_node(base, "c", S_IFCHR, n[2], n[3]);
}

// Type 11: read through to its end, nothing else.
void read_through(const char* path) {
  int fd = MergeFileOpen(path, O_RDONLY);
  if (fd < 0) return;
  uint8_t piece[kThirdPartyPiece];
  while (MergeFileRead(fd, sizeof piece, piece) > 0) {
  }
  MergeFileClose(fd);
  pause_us(kMergePiecePauseUs);
}

// Writes one flash block of the environment move; false unless all of it landed.
bool move_block(uint32_t to, const uint8_t* data, uint32_t length, const char* what) {
  int written = bootenv_flash_write(to, length, data);
  if (written != static_cast<int>(length)) {
    MergeTrace("DeMerge:: Armboot Update %s Write Fail!! \r\n", what);
    return false;
  }
  MergeTrace("DeMerge:: Armboot Update %s Write success [%d]!! \r\n", what, written);
  return true;
}

bool read_block(uint32_t from, uint32_t length, uint8_t* buffer, const char* what) {
  if (bootenv_flash_read(from, length, buffer) == static_cast<int>(length)) return true;
  MergeTrace("DeMerge:: Armboot Update %s Write Fail!! \r\n", what);
  return false;
}

// The boot environment moved into the new boot loader's layout; every step only after
// the ones before it succeeded, and a failure before any image byte is written.
bool move_environment(uint32_t env) {
  int below = bootenv_flash_sector_size(env - 1);
  int at = bootenv_flash_sector_size(env);
  if (below <= 0 || at <= 0 || static_cast<uint32_t>(below) > env) {
    MergeTrace("DeMerge:: Armboot Update MAC Write Fail!! \r\n");
    return false;
  }
  uint32_t mac = env - static_cast<uint32_t>(below);
  uint32_t backup = env + static_cast<uint32_t>(at);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[2 * kRomEnvBlock]);
  if (!buffer) return false;
  uint8_t* b = buffer.get();
  if (!read_block(mac, kRomEnvBlock, b, "MAC") || !move_block(kRomMacAddress, b, kRomEnvBlock, "MAC")) return false;
  if (!read_block(env, kRomEnvBlock, b, "Config") || !move_block(kRomEnvAddress, b, kRomEnvBlock, "Config"))
    return false;
  if (!read_block(backup, 2 * kRomEnvBlock, b, "Config backup") ||
      !move_block(kRomEnvBackup1, b, kRomEnvBlock, "Config backup") ||
      !move_block(kRomEnvBackup2, b + kRomEnvBlock, kRomEnvBlock, "Config backup"))
    return false;
  bootenv_set("bootcmd", kRomBootCmd);
  uint8_t erased[kRomEraseMark];
  std::memset(erased, 0xFF, sizeof erased);
  int written = bootenv_flash_write(backup, sizeof erased, erased);
  MergeTrace("DeMerge:: Erase old env backup sector [0x%08x:%d]!! \r\n", backup, written);
  return written == static_cast<int>(sizeof erased);
}

struct FlashTexts {
  const char* write;    // with the address and size
  const char* success;
  const char* fail;     // with the bytes written and the size
};
constexpr FlashTexts kBootTexts = {"DeMerge:: ARM Boot write [0x%08x] size %ld \r\n",
                                   "DeMerge:: ARM Boot Update Success!! \r\n",
                                   "DeMerge:: ARM Boot Update Fail!! [%ld <==> %ld] \r\n"};
constexpr FlashTexts kKernelTexts = {"DeMerge:: Kernel Flash write [0x%08x] size %ld \r\n",
                                     "DeMerge:: Kernel Flash Update Success!! \r\n",
                                     "DeMerge::Kernel Flash Update Fail!! [%ld <==> %ld] \r\n"};

// The entry's data written to flash from `address`, sector by sector; a write that
// lands short ends it. 1 when all of it was written.
int flash_entry(int fd, uint32_t address, uint32_t size, const FlashTexts& texts) {
  uint32_t written = 0;
  while (written < size) {
    int sector = bootenv_flash_sector_size(address);
    if (sector <= 0) break;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(sector)]);
    if (!buffer) break;
    uint32_t n = std::min(static_cast<uint32_t>(sector), size - written);
    if (MergeFileReadAll(fd, n, buffer.get()) != n) break;
    int landed = bootenv_flash_write(address, n, buffer.get());
    MergeTrace(texts.write, address, static_cast<long>(n));
    if (landed != static_cast<int>(n)) break;
    pause_us(kMergeSectorPauseUs);
    address += n;
    written += n;
  }
  if (written == size) {
    MergeTrace("%s", texts.success);
    return 1;
  }
  MergeTrace(texts.fail, static_cast<long>(written), static_cast<long>(size));
  return 0;
}

int install_boot_loader(int fd, const MergedRomEntry& e) {
  int env = bootenv_env_address();
  MergeTrace("DeMerge:: Armboot Get Env Addr [0x%08x] \r\n", static_cast<unsigned>(env));
  if (env <= 0) return 0;
  if (static_cast<uint32_t>(env) != kRomEnvAddress && !move_environment(static_cast<uint32_t>(env))) return 0;
  return flash_entry(fd, kRomBootLoaderAt, e.size, kBootTexts);
}

// Extraction of a file entry with the traces of its kind: 1 for the types named in
// `file_kind` ("Merged File"), 9 ("Shell Script") and the archives ("TAR").
void trace_file_result(uint16_t type, const char* path, bool ok) {
  if (type == kRomScript)
    MergeTrace(ok ? "DeMerge:: Shell Script [%s] Write success  \r\n" : "DeMerge:: Shell Script [%s] Write Fail!!!!  \r\n",
               path);
  else if (type == kRomArchive || type == kRomThirdParty || type == kRomArchiveGz)
    MergeTrace(ok ? "DeMerge:: TAR [%s] Write success  \r\n" : "DeMerge:: TAR [%s] Write Fail!!!!  \r\n", path);
  else if (ok)
    MergeTrace("DeMerge:: Merged File [%s] extract success \r\n", path);
}

// One entry whose tag and type were accepted; 1 installed.
int install_entry(int* fd, const char* directory, const MergedRomEntry& e, const char* merged_path) {
  char path[kMergePath];
  char name[kRomNameField] = {};
  size_t name_length = 0;
  switch (e.type) {
    case kRomBootLoader:
      return install_boot_loader(*fd, e);
    case kRomKernel:
      return flash_entry(*fd, kRomKernelAt, e.size, kKernelTexts);
    case kRomMsp:
      MergeTrace("DeMerge:: Currently doesnot support MSP upgrade \r\n");
      return 0;
    case kRomCsp:
      MergeTrace("DeMerge:: Currently doesnot support CSP upgrade \r\n");
      return 0;
    case kRomAppImage:
      return install_app_image(fd, e, merged_path);
    case kRomHtmlPack: {
      char file[16];
      std::snprintf(file, sizeof file, "QX47D%c%c%c%c.rom", e.version[0], e.version[1], e.version[2], e.version[3]);
      if (!make_path(path, "%s/%s", directory, file)) return 0;
      if (!ExtractFromMergedFile(fd, path, e.size, e.compression, merged_path, e.name)) return 0;
      bool unpacked = _ExtractHtmlPack(path) == 1;
      MergeTrace(unpacked ? "DeMerge:: Merged File [%s] extract success \r\n" : "DeMerge:: Merged File [%s] extract fail \r\n",
                 path);
      MergeFileRemove(path);
      return 1;
    }
    case kRomScript:
    case kRomThirdParty: {
      const char* target = e.type == kRomScript ? "/home/http/execute.sh" : "/home/http/thirdparty.rom";
      bool ok = ExtractFromMergedFile(fd, target, e.size, e.compression, merged_path, e.name) == 1;
      trace_file_result(e.type, target, ok);
      if (!ok) return 0;
      if (e.type == kRomScript)
        board().shell(target);
      else
        read_through(target);
      MergeFileRemove(target);
      return 1;
    }
    default:
      break;
  }
  // Files written beside their target and renamed over it.
  bool named = e.type == kRomEtcFile || e.type == kRomHomeFile;
  if (named && !entry_name(e, name, &name_length)) return 0;
  bool fits = e.type == kRomBootApp     ? make_path(path, "%s/%s", directory, "bootapp.rom")
              : e.type == kRomEtcFile   ? make_path(path, "/etc/%s", name)
              : e.type == kRomHomeFile  ? make_path(path, "/home/%s", name)
              : e.type == kRomArchive   ? make_path(path, "%s", "/execute.tar")
                                        : make_path(path, "%s", "/execute.tgz");
  bool ok = fits && extract_replacing(fd, path, e, merged_path) == 1;
  trace_file_result(e.type, path, ok);
  if (!ok) return 0;
  if (e.type == kRomHomeFile) make_nodes(e);
  return 1;
}

// The checks and the installation of an opened merged file; the result of DeMergeFile.
int demerge(const char* directory, const char* path, int* fd) {
  uint8_t raw[kRomHeaderSize];
  if (MergeFileSeek(*fd, 0, SEEK_SET) != 0 || MergeFileReadAll(*fd, sizeof raw, raw) != sizeof raw) {
    MergeTrace("DeMerge:: Merged File read error \r\n");
    return 0;
  }
  MergedRomHeader h = rom_header_decode(raw);
  uint8_t issue = g_oBoardIssue.load();
  if (h.revision == 0 && issue > 2) {
    g_bRevisionMismatch = 1;
    MergeTrace("DeMerge:: mismatch g_oBoardIssue(%d) with Revision(%d)\r\n", issue, h.revision);
    return -2;
  }
  long length = 0;
  uint32_t crc = MergeFileCrc(*fd, kRomHeaderSize, &length);
  if (crc != h.crc || length != static_cast<long>(h.data_length)) {
    MergeTrace("DeMerge:: Merged File CRC error CRC [%08x <> %08x] size [%d <> %d] \r\n", crc, h.crc,
               static_cast<int>(h.data_length), static_cast<int>(length));
    return 0;
  }
  if (!entry_table_ok(*fd, h.count, length + static_cast<long>(kRomHeaderSize))) return 0;
  if (MergeFileSeek(*fd, kRomHeaderSize, SEEK_SET) != static_cast<off_t>(kRomHeaderSize)) return 0;
  for (unsigned i = 0; i < h.count; ++i) {
    uint8_t head[kRomEntrySize];
    if (MergeFileReadAll(*fd, sizeof head, head) != sizeof head) {
      MergeTrace("DeMerge:: Merged File [%s] Header read error \r\n", path);
      return 0;
    }
    MergedRomEntry e = rom_entry_decode(head);
    if (!is_zept(e) || e.type > kRomLastType) {
      if (!is_zept(e)) MergeTrace("DeMerge:: Merged File [%d] MAGIC mismatch error \r\n", e.type);
      if (MergeFileSeek(*fd, static_cast<off_t>(e.size), SEEK_CUR) < 0) return 0;
    } else {
      off_t next = MergeFileSeek(*fd, 0, SEEK_CUR) + static_cast<off_t>(e.size);
      if (!install_entry(fd, directory, e, path)) return 0;
      // Flash entries and failed reads aside, each entry leaves the position after its
      // data; the next header is read from there whatever the entry read.
      if (MergeFileSeek(*fd, next, SEEK_SET) != next) return 0;
    }
    pause_us(kMergePiecePauseUs);
  }
  return 1;
}

}  // namespace

int rom_slot_named(const char* autoload_text) {
  return std::strncmp(autoload_text, kRomSlot1, std::strlen(kRomSlot1)) == 0 ? 1 : 2;
}

int rom_write_whole(const char* path, const char* text) {
  char temp[kMergePath];
  if (!make_path(temp, "%s%s", path, kRomTempSuffix)) return 0;
  int out = MergeFileOpen(temp, O_RDWR | O_CREAT | O_TRUNC);
  if (out < 0) return 0;
  size_t length = std::strlen(text);
  bool ok = MergeFileWrite(out, length, text) == static_cast<int>(length) && bfs_fsync(out) == 0;
  MergeFileClose(out);
  if (ok) ok = bfs_rename(temp, path) == 0;
  if (!ok) {
    MergeFileRemove(temp);
    return 0;
  }
  vm_sync_dir_of(path);
  return 1;
}

int rom_slot_in(const char* path) {
  char text[kMergeAutoloadRead + 1] = {};
  int fd = MergeFileOpen(path, O_RDONLY);
  if (fd < 0) return 0;
  int n = MergeFileRead(fd, kMergeAutoloadRead, text);
  MergeFileClose(fd);
  if (n < 0) return 0;
  text[n] = '\0';
  return rom_slot_named(text);
}

int rom_running_slot() {
  int slot = g_running_slot.load();
  if (slot != 0) return slot;
  slot = rom_slot_in(kRomAutoload);
  if (slot == 0) slot = 2;  // no "/etc/autoload": the board started the second slot
  MergeTrace("Current Working Image is %s\r\n", slot == 1 ? kRomSlot1 : kRomSlot2);
  int none = 0;
  return g_running_slot.compare_exchange_strong(none, slot) ? slot : none;
}

int DeMergeFile(const char* directory, const char* path, int delete_after) {
  if (path == nullptr) {
    MergeTrace("DeMerge:: DeMergeFile() Arg error \r\n");
    return 0;
  }
  int fd = MergeFileOpen(path, O_RDONLY);
  if (fd < 0) {
    MergeTrace("DeMerge:: Merged File open error \r\n");
    return 0;
  }
  int result = demerge(directory != nullptr ? directory : kRomSlot2Dir, path, &fd);
  if (fd >= 0) MergeFileClose(fd);
  if (delete_after) MergeFileRemove(path);
  return result;
}

uint8_t _IsValidAppImage() {
  DownloadPathText path = g_szDownloadPath.get();
  return static_cast<uint8_t>(DeMergeFile(kRomSlot2Dir, path.c_str(), 1));
}
