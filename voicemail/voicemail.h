// The voice-mail engine as start-up and the main loop use it.
#pragma once

#include <cstdint>

#include "platform/platform_opt.h"
#include "voicemail/vm_opt.h"

void VAINIT();                   // DSP start, voice connections and packet relay
void prompt_make_dirs();         // the three prompt set directories
void start_record_thread();      // "_RecordMsgThread"
uint8_t spbackup_start_thread(); // "_SpBackupFtpClientThread"; the started flag
uint8_t ums_start_thread();      // "SUmsThread"; the started flag
void reap_play_threads();        // one main-loop step: ended playback threads
void vm_check_full_led();        // store-full LED when both stores are full

extern char g_dsp_version_text[3][kDspVersionText];  // filled from the DSP's version reply
