// Handlers of received link messages, one slot per handled message type. The voice-mail
// engine, the web interface and the link control's own later parts fill their slots at
// start-up; an empty slot drops its message. `payload` is the message's payload and
// `length` its length; `p` points at the message's type byte, so p[1..2] is the
// big-endian payload length and p + 3 the payload. Every handler runs on the main thread.
// While the web interface's download runs (`g_bDownloading` of link_hooks.h) only
// keep-alive messages are served.
#pragma once

#include <cstdint>

struct LinkHandlers {
  // Link control
  void (*link_send_status)();                                               // 0
  void (*cmd_restart)(uint8_t slot, const uint8_t* payload, uint16_t length);  // 1
  void (*link_on_led_blink)(uint8_t on);                                    // 4
  void (*link_on_sysparam)(const uint8_t* payload, uint16_t length);       // 7
  void (*link_on_upgrade)(const uint8_t* payload, uint16_t length, uint8_t commitFirst);  // 8
  void (*link_on_durp_addr)(uint16_t length, const uint8_t* payload);      // 10
  void (*link_on_keepalive)(uint8_t slot, const uint8_t* payload, uint16_t length);  // 29
  void (*durk_restart)(uint8_t slot, const uint8_t* payload, uint16_t length);       // 30
  void (*link_on_registered)(uint8_t slot, uint8_t sequence, const uint8_t* payload,
                             uint16_t length);                              // 31
  void (*link_set_ready)();                                                 // 33, last step
  void (*link_on_mac_check)(uint8_t slot, const uint8_t* payload, uint16_t length);  // 112

  // Voice-mail engine
  void (*vm_channel_audit)(uint16_t length, const uint8_t* payload);       // 2
  void (*vm_greeting_compat_hook)(const uint8_t* p);                        // 33, first step
  void (*vm_report_all_greetings)(uint8_t slot);                            // 33, second
  void (*vm_check_full)(uint8_t slot);                                      // 33, third
  void (*vm_query_file)(uint8_t slot, const uint8_t* p);                    // 34
  void (*vm_delete_all_user_messages)();                                    // 36
  void (*vm_report_free_memory)(uint8_t slot);                              // 39
  void (*vc_on_connect)(uint8_t slot, const uint8_t* payload, uint16_t length);     // 66
  void (*vc_on_disconnect)(uint8_t slot, const uint8_t* payload, uint16_t length);  // 67
  void (*vc_on_type73)(uint8_t slot, const uint8_t* p, uint16_t length);            // 73
  void (*nms_on_stat_request)(uint8_t slot, const uint8_t* payload, uint16_t length);  // 144
  void (*Cmd_Line_Control)(uint8_t slot, const uint8_t* payload, uint16_t length);     // 145
  void (*ann_play_phrase)(uint8_t slot, const uint8_t* p);                  // 160
  void (*vm_record_request)(uint8_t slot, const uint8_t* p);                // 161
  void (*vm_record_stop)(uint8_t slot, const uint8_t* p);                   // 162
  void (*vm_play_request)(uint8_t slot, const uint8_t* p);                  // 163
  void (*vm_play_stop)(uint8_t slot, const uint8_t* p);                     // 164
  void (*vm_delete_request)(uint8_t slot, const uint8_t* p);                // 165
  void (*vm_moh_play)(uint8_t slot, const uint8_t* p);                      // 167
  void (*vm_record_preamble_request)(uint8_t slot, const uint8_t* p);       // 168
  void (*vm_record_preamble_stop)(uint8_t slot, const uint8_t* p);          // 169
  void (*spbackup_request)(uint8_t slot, const uint8_t* p);                 // 170
  void (*vm_delete_station_messages)(uint8_t slot, const uint8_t* p, uint16_t length);  // 171
  void (*vm_update_message_info)(uint8_t slot, const uint8_t* p);           // 172
  void (*ums_request_mail)(uint8_t slot, const uint8_t* p);                 // 173
  void (*ums_set_sender)(uint8_t slot, const uint8_t* p);                   // 174
  void (*vm_delete_all_greetings)(uint8_t slot);                            // 175
  void (*vm_delete_all_messages_cmd)(uint8_t slot, const uint8_t* p);       // 176
  void (*vm_delete_callee_messages)(uint8_t slot, const uint8_t* p);        // 177
};

extern LinkHandlers g_link_handlers;
