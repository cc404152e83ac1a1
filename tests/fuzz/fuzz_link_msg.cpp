// fuzz-libs: link linkstack platform board
// Messages taken from "/msg/appmain" and the elements of their payloads: the receive
// path and every element reader stay inside what was received, the link control's own
// handlers (registration, restart orders, addresses, system parameters, upgrade, LED,
// keep-alive, status) among them. The board runs in remote mode, where no order may
// change its own address, so no handler ends in a restart. The same bytes as a queue
// message to send and as a queue name: nothing above 1024 bytes is sent, what is sent
// comes back whole, and only the six known names have a key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/control/link.h"
#include "link/control/link_handlers.h"
#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "link/stack/mq_shim.h"
#include "link/stack/ptqueue.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "tests/fuzz/fuzz_root.h"
#include "tests/fuzz/fuzz_seam.h"

namespace {

const uint8_t* g_lo = nullptr;  // the received bytes
const uint8_t* g_hi = nullptr;

void inside(const uint8_t* p, size_t n) {
  if (p == nullptr) return;
  if (p < g_lo || p + n > g_hi) std::abort();
}

// Every element reader a handler may use, over every id.
void walk(const uint8_t* payload, uint16_t length) {
  inside(payload, length);
  for (int id = 0; id < 256; ++id) {
    const uint8_t* e = ie_find(payload, static_cast<uint8_t>(id), length);
    if (e != nullptr) inside(e, id >= 128 ? 1 : 2u + e[1]);
    const uint8_t* end = ie_find_end(payload, static_cast<uint8_t>(id), length);
    if (end != nullptr && end > payload + length) std::abort();
    uint8_t n = 0;
    const uint8_t* v = ie_value(payload, length, static_cast<uint8_t>(id), 4, &n);
    if (v != nullptr) inside(v, n < 4 ? 4 : n);
  }
}

void on_msg(const LinkRxMsg& m) { walk(m.payload, m.length); }

ptQueueHandle g_tx_reader = -1;

// The link started in remote mode on a board root of its own; what it sends is read
// back and dropped after each input.
void start_link() {
  fuzz_make_board_root("link_msg");
  fuzz_instant_sleep();  // the handlers' pauses (a multicast group joined again)
  ConfigInit();
  ConfigSetParam("IPMODE", "REMOTE");
  ConfigCommit();
  bootenv_dev_open();
  net_link_init();
  ptMsgQTableInit();
  g_tx_reader = ptMsgQOpen(PROT_TX, kQueueReaderNb, 0);
  g_prot_tx_q = ptMsgQOpen(PROT_TX, kQueueWriter, 0);
}

void drain_sent() {
  uint8_t msg[1024];
  while (ptMsgQReceive(g_tx_reader, msg, sizeof msg) > 0) {
  }
}

// The engine's handlers walk their payloads; the link's own are its handlers.
void install() {
  static LinkVoiceMailOps vm = g_link_vm_ops.defaults();
  for (LinkHandler* h : {&vm.vm_channel_audit, &vm.vm_greeting_compat_hook, &vm.vm_report_all_greetings,
                         &vm.vm_check_full, &vm.vm_query_file, &vm.vm_delete_all_user_messages,
                         &vm.vm_report_free_memory, &vm.vc_on_connect, &vm.vc_on_disconnect, &vm.vc_on_type73,
                         &vm.nms_on_stat_request, &vm.Cmd_Line_Control, &vm.ann_play_phrase, &vm.vm_record_request,
                         &vm.vm_record_stop, &vm.vm_play_request, &vm.vm_play_stop, &vm.vm_delete_request,
                         &vm.vm_moh_play, &vm.vm_record_preamble_request, &vm.vm_record_preamble_stop,
                         &vm.spbackup_request, &vm.vm_delete_station_messages, &vm.vm_update_message_info,
                         &vm.ums_request_mail, &vm.ums_set_sender, &vm.vm_delete_all_greetings,
                         &vm.vm_delete_all_messages_cmd, &vm.vm_delete_callee_messages})
    *h = on_msg;
  g_link_vm_ops.install(&vm);
}

// Sends the bytes as they are through "/msg/protrx" and takes them back.
void send_as_queue_message(const uint8_t* msg, size_t size) {
  static ptQueueHandle reader = -1, writer = -1;
  if (reader < 0) {
    ptMsgQTableInit();
    reader = ptMsgQOpen(PROT_RX, kQueueReaderNb, 0);
    writer = ptMsgQOpen(PROT_RX, kQueueWriter, 0);
  }
  uint16_t body = 0;
  ptMsgGetLength(msg, &body);
  int rc = ptMsgQSend(writer, msg);
  if (4u + body > 1024 && rc != -1) std::abort();
  if (rc != 0) return;
  uint8_t back[2048];
  int n = ptMsgQReceive(reader, back, sizeof back);
  if (n != 4 + body || std::memcmp(back, msg, static_cast<size_t>(n)) != 0) std::abort();
  (void)size;
}

void name_lookup(const uint8_t* data, size_t size) {
  char name[24] = {};
  std::memcpy(name, data, size < 23 ? size : 23);
  int32_t key = mq_NameToKey(name);
  if (key != -1 && (key < 100 || key > 105)) std::abort();
  if (key != -1 && std::strncmp(name, "/msg/", 5) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The walkers stand for the later subsystems; the link's own slots are its handlers.
  static bool installed = (install(), start_link(), true);
  (void)installed;
  if (size > 1024) size = 1024;
  g_bregistered = g_bready = 0;
  // Exactly the received bytes, so that a read past them is caught.
  std::vector<uint8_t> exact(data, data + size);
  g_lo = exact.data();
  g_hi = exact.data() + size;
  link_receive(exact.data(), exact.size());
  drain_sent();

  // As the main loop holds it: a 1024-byte buffer, the message at its start.
  static uint8_t buffer[1024];
  std::memset(buffer, 0, sizeof buffer);
  std::memcpy(buffer, data, size);
  g_lo = buffer;
  g_hi = buffer + size;
  link_receive(buffer, size);
  drain_sent();

  // The queue readers on their own give parts inside the message's own length.
  uint16_t body = 0;
  if (size >= 4 && ptMsgGetLength(buffer, &body) == 0 && 4u + body <= size) {
    const uint8_t *b1, *b2, *bp;
    uint16_t s1, s2, n;
    uint32_t id, word;
    g_hi = buffer + 4 + body;
    if (ptMsgGetIdTwoBlocksPtr(buffer, &id, &b1, &s1, &b2, &s2) == 0) {
      inside(b1, s1);
      inside(b2, s2);
    }
    if (ptMsgGetIdWordBlockPtr(buffer, &id, &word, &bp, &n) == 0) inside(bp, n);
    if (ptMsgGetIdDataPtr(buffer, &id, &bp, &n) == 0) inside(bp, n);
  }
  g_lo = data;
  g_hi = data + size;
  walk(size > 0 ? data : nullptr, static_cast<uint16_t>(size));
  send_as_queue_message(buffer, size);
  name_lookup(data, size);
  return 0;
}
