/*
 * Starts the DSP and prepares it for voice connections. VAINIT installs the callbacks, opens the
 * library and device 0, checks the DSP's code version, then opens the relay device and sends the
 * device-wide settings. Library and device failures are only traced, whereas a failed
 * dsp_sync_init ends the start early and a version check of 0 holds the thread for good. The
 * link's addresses and VLAN settings come from shared globals, and the relay is reached through a
 * replaceable hook table.
 */
#include "voicemail/vm_dsp_start.h"
#include "voicemail/vm_play.h"
#include "voicemail/vm_record.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>

#include "VAPI/common/vapi/mspcmds/msp_net_settings.h"
#include "VAPI/common/vapi/vapi.h"
#include "VAPI/utils/ut.h"
#include "link/control/link_state.h"
#include "platform/gpio.h"
#include "platform/seam.h"
#include "platform/systime.h"
#include "platform/trace.h"
#include "voicemail/vm_dsp_sync.h"
#include "voicemail/vm_mcast.h"
#include "voicemail/vm_passthru.h"
#include "voicemail/vm_request.h"
#include "voicemail/voicemail.h"

std::atomic<int> g_netc_fd{-1};
// Called through a pointer so that the alarm can be replaced; check_version does not rely on it to
// stop the start.
void (*g_vm_dsp_down_alarm)() = dsp_down_alarm;

namespace {

// The default table, whose init does nothing, so open_relay can call through the hook even when no
// relay has been installed.
const VmRelayOps kNoRelay = {[](uint8_t) {}};

constexpr uint8_t kInfo = 1;
constexpr uint8_t kError = 7;
constexpr uint32_t kDevice = 0;
constexpr uint8_t kLevelDevice = 1;
constexpr uint16_t kNoVlanTag = 0xFFFF;

// Pending means the command was accepted and its result is still to come, so the SUCCESS traces
// below do not prove that the DSP has carried it out.
bool ok(VapiStatus rc) { return rc == 0 || rc == VAPI_ERR_PENDING; }

// The link's 802.1Q tag and media DSCP as they stand when a header command is built.
MspNetSettings link_net_settings() { return MspNetSettings{g_vlan_id, g_vlan_prio, g_rtp_dscp}; }

VapiTdmParams tdm_record() {
  VapiTdmParams t{};
  t.usBusCount = 1;
  t.ucEntryCount = 1;
  VapiTdmBusEntry& bus = t.astEntries[0];
  const uint8_t flags[8] = {1, 0, 0, 0, 0, 0, 1, 0};
  for (int i = 0; i < 8; ++i) bus.aucFlags[i] = flags[i];
  bus.usValueP = kDspTimeslots;
  bus.ucFlag9 = 0;
  bus.ucFlag10 = 1;
  return t;
}

VapiDeviceIpAddr device_ip_record() {
  VapiDeviceIpAddr r{};
  r.ucNumOfSrcIpAddrs = 1;
  r.ucMode = 0;
  // Copied as stored, in network order, unlike the filter command in set_up_device, which converts
  // it.
  r.auiIpAddrs[0] = g_local_ip;
  r.ucParamA = 1;
  r.ucParamB = 2;
  return r;
}

// Steps 1 to 5: tracking, the library and device 0; failures are traced and the
// start goes on, to fail at the version check.
void start_library() {
  sample_globals_init();
  if (vm_result_tree_create() != 0) UT_TRACE(kVapiModUsr, kError, "TEST Pots2Pots : Cannot Create AVL Tree\n");
  board().shell("ifconfig eth1 0.0.0.1 netmask 255.255.255.255");
  if (VAPI_Init() != 0) {
    UT_TRACE(kVapiModUsr, kError, "VAPI_Init Failed\n");
    sample_cleanup(nullptr, 1, 0);
  } else {
    UT_TRACE(kVapiModUsr, kInfo, "VAPI_Init SUCCESS\n");
  }
  // Tried even when VAPI_Init failed, since this function has no early return.
  if (VAPI_OpenDevice(kDevice, nullptr) != 0) {
    UT_TRACE(kVapiModUsr, kError, "VAPI_OpenDevice Failed\n");
    sample_cleanup(nullptr, 1, 1);
  } else {
    UT_TRACE(kVapiModUsr, kInfo, "VAPI_OpenDevice SUCCESS\n");
  }
}

// Steps 7 and 8; a DSP without a valid version ends in the fault mode.
void check_version() {
  char text[kSpuVersionText];
  TracePrintf("ST %d : query about msp spucode_version : ", 1);
  if (query_spu_version(text) == 0)
    TracePrintf("%s\r\n", text);
  else
    TracePrintf("no response\r\n");
  TracePrintf("ST %d : spucode_version verification : ", 2);
  // The query above only prints the version text; this second check alone decides whether the
  // start goes on.
  if (check_spu_version(nullptr) == 0) {
    TracePrintf("zero revision code read!\r\n");
    TracePrintf("entering dsp fault mode...\r\n\r\n");
    g_vm_dsp_down_alarm();
    // Keeps the thread here even if a replaced alarm does return, so no set-up command reaches a
    // DSP that failed the check.
    for (;;) msleep(1000);  // the alarm never returns
  }
  TracePrintf("passed!\r\n\r\n");
}

void open_relay() {
  int fd = board().dev_open("/dev/devNetc", O_RDWR | O_NONBLOCK);
  // Stored before the relay is initialised, and on failure too, so a negative value means the
  // device is not open. VAINIT goes on to the device set-up either way.
  g_netc_fd = fd;
  if (fd < 0) {
    TracePrintf("VAINIT : dev(ipfilter) open fail!\r\n");
    return;
  }
  g_vm_relay_ops.get().va_relayInit(kVoiceChannels);
}

// Steps 11 to 20: the device's set-up, each command traced and otherwise ignored.
void set_up_device() {
  // Set before the first command, because link_net_settings hands this value to whatever builds a
  // header.
  g_vlan_id = kNoVlanTag;
  VapiTdmParams tdm = tdm_record();
  if (ok(VAPI_SetTDMParams(kDevice, &tdm, nullptr)))
    UT_TRACE(kVapiModUsr, kInfo, "VAPI_SetTdmParams SUCCESS\n");
  else
    UT_TRACE(kVapiModUsr, kError, "VAPI_SetTdmParams Failed\n");
  Set_PassThru_TimeSlot_Mode(kRowTimeslot);
  MacBytes own = g_local_mac.get();
  if (ok(VAPI_SetEthMac(kDevice, kLevelDevice, own.data(), kDspDeviceDestMac, nullptr)))
    UT_TRACE(kVapiModUsr, kInfo, "Command Successful thru VAPI_SetEthmac  for Device\n");
  else
    UT_TRACE(kVapiModUsr, kError, "Error in sending Commands thru VAPI_SetEthMac for Device\n");
  VapiDeviceIpAddr ip = device_ip_record();
  UT_TRACE(kVapiModUsr, kInfo, "VAPI_SetDeviceIPAddr ===== ip[%08x]\n", ip.auiIpAddrs[0]);
  if (ok(VAPI_SetDeviceIPAddr(kDevice, &ip, nullptr)))
    UT_TRACE(kVapiModUsr, kInfo, "Command Successful thru  VAPI_SetDeviceIPAddr for Device\n");
  else
    UT_TRACE(kVapiModUsr, kError, "Error in sending Commands thru VAPI_SetDeviceIPAddr[%08x], %d;\n",
             ip.auiIpAddrs[0], ip.ucNumOfSrcIpAddrs);
  for (unsigned row : {kRowMcastMac, kRowMcastGroup, kRowDeviceInit, kRowPortFilter}) Set_PassThru_Cmd_Device(row);
  va_passthru_cmd33(0, kDspRtpFilterLow, kDspRtpFilterHigh);
  va_passthru_cmd33_pair(4, ntohl(g_local_ip), kBoardRtpFilterLow, kBoardRtpFilterHigh);
  va_passthru_cmd48(2, 16);
  va_passthru_cmd49(2, 3, 16);
  va_set_dsp_mode(0);
  Set_PassThru_Cmd_Device(kRowNetStats);
  // Here 0 means failure, the reverse of the VAPI calls above.
  if (vc_mcast_group_add(inet_addr(kDspAllHostsGroup)) == 0)
    std::printf("register_mcaddress for 224.0.0.1 failed!!\r");
}

}  // namespace

HookTable<VmRelayOps> g_vm_relay_ops{&kNoRelay};

// Runs once on the main thread, before any other thread of the engine exists.
void VAINIT() {
  // The reader and the three hooks are in place before start_library opens the library, so its
  // first responses already find their receivers.
  VCORE_SetNetSettingsReader(link_net_settings);
  USR_SetResponseHook(GTL_CB);
  USR_SetPlayAckHook(play_frame_ack);
  USR_SetSpeechFrameHook(record_data_all_channels);
  start_library();
  // Returning here leaves the version unchecked, the relay device unopened and the DSP without its
  // device settings.
  if (dsp_sync_init() != 0) {
    UT_ErrorLog(kVapiModUsr, "VAINIT : create VAL tree for device fail!\n");
    return;
  }
  check_version();
  Set_PassThru_Cmd_Device(kRowVersionInfo);
  open_relay();
  set_up_device();
}
