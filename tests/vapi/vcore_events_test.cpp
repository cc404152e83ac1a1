// What the DSP sends that is no answer, and the application's side of the library:
// the four hooks, the guard against blocking calls on the library's threads, events
// and their callbacks, the automatic switch to T.38, frame gathering, the counters and
// the message trace.
#include <array>
#include <atomic>
#include <string>

#include "VAPI/transport/csme_layout.h"
#include "VAPI/vcore/vcore_lock.h"
#include "tests/vapi/vapi_rig.h"

namespace {

// An event callback that keeps what it was given.
struct Event {
  char who;
  uint32_t code;
  std::array<uint8_t, kVapiEventDataSize> data;
};
std::mutex g_events_lock;
std::vector<Event> g_events;

void keep(char who, uint32_t code, void* data) {
  Event e{who, code, {}};
  std::memcpy(e.data.data(), data, code == eVAPI_EVT_T38_SWITCHED ? sizeof(VapiEvtT38Switch) : kVapiEventDataSize);
  std::lock_guard<std::mutex> g(g_events_lock);
  g_events.push_back(e);
}
void conn_cb(uint32_t code, void* data) { keep('c', code, data); }
void device_cb(uint32_t code, void* data) { keep('d', code, data); }
void global_cb(uint32_t code, void* data) { keep('g', code, data); }

std::vector<Event> events() {
  std::lock_guard<std::mutex> g(g_events_lock);
  return g_events;
}
void clear_events() {
  std::lock_guard<std::mutex> g(g_events_lock);
  g_events.clear();
}
template <typename T>
T as(const Event& e) {
  T t;
  std::memcpy(&t, e.data.data(), sizeof t);
  return t;
}

// Sends an event and waits until it has been dealt with: a query sent after it on the
// same socket is answered only after the event went through the receive thread.
void deliver(uint16_t channel, uint16_t fcode, const std::vector<uint16_t>& params, uint8_t cls = 2,
             uint8_t type = 3, uint8_t index = 0) {
  ASSERT_TRUE(dsp_emu_send_event(channel, fcode, params, cls, type, index));
  Msg q = host_msg(0xFFFF, {supv(0x0022, {}, 1)});
  std::vector<uint8_t> out(256);
  uint32_t len = 256;
  ASSERT_EQ(VAPI_PassThru(0, 1, &q.m, nullptr, out.data(), &len), 0);
}

bool wait_logged_fcode(uint16_t fcode) {
  return eventually([fcode] {
    for (const auto& e : dsp_emu_log())
      if (e.fcode == fcode) return true;
    return false;
  }, 5000);
}

class VcoreEvents : public VapiRig {
 protected:
  void SetUp() override {
    VapiRig::SetUp();
    clear_events();
  }
};

// Blocking calls a hook makes are refused; a call in callback mode is taken.
std::atomic<VapiStatus> g_blocking_rc{1}, g_close_rc{1}, g_lib_close_rc{1}, g_async_rc{1};
std::atomic<bool> g_hook_on_library{false};
std::atomic<bool> g_timeout_seen{false};

void calling_hook(uint32_t, GtlMsg* msg) {
  g_hook_on_library = UT_OnLibraryThread();
  if (msg->pucPayload == nullptr) g_timeout_seen = true;  // returns at once for a pseudo message
  Msg q = host_msg(0xFFFF, {supv(0x0025, {}, 1)});
  g_blocking_rc = VAPI_PassThru(0, 1, &q.m, nullptr, nullptr, nullptr);
  g_close_rc = VAPI_CloseDevice(0, 0);
  g_lib_close_rc = VAPI_Close();
  if (msg->pucPayload != nullptr && fcode_of({msg->pucPayload, msg->pucPayload + msg->uiByteLen}) == 0x0022) {
    static SRequest r{1, [](uint32_t, uint8_t, int32_t, void*, uint32_t, uint32_t) {}};
    g_async_rc = VAPI_PassThru(0, 1, &q.m, &r, nullptr, nullptr);
  }
}

TEST_F(VcoreEvents, HooksRunOnTheReceiveThreadAndCannotBlockIt) {
  USR_SetResponseHook(calling_hook);
  ::testing::internal::CaptureStdout();
  Msg q = host_msg(0xFFFF, {supv(0x0022, {}, 1)});
  ASSERT_EQ(pass(0, 1, q), 0);
  USR_SetResponseHook(record_response);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(g_hook_on_library.load());
  EXPECT_EQ(g_blocking_rc.load(), VAPI_ERR_LIBRARY_THREAD);
  EXPECT_EQ(g_close_rc.load(), VAPI_ERR_LIBRARY_THREAD);
  EXPECT_EQ(g_lib_close_rc.load(), VAPI_ERR_LIBRARY_THREAD);
  EXPECT_EQ(g_async_rc.load(), VAPI_ERR_PENDING);
  EXPECT_NE(out.find("blocking request refused on the library's own thread"), std::string::npos) << out;
  ASSERT_TRUE(wait_logged_fcode(0x0025));
  EXPECT_NE(device(), nullptr);  // nothing was closed
}

class VcoreEventsTimeout : public VcoreEvents {
 protected:
  uint32_t timeout_seconds() const override { return 1; }
};

TEST_F(VcoreEventsTimeout, TimeOutReachesTheResponseHookOnTheTimerThread) {
  dsp_emu_set_silent(0x0701, true);
  USR_SetResponseHook(calling_hook);
  g_timeout_seen = false;
  Msg m = host_msg(0xFFFF, {supv(0x0701, {1, 0, 0})});
  EXPECT_EQ(pass(0, 1, m), VAPI_ERR_TIMEOUT);
  USR_SetResponseHook(record_response);
  EXPECT_TRUE(g_timeout_seen.load());
  EXPECT_TRUE(g_hook_on_library.load());
  EXPECT_EQ(g_blocking_rc.load(), VAPI_ERR_LIBRARY_THREAD);
}

TEST_F(VcoreEvents, PlayAckHookSeesSpeechAcknowledgementsEvenRetransmitted) {
  ASSERT_NE(connection(30, 6), nullptr);
  UT_SetDebugLevel(0, 2);
  deliver(6, 0x9402, {0}, 2, 2, 99);  // index 99: a retransmission, dropped after the hook
  deliver(6, 0x9403, {0}, 2, 2, 0);
  deliver(6, 0x8006, {0}, 2, 2, 0);   // not a speech-data acknowledgement
  {
    std::lock_guard<std::mutex> g(hook_log().lock);
    EXPECT_EQ(hook_log().play_acks, (std::vector<uint32_t>{30, 30}));
  }
  EXPECT_NE(read_port0().find("Exit VCORE_ProcessResposne Retransmitted response 1 99 for Chnl 6"),
            std::string::npos);
}

TEST_F(VcoreEvents, SpeechFramesAndLinkStatusGoToTheirHooksOnly) {
  ASSERT_NE(connection(30, 6), nullptr);
  ASSERT_EQ(VAPI_RegisterEventCallback(30, 0, conn_cb), 0);
  ASSERT_EQ(VAPI_RegisterEventCallback(0, 1, device_cb), 0);
  deliver(6, 0x9402, {0x0420, 1, 2, 3});
  deliver(6, 0x9403, {0x0010});
  deliver(99, 0x9402, {1});  // no such channel: dropped
  deliver(0xFFFF, 0x9333, {1});
  deliver(0xFFFF, 0x9333, {0});
  std::lock_guard<std::mutex> g(hook_log().lock);
  ASSERT_EQ(hook_log().speech.size(), 2u);
  EXPECT_EQ(hook_log().speech[0].dev, 30u);  // the connection id
  EXPECT_EQ(hook_log().speech[0].hdr.usMspChnl, 6);
  EXPECT_EQ(fcode_of(hook_log().speech[1].payload), 0x9403);
  EXPECT_TRUE(hook_log().speech[0].library_thread);
  EXPECT_EQ(hook_log().link, (std::vector<uint8_t>{1, 0}));
  for (const Event& e : events()) EXPECT_NE(e.who, 'c');  // speech data reach no callback
}

TEST_F(VcoreEvents, EventsAreDecodedForTheNearestCallback) {
  ASSERT_NE(connection(30, 6), nullptr);
  ASSERT_NE(connection(31, 7), nullptr);
  ASSERT_EQ(VAPI_RegisterEventCallback(30, 0, conn_cb), 0);
  ASSERT_EQ(VAPI_RegisterEventCallback(0, 1, device_cb), 0);
  ASSERT_EQ(VAPI_RegisterEventCallback(0, 2, global_cb), 0);
  deliver(6, 0x800D, {0x20, 0x1234, 0x0001, 7});
  deliver(6, 0x8017, {0x41, 5, 6});
  deliver(6, 0x8017, {0x44});
  deliver(6, 0x8017, {0x47});
  deliver(6, 0x805C, {0x2003, 9});
  deliver(6, 0x8020, {1, 2, 3, 4, 5, 6});
  deliver(0xFFFF, 0x9305, {1, 2});
  deliver(0xFFFF, 0x0000, {5, 0x0A0B, 0xFFFE, 3, 0, 0, 0, 0, 8, 9});
  deliver(0, 0x0000, {5, 0, 6, 3});  // function code 0 names its channel itself
  deliver(7, 0x801F, {});            // a connection without callback: its device's
  ASSERT_EQ(VAPI_RegisterEventCallback(0, 1, nullptr), 0);
  deliver(7, 0x8010, {4});           // then the global one
  ASSERT_EQ(VAPI_RegisterEventCallback(0, 2, nullptr), 0);
  deliver(7, 0x8010, {4});           // then none
  deliver(6, 0x1234, {1}, 2, 0x75);  // an alert: an event of its own code
  deliver(6, 0x8006, {0}, 3, 3);     // class 3 goes to the response path
  auto ev = events();
  ASSERT_EQ(ev.size(), 12u);
  EXPECT_EQ(ev[0].who, 'c');
  ASSERT_EQ(ev[0].code, eVAPI_EVT_TONE_DETECTED);
  auto tone = as<VapiEvtTone>(ev[0]);
  EXPECT_EQ(tone.uiConId, 30u);
  EXPECT_EQ(tone.usParam0, 0x20);
  EXPECT_EQ(tone.usParam3, 7);
  EXPECT_EQ(tone.uiValue, 0x11234u);
  ASSERT_EQ(ev[1].code, eVAPI_EVT_GENERIC);
  auto raw = as<VapiEvtGeneric>(ev[1]);
  EXPECT_EQ(raw.ucSupervisor, 0);
  EXPECT_EQ(raw.uiId, 30u);
  EXPECT_EQ(raw.ucClass, 2);
  EXPECT_EQ(raw.ucType, 3);
  EXPECT_EQ(raw.usFcode, 0x8017);
  ASSERT_EQ(raw.usParams, 5);  // from the word behind the function code to the padded end
  EXPECT_EQ(raw.ausParams[1], 0x41);
  EXPECT_EQ(raw.ausParams[3], 6);
  EXPECT_EQ(ev[2].code, eVAPI_EVT_8017_A);
  EXPECT_EQ(as<VapiEvtConnWord>(ev[2]).usParam0, 0x44);
  EXPECT_EQ(ev[3].code, eVAPI_EVT_8017_B);
  ASSERT_EQ(ev[4].code, eVAPI_EVT_REMOTE_DETECT);
  auto rem = as<VapiEvtRemoteDetect>(ev[4]);
  EXPECT_EQ(rem.ucParam0High, 0x20);
  EXPECT_EQ(rem.ucParam0Low, 0x03);
  EXPECT_EQ(rem.usParam1, 9);
  ASSERT_EQ(ev[5].code, eVAPI_EVT_8020);
  auto e7 = as<VapiEvt8020>(ev[5]);
  EXPECT_EQ(e7.uiValue1, 0x00010002u);
  EXPECT_EQ(e7.usParam2, 3);
  EXPECT_EQ(e7.uiValue2, 0x00050006u);
  EXPECT_EQ(e7.usParam3, 4);
  EXPECT_EQ(ev[6].who, 'd');
  ASSERT_EQ(ev[6].code, eVAPI_EVT_DEVICE_9305);
  EXPECT_EQ(as<VapiEvtDeviceValue>(ev[6]).uiValue, 0x00020001u);
  ASSERT_EQ(ev[7].code, eVAPI_EVT_FC0);
  auto fc0 = as<VapiEvtFc0>(ev[7]);
  EXPECT_EQ(ev[7].who, 'd');
  EXPECT_EQ(fc0.ucDevice, 1);
  EXPECT_EQ(fc0.uiId, 0u);
  EXPECT_EQ(fc0.usParam0, 5);
  EXPECT_EQ(fc0.ucByte10, 0x0B);
  EXPECT_EQ(fc0.usParam3, 3);
  EXPECT_EQ(fc0.uiValue, 0x00090008u);
  ASSERT_EQ(ev[8].code, eVAPI_EVT_FC0);
  EXPECT_EQ(ev[8].who, 'c');
  EXPECT_EQ(as<VapiEvtFc0>(ev[8]).ucDevice, 0);
  EXPECT_EQ(as<VapiEvtFc0>(ev[8]).uiId, 6u);
  EXPECT_EQ(ev[9].who, 'd');
  EXPECT_EQ(ev[9].code, eVAPI_EVT_801F);
  EXPECT_EQ(as<VapiEvtConn>(ev[9]).uiConId, 31u);
  EXPECT_EQ(ev[10].who, 'g');
  EXPECT_EQ(ev[10].code, eVAPI_EVT_8010);
  EXPECT_EQ(ev[11].code, eVAPI_EVT_GENERIC);  // the alert, on the connection's callback
  EXPECT_EQ(as<VapiEvtGeneric>(ev[11]).ucType, 0x75);
  std::lock_guard<std::mutex> g(hook_log().lock);
  bool class3 = false;
  for (const auto& r : hook_log().responses) class3 |= fcode_of(r.payload) == 0x8006 && r.payload[3] == 3;
  EXPECT_TRUE(class3);
}

// A VoIP connection whose block asks for the automatic switch to T.38.
VcoreChannel* fax_aware(VapiRig&, uint32_t conn, uint16_t msp, uint16_t mask, VcoreChannel* (*make)(uint32_t, uint16_t, uint16_t, void*)) {
  auto* block = static_cast<VapiVoipParams*>(UT_Calloc(1, sizeof(VapiVoipParams)));
  DMGR_InitDefaultVoiceParams(block);
  block->ucAutoT38Enable = 1;
  block->usAutoT38EventMask = mask;
  return make(conn, msp, kConnTypeVoip, block);
}

TEST_F(VcoreEvents, FaxToneOfAnEnabledReasonStartsTheSwitchInsteadOfAnEvent) {
  ASSERT_NE(fax_aware(*this, 32, 8, 0x0A, connection), nullptr);
  ASSERT_NE(fax_aware(*this, 33, 9, 0x12, connection), nullptr);
  ASSERT_EQ(VAPI_RegisterEventCallback(0, 2, global_cb), 0);
  UT_SetDebugLevel(0, 1);
  deliver(8, 0x805C, {0x2003, 1});  // remote answer: only the remote CNG row is tried
  deliver(8, 0x805C, {0x2403, 1});  // remote CNG: switched
  deliver(9, 0x800D, {0x22, 0, 0, 0});  // local V.21: switched
  deliver(9, 0x800D, {0x10, 0, 0, 0});  // local answer tone: not enabled
  std::string trace = read_port0();
  EXPECT_NE(trace.find(" VCORE_ProcessEvent: GOT eREM_CNG event\r\n"), std::string::npos);
  EXPECT_NE(trace.find(" VCORE_ProcessEvent: Got eLOCAL_V21 Flags event\r\n"), std::string::npos);
  // Each switch reports its end (here a failure: the DSP has no such channels).
  auto switched = [] {
    size_t n = 0;
    for (const Event& e : events()) n += e.code == eVAPI_EVT_T38_SWITCHED;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return switched() == 2; }));
  std::vector<Event> ev;
  for (const Event& e : events())
    if (e.code != eVAPI_EVT_T38_SWITCHED) ev.push_back(e);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].code, eVAPI_EVT_REMOTE_DETECT);
  EXPECT_EQ(as<VapiEvtRemoteDetect>(ev[0]).usParam1, 1);
  EXPECT_EQ(ev[1].code, eVAPI_EVT_TONE_DETECTED);
  // The switch request went through each channel's queue and left it free.
  Msg m = host_msg(0, {config(0x8006, {7})});
  EXPECT_EQ(pass(32, 0, m), 0);
  EXPECT_EQ(pass(33, 0, m), 0);
}

// A device that is not up answers on MSP channel 0, which then means its supervisor
// channel; once it is up, such a reply finds no channel.
TEST_F(VcoreEvents, ReplyOnChannelZeroReachesTheSupervisorOnlyBeforeTheDeviceIsUp) {
  dsp_emu_set_held(0x0701, true);
  auto call = pass_async(0, 1, host_msg(0xFFFF, {supv(0x0701, {1, 0, 0})}));
  ASSERT_TRUE(wait_logged_fcode(0x0701));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(dsp_emu_send_event(0, 0x0701, {0}, 6, 2, 0));
  ASSERT_TRUE(hook_log().wait([] { return !hook_log().responses.empty(); }));
  EXPECT_TRUE(still_waiting(call, 100));
  {
    VcoreExclusive alone;  // the receive thread reads the state
    device()->eState = kDevBooting;
  }
  ASSERT_TRUE(dsp_emu_send_event(0, 0x0701, {0}, 6, 2, 0));
  EXPECT_EQ(call.get(), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);  // the head request's check
  {
    VcoreExclusive alone;
    device()->eState = kDevUp;
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Exit VCORE_ProcessResposne->Chnl not found Dev=0,Ch=0\r\n"), std::string::npos) << out;
  dsp_emu_release_held();
}

TEST_F(VcoreEvents, CountersFollowWhatPassesAndInvalidMessagesAreCountedAsErrors) {
  for (int i = 0; i < 3; ++i) {
    Msg q = host_msg(0xFFFF, {supv(0x0022, {}, 1)});
    ASSERT_EQ(pass(0, 1, q), 0);
  }
  // A packet of another kind: no valid control message.
  std::vector<uint8_t> p(kCsmeAddrLen + 4 + kCsmeBufLen, 0);
  CsmeSockAddr a{};
  a.usFamily = kCsmeFamily;
  std::memcpy(a.aucSrcMac, kDspEmuMac, 6);
  a.usKind = 2;
  a.usMspChnl = 0xFFFF;
  csme_addr_encode(a, p.data());
  put_le32(&p[kCsmeAddrLen], 1);
  csme_buf_hdr_encode({0, 8, 6, 4, 0x0022, 1}, &p[kCsmeAddrLen + 4]);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(dsp_emu_send_raw(p.data(), p.size()));
  Msg q = host_msg(0xFFFF, {supv(0x0022, {}, 1)});
  ASSERT_EQ(pass(0, 1, q), 0);
  VAPI_PrintFrameCounters();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Invalid Message from GTL -> msg_id = 0x1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("vapi_frames_completed=4\r\nvapi_frames_queued=0\r\napi_frames_received=4\r\n"
                     "api_error_frames_received=1\r\napi_frames_sent=4\r\n"),
            std::string::npos)
      << out;
}

TEST_F(VcoreEvents, MessageTraceMasksKeyMaterial) {
  ASSERT_NE(connection(34, 10), nullptr);
  UT_SetDebugLevel(0, 3);
  std::vector<uint16_t> key(20, 0xC0DE);
  Msg m = host_msg(0, {config(0x8201, key)});
  ASSERT_EQ(pass(34, 0, m), 0);
  std::string trace = read_port0();
  EXPECT_NE(trace.find("TX :0x3,0x34,0xA,0x8201\r\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Fifo(52) 0x"), std::string::npos);
  EXPECT_NE(trace.find("0x**** "), std::string::npos);
  EXPECT_EQ(trace.find("C0DE"), std::string::npos);
  EXPECT_NE(trace.find("RX :"), std::string::npos);
}

TEST(VcoreFrames, FragmentsAreGatheredIntoOneFrame) {
  // First fragment (SYNCDAT): a 12-byte frame announced at bytes 18 and 19.
  Msg first = raw_msg(1, {20, 0, 3, 2, 0x02, 0x94, 0, 0, 0, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 12, 0});
  Msg more = raw_msg(1, {14, 0, 3, 2, 0x02, 0x94, 0, 0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6});
  Msg last = raw_msg(1, {16, 0, 3, 2, 0x03, 0x94, 0, 0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8});
  VcoreFrameGather g{0, 0, 1, nullptr};
  EXPECT_EQ(VCORE_HandleFrame(&first.m, &g), -1);
  EXPECT_EQ(g.uiReceived, 8u);  // bytes 12 to 19
  EXPECT_EQ(g.ucFirstFragment, 0);
  EXPECT_EQ(VCORE_HandleFrame(&more.m, &g), -1);
  EXPECT_EQ(g.uiReceived, 14u);
  EXPECT_EQ(VCORE_HandleFrame(&last.m, &g), 0);  // more than the frame holds: cut
  EXPECT_EQ(g.uiReceived, 20u);
  EXPECT_EQ(g.uiSpaceLeft, 0u);
  EXPECT_EQ(g.ucFirstFragment, 1);
  const uint8_t want[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 12, 0, 0xB1, 0xB2,
                          0xB3, 0xB4, 0xB5, 0xB6, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};
  EXPECT_EQ(std::memcmp(g.pucFrame, want, sizeof want), 0);
  UT_Free(g.pucFrame);
  // A command whose length byte runs past its message gives what the message holds.
  Msg cut = raw_msg(1, {60, 0, 3, 2, 0x03, 0x94, 0, 0, 0, 0, 0, 0, 0xD1, 0xD2});
  VcoreFrameGather h{0, 0, 1, nullptr};
  EXPECT_EQ(VCORE_HandleFrame(&cut.m, &h), 0);
  EXPECT_EQ(h.uiReceived, 2u);
  UT_Free(h.pucFrame);
}

}  // namespace
