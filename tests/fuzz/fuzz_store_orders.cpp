// fuzz-libs: voicemail link linkstack vapi platform board
// The call server's store orders over any payload, on a store laid anew for each
// input: messages whose headers name their own, another or a damaged preamble path,
// greetings on both stores and a file outside the stores that no order may remove.
// Nothing is read beyond the payload (it lies in a buffer of its exact size).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "platform/boardfs.h"
#include "tests/fuzz/fuzz_root.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_store_layout.h"
#include "voicemail/vm_store_orders.h"
#include "voicemail/voicemail.h"

namespace {

constexpr const char* kOutside = "/home/keep.pre";

void put(const char* path, const std::string& bytes) {
  int fd = bfs_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (bfs_write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  bfs_close(fd);
}

std::string header(const char* callee, const std::string& preamble) {
  std::string h(kUserMessageHeader, '\0');
  std::memcpy(&h[kUmhCalleeNumber], callee, std::strlen(callee));
  std::memcpy(&h[kUmhPreamble], preamble.data(), std::min(preamble.size(), kUmhPreambleSize));
  return h + "voice";
}

void lay_store() {
  put("/mnt/nand1/msg/1.usr", header("201", "/mnt/nand1/msg/1.pre"));
  put("/mnt/nand1/msg/1.pre", "p");
  put("/mnt/nand2/2.usr", header("201", kOutside));
  put("/mnt/nand1/msg/3.usr", header("100", std::string(40, 'A')));
  put("/mnt/nand2/4.usr", header("", "empty"));
  put("/mnt/nand1/msg/1_21.sys", "g");
  put("/mnt/nand2/2_22.sys", "g");
  put("/mnt/nand1/ppt/1/5.ppt", "p");
}

bool setup() {
  fuzz_make_board_root("store_orders");
  bfs_mkdir("/home", 0755);
  prompt_make_dirs();
  for (uint8_t c = 0; c < kVoiceChannels; ++c) vm_channel_init(c);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1 || size > 1100) return 0;
  put(kOutside, "keep");
  lay_store();
  static const uint8_t kTypes[] = {33, 34, 36, 39, 165, 171, 172, 175, 176, 177};
  uint8_t type = kTypes[data[0] % sizeof kTypes];
  uint8_t channel = static_cast<uint8_t>((data[0] >> 4) % kVoiceChannels);
  size_t n = size - 1;
  std::unique_ptr<uint8_t[]> payload(new uint8_t[n ? n : 1]);
  std::memcpy(payload.get(), data + 1, n);
  const uint8_t* p = payload.get();
  uint16_t len = static_cast<uint16_t>(n);
  switch (type) {
    case 33:
      vm_greeting_compat_hook(p, len);
      vm_report_all_greetings(channel);
      vm_check_full(channel);
      break;
    case 34: vm_query_file(channel, p, len); break;
    case 36: vm_delete_all_user_messages(); break;
    case 39: vm_report_free_memory(channel); break;
    case 165: vm_delete_request(channel, p, len); break;
    case 171: vm_delete_station_messages(channel, p, len); break;
    case 172: vm_update_message_info(channel, p, len); break;
    case 175: vm_delete_all_greetings(); break;
    case 176: vm_delete_all_messages_cmd(channel, p, len); break;
    default: vm_delete_callee_messages(channel, p, len); break;
  }
  struct stat st {};
  if (bfs_stat(kOutside, &st) != 0) std::abort();  // a header named it: it must stay
  for (const auto& e : g_callee_numbers)
    if (std::memchr(e, 0, kCalleeText) == nullptr) std::abort();
  return 0;
}
