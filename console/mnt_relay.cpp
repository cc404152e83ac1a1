// "rp", "rc", "rs" and "rd": the packet relay driver's files under /proc/driver/ read
// as text, and one-packet snapshots of a UDP stream with their heads decoded. The
// decoders read only the bytes the capture holds: a length in the packet that runs
// past them ends the decoding with a note.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "console/console.h"
#include "console/mnt_diag.h"
#include "platform/seam.h"
#include "platform/systime.h"
#include "platform/trace.h"
#include "voicemail/vm_relay.h"

namespace {

constexpr const char* kPortsFile = "/proc/driver/relay_ports";
constexpr const char* kCryptFile = "/proc/driver/relay_crypt";
constexpr const char* kStatFile = "/proc/driver/relay_stat";
constexpr const char* kDumpFile = "/proc/driver/relay_dump";
constexpr const char* kNoDriver = "driver is not support!\n\r";
constexpr size_t kRowShown = 159;     // a header line or row is cut to this
constexpr int kPollsPerSecond = 100;  // "wait=" seconds to polls
constexpr int kDefaultPolls = 100;

// The captured frame's bytes, from the hex text after "packet:".
struct Capture {
  // Points into the text given to mnt_ShowCapture, which must outlive the Capture.
  const char* hex = nullptr;  // two digits per byte
  size_t len = 0;             // whole bytes
  // The readers take a byte offset and do not compare it with len, so each decoder checks the
  // range first. Values come out as the packet writes them, high byte first: the digits "1f90"
  // read through u16 give 8080.
  unsigned b(size_t i) const { return mnt_Hex2(mnt_HexOffset(hex, i)); }
  unsigned u16(size_t i) const { return mnt_Hex4(mnt_HexOffset(hex, i)); }
  unsigned long u32(size_t i) const { return mnt_Hex8(mnt_HexOffset(hex, i)); }
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whole bytes of hex digits at `p`.
size_t hex_bytes(const char* p) {
  // Stops at the first character that isn't a hex digit, the closing NUL included, and leaves out
  // a single odd digit: "45a" is one byte. The && keeps the second test from reading beyond the
  // NUL.
  size_t n = 0;
  while (is_hex(p[2 * n]) && is_hex(p[2 * n + 1])) ++n;
  return n;
}

unsigned long hex_digits(const char* p, size_t n) {
  // The digits are copied out because strtoul would run on into the following bytes: from
  // "08004500" with n = 4 only "0800" is converted. Nine zeroed characters allow at most eight
  // digits and keep the copy terminated.
  char t[9] = {};
  for (size_t i = 0; i < n && p[i] != '\0'; ++i) t[i] = p[i];
  return std::strtoul(t, nullptr, 16);
}

// The common ending of the decoders when a field or a length goes past the captured bytes.
void short_capture() { TracePrintf("   (capture ends here)\n\r"); }

void show_report_blocks(const Capture& c, size_t at, size_t end) {
  // A report block has 24 bytes, and a shorter rest is ignored. A sender report of 52 bytes has
  // its blocks from 28 on, room for exactly one.
  while (at + 24 <= end) {
    TracePrintf("   [report block]\n\r");
    TracePrintf("             ssrc: %08lx\n\r", c.u32(at));
    TracePrintf("    fraction lost: %d\n\r", static_cast<int>(c.b(at + 4)));
    // The count has 24 bits, put together from one byte and the two that follow it: 01 and 0002
    // give 65538.
    TracePrintf("      cum. number: %d\n\r", static_cast<int>(c.b(at + 5) << 16 | c.u16(at + 6)));
    TracePrintf("      seq. cycles: %d\n\r", static_cast<int>(c.u16(at + 8)));
    TracePrintf("   highest cycles: %d\n\r", static_cast<int>(c.u16(at + 10)));
    TracePrintf("       int-jitter: %lul\n\r", c.u32(at + 12));
    TracePrintf("     last SR time: %lul\n\r", c.u32(at + 16));
    TracePrintf("         SR delay: %lul\n\r", c.u32(at + 20));
    at += 24;
  }
}

void show_sdes(const Capture& c, size_t at, size_t end) {
  // The order of the tests matters: both offsets are unsigned, so the difference is meaningful
  // only once end is known to be greater. The six bytes read before the text need a difference
  // above 5.
  while (end > at && end - at > 5) {
    TracePrintf("             ssrc: %08lx\n\r", c.u32(at));
    TracePrintf("            cname: %d\n\r", static_cast<int>(c.b(at + 4)));
    unsigned len = c.b(at + 5);
    TracePrintf("              len: %d\n\r", static_cast<int>(len));
    if (len == 0) return;
    // The length comes from the packet and is checked against the end before any of the text is
    // read.
    if (at + 6 + len > end) {
      short_capture();
      return;
    }
    // The length is a single byte, at most 255, so the text and its NUL always fit.
    char name[256];
    for (unsigned i = 0; i < len; ++i) name[i] = static_cast<char>(c.b(at + 6 + i));
    name[len] = '\0';
    TracePrintf("             name: %s\n\r", name);
    at += 6 + len;
  }
}

// The compound RTCP packet at `at`, `remain` bytes of the UDP payload.
void show_rtcp(const Capture& c, size_t at, size_t remain) {
  size_t end = at + remain;
  // Several RTCP packets can follow one another in a single datagram; walked is the offset of the
  // current one within the payload.
  for (size_t walked = 0; walked < remain;) {
    size_t p = at + walked;
    TracePrintf("\n\r [rtcp head]\n\r");
    if (p + 4 > end) return short_capture();
    // The length field counts 32-bit words minus one: 6 means (6 + 1) * 4 = 28 bytes. The result
    // is at least 4, so the walk always advances.
    size_t len = (static_cast<size_t>(c.u16(p + 2)) + 1) * 4;
    // From here on p + len lies within the capture, and the cases below need only compare their
    // fixed part with len.
    if (p + len > end) return short_capture();
    switch (c.b(p + 1)) {
      case 200:
        TracePrintf("  [sender report packet]\n\r");
        // The fixed part is 4 bytes of head, 4 of ssrc, 8 of NTP time and three counters of 4,
        // together 28; the report blocks start behind it.
        if (len < 28) return short_capture();
        TracePrintf("       ssrc: %08lx\n\r", c.u32(p + 4));
        TracePrintf("   NTP time: %08lx%08lx\n\r", c.u32(p + 8), c.u32(p + 12));
        TracePrintf("  timestamp: %lul\n\r", c.u32(p + 16));
        TracePrintf("    packets: %lul\n\r", c.u32(p + 20));
        TracePrintf("     octets: %lul\n\r", c.u32(p + 24));
        show_report_blocks(c, p + 28, p + len);
        break;
      case 201:
        TracePrintf("  receiver report packet\n\r");
        // A receiver report has just the head and the ssrc before its blocks.
        if (len < 8) return short_capture();
        TracePrintf("       ssrc: %08lx\n\r", c.u32(p + 4));
        show_report_blocks(c, p + 8, p + len);
        break;
      case 202:
        TracePrintf("  source description packet\n\r");
        show_sdes(c, p + 4, p + len);
        break;
      case 203: TracePrintf("  goodbye packet\n\r"); break;
      case 204: TracePrintf("  application defined packet\n\r"); break;
      default: TracePrintf("  unknown packet\n\r");
    }
    TracePrintf("   rtcp_len: %d\n\r", static_cast<int>(len));
    walked += len;
  }
}

void show_rtp(const Capture& c, size_t at, size_t remain) {
  TracePrintf("\n\r [rtp head]\n\r");
  // The fixed RTP head has 12 bytes; all reads up to the csrc list stay within it.
  if (remain < 12) return short_capture();
  unsigned b0 = c.b(at), b1 = c.b(at + 1);
  unsigned cc = b0 & 0x0F;
  // The first byte holds the version in its top two bits, the extension flag in 0x10 and the
  // number of csrc entries in the low four. 0x80 is version 2 without extension or csrc.
  TracePrintf("   version: %d, ext=%s cc=%d\n\r", static_cast<int>(b0 >> 6), (b0 & 0x10) ? "yes" : "no",
              static_cast<int>(cc));
  // The top bit is the marker and the other seven are the payload type: 0x88 is type 8 with the
  // marker set.
  TracePrintf("    payload: %d, marker=%s\n\r", static_cast<int>(b1 & 0x7F), (b1 & 0x80) ? "yes" : "no");
  TracePrintf("   sequence: %u\n\r", c.u16(at + 2));
  TracePrintf("  timestamp: %lul\n\r", c.u32(at + 4));
  TracePrintf("       ssrc: %08lx\n\r", c.u32(at + 8));
  // The csrc list takes 4 bytes an entry, up to 60, and its length is known only now, so it needs
  // a check of its own.
  if (12 + 4 * cc > remain) return short_capture();
  for (unsigned i = 0; i < cc; ++i) TracePrintf("       csrc: %08lx\n\r", c.u32(at + 12 + 4 * i));
  // What follows the csrc list, with any extension head or padding counted in. A payload of 172
  // bytes without csrc gives 160.
  TracePrintf("      p_len: %d\n\r", static_cast<int>(remain - 12 - 4 * cc));
}

void show_mac(const char* label, const Capture& c, size_t at) {
  // The twelve digits are printed straight from the text, so the caller must have made sure that
  // six bytes are there.
  const char* h = mnt_HexOffset(c.hex, at);
  TracePrintf("%s%c%c%c%c%c%c%c%c%c%c%c%c\n\r", label, h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9],
              h[10], h[11]);
}

void show_ip(const char* label, const Capture& c, size_t at) {
  // Reading the digits gives a number in host order, while in_addr wants network order, hence
  // htonl. "c0a80001" is shown as 192.168.0.1.
  struct in_addr a {htonl(static_cast<uint32_t>(c.u32(at)))};
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, t, sizeof t);
  TracePrintf("%s%s\n\r", label, t);
}

void decode(const Capture& c, long link_len, const CaptureView& view) {
  TracePrintf("\n\r [ethernet head]\n\r");
  // The Ethernet head is two addresses of 6 bytes and a type of 2.
  if (c.len < 14) return short_capture();
  show_mac("   dest-mac: ", c, 0);
  show_mac("    src-mac: ", c, 6);
  TracePrintf("       type: %04x\n\r", c.u16(12));
  TracePrintf("       len : %d\n\r", static_cast<int>(c.len));
  TracePrintf("\n\r [ip head]\n\r");
  // link_len is -1 when the capture's header line could not be read. The sign is tested before the
  // cast, which would turn it into a huge offset. The 20 bytes are the smallest IP head.
  if (link_len < 0 || static_cast<size_t>(link_len) + 20 > c.len) return short_capture();
  size_t ip = static_cast<size_t>(link_len);
  unsigned v = c.b(ip);
  // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes. IP options
  // make it larger, so the UDP head is located with it and not with a fixed 20.
  size_t hd = (v & 0x0F) * 4u;
  TracePrintf("    version: %d\n\r", static_cast<int>(v >> 4));
  TracePrintf("     hd_len: %d\n\r", static_cast<int>(hd));
  TracePrintf("        tos: %02x\n\r", c.b(ip + 1));
  TracePrintf("      t_len: %d\n\r", static_cast<int>(c.u16(ip + 2)));
  TracePrintf("         id: %04x\n\r", c.u16(ip + 4));
  TracePrintf("        ttl: %02x\n\r", c.b(ip + 8));
  unsigned protocol = c.b(ip + 9);
  TracePrintf("   protocol: %d\n\r", static_cast<int>(protocol));
  TracePrintf("   checksum: %04x\n\r", c.u16(ip + 10));
  show_ip("     src-ip: ", c, ip + 12);
  show_ip("    dest-ip: ", c, ip + 16);
  TracePrintf("\n\r [udp head]\n\r");
  size_t udp = ip + hd;
  // A head length under 20 is impossible for IP, and a large one may point past the capture; both
  // end the decoding before the ports are read.
  if (hd < 20 || udp + 8 > c.len) return short_capture();
  TracePrintf("   src-port: %d\n\r", static_cast<int>(c.u16(udp)));
  TracePrintf("  dest-port: %d\n\r", static_cast<int>(c.u16(udp + 2)));
  TracePrintf("      t_len: %d\n\r", static_cast<int>(c.u16(udp + 4)));
  TracePrintf("   checksum: %04x\n\r", c.u16(udp + 6));
  // 17 is UDP. For another protocol the eight bytes above are still printed under the UDP labels,
  // but nothing behind them is decoded.
  if (protocol != 17) return;
  size_t payload = udp + 8;
  // Cannot wrap, as udp + 8 was checked against the length above. It counts captured bytes and not
  // the UDP length field, so padding at the end of a frame is included.
  size_t remain = c.len - payload;
  // Type 1 comes from "esp" and gets no decoding beyond the UDP head.
  if (view.type == 1) return;
  if (view.type == 2) {
    TracePrintf("\n\r [udp-encapsulated]\n\r");
    // The encapsulated form begins with the spi and the sequence number, 4 bytes each, and only
    // these are shown.
    if (remain < 8) return short_capture();
    TracePrintf("        spi: %08lx\n\r", c.u32(payload));
    TracePrintf("   sequence: %08lx\n\r", c.u32(payload + 4));
    return;
  }
  if (view.rtcp)
    show_rtcp(c, payload, remain);
  else
    show_rtp(c, payload, remain);
}

// The number after `key` inside one of the words (mnt_FindArg), or `fallback`.
bool arg_value(const ConsoleCmdLine* line, const char* key, const char** value) {
  // On success value points just behind the key, inside the argument itself: "port=5004" gives
  // "5004". If the key is absent the result is false and value is left alone.
  const char* at = mnt_FindArg(line, key);
  if (at == nullptr) return false;
  *value = at + std::strlen(key);
  return true;
}

void dump_usage() {
  static const char* const kLines[] = {
      "simple packet snapshot\n\r",
      " usage : rd[ump] port=port-num [ip=ip-address] [src|dest] [rx|tx]\n\r",
      "              [crypto] [stop] [decode] [esp|udpencap|rtp|rtcp] [wait=seconds]\n\r",
      "  arguments:\n\r",
      "   port-num: the udp port to capture\n\r",
      "   ip-address: ip address in dotted decimal, default=local\n\r",
      "   src|dest: target in ip/udp layer, source or destination, default=dest\n\r",
      "   rx|tx: machine in tcp/ip machines, rx or tx machine, default=rx\n\r",
      "   crypto: before the crypto engine or after, default=after crypto engine\n\r",
      "   decode: decode rtp/rtcp header information, default=not\n\r",
      "   esp|udpencap|rtp|rtcp: specifies the packet type\n\r",
      "   wait: waiting time in seconds, default=0.1 second\n\r",
      "   stop: deactivate capture\n\r",
  };
  for (const char* l : kLines) TracePrintf("%s", l);
}

}  // namespace

// ---- Hex readers ----

const char* mnt_HexOffset(const char* text, size_t n) { return text + 2 * n; }
// Makes a text of one character for strtoul; a character that is no hex digit gives 0.
unsigned mnt_Hex1(char c) {
  char t[2] = {c, '\0'};
  return static_cast<unsigned>(std::strtoul(t, nullptr, 16));
}
unsigned mnt_Hex2(const char* p) { return static_cast<unsigned>(hex_digits(p, 2)); }
unsigned mnt_Hex4(const char* p) { return static_cast<unsigned>(hex_digits(p, 4)); }
unsigned long mnt_Hex6(const char* p) { return hex_digits(p, 6); }
unsigned long mnt_Hex8(const char* p) { return hex_digits(p, 8); }

// ---- Files ----

long mnt_ReadProcFile(std::string& out, const char* path) {
  out.clear();
  int fd = board().open(path, O_RDONLY, 0);
  // The result is a negative errno when the file can't be opened, and otherwise the length of the
  // text, 0 for an empty file. The out text is empty after a failed open.
  if (fd < 0) return -errno;
  char buf[4096];
  for (;;) {
    // A proc file may hand over its text in pieces, so reading goes on until nothing more comes.
    // An error in mid-file ends the loop like the end of the file and keeps what was read.
    ssize_t n = board().read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  board().close(fd);
  // The text ends at its first NUL, as a C text would.
  out.resize(std::strlen(out.c_str()));
  return static_cast<long>(out.size());
}

// Sends a command to the relay dump file and returns the number of bytes written, or a negative
// value on failure.
int mnt_WriteRelayDump(const char* text) {
  if (text == nullptr) return -1;
  int fd = board().open(kDumpFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -errno;
  size_t len = std::strlen(text);
  ssize_t n = board().write(fd, text, len);
  // Saved before the close, which may overwrite errno.
  int e = errno;
  board().close(fd);
  // A write that takes no bytes need not set errno, so EIO stands in for it and the result is
  // negative in any case.
  if (n <= 0) return -(e != 0 ? e : EIO);
  return static_cast<int>(n);
}

// Finds the text anywhere inside a word, not just a whole word, and returns a pointer into that
// argument. Index 0 is skipped because it is the command itself. A new keyword must therefore not
// contain another one.
const char* mnt_FindArg(const ConsoleCmdLine* line, const char* text) {
  for (uint32_t i = 1; i < line->argc && i < kCliMaxArgs; ++i) {
    const char* at = std::strstr(line->argv[i], text);
    if (at != nullptr) return at;
  }
  return nullptr;
}

// ---- Texts ----

void mnt_ShowRelayPorts(const char* text, const char* arg) {
  if (std::strcmp(arg, "all") == 0) {
    mnt_PrintChunked(text, std::strlen(text));
    return;
  }
  long port = mnt_DecWord(arg);
  // Brings the number into int range, since it is printed with %d below.
  int shown = port > INT_MAX ? INT_MAX : port < INT_MIN ? INT_MIN : static_cast<int>(port);
  char key[24];
  // Right-aligned to five places with a colon, as the rows begin: 5004 becomes " 5004:". The
  // leading blank keeps it from matching in "15004:".
  std::snprintf(key, sizeof key, "%5u:", static_cast<unsigned>(shown));
  const char* row = std::strstr(text, key);
  if (row == nullptr) {
    TracePrintf("%d, not registered relay port!\n\r", shown);
    return;
  }
  // Lines in this text end in "\n\r", in that order. The first line is the table's head and is
  // printed above the row found.
  const char* head_end = std::strstr(text, "\n\r");
  if (head_end == nullptr) {
    TracePrintf("un-recognized format!\n\r");
    return;
  }
  const char* row_end = std::strstr(row, "\n\r");
  size_t head_len = static_cast<size_t>(head_end - text);
  // The last row may lack a line end and then runs to the end of the text.
  size_t row_len = row_end != nullptr ? static_cast<size_t>(row_end - row) : std::strlen(row);
  // The precision of %.*s must be an int and bounds the output, because neither part is terminated
  // where it should stop.
  TracePrintf("%.*s\n\r", static_cast<int>(head_len < kRowShown ? head_len : kRowShown), text);
  TracePrintf("%.*s\n\r", static_cast<int>(row_len < kRowShown ? row_len : kRowShown), row);
}

void mnt_ShowRelayStat(const char* text) {
  const char* label = std::strstr(text, "TOTAL PACKETS:");
  if (label == nullptr) return;
  const char* after = label + std::strlen("TOTAL PACKETS:");
  // Steps over the one character behind the label, unless the text ends there.
  if (*after != '\0') ++after;
  // Zeroed so that numbers missing from the text are shown as 0.
  unsigned long v[5] = {};
  std::sscanf(after, " %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4]);
  TracePrintf("\r\n");
  TracePrintf(" STAT:         RX         TX       DROP  DROP_SSRC     MC_GEN\n\r");
  TracePrintf("       %10lu %10lu %10lu %10lu %10lu\n\r", v[0], v[1], v[2], v[3], v[4]);
}

void mnt_ShowCapture(const char* text, const CaptureView& view) {
  // Without the marker there is no packet in the text, and nothing is printed.
  const char* mark = std::strstr(text, "packet:");
  if (mark == nullptr) return;
  Capture c;
  c.hex = mark + std::strlen("packet:");
  while (*c.hex == ' ' || *c.hex == '\t' || *c.hex == '\r' || *c.hex == '\n') ++c.hex;
  c.len = hex_bytes(c.hex);
  // Each byte takes a blank and two digits, so a full row of 16 needs 48 characters and the NUL.
  char line[16 * 3 + 1];
  for (size_t at = 0; at < c.len; at += 16) {
    // The last row may be short: 60 bytes give three rows of 16 and one of 12.
    size_t n = c.len - at < 16 ? c.len - at : 16;
    for (size_t i = 0; i < n; ++i) {
      const char* h = mnt_HexOffset(c.hex, at + i);
      line[3 * i] = ' ';
      line[3 * i + 1] = h[0];
      line[3 * i + 2] = h[1];
    }
    // Ends the row at its own length; a short last row would otherwise show the tail of the one
    // before.
    line[3 * n] = '\0';
    TracePrintf("%04x:%s\n\r", static_cast<unsigned>(at), line);
    board().sleep_ns(1000);
  }
  // The header's seventh word is the link-layer length, the ninth and tenth the time.
  int link_len = -1;
  unsigned sec = 0, usec = 0;
  // Only the text before the marker is copied, so the scan cannot take hex digits of the packet
  // for header numbers.
  std::string head(text, static_cast<size_t>(mark - text));
  // Skipped words store nothing. If the header is too short, link_len stays -1, which decode()
  // refuses, and the time stays 0.
  std::sscanf(head.c_str(), "%*s %*s %*s %*s %*s %*s %d %*s %u %u", &link_len, &sec, &usec);
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  // The microseconds are shown as milliseconds and the rest: 123456 is printed as 123.456, and
  // 5007 as 5.7 without leading zeros.
  TracePrintf("capture time: %04d/%02d/%02d, %02d:%02d:%02d-%u.%u \n\r", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
              tm.tm_hour, tm.tm_min, tm.tm_sec, usec / 1000, usec % 1000);
  if (view.decode) decode(c, link_len, view);
}

// ---- Commands ----

void mnt_RelayPorts(ConsoleCmdLine* line) {
  TracePrintf("\r\n");
  if (line->argc < 2) {
    TracePrintf("\n\r [usage] rp[ort] port-number|all");
    return;
  }
  std::string text;
  // Zero counts as failure here as well, so an empty file gives the same message as one that can't
  // be opened.
  if (mnt_ReadProcFile(text, kPortsFile) <= 0) {
    TracePrintf("%s", kNoDriver);
    return;
  }
  mnt_ShowRelayPorts(text.c_str(), line->argv[1]);
}

void mnt_RelayCrypto() {
  TracePrintf("\r\n");
  std::string text;
  if (mnt_ReadProcFile(text, kCryptFile) <= 0) {
    TracePrintf("%s", kNoDriver);
    return;
  }
  mnt_PrintChunked(text.c_str(), text.size());
}

void mnt_RelayStat() {
  std::string text;
  if (mnt_ReadProcFile(text, kStatFile) <= 0) {
    TracePrintf("\r\n%s", kNoDriver);
    return;
  }
  mnt_ShowRelayStat(text.c_str());
}

// Arms the driver with one capture request, polls its file until a packet appears or the wait is
// over, shows the packet and disarms it.
void mnt_ProcRelayDump(ConsoleCmdLine* line) {
  TracePrintf("\r\n");
  // A word that merely contains an "h" already brings up the usage, so no option of this command
  // may have that letter.
  if (line->argc < 2 || mnt_FindArg(line, "?") != nullptr || mnt_FindArg(line, "h") != nullptr) {
    dump_usage();
    return;
  }
  // Handled before the address and the port are looked for, so "rd stop" works without either.
  if (mnt_FindArg(line, "stop") != nullptr) {
    mnt_WriteRelayDump("stop");
    TracePrintf("disable snapshot...\n\r");
    return;
  }
  const char* value;
  uint32_t ip;
  if (arg_value(line, "ip=", &value)) {
    struct in_addr a {};
    if (inet_aton(value, &a) == 0) {
      TracePrintf(" invalid ip-address!\n\r");
      return;
    }
    ip = ntohl(a.s_addr);
  } else {
    ip = ntohl(relay_get_dsp_ip());
  }
  if (!arg_value(line, "port=", &value)) {
    TracePrintf("port number was not specified!\n\r");
    return;
  }
  uint16_t port = static_cast<uint16_t>(mnt_DecWord(value));
  bool src = mnt_FindArg(line, "src") != nullptr;
  bool tx = mnt_FindArg(line, "tx") != nullptr;
  bool crypto = mnt_FindArg(line, "crypto") != nullptr;
  CaptureView view;
  view.decode = mnt_FindArg(line, "decode") != nullptr;
  // "esp" wins if both words are given; 0 means plain RTP or RTCP, which view.rtcp below tells
  // apart.
  view.type = mnt_FindArg(line, "esp") != nullptr ? 1 : mnt_FindArg(line, "udpencap") != nullptr ? 2 : 0;
  if (mnt_FindArg(line, "rtcp") != nullptr)
    view.rtcp = true;
  else if (mnt_FindArg(line, "rtp") != nullptr)
    view.rtcp = false;
  else
    view.rtcp = (port & 1) != 0;
  long polls = kDefaultPolls;
  if (arg_value(line, "wait=", &value)) {
    long seconds = mnt_DecWord(value);
    // "wait=3" gives 300 polls. The bound is tested by division, as the product itself might
    // overflow.
    polls = seconds > LONG_MAX / kPollsPerSecond ? LONG_MAX : seconds * kPollsPerSecond;
  }
  char spec[128];
  std::snprintf(spec, sizeof spec, "ip=%x port=%d %s dir=%s %s", ip, static_cast<int>(port), src ? "src" : "dest",
                tx ? "tx" : "rx", crypto ? "crypto" : "no");
  int rc = mnt_WriteRelayDump(spec);
  if (rc < 0) {
    TracePrintf("mnt_ProcRelayDump, write, status=%d\n\r", rc);
    return;
  }
  std::string text;
  bool got = false;
  for (long n = 0; n < polls; ++n) {
    sys_SleepMs(1);
    // The whole file is read anew at each poll, and the text of the last one is what
    // mnt_ShowCapture receives.
    long r = mnt_ReadProcFile(text, kDumpFile);
    if (r < 0) {
      TracePrintf("mnt_ProcRelayDump, read, status=%d\n\r", static_cast<int>(r));
      return;
    }
    // The same marker that mnt_ShowCapture looks for; until it appears, the file holds no packet.
    if (text.find("packet:") != std::string::npos) {
      got = true;
      break;
    }
  }
  if (got) mnt_ShowCapture(text.c_str(), view);
  // Sent whether or not a packet came, so that a wait that runs out doesn't leave the capture
  // active.
  mnt_WriteRelayDump("stop");
}
