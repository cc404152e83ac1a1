// Link messages: the receive path from a "/msg/appmain" message to the handler of its
// type, the elements, and the senders into "/msg/prottx".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "link/control/link_handlers.h"
#include "link/control/link_hooks.h"
#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "link/stack/ptqueue.h"
#include "platform/globals.h"
#include "platform/ports.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> g_calls;
uint8_t g_downloading = 0;

void rec(const char* name, const std::string& args) { g_calls.push_back(std::string(name) + args); }
std::string slot_arg(uint8_t s) { return " s" + std::to_string(s); }
std::string data_arg(const uint8_t* d, uint16_t n) {
  char b[32];
  std::snprintf(b, sizeof b, " n%u d%02X", n, n ? d[0] : 0);
  return b;
}
std::string p_arg(const uint8_t* p) { return " t" + std::to_string(p[0]); }

#define SPL(name) [](uint8_t s, const uint8_t* d, uint16_t n) { rec(#name, slot_arg(s) + data_arg(d, n)); }
#define SP(name) [](uint8_t s, const uint8_t* p) { rec(#name, slot_arg(s) + p_arg(p)); }
#define S(name) [](uint8_t s) { rec(#name, slot_arg(s)); }
#define NONE(name) []() { rec(#name, ""); }

void install_recorders() {
  LinkHandlers& h = g_link_handlers;
  h = LinkHandlers{};
  h.link_send_status = NONE(link_send_status);
  h.cmd_restart = SPL(cmd_restart);
  h.vm_channel_audit = [](uint16_t n, const uint8_t* d) { rec("vm_channel_audit", data_arg(d, n)); };
  h.link_on_led_blink = [](uint8_t on) { rec("link_on_led_blink", " " + std::to_string(on)); };
  h.link_on_sysparam = [](const uint8_t* d, uint16_t n) { rec("link_on_sysparam", data_arg(d, n)); };
  h.link_on_upgrade = [](const uint8_t* d, uint16_t n, uint8_t c) {
    rec("link_on_upgrade", data_arg(d, n) + " c" + std::to_string(c));
  };
  h.link_on_durp_addr = [](uint16_t n, const uint8_t* d) { rec("link_on_durp_addr", data_arg(d, n)); };
  h.link_on_keepalive = SPL(link_on_keepalive);
  h.durk_restart = SPL(durk_restart);
  h.link_on_registered = [](uint8_t s, uint8_t q, const uint8_t* d, uint16_t n) {
    rec("link_on_registered", slot_arg(s) + " q" + std::to_string(q) + data_arg(d, n));
  };
  h.link_set_ready = NONE(link_set_ready);
  h.link_on_mac_check = SPL(link_on_mac_check);
  h.vm_greeting_compat_hook = [](const uint8_t* p) { rec("vm_greeting_compat_hook", p_arg(p)); };
  h.vm_report_all_greetings = S(vm_report_all_greetings);
  h.vm_check_full = S(vm_check_full);
  h.vm_query_file = SP(vm_query_file);
  h.vm_delete_all_user_messages = NONE(vm_delete_all_user_messages);
  h.vm_report_free_memory = S(vm_report_free_memory);
  h.vc_on_connect = SPL(vc_on_connect);
  h.vc_on_disconnect = SPL(vc_on_disconnect);
  h.vc_on_type73 = [](uint8_t s, const uint8_t* p, uint16_t n) {
    rec("vc_on_type73", slot_arg(s) + p_arg(p) + " n" + std::to_string(n));
  };
  h.nms_on_stat_request = SPL(nms_on_stat_request);
  h.Cmd_Line_Control = SPL(Cmd_Line_Control);
  h.ann_play_phrase = SP(ann_play_phrase);
  h.vm_record_request = SP(vm_record_request);
  h.vm_record_stop = SP(vm_record_stop);
  h.vm_play_request = SP(vm_play_request);
  h.vm_play_stop = SP(vm_play_stop);
  h.vm_delete_request = SP(vm_delete_request);
  h.vm_moh_play = SP(vm_moh_play);
  h.vm_record_preamble_request = SP(vm_record_preamble_request);
  h.vm_record_preamble_stop = SP(vm_record_preamble_stop);
  h.spbackup_request = SP(spbackup_request);
  h.vm_delete_station_messages = [](uint8_t s, const uint8_t* p, uint16_t n) {
    rec("vm_delete_station_messages", slot_arg(s) + p_arg(p) + " n" + std::to_string(n));
  };
  h.vm_update_message_info = SP(vm_update_message_info);
  h.ums_request_mail = SP(ums_request_mail);
  h.ums_set_sender = SP(ums_set_sender);
  h.vm_delete_all_greetings = S(vm_delete_all_greetings);
  h.vm_delete_all_messages_cmd = SP(vm_delete_all_messages_cmd);
  h.vm_delete_callee_messages = SP(vm_delete_callee_messages);
}

Bytes link_message(const Bytes& slot, uint8_t type, const Bytes& payload, uint8_t seq = 0) {
  Bytes m(slot);
  m.push_back(seq);
  m.push_back(2);
  m.push_back(type);
  m.push_back(static_cast<uint8_t>(payload.size() >> 8));
  m.push_back(static_cast<uint8_t>(payload.size()));
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// The message as "/msg/appmain" carries it: queue 5, type 4, id 2, the sender's address.
Bytes queue_message(const Bytes& msg, uint32_t source = 0x0A0A0A02) {
  Bytes q(1024);
  uint16_t n = ptMsgPutIdWordBlock(q.data(), 2, source, msg.data(), static_cast<uint16_t>(msg.size()));
  ptMsgSetHeader(q.data(), 5, 4, n);
  q.resize(4u + n);
  return q;
}

std::vector<std::string> receive(const Bytes& msg) {
  g_calls.clear();
  Bytes q = queue_message(msg);
  link_receive(q.data(), q.size());
  return g_calls;
}

const Bytes kSlot3 = {1, 2, 3, 4};
const Bytes kAny = {0xAA, 0xBB, 0xCC, 0xDD};

class LinkMsg : public ::testing::Test {
 protected:
  void SetUp() override {
    install_recorders();
    link_hooks_reset();
    g_link_web.g_bDownloading = &g_downloading;
    g_downloading = 0;
    g_bregistered = 0;
    std::memset(g_slot_id, 0, sizeof g_slot_id);
    std::memcpy(&g_slot_id[3], kSlot3.data(), 4);
    g_oTraceCmdEvt = 0;
  }
  void TearDown() override {
    g_link_handlers = LinkHandlers{};
    link_hooks_reset();
  }
};

TEST_F(LinkMsg, EachHandledTypeReachesItsHandlerWithItsArguments) {
  const Bytes payload = {0x11, 0x22, 0x33};
  std::map<int, std::vector<std::string>> expected = {
      {0, {"link_send_status"}},
      {1, {"cmd_restart s0 n3 d11"}},
      {2, {"vm_channel_audit n3 d11"}},
      {4, {"link_on_led_blink 34"}},
      {7, {"link_on_sysparam n3 d11"}},
      {8, {"link_on_upgrade n3 d11 c0"}},
      {10, {"link_on_durp_addr n3 d11"}},
      {29, {"link_on_keepalive s3 n3 d11"}},
      {30, {"durk_restart s0 n3 d11"}},
      {31, {"link_on_registered s0 q7 n3 d11"}},
      {33, {"vm_greeting_compat_hook t33", "vm_report_all_greetings s3", "vm_check_full s3",
            "link_set_ready"}},
      {34, {"vm_query_file s3 t34"}},
      {36, {"vm_delete_all_user_messages"}},
      {39, {"vm_report_free_memory s3"}},
      {66, {"vc_on_connect s3 n3 d11"}},
      {67, {"vc_on_disconnect s3 n3 d11"}},
      {73, {"vc_on_type73 s3 t73 n3"}},
      {112, {"link_on_mac_check s3 n3 d11"}},
      {144, {"nms_on_stat_request s3 n3 d11"}},
      {145, {"Cmd_Line_Control s3 n3 d11"}},
      {160, {"ann_play_phrase s3 t160"}},
      {161, {"vm_record_request s3 t161"}},
      {162, {"vm_record_stop s3 t162"}},
      {163, {"vm_play_request s3 t163"}},
      {164, {"vm_play_stop s3 t164"}},
      {165, {"vm_delete_request s3 t165"}},
      {167, {"vm_moh_play s3 t167"}},
      {168, {"vm_record_preamble_request s3 t168"}},
      {169, {"vm_record_preamble_stop s3 t169"}},
      {170, {"spbackup_request s3 t170"}},
      {171, {"vm_delete_station_messages s3 t171 n3"}},
      {172, {"vm_update_message_info s3 t172"}},
      {173, {"ums_request_mail s3 t173"}},
      {174, {"ums_set_sender s3 t174"}},
      {175, {"vm_delete_all_greetings s3"}},
      {176, {"vm_delete_all_messages_cmd s3 t176"}},
      {177, {"vm_delete_callee_messages s3 t177"}},
  };
  ASSERT_EQ(expected.size(), 37u);
  for (int type = 0; type < 256; ++type) {
    auto calls = receive(link_message(kSlot3, static_cast<uint8_t>(type), payload, 7));
    auto it = expected.find(type);
    EXPECT_EQ(calls, it == expected.end() ? std::vector<std::string>{} : it->second) << type;
  }
}

TEST_F(LinkMsg, SlotIdsMapToVoiceChannels) {
  struct Case {
    const char* what;
    Bytes slot;
    uint8_t type;
    std::vector<std::string> calls;
  } cases[] = {
      {"own slot id", kSlot3, 29, {"link_on_keepalive s3 n0 d00"}},
      {"AA BB CC DD is slot 0", kAny, 29, {"link_on_keepalive s0 n0 d00"}},
      {"zero slot id before registration", {0, 0, 0, 0}, 29, {"link_on_keepalive s0 n0 d00"}},
      {"unknown slot id dropped", {9, 9, 9, 9}, 29, {}},
      {"restart order whatever its slot", {9, 9, 9, 9}, 1, {"cmd_restart s0 n0 d00"}},
      {"call-server restart whatever its slot", {9, 9, 9, 9}, 30, {"durk_restart s0 n0 d00"}},
      {"registration whatever its slot", {9, 9, 9, 9}, 31, {"link_on_registered s0 q0 n0 d00"}},
  };
  for (const auto& c : cases) EXPECT_EQ(receive(link_message(c.slot, c.type, {})), c.calls) << c.what;
  // AA BB CC DD is slot 0 even when another entry holds those bytes.
  std::memcpy(&g_slot_id[5], kAny.data(), 4);
  EXPECT_EQ(receive(link_message(kAny, 39, {})), std::vector<std::string>{"vm_report_free_memory s0"});
}

TEST_F(LinkMsg, DuringADownloadOnlyKeepAliveIsServed) {
  g_downloading = 1;
  EXPECT_EQ(receive(link_message(kAny, 29, {})), std::vector<std::string>{"link_on_keepalive s0 n0 d00"});
  EXPECT_TRUE(receive(link_message(kAny, 161, {1})).empty());
  EXPECT_TRUE(receive(link_message(kAny, 0, {})).empty());
}

TEST_F(LinkMsg, MessagesShorterThanTheySayAreDropped) {
  Bytes good = link_message(kAny, 66, {1, 2, 3, 4});
  ASSERT_EQ(receive(good).size(), 1u);
  // The link message claims one payload byte more than its block holds.
  Bytes cut = good;
  cut[8] = 5;
  EXPECT_TRUE(receive(cut).empty());
  // Shorter than the 9-byte head, and an empty block.
  EXPECT_TRUE(receive(Bytes(good.begin(), good.begin() + 8)).empty());
  EXPECT_TRUE(receive(Bytes{}).empty());
  // The queue message claims more than was received.
  Bytes q = queue_message(good);
  g_calls.clear();
  link_receive(q.data(), q.size() - 1);
  EXPECT_TRUE(g_calls.empty());
  link_receive(q.data(), 3);
  link_receive(nullptr, 100);
  EXPECT_TRUE(g_calls.empty());
  // The LED order reads payload byte 1: a one-byte payload has none.
  EXPECT_TRUE(receive(link_message(kAny, 4, {1})).empty());
  EXPECT_EQ(receive(link_message(kAny, 4, {1, 0})), std::vector<std::string>{"link_on_led_blink 0"});
}

TEST_F(LinkMsg, ReceivedMessageIsTracedWithItsFieldsApart) {
  port_OutInit();
  ASSERT_EQ(port_OutOpen(0, 0, 8192, 1), 0);
  g_oTraceCmdEvt = 1;
  g_oTraceMt = 0;
  g_main_tick = 42;
  receive(link_message(kAny, 29, {0x01, 0x02, 0x03}, 0x10));
  receive(link_message(kAny, 1, {}));  // types 1 and 30 only with "mt"
  receive(link_message({9, 9, 9, 9}, 29, {}));  // unknown slot: no trace
  // A connect order's key material (element 85, each time it stands) is not shown.
  receive(link_message(kAny, 66, {26, 2, 1, 1, 85, 3, 0xAB, 0xCD, 0xEF, 85, 0, 85, 1, 0x12}));
  char buf[kPortMaxMessage + 1];
  std::string out;
  int n;
  while ((n = port_OutRead(0, buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(out,
            "\r\n000042 C> AABBCCDD 1002 1D 0003 010203\r\n"
            "\r\n000042 C> AABBCCDD 0002 42 000E 1A0201015503******55005501**\r\n");
  port_OutClose(0);
}

TEST(LinkIe, FindStepsOverOneByteElementsAndNeverPastThePayload) {
  const Bytes p = {0x90, 5, 2, 0xAB, 0xCD, 0x91, 7, 1, 0xEE};
  struct Case {
    const char* what;
    uint8_t id;
    uint16_t length;
    int offset;  // -1 absent
  } cases[] = {
      {"one-byte element stepped over", 5, 9, 1},
      {"one-byte element found itself", 0x90, 9, 0},
      {"after a second one-byte element", 7, 9, 6},
      {"missing", 9, 9, -1},
      {"value runs past the payload", 5, 4, -1},
      {"length byte outside the payload", 7, 7, -1},
      {"empty payload", 0x90, 0, -1},
  };
  for (const auto& c : cases) {
    const uint8_t* e = ie_find(p.data(), c.id, c.length);
    EXPECT_EQ(e == nullptr ? -1 : static_cast<int>(e - p.data()), c.offset) << c.what;
  }
  EXPECT_EQ(ie_find_end(p.data(), 5, 9), p.data() + 5);
  // A reader that takes two bytes finds no element of one.
  uint8_t n = 0;
  EXPECT_EQ(ie_value(p.data(), 9, 7, 2), nullptr);
  EXPECT_EQ(ie_value(p.data(), 9, 7, 1, &n), p.data() + 8);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(ie_value(p.data(), 9, 5, 2), p.data() + 3);
}

class LinkSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ptMsgQTableInit();
    reader_ = ptMsgQOpen(PROT_TX, kQueueReaderNb, 0);
    g_prot_tx_q = ptMsgQOpen(PROT_TX, kQueueWriter, 0);
    ASSERT_GE(reader_, 0);
    g_oTraceCmdEvt = 0;
    g_ie72_value = 0;
    g_ie96_enabled = 0;
    g_link_seq = 0;
    g_bdirect = 1;
    g_bremote = 0;
    g_bdhcp = 0;
    g_direct_mac_used = 0;
    str_durp_macaddr[0] = '\0';
    std::strcpy(str_durp_ipaddr, "10.10.10.2");
  }
  // The next message of "/msg/prottx": its header, id, block 1 and block 2.
  bool take(uint8_t* type, uint32_t* id, Bytes* b1, Bytes* b2) {
    uint8_t buf[1024];
    int n = ptMsgQReceive(reader_, buf, sizeof buf);
    if (n <= 0) return false;
    const uint8_t *p1, *p2;
    uint16_t s1, s2;
    EXPECT_EQ(ptMsgGetIdTwoBlocksPtr(buf, id, &p1, &s1, &p2, &s2), 0);
    EXPECT_EQ(buf[0], 0);
    *type = buf[1];
    b1->assign(p1, p1 + s1);
    b2->assign(p2, p2 + s2);
    return true;
  }
  ptQueueHandle reader_ = -1;
};

TEST_F(LinkSend, AnswerToASlotGoesToTheCallServerWithOptionalElements) {
  std::memcpy(&g_slot_id[2], kSlot3.data(), 4);
  g_link_seq = 0x33;
  g_ie72_value = 0x0201;  // the two bytes as received: 01 02 on this board
  g_ie96_enabled = 1;
  const uint8_t payload[] = {7, 8, 9};
  ASSERT_EQ(link_send_to_slot(2, 40, 3, payload), 0);
  uint8_t type;
  uint32_t id;
  Bytes b1, b2;
  ASSERT_TRUE(take(&type, &id, &b1, &b2));
  EXPECT_EQ(type, 5);
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(b1.size(), 10u);
  uint32_t ip;
  uint16_t port;
  std::memcpy(&ip, &b1[2], 4);
  std::memcpy(&port, &b1[8], 2);
  EXPECT_EQ(ip, ntohl(inet_addr("10.10.10.2")));
  EXPECT_EQ(port, 5588);
  Bytes expected = {1, 2, 3, 4, 0x33, 2, 40, 0, 13, 72, 2};
  expected.insert(expected.end(), {reinterpret_cast<uint8_t*>(&g_ie72_value)[0],
                                   reinterpret_cast<uint8_t*>(&g_ie72_value)[1], 7, 8, 9, 96, 4, 1, 2, 3, 4});
  EXPECT_EQ(b2, expected);
  EXPECT_EQ(b2.size(), 9u + 4 + 3 + 6);
  EXPECT_EQ(link_send_to_slot(8, 40, 3, payload), -1);
}

TEST_F(LinkSend, RegistrationWithoutAddressGoesToTheGroup) {
  uint32_t unassigned;
  std::memcpy(&unassigned, kLinkSlotUnassigned, 4);
  ASSERT_EQ(link_send_message(unassigned, 31, 0, nullptr, nullptr), 0);
  uint8_t type;
  uint32_t id;
  Bytes b1, b2;
  ASSERT_TRUE(take(&type, &id, &b1, &b2));
  EXPECT_EQ(type, 5);
  EXPECT_EQ(id, 3u);
  uint32_t ip;
  std::memcpy(&ip, &b1[2], 4);
  EXPECT_EQ(ip, ntohl(inet_addr("239.20.19.50")));
  EXPECT_EQ(b2, (Bytes{0xFE, 0xFE, 0xFE, 0xFE, 0, 2, 31, 0, 0}));
  // Only type 31 may go without an address; a text that is no address is refused.
  EXPECT_EQ(link_send_message(unassigned, 29, 0, nullptr, nullptr), -1);
  EXPECT_EQ(link_send_message(unassigned, 29, 0, nullptr, "call-server"), -1);
  EXPECT_FALSE(take(&type, &id, &b1, &b2));
}

TEST_F(LinkSend, DirectSendingAddsTheCallServersMac) {
  std::strcpy(str_durp_macaddr, "0a1B2c3D4e5F");
  hexstr_to_mac(g_durp_mac, str_durp_macaddr);
  EXPECT_EQ(Bytes(g_durp_mac, g_durp_mac + 6), (Bytes{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  uint32_t durp = ntohl(inet_addr("10.10.10.2"));
  uint8_t mac[6] = {};
  EXPECT_EQ(link_direct_send_mac(&durp, mac), 0);  // not before a message went out with it
  ASSERT_EQ(link_send_to_slot(0, 29, 0, nullptr), 0);
  uint8_t type;
  uint32_t id;
  Bytes b1, b2;
  ASSERT_TRUE(take(&type, &id, &b1, &b2));
  ASSERT_EQ(b1.size(), 18u);
  EXPECT_EQ(Bytes(b1.begin() + 10, b1.end()), (Bytes{1, 6, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  EXPECT_EQ(link_direct_send_mac(&durp, mac), 1);
  EXPECT_EQ(Bytes(mac, mac + 6), Bytes(g_durp_mac, g_durp_mac + 6));
  uint32_t other = durp + 1;
  EXPECT_EQ(link_direct_send_mac(&other, mac), 0);
  // Not in remote mode, nor in DHCP mode.
  g_bremote = 1;
  ASSERT_EQ(link_send_to_slot(0, 29, 0, nullptr), 0);
  ASSERT_TRUE(take(&type, &id, &b1, &b2));
  EXPECT_EQ(b1.size(), 10u);
}

TEST_F(LinkSend, PayloadsBeyondTheEnvelopeAreRefused) {
  std::strcpy(str_durp_macaddr, "0a1b2c3d4e5f");
  g_ie72_value = 1;
  g_ie96_enabled = 1;
  Bytes big(2000, 0x42);
  // 1024 = 4 + 12 + 18 address bytes + 9 + 4 + 971 + 6.
  EXPECT_EQ(link_send_to_slot(0, 50, 971, big.data()), 0);
  EXPECT_EQ(link_send_to_slot(0, 50, 972, big.data()), -1);
  EXPECT_EQ(link_send_to_slot(0, 50, 2000, big.data()), -1);
  uint8_t type;
  uint32_t id;
  Bytes b1, b2;
  ASSERT_TRUE(take(&type, &id, &b1, &b2));
  EXPECT_EQ(b2.size(), 9u + 4 + 971 + 6);
  EXPECT_FALSE(take(&type, &id, &b1, &b2));
}

}  // namespace
