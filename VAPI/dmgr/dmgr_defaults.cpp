// Built-in defaults of the DSP library: the configuration, the VoIP and FoIP default
// blocks every connection copies, the voice defaults of the three DSP models, the
// country tone records and the conference configuration.
#include <cstring>

#include "VAPI/dmgr/dmgr.h"
#include "VAPI/vapi_opt.h"

int (*PFNUSRQueryVAPIDefaultsEnumerate)(VapiConfig* config) = nullptr;
int (*PFNUSRQueryVAPIDefaultsClose)(void) = nullptr;

namespace {

constexpr uint32_t kToneCountries = 2;

// One cell of the codec table: supported, the DSP's coder id, up to two packet
// interval ranges (smallest, largest ms; 0, 0 when absent).
struct CodecCell {
  uint8_t supported;
  uint16_t coder;
  uint8_t lo1, hi1, lo2, hi2;
};
constexpr CodecCell Y(uint16_t coder) { return {1, coder, 0, 0, 0, 0}; }
constexpr CodecCell Y(uint16_t coder, uint8_t lo, uint8_t hi) { return {1, coder, lo, hi, 0, 0}; }
constexpr CodecCell N(uint16_t coder) { return {0, coder, 0, 0, 0, 0}; }
constexpr CodecCell Z = {0, 0, 0, 0, 0, 0};
// Codec 4: two ranges of a single value each.
constexpr CodecCell kG723 = {1, 6, 30, 30, 60, 60};

// By codec index, then model 0, 1, 2.
const CodecCell kCodecTable[kVapiCodecs][kDmgrModels] = {
    {Y(4, 20, 30), Y(4, 5, 30), Y(4, 5, 30)},
    {Y(0), Y(0), Y(0)},
    {Y(9, 20, 30), Y(9, 5, 30), Y(9, 5, 30)},
    {N(19), Y(19, 20, 30), Y(19, 20, 30)},
    {kG723, kG723, kG723},
    {Y(1), Y(1), Y(1)},
    {Y(2), Y(2), Y(2)},
    {Y(12, 20, 30), Y(12, 5, 30), Y(12, 5, 30)},
    {Y(5, 20, 30), Y(5, 5, 30), Y(5, 5, 30)},
    {Y(3), Y(3), Y(3)},
    {Y(13, 20, 30), Y(13, 5, 30), Y(13, 5, 30)},
    {Y(14, 20, 30), Y(14, 5, 30), Y(14, 5, 30)},
    {Y(15, 20, 30), Y(15, 5, 30), Y(15, 5, 30)},
    {Y(16, 20, 30), Y(16, 5, 30), Y(16, 5, 30)},
    {Y(17, 20, 30), Y(17, 5, 30), Y(17, 5, 30)},
    {Y(7, 5, 30), Y(7, 5, 30), Y(7, 5, 30)},
    {N(20), Y(20, 20, 30), Y(20, 20, 30)},
    {Y(21), Y(21), Y(21)},
    {Y(8, 10, 80), Y(8, 10, 30), Y(8, 10, 30)},
    {N(22), Y(22, 20, 30), Y(22, 20, 30)},
    {N(23), Y(23, 20, 30), Y(23, 20, 30)},
    {N(24), Y(24, 20, 30), Y(24, 20, 30)},
    {Y(25), Z, Y(25)},
    {Y(26), Z, Y(26)},
    {N(27), Y(26, 10, 30), Y(27, 10, 30)},
    {Y(28), Y(27), Y(28)},
    {Y(30), Z, Y(30)},
    {Z, Y(11), N(11)},
    {Z, Y(25), Z},
    {Z, Y(28), Z},
    {Z, Y(29), Z},
    {Z, Y(30), Z},
};

const DmgrMemAreas kMemAreas3 = {3, {0x00000000, 0x09000000, 0x08000000, 0}, {0x01000000, 0x00002000, 0x00100000, 0}};
const DmgrMemAreas kMemAreas4 = {
    4, {0x00000000, 0x09000000, 0x08000000, 0x00A00000}, {0x01000000, 0x00022000, 0x00180000, 0x00020000}};

// RTP payload types by codec index; every other index has none.
const struct {
  uint8_t codec, payload_type;
} kPayloadTypes[] = {{0, 0},  {1, 19}, {2, 2},   {4, 4},   {5, 96},  {6, 97},  {8, 8},
                     {9, 98}, {15, 15}, {18, 18}, {22, 13}, {25, 100}, {27, 3}};

// The country tone records: their contents are not used by the system; they stand
// zeroed (silent tones, caller-ID parameters 0) in the layout the requests read.
const VapiCountryTones kCountryTones[kToneCountries] = {};

const VapiConfConfig kConfConfig = {
    1,
    {0, {60, static_cast<uint16_t>(-440), static_cast<uint16_t>(-320), 1000, 2, 0, 2, 100, 2, 200}},
    // Option word 0 (P1 = P2 = 0): participant creation sends no 0x80D1.
    {0, 0, 2, 2, 176, 176, 80, static_cast<uint16_t>(-80), 80, static_cast<uint16_t>(-80)},
};

VapiVoipParams g_voip_block;
VapiFoipParams g_foip_block;

void default_vce(VapiVceParams& v, bool voip) {
  std::memset(&v, 0, sizeof v);
  v.f[0] = 20;  // packet interval, ms
  v.f[1] = voip ? 1 : 0;
  v.f[2] = 1;
  v.f[3] = 1;
  v.f[4] = 1;   // disabled until the connection is enabled
  v.f[7] = 1;   // companding law
  v.f[9] = voip ? 1 : 0;
  v.f[10] = 1;
  v.f[11] = 7;
  v.f19 = 4;
}

void default_ip_hdr(VapiIpHdrParams& h) {
  h = {};
  h.ucHdrByte1 = 1;
  h.ucVersion = 4;
  h.ucHdrLen = 5;
  h.usFlagsFrag = 64;
  h.ucProtocol = 17;
  h.ucTtl = 128;
}

const VapiFaxOpt kFaxOptDefaults = {{0, 0, 0, 3, 0, 0, 1, 0, 0}};
constexpr uint8_t kFaxLevelDefault = 10;

}  // namespace

void DMGR_InitDefaultVoiceParams(VapiVoipParams* b) {
  if (b == nullptr) return;
  std::memset(b, 0, sizeof *b);
  b->stVopena.uRtpHeaderV = 2;
  b->stVopena.uSSRC = 0x12345678;
  b->pstJbopt = {{0, 200, 0, 10000, 0, 500}};
  b->pstDtmpOpt = {{1, 1, 0, 0, 1, 0}};
  b->pstECanParams = {{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}};
  default_vce(b->pstVceParams, true);
  for (auto& e : b->astPayloadTypes) e.ucPayloadType = kNoPayloadType;
  for (const auto& p : kPayloadTypes) b->astPayloadTypes[p.codec].ucPayloadType = p.payload_type;
  b->st805B = {{0, 0, 0, 1, 0, 1, 1, 1}};
  b->st8092 = {{1, 0, 1}};
  default_ip_hdr(b->stIpHdr);
  b->stFaxOpt = kFaxOptDefaults;
  b->ucFaxLevel = kFaxLevelDefault;
  b->usAutoT38EventMask = 3;
}

void DMGR_InitDefaultConfParams(VapiFoipParams* b) {
  if (b == nullptr) return;
  std::memset(b, 0, sizeof *b);
  default_vce(b->pstVceParams, false);
  b->stFaxOpt = kFaxOptDefaults;
  default_ip_hdr(b->stIpHdr);
  b->ucFaxLevel = kFaxLevelDefault;
}

void DMGR_InitDefaultConfig(VapiConfig* config) {
  if (config == nullptr) return;
  config->uiRespTimeout = kRespTimeoutSec;
  config->uiMaxDevices = kMaxDevices;
  config->uiToneCountries = kToneCountries;
  config->pstTones = kCountryTones;
  config->pstConfConfig = &kConfConfig;
  DMGR_InitDefaultVoiceParams(&g_voip_block);
  DMGR_InitDefaultConfParams(&g_foip_block);
  config->pstVoipDefaults = &g_voip_block;
  config->pstFoipDefaults = &g_foip_block;
}

void DMGR_InitVoiceDefaults(DmgrDeviceDefaults* records) {
  if (records == nullptr) return;
  for (unsigned model = 0; model < kDmgrModels; ++model) {
    DmgrDeviceDefaults& d = records[model];
    std::memset(&d, 0, sizeof d);
    for (unsigned codec = 0; codec < kVapiCodecs; ++codec) {
      const CodecCell& c = kCodecTable[codec][model];
      DmgrCodecEntry& e = d.astCodecs[codec];
      e.ucSupported = c.supported;
      e.usCoderId = c.coder;
      if (c.hi1 != 0) e.astRanges[e.ucRanges++] = {c.hi1, c.lo1};
      if (c.hi2 != 0) e.astRanges[e.ucRanges++] = {c.hi2, c.lo2};
    }
    d.stMemAreas = model == 1 ? kMemAreas4 : kMemAreas3;
  }
}
