// FTP backup of one station's messages (call-server type 170, answered by 168): four
// jobs served once a second by "_SpBackupFtpClientThread" over passive FTP, one file
// "<number>_<element 72>.pcm" per message holding its header, preamble and body.
//
// The main thread fills a free job and sets its control state to 1 last; from then on
// only the backup thread touches it until it clears it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "link/control/link_hooks.h"

constexpr int kBackupFiles = 2000;
constexpr size_t kBackupName = 10;
constexpr size_t kBackupData = 16384;
constexpr uint8_t kTypeBackupAnswer = 168;
constexpr uint32_t kBackupWaitTicks = 1000;      // 10 s: connects, sends, the last 226
constexpr uint32_t kBackupSilenceTicks = 6000;   // 60 s without a reply ends the dialogue
// The board's FTP credential setting, shared with the FTP firmware download.
constexpr const char* kFtpCredentialKey = "FTPPASSWD";
constexpr const char* kFtpCredentialDefault = "quillmot";

struct SpBackupSession {
  uint8_t type, sub_type, tries;
  int32_t csock, dsock;
  std::atomic<uint32_t> cstate;   // 0 free, 1 to connect, 2 in dialogue
  uint32_t dstate;                // 1 while a file is sent
  int32_t step;
  uint32_t last_activity;
  char line[513];
  uint8_t data[kBackupData];
  uint32_t server_ip;             // host order
  sockaddr_in local, server, data_addr;
  uint16_t port;
  int32_t files_sent, files_total, current;
  char files[kBackupFiles][kBackupName];
  int32_t fd;
  uint8_t header_sent, pre_pending;
  char pre_path[40];
  char usr_path[40];
  uint8_t awaiting_last_226;      // QUIT TRUE waits for the last file's 226
  uint32_t last_sent_tick;
};

extern SpBackupSession g_spbackup_jobs[kSpBackupJobs];
extern std::atomic<uint8_t> g_spbackup_run;

void spbackup_init_sessions();
uint8_t spbackup_start_thread();
void spbackup_request(uint8_t channel, const uint8_t* payload, uint16_t length);  // type 170 elements
int spbackup_find_empty_place(uint32_t server);
int spbackup_collect_station_files(int job, const char* station);
void spbackup_thread_pass();      // one second's work without the sleep
void spbackup_process_control(int job);
void spbackup_send_data(int job);
void Clear_SpBackup_FtpCli(int job);
// The data port of a "227" reply (its address is not used).
uint16_t spbackup_parse_pasv_port(const char* reply);
// The code of an FTP reply's first word when it is exactly three digits ("220-..." is
// not 220), else -1.
int ftp_reply_code(const char* reply);
void ftp_credential(char* out, size_t size);
uint32_t spbackup_state(uint8_t job);
void spbackup_state_clear(uint8_t job);
