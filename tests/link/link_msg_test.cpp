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
#include "platform/gpio.h"
#include "platform/ports.h"
#include "tests/common/scoped_ops.h"
#include "tests/link/link_values.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> g_calls;
uint8_t g_downloading = 0;

// Each handler records its name and what it was given of the message.
void rec(const char* name, const LinkRxMsg& m) {
  char args[64];
  // An empty payload has no byte 0 to read, so it is recorded as d00; the n field tells it from a
  // payload that starts with zero.
  std::snprintf(args, sizeof args, " s%u t%u q%u n%u d%02X", m.slot, m.type, m.sequence, m.length,
                m.length ? m.payload[0] : 0);
  g_calls.push_back(std::string(name) + args);
}
// The lambda captures nothing, so it can convert to a plain function pointer, and #name records
// the text of the argument: R(cmd_restart) gives entries that start with "cmd_restart".
#define R(name) [](const LinkRxMsg& m) { rec(#name, m); }

// The entries are matched by position to the members of LinkHandlers. Two swapped entries would
// still compile and would report the wrong handler's name, so this list has to follow the order of
// the struct.
const LinkHandlers kRecordingLinkHandlers = {
    R(link_send_status), R(cmd_restart),        R(link_on_led_blink), R(link_on_sysparam),
    R(link_on_upgrade),  R(link_on_durp_addr),  R(link_on_keepalive), R(durk_restart),
    R(link_on_registered), R(link_set_ready),   R(link_on_mac_check),
};

uint8_t downloading() { return g_downloading; }

// The engine's handlers recording; the rest of its table the defaults.
void record_engine_handlers(LinkVoiceMailOps* vm) {
  vm->vm_channel_audit = R(vm_channel_audit);
  vm->vm_greeting_compat_hook = R(vm_greeting_compat_hook);
  vm->vm_report_all_greetings = R(vm_report_all_greetings);
  vm->vm_check_full = R(vm_check_full);
  vm->vm_query_file = R(vm_query_file);
  vm->vm_delete_all_user_messages = R(vm_delete_all_user_messages);
  vm->vm_report_free_memory = R(vm_report_free_memory);
  vm->vc_on_connect = R(vc_on_connect);
  vm->vc_on_disconnect = R(vc_on_disconnect);
  vm->vc_on_type73 = R(vc_on_type73);
  vm->nms_on_stat_request = R(nms_on_stat_request);
  vm->Cmd_Line_Control = R(Cmd_Line_Control);
  vm->ann_play_phrase = R(ann_play_phrase);
  vm->vm_record_request = R(vm_record_request);
  vm->vm_record_stop = R(vm_record_stop);
  vm->vm_play_request = R(vm_play_request);
  vm->vm_play_stop = R(vm_play_stop);
  vm->vm_delete_request = R(vm_delete_request);
  vm->vm_moh_play = R(vm_moh_play);
  vm->vm_record_preamble_request = R(vm_record_preamble_request);
  vm->vm_record_preamble_stop = R(vm_record_preamble_stop);
  vm->spbackup_request = R(spbackup_request);
  vm->vm_delete_station_messages = R(vm_delete_station_messages);
  vm->vm_update_message_info = R(vm_update_message_info);
  vm->ums_request_mail = R(ums_request_mail);
  vm->ums_set_sender = R(ums_set_sender);
  vm->vm_delete_all_greetings = R(vm_delete_all_greetings);
  vm->vm_delete_all_messages_cmd = R(vm_delete_all_messages_cmd);
  vm->vm_delete_callee_messages = R(vm_delete_callee_messages);
}

// Lays out a nine-byte head, which is the slot id (4), sequence, the constant 2, type and payload
// length with its high byte first, and then the payload. The slot is copied as given, so it has to
// be four bytes for the rest to stand at their offsets; the length's low byte is at offset 8.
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
  // The 1024 bytes are working room. The body goes in first because the header needs its length n;
  // the final size is the 4-byte header plus n, so that a test can pass q.size() as the exact
  // received length.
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
  // Puts recorders in both handler tables, then leaves a slot table with one known id, in slot 3.
  // g_bregistered is 0 for the case where a zero slot id is accepted before registration.
  void SetUp() override {
    g_link_handlers.install(&kRecordingLinkHandlers);
    record_engine_handlers(vm_.operator->());
    web_->downloading = downloading;
    g_downloading = 0;
    g_bregistered = 0;
    for (auto& id : g_slot_id) id = 0;
    g_slot_id[3] = get_host32(kSlot3.data());
    g_oTraceCmdEvt = 0;
  }
  void TearDown() override { g_link_handlers.install(nullptr); }
  ScopedOps<LinkVoiceMailOps> vm_{g_link_vm_ops};
  ScopedOps<LinkWebOps> web_{g_link_web_ops};
};

TEST_F(LinkMsg, EachHandledTypeReachesItsHandlerWithTheMessage) {
  const Bytes payload = {0x11, 0x22, 0x33};
  // A type missing from this map must reach no handler. Type 33 calls four handlers in this order,
  // with link_set_ready last, and the comparison checks the order too.
  std::map<int, std::vector<std::string>> expected = {
      {0, {"link_send_status"}},
      {1, {"cmd_restart"}},
      {2, {"vm_channel_audit"}},
      {4, {"link_on_led_blink"}},
      {7, {"link_on_sysparam"}},
      {8, {"link_on_upgrade"}},
      {10, {"link_on_durp_addr"}},
      {29, {"link_on_keepalive"}},
      {30, {"durk_restart"}},
      {31, {"link_on_registered"}},
      {33, {"vm_greeting_compat_hook", "vm_report_all_greetings", "vm_check_full", "link_set_ready"}},
      {34, {"vm_query_file"}},
      {36, {"vm_delete_all_user_messages"}},
      {39, {"vm_report_free_memory"}},
      {66, {"vc_on_connect"}},
      {67, {"vc_on_disconnect"}},
      {73, {"vc_on_type73"}},
      {112, {"link_on_mac_check"}},
      {144, {"nms_on_stat_request"}},
      {145, {"Cmd_Line_Control"}},
      {160, {"ann_play_phrase"}},
      {161, {"vm_record_request"}},
      {162, {"vm_record_stop"}},
      {163, {"vm_play_request"}},
      {164, {"vm_play_stop"}},
      {165, {"vm_delete_request"}},
      {167, {"vm_moh_play"}},
      {168, {"vm_record_preamble_request"}},
      {169, {"vm_record_preamble_stop"}},
      {170, {"spbackup_request"}},
      {171, {"vm_delete_station_messages"}},
      {172, {"vm_update_message_info"}},
      {173, {"ums_request_mail"}},
      {174, {"ums_set_sender"}},
      {175, {"vm_delete_all_greetings"}},
      {176, {"vm_delete_all_messages_cmd"}},
      {177, {"vm_delete_callee_messages"}},
  };
  // A map silently drops a repeated key, so a type entered twice would show here as a smaller
  // count.
  ASSERT_EQ(expected.size(), 37u);
  // want stays empty for a type without an entry, so the loop also checks that the other 219
  // values call nothing.
  for (int type = 0; type < 256; ++type) {
    auto calls = receive(link_message(kSlot3, static_cast<uint8_t>(type), payload, 7));
    std::vector<std::string> want;
    auto it = expected.find(type);
    // Restart orders and registration always come on slot 0.
    int slot = type == 1 || type == 30 || type == 31 ? 0 : 3;
    if (it != expected.end())
      for (const std::string& name : it->second)
        want.push_back(name + " s" + std::to_string(slot) + " t" + std::to_string(type) + " q7 n3 d11");
    EXPECT_EQ(calls, want) << type;
  }
}

// The index of the matching g_slot_id entry becomes the handler's slot. The id 09 09 09 09 matches
// none: with type 29 the message is dropped, with types 1, 30 and 31 it passes as slot 0.
TEST_F(LinkMsg, SlotIdsMapToVoiceChannels) {
  struct Case {
    const char* what;
    Bytes slot;
    uint8_t type;
    std::vector<std::string> calls;
  } cases[] = {
      {"own slot id", kSlot3, 29, {"link_on_keepalive s3 t29 q0 n0 d00"}},
      {"AA BB CC DD is slot 0", kAny, 29, {"link_on_keepalive s0 t29 q0 n0 d00"}},
      {"zero slot id before registration", {0, 0, 0, 0}, 29, {"link_on_keepalive s0 t29 q0 n0 d00"}},
      {"unknown slot id dropped", {9, 9, 9, 9}, 29, {}},
      {"restart order whatever its slot", {9, 9, 9, 9}, 1, {"cmd_restart s0 t1 q0 n0 d00"}},
      {"call-server restart whatever its slot", {9, 9, 9, 9}, 30, {"durk_restart s0 t30 q0 n0 d00"}},
      {"registration whatever its slot", {9, 9, 9, 9}, 31, {"link_on_registered s0 t31 q0 n0 d00"}},
  };
  for (const auto& c : cases) EXPECT_EQ(receive(link_message(c.slot, c.type, {})), c.calls) << c.what;
  // AA BB CC DD is slot 0 even when another entry holds those bytes.
  g_slot_id[5] = get_host32(kAny.data());
  // A plain table search would give s5 here; s0 shows that AA BB CC DD takes precedence over the
  // table.
  EXPECT_EQ(receive(link_message(kAny, 39, {})), std::vector<std::string>{"vm_report_free_memory s0 t39 q0 n0 d00"});
}

TEST_F(LinkMsg, DuringADownloadOnlyKeepAliveIsServed) {
  g_downloading = 1;
  EXPECT_EQ(receive(link_message(kAny, 29, {})), std::vector<std::string>{"link_on_keepalive s0 t29 q0 n0 d00"});
  // Types 161 and 0 do reach handlers outside a download, as the table test shows, so an empty
  // result here comes from the flag.
  EXPECT_TRUE(receive(link_message(kAny, 161, {1})).empty());
  EXPECT_TRUE(receive(link_message(kAny, 0, {})).empty());
}

TEST_F(LinkMsg, MessagesShorterThanTheySayAreDropped) {
  Bytes good = link_message(kAny, 66, {1, 2, 3, 4});
  ASSERT_EQ(receive(good).size(), 1u);
  // The link message claims one payload byte more than its block holds.
  Bytes cut = good;
  // Offset 8 is the low byte of the length: 5 asks for 14 bytes where the block holds 13.
  cut[8] = 5;
  EXPECT_TRUE(receive(cut).empty());
  // Shorter than the 9-byte head, and an empty block.
  EXPECT_TRUE(receive(Bytes(good.begin(), good.begin() + 8)).empty());
  EXPECT_TRUE(receive(Bytes{}).empty());
  // The queue message claims more than was received.
  Bytes q = queue_message(good);
  g_calls.clear();
  // The queue header still promises the full body, one byte more than the size passed.
  link_receive(q.data(), q.size() - 1);
  EXPECT_TRUE(g_calls.empty());
  // Three bytes are less than the 4-byte queue header; the null buffer after it is refused even
  // with a size of 100.
  link_receive(q.data(), 3);
  link_receive(nullptr, 100);
  EXPECT_TRUE(g_calls.empty());
}

// Handlers see the payload the message carried and nothing around it.
TEST_F(LinkMsg, HandlersGetThePayloadOnlyWithTheSender) {
  std::vector<LinkRxMsg> got;
  // The handler lambda captures nothing, so it reaches the local vector through this static
  // pointer, which is set anew on each run and valid just for the length of the test.
  static std::vector<LinkRxMsg>* seen;
  seen = &got;
  vm_->vc_on_connect = [](const LinkRxMsg& m) { seen->push_back(m); };
  Bytes q = queue_message(link_message(kSlot3, 66, {0x11, 0x22}, 9), 0x0A0A0A07);
  link_receive(q.data(), q.size());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, 0x0A0A0A07u);
  // The payload points into the queue message itself, at its last two bytes, and is no copy. A
  // handler that needs the bytes after the buffer is reused has to copy them.
  EXPECT_EQ(got[0].payload, q.data() + q.size() - 2);
  EXPECT_EQ(got[0].length, 2u);
  EXPECT_EQ(got[0].sequence, 9u);
}

// The LED order reads payload byte 1: a one-byte payload has none.
TEST_F(LinkMsg, LedOrderWithoutItsByteChangesNothing) {
  // Installing nullptr brings back the link's own handlers, because the real link_on_led_blink has
  // to run here.
  g_link_handlers.install(nullptr);
  g_led_blink = 1;
  // Byte 1 is missing, so the setting stays at 1 instead of taking a value from beyond the
  // payload.
  receive(link_message(kAny, 4, {1}));
  EXPECT_EQ(g_led_blink, 1);
  receive(link_message(kAny, 4, {1, 0}));
  EXPECT_EQ(g_led_blink, 0);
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
  // Each line gives the tick, slot id, sequence and the constant 2 (1002), type (1D is 29), length
  // and payload. In the second, 42 is type 66 and 000E its 14 bytes. Element 85 is 55 in
  // hexadecimal: 5503 keeps id and length and stars three value bytes, 5500 has none to hide, 5501
  // stars one.
  EXPECT_EQ(out,
            "\r\n000042 C> AABBCCDD 1002 1D 0003 010203\r\n"
            "\r\n000042 C> AABBCCDD 0002 42 000E 1A0201015503******55005501**\r\n");
  port_OutClose(0);
}

TEST(LinkIe, FindStepsOverOneByteElementsAndNeverPastThePayload) {
  // The ids 0x90 and 0x91 stand alone, without length or value. So element 5 starts at offset 1
  // with its value at 3 and 4, and element 7 at offset 6 with its value at 8.
  const Bytes p = {0x90, 5, 2, 0xAB, 0xCD, 0x91, 7, 1, 0xEE};
  struct Case {
    const char* what;
    uint8_t id;
    // This length sets the limit, not the array. With 4, bytes 0 to 3 count, but element 5's value
    // needs 3 and 4; with 7, element 7's id at 6 is inside but its length byte is not.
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
  // The end is the first byte after the value: 1 + 2 + 2 = 5.
  EXPECT_EQ(ie_find_end(p.data(), 5, 9), p.data() + 5);
  // A reader that takes two bytes finds no element of one.
  uint8_t n = 0;
  // The fourth argument is the least length accepted; the fifth, when given, receives the actual
  // length.
  EXPECT_EQ(ie_value(p.data(), 9, 7, 2), nullptr);
  EXPECT_EQ(ie_value(p.data(), 9, 7, 1, &n), p.data() + 8);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(ie_value(p.data(), 9, 5, 2), p.data() + 3);
}

class LinkSend : public ::testing::Test {
 protected:
  // Gives the globals that shape a message fixed values, since they outlive a test. With these a
  // registration is the bare nine-byte head, and tests turn on the elements they check.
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
    str_durp_macaddr.set(AddressText{});
    str_durp_ipaddr.set(AddressText::of("10.10.10.2"));
  }
  // The next message of "/msg/prottx": its header, id, block 1 and block 2.
  bool take(uint8_t* type, uint32_t* id, Bytes* b1, Bytes* b2) {
    uint8_t buf[1024];
    int n = ptMsgQReceive(reader_, buf, sizeof buf);
    // An empty queue gives false rather than a wait, which lets tests check that nothing was sent.
    if (n <= 0) return false;
    const uint8_t *p1, *p2;
    uint16_t s1, s2;
    EXPECT_EQ(ptMsgGetIdTwoBlocksPtr(buf, id, &p1, &s1, &p2, &s2), 0);
    EXPECT_EQ(buf[0], 0);
    *type = buf[1];
    // p1 and p2 point into buf, which goes away on return, so the blocks are copied out.
    b1->assign(p1, p1 + s1);
    b2->assign(p2, p2 + s2);
    return true;
  }
  ptQueueHandle reader_ = -1;
};

TEST_F(LinkSend, AnswerToASlotGoesToTheCallServerWithOptionalElements) {
  g_slot_id[2] = get_host32(kSlot3.data());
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
  // Block 1 without a MAC: the address stands at offset 2 and the port at offset 8, both in host
  // byte order.
  ASSERT_EQ(b1.size(), 10u);
  uint32_t ip;
  uint16_t port;
  std::memcpy(&ip, &b1[2], 4);
  std::memcpy(&port, &b1[8], 2);
  EXPECT_EQ(ip, ntohl(inet_addr("10.10.10.2")));
  EXPECT_EQ(port, 5588);
  // The length 13 covers more than the caller's payload: 4 bytes of element 72 ahead of it, the 3
  // given, and 6 of element 96 after it.
  Bytes expected = {1, 2, 3, 4, 0x33, 2, 40, 0, 13, 72, 2};
  expected.insert(expected.end(), {ie_byte(g_ie72_value, 0),
                                   ie_byte(g_ie72_value, 1), 7, 8, 9, 96, 4, 1, 2, 3, 4});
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
  str_durp_macaddr.set(AddressText::of("0a1B2c3D4e5F"));
  set_durp_mac_from_text();
  EXPECT_EQ(bytes_of(g_durp_mac.get()), (Bytes{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  uint32_t durp = ntohl(inet_addr("10.10.10.2"));
  uint8_t mac[6] = {};
  EXPECT_EQ(link_direct_send_mac(durp, mac), false);  // not before a message went out with it
  ASSERT_EQ(link_send_to_slot(0, 29, 0, nullptr), 0);
  uint8_t type;
  uint32_t id;
  Bytes b1, b2;
  ASSERT_TRUE(take(&type, &id, &b1, &b2));
  ASSERT_EQ(b1.size(), 18u);
  // Eight bytes more than without a MAC: 1, the length 6 and the address.
  EXPECT_EQ(Bytes(b1.begin() + 10, b1.end()), (Bytes{1, 6, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  EXPECT_EQ(link_direct_send_mac(durp, mac), true);
  EXPECT_EQ(Bytes(mac, mac + 6), bytes_of(g_durp_mac.get()));
  uint32_t other = durp + 1;
  EXPECT_EQ(link_direct_send_mac(other, mac), false);
  // Not in remote mode, nor in DHCP mode.
  g_bremote = 1;
  ASSERT_EQ(link_send_to_slot(0, 29, 0, nullptr), 0);
  ASSERT_TRUE(take(&type, &id, &b1, &b2));
  EXPECT_EQ(b1.size(), 10u);
}

TEST_F(LinkSend, PayloadsBeyondTheEnvelopeAreRefused) {
  str_durp_macaddr.set(AddressText::of("0a1b2c3d4e5f"));
  g_ie72_value = 1;
  g_ie96_enabled = 1;
  Bytes big(2000, 0x42);
  // 1024 = 4 + 12 + 18 address bytes + 9 + 4 + 971 + 6.
  EXPECT_EQ(link_send_to_slot(0, 50, 971, big.data()), 0);
  // With 972 the sum is 1025, one past the limit. The elements count toward it, so the caller's
  // share shrinks when they are on.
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
