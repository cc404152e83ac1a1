// The composition of a spoken announcement (link message type 160): the order's
// phrase code, data bytes and the language of its prompt set give a list of prompt
// numbers in speaking order and the order's fate. Nothing here touches a channel,
// a file or the link: the channel side (vm_announce.h) checks the prompts, plays the
// list or refuses. Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "voicemail/vm_opt.h"

// Language indexes of the prompt sets that have wording rules of their own; every
// other index (255, no language, included) takes the default wording.
constexpr uint8_t kLangEnglishUs = 1;
constexpr uint8_t kLangAustralian = 3;
constexpr uint8_t kLangDanish = 19;
constexpr uint8_t kLangHebrew = 42;
constexpr uint8_t kLangItalian = 43;
constexpr uint8_t kLangKorean = 47;
constexpr uint8_t kLangNewZealand = 58;
constexpr uint8_t kLangNorwegian = 60;
constexpr uint8_t kLangSpanish = 76;
constexpr uint8_t kLangSwedish = 79;
constexpr uint8_t kLangTurkish = 83;
constexpr uint8_t kLangEnglishUk = 85;
constexpr uint8_t kLangRussian = 89;
constexpr uint8_t kLangNone = 255;

constexpr uint16_t kAnnPlayAllCode = 241;  // without data: every prompt of set 1
constexpr uint8_t kAnnPlayAllSet = 1;      // phrase 241 always speaks from set 1

// The prompt numbers of an announcement. Entries past the play list's size are not
// kept; `overflow` tells that some were dropped.
struct AnnList {
  uint16_t entry[kPlayListMax];
  uint16_t count = 0;
  bool overflow = false;

  void add(uint16_t prompt) {
    if (count < kPlayListMax)
      entry[count++] = prompt;
    else
      overflow = true;
  }
};

// What becomes of the order.
enum class AnnFate : uint8_t {
  kPlay,             // the prompts are checked, then the list plays, or the order is refused
  kRefuse,           // refused on its data; the prompts are checked (traced) all the same
  kRefuseUnchecked,  // refused without a check: the payload is too short, or the list too long
  kLone164,          // phrase 177 in a language it does not serve: reset, 164 only
  kPlayAll,          // every prompt of set 1 in ascending order, no check
};

// A decoded order. `data` points at payload byte 2; `data_len` = L - 2 counts the
// bytes from there to the payload's end, the prompt-set byte included.
struct AnnOrder {
  uint16_t code;
  uint8_t set;              // the payload's last byte; 1 for phrase 241
  const uint8_t* data;
  uint16_t data_len;
  uint8_t language;         // of the set; filled by the caller
};

// The builders, one per phrase family, in the order's dispatch: X(family, composer,
// channel builder). The composer is pure (below); the channel builder (vm_announce.h)
// adds the set's language, the prompt check and the finish.
#define ANN_PHRASES(X)                                  \
  X(kAnnSingle, ann_compose_single, ann_play_single)    \
  X(kAnnAll, ann_compose_all_prompts, ann_play_all_prompts) \
  X(kAnnShort, ann_compose_short, ann_refuse_short)     \
  X(kAnn19, ann_compose_19, ann_build_19)               \
  X(kAnn27, ann_compose_27, ann_build_27)               \
  X(kAnn29, ann_compose_29, ann_build_29)               \
  X(kAnn30, ann_compose_30, ann_build_30)               \
  X(kAnn31, ann_compose_31, ann_build_31)               \
  X(kAnn33, ann_compose_33, ann_build_33)               \
  X(kAnn62, ann_compose_62, ann_build_62)               \
  X(kAnn63, ann_compose_63, ann_build_63)               \
  X(kAnn131, ann_compose_131, ann_build_131)            \
  X(kAnn132, ann_compose_132, ann_build_132)            \
  X(kAnn133, ann_compose_133, ann_build_133)            \
  X(kAnn177, ann_compose_177, ann_build_177)            \
  X(kAnn209, ann_compose_209, ann_build_209)            \
  X(kAnn210, ann_compose_210, ann_build_210)            \
  X(kAnn211, ann_compose_211, ann_build_211)            \
  X(kAnn212, ann_compose_212, ann_build_212)            \
  X(kAnn213, ann_compose_213, ann_build_213)            \
  X(kAnn214, ann_compose_214, ann_build_214)            \
  X(kAnn217, ann_compose_217, ann_build_217)            \
  X(kAnn236, ann_compose_236, ann_build_236)            \
  X(kAnn241, ann_compose_241, ann_build_241)            \
  X(kAnn242, ann_compose_242, ann_build_242)            \
  X(kAnn255, ann_compose_255, ann_build_255)

#define ANN_ENUM_ENTRY(family, composer, builder) family,
enum AnnPhrase : uint8_t { ANN_PHRASES(ANN_ENUM_ENTRY) kAnnPhrases };
#undef ANN_ENUM_ENTRY

// ---- The composition ----
// The order from its payload (L bytes from the phrase code on); false when L < 2,
// where no phrase code is there to answer. `language` is left 255.
bool ann_decode(const uint8_t* payload, uint16_t length, AnnOrder* order);
// The phrase family that serves the order (the Korean-only phrases need language 47).
AnnPhrase ann_phrase_of(const AnnOrder& order);
// The whole composition: `out` (empty) receives the prompts, the result is the fate.
// Reads only the order's `data_len` bytes.
AnnFate ann_compose(const AnnOrder& order, AnnList& out);

// ---- The number readers (pure appenders at out.count; they return the new count) ----
uint16_t ann_number(AnnList& out, uint16_t value, uint8_t language);
// The Russian reader with its noun form: 1 for a first count, 0 for a second.
uint16_t ann_number_ru(AnnList& out, uint16_t value, uint8_t form);

// ---- The family composers (each fills an empty `out`) ----
#define ANN_COMPOSER_DECL(family, composer, builder) AnnFate composer(const AnnOrder& order, AnnList& out);
ANN_PHRASES(ANN_COMPOSER_DECL)
#undef ANN_COMPOSER_DECL

// ---- Helpers of the composers ----
inline bool ann_lang_in(uint8_t language, std::initializer_list<uint8_t> set) {
  for (uint8_t l : set)
    if (l == language) return true;
  return false;
}
// True when the order holds `n` data bytes (its fixed fields) within its payload.
inline bool ann_has_bytes(const AnnOrder& order, uint16_t n) { return order.data_len >= n; }
