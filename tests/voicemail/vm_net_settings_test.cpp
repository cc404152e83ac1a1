// The voice-mail engine's start-up gives the DSP library the link's media settings: the
// Ethernet-header commands carry the link's 802.1Q tag, the IP/UDP header commands of
// VoIP connections its DSCP, as they stand when each command is built.
#include "VAPI/common/vapi/mspcmds/msp_net_settings.h"
#include "link/control/link_state.h"
#include "tests/vapi/vapi_conn_rig.h"
#include "voicemail/voicemail.h"

namespace {

class VmNetSettings : public VapiConnRig {
 protected:
  // The DSP start leaves its reader of the link's settings with the library; the rig
  // then starts the library afresh.
  void SetUp() override {
    VAINIT();
    VAPI_Close();
    VapiConnRig::SetUp();
  }
  void TearDown() override {
    VapiConnRig::TearDown();
    VCORE_SetNetSettingsReader(nullptr);
    g_vlan_id = 0xFFFF;
    g_vlan_prio = 0;
    g_rtp_dscp = 4;
  }
};

std::vector<uint8_t> tail(const std::vector<uint8_t>& v, size_t from) {
  return std::vector<uint8_t>(v.begin() + static_cast<long>(from), v.end());
}

TEST_F(VmNetSettings, HeaderCommandsCarryTheLinksVlanAndDscp) {
  g_vlan_id = 100;
  g_vlan_prio = 5;
  g_rtp_dscp = 46;
  device_setup();
  EXPECT_EQ(tail(dsp_emu_device().eth_header, 12), (std::vector<uint8_t>{0x81, 0x00, 0xA0, 0x64, 0x08, 0x00}));
  ASSERT_EQ(create(1, 1), 0);
  VapiConnIpParams p = ip_params(1);
  ASSERT_EQ(VAPI_SetConnIpParams(1, &p, nullptr), 0);
  EXPECT_EQ(emu_channels().begin()->second.ip_header[3], 0xB8);  // the type of service: DSCP 46 x 4
  EXPECT_EQ(block(1)->stIpHdr.ucTos, 0xB8);
  // What the link holds now goes into the next commands.
  g_vlan_id = 0xFFFF;
  g_rtp_dscp = 4;  // DiffServ off
  const uint8_t peer[6] = {0, 0, 0, 0, 0, 1};
  ASSERT_EQ(VAPI_SetEthMac(1, 0, kBoardMac, peer, nullptr), 0);
  EXPECT_EQ(tail(emu_channels().begin()->second.eth_header, 12), (std::vector<uint8_t>{0x08, 0x00}));
  ASSERT_EQ(VAPI_SetConnIpParams(1, &p, nullptr), 0);
  EXPECT_EQ(emu_channels().begin()->second.ip_header[3], 0x10);
  // A fax connection's type of service is its block's.
  ASSERT_EQ(create(2, 2, kConnTypeFoip), 0);
  g_rtp_dscp = 46;
  VapiConnIpParams fax = ip_params(2);
  ASSERT_EQ(VAPI_SetConnIpParams(2, &fax, nullptr), 0);
  EXPECT_EQ(emu_channels().at(conn(2)->usMspChnl).ip_header[3], 0x00);
}

}  // namespace
