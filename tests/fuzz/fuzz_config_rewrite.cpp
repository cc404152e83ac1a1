// fuzz-libs: platform board
// The configuration store's delete-and-rewrite path on a loaded image: a set of an
// existing key deletes its record and appends it anew, an empty value deletes, and a
// commit writes the image file not loaded last. Starting from a store loaded from
// flash, any sequence of sets, deletes, commits and fresh loads is checked after each
// step against a reference model: every key reads back as the model says, in the
// model's order, with the model's usage; a refused set (too long, no room) changes
// nothing; a commit writes exactly the model's records into the other file, laid out
// as the image's layout says, with the next generation, and leaves the older file
// holding the previous commit; a fresh load gives what was last committed.
//
// Input: a flags byte (bit 0: a store nearly full, 73 keys in 8107 bytes, else a few
// keys; bit 1: generations at the wrap, 65277 and 65278), then steps of an op byte
// (bits 0-1: set, delete, commit, fresh load; bits 2-5: a name of the table, or 12 to
// 15 a name of its own: a length byte (mod 128) and the bytes) and, for a set, a value:
// a length byte (mod 128) and the bytes. Names and values end at a NUL, as the C
// strings they are.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board/host.h"
#include "platform/config.h"
#include "platform/config_layout.h"
#include "tests/fuzz/fuzz_root.h"

// The target's own checks stay out of the coverage that steers the fuzzer.
#define FUZZ_UNCOVERED __attribute__((no_sanitize("coverage")))

namespace {

constexpr size_t kStepsMax = 64;
const char* const kFile[3] = {nullptr, "home/config1", "home/config2"};

using Records = std::vector<std::pair<std::string, std::string>>;  // in store order

const std::string kTable[12] = {
    "IPMODE", "TCP_PASS", "TCP_PASS_LONG", "SERVERIP", "MAILFROM", "A", "VOICE_GAIN", "LANG",
    "FULL07", "NEWKEY", "Z", std::string(kConfigTextMax, 'N'),
};

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_config_rewrite: %s\n", what);
  std::abort();
}

// ---- The model ----

size_t record_bytes(const std::pair<std::string, std::string>& r) {
  return kConfigRecordHead + r.first.size() + 1 + r.second.size() + 1;
}

size_t records_end(const Records& rs) {
  size_t end = kConfigRecordsOffset;
  for (const auto& r : rs) end += record_bytes(r);
  return end;
}

uint16_t next_generation(uint16_t g) {
  return g + 1u > kConfigGenLast ? kConfigGenFirst : static_cast<uint16_t>(g + 1u);
}

struct Model {
  Records store;        // the RAM image
  bool dirty = false;
  Records file[3];      // what each image file holds
  uint16_t gen[3] = {};
  bool cleared[3] = {};  // written by ConfigClearAll: one 0 behind the end byte, not 3
  int loaded = 0;       // the file loaded last

  Records::iterator find(const std::string& name) {
    return std::find_if(store.begin(), store.end(), [&](const auto& r) { return r.first == name; });
  }

  // ConfigSetParam as its contract says.
  int set(const std::string& name, const std::string& value) {
    if (name.size() > kConfigTextMax || value.size() > kConfigTextMax) return kConfigTooLong;
    auto it = find(name);
    if (value.empty()) {
      if (it != store.end()) {
        store.erase(it);
        dirty = true;
      }
      return kConfigOk;
    }
    if (it != store.end() && it->second == value) return kConfigOk;
    size_t freed = it != store.end() ? record_bytes(*it) : 0;
    if (records_end(store) + name.size() + value.size() + 10 - freed >= kConfigImageSize) return kConfigNoRoom;
    if (it != store.end()) store.erase(it);
    store.emplace_back(name, value);
    dirty = true;
    return kConfigOk;
  }

  void commit() {
    if (!dirty) return;
    int target = loaded == 1 ? 2 : 1;
    file[target] = store;
    gen[target] = next_generation(gen[loaded]);
    cleared[target] = false;
    loaded = target;
    dirty = false;
  }

  void load() {
    store = file[loaded];
    dirty = false;
  }
};

// ---- The store against the model ----

FUZZ_UNCOVERED void expect_store(const Model& m) {
  char name[128], value[128];
  for (size_t i = 0; i < m.store.size(); ++i) {
    if (ConfigGetParamName(static_cast<int>(i + 1), name, sizeof name) != kConfigOk || m.store[i].first != name)
      fail("a name differs from the model's, or its place");
    if (ConfigGetParam(name, value, sizeof value) != kConfigOk || m.store[i].second != value)
      fail("a value differs from the model's");
  }
  if (ConfigGetParamName(static_cast<int>(m.store.size() + 1), name, sizeof name) != kConfigNotFound)
    fail("more records than the model holds");
  uint32_t capacity = 0, used = 0;
  if (ConfigGetUsage(&capacity, &used) != kConfigOk || capacity != kConfigImageSize ||
      used != records_end(m.store) - kConfigRecordsOffset)
    fail("usage");
}

void expect_absent(const Model& m, const std::string& name) {
  char value[128];
  bool present = std::any_of(m.store.begin(), m.store.end(), [&](const auto& r) { return r.first == name; });
  if (!present && name.size() <= kConfigTextMax && ConfigGetParam(name.c_str(), value, sizeof value) != kConfigNotFound)
    fail("a name the model does not hold reads back");
}

// Image file `n` holds exactly `records`, laid out as the image's layout says (a
// cleared image has one 0 behind its end byte, an appended one three).
// The image's CRC worked out apart from the store's: reflected 0x1021 from 0 over
// bytes 2 to 8191.
FUZZ_UNCOVERED uint16_t image_crc(const uint8_t* img) {
  static uint16_t table[256];
  if (table[1] == 0)
    for (unsigned i = 0; i < 256; ++i) {
      unsigned crc = i;
      for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
      table[i] = static_cast<uint16_t>(crc);
    }
  uint16_t crc = 0;
  for (size_t i = 2; i < kConfigImageSize; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ img[i]) & 0xFF]);
  return crc;
}

FUZZ_UNCOVERED void expect_file(int n, const Records& records, uint16_t generation, bool cleared) {
  std::string f;
  if (!board_host_read_file(kFile[n], f) || f.size() != kConfigImageSize) fail("an image file's size");
  const auto* img = reinterpret_cast<const uint8_t*>(f.data());
  if (image_crc(img) != config_image_crc(img)) fail("an image file's CRC");
  if (config_image_generation(img) != generation) fail("an image file's generation");
  size_t p = kConfigRecordsOffset;
  for (const auto& r : records) {
    if (img[p] != r.first.size() + 1 || img[p + 1] != r.second.size() + 1 || img[p + 2] != 0 || img[p + 3] != 0)
      fail("a record's head");
    if (std::memcmp(config_record_name(img + p), r.first.c_str(), r.first.size() + 1) != 0 ||
        std::memcmp(config_record_value(img + p), r.second.c_str(), r.second.size() + 1) != 0)
      fail("a record differs from the model's");
    p += record_bytes(r);
  }
  size_t zeros = cleared ? 2 : kConfigEndTail;
  for (size_t i = 0; i < zeros; ++i)
    if (img[p + i] != 0) fail("the end byte and the zeros behind it");
  for (size_t i = p + zeros; i < kConfigImageSize; ++i)
    if (img[i] != 0xFF) fail("the image's rest");
}

void expect_files(const Model& m) {
  expect_file(1, m.file[1], m.gen[1], m.cleared[1]);
  expect_file(2, m.file[2], m.gen[2], m.cleared[2]);
}

// ---- The loaded stores the inputs start from ----

struct Base {
  std::string image[3];
  Model model;
};
Base g_base[4];  // by the flags' two bits

void patch_generation(std::string& image, uint16_t generation) {
  auto* img = reinterpret_cast<uint8_t*>(&image[0]);
  put_le16(img + 2, generation);
  put_le16(img, ConfigCrc16(0, img + 2, kConfigImageSize - 2));
}

// Both files made empty, the keys set and committed: file 1 empty (generation 4),
// file 2 the keys (generation 5), as a board holds them after one commit.
void make_base(Base& b, const Records& keys, bool wrap) {
  ConfigClearAll();
  for (const auto& k : keys)
    if (ConfigSetParam(k.first.c_str(), k.second.c_str()) != kConfigOk) std::abort();
  if (ConfigCommit() != 0) std::abort();
  for (int n = 1; n <= 2; ++n)
    if (!board_host_read_file(kFile[n], b.image[n])) std::abort();
  Model& m = b.model;
  m.file[1] = {};
  m.file[2] = keys;
  m.cleared[1] = true;
  m.gen[1] = kConfigGenFirst;
  m.gen[2] = kConfigGenFirst + 1;
  if (wrap) {
    m.gen[1] = kConfigGenLast - 1;
    m.gen[2] = kConfigGenLast;
    patch_generation(b.image[1], m.gen[1]);
    patch_generation(b.image[2], m.gen[2]);
  }
  m.loaded = 2;
  m.load();
}

void set_up() {
  fuzz_make_board_root("config_rewrite");
  ConfigInit();
  Records few = {{"IPMODE", "REMOTE"}, {"TCP_PASS", "Qorb5003"}, {"SERVERIP", "10.10.10.2"},
                 {"A", "1"}, {"MAILFROM", "board@qorb.example"}, {"LANG", std::string(kConfigTextMax, 'v')}};
  Records full;
  for (int i = 0; i < 73; ++i) {  // 8107 bytes of records: 84 short of full
    char name[8];
    std::snprintf(name, sizeof name, "FULL%02d", i);
    full.emplace_back(name, std::string(kConfigTextMax, static_cast<char>('a' + i % 26)));
  }
  for (int v = 0; v < 4; ++v) make_base(g_base[v], v & 1 ? full : few, v & 2);
}

// ---- Decoding ----

struct Reader {
  const uint8_t* p;
  size_t left;
  bool take(uint8_t& b) {
    if (left == 0) return false;
    b = *p++;
    --left;
    return true;
  }
  // A length byte (mod 128) and as many bytes as there are, up to the first NUL.
  std::string text() {
    uint8_t n = 0;
    take(n);
    size_t len = std::min<size_t>(n % 128, left);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    left -= len;
    return std::string(s.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  if (size < 1) return 0;
  const Base& base = g_base[data[0] & 3];
  for (int n = 1; n <= 2; ++n)
    if (!board_host_write_file(kFile[n], base.image[n])) std::abort();
  ConfigInit();
  Model m = base.model;
  expect_store(m);
  Reader in{data + 1, size - 1};
  uint8_t op;
  for (size_t step = 0; step < kStepsMax && in.take(op); ++step) {
    unsigned pick = (op >> 2) & 15;
    switch (op & 3) {
      case 0:
      case 1: {
        std::string name = pick < 12 ? kTable[pick] : in.text();
        std::string value = (op & 3) == 0 ? in.text() : "";
        if (ConfigSetParam(name.c_str(), value.c_str()) != m.set(name, value)) fail("a set's result");
        expect_store(m);
        expect_absent(m, name);
        break;
      }
      case 2:
        if (ConfigCommit() != 0) fail("a commit failed");
        m.commit();
        expect_files(m);
        ConfigInit();
        m.load();
        expect_store(m);
        break;
      default:
        ConfigInit();  // what was not committed is gone
        m.load();
        expect_store(m);
        break;
    }
  }
  return 0;
}
