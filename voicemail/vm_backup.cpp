// FTP backup jobs on "_SpBackupFtpClientThread".
#include "voicemail/vm_backup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "platform/boardfs.h"
#include "platform/byteorder.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/sock.h"
#include "platform/systhread.h"
#include "platform/thread_registry.h"
#include "platform/trace.h"
#include "platform/vmfile.h"
#include "voicemail/vm_mail.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_layout.h"

// The slots are shared by the request handler and the backup thread, with cstate as the hand-over:
// 0 is free, 1 is filled and waiting for a connection, 2 has its control connection up. The thread
// works on slots in state 1 or 2.
SpBackupSession g_spbackup_jobs[kSpBackupJobs];
// The thread tests this once per round, so after it is set to 0 the current pass and its sleep
// still finish.
std::atomic<uint8_t> g_spbackup_run{1};

namespace {

enum : int { kStepUser = 0, kStepPass, kStepType, kStepPasv, kStepStor, kStepTransfer, kStepDone, kStepQuit };
// Indexed by the step: each entry is the reply code awaited in that step, and a match triggers the
// next command. Steps and entries must stay in the same order.
const char* const kExpected[8] = {"220", "331", "230", "200", "227", "150", "226", "220"};
const char* const kStores[2] = {"/mnt/nand1/msg", "/mnt/nand2"};

long stamp() { return static_cast<long>(ums_get_tick()); }

// The backup's traces, shown with the console's backup trace switch.
#define BACKUP_TRACE(...) TRACE_IF(g_oTraceBackup, __VA_ARGS__)

// Setting -1 makes a second call harmless, which matters because file_done and
// Clear_SpBackup_FtpCli may both close the same descriptor.
void close_fd(int32_t& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void close_file(int32_t& fd) {
  if (fd >= 0) VmFileClose(fd);
  fd = -1;
}

// Sends all of `data` on `sock` while it is connected, giving up after 10 s without
// progress.
bool send_all(int sock, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  uint32_t start = ums_get_tick();
  while (done < length) {
    if (!Is_Connected(sock)) return false;
    ssize_t r = SendIfConnected(sock, p + done, length - done, MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<size_t>(r);
      start = ums_get_tick();
      continue;
    }
    // The timer restarts after each successful send, so a slow but moving transfer is not cut off,
    // however long it takes in total.
    if (ums_tick_expired(start, kBackupWaitTicks)) return false;
    ums_delay(1);
    usleep(1000);
  }
  return true;
}

// Sends what is already in j.line; `shown` replaces it in the trace alone.
bool send_control(int job, const char* shown) {
  SpBackupSession& j = g_spbackup_jobs[job];
  BACKUP_TRACE("\r\n%06ld %d] %s\r\n", stamp(), job, shown != nullptr ? shown : j.line);
  return send_all(j.csock, j.line, std::strlen(j.line));
}

bool send_command(int job, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool send_command(int job, const char* format, ...) {
  SpBackupSession& j = g_spbackup_jobs[job];
  va_list ap;
  va_start(ap, format);
  // The command overwrites j.line, where the last reply was kept, and text beyond the buffer is
  // cut off.
  std::vsnprintf(j.line, sizeof j.line, format, ap);
  va_end(ap);
  return send_control(job, nullptr);
}

// QUIT with TRUE only when every listed file went and the server confirmed the last.
void send_quit(int job, bool confirmed = true) {
  SpBackupSession& j = g_spbackup_jobs[job];
  // A job that sent 2 of 3 files reports FALSE even when nothing failed on the last reply, and so
  // does one with no files.
  bool ok = confirmed && j.files_sent >= j.files_total && j.files_sent > 0 && j.files_total > 0;
  j.step = kStepDone;
  send_command(job, "%s %s\r\n", "QUIT", ok ? "TRUE" : "FALSE");
  j.step = kStepQuit;
}

// QUIT has to go first: clearing closes the control socket and zeroes the counts that decide
// between TRUE and FALSE.
void quit_and_clear(int job, bool confirmed = true) {
  send_quit(job, confirmed);
  Clear_SpBackup_FtpCli(job);
}

// Accepts 1.usr to 2000.usr without leading zeros and copies the digits to `number`, which needs
// room for four digits and the terminator. "12.usr" gives "12"; "012.usr" and "2001.usr" are
// turned down.
bool usr_name_number(const char* name, char* number) {
  size_t n = std::strlen(name);
  if (n < 5 || n > 8 || std::strcmp(name + n - 4, ".usr") != 0) return false;
  unsigned v = 0;
  for (size_t i = 0; i < n - 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(name[i] - '0');
  }
  if (name[0] == '0' || v < 1 || v > 2000) return false;
  std::memcpy(number, name, n - 4);
  number[n - 4] = 0;
  return true;
}

// Looks in the first store, then the second, and leaves the path that opened in j.usr_path. The
// descriptor is closed again at once; the later steps reopen the file by that path.
bool open_message(SpBackupSession& j, const char* listed) {
  char name[kBackupName];
  std::snprintf(name, sizeof name, "%s", listed);
  for (int store = 0; store < 2; ++store) {
    std::snprintf(j.usr_path, sizeof j.usr_path, store == 0 ? "/mnt/nand1/msg/%s.usr" : "/mnt/nand2/%s.usr", name);
    int fd = VmFileOpen(j.usr_path, O_RDONLY);
    if (fd >= 0) return VmFileClose(fd), true;
  }
  return false;
}

// Prepares the current file for sending and returns 1, or 0 when the message cannot be found or
// its preamble lookup fails.
int DataFileCheck(int job) {
  SpBackupSession& j = g_spbackup_jobs[job];
  if (!open_message(j, j.files[j.current])) {
    BACKUP_TRACE("\r\n%06ld %d] No File Exists\r\n", stamp(), job);
    return 0;
  }
  int fd = VmFileOpen(j.usr_path, O_RDONLY);
  // Only the message's own preamble counts; a damaged field reads "empty".
  static_assert(sizeof j.pre_path >= kStorePath, "a preamble path fits");
  uint16_t number = static_cast<uint16_t>(std::strtoul(j.files[j.current], nullptr, 10));
  int pre = fd >= 0 ? vm_read_preamble_path(fd, number, j.pre_path) : -1;
  if (fd >= 0) VmFileClose(fd);
  if (pre < 0) {
    BACKUP_TRACE("\r\n%06ld %d] No File Exists\r\n", stamp(), job);
    return 0;
  }
  // This resets the per-file state: a cleared header_sent makes spbackup_send_data begin with the
  // header, and pre_pending puts the preamble ahead of the message body.
  j.pre_pending = pre == 1 ? 1 : 0;
  j.header_sent = 0;
  return 1;
}

// Returns 0 on success, the opposite sense of DataFileCheck. The socket is stored in j.dsock only
// once connected, so a failed attempt is closed here and leaves nothing to clean up.
int SpBackup_InitDataSocket(int job) {
  SpBackupSession& j = g_spbackup_jobs[job];
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  // The DSCP value fills the upper six bits of the TOS byte, hence the factor 4: 46 becomes 184.
  int buf = 1024, tos = g_rtp_dscp.load() * 4;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The address is that of the control connection; from the PASV reply only the port is used.
  j.data_addr = j.server;
  j.data_addr.sin_port = htons(j.port);
  bool up = ums_connect_wait(fd, j.data_addr, ums_get_tick(), kBackupWaitTicks, Is_Connected);
  if (!up) {
    close(fd);
    j.dstate = 0;
    BACKUP_TRACE("\r\n%06ld %d] Fail to data connection\r\n", stamp(), job);
    return 1;
  }
  j.dsock = fd;
  return 0;
}

// Reads the header into j.data and leaves j.fd open where the sound data starts: at the beginning
// of the preamble file, or just past the header of the message. Returns the bytes read, or -1 when
// a file does not open; the caller checks for a full header.
int spbackup_read_header(int job) {
  SpBackupSession& j = g_spbackup_jobs[job];
  int fd = VmFileOpen(j.usr_path, O_RDONLY);
  if (fd < 0) return -1;
  int n = VmFileRead(fd, kUserMessageHeader, j.data);
  VmFileClose(fd);
  BACKUP_TRACE("\r\n%06ld %d] Header Read [%s]\r\n", stamp(), job, j.usr_path);
  if (j.pre_pending) {
    j.fd = VmFileOpen(j.pre_path, O_RDONLY);
  } else {
    j.fd = VmFileOpen(j.usr_path, O_RDONLY);
    if (j.fd >= 0) VmFileSeek(j.fd, static_cast<off_t>(kUserMessageHeader), SEEK_SET);
  }
  if (j.fd < 0) return -1;
  return n;
}

// After a file: the next PASV round on the server's 226, or the last file's 226.
void file_done(int job) {
  SpBackupSession& j = g_spbackup_jobs[job];
  close_file(j.fd);
  // In stream mode the end of the data connection is what tells an FTP server that the file is
  // complete, so the sending side is shut before the socket is closed.
  if (j.dsock >= 0) shutdown(j.dsock, SHUT_WR);
  close_fd(j.dsock);
  ++j.files_sent;
  ++j.current;
  BACKUP_TRACE("\r\n%06ld %d] Get Next File Sent[%d], Total[%d]\r\n", stamp(), job, j.files_sent, j.files_total);
  j.dstate = 0;
  if (j.files_sent < j.files_total) {
    // The server's 226 for this file is still to come. It arrives in the PASV step, where
    // spbackup_process_control answers it with the next PASV.
    j.step = kStepPasv;
    return;
  }
  // The last file counts once the server confirmed it.
  j.step = kStepDone;
  // This flag switches the control side to the shorter wait for the final 226, counted from
  // last_sent_tick.
  j.awaiting_last_226 = 1;
  j.last_sent_tick = ums_get_tick();
}

void data_failed(int job, const char* why) {
  SpBackupSession& j = g_spbackup_jobs[job];
  BACKUP_TRACE("\r\n%06ld %d] %s, Clear_SpBackup_FtpCli\r\n", stamp(), job, why);
  j.dstate = 0;
  quit_and_clear(job, false);
}

}  // namespace

void ftp_credential(char* out, size_t size) {
  // An empty stored value counts as missing, so the default replaces it too.
  if (ConfigGetParam(kFtpCredentialKey, out, size) != kConfigOk || out[0] == 0)
    std::snprintf(out, size, "%s", kFtpCredentialDefault);
}

int ftp_reply_code(const char* reply) {
  // The code must be three digits ended by a space, a line end or the end of the text: "226 Done"
  // gives 226, while "226-Done" gives -1.
  size_t n = std::strcspn(reply, " \r\n");
  if (n != 3) return -1;
  for (int i = 0; i < 3; ++i)
    if (reply[i] < '0' || reply[i] > '9') return -1;
  return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

uint16_t spbackup_parse_pasv_port(const char* reply) {
  const char* p = std::strchr(reply, '(');
  if (p == nullptr) return 0;
  int skipped = 0;
  // The bracket itself is the first non-digit counted, so the fifth is the comma after the four
  // address numbers, and p stops at the high port number.
  while (*p != 0 && skipped < 5) {
    if (*p < '0' || *p > '9') ++skipped;
    ++p;
  }
  unsigned long p1 = 0, p2 = 0;
  int d = 0;
  while (*p >= '0' && *p <= '9') {
    if (d++ < 11) p1 = p1 * 10 + static_cast<unsigned long>(*p - '0');
    ++p;
  }
  d = 0;
  for (; *p != 0; ++p)
    if (*p >= '0' && *p <= '9' && d++ < 11) p2 = p2 * 10 + static_cast<unsigned long>(*p - '0');
  // The two numbers are the high and low byte of the port: a reply ending in 19,137 gives 19 * 256
  // + 137 = 5001. Without a bracket the result is 0.
  return static_cast<uint16_t>((p1 % 256) * 256 + p2);
}

void spbackup_init_sessions() {
  for (int i = 0; i < kSpBackupJobs; ++i) {
    SpBackupSession& j = g_spbackup_jobs[i];
    // Descriptor 0 is a valid one, so an unused field must hold -1 or close_fd would close
    // something else.
    j.csock = j.dsock = j.fd = -1;
    j.cstate = 0;
    j.dstate = 0;
    j.files_sent = j.files_total = j.current = 0;
    j.tries = 0;
    j.step = -1;
  }
}

void Clear_SpBackup_FtpCli(int job) {
  SpBackupSession& j = g_spbackup_jobs[job];
  close_fd(j.csock);
  close_fd(j.dsock);
  close_file(j.fd);
  j.type = j.sub_type = j.tries = 0;
  j.dstate = 0;
  j.files_sent = j.files_total = j.current = 0;
  j.header_sent = j.pre_pending = j.awaiting_last_226 = 0;
  j.step = -1;
  // cstate goes last: 0 offers the slot to spbackup_find_empty_place, and a new request may fill
  // it from then on.
  j.cstate = 0;
}

// Returns a free slot, or -1 when all are taken or a job for this server already runs. The server
// check covers every slot first, so a duplicate is refused even when there is room.
int spbackup_find_empty_place(uint32_t server) {
  for (int i = 0; i < kSpBackupJobs; ++i)
    if (g_spbackup_jobs[i].cstate != 0 && g_spbackup_jobs[i].server_ip == server) {
      TracePrintf(" **** Server Duplicated ****\r\n");
      return -1;
    }
  for (int i = 0; i < kSpBackupJobs; ++i)
    if (g_spbackup_jobs[i].cstate == 0) {
      TracePrintf("EmptyPlace[%d]\r\n", i);
      return i;
    }
  return -1;
}

// Fills j.files with the numbers of the messages for `station` and returns how many there are, at
// most kBackupFiles over both stores. It writes into the slot while cstate is still 0, so the
// thread does not touch it.
int spbackup_collect_station_files(int job, const char* station) {
  SpBackupSession& j = g_spbackup_jobs[job];
  int count = 0;
  for (const char* dir : kStores) {
    struct dirent** list = nullptr;
    // If the scan fails, n is negative, the loop is skipped and the null list is harmless to free.
    int n = bfs_scandir(dir, &list, nullptr, alphasort);
    for (int i = n - 1; i >= 0; --i) {
      char number[kBackupName] = {};
      // Once the list is full the loop keeps running, because every remaining directory entry
      // still has to be freed.
      if (count < kBackupFiles && usr_name_number(list[i]->d_name, number)) {
        char path[300];
        std::snprintf(path, sizeof path, "%s/%s", dir, list[i]->d_name);
        int fd = VmFileOpen(path, O_RDONLY);
        uint8_t head[kUserMessageHeader] = {};
        if (fd >= 0) {
          bool ok = VmFileRead(fd, sizeof head, head) == static_cast<int>(sizeof head);
          VmFileClose(fd);
          // The extra zero byte ends the number even when it fills the whole header field, so it
          // can be compared as a string.
          char callee[kUmhNumberSize + 1] = {};
          std::memcpy(callee, head + kUmhCalleeNumber, kUmhNumberSize);
          if (ok && std::strcmp(callee, station) == 0 && head[kUmhFlag] == 0)
            std::snprintf(j.files[count++], kBackupName, "%s", number);
        }
      }
      std::free(list[i]);
    }
    std::free(list);
  }
  return count;
}

// Takes over a backup order and answers it in every case, with result 1 when a job was set up and
// 2 when not. Setting up needs type 1, a free slot for a server not yet in use, and at least one
// matching message.
void spbackup_request(uint8_t channel, const uint8_t* payload, uint16_t length) {
  uint8_t type = 0, sub = 0;
  uint16_t station = 0, port = 0, echo = 0;
  uint32_t server = 0;
  const uint8_t* e;
  // An element is used only if its own length byte is large enough and its value lies inside the
  // payload; otherwise the field stays 0.
  if ((e = ie_find(payload, 6, length)) != nullptr && e[1] >= 2 && e + 4 <= payload + length) type = e[2], sub = e[3];
  if ((e = ie_find(payload, 1, length)) != nullptr && e[1] >= 2 && e + 4 <= payload + length) station = get_be16(e + 2);
  if ((e = ie_find(payload, 4, length)) != nullptr && e[1] >= 4 && e + 6 <= payload + length) server = get_be32(e + 2);
  if ((e = ie_find(payload, 5, length)) != nullptr && e[1] >= 2 && e + 4 <= payload + length) port = get_be16(e + 2);
  if ((e = ie_find(payload, 15, length)) != nullptr && e[1] >= 2 && e + 4 <= payload + length) echo = get_be16(e + 2);
  char text[8] = {};
  if (type == 1) u16_to_decimal_string(station, text);
  uint8_t result = 2;
  int job = spbackup_find_empty_place(server);
  if (job >= 0) {
    int found = type == 1 && text[0] != 0 ? spbackup_collect_station_files(job, text) : 0;
    if (found > 0) {
      SpBackupSession& j = g_spbackup_jobs[job];
      j.port = port;
      j.type = type;
      j.sub_type = sub;
      j.files_sent = 0;
      j.current = 0;
      j.tries = 0;
      j.server_ip = server;
      std::memset(&j.server, 0, sizeof j.server);
      j.server.sin_family = AF_INET;
      j.server.sin_port = htons(port);
      j.server.sin_addr.s_addr = htonl(server);
      std::memset(&j.local, 0, sizeof j.local);
      j.local.sin_family = AF_INET;
      // Each slot has its own local port, 6780 for job 0 and 6781 for job 1, so parallel jobs do
      // not collide in bind.
      j.local.sin_port = htons(static_cast<uint16_t>(6780 + job));
      j.local.sin_addr.s_addr = g_local_ip.load();
      j.files_total = found;
      // The thread picks the job up as soon as it sees 1, so every other field must be set before
      // this line.
      j.cstate = 1;
      result = 1;
    }
  }
  MacBytes mac = g_local_mac.get();
  // The answer is a row of tag, length and value: type and subtype, station, the six MAC bytes
  // from offset 10, the echoed value, and the result in the last byte.
  uint8_t a[23] = {6, 2, type, sub, 1, 2, static_cast<uint8_t>(station >> 8), static_cast<uint8_t>(station), 14, 6};
  std::memcpy(a + 10, mac.data(), 6);
  a[16] = 15, a[17] = 2, a[18] = static_cast<uint8_t>(echo >> 8), a[19] = static_cast<uint8_t>(echo);
  a[20] = 7, a[21] = 1, a[22] = result;
  g_vm_report_send(channel, kTypeBackupAnswer, sizeof a, a);
}

namespace {

void connect_control(int job) {
  SpBackupSession& j = g_spbackup_jobs[job];
  // Two failed attempts are allowed: each raises tries, and the pass that finds 2 gives the job
  // up.
  if (j.tries > 1) {
    BACKUP_TRACE("\r\n%06ld %d] FTP CLI Fail!!\r\n", stamp(), job);
    Clear_SpBackup_FtpCli(job);
    return;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ++j.tries;
    return;
  }
  int on = 1, tos = g_rtp_dscp.load() * 4;
  // The local port is fixed per job, so without this option an earlier connection still in
  // TIME_WAIT would make bind fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bind(fd, reinterpret_cast<const sockaddr*>(&j.local), sizeof j.local);
  setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  j.last_activity = ums_get_tick();
  bool up = ums_connect_wait(fd, j.server, j.last_activity, kBackupWaitTicks, Is_Connected);
  if (!up) {
    close(fd);
    ++j.tries;
    BACKUP_TRACE("\r\n%06ld %d] retry control socket connect\r\n", stamp(), job);
    return;
  }
  j.csock = fd;
  // The server speaks first, so the job waits for its 220 greeting before it sends USER.
  j.step = kStepUser;
  j.last_activity = ums_get_tick();
  j.cstate = 2;
  BACKUP_TRACE("\r\n%06ld %d] set cState to FTPCLI_C_CONTROL\r\n", stamp(), job);
}

}  // namespace

// Runs one step of the dialogue per call without blocking: it takes the waiting reply, compares it
// with the code expected in j.step, sends the next command and moves the step on. An unexpected
// reply ends the job, except in the PASV step.
void spbackup_process_control(int job) {
  SpBackupSession& j = g_spbackup_jobs[job];
  // One byte more than recv may fill, so the zeroed buffer always ends as a string.
  char reply[513] = {};
  ssize_t n = recv(j.csock, reply, 512, MSG_DONTWAIT);
  if (n <= 0) {
    // A result of 0 means the server closed the connection. A negative one on a live connection
    // just means that nothing has arrived yet, and then only the timeouts are checked.
    if (n == 0 || !Is_Connected(j.csock)) {
      BACKUP_TRACE("\r\n%06ld %d] No Received Control Msg, Not Connected, Clear_SpBackup_FtpCli\r\n", stamp(), job);
      Clear_SpBackup_FtpCli(job);
      return;
    }
    if (j.awaiting_last_226 && ums_tick_expired(j.last_sent_tick, kBackupWaitTicks)) {
      BACKUP_TRACE("\r\n%06ld %d] no 226 for the last file\r\n", stamp(), job);
      quit_and_clear(job, false);
    } else if (ums_tick_expired(j.last_activity, kBackupSilenceTicks)) {
      BACKUP_TRACE("\r\n%06ld %d] no reply for 60 s, Clear_SpBackup_FtpCli\r\n", stamp(), job);
      quit_and_clear(job, false);
    }
    return;
  }
  j.last_activity = ums_get_tick();
  std::memcpy(j.line, reply, sizeof j.line);
  int code = ftp_reply_code(reply);
  int step = j.step;
  bool match = step >= 0 && step < 8 && code == std::atoi(kExpected[step]);
  // A server may answer 125 instead of 150 when the data connection is already open, which is the
  // case here because it is made before STOR.
  if (step == kStepTransfer && code == 125) match = true;
  if (!match) {
    // Any reply moves this step on to PASV, not just the 200 for TYPE. From the second file on,
    // the reply is normally the 226 for the file before.
    if (step == kStepPasv) {
      j.step = kStepStor;
      if (!send_command(job, "%s\r\n", "PASV")) {
        BACKUP_TRACE("\r\n%06ld %d] Error: Send Control Message, Clear_SpBackup_FtpCli\r\n", stamp(), job);
        return quit_and_clear(job, false);
      }
      BACKUP_TRACE("\r\n%06ld %d] Not Match, %s\r\n", stamp(), job, reply);
      return;
    }
    BACKUP_TRACE("\r\n%06ld %d] Not Match, Clear_SpBackup_FtpCli, %s\r\n", stamp(), job, reply);
    return quit_and_clear(job, false);
  }
  bool sent = true;
  switch (step) {
    case kStepUser: {
      MacBytes m = g_local_mac.get();
      sent = send_command(job, "%s %s %02x%02x%02x%02x%02x%02x\r\n", "USER", "user", m[0], m[1], m[2], m[3], m[4], m[5]);
      j.step = kStepPass;
      break;
    }
    case kStepPass: {
      char cred[64];
      ftp_credential(cred, sizeof cred);
      std::snprintf(j.line, sizeof j.line, "%s %s\r\n", "PASS", cred);
      // The trace shows the replacement text, so the credential stays out of the log while j.line
      // carries the real command.
      sent = send_control(job, "PASS ****");
      j.step = kStepType;
      break;
    }
    case kStepType:
      sent = send_command(job, "%s %s\r\n", "TYPE", "I");
      j.step = kStepPasv;
      break;
    case kStepPasv:
      sent = send_command(job, "%s\r\n", "PASV");
      j.step = kStepStor;
      break;
    case kStepStor: {
      // The port from the request is no longer needed here, as the control address already holds
      // it; the field now serves the data connection.
      j.port = spbackup_parse_pasv_port(reply);
      // The data connection first: some servers answer STOR only once it is there.
      if (!DataFileCheck(job)) {
        BACKUP_TRACE("\r\n%06ld %d] DataFileCheck == FALSE\r\n", stamp(), job);
        return quit_and_clear(job, false);
      }
      BACKUP_TRACE("\r\n%06ld %d] DataFileCheck == TRUE\r\n", stamp(), job);
      int r = SpBackup_InitDataSocket(job);
      BACKUP_TRACE("\r\n%06ld %d] SpBackup_InitDataSocket %d\r\n", stamp(), job, r);
      if (r != 0) {
        BACKUP_TRACE("\r\n%06ld %d] bAckMsg %02X, Clear_SpBackup_FtpCli\r\n", stamp(), job, 0);
        return quit_and_clear(job, false);
      }
      uint16_t v = g_ie72_value.load();
      uint8_t b[2];
      // The stored value is read byte by byte as big-endian, so on a little-endian host its bytes
      // change places and 0x0100 becomes 1. Message 12 is then stored as 12_1.pcm.
      std::memcpy(b, &v, 2);
      sent = send_command(job, "%s %s_%d%s\r\n", "STOR", j.files[j.current], get_be16(b), ".pcm");
      j.step = kStepTransfer;
      break;
    }
    case kStepTransfer:
      // From here spbackup_send_data feeds the file, starting later in the same thread pass.
      j.dstate = 1;
      BACKUP_TRACE("\r\n%06ld %d] Set dState == FTPCLI_D_SEND\r\n", stamp(), job);
      return;
    case kStepDone:
      return quit_and_clear(job, true);
    default:
      BACKUP_TRACE("\r\n%06ld %d] VOK_END\r\n", stamp(), job);
      return Clear_SpBackup_FtpCli(job);
  }
  if (!sent) {
    BACKUP_TRACE("\r\n%06ld %d] Error: Send Control Message, Clear_SpBackup_FtpCli\r\n", stamp(), job);
    quit_and_clear(job, false);
  }
}

// Sends one piece per call: the header first, then a block of the preamble or the message each
// time. The server thus receives header, preamble if there is one, and message body as one file.
void spbackup_send_data(int job) {
  SpBackupSession& j = g_spbackup_jobs[job];
  if (j.dsock < 0) return;
  if (!j.header_sent) {
    int n = spbackup_read_header(job);
    if (n != static_cast<int>(kUserMessageHeader) || !send_all(j.dsock, j.data, kUserMessageHeader)) {
      BACKUP_TRACE("\r\n%06ld %d] Header Sent Error, Clear_SpBackup_FtpCli\r\n", stamp(), job);
      j.dstate = 0;
      return quit_and_clear(job, false);
    }
    j.header_sent = 1;
    return;
  }
  int n = VmFileRead(j.fd, kBackupData, j.data);
  // The end of the preamble is not the end of the file. The message is opened past its header and
  // read in the same call, so that n speaks for the message when the end is tested below.
  if (n == 0 && j.pre_pending) {
    close_file(j.fd);
    j.pre_pending = 0;
    j.fd = VmFileOpen(j.usr_path, O_RDONLY);
    if (j.fd < 0) return data_failed(job, "Data Read Fail or End of FTP");
    VmFileSeek(j.fd, static_cast<off_t>(kUserMessageHeader), SEEK_SET);
    BACKUP_TRACE("\r\n%06ld %d] Get Next Usr File\r\n", stamp(), job);
    n = VmFileRead(j.fd, kBackupData, j.data);
  }
  if (n > 0) {
    if (!send_all(j.dsock, j.data, static_cast<size_t>(n))) return data_failed(job, "Fail Data Send");
    return;
  }
  if (n == 0) return file_done(job);
  data_failed(job, "Data Read Fail or End of FTP");
}

// Three rounds over the slots: connect, handle replies, send data. The state is tested anew in
// each round because an earlier one may have connected the job or cleared it.
void spbackup_thread_pass() {
  for (int i = 0; i < kSpBackupJobs; ++i)
    if (g_spbackup_jobs[i].cstate == 1) connect_control(i);
  for (int i = 0; i < kSpBackupJobs; ++i)
    if (g_spbackup_jobs[i].cstate == 2) spbackup_process_control(i);
  for (int i = 0; i < kSpBackupJobs; ++i)
    if (g_spbackup_jobs[i].cstate == 2 && g_spbackup_jobs[i].dstate == 1) spbackup_send_data(i);
}

namespace {
void* spbackup_thread(void*) {
  thread_register("_SpBackupFtpClientThread");
  while (g_spbackup_run) {
    spbackup_thread_pass();
    // The pause also sets the pace: a job sends at most one block of kBackupData bytes per round.
    sleep(1);
  }
  return nullptr;
}
}  // namespace

uint8_t spbackup_start_thread() {
  pthread_t t;
  // The creator's 0 for success becomes 1 for the caller.
  return sys_ThreadCreate(&t, 196608, kSysThreadDefault, 8, spbackup_thread, nullptr, true) == 0 ? 1 : 0;
}

// A job number out of range reads as 0, the same as a free slot.
uint32_t spbackup_state(uint8_t job) { return job < kSpBackupJobs ? g_spbackup_jobs[job].cstate.load() : 0; }
void spbackup_state_clear(uint8_t job) {
  if (job < kSpBackupJobs) g_spbackup_jobs[job].cstate = 0;
}
