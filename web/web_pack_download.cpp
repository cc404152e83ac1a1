// The greeting pack for download: "SGTYPE1.rom" to "SGTYPE3.rom" built in "/home/http"
// from the greetings of list 1 to 3, for the web server to send and then remove.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <vector>

#include "platform/boardfs.h"
#include "platform/seam.h"
#include "voicemail/vm_store.h"
#include "web/web_pack.h"
#include "web/web_pack_layout.h"
#include "web/web_sg_stats.h"
#include "web/web_pages.h"
#include "web/web_rom.h"
#include "web/web_rom_opt.h"

namespace {

constexpr size_t kSgRecordName = 12;  // "100.sys" with its NUL, and room

// One greeting chosen for the pack: the store file it is read from and the name its record
// carries. The record name leaves the list out, since _ExtractSgPack puts its own list number in
// front again: "2_17.sys" travels as "17.sys".
struct Taken {
  char path[kStorePath];
  char name[kSgRecordName];
};

// The list a pack name selects, 0 for none.
int list_of(const char* name) {
  // The match is exact, so "SGTYPE2.rom" gives 2, while a null, another case or "SGTYPE4.rom"
  // gives 0. The caller builds a path from the name only after this check.
  for (int list = 1; list <= 3; ++list) {
    char want[16];
    std::snprintf(want, sizeof want, "SGTYPE%d.rom", list);
    if (name != nullptr && std::strcmp(name, want) == 0) return list;
  }
  return 0;
}

// Greetings 1 to 100 of the list, store 0's copy first.
std::vector<Taken> take_greetings(int list) {
  std::vector<Taken> taken;
  for (int number = 1; number <= kSgMaxNumber; ++number) {
    Taken t{};
    bool found = false;
    for (int store = 0; store < 2; ++store) {
      if (!vm_sys_path(store, static_cast<unsigned>(list), static_cast<unsigned>(number), t.path)) continue;
      // Opening is the test for presence. The descriptor is closed at once and add_record opens
      // the file again, so a long list never holds many files open.
      int fd = MergeFileOpen(t.path, O_RDONLY);
      if (fd < 0) continue;
      MergeFileClose(fd);
      found = true;
      break;
    }
    if (!found) continue;
    std::snprintf(t.name, sizeof t.name, "%d.sys", number);
    MergeTrace(" RKU SG Dnld  Add file [%s/%s] \r\n", t.path, t.name);
    taken.push_back(t);
  }
  return taken;
}

// One greeting's record appended to the pack; false on any error (traced).
bool add_record(int out, const Taken& t) {
  int in = MergeFileOpen(t.path, O_RDONLY);
  if (in < 0) {
    MergeTrace(" RKU SG Dnld  open file [%s] error \r\n", t.path);
    return false;
  }
  struct stat st {};
  // The record's size field has 32 bits, so a file whose size cannot be read or does not fit fails
  // here, before anything of its record is written.
  bool ok = bfs_fstat(in, &st) == 0 && st.st_size >= 0 && st.st_size <= UINT32_MAX;
  uint32_t size = ok ? static_cast<uint32_t>(st.st_size) : 0;
  size_t name_length = std::strlen(t.name);
  uint8_t head[kPackRecordHead];
  // The length field counts four more than the name: "17.sys" has 6 characters, so the head starts
  // with 00 0A, and the reader subtracts the 4 again.
  pack_record_encode({static_cast<uint16_t>(name_length + 4), size}, head);
  const struct {
    const void* data;
    size_t length;
  } parts[] = {{head, 2}, {head + 2, 4}, {t.name, name_length}};
  // The pieces go out in the order the reader expects: length, size, name. The number in the trace
  // tells which one failed; 4 stands for the buffer and 5 for the content.
  for (int i = 0; ok && i < 3; ++i) {
    if (MergeFileWrite(out, parts[i].length, parts[i].data) != static_cast<int>(parts[i].length)) {
      MergeTrace(" RKU SG Dnld  merge file [%s] error - %d \r\n", t.path, i + 1);
      ok = false;
    }
  }
  std::unique_ptr<uint8_t[]> content;
  if (ok) {
    // The whole greeting is held in memory. With nothrow a failed allocation becomes a false
    // return, so the input is still closed below.
    content.reset(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
    if (!content) {
      MergeTrace(" RKU SG Dnld  merge file [%s] error - 4 \r\n", t.path);
      ok = false;
    }
  }
  if (ok) {
    size_t got = 0;
    // A read may give less than was asked, so the loop goes on until the size is reached. Too few
    // bytes must fail the record: its size is already in the pack, and the reader would take the
    // next record's head for content.
    while (got < size) {
      int n = MergeFileRead(in, size - got, content.get() + got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != size || MergeFileWrite(out, size, content.get()) != static_cast<int>(size)) {
      MergeTrace(" RKU SG Dnld  merge file [%s] error - 5 \r\n", t.path);
      ok = false;
    }
  }
  MergeFileClose(in);
  return ok;
}

}  // namespace

int _MakeSgDownloadPack(const char* name) {
  int list = list_of(name);
  if (list == 0) return 0;
  MergeTrace("pchFilename : %s, langType : %d \r\n", name, list);
  if (vm_count_greetings(list) <= 0) return 2;
  // Widened before the multiplication, so that the product is formed in 64 bits.
  uint64_t free_bytes = static_cast<uint64_t>(vm_free_kbytes("/home/http")) * 1024;
  uint64_t total = static_cast<uint64_t>(vm_greetings_total_size(list));
  MergeTrace("iTotalSgSize [%d], H[%d]\r\n", static_cast<int>(total), static_cast<int>(free_bytes));
  // Room must exceed the total: with 3 KB free (3072 bytes), 3072 bytes of greetings answer 3 and
  // 3071 go on. The answers 2 and 3 come before the target is opened, so an existing file of that
  // name is left as it was.
  if (total >= free_bytes) return 3;
  // Collected before the target is opened because the record count stands first in the pack. Every
  // entry must then be written, or the count would be wrong; that is why one failed record ends
  // the build.
  std::vector<Taken> taken = take_greetings(list);
  char path[kMergePath];
  std::snprintf(path, sizeof path, "/home/http/%s", name);
  int out = MergeFileOpen(path, O_RDWR | O_CREAT | O_TRUNC);
  if (out < 0) {
    MergeTrace(" RKU SG Dnld  open Target file [%s] error \r\n", path);
    return 0;
  }
  uint8_t count[kPackCountSize];
  put_be16(count, static_cast<uint16_t>(taken.size()));
  // A pack without its count would be read as some other pack: the build fails.
  bool ok = MergeFileWrite(out, sizeof count, count) == static_cast<int>(sizeof count);
  if (!ok) MergeTrace(" RKU SG Dnld write Target file [%s] error - 1 \r\n", path);
  int written = 0;
  for (const Taken& t : taken) {
    if (!ok) break;
    ok = add_record(out, t);
    if (!ok) break;
    ++written;
    MergeTrace(" RKU SG Dnld  merge file [%s], write-%d success \r\n", t.path, written);
    board().sleep_ns(kPackRecordPauseUs * 1000);
  }
  MergeFileClose(out);
  // The file is closed by now, and a partial pack is removed so that it cannot be sent.
  if (!ok) {
    MergeTrace("RKU System Greeting Dnld write Target file [%s] filenum [%d fail !\r\n", path, written);
    MergeFileRemove(path);
    return 0;
  }
  MergeTrace("RKU Sytem Greeting Dnld write Target file [%s] filenum [%d] success !\r\n", path,
             static_cast<int>(taken.size()));
  return 1;
}
