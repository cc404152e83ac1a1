// The date and time composers: dates (214, 216, 132), times of day (213, 215, 220,
// 131, 27) and the Korean date and time (236). The month m is prompt 113 + m.
#include <initializer_list>

#include "voicemail/vm_announce_compose.h"

namespace {

constexpr unsigned kMonthLast = 12;   // a month byte above counts as the first month
constexpr unsigned kHourLast = 24;    // an hour byte above counts as 0
constexpr unsigned kMinuteLast = 60;  // a minute byte above counts as 0

// The cast is needed because braces that fill a list of uint16_t reject an unsigned value worked
// out at run time.
uint16_t p16(unsigned v) { return static_cast<uint16_t>(v); }

void add_all(AnnList& out, std::initializer_list<uint16_t> prompts) {
  for (uint16_t p : prompts) out.add(p);
}

// Days in the Korean reading (phrases 214, 216 and 236); nothing above 31.
void korean_day(AnnList& out, unsigned d) {
  // Above ten the reading is a tens prompt followed by the unit's own prompt from 85 to 93. Day 7
  // gives 91; day 15 gives 94 and 74 + 15 = 89; day 25 gives 104 and 64 + 25 = 89.
  if (d <= 10)
    out.add(p16(84 + d));
  else if (d < 20)
    add_all(out, {94, p16(74 + d)});
  else if (d == 20)
    out.add(104);
  else if (d < 30)
    add_all(out, {104, p16(64 + d)});
  else if (d == 30)
    out.add(105);
  else if (d == 31)
    add_all(out, {105, 85});
}

// The day of a date phrase; `phrase132` selects that phrase's Russian ordinals.
void day_reading(AnnList& out, unsigned d, uint8_t L, bool phrase132) {
  // A day above 31 adds nothing, so the date then holds the month without a day.
  if (d > 31) return;
  if (L == kLangKorean) return korean_day(out, d);
  // Prompts 223 to 242 stand for days 1 to 20, and later days reuse them after a tens prompt: day
  // 25 gives 104 and 202 + 25 = 227, the prompt of day 5.
  if (L == kLangRussian && phrase132) {
    if (d <= 20)
      out.add(p16(222 + d));
    else if (d < 30)
      add_all(out, {104, p16(202 + d)});
    else
      d == 30 ? out.add(243) : add_all(out, {105, 223});
    return;
  }
  // The other date phrases use a set that is split: days 1 and 2 are 206 and 207, days 3 to 20 are
  // 177 to 194. That split is why 21 and 22 need another offset than 23 to 29: day 22 gives 104,
  // 207, and day 23 gives 104, 177.
  if (L == kLangRussian) {
    if (d == 0) return;
    if (d <= 2)
      out.add(p16(205 + d));
    else if (d <= 20)
      out.add(p16(174 + d));
    else if (d <= 22)
      add_all(out, {104, p16(185 + d)});
    else if (d < 30)
      add_all(out, {104, p16(154 + d)});
    else
      d == 30 ? out.add(195) : add_all(out, {195, 206});
    return;
  }
  // Days 1, 21, 28 and 31 have single prompts of their own here; the others are built from tens
  // and units, so day 22 gives 104, 86.
  if (L == kLangItalian) {
    if (d <= 20)
      out.add(d == 1 ? 148 : p16(84 + d));
    else if (d == 21 || d == 28)
      out.add(d == 21 ? 177 : 178);
    else if (d < 30)
      add_all(out, {104, p16(64 + d)});
    else
      out.add(d == 30 ? 105 : 179);
    return;
  }
  if (L == kLangSpanish || L == kLangTurkish) {
    if (d <= 20)
      out.add(p16(84 + d));
    else if (d < 30)
      add_all(out, {104, p16(64 + d)});
    else
      d == 30 ? out.add(105) : add_all(out, {105, 85});
    return;
  }
  // The remaining languages take days 1 to 20 from 148 to 167. From 21 to 29 Danish has one prompt
  // a day while the others join two: day 25 is 181 in Danish, elsewhere 104 and 127 + 25 = 152.
  const bool danish = L == kLangDanish;
  if (d <= 20)
    out.add(p16(147 + d));
  else if (d < 30)
    danish ? out.add(p16(156 + d)) : add_all(out, {104, p16(127 + d)});
  else if (d == 30)
    out.add(168);
  else
    danish ? out.add(186) : add_all(out, {105, 148});
}

AnnFate compose_date(const AnnOrder& o, AnnList& out, bool phrase132) {
  // Both bytes are read below without another length check, so this test must come first; a
  // refused order leaves the list untouched.
  if (!ann_has_bytes(o, 2)) return AnnFate::kRefuseUnchecked;
  const uint8_t L = o.language;
  const bool korean = L == kLangKorean;
  unsigned month = o.data[0];
  if (month > kMonthLast) month = 1;
  const unsigned day = o.data[1];
  // Outside phrase 132 the phrase code doubles as its opening prompt. Korean opens with 223
  // instead, because its phrase prompt comes after the date.
  if (!phrase132)
    out.add(korean ? 223 : o.code);
  else if (L != kLangRussian)
    out.add(132);
  // Only the order of the two parts differs. For day 3 of month 5, Swedish gives 150, 118, and a
  // language outside this list with the same day prompts gives 118, 150.
  const bool day_first = ann_lang_in(L, {kLangDanish, kLangItalian, kLangNorwegian, kLangSwedish, kLangTurkish,
                                         kLangRussian});
  if (!day_first) out.add(p16(113 + month));
  day_reading(out, day, L, phrase132);
  if (day_first) out.add(p16(113 + month));
  if (korean) {
    if (phrase132)
      add_all(out, {172, 173});
    else
      add_all(out, {172, 229, 227, p16(o.code == 214 ? 214 : 215)});
  }
  return AnnFate::kPlay;
}

// The Korean hour with its half-day word (126 morning, 127 afternoon).
void korean_hour(AnnList& out, unsigned h) {
  // Hours 0 and 12 share the prompt 159 and differ in the half-day word alone. Hour 15 gives 127
  // and 135 + 15 = 150, the same number prompt as hour 3.
  if (h == 0)
    add_all(out, {126, 159});
  else if (h < 12)
    add_all(out, {126, p16(147 + h)});
  else if (h == 12)
    add_all(out, {127, 159});
  else
    add_all(out, {127, p16(135 + h)});
}

// The Russian hour: the number, then the hour word in its case. The hour 24 reads
// as the hours 21 to 23 do.
void russian_hour(AnnList& out, unsigned h) {
  if (h == 0)
    out.add(83);
  else if (h <= 20)
    out.add(p16(84 + h));
  else
    add_all(out, {104, p16(64 + h)});
  // The noun form follows the last number spoken: 1 and 21 take 201; 2 to 4 and 22 to 24 take 202;
  // the rest, 0 and 11 to 14 among them, take 200.
  if (h == 1 || h == 21)
    out.add(201);
  else if ((h >= 2 && h <= 4) || h >= 22)
    out.add(202);
  else
    out.add(200);
}

// Hours 13 and above where Danish, Swedish and Turkish count to 24.
void hour_from_21(AnnList& out, unsigned h, uint8_t L) {
  // Danish speaks the unit before the tens: hour 23 gives 189, 104 there, and 104, 87 in the other
  // languages.
  if (h <= 20)
    out.add(p16(84 + h));
  else if (L == kLangDanish)
    add_all(out, {p16(166 + h), 104});
  else
    add_all(out, {104, p16(64 + h)});
}

// The body of an order that holds the hour alone.
void hour_only(AnnList& out, unsigned h, uint8_t L, uint16_t code) {
  if (L == kLangRussian) return russian_hour(out, h);
  if (L == kLangKorean) {
    // Hour 0 is caught here because korean_hour would read it with 159 instead of 147.
    if (h == 0)
      add_all(out, {126, 147});
    else
      korean_hour(out, h);
    return;
  }
  // These languages count on to 24; the rest use twelve hours plus 126 or 127, so hour 15 becomes
  // 72 + 15 = 87, then 127.
  const bool plain = !ann_lang_in(L, {kLangDanish, kLangItalian, kLangSwedish, kLangTurkish});
  if (h <= 11) {
    out.add(p16(84 + h));
    if (plain) out.add(126);
  } else if (h == 12) {
    out.add(96);
    if (plain) out.add(127);
  } else if (L == kLangItalian) {
    if (h <= 20)
      out.add(p16(84 + h));
    else if (h == 21)
      out.add(177);
    else if (h == 24 && code == 27)
      out.add(84);
    else
      add_all(out, {104, p16(64 + h)});
  } else if (!plain) {
    hour_from_21(out, h, L);
  } else {
    add_all(out, {p16(72 + h), 127});
  }
}

// The hour ahead of the minutes.
void hour_part(AnnList& out, unsigned h, uint8_t L) {
  switch (L) {
    case kLangRussian: return russian_hour(out, h);
    case kLangKorean: return korean_hour(out, h);
    case kLangDanish:
    case kLangSwedish:
    case kLangTurkish: return hour_from_21(out, h, L);
    case kLangItalian:
      if (h <= 20)
        out.add(p16(84 + h));
      else if (h == 21)
        out.add(177);
      else if (h == 24)
        out.add(84);
      else
        add_all(out, {104, p16(64 + h)});
      // Italian takes 126 here, between hour and minutes, so compose_time leaves it out when it
      // adds the closing half-day prompt.
      out.add(126);
      return;
    // Twelve-hour reading without the half-day word, which compose_time adds after the minutes.
    default: out.add(h <= 12 ? p16(84 + h) : p16(72 + h)); return;
  }
}

void russian_minutes(AnnList& out, unsigned mi) {
  const unsigned t = mi / 10, u = mi % 10;
  // Minutes 1 and 2 replace the usual number prompts 85 and 86 with 198 and 199, and the closing
  // word changes with the count: 204, 205 or 203. Minute 41 gives 106, 198, 204; minute 45 gives
  // 106, 89, 203.
  if (mi == 1) {
    add_all(out, {198, 204});
  } else if (mi == 2) {
    add_all(out, {199, 205});
  } else if (mi <= 4) {
    add_all(out, {p16(84 + mi), 205});
  } else if (mi <= 20) {
    add_all(out, {p16(84 + mi), 203});
  } else if (mi < 60) {
    out.add(p16(102 + t));
    if (u == 1 || u == 2)
      out.add(u == 1 ? 198 : 199);
    else if (u > 2)
      out.add(p16(84 + u));
    out.add(u == 1 ? 204 : (u >= 2 && u <= 4) ? 205 : 203);
  }
}

// The minutes, nothing for 0.
void minute_part(AnnList& out, unsigned mi, uint8_t L) {
  if (mi == 0) return;
  if (L == kLangRussian) return russian_minutes(out, mi);
  const unsigned t = mi / 10, u = mi % 10;
  // Below ten most languages put a filler prompt before the digit, 83 in Turkish and 84 elsewhere:
  // minute 5 gives 84, 89, but just 89 in the four listed.
  if (t == 0) {
    if (!ann_lang_in(L, {kLangDanish, kLangItalian, kLangKorean, kLangSwedish}))
      out.add(L == kLangTurkish ? 83 : 84);
    out.add(p16(84 + u));
  } else if (t == 1) {
    if (u == 0)
      out.add(94);
    else if (L == kLangKorean)
      add_all(out, {94, p16(84 + u)});
    else
      out.add(p16(94 + u));
  } else if (u == 0) {
    out.add(p16(102 + t));
  } else if (L == kLangItalian && (u == 1 || u == 8)) {
    // Italian has joined prompts for these endings, two apart per ten: 21 gives 173 + 4 = 177 and
    // 58 gives 174 + 10 = 184.
    out.add(p16((u == 1 ? 173 : 174) + 2 * t));
  } else if (L == kLangDanish) {
    add_all(out, {p16(186 + u), p16(102 + t)});
  } else {
    add_all(out, {p16(102 + t), p16(84 + u)});
  }
  if (L == kLangKorean) out.add(170);
}

AnnFate compose_time(const AnnOrder& o, AnnList& out) {
  const uint8_t L = o.language;
  const bool korean = L == kLangKorean;
  const uint16_t code = o.code;
  if (code == 27)
    out.add(27);
  else if (code != 131)
    out.add(korean ? 223 : code);
  else if (L != kLangRussian)
    out.add(131);
  // The length picks the form: one byte gives a fixed reading, two the hour alone, three or more
  // hour and minutes. A byte is read only when the length covers it, and an empty order reads as
  // 0:00.
  unsigned h = o.data_len >= 2 ? o.data[0] : 0;
  unsigned mi = o.data_len >= 3 ? o.data[1] : 0;
  if (h > kHourLast) h = 0;
  if (mi > kMinuteLast) mi = 0;
  if (o.data_len == 1) {
    switch (L) {
      case kLangDanish: add_all(out, {190, 104}); break;
      case kLangItalian:
      case kLangSwedish:
      case kLangTurkish: add_all(out, {104, 88}); break;
      case kLangKorean: add_all(out, {126, 159}); break;
      case kLangRussian: add_all(out, {83, 200}); break;
      default: add_all(out, {96, 126}); break;
    }
  } else if (o.data_len == 2) {
    hour_only(out, h, L, code);
  } else {
    hour_part(out, h, L);
    minute_part(out, mi, L);
    // The half-day word closes the phrase for the twelve-hour languages, with hour 12 already
    // counted as 127.
    if (!ann_lang_in(L, {kLangDanish, kLangItalian, kLangKorean, kLangSwedish, kLangTurkish, kLangRussian}))
      out.add(h > 11 ? 127 : 126);
  }
  if (korean) {
    if (code == 213)
      add_all(out, {229, 213});
    else if (code == 215)
      add_all(out, {229, 227, 215});
    else if (code == 220)
      add_all(out, {229, 220});
    else
      out.add(173);
  }
  return AnnFate::kPlay;
}

}  // namespace

AnnFate ann_compose_214(const AnnOrder& o, AnnList& out) { return compose_date(o, out, false); }
AnnFate ann_compose_132(const AnnOrder& o, AnnList& out) { return compose_date(o, out, true); }
AnnFate ann_compose_213(const AnnOrder& o, AnnList& out) { return compose_time(o, out); }
AnnFate ann_compose_131(const AnnOrder& o, AnnList& out) { return compose_time(o, out); }
AnnFate ann_compose_27(const AnnOrder& o, AnnList& out) { return compose_time(o, out); }

// The Korean date and time, its bytes taken without limits: a value that names a
// prompt no set holds is refused by the prompt check.
AnnFate ann_compose_236(const AnnOrder& o, AnnList& out) {
  // Another language is refused before the length is looked at, and the two cases return different
  // fates.
  if (o.language != kLangKorean) return AnnFate::kRefuse;
  if (!ann_has_bytes(o, 4)) return AnnFate::kRefuseUnchecked;
  const unsigned mo = o.data[0], d = o.data[1], h = o.data[2], mi = o.data[3];
  add_all(out, {236, p16(113 + mo)});
  korean_day(out, d);
  out.add(172);
  korean_hour(out, h);
  // Minutes of 0 drop the closing 170 as well. Otherwise 45 gives 106, 89, 170 and 15 gives 94,
  // 89, 170.
  if (mi != 0) {
    const unsigned t = mi / 10, u = mi % 10;
    if (t == 0)
      out.add(p16(84 + u));
    else
      out.add(t == 1 ? 94 : p16(102 + t));
    if (t > 0 && u != 0) out.add(p16(84 + u));
    out.add(170);
  }
  out.add(173);
  return AnnFate::kPlay;
}
