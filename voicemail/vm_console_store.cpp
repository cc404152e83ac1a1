// The console's listings, dumps and deletions on the message store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <algorithm>

#include "platform/boardfs.h"
#include "platform/config.h"
#include "platform/tcpline.h"
#include "platform/trace.h"
#include "voicemail/vm_backup.h"
#include "voicemail/vm_console.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_layout.h"
#include "voicemail/vm_store_orders.h"

namespace {

// Size of the path buffers the fixed store names are formatted into; names typed at the console
// are used directly and never copied into one.
constexpr size_t kPath = 128;
constexpr int kUserMessages = kUserMessageMax;
// Forty bytes make 80 hex digits, the same width as the rule of 80 "=" that print_header draws.
constexpr int kHexPerLine = 40;
// One fixed text for every masked key, so the listing does not show the length of a value either.
constexpr const char* kMasked = "********";
// Keys whose values the configuration listing never shows.
const char* const kCredentialKeys[] = {kKeyRemotePass, kKeyRemotePassLong, kKeySupervisorPass,
                                       kKeySupervisorPassLong, "$PWVAL", kFtpCredentialKey};

// A file opened read-only, closed on every path.
struct File {
  // Negative when the open failed, and then the destructor closes nothing. A File must not be
  // copied: both copies would close the same descriptor.
  int fd;
  explicit File(const char* path) : fd(bfs_open(path, O_RDONLY)) {}
  ~File() {
    if (fd >= 0) bfs_close(fd);
  }
  bool ok() const { return fd >= 0; }
  // Leaves the file offset at the end, so a reader has to seek before its first read. A failed
  // seek comes back negative, which the callers treat like an empty file.
  off_t size() const { return bfs_lseek(fd, 0, SEEK_END); }
};

// The temporary File closes again before the result is returned, so only the path is tested and no
// descriptor stays open.
bool opens(const char* path) { return File(path).ok(); }

bool is_credential(const char* name) {
  for (const char* key : kCredentialKeys)
    if (std::strcmp(name, key) == 0) return true;
  return false;
}

// Seeks for itself, so the caller's offset does not matter. The dump ends early when a read fails
// or the file holds fewer than `count` bytes.
void hex_dump(int fd, off_t from, off_t count) {
  uint8_t buf[512];
  off_t done = 0;
  bfs_lseek(fd, from, SEEK_SET);
  while (done < count) {
    // A dump of 1200 bytes is read as 512, 512 and 176.
    size_t want = static_cast<size_t>(std::min<off_t>(count - done, static_cast<off_t>(sizeof buf)));
    ssize_t n = bfs_read(fd, buf, want);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      TracePrintf("%02X", buf[i]);
      if ((done + i + 1) % kHexPerLine == 0) TracePrintf("\r\n");
    }
    done += n;
  }
}

// The store-0 path of `word`'s file, or that of store 1 when store 0 has none; false
// for a word that names no kind.
bool dump_path(const char* word, uint16_t number, char* out) {
  const char* store0 = nullptr;
  const char* store1 = nullptr;
  // Both words name the same .usr file; con_dump_file then shows only the header for "ui" and the
  // whole file for "um".
  if (std::strcmp(word, "ui") == 0 || std::strcmp(word, "um") == 0) {
    store0 = "/mnt/nand1/msg/%d.usr";
    store1 = "/mnt/nand2/%d.usr";
  } else if (std::strcmp(word, "up") == 0) {
    store0 = "/mnt/nand1/msg/%d.pre";
    store1 = "/mnt/nand2/%d.pre";
  } else if (word[0] == 'p' && word[1] >= '1' && word[1] <= '3' && word[2] == '\0') {
    // Number 0 selects the set's version file, others a prompt: "p2" with 5 gives
    // /mnt/nand1/ppt/2/5.ppt. Prompts and "s" greetings are looked for in store 0 only.
    if (number == 0)
      std::snprintf(out, kPath, "/mnt/nand1/ppt/%c/prompt.ver", word[1]);
    else
      std::snprintf(out, kPath, "/mnt/nand1/ppt/%c/%d.ppt", word[1], number);
    return true;
  } else if (word[0] == 's' && word[1] >= '1' && word[1] <= '3' && word[2] == '\0') {
    std::snprintf(out, kPath, "/mnt/nand1/msg/%c_%d.sys", word[1], number);
    return true;
  } else {
    return false;
  }
  std::snprintf(out, kPath, store0, number);
  // The store 1 path is not probed here; true means only that a path was formed, and the caller's
  // own open finds out whether the file exists.
  if (!opens(out)) std::snprintf(out, kPath, store1, number);
  return true;
}

void print_header(int fd) {
  uint8_t h[kUserMessageHeader] = {};
  // A short read clears the whole header, so no partly filled fields are printed; the date then
  // shows as 2000/00/00 (0), 00:00:00.
  if (bfs_pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) std::memset(h, 0, sizeof h);
  // Each buffer is zeroed and one byte longer than its field, so a field that fills its full width
  // still ends in a null for %s.
  char callee[kUmhNumberSize + 1] = {}, caller[kUmhNumberSize + 1] = {};
  char cli[kUmhCliSize + 1] = {}, pre[kUmhPreambleSize + 1] = {};
  std::memcpy(callee, h + kUmhCalleeNumber, kUmhNumberSize);
  std::memcpy(caller, h + kUmhCallerNumber, kUmhNumberSize);
  std::memcpy(cli, h + kUmhCli, kUmhCliSize);
  std::memcpy(pre, h + kUmhPreamble, kUmhPreambleSize);
  uint32_t callee_dial, caller_dial;
  std::memcpy(&callee_dial, h + kUmhCalleeDial, 4);
  std::memcpy(&caller_dial, h + kUmhCallerDial, 4);
  const uint8_t* d = h + kUmhDate;  // day, month, year, weekday, hour, minute, second
  // The year is stored without its century: 7 prints as 2007, 26 as 2026 and 95 as 1995. The first
  // form supplies the extra zero because %d does not pad.
  const char* format = d[2] <= 9    ? "200%d/%02d/%02d (%d), %02d:%02d:%02d\r\n"
                       : d[2] < 90 ? "20%d/%02d/%02d (%d), %02d:%02d:%02d\r\n"
                                   : "19%d/%02d/%02d (%d), %02d:%02d:%02d\r\n";
  TracePrintf(format, d[2], d[1], d[0], d[3], d[4], d[5], d[6]);
  TracePrintf("[callee:%lX(%s)], [caller:%lX(%s)], [cli_info:%s], [preamble memo:%s]\r\n",
              static_cast<unsigned long>(callee_dial), callee, static_cast<unsigned long>(caller_dial), caller, cli,
              pre);
  TracePrintf("%s\r\n", std::string(80, '=').c_str());
}

// Removes `path`; "%s deleted" or "%s does not exist".
void remove_reported(const char* path) {
  if (bfs_remove(path) == 0)
    TracePrintf("%s deleted\r\n", path);
  else
    TracePrintf("%s does not exist\r\n", path);
}

}  // namespace

void con_list(const char* word) {
  if (word == nullptr) return;
  if (std::strcmp(word, "c") == 0)
    con_config_table_dump();
  else if (std::strcmp(word, "s") == 0)
    con_list_greetings();
  else if (std::strcmp(word, "u") == 0)
    con_list_user_messages();
}

// Probes each type and number in store 0 first and in store 1 only when that fails, so a greeting
// held in both is listed once, under its store 0 path.
void con_list_greetings() {
  char path[kPath];
  for (unsigned type = 1; type <= 3; ++type) {
    TracePrintf("\r\n[S/G TYPE #%d]\r\n", type);
    for (int n = 1; n <= kGreetingsPerType; ++n) {
      std::snprintf(path, sizeof path, "/mnt/nand1/msg/%d_%d.sys", type, n);
      if (opens(path)) {
        TracePrintf("%s\r\n", path);
        continue;
      }
      std::snprintf(path, sizeof path, "/mnt/nand2/%d_%d.sys", type, n);
      if (opens(path)) TracePrintf("%s\r\n", path);
    }
  }
  TracePrintf("\r\n");
  vm_print_free_memory();
}

void con_list_user_messages() {
  TracePrintf("\r\n[USER MESSAGE LISTS : MAX 2000]\r\n");
  char path[kPath];
  for (int n = 1; n <= kUserMessages; ++n) {
    std::snprintf(path, sizeof path, "/mnt/nand1/msg/%d.usr", n);
    // Switches to the store 1 name when store 0 has no such file; the open below then decides for
    // whichever name is left, so a number is listed at most once.
    if (!opens(path)) std::snprintf(path, sizeof path, "/mnt/nand2/%d.usr", n);
    if (opens(path)) TracePrintf("%s\r\n", path);
  }
  vm_print_free_memory();
}

void con_config_table_dump() {
  TracePrintf("\r\n #### ConfigPara Table List ###\r\n");
  char name[256], value[256];
  // Parameter indexes start at 1, and the first one that yields no name ends the listing.
  for (int i = 1; ConfigGetParamName(i, name, sizeof name) == 0; ++i) {
    // Without this a failed lookup would print the value left over from the previous row.
    if (ConfigGetParam(name, value, sizeof value) != 0) value[0] = '\0';
    TracePrintf(" [%03d] %s = %s\r\n", i, name, is_credential(name) ? kMasked : value);
  }
}

void con_dir(const char* path) {
  size_t n = std::strlen(path);
  // Only the end of the path is compared, so "/mnt/mydev" is refused just like "/dev". A refused
  // path prints nothing.
  if ((n > 2 && vm_ends_with(path, "dev")) || vm_ends_with(path, "proc")) return;
  struct dirent** list = nullptr;
  int count = bfs_scandir(path, &list, nullptr, alphasort);
  if (count < 0) {
    std::perror("scandir");
    TracePrintf("\r\n\r\n");
    return;
  }
  TracePrintf("\r\n\r\n");
  char file[512];
  // alphasort orders the names ascending and the loop walks from the last index down to 0, which
  // gives the descending listing. An empty list skips the loop.
  while (count--) {
    std::snprintf(file, sizeof file, "%s/%s", path, list[count]->d_name);
    File f(file);
    // An entry that cannot be opened is still listed, with size -1.
    TracePrintf("%9d   %20s\r\n", f.ok() ? static_cast<int>(f.size()) : -1, list[count]->d_name);
    // The entries and the array are separate allocations owned by this function; an entry goes
    // only after its name was last printed.
    std::free(list[count]);
  }
  std::free(list);
  TracePrintf("\r\n%s   free disk [%d]", path, static_cast<int>(vm_free_kbytes(path)));
  TracePrintf("\r\n\r\n");
}

void con_dump_file(const char* word, uint16_t number) {
  char path[kPath];
  if (word == nullptr || !dump_path(word, number, path)) return;
  File f(path);
  if (!f.ok()) return;
  off_t size = f.size();
  TracePrintf("\r\n%s  %d\r\n", path, static_cast<int>(size));
  if (size <= 0) return;
  // For "ui" the decoded fields come first and then the raw header bytes; every other word dumps
  // the file from its first byte to its last.
  bool header = std::strcmp(word, "ui") == 0;
  if (header) {
    print_header(f.fd);
    hex_dump(f.fd, 0, static_cast<off_t>(kUserMessageHeader));
  } else {
    hex_dump(f.fd, 0, size);
  }
  TracePrintf(header ? "\r\n\r\n" : "\r\n");
}

void con_dump_web_file(const char* name) {
  if (name == nullptr) return;
  size_t n = std::strlen(name);
  const char* ext = n >= 3 ? name + n - 3 : name;
  // Drops the dot of a two-letter extension: the last three characters of "a.js" are ".js",
  // leaving "js", while "index.htm" gives "htm" at once. "page.html" gives "tml" and is dumped as
  // hex.
  if (n >= 3 && name[n - 3] == '.') ext = name + n - 2;
  File f(name);
  if (!f.ok()) return;
  off_t size = f.size();
  TracePrintf("\r\n%s  %d\r\n", name, static_cast<int>(size));
  if (size <= 0) return;
  bool text = std::strcmp(ext, "htm") == 0 || std::strcmp(ext, "js") == 0 || std::strcmp(ext, "css") == 0 ||
              std::strcmp(ext, "txt") == 0;
  if (text) {
    char buf[512];
    // size() left the offset at the end, so without this the first read would return nothing.
    bfs_lseek(f.fd, 0, SEEK_SET);
    ssize_t got;
    while ((got = bfs_read(f.fd, buf, sizeof buf)) > 0)
      for (ssize_t i = 0; i < got; ++i) TracePrintf("%c", buf[i]);
  } else {
    hex_dump(f.fd, 0, size);
  }
  TracePrintf("\r\n");
}

void con_delete(const char* word, uint16_t number) {
  if (word == nullptr) return;
  char path[kPath];
  // The test for the terminator keeps longer words out: "sall" is not taken for a greeting type
  // and reaches its own branch below.
  bool kind_p = word[0] == 'p' && word[1] >= '1' && word[1] <= '3' && word[2] == '\0';
  bool kind_s = word[0] == 's' && word[1] >= '1' && word[1] <= '3' && word[2] == '\0';
  // Number 0 means everything for "u" and for a greeting type, but is refused for prompts and "h".
  // This test has to precede the plain "u" branch, which would otherwise look for files numbered
  // 0.
  if (std::strcmp(word, "u") == 0 && number == 0) {
    vm_delete_all_user_messages();
    TracePrintf("all user messages : deleted\r\n");
  } else if (std::strcmp(word, "u") == 0) {
    for (const char* ext : {"inf", "pre", "usr"}) {
      std::snprintf(path, sizeof path, "/mnt/nand1/msg/%d.%s", number, ext);
      // Store 1 is tried only when the removal in store 0 fails. A file found in neither is
      // reported under its store 1 path.
      if (bfs_remove(path) != 0) std::snprintf(path, sizeof path, "/mnt/nand2/%d.%s", number, ext);
      else {
        TracePrintf("%s deleted\r\n", path);
        continue;
      }
      remove_reported(path);
    }
  } else if ((kind_p || std::strcmp(word, "h") == 0) && number == 0) {
    TracePrintf("parameter error\r\n");
  } else if (kind_p) {
    std::snprintf(path, sizeof path, "/mnt/nand1/ppt/%c/%d.ppt", word[1], number);
    remove_reported(path);
  } else if (kind_s && number == 0) {
    unsigned type = static_cast<unsigned>(word[1] - '0');
    // The files go first, so the report to the call server is made after the removal.
    vm_remove_greetings_of_type(type);
    vm_report_greetings_of_type(type);
    TracePrintf("SG TYPE #%u : all system greeting deleted\r\n", type);
  } else if (kind_s) {
    // From either store the call server hears the new inventory and the lamp goes off:
    // the store may no longer be full.
    unsigned type = static_cast<unsigned>(word[1] - '0');
    std::snprintf(path, sizeof path, "/mnt/nand1/msg/%u_%d.sys", type, number);
    bool removed = bfs_remove(path) == 0;
    if (!removed) {
      std::snprintf(path, sizeof path, "/mnt/nand2/%u_%d.sys", type, number);
      removed = bfs_remove(path) == 0;
    }
    // When neither store had the file, nothing is reported and the indicator stays as it is.
    if (removed) {
      vm_report_greetings_of_type(type);
      vm_clear_full_indicator();
      TracePrintf("%s deleted\r\n", path);
    } else {
      TracePrintf("%s does not exist\r\n", path);
    }
  } else if (std::strcmp(word, "sall") == 0) {
    vm_delete_all_greetings();
    TracePrintf("all system greeting deleted!!\r\n");
  } else if (std::strcmp(word, "h") == 0) {
    // The number plays no part in the path; it only had to be other than 0 to get past the
    // parameter check.
    remove_reported("/home/http/calldiff.htm");
  }
  // An unknown word deletes nothing and prints just this empty line.
  TracePrintf("\r\n");
}

void con_delete_file(const char* name) {
  if (name == nullptr) return;
  static const char* const kDeletable[] = {".sys", ".usr", ".ppt", ".pre", ".htm", ".css", ".gif"};
  for (const char* ext : kDeletable) {
    // The first extension that matches decides, and a name matching none is refused without
    // touching the file system.
    if (!vm_ends_with(name, ext)) continue;
    if (vm_remove_file(name))
      TracePrintf("\r\n%s deleted\r\n\r\n", name);
    else
      TracePrintf("\r\n%s does not exist\r\n\r\n", name);
    return;
  }
  TracePrintf("\r\n%s can not be deleted\r\n\r\n", name);
}
