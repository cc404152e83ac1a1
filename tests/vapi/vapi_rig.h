// The library started against the emulated DSP: VAPI_Init with the request time-out a
// test chooses, device 0 open, console port 0 taking the library's traces, and the
// application's four hooks filled with recorders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "VAPI/common/vapi/vapi.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore.h"
#include "board/dsp_emulator.h"
#include "platform/ports.h"
#include "tests/vapi/vapi_test_util.h"

// A message as a hook saw it.
struct SeenMsg {
  uint32_t dev;
  GtlMsg hdr;
  std::vector<uint8_t> payload;
  bool library_thread;
};

// What the hooks were given, in order.
struct HookLog {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<SeenMsg> responses;
  std::vector<uint32_t> play_acks;
  std::vector<SeenMsg> speech;
  std::vector<uint8_t> link;

  void clear() {
    std::lock_guard<std::mutex> g(lock);
    responses.clear();
    play_acks.clear();
    speech.clear();
    link.clear();
  }
  std::vector<SeenMsg> responses_now() {
    std::lock_guard<std::mutex> g(lock);
    return responses;
  }
  // Waits until `done()` holds (called under the lock); false after `ms`.
  template <typename F>
  bool wait(F done, int ms = 5000) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::milliseconds(ms), done);
  }
};

inline HookLog& hook_log() {
  static HookLog* log = new HookLog;
  return *log;
}

inline SeenMsg seen(uint32_t dev, const GtlMsg* m) {
  SeenMsg s{dev, *m, {}, UT_OnLibraryThread()};
  if (m->pucPayload != nullptr) s.payload.assign(m->pucPayload, m->pucPayload + m->uiByteLen);
  return s;
}

inline void record_response(uint32_t dev, GtlMsg* m) {
  SeenMsg s = seen(dev, m);
  std::lock_guard<std::mutex> g(hook_log().lock);
  hook_log().responses.push_back(std::move(s));
  hook_log().cv.notify_all();
}
inline void record_play_ack(uint32_t conn) {
  std::lock_guard<std::mutex> g(hook_log().lock);
  hook_log().play_acks.push_back(conn);
  hook_log().cv.notify_all();
}
inline void record_speech(uint32_t conn, GtlMsg* m) {
  SeenMsg s = seen(conn, m);
  std::lock_guard<std::mutex> g(hook_log().lock);
  hook_log().speech.push_back(std::move(s));
  hook_log().cv.notify_all();
}
inline void record_link(uint8_t up) {
  std::lock_guard<std::mutex> g(hook_log().lock);
  hook_log().link.push_back(up);
  hook_log().cv.notify_all();
}

// The request time-out of the next VAPI_Init, in seconds.
inline uint32_t g_rig_timeout = 30;
inline uint32_t g_rig_max_devices = 0;  // 0: the built-in number
inline int rig_defaults(VapiConfig* c) {
  c->uiRespTimeout = g_rig_timeout;
  if (g_rig_max_devices != 0) c->uiMaxDevices = g_rig_max_devices;
  return 0;
}

// The first command of a reply payload: its function code (0 when too short).
inline uint16_t fcode_of(const std::vector<uint8_t>& p) { return p.size() >= 6 ? get_le16(&p[4]) : 0; }

class VapiRig : public ::testing::Test {
 protected:
  // Time-out of the fixture's requests; long enough that a reply always comes first.
  virtual uint32_t timeout_seconds() const { return 30; }

  void SetUp() override {
    port_OutInit();
    ASSERT_EQ(port_OutOpen(0, 0, 1u << 20, 1), 0);
    dsp_emu_reset();
    hook_log().clear();
    USR_SetResponseHook(record_response);
    USR_SetPlayAckHook(record_play_ack);
    USR_SetSpeechFrameHook(record_speech);
    USR_SetLinkStatusHook(record_link);
    g_rig_timeout = timeout_seconds();
    PFNUSRQueryVAPIDefaultsEnumerate = rig_defaults;
    ASSERT_EQ(VAPI_Init(), 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    ASSERT_TRUE(eventually([] { return !dsp_emu_registrations().empty(); }));
  }

  void TearDown() override {
    dsp_emu_set_silent_all(false);
    VAPI_Close();
    PFNUSRQueryVAPIDefaultsEnumerate = nullptr;
    g_rig_max_devices = 0;
    USR_SetResponseHook(nullptr);
    USR_SetPlayAckHook(nullptr);
    USR_SetSpeechFrameHook(nullptr);
    USR_SetLinkStatusHook(nullptr);
    UT_SetDebugLevel(0, kVapiTraceStart);
    port_OutClose(0);
  }

  static DmgrDevice* device() { return DMGR_GetDevice(0); }
  static VcoreChannel* supervisor() { return &DMGR_GetDevice(0)->stSupvChnl; }

  // A connection's channel on MSP channel `msp`, made as connection creation makes one.
  static VcoreChannel* connection(uint32_t conn_id, uint16_t msp, uint16_t type = 0, void* cache = nullptr) {
    VcoreChannel proto{};
    proto.uiConnId = conn_id;
    proto.usConnType = type;
    proto.pvParamCache = cache;
    return VCORE_InitChannel(device(), msp, &proto);
  }

  // A blocking pass-through; the reply's payload into *reply when one is given.
  static VapiStatus pass(uint32_t id, uint8_t level, Msg& msg, std::vector<uint8_t>* reply = nullptr) {
    std::vector<uint8_t> out(4096);
    uint32_t len = static_cast<uint32_t>(out.size());
    VapiStatus rc = VAPI_PassThru(id, level, &msg.m, nullptr, out.data(), &len);
    if (reply != nullptr) reply->assign(out.begin(), out.begin() + (rc == 0 && len <= out.size() ? len : 0));
    return rc;
  }

  // The same on a thread of its own; the message is kept by the future's task.
  static std::future<VapiStatus> pass_async(uint32_t id, uint8_t level, Msg msg) {
    return std::async(std::launch::async, [id, level, m = std::make_shared<Msg>(std::move(msg))]() {
      return pass(id, level, *m);
    });
  }
};

// True when the future is still waiting after `ms` (a caller blocked in the library).
inline bool still_waiting(std::future<VapiStatus>& f, int ms = 300) {
  return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::timeout;
}
