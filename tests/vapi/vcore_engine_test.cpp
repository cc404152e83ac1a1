// The request engine against the emulated DSP: per-channel queues, sequence indexes,
// time-outs, late and racing replies, refused sends, and the requests a close finds.
#include <atomic>
#include <string>

#include "tests/vapi/vapi_rig.h"

namespace {

// A device query whose reply the emulator can hold back, and configuration commands.
Msg query(uint16_t fcode = 0x0022) { return host_msg(0xFFFF, {supv(fcode, {}, 1)}); }
Msg device_cmd(uint16_t fcode, std::vector<uint16_t> params = {0}) { return host_msg(0xFFFF, {supv(fcode, params)}); }
Msg conn_cmd(uint16_t fcode, std::vector<uint16_t> params = {0}) { return host_msg(0, {config(fcode, params)}); }

// The emulator's log entries of one function code.
std::vector<DspLogEntry> logged(uint16_t fcode) {
  std::vector<DspLogEntry> out;
  for (const auto& e : dsp_emu_log())
    if (e.fcode == fcode) out.push_back(e);
  return out;
}

bool wait_logged(uint16_t fcode, size_t count = 1) {
  return eventually([&] { return logged(fcode).size() >= count; }, 5000);
}

class VcoreEngine : public VapiRig {};

TEST_F(VcoreEngine, SecondCallerOnABusyChannelWaitsItsTurnAndOthersGoOn) {
  ASSERT_NE(connection(10, 4), nullptr);
  dsp_emu_set_held(0x0701, true);
  dsp_emu_set_status(0x0702, 5);
  auto first = pass_async(0, 1, device_cmd(0x0701, {1, 0, 0}));
  ASSERT_TRUE(wait_logged(0x0701));
  auto second = pass_async(0, 1, device_cmd(0x0702, {16, 0, 0}));
  EXPECT_TRUE(still_waiting(second));
  EXPECT_TRUE(logged(0x0702).empty());  // queued behind the first, not sent
  Msg other = conn_cmd(0x8006, {7});
  EXPECT_EQ(pass(10, 0, other), 0);     // another channel is not held up
  EXPECT_TRUE(still_waiting(first, 0));
  ASSERT_EQ(dsp_emu_release_held(), 1u);
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), -5);  // each caller its own status
  auto a = logged(0x0701), b = logged(0x0702);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].index, a[0].index + 1);  // sent once the first had its reply
  EXPECT_GT(b[0].message, dsp_emu_log().front().message);
}

TEST_F(VcoreEngine, CallbackModeIsPendingThenCalledWithTheReply) {
  struct Seen {
    std::atomic<int> calls{0};
    uint32_t id = 0, len = 0, req = 0;
    uint8_t level = 0;
    int32_t result = 1;
    uint16_t fcode = 0;
  };
  static Seen seen;
  SRequest r{77, [](uint32_t id, uint8_t level, int32_t result, void* data, uint32_t len, uint32_t req) {
               seen.id = id;
               seen.level = level;
               seen.result = result;
               seen.len = len;
               seen.req = req;
               seen.fcode = data != nullptr && len >= 6 ? get_le16(static_cast<uint8_t*>(data) + 4) : 0;
               seen.calls++;
             }};
  Msg q = query();
  EXPECT_EQ(VAPI_PassThru(0, 1, &q.m, &r, nullptr, nullptr), VAPI_ERR_PENDING);
  ASSERT_TRUE(eventually([] { return seen.calls.load() == 1; }));
  EXPECT_EQ(seen.id, 0u);
  EXPECT_EQ(seen.level, 1);
  EXPECT_EQ(seen.result, 0);
  EXPECT_EQ(seen.req, 77u);
  EXPECT_EQ(seen.fcode, 0x0022);
  EXPECT_GT(seen.len, 8u);
  // A command the DSP does not answer completes at once: 0, and no callback.
  Msg ack = host_msg(0xFFFF, {{12, 0, 5, 6, 0x9402, {0, 0}}});
  EXPECT_EQ(VAPI_PassThru(0, 1, &ack.m, &r, nullptr, nullptr), 0);
  Msg after = query();
  EXPECT_EQ(pass(0, 1, after), 0);
  EXPECT_EQ(seen.calls.load(), 1);
}

TEST_F(VcoreEngine, UnansweredCommandLeavesWithoutIndexAndTimer) {
  ASSERT_NE(connection(11, 2), nullptr);
  Msg ack = host_msg(0, {{12, 0, 5, 2, 0x9402, {0x1111, 0x2222}}});
  ack.p[6] = 0x77;  // the word behind the function code goes as 0
  EXPECT_EQ(pass(11, 0, ack), 0);
  ASSERT_TRUE(wait_logged(0x9402));
  auto sent = logged(0x9402);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].index, 0);
  EXPECT_EQ(sent[0].channel, 2);
  EXPECT_EQ(sent[0].words[0], 0);
  EXPECT_EQ(sent[0].words[1], 0x1111);
  EXPECT_FALSE(UT_TimerIsPending(DMGR_GetConnection(11)->pstRespTimer));
  Msg next = conn_cmd(0x8006);
  EXPECT_EQ(pass(11, 0, next), 0);
  EXPECT_EQ(logged(0x8006)[0].index, 1);  // the index was not used up
}

TEST_F(VcoreEngine, IndexRunsFromOneTo255AndWrapsToOne) {
  ASSERT_NE(connection(12, 3), nullptr);
  for (int i = 0; i < 300; ++i) {
    Msg m = conn_cmd(0x8006, {static_cast<uint16_t>(i)});
    ASSERT_EQ(pass(12, 0, m), 0) << i;
  }
  auto sent = logged(0x8006);
  ASSERT_EQ(sent.size(), 300u);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].index, i % 255 + 1) << i;
}

TEST_F(VcoreEngine, ReplyWithIndexZeroIsTakenWhateverTheIndex) {
  ASSERT_NE(connection(13, 6), nullptr);
  Msg warm = conn_cmd(0x8006);
  ASSERT_EQ(pass(13, 0, warm), 0);  // the channel's index is now 2
  dsp_emu_set_held(0x8005, true);
  auto call = pass_async(13, 0, conn_cmd(0x8005, {1, 2}));
  ASSERT_TRUE(wait_logged(0x8005));
  ASSERT_TRUE(dsp_emu_send_event(6, 0x8005, {0}, 2, 2, 0));  // a reply with index 0
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(dsp_emu_release_held(), 1u);  // the held reply, index 2, is then stale
  Msg next = conn_cmd(0x8006);
  EXPECT_EQ(pass(13, 0, next), 0);
}

TEST_F(VcoreEngine, RefusedStatusIsReturnedNegatedAndQueryDataIsNoStatus) {
  dsp_emu_set_status(0x0701, 5);
  Msg refused = device_cmd(0x0701, {1, 0, 0});
  EXPECT_EQ(pass(0, 1, refused), -5);
  Msg q = query();  // its reply's bytes 8 and 9 are text, not a status
  EXPECT_EQ(pass(0, 1, q), 0);
  ASSERT_NE(connection(14, 7), nullptr);
  dsp_emu_set_status(0x8006, 0x0010);
  Msg three = host_msg(0, {config(0x8001, {1, 2, 3}), config(0x8006, {7}), config(0x8092, {0})});
  std::vector<uint8_t> reply;
  EXPECT_EQ(pass(14, 0, three, &reply), -16);  // the second of three refused
  EXPECT_TRUE(reply.empty());
  dsp_emu_set_status(0x8006, 0);
  Msg again = host_msg(0, {config(0x8001, {1, 2, 3}), config(0x8006, {7}), config(0x8092, {0})});
  ASSERT_EQ(pass(14, 0, again, &reply), 0);
  ASSERT_EQ(reply.size(), 12u + 12u + 12u + 4u);  // the whole reply: three commands and the trailing bytes
  EXPECT_EQ(get_le16(&reply[4]), 0x8001);
  EXPECT_EQ(get_le16(&reply[16]), 0x8006);
  EXPECT_EQ(get_le16(&reply[28]), 0x8092);
}

// The transport refuses a message of twelve commands (it carries at most eleven).
TEST_F(VcoreEngine, SendTheTransportRefusesCompletesWithItsStatus) {
  std::vector<Cmd> twelve(12, config(0x8006, {7}));
  ASSERT_NE(connection(15, 8), nullptr);
  Msg big = host_msg(0, twelve);
  EXPECT_EQ(pass(15, 0, big), GTL_ERR_ITF_FAILED);
  EXPECT_FALSE(UT_TimerIsPending(DMGR_GetConnection(15)->pstRespTimer));
  Msg next = conn_cmd(0x8006);
  EXPECT_EQ(pass(15, 0, next), 0);
  // The same for a request that waited in the queue: its first state fails on the
  // receive thread and its caller gets the status.
  dsp_emu_set_held(0x8005, true);
  auto head = pass_async(15, 0, conn_cmd(0x8005));
  ASSERT_TRUE(wait_logged(0x8005));
  auto queued = pass_async(15, 0, host_msg(0, twelve));
  EXPECT_TRUE(still_waiting(queued));
  dsp_emu_release_held();
  EXPECT_EQ(head.get(), 0);
  EXPECT_EQ(queued.get(), GTL_ERR_ITF_FAILED);
  Msg last = conn_cmd(0x8006);
  EXPECT_EQ(pass(15, 0, last), 0);
}

TEST_F(VcoreEngine, QueueingRefusals) {
  EXPECT_EQ(VCORE_ProcessRequest(nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
  EXPECT_EQ(VCORE_ProcessRequest(supervisor(), nullptr), VAPI_ERR_INVALID_PARAM);  // idle: nothing to launch
  VcoreChannel* chnl = connection(16, 9);
  ASSERT_NE(chnl, nullptr);
  chnl->ucState = 3;  // being destroyed: only its destroy request is taken
  Msg m = conn_cmd(0x8006);
  EXPECT_EQ(pass(16, 0, m), VAPI_ERR_CONN_DESTROYING);
  EXPECT_TRUE(logged(0x8006).empty());
}

class VcoreTimeout : public VapiRig {
 protected:
  // Timers count whole seconds: a time-out of 2 never expires within the first second,
  // so every reply the emulator sends comes first.
  uint32_t timeout_seconds() const override { return 2; }
};

TEST_F(VcoreTimeout, UnansweredRequestTimesOutTheNextStartsAndTheLateReplyIsDropped) {
  UT_SetDebugLevel(0, 2);
  dsp_emu_set_held(0x0022, true);
  ::testing::internal::CaptureStdout();
  auto late = pass_async(0, 1, query(0x0022));
  ASSERT_TRUE(wait_logged(0x0022));
  auto next = pass_async(0, 1, device_cmd(0x0701, {1, 0, 0}));
  EXPECT_EQ(late.get(), VAPI_ERR_TIMEOUT);
  EXPECT_EQ(next.get(), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("TIMEOUT: Request on Conn 0 Chnl 65535\r\n"), std::string::npos) << out;
  read_port0();
  hook_log().clear();
  ASSERT_EQ(dsp_emu_release_held(), 1u);
  ASSERT_TRUE(hook_log().wait([] { return !hook_log().responses.empty(); }));
  EXPECT_EQ(fcode_of(hook_log().responses_now()[0].payload), 0x0022);  // the hook sees it all the same
  ASSERT_TRUE(eventually([] { return read_port0().find("Retransmitted response") != std::string::npos; }));
  Msg after = device_cmd(0x0702, {16, 0, 0});
  EXPECT_EQ(pass(0, 1, after), 0);
}

// The timer expired just as the reply came: the reply was taken, the next command's
// timer started, and then the old time-out is delivered. It must fail nothing.
TEST_F(VcoreTimeout, TimeOutThatLostTheRaceToItsReplyDoesNothing) {
  Msg first = device_cmd(0x0701, {1, 0, 0});
  ASSERT_EQ(pass(0, 1, first), 0);
  dsp_emu_set_held(0x0702, true);
  auto second = pass_async(0, 1, device_cmd(0x0702, {16, 0, 0}));
  ASSERT_TRUE(wait_logged(0x0702));
  VCORE_RequestTimeout(supervisor());  // the first command's time-out, late
  EXPECT_TRUE(still_waiting(second, 100));
  ASSERT_EQ(dsp_emu_release_held(), 1u);
  EXPECT_EQ(second.get(), 0);  // and its reply was not lost
  VCORE_RequestTimeout(supervisor());  // with nothing outstanding
  Msg third = device_cmd(0x0703, {9, 0, 0, 0});
  EXPECT_EQ(pass(0, 1, third), 0);
  EXPECT_EQ(logged(0x0703)[0].index, logged(0x0702)[0].index + 1);  // no index lost either
}

// Closing the device, or the library, with requests in its queues: each is completed
// with -68017 (a blocking caller returns, a callback is called) and nothing is
// destroyed under a waiting caller.
TEST_F(VcoreEngine, CloseCompletesTheRequestsStillQueued) {
  for (bool whole_library : {false, true}) {
    SCOPED_TRACE(whole_library ? "VAPI_Close" : "VAPI_CloseDevice");
    if (device() == nullptr) {
      ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);  // closed by the first round
    }
    // Each round holds other commands on another channel: the first round's replies,
    // released for channels that are gone, may still be on their way and must match
    // nothing of this round.
    uint16_t device_fc = whole_library ? 0x0703 : 0x0701;
    ASSERT_NE(connection(20, whole_library ? 6 : 5), nullptr);
    dsp_emu_set_held(device_fc, true);
    dsp_emu_set_held(0x8005, true);
    auto head = pass_async(0, 1, whole_library ? device_cmd(0x0703, {9, 0, 0, 0}) : device_cmd(0x0701, {1, 0, 0}));
    auto conn_head = pass_async(20, 0, conn_cmd(0x8005));
    ASSERT_TRUE(wait_logged(device_fc, 1));
    ASSERT_TRUE(wait_logged(0x8005, whole_library ? 2 : 1));
    auto queued = pass_async(0, 1, device_cmd(0x0702, {16, 0, 0}));
    static std::atomic<int32_t> callback_result;
    callback_result = 1;
    SRequest r{5, [](uint32_t, uint8_t, int32_t result, void*, uint32_t, uint32_t) { callback_result = result; }};
    Msg q = query();
    ASSERT_EQ(VAPI_PassThru(0, 1, &q.m, &r, nullptr, nullptr), VAPI_ERR_PENDING);
    EXPECT_TRUE(still_waiting(queued));
    EXPECT_EQ(whole_library ? VAPI_Close() : VAPI_CloseDevice(0, 0), 0);
    EXPECT_EQ(head.get(), VAPI_ERR_DEVICE_NOT_UP);
    EXPECT_EQ(conn_head.get(), VAPI_ERR_DEVICE_NOT_UP);
    EXPECT_EQ(queued.get(), VAPI_ERR_DEVICE_NOT_UP);
    EXPECT_EQ(callback_result.load(), VAPI_ERR_DEVICE_NOT_UP);
    dsp_emu_release_held();  // replies for channels that are gone
    // With the library still up they pass its receive thread before the device and the
    // channel are made again, where the late reply would stand for the next round's.
    if (!whole_library) {
      ASSERT_TRUE(hook_log().wait([] {
        for (const auto& r : hook_log().responses)
          if (fcode_of(r.payload) == 0x8005) return true;
        return false;
      }));
    }
  }
}

TEST(VcoreChecks, RepliesAreMatchedByChannelClassTypeAndFunction) {
  Msg ok = raw_msg(3, {10, 1, 2, 2, 0x06, 0x80, 0, 0, 0, 0});
  Msg refused = raw_msg(3, {10, 1, 2, 2, 0x06, 0x80, 0, 0, 5, 0});
  Msg no_status = raw_msg(3, {8, 1, 2, 2, 0x06, 0x80, 0, 0});
  Msg query_data = raw_msg(3, {10, 1, 4, 2, 0x06, 0x80, 0, 0, 9, 9});
  GtlMsg timeout{kGtlMsgTimeout, 0xFFFF, 3, 0xFFFF, 0, nullptr};
  GtlMsg terminator{kGtlMsgTerminator, 0xFFFF, 3, kGtlMsgTerminator, 0, nullptr};
  const struct {
    const char* name;
    GtlMsg* reply;
    uint16_t chnl;
    uint8_t cls, type;
    uint16_t fcode;
    int32_t want;
  } cases[] = {
      {"match", &ok.m, 3, 2, 2, 0x8006, 0},
      {"status 5", &refused.m, 3, 2, 2, 0x8006, -5},
      {"other channel", &ok.m, 4, 2, 2, 0x8006, VAPI_ERR_UNEXPECTED_MSP_RESPONSE},
      {"other class", &ok.m, 3, 6, 2, 0x8006, VAPI_ERR_UNEXPECTED_MSP_RESPONSE},
      {"other type", &ok.m, 3, 2, 4, 0x8006, VAPI_ERR_UNEXPECTED_MSP_RESPONSE},
      {"other function", &ok.m, 3, 2, 2, 0x8005, VAPI_ERR_UNEXPECTED_MSP_RESPONSE},
      {"configuration reply without status", &no_status.m, 3, 2, 2, 0x8006, VAPI_ERR_UNEXPECTED_MSP_RESPONSE},
      {"query data are no status", &query_data.m, 3, 2, 4, 0x8006, 0},
      {"time-out", &timeout, 3, 2, 2, 0x8006, VAPI_ERR_TIMEOUT},
      {"terminator", &terminator, 3, 2, 2, 0x8006, 0xEEEE},
      {"none", nullptr, 3, 2, 2, 0x8006, -1},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases)
    EXPECT_EQ(VCORE_CheckResponse(c.reply, c.chnl, c.cls, c.type, c.fcode), c.want) << c.name;
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("FAILURE Returned by MSP -> 0xFFFFFFFB\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Got Class : 2 Type : 2, FCode 8006\t Expected Class : 2 Type : 2, FCode 8005\r\n"),
            std::string::npos);
}

TEST(VcoreChecks, MultiCommandRepliesAreWalkedCommandByCommand) {
  Msg sent = host_msg(3, {config(0x8001, {1, 2, 3}), config(0x8006, {7})});
  Msg reply = host_msg(3, {{10, 1, 2, 2, 0x8001, {0}}, {10, 0, 2, 2, 0x8005, {0}}});
  VcoreChannel conn{};
  conn.usMspChnl = 3;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(VCORE_CheckMultiCmdResponse(&conn, &sent.m, &reply.m), VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  VcoreChannel supv_chnl{};
  supv_chnl.usMspChnl = kMspSupervisorChannel;
  Msg sent_supv = host_msg(0xFFFF, {supv(0x0701, {1}), supv(0x0702, {1})});
  Msg reply_supv = host_msg(0xFFFF, {{10, 1, 2, 6, 0x0701, {0}}, {10, 0, 2, 6, 0x9999, {0}}});
  EXPECT_EQ(VCORE_CheckMultiCmdResponse(&supv_chnl, &sent_supv.m, &reply_supv.m), 0);  // only the first
  ::testing::internal::GetCapturedStdout();
  // The walk: two commands and the 4 trailing bytes, then nothing.
  GtlMsg walk = sent.m;
  ASSERT_EQ(VCORE_NextCmdInMsg(&walk), &walk);
  EXPECT_EQ(walk.pucPayload, sent.p.get() + 16);
  EXPECT_EQ(walk.uiByteLen, 16u);
  EXPECT_EQ(VCORE_NextCmdInMsg(&walk), nullptr);
  Msg one = host_msg(3, {config(0x8006, {7})});
  GtlMsg single = one.m;
  EXPECT_EQ(VCORE_NextCmdInMsg(&single), nullptr);
  Msg zero = raw_msg(3, {0, 0, 0, 2, 0x06, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  GtlMsg stuck = zero.m;
  EXPECT_EQ(VCORE_NextCmdInMsg(&stuck), nullptr);  // a length of 0 ends the walk
}

}  // namespace
