// "mr" and "mw" on the windows of "/dev/mem" mapped once at start-up (the internal
// registers, the DSP memory area and the read-only area the Ethernet driver reports),
// "ts" for the thread registry and the relay driver's thread text, and "ping".
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "console/console.h"
#include "console/mnt_diag.h"
#include "platform/byteorder.h"
#include "platform/ethdrv_layout.h"
#include "platform/netlib.h"
#include "platform/relay_layout.h"
#include "platform/seam.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"
#include "platform/trace.h"
#include "voicemail/vm_relay.h"

namespace {

constexpr unsigned long kRegPhys = 0x10000000;
// Together with the base this covers 0x10000000 to 0x101FFFFF, the range that the usage texts of
// "mr" and "mw" print.
constexpr unsigned long kRegLen = 0x200000;
constexpr uint32_t kMspMinSize = 0xFFFFF;      // the DSP area is mapped only above this
// 8 header bytes plus the 12288 offered to the driver make 12296, so 4 bytes are left over.
constexpr size_t kThreadBuffer = 12300;
constexpr uint32_t kThreadTextRoom = 12288;
constexpr size_t kThreadNameMax = 256;
constexpr int kPageLines = 32;                 // "-t" pages
constexpr int kPageWaitPolls = 8000;           // 1 ms apart
constexpr char kCtrlC = 3;

// A window's base and size are set before its mapping is published: the console thread
// may already run while start-up maps the windows.
struct Window {
  unsigned long base = 0;
  unsigned long size = 0;
  std::atomic<uint8_t*> map{nullptr};
  int fd = -1;
  // The acquire load pairs with the release store in map_window: a thread that sees a non-null
  // pointer also sees the base and size written before it.
  uint8_t* mapped() const { return map.load(std::memory_order_acquire); }
  // The order matters: base and size mean something only once mapped, and a >= base keeps the
  // subtraction from wrapping. Comparing the offset with size also avoids forming base + size,
  // which could overflow.
  bool contains(unsigned long a) const { return mapped() != nullptr && a >= base && a - base < size; }
  // Valid only for an address that contains() has accepted; nothing is checked here.
  uint8_t* at(unsigned long a) const { return mapped() + (a - base); }
};
Window g_reg, g_msp, g_ro;

bool map_window(Window& w, unsigned long base, unsigned long size, bool writable) {
  int fd = board().dev_open("/dev/mem", (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK);
  if (fd < 0) return false;
  int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = board().dev_mmap(nullptr, size, prot, MAP_SHARED, fd, static_cast<off_t>(base));
  if (p == MAP_FAILED) {
    // On failure the descriptor is closed and the window left untouched, so it still counts as
    // unmapped and a later mnt_MapMemory tries again.
    board().dev_close(fd);
    return false;
  }
  w.base = base;
  w.size = size;
  w.fd = fd;
  // Must stay last: the pointer is what tells other threads that the window is ready, and storing
  // it earlier would let them use an old base or size.
  w.map.store(static_cast<uint8_t*>(p), std::memory_order_release);
  return true;
}

int query_area(uint8_t selector, uint32_t* base, uint32_t* size) {
  int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -100;
  uint8_t answer[kMemAreaAnswer] = {};
  struct ifreq req;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.ifr_name, "eth0", IFNAMSIZ - 1);
  // The driver's answer arrives in the local `answer` array, which therefore has to stay in scope
  // until the ioctl is done.
  ethdrv_registry_fill(&req, selector, answer, kMemAreaAnswer);
  int rc = board().net_ioctl(fd, kEthIoctlMemWindow, &req);
  close(fd);
  if (rc < 0) return 1;
  // The answer holds two little-endian words, base in bytes 0 to 3 and size in bytes 4 to 7.
  // Either output pointer may be null, and neither is written on failure.
  if (base) *base = get_le32(answer);
  if (size) *size = get_le32(answer + 4);
  return 0;
}

// A key waiting and it is Ctrl-C, or the input gone (nobody is left to press it).
bool interrupted() {
  char c;
  int rc = TraceGetChar(&c);
  // The key is taken from the input either way, so any other key typed during a dump or a ping is
  // dropped. Below, -1 means no key is waiting; other codes count as lost input.
  if (rc == 0) return c == kCtrlC;
  return rc != -1 || mnt_SessionMoved();
}

uint8_t unit_of(const char* word, bool* ok) {
  *ok = true;
  // A bare "mr" or "mw" means 4 bytes. Otherwise the fourth character decides: "mr.2" gives 2,
  // while "mr." finds the terminator there and is refused. The word must have at least two
  // characters.
  if (std::strlen(word) == 2) return 4;
  char u = word[3];
  if (u == '1' || u == '2' || u == '4') return static_cast<uint8_t>(u - '0');
  *ok = false;
  return 0;
}

unsigned long read_unit(const uint8_t* p, int unit) {
  switch (unit) {
    case 1: return *p;
    // volatile makes this one load of the full width, not several smaller ones, which matters for
    // device registers. The address must be a multiple of the unit; mnt_MemRead rounds it and
    // mnt_MemWrite checks it.
    case 2: return *reinterpret_cast<const volatile uint16_t*>(p);
    default: return *reinterpret_cast<const volatile uint32_t*>(p);
  }
}

void write_unit(uint8_t* p, int unit, unsigned long v) {
  // Only the low bytes of the value are stored: 0x1234 with unit 1 writes 0x34.
  switch (unit) {
    case 1: *reinterpret_cast<volatile uint8_t*>(p) = static_cast<uint8_t>(v); break;
    case 2: *reinterpret_cast<volatile uint16_t*>(p) = static_cast<uint16_t>(v); break;
    default: *reinterpret_cast<volatile uint32_t*>(p) = static_cast<uint32_t>(v);
  }
}

const char* skip_prefix(const char* t) { return (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) ? t + 2 : t; }

// A fraction of seconds as whole units of 1/scale second, within an int.
int scaled(const char* text, double scale, int fallback) {
  // The fallback is already in the target unit and is not scaled. For given text, "0.5" with scale
  // 1000 gives 500.
  if (text == nullptr) return fallback;
  double v = std::strtod(text, nullptr) * scale;
  // Only NaN differs from itself, and strtod accepts "nan" as input. This and the two limits come
  // before the cast, because converting a double outside int's range is undefined.
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

void ping_usage() {
  TracePrintf(" usage : ping |options| ip-address\n\r");
  TracePrintf("      option(-n) : no proxy arp\n\r");
  TracePrintf("      option(-cCount) : try count\n\r");
  TracePrintf("      option(-iInterval-in-second) : wait interval seconds between sending each packet\n\r");
  TracePrintf("      option(-wWait-in-second) : wait seconds for reply\n\r");
}

const char* option(const ConsoleCmdLine* line, const char* opt) {
  const char* at = mnt_FindArg(line, opt);
  // Steps over the dash and the letter, so for "-c5" the caller gets "5". A null result means the
  // option was not given and the default applies.
  return at != nullptr ? at + 2 : nullptr;
}

// Waits for the key that turns a page: false for none within 8 s, Ctrl-C or no input.
bool next_page() {
  for (int i = 0; i < kPageWaitPolls; ++i) {
    char c;
    int rc = TraceGetChar(&c);
    // Any key except Ctrl-C turns the page. The sleep below spaces the polls, so 8000 of them make
    // the 8 seconds.
    if (rc == 0) return c != kCtrlC;
    if (rc != -1 || mnt_SessionMoved()) return false;
    sys_SleepMs(1);
  }
  return false;
}

}  // namespace

// ---- Number words ----

long mnt_DecWord(const char* text) { return std::strtol(text, nullptr, 10); }
unsigned long mnt_HexWord(const char* text) { return std::strtoul(skip_prefix(text), nullptr, 16); }
// The base follows the prefix: "10" is ten here but sixteen in mnt_HexWord. A leading zero alone
// does not mean octal, so "010" is also ten.
unsigned long mnt_NumberWord(const char* text) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return std::strtoul(text + 2, nullptr, 16);
  return std::strtoul(text, nullptr, 10);
}

// ---- Windows ----

unsigned long mnt_RegBase() { return kRegPhys; }
uint8_t* mnt_RegMap() { return g_reg.mapped(); }
// A constant, unlike mnt_MspSize and mnt_RoSize, which are 0 until their window is mapped; the
// usage texts can thus print the register range at any time.
unsigned long mnt_RegSize() { return kRegLen; }
unsigned long mnt_MspBase() { return g_msp.base; }
uint8_t* mnt_MspMap() { return g_msp.mapped(); }
unsigned long mnt_MspSize() { return g_msp.size; }
bool mnt_MspMapped() { return g_msp.mapped() != nullptr && g_msp.size > 0; }
unsigned long mnt_RoBase() { return g_ro.base; }
uint8_t* mnt_RoMap() { return g_ro.mapped(); }
unsigned long mnt_RoSize() { return g_ro.size; }
bool mnt_RoMapped() { return g_ro.mapped() != nullptr && g_ro.size > 0; }
int mnt_QueryMspArea(uint32_t* base, uint32_t* size) { return query_area(kMemAreaDsp, base, size); }
int mnt_QueryRoArea(uint32_t* base, uint32_t* size) { return query_area(kMemAreaRo, base, size); }

// May be called again: a window already mapped is skipped. The result is 0 even if a window could
// not be mapped, so callers find that out from the mapped pointers.
int mnt_MapMemory() {
  if (g_reg.mapped() == nullptr) map_window(g_reg, kRegPhys, kRegLen, true);
  unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
  uint32_t base = 0, size = 0;
  // The size is rounded down to whole pages: with 4096-byte pages 0x100800 becomes 0x100000. A
  // refused query, a zero base or a size up to kMspMinSize leaves the window unmapped.
  if (g_msp.mapped() == nullptr && mnt_QueryMspArea(&base, &size) == 0 && base != 0 && size > kMspMinSize)
    map_window(g_msp, base, size / page * page, true);
  // base and size may still hold the DSP answer, but they are read only after this query has
  // returned 0. Requiring at least one whole page avoids a zero-length mapping, which mmap
  // refuses.
  if (g_ro.mapped() == nullptr && mnt_QueryRoArea(&base, &size) == 0 && base != 0 && size >= 1 && size / page > 0)
    map_window(g_ro, base, size / page * page, false);
  return 0;
}

// ---- Threads ----

void mnt_ThreadInfo(ConsoleCmdLine* line) {
  TracePrintf("\r\n");
  if (line->argc < 2) {
    TracePrintf("*** Thread Information ***\n\r");
    for (uint32_t i = 0;; ++i) {
      char name[kThreadNameMax + 1] = {};
      // Going in, the selector is a negative position: -1 for the first entry, -2 for the second.
      // On success the same variable is printed as the pid, so it is set afresh on each pass.
      int32_t selector = -static_cast<int32_t>(i + 1);
      uint32_t len = kThreadNameMax;
      if (thread_registry_get(&selector, name, &len) != 0) break;
      // The array has one byte more than the length offered, so the terminator fits even after a
      // name of full length.
      name[len < kThreadNameMax ? len : kThreadNameMax] = '\0';
      TracePrintf("[%02u] pid=%d, entry=%s\n\r", i, selector, name);
    }
    return;
  }
  std::vector<uint8_t> buf(kThreadBuffer, 0);
  long pid = mnt_DecWord(line->argv[1]);
  // The request is a header of two host-order words, pid and text room, with the driver's text
  // following from byte 8.
  put_host32(buf.data(), static_cast<uint32_t>(pid));
  put_host32(buf.data() + 4, kThreadTextRoom);
  int rc = board().dev_ioctl(g_relay_fd, kRelayReqThreads, buf.data());
  if (rc < 0) {
    TracePrintf("error=%d\n\r", -errno);
    return;
  }
  // The second word is read back as the text length. It is capped to the 12292 bytes behind the
  // header, and strnlen ends the text at an earlier NUL.
  uint32_t len = get_host32(buf.data() + 4);
  if (len > kThreadBuffer - 8) len = kThreadBuffer - 8;
  mnt_PrintChunked(reinterpret_cast<const char*>(buf.data() + 8), strnlen(reinterpret_cast<const char*>(buf.data() + 8), len));
}

// ---- Ping ----

void mnt_Ping(ConsoleCmdLine* line) {
  TracePrintf("\r\n");
  if (line->argc < 2) {
    ping_usage();
    return;
  }
  const char* address = nullptr;
  // The first word without a dash is the address, so option values must be attached: in "-c 5" the
  // 5 would be taken as the address and rejected.
  for (uint32_t i = 1; i < line->argc && i < kCliMaxArgs; ++i)
    if (line->argv[i][0] != '-') {
      address = line->argv[i];
      break;
    }
  struct sockaddr_in target {};
  if (address == nullptr || inet_pton(AF_INET, address, &target.sin_addr) != 1) {
    TracePrintf(" no or invalid ip-address!\n\r");
    return;
  }
  target.sin_family = AF_INET;
  int no_proxy = mnt_FindArg(line, "-n") != nullptr ? 1 : 0;
  const char* c = option(line, "-c");
  long count = c != nullptr ? mnt_DecWord(c) : 3;
  int wait_ms = scaled(option(line, "-w"), 1000.0, 500);
  // Kept in microseconds, and multiplied by 1000 for the sleep: "-i0.2" gives 200000 and a pause
  // of 200 ms. The default is one second.
  int interval_us = scaled(option(line, "-i"), 1000000.0, 1000000);
  // A negative count, as in "-c-1", runs until interrupted() ends it; a count of 0 sends nothing.
  for (long n = 0; count < 0 || n < count; ++n) {
    int rc = netlib_ping(kNetIfEth0, &target, wait_ms, no_proxy);
    if (rc == 0)
      TracePrintf(" ping, reply from %s\n\r", address);
    else
      TracePrintf(" ping, failure(%d)\n\r", rc);
    if (interrupted()) break;
    // Also a zero interval pauses: the console's output drains and input comes in.
    board().sleep_ns(interval_us > 0 ? static_cast<uint64_t>(interval_us) * 1000u : 0);
  }
}

// ---- Memory ----

void mnt_MemRead(ConsoleCmdLine* line) {
  if (line->argc < 2) {
    TracePrintf("\n\r Memory dump, need more input!");
    TracePrintf("\n\r [usage] mr[.1/2/4] hex-addr [n-byte-range]");
    TracePrintf("\n\r  valid hex-addr range");
    TracePrintf("\n\r  internal registers : 0x%08lx--0x%08lx", mnt_RegBase(), mnt_RegBase() + mnt_RegSize() - 1);
    return;
  }
  bool ok;
  int unit = unit_of(line->argv[0], &ok);
  if (!ok) {
    TracePrintf("\n\r read align error! valid - 1, 2, or 4");
    return;
  }
  unsigned long addr = mnt_HexWord(line->argv[1]);
  // An unaligned address is rounded down, not refused: 0x10000006 with unit 4 reads from
  // 0x10000004. mnt_MemWrite refuses such an address instead.
  addr -= addr % static_cast<unsigned long>(unit);
  if (!g_reg.contains(addr)) {
    TracePrintf("\n\r invalid address range! addr=0x%lx", addr);
    return;
  }
  unsigned long range = 16;
  int page = 0;
  if (line->argc >= 3) {
    if (std::strcmp(line->argv[2], "-t") == 0) {
      // "-t" runs from the address to the end of the register window and stops for a key every 32
      // lines.
      range = g_reg.base + g_reg.size - addr;
      page = kPageLines;
    } else {
      range = mnt_NumberWord(line->argv[2]);
      if (line->argc >= 4 && line->argv[3][0] == '-') {
        // The dash is stripped, so "-20" pauses every 20 lines. Zero or a negative number turns
        // paging off.
        long p = mnt_DecWord(line->argv[3] + 1);
        page = p > INT_MAX ? INT_MAX : p < 0 ? 0 : static_cast<int>(p);
      }
    }
  }
  // The range is in bytes and an incomplete last unit is dropped: 10 bytes with unit 4 give 2
  // units. A range smaller than one unit still reads one.
  unsigned long units = range / static_cast<unsigned long>(unit);
  if (units == 0) units = 1;
  // Each heading is as wide as its data column, 3, 5 or 9 characters, and the 9 blanks in front
  // match the printed address and its space.
  const char* col = unit == 1 ? "%02X " : unit == 2 ? "%02X   " : "%02X       ";
  const char* dash = unit == 1 ? "---" : unit == 2 ? "-----" : "---------";
  char head[200], rule[200];
  int h = std::snprintf(head, sizeof head, "%9s", "");
  int r = std::snprintf(rule, sizeof rule, "%9s", "");
  for (int off = 0; off < 16; off += unit) {
    h += std::snprintf(head + h, sizeof head - static_cast<size_t>(h), col, off);
    r += std::snprintf(rule + r, sizeof rule - static_cast<size_t>(r), "%s", dash);
  }
  TracePrintf("\n\r %s", head);
  TracePrintf("\n\r %s", rule);
  char text[200], ascii[17];
  int used = 0, chars = 0, lines = 0;
  auto flush = [&]() {
    ascii[chars] = '\0';
    TracePrintf("\n\r %s %s", text, ascii);
    board().sleep_ns(1000);
    // used == 0 marks the start of a line, so the next unit prints its address first.
    used = 0;
    chars = 0;
  };
  for (unsigned long n = 0; n < units; ++n) {
    if (used == 0) used = std::snprintf(text, sizeof text, "%08lX ", addr);
    // The unit is read once and both the hex and the character column come from v; a second read
    // of a register could give another value.
    unsigned long v = read_unit(g_reg.at(addr), unit);
    used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), unit == 1 ? "%02lx " : unit == 2 ? "%04lx " : "%08lx ", v);
    // Highest byte first, so the characters follow the hex digits: 0x41424344 shows as "ABCD".
    for (int b = unit - 1; b >= 0; --b) {
      unsigned char ch = static_cast<unsigned char>(v >> (8 * b));
      ascii[chars++] = (ch >= 0x20 && ch < 0x7F) ? static_cast<char>(ch) : '.';
    }
    addr += static_cast<unsigned long>(unit);
    if (chars == 16) {
      flush();
      ++lines;
    }
    // Leaves before the key checks, so the last unit neither takes a key nor waits for a page
    // turn; a partly filled line is flushed after the loop.
    if (n + 1 == units) break;
    if (interrupted()) return;
    if (!g_reg.contains(addr)) break;
    // Pauses only at a line end, and only when more data follows.
    if (page > 0 && chars == 0 && lines == page) {
      if (!next_page()) return;
      TracePrintf("\n\r");
      lines = 0;
    }
  }
  if (chars > 0) flush();
}

void mnt_MemWrite(ConsoleCmdLine* line) {
  if (line->argc < 3) {
    TracePrintf("\n\r Memory write, need more input!");
    TracePrintf("\n\r [usage] mw[.1/2/4] hex-addr hex-value");
    TracePrintf("\n\r  valid hex-addr range");
    TracePrintf("\n\r  internal registers : 0x%08lx--0x%08lx", mnt_RegBase(), mnt_RegBase() + mnt_RegSize() - 1);
    if (mnt_MspMapped())
      TracePrintf("\n\r            msp area : 0x%08lx--0x%08lx", mnt_MspBase(), mnt_MspBase() + mnt_MspSize() - 1);
    return;
  }
  bool ok;
  int unit = unit_of(line->argv[0], &ok);
  if (!ok) {
    TracePrintf("\n\r write align error! valid - 1, 2, or 4");
    return;
  }
  unsigned long addr = mnt_HexWord(line->argv[1]);
  if (addr % static_cast<unsigned long>(unit) != 0) {
    TracePrintf("\n\r addresse alignment error!");
    return;
  }
  // The read-only window is never a target: it is mapped without write permission, so a store
  // there would fault.
  const Window* w = g_reg.contains(addr) ? &g_reg : (mnt_MspMapped() && g_msp.contains(addr)) ? &g_msp : nullptr;
  if (w == nullptr) {
    TracePrintf("\n\r invalid address input!");
    return;
  }
  unsigned long value = mnt_NumberWord(line->argv[2]);
  unsigned long range = line->argc >= 4 ? mnt_NumberWord(line->argv[3]) : 1;
  // Counted in bytes as in mnt_MemRead, so the default of 1 becomes one unit of any width.
  unsigned long units = range / static_cast<unsigned long>(unit);
  if (units == 0) units = 1;
  unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
  unsigned long written = 0, old = 0;
  // The window is checked before each unit, so a range reaching past its end is cut short there.
  for (; written < units && w->contains(addr); ++written) {
    uint8_t* p = w->at(addr);
    old = read_unit(p, unit);
    write_unit(p, unit, value);
    addr += static_cast<unsigned long>(unit);
    if ((addr - w->base) % page == 0 && w->contains(addr)) msync(w->at(addr), page, MS_SYNC);
  }
  // Old and new values are reported only for a single unit; `old` holds just the last one read, so
  // a fill ends without a report.
  if (written != 1) return;
  // Trims the typed value to the width that was stored, so the report shows 0x34 for 0x1234
  // written with unit 1.
  unsigned long mask = unit == 1 ? 0xFFul : unit == 2 ? 0xFFFFul : 0xFFFFFFFFul;
  const char* fmt = unit == 1 ? "0x%02lX) ==> new(0x%02lX)" : unit == 2 ? "0x%04lX) ==> new(0x%04lX)" : "0x%08lX) ==> new(0x%08lX)";
  char text[120];
  // The loop has already moved addr past the unit, hence the step back.
  int n = std::snprintf(text, sizeof text, " Addr(0x%08lX) : old(", addr - static_cast<unsigned long>(unit));
  std::snprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, old & mask, value & mask);
  TracePrintf("\n\r %s", text);
}
