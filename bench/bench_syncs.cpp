// bench-libs: voicemail link linkstack vapi platform board
// The cost of the syncs that keep answered store work through a power cut, beside the
// same work without them, on the board root's file system (a directory under /var/tmp,
// so on disk rather than in memory; its type is printed):
// - a recording of one minute (480000 voice bytes in 2048-byte blocks): the start, which
//   now writes the header in one write, syncs it and renames it into place with a sync
//   of the folder, against the header's fields written under the message's name; and
//   the end before the answer 162, which now syncs the file and its folder, against the
//   file's sync alone (as before) and no sync at all;
// - a deletion of one message and its preamble: the removals with the sync of the folder
//   before the answer 165, against the removals alone.
// Each figure is the median of its runs in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "board/host.h"
#include "platform/boardfs.h"
#include "platform/vmfile.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_layout.h"

namespace {

constexpr size_t kMinute = 8000 * 60;  // voice bytes of a one-minute message
constexpr size_t kBlock = 2048;
constexpr int kRecordings = 15;
constexpr int kDeletions = 100;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The header as the store wrote it before: field by field under the message's name.
int create_unsynced(const char* path) {
  int fd = VmFileOpen(path, O_RDWR | O_CREAT);
  if (fd < 0) return -1;
  uint8_t h[kUserMessageHeader];
  std::memset(h, 0, sizeof h);
  const size_t fields[] = {6, 4, 6, 4, 24, 40, 40, 1, 1, 1, 1, 1, 1, 1, 1};
  size_t at = 0;
  for (size_t n : fields) {
    VmFileWrite(fd, n, h + at);
    at += n;
  }
  VmFileClose(fd);
  return 0;
}

enum class End { kFileAndFolder, kFileOnly, kNone };

// The voice of a minute into the open message, then its end; the end's milliseconds.
double record_and_end(const char* path, End end) {
  int fd = VmFileOpen(path, O_RDWR);
  if (fd < 0 || VmFileSeek(fd, kUserMessageHeader, SEEK_SET) < 0) return -1;
  std::vector<uint8_t> block(kBlock, 0x55);
  size_t left = kMinute;
  for (; left >= kBlock; left -= kBlock) VmFileWrite(fd, kBlock, block.data());
  auto t0 = Clock::now();
  if (left > 0) VmFileWrite(fd, left, block.data());
  if (end != End::kNone) bfs_fsync(fd);
  VmFileClose(fd);
  if (end == End::kFileAndFolder) vm_sync_dir_of(path);
  return ms_since(t0);
}

void put_synced(const char* path, size_t n) {
  int fd = bfs_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<uint8_t> b(n, 0x33);
  VmFileWrite(fd, n, b.data());
  bfs_fsync(fd);
  bfs_close(fd);
}

}  // namespace

int main() {
  char root[] = "/var/tmp/qorb-bench-syncs-XXXXXX";
  if (mkdtemp(root) == nullptr || chdir(root) != 0) return 1;
  board_host_set_root(root);
  mkdir("mnt", 0755), mkdir("mnt/nand1", 0755), mkdir("mnt/nand1/msg", 0755), mkdir("mnt/nand2", 0755);
  struct statfs fs {};
  statfs(root, &fs);
  std::printf("bench_syncs: board root %s, file system type 0x%lx\n", root, static_cast<unsigned long>(fs.f_type));
  for (uint8_t c = 0; c < kVoiceChannels; ++c) vm_channel_init(c);
  VoiceChannel& ch = g_voice_channels[0];

  std::vector<double> start_now, start_before, end_now, end_before, end_none;
  for (int i = 0; i < kRecordings; ++i) {
    ch.number = static_cast<uint16_t>(100 + i);
    auto t0 = Clock::now();
    if (!vm_create_user_message(0)) return 1;
    start_now.push_back(ms_since(t0));
    end_now.push_back(record_and_end(ch.path, End::kFileAndFolder));
    char path[kStorePath];
    std::snprintf(path, sizeof path, "/mnt/nand1/msg/%d.usr", 300 + i);
    t0 = Clock::now();
    create_unsynced(path);
    start_before.push_back(ms_since(t0));
    end_before.push_back(record_and_end(path, End::kFileOnly));
    std::snprintf(path, sizeof path, "/mnt/nand1/msg/%d.usr", 500 + i);
    create_unsynced(path);
    end_none.push_back(record_and_end(path, End::kNone));
  }
  std::printf("recording of one minute, start:  header synced and renamed %.3f ms, fields unsynced %.3f ms\n",
              median(start_now), median(start_before));
  std::printf("recording of one minute, end before 162:  file and folder synced %.3f ms, file synced %.3f ms, "
              "no sync %.3f ms\n",
              median(end_now), median(end_before), median(end_none));

  std::vector<double> del_now, del_before;
  char usr[kStorePath], pre[kStorePath];
  for (int i = 0; i < kDeletions; ++i) {
    for (int k = 0; k < 2; ++k) {
      std::snprintf(usr, sizeof usr, "/mnt/nand1/msg/%d.usr", 1000 + 2 * i + k);
      std::snprintf(pre, sizeof pre, "/mnt/nand1/msg/%d.pre", 1000 + 2 * i + k);
      put_synced(usr, 24000);
      put_synced(pre, 8000);
    }
    int fd = bfs_open("/mnt/nand1/msg", O_RDONLY | O_DIRECTORY);
    bfs_fsync(fd);
    bfs_close(fd);
    std::snprintf(usr, sizeof usr, "/mnt/nand1/msg/%d.usr", 1000 + 2 * i);
    std::snprintf(pre, sizeof pre, "/mnt/nand1/msg/%d.pre", 1000 + 2 * i);
    auto t0 = Clock::now();
    vm_remove_file(pre);
    vm_remove_file(usr);
    vm_sync_dir_of(usr);
    del_now.push_back(ms_since(t0));
    std::snprintf(usr, sizeof usr, "/mnt/nand1/msg/%d.usr", 1001 + 2 * i);
    std::snprintf(pre, sizeof pre, "/mnt/nand1/msg/%d.pre", 1001 + 2 * i);
    t0 = Clock::now();
    vm_remove_file(pre);
    vm_remove_file(usr);
    del_before.push_back(ms_since(t0));
  }
  std::printf("deletion of a message and its preamble:  folder synced %.3f ms, removals alone %.3f ms\n",
              median(del_now), median(del_before));
  std::string cmd = std::string("rm -rf '") + root + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
