// Mail jobs and their SMTP dialogue on "SUmsThread".
#include "voicemail/vm_mail.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "link/control/link.h"
#include "link/control/link_state.h"
#include "platform/boardfs.h"
#include "platform/globals.h"
#include "platform/systhread.h"
#include "platform/thread_registry.h"
#include "platform/trace.h"
#include "platform/vmfile.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_mail_content.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_layout.h"
#include "voicemail/voicemail.h"

// The job table; a job is known by its index. SUMS_IDLE marks a free slot, ums_request_mail hands
// one over by storing SUMS_READY, and the mail thread drives it from there back to idle.
UmsSlot g_ums_slots[kUmsJobs];
// Read once per round of the thread's loop, so clearing it ends the thread after the pass and
// sleep in progress.
std::atomic<uint8_t> g_ums_run{1};

// Indexed by the numeric state, so the order must follow the state values.
const char* const kUmsStateNames[16] = {
    "SUMS_IDLE",     "SUMS_READY",      "SUMS_HELLO",        "SUMS_EXT_01",
    "SUMS_EXT_02",   "SUMS_AUTH_LOGIN", "SUMS_USERNAME",     "SUMS_PASSWORD",
    "SUMS_MAIL_FROM", "SUMS_RCPT_TO",   "SUMS_SND_DATA",     "SUMS_SND_MAIL_HDR",
    "SUMS_SND_SUB_MAIL_HDR", "SUMS_SND_FILE", "SUMS_SND_END", "SUMS_SND_QUIT",
};

namespace {

// Hundredths of a second in 32 bits: 1 s and 250000 us give 125. The count wraps, so compare ticks
// by subtraction, as ums_tick_expired does.
uint32_t real_tick() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(tv.tv_sec) * 100u + static_cast<uint32_t>(tv.tv_usec) / 10000u;
}

int32_t link_report(uint8_t slot, uint8_t type, uint16_t length, const uint8_t* payload) {
  return link_send_to_slot(slot, type, length, payload);
}

long tick_stamp() { return static_cast<long>(ums_get_tick()); }
const char* state_name(uint32_t s) { return s < 16 ? kUmsStateNames[s] : "?"; }

constexpr uint32_t kPassMs = 200;

// An element's text: up to its first NUL or its end (whose last byte is then the
// terminator's place), at most `size` - 1 characters. False when the text holds a
// control character, or `<`/`>` where `angle` is set.
bool copy_text(char* out, size_t size, const uint8_t* e, bool angle) {
  std::memset(out, 0, size);
  // An absent element counts as an empty text, not as a refusal.
  if (e == nullptr) return true;
  const uint8_t* v = e + 2;
  uint8_t len = e[1];
  const void* zero = std::memchr(v, 0, len);
  // Without a NUL the last byte is given up: "abcde" of length 5 yields "abcd", while "ab"
  // followed by a NUL yields "ab".
  size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - v) : (len > 0 ? len - 1u : 0u);
  if (n > size - 1) n = size - 1;
  for (size_t i = 0; i < n; ++i) {
    // The recipient goes into an SMTP command line, where a CR LF would end the command and start
    // another. `out` is still all zeros when this refuses.
    if (v[i] < 0x20 || v[i] == 0x7F) return false;
    // The recipient is sent between angle brackets, so one inside it would end the address early.
    if (angle && (v[i] == '<' || v[i] == '>')) return false;
  }
  std::memcpy(out, v, n);
  return true;
}

const uint8_t* element(const uint8_t* ies, uint16_t len, uint8_t id, uint8_t width) {
  const uint8_t* e = ie_find(ies, id, len);
  if (e == nullptr) return nullptr;
  // The element and its value must lie inside the payload.
  if (static_cast<size_t>(e - ies) + 2 > len || static_cast<size_t>(e - ies) + 2 + e[1] > len) return nullptr;
  // A caller that asks for `width` bytes may read them from e + 2 on without a check of its own; a
  // width of 0 lets an empty element through.
  return e[1] >= width ? e : nullptr;
}

int send_base64(int slot, const char* text) {
  int n = 0;
  char* b = base64_encode_alloc(reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)), &n);
  if (b == nullptr) return 0;
  int r = ums_send_text(slot, "%s\r\n", b);
  // The encoded text is this function's to free, whether or not it was sent.
  std::free(b);
  return r;
}

int ums_send_ehlo(int slot) {
  char email[kSenderText], domain[kSenderText];
  ums_get_sender(email, domain);
  return ums_send_text(slot, "EHLO %s\r\n", domain);
}
int ums_send_auth(int slot) { return ums_send_text(slot, "AUTH LOGIN\r\n"); }
int ums_send_mail_from(int slot) {
  char email[kSenderText], domain[kSenderText];
  ums_get_sender(email, domain);
  return ums_send_text(slot, "MAIL FROM: <%s>\r\n", email);
}
int ums_send_rcpt_to(int slot) { return ums_send_text(slot, "RCPT TO: <%s>\r\n", g_ums_slots[slot].recipient); }
int ums_send_data(int slot) { return ums_send_text(slot, "DATA\r\n"); }
int ums_send_quit(int slot) { return ums_send_text(slot, "QUIT\r\n"); }

// Closes nothing: it overwrites the descriptors with -1, so open ones must be closed first. The
// login data is wiped, and the state comes last because SUMS_IDLE offers the slot to the next
// order.
void reset_job(UmsSlot& s) {
  s.sock = -1;
  s.usr_fd = s.pre_fd = -1;
  s.remain = 0;
  s.reply_len = 0;
  s.reply[0] = 0;
  std::memset(s.user, 0, sizeof s.user);
  std::memset(s.cred, 0, sizeof s.cred);
  s.state = SUMS_IDLE;
}

// Emptying the reply buffer keeps an answer already handled from being read again as the answer to
// the next command.
void enter(UmsSlot& s, uint32_t state, bool restart_clock = true) {
  s.state = state;
  if (restart_clock) s.state_start = ums_get_tick();
  s.reply_len = 0;
  s.reply[0] = 0;
}

// The common end of success and failure. QUIT needs the open socket, so it goes first; the files
// are closed before ums_after_send may remove them; and reset_job comes last because it frees the
// slot.
void finish_job(int slot) {
  UmsSlot& s = g_ums_slots[slot];
  ums_send_quit(slot);
  ums_close_slot(slot);
  ums_after_send(slot);
  reset_job(s);
  ums_sleep_ms(kPassMs);
}

// Opens the attachment's files and sets the stream counters; false when the mail goes
// without attachment.
bool open_attachment(int slot) {
  UmsSlot& s = g_ums_slots[slot];
  s.usr_fd = -1;
  // Tries both stores in turn; the first file that opens is sent.
  for (int store = 0; store < 2 && s.usr_fd < 0; ++store) {
    if (!vm_usr_path(store, s.msg_no, s.usr_path)) continue;
    s.usr_fd = VmFileOpen(s.usr_path, O_RDONLY);
  }
  if (s.usr_fd < 0) {
    s.usr_fd = -1;
    if (g_oTraceUms) TracePrintf("%06ld %02d> no file exist to be sent\r\n", tick_stamp(), slot);
    return false;
  }
  uint8_t pre[kUmhPreambleSize] = {};
  off_t size = VmFileSeek(s.usr_fd, 0, SEEK_END);
  // Reads the preamble field out of the file's header, refuses a file shorter than that header,
  // and leaves the file positioned at the first byte of the body.
  if (VmFileSeek(s.usr_fd, static_cast<off_t>(kUmhPreamble), SEEK_SET) < 0 ||
      VmUmsFileRead(s.usr_fd, kUmhPreambleSize, pre) != static_cast<int>(kUmhPreambleSize) ||
      size < static_cast<off_t>(kUserMessageHeader) ||
      VmFileSeek(s.usr_fd, static_cast<off_t>(kUserMessageHeader), SEEK_SET) < 0) {
    VmFileClose(s.usr_fd);
    s.usr_fd = -1;
    return false;
  }
  // Only the message's own preamble counts; a damaged field reads "empty".
  static_assert(sizeof s.pre_path >= kStorePath, "a preamble path fits");
  bool has_preamble = vm_preamble_of_header(pre, s.msg_no, s.pre_path) == 1;
  // The header is not sent, so it does not count: what follows it is the body.
  s.body_size = static_cast<int32_t>(size - static_cast<off_t>(kUserMessageHeader));
  s.b64_column = 0;
  if (!has_preamble) {
    s.pre_remain = 0;
    // Both counters start at the same value: a body of 5000 bytes gives 5058.
    s.total = s.remain = s.body_size + static_cast<int32_t>(58);
    return true;
  }
  s.pre_fd = VmFileOpen(s.pre_path, O_RDONLY);
  // A preamble that is named but cannot be opened drops the whole attachment, and the message file
  // is closed again.
  if (s.pre_fd < 0) {
    s.pre_fd = -1;
    VmFileClose(s.usr_fd);
    s.usr_fd = -1;
    return false;
  }
  off_t psize = VmFileSeek(s.pre_fd, 0, SEEK_END);
  VmFileSeek(s.pre_fd, 0, SEEK_SET);
  // A failed seek gives a negative size, which counts as an empty preamble.
  s.pre_remain = psize > 0 ? static_cast<int32_t>(psize) : 0;
  s.total = s.remain = s.pre_remain + s.body_size + 58;
  return true;
}

// Connects a job in SUMS_READY; on failure the order is lost.
void connect_job(int slot) {
  UmsSlot& s = g_ums_slots[slot];
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reset_job(s);
    return;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The DSCP takes the upper six bits of the TOS byte, hence the shift by two: 46 becomes 184.
  int tos = g_rtp_dscp.load() * 4;
  setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  // Non-blocking, so connect() returns at once and ums_connect_wait can limit the wait. That wait
  // runs on the mail thread, so the other jobs pause meanwhile.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool up = ums_connect_wait(fd, s.server, ums_get_tick(), kUmsReplyTicks, ums_socket_connected);
  if (!up) {
    if (g_oTraceUms) {
      TracePrintf("%06ld %02d> connect timeout!\r\n", tick_stamp(), slot);
      TracePrintf("%06ld %02d> close socket and init structure\r\n", tick_stamp(), slot);
    }
    // The descriptor is not in the slot yet, so ums_close_slot would miss it; it is closed here.
    close(fd);
    reset_job(s);
    return;
  }
  s.sock = fd;
  enter(s, SUMS_HELLO);
}

// Must list the same states as on_reply handles: a state missing here would go to send_step, which
// does nothing for it, and the job would stand still.
bool waiting_state(uint32_t st) {
  switch (st) {
    case SUMS_HELLO: case SUMS_EXT_01: case SUMS_EXT_02: case SUMS_PASSWORD: case SUMS_MAIL_FROM:
    case SUMS_RCPT_TO: case SUMS_SND_DATA: case SUMS_SND_MAIL_HDR: case SUMS_SND_QUIT:
      return true;
    default:
      return false;
  }
}

// `no_ack` names the command that could not be sent; it is null when the server's answer was wrong
// or the connection ended.
void fail(int slot, const char* no_ack) {
  UmsSlot& s = g_ums_slots[slot];
  if (g_oTraceUms) {
    if (no_ack != nullptr) TracePrintf("%06ld %02d> no ack - %s\r\n", tick_stamp(), slot, no_ack);
    TracePrintf("%06ld %02d> %s : false\r\n", tick_stamp(), slot, state_name(s.state));
  }
  finish_job(slot);
}

// The step after a whole reply with `code` in a waiting state.
void on_reply(int slot, int code) {
  UmsSlot& s = g_ums_slots[slot];
  switch (s.state.load()) {
    case SUMS_HELLO:
      if (code != 220) return fail(slot, nullptr);
      if (!ums_send_ehlo(slot)) return fail(slot, "Helo");
      return enter(s, SUMS_EXT_01);
    case SUMS_EXT_01:
      if (code != 250) return fail(slot, nullptr);
      // A login needs both texts; with either empty the mail goes without authentication.
      if (s.user[0] != 0 && s.cred[0] != 0) {
        if (!ums_send_auth(slot)) return fail(slot, "Auth");
        return enter(s, SUMS_EXT_02);
      }
      if (!ums_send_mail_from(slot)) return fail(slot, "MailFrom");
      return enter(s, SUMS_RCPT_TO);
    case SUMS_EXT_02:
      if (code == 334) {
        if (!send_base64(slot, s.user)) return fail(slot, "usr");
        return enter(s, SUMS_PASSWORD);
      }
      // 504 says the server does not support this AUTH method; the mail is then tried without a
      // login.
      if (code != 504) return fail(slot, nullptr);
      if (!ums_send_mail_from(slot)) return fail(slot, "MailFrom 504");
      return enter(s, SUMS_RCPT_TO);
    case SUMS_PASSWORD:
      if (code != 334) return fail(slot, nullptr);
      if (!send_base64(slot, s.cred)) return fail(slot, "pwd");
      return enter(s, SUMS_MAIL_FROM);
    case SUMS_MAIL_FROM:
      if (code != 235) return fail(slot, nullptr);
      if (!ums_send_mail_from(slot)) return fail(slot, "MailFrom 235");
      return enter(s, SUMS_RCPT_TO);
    case SUMS_RCPT_TO:
      if (code != 250) return fail(slot, nullptr);
      if (!ums_send_rcpt_to(slot)) return fail(slot, "RcptTo");
      return enter(s, SUMS_SND_DATA);
    case SUMS_SND_DATA:
      if (code != 250) return fail(slot, nullptr);
      if (!ums_send_data(slot)) return fail(slot, "DATA");
      return enter(s, SUMS_SND_MAIL_HDR);
    case SUMS_SND_MAIL_HDR:
      if (code != 354) return fail(slot, nullptr);
      if (!ums_send_mail_header(slot)) return fail(slot, "MailHdr");
      // The clock keeps running from the DATA command. The sending states do not look at it, but
      // SUMS_SND_END may hand it on.
      return enter(s, SUMS_SND_SUB_MAIL_HDR, false);
    case SUMS_SND_QUIT:
      if (code != 250) return fail(slot, nullptr);
      // Must be set before finish_job, whose ums_after_send deletes the message only with this
      // mark.
      s.end_accepted = 1;
      if (g_oTraceUms) TracePrintf("%06ld %02d> QUIT 250\r\n", tick_stamp(), slot);
      return finish_job(slot);
    default:
      return;
  }
}

// The sending states, which never wait for the server.
void send_step(int slot) {
  UmsSlot& s = g_ums_slots[slot];
  switch (s.state.load()) {
    case SUMS_SND_SUB_MAIL_HDR:
      // A failure here does not end the job: the end of the mail is still sent, without the
      // attachment.
      if (!ums_send_sub_mail_header(slot)) {
        s.state = SUMS_SND_END;
        if (g_oTraceUms) TracePrintf("%06ld %02d> SubMailHdr\r\n", tick_stamp(), slot);
        return;
      }
      // open_attachment runs only when an attachment was ordered; if it fails, the mail goes on
      // without one.
      s.state = s.attach == 1 && open_attachment(slot) ? SUMS_SND_FILE : SUMS_SND_END;
      return;
    case SUMS_SND_FILE:
      if (ums_send_file_chunk(slot) == 0) s.state = SUMS_SND_END;
      return;
    case SUMS_SND_END: {
      int sent = ums_send_end(slot);
      // When the end did not go out, the clock is not restarted, so the wait for the 250 still
      // counts from the DATA command and runs out sooner.
      enter(s, SUMS_SND_QUIT, sent == 1);
      if (g_oTraceUms) TracePrintf("%06ld %02d> SUMS_SND_END (%d)\r\n", tick_stamp(), slot, s.send_result);
      return;
    }
    default:
      return;
  }
}

}  // namespace

// ums_get_tick reads the time through this pointer, so replacing it shifts every time-out that
// counts in ticks.
uint32_t (*g_vm_tick_clock)() = real_tick;
int32_t (*g_vm_report_send)(uint8_t, uint8_t, uint16_t, const uint8_t*) = link_report;

uint32_t ums_get_tick() { return g_vm_tick_clock(); }
// The unsigned difference holds across the wrap: from 0xFFFFFFF0 to 0x10 is 32 ticks. Exactly `n`
// ticks is not yet expired.
bool ums_tick_expired(uint32_t start, uint32_t n) { return ums_get_tick() - start > n; }
// `n` is not in ticks: it makes 10 x n sleeps of at least 1 us each, and the real time depends on
// the scheduler.
void ums_delay(uint32_t n) {
  for (uint32_t i = 0; i < 10 * n; ++i) usleep(1);
}
void ums_sleep_ms(uint32_t n) {
  if (n != 0) usleep(n * 1000u);
}

// Finds the first line that is three digits alone or followed by a space. "250-a" and "250 OK",
// each with CR LF, give 250 with `used` 15. On -1 `used` is not written. FtpReplyReader relies on
// `used` ending just behind a line end.
int smtp_reply_code(const char* text, size_t length, size_t* used) {
  size_t at = 0;
  while (at < length) {
    const void* nl = std::memchr(text + at, '\n', length - at);
    // A line without its end may still grow, so it is not judged even if it starts with a code.
    if (nl == nullptr) return -1;
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - text);
    size_t line = end - at;
    if (line > 0 && text[end - 1] == '\r') --line;
    const char* l = text + at;
    at = end + 1;
    bool digits = line >= 3 && l[0] >= '0' && l[0] <= '9' && l[1] >= '0' && l[1] <= '9' && l[2] >= '0' && l[2] <= '9';
    if (digits && (line == 3 || l[3] == ' ')) {
      if (used != nullptr) *used = at;
      return (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
    }
    // A line that is no "ddd-" continuation still belongs to the reply; its last line decides.
  }
  return -1;
}

// Leaves `fd` open on failure; the caller closes it. `start` and `limit` are in ticks.
bool ums_connect_wait(int fd, const sockaddr_in& to, uint32_t start, uint32_t limit, int (*connected)(int)) {
  bool up = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  // Saved at once, because later calls change errno. Any other error means the connection was
  // refused outright, and the loop is skipped.
  const bool pending = !up && (errno == EINPROGRESS || errno == EINTR);
  while (!up && pending) {
    ums_delay(1);
    usleep(1000);
    // The socket's own error, read before the peer check, which overwrites errno.
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) break;
    up = connected(fd) == 1;
    // Tested only while still unconnected, so a connection made at the last moment counts.
    if (!up && ums_tick_expired(start, limit)) break;
  }
  return up;
}

int ums_socket_connected(int sock) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return 1;
  // Only "not connected" and "bad descriptor" count as down; any other error is taken as
  // connected.
  return errno == ENOTCONN ? 0 : (errno == EBADF ? 0 : 1);
}

ssize_t ums_send_raw(int sock, const void* buffer, size_t length, int flags) {
  if (!ums_socket_connected(sock)) return -1;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
  // would end the process by default. MSG_DONTWAIT makes a full send buffer return -1, which
  // ums_send_buffer retries.
  return send(sock, buffer, length, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Uses the slot's command buffer, so a text must be out before the next is formatted. Gives 1 when
// the whole text was sent, else 0.
int ums_send_text(int slot, const char* format, ...) {
  UmsSlot& s = g_ums_slots[slot];
  std::memset(s.cmd, 0, sizeof s.cmd);
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(s.cmd, sizeof s.cmd, format, ap);
  va_end(ap);
  return ums_send_buffer(slot, nullptr);
}

// Sends the text in `cmd` up to its NUL, in as many pieces as the socket takes. `last`, when
// given, receives the result of the latest send.
int ums_send_buffer(int slot, ssize_t* last) {
  UmsSlot& s = g_ums_slots[slot];
  size_t length = std::strlen(s.cmd), done = 0;
  uint32_t start = ums_get_tick();
  while (true) {
    ssize_t r = ums_send_raw(s.sock, s.cmd + done, length - done, 0);
    if (last != nullptr) *last = r;
    if (r > 0) {
      done += static_cast<size_t>(r);
      // Progress restarts the clock, so the limit is on time without progress and not on the whole
      // text.
      start = ums_get_tick();
      if (done >= length) return 1;
      ums_delay(1);
      continue;
    }
    // Reached with an empty text, where the send gives 0 and nothing is left to do.
    if (length == done) return 1;
    if (!ums_socket_connected(s.sock) || ums_tick_expired(start, kUmsReplyTicks)) return 0;
    ums_delay(1);
    usleep(1000);
  }
}

void ums_clear_slot(int slot) {
  UmsSlot& s = g_ums_slots[slot];
  reset_job(s);
}

// Only looks. The slot is not taken until its state changes, so a second search before that gives
// the same one.
int find_idle_place() {
  int found = -1;
  for (int i = 0; i < kUmsJobs; ++i)
    if (g_ums_slots[i].state == SUMS_IDLE) {
      found = i;
      break;
    }
  if (g_oTraceUms) TracePrintf("Find Idle Place : %d \r\n", found);
  return found;
}

// Counts the other jobs that are past waiting, from the connection made up to QUIT; idle and ready
// ones do not count.
int check_active_email_channel(int slot) {
  int n = 0;
  for (int i = 0; i < kUmsJobs; ++i)
    if (i != slot && g_ums_slots[i].state > SUMS_READY) ++n;
  if (g_oTraceUms) TracePrintf("[%d] check active e-mail channel : %d \r\n", slot, n);
  return n;
}

int check_send_file(int slot) {
  for (int i = 0; i < kUmsJobs; ++i)
    if (i != slot && g_ums_slots[i].state > SUMS_READY) return 1;
  return 0;
}

int count_idle_voice_channels() {
  int n = 0;
  for (uint8_t c = 0; c < kVoiceChannels; ++c)
    if (g_voice_channels[c].state == 0) ++n;
  return n;
}

void ums_close_slot(int slot) {
  UmsSlot& s = g_ums_slots[slot];
  if (s.usr_fd >= 0) VmFileClose(s.usr_fd);
  if (s.pre_fd >= 0) VmFileClose(s.pre_fd);
  if (s.sock >= 0) close(s.sock);
  // Marks the descriptors closed, so a second call does nothing to them. The state is left to the
  // caller.
  s.usr_fd = s.pre_fd = s.sock = -1;
  if (g_oTraceUms) TracePrintf("%06ld %02d> end of ums \r\n", tick_stamp(), slot);
}

// Numbers go high byte first: message 0x0102 is sent as 1, 0x01, 0x02, followed by the station.
void ums_report_deleted(uint8_t channel, uint16_t number, uint16_t callee_station) {
  uint8_t p[5] = {1, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
                  static_cast<uint8_t>(callee_station >> 8), static_cast<uint8_t>(callee_station)};
  g_vm_report_send(channel, kTypeMailDeleted, sizeof p, p);
}

// The message goes only once the whole attachment went out and the server took the
// mail (250 to the end of data): the store holds its only copy.
void ums_after_send(int slot) {
  UmsSlot& s = g_ums_slots[slot];
  if (s.attach == 1) {
    if (s.del_opt == 1 && s.send_result == 2 && s.end_accepted == 1) {
      // "empty" is the mark for a message without a preamble, not a file name.
      if (std::strcmp(s.pre_path, "empty") != 0 && s.pre_path[0] != 0) {
        VmFileRemove(s.pre_path);
        if (g_oTraceUms) TracePrintf("%06ld %02d> pre - %s : removed\r\n", tick_stamp(), slot, s.pre_path);
      }
      VmFileRemove(s.usr_path);
      if (g_oTraceUms) TracePrintf("%06ld %02d> usr - %s : removed\r\n", tick_stamp(), slot, s.usr_path);
      ums_report_deleted(s.req_chan, s.msg_no, s.callee_station);
    } else if (g_oTraceUms) {
      TracePrintf("%06ld %02d> e-mail sending result : %d,  delete option : %d, msgno : %d\r\n", tick_stamp(), slot,
                  s.send_result, s.del_opt, s.msg_no);
    }
  }
  // Cleared on each path, so that a later job in this slot cannot inherit leave to delete.
  s.attach = s.del_opt = s.send_result = s.end_accepted = 0;
}

void ums_process_slot(int slot) {
  UmsSlot& s = g_ums_slots[slot];
  uint32_t st = s.state;
  if (g_oTraceUms) TracePrintf("%06ld %02d> %s\r\n", tick_stamp(), slot, state_name(st));
  char buf[513] = {};
  // At most one read of 512 bytes per pass; a longer reply is gathered in the slot over several
  // passes. Without a socket this acts as if nothing had come.
  ssize_t n = s.sock >= 0 ? recv(s.sock, buf, 512, MSG_DONTWAIT) : -1;
  if (waiting_state(st)) {
    if (n > 0) {
      // A reply that outgrows the buffer ends the job instead of being cut, since its last line
      // decides the code.
      if (s.reply_len + static_cast<size_t>(n) > kUmsReplyBuffer) return fail(slot, nullptr);
      std::memcpy(s.reply + s.reply_len, buf, static_cast<size_t>(n));
      s.reply_len += static_cast<size_t>(n);
      s.reply[s.reply_len] = 0;
    }
    if (n == 0) return fail(slot, nullptr);  // the server closed the connection
    // Runs even when nothing new came; an incomplete reply just gives -1 again.
    int code = smtp_reply_code(s.reply, s.reply_len, nullptr);
    if (code >= 0) return on_reply(slot, code);
    // Looked at only after the parse, so a reply that arrives whole in the same pass still counts,
    // however late.
    if (ums_tick_expired(s.state_start, kUmsReplyTicks)) {
      if (g_oTraceUms) TracePrintf("%06ld %02d> time out!! (%s)\r\n", tick_stamp(), slot, state_name(st));
      return finish_job(slot);
    }
    return;
  }
  // A pass that read something sends nothing; the step waits for the next pass.
  if (n > 0) return;  // the sending states drop what the server says
  send_step(slot);
}

// Connects before it processes, so a job connected in the first loop gets its first look at the
// server's greeting in the same pass.
void ums_thread_pass() {
  for (int i = 0; i < kUmsJobs; ++i) {
    if (g_ums_slots[i].state != SUMS_READY) continue;
    // Mail starts only with at least five voice channels idle and at most two other jobs active,
    // so three run at once at most. A job just connected already counts for the next one in this
    // loop.
    if (count_idle_voice_channels() < 5 || check_active_email_channel(i) > 2) continue;
    connect_job(i);
  }
  for (int i = 0; i < kUmsJobs; ++i)
    if (g_ums_slots[i].state != SUMS_IDLE && g_ums_slots[i].state != SUMS_READY) ums_process_slot(i);
}

namespace {
void* ums_thread(void*) {
  thread_register("SUmsThread");
  while (g_ums_run) {
    ums_thread_pass();
    ums_sleep_ms(kPassMs);
  }
  return nullptr;
}
}  // namespace

uint8_t ums_start_thread() {
  // Comes before the thread starts: its first pass must find idle slots with descriptors of -1,
  // since 0 is a valid descriptor.
  for (int i = 0; i < kUmsJobs; ++i) ums_clear_slot(i);
  pthread_t t;
  return sys_ThreadCreate(&t, 196608, kSysThreadDefault, 6, ums_thread, nullptr, true) == 0 ? 1 : 0;
}

// Takes an order into a free slot: the message number in bytes 1 and 2, then elements from byte 3.
// The state stays SUMS_IDLE until the last line, so the thread does not touch a half-filled slot.
// With no slot free the order is dropped.
void ums_request_mail(uint8_t channel, const uint8_t* body, uint16_t length) {
  if (length < 3) return;
  int slot = find_idle_place();
  if (slot < 0) return;
  UmsSlot& s = g_ums_slots[slot];
  s.req_chan = channel;
  s.msg_no = get_be16(body + 1);
  s.attach = s.del_opt = s.send_result = s.end_accepted = 0;
  s.total = s.sent = 0;
  s.callee_station = 0;
  s.callee_dial = s.caller_dial = 0;
  s.server_ip = 0;
  const uint8_t* ies = body + 3;
  uint16_t len = static_cast<uint16_t>(length - 3);
  // The value holds a 2-byte station and then a 4-byte dial number, hence the width of 6.
  if (const uint8_t* e = element(ies, len, 1, 6)) {
    s.callee_station = get_be16(e + 2);
    s.callee_dial = get_be32(e + 4);
  }
  if (const uint8_t* e = element(ies, len, 2, 6)) s.caller_dial = get_be32(e + 4);
  bool clean = copy_text(s.cli, sizeof s.cli, element(ies, len, 3, 0), false);
  if (const uint8_t* e = element(ies, len, 8, 4)) s.server_ip = get_be32(e + 2);
  // copy_text stands before `&& clean` so that the recipient is copied even when the CLI was
  // already refused.
  clean = copy_text(s.recipient, sizeof s.recipient, element(ies, len, 9, 0), true) && clean;
  if (!clean) {
    TracePrintf("%06ld %02d> mail order refused: recipient or CLI with control characters or angle brackets\r\n",
                tick_stamp(), slot);
    return reset_job(s);
  }
  uint32_t own = ntohl(g_local_ip.load()), mask = ntohl(g_netmask.load());
  // A server outside the board's own subnet can be reached only through a router; without one the
  // order is refused here instead of timing out in the connect.
  if ((own & mask) != (s.server_ip & mask) && g_router_ip.load() == 0) {
    if (g_oTraceUms)
      TracePrintf("%06ld %02d> UMS routing Failed!! : no router[0x%lx]->[0x%lx] \r\n", tick_stamp(), slot,
                  static_cast<unsigned long>(own), static_cast<unsigned long>(s.server_ip));
    return reset_job(s);
  }
  uint16_t systype = g_ie18_value.load();
  uint8_t sb[2];
  // Compared as bytes in memory order. This test comes first, so it overrides the model element.
  std::memcpy(sb, &systype, 2);
  const uint8_t* model = element(ies, len, 10, 1);
  const char* name = "Kavro";
  if (sb[0] == 0xFF && sb[1] == 0x1F)
    name = "Marvadun IP";
  else if (model != nullptr && model[2] == 1)
    name = "ZAR100";
  else if (model != nullptr && model[2] == 2)
    name = "ZAR300";
  else if (model != nullptr && model[2] == 3)
    name = "ZAR600";
  std::snprintf(s.system_name, sizeof s.system_name, "%s", name);
  // Used when the order brings no date or time element, so the fields never keep those of the
  // slot's last job.
  s.day = 1, s.month = 6, s.year = 6, s.weekday = 4, s.hour = 1, s.minute = 6, s.second = 6;
  if (const uint8_t* e = element(ies, len, 11, 4)) s.day = e[2], s.month = e[3], s.year = e[4], s.weekday = e[5];
  if (const uint8_t* e = element(ies, len, 12, 3)) s.hour = e[2], s.minute = e[3], s.second = e[4];
  std::memset(s.user, 0, sizeof s.user);
  std::memset(s.cred, 0, sizeof s.cred);
  // At most 20 bytes are taken; a longer value is cut.
  if (const uint8_t* e = element(ies, len, 18, 1)) std::memcpy(s.user, e + 2, e[1] < 20 ? e[1] : 20);
  if (const uint8_t* e = element(ies, len, 19, 1)) std::memcpy(s.cred, e + 2, e[1] < 20 ? e[1] : 20);
  s.attach = 1;
  if (const uint8_t* e = element(ies, len, 20, 1)) s.attach = e[2];
  // Deletion can be ordered only together with an attachment; otherwise `del_opt` stays 0.
  if (const uint8_t* e = element(ies, len, 26, 1); e != nullptr && s.attach == 1) s.del_opt = e[2];
  std::snprintf(s.tz_sign, sizeof s.tz_sign, "+");
  std::snprintf(s.tz_hour, sizeof s.tz_hour, "00");
  std::snprintf(s.tz_min, sizeof s.tz_min, "00");
  if (const uint8_t* e = element(ies, len, 23, 3)) {
    std::snprintf(s.tz_sign, sizeof s.tz_sign, "%s", e[2] == 0 ? "-" : "+");
    // The remainder keeps the text at two digits: 130 becomes "30".
    std::snprintf(s.tz_hour, sizeof s.tz_hour, "%02u", e[3] % 100u);
    std::snprintf(s.tz_min, sizeof s.tz_min, "%02u", e[4] % 100u);
  }
  // 25 is the standard SMTP port, used unless the order names another.
  uint16_t port = 25;
  if (const uint8_t* e = element(ies, len, 24, 2)) port = get_be16(e + 2);
  if (g_oTraceUms) TracePrintf("%06ld %02d> email port: %d \r\n", tick_stamp(), slot, port);
  if (std::strlen(s.recipient) < 2) return reset_job(s);
  std::memset(&s.server, 0, sizeof s.server);
  s.server.sin_family = AF_INET;
  s.server.sin_port = htons(port);
  s.server.sin_addr.s_addr = htonl(s.server_ip);
  // Replaces the path of the slot's last job, which ums_after_send could otherwise take for this
  // message's preamble and remove.
  std::snprintf(s.pre_path, sizeof s.pre_path, "empty");
  // Hands the slot to the mail thread, so each field must be in place by now.
  s.state = SUMS_READY;
}

void ums_set_sender(uint8_t, const uint8_t* body, uint16_t length) {
  const uint8_t* e = element(body, length, 17, 0);
  if (e == nullptr) {
    // An order without the element clears the sender.
    link_set_sender(reinterpret_cast<const uint8_t*>(""), 0);
  } else if (!link_set_sender(e + 2, e[1])) {
    TracePrintf("%06ld sender e-mail addr refused: control characters\r\n", tick_stamp());
    return;
  }
  if (g_oTraceUms) {
    char email[kSenderText], domain[kSenderText];
    ums_get_sender(email, domain);
    TracePrintf("%06ld changed : sender e-mail addr[%s], domain_name[%s]\r\n", tick_stamp(), email, domain);
  }
}

void ums_show_status() {
  TracePrintf("\r\n--- show ums status ---\r\n");
  for (int i = 0; i < kUmsJobs; ++i) {
    const UmsSlot& s = g_ums_slots[i];
    TracePrintf(" ums table [%d]\r\n", i);
    TracePrintf(" status    [%s]\r\n", state_name(s.state));
    TracePrintf(" socket #  [%d]\r\n", s.sock);
    TracePrintf(" msg #     [%d]\r\n", s.msg_no);
    TracePrintf(" usr fd    [%d]\r\n", s.usr_fd);
    TracePrintf(" pre fd    [%d]\r\n", s.pre_fd);
    TracePrintf(" usr fname [%s]\r\n", s.usr_path);
    TracePrintf(" pre fname [%s]\r\n\r\n", s.pre_path);
  }
}

uint32_t ums_state(uint8_t job) { return job < kUmsJobs ? g_ums_slots[job].state.load() : 0; }
// Changes the state alone; files and socket are left to ums_close_slot.
void ums_state_clear(uint8_t job) {
  if (job < kUmsJobs) g_ums_slots[job].state = SUMS_IDLE;
}
