// The call server's orders on the message store (link message types 33, 34, 36, 39,
// 165, 171, 172, 175, 176 and 177): the greeting inventory and the full notice of the
// ready order, file queries, free space, single and bulk deletions of messages and
// greetings, and the rewrite of a message's information.
//
// Each handler takes the channel of the order's slot and the order's payload (the
// bytes after its type and length) and reads nothing outside it; an order too short
// for what it reads is ignored with a trace. All handlers run on the main thread and
// finish before they return. The shared operations below them also serve the console
// and the web interface on their own threads, without a lock: each works on its own
// descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t kTypeGreetingInventory = 33;   // the ready order; also the inventory sent to slot 0
constexpr uint8_t kTypeFileQuery = 34;
constexpr uint8_t kTypeFreeSpace = 39;
constexpr uint8_t kTypeDeleteConfirm = 165;
constexpr uint8_t kTypeDeleteRefused = 166;
constexpr size_t kGreetingInventory = 33;        // type byte and sixteen 16-bit words
constexpr int kGreetingTypes = 3;                // greeting types 1 to 3
constexpr int kGreetingsPerType = 100;           // greeting numbers 1 to 100
constexpr int kUserMessageMax = 2000;            // user message numbers 1 to 2000
constexpr size_t kCalleeNumbers = 600;           // entries of g_callee_numbers
constexpr size_t kCalleeText = 10;               // one entry: a station number's decimal text

// The stations order 177 names, as decimal texts; filled on the main thread by each
// order 177 and read by vm_delete_messages_of_callees.
extern char g_callee_numbers[kCalleeNumbers][kCalleeText];

// ---- Link handlers (main thread) ----
void vm_greeting_compat_hook(const uint8_t* payload, uint16_t length);              // 33, first step
void vm_report_all_greetings(uint8_t channel);                                      // 33, second
void vm_check_full(uint8_t channel);                                                // 33, third: type 40 {1} or {0}
void vm_query_file(uint8_t channel, const uint8_t* payload, uint16_t length);       // 34
void vm_delete_all_user_messages();                                                 // 36 (also console, web)
void vm_report_free_memory(uint8_t channel);                                        // 39, to slot 0
void vm_delete_request(uint8_t channel, const uint8_t* payload, uint16_t length);   // 165: 165 or 166
void vm_delete_station_messages(uint8_t channel, const uint8_t* payload, uint16_t length);  // 171
void vm_update_message_info(uint8_t channel, const uint8_t* payload, uint16_t length);      // 172
void vm_delete_all_greetings();                                                     // 175 (also console)
void vm_delete_all_messages_cmd(uint8_t channel, const uint8_t* payload, uint16_t length);  // 176
void vm_delete_callee_messages(uint8_t channel, const uint8_t* payload, uint16_t length);   // 177

// ---- Operations shared with the console and the web interface (any thread) ----
// The 33-byte inventory of greeting type 1..3 (bit n mod 16 of big-endian word n div
// 16 for each greeting n on either store) into `out`; false for another type.
bool vm_greeting_inventory(unsigned type, uint8_t out[kGreetingInventory]);
void vm_report_greetings_of_type(unsigned type);   // that inventory as type 33 to slot 0
void vm_remove_greetings_of_type(unsigned type);   // greetings 1..100 of the type on both stores
// Removes every entry of `directory` that is no directory and whose name does not end
// in "sys"; a directory that cannot be opened is skipped.
void vm_delete_dir_except_sys(const char* directory);
// Renames greetings 21 and 22 of each type to 71 and 72 where the new number is free.
void vm_rename_greetings_new();
// Removes the messages (and their preambles) whose callee is one of the first `count`
// entries of g_callee_numbers.
void vm_delete_messages_of_callees(size_t count);
