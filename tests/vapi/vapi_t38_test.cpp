// The switch of a VoIP connection to T.38 and its fax options, against the emulated
// DSP: what is sent, in what order, and what the connection becomes.
#include <atomic>

#include "VAPI/common/vapi/mspcmds/msp_device_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "tests/vapi/vapi_conn_rig.h"

namespace {

// The T.38 option record with the given fax options' first byte and level.
VapiT38Options options(uint8_t keep, uint8_t opt0, uint8_t level, uint8_t enable = 0, uint16_t mask = 0) {
  VapiT38Options o{};
  o.ucKeep = keep;
  o.stFaxOpt = {{opt0, 0, 0, 3, 0, 0, 1, 0, 0}};
  o.ucFaxLevel = level;
  o.ucAutoT38Enable = enable;
  o.usAutoT38EventMask = mask;
  return o;
}
const uint8_t* bytes(const VapiT38Options& o) { return reinterpret_cast<const uint8_t*>(&o); }

// Events of the connections' callback.
struct Seen {
  uint32_t code;
  VapiEvtT38Switch sw;
};
std::mutex g_lock;
std::vector<Seen> g_events;
void on_event(uint32_t code, void* data) {
  std::lock_guard<std::mutex> g(g_lock);
  Seen s{code, {}};
  if (code == eVAPI_EVT_T38_SWITCHED) s.sw = *static_cast<VapiEvtT38Switch*>(data);
  g_events.push_back(s);
}
std::vector<Seen> events() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_events;
}

class T38Test : public VapiConnRig {
 protected:
  void SetUp() override {
    VapiConnRig::SetUp();
    device_setup();
    std::lock_guard<std::mutex> g(g_lock);
    g_events.clear();
  }
  static VapiStatus make(uint32_t id, uint16_t timeslot, uint16_t type = kConnTypeVoip) {
    return VAPI_CreateConnection(0, id, type, timeslot, 1, nullptr, on_event);
  }
  // The words of the last command of a function code the DSP's channel took.
  static std::vector<uint16_t> last(uint16_t msp, uint16_t fcode) {
    auto chans = emu_channels();
    auto it = chans.find(msp);
    if (it == chans.end() || it->second.last.count(fcode) == 0) return {};
    return it->second.last.at(fcode);
  }
};

TEST_F(T38Test, SwitchReplacesTheChannelAndKeepsTheConnection) {
  const struct {
    const char* name;
    bool voice_on;
    bool given;        // an option record passed to the switch
    bool configured;   // options stored by an earlier VAPI_ConfigureT38Options
    uint16_t level;    // the fax level the FoIP channel gets
  } cases[] = {
      {"voice on, defaults", true, false, false, 10},
      {"voice off, defaults", false, false, false, 10},
      {"voice on, record given", true, true, false, 7},
      {"voice off, stored options", false, false, true, 5},
  };
  uint32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // A connection on the lowest DSP channel goes first, so that the DSP gives the
    // switched one a number other than its own.
    ASSERT_EQ(make(id + 50, 1), 0);
    ASSERT_EQ(make(id, 2), 0);
    ASSERT_EQ(set_up(id, 2), 0);
    ASSERT_EQ(VAPI_DestroyConnection(id + 50, nullptr), 0);
    uint16_t old_msp = conn(id)->usMspChnl;
    if (!c.voice_on) block(id)->stVopena.uVoiceOperation = 0;
    if (c.configured) {
      VapiT38Options stored = options(0, 2, 5);
      size_t before = log_size();
      ASSERT_EQ(VAPI_ConfigureT38Options(id, bytes(stored), nullptr), 0);
      EXPECT_EQ(log_size(), before);  // a VoIP connection only stores them
    }
    size_t from = log_size();
    VapiT38Options given = options(0, 1, 7);
    ASSERT_EQ(VAPI_SwitchToT38(id, c.given ? bytes(given) : nullptr, nullptr), 0);
    std::vector<uint16_t> want = {kMspFcDestroyChannel, kMspFcCreateChannel, kMspFcFaxOpt, kMspFcFaxLevel};
    if (c.voice_on) want.insert(want.begin(), kMspFcVopena);
    EXPECT_EQ(fcodes_from(from), want);
    VcoreChannel* ch = conn(id);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->usConnType, kConnTypeFoip);
    EXPECT_EQ(ch->ucIpHdrSet, 0);
    EXPECT_NE(ch->usMspChnl, old_msp);
    auto chans = emu_channels();
    ASSERT_EQ(chans.count(ch->usMspChnl), 1u);  // the DSP's new channel
    EXPECT_EQ(chans[ch->usMspChnl].type, kConnTypeFoip);
    EXPECT_EQ(chans[ch->usMspChnl].timeslot, 2);
    EXPECT_EQ(chans.count(old_msp), 0u);
    EXPECT_EQ(last(ch->usMspChnl, kMspFcFaxLevel), std::vector<uint16_t>{c.level});
    ASSERT_FALSE(last(ch->usMspChnl, kMspFcFaxOpt).empty());
    uint16_t first_opt = c.given ? 1 : (c.configured ? 2 : 0);
    auto* foip = static_cast<VapiFoipParams*>(ch->pvParamCache);
    EXPECT_EQ(foip->stFaxOpt.f[0], first_opt);
    EXPECT_EQ(foip->ucFaxLevel, c.level);
    EXPECT_EQ(foip->pstVceParams.f[7], 1);  // the law the connection was made with
    uint16_t new_msp = ch->usMspChnl;
    ASSERT_EQ(VAPI_DestroyConnection(id, nullptr), 0);
    EXPECT_EQ(emu_channels().count(new_msp), 0u);  // destroyed by its new number
  }
}

TEST_F(T38Test, OptionsOfAFaxConnectionSendOnlyWhatChanged) {
  ASSERT_EQ(make(1, 1, kConnTypeFoip), 0);
  uint16_t msp = conn(1)->usMspChnl;
  const struct {
    const char* name;
    VapiT38Options rec;
    std::vector<uint16_t> sent;
  } cases[] = {
      {"the defaults again", options(0, 0, 10), {}},
      {"kept", options(1, 5, 3), {}},
      {"level only", options(0, 0, 4), {kMspFcFaxLevel}},
      {"options only", options(0, 1, 4), {kMspFcFaxOpt}},
      {"both", options(0, 2, 6), {kMspFcFaxOpt, kMspFcFaxLevel}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = log_size();
    ASSERT_EQ(VAPI_ConfigureT38Options(1, bytes(c.rec), nullptr), 0);
    EXPECT_EQ(fcodes_from(from), c.sent);
  }
  EXPECT_EQ(last(msp, kMspFcFaxLevel), std::vector<uint16_t>{6});
  EXPECT_EQ(static_cast<VapiFoipParams*>(conn(1)->pvParamCache)->ucFaxLevel, 6);
}

TEST_F(T38Test, OnlyAVoipConnectionThatIsNoParticipantSwitches) {
  ASSERT_EQ(make(1, 1, kConnTypeFoip), 0);
  ASSERT_EQ(make(2, 2), 0);
  conn(2)->ucPartSide = 1;  // as a conference's participant
  size_t from = log_size();
  EXPECT_EQ(VAPI_SwitchToT38(1, nullptr, nullptr), VAPI_ERR_T38_NOT_ALLOWED);
  EXPECT_EQ(VAPI_SwitchToT38(2, nullptr, nullptr), VAPI_ERR_T38_NOT_ALLOWED);
  EXPECT_EQ(log_size(), from);
  EXPECT_EQ(conn(2)->usConnType, kConnTypeVoip);
  conn(2)->ucPartSide = 2;
  EXPECT_EQ(VAPI_SwitchToT38(77, nullptr, nullptr), VAPI_ERR_INVALID_CONNID);
}

TEST_F(T38Test, FaxTonesWithTheirBitSetSwitchAutomatically) {
  const struct {
    const char* name;
    uint16_t mask;
    uint16_t fcode;
    uint16_t p0;
    uint8_t reason;
  } cases[] = {
      {"local CNG", eLOCAL_CNG, 0x800D, 0x20, 1},  {"local V.21", eLOCAL_V21, 0x800D, 0x22, 0x10},
      {"local answer", eLOCAL_ANS, 0x800D, 0x10, 4}, {"remote CNG", eREM_CNG, 0x805C, 0x2403, 2},
      {"remote answer", eREM_ANS, 0x805C, 0x2003, 8}, {"remote UDPTL", eREM_UDPTL, 0x805C, 5, 8},
  };
  uint32_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ASSERT_EQ(make(id, static_cast<uint16_t>(id)), 0);
    VapiT38Options o = options(1, 0, 0, 1, c.mask);
    ASSERT_EQ(VAPI_ConfigureT38Options(id, bytes(o), nullptr), 0);
    size_t seen = events().size();
    ASSERT_TRUE(dsp_emu_send_event(conn(id)->usMspChnl, c.fcode, {c.p0, 0, 0, 0}));
    ASSERT_TRUE(eventually([&] { return events().size() > seen; }));
    Seen e = events().back();
    EXPECT_EQ(e.code, static_cast<uint32_t>(eVAPI_EVT_T38_SWITCHED));
    EXPECT_EQ(e.sw.uiConId, id);
    EXPECT_EQ(e.sw.iStatus, 0);
    EXPECT_EQ(e.sw.ucReason, c.reason);
    EXPECT_EQ(conn(id)->usConnType, kConnTypeFoip);
    ASSERT_EQ(VAPI_DestroyConnection(id, nullptr), 0);
  }
  // A tone whose bit is clear goes to the callback as itself.
  ASSERT_EQ(make(30, 30), 0);
  VapiT38Options o = options(1, 0, 0, 1, eREM_CNG);
  ASSERT_EQ(VAPI_ConfigureT38Options(30, bytes(o), nullptr), 0);
  size_t seen = events().size();
  ASSERT_TRUE(dsp_emu_send_event(conn(30)->usMspChnl, 0x800D, {0x20, 0, 0, 0}));
  ASSERT_TRUE(eventually([&] { return events().size() > seen; }));
  EXPECT_EQ(events().back().code, static_cast<uint32_t>(eVAPI_EVT_TONE_DETECTED));
  EXPECT_EQ(conn(30)->usConnType, kConnTypeVoip);
}

// After the DSP destroyed the VoIP channel, a failed creation leaves a connection with
// no DSP channel: its destruction sends no 0x0011 for a number the DSP may have given
// to another channel meanwhile.
TEST_F(T38Test, SwitchFailingAfterTheDestroyLeavesNothingToDestroy) {
  const struct {
    const char* name;
    std::function<void()> spoil;
    VapiStatus want;
  } cases[] = {
      {"creation refused", [] { dsp_emu_set_status(kMspFcCreateChannel, kDspStatusNoChannel); },
       -static_cast<VapiStatus>(kDspStatusNoChannel)},
      // The DSP names the number of a channel the library holds for another connection
      // (the last case: the reply words stay set).
      {"number in use", [] { dsp_emu_set_reply_words(kMspFcCreateChannel, {conn(1)->usMspChnl}); }, -1},
  };
  ASSERT_EQ(make(1, 1), 0);
  uint32_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ASSERT_EQ(make(id, static_cast<uint16_t>(id - 30)), 0);
    uint16_t old_msp = conn(id)->usMspChnl;
    c.spoil();
    EXPECT_EQ(VAPI_SwitchToT38(id, nullptr, nullptr), c.want);
    dsp_emu_set_status(kMspFcCreateChannel, 0);
    size_t from = log_size();
    ASSERT_EQ(VAPI_DestroyConnection(id, nullptr), 0);
    EXPECT_EQ(fcodes_from(from), std::vector<uint16_t>{}) << "no 0x0011 for MSP channel " << old_msp;
    EXPECT_EQ(conn(id), nullptr);
  }
  EXPECT_NE(conn(1), nullptr);
}

}  // namespace

namespace {

// A request queued behind a switch that fails on the supervisor channel still runs,
// also one that needs the supervisor channel itself.
TEST_F(T38Test, RequestsQueuedBehindAFailedSwitchStillRun) {
  ASSERT_EQ(make(5, 5), 0);
  dsp_emu_set_status(kMspFcCreateChannel, kDspStatusNoChannel);
  dsp_emu_set_held(kMspFcDestroyChannel, true);  // the switch waits at its destroy
  static std::atomic<int> result{1};
  SRequest r{9, [](uint32_t, uint8_t, int32_t status, void*, uint32_t, uint32_t) { result = status; }};
  ASSERT_EQ(VAPI_SwitchToT38(5, nullptr, &r), VAPI_ERR_PENDING);
  ASSERT_TRUE(eventually([] { return !logged_fc(kMspFcDestroyChannel).empty(); }));
  auto destroy = std::async(std::launch::async, [] { return VAPI_DestroyConnection(5, nullptr); });
  EXPECT_TRUE(destroy.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout);
  dsp_emu_set_held(kMspFcDestroyChannel, false);
  EXPECT_EQ(dsp_emu_release_held(), 1u);
  ASSERT_TRUE(destroy.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  EXPECT_EQ(destroy.get(), 0);
  EXPECT_EQ(result.load(), -static_cast<int>(kDspStatusNoChannel));
  EXPECT_EQ(conn(5), nullptr);
}

}  // namespace
