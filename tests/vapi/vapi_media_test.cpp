// Caller ID, tones, caller-ID detection, loopbacks, echo canceller reset, NTE events,
// conferences and their participants against the emulated DSP: the commands each
// request sends, what the DSP's tables hold afterwards, and the refused, silent and
// wrong replies at each step.
#include <functional>

#include "VAPI/api/vapi_frame.h"
#include "VAPI/transport/gtl.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_conf.h"
#include "tests/vapi/vapi_conn_rig.h"

namespace {

// The events the global callback saw: (code, first word of the data block's second field).
struct Events {
  // Guards codes, because on_event may append from another thread while a test is counting or
  // clearing.
  std::mutex lock;
  std::vector<uint32_t> codes;
  void clear() {
    std::lock_guard<std::mutex> g(lock);
    codes.clear();
  }
  size_t count(uint32_t code) {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
  }
};
// Allocated once and never deleted, so an event that arrives while the process is ending still
// finds a live object. The same object serves all the tests, which is why SetUp empties it.
Events& events() {
  static Events* e = new Events;
  return *e;
}
// Keeps the code alone and drops the data pointer, so tests can count events but cannot look at
// what came with them.
void on_event(uint32_t code, void*) {
  std::lock_guard<std::mutex> g(events().lock);
  events().codes.push_back(code);
}

// A test here has to end what it makes: TearDown destroys connections 1 to 3 by itself, but a
// conference, a participant or a channel of another id that is still on the DSP fails the test.
class VapiMedia : public VapiConnRig {
 protected:
  void SetUp() override {
    VapiConnRig::SetUp();
    // Emptied before the callback is registered, so that counts start from zero and no event of an
    // earlier test is taken for one of this test.
    events().clear();
    ASSERT_EQ(VAPI_RegisterEventCallback(0, kCmdLevelConf, on_event), 0);
  }
  void TearDown() override {
    // Every request ran to its end: nothing is left on the DSP or in a queue.
    for (uint32_t id : {1u, 2u, 3u}) {
      // Tests that made fewer connections, or whose participants went with their conference, have
      // no such id here and skip it.
      if (VCORE_FindConnection(id) != nullptr) {
        EXPECT_TRUE(UT_IsListEmpty(conn(id)->pstReqList)) << id;
        EXPECT_EQ(VAPI_DestroyConnection(id, nullptr), 0) << id;
      }
    }
    EXPECT_TRUE(UT_IsListEmpty(supervisor()->pstReqList));
    // The snapshot is taken after the destructions above; taken earlier it would still show their
    // channels.
    DspDeviceState dev = dsp_emu_device();
    EXPECT_TRUE(dev.channels.empty());
    EXPECT_TRUE(dev.conf.conferences.empty());
    EXPECT_TRUE(dev.conf.participants.empty());
    VapiConnRig::TearDown();
  }
  // The knobs the cases set, back to plain answers.
  static void clear_knobs() {
    // Resets status and silence for the listed codes only. Codes outside the list, such as 0x8009
    // or 0x0013, keep what a test gave them, and held replies, reply words and the caller-ID delay
    // are not touched. A case that spoils another code and then goes on needs that code added
    // here.
    for (uint16_t fc : {0x803A, 0x8039, 0x803B, 0x8012, 0x9201, 0x9200, 0x9310, 0x9311, 0x9312, 0x9313, 0x9316,
                        0x8001, 0x8000, 0x8014, 0x80B1}) {
      dsp_emu_set_status(fc, 0);
      dsp_emu_set_silent(fc, false);
    }
  }
  // What the DSP still holds after the host gave up on it, ended by hand.
  void dsp_cleanup() {
    // The knobs go first, since a 0x9313 or 0x9311 still set to be refused or silent would make
    // the commands below fail as well.
    clear_knobs();
    // The loops walk this copy while their commands change the DSP's own table. Participants go
    // before the conferences they belong to.
    DspDeviceState dev = dsp_emu_device();
    for (const auto& p : dev.conf.participants) {
      Msg m = host_msg(0xFFFF, {supv(0x9313, {p.first, p.second.conference})});
      EXPECT_EQ(pass(0, 1, m), 0);
    }
    for (const auto& c : dev.conf.conferences) {
      // Looked up by the DSP's number, not by the host's id. A conference the host still has is
      // left for VAPI_DestroyConference, which would otherwise name one the DSP had already ended.
      if (DMGR_GetConf(0, c.first) != nullptr) continue;  // the host's still
      Msg m = host_msg(0xFFFF, {supv(0x9311, {c.first})});
      EXPECT_EQ(pass(0, 1, m), 0);
    }
  }
  // Each call takes a fresh copy of the DSP's tables through the connection's DSP channel number,
  // so a copy read before a request does not show its effect, and the connection must still exist.
  static DspMediaState media(uint32_t id) { return dsp_emu_device().conf.media[conn(id)->usMspChnl]; }
  static bool queue_empty(uint32_t id) { return UT_IsListEmpty(conn(id)->pstReqList) != 0; }
};

class VapiMediaShort : public VapiMedia {
 protected:
  // A silent command costs one whole time-out, so the cases that wait for VAPI_ERR_TIMEOUT run
  // with one second.
  uint32_t timeout_seconds() const override { return 1; }
};

// padded is the whole length, not the number of bytes to add: "12345" with 6 gives the five
// characters and one zero. A value below the text's length would cut the text.
std::vector<uint8_t> bytes_of(const std::string& s, size_t padded) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.resize(padded, 0);
  return b;
}

// ---- Caller ID and tones ----

TEST_F(VapiMedia, CallerIdCompletesWhenTheDspReportsItSent) {
  ASSERT_EQ(create(1, 1), 0);
  const struct {
    uint8_t kind;
    const char* text;
    uint16_t options;
    std::vector<uint8_t> message;  // as the DSP took it, padding included
  } cases[] = {
      {1, "12345", 0x8039, {0, '1', '2', '3', '4', '5'}},  // the type byte first: N + 9 = 14
      {0, "12345", 0x803B, bytes_of("12345", 6)},          // odd: N + 8 = 13, padded
      {0, "1234", 0x803B, bytes_of("1234", 4)},
  };
  // The emulator's report count runs on through the test, so it is compared with a running total:
  // 1, 2, then 3.
  unsigned reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    size_t before = log_size();
    // Counted before the call, as the events of the earlier cases are still in the list.
    size_t sent_before = events().count(eVAPI_EVT_CID_SENT);
    EXPECT_EQ(VAPI_StartCallerId(1, c.text, c.kind, 0, nullptr), 0);
    EXPECT_EQ(fcodes_from(before), (std::vector<uint16_t>{0x803A, c.options}));
    EXPECT_EQ(dsp_emu_cid_reports(), ++reports);  // the call returned on the report
    DspMediaState m = media(1);
    EXPECT_EQ(m.cid_fcode, c.options);
    EXPECT_EQ(m.cid_message, c.message);
    // The words after the first eight bytes of the command: (50 - 8) / 2 = 21.
    EXPECT_EQ(m.cid_params.size(), 21u);  // 50 bytes: four sub-blocks
    // Polled, because the callback may see the event a little after the blocking call has
    // returned. The exact count also catches a report delivered twice.
    EXPECT_TRUE(eventually([&] { return events().count(eVAPI_EVT_CID_SENT) == sent_before + 1; }));
  }
  // The last caller ID has already been reported as sent, yet the stop still goes out to the DSP,
  // which counts it.
  EXPECT_EQ(VAPI_StopCallerId(1, nullptr), 0);
  EXPECT_EQ(media(1).cid_stops, 1u);
  EXPECT_FALSE(media(1).cid_sending);
}

TEST_F(VapiMedia, CallerIdTooLongForItsCommandIsRefusedWhole) {
  ASSERT_EQ(create(1, 1), 0);
  const struct {
    uint8_t kind;
    size_t length;
    // Both limits come from a command length of at most 255: 246 + 9 and 247 + 8 just fit, while
    // 247 + 9 and 248 + 8 make 256. With 300 characters the length is 308, whose low eight bits
    // are 52, so a check made after narrowing to a byte would let it through.
    VapiStatus want;
  } cases[] = {{1, 246, 0}, {1, 247, VAPI_ERR_INVALID_PARAM}, {0, 247, 0}, {0, 248, VAPI_ERR_INVALID_PARAM},
               {0, 300, VAPI_ERR_INVALID_PARAM}};
  for (const auto& c : cases) {
    std::string text(c.length, 'x');
    size_t before = log_size();
    EXPECT_EQ(VAPI_StartCallerId(1, text.c_str(), c.kind, 0, nullptr), c.want) << c.length;
    if (c.want != 0) {
      // Not even 0x803A has left, although it goes before the message: the length is checked
      // before the first command.
      EXPECT_EQ(log_size(), before) << c.length;
    } else {
      auto opts = logged_fc(c.kind ? 0x8039 : 0x803B);
      ASSERT_FALSE(opts.empty());
      EXPECT_EQ(opts.back().length, c.length + (c.kind ? 9 : 8));
    }
  }
}

TEST_F(VapiMediaShort, CallerIdWithoutTheReportTimesOutAndALateReportFailsNothing) {
  ASSERT_EQ(create(1, 1), 0);
  // A delay of -1 keeps the report from coming. Both commands are still answered, so the time-out
  // is that of the wait for the report.
  dsp_emu_set_cid_sent_delay_ms(-1);
  EXPECT_EQ(VAPI_StartCallerId(1, "777", 1, 0, nullptr), VAPI_ERR_TIMEOUT);
  EXPECT_EQ(events().count(eVAPI_EVT_CID_SENT), 0u);
  // A report arriving now, or in the middle of another request, is only an event.
  dsp_emu_set_held(0x8014, true);
  auto tone = std::async(std::launch::async, [] { return VAPI_StopTone(1, 3, nullptr); });
  ASSERT_TRUE(eventually([] { return !logged_fc(0x8014).empty(); }));
  ASSERT_TRUE(dsp_emu_send_event(conn(1)->usMspChnl, 0x803D, {0}));
  EXPECT_TRUE(eventually([] { return events().count(eVAPI_EVT_CID_SENT) == 1; }));
  // Repeated until one reply has been released; the tone request cannot end before that, and its
  // result of 0 below shows that the report was not taken for its answer.
  EXPECT_TRUE(eventually([] { return dsp_emu_release_held() == 1; }));
  dsp_emu_set_held(0x8014, false);
  EXPECT_EQ(tone.get(), 0);
  EXPECT_EQ(media(1).tone_stop_value, 3);
}

TEST_F(VapiMediaShort, CallerIdStepsFailWithTheDspsAnswer) {
  ASSERT_EQ(create(1, 1), 0);
  const struct {
    const char* what;
    std::function<void()> spoil;
    VapiStatus want;
    // The commands expected on the wire. A refused 0x803A ends the request before the message, and
    // a DSP status of 5 comes back to the caller as -5.
    std::vector<uint16_t> sent;
  } cases[] = {
      {"parameters refused", [] { dsp_emu_set_status(0x803A, 5); }, -5, {0x803A}},
      {"message refused", [] { dsp_emu_set_status(0x8039, 6); }, -6, {0x803A, 0x8039}},
      {"message unanswered", [] { dsp_emu_set_silent(0x8039, true); }, VAPI_ERR_TIMEOUT, {0x803A, 0x8039}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    size_t before = log_size();
    EXPECT_EQ(VAPI_StartCallerId(1, "42", 1, 0, nullptr), c.want);
    EXPECT_EQ(fcodes_from(before), c.sent);
    // The next case uses the same connection, so the knobs must be plain again; its commands going
    // out also show that the failed request no longer blocks the queue.
    clear_knobs();
  }
}

TEST_F(VapiMedia, TonesStartAndStop) {
  ASSERT_EQ(create(1, 1), 0);
  EXPECT_EQ(VAPI_StartTone(1, 1, 5, 0, nullptr), 0);
  DspMediaState m = media(1);
  EXPECT_TRUE(m.tone_on);
  EXPECT_EQ(m.tone_segments, 0u);  // the built-in table's tones have none
  EXPECT_EQ(m.tone_words.at(0), 1);  // the direction in the record's first byte
  size_t before = log_size();
  EXPECT_EQ(VAPI_StopTone(1, 0x1234, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x8014});
  EXPECT_FALSE(media(1).tone_on);
  EXPECT_EQ(media(1).tone_stop_value, 0x1234);
  // 0x8009 is the command that starts a tone. Refused with 3, the call gives -3 and the DSP's tone
  // stays off.
  dsp_emu_set_status(0x8009, 3);
  EXPECT_EQ(VAPI_StartTone(1, 0, 5, 0, nullptr), -3);
  EXPECT_FALSE(media(1).tone_on);
}

// ---- Caller-ID detection ----

TEST_F(VapiMedia, DetectionModesSendTheirCommands) {
  ASSERT_EQ(create(1, 1), 0);
  const struct {
    uint8_t mode;
    std::vector<uint16_t> sent;
    // The word each 0x80B1 carries: mode 0 sends 1, mode 1 sends 3, and mode 5 sends both in that
    // order, each in a command of its own, before 0x80AE brings the parameters.
    std::vector<uint16_t> det_modes;
  } cases[] = {
      {0, {0x80B1, 0x80AE}, {1}},
      {1, {0x80B1, 0x80AE}, {3}},
      {5, {0x80B1, 0x80B1, 0x80AE}, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    size_t before = log_size();
    // det_modes grows over the whole test, so only its new tail is compared. Before the third case
    // it holds {1, 3}; mode 5 makes it {1, 3, 1, 3}, and the part from index 2 is {1, 3}.
    size_t det_before = media(1).det_modes.size();
    EXPECT_EQ(VAPI_EnableCIDDetection(1, 0, c.mode, nullptr), 0);
    EXPECT_EQ(fcodes_from(before), c.sent);
    auto modes = media(1).det_modes;
    EXPECT_EQ(std::vector<uint16_t>(modes.begin() + static_cast<long>(det_before), modes.end()), c.det_modes);
    // Counted like the caller-ID parameters, without the first eight bytes: (42 - 8) / 2 = 17.
    EXPECT_EQ(media(1).det_params.size(), 17u);  // 42 bytes
  }
  // A refused 0x80B1 ends the request before the parameters.
  dsp_emu_set_status(0x80B1, 2);
  // Mode 5 would send 0x80B1 twice; the single one logged shows that the refusal of the first also
  // stops the second.
  size_t before = log_size();
  EXPECT_EQ(VAPI_EnableCIDDetection(1, 0, 5, nullptr), -2);
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x80B1});
  // The DSP reports a caller ID it received.
  ASSERT_TRUE(dsp_emu_cid_detected(conn(1)->usMspChnl, 1, "0301"));
  EXPECT_TRUE(eventually([] { return events().count(eVAPI_EVT_CID_DETECTED) == 1; }));
}

// Any mode but 0 and 1 is kept as 2 in the request's block.
TEST_F(VapiMedia, DetectionKeepsAnOtherModeAsTwo) {
  ASSERT_EQ(create(1, 1), 0);
  // VAPI_EnableCIDDetection hands back a status and nothing of its block, so the request is built
  // by hand here and the block is read after the run, before both are freed.
  auto* req = static_cast<VcoreRequest*>(UT_Calloc(1, sizeof(VcoreRequest)));
  auto* b = static_cast<VcoreCidDetBlock*>(UT_Calloc(1, sizeof(VcoreCidDetBlock)));
  b->ucMode = 5;
  req->uiId = 1;
  req->pvParams = b;
  req->pfnReqHdlr = VCORE_EnableCIDDetection;
  EXPECT_EQ(VCORE_ProcessRequest(conn(1), req), 0);  // blocking: the request stays ours
  EXPECT_EQ(req->iStatus, 0);
  EXPECT_EQ(b->ucMode, 2);
  UT_Free(b);
  UT_Free(req);
}

TEST_F(VapiMedia, DetectionNeedsTheFeatureTheDeviceRefused) {
  // Set before the first creation, because that is when 0x0013 goes out, once per device. A
  // refusal is kept as state 2, and detection then fails on the host without sending a command.
  dsp_emu_set_status(0x0013, 3);
  ASSERT_EQ(create(1, 1), 0);  // the creation goes on without the feature
  EXPECT_EQ(device()->ucCmd0013State, 2);
  size_t before = log_size();
  EXPECT_EQ(VAPI_EnableCIDDetection(1, 0, 1, nullptr), VAPI_ERR_CID_DET_OFF);
  EXPECT_EQ(log_size(), before);
}

// ---- Loopback ----

TEST_F(VapiMedia, LoopbackTypesSendTheirCommandsOnBothEnds) {
  ASSERT_EQ(create(1, 1), 0);
  // Timeslot 7 differs from the connection's id and from the first connection's timeslot, so the
  // check of loop_timeslot below cannot pass with the wrong one of them.
  ASSERT_EQ(create(2, 7), 0);
  const uint16_t m1 = conn(1)->usMspChnl, m2 = conn(2)->usMspChnl;
  // Type 7 accepts the G.711 payload types, which in RTP are 0 and 8. They are written into the
  // host's blocks directly and send nothing to the DSP.
  block(1)->stVopena.uRtpHeaderPT = 0;
  block(2)->stVopena.uRtpHeaderPT = 8;
  const struct {
    uint8_t type;
    // The order counts as well as the set: type 7 goes to the first end, then to the second, and
    // comes back to the first with 0x9200.
    std::vector<std::pair<uint16_t, uint16_t>> sent;  // (MSP channel, function code)
  } cases[] = {
      {7, {{m1, 0x9201}, {m2, 0x9201}, {m1, 0x9200}}},
      {5, {{m1, 0x8012}, {m2, 0x8012}}},
      {2, {{m1, 0x8012}}},
      {9, {{m1, 0x8012}, {m2, 0x8012}}},
      {10, {{m1, 0x8012}, {m2, 0x8012}}},
      {11, {{m1, 0x8000}, {m2, 0x8000}}},  // last: it turns voice off on both
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    size_t before = log_size();
    EXPECT_EQ(VAPI_Loopback(1, 2, c.type, nullptr), 0);
    auto log = dsp_emu_log();
    std::vector<std::pair<uint16_t, uint16_t>> sent;
    for (size_t i = before; i < log.size(); ++i) sent.emplace_back(log[i].channel, log[i].fcode);
    EXPECT_EQ(sent, c.sent);
    EXPECT_TRUE(queue_empty(1));
    EXPECT_TRUE(queue_empty(2));  // no copy left behind
  }
  EXPECT_EQ(media(1).loop_timeslot, 7);  // type 7: the second's timeslot on the first
  EXPECT_EQ(dsp_emu_device().conf.media[m2].loop_tdm_off, 1u);
  // Type 11 also updates the host's own record of voice on both ends, not just the DSP's table.
  EXPECT_EQ(block(1)->stVopena.uVoiceOperation, 0u);
  EXPECT_EQ(block(2)->stVopena.uVoiceOperation, 0u);
  EXPECT_FALSE(emu_channels().at(m1).voice_op);
  // Type 5 names the other end on each.
  ASSERT_EQ(VAPI_Loopback(1, 2, 5, nullptr), 0);
  EXPECT_EQ(media(1).loop_other, m2);
  EXPECT_EQ(media(2).loop_other, m1);
}

TEST_F(VapiMedia, TdmLoopbackPreconditionsSendNothing) {
  ASSERT_EQ(create(1, 1), 0);
  ASSERT_EQ(create(2, 2), 0);
  const struct {
    const char* what;
    // Each case breaks one condition on the second connection and leaves the first as it was, so
    // the refusal shows that the second end is checked too.
    std::function<void()> spoil;
  } cases[] = {
      {"voice off on the second", [] { block(2)->stVopena.uVoiceOperation = 0; }},
      {"encodings differ", [] { block(2)->pstVceParams.f[7] = 0; }},
      {"payload type not G.711", [] { block(2)->stVopena.uRtpHeaderPT = 18; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of the whole block, put back after the case. Without it the voice turned off by the
    // first case would still be off in the next two, and they would fail for that reason instead
    // of their own.
    VapiVoipParams saved = *block(2);
    c.spoil();
    size_t before = log_size();
    EXPECT_EQ(VAPI_Loopback(1, 2, 7, nullptr), VAPI_ERR_PRECONDITION);
    EXPECT_EQ(log_size(), before);
    *block(2) = saved;
  }
}

TEST_F(VapiMediaShort, LoopbackFailuresOnEitherEndEndTheRequest) {
  ASSERT_EQ(create(1, 1), 0);
  ASSERT_EQ(create(2, 2), 0);
  const struct {
    const char* what;
    uint8_t type;
    std::function<void()> spoil;
    VapiStatus want;
    // How many commands leave before the request ends: a refusal at the first end means the second
    // is never addressed (1), while type 7 gets through both ends before its last step fails (3).
    size_t sent;
  } cases[] = {
      {"first refused", 5, [] { dsp_emu_set_status(0x8012, 4); }, -4, 1},
      {"final step refused", 7, [] { dsp_emu_set_status(0x9200, 9); }, -9, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    size_t before = log_size();
    EXPECT_EQ(VAPI_Loopback(1, 2, c.type, nullptr), c.want);
    EXPECT_EQ(log_size() - before, c.sent);
    EXPECT_TRUE(queue_empty(1));
    EXPECT_TRUE(queue_empty(2));
    clear_knobs();
    // The request also runs a copy on the second connection's queue; had that copy stayed there,
    // this request would not get its turn.
    EXPECT_EQ(VAPI_StopTone(2, 0, nullptr), 0);  // the second connection's next request runs
  }
  // The second end unanswered: the first end's reply comes by hand, the second's never.
  dsp_emu_set_silent(0x9201, true);
  size_t before = log_size();
  auto loop = std::async(std::launch::async, [] { return VAPI_Loopback(1, 2, 7, nullptr); });
  // The answer may be put in only after the first command has left; sent earlier, it would meet no
  // request waiting for it.
  ASSERT_TRUE(eventually([&] { return log_size() == before + 1; }));
  ASSERT_TRUE(dsp_emu_send_event(conn(1)->usMspChnl, 0x9201, {0}, 2, 2, 0));
  EXPECT_EQ(loop.get(), VAPI_ERR_TIMEOUT);
  // One 0x9201 for each end and no 0x9200: the last step is not tried after the time-out.
  EXPECT_EQ(log_size() - before, 2u);
  EXPECT_TRUE(queue_empty(1));
  EXPECT_TRUE(queue_empty(2));
  clear_knobs();
  EXPECT_EQ(VAPI_Loopback(1, 2, 7, nullptr), 0);
}

// ---- Echo canceller, NTE ----

TEST_F(VapiMedia, EchoCancellerResetAndNteSendWhatTheConnectionHolds) {
  ASSERT_EQ(create(1, 1), 0);
  ASSERT_EQ(create(2, 2, kConnTypeFoip), 0);
  // Changed on the host alone. The reset has to send this value and not the one from the creation,
  // which is why the last logged 0x8006 must differ from the first.
  block(1)->pstECanParams.f[0] = 0;  // as a pass-through would have changed it
  size_t before = log_size();
  EXPECT_EQ(VAPI_EchoCancellorReset(1, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x8006});
  EXPECT_EQ(media(1).echo_resets, 2u);  // the creation's configuration, then the reset
  EXPECT_EQ(media(1).echo_word, logged_fc(0x8006).back().words.at(1));
  EXPECT_NE(media(1).echo_word, logged_fc(0x8006).front().words.at(1));
  EXPECT_EQ(VAPI_SendNteEvent(1, 0x00010002, 3, 4, 5, 6, nullptr), 0);
  // The 32-bit argument 0x00010002 is split into its high word 1 and low word 2. Of the others, 4
  // and 6 come next, then a zero, then 3 and 5; as the values all differ, two swapped fields would
  // show.
  EXPECT_EQ(media(1).nte_words, (std::vector<uint16_t>{1, 2, 4, 6, 0, 3, 5}));
  before = log_size();
  // Connection 2 is a fax connection, so both requests are refused on the host and the log does
  // not grow.
  EXPECT_EQ(VAPI_EchoCancellorReset(2, nullptr), VAPI_ERR_UNSUPP_FEATURE);
  EXPECT_EQ(VAPI_SendNteEvent(2, 1, 2, 3, 4, 5, nullptr), VAPI_ERR_UNSUPP_FEATURE);
  EXPECT_EQ(log_size(), before);
  EXPECT_EQ(VAPI_SetPacketInterval(2, 20, nullptr), VAPI_ERR_UNSUPP_FEATURE);  // the next request runs
  dsp_emu_set_status(0x801E, 7);
  EXPECT_EQ(VAPI_SendNteEvent(1, 1, 0, 0, 0, 0, nullptr), -7);
}

// ---- Conferences and participants ----

constexpr uint32_t kConf = 50;
// The two low bytes are 1 each, so the DSP receives 1 | 1 << 1 = 3.
uint32_t g_conf_params = 0x0101;

// Options decide the number of commands: without them 0x9310 goes alone, with them 0x9316 follows.
// The callers pass arrays of kVapiConfOptionLen bytes.
VapiStatus make_conference(uint32_t id = kConf, const uint8_t* options = nullptr) {
  return VAPI_CreateConference(0, id, &g_conf_params, options != nullptr ? 1 : 0, options, nullptr);
}

TEST_F(VapiMedia, ConferencesWithAndWithoutOptions) {
  size_t before = log_size();
  ASSERT_EQ(make_conference(), 0);
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x9310});
  DspDeviceState dev = dsp_emu_device();
  ASSERT_EQ(dev.conf.conferences.size(), 1u);
  EXPECT_EQ(dev.conf.conferences.begin()->second.params, 0x0003);  // C1 | C2 << 1
  VcoreConference* conf = DMGR_GetConference(kConf);
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->usMspConfId, dev.conf.conferences.begin()->first);
  // Bytes 2 and 4 arrive as words 1 and 2 of the options. Byte 0 is zero here, so the 1 in word 0
  // can only come from the option flag.
  uint8_t options[kVapiConfOptionLen] = {0, 0, 0x11, 0, 0x22, 0};
  before = log_size();
  ASSERT_EQ(make_conference(kConf + 1, options), 0);
  EXPECT_EQ(fcodes_from(before), (std::vector<uint16_t>{0x9310, 0x9316}));
  uint16_t second = DMGR_GetConference(kConf + 1)->usMspConfId;
  auto opts = dsp_emu_device().conf.conferences.at(second).options;
  ASSERT_GE(opts.size(), 3u);
  EXPECT_EQ(opts[0], 1);  // the option flag sets R1
  EXPECT_EQ(opts[1], 0x11);
  EXPECT_EQ(opts[2], 0x22);
  EXPECT_EQ(make_conference(kConf), VAPI_ERR_INVALID_CONFID);
  // Refused options fail the call with -2, but the conference has been made by then and stays. The
  // caller still has to destroy it, as the loop below does with success.
  dsp_emu_set_status(0x9316, 2);
  EXPECT_EQ(make_conference(kConf + 2, options), -2);
  for (uint32_t id : {kConf, kConf + 1, kConf + 2}) EXPECT_EQ(VAPI_DestroyConference(id, nullptr), 0) << id;
}

TEST_F(VapiMedia, ParticipantsOnBothSidesAreChannelsOfTheirConference) {
  ASSERT_EQ(make_conference(), 0);
  size_t before = log_size();
  ASSERT_EQ(VAPI_CreateTdmSideParticipant(kConf, 1, 4, 1, nullptr, nullptr), 0);
  ASSERT_EQ(VAPI_CreateIpSideParticipant(kConf, 2, nullptr, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), (std::vector<uint16_t>{0x9312, 0x8001, 0x8000, 0x9312, 0x8001, 0x8000}));
  auto log = dsp_emu_log();
  EXPECT_EQ(log[before + 1].channel, conn(1)->usMspChnl);  // the participant's own channel
  VcoreConference* conf = DMGR_GetConference(kConf);
  // The table is indexed by the participant's DSP channel number, not by its connection id.
  EXPECT_EQ(conf->apstParticipants[conn(1)->usMspChnl], conn(1));
  EXPECT_EQ(conf->apstParticipants[conn(2)->usMspChnl], conn(2));
  EXPECT_EQ(conn(1)->ucPartSide, 0);
  EXPECT_EQ(conn(2)->ucPartSide, 1);
  DspDeviceState dev = dsp_emu_device();
  EXPECT_EQ(dev.conf.participants.at(conn(1)->usMspChnl).timeslot, 4);
  EXPECT_EQ(dev.conf.participants.at(conn(2)->usMspChnl).side, 1);
  EXPECT_EQ(dev.channels.at(conn(1)->usMspChnl).voice_op, 10);
  // Hold and mute go out on the supervisor channel for the participant.
  before = log_size();
  EXPECT_EQ(VAPI_PutParticipantOnHold(1, 2, 2, nullptr), 0);
  EXPECT_EQ(VAPI_MuteParticipant(2, 1, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), (std::vector<uint16_t>{0x9315, 0x9314}));
  dev = dsp_emu_device();
  EXPECT_EQ(dev.conf.participants.at(conn(1)->usMspChnl).hold, 2);
  EXPECT_EQ(dev.conf.participants.at(conn(1)->usMspChnl).hold_source, conn(2)->usMspChnl);
  EXPECT_EQ(dev.conf.participants.at(conn(2)->usMspChnl).mute, 1);
  // A participant is destroyed as a conference member.
  before = log_size();
  EXPECT_EQ(VAPI_DestroyParticipant(2, nullptr), 0);
  // No 0x8000 goes first, because voice is off on this participant. One with voice on gets it
  // turned off before its 0x9313.
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x9313});
  // Connection 2 is gone, so its slot is worked out from the emulator's numbering, the second
  // participant made, instead of through conn(2).
  EXPECT_EQ(conf->apstParticipants[kDspEmuFirstParticipant + 1], nullptr);
  EXPECT_EQ(VAPI_DestroyConference(kConf, nullptr), 0);
}

TEST_F(VapiMedia, HoldAndMuteTakeOnlyTheirOwnReply) {
  ASSERT_EQ(make_conference(), 0);
  ASSERT_EQ(VAPI_CreateIpSideParticipant(kConf, 1, nullptr, nullptr), 0);
  for (uint16_t fc : {uint16_t{0x9315}, uint16_t{0x9314}}) {
    // With its own reply suppressed, the request is still waiting when the foreign one arrives.
    // The call blocks, hence the second thread.
    dsp_emu_set_silent(fc, true);
    auto f = std::async(std::launch::async, [fc] {
      return fc == 0x9315 ? VAPI_PutParticipantOnHold(1, 1, 0, nullptr) : VAPI_MuteParticipant(1, 1, nullptr);
    });
    ASSERT_TRUE(eventually([fc] { return !logged_fc(fc).empty(); }));
    // A device-level reply with another function code.
    ASSERT_TRUE(dsp_emu_send_event(0xFFFF, 0x9310, {0}, 6, 2, 0));
    EXPECT_EQ(f.get(), VAPI_ERR_UNEXPECTED_MSP_RESPONSE) << fc;
    dsp_emu_set_silent(fc, false);
  }
  // This runs on the supervisor channel too, so its success shows that neither failed request was
  // left in the way.
  EXPECT_EQ(VAPI_DestroyConference(kConf, nullptr), 0);
}

TEST_F(VapiMedia, DestroyingAConferenceTakesItsParticipantsFirst) {
  ASSERT_EQ(make_conference(), 0);
  ASSERT_EQ(VAPI_CreateTdmSideParticipant(kConf, 1, 4, 1, nullptr, nullptr), 0);  // voice on
  ASSERT_EQ(VAPI_CreateIpSideParticipant(kConf, 2, nullptr, nullptr), 0);
  ASSERT_EQ(block(2)->stVopena.uVoiceOperation, 0u);
  // Read now, since the connections no longer exist once the conference has been destroyed.
  const uint16_t p1 = conn(1)->usMspChnl, p2 = conn(2)->usMspChnl;
  size_t before = log_size();
  EXPECT_EQ(VAPI_DestroyConference(kConf, nullptr), 0);
  auto log = dsp_emu_log();
  std::vector<std::pair<uint16_t, uint16_t>> sent;  // (function code, word 8)
  for (size_t i = before; i < log.size(); ++i) sent.emplace_back(log[i].fcode, log[i].words.at(1));
  // Voice off is sent for participant 1 alone, then one 0x9313 for each participant, and 0x9311
  // last with the DSP's number of the conference, 0 for the first one made.
  EXPECT_EQ(sent, (std::vector<std::pair<uint16_t, uint16_t>>{{0x8000, 0}, {0x9313, p1}, {0x9313, p2}, {0x9311, 0}}));
  EXPECT_EQ(DMGR_GetConference(kConf), nullptr);
  EXPECT_EQ(VCORE_FindConnection(1), nullptr);
  EXPECT_EQ(VCORE_FindConnection(2), nullptr);
  // None: 0x9311 alone. One queued behind another of the same conference: -68004.
  ASSERT_EQ(make_conference(), 0);
  before = log_size();
  // Static because the callback is a plain function pointer and its lambda can capture nothing.
  // The request id, 0 or 1, picks the slot, and the starting value 1 means not called yet.
  static std::atomic<int> results[2] = {{1}, {1}};
  SRequest first{0, [](uint32_t, uint8_t, int32_t rc, void*, uint32_t, uint32_t id) { results[id] = rc; }};
  SRequest second{1, first.pfnReqCompletionCallback};
  // The held reply keeps the first destruction running, so the second is queued while the
  // conference still exists. When its turn comes the conference is gone, and it fails without
  // sending anything.
  dsp_emu_set_held(0x9311, true);
  EXPECT_EQ(VAPI_DestroyConference(kConf, &first), VAPI_ERR_PENDING);
  EXPECT_EQ(VAPI_DestroyConference(kConf, &second), VAPI_ERR_PENDING);
  EXPECT_TRUE(eventually([] { return dsp_emu_release_held() == 1; }));
  dsp_emu_set_held(0x9311, false);
  EXPECT_TRUE(eventually([] { return results[1] != 1; }));
  EXPECT_EQ(results[0].load(), 0);
  EXPECT_EQ(results[1].load(), VAPI_ERR_INVALID_PARAM);
  EXPECT_EQ(fcodes_from(before), std::vector<uint16_t>{0x9311});
}

TEST_F(VapiMediaShort, ConferenceDestructionFailuresLeaveNothingOnTheHost) {
  const struct {
    const char* what;
    std::function<void()> spoil;
    VapiStatus want;
    std::vector<uint16_t> sent;
    // What the DSP keeps while the host drops everything in each case. A refused 0x9313 leaves
    // both participants there. A silent one is carried out and merely not answered, so none is
    // left even though the host reports a time-out.
    size_t dsp_participants_left;
  } cases[] = {
      {"voice off refused", [] { dsp_emu_set_status(0x8000, 3); }, -3, {0x8000}, 2},
      {"participants refused, each still tried", [] { dsp_emu_set_status(0x9313, 4); }, -4,
       {0x8000, 0x9313, 0x9313, 0x9311}, 2},
      {"participants unanswered", [] { dsp_emu_set_silent(0x9313, true); }, VAPI_ERR_TIMEOUT,
       {0x8000, 0x9313, 0x9313, 0x9311}, 0},
      {"the conference refused", [] { dsp_emu_set_status(0x9311, 8); }, -8, {0x8000, 0x9313, 0x9313, 0x9311}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(make_conference(), 0);
    ASSERT_EQ(VAPI_CreateTdmSideParticipant(kConf, 1, 4, 1, nullptr, nullptr), 0);
    ASSERT_EQ(VAPI_CreateIpSideParticipant(kConf, 2, nullptr, nullptr), 0);
    c.spoil();
    size_t before = log_size();
    EXPECT_EQ(VAPI_DestroyConference(kConf, nullptr), c.want);
    EXPECT_EQ(fcodes_from(before), c.sent);
    EXPECT_EQ(DMGR_GetConference(kConf), nullptr);
    EXPECT_EQ(VCORE_FindConnection(1), nullptr);
    EXPECT_EQ(VCORE_FindConnection(2), nullptr);
    EXPECT_EQ(dsp_emu_device().conf.participants.size(), c.dsp_participants_left);
    EXPECT_TRUE(UT_IsListEmpty(supervisor()->pstReqList));
    clear_knobs();
    EXPECT_EQ(make_conference(kConf + 9), 0);  // the supervisor's next request runs
    EXPECT_EQ(VAPI_DestroyConference(kConf + 9, nullptr), 0);
    // The next case makes the same conference and participants again, so whatever the DSP kept
    // from this one has to go first.
    dsp_cleanup();
  }
}

// A reply of another command at a step ends the request with -68013, and the channel's
// next request runs.
TEST_F(VapiMedia, WrongRepliesAtEachStepEndTheRequest) {
  ASSERT_EQ(create(1, 1), 0);
  ASSERT_EQ(create(2, 2), 0);
  ASSERT_EQ(make_conference(), 0);
  const uint16_t m1 = conn(1)->usMspChnl;
  const struct {
    const char* what;
    uint16_t silent;     // the command whose reply is replaced
    uint16_t channel;    // where the wrong reply comes from
    uint8_t cls;
    // Each call blocks until its reply comes, so it runs on a thread of its own while the test
    // puts in the wrong one.
    std::function<VapiStatus()> call;
  } cases[] = {
      {"caller-ID message", 0x803B, m1, 2, [] { return VAPI_StartCallerId(1, "9", 0, 0, nullptr); }},
      {"detection parameters", 0x80AE, m1, 2, [] { return VAPI_EnableCIDDetection(1, 0, 0, nullptr); }},
      {"loopback's first end", 0x8012, m1, 2, [] { return VAPI_Loopback(1, 2, 5, nullptr); }},
      {"conference options", 0x9316, 0xFFFF, 6,
       [] {
         uint8_t opts[kVapiConfOptionLen] = {1};
         return make_conference(kConf + 1, opts);
       }},
      {"participant", 0x9312, 0xFFFF, 6, [] { return VAPI_CreateIpSideParticipant(kConf, 3, nullptr, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dsp_emu_set_silent(c.silent, true);
    // Compared as a count, since an earlier step may have logged the same command already; a plain
    // check for a non-empty log could pass too soon.
    size_t before = logged_fc(c.silent).size();
    auto f = std::async(std::launch::async, c.call);
    ASSERT_TRUE(eventually([&] { return logged_fc(c.silent).size() > before; }));
    ASSERT_TRUE(dsp_emu_send_event(c.channel, 0x8092, {0}, c.cls, 2, 0));
    EXPECT_EQ(f.get(), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
    dsp_emu_set_silent(c.silent, false);
    EXPECT_EQ(VAPI_StopTone(1, 0, nullptr), 0);
  }
  // The silent 0x9312 was still carried out, so the DSP has a participant the host gave up on. The
  // cleanup ends it, and leaves the conferences the host knows to the calls below.
  dsp_cleanup();
  EXPECT_EQ(VAPI_DestroyConference(kConf, nullptr), 0);
  if (DMGR_GetConference(kConf + 1) != nullptr) EXPECT_EQ(VAPI_DestroyConference(kConf + 1, nullptr), 0);
}

// 0x9311 and 0x9313 that did not leave end the request with the transport's failure
// instead of a wait for a reply that cannot come.
TEST_F(VapiMedia, ConferenceCommandsThatDidNotLeaveEndTheRequest) {
  ASSERT_EQ(make_conference(), 0);
  // The transport is closed under a live conference: the command cannot leave, yet the host must
  // still drop its side.
  ASSERT_EQ(GTL_Close(0), 0);
  EXPECT_NE(VAPI_DestroyConference(kConf, nullptr), 0);
  EXPECT_EQ(DMGR_GetConference(kConf), nullptr);
  // The cleanup sends its commands over the same transport, so it has to be open and the DSP
  // registered again before the conference left on the DSP can be ended.
  ASSERT_EQ(GTL_Open(0), 0);
  ASSERT_TRUE(eventually([] { return dsp_emu_registrations().size() >= 1; }));
  dsp_cleanup();
}

TEST_F(VapiMedia, TheParticipantFreedIsTheOneItsCommandNamed) {
  ASSERT_EQ(make_conference(), 0);
  ASSERT_EQ(VAPI_CreateIpSideParticipant(kConf, 1, nullptr, nullptr), 0);
  ASSERT_EQ(VAPI_CreateIpSideParticipant(kConf, 2, nullptr, nullptr), 0);
  ASSERT_EQ(create(3, 3), 0);
  // The DSP's reply names the connection's channel: only the participant goes.
  dsp_emu_set_reply_words(0x9313, {conn(3)->usMspChnl});
  EXPECT_EQ(VAPI_DestroyConference(kConf, nullptr), 0);
  EXPECT_NE(VCORE_FindConnection(3), nullptr);
  EXPECT_EQ(VCORE_FindConnection(1), nullptr);
  EXPECT_EQ(VCORE_FindConnection(2), nullptr);
}

TEST_F(VapiMedia, AParticipantNumberedBeyondTheTableIsUndone) {
  ASSERT_EQ(make_conference(), 0);
  // With 130 the DSP has made a participant that the host's table has no slot for. The host must
  // send 0x9313 with that very number, or the DSP would keep a participant nobody can reach.
  dsp_emu_set_next_participant(130);
  size_t before = log_size();
  EXPECT_EQ(VAPI_CreateIpSideParticipant(kConf, 1, nullptr, nullptr), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  EXPECT_EQ(fcodes_from(before), (std::vector<uint16_t>{0x9312, 0x9313}));
  EXPECT_EQ(logged_fc(0x9313).back().words.at(1), 130);
  EXPECT_FALSE(vcore_connection_exists(1));
  EXPECT_TRUE(dsp_emu_device().conf.participants.empty());
  EXPECT_EQ(VAPI_CreateIpSideParticipant(kConf, 1, nullptr, nullptr), 0);  // the id is free
  EXPECT_EQ(VAPI_DestroyConference(kConf, nullptr), 0);
}

TEST_F(VapiMediaShort, ParticipantCreationStepsFailWithTheDspsAnswer) {
  ASSERT_EQ(make_conference(), 0);
  const struct {
    const char* what;
    std::function<void()> spoil;
    VapiStatus want;
    // Whether the host keeps the participant after the failure. Once 0x9312 has succeeded it
    // exists on both sides, and a failure of 0x8001 or 0x8000 does not undo it, so the caller has
    // to destroy it.
    bool made;
  } cases[] = {
      {"0x9312 refused", [] { dsp_emu_set_status(0x9312, 2); }, -2, false},
      {"0x9312 unanswered", [] { dsp_emu_set_silent(0x9312, true); }, VAPI_ERR_TIMEOUT, false},
      {"VCEOPT refused", [] { dsp_emu_set_status(0x8001, 3); }, -3, true},
      {"VOPENA unanswered", [] { dsp_emu_set_silent(0x8000, true); }, VAPI_ERR_TIMEOUT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    EXPECT_EQ(VAPI_CreateTdmSideParticipant(kConf, 1, 4, 0, nullptr, nullptr), c.want);
    clear_knobs();
    EXPECT_EQ(VCORE_FindConnection(1) != nullptr, c.made);  // made on the DSP, kept
    if (c.made) EXPECT_EQ(VAPI_DestroyParticipant(1, nullptr), 0);
    // After an unanswered 0x9312 the host has nothing to destroy, so a participant the DSP may
    // have made has to be ended by hand.
    if (!c.made) dsp_cleanup();
  }
  EXPECT_EQ(VAPI_DestroyConference(kConf, nullptr), 0);
}

TEST_F(VapiMedia, DestroyParticipantRunsWhenATestQueuesIt) {
  ASSERT_EQ(make_conference(), 0);
  ASSERT_EQ(VAPI_CreateTdmSideParticipant(kConf, 1, 4, 1, nullptr, nullptr), 0);
  // Saved first, as it is needed again after the participant has gone.
  const uint16_t number = conn(1)->usMspChnl;
  auto* b = static_cast<VcoreConfDestroyBlock*>(vapi_block(sizeof(VcoreConfDestroyBlock)));
  // The handler finds the participant by its DSP number, not by its connection id. Voice is on
  // here, so 0x8000 goes out before 0x9313.
  b->usPartChnl = number;
  size_t before = log_size();
  EXPECT_EQ(vapi_queue(supervisor(), number, kCmdLevelConn, VCORE_DestroyParticipant, b, nullptr), 0);
  EXPECT_EQ(fcodes_from(before), (std::vector<uint16_t>{0x8000, 0x9313}));
  EXPECT_EQ(VCORE_FindConnection(1), nullptr);
  // The second request needs a block of its own. The same number no longer matches a participant,
  // so the handler refuses it.
  auto* none = static_cast<VcoreConfDestroyBlock*>(vapi_block(sizeof(VcoreConfDestroyBlock)));
  none->usPartChnl = number;
  EXPECT_EQ(vapi_queue(supervisor(), number, kCmdLevelConn, VCORE_DestroyParticipant, none, nullptr),
            VAPI_ERR_INVALID_PARAM);
  EXPECT_EQ(VAPI_DestroyConference(kConf, nullptr), 0);
}

}  // namespace
