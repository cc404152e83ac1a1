// The voice-mail engine as start-up and the main loop use it.
#pragma once

#include <cstdint>

#include "link/control/link_opt.h"
#include "platform/platform_opt.h"
#include "voicemail/vm_opt.h"

void vm_install_hooks();         // registers what the link and the platform use of the engine; before the link starts
void VAINIT();                   // DSP start, voice connections and packet relay
void prompt_make_dirs();         // the three prompt set directories
// The ".part" files a power cut left in the stores, the prompt sets and the pages'
// folder removed, before anything writes there; the count removed.
int vm_remove_leftover_parts();
void start_record_thread();      // "_RecordMsgThread"
uint8_t spbackup_start_thread(); // "_SpBackupFtpClientThread"; the started flag
uint8_t ums_start_thread();      // "SUmsThread"; the started flag
void reap_play_threads();        // one main-loop step: ended playback threads
void vm_check_full_led();        // store-full LED when both stores are full

// The mail sender's address and domain (`g_sender_email`, `g_sender_domain`) as the
// call server last named them, or the defaults; any thread.
void ums_get_sender(char email[kSenderText], char domain[kSenderText]);

extern char g_dsp_version_text[3][kDspVersionText];  // filled from the DSP's version reply
