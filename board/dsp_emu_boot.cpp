// The boot loaders of the further DSPs on the emulated DSP socket.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "board/dsp_emu_boot.h"
#include "board/dsp_emulator.h"
#include "board/dsp_wire.h"

namespace {

// Plays the boot loaders of further DSPs, each with its own sparse memory and boot state.
// dsp_boot_message picks the device from the destination MAC, or from the MAC named in a broadcast
// mass assignment, has apply carry out the command, and sends each reply through the caller's
// callback. Devices and fault knobs sit in one shared Boot object behind its mutex; the remaining
// functions reset it, set knobs or copy state and memory out. A loading sequence starts with the
// mass assignment, which zeroes the running checksum, followed by downloads, the checksum query
// and the start command.
constexpr uint8_t kBootMacPrefix[5] = {0x00, 0x11, 0x22, 0x33, 0x44};
constexpr uint8_t kFirstLastByte = 0x56;
constexpr uint8_t kMassAssign = 0x1B;
constexpr uint8_t kMspClassBoot = 4;              // the boot commands' class
constexpr uint16_t kMspSupervisorChannel = 0xFFFF;
constexpr uint32_t kPage = 4096;

// Memory is held in 4096-byte pages made on first write, so scattered load addresses cost little.
struct Device {
  DspBootState state;
  std::unordered_map<uint32_t, std::array<uint8_t, kPage>> memory;  // by page

  void poke(uint32_t addr, uint8_t v) {
    auto it = memory.find(addr / kPage);
    if (it == memory.end()) it = memory.emplace(addr / kPage, std::array<uint8_t, kPage>{}).first;
    it->second[addr % kPage] = v;
  }
  // An address in a page not yet written reads as 0, and reading does not create the page.
  uint8_t peek(uint32_t addr) const {
    auto it = memory.find(addr / kPage);
    return it == memory.end() ? 0 : it->second[addr % kPage];
  }
};

// A knob is kept per command code, not per device, so it affects that command on all of them.
// Index 0 of the array is spare because device number 0 means "none".
struct Boot {
  std::mutex lock;
  std::array<Device, kDspEmuBootDevices + 1> devices;  // 1 to 9
  std::map<uint8_t, DspBootKnob> knobs;
};
Boot& bt() {
  // Allocated once and not destroyed, so it stays valid for threads still running at process exit.
  static Boot* b = new Boot;
  return *b;
}

// The device of a MAC, 0 when it is none of the boot loaders.
unsigned device_of(const uint8_t* mac) {
  if (std::memcmp(mac, kBootMacPrefix, 5) != 0) return 0;
  // With a last byte below 0x56 the unsigned result wraps, hence the separate lower bound check
  // below. 0x56 gives device 1, 0x57 device 2.
  unsigned n = mac[5] - kFirstLastByte + 1u;
  return mac[5] >= kFirstLastByte && n <= kDspEmuBootDevices ? n : 0;
}
void mac_of(unsigned device, uint8_t* mac) {
  std::memcpy(mac, kBootMacPrefix, 5);
  mac[5] = static_cast<uint8_t>(kFirstLastByte + device - 1);
}

struct Reply {
  uint16_t channel;
  uint8_t index, cls, type;
  std::vector<uint16_t> words;
};

// Builds the reply as the firmware receives it: the request's source MAC becomes the destination,
// the device's own MAC the source, and the interface index is kept.
std::vector<uint8_t> encode(unsigned device, const CsmeSockAddr& to, const Reply& r) {
  std::vector<uint8_t> p(kDspWireRxHeader + kCsmeBufLen, 0);
  CsmeSockAddr from{};
  from.usFamily = kCsmeFamily;
  from.uiIfIndex = to.uiIfIndex;
  std::memcpy(from.aucDstMac, to.aucSrcMac, 6);
  mac_of(device, from.aucSrcMac);
  from.usKind = kCsmeKindMsp;
  from.usMspChnl = r.channel;
  csme_addr_encode(from, &p[0]);
  put_le32(&p[kCsmeAddrLen], 1);
  uint8_t* b = &p[kDspWireRxHeader];
  size_t n = std::min<size_t>(r.words.size(), kCsmeMaxWords);
  // The length field is one byte, so the value is capped at 252 before the cast. One word gives 8,
  // three give 12, and 130 would give 266 and is sent as 252; the word count field still carries
  // n.
  uint8_t length = static_cast<uint8_t>(std::min<size_t>(8 + 2 * (n > 0 ? n - 1 : 0), 252));
  csme_buf_hdr_encode(CsmeBufHdr{r.index, length, r.cls, r.type, 0, static_cast<uint16_t>(n)}, b);
  for (size_t k = 0; k < n; ++k) put_le16(b + kCsmeBufHdrLen + 2 * k, r.words[k]);
  return p;
}

// Joins two words, high half first: {0x0001, 0x2000} is 0x00012000. If either word is absent the
// result is 0.
uint32_t wide(const std::vector<uint16_t>& w, size_t at) {
  return at + 1 < w.size() ? static_cast<uint32_t>(w[at]) << 16 | w[at + 1] : 0;
}
// Absent words read as 0, so short commands need no length checks in the callers. It also means
// that an expected 0 in fixed_ok is met by a missing word.
uint16_t word(const std::vector<uint16_t>& w, size_t at) { return at < w.size() ? w[at] : 0; }

// The fixed values a command must carry, or none.
bool fixed_ok(uint8_t code, const std::vector<uint16_t>& w) {
  auto is = [&](std::initializer_list<uint16_t> want) {
    size_t i = 0;
    for (uint16_t v : want)
      if (word(w, i++) != v) return false;
    return true;
  };
  switch (code) {
    case 0x0C:
      return is({20});
    case 0x15:
      return is({3});
    case 0x0D:
      return is({53979, 234, 1950, 10, 0});
    case 0x0F:
      return is({0, 0, 12});
    case 0x0B:
      return is({0x100D, 0xE344, 16});
    case 0x0A:
      return is({0x100D, 0xE344, 0});
    default:
      return true;
  }
}

// Applies one boot command; its replies (none, one, or two with the ready indication).
std::vector<Reply> apply(Device& d, uint8_t index, uint8_t code, const std::vector<uint16_t>& w,
                         const std::map<uint8_t, DspBootKnob>& knobs) {
  auto knob = knobs.find(code);
  auto has = [&](DspBootKnob k) { return knob != knobs.end() && knob->second == k; };
  // Logged before any check, so refused and unanswered commands appear in the log too.
  d.state.log.push_back({code, w});
  // Type 0x14 with a single zero word is the plain acceptance; a refusal changes only the type, to
  // 0x15, and skips the switch, leaving memory and state as they were.
  Reply r{0, index, kMspClassBoot, 0x14, {0}};
  bool ok = fixed_ok(code, w) && !has(DspBootKnob::Refuse);
  if (!ok) r.type = 0x15;
  std::vector<Reply> out;
  if (ok) switch (code) {
      case kMassAssign:
        d.state.assigned = true;
        for (unsigned i = 0; i < 3; ++i) {
          // Words 0 to 2 name the device, words 3 to 5 carry the host's MAC, high byte first.
          d.state.host_mac[2 * i] = static_cast<uint8_t>(word(w, 3 + i) >> 8);
          d.state.host_mac[2 * i + 1] = static_cast<uint8_t>(word(w, 3 + i));
        }
        d.state.sum = 0;
        break;
      case 0x08: {  // memory fill: address low half first, then 16-bit words
        uint32_t addr = static_cast<uint32_t>(word(w, 1)) << 16 | word(w, 0);
        // The third word counts 16-bit words, so 12 clears 24 bytes.
        for (uint32_t i = 0; i < 2u * word(w, 2); ++i) d.poke(addr + i, 0);
        break;
      }
      case 0x05: {  // download: address, byte count, then the data words
        uint32_t addr = wide(w, 0);
        uint16_t count = word(w, 2);
        // Stops at the byte count or at the end of the supplied words, whichever comes first. The
        // high byte of each word goes to the lower address, so an odd count uses only the high
        // half of its last word.
        for (uint32_t i = 0; i < count && 3 + i / 2 < w.size(); ++i) {
          uint16_t v = w[3 + i / 2];
          uint8_t byte = static_cast<uint8_t>(i % 2 == 0 ? v >> 8 : v);
          d.poke(addr + i, byte);
          // The sum runs on over successive downloads until the next mass assignment.
          d.state.sum += byte;
        }
        break;
      }
      case 0x04: {  // memory read: the words in the DSP's order
        uint32_t addr = wide(w, 0);
        uint16_t count = word(w, 2);
        // An odd byte count is rounded up: 5 bytes are answered with 3 words.
        size_t words = (count + 1u) / 2;
        if (has(DspBootKnob::ShortRead) && words > 0) --words;
        r.words.clear();
        for (size_t i = 0; i < words; ++i)
          r.words.push_back(static_cast<uint16_t>(d.peek(addr + 2 * i) << 8 | d.peek(addr + 2 * i + 1)));
        break;
      }
      case 0x10:  // checksum: word 8 says whether it matched
        // A mismatch is still an accepted command (type 0x14); only the second word turns from 1
        // to 0.
        r.words = {0, static_cast<uint16_t>(wide(w, 0) == d.state.sum && !has(DspBootKnob::BadChecksum))};
        break;
      case 0x06:
        d.state.started = true;
        d.state.start = wide(w, 0);
        break;
      default:
        break;
    }
  // Silent suppresses the replies only; the command has already taken effect.
  if (!has(DspBootKnob::Silent)) out.push_back(r);
  if (ok && code == 0x06 && !has(DspBootKnob::Silent)) {
    uint16_t ready = has(DspBootKnob::ReadyError) ? 1 : 0xFFFF;
    // The ready indication follows the start command's own reply, on the supervisor channel and
    // with a class and type of its own. Its second word is 0xFFFF normally, 1 under ReadyError.
    out.push_back(Reply{kMspSupervisorChannel, 0, 3, 0xD4, {0, ready}});
  }
  return out;
}

}  // namespace

// Returns false when the message is not one for a boot loader, true when it was taken, even if
// nothing is answered. Only the first buffer is looked at.
bool dsp_boot_message(const CsmeSockAddr& to, const uint8_t* buffers, size_t count, DspBootReplyFn reply,
                      void* ctx) {
  if (count == 0) return false;
  const CsmeBufHdr first = csme_buf_hdr_decode(buffers);
  std::vector<uint16_t> words;
  size_t n = std::min<size_t>(first.usWords, kCsmeMaxWords);
  for (size_t k = 0; k < n; ++k) words.push_back(get_le16(buffers + kCsmeBufHdrLen + 2 * k));
  unsigned device = device_of(to.aucDstMac);
  if (first.ucClass != kMspClassBoot) return false;  // a boot loader knows its commands alone
  if (device == 0) {
    // A mass assignment goes to every device; it names the one it is for.
    static const uint8_t kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (std::memcmp(to.aucDstMac, kAll, 6) != 0 || first.ucType != kMassAssign || words.size() < 3)
      return false;
    uint8_t named[6];
    // Words {0x0011, 0x2233, 0x4457} name 00:11:22:33:44:57, which is device 2.
    for (unsigned i = 0; i < 3; ++i) {
      named[2 * i] = static_cast<uint8_t>(words[i] >> 8);
      named[2 * i + 1] = static_cast<uint8_t>(words[i]);
    }
    if ((device = device_of(named)) == 0) return false;
  }
  bool known = false;
  uint8_t mac[6];
  mac_of(device, mac);
  for (const auto& r : dsp_emu_registrations()) known |= std::memcmp(r.mac, mac, 6) == 0;
  if (!known) return true;  // a device the firmware did not register: nothing answers
  std::vector<Reply> out;
  {
    // The lock covers only the command itself. Replies go out after it is released, since a
    // callback that came back into this module would otherwise deadlock on the non-recursive
    // mutex.
    Boot& b = bt();
    std::lock_guard<std::mutex> lock(b.lock);
    out = apply(b.devices[device], first.ucIndex, first.ucType, words, b.knobs);
  }
  for (const Reply& r : out) {
    std::vector<uint8_t> p = encode(device, to, r);
    reply(ctx, p.data(), p.size());
  }
  return true;
}

// Memory, checksum, start address and host MAC are kept across a reset.
void dsp_boot_reset() {
  Boot& b = bt();
  std::lock_guard<std::mutex> lock(b.lock);
  b.knobs.clear();
  for (Device& d : b.devices) {
    d.state.log.clear();
    d.state.assigned = false;
    d.state.started = false;
  }
}

void dsp_emu_boot_knob(uint8_t code, DspBootKnob knob) {
  Boot& b = bt();
  std::lock_guard<std::mutex> lock(b.lock);
  b.knobs[code] = knob;
}

// Returns a copy, so the caller can inspect it without the lock; a number out of range gives a
// default state.
DspBootState dsp_emu_boot(unsigned device) {
  Boot& b = bt();
  std::lock_guard<std::mutex> lock(b.lock);
  return device >= 1 && device <= kDspEmuBootDevices ? b.devices[device].state : DspBootState{};
}

// The result is len bytes long in every case, zeros for an unknown device.
std::vector<uint8_t> dsp_emu_boot_memory(unsigned device, uint32_t addr, uint32_t len) {
  Boot& b = bt();
  std::lock_guard<std::mutex> lock(b.lock);
  std::vector<uint8_t> out(len, 0);
  if (device < 1 || device > kDspEmuBootDevices) return out;
  for (uint32_t i = 0; i < len; ++i) out[i] = b.devices[device].peek(addr + i);
  return out;
}
