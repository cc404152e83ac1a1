/*
 * Carries an announcement order from the link to a playing prompt list or a refusal. The handler
 * decodes the order, ends a running playback and calls the builder of the order's phrase family
 * through a table. Each builder composes the prompts into a local list and hands it with its fate
 * to one shared finish, which alone decides what the channel does and what is answered. The list
 * is copied into the channel's global state before it is checked, because the check and the
 * playback both read it there.
 */
#include "voicemail/vm_announce.h"

#include <cstdio>
#include <fcntl.h>

#include "link/control/link_msg.h"
#include "platform/trace.h"
#include "platform/vmfile.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_play.h"
#include "voicemail/vm_prompt.h"
#include "voicemail/vm_store.h"

namespace {

constexpr uint8_t kTypePlayEnd = 164;
constexpr uint8_t kTypeRefused = 166;
constexpr uint16_t kPromptLast = 255;

// The code travels high byte first: code 211 is sent as {17, 0, 211}.
void answer(uint8_t ch, uint8_t type, uint16_t code) {
  const uint8_t p[3] = {kKindPrompt, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  link_send_to_slot(ch, type, sizeof p, p);
}

// A prompt exists when its file opens, so prompt 211 of set 1 needs /mnt/nand1/ppt/1/211.ppt.
bool prompt_exists(uint8_t set, uint16_t prompt) {
  char path[kChannelPath];
  std::snprintf(path, sizeof path, "/mnt/nand1/ppt/%u/%u.ppt", unsigned(set), unsigned(prompt));
  int fd = VmFileOpen(path, O_RDONLY);
  if (fd < 0) return false;
  VmFileClose(fd);
  return true;
}

// The channel reset, then 166 and 164 {17, code}.
void refuse(uint8_t ch, uint16_t code) {
  vm_channel_end_of_use(ch);
  answer(ch, kTypeRefused, code);
  answer(ch, kTypePlayEnd, code);
}

// The list becomes the channel's play list and plays from its first prompt.
void play_list(uint8_t ch, uint8_t set, uint16_t code) {
  VoiceChannel& c = g_voice_channels[ch];
  if (c.list_count == 0) c.list[0] = 0;  // no prompt 0: the playback start refuses it
  // Set before the start, so that the playback carries the phrase code as its number.
  c.number = code;
  vm_play_start(ch, kKindPrompt, set, c.list[0]);
}

// The composed list lives on the builder's stack, so its entries are copied; the index goes back
// to the first prompt.
void take_list(uint8_t ch, const AnnList& list) {
  VoiceChannel& c = g_voice_channels[ch];
  for (uint16_t i = 0; i < list.count; ++i) c.list[i] = list.entry[i];
  c.list_count = list.count;
  c.list_index = 0;
}

// Every prompt of the set that opens, in ascending order.
void take_all_prompts(uint8_t ch, uint8_t set) {
  VoiceChannel& c = g_voice_channels[ch];
  uint16_t n = 0;
  // The counter is wider than a byte because an 8-bit one would wrap at 255 and never end the
  // loop.
  for (uint16_t p = 1; p <= kPromptLast; ++p)
    if (prompt_exists(set, p)) c.list[n++] = p;
  c.list_count = n;
  c.list_index = 0;
}

// The finish that every builder shares.
void finish(uint8_t ch, const AnnOrder& o, AnnFate fate, const AnnList& list) {
  switch (fate) {
    case AnnFate::kPlay:
      take_list(ch, list);
      if (ann_check_prompt_list(ch, o.set, o.code) == 1)
        play_list(ch, o.set, o.code);
      else
        refuse(ch, o.code);
      return;
    case AnnFate::kRefuse:
      take_list(ch, list);
      // Run for its trace alone; the result cannot save an order already refused on its data.
      ann_check_prompt_list(ch, o.set, o.code);
      refuse(ch, o.code);
      return;
    case AnnFate::kRefuseUnchecked:
      TracePrintf("F> phrase %u refused: %u data bytes\r\n", unsigned(o.code), unsigned(o.data_len));
      refuse(ch, o.code);
      return;
    case AnnFate::kLone164:
      vm_channel_end_of_use(ch);
      answer(ch, kTypePlayEnd, o.code);
      return;
    case AnnFate::kPlayAll:
      // No check follows, as each prompt taken has just been opened.
      take_all_prompts(ch, o.set);
      play_list(ch, o.set, o.code);
      return;
  }
}

using Builder = void (*)(uint8_t, uint16_t, const uint8_t*, uint8_t, uint16_t);
#define ANN_BUILDER_ENTRY(family, composer, builder) builder,
// Table and AnnPhrase enum expand from the same ANN_PHRASES rows, so a family's value is always
// the index of its builder.
constexpr Builder kBuilders[kAnnPhrases] = {ANN_PHRASES(ANN_BUILDER_ENTRY)};
#undef ANN_BUILDER_ENTRY

}  // namespace

// Defines one builder per row. The channel is tested first because the finish indexes the channel
// array with it. The list is passed by reference, so the finish sees the composed prompts
// whichever argument is evaluated first.
#define ANN_BUILDER_DEF(family, composer, builder)                                                 \
  void builder(uint8_t ch, uint16_t data_len, const uint8_t* data, uint8_t set, uint16_t code) {   \
    if (ch >= kVoiceChannels) return;                                                              \
    const AnnOrder o{code, set, data, data_len, prompt_set_language(set)};                         \
    AnnList list;                                                                                  \
    finish(ch, o, composer(o, list), list);                                                        \
  }
ANN_PHRASES(ANN_BUILDER_DEF)
#undef ANN_BUILDER_DEF

int ann_check_prompt_list(uint8_t ch, uint8_t set, uint16_t) {
  if (ch >= kVoiceChannels) return 0;
  const VoiceChannel& c = g_voice_channels[ch];
  int ok = 1;
  TracePrintf("prompt list : ");
  for (uint16_t i = 0; i < c.list_count; ++i) {
    TracePrintf("[%d]", c.list[i]);
    // Stops at the first missing prompt, which is therefore the last one in the trace: with 99
    // missing, the list 31, 99, 85 traces [31][99].
    if (!prompt_exists(set, c.list[i])) {
      ok = 0;
      break;
    }
  }
  TracePrintf("\r\n");
  return ok;
}

void ann_play_phrase(uint8_t ch, const uint8_t* payload, uint16_t length) {
  if (ch >= kVoiceChannels) return;
  if (g_chan_conn_id[ch] < 0) {
    TracePrintf("F> dsp[%d] is not ready to play prompt message\r\n", ch);
    return;
  }
  AnnOrder o;
  // Dropped without an answer, since a payload this short has no phrase code to put in one.
  if (!ann_decode(payload, length, &o)) {
    TracePrintf("F> dsp[%d] announcement of %u bytes dropped\r\n", ch, unsigned(length));
    return;
  }
  // Answers directly and not through `refuse`, whose channel reset would disturb the recording.
  if (vm_play_channel_records(ch)) {
    TracePrintf("F> dsp[%d] is recording: phrase %u refused\r\n", ch, unsigned(o.code));
    answer(ch, kTypeRefused, o.code);
    answer(ch, kTypePlayEnd, o.code);
    return;
  }
  vm_play_end_for_new_order(ch);
  // Must precede the dispatch: decoding leaves the language at 255, and codes such as 210 and 212
  // choose their family by it.
  o.language = prompt_set_language(o.set);
  kBuilders[ann_phrase_of(o)](ch, o.data_len, o.data, o.set, o.code);
}
