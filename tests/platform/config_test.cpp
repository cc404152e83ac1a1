#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "board/host.h"
#include "platform/config.h"
#include "platform/ports.h"
#include "tests/common/board_root.h"
#include "tests/common/powercut.h"

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// Reference CRC, bit by bit: reflected 0x1021 from 0, no final inversion.
uint16_t crc_reference(const std::string& data, size_t from) {
  uint16_t crc = 0;
  for (size_t i = from; i < data.size(); ++i) {
    crc ^= static_cast<uint8_t>(data[i]);
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// An image file laid out by hand: records, end byte, 3 zero bytes, 0xFF to 8192.
std::string make_image(uint16_t generation, const Settings& records, bool fix_crc = true) {
  std::string img(4, '\0');
  img[2] = static_cast<char>(generation & 0xFF);
  img[3] = static_cast<char>(generation >> 8);
  for (const auto& r : records) {
    img += static_cast<char>(r.first.size() + 1);
    img += static_cast<char>(r.second.size() + 1);
    img += std::string(2, '\0');
    img += r.first + '\0' + r.second + '\0';
  }
  img += std::string(4, '\0');
  img.resize(8192, '\xFF');
  if (fix_crc) {
    uint16_t crc = crc_reference(img, 2);
    img[0] = static_cast<char>(crc & 0xFF);
    img[1] = static_cast<char>(crc >> 8);
  }
  return img;
}

// The image of a cleared store: generation 4, bytes 4 and 5 zero (no records).
std::string empty_image() {
  std::string img(8192, '\xFF');
  img[2] = 4;
  img[3] = img[4] = img[5] = 0;
  uint16_t crc = crc_reference(img, 2);
  img[0] = static_cast<char>(crc & 0xFF);
  img[1] = static_cast<char>(crc >> 8);
  return img;
}

bool valid_image(const std::string& f) {
  if (f.size() != 8192 || crc_reference(f, 2) != le16(f, 0)) return false;
  uint16_t g = le16(f, 2);
  return g >= 4 && g <= 65278;
}

// Byte-for-byte equality of two images, reported by the first difference.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  char at[96];
  std::snprintf(at, sizeof at, "sizes %zu and %zu, first difference at %zu: %02x against %02x", got.size(),
                want.size(), i, i < got.size() ? static_cast<uint8_t>(got[i]) : 0,
                i < want.size() ? static_cast<uint8_t>(want[i]) : 0);
  return ::testing::AssertionFailure() << at;
}

std::string file(int n) { return root_file(n == 1 ? "home/config1" : "home/config2"); }

void put_file(int n, const std::string& bytes) {
  ASSERT_TRUE(board_host_write_file(n == 1 ? "home/config1" : "home/config2", bytes));
}

void remove_file(int n) { unlink(board_host_file(n == 1 ? "home/config1" : "home/config2").c_str()); }

// Everything the store holds, in store order.
Settings snapshot() {
  Settings out;
  char name[128], value[128];
  for (int i = 1; ConfigGetParamName(i, name, sizeof name) == kConfigOk; ++i) {
    EXPECT_EQ(ConfigGetParam(name, value, sizeof value), kConfigOk) << name;
    out.emplace_back(name, value);
  }
  return out;
}

std::map<std::string, std::string> as_map(const Settings& s) { return {s.begin(), s.end()}; }

void apply(const Settings& settings) {
  for (const auto& kv : settings) ASSERT_EQ(ConfigSetParam(kv.first.c_str(), kv.second.c_str()), kConfigOk);
}

TEST(ConfigCrc16, IsKermitAndChains) {
  const uint8_t check[] = "123456789";
  EXPECT_EQ(ConfigCrc16(0, check, 9), 0x2189);
  EXPECT_EQ(ConfigCrc16(ConfigCrc16(0, check, 4), check + 4, 5), 0x2189);
  std::mt19937 rng(7);
  std::string data(8192, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  EXPECT_EQ(ConfigCrc16(0, reinterpret_cast<const uint8_t*>(data.data()), data.size()), crc_reference(data, 0));
}

enum Kind { kValid, kBadCrc, kMissing, kShort, kRunsPast, kGenOut };

std::string make_file(Kind kind, uint16_t generation, const char* source) {
  std::string img = make_image(generation, {{"SRC", source}, {"IF0DHCP", "FIXED"}});
  switch (kind) {
    case kBadCrc:
      img[40] ^= 0x01;
      break;
    case kShort:
      img.resize(4096);
      break;
    case kRunsPast: {  // a CRC-valid image whose record list never ends within 8192 bytes
      img.assign(8192, '\0');
      img[2] = static_cast<char>(generation & 0xFF);
      img[3] = static_cast<char>(generation >> 8);
      for (size_t p = 4; p + 8 <= 8192; p += 8) {
        img[p] = 2;
        img[p + 1] = 2;
        img[p + 4] = 'K';
        img[p + 6] = 'v';
      }
      img[8188] = 2;  // a last record that would end past byte 8191
      img[8189] = 2;
      uint16_t crc = crc_reference(img, 2);
      img[0] = static_cast<char>(crc & 0xFF);
      img[1] = static_cast<char>(crc >> 8);
      break;
    }
    default:
      break;
  }
  return img;
}

TEST(ConfigLoad, NewerValidFileWinsAndRepairsTheOther) {
  struct Case {
    const char* what;
    Kind k1;
    uint16_t g1;
    Kind k2;
    uint16_t g2;
    const char* loaded;  // value of SRC after the load; "" for an empty store
  } cases[] = {
      {"newer file 2", kValid, 10, kValid, 11, "2"},
      {"newer file 1", kValid, 11, kValid, 10, "1"},
      {"tie goes to file 1", kValid, 10, kValid, 10, "1"},
      {"65278 then 4: file 2", kValid, 65278, kValid, 4, "2"},
      {"4 after 65278: file 1", kValid, 4, kValid, 65278, "1"},
      {"bad CRC in file 1", kBadCrc, 20, kValid, 10, "2"},
      {"generation 3 in file 2", kValid, 10, kGenOut, 3, "1"},
      {"generation 65279 in file 1", kGenOut, 65279, kValid, 10, "2"},
      {"file 2 missing", kValid, 10, kMissing, 0, "1"},
      {"file 1 short", kShort, 30, kValid, 10, "2"},
      {"records run past the image", kRunsPast, 30, kValid, 10, "2"},
      {"neither valid", kBadCrc, 10, kShort, 11, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remove_file(1);
    remove_file(2);
    if (c.k1 != kMissing) put_file(1, make_file(c.k1, c.g1, "1"));
    if (c.k2 != kMissing) put_file(2, make_file(c.k2, c.g2, "2"));
    const std::string before1 = file(1), before2 = file(2);
    ASSERT_EQ(ConfigInit(), 0);
    char value[8] = "?";
    bool empty = *c.loaded == '\0';
    EXPECT_EQ(ConfigGetParam("SRC", value, sizeof value), empty ? kConfigNotFound : kConfigOk);
    if (!empty) {
      EXPECT_STREQ(value, c.loaded);
    }
    // Afterwards both files are valid: the valid ones untouched, an invalid one a copy.
    EXPECT_TRUE(valid_image(file(1)));
    EXPECT_TRUE(valid_image(file(2)));
    if (c.k1 == kValid && c.k2 == kValid) {
      EXPECT_TRUE(same_bytes(file(1), before1));
      EXPECT_TRUE(same_bytes(file(2), before2));
    } else {
      EXPECT_TRUE(same_bytes(file(1), file(2)));
    }
    if (empty) {
      EXPECT_TRUE(same_bytes(file(1), empty_image()));
    }
  }
}

TEST(ConfigLoad, RecreatedFilesArePrivateAndWholeSize) {
  port_OutInit();
  ASSERT_EQ(port_OutOpen(0, 0, 4096, 1), 0);
  ASSERT_EQ(ConfigInit(), 0);  // fresh board: no files at all
  std::string traces;
  char buf[kPortMaxMessage];
  for (int n; (n = port_OutRead(0, buf)) > 0;) traces.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(traces, "!! Unable to open config files\n!! Unable to open config files\n**ConfigClearAll**\n");
  port_OutClose(0);
  for (const char* f : {"home/config1", "home/config2"}) {
    struct stat st {};
    ASSERT_EQ(stat(board_host_file(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    EXPECT_EQ(st.st_size, 8192) << f;
  }
}

// The image a sequence of sets makes, byte for byte as laid out by hand.
TEST(ConfigCommit, WritesTheImageByteForByte) {
  ASSERT_EQ(ConfigClearAll(), 0);  // both files generation 4; file 1 loaded (tie)
  ASSERT_EQ(ConfigSetParam("IF0DHCP", "FIXED"), 0);
  ASSERT_EQ(ConfigSetParam("A", "1"), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  std::string want(4, '\0');
  want[2] = 5;  // generation 5
  want += std::string("\x08\x06\x00\x00IF0DHCP\0FIXED\0", 18);
  want += std::string("\x02\x02\x00\x00" "A\0" "1\0", 8);
  want += std::string(4, '\0');
  want.resize(8192, '\xFF');
  uint16_t crc = crc_reference(want, 2);
  want[0] = static_cast<char>(crc & 0xFF);
  want[1] = static_cast<char>(crc >> 8);
  EXPECT_TRUE(same_bytes(file(2), want));
  EXPECT_TRUE(same_bytes(file(1), empty_image()));
  // The next commit goes to the other file; a deleted record leaves no trace.
  ASSERT_EQ(ConfigSetParam("IF0DHCP", ""), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  EXPECT_TRUE(same_bytes(file(1), make_image(6, {{"A", "1"}})));
  EXPECT_TRUE(same_bytes(file(2), want));
}

TEST(ConfigCommit, GenerationWrapsFrom65278To4) {
  put_file(1, make_image(65277, {{"K", "old"}}));
  put_file(2, make_image(65278, {{"K", "new"}}));
  ASSERT_EQ(ConfigInit(), 0);
  ASSERT_EQ(ConfigSetParam("K", "wrapped"), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  EXPECT_TRUE(same_bytes(file(1), make_image(4, {{"K", "wrapped"}})));
  ASSERT_EQ(ConfigInit(), 0);  // 4 counts as newer than 65278
  char v[16];
  ASSERT_EQ(ConfigGetParam("K", v, sizeof v), 0);
  EXPECT_STREQ(v, "wrapped");
  ASSERT_EQ(ConfigSetParam("K", "after"), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  EXPECT_TRUE(same_bytes(file(2), make_image(5, {{"K", "after"}})));
}

TEST(ConfigSet, Rules) {
  ConfigClearAll();
  const std::string v99(99, 'v'), v100(100, 'v'), n100(100, 'N');
  struct Step {
    const char* what;
    std::string name;
    const char* value;  // nullptr: NULL
    int rc;
  };
  std::vector<Step> steps = {
      {"99 characters fit", "LONG", v99.c_str(), kConfigOk},
      {"100 characters do not", "LONG", v100.c_str(), kConfigTooLong},
      {"nor a 100-character name", n100, "x", kConfigTooLong},
      {"second key", "B", "2", kConfigOk},
      {"third key", "C", "3", kConfigOk},
      {"new value moves B to the end", "B", "22", kConfigOk},
      {"empty value deletes C", "C", "", kConfigOk},
      {"NULL deletes nothing present", "ZZ", nullptr, kConfigOk},
  };
  for (const auto& s : steps) EXPECT_EQ(ConfigSetParam(s.name.c_str(), s.value), s.rc) << s.what;
  EXPECT_EQ(snapshot(), (Settings{{"LONG", v99}, {"B", "22"}}));
  char buf[101];
  EXPECT_EQ(ConfigGetParam("LONG", buf, 101), kConfigOk);
  EXPECT_EQ(ConfigGetParam("LONG", buf, 100), kConfigTooSmall);
  EXPECT_EQ(ConfigGetParam("long", buf, sizeof buf), kConfigNotFound);  // names are exact
  EXPECT_EQ(ConfigGetParamName(0, buf, sizeof buf), kConfigNotFound);
  EXPECT_EQ(ConfigGetParamName(3, buf, sizeof buf), kConfigNotFound);
  EXPECT_EQ(ConfigGetParamName(2, buf, 2), kConfigTooSmall);  // "B" needs 3
  EXPECT_EQ(ConfigGetParamName(2, buf, 3), kConfigOk);
  EXPECT_STREQ(buf, "B");
  uint32_t capacity = 0, used = 0;
  EXPECT_EQ(ConfigGetUsage(&capacity, &used), kConfigOk);
  EXPECT_EQ(capacity, 8192u);
  EXPECT_EQ(used, (4u + 5 + 100) + (4u + 2 + 3));
}

TEST(ConfigSet, SameValueLeavesTheStoreClean) {
  ConfigClearAll();
  ASSERT_EQ(ConfigSetParam("K", "v"), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  std::string f1 = file(1), f2 = file(2);
  ASSERT_EQ(ConfigSetParam("K", "v"), 0);
  ASSERT_EQ(ConfigSetParam("ABSENT", ""), 0);
  ASSERT_EQ(ConfigCommit(), 0);
  EXPECT_TRUE(same_bytes(file(1), f1));
  EXPECT_TRUE(same_bytes(file(2), f2));
}

TEST(ConfigSet, RecordThatDoesNotFitKeepsTheOldValue) {
  ConfigClearAll();
  const std::string big(90, 'x');
  char name[16];
  int n = 0;
  for (int rc = kConfigOk; rc == kConfigOk; ++n) {  // fill with large records, then small ones
    std::snprintf(name, sizeof name, "K%03d", n);
    rc = ConfigSetParam(name, big.c_str());
    if (rc == kConfigOk) continue;
    EXPECT_EQ(rc, kConfigNoRoom);
    for (int m = 0; rc == kConfigNoRoom || rc == kConfigOk; ++m) {
      std::snprintf(name, sizeof name, "S%d", m);
      if ((rc = ConfigSetParam(name, "1")) == kConfigNoRoom) break;
    }
  }
  ASSERT_GT(n, 70);
  const Settings full = snapshot();
  // Replacing a value by a longer one that no longer fits: refused, the old one kept.
  EXPECT_EQ(ConfigSetParam("K000", std::string(99, 'y').c_str()), kConfigNoRoom);
  EXPECT_EQ(snapshot(), full);
  ASSERT_EQ(ConfigCommit(), 0);
  ASSERT_EQ(ConfigInit(), 0);
  EXPECT_EQ(snapshot(), full);
}

TEST(ConfigCommit, FailedWriteReturnsErrorAndKeepsTheChanges) {
  ConfigClearAll();  // file 1 loaded, so the commit writes file 2
  remove_file(2);
  ASSERT_EQ(mkdir(board_host_file("home/config2").c_str(), 0700), 0);
  ASSERT_EQ(ConfigSetParam("KEPT", "yes"), 0);
  EXPECT_LT(ConfigCommit(), 0);
  char v[8];
  ASSERT_EQ(ConfigGetParam("KEPT", v, sizeof v), 0);
  EXPECT_STREQ(v, "yes");
  EXPECT_TRUE(same_bytes(file(1), empty_image()));  // the good file untouched
  ASSERT_EQ(rmdir(board_host_file("home/config2").c_str()), 0);
  ASSERT_EQ(ConfigCommit(), 0);  // still dirty: written now
  EXPECT_TRUE(same_bytes(file(2), make_image(5, {{"KEPT", "yes"}})));
}

TEST(ConfigStoreTest, LeavesOneKeyAndAdvancesTheGeneration21) {
  ConfigClearAll();
  ASSERT_EQ(ConfigSetParam("OTHER", "x"), 0);
  ASSERT_EQ(ConfigCommit(), 0);  // generation 5 in file 2
  EXPECT_EQ(config_store_test(), 0);
  EXPECT_EQ(snapshot(), (Settings{{"OTHER", "x"}, {"CCTEST1", "TEST"}}));
  uint16_t g1 = le16(file(1), 2), g2 = le16(file(2), 2);
  EXPECT_EQ(std::max(g1, g2), 5 + 21);
}

TEST(ConfigTestFuncWrite, RawWrites) {
  ConfigClearAll();
  const uint8_t junk[3] = {1, 2, 3};
  EXPECT_EQ(configTestFuncWrite(0, 8190, junk, 3), 2);
  EXPECT_EQ(file(1).substr(8190), std::string("\x01\x02", 2));
  EXPECT_EQ(configTestFuncWrite(1, -1, nullptr, 0), 8192);
  EXPECT_TRUE(same_bytes(file(2), std::string(8192, '\xFF')));
  EXPECT_EQ(configTestFuncWrite(2, 0, junk, 3), -ENETDOWN);
  EXPECT_EQ(configTestFuncWrite(0, 8192, junk, 3), -ENETDOWN);
  EXPECT_EQ(configTestFuncWrite(0, 0, junk, 0), -ENETDOWN);
  ASSERT_EQ(truncate(board_host_file("home/config1").c_str(), 100), 0);
  EXPECT_EQ(configTestFuncWrite(0, 0, junk, 3), -EINTR);
  // Both files broken now: the next load recreates them empty.
  ASSERT_EQ(ConfigInit(), 0);
  EXPECT_TRUE(same_bytes(file(1), empty_image()));
  EXPECT_TRUE(same_bytes(file(2), empty_image()));
}

// The image files as the disk holds them; nullopt for a missing one.
struct Disk {
  std::optional<std::string> f1, f2;
};

void put_disk(const Disk& d) {
  remove_file(1);
  remove_file(2);
  if (d.f1) put_file(1, *d.f1);
  if (d.f2) put_file(2, *d.f2);
}

// An operation on the store as it starts from `disk`: the start's load (which repairs a
// missing or damaged file), `changes` set in RAM, then a commit or a clear. `old` is what
// the start loads, `fresh` what the operation leaves.
struct StoreRun {
  const char* what;
  Disk disk;
  Settings changes;
  bool clear;
  Settings old, fresh;
  std::vector<std::string> writes;  // the paths written and synced, in order
};

int run_operation(const StoreRun& r) {
  ConfigInit();
  apply(r.changes);
  return r.clear ? ConfigClearAll() : ConfigCommit();
}

// The paths of a run's writes and syncs in order, each once per stretch.
std::vector<std::string> paths_of(const std::vector<std::string>& ops) {
  std::vector<std::string> paths;
  for (const std::string& op : ops) {
    std::string path = op.substr(op.find(' ') + 1);
    if (paths.empty() || paths.back() != path) paths.push_back(path);
  }
  return paths;
}

std::vector<StoreRun> store_runs() {
  const Settings older = {{"K", "older"}, {"GONE", "x"}};
  const Settings old = {{"K", "old"}, {"GONE", "x"}, {"PW", "secret"}};
  const Settings changes = {{"GONE", ""}, {"K", "new"}, {"ADDED", "1"}};
  const Settings fresh = {{"PW", "secret"}, {"K", "new"}, {"ADDED", "1"}};
  const Disk both = {make_image(6, old), make_image(5, older)};  // file 1 newer: loaded
  return {
      {"a commit over the older generation", both, changes, false, old, fresh, {"/home/config2"}},
      {"a clear", both, {}, true, old, {}, {"/home/config2", "/home/config1"}},
      {"a commit once the missing file is repaired", {make_image(6, old), std::nullopt}, changes, false, old, fresh,
       {"/home/config2", "/home", "/home/config2"}},
  };
}

// A power cut at any write or sync of a commit or a clear, whatever the flash keeps of
// the writes not synced, leaves the old or the new settings, never a mix nor the older
// generation; the new ones once the operation finished or the commit reported success.
// The next start repairs the files, and the store commits again.
TEST(ConfigPowerCut, CutAtEveryWriteAndSyncLeavesOldOrNewSettings) {
  struct Mode {
    PowerCut::Keep keep;
    size_t torn;
  };
  const char* const kKeepName[] = {"nothing", "all", "torn"};
  std::vector<Mode> modes = {{PowerCut::Keep::kNothing, 0}, {PowerCut::Keep::kAll, 0}};
  std::vector<size_t> torn = {PowerCut::kHalf, 0, 1, 2, 3, 4, 5, 17, 255, 256, 257, 1024, 4095, 4096, 8190, 8191};
  std::mt19937 rng(2024);
  for (int i = 0; i < 8; ++i) torn.push_back(rng() % 8192);
  for (size_t t : torn) modes.push_back({PowerCut::Keep::kTorn, t});
  for (const StoreRun& r : store_runs()) {
    SCOPED_TRACE(r.what);
    put_disk(r.disk);
    std::vector<std::string> ops;
    {
      PowerCut dry;
      ASSERT_EQ(run_operation(r), 0);
      ops = dry.ops();
    }
    // A commit writes only the file not loaded last; a clear writes that one first.
    ASSERT_EQ(paths_of(ops), r.writes);
    ASSERT_EQ(as_map(snapshot()), as_map(r.fresh));
    for (size_t n = 1; n <= ops.size() + 1; ++n) {
      for (const Mode& m : modes) {
        std::string at = n <= ops.size() ? "cut at " + ops[n - 1] : "cut after the operation";
        SCOPED_TRACE(at + ", keep " + kKeepName[static_cast<int>(m.keep)] + ", torn " + std::to_string(m.torn));
        put_disk(r.disk);
        int rc;
        bool finished;
        {
          PowerCut layer;
          layer.cut_at(n, m.keep, m.torn);
          rc = run_operation(r);
          finished = !layer.off();
          if (finished) layer.cut_now(m.keep, m.torn);
          layer.power_on();
        }
        ASSERT_EQ(ConfigInit(), 0);
        const auto got = as_map(snapshot());
        bool is_old = got == as_map(r.old), is_new = got == as_map(r.fresh);
        EXPECT_TRUE(is_old || is_new) << "a mix, or the older generation";
        bool reported = finished || (!r.clear && rc == 0);
        EXPECT_TRUE(is_new || !reported) << "a finished operation lost";
        EXPECT_TRUE(valid_image(file(1)) && valid_image(file(2)));
        ASSERT_EQ(ConfigSetParam("AFTER", "1"), 0);
        ASSERT_EQ(ConfigCommit(), 0);
        ASSERT_EQ(ConfigInit(), 0);
        auto want = got;
        want["AFTER"] = "1";
        EXPECT_EQ(as_map(snapshot()), want);
      }
    }
  }
}

// A process crash, not a power cut: the process is killed at random moments while it
// commits again and again, and the page cache keeps all it wrote. Every start finds one
// whole generation, never an older one.
TEST(ConfigProcessCrash, KilledWhileCommittingNeverLosesTheStore) {
  const int kKeys = 8;
  ConfigClearAll();
  for (int k = 0; k < kKeys; ++k) ConfigSetParam(("K" + std::to_string(k)).c_str(), "0");
  ASSERT_EQ(ConfigCommit(), 0);
  std::mt19937 rng(99);
  long last = 0;
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (long n = last + 1;; ++n) {
        std::string v = std::to_string(n);
        for (int k = 0; k < kKeys; ++k) ConfigSetParam(("K" + std::to_string(k)).c_str(), v.c_str());
        ConfigCommit();
      }
    }
    usleep(500 + rng() % 15000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(valid_image(file(1)) || valid_image(file(2)));
    ASSERT_EQ(ConfigInit(), 0);
    Settings got = snapshot();
    ASSERT_EQ(got.size(), static_cast<size_t>(kKeys));
    long n = std::stol(got[0].second);
    for (const auto& kv : got) EXPECT_EQ(kv.second, got[0].second) << "round " << round;
    EXPECT_GE(n, last);
    last = n;
  }
  EXPECT_GT(last, 0);  // the children did commit
}

}  // namespace
