// The call-server link's media settings that the Ethernet-header and IP/UDP-header
// commands carry when they are built: the 802.1Q tag and the DiffServ code point of
// the media packets. The link owns them; it installs a reader of its current values at
// start-up, so this library depends on no link code. Until a reader is installed the
// commands carry no tag and DSCP 0.
#pragma once

#include <cstdint>

constexpr uint16_t kMspNoVlan = 0xFFFF;  // VLAN id meaning: no 802.1Q tag

struct MspNetSettings {
  uint16_t usVlanId;    // `g_vlan_id`: 802.1Q VLAN id, kMspNoVlan for none
  uint8_t ucVlanPrio;   // `g_vlan_prio`: 802.1p priority
  uint8_t ucRtpDscp;    // `g_rtp_dscp`: DSCP of the media packets, TOS = DSCP x 4
};

using MspNetSettingsReader = MspNetSettings (*)();

void VCORE_SetNetSettingsReader(MspNetSettingsReader pfnReader);  // the voice-mail engine, at start-up; NULL: the defaults
MspNetSettings VCORE_GetNetSettings();                            // the reader's values, else no tag, priority 0, DSCP 0
