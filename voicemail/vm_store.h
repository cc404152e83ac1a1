// The message store on the two flash stores: its directories and file names, the
// 132-byte header of every user message (voicemail/vm_store_layout.h), the roomier-store
// rule for new files, free space and the full rules, the store-full lamp, deletions,
// the message information of a recording order and two digit-to-text functions.
//
// Store 0 is "/mnt/nand1/msg/", store 1 "/mnt/nand2/". A number exists on one store at
// a time; every lookup tries store 0 first. Operations open, use and close their own
// files on the caller's thread (main, console, web server or DSP receive thread) and
// keep no cache: free space is measured anew at every call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint32_t kStoreFullKb = 2064;         // both stores at or below this: the store is full
constexpr uint32_t kStoreNearlyFullKb = 2049;   // a store below this is nearly full after a recording
constexpr uint32_t kStoreRecordStopKb = 2048;   // a running recording stops at or below this
constexpr uint32_t kStoreNewMessageKb = 260;    // a new user message needs a store with more
constexpr uint8_t kTypeStoreFull = 40;          // the full notice to the call server
constexpr size_t kStorePath = 40;               // every store path fits, NUL included
constexpr char kPartSuffix[] = ".part";  // a file being written, beside the name it takes once whole

// File kinds of the call server's orders.
constexpr uint8_t kKindGreeting = 0;
constexpr uint8_t kKindUserMessage = 1;
constexpr uint8_t kKindPrompt = 17;

extern std::atomic<uint8_t> g_oFullLedOn;  // 1 while the store has the full lamp on

// ---- Paths and lookup ----
// The path of a store's file into `out` (kStorePath): the user message, preamble or
// system greeting of `number` (`type` for a greeting only). False when it does not fit.
bool vm_usr_path(int store, unsigned number, char* out);
bool vm_pre_path(int store, unsigned number, char* out);
bool vm_sys_path(int store, unsigned type, unsigned number, char* out);
// The order's file reference: payload byte 0 the kind, bytes 1-2 the number (big-endian),
// byte 3 the greeting type (kind 0) or prompt set (kind 17); kind 1 has type 0. A
// field the payload lacks reads 0.
uint16_t vm_parse_file_ref(const uint8_t* payload, uint16_t length, uint8_t* kind, uint8_t* type);
int vm_remove_file(const char* path);                              // 1 opened and removed, else 0
void vm_delete_message_files(uint8_t kind, uint8_t type, uint16_t number);  // kind 1: .pre, .usr; 0: .sys
void vm_delete_preamble(uint16_t number);                          // "%d.pre" on both stores
int vm_delete_greeting_by_name(unsigned type, const char* name);   // store 0's, else store 1's; 1 removed

// The preamble path of message `number`'s header into `out` (kStorePath): it counts
// only when, ended within its 40-byte field, it is "/mnt/nand1/msg/<number>.pre" or
// "/mnt/nand2/<number>.pre", the only forms the board writes; anything else (also a
// damaged field) reads "empty". 1 names a preamble, 0 "empty". The one reader of the
// field for every order, the mailer and the backups.
int vm_preamble_of_header(const uint8_t field[40], uint16_t number, char* out);
// The same from the open ".usr" `fd` (its position is left at the field's end); -1
// when the field cannot be read (`out` then reads "empty").
int vm_read_preamble_path(int fd, uint16_t number, char* out);

// ---- Free space ----
uint32_t vm_free_kbytes(const char* directory);  // 0 when it cannot be opened or measured
uint32_t vm_drive_free_kbytes(int store);        // store 0's or (any other) store 1's
int vm_drive_nearly_full(int store);             // 1 below kStoreNearlyFullKb
bool vm_store_full(uint32_t f0, uint32_t f1);    // both at or below kStoreFullKb
uint32_t vm_free_mbytes(uint32_t f0, uint32_t f1);  // reports' megabytes: F0 + F1 - 2064, rounded as they are
int vm_check_space_for_record(uint8_t channel, uint8_t* code);  // 1 refuse (code 3), 0 admit (code 1, 2 or kept)
int vm_check_full_notify(uint8_t channel);       // both full: lamp, type 40 {1} on the slot; 1
void vm_check_full_led();                        // both full: lamp; the LED service's hook
void vm_print_free_memory();                     // "[Memory]" and the free megabytes

// ---- Store-full lamp ----
void gpio_full_led(int on);                      // on also sets g_oFullLedOn
void vm_clear_full_indicator();                  // off when this store lit it

// ---- Headers and message information ----
// The ".usr" with its header on the roomier store; 1 or 0. The header is written and
// synced under the message's name with kPartSuffix and then renamed to the message.
int vm_create_user_message(uint8_t channel);
int vm_write_message_header(int fd, uint8_t channel);  // the whole header in one write, synced, then closes fd; 1 or 0
// Syncs a directory, so that the files created, renamed or removed in it keep their
// names after a power cut; 0, or -1 when the directory cannot be synced.
int vm_sync_dir(const char* directory);
constexpr size_t kSyncDirPath = 256;   // the longest directory vm_sync_dir_of takes, NUL included
int vm_sync_dir_of(const char* path);  // the directory that holds `path`
void vm_sync_store_dirs();             // both stores' directories
// The file written and synced under `part` (its target's name with kPartSuffix) takes
// the name `target`, replacing what was there, and the folder is synced: a power cut
// leaves the old file or the new one whole. 1, or 0 (`part` is removed, `target` kept).
int vm_take_name(const char* part, const char* target);
bool vm_ends_with(const char* text, const char* tail);
// Removes the files of `directory` (not its directories) whose names `pick` chooses;
// the count removed.
int vm_remove_files_where(const char* directory, bool (*pick)(const char* name));
void vm_write_preamble_ref(uint8_t channel);     // the preamble path into the message's header
int vm_update_message_header(uint8_t channel);   // numbers, CLI, date and time of info_number; 1 found
// The message information elements of an order payload (after its 3-byte file
// reference) into the channel; a missing or short element leaves its field as it is.
void vm_parse_message_info(uint8_t channel, const uint8_t* payload, uint16_t length);
// Decimal text of 1 to 65533 (at most 6 bytes with the NUL); 0, 65534, 65535 write nothing.
void u16_to_decimal_string(uint16_t value, char* out);
// The dialled digits of the nibbles, most significant first (1-9, 10 "0", 11 "*",
// 12 "#"; 0 and 13-15 nothing), NUL-terminated (at most 9 bytes).
void dial_digits_to_string(uint32_t value, char* out);
