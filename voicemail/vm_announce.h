// Spoken announcements on a voice channel (link message type 160): the order is
// composed into a list of prompts of its prompt set, worded for the set's language
// (vm_announce_compose.h), every prompt is checked to exist, and the list plays as a
// prompt playback (kind 17) whose number is the phrase code, answered 164 {17, code}
// at its end; a refusal resets the channel and answers 166 and 164 {17, code}.
//
// Every call runs on the main thread (the link's dispatch). A running playback of the
// channel ends first, as for a second play order, so the list is never written under
// it; a recording channel refuses the announcement untouched.
#pragma once

#include <cstdint>

#include "voicemail/vm_announce_compose.h"

// ---- Link handler ----
void ann_play_phrase(uint8_t channel, const uint8_t* payload, uint16_t length);  // 160

// ---- The builders: the set's language, the composition and the finish ----
// (channel, data_len, data, set, phrase code), as `ann_play_phrase` calls them.
#define ANN_BUILDER_DECL(family, composer, builder) \
  void builder(uint8_t channel, uint16_t data_len, const uint8_t* data, uint8_t set, uint16_t code);
ANN_PHRASES(ANN_BUILDER_DECL)
#undef ANN_BUILDER_DECL

// 1 when every prompt of the channel's list exists in `set` (also for an empty list);
// traces "prompt list : " and each prompt tried in brackets. `code` is not used.
int ann_check_prompt_list(uint8_t channel, uint8_t set, uint16_t code);
