// The command builders as the DSP sees them: each builder's command goes through the
// send step and the transport to the emulated DSP, and what the emulator logged is put
// back into host form and compared byte for byte with the command's layout, padding
// included. One golden table per builder family; refused values send nothing; a NULL
// channel or record stops the process with the condition and the builder named.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include "VAPI/common/vapi/mspcmds/msp_cmd_emit.h"
#include "VAPI/common/vapi/mspcmds/msp_device_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_media_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_net_settings.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/transport/gtl.h"
#include "VAPI/utils/ut.h"
#include "board/dsp_emulator.h"
#include "tests/vapi/vapi_test_util.h"

// The request engine's send step, for these tests: weak, so that the engine's own step
// takes its place wherever the engine is linked. Stamps the index, counts the trailing
// zero bytes and writes to the transport, as the engine does; no response timer.
__attribute__((weak)) VapiStatus VCORE_SendMspCmd(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  // The lock covers the index stamp and the length change; the write comes after the release, so a
  // slow transport does not hold up other senders on the channel. The message itself is altered:
  // its length stays 4 larger after the call, so sending the same message twice would count the
  // zero bytes twice.
  UT_SemWait(pstChnl->pstSendLock, UT_WAIT_FOREVER);
  // Only the command at the start of the payload gets the index, which is why later commands in an
  // appended message show index 0. The index is not advanced here, so the goldens of one channel
  // all expect the same value.
  msp_cmd_set_index(pstMsg->pucPayload, msp_host_form(pstMsg), pstChnl->ucSeqIndex);
  // A 10-byte command, padded to 12, goes out as 16 bytes. The four extra bytes must already be
  // zero in the payload, because nothing here writes them.
  pstMsg->usLength = static_cast<uint16_t>(pstMsg->usLength + 4);
  pstMsg->uiByteLen = pstMsg->usLength;
  UT_SemPost(pstChnl->pstSendLock);
  return GTL_Write(pstChnl->pstDev->uiDevId, pstMsg);
}

namespace {

using Bytes = std::vector<uint8_t>;

// Fills the transport's reply callback. These tests look only at what the DSP received, so replies
// are dropped.
void ignore_reply(uint32_t, GtlMsg*) {}

// The link's settings as a test sets them.
MspNetSettings g_net{kMspNoVlan, 0, 0};
// A builder asks this reader while it builds, so a case can choose its own values just before its
// call.
MspNetSettings read_net() { return g_net; }
void use_net(uint16_t vlan, uint8_t prio, uint8_t dscp) {
  g_net = {vlan, prio, dscp};
  // The reader is registered outside the fixture object, so it would outlive a test; SetUp and
  // TearDown both clear it.
  VCORE_SetNetSettingsReader(read_net);
}

// Parameter bytes from 16-bit words in host order.
Bytes w(std::initializer_list<uint16_t> words) {
  // Low byte first, the form the log is compared in: w({0x1479}) gives 0x79, 0x14. Values that
  // keep their high byte first, such as an SSRC, are written as byte lists instead.
  Bytes out;
  for (uint16_t v : words) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A command in host form: its header with the stamped index, word 6 = 0, the parameters
// from byte 8, zero bytes up to the padded end.
Bytes cmd(uint8_t len, uint8_t index, uint8_t cls, uint16_t fcode, const Bytes& params) {
  Bytes out(8 + params.size());
  const uint8_t head[] = {len, index, 0, cls, static_cast<uint8_t>(fcode), static_cast<uint8_t>(fcode >> 8), 0, 0};
  std::copy(head, head + sizeof head, out.begin());
  std::copy(params.begin(), params.end(), out.begin() + sizeof head);
  // A length of 13 with 5 parameter bytes grows from 13 to 16 bytes here. Parameters may reach
  // into the padding: a length of 14 with four words fills bytes 8 to 15, the last two past the
  // length. Parameters beyond the padded end would be cut off without notice.
  out.resize(msp_round4(len), 0);
  return out;
}

// One command as the DSP received it, back in host form.
struct Seen {
  uint64_t message;
  unsigned position;
  uint16_t channel;
  Bytes bytes;
};
// Returns the whole log, not just the first `count` entries. A timeout is recorded as a failure
// but does not stop the test, so callers assert the size before they index the result.
std::vector<Seen> seen(size_t count) {
  EXPECT_TRUE(dsp_emu_wait_log(count, 3000));
  std::vector<Seen> out;
  for (const auto& e : dsp_emu_log()) {
    // The six header bytes come from the entry's separate fields, and e.words continues from byte
    // 6, so the zero word at bytes 6 and 7 is part of the comparison.
    Seen s{e.message, e.position, e.channel,
           {e.length, e.index, e.type, e.cls, static_cast<uint8_t>(e.fcode), static_cast<uint8_t>(e.fcode >> 8)}};
    for (uint16_t v : e.words) s.bytes = cat(s.bytes, w({v}));
    out.push_back(s);
  }
  return out;
}

// Copies the bytes in address order, so the value is in network order in memory on any host and
// matches the byte list {a, b, c, d} in a golden.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

// Three different values, so that a golden shows whose index was stamped, even where the command
// travels on another channel than the one passed in.
constexpr uint8_t kSupvIdx = 1;  // sequence indexes the fixture's channels stand at
constexpr uint8_t kVoipIdx = 7;
constexpr uint8_t kFoipIdx = 9;
constexpr uint16_t kVoipChnl = 5;
constexpr uint16_t kFoipChnl = 6;

// Sets up one device with a supervisor, a VoIP and a FoIP channel, opens the transport to the
// emulated DSP and offers the golden-table check. The channels hold plain pointers to `dev` and to
// the parameter blocks, all members of the same object, so they stay valid for the whole test.
// Each test gets a fresh fixture, so a case may edit the blocks, but later cases in the same table
// see the edit.
class MspBuilders : public ::testing::Test {
 public:  // the cases' builders reach the channels through the fixture
  DmgrDevice dev{};
  VcoreChannel supv{}, voip{}, foip{};
  VapiVoipParams voip_block{};
  VapiFoipParams foip_block{};

  void SetUp() override {
    VCORE_SetNetSettingsReader(nullptr);
    // Fills the blocks that the channels below point to as their parameter cache. The goldens
    // named after defaults spell out the values written here.
    DMGR_InitDefaultVoiceParams(&voip_block);
    DMGR_InitDefaultConfParams(&foip_block);
    dev.uiDevId = 0;
    dev.uiDevIpAddr = ip(10, 10, 10, 5);
    make(supv, kMspSupervisorChannel, 0, nullptr, kSupvIdx);
    make(voip, kVoipChnl, kConnTypeVoip, &voip_block, kVoipIdx);
    make(foip, kFoipChnl, kConnTypeFoip, &foip_block, kFoipIdx);
    // Address and ports are stored in network order, and the IP/UDP header carries them unchanged
    // when no override is given: port 50010 goes out as C3 5A, 8012 as 1F 4C.
    voip.uiDestIpAddr = ip(16, 0, 0, 1);
    voip.usDestUdpPort = htons(50010);
    voip.usSrcUdpPort = htons(8012);
    ASSERT_EQ(GTL_Init(ignore_reply), 0);
    ASSERT_EQ(GTL_Open(0), 0);
    // Wait until the emulator reports a registration, so that no test sends its first command
    // before the link is known to be up.
    ASSERT_TRUE(eventually([] { return !dsp_emu_registrations().empty(); }));
  }
  void TearDown() override {
    // The transport stops first, so the channels' semaphores and timers are destroyed after the
    // traffic has ended. Shutdown must also return 0 when a test has already closed the device
    // itself.
    EXPECT_EQ(GTL_Shutdown(), 0);
    VCORE_SetNetSettingsReader(nullptr);
    for (VcoreChannel* c : {&supv, &voip, &foip}) {
      UT_SemDestroy(c->pstSendLock);
      UT_DeleteTimer(c->pstRespTimer);
    }
  }
  void make(VcoreChannel& c, uint16_t msp, uint16_t type, void* block, uint8_t index) {
    // The supervisor channel takes the device's id as its connection id; the others get 100 plus
    // their channel number, 105 and 106 here.
    c.uiConnId = msp == kMspSupervisorChannel ? dev.uiDevId : 100u + msp;
    c.pstDev = &dev;
    c.usConnType = type;
    c.usMspChnl = msp;
    c.pvParamCache = block;
    // A count of 1 makes the semaphore a lock that starts free; with 0 the first send would wait
    // forever.
    c.pstSendLock = UT_SemInit(1);
    c.pstRespTimer = Timer_create();
    c.ucSeqIndex = index;
    c.ucPartSide = 2;
  }

  // One case: `build` runs a builder on the fixture, `channel` is where the DSP must see the
  // command, which is not always the channel passed in, and `bytes` is the padded command in host
  // form.
  struct Golden {
    const char* what;
    std::function<VapiStatus(MspBuilders&)> build;
    uint16_t channel;
    Bytes bytes;
  };
  // Each case sends one message of one command; the DSP must see them in order.
  void expect_goldens(const std::vector<Golden>& cases) {
    // All cases are sent before the first is compared, and entries are matched by position. A
    // builder that sent nothing would shift the later ones; the size check below stops the test
    // before that comparison.
    for (const auto& c : cases) EXPECT_EQ(c.build(*this), SUCCESS) << c.what;
    auto log = seen(cases.size());
    // The whole log must have exactly this many entries, so call this once in a test, before
    // anything else is sent.
    ASSERT_EQ(log.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].what);
      EXPECT_EQ(log[i].position, 0u);
      EXPECT_EQ(log[i].channel, cases[i].channel);
      EXPECT_EQ(log[i].bytes, cases[i].bytes);
    }
  }
};

// ---- Voice connection commands ----

VapiVopena rtp(uint32_t cc) {
  // The first RTP byte is packed from V, P, X and CC: 2 << 6 | 1 << 5 | 1 << 4 | cc, so cc = 1
  // gives 0xB1 and cc = 2 gives 0xB2. PT 127 is the largest seven-bit value, 0x7F. Both CSRCs are
  // filled whatever cc is, so a golden would expose one sent in excess.
  VapiVopena v{};
  v.uVoiceOperation = 1;
  v.uRtpHeaderV = 2;
  v.uRtpHeaderP = 1;
  v.uRtpHeaderX = 1;
  v.uRtpHeaderCC = cc;
  v.uRtpHeaderPT = 127;
  v.uSSRC = 0xCAFEF00D;
  v.uCSRC1 = 0xA1B2C3D4;
  v.uCSRC2 = 0x01020304;
  return v;
}

// Each command goes out on its connection's own channel with the channel class. Lengths follow
// from the parameters: 8 header bytes plus two per word, so one word gives 10. Where a builder has
// a short and a long form, both have a case.
TEST_F(MspBuilders, VoiceConnectionCommandsCarryTheirLayouts) {
  const uint8_t C = kMspClassChannel, I = kVoipIdx;
  const uint16_t V = kVoipChnl;
  // SSRC and CSRC keep their high byte first, unlike the 16-bit words around them, so they are
  // written as bytes.
  const Bytes kSsrc = {0xCA, 0xFE, 0xF0, 0x0D};
  // Payload type: only the code's low byte is kept, so 0x0112 with type 18 gives 0x1212, and
  // direction 1 changes the function code. NTE: a fourth argument of 0 gives the 4-byte form; 3
  // gives the long form, where 0x6666 goes ahead of 0x11223344 and 0x5555. Loopback: types 5 and 6
  // add the other channel as a second word, for a length of 12; type 3 goes alone, and type 9 is
  // sent as 0.
  std::vector<Golden> cases = {
      {"VOPENA operation 0 with PT 200 unchecked",
       [](MspBuilders& t) {
         // Operation 0 sends no RTP header and leaves its fields unchecked: the same PT of 200 is
         // refused with operation 1.
         VapiVopena v{};
         v.uRtpHeaderPT = 200;
         return VCORE_VoipVopena(&t.voip, &v);
       },
       V, cmd(10, I, C, 0x8000, w({0}))},
      {"VOPENA operation 1 with the VoIP defaults",
       [](MspBuilders& t) {
         // Writes into the fixture's block, so later cases in this table find operation 1 there
         // too. The RTP header adds 12 bytes: 8 + 2 + 12 = 22.
         t.voip_block.stVopena.uVoiceOperation = 1;
         return VCORE_VoipVopena(&t.voip, &t.voip_block.stVopena);
       },
       V, cmd(22, I, C, 0x8000, cat(w({1}), {0x80, 0x00, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}))},
      {"VOPENA one CSRC",
       [](MspBuilders& t) {
         // Each CSRC adds 4 bytes: 22 + 4 = 26 here and 30 in the next case. The second CSRC is
         // set in the record but must not be sent.
         VapiVopena v = rtp(1);
         return VCORE_VoipVopena(&t.voip, &v);
       },
       V, cmd(26, I, C, 0x8000, cat(cat(w({1}), {0xB1, 0x7F, 0, 0, 0, 0, 0, 0}), cat(kSsrc, {0xA1, 0xB2, 0xC3, 0xD4})))},
      {"VOPENA two CSRCs",
       [](MspBuilders& t) {
         VapiVopena v = rtp(2);
         return VCORE_VoipVopena(&t.voip, &v);
       },
       V,
       cmd(30, I, C, 0x8000,
           cat(cat(w({1}), {0xB2, 0x7F, 0, 0, 0, 0, 0, 0}), cat(kSsrc, {0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4})))},
      {"VOPENA operation 2 carries no RTP header",
       [](MspBuilders& t) {
         VapiVopena v = rtp(2);
         // All RTP fields are filled in, yet only the operation word goes out and the length is
         // 10.
         v.uVoiceOperation = 2;
         return VCORE_VoipVopena(&t.voip, &v);
       },
       V, cmd(10, I, C, 0x8000, w({2}))},
      {"VCEOPT VoIP defaults",
       [](MspBuilders& t) { return VCORE_VoipVceopt(&t.voip, &t.voip_block.pstVceParams); }, V,
       cmd(14, I, C, 0x8001, w({0x1479, 0x7C00, 4, 0}))},
      {"VCEOPT FoIP defaults",
       [](MspBuilders& t) { return VCORE_VoipVceopt(&t.foip, &t.foip_block.pstVceParams); }, kFoipChnl,
       cmd(14, kFoipIdx, C, 0x8001, w({0x1439, 0x3C00, 4, 0}))},
      {"VCEOPT every field in its place, fields 20 and 21 in the padding",
       [](MspBuilders& t) {
         // f[0] fills the high byte: 5 gives 0x05. f[1] to f[7] fill the low byte from its top
         // bit: 3, 0, 1, 0, 1, 0, 1 is 11 0 1 0 1 0 1, or 0xD5. f[8] to f[13] give 1 0 1 101 0 1,
         // or 0xB5, the next high byte. 0x12 and 0x34 land in bytes 15 and 14, past the length of
         // 14: they are sent, but the length byte does not count them.
         VapiVceParams p = {{5, 3, 0, 1, 0, 1, 0, 1, 1, 0, 1, 5, 0, 1, 0, 1, 2, 1, 3}, 0xBEEF, 0x12, 0x34};
         return VCORE_VoipVceopt(&t.voip, &p);
       },
       V, cmd(14, I, C, 0x8001, w({0x05D5, 0xB567, 0xBEEF, 0x1234}))},
      {"VCEOPT packet interval 200",
       [](MspBuilders& t) {
         VapiVceParams p = t.voip_block.pstVceParams;
         // 200 is the largest interval taken; 201 is refused. Against the defaults only the top
         // byte changes, from 0x14 to 0xC8.
         p.f[0] = 200;
         return VCORE_VoipVceopt(&t.voip, &p);
       },
       V, cmd(14, I, C, 0x8001, w({0xC879, 0x7C00, 4, 0}))},
      {"echo canceller defaults",
       [](MspBuilders& t) { return VCORE_VoipEchoCancel(&t.voip, &t.voip_block.pstECanParams); }, V,
       cmd(10, I, C, 0x8006, w({0x9007}))},
      {"echo canceller odd fields, tail 15",
       [](MspBuilders& t) {
         // This case and the next give every flag opposite values: 0x4ACF and 0x9510 differ in all
         // bits except 13 and 5, which stay 0 in both and belong to no field. The tail code fills
         // the low four bits, 15 here and 0 there.
         VapiECanParams p = {{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 15}};
         return VCORE_VoipEchoCancel(&t.voip, &p);
       },
       V, cmd(10, I, C, 0x8006, w({0x4ACF}))},
      {"echo canceller even fields, tail 0",
       [](MspBuilders& t) {
         VapiECanParams p = {{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0}};
         return VCORE_VoipEchoCancel(&t.voip, &p);
       },
       V, cmd(10, I, C, 0x8006, w({0x9510}))},
      {"jitter buffer defaults", [](MspBuilders& t) { return VCORE_VoipJbopt(&t.voip, &t.voip_block.pstJbopt); },
       V, cmd(20, I, C, 0x8090, w({0, 200, 0, 10000, 0, 500}))},
      {"jitter buffer limits",
       [](MspBuilders& t) {
         // These values stand at the limits: 201 in field 0 or 2, 999 in field 3, 2 in field 4 and
         // 501 in field 5 are refused. For field 3 the limit is a lower one, 1000.
         VapiJbopt p = {{200, 200, 200, 1000, 1, 500}};
         return VCORE_VoipJbopt(&t.voip, &p);
       },
       V, cmd(20, I, C, 0x8090, w({200, 200, 200, 1000, 1, 500}))},
      {"jitter buffer field 3 of 65535",
       [](MspBuilders& t) {
         // Field 3 has no upper limit short of its 16 bits, and the other fields may all be 0.
         VapiJbopt p = {{0, 0, 0, 65535, 0, 0}};
         return VCORE_VoipJbopt(&t.voip, &p);
       },
       V, cmd(20, I, C, 0x8090, w({0, 0, 0, 65535, 0, 0}))},
      {"gains -140 and 60",
       [](MspBuilders& t) {
         // Negative gains go out as 16-bit two's complement: 65536 - 140 = 65396 = 0xFF74. Both
         // values are limits: -141 and 61 are refused.
         VapiDgain p = {{-140, 60}};
         return VCORE_VoipDgain(&t.voip, &p);
       },
       V, cmd(12, I, C, 0x8005, w({0xFF74, 0x003C}))},
      {"gain -1",
       [](MspBuilders& t) {
         // The sign fills only its own word, 0xFFFF, and leaves the first gain at 0.
         VapiDgain p = {{0, -1}};
         return VCORE_VoipDgain(&t.voip, &p);
       },
       V, cmd(12, I, C, 0x8005, w({0, 0xFFFF}))},
      {"DTMF defaults", [](MspBuilders& t) { return VCORE_VoipDtmfOpt(&t.voip, &t.voip_block.pstDtmpOpt); }, V,
       cmd(10, I, C, 0x8002, w({0x0032}))},
      {"DTMF other fields",
       [](MspBuilders& t) {
         // Six one-bit fields, the first at bit 5: 0 0 1 1 0 1 is 0x0D.
         VapiDtmfOpt p = {{0, 0, 1, 1, 0, 1}};
         return VCORE_VoipDtmfOpt(&t.voip, &p);
       },
       V, cmd(10, I, C, 0x8002, w({0x000D}))},
      {"805B defaults", [](MspBuilders& t) { return VCORE_VoipCmd805B(&t.voip, &t.voip_block.st805B); }, V,
       cmd(10, I, C, 0x805B, w({0x0017}))},
      {"805B other fields",
       [](MspBuilders& t) {
         // Eight one-bit fields, the first at bit 7: 1 0 1 0 1 0 0 0 is 0xA8.
         VapiCmd805B p = {{1, 0, 1, 0, 1, 0, 0, 0}};
         return VCORE_VoipCmd805B(&t.voip, &p);
       },
       V, cmd(10, I, C, 0x805B, w({0x00A8}))},
      {"8092 defaults", [](MspBuilders& t) { return VCORE_VoipCmd8092(&t.voip, &t.voip_block.st8092); }, V,
       cmd(10, I, C, 0x8092, w({0x0101}))},
      {"8092 middle field",
       [](MspBuilders& t) {
         // The middle field sits alone at bit 4. The defaults' 0x0101 shows the other two at bits
         // 0 and 8, so the fields are four bits apart.
         VapiCmd8092 p = {{0, 1, 0}};
         return VCORE_VoipCmd8092(&t.voip, &p);
       },
       V, cmd(10, I, C, 0x8092, w({0x0010}))},
      {"FAX_OPT FoIP defaults", [](MspBuilders& t) { return VCORE_FaxCmd8003(&t.foip, &t.foip_block.stFaxOpt); },
       kFoipChnl, cmd(14, kFoipIdx, C, 0x8003, w({0x0301, 0x00FF, 0}))},
      {"FAX_OPT limits, fields 7 and 8 by their lowest bits",
       [](MspBuilders& t) {
         // Fields 0, 3 and 4 stand at their largest values, 3, 7 and 6. Fields 7 and 8 are cut
         // instead of refused: their upper bits are dropped, so 0xFF and 0xFD together give 0x001D
         // and the build succeeds.
         VapiFaxOpt p = {{3, 1, 3, 7, 6, 1, 1, 0xFF, 0xFD}};
         return VCORE_FaxCmd8003(&t.foip, &p);
       },
       kFoipChnl, cmd(14, kFoipIdx, C, 0x8003, w({0xFF33, 0x00FF, 0x001D}))},
      {"FAXLVL 15", [](MspBuilders& t) { return VCORE_FaxCmd8026(&t.foip, 15); }, kFoipChnl,
       cmd(10, kFoipIdx, C, 0x8026, w({15}))},
      {"0x8007",
       [](MspBuilders& t) {
         // The first four values take a byte each and are packed in pairs, the earlier one in the
         // high half: 1 and 2 give 0x0102. 63 is the largest fifth value; 64 is refused. Seven
         // words make the length 8 + 14 = 22.
         VapiRpphParams p = {1, 2, 3, 4, 63, 0x1111, 0x2222, 0x3333, 0x4444};
         return VCORE_VoipRPPH(&t.voip, &p);
       },
       V, cmd(22, I, C, 0x8007, w({0x0102, 0x0304, 63, 0x1111, 0x2222, 0x3333, 0x4444}))},
      {"payload type, first direction", [](MspBuilders& t) { return VCORE_PlTypSet(&t.voip, 0x0112, 18, 0); }, V,
       cmd(10, I, C, 0x802B, w({0x1212}))},
      {"payload type, second direction", [](MspBuilders& t) { return VCORE_PlTypSet(&t.voip, 0x0204, 96, 1); },
       V, cmd(10, I, C, 0x802D, w({0x0460}))},
      {"NTE short form",
       [](MspBuilders& t) { return VCORE_SendNteCmd(&t.voip, 0xAABBCCDD, 0x11223344, 0, 0x5555, 0x6666); }, V,
       cmd(12, I, C, 0x801E, w({0xAABB, 0xCCDD}))},
      {"NTE long form",
       [](MspBuilders& t) { return VCORE_SendNteCmd(&t.voip, 0xAABBCCDD, 0x11223344, 3, 0x5555, 0x6666); }, V,
       cmd(22, I, C, 0x801E, w({0xAABB, 0xCCDD, 3, 0x6666, 0x1122, 0x3344, 0x5555}))},
      {"loopback type 9", [](MspBuilders& t) { return VCORE_LoopbackCmd8012(&t.voip, 7, 9); }, V,
       cmd(10, I, C, 0x8012, w({0}))},
      {"loopback type 5 to another channel", [](MspBuilders& t) { return VCORE_LoopbackCmd8012(&t.voip, 7, 5); },
       V, cmd(12, I, C, 0x8012, w({5, 7}))},
      {"loopback type 6 to another channel", [](MspBuilders& t) { return VCORE_LoopbackCmd8012(&t.voip, 8, 6); },
       V, cmd(12, I, C, 0x8012, w({6, 8}))},
      {"loopback type 3", [](MspBuilders& t) { return VCORE_LoopbackCmd8012(&t.voip, 7, 3); }, V,
       cmd(10, I, C, 0x8012, w({3}))},
      {"TDM loopback", [](MspBuilders& t) { return VCORE_LoopbackCmd9200(&t.voip, 0x0102); }, V,
       cmd(10, I, C, 0x9200, w({0x0102}))},
      {"loopback off", [](MspBuilders& t) { return VCORE_LoopbackCmd9201(&t.voip); }, V,
       cmd(8, I, C, 0x9201, {})},
  };
  expect_goldens(cases);
}

// ---- Device, network and TDM commands ----

VapiTdmBusEntry tdm_entry(uint8_t bus, std::initializer_list<uint8_t> flags, uint16_t p, uint8_t f9, uint8_t f10,
                          uint16_t q, uint16_t r) {
  // The flags fill aucFlags from index 0, so the list must not be longer than that array; flags
  // not listed stay 0. The calls in these tests pass eight.
  VapiTdmBusEntry e{};
  e.ucBusIndex = bus;
  size_t i = 0;
  for (uint8_t f : flags) e.aucFlags[i++] = f;
  e.usValueP = p;
  e.ucFlag9 = f9;
  e.ucFlag10 = f10;
  e.usValueQ = q;
  e.usValueR = r;
  return e;
}

// Creation and 0x0013 go out on the supervisor channel even when the VoIP channel is passed, but
// they carry that channel's index, 7.
TEST_F(MspBuilders, DeviceAndTdmCommandsCarryTheirLayouts) {
  const uint8_t S = kMspClassSupervisor;
  const uint16_t F = kMspSupervisorChannel;
  // IP service: 3 & 1 = 1 goes in the low byte and 6 & 3 = 2 in the high byte, so 0x0201. For
  // 0x010A a nonzero argument means on: 7 is sent as 1. Destruction and 0x0013 have length 10, so
  // only their first word counts and the second is padding.
  std::vector<Golden> cases = {
      {"channel creation on 0xFFFF whatever the channel",
       [](MspBuilders& t) { return VCORE_SupvCreateChannel(&t.voip, kConnTypeVoip, 0x0021); }, F,
       cmd(12, kVoipIdx, S, 0x0010, w({2, 0x0021}))},
      {"channel destruction", [](MspBuilders& t) { return VCORE_DestroyChannel(&t.supv, 5); }, F,
       cmd(10, kSupvIdx, S, 0x0011, w({5, 0}))},
      {"0x0013 on 0xFFFF whatever the channel", [](MspBuilders& t) { return VCORE_SupvCmd0013(&t.voip); }, F,
       cmd(10, kVoipIdx, S, 0x0013, w({4, 0}))},
      {"0x010A on", [](MspBuilders& t) { return VCORE_SupvCmd010A(&t.supv, 7); }, F, cmd(10, kSupvIdx, S, 0x010A, w({1}))},
      {"0x010A off", [](MspBuilders& t) { return VCORE_SupvCmd010A(&t.supv, 0); }, F, cmd(10, kSupvIdx, S, 0x010A, w({0}))},
      {"IP service a & 1, b & 3", [](MspBuilders& t) { return VCORE_IpServiceConfig(&t.supv, 3, 6); }, F,
       cmd(10, kSupvIdx, S, 0x0302, w({0x0201}))},
      {"device address as stored", [](MspBuilders& t) { return VCORE_SetIpAddr(&t.supv, ip(10, 10, 10, 5)); }, F,
       cmd(12, kSupvIdx, S, 0x0303, {10, 10, 10, 5})},
      {"address list of 3",
       [](MspBuilders& t) {
         // Addresses are copied as they lie in memory. The command holds no count; only its length
         // shows it: 8 + 3 * 4 = 20.
         const uint32_t a[3] = {ip(10, 0, 0, 1), ip(10, 0, 0, 2), ip(192, 168, 1, 254)};
         return VCORE_SetIpAddrList(&t.supv, a, 3);
       },
       F, cmd(20, kSupvIdx, S, 0x010F, {10, 0, 0, 1, 10, 0, 0, 2, 192, 168, 1, 254})},
      {"address list of 10",
       [](MspBuilders& t) {
         // Ten addresses are the most the builder takes: 8 + 10 * 4 = 48.
         uint32_t a[10];
         for (uint8_t i = 0; i < 10; ++i) a[i] = ip(10, 1, 2, i);
         return VCORE_SetIpAddrList(&t.supv, a, 10);
       },
       F,
       cmd(48, kSupvIdx, S, 0x010F,
           {10, 1, 2, 0, 10, 1, 2, 1, 10, 1, 2, 2, 10, 1, 2, 3, 10, 1, 2, 4, 10, 1, 2, 5, 10, 1, 2, 6, 10, 1, 2, 7,
            10, 1, 2, 8, 10, 1, 2, 9})},
      {"ARP", [](MspBuilders& t) { return VCORE_EnableARP(&t.supv); }, F, cmd(10, kSupvIdx, S, 0x0105, w({1}))},
      {"ICMP", [](MspBuilders& t) { return VCORE_EnableICMP(&t.supv); }, F, cmd(10, kSupvIdx, S, 0x0304, {1, 0xFF})},
      {"TDM bus count",
       [](MspBuilders& t) {
         // The entry count stays 0, so no entry is checked; the command carries the bus count
         // alone. The tests see 2 and 4 buses accepted and 0 and 3 refused.
         VapiTdmParams p{};
         p.usBusCount = 4;
         return VCORE_TdmCmd0417(&t.supv, &p);
       },
       F, cmd(10, kSupvIdx, S, 0x0417, w({4}))},
      {"TDM entry count", [](MspBuilders& t) { return VCORE_TdmCmd0405(&t.supv, 3); }, F,
       cmd(10, kSupvIdx, S, 0x0405, w({3}))},
      {"TDM entry, flag 9 and Q's top bits",
       [](MspBuilders& t) {
         // The flags make the high byte, first flag on top: 1011 0010 is 0xB2, followed by P's low
         // 8 bits, 0xFF. The second word takes Q's top two bits (0xC05 >> 10 = 3) at bits 15 and
         // 14, flag 9 at bit 11 and Q's low ten bits: 0xC000 + 0x0800 + 5 = 0xC805. R is a word of
         // its own. The last word is the bus index << 2 plus P's top two bits: 3 * 4 + 3 = 0x000F.
         VapiTdmBusEntry e = tdm_entry(3, {1, 0, 1, 1, 0, 0, 1, 0}, 0x3FF, 1, 0, 0xC05, 0xABC);
         return VCORE_TdmCmd0407(&t.supv, &e);
       },
       F, cmd(16, kSupvIdx, S, 0x0407, w({0xB2FF, 0xC805, 0x0ABC, 0x000F}))},
      {"TDM entry, flag 10",
       [](MspBuilders& t) {
         // Flag 10 sits at bit 10. Q = 0x7FF splits into 1 and 0x3FF, so the word is 0x4000 +
         // 0x0400 + 0x03FF = 0x47FF. P = 3 has no top bits, which leaves 1 << 2 = 4 in the last
         // word.
         VapiTdmBusEntry e = tdm_entry(1, {0, 1, 0, 0, 1, 1, 0, 1}, 3, 0, 1, 0x7FF, 0);
         return VCORE_TdmCmd0407(&t.supv, &e);
       },
       F, cmd(16, kSupvIdx, S, 0x0407, w({0x4D03, 0x47FF, 0, 0x0004}))},
  };
  expect_goldens(cases);
}

// The Ethernet and IP/UDP headers: class and code by the channel, tag and TOS by the
// link's settings at the time of the build.
TEST_F(MspBuilders, HeaderCommandsTakeTheLinksVlanAndDscp) {
  // Static, because the lambdas below capture nothing and can still name static locals.
  static const uint8_t kSrc[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  static const uint8_t kDst[6] = {0x00, 0x0A, 0x01, 0xB7, 0xDA, 0x01};
  // The destination comes first in the command, although the builder takes the source first.
  const Bytes macs = {0x00, 0x0A, 0x01, 0xB7, 0xDA, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The VoIP defaults' header at bytes 8 to 21, with TOS `tos`.
  auto voip_hdr = [](uint8_t tos) { return Bytes{0x00, 0x01, 0x45, tos, 0, 0, 0, 0, 0x40, 0x00, 0x80, 0x11, 0, 0}; };
  // UDP length and checksum, both 0 in the VoIP defaults.
  const Bytes kUdpTail = {0, 0, 0, 0};
  // The record runs from destination address and port to source port and address, while the
  // command puts source before destination: port 8020 (1F 54) comes ahead of 7078 (1B A6).
  VapiIpUdpOverride over{ip(239, 1, 2, 3), htons(7078), htons(8020), ip(10, 10, 10, 99)};
  static VapiIpUdpOverride s_over;
  s_over = over;
  std::vector<Golden> cases = {
      {"device header, no reader: no tag",
       [](MspBuilders& t) { return VCORE_SendEthMacAddr(&t.supv, kSrc, kDst); }, kMspSupervisorChannel,
       cmd(24, kSupvIdx, kMspClassSupervisor, 0x0100, cat(cat(w({1}), macs), {0x08, 0x00}))},
      {"connection header, VLAN 100 priority 5",
       [](MspBuilders& t) {
         // The tag is 0x8100 followed by priority << 13 | id: 5 << 13 | 100 = 0xA064. Its 4 bytes
         // raise the length from 24 to 28.
         use_net(100, 5, 0);
         return VCORE_SendEthMacAddr(&t.voip, kSrc, kDst);
       },
       kVoipChnl, cmd(28, kVoipIdx, kMspClassChannel, 0x9010, cat(cat(w({1}), macs), {0x81, 0x00, 0xA0, 0x64, 0x08, 0x00}))},
      {"connection header, VLAN id 0xFFFF set by the link: no tag",
       [](MspBuilders& t) {
         // The priority of 5 is still set, but without a VLAN id there is no tag to carry it, so
         // the length stays 24.
         use_net(kMspNoVlan, 5, 46);
         return VCORE_SendEthMacAddr(&t.voip, kSrc, kDst);
       },
       kVoipChnl, cmd(24, kVoipIdx, kMspClassChannel, 0x9010, cat(cat(w({1}), macs), {0x08, 0x00}))},
      {"VoIP IP/UDP header, DSCP 46, addresses from device and channel",
       [](MspBuilders& t) {
         // TOS is the DSCP << 2: 46 << 2 = 184 = 0xB8. With a null override the source address
         // comes from the device, and the destination and both ports come from the channel.
         use_net(kMspNoVlan, 0, 46);
         return VCORE_SetIpHdrChnl(&t.voip, nullptr);
       },
       kVoipChnl,
       cmd(38, kVoipIdx, kMspClassChannel, 0x9000,
           cat(cat(voip_hdr(0xB8), {10, 10, 10, 5, 16, 0, 0, 1, 0x1F, 0x4C, 0xC3, 0x5A}), kUdpTail))},
      {"VoIP IP/UDP header, DiffServ off (DSCP 4), override",
       [](MspBuilders& t) {
         // A DSCP of 4 is shifted like the other: 4 << 2 = 0x10. The override replaces both
         // addresses and both ports at once.
         use_net(kMspNoVlan, 0, 4);
         return VCORE_SetIpHdrChnl(&t.voip, &s_over);
       },
       kVoipChnl,
       cmd(38, kVoipIdx, kMspClassChannel, 0x9000,
           cat(cat(voip_hdr(0x10), {10, 10, 10, 99, 239, 1, 2, 3, 0x1F, 0x54, 0x1B, 0xA6}), kUdpTail))},
      {"FoIP IP/UDP header keeps its block's TOS and fields",
       [](MspBuilders& t) {
         use_net(kMspNoVlan, 0, 46);
         // The link's DSCP of 46 would give 0xB8, but the FoIP channel sends its block's own 0x28.
         // The 16-bit fields go out as stored, with no swap to network order: 0x0102 appears as 02
         // 01.
         VapiIpHdrParams& h = t.foip_block.stIpHdr;
         h.ucTos = 0x28;
         h.usTotalLen = 0x0102;
         h.usIdent = 0x0304;
         h.usChecksum = 0x0506;
         h.usUdpLen = 0x0708;
         h.usUdpChecksum = 0x090A;
         return VCORE_SetIpHdrChnl(&t.foip, &s_over);
       },
       kFoipChnl,
       cmd(38, kFoipIdx, kMspClassChannel, 0x9000,
           {0x00, 0x01, 0x45, 0x28, 0x02, 0x01, 0x04, 0x03, 0x40, 0x00, 0x80, 0x11, 0x06, 0x05, 10, 10, 10, 99, 239,
            1, 2, 3, 0x1F, 0x54, 0x1B, 0xA6, 0x08, 0x07, 0x0A, 0x09})},
      {"device IP/UDP header: addresses only",
       [](MspBuilders& t) { return VCORE_SetIpHdrChnl(&t.supv, &s_over); }, kMspSupervisorChannel,
       cmd(38, kSupvIdx, kMspClassSupervisor, 0x0300,
           {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 99, 239, 1, 2, 3})},
  };
  expect_goldens(cases);
  EXPECT_EQ(voip_block.stIpHdr.ucTos, 0x10);  // the last VoIP build's TOS stays in the block
  EXPECT_EQ(foip_block.stIpHdr.ucTos, 0x28);
}

// The connection set-up message: the eight VoIP commands in one message, as the DSP
// receives it, with the channel's index in the first command only.
TEST_F(MspBuilders, SetUpCommandsAppendToOneMessage) {
  // Filled with zeros because the send step adds four trailing bytes to the length without writing
  // them.
  std::vector<uint8_t> payload(kMspMultiCmdPayload, 0);
  GtlMsg multi{};
  multi.pucPayload = payload.data();
  VapiVoipParams& b = voip_block;
  // With operation 1 the VOPENA takes 24 padded bytes instead of 12, which the total below counts
  // on.
  b.stVopena.uVoiceOperation = 1;
  // The third argument makes a builder append to that message instead of sending. The order of
  // these calls is the order in the message, and `want` below repeats it.
  EXPECT_EQ(VCORE_VoipVceopt(&voip, &b.pstVceParams, &multi), 0);
  EXPECT_EQ(VCORE_VoipVopena(&voip, &b.stVopena, &multi), 0);
  EXPECT_EQ(VCORE_VoipEchoCancel(&voip, &b.pstECanParams, &multi), 0);
  EXPECT_EQ(VCORE_VoipJbopt(&voip, &b.pstJbopt, &multi), 0);
  EXPECT_EQ(VCORE_VoipDgain(&voip, &b.pstDgainParams, &multi), 0);
  EXPECT_EQ(VCORE_VoipCmd805B(&voip, &b.st805B, &multi), 0);
  EXPECT_EQ(VCORE_VoipDtmfOpt(&voip, &b.pstDtmpOpt, &multi), 0);
  EXPECT_EQ(VCORE_VoipCmd8092(&voip, &b.st8092, &multi), 0);
  // The sum is 120. The four trailing zero bytes are not counted until the send step adds them,
  // which makes it 124.
  EXPECT_EQ(multi.usLength, 16 + 24 + 12 + 20 + 12 + 12 + 12 + 12);
  EXPECT_EQ(multi.uiByteLen, multi.usLength);
  EXPECT_EQ(multi.usMspChnl, kVoipChnl);
  EXPECT_EQ(dsp_emu_log().size(), 0u);  // appending sends nothing
  ASSERT_EQ(VCORE_SendMspCmd(&voip, &multi), 0);

  const uint8_t C = kMspClassChannel;
  const std::vector<Bytes> want = {
      cmd(14, kVoipIdx, C, 0x8001, w({0x1479, 0x7C00, 4, 0})),
      cmd(22, 0, C, 0x8000, cat(w({1}), {0x80, 0x00, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78})),
      cmd(10, 0, C, 0x8006, w({0x9007})),
      cmd(20, 0, C, 0x8090, w({0, 200, 0, 10000, 0, 500})),
      cmd(12, 0, C, 0x8005, w({0, 0})),
      cmd(10, 0, C, 0x805B, w({0x0017})),
      cmd(10, 0, C, 0x8002, w({0x0032})),
      cmd(10, 0, C, 0x8092, w({0x0101})),
  };
  auto log = seen(want.size());
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // One message number for all entries, with positions counting up from 0, shows that the DSP
    // took the commands out of a single message.
    EXPECT_EQ(log[i].message, log[0].message);
    EXPECT_EQ(log[i].position, i);
    EXPECT_EQ(log[i].channel, kVoipChnl);
    EXPECT_EQ(log[i].bytes, want[i]);
  }
}

TEST_F(MspBuilders, FaxSetUpAppendsOptionsAndLevel) {
  std::vector<uint8_t> payload(kMspMultiCmdPayload, 0);
  GtlMsg multi{};
  multi.pucPayload = payload.data();
  EXPECT_EQ(VCORE_FaxCmd8003(&foip, &foip_block.stFaxOpt, &multi), 0);
  // The level is passed as a plain value instead of a record; the default is 10, as the second
  // command shows.
  EXPECT_EQ(VCORE_FaxCmd8026(&foip, foip_block.ucFaxLevel, &multi), 0);
  ASSERT_EQ(VCORE_SendMspCmd(&foip, &multi), 0);
  auto log = seen(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].bytes, cmd(14, kFoipIdx, kMspClassChannel, 0x8003, w({0x0301, 0x00FF, 0})));
  EXPECT_EQ(log[1].bytes, cmd(10, 0, kMspClassChannel, 0x8026, w({10})));
  EXPECT_EQ(log[1].message, log[0].message);
}

// A refused command leaves the message as it was: the next command goes where the
// refused one would have gone, and a full message takes no more.
TEST_F(MspBuilders, RefusedAppendLeavesTheMessageUnchanged) {
  std::vector<uint8_t> payload(kMspMultiCmdPayload, 0);
  GtlMsg multi{};
  multi.pucPayload = payload.data();
  VapiVoipParams& b = voip_block;
  ASSERT_EQ(VCORE_VoipVceopt(&voip, &b.pstVceParams, &multi), 0);
  // With its default operation the VOPENA has no RTP header and takes 12 bytes, so the message
  // stands at 16 + 12 = 28 when the refusal comes.
  ASSERT_EQ(VCORE_VoipVopena(&voip, &b.stVopena, &multi), 0);
  // Both the message record and its payload are copied, since a failing builder could have changed
  // either one.
  GtlMsg before = multi;
  std::vector<uint8_t> bytes_before = payload;
  VapiJbopt bad = b.pstJbopt;
  // One below the least value that field 3 takes.
  bad.f[3] = 999;
  EXPECT_EQ(VCORE_VoipJbopt(&voip, &bad, &multi), VAPI_ERR_INVALID_PARAM);
  EXPECT_EQ(std::memcmp(&before, &multi, sizeof multi), 0);
  EXPECT_EQ(payload, bytes_before);
  ASSERT_EQ(VCORE_VoipDgain(&voip, &b.pstDgainParams, &multi), 0);
  EXPECT_EQ(multi.usLength, 16 + 12 + 12);
  // The gain command starts at 28, where the refused one would have gone; a command's function
  // code is in its bytes 4 and 5.
  EXPECT_EQ(get_le16(&payload[28 + 4]), 0x8005);

  // From 40 bytes, thirteen more 16-byte commands fit. The last one goes in at 232, as 232 + 16 +
  // 4 = 252, and leaves the length at 248. Another would need 268 of the 256 bytes.
  while (multi.usLength + 16u + 4u <= kMspMultiCmdPayload)
    ASSERT_EQ(VCORE_VoipVceopt(&voip, &b.pstVceParams, &multi), 0);
  before = multi;
  bytes_before = payload;
  // A full message gives its own error, so a caller can tell it from a value out of range.
  EXPECT_EQ(VCORE_VoipVceopt(&voip, &b.pstVceParams, &multi), VAPI_ERR_NOMEM);
  EXPECT_EQ(std::memcmp(&before, &multi, sizeof multi), 0);
  EXPECT_EQ(payload, bytes_before);
  EXPECT_EQ(payload[kMspMultiCmdPayload - 1], 0);
  EXPECT_EQ(dsp_emu_log().size(), 0u);
}

// Every value out of range (and a NULL channel where a builder allows one) gives
// -68004 and nothing reaches the DSP: only the marker command sent afterwards does.
TEST_F(MspBuilders, OutOfRangeValuesSendNothing) {
  using Build = std::function<VapiStatus(MspBuilders&)>;
  // This helper and those below take a valid record, spoil one field and return the build as a
  // function. The inner lambda captures field and value by copy, because it runs after the helper
  // has returned.
  auto vce = [](uint8_t field, uint8_t value) -> Build {
    return [=](MspBuilders& t) {
      VapiVceParams p = t.voip_block.pstVceParams;
      p.f[field] = value;
      return VCORE_VoipVceopt(&t.voip, &p);
    };
  };
  // Takes a pointer to the member, as this record has named fields and no array. rtp(0) brings
  // operation 1, with which the RTP fields are checked; operation 0 would let a PT of 200 through.
  auto vopena = [](uint32_t VapiVopena::*field, uint32_t value) -> Build {
    return [=](MspBuilders& t) {
      VapiVopena v = rtp(0);
      v.*field = value;
      return VCORE_VoipVopena(&t.voip, &v);
    };
  };
  auto ecan = [](uint8_t field, uint8_t value) -> Build {
    return [=](MspBuilders& t) {
      VapiECanParams p = t.voip_block.pstECanParams;
      p.f[field] = value;
      return VCORE_VoipEchoCancel(&t.voip, &p);
    };
  };
  auto jb = [](uint8_t field, uint16_t value) -> Build {
    return [=](MspBuilders& t) {
      VapiJbopt p = t.voip_block.pstJbopt;
      p.f[field] = value;
      return VCORE_VoipJbopt(&t.voip, &p);
    };
  };
  auto gain = [](uint8_t field, int32_t value) -> Build {
    return [=](MspBuilders& t) {
      VapiDgain p = {{0, 0}};
      p.f[field] = value;
      return VCORE_VoipDgain(&t.voip, &p);
    };
  };
  auto fax = [](uint8_t field, uint8_t value) -> Build {
    return [=](MspBuilders& t) {
      VapiFaxOpt p = t.foip_block.stFaxOpt;
      p.f[field] = value;
      return VCORE_FaxCmd8003(&t.foip, &p);
    };
  };
  // Entry 0 holds the largest flags, P, Q and R, and entry 1 the smallest, 3 being the least P.
  // The ranges' ends are thus accepted, and each refusal is due to what `spoil` changed.
  auto tdm = [](std::function<void(VapiTdmParams&)> spoil) -> Build {
    return [=](MspBuilders& t) {
      VapiTdmParams p{};
      p.usBusCount = 2;
      p.ucEntryCount = 2;
      p.astEntries[0] = tdm_entry(0, {1, 1, 1, 1, 1, 1, 1, 1}, 1023, 1, 1, 4095, 4095);
      p.astEntries[1] = tdm_entry(1, {0, 0, 0, 0, 0, 0, 0, 0}, 3, 0, 0, 0, 0);
      spoil(p);
      return VCORE_TdmCmd0417(&t.supv, &p);
    };
  };
  const struct {
    const char* what;
    Build build;
  } cases[] = {
      {"voice operation 11", vopena(&VapiVopena::uVoiceOperation, 11)},
      {"PT 200 with operation 1", vopena(&VapiVopena::uRtpHeaderPT, 200)},
      {"V 4", vopena(&VapiVopena::uRtpHeaderV, 4)},
      {"P 2", vopena(&VapiVopena::uRtpHeaderP, 2)},
      {"X 2", vopena(&VapiVopena::uRtpHeaderX, 2)},
      {"CC 3", vopena(&VapiVopena::uRtpHeaderCC, 3)},
      {"CC 3 with operation 5 (RTP fields checked, not sent)",
       [](MspBuilders& t) {
         // Operation 0 lets a bad RTP field through and operation 5 does not, so leaving the
         // header out is not what turns the check off.
         VapiVopena v = rtp(3);
         v.uVoiceOperation = 5;
         return VCORE_VoipVopena(&t.voip, &v);
       }},
      {"packet interval 4", vce(0, 4)},
      {"packet interval 201", vce(0, 201)},
      {"VCEOPT field 1 of 4", vce(1, 4)},
      {"VCEOPT field 3 of 2", vce(3, 2)},
      {"VCEOPT field 7 of 2", vce(7, 2)},
      {"VCEOPT field 11 of 8", vce(11, 8)},
      {"VCEOPT field 18 of 4", vce(18, 4)},
      {"tail code 2", ecan(10, 2)},
      {"tail code 14", ecan(10, 14)},
      {"echo canceller field 9 of 2", ecan(9, 2)},
      {"jitter field 0 of 201", jb(0, 201)},
      {"jitter field 2 of 201", jb(2, 201)},
      {"jitter field 3 of 999", jb(3, 999)},
      {"jitter field 4 of 2", jb(4, 2)},
      {"jitter field 5 of 501", jb(5, 501)},
      {"gain -141", gain(0, -141)},
      {"gain 61", gain(1, 61)},
      {"DTMF field 2 of 2",
       [](MspBuilders& t) {
         VapiDtmfOpt p = {{0, 0, 2, 0, 0, 0}};
         return VCORE_VoipDtmfOpt(&t.voip, &p);
       }},
      {"805B field 7 of 2",
       [](MspBuilders& t) {
         VapiCmd805B p = {{0, 0, 0, 0, 0, 0, 0, 2}};
         return VCORE_VoipCmd805B(&t.voip, &p);
       }},
      {"8092 field 0 of 2",
       [](MspBuilders& t) {
         VapiCmd8092 p = {{2, 0, 0}};
         return VCORE_VoipCmd8092(&t.voip, &p);
       }},
      {"fax field 0 of 4", fax(0, 4)},
      {"fax field 3 of 8", fax(3, 8)},
      {"fax field 4 of 7", fax(4, 7)},
      {"fax field 6 of 2", fax(6, 2)},
      {"fax level 16", [](MspBuilders& t) { return VCORE_FaxCmd8026(&t.foip, 16); }},
      {"0x8007 e of 64",
       [](MspBuilders& t) {
         // The other fields are all 0, so only this one can cause the refusal.
         VapiRpphParams p{};
         p.e = 64;
         return VCORE_VoipRPPH(&t.voip, &p);
       }},
      {"11 addresses",
       [](MspBuilders& t) {
         // Eleven real elements, so that a missing limit would show up as a sent command and not
         // as a read past the array.
         uint32_t a[11] = {};
         return VCORE_SetIpAddrList(&t.supv, a, 11);
       }},
      {"bus count 3", tdm([](VapiTdmParams& p) { p.usBusCount = 3; })},
      {"bus count 0", tdm([](VapiTdmParams& p) { p.usBusCount = 0; })},
      {"entry count above the bus count", tdm([](VapiTdmParams& p) { p.ucEntryCount = 3; })},
      {"bus index 2 of 2 buses", tdm([](VapiTdmParams& p) { p.astEntries[1].ucBusIndex = 2; })},
      {"flag 8 of 2", tdm([](VapiTdmParams& p) { p.astEntries[1].aucFlags[7] = 2; })},
      {"flag 10 of 2", tdm([](VapiTdmParams& p) { p.astEntries[1].ucFlag10 = 2; })},
      {"P of 2", tdm([](VapiTdmParams& p) { p.astEntries[1].usValueP = 2; })},
      {"P of 1024", tdm([](VapiTdmParams& p) { p.astEntries[0].usValueP = 1024; })},
      {"Q of 4096", tdm([](VapiTdmParams& p) { p.astEntries[1].usValueQ = 4096; })},
      {"R of 4096", tdm([](VapiTdmParams& p) { p.astEntries[1].usValueR = 4096; })},
      {"no channel: 805B", [](MspBuilders& t) { return VCORE_VoipCmd805B(nullptr, &t.voip_block.st805B); }},
      {"no channel: 8092", [](MspBuilders& t) { return VCORE_VoipCmd8092(nullptr, &t.voip_block.st8092); }},
      {"no channel: FAX_OPT", [](MspBuilders& t) { return VCORE_FaxCmd8003(nullptr, &t.foip_block.stFaxOpt); }},
      {"no channel: FAXLVL", [](MspBuilders&) { return VCORE_FaxCmd8026(nullptr, 10); }},
      {"no channel: creation", [](MspBuilders&) { return VCORE_SupvCreateChannel(nullptr, 2, 0); }},
      {"no channel: 0x0013", [](MspBuilders&) { return VCORE_SupvCmd0013(nullptr); }},
  };
  // A value wrongly accepted is caught twice: by its status here and by the extra command in the
  // log below.
  for (const auto& c : cases) EXPECT_EQ(c.build(*this), VAPI_ERR_INVALID_PARAM) << c.what;
  // Entries beyond the entry count are not looked at.
  EXPECT_EQ(tdm([](VapiTdmParams& p) {
              p.ucEntryCount = 1;
              p.astEntries[1].usValueP = 0;
            })(*this),
            SUCCESS);
  ASSERT_EQ(VCORE_EnableARP(&supv), SUCCESS);
  // Commands arrive in the order sent, so once the ARP marker is in the log, anything sent before
  // it is there too and would push the size above 2.
  auto log = seen(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(get_le16(&log[0].bytes[4]), 0x0417);
  EXPECT_EQ(get_le16(&log[1].bytes[4]), 0x0105);
}

// What the send gives is the builder's result, except for the two builders that
// return 0 whatever it gives. The transport refuses a closed device.
TEST_F(MspBuilders, SendStatusIsTheResultUnlessTheBuilderIgnoresIt) {
  // With the device closed the write fails, so each builder below shows what it makes of a failed
  // send.
  ASSERT_EQ(GTL_Close(0), 0);
  EXPECT_EQ(VCORE_EnableARP(&supv), GTL_ERR_NOT_OPEN);
  EXPECT_EQ(VCORE_VoipVceopt(&voip, &voip_block.pstVceParams), GTL_ERR_NOT_OPEN);
  // These two drop the send status, so their callers cannot learn that the command never went out.
  EXPECT_EQ(VCORE_VoipDtmfOpt(&voip, &voip_block.pstDtmpOpt), SUCCESS);
  EXPECT_EQ(VCORE_DestroyChannel(&supv, 5), SUCCESS);
}

// ---- Caller ID, tone, detection, conference, participant and speech commands ----

TEST_F(MspBuilders, MediaAndConferenceCommandsCarryTheirLayouts) {
  const uint8_t C = kMspClassChannel, S = kMspClassSupervisor, I = kVoipIdx, J = kSupvIdx;
  const uint16_t V = kVoipChnl, F = kMspSupervisorChannel;
  // Static, like the records below, so that lambdas without captures can use them. The two bytes
  // of each 16-bit value differ, which would expose a swap in the golden.
  static VapiCidGenParams gen = {1, 1, 2, 0x1234, 1, 0x5678, 3, 1, 3, 0x9ABC, 0x0102, 0x0304, 5, 0x0607, 0x0809,
                                 10, 11, 40, 4000, 14, 1, 630, 0, 0x22};
  static VapiToneParams tone = {1, 2, 0x0303, 4, 0x0505, 3, 1, 8, 2, {{{4000, 692, 1, 2, 3, 4}}, {{5, 6, 7, 8, 9, 10}}}};
  static const uint8_t msg[] = {'a', 'b', 'c', 'd'};
  static VapiCidDetParams det = {1, 2, 3, 0x0405, 0x0607, 0x0809, 0x0A0B, 0x0C0D, 14, 15, 16, 0x1112, 19};
  static VapiConf9316 opts = {1, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
  static VapiPartParams part = {1, 1, 2, 2, 8, 16, 120, 0x0A0B, 120, 0x0C0D};
  static const uint8_t speech[] = {1, 2, 3, 4, 5};
  // Four blocks, each made of a tag, a count of the bytes after it and those bytes, with a 0 added
  // where needed to make the count even: block 2 holds 3, 1, 3, 0x9ABC and a 0, so its count is 6.
  // 16-bit values have their high byte first: 4000 is 0F A0. The blocks take 10 + 8 + 12 + 12 = 42
  // bytes, hence the length of 50.
  const Bytes cid_body = {0x01, 0x08, 1, 1, 2, 0x12, 0x34, 1, 0x56, 0x78,        // 8-17
                          0x02, 0x06, 3, 1, 3, 0x9A, 0xBC, 0,                    // 18-25
                          0x03, 0x0A, 0x01, 0x02, 0x03, 0x04, 5, 0x06, 0x07, 0x08, 0x09, 0,   // 26-37
                          0x04, 0x0A, 10, 11, 40, 0x0F, 0xA0, 14, 1, 0x02, 0x76, 0};         // 38-49
  // Eight words for the tone, then eight per segment, of which the last two are 0. The first word
  // packs the small values: 1 + 6 + 8 + 0x800 = 0x080F. Two segments give 8 + 16 + 2 * 16 = 56.
  Bytes tone_words = cat(w({1 | 3 << 1 | 1 << 3 | 8 << 8, 2, 0x0303, 4, 0x0505, 0, 0, 0}),
                         cat(w({4000, 692, 1, 2, 3, 4, 0, 0}), w({5, 6, 7, 8, 9, 10, 0, 0})));
  std::vector<Golden> cases = {
      {"caller-ID parameters without tone",
       [](MspBuilders& t) {
         // The tone pointer may be null here because the record's tone flag is 0.
         MspCallerId c{1, 0, 4, msg, &gen, nullptr};
         return VCORE_CidGenCmd(&t.voip, &c);
       },
       V, cmd(50, I, C, 0x803A, cid_body)},
      {"caller-ID parameters with tone",
       [](MspBuilders& t) {
         // A copy, so that the flag does not reach other cases that share `gen`. With the flag set
         // a fifth block follows: tag 5, count 0x22 = 34, then eight tone words, the first
         // segment's eight and one closing word. The second segment is not sent. The length is 50
         // + 2 + 34 = 86.
         VapiCidGenParams g = gen;
         g.ucToneFlag = 1;
         MspCallerId c{1, 0, 4, msg, &g, &tone};
         return VCORE_CidGenCmd(&t.voip, &c);
       },
       V,
       cmd(86, I, C, 0x803A,
           cat(cid_body, cat(w({0x2205, 1 | 3 << 1 | 1 << 3 | 8 << 8, 2, 0x0303, 4, 0x0505, 0, 0, 0}),
                             w({4000, 692, 1, 2, 3, 4, 0, 0, 0x22}))))},
      {"message kind 1, type 1, N 3",
       [](MspBuilders& t) {
         // Kind 1 puts the type byte ahead of the message: 8 + 1 + 3 = 12. Kind 0 has another
         // function code and sends the message alone.
         MspCallerId c{1, 1, 3, msg, &gen, nullptr};
         return VCORE_CidOptCmd(&t.voip, &c);
       },
       V, cmd(12, I, C, 0x8039, {1, 'a', 'b', 'c'})},
      {"message kind 0, N 3 (odd)",
       [](MspBuilders& t) {
         // The length byte keeps the odd 11; only the bytes sent are padded, to 12.
         MspCallerId c{0, 0, 3, msg, &gen, nullptr};
         return VCORE_CidOptCmd(&t.voip, &c);
       },
       V, cmd(11, I, C, 0x803B, {'a', 'b', 'c'})},
      {"message kind 0, N 4 (even)",
       [](MspBuilders& t) {
         MspCallerId c{0, 0, 4, msg, &gen, nullptr};
         return VCORE_CidOptCmd(&t.voip, &c);
       },
       V, cmd(12, I, C, 0x803B, {'a', 'b', 'c', 'd'})},
      {"caller-ID stop", [](MspBuilders& t) { return VCORE_CidStopCmd(&t.voip); }, V, cmd(8, I, C, 0x803C, {})},
      {"tone, two segments", [](MspBuilders& t) { return VCORE_ToneGenCmd(&t.voip, &tone); }, V,
       cmd(56, I, C, 0x8009, tone_words)},
      {"tone stop", [](MspBuilders& t) { return VCORE_ToneStopCmd(&t.voip, 0xBEEF); }, V,
       cmd(10, I, C, 0x8014, w({0xBEEF}))},
      {"detection parameters", [](MspBuilders& t) { return VCORE_CidDetCmd80AE(&t.voip, &det); }, V,
       cmd(42, I, C, 0x80AE,
           {0x01, 0x02, 1, 2, 0x02, 0x06, 3, 0x04, 0x05, 0x06, 0x07, 0, 0x03, 0x04, 0x08, 0x09, 0x0A, 0x0B, 0x04,
            0x02, 0x0C, 0x0D, 0x05, 0x06, 14, 15, 16, 0x11, 0x12, 0, 0x06, 0x02, 19, 0})},
      {"detection on", [](MspBuilders& t) { return VCORE_CidDetCmd80B1(&t.voip, 1); }, V,
       cmd(10, I, C, 0x80B1, w({3}))},
      {"detection off", [](MspBuilders& t) { return VCORE_CidDetCmd80B1(&t.voip, 0); }, V,
       cmd(10, I, C, 0x80B1, w({1}))},
      {"participant options", [](MspBuilders& t) { return VCORE_PartCmd80D1(&t.voip, &part); }, V,
       cmd(22, I, C, 0x80D1, w({1 | 1 << 1 | 2 << 2 | 2 << 4, 8, 16, 120, 0x0A0B, 120, 0x0C0D}))},
      {"conference",
       [](MspBuilders& t) {
         // The two flags sit at bits 0 and 1: 1 | 1 << 1 = 3.
         VapiConfParams c{1, 1};
         return VCORE_ConfCreateCmd(&t.supv, &c);
       },
       F, cmd(10, J, S, 0x9310, w({3}))},
      {"conference options", [](MspBuilders& t) { return VCORE_ConfCmd9316(&t.supv, 7, &opts); }, F,
       cmd(32, J, S, 0x9316, w({7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}))},
      {"conference destroyed", [](MspBuilders& t) { return VCORE_ConfDestroyCmd(&t.supv, 7); }, F,
       cmd(10, J, S, 0x9311, w({7}))},
      {"participant made", [](MspBuilders& t) { return VCORE_ConfCreatePartCmd(&t.supv, 1, 12, 7); }, F,
       cmd(14, J, S, 0x9312, w({1, 12, 7}))},
      {"participant destroyed", [](MspBuilders& t) { return VCORE_ConfDestroyPartCmd(&t.supv, 100, 7); }, F,
       cmd(12, J, S, 0x9313, w({100, 7}))},
      {"mute, through the device's supervisor channel",
       [](MspBuilders& t) {
         // The mute builder sends through the supervisor channel stored in the device, so one must
         // be there first. The copy shares the lock of `supv` and brings its index, 1, which the
         // golden expects in place of the VoIP channel's 7. The arguments 1, 7, 100 go out in
         // reverse order.
         t.dev.stSupvChnl = t.supv;
         return VCORE_MuteParticipant(&t.voip, 1, 7, 100);
       },
       F,
       cmd(14, J, S, 0x9314, w({100, 7, 1}))},
      {"hold", [](MspBuilders& t) { return VCORE_HoldParticipant(&t.supv, 2, 101, 7, 100); }, F,
       cmd(16, J, S, 0x9315, w({100, 7, 2, 101}))},
      {"record start", [](MspBuilders& t) { return VCORE_RecStartCmd(&t.voip); }, V,
       cmd(12, I, C, 0x9404, w({1, 0}))},
      {"speech on",
       [](MspBuilders& t) {
         // The first two values take a byte each, 1 | 5 << 8 = 0x0501. The other two share a byte
         // as 0x23, with the 8 above it: 0x0823.
         const uint8_t coding[4] = {1, 5, 2, 3};
         return VCORE_SpeechCmd9400(&t.voip, 1, coding, 8);
       },
       V, cmd(12, I, C, 0x9400, w({1 | 5 << 8, (2 << 4 | 3) | 8 << 8}))},
      {"last fragment, 5 bytes, no extended header",
       [](MspBuilders& t) {
         // 8 + 5 = 13 is the length sent; the three zero bytes that pad it to 16 are not counted.
         MspSpeechFrame f{5, 0, speech};
         return VCORE_SpeechDataCmd(&t.voip, &f, 0x9403);
       },
       V, cmd(13, I, C, 0x9403, {1, 2, 3, 4, 5})},
      {"last fragment with the extended header",
       [](MspBuilders& t) {
         // The flag puts four zero bytes ahead of the data: 8 + 4 + 5 = 17, padded to 20.
         MspSpeechFrame f{5, 1, speech};
         return VCORE_SpeechDataCmd(&t.voip, &f, 0x9403);
       },
       V, cmd(17, I, C, 0x9403, {0, 0, 0, 0, 1, 2, 3, 4, 5})},
  };
  expect_goldens(cases);
}

TEST_F(MspBuilders, MediaCommandsRefuseValuesOutOfRange) {
  // Longer than the 248 bytes that the largest case claims, so that a builder which failed to
  // refuse it would not read past the array.
  static const uint8_t msg[300] = {};
  VapiCidGenParams gen{};
  VapiToneParams tone{};
  tone.ucSegments = 1;
  // The cases capture `gen` and `tone` by reference, so they must run inside this test. The
  // message limits follow from the one-byte length: 8 + 1 + 247 with kind 1 and 8 + 248 with kind
  // 0 both make 256, one more than the byte holds.
  const struct {
    const char* what;
    std::function<VapiStatus(MspBuilders&)> build;
  } cases[] = {
      {"kind 2", [&](MspBuilders& t) { MspCallerId c{2, 0, 1, msg, &gen, nullptr}; return VCORE_CidGenCmd(&t.voip, &c); }},
      {"empty message", [&](MspBuilders& t) { MspCallerId c{1, 0, 0, msg, &gen, nullptr}; return VCORE_CidGenCmd(&t.voip, &c); }},
      {"tone flag without tone",
       [&](MspBuilders& t) {
         VapiCidGenParams g = gen;
         // With the flag set the builder needs a tone record; a null one is refused as a bad value
         // and does not stop the process.
         g.ucToneFlag = 1;
         MspCallerId c{1, 0, 1, msg, &g, nullptr};
         return VCORE_CidGenCmd(&t.voip, &c);
       }},
      {"B16 631",
       [&](MspBuilders& t) {
         VapiCidGenParams g = gen;
         // One above the 630 that the caller-ID goldens send.
         g.B16 = 631;
         MspCallerId c{1, 0, 1, msg, &g, nullptr};
         return VCORE_CidGenCmd(&t.voip, &c);
       }},
      {"message 247 with kind 1", [&](MspBuilders& t) { MspCallerId c{1, 0, 247, msg, &gen, nullptr}; return VCORE_CidOptCmd(&t.voip, &c); }},
      {"message 248 with kind 0", [&](MspBuilders& t) { MspCallerId c{0, 0, 248, msg, &gen, nullptr}; return VCORE_CidOptCmd(&t.voip, &c); }},
      {"segment s2 693",
       [&](MspBuilders& t) {
         VapiToneParams x = tone;
         // One above the 692 that the tone golden sends in the same place.
         x.astSegments[0].s[1] = 693;
         return VCORE_ToneGenCmd(&t.voip, &x);
       }},
      {"five segments",
       [&](MspBuilders& t) {
         VapiToneParams x = tone;
         x.ucSegments = 5;
         return VCORE_ToneGenCmd(&t.voip, &x);
       }},
      {"participant side 2", [](MspBuilders& t) { return VCORE_ConfCreatePartCmd(&t.supv, 2, 0, 0); }},
      {"no channel for 0x9312", [](MspBuilders&) { return VCORE_ConfCreatePartCmd(nullptr, 0, 0, 0); }},
      {"no channel for 0x80B1", [](MspBuilders&) { return VCORE_CidDetCmd80B1(nullptr, 0); }},
      {"P5 not a multiple of 8",
       [](MspBuilders& t) {
         VapiPartParams p{};
         // The participant golden sends 8, 16 and 120, all multiples of 8.
         p.P5 = 9;
         return VCORE_PartCmd80D1(&t.voip, &p);
       }},
      {"0x9319 value 6",
       [](MspBuilders& t) {
         uint8_t v = 6;
         return VCORE_ConfCmd9319(&t.supv, &v);
       }},
      {"last fragment of 248 bytes",
       [&](MspBuilders& t) {
         // 8 + 248 = 256 does not fit the length byte.
         MspSpeechFrame f{248, 0, msg};
         return VCORE_SpeechDataCmd(&t.voip, &f, 0x9403);
       }},
  };
  // Taken first so that the check below measures only what this test adds.
  size_t before = dsp_emu_log().size();
  for (const auto& c : cases) EXPECT_EQ(c.build(*this), VAPI_ERR_INVALID_PARAM) << c.what;
  // Nothing reached the DSP; a 0x9402 fragment is 252 bytes whatever it holds.
  MspSpeechFrame f{240, 1, msg};
  // With the extended header, 240 bytes fill the fragment exactly: 8 + 4 + 240 = 252. The command
  // is also the marker: had a refused case sent anything, the log would hold more than one new
  // entry.
  EXPECT_EQ(VCORE_SpeechDataCmd(&voip, &f, 0x9402), SUCCESS);
  auto log = seen(before + 1);
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back().bytes[0], 252);
  EXPECT_EQ(log.back().bytes.size(), 252u);
}

// Uses no fixture, so the transport is not running: the send fails, yet the builder returns 0 and
// its trace text is still written to port 0, where the test reads it back.
TEST(MspBuildersDestroyTrace, NamesDeviceAndChannel) {
  port_OutInit();
  ASSERT_EQ(port_OutOpen(0, 0, 65536, 1), 0);
  DmgrDevice dev{};
  dev.uiDevId = 3;
  VcoreChannel supv{};
  supv.pstDev = &dev;
  supv.usMspChnl = kMspSupervisorChannel;
  // The send step waits on this lock before it tries the transport, so even a send that must fail
  // needs a real semaphore.
  supv.pstSendLock = UT_SemInit(1);
  // The level is global: it is raised only around the traced call and then put back, so other
  // tests do not run with it.
  VapiTraceLevels[kVapiModVcore] = 2;
  EXPECT_EQ(VCORE_DestroyChannel(&supv, 12), SUCCESS);  // no transport: still 0
  VapiTraceLevels[kVapiModVcore] = kVapiTraceStart;
  std::string trace = read_port0();
  EXPECT_NE(trace.find("VCORE_DestroyChannel->Dev-3,Ch-12"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Ch-12\r\n"), std::string::npos) << trace;  // the text as it stands, no line end
  UT_SemDestroy(supv.pstSendLock);
  port_OutClose(0);
}

// A NULL channel or record is a programming error: the process stops with the
// condition, the source and the builder named.
TEST(MspBuildersDeathTest, NullChannelOrRecordNamesConditionAndBuilder) {
  // A zeroed channel without lock or device is enough, since the assertions must fire before the
  // builder uses either.
  VcoreChannel ch{};
  VapiVoipParams b{};
  const uint8_t mac[6] = {};
  // The patterns hold the builders' parameter names, because the assertion prints its argument's
  // text; renaming a parameter in a builder means changing its pattern here.
  const struct {
    std::function<void()> call;
    const char* expect;
  } cases[] = {
      {[&] { VCORE_VoipVceopt(nullptr, &b.pstVceParams); },
       "mspcmds/msp_voice_cmds\\.cpp:[0-9]+: VCORE_VoipVceopt: Assertion `pstChnl != \\(\\(void \\*\\)0\\)' failed"},
      {[&] { VCORE_VoipVceopt(&ch, nullptr); }, "VCORE_VoipVceopt: Assertion `pstVceParams != \\(\\(void \\*\\)0\\)'"},
      {[&] { VCORE_VoipEchoCancel(&ch, nullptr); },
       "VCORE_VoipEchoCancel: Assertion `pstECanParams != \\(\\(void \\*\\)0\\)'"},
      {[&] { VCORE_VoipRPPH(&ch, nullptr); }, "VCORE_VoipRPPH: Assertion `pstRpphParams != \\(\\(void \\*\\)0\\)'"},
      {[&] { VCORE_VoipJbopt(&ch, nullptr); }, "VCORE_VoipJbopt: Assertion `pstJbopt != \\(\\(void \\*\\)0\\)'"},
      {[&] { VCORE_VoipDgain(&ch, nullptr); }, "VCORE_VoipDgain: Assertion `pstDgainParams != \\(\\(void \\*\\)0\\)'"},
      {[&] { VCORE_VoipDtmfOpt(&ch, nullptr); }, "VCORE_VoipDtmfOpt: Assertion `pstDtmpOpt != \\(\\(void \\*\\)0\\)'"},
      {[&] { VCORE_VoipVopena(&ch, nullptr); }, "VCORE_VoipVopena: Assertion `pstVopena != \\(\\(void \\*\\)0\\)'"},
      {[&] { VCORE_SendEthMacAddr(&ch, nullptr, mac); },
       "mspcmds/msp_device_cmds\\.cpp:[0-9]+: VCORE_SendEthMacAddr: Assertion `pastSrcEthMac != \\(\\(void \\*\\)0\\)'"},
      {[&] { VCORE_SendEthMacAddr(&ch, mac, nullptr); },
       "VCORE_SendEthMacAddr: Assertion `pastDestEthMac != \\(\\(void \\*\\)0\\)'"},
      {[&] { VCORE_SetIpHdrChnl(nullptr, nullptr); }, "VCORE_SetIpHdrChnl: Assertion `pstChnl != "},
      {[&] { VCORE_TdmCmd0417(&ch, nullptr); }, "VCORE_TdmCmd0417: Assertion `pstTdm != "},
      {[&] { VCORE_LoopbackCmd9201(nullptr); }, "VCORE_LoopbackCmd9201: Assertion `pstChnl != "},
  };
  // EXPECT_DEATH runs the call in a child process, so the loop goes on after each abort.
  for (const auto& c : cases) EXPECT_DEATH(c.call(), c.expect);
}

}  // namespace
