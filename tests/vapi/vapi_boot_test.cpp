// Booting a further DSP (device 1) from its boot loader, assigning its boot MAC and
// dumping its memory, against the emulated boot loaders; the builders of the other
// interfaces against golden tables.
#include <cstdlib>
#include <functional>

#include "VAPI/common/vapi/mspcmds/msp_boot_cmds.h"
#include "VAPI/transport/gtl.h"
#include "board/dsp_emu_boot.h"
#include "tests/vapi/vapi_conn_rig.h"

namespace {

constexpr uint32_t kDev = 1;
constexpr uint32_t kLoad = 0x09000000;  // memory area 1 of the device's model: 8 KiB
constexpr uint32_t kEntry = 0x40;

uint32_t byte_sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

struct FatEntry {
  std::string name;
  uint32_t load;
  std::vector<uint8_t> bytes;
};

// A firmware image: header, code at byte 128, data behind it, then the FAT chain. A
// "CHECKSUM" entry (given with 4 bytes) gets the checksum the DSP computes: the sum of
// every downloaded byte, its own four included.
std::vector<uint8_t> image(uint32_t code, uint32_t data, std::vector<FatEntry> fat, uint32_t load = kLoad) {
  std::vector<uint8_t> img(128 + code + data);
  put_le32(&img[kImageEntryOffset], kEntry);
  put_le32(&img[kImageCodeSize], code);
  put_le32(&img[kImageDataSize], data);
  put_le32(&img[kImageLoadAddr], load);
  for (uint32_t i = 0; i < code + data; ++i) img[128 + i] = static_cast<uint8_t>(i * 7 + 1);
  uint32_t sum = byte_sum(&img[128], code + data);
  for (const auto& e : fat)
    if (e.name != "CHECKSUM") sum += byte_sum(e.bytes.data(), e.bytes.size());
  put_le32(&img[kImageFatOffset], static_cast<uint32_t>(img.size()));
  for (size_t i = 0; i < fat.size(); ++i) {
    FatEntry& e = fat[i];
    if (e.name == "CHECKSUM" && e.bytes.size() == 4) {
      // x = sum + the sum of x's own bytes; where no such x exists, the first code
      // byte is raised until one does.
      bool found = false;
      for (uint32_t raise = 0; code > 0 && raise <= 255u - img[128] && !found; ++raise) {
        for (uint32_t k = 0; k <= 1020 && !found; ++k) {
          uint8_t b[4];
          put_le32(b, sum + raise + k);
          if (byte_sum(b, 4) != k) continue;
          e.bytes.assign(b, b + 4);
          img[128] = static_cast<uint8_t>(img[128] + raise);
          found = true;
        }
      }
    }
    size_t at = img.size();
    img.resize(at + kFatEntryLen + e.bytes.size());
    uint32_t next = i + 1 < fat.size() ? static_cast<uint32_t>(img.size()) : 0;
    put_le32(&img[at], next);
    put_le32(&img[at + 4], e.load);
    put_le32(&img[at + 8], static_cast<uint32_t>(e.bytes.size()));
    std::memcpy(&img[at + 12], e.name.c_str(), e.name.size());
    std::memcpy(&img[at + kFatEntryLen], e.bytes.data(), e.bytes.size());
  }
  return img;
}

std::vector<uint8_t> filler(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
  return v;
}

std::vector<uint8_t> standard_image() {
  return image(2800, 100, {{"TABLES", kLoad + 0x1000, filler(50, 9)}, {"CHECKSUM", kLoad + 0x1800, {0, 0, 0, 0}}});
}

std::vector<uint8_t> codes(const DspBootState& s, size_t from = 0) {
  std::vector<uint8_t> out;
  for (size_t i = from; i < s.log.size(); ++i) out.push_back(s.log[i].code);
  return out;
}

class BootTest : public VapiRig {
 protected:
  void SetUp() override {
    // Device 1 sits behind "eth0", which a test's own network lacks.
    ASSERT_EQ(std::system("ip link add eth0 type veth peer name eth0p >/dev/null 2>&1"), 0);
    VapiRig::SetUp();
    ASSERT_EQ(VAPI_OpenDevice(kDev, nullptr), 0);
    ASSERT_TRUE(eventually([] { return dsp_emu_registrations().size() >= 2; }));
  }
  static DmgrDevice* dev() { return DMGR_GetDevice(kDev); }
  static VapiStatus boot(const std::vector<uint8_t>& img) {
    return VAPI_BootDevice(kDev, img.data(), static_cast<uint32_t>(img.size()), nullptr);
  }
};

class BootTimeoutTest : public BootTest {
 protected:
  uint32_t timeout_seconds() const override { return 1; }
};

TEST_F(BootTest, BootMacAssignmentThenBootBringsTheDeviceUp) {
  EXPECT_EQ(dev()->eState, kDevNotBooted);
  EXPECT_EQ(boot(standard_image()), VAPI_ERR_BOOT_MAC_ORDER);  // the MAC first
  ASSERT_EQ(VAPI_AssignBootMAC(kDev, nullptr), 0);
  EXPECT_EQ(dev()->eState, kDevBootMacAssigned);
  DspBootState s = dsp_emu_boot(kDev);
  EXPECT_EQ(codes(s), (std::vector<uint8_t>{0x1B, 0x0B, 0x0A}));
  EXPECT_TRUE(s.assigned);
  EXPECT_EQ(VAPI_AssignBootMAC(kDev, nullptr), VAPI_ERR_BOOT_MAC_ORDER);

  std::vector<uint8_t> img = standard_image();
  ASSERT_EQ(boot(img), 0);
  EXPECT_EQ(dev()->eState, kDevUp);
  s = dsp_emu_boot(kDev);
  EXPECT_EQ(codes(s, 3), (std::vector<uint8_t>{0x0C, 0x15, 0x0D, 0x0F, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x10,
                                               0x06}));
  // Downloads: the code in chunks of 1360, the data behind it, each FAT entry.
  struct Dl {
    uint32_t addr;
    uint16_t count;
  };
  std::vector<Dl> want = {{kLoad, 1360},       {kLoad + 1360, 1360},  {kLoad + 2720, 80},
                          {kLoad + 2800, 100}, {kLoad + 0x1000, 50}, {kLoad + 0x1800, 4}};
  size_t k = 0;
  for (const auto& c : s.log) {
    if (c.code != 0x05) continue;
    ASSERT_LT(k, want.size());
    EXPECT_EQ(static_cast<uint32_t>(c.words[0]) << 16 | c.words[1], want[k].addr) << k;
    EXPECT_EQ(c.words[2], want[k].count) << k;
    ++k;
  }
  EXPECT_EQ(dsp_emu_boot_memory(kDev, kLoad, 2900), std::vector<uint8_t>(img.begin() + 128, img.begin() + 128 + 2900));
  EXPECT_EQ(dsp_emu_boot_memory(kDev, kLoad + 0x1000, 50), filler(50, 9));
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.start, kLoad + kEntry);
  EXPECT_EQ(boot(img), VAPI_ERR_BOOT_MAC_ORDER);  // on CSME a boot needs the MAC assigned first
}

TEST_F(BootTest, EachFailingStepLeavesTheDeviceDown) {
  const struct {
    const char* name;
    uint8_t code;
    DspBootKnob knob;
    VapiStatus want;
  } cases[] = {
      {"clock refused", 0x0C, DspBootKnob::Refuse, VAPI_ERR_UNEXPECTED_MSP_RESPONSE},
      {"download refused", 0x05, DspBootKnob::Refuse, VAPI_ERR_UNEXPECTED_MSP_RESPONSE},
      {"checksum refused", 0x10, DspBootKnob::Refuse, VAPI_ERR_CHECKSUM},
      {"bad checksum", 0x10, DspBootKnob::BadChecksum, VAPI_ERR_CHECKSUM},
      {"program start refused", 0x06, DspBootKnob::Refuse, VAPI_ERR_PROG_START},
      {"ready with an error", 0x06, DspBootKnob::ReadyError, VAPI_ERR_NOT_READY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(VAPI_AssignBootMAC(kDev, nullptr), 0);
    dsp_emu_boot_knob(c.code, c.knob);
    EXPECT_EQ(boot(standard_image()), c.want);
    EXPECT_EQ(dev()->eState, kDevNotBooted);
    dsp_boot_reset();  // the knobs
  }
  // The boot MAC assignment's own failures.
  dsp_emu_boot_knob(0x0B, DspBootKnob::Refuse);
  EXPECT_EQ(VAPI_AssignBootMAC(kDev, nullptr), VAPI_ERR_BOOT_MAC_FAILED);
  EXPECT_EQ(dev()->eState, kDevNotBooted);
}

TEST_F(BootTest, ImagesAreReadWithinTheirBounds) {
  std::vector<uint8_t> short_code = image(400, 0, {{"X", kLoad + 0x1000, filler(8, 1)}});
  put_le32(&short_code[kImageCodeSize], 0xFFFFFF80);  // 128 + code overflows 32 bits
  std::vector<uint8_t> past_end = image(400, 0, {{"X", kLoad + 0x1000, filler(8, 1)}});
  put_le32(&past_end[kImageDataSize], 1000);
  std::vector<uint8_t> fat_past = image(400, 0, {{"X", kLoad + 0x1000, filler(8, 1)}});
  put_le32(&fat_past[fat_past.size() - 8 - kFatEntryLen + 8], 9999);  // the entry's byte count
  const struct {
    const char* name;
    std::vector<uint8_t> img;
  } refused[] = {{"code size overflowing", short_code}, {"data past the end", past_end}, {"FAT entry past", fat_past}};
  ASSERT_EQ(VAPI_AssignBootMAC(kDev, nullptr), 0);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    size_t before = dsp_emu_boot(kDev).log.size();
    EXPECT_EQ(boot(c.img), VAPI_ERR_INVALID_IMAGE);
    EXPECT_EQ(dsp_emu_boot(kDev).log.size(), before);  // nothing sent
    EXPECT_EQ(dev()->eState, kDevNotBooted);
    ASSERT_EQ(VAPI_AssignBootMAC(kDev, nullptr), 0);
  }
  // A successor that points back ends the walk; a checksum entry of 2 bytes gives none.
  std::vector<uint8_t> loop = image(400, 0, {{"A", kLoad + 0x1000, filler(8, 1)}, {"CHECKSUM", kLoad + 0x1800, {1, 2}}});
  uint32_t second = get_le32(&loop[get_le32(&loop[kImageFatOffset])]);
  put_le32(&loop[second], get_le32(&loop[kImageFatOffset]));  // the second names the first
  size_t before = dsp_emu_boot(kDev).log.size();
  dsp_emu_boot_knob(0x10, DspBootKnob::BadChecksum);  // whatever it is sent, it is refused
  EXPECT_EQ(boot(loop), VAPI_ERR_CHECKSUM);
  DspBootState s = dsp_emu_boot(kDev);
  size_t downloads = 0;
  for (size_t i = before; i < s.log.size(); ++i) {
    downloads += s.log[i].code == 0x05;
    if (s.log[i].code == 0x10) {
      EXPECT_EQ(s.log[i].words, (std::vector<uint16_t>{0, 0}));  // no checksum found
    }
  }
  EXPECT_EQ(downloads, 3u);  // code, and each entry once
}

TEST_F(BootTest, CoreDumpReadsTheLoadedCodeBack) {
  ASSERT_EQ(VAPI_AssignBootMAC(kDev, nullptr), 0);
  std::vector<uint8_t> code = image(8192, 0, {{"CHECKSUM", kLoad + 0x4000, {0, 0, 0, 0}}});
  ASSERT_EQ(boot(code), 0);
  std::vector<uint8_t> buf(4096, 0xEE);
  uint32_t got = 77;
  uint8_t last = 9;
  // An 8 KiB area into 4 KiB: two full chunks, then too little room for another.
  ASSERT_EQ(VAPI_GetCoreDump(kDev, 1, buf.data(), 4096, &got, 0, &last), 0);
  EXPECT_EQ(got, 2800u);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 2800),
            std::vector<uint8_t>(code.begin() + 128, code.begin() + 128 + 2800));
  EXPECT_EQ(dev()->eState, kDevDumpReady);
  DspBootState s = dsp_emu_boot(kDev);
  std::vector<uint16_t> reads;
  for (const auto& c : s.log)
    if (c.code == 0x04) reads.push_back(c.words[2]);
  EXPECT_EQ(reads, (std::vector<uint16_t>{1400, 1400}));
  // The last 3000 bytes: 1400, 1400 and 200, and the flag says so.
  size_t from = s.log.size();
  ASSERT_EQ(VAPI_GetCoreDump(kDev, 1, buf.data(), 4096, &got, 8192 - 3000, &last), 0);
  EXPECT_EQ(got, 3000u);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 3000),
            std::vector<uint8_t>(code.begin() + 128 + 5192, code.begin() + 128 + 8192));
  s = dsp_emu_boot(kDev);
  reads.clear();
  for (size_t i = from; i < s.log.size(); ++i)
    if (s.log[i].code == 0x04) reads.push_back(s.log[i].words[2]);
  EXPECT_EQ(reads, (std::vector<uint16_t>{1400, 1400, 200}));
  // A reply shorter than asked fails; nothing past it is copied.
  dsp_emu_boot_knob(0x04, DspBootKnob::ShortRead);
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(VAPI_GetCoreDump(kDev, 1, buf.data(), 4096, &got, 0, &last), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xEE));
}

TEST_F(BootTimeoutTest, ASilentBootLoaderTimesOut) {
  ASSERT_EQ(VAPI_AssignBootMAC(kDev, nullptr), 0);
  dsp_emu_boot_knob(0x0D, DspBootKnob::Silent);
  EXPECT_EQ(boot(standard_image()), VAPI_ERR_TIMEOUT);
  EXPECT_EQ(dev()->eState, kDevNotBooted);
}

// The builders of the PCI and POS interfaces, as the DSP socket carries their commands
// (in the DSP's order: each 16-bit word arrives byte-swapped).
TEST_F(BootTest, OtherInterfacesBuildTheirOwnForms) {
  uint8_t addr_info[kGtlAddrInfoSize] = {5};  // POS: the PHY id in the first byte
  DmgrDevice fake = *device();
  fake.pvItfAddr = addr_info;
  VcoreChannel ch = *supervisor();
  ch.pstDev = &fake;
  VcoreImageHeader hdr{0x10, 0, 0, 0, 0x00200000, 0};
  const uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
  const struct {
    const char* name;
    uint8_t itf;
    std::function<VapiStatus()> call;
    uint8_t cls, type;
    std::vector<uint16_t> words;
  } cases[] = {
      {"PCI clock", kItfPci, [&] { return VCORE_BRMSetClock(&ch); }, 0x0C, 4, {0x1400}},
      {"PCI SDRAM", kItfPci, [&] { return VCORE_BRMSetSDRAM(&ch); }, 0x0D, 4, {0xDBD2, 0xEA00, 0x9E07}},
      {"PCI 040E", kItfPci, [&] { return VCORE_BRMCmd040E(&ch); }, 0x0E, 4, {0x0A00, 0, 0}},
      {"PCI memory fill", kItfPci, [&] { return VCORE_BRMMemFill(&ch, 3, 0x00120034); }, 0x08, 4,
       {0x3400, 0x1200, 0x0300}},
      {"PCI download", kItfPci, [&] { return VCORE_BRMDownload(&ch, data, 4, 0x00010002); }, 0x05, 4,
       {0x0100, 0x0200, 0x0400, 0x1122, 0x3344}},
      {"PCI program start", kItfPci, [&] { return VCORE_BRMProgStart(&ch, &hdr); }, 0x06, 4, {0x2000, 0x1000}},
      {"POS PHY id", kItfPos, [&] { return VCORE_POSPhyIdAssign(&ch); }, 0x14, 4, {0, 0x0100, 0, 0x0500, 0}},
      {"POS PLL", kItfPos, [&] { return VCORE_POSSetPLL(&ch); }, 0x14, 4, {0, 0x0200, 0, 0x1900, 0}},
      {"POS checksum", kItfPos, [&] { return VCORE_POSChksum(&ch, 0x01020304); }, 0x14, 4,
       {0, 0x0700, 0, 0x0403, 0x0201}},
      {"POS program start", kItfPos, [&] { return VCORE_POSProgStart(&ch, &hdr); }, 0x14, 4,
       {0, 0x0600, 0, 0x1000, 0x2000}},
      {"POS memory read", kItfPos, [&] { return VCORE_POSMemRead(&ch, 0x00030004, 0x0102); }, 0x14, 4,
       {0, 0x0A00, 0, 0x0400, 0x0300, 0x0201, 0}},
      {"POS download", kItfPos, [&] { return VCORE_POSDownload(&ch, data, 4, 0x5); }, 0x14, 4,
       {0, 0x0900, 0, 0x0500, 0, 0x0400, 0, 0x1122, 0x3344}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ucItfType = c.itf;
    size_t before = log_size();
    ASSERT_EQ(c.call(), 0);
    ASSERT_TRUE(dsp_emu_wait_log(before + 1, 2000));
    DspLogEntry e = dsp_emu_log().back();
    EXPECT_EQ(e.cls, c.cls);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.words, c.words);
  }
  // Each form only on its own interfaces.
  fake.ucItfType = kItfPos;
  EXPECT_EQ(VCORE_BRMSetClock(&ch), VAPI_ERR_LIB_INITIALIZED);
  EXPECT_EQ(VCORE_BRMCmd040E(&ch), VAPI_ERR_LIB_INITIALIZED);
  fake.ucItfType = kItfCsme;
  EXPECT_EQ(VCORE_POSSetPLL(&ch), VAPI_ERR_LIB_INITIALIZED);
  fake.ucItfType = kItfPos;
  addr_info[0] = 31;
  EXPECT_EQ(VCORE_POSPhyIdAssign(&ch), VAPI_ERR_LIB_INITIALIZED);
}

}  // namespace
