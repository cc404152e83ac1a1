// The status, version and power-supply reports, byte for byte, with the voice-mail
// engine's prompt versions and DSP connections standing in through its table.
#include <gtest/gtest.h>

#include "link/control/link.h"
#include "link/control/link_state.h"
#include "platform/gpio.h"
#include "tests/link/link_board.h"

namespace {

using namespace linktest;

// Checks what the link layer sends for a status request, a version report and a power-supply
// report. The fixture starts the link on an empty store, fills the three prompt records and hooks
// two calls of the voice-mail table. Those hooks capture nothing, so they reach the running
// fixture through g_board and leave their results in globals that the tests read. The status test
// goes through the dispatcher, while the other test calls the two send functions directly.
class LinkReport;
LinkReport* g_board = nullptr;
std::vector<int> g_destroyed;
std::vector<Sent> g_sent_before_destroy;

// Each text is cut to six characters on the wire: the first two and the four after the dash, so
// "KR01A-B2C3D" goes out as KRB2C3. The empty and the two-letter text show the zero padding.
char g_versions[3][kPromptVersionText] = {"KR01A-B2C3D", "", "QX"};
const uint16_t g_ccodes[3] = {0x82FF, 0xFFFF, 0x1FFF};
int g_loads = 0;

class LinkReport : public LinkBoard {
 public:
  std::vector<Sent> take() { return sent(); }

 protected:
  void SetUp() override {
    LinkBoard::SetUp();
    g_board = this;
    g_destroyed.clear();
    g_sent_before_destroy.clear();
    gpio_open();  // the link status comes from the GPIO device
    seed({});
    ASSERT_EQ(start(), 0);
    for (int set = 0; set < 3; ++set) {
      std::memcpy(subsystems().prompts[set].code, g_versions[set], sizeof g_versions[set]);
      subsystems().prompts[set].ccode = g_ccodes[set];
    }
    vm_->prompt_load_versions = [] { ++g_loads; };
    // Draining the sent frames here, before anything is torn down, is how the test proves that the
    // report went out first. Setting conn_id to -1 marks the channel as unconnected, so a second
    // request finds nothing to destroy.
    vm_->destroy_port_connection = [](uint8_t ch) {
      g_destroyed.push_back(ch);
      for (const Sent& s : g_board->take()) g_sent_before_destroy.push_back(s);
      subsystems().conn_id[ch] = -1;
    };
    // No registration runs in this fixture, so the slot id that the reports are expected to carry
    // is set by hand.
    g_slot_id[0] = get_host32(kSlot0.data());
  }
};

// Builds one five-byte record per channel: the number counted from 1, the port with its high byte
// first, then two 0xFF bytes. With first = 8002, channel 2 has port 8010 = 0x1F4A and gives 3,
// 0x1F, 0x4A, 0xFF, 0xFF.
Bytes port_records(uint16_t first) {
  Bytes out;
  for (int ch = 0; ch < 8; ++ch) {
    uint16_t port = static_cast<uint16_t>(first + 4 * ch);
    out.insert(out.end(), {static_cast<uint8_t>(ch + 1), static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                           0xFF, 0xFF});
  }
  return out;
}

const Bytes kPromptElement = {15, 24, 'K', 'R', 'B', '2', 'C', '3', 0x82, 0xFF, 0, 0, 0, 0, 0, 0,
                              0xFF, 0xFF, 'Q', 'X', 0, 0, 0, 0, 0x1F, 0xFF};

TEST_F(LinkReport, StatusReportThenTheConnectionsAreTornDown) {
  subsystems().conn_id[2] = 7;
  subsystems().conn_id[5] = 9;
  g_loads = 0;
  deliver(0, {});  // the call server's status request
  const Bytes want = cat({ie(6, {7}), ie(23, port_records(8002)), ie(24, port_records(8003)),
                          ie(1, Bytes(kBoardMac, kBoardMac + 6)), ie(2, ip_bytes("10.10.10.246")),
                          ie(7, {0x15, 0xD4}), ie(8, {8}), ie(12, {'4', '0', 'H', 'a'}),
                          ie(55, Bytes(kFirmwareDate, kFirmwareDate + 11)), ie(67, {8}), kPromptElement,
                          ie(57, {1})});
  ASSERT_EQ(g_sent_before_destroy.size(), 1u);  // the report left before the first teardown
  const Sent& status = g_sent_before_destroy[0];
  EXPECT_EQ(status.type, 0);
  EXPECT_EQ(status.slot, kSlot0);
  EXPECT_EQ(status.ip, host_ip(kCallServer));
  EXPECT_EQ(status.payload, want);
  // Each element adds a type and a length byte: 3 + 42 + 42 + 8 + 6 + 4 + 3 + 6 + 13 + 3 + 26 + 3
  // = 159.
  EXPECT_EQ(status.payload.size(), 159u);
  EXPECT_EQ(g_destroyed, (std::vector<int>{2, 5}));
  EXPECT_EQ(g_loads, 1);
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(ntohs(subsystems().rtp_port[ch]), 8002 + 4 * ch);
  EXPECT_EQ(g_link_status, 1);
  // Without connections the request only reports.
  deliver(0, {});
  // The hook took the first report out of the queue, so exactly one frame is left here, the second
  // request's.
  EXPECT_EQ(sent_of(0).size(), 1u);
  EXPECT_EQ(g_destroyed.size(), 2u);
}

TEST_F(LinkReport, VersionAndPowerSupplyReports) {
  link_send_versions();
  std::vector<Sent> v = sent_of(1);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].payload, kPromptElement);
  EXPECT_EQ(v[0].slot, kSlot0);

  const uint8_t data[3] = {'M', 'C', '7'};
  EXPECT_EQ(link_send_psu_report(3, data), 0);  // monitoring off: nothing sent
  EXPECT_TRUE(sent().empty());
  subsystems().check_cabinet = 1;
  EXPECT_EQ(link_send_psu_report(3, data), 1);
  v = sent_of(1);
  ASSERT_EQ(v.size(), 1u);
  // The length byte counts the inner two-byte header as well: 2 + 3 data bytes = 5.
  EXPECT_EQ(v[0].payload, (Bytes{127, 5, 7, 3, 'M', 'C', '7'}));
  // With four header bytes, 252 data bytes fill a 256-byte payload exactly; 253 would need 257 and
  // are turned down with 0.
  Bytes big(253, 1);
  EXPECT_EQ(link_send_psu_report(253, big.data()), 0);
  EXPECT_EQ(link_send_psu_report(252, big.data()), 1);
  EXPECT_EQ(sent_of(1).at(0).payload.size(), 256u);
}

}  // namespace
