// Mail jobs: the call server's mail orders (type 173) and sender settings (type 174),
// the sixteen jobs of "SUmsThread" and their SMTP dialogue. The content between "354"
// and the end of data is vm_mail_content.h's.
//
// The main thread fills a free job and sets SUMS_READY last; from then on the mailer
// thread owns the job until it sets SUMS_IDLE after its last use. The console and the
// link's busy check read the state words only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "link/control/link_hooks.h"
#include "link/control/link_msg.h"

enum UmsState : uint32_t {
  SUMS_IDLE = 0, SUMS_READY, SUMS_HELLO, SUMS_EXT_01, SUMS_EXT_02, SUMS_AUTH_LOGIN, SUMS_USERNAME,
  SUMS_PASSWORD, SUMS_MAIL_FROM, SUMS_RCPT_TO, SUMS_SND_DATA, SUMS_SND_MAIL_HDR,
  SUMS_SND_SUB_MAIL_HDR, SUMS_SND_FILE, SUMS_SND_END, SUMS_SND_QUIT,
};

constexpr size_t kUmsCommandBuffer = 1024;
constexpr size_t kUmsReplyBuffer = 2048;   // one reply, however many reads it takes
constexpr uint32_t kUmsReplyTicks = 500;   // 5 s for a reply, a connect or a send's progress
constexpr uint8_t kTypeMailDeleted = 169;

struct UmsSlot {
  int32_t sock;
  uint16_t msg_no;
  uint16_t callee_station;
  uint32_t callee_dial;
  uint32_t caller_dial;
  char cli[24];
  uint32_t server_ip;         // host order
  sockaddr_in server;
  char recipient[40];
  char system_name[12];
  uint8_t day, month, year, weekday, hour, minute, second;
  std::atomic<uint32_t> state;
  char usr_path[40];
  char pre_path[40];
  int32_t usr_fd, pre_fd;
  int32_t remain;             // stream bytes still to send
  int32_t pre_remain;         // preamble bytes still to read
  int32_t body_size;
  char user[21];
  char cred[21];
  uint8_t attach;
  uint8_t req_chan;
  uint8_t del_opt;
  uint8_t send_result;        // 2: the whole attachment stream went out
  int32_t total, sent;
  char tz_hour[3], tz_min[3], tz_sign[2];
  uint32_t state_start;
  char cmd[kUmsCommandBuffer];
  // The reply being read, kept across reads until its last line ("ddd ") came.
  char reply[kUmsReplyBuffer + 1];
  size_t reply_len;
  uint32_t b64_column;        // characters on the attachment's current Base64 line
  uint8_t end_accepted;       // the server answered 250 to the end of data
};

extern UmsSlot g_ums_slots[kUmsJobs];
extern std::atomic<uint8_t> g_ums_run;
extern const char* const kUmsStateNames[16];

// The 10 ms clock of the mailer and the backup; tests drive it.
extern uint32_t (*g_vm_tick_clock)();
// How both send their reports to the call server (link_send_to_slot); tests watch it.
extern int32_t (*g_vm_report_send)(uint8_t slot, uint8_t type, uint16_t length, const uint8_t* payload);

uint32_t ums_get_tick();
bool ums_tick_expired(uint32_t start, uint32_t n);
void ums_delay(uint32_t n);
void ums_sleep_ms(uint32_t n);

// ---- Orders (main thread) ----
void ums_request_mail(uint8_t channel, const uint8_t* body, uint16_t length);  // type 173 body
void ums_set_sender(uint8_t channel, const uint8_t* body, uint16_t length);    // type 174 body

// ---- Mailer thread ----
uint8_t ums_start_thread();
void ums_thread_pass();           // one 200 ms pass without its sleep
void ums_process_slot(int slot);
void ums_clear_slot(int slot);
int find_idle_place();
int check_active_email_channel(int slot);
int check_send_file(int slot);
int count_idle_voice_channels();
int ums_send_buffer(int slot, ssize_t* last);
// Formats into the job's command buffer, cleared first, and sends it; 1 sent, 0 not.
int ums_send_text(int slot, const char* format, ...) __attribute__((format(printf, 2, 3)));
ssize_t ums_send_raw(int sock, const void* buffer, size_t length, int flags);
int ums_socket_connected(int sock);
// Connects the non-blocking `fd` to `to` and waits, a tick at a time, until `connected`
// says it is up, the socket reports an error, or `limit` ticks have passed since `start`.
bool ums_connect_wait(int fd, const sockaddr_in& to, uint32_t start, uint32_t limit, int (*connected)(int));
void ums_close_slot(int slot);
void ums_after_send(int slot);
void ums_report_deleted(uint8_t channel, uint16_t number, uint16_t callee_station);

// The code of a whole SMTP reply in `text` (its last line "ddd " or "ddd" alone), or -1
// while the reply is not complete; `used` gets the bytes the reply took.
int smtp_reply_code(const char* text, size_t length, size_t* used);

void ums_show_status();           // console "ums"
uint32_t ums_state(uint8_t job);
void ums_state_clear(uint8_t job);
