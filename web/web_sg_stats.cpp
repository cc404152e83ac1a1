// The greeting lists as the packs see them. A greeting is "/mnt/nand1/msg/<list>_<n>.sys",
// or, when that does not exist, "/mnt/nand2/<list>_<n>.sys".
#include "web/web_sg_stats.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "link/control/link_msg.h"
#include "platform/boardfs.h"
#include "platform/byteorder.h"
#include "voicemail/vm_store.h"

namespace {

constexpr int kGreetings = 100;
constexpr uint8_t kTypeInventory = 33;
constexpr uint16_t kInventorySize = 33;

// The size of greeting `number` of the list, -1 when neither store has it.
long greeting_size(int list, int number) {
  char path[kStorePath];
  for (int store = 0; store < 2; ++store) {
    struct stat st {};
    if (vm_sys_path(store, static_cast<unsigned>(list), static_cast<unsigned>(number), path) &&
        bfs_stat(path, &st) == 0 && S_ISREG(st.st_mode))
      return static_cast<long>(st.st_size);
  }
  return -1;
}

}  // namespace

int vm_count_greetings(int list) {
  int count = 0;
  for (int n = 1; n <= kGreetings; ++n) count += greeting_size(list, n) >= 0 ? 1 : 0;
  return count;
}

uint32_t vm_greetings_total_size(int list) {
  uint32_t total = 0;
  for (int n = 1; n <= kGreetings; ++n) {
    long size = greeting_size(list, n);
    if (size > 0) total += static_cast<uint32_t>(size);
  }
  return total;
}

void web_report_greetings_of_type(int list) {
  uint8_t bytes[kInventorySize] = {};
  bytes[0] = static_cast<uint8_t>(list);
  for (int n = 1; n <= kGreetings; ++n) {
    if (greeting_size(list, n) < 0) continue;
    uint8_t* word = bytes + 1 + 2 * (n / 16);
    put_be16(word, static_cast<uint16_t>(get_be16(word) | 1u << (n % 16)));
  }
  link_send_to_slot(0, kTypeInventory, kInventorySize, bytes);
}
