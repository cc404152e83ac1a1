// What the link control uses of the subsystems built after it: the voice-mail engine,
// the web interface and the maintenance console. Each fills its table at start-up,
// before `net_link_init`; until then every operation does nothing and every data
// pointer points at storage of the link's own with the engine's start values (no
// connection, no job, no download, no prompt set), so the link runs and is tested
// without those libraries.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kVmChannels = 8;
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
};

struct LinkVoiceMail {
  // ---- Operations ----
  void (*vc_channel_reset)(uint8_t channel);          // ends play or record, destroys the connection
  void (*destroy_port_connection)(uint8_t channel);   // destroys the DSP connection, id := -1
  void (*vm_channel_init)(uint8_t channel);           // start-up initialiser of a channel record
  void (*spbackup_init_sessions)();                   // the four backup jobs reset
  void (*prompt_load_versions)();                     // reloads the prompt-set versions below
  void (*nms_flush_alerts)();
  void (*nms_read_netdev_stats)();
  void (*nms_send_packet_report)(uint8_t slot);
  void (*nms_send_voice_report)(uint8_t slot);
  void (*nms_update_voice_counters)(uint8_t channel, uint8_t slot);
  void (*nms_clear_stat_slot)(uint8_t slot);

  // ---- Data ----
  int32_t* g_chan_conn_id;               // [8] DSP connection id per channel, -1 none
  uint16_t* g_rtp_port_table;            // [8] local RTP port per channel, network order
  NmsStatData* nms_stat;                 // [5]
  const char (*g_prompt_version)[kPromptVersionText];  // [3] version code per prompt set
  const uint16_t* g_prompt_ccode;        // [3] calling code per set, 0xFFFF unknown
  uint32_t* (*ums_state)(uint8_t job);   // the state word of mail job 0..15 (0 = free)
  uint32_t* (*spbackup_state)(uint8_t job);  // the control-socket state word of backup job 0..3
  uint8_t* (*channel_state)(uint8_t channel);  // 0 idle, 1 playing, 2 recording
  uint8_t* g_full_led_on;
  uint8_t* g_ums_thread_started;
  uint8_t* g_spbackup_thread_started;
  uint8_t* g_ud_trace_flags;             // [8]
  uint8_t* g_spu_trace_flags;            // [8]
  uint8_t (*g_chan_dirs)[2];             // [8][2] receive and transmit direction running
  char* g_sender_email;                  // 40 bytes each: the mail sender's address and domain
  char* g_sender_domain;
};

struct LinkWeb {
  uint8_t* g_bDownloading;               // 1 while a firmware or voice-file download runs
  int (*FtpClientCreate)();              // starts the FTP firmware download; 1
  void* (*_RomDownFromDurp)(void* arg);  // thread body of the TFTP download from the call server
};

struct LinkConsole {
  int (*psu_CtrlSend)(const uint8_t* msg, uint16_t length);  // to the power-supply monitor; length
  uint8_t* g_oCheckCabinet;              // power-supply monitoring on
};

extern LinkVoiceMail g_link_vm;
extern LinkWeb g_link_web;
extern LinkConsole g_link_console;

// The tables with their defaults again (tests).
void link_hooks_reset();
