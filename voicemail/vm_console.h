// The engine's operations behind the maintenance console's commands: listings, dumps
// and deletions on the message store, the USB backup, the DSP's statistics and trace
// switches, and the network statistics' tables. Each runs on the console's thread,
// prints with TracePrintf (console output port 0) and returns to the prompt.
#pragma once

#include <cstdint>

// ---- Store (show, dir, cat, rm) ----
void con_list(const char* word);                 // "c" config keys, "s" greetings, "u" messages
void con_list_greetings();
void con_list_user_messages();
void con_config_table_dump();                    // credential keys' values masked
void con_dir(const char* path);                  // entries with sizes, descending, and free kB
void con_dump_file(const char* word, uint16_t number);  // ui, up, um, p1-p3, s1-s3
void con_dump_web_file(const char* name);        // text for htm/js/css/txt, else hex
void con_delete(const char* word, uint16_t number);     // u, p1-p3, s1-s3, h
void con_delete_file(const char* name);          // store and web extensions only
void con_prompt_versions();                      // "ver": the three prompt sets' versions

// ---- USB backup ("backup") ----
int usb_backup_messages();                       // WAV files written, -1 no stick
int usb_mount_check();                           // 1 when "/dev/sda" is mounted

// ---- DSP diagnostics ("eth", "dsp stat", "dbg", "ud") ----
int print_eth_stats(int mode);                   // the console passes 0; 0
int print_voice_stats(int connection, int code); // code 16 part 1, 1 part 2; 0
void set_vapi_log_level(int module, int level);  // every library trace level := level
void set_ud_trace(int port, int on);             // port 0..7, 8 all
void set_spu_trace(int port, int bits);          // port 0..7 only
void set_ud_trace_dest(uint32_t address, const uint8_t mac[6]);  // address in network order

// ---- Network statistics ("nmsst", "vstat"): voicemail/vm_nms.h ----
void nms_dump_stat_tables();
void nms_print_voice_stats(uint8_t channel, int mode);
