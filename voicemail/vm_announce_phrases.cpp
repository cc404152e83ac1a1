// The phrase composers of counts, digit strings, numbers, addresses and fixed
// phrases. A composer whose fixed data bytes would run past the payload refuses the
// order unchecked; a digit string whose prompts would pass the play list does too.
#include <initializer_list>

#include "platform/byteorder.h"
#include "voicemail/vm_announce_compose.h"

namespace {

constexpr uint16_t kInvalidPrompt = 3;  // spoken or refused in place of bad data
constexpr uint16_t kNoCount = 65535;    // a count of 65535 reads as 0

void add_all(AnnList& out, std::initializer_list<uint16_t> prompts) {
  for (uint16_t p : prompts) out.add(p);
}

// The value is big-endian, so 01 2C gives 300; callers leave a count of 0 unspoken.
uint16_t count_at(const uint8_t* p) {
  uint16_t v = get_be16(p);
  return v == kNoCount ? 0 : v;
}

// One count of phrase 19 in the languages read by `ann_number`; `first` is the first count.
void add_count(AnnList& out, uint16_t c, uint8_t L, bool first) {
  // The noun tells the counts apart; its place before or after the number depends on the language.
  // In the default wording a first count of 1 becomes 19, 85, 136, 129 and a second count of 12
  // becomes 19, 96, 137, 130.
  const uint16_t noun = first ? 136 : 137;
  const bool one = c == 1;
  switch (L) {
    case kLangSwedish:
      out.add(noun);
      ann_number(out, c, L);
      return;
    case kLangKorean:
      ann_number(out, c, L);
      out.add(noun);
      return;
    // Italian has separate plural nouns and swaps the order for the second count: a first count of
    // 1 gives 19, 225, 136, 129, a second count of 3 gives 19, 87, 130, 224.
    case kLangItalian:
      ann_number(out, c, L);
      if (first)
        one ? add_all(out, {136, 129}) : add_all(out, {223, 130});
      else
        one ? add_all(out, {129, 137}) : add_all(out, {130, 224});
      return;
    // `ann_number` leaves out prompt 19 for Turkish, so it is added here at the end; 129 serves
    // singular and plural alike.
    case kLangTurkish:
      ann_number(out, c, L);
      add_all(out, {noun, 129, 19});
      return;
    default:
      ann_number(out, c, L);
      out.add(noun);
      out.add(one ? 129 : 130);
      return;
  }
}

// The phrases read from digit strings, one row per phrase (Data of the builders).
enum class Missing : uint8_t { kPlay3, kRefuse3, kPhrase30 };
// `open` precedes the digits and `open_korean` replaces it in Korean; only Korean has a closing
// part. `none` decides an order without digit bytes, `invalid` one with a nibble above 12.
struct DigitPhrase {
  uint16_t code;
  std::initializer_list<uint16_t> open, open_korean, close_korean;
  Missing none, invalid;
  bool korean_only;
};

// The first row is also the fallback of `digit_phrase`, so it should stay first when rows are
// added.
const DigitPhrase kDigitPhrases[] = {
    {211, {211}, {224, 228}, {211}, Missing::kPlay3, Missing::kPlay3, false},
    {218, {218}, {223, 226, 231}, {218}, Missing::kPlay3, Missing::kPlay3, false},
    {219, {219}, {223, 226, 231, 128}, {218}, Missing::kPlay3, Missing::kPlay3, false},
    {133, {128}, {128}, {}, Missing::kRefuse3, Missing::kRefuse3, false},
    {29, {29}, {}, {29}, Missing::kRefuse3, Missing::kRefuse3, false},
    {30, {30}, {50}, {29}, Missing::kPhrase30, Missing::kPlay3, false},
    {209, {209}, {224, 225}, {209}, Missing::kRefuse3, Missing::kRefuse3, false},
    {241, {}, {}, {241}, Missing::kRefuse3, Missing::kRefuse3, true},
    {242, {}, {}, {242}, Missing::kRefuse3, Missing::kRefuse3, true},
};

// Every code that `ann_phrase_of` sends to the digit composers has a row, so the fallback serves
// only other callers.
const DigitPhrase& digit_phrase(uint16_t code) {
  for (const DigitPhrase& p : kDigitPhrases)
    if (p.code == code) return p;
  return kDigitPhrases[0];
}

// Expects an empty list. Phrase 30 has its own wording for a missing number; otherwise prompt 3
// stands alone, and is heard with kPlay3 but only checked and traced with kRefuse3.
AnnFate missing(Missing m, uint8_t L, AnnList& out) {
  if (m == Missing::kPhrase30) {
    L == kLangKorean ? add_all(out, {50, 83, 30}) : add_all(out, {30, 83});
    return AnnFate::kPlay;
  }
  out.add(kInvalidPrompt);
  return m == Missing::kPlay3 ? AnnFate::kPlay : AnnFate::kRefuse;
}

// Digits 1 to 9 give 85 to 93. The caller has dropped filler nibbles and rejected those above 12
// before this is reached.
uint16_t digit_prompt(unsigned nibble, uint8_t L) {
  const bool korean = L == kLangKorean;
  switch (nibble) {
    case 10: return korean || L == kLangRussian ? 83 : 84;
    case 11: return korean ? 238 : 53;
    case 12: return korean ? 239 : 56;
    default: return static_cast<uint16_t>(84 + nibble);
  }
}

// Digits packed two to a byte, high nibble first: 0 is filler, 1 to 9 the digits,
// 10 zero, 11 and 12 the star and hash keys.
AnnFate compose_digits(const AnnOrder& o, AnnList& out) {
  const DigitPhrase& p = digit_phrase(o.code);
  const uint8_t L = o.language;
  const bool korean = L == kLangKorean;
  // The last byte is the prompt set and not digits. The dispatch sends orders with no data
  // elsewhere, so the subtraction does not go below zero.
  const uint16_t n = static_cast<uint16_t>(o.data_len - 1);
  if (p.korean_only && !korean) return missing(Missing::kRefuse3, L, out);
  if (n == 0) return missing(p.none, L, out);
  // The whole string is tested before a prompt is added, so a bad nibble yields prompt 3 alone and
  // not a half-spoken number.
  for (uint16_t i = 0; i < n; ++i)
    if ((o.data[i] >> 4) > 12 || (o.data[i] & 15) > 12) return missing(p.invalid, L, out);
  add_all(out, korean ? p.open_korean : p.open);
  for (uint16_t i = 0; i < n; ++i) {
    // Filler is skipped wherever it stands: bytes 12 A0 in phrase 211 give 211, 85, 86, 84 in the
    // default wording.
    for (unsigned nibble : {unsigned(o.data[i] >> 4), unsigned(o.data[i] & 15)})
      if (nibble != 0) out.add(digit_prompt(nibble, L));
  }
  if (korean) add_all(out, p.close_korean);
  // Tested after the closing prompts so that they count too. The list is emptied because a number
  // cut short would be a different number.
  if (out.overflow) {
    out.count = 0;
    return AnnFate::kRefuseUnchecked;
  }
  return AnnFate::kPlay;
}

// 0 to 255 in the Russian reading of phrases 31, 33 and 177: `word` + k speaks the
// units and teens (84 the cardinals, 147 the ordinals), `nothing` the lone zero.
void ru_value(AnnList& out, unsigned v, uint16_t word, uint16_t nothing) {
  const unsigned h = v / 100, m = v % 100;
  // Hundreds have single prompts, 244 for 100 and 245 for 200. With `word` 84, 121 becomes 244,
  // 104, 85; with 147 it becomes 244, 104, 148.
  if (h > 0) out.add(static_cast<uint16_t>(243 + h));
  // An even hundred ends here with its own prompt; `nothing` is added only when the whole value is
  // 0.
  if (m == 0) {
    if (h == 0) out.add(nothing);
  } else if (m <= 20) {
    out.add(static_cast<uint16_t>(word + m));
  } else {
    out.add(static_cast<uint16_t>(102 + m / 10));
    out.add(static_cast<uint16_t>(word + m % 10));
  }
}

// The two-digit tail d, u (d >= 2, u > 0) of the cardinal readings of phrases 33
// and 177 in Italian, Danish and the rest; Turkish is its callers'.
void tens_and_units(AnnList& out, unsigned d, unsigned u, uint8_t L) {
  // Italian joins the tens with 1 and 8 in one prompt, so 21 is 177 and 28 is 178. Danish says the
  // units first, 21 being 187, 104; the default is 104, 85.
  if (L == kLangItalian && (u == 1 || u == 8)) {
    out.add(static_cast<uint16_t>((u == 1 ? 173 : 174) + 2 * d));
  } else if (L == kLangDanish) {
    out.add(static_cast<uint16_t>(186 + u));
    out.add(static_cast<uint16_t>(102 + d));
  } else {
    out.add(static_cast<uint16_t>(102 + d));
    out.add(static_cast<uint16_t>(84 + u));
  }
}

}  // namespace

AnnFate ann_compose_19(const AnnOrder& o, AnnList& out) {
  if (!ann_has_bytes(o, 4)) return AnnFate::kRefuseUnchecked;
  const uint16_t c1 = count_at(o.data), c2 = count_at(o.data + 2);
  const uint8_t L = o.language;
  // Both counts at zero get one fixed phrase, because each count alone would be left out and the
  // list would be empty.
  if (c1 == 0 && c2 == 0) {
    if (!ann_lang_in(L, {kLangItalian, kLangKorean, kLangTurkish})) out.add(19);
    out.add(135);
    return AnnFate::kPlay;
  }
  // `ann_number_ru` adds no opening prompt, so 19 is added here, and 45 joins a second count to
  // the first. Counts 1 and 5 give 19, 253, 136, 129, 45, 89, 2, 254.
  if (L == kLangRussian) {
    if (c1 > 0) {
      out.add(19);
      ann_number_ru(out, c1, 1);
    }
    if (c2 > 0) {
      out.add(c1 > 0 ? 45 : 19);
      ann_number_ru(out, c2, 0);
    }
    return AnnFate::kPlay;
  }
  if (c1 > 0) add_count(out, c1, L, true);
  if (c2 > 0) add_count(out, c2, L, false);
  return AnnFate::kPlay;
}

// The digit phrases share one composer that finds their differences by the order's code; the
// separate functions exist because each row of ANN_PHRASES names its own.
AnnFate ann_compose_211(const AnnOrder& o, AnnList& out) { return compose_digits(o, out); }
AnnFate ann_compose_133(const AnnOrder& o, AnnList& out) { return compose_digits(o, out); }
AnnFate ann_compose_29(const AnnOrder& o, AnnList& out) { return compose_digits(o, out); }
AnnFate ann_compose_30(const AnnOrder& o, AnnList& out) { return compose_digits(o, out); }
AnnFate ann_compose_209(const AnnOrder& o, AnnList& out) { return compose_digits(o, out); }
AnnFate ann_compose_241(const AnnOrder& o, AnnList& out) { return compose_digits(o, out); }
AnnFate ann_compose_242(const AnnOrder& o, AnnList& out) { return compose_digits(o, out); }

// A value 0 to 200 in data byte 1 (byte 0 is not used).
AnnFate ann_compose_31(const AnnOrder& o, AnnList& out) {
  if (!ann_has_bytes(o, 2)) return AnnFate::kRefuseUnchecked;
  const unsigned v = o.data[1], h = v / 100, d = v % 100 / 10, u = v % 10;
  const uint8_t L = o.language;
  out.add(31);
  // The lead prompt is already in the list, so a value above 200 plays as 31, 3 and is not
  // refused.
  if (v > 200) {
    out.add(kInvalidPrompt);
  } else if (L == kLangRussian) {
    ru_value(out, v, 84, 83);
  } else if (L == kLangKorean) {
    // Korean leaves out the one before a hundred: 115 is 112, 94, 89.
    if (h > 0) {
      if (h != 1) out.add(static_cast<uint16_t>(84 + h));
      out.add(112);
    }
    if (d > 0) out.add(d == 1 ? 94 : static_cast<uint16_t>(102 + d));
    if (u > 0) out.add(static_cast<uint16_t>(84 + u));
  } else {
    // Spoken digit by digit without leading zeros but with the inner ones: 105 gives 85, 84, 89
    // and 50 gives 89, 84.
    if (h > 0) out.add(static_cast<uint16_t>(84 + h));
    if (d > 0 || h > 0) out.add(static_cast<uint16_t>(84 + d));
    if (u > 0 || h > 0 || d > 0) out.add(static_cast<uint16_t>(84 + u));
  }
  // Korean closes with these two even after the invalid prompt.
  if (L == kLangKorean) add_all(out, {51, 173});
  return AnnFate::kPlay;
}

// A value 1 to 64 in data byte 0.
AnnFate ann_compose_33(const AnnOrder& o, AnnList& out) {
  // There is no length test because the dispatch passes on only orders with at least one data
  // byte.
  const unsigned v = o.data[0], d = v / 10, u = v % 10;
  const uint8_t L = o.language;
  out.add(33);
  if (v == 0 || v > 64) {
    out.add(kInvalidPrompt);
  } else if (L == kLangRussian) {
    // Ordinals are used here, unlike phrase 31; the zero prompt 134 is not reached, as 0 was
    // turned away above.
    ru_value(out, v, 147, 134);
  } else if (d == 0) {
    out.add(static_cast<uint16_t>(84 + u));
  } else if (d == 1) {
    // Korean builds the teens from ten and the unit, so 15 is 94, 89; elsewhere 15 is the single
    // prompt 99.
    if (u == 0)
      out.add(94);
    else if (L == kLangKorean)
      add_all(out, {94, static_cast<uint16_t>(84 + u)});
    else
      out.add(static_cast<uint16_t>(94 + u));
  } else if (u == 0) {
    out.add(static_cast<uint16_t>(102 + d));
  } else {
    tens_and_units(out, d, u, L);
  }
  if (L == kLangKorean) add_all(out, {51, 173});
  return AnnFate::kPlay;
}

// A value 0 to 255 in data byte 0, in the languages the phrase serves.
AnnFate ann_compose_177(const AnnOrder& o, AnnList& out) {
  const uint8_t L = o.language;
  // An unserved language leaves the list empty, and the channel side then answers with 164 alone.
  if (!ann_lang_in(L, {kLangEnglishUs, kLangAustralian, kLangDanish, kLangHebrew, kLangItalian, kLangKorean,
                       kLangNewZealand, kLangNorwegian, kLangSpanish, kLangSwedish, kLangTurkish, kLangEnglishUk,
                       kLangRussian}))
    return AnnFate::kLone164;
  const unsigned v = o.data[0], h = v / 100, m = v % 100, d = m / 10, u = v % 10;
  const bool korean = L == kLangKorean, turkish = L == kLangTurkish;
  // Prompts 196 and 197 enclose the number, except in Korean, which has only the closing one.
  if (!korean) out.add(196);
  if (L == kLangRussian) {
    ru_value(out, v, 147, 134);
  } else {
    // The hundreds are always a count and 112, also in Turkish, where only the last part of the
    // number takes other prompts. Korean drops the count for 100.
    if (h > 0) {
      if (!korean || h != 1) out.add(static_cast<uint16_t>(84 + h));
      out.add(112);
    }
    if (d == 0 && u > 0) {
      // Korean uses 196 and Danish 126 for a lone 1; after a hundred both return to the regular
      // unit, so Danish 101 is 85, 112, 85.
      if (korean)
        out.add(h == 0 && u == 1 ? 196 : static_cast<uint16_t>(94 + u));
      else if (turkish)
        out.add(static_cast<uint16_t>(147 + u));
      else if (L == kLangDanish)
        out.add(h == 0 && u == 1 ? 126 : static_cast<uint16_t>(84 + u));
      else
        out.add(static_cast<uint16_t>(84 + u));
    } else if (d > 0 && u == 0) {
      // For 30 this gives 162 in Korean, 168 in Turkish and 105 elsewhere.
      if (korean)
        out.add(static_cast<uint16_t>(159 + d));
      else if (turkish)
        out.add(d == 1 ? 157 : static_cast<uint16_t>(165 + d));
      else
        out.add(d == 1 ? 94 : static_cast<uint16_t>(102 + d));
    } else if (d > 0) {
      // Between the opening and closing prompts, 123 becomes 112, 161, 97 in Korean, 85, 112, 104,
      // 150 in Turkish and 85, 112, 104, 87 in English.
      if (korean)
        add_all(out, {static_cast<uint16_t>(159 + d), static_cast<uint16_t>(94 + u)});
      else if (d == 1)
        out.add(static_cast<uint16_t>((turkish ? 157 : 94) + u));
      else if (turkish)
        add_all(out, {static_cast<uint16_t>(102 + d), static_cast<uint16_t>(147 + u)});
      else
        tens_and_units(out, d, u, L);
    }
  }
  out.add(197);
  return AnnFate::kPlay;
}

// An IPv4 address in data bytes 0 to 3, first octet first.
AnnFate ann_compose_62(const AnnOrder& o, AnnList& out) {
  if (!ann_has_bytes(o, 4)) return AnnFate::kRefuseUnchecked;
  out.add(62);
  for (int i = 0; i < 4; ++i) {
    const unsigned v = o.data[i], hd = v / 100, td = v % 100 / 10, ud = v % 10;
    // Russian speaks each octet as a number, 192 being 244, 111, 86; the other languages spell its
    // digits, 85, 93, 86.
    if (o.language == kLangRussian) {
      const unsigned m = v % 100;
      if (hd > 0) out.add(static_cast<uint16_t>(243 + hd));
      if (v == 0) {
        out.add(83);
      } else if (m > 0 && m <= 20) {
        out.add(static_cast<uint16_t>(84 + m));
      } else if (m > 20) {
        out.add(static_cast<uint16_t>(102 + m / 10));
        // Whole tens stop at the tens prompt, so 30 is 105 without a zero after it.
        if (ud != 0) out.add(static_cast<uint16_t>(84 + ud));
      }
    } else if (v == 0) {
      out.add(84);
    } else {
      if (hd > 0) out.add(static_cast<uint16_t>(84 + hd));
      // The tens digit is kept after a hundred even when it is 0: 105 gives 85, 84, 89, and 5
      // gives just 89.
      if (td > 0 || hd > 0) out.add(static_cast<uint16_t>(84 + td));
      out.add(static_cast<uint16_t>(84 + ud));
    }
    // The separator stands between octets only, three times in an address.
    if (i < 3) out.add(138);
  }
  return AnnFate::kPlay;
}

// A MAC address in data bytes 0 to 5, a nibble at a time, high nibble first.
AnnFate ann_compose_63(const AnnOrder& o, AnnList& out) {
  if (!ann_has_bytes(o, 6)) return AnnFate::kRefuseUnchecked;
  const bool russian = o.language == kLangRussian;
  out.add(63);
  for (int i = 0; i < 6; ++i) {
    for (unsigned n : {unsigned(o.data[i] >> 4), unsigned(o.data[i] & 15)}) {
      // Hex digits 10 to 15 take prompts 139 to 144, so byte 1A gives 85, 139.
      if (n >= 10)
        out.add(static_cast<uint16_t>(129 + n));
      else
        out.add(russian && n == 0 ? 83 : static_cast<uint16_t>(84 + n));
    }
    // Only Russian separates the bytes; elsewhere the twelve nibbles run on without a break.
    if (russian && i < 5) out.add(45);
  }
  return AnnFate::kPlay;
}

// The Korean fixed phrases (the dispatch sends them here only in language 47).
AnnFate ann_compose_210(const AnnOrder&, AnnList& out) {
  add_all(out, {224, 225, 210});
  return AnnFate::kPlay;
}
AnnFate ann_compose_212(const AnnOrder&, AnnList& out) {
  add_all(out, {223, 226, 227, 212});
  return AnnFate::kPlay;
}
AnnFate ann_compose_217(const AnnOrder& o, AnnList& out) {
  // Codes 221 and 222 share the second form, which ends in the code's own prompt: 221 gives 223,
  // 225, 221.
  if (o.code == 217)
    add_all(out, {223, 227, 217, 230});
  else
    add_all(out, {223, 225, o.code});
  return AnnFate::kPlay;
}

AnnFate ann_compose_255(const AnnOrder& o, AnnList& out) {
  // Only Swedish speaks the prompt of the phrase's own number; the other languages use prompt 10.
  out.add(o.language == kLangSwedish ? 255 : 10);
  return AnnFate::kPlay;
}
