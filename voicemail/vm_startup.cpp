// The engine's start-up calls until the engine lands: the prompt directories are
// made and the mail sender's texts are kept; the channel table serves the link;
// everything else does nothing. The DSP start is in vm_dsp_start.cpp.
#include <cstdio>
#include <sys/stat.h>

#include "link/control/link_hooks.h"
#include "link/control/link_state.h"
#include "platform/boardfs.h"
#include "platform/guarded.h"
#include "platform/hooks.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_connection.h"
#include "voicemail/vm_backup.h"
#include "voicemail/vm_dsp_start.h"
#include "voicemail/vm_play.h"
#include "voicemail/vm_record.h"
#include "voicemail/vm_nms.h"
#include "voicemail/vm_mail.h"
#include "voicemail/vm_prompt.h"
#include "voicemail/vm_relay.h"
#include "voicemail/vm_store_orders.h"
#include "voicemail/voicemail.h"

// Connects voice-mail functions to the tables through which the link and the platform call them.
// vm_install_hooks starts from the link table's defaults, lays its own entries over them and
// installs the result. An order then arrives as a LinkRxMsg, and a small adapter passes its slot,
// payload and length to the handler. The adapters check no lengths, so that is left to the
// handlers. sender_set and ums_get_sender share the mail sender's pair through one guarded value.
char g_dsp_version_text[3][kDspVersionText] = {};

namespace {

// The mail sender's texts (`g_sender_email`, `g_sender_domain`), changed together: set
// by the link's handlers on the main thread, read by the mailer thread.
using SenderText = Text<kSenderText>;
struct Sender {
  SenderText email, domain;
};
// The defaults are in place from construction, so ums_get_sender has a pair to return even before
// the link has set one.
Guarded<Sender> g_sender{Sender{SenderText::of(kDefaultSenderEmail), SenderText::of(kDefaultSenderDomain)}};

// Builds the whole pair first and stores it with a single set. Two separate calls would let the
// mailer read a new email with an old domain.
void sender_set(const char* email, const char* domain) { g_sender.set(Sender{SenderText::of(email), SenderText::of(domain)}); }

// vm_channel_audit takes the length before the payload, the reverse of the handlers below.
void on_channel_audit(const LinkRxMsg& m) { vm_channel_audit(m.length, m.payload); }
// The range check comes before the index, so a channel number past the table gives -1 instead of a
// read outside it.
int32_t chan_conn_id(uint8_t ch) { return ch < kVoiceChannels ? g_chan_conn_id[ch].load() : -1; }
// A channel out of range reads 0, the value vm_delete_request also takes as nothing to stop.
uint8_t channel_state(uint8_t ch) { return ch < kVoiceChannels ? g_voice_channels[ch].state.load() : 0; }

void on_connect(const LinkRxMsg& m) { vc_on_connect(m.slot, m.payload, m.length); }
void on_disconnect(const LinkRxMsg& m) { vc_on_disconnect(m.slot, m.payload, m.length); }
void on_type73(const LinkRxMsg& m) { vc_on_type73(m.slot, m.payload, m.length); }
void on_record(const LinkRxMsg& m) { vm_record_request(m.slot, m.payload, m.length); }
void on_record_stop(const LinkRxMsg& m) { vm_record_stop(m.slot, m.payload, m.length); }
void on_preamble(const LinkRxMsg& m) { vm_record_preamble_request(m.slot, m.payload, m.length); }
void on_preamble_stop(const LinkRxMsg& m) { vm_record_preamble_stop(m.slot, m.payload, m.length); }
void on_play(const LinkRxMsg& m) { vm_play_request(m.slot, m.payload, m.length); }
void on_play_stop(const LinkRxMsg& m) { vm_play_stop(m.slot, m.payload, m.length); }
void on_moh(const LinkRxMsg& m) { vm_moh_play(m.slot, m.payload, m.length); }
void channel_reset(uint8_t ch) { vc_channel_reset(ch); }
void on_mail_order(const LinkRxMsg& m) { ums_request_mail(m.slot, m.payload, m.length); }
void on_mail_sender(const LinkRxMsg& m) { ums_set_sender(m.slot, m.payload, m.length); }
void on_backup_order(const LinkRxMsg& m) { spbackup_request(m.slot, m.payload, m.length); }
// The bound is checked here, so calls through this table reach destroy_port_connection only with
// numbers below kVoiceChannels.
void destroy_connection(uint8_t ch) {
  if (ch < kVoiceChannels) destroy_port_connection(ch);
}
void on_compat(const LinkRxMsg& m) { vm_greeting_compat_hook(m.payload, m.length); }
// The slot is passed on, but vm_report_all_greetings sends its inventories to slot 0 whatever the
// slot is.
void on_all_greetings(const LinkRxMsg& m) { vm_report_all_greetings(m.slot); }
void on_check_full(const LinkRxMsg& m) { vm_check_full(m.slot); }
void on_query_file(const LinkRxMsg& m) { vm_query_file(m.slot, m.payload, m.length); }
// The order's bytes are not read: its arrival alone starts the deletion, and no slot is passed for
// a reply.
void on_delete_user_messages(const LinkRxMsg&) { vm_delete_all_user_messages(); }
void on_free_memory(const LinkRxMsg& m) { vm_report_free_memory(m.slot); }
void on_delete(const LinkRxMsg& m) { vm_delete_request(m.slot, m.payload, m.length); }
void on_delete_station(const LinkRxMsg& m) { vm_delete_station_messages(m.slot, m.payload, m.length); }
void on_message_info(const LinkRxMsg& m) { vm_update_message_info(m.slot, m.payload, m.length); }
void on_delete_greetings(const LinkRxMsg&) { vm_delete_all_greetings(); }
void on_delete_all(const LinkRxMsg& m) { vm_delete_all_messages_cmd(m.slot, m.payload, m.length); }
void on_delete_callees(const LinkRxMsg& m) { vm_delete_callee_messages(m.slot, m.payload, m.length); }
PromptSetVersion prompt_version(uint8_t set) {
  PromptSetVersion v{};
  char code[kPromptVersionCode];
  v.ccode = prompt_set_version(set, code);
  // The bounded copy cuts the text to the size of v.code and ends it with a NUL. It relies on
  // prompt_set_version having left terminated text in `code`.
  std::snprintf(v.code, sizeof v.code, "%s", code);
  return v;
}
// The relay control works on the descriptor the DSP start-up opened.
void relay_init(uint8_t channels) {
  // The descriptor is copied once, at this call. relay_init therefore has to run after the DSP
  // start-up has stored it, and a later change of g_netc_fd does not reach g_relay_fd by itself.
  g_relay_fd = g_netc_fd.load();
  va_relayInit(channels);
}

}  // namespace

// Until the engine's other parts land, their entries are the link's and the platform's
// defaults.
void vm_install_hooks() {
  // The table is static because install is given its address: a local one would be gone when the
  // link calls through it. It is built on the first call, and entries not assigned below keep the
  // link's defaults.
  static const LinkVoiceMailOps link_ops =
      g_link_vm_ops.defaults_with([](LinkVoiceMailOps& o) {
        o.sender_set = sender_set;
        o.vm_channel_audit = on_channel_audit;
        o.vm_channel_init = vm_channel_init;
        o.chan_conn_id = chan_conn_id;
        o.channel_state = channel_state;
        o.vc_on_connect = on_connect;
        o.vc_on_disconnect = on_disconnect;
        o.vc_on_type73 = on_type73;
        o.vc_channel_reset = channel_reset;
        o.destroy_port_connection = destroy_connection;
        o.rtp_port_set = vm_rtp_port_set;
        o.vm_record_request = on_record;
        o.vm_record_stop = on_record_stop;
        o.vm_record_preamble_request = on_preamble;
        o.vm_record_preamble_stop = on_preamble_stop;
        o.vm_play_request = on_play;
        o.vm_play_stop = on_play_stop;
        o.vm_moh_play = on_moh;
        // Receives the same table by reference to fill in entries of its own. For an entry set in
        // both places, the assignments after this call would win.
        nms_install_link_ops(o);
        o.ums_request_mail = on_mail_order;
        o.ums_set_sender = on_mail_sender;
        o.ums_state = ums_state;
        o.ums_state_clear = ums_state_clear;
        o.spbackup_request = on_backup_order;
        o.spbackup_init_sessions = spbackup_init_sessions;
        o.spbackup_state = spbackup_state;
        o.spbackup_state_clear = spbackup_state_clear;
        o.vm_greeting_compat_hook = on_compat;
        o.vm_report_all_greetings = on_all_greetings;
        o.vm_check_full = on_check_full;
        o.vm_query_file = on_query_file;
        o.vm_delete_all_user_messages = on_delete_user_messages;
        o.vm_report_free_memory = on_free_memory;
        o.vm_delete_request = on_delete;
        o.vm_delete_station_messages = on_delete_station;
        o.vm_update_message_info = on_message_info;
        o.vm_delete_all_greetings = on_delete_greetings;
        o.vm_delete_all_messages_cmd = on_delete_all;
        o.vm_delete_callee_messages = on_delete_callees;
        o.prompt_load_versions = prompt_load_versions;
        o.prompt_version = prompt_version;
      });
  static const VmRelayOps relay_ops = {relay_init};
  g_vm_relay_ops.install(&relay_ops);
  static const PlatformVoiceMailOps platform_ops = {vm_check_full_led};
  // The pointer is handed over once the table is complete, so a caller does not meet a half-filled
  // one.
  g_link_vm_ops.install(&link_ops);
  g_platform_vm_ops.install(&platform_ops);
}

void ums_get_sender(char email[kSenderText], char domain[kSenderText]) {
  // One get copies the pair; the formatting below works on that copy, so a sender_set in between
  // cannot mix the two texts. Both output buffers must hold kSenderText bytes.
  Sender s = g_sender.get();
  std::snprintf(email, kSenderText, "%s", s.email.c_str());
  std::snprintf(domain, kSenderText, "%s", s.domain.c_str());
}

// The prompt sets' parent comes first: on a fresh store it is not there either.
void prompt_make_dirs() {
  static const char* const kDirs[] = {"/mnt/nand1/ppt", "/mnt/nand1/ppt/1", "/mnt/nand1/ppt/2",
                                      "/mnt/nand1/ppt/3"};
  // Opening the directory is the test for its existence, so a second run changes nothing. The
  // result of bfs_mkdir is not looked at: a failure on one directory does not stop the loop.
  for (const char* dir : kDirs) {
    BoardDir* d = bfs_opendir(dir);
    if (d != nullptr) {
      // Closed before moving on, or each directory that already exists would leave a handle open.
      bfs_closedir(d);
      continue;
    }
    bfs_mkdir(dir, 0775);
  }
}

