// What the link control uses of the subsystems built after it: the voice-mail engine,
// the web interface and the maintenance console. Each registers one table at start-up,
// before `net_link_init` (`g_link_vm_ops.install(&table)`); until then the do-nothing
// defaults serve (no connection, no job, no download, no prompt set, and every message
// of the engine's types dropped), so the link runs and is tested without those
// libraries. Data stays with its owner: the link asks for what it needs of the
// engine's, the web interface's and the console's data through their functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/control/link_msg.h"
#include "platform/hook_table.h"

constexpr int kUmsJobs = 16;        // mail jobs; the link clears the first eight at start-up
constexpr int kSpBackupJobs = 4;    // FTP backup jobs
constexpr int kPromptSets = 3;
constexpr size_t kPromptVersionText = 16;
constexpr int kNmsStatSlots = 5;

// One statistics request of the call server (type 144), as the timed service reads it.
struct NmsStatData {
  uint8_t in_use;
  uint8_t type;            // 1 packet, 2 voice statistics
  uint8_t period;          // in units of 670 ticks
  uint16_t count;          // reports wanted
  uint16_t reports_sent;
  uint16_t timer;          // 67-tick steps to the next report
  uint32_t channel_mask;   // bit 31 = channel 0 ... bit 24 = channel 7
  uint32_t msid;           // the call server's request id, its four bytes as received
  uint8_t target;          // voice: 0 to 2 (1 all channels)
  uint32_t ended_mask;     // channels whose connection ended while measured
};

// One prompt set's version as the link's reports carry it.
struct PromptSetVersion {
  char code[kPromptVersionText];  // version code, NUL-padded; empty when the set has none
  uint16_t ccode;                 // calling code of the set's nation, 0xFFFF unknown
};

// A handler of received link messages (main thread).
using LinkHandler = void (*)(const LinkRxMsg& msg);

struct LinkVoiceMailOps {
  // ---- Handlers of the engine's message types ----
  LinkHandler vm_channel_audit;             // 2
  LinkHandler vm_greeting_compat_hook;      // 33, first step
  LinkHandler vm_report_all_greetings;      // 33, second
  LinkHandler vm_check_full;                // 33, third (the link then marks itself ready)
  LinkHandler vm_query_file;                // 34
  LinkHandler vm_delete_all_user_messages;  // 36
  LinkHandler vm_report_free_memory;        // 39
  LinkHandler vc_on_connect;                // 66
  LinkHandler vc_on_disconnect;             // 67
  LinkHandler vc_on_type73;                 // 73
  LinkHandler nms_on_stat_request;          // 144
  LinkHandler Cmd_Line_Control;             // 145
  LinkHandler ann_play_phrase;              // 160
  LinkHandler vm_record_request;            // 161
  LinkHandler vm_record_stop;               // 162
  LinkHandler vm_play_request;              // 163
  LinkHandler vm_play_stop;                 // 164
  LinkHandler vm_delete_request;            // 165
  LinkHandler vm_moh_play;                  // 167
  LinkHandler vm_record_preamble_request;   // 168
  LinkHandler vm_record_preamble_stop;      // 169
  LinkHandler spbackup_request;             // 170
  LinkHandler vm_delete_station_messages;   // 171
  LinkHandler vm_update_message_info;       // 172
  LinkHandler ums_request_mail;             // 173
  LinkHandler ums_set_sender;               // 174
  LinkHandler vm_delete_all_greetings;      // 175
  LinkHandler vm_delete_all_messages_cmd;   // 176
  LinkHandler vm_delete_callee_messages;    // 177

  // ---- Operations (main thread) ----
  void (*vc_channel_reset)(uint8_t channel);          // ends play or record, destroys the connection
  void (*destroy_port_connection)(uint8_t channel);   // destroys the DSP connection, id := -1
  void (*vm_channel_init)(uint8_t channel);           // start-up initialiser of a channel record
  void (*vm_flags_clear)();                           // store-full LED, mailer and backup started flags := 0
  void (*vm_channel_flags_clear)(uint8_t channel);    // UD and SPU trace switches, both directions := 0
  void (*spbackup_init_sessions)();                   // the four backup jobs reset
  void (*prompt_load_versions)();                     // reloads the prompt-set versions
  void (*nms_flush_alerts)();
  void (*nms_read_netdev_stats)();
  void (*nms_send_packet_report)(uint8_t slot);
  void (*nms_send_voice_report)(uint8_t slot);
  void (*nms_update_voice_counters)(uint8_t channel, uint8_t slot);
  void (*nms_clear_stat_slot)(uint8_t slot);

  // ---- The engine's data, asked (any thread) ----
  int32_t (*chan_conn_id)(uint8_t channel);           // g_chan_conn_id: DSP connection id, -1 none
  void (*rtp_port_set)(uint8_t channel, uint16_t port);  // g_rtp_port_table: local RTP port, network order
  uint8_t (*channel_state)(uint8_t channel);          // 0 idle, 1 playing, 2 recording
  uint32_t (*ums_state)(uint8_t job);                 // state word of mail job 0..15, 0 free
  void (*ums_state_clear)(uint8_t job);
  uint32_t (*spbackup_state)(uint8_t job);            // control-socket state word of backup job 0..3
  void (*spbackup_state_clear)(uint8_t job);
  PromptSetVersion (*prompt_version)(uint8_t set);    // of set 0..2, as last loaded
  NmsStatData (*nms_stat)(uint8_t slot);              // statistics request 0..4
  void (*nms_stat_timer_set)(uint8_t slot, uint16_t timer);
  // g_sender_email and g_sender_domain := the texts (each at most kSenderText - 1).
  void (*sender_set)(const char* email, const char* domain);
};

struct LinkWebOps {
  uint8_t (*downloading)();              // g_bDownloading: 1 while a firmware or voice-file download runs
  void (*downloading_clear)();           // g_bDownloading := 0 (start-up)
  int (*FtpClientCreate)();              // starts the FTP firmware download; 1
  void* (*_RomDownFromDurp)(void* arg);  // thread body of the TFTP download from the call server
};

struct LinkConsoleOps {
  int (*psu_CtrlSend)(const uint8_t* msg, uint16_t length);  // to the power-supply monitor; length
  uint8_t (*check_cabinet)();            // g_oCheckCabinet: power-supply monitoring on
  void (*check_cabinet_set)(uint8_t on);
};

extern HookTable<LinkVoiceMailOps> g_link_vm_ops;
extern HookTable<LinkWebOps> g_link_web_ops;
extern HookTable<LinkConsoleOps> g_link_console_ops;
