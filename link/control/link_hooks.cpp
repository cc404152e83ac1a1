// Default contents of the later subsystems' tables: empty operations and the link's
// own storage with the start values those subsystems give their data.
#include "link/control/link_hooks.h"

#include "link/control/link_state.h"

namespace {

struct DefaultData {
  int32_t conn_id[kVmChannels];
  uint16_t rtp_ports[kVmChannels];
  NmsStatData nms[kNmsStatSlots];
  char prompt_version[kPromptSets][kPromptVersionText];
  uint16_t prompt_ccode[kPromptSets];
  uint32_t ums[kUmsJobs];
  uint32_t spbackup[kSpBackupJobs];
  uint8_t channel_state[kVmChannels];
  uint8_t full_led_on, ums_started, spbackup_started;
  uint8_t ud_trace[kVmChannels], spu_trace[kVmChannels];
  uint8_t dirs[kVmChannels][2];
  uint8_t downloading;
  uint8_t check_cabinet;
};

DefaultData start_data() {
  DefaultData d{};
  for (int32_t& id : d.conn_id) id = -1;
  for (uint16_t& c : d.prompt_ccode) c = 0xFFFF;
  return d;
}
DefaultData g_data = start_data();

void no_channel(uint8_t) {}
void no_args() {}
void no_slot(uint8_t) {}
void no_counters(uint8_t, uint8_t) {}
uint32_t* ums_word(uint8_t job) { return &g_data.ums[job % kUmsJobs]; }
uint32_t* spbackup_word(uint8_t job) { return &g_data.spbackup[job % kSpBackupJobs]; }
uint8_t* channel_state_byte(uint8_t channel) { return &g_data.channel_state[channel % kVmChannels]; }
int no_ftp() { return 1; }
void* no_download(void*) { return nullptr; }
int no_psu(const uint8_t*, uint16_t length) { return length; }

LinkVoiceMail default_vm() {
  LinkVoiceMail vm{};
  vm.vc_channel_reset = no_channel;
  vm.destroy_port_connection = no_channel;
  vm.vm_channel_init = no_channel;
  vm.spbackup_init_sessions = no_args;
  vm.prompt_load_versions = no_args;
  vm.nms_flush_alerts = no_args;
  vm.nms_read_netdev_stats = no_args;
  vm.nms_send_packet_report = no_slot;
  vm.nms_send_voice_report = no_slot;
  vm.nms_update_voice_counters = no_counters;
  vm.nms_clear_stat_slot = no_slot;
  vm.g_chan_conn_id = g_data.conn_id;
  vm.g_rtp_port_table = g_data.rtp_ports;
  vm.nms_stat = g_data.nms;
  vm.g_prompt_version = g_data.prompt_version;
  vm.g_prompt_ccode = g_data.prompt_ccode;
  vm.ums_state = ums_word;
  vm.spbackup_state = spbackup_word;
  vm.channel_state = channel_state_byte;
  vm.g_full_led_on = &g_data.full_led_on;
  vm.g_ums_thread_started = &g_data.ums_started;
  vm.g_spbackup_thread_started = &g_data.spbackup_started;
  vm.g_ud_trace_flags = g_data.ud_trace;
  vm.g_spu_trace_flags = g_data.spu_trace;
  vm.g_chan_dirs = g_data.dirs;
  vm.g_sender_email = g_sender_email;
  vm.g_sender_domain = g_sender_domain;
  return vm;
}

}  // namespace

LinkVoiceMail g_link_vm = default_vm();
LinkWeb g_link_web = {&g_data.downloading, no_ftp, no_download};
LinkConsole g_link_console = {no_psu, &g_data.check_cabinet};

void link_hooks_reset() {
  g_data = start_data();
  g_link_vm = default_vm();
  g_link_web = LinkWeb{&g_data.downloading, no_ftp, no_download};
  g_link_console = LinkConsole{no_psu, &g_data.check_cabinet};
}
