// The call server's store orders: inventories, file queries, free space, deletions of
// messages and greetings, and the rewrite of a message's information.
#include "voicemail/vm_store_orders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "link/control/link_msg.h"
#include "platform/boardfs.h"
#include "platform/byteorder.h"
#include "platform/globals.h"
#include "platform/trace.h"
#include "platform/vmfile.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_layout.h"

// Carries out orders on stored messages and greetings and reports the outcome over the link. A
// handler checks the payload's length, takes out the file reference or elements, works on both
// stores and, after removals, syncs the directories before it looks at the free space.
// after_deletion then either reports a store that is still full or puts the lamp out. The callee
// deletion passes its station list through g_callee_numbers, which must be filled before
// vm_delete_messages_of_callees runs.
char g_callee_numbers[kCalleeNumbers][kCalleeText];

namespace {

constexpr uint8_t kIeStation = 25;        // order 171: the message to keep
constexpr uint8_t kIeFirstStation = 21;   // order 177: the range's bounds
constexpr uint8_t kIeLastStation = 22;
// Lies above the message numbers, so "65535.usr" matches no stored message and none is kept.
constexpr uint16_t kNoMessage = 65535;    // order 171 without element 25
// No trailing slash: delete_station_in puts one in when it joins the names.
const char* const kStoreDirs[2] = {"/mnt/nand1/msg", "/mnt/nand2"};

long stamp() { return static_cast<long>(g_main_tick.load()); }

// An order that lacks bytes its handler reads: dropped, and said so.
bool too_short(uint8_t type, uint16_t length, uint16_t needed) {
  if (length >= needed) return false;
  TracePrintf("\r\n%06ld C> order %d too short: %d bytes\r\n", stamp(), type, length);
  return true;
}

// Tests that the file can be opened for reading, not merely that its name is listed.
bool opens(const char* path) {
  int fd = bfs_open(path, O_RDONLY);
  if (fd < 0) return false;
  bfs_close(fd);
  return true;
}

// The store (0 or 1) where greeting `type` `number` opens, or -1.
int greeting_store(unsigned type, unsigned number) {
  char path[kStorePath];
  for (int store = 0; store < 2; ++store)
    if (vm_sys_path(store, type, number, path) && opens(path)) return store;
  return -1;
}

void send_ref(uint8_t channel, uint8_t type, uint8_t kind, uint16_t number) {
  // The number goes out high byte first: 300 becomes 1, 44.
  const uint8_t ref[3] = {kind, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  link_send_to_slot(channel, type, sizeof ref, ref);
}

// What a deletion order checks after it removed something.
void after_deletion(uint8_t channel) {
  // The notice is sent while both stores are still full, and the lamp then stays on. Otherwise one
  // store has room and the lamp goes out.
  if (vm_check_full_notify(channel) == 0) vm_clear_full_indicator();
}

// The callee number (NUL-terminated) and the message's own preamble of an open ".usr":
// one read of the header's first 84 bytes. False when it cannot be read.
bool read_callee_and_preamble(int fd, uint16_t number, char callee[kUmhNumberSize + 1], char* preamble) {
  uint8_t head[kUmhPreamble + kUmhPreambleSize];
  // A positioned read leaves the file offset alone. On a short read neither output is written, so
  // callers must not look at them after false.
  if (bfs_pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  std::memcpy(callee, head + kUmhCalleeNumber, kUmhNumberSize);
  // The field may use all six bytes without a NUL, hence the seventh byte in the buffer.
  callee[kUmhNumberSize] = '\0';
  vm_preamble_of_header(head + kUmhPreamble, number, preamble);
  return true;
}

// Removes the message at `path` and the preamble `preamble` names ("empty": none).
void remove_message(const char* path, const char* preamble) {
  // The preamble goes first. If the work stops between the two, the message is still there to name
  // it, and no preamble is left without an owner.
  if (std::strcmp(preamble, "empty") != 0) vm_remove_file(preamble);
  vm_remove_file(path);
}

// The message number of a directory entry "<n>.usr" (1 to 2000 without leading zero),
// or 0: only a message's own preamble is ever removed with it.
uint16_t usr_entry_number(const char* name) {
  size_t n = std::strlen(name);
  // Lengths 5 to 8 are "1.usr" to "2000.usr". At most four digits pass, so the sum below cannot
  // overflow; "0012.usr" is refused for its leading zero.
  if (n < 5 || n > 8 || std::strcmp(name + n - 4, ".usr") != 0 || name[0] == '0') return 0;
  unsigned v = 0;
  for (size_t i = 0; i + 4 < n; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    v = v * 10 + static_cast<unsigned>(name[i] - '0');
  }
  return v >= 1 && v <= static_cast<unsigned>(kUserMessageMax) ? static_cast<uint16_t>(v) : 0;
}

// Order 171's walk of one store: every "*.usr" but the kept one whose callee is the
// station goes, with its preamble; the last name first.
void delete_station_in(const char* dir, const char* station, const char* kept) {
  struct dirent** list = nullptr;
  // The listing is complete before the first removal, so deleting cannot disturb it. The array and
  // each entry are allocated by the scan and must be freed here, also for names that are skipped.
  int count = bfs_scandir(dir, &list, nullptr, alphasort);
  if (count < 0) return;
  while (count--) {
    const char* name = list[count]->d_name;
    if (vm_ends_with(name, ".usr")) {
      if (std::strcmp(name, kept) == 0) {
        TracePrintf("ug: %s, msg: %s\r\n", kept, name);
      } else {
        char path[320];
        std::snprintf(path, sizeof path, "%s/%s", dir, name);
        char callee[kUmhNumberSize + 1], preamble[kStorePath];
        int fd = bfs_open(path, O_RDONLY);
        // `callee` and `preamble` are set only when `read` is true. A name that is not a valid
        // message number passes 0, which makes the preamble "empty", so just the message file
        // itself can go.
        bool read = fd >= 0 && read_callee_and_preamble(fd, usr_entry_number(name), callee, preamble);
        // Closed before the removal below, so the file is not deleted while open here.
        if (fd >= 0) bfs_close(fd);
        if (read && std::strcmp(callee, station) == 0) remove_message(path, preamble);
      }
    }
    std::free(list[count]);
  }
  std::free(list);
}

}  // namespace

// ---- Shared operations ----

bool vm_greeting_inventory(unsigned type, uint8_t out[kGreetingInventory]) {
  if (type < 1 || type > static_cast<unsigned>(kGreetingTypes)) return false;
  std::memset(out, 0, kGreetingInventory);
  out[0] = static_cast<uint8_t>(type);
  for (unsigned n = 1; n <= static_cast<unsigned>(kGreetingsPerType); ++n) {
    if (greeting_store(type, n) < 0) continue;
    // Each word covers 16 numbers and is sent high byte first. Greeting 21 is word 1, bit 5, so
    // out[4] gets 0x20; greeting 72 is word 4, bit 8, so out[9] gets 0x01. Numbers start at 1,
    // which leaves bit 0 of the first word clear.
    unsigned word = n / 16, bit = n % 16;
    if (bit >= 8)
      out[1 + 2 * word] |= static_cast<uint8_t>(1u << (bit - 8));
    else
      out[2 + 2 * word] |= static_cast<uint8_t>(1u << bit);
  }
  return true;
}

void vm_report_greetings_of_type(unsigned type) {
  uint8_t inventory[kGreetingInventory];
  if (!vm_greeting_inventory(type, inventory)) return;
  link_send_to_slot(0, kTypeGreetingInventory, sizeof inventory, inventory);
}

void vm_remove_greetings_of_type(unsigned type) {
  char path[kStorePath];
  // Every number is tried on both stores, so a second copy goes too. Syncing is left to the
  // caller, which can do it once for all types.
  for (int store = 0; store < 2; ++store)
    for (unsigned n = 1; n <= static_cast<unsigned>(kGreetingsPerType); ++n)
      if (vm_sys_path(store, type, n, path) && vm_remove_file(path)) TracePrintf("remove -> %s\r\n", path);
}

void vm_delete_dir_except_sys(const char* directory) {
  // Whatever does not end in "sys" goes: messages, preambles and temporary files alike. Greetings
  // stay.
  vm_remove_files_where(directory, [](const char* name) { return !vm_ends_with(name, "sys"); });
}

void vm_rename_greetings_new() {
  char from[kStorePath], to[kStorePath];
  for (unsigned type = 1; type <= static_cast<unsigned>(kGreetingTypes); ++type) {
    // Greetings 21 and 22 of each type become 71 and 72.
    for (unsigned number = 71; number <= 72; ++number) {
      // An existing target is kept, on whichever store it lies. This also makes a repeated order
      // harmless: after the first rename the new name is found and nothing happens.
      if (greeting_store(type, number) >= 0) continue;
      int store = greeting_store(type, number - 50);
      if (store < 0) continue;
      if (!vm_sys_path(store, type, number - 50, from) || !vm_sys_path(store, type, number, to)) continue;
      TracePrintf(" \r\n === receive command from New DURK s/w\r\n");
      TracePrintf(" change name [%s] -> [%s]\r\n", from, to);
      VmFileRename(from, to);
    }
  }
}

void vm_delete_messages_of_callees(size_t count) {
  if (count > kCalleeNumbers) count = kCalleeNumbers;
  char path[kStorePath], callee[kUmhNumberSize + 1], preamble[kStorePath];
  for (unsigned number = 1; number <= static_cast<unsigned>(kUserMessageMax); ++number) {
    int fd = -1;
    // The loop ends at the first file that opens, so `path` still names that file when it is
    // removed below.
    for (int store = 0; store < 2 && fd < 0; ++store)
      if (vm_usr_path(store, number, path)) fd = bfs_open(path, O_RDONLY);
    if (fd < 0) continue;
    bool read = read_callee_and_preamble(fd, static_cast<uint16_t>(number), callee, preamble);
    bfs_close(fd);
    if (!read || callee[0] == '\0') continue;  // a message without callee belongs to no station
    // Entries left empty by the caller cannot match, because messages with an empty callee were
    // passed over above.
    for (size_t i = 0; i < count; ++i) {
      if (std::strcmp(g_callee_numbers[i], callee) != 0) continue;
      if (g_oTraceUms) TracePrintf("callee %s, array[%d] = %s\r\n", callee, static_cast<int>(i), g_callee_numbers[i]);
      if (g_oTraceUms && std::strcmp(preamble, "empty") != 0)
        TracePrintf("preamble[%d] = %s\r\n", static_cast<int>(i), preamble);
      remove_message(path, preamble);
      // The message is gone after one match; a second equal entry must not try to remove it again.
      break;
    }
  }
}

// ---- Handlers ----

void vm_greeting_compat_hook(const uint8_t* payload, uint16_t length) {
  // The length is tested before the two bytes are read; other contents are ignored without a
  // reply.
  if (length >= 2 && payload[0] == 22 && payload[1] == 72) vm_rename_greetings_new();
}

void vm_report_all_greetings(uint8_t channel) {
  (void)channel;  // the inventories go to slot 0
  for (unsigned type = 1; type <= static_cast<unsigned>(kGreetingTypes); ++type) vm_report_greetings_of_type(type);
}

void vm_check_full(uint8_t channel) {
  // The answer goes out in both cases, as 1 or 0, unlike vm_check_full_notify, which sends only
  // when full. The lamp is lit here but not put out.
  uint8_t full = vm_store_full(vm_drive_free_kbytes(0), vm_drive_free_kbytes(1)) ? 1 : 0;
  if (full) gpio_full_led(1);
  link_send_to_slot(channel, kTypeStoreFull, 1, &full);
}

void vm_query_file(uint8_t channel, const uint8_t* payload, uint16_t length) {
  if (too_short(kTypeFileQuery, length, 3)) return;
  uint8_t kind, type;
  uint16_t number = vm_parse_file_ref(payload, length, &kind, &type);
  // Greetings and prompts need the fourth byte for their type or set. Without this test it would
  // read as 0 and the query would be answered for the wrong file.
  if ((kind == kKindGreeting || kind == kKindPrompt) && too_short(kTypeFileQuery, length, 4)) return;
  char path[64];
  bool found = false;
  if (kind == kKindPrompt) {
    std::snprintf(path, sizeof path, "/mnt/nand1/ppt/%u/%u.ppt", type, number);
    found = opens(path);
  } else if (kind == kKindGreeting) {
    found = greeting_store(type, number) >= 0;
  } else if (kind == kKindUserMessage) {
    for (int store = 0; store < 2 && !found; ++store) found = vm_usr_path(store, number, path) && opens(path);
  }
  uint8_t answer = static_cast<uint8_t>(kind * 16 + (found ? 1 : 0));
  link_send_to_slot(channel, kTypeFileQuery, 1, &answer);
}

void vm_delete_all_user_messages() {
  vm_delete_dir_except_sys("/mnt/nand1/msg/");
  vm_delete_dir_except_sys("/mnt/nand2/");
  // Synced after both removals, so the deleted names do not come back after a power cut.
  vm_sync_store_dirs();
  vm_clear_full_indicator();
  TracePrintf("all user messages : deleted\r\n");
}

void vm_delete_all_messages_cmd(uint8_t channel, const uint8_t* payload, uint16_t length) {
  (void)channel;
  (void)payload;
  (void)length;
  vm_delete_all_user_messages();
}

void vm_report_free_memory(uint8_t channel) {
  (void)channel;  // the answer goes to slot 0
  uint32_t f0 = vm_drive_free_kbytes(0), f1 = vm_drive_free_kbytes(1);
  uint32_t mb = vm_free_mbytes(f0, f1);
  TracePrintf("[Check Memory]\r\n");
  TracePrintf("%d MB free\r\n", static_cast<int>(mb));
  TracePrintf("%d MB free\r\n\r\n", static_cast<int>(mb));
  uint8_t answer[4] = {1, 2, 0, 0};
  // Held at 65535, since the field has two bytes; 300 MB is sent as 1, 44.
  put_be16(answer + 2, static_cast<uint16_t>(mb > 0xFFFF ? 0xFFFF : mb));
  link_send_to_slot(0, kTypeFreeSpace, sizeof answer, answer);
}

void vm_delete_request(uint8_t channel, const uint8_t* payload, uint16_t length) {
  // The channel is checked before anything is removed, because the channel table is indexed with
  // it further down.
  if (channel >= kVoiceChannels || too_short(kTypeDeleteConfirm, length, 3)) return;
  uint8_t kind, type;
  uint16_t number = vm_parse_file_ref(payload, length, &kind, &type);
  if (kind == kKindGreeting && too_short(kTypeDeleteConfirm, length, 4)) return;
  char path[kStorePath];
  bool removed = false;
  if (kind == kKindGreeting) {
    // Stops at the first removal so that `path` still names the removed file, whose directory is
    // synced below.
    for (int store = 0; store < 2 && !removed; ++store)
      removed = vm_sys_path(store, type, number, path) && vm_remove_file(path);
  } else {
    bool pre = false;
    for (int store = 0; store < 2 && !pre; ++store) pre = vm_pre_path(store, number, path) && vm_remove_file(path);
    // Synced at once: the preamble may lie on the other store than the message, and `path` is
    // reused for the message next.
    if (pre) vm_sync_dir_of(path);
    for (int store = 0; store < 2 && !removed; ++store)
      removed = vm_usr_path(store, number, path) && vm_remove_file(path);
  }
  // The removal is on the flash before the call server is told of it.
  if (removed) vm_sync_dir_of(path);
  // The reset ends what the channel still plays or records first, so no file stays open.
  if (g_voice_channels[channel].state != 0) vm_channel_force_idle(channel);
  vm_channel_end_of_use(channel);
  if (removed) {
    send_ref(channel, kTypeDeleteConfirm, kind, number);
    after_deletion(channel);
  } else {
    // Also the answer when just a preamble was removed: the confirmation depends on the message or
    // greeting file itself.
    send_ref(channel, kTypeDeleteRefused, kind, number);
  }
}

void vm_delete_station_messages(uint8_t channel, const uint8_t* payload, uint16_t length) {
  // The station number occupies bytes 2 and 3, so four bytes are needed.
  if (too_short(171, length, 4)) return;
  char station[kCalleeText] = "";
  u16_to_decimal_string(get_be16(payload + 2), station);
  const uint8_t* keep = ie_value(payload, length, kIeStation, 2);
  char kept[16];
  std::snprintf(kept, sizeof kept, "%u.usr", keep != nullptr ? get_be16(keep) : kNoMessage);
  TracePrintf("ug fname from durke: %s\r\n", kept);
  // A station without decimal text (0, 65534, 65535) owns no message.
  if (station[0] != '\0')
    for (const char* dir : kStoreDirs) delete_station_in(dir, station, kept);
  vm_sync_store_dirs();
  after_deletion(channel);
}

void vm_update_message_info(uint8_t channel, const uint8_t* payload, uint16_t length) {
  if (channel >= kVoiceChannels || too_short(172, length, 3)) return;
  // Set before the header update, which finds the message through info_number.
  g_voice_channels[channel].info_number = get_be16(payload + 1);
  vm_parse_message_info(channel, payload, length);
  // The header is rebuilt from the channel, so fields the order did not carry are written with the
  // values the channel already held.
  vm_update_message_header(channel);
}

void vm_delete_all_greetings() {
  for (unsigned type = 1; type <= static_cast<unsigned>(kGreetingTypes); ++type) vm_remove_greetings_of_type(type);
  vm_sync_store_dirs();
  vm_clear_full_indicator();
  // The inventories are read from the files, so they must follow the removals to show the new
  // state.
  vm_report_all_greetings(0);
}

void vm_delete_callee_messages(uint8_t channel, const uint8_t* payload, uint16_t length) {
  (void)channel;  // the full notice goes to slot 0
  const uint8_t* first = ie_value(payload, length, kIeFirstStation, 2);
  const uint8_t* last = ie_value(payload, length, kIeLastStation, 2);
  if (first == nullptr || last == nullptr) return;
  unsigned lo = get_be16(first), hi = get_be16(last);
  if (lo == 0 || hi == 0) return;
  // Equal bounds: that station; else from the first up to one below the last.
  unsigned want = hi == lo ? 1 : hi > lo ? hi - lo : 0;
  // The upper bound is not included: 100 to 103 gives 100, 101 and 102, while 100 to 100 gives
  // station 100. A first number above the last gives no station. The cut keeps the loop within
  // g_callee_numbers.
  if (want > kCalleeNumbers) {
    TracePrintf("callee range %u to %u cut to %u stations\r\n", lo, hi, static_cast<unsigned>(kCalleeNumbers));
    want = kCalleeNumbers;
  }
  for (unsigned i = 0; i < want; ++i) {
    // Emptied first, because u16_to_decimal_string writes nothing for 65534 and 65535; a number
    // from an earlier order would otherwise stay and have its messages deleted.
    g_callee_numbers[i][0] = '\0';
    u16_to_decimal_string(static_cast<uint16_t>(lo + i), g_callee_numbers[i]);
    TracePrintf("physical number of callee %s\r\n", g_callee_numbers[i]);
  }
  vm_delete_messages_of_callees(want);
  vm_sync_store_dirs();
  after_deletion(0);
}
