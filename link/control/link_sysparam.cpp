// Settings and orders the call server gives the link control itself: the system
// parameters (codec defaults, DiffServ, date and time, the power-supply cabinet), the
// firmware upgrade order and the LED blink request. Main thread.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "link/control/link.h"
#include "link/control/link_hooks.h"
#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "link/control/link_text.h"
#include "link/stack/pttx.h"
#include "platform/byteorder.h"
#include "platform/config.h"
#include "platform/gpio.h"
#include "platform/netlib.h"
#include "platform/seam.h"
#include "platform/systhread.h"
#include "platform/trace.h"

namespace {

constexpr uint8_t kIeCodecIntervals = 71;
constexpr uint8_t kIeDscp = 89;
constexpr uint8_t kIeDate = 29;
constexpr uint8_t kIeCabinet = 127;
// Lies outside the six-bit DSCP range of 0 to 63, so it cannot be mistaken for a real setting.
constexpr uint8_t kDscpKeep = 0xFF;
constexpr uint16_t kNoCabinet = 0xFFFF;
constexpr size_t kUpgradeNameMax = 127;  // a longer name element is cut to this

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Offsets into the seven-byte date element; the order is the element's layout and must not be
// rearranged.
enum DateField { kDay, kMonth, kYear, kWeekday, kHour, kMinute, kSecond };

// An interval of a low-bit-rate codec: a multiple of `step` up to 90, else `step`.
uint8_t lbr_interval(uint8_t ms, uint8_t step) { return ms == 0 || ms % step != 0 || ms > 90 ? step : ms; }

// Walks pairs of RTP payload type and milliseconds; an odd last byte is ignored. Types 0 and 8 set
// the G.711 interval, while 4, 18 and 2 count only if they match g_codec. With codec 18, the pair
// (18, 40) gives 40, (18, 25) falls back to 10, and (4, 60) is skipped.
void take_intervals(const uint8_t* v, uint8_t n) {
  for (uint8_t off = 0; off + 1 < n; off = static_cast<uint8_t>(off + 2)) {
    uint8_t pt = v[off], ms = v[off + 1];
    if (pt == 0 || pt == 8)
      g_g711_interval = ms >= 1 && ms <= 20 ? ms : 20;
    else if (pt == 4 && g_codec == 4)
      g_lbr_interval = lbr_interval(ms, 30);
    else if (pt == 18 && g_codec == 18)
      g_lbr_interval = lbr_interval(ms, 10);
    else if (pt == 2 && g_codec == 2)
      g_lbr_interval = lbr_interval(ms, 20);
  }
}

// The keep value leaves the DSCP alone but still applies the current one again. DSCP fills the
// upper six bits of the TOS byte, so 46 becomes 184. A failure in netlib is only traced; the stack
// and the store are still updated, and the store gets the value as received, including the keep
// value.
void take_dscp(uint8_t value) {
  if (value != kDscpKeep) g_rtp_dscp = value;
  int tos = g_rtp_dscp << 2;
  int rc = netlib_set_ip_tos(tos);
  if (rc < 0) TracePrintf("Error!!! DIFFSERV Setting : err = %d, DSCP = 0x%02x\n", rc, tos & 0xFF);
  ptPktSetTos(static_cast<uint8_t>(tos));
  diffserv_store(value);
}

// Every field inside its range, so that none indexes past a name table or gives the
// clock a date the call server did not mean.
bool date_valid(const uint8_t* d) {
  return d[kDay] >= 1 && d[kDay] <= 31 && d[kMonth] >= 1 && d[kMonth] <= 12 && d[kYear] <= 99 && d[kWeekday] <= 6 &&
         d[kHour] <= 23 && d[kMinute] <= 59 && d[kSecond] <= 59;
}

// The element holds a list of its own: id, length, value. For the bytes 6 1 1 8 2 0 5, the first
// entry passes 1 to check_cabinet_set and the second, at offset 3, gives cabinet 5; the message
// then ends in 0 5 and is 4 bytes long. The length n fits in one byte, so the copy cannot overrun
// the area.
void take_cabinet(const uint8_t* v, uint8_t n) {
  uint8_t area[500] = {};
  std::memcpy(area, v, n);
  bool check_given = false;
  uint16_t cabinet = kNoCabinet;
  for (size_t off = 0; off + 2 <= n;) {
    uint8_t id = area[off], len = area[off + 1];
    const uint8_t* value = area + off + 2;
    // An entry that claims more bytes than remain ends the walk; entries before it have already
    // taken effect.
    if (off + 2 + len > n) break;
    if (id == 6 && len >= 1) {
      g_link_console_ops.get().check_cabinet_set(value[0]);
      TracePrintf("check cabinet : %d \r\n", value[0]);
      check_given = true;
    } else if (id == 8 && len >= 2) {
      cabinet = get_be16(value);
      TracePrintf("cabinet # : %d \r\n", cabinet);
    }
    // Even an entry of length 0 moves on by its two header bytes, so the loop always ends.
    off += 2u + len;
  }
  // A cabinet number without the check entry sends nothing.
  if (!check_given) return;
  const LinkConsoleOps& console = g_link_console_ops.get();
  // The first byte is read back through the console operations, not copied from the received
  // entry.
  uint8_t msg[4] = {console.check_cabinet(), 0, 0, 0};
  put_be16(msg + 2, cabinet);
  console.psu_CtrlSend(msg, cabinet == kNoCabinet ? 1 : 4);
}

// The file name of an upgrade order (element 2, up to its first zero byte, cut to 127
// characters). False when it would not fit the store or could name another place
// than a file of the download directory: empty, control characters, '/' or "..".
bool upgrade_name(const uint8_t* v, uint8_t n, char* name) {
  // `name` must have room for 128 bytes. It is filled before the checks run, so after a false
  // result its contents must not be used.
  size_t len = 0;
  while (len < n && len < kUpgradeNameMax && v[len] != 0) ++len;
  std::memcpy(name, v, len);
  name[len] = '\0';
  if (len == 0 || len > kConfigTextMax || std::strstr(name, "..") != nullptr) return false;
  for (size_t i = 0; i < len; ++i)
    if (v[i] < 0x20 || v[i] == 0x7F || v[i] == '/') return false;
  return true;
}

// A null value is passed on as empty text, so the key is still written when the order lacks the
// element.
void set_or_remove(const char* key, const char* value) { ConfigSetParam(key, value != nullptr ? value : ""); }

}  // namespace

// Each element is optional, and one that is absent leaves its setting as it was.
void link_on_sysparam(const LinkRxMsg& msg) {
  const uint8_t* payload = msg.payload;
  uint16_t length = msg.length;
  const uint8_t* v;
  uint8_t n = 0;
  if ((v = ie_value(payload, length, 18, 2)) != nullptr) g_ie18_value = get_host16(v);
  // Must come before the intervals are taken, because take_intervals compares each payload type
  // with the new g_codec.
  if ((v = ie_value(payload, length, 27, 1)) != nullptr) g_codec = v[0];
  if ((v = ie_value(payload, length, 44, 1)) != nullptr) g_packet_interval = v[0] != 0 ? v[0] : 20;
  if ((v = ie_value(payload, length, kIeCodecIntervals, 0, &n)) != nullptr) take_intervals(v, n);
  if ((v = ie_value(payload, length, kIeDscp, 1)) != nullptr) take_dscp(v[0]);
  if ((v = ie_value(payload, length, kIeDate, 7)) != nullptr) {
    // Checked once for both calls, since link_set_time does no range check itself; a refused date
    // changes neither the clock nor the text.
    if (date_valid(v)) {
      link_set_time(v);
      link_format_date(v);
    } else {
      TracePrintf("link_on_sysparam : date %d.%d.%d (%d) %d:%d:%d refused\r\n", v[kDay], v[kMonth], v[kYear],
                  v[kWeekday], v[kHour], v[kMinute], v[kSecond]);
    }
  }
  if ((v = ie_value(payload, length, kIeCabinet, 0, &n)) != nullptr) take_cabinet(v, n);
}

int link_set_time(const uint8_t date[7]) {
  struct tm tm {};
  tm.tm_mday = date[kDay];
  tm.tm_mon = date[kMonth] - 1;
  // tm_year counts from 1900 and the element has only two digits: 24 becomes 124 (2024), 95 stays
  // 95 (1995).
  tm.tm_year = date[kYear] < 90 ? date[kYear] + 100 : date[kYear];
  tm.tm_hour = date[kHour];
  tm.tm_min = date[kMinute];
  tm.tm_sec = date[kSecond];
  // The time is taken as local standard time, without daylight saving.
  tm.tm_isdst = 0;
  time_t t = mktime(&tm);
  struct timeval tv {};
  tv.tv_sec = t;
  board().set_time_of_day(&tv);  // the board's time of day; the host clock stays
  char text[32] = {};
  ctime_r(&t, text);
  TracePrintf("current time is %s\r\n", text);
  return 0;
}

void link_format_date(const uint8_t date[7]) {
  // Only the first valid date is kept; later ones still move the clock but leave this text alone.
  // The range check is repeated because month and weekday index the name tables below.
  if (!date_valid(date) || !g_date_text.get().empty()) return;
  StartTimeText text{};
  // The bytes 5 3 24 1 9 7 0 give "09:07:00, Mar 5(Tue) 2024"; weekday 0 is Monday.
  std::snprintf(text.s, sizeof text.s, "%02d:%02d:%02d, %s %d(%s) %s%02d", date[kHour], date[kMinute], date[kSecond],
                kMonths[date[kMonth] - 1], date[kDay], kWeekdays[date[kWeekday]], date[kYear] < 90 ? "20" : "19",
                date[kYear]);
  g_date_text.set(text);
}

// Works in a fixed order: check the name, turn the watchdog off, write the settings, commit them,
// and only then start the download. A refused name therefore leaves the store and the watchdog
// untouched, while an order with no name element goes ahead.
void link_on_upgrade(const LinkRxMsg& msg) {
  const uint8_t* payload = msg.payload;
  uint16_t length = msg.length;
  uint8_t n = 0;
  char name[kUpgradeNameMax + 1] = {};
  const uint8_t* file = ie_value(payload, length, 2, 0, &n);
  if (file != nullptr && !upgrade_name(file, n, name)) {
    TracePrintf("link_on_upgrade : file name refused, no download\r\n");
    return;
  }
  TracePrintf("config_upgrade_disable1\r\n");
  watchdog_disable();

  uint32_t server;
  const uint8_t* v = ie_value(payload, length, 1, 4);
  // `server` is set only here and read only under the same null test below. The copy keeps network
  // order, as link_ip_text expects.
  if (v != nullptr) std::memcpy(&server, v, 4);
  set_or_remove("UPGR_SERV", v != nullptr ? link_ip_text(server).c_str() : nullptr);
  set_or_remove("UPGR_FILENAME", file != nullptr ? name : nullptr);
  const uint8_t* method = ie_value(payload, length, 4, 1);
  const uint8_t* mode = ie_value(payload, length, 3, 1);
  bool fixed_or_passive = mode != nullptr && mode[0] == 1;
  // The mode byte's meaning depends on the method: mode 1 gives "FIXED" with method 1 and "PASV"
  // with method 2. Without a method element both keys stay as they were, and the mode is ignored.
  if (method != nullptr) {
    set_or_remove("UPGR_METHOD", method[0] == 1 ? "TFTP" : "FTP");
    if (method[0] == 1) set_or_remove("UPGR_MODE", fixed_or_passive ? "FIXED" : nullptr);
    if (method[0] == 2) set_or_remove("UPGR_MODE", fixed_or_passive ? "PASV" : nullptr);
  }
  ConfigSetParam("UPGRADE", "YES");
  ConfigSetParam("RESETCOUNT", "0000");
  ConfigCommit();

  TracePrintf("config_upgrade_disable2\r\n");
  watchdog_disable();
  const LinkWebOps& web = g_link_web_ops.get();
  // Only method 2 takes the FTP client; an order without a method starts the thread instead.
  if (method != nullptr && method[0] == 2)
    web.FtpClientCreate();
  else
    sys_ThreadCreate(nullptr, 0, kSysThreadDefault, 0, web._RomDownFromDurp, nullptr, true);
}

void link_on_led_blink(const LinkRxMsg& msg) {
  // Its one argument is payload byte 1; a shorter payload has none.
  if (msg.length < 2) return;
  // One channel with a nonzero state is enough to stop the blinking, whatever the order asks for.
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) {
    if (g_link_vm_ops.get().channel_state(ch) != 0) {
      g_led_blink = 0;
      return;
    }
  }
  if (msg.payload[1]) {
    g_led_blink_req = 1;
    g_led_blink = 1;
  } else {
    g_led_blink = 0;
  }
}
