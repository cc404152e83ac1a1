// A board's link control in process: the link started on the test's board root with
// the real store and boot environment, its queues open without the protocol stack's
// threads, so a test hands it messages as the receive thread would (with a sender's
// address), drives main-loop ticks itself and reads what it sent from "/msg/prottx".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/control/link.h"
#include "link/control/link_handlers.h"
#include "link/control/link_hooks.h"
#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptstack.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/ports.h"
#include "tests/common/board_root.h"
#include "tests/common/scoped_ops.h"
#include "tests/link/link_values.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

constexpr const char* kCallServer = "10.10.10.2";
constexpr uint8_t kBoardMac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x01};  // the boot environment's
const Bytes kAnySlot = {0xAA, 0xBB, 0xCC, 0xDD};
const Bytes kUnassigned = {0xFE, 0xFE, 0xFE, 0xFE};

inline uint32_t host_ip(const char* text) { return ntohl(inet_addr(text)); }
inline Bytes ip_bytes(const char* text) {
  uint32_t a = inet_addr(text);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  return Bytes(b, b + 4);
}

inline Bytes ie(uint8_t id, const Bytes& value) {
  Bytes e(2 + value.size());
  e[0] = id;
  e[1] = static_cast<uint8_t>(value.size());
  std::copy(value.begin(), value.end(), e.begin() + 2);
  return e;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The value of element `id` ({id, length, value} throughout), or nothing.
inline std::optional<Bytes> find_ie(const Bytes& payload, uint8_t id) {
  for (size_t off = 0; off + 2 <= payload.size(); off += 2u + payload[off + 1]) {
    if (off + 2 + payload[off + 1] > payload.size()) break;
    if (payload[off] == id) return Bytes(payload.begin() + off + 2, payload.begin() + off + 2 + payload[off + 1]);
  }
  return std::nullopt;
}

inline Bytes link_message(uint8_t type, const Bytes& payload, const Bytes& slot = kAnySlot, uint8_t seq = 0) {
  Bytes m(slot);
  m.insert(m.end(), {seq, 2, type, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())});
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// One message the link handed to "/msg/prottx".
struct Sent {
  uint32_t id;        // 1 to the call server, 3 to the group
  uint32_t ip;        // host order
  uint16_t port;
  bool with_mac;
  Bytes slot;
  uint8_t seq;
  uint8_t type;
  Bytes payload;
};

// What the link asks of the later subsystems, kept by the test: the engine's data, the
// web interface's download flag and the console's cabinet switch, at their start values.
struct Subsystems {
  int32_t conn_id[kVoiceChannels];
  uint16_t rtp_port[kVoiceChannels];
  uint8_t channel_state[kVoiceChannels];
  uint32_t ums[kUmsJobs];
  uint32_t spbackup[kSpBackupJobs];
  PromptSetVersion prompts[kPromptSets];
  NmsStatData nms[kNmsStatSlots];
  std::string sender_email, sender_domain;
  uint8_t downloading;
  uint8_t check_cabinet;

  Subsystems() : conn_id{}, rtp_port{}, channel_state{}, ums{}, spbackup{}, prompts{}, nms{}, downloading(0),
                 check_cabinet(0) {
    for (int32_t& id : conn_id) id = -1;
    for (PromptSetVersion& p : prompts) p.ccode = 0xFFFF;
  }
};
inline Subsystems& subsystems() {
  static Subsystems s;
  return s;
}

// The subsystems' tables over `subsystems()`; the rest of each the link's defaults.
inline void serve_from_subsystems(LinkVoiceMailOps* vm, LinkWebOps* web, LinkConsoleOps* console) {
  vm->chan_conn_id = [](uint8_t ch) { return subsystems().conn_id[ch % kVoiceChannels]; };
  vm->rtp_port_set = [](uint8_t ch, uint16_t port) { subsystems().rtp_port[ch % kVoiceChannels] = port; };
  vm->channel_state = [](uint8_t ch) { return subsystems().channel_state[ch % kVoiceChannels]; };
  vm->ums_state = [](uint8_t job) { return subsystems().ums[job % kUmsJobs]; };
  vm->ums_state_clear = [](uint8_t job) { subsystems().ums[job % kUmsJobs] = 0; };
  vm->spbackup_state = [](uint8_t job) { return subsystems().spbackup[job % kSpBackupJobs]; };
  vm->spbackup_state_clear = [](uint8_t job) { subsystems().spbackup[job % kSpBackupJobs] = 0; };
  vm->prompt_version = [](uint8_t set) { return subsystems().prompts[set % kPromptSets]; };
  vm->nms_stat = [](uint8_t slot) { return subsystems().nms[slot % kNmsStatSlots]; };
  vm->nms_stat_timer_set = [](uint8_t slot, uint16_t t) { subsystems().nms[slot % kNmsStatSlots].timer = t; };
  vm->sender_set = [](const char* email, const char* domain) {
    subsystems().sender_email = email;
    subsystems().sender_domain = domain;
  };
  web->downloading = [] { return subsystems().downloading; };
  web->downloading_clear = [] { subsystems().downloading = 0; };
  console->check_cabinet = [] { return subsystems().check_cabinet; };
  console->check_cabinet_set = [](uint8_t on) { subsystems().check_cabinet = on; };
}

class LinkBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    subsystems() = Subsystems();
    serve_from_subsystems(vm_.operator->(), web_.operator->(), console_.operator->());
    port_OutInit();
    port_OutOpen(0, 0, 1 << 16, 1);
    bootenv_dev_open();
    g_bregistered = g_bready = 0;
    g_poll_watch = g_keepalive_count = 0;
    g_reg_peer = 0;
    for (auto& id : g_slot_id) id = 0;
    g_ie96_enabled = 0;
    g_main_tick = 0;
  }
  void TearDown() override { port_OutClose(0); }

  ScopedOps<LinkVoiceMailOps> vm_{g_link_vm_ops};
  ScopedOps<LinkWebOps> web_{g_link_web_ops};
  ScopedOps<LinkConsoleOps> console_{g_link_console_ops};

  // The link's start on the store as it stands (seeded by the test before), with the
  // application's queues open and a reader of what it sends.
  // The queues open once per process (a reader slot opens once); a second start in the
  // same test finds them open and empty.
  int start() {
    int rc = net_link_init();
    if (tx_ < 0) {
      ptMsgQTableInit();
      tx_ = ptMsgQOpen(PROT_TX, kQueueReaderNb, 0);
      g_prot_tx_q = ptMsgQOpen(PROT_TX, kQueueWriter, 0);
      app_ = ptMsgQOpen(APP_MAIN, kQueueWriter, 0);
      g_app_main_q = ptMsgQOpen(APP_MAIN, kQueueReaderNb, 0);
    }
    uint8_t buf[1024];
    while (ptMsgQReceive(g_app_main_q, buf, sizeof buf) > 0) {
    }
    sent();
    return rc;
  }

  // The store holds exactly `keys`, committed; the boot environment is the default one
  // with the MAC's last byte `mac5`.
  static void seed(const std::map<std::string, std::string>& keys, uint8_t mac5 = 0x01) {
    char env[256];
    std::snprintf(env, sizeof env,
                  "ipaddr=10.10.10.246\nnetmask=255.255.255.0\ngatewayip=10.10.10.1\n"
                  "ethaddr=02:4b:56:00:00:%02x\nserverip=10.10.10.2\n",
                  mac5);
    board_host_write_file("dev/bootenv", env);
    ConfigClearAll();
    for (const auto& kv : keys) ConfigSetParam(kv.first.c_str(), kv.second.c_str());
    ConfigCommit();
  }

  static std::string key(const char* name) {
    char value[128] = {};
    return ConfigGetParam(name, value, sizeof value) == kConfigOk ? value : "<none>";
  }

  // A message as the receive thread hands it over, from `source`.
  void inject(uint8_t type, const Bytes& payload, const Bytes& slot = kAnySlot, uint8_t seq = 0,
              const char* source = kCallServer) {
    Bytes msg = link_message(type, payload, slot, seq);
    uint8_t q[1024];
    uint16_t n = ptMsgPutIdWordBlock(q, 2, host_ip(source), msg.data(), static_cast<uint16_t>(msg.size()));
    ptMsgSetHeader(q, PROT_RX, 4, n);
    ASSERT_EQ(ptMsgQSend(app_, q), 0);
  }
  // Hands the message over and runs the pass that takes it.
  void deliver(uint8_t type, const Bytes& payload, const Bytes& slot = kAnySlot, uint8_t seq = 0,
               const char* source = kCallServer) {
    inject(type, payload, slot, seq, source);
    link_poll();
  }

  static void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      ++g_main_tick;
      link_poll();
    }
  }

  std::vector<Sent> sent() {
    std::vector<Sent> out;
    uint8_t buf[1024];
    while (ptMsgQReceive(tx_, buf, sizeof buf) > 0) {
      uint32_t id;
      const uint8_t *b1, *b2;
      uint16_t s1, s2;
      EXPECT_EQ(ptMsgGetIdTwoBlocksPtr(buf, &id, &b1, &s1, &b2, &s2), 0);
      Sent s{};
      s.id = id;
      std::memcpy(&s.ip, b1 + 2, 4);
      std::memcpy(&s.port, b1 + 8, 2);
      s.with_mac = s1 == 18;
      s.slot.assign(b2, b2 + 4);
      s.seq = b2[4];
      s.type = b2[6];
      s.payload.assign(b2 + 9, b2 + s2);
      out.push_back(s);
    }
    return out;
  }
  // The messages of `type` among those sent since the last look.
  std::vector<Sent> sent_of(uint8_t type) {
    std::vector<Sent> all = sent(), out;
    for (const Sent& s : all)
      if (s.type == type) out.push_back(s);
    return out;
  }

  static std::string trace() {
    std::string out;
    char buf[kPortMaxMessage + 1];
    for (int n; (n = port_OutRead(0, buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // A registration acknowledgement for this board (its MAC as started) from the call
  // server, with `extra` elements after slot ids for slots 0 to 2.
  static Bytes ack_payload(const Bytes& extra = {}) {
    return cat({ie(1, bytes_of(g_local_mac.get())),
                ie(3, {0, 0x11, 0x11, 0x11, 0x11, 1, 0x22, 0x22, 0x22, 0x22, 2, 0x33, 0x33, 0x33, 0x33}),
                ie(36, ip_bytes(kCallServer)), extra});
  }
  // Registered and ready, as after an acknowledgement and type 33.
  void register_ready(const Bytes& extra = {}) {
    deliver(31, ack_payload(extra), kUnassigned, 0x42);
    deliver(33, {});
    sent();
    trace();
  }

  ptQueueHandle tx_ = -1;
  ptQueueHandle app_ = -1;
};

const Bytes kSlot0 = {0x11, 0x11, 0x11, 0x11};
const Bytes kSlot2 = {0x33, 0x33, 0x33, 0x33};

}  // namespace linktest
