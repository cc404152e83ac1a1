// The mail's content: header block, parts, the paced Base64 attachment and its end.
#include "voicemail/vm_mail_content.h"

#include <cerrno>
#include <cstdarg>
#include <sys/socket.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/globals.h"
#include "platform/trace.h"
#include "platform/vmfile.h"
#include "voicemail/vm_mail.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_wav.h"
#include "voicemail/voicemail.h"

std::atomic<uint32_t> g_dwEmailSendGap{1};
// One raw and one encoded buffer serve all jobs. ums_send_file_chunk fills and sends them within
// one call, so they carry nothing between steps, but two threads must not run it at once.
uint8_t g_ums_raw_buf[kUmsRawChunk];
char g_ums_b64_buf[kUmsB64Buffer];

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Failed sends allowed for one chunk; a success in between does not reset the count. With the
// pause after each try, 101 failures at gap 1 take about 5 s.
constexpr uint32_t kMaxSendFailures = 100;

const char* month_name(uint8_t month) { return month >= 1 && month <= 12 ? kMonths[month - 1] : "???"; }

// Marks both descriptors -1, so a second call for the same job cannot close a number that has
// since gone to another file.
void close_files(UmsSlot& s) {
  if (s.usr_fd >= 0) VmFileClose(s.usr_fd);
  if (s.pre_fd >= 0) VmFileClose(s.pre_fd);
  s.usr_fd = s.pre_fd = -1;
}

// Reads exactly what the stream accounts for; false on a failed or short read.
bool read_part(int fd, size_t length, uint8_t* to) {
  size_t got = 0;
  while (got < length) {
    int n = VmUmsFileRead(fd, length - got, to + got);
    // Zero is end of file: the file is shorter than the job's sizes say, so it counts as a
    // failure.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Fills the chunk; its length, or -1 when a read failed.
int fill_chunk(UmsSlot& s, int n) {
  // The caller lowers remain only after this returns, so the two are equal for the first chunk
  // alone. That chunk starts with the WAV header, and pre_remain is then still the whole preamble.
  const bool first = s.remain == s.total;
  int head = first ? static_cast<int>(kWavHeaderSize) : 0;
  if (first) ums_make_wav_header(static_cast<uint32_t>(s.pre_remain + s.body_size));
  int room = n - head;
  uint8_t* at = g_ums_raw_buf + head;
  if (s.pre_remain >= room) {
    if (!read_part(s.pre_fd, static_cast<size_t>(room), at)) return -1;
    s.pre_remain -= room;
  } else {
    // The chunk where the preamble runs out. With 6144 bytes of room and 2000 of preamble left,
    // 4144 body bytes go to offset 2000 and the preamble fills the first 2000.
    int p = s.pre_remain;
    if (!read_part(s.usr_fd, static_cast<size_t>(room - p), at + p)) return -1;
    if (p > 0 && !read_part(s.pre_fd, static_cast<size_t>(p), at)) return -1;
    s.pre_remain = 0;
  }
  return n;
}

// The encoded chunk into g_ums_b64_buf with a line break after every kUmsB64Line
// characters of the whole attachment, the column carried from chunk to chunk.
size_t break_lines(UmsSlot& s, const char* text, size_t length) {
  // A break goes in before the 77th character, so none trails the last line. A full chunk gives
  // 8192 characters: from column 0 that is 107 lines and 60 characters, and the next chunk adds 16
  // before its first break.
  size_t out = 0;
  for (size_t i = 0; i < length && out + 3 < kUmsB64Buffer; ++i) {
    if (s.b64_column == kUmsB64Line) {
      g_ums_b64_buf[out++] = '\r';
      g_ums_b64_buf[out++] = '\n';
      s.b64_column = 0;
    }
    g_ums_b64_buf[out++] = text[i];
    ++s.b64_column;
  }
  g_ums_b64_buf[out] = 0;
  return out;
}

void gap_pause() { ums_sleep_ms(g_dwEmailSendGap.load() * 50u); }

}  // namespace

// Three bytes form a 24-bit value that is read out as four 6-bit indexes. The single byte 0x4D
// gives 0x4D0000, indexes 19 and 16, and so "TQ==".
int base64_encode_buf(char* out, size_t out_size, const uint8_t* in, int length) {
  if (out_size == 0) return 0;
  out[0] = 0;
  if (length < 1) return 0;
  size_t o = 0;
  for (int i = 0; i < length; i += 3) {
    // One place stays free for the terminator: a buffer of 5 takes one group, a buffer of 4 none.
    if (o + 4 >= out_size) break;
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    int left = length - i;
    if (left > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (left > 2) v |= in[i + 2];
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = left > 1 ? kAlphabet[v >> 6 & 63] : '=';
    out[o++] = left > 2 ? kAlphabet[v & 63] : '=';
  }
  out[o] = 0;
  return static_cast<int>(o);
}

char* base64_encode_alloc(const uint8_t* in, int length, int* out_length) {
  // Groups rounded up, plus the terminator: 4 bytes need 2 groups and so 9 places. Empty input
  // still gets a buffer with an empty string; null means that malloc failed.
  size_t size = (length > 0 ? static_cast<size_t>(length + 2) / 3 * 4 : 0) + 1;
  char* out = static_cast<char*>(std::malloc(size));
  if (out == nullptr) return nullptr;
  if (g_oTraceUms) TracePrintf("\r\nalloc size %02d> length %02d> ", static_cast<int>(size), length);
  if (g_oTraceUms && length % 3 != 0) TracePrintf(" length is no ZERO ");
  int n = base64_encode_buf(out, size, in, length);
  if (g_oTraceUms) TracePrintf("return length %02d>\r\n", n);
  if (out_length != nullptr) *out_length = n;
  return out;
}

void ums_make_wav_header(uint32_t data_length) { make_wav_header(g_ums_raw_buf, data_length); }

// Years from 90 on belong to the 1900s, the others to the 2000s: 95 gives 1995, 7 gives 2007.
void ums_full_year(uint8_t year, char out[8]) {
  if (year > 89)
    std::snprintf(out, 8, "19%d", year);
  else if (year <= 9)
    std::snprintf(out, 8, "200%d", year);
  else
    std::snprintf(out, 8, "20%d", year);
}

// The blank line at the end closes the header block. The boundary needs its quotes because it
// contains "=", which MIME does not allow in a bare parameter value.
int ums_send_mail_header(int slot) {
  const UmsSlot& s = g_ums_slots[slot];
  char email[kSenderText], domain[kSenderText];
  ums_get_sender(email, domain);
  return ums_send_text(slot,
                        "Date: %d %s %02d %02d:%02d:%02d %s%s%s\r\n"
                        "From: <%s>\r\n"
                        "To: <%s>\r\n"
                        "Subject: %s %s\r\n"
                        "Content-Type: Multipart/Mixed;\r\n"
                        "\tboundary=\"%s\"\r\n"
                        "MIME-Version: 1.0\r\n\r\n",
                        s.day, month_name(s.month), s.year % 100, s.hour, s.minute, s.second, s.tz_sign,
                        s.tz_hour, s.tz_min, email, s.recipient, "Voice Message From ", email, kMimeBoundary);
}

int ums_send_sub_mail_header(int slot) {
  const UmsSlot& s = g_ums_slots[slot];
  char email[kSenderText], domain[kSenderText];
  ums_get_sender(email, domain);
  char year[8], caller[24], callee[12];
  ums_full_year(s.year, year);
  // A dial value of 0 or all ones is taken as no station; the caller is then shown by cli and
  // marked CO.
  const bool station = s.caller_dial != 0 && s.caller_dial != 0xFFFFFFFFu;
  if (station)
    dial_digits_to_string(s.caller_dial, caller);
  else
    std::snprintf(caller, sizeof caller, "%s", s.cli);
  dial_digits_to_string(s.callee_dial, callee);
  char attachment[300] = "";
  // The attachment's part headers leave in the same send as the text and end with a blank line, so
  // the chunks that follow are plain Base64.
  if (s.attach == 1) {
    char name[24];
    std::snprintf(name, sizeof name, "msg_%d.wav", s.msg_no);
    std::snprintf(attachment, sizeof attachment,
                  "\r\n--%s\r\nContent-Type: audio/x-wav;\r\n\tname=\"%s\"\r\n"
                  "Content-Transfer-Encoding: %s\r\nContent-Disposition: attachment; filename=\"%s\"\r\n\r\n",
                  kMimeBoundary, name, "base64", name);
  }
  return ums_send_text(slot,
                        "\r\n--%s\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: %s\r\n"
                        "\r\n System: %s, Domain: %s  \r\n\r\n Date %s/%d/%s, Time %d:%d:%d \r\n From [%s %s] To [STA %s]"
                        "%s",
                        kMimeBoundary, "8bit", s.system_name, domain, month_name(s.month), s.day, year, s.hour,
                        s.minute, s.second, station ? "STA" : "CO", caller, callee, attachment);
}

// The leading line break ends the last Base64 line, which break_lines leaves open. The second "--"
// makes this the closing delimiter, and the lone dot ends the SMTP data.
int ums_send_end(int slot) { return ums_send_text(slot, "\r\n\r\n--%s--\r\n\r\n.\r\n", kMimeBoundary); }

// Returns 1 while there is more to do and 0 when the attachment is over, complete or given up. A
// stream of 7000 bytes takes three calls: 6144 bytes, 856 bytes, and one that closes the files and
// records success.
int ums_send_file_chunk(int slot) {
  UmsSlot& s = g_ums_slots[slot];
  if (s.remain <= 0) {
    close_files(s);
    if (s.sent > 0 && s.total > 0 && s.sent == s.total) {
      s.send_result = 2;
      TracePrintf("%02d> ss[%d], fs[%d], send_flag[%d]\r\n\r\n", slot, s.sent, s.sent, 2);
    }
    s.sent = s.total = 0;
    return 0;
  }
  std::memset(g_ums_raw_buf, 0, sizeof g_ums_raw_buf);
  // A full chunk is a multiple of 3 bytes, so "=" fill can appear only at the end of the
  // attachment.
  int n = s.remain < static_cast<int32_t>(kUmsRawChunk) ? s.remain : static_cast<int>(kUmsRawChunk);
  int chunk = fill_chunk(s, n);
  if (chunk < 0) {
    close_files(s);
    return 0;
  }
  s.remain -= chunk;
  s.sent += chunk;
  static char encoded[kUmsB64Buffer];
  int e = base64_encode_buf(encoded, sizeof encoded, g_ums_raw_buf, chunk);
  size_t length = break_lines(s, encoded, static_cast<size_t>(e));

  uint32_t failures = 0;
  size_t done = 0;
  while (done < length) {
    size_t piece = length - done < kUmsPiece ? length - done : kUmsPiece;
    size_t off = 0;
    while (off < piece) {
      // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
      // SIGPIPE. After a partial send the next try continues at off.
      ssize_t r = ums_send_raw(s.sock, g_ums_b64_buf + done + off, piece - off, MSG_NOSIGNAL);
      gap_pause();
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      ++failures;
      if (!ums_socket_connected(s.sock) || failures > kMaxSendFailures) {
        s.state = SUMS_SND_END;
        TracePrintf("%02d> socket closed! (sending file) %u\r\n\r\n", slot, failures);
        close_files(s);
        return 0;
      }
    }
    done += piece;
  }
  return 1;
}

int VmUmsFileRead(int fd, size_t length, void* buffer) {
  int r = -1;
  // A lasting error holds the calling thread for 100 pauses of 100 ms, about 10 s, before the
  // negative result is returned. End of file returns 0 at once.
  for (int attempt = 1; attempt <= 101; ++attempt) {
    VmFileSeek(fd, 0, SEEK_CUR);
    r = VmFileRead(fd, length, buffer);
    if (r >= 0) return r;
    int err = errno;
    if (attempt == 101) {
      TracePrintf("%06ld] [%d] VmUmsFileRead Error[%d][%d]\r\n", static_cast<long>(g_main_tick.load()), fd, err, r);
      break;
    }
    TracePrintf("%06ld] [%d] Error[%d][%d]\r\n", static_cast<long>(g_main_tick.load()), fd, err, r);
    ums_sleep_ms(100);
  }
  return r;
}
