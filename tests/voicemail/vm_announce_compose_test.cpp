// Golden tables of the announcement composition: for each phrase family, the prompt
// list and the fate of an order (phrase code, data bytes, prompt-set language),
// grouped by language. Each order is built as the link hands it (phrase code, data,
// set byte) and goes through the decoding and the dispatch.
#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <vector>

#include "voicemail/vm_announce_compose.h"

namespace {

using Prompts = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

struct Composed {
  AnnFate fate;
  Prompts list;
  bool operator==(const Composed& o) const { return fate == o.fate && list == o.list; }
};

std::ostream& operator<<(std::ostream& os, const Composed& c) {
  os << "fate " << int(c.fate) << " {";
  for (size_t i = 0; i < c.list.size(); ++i) os << (i ? ", " : "") << c.list[i];
  return os << "}";
}

// The order's payload: phrase code, `data`, then the set byte.
Bytes payload(uint16_t code, const Bytes& data, uint8_t set = 1) {
  Bytes p = {uint8_t(code >> 8), uint8_t(code)};
  p.insert(p.end(), data.begin(), data.end());
  p.push_back(set);
  return p;
}

Composed compose_payload(const Bytes& p, uint8_t language) {
  AnnOrder o;
  EXPECT_TRUE(ann_decode(p.data(), uint16_t(p.size()), &o));
  o.language = language;
  AnnList list;
  Composed c{ann_compose(o, list), {}};
  c.list.assign(list.entry, list.entry + list.count);
  return c;
}

Composed compose(uint16_t code, const Bytes& data, uint8_t language) {
  return compose_payload(payload(code, data), language);
}

constexpr AnnFate kPlay = AnnFate::kPlay, kRefuse = AnnFate::kRefuse, kShort = AnnFate::kRefuseUnchecked;

struct Case {
  uint16_t code;
  uint8_t language;
  Bytes data;
  Prompts want;
  AnnFate fate = kPlay;
};

void check(const std::vector<Case>& table) {
  for (const Case& c : table) {
    std::ostringstream what;
    what << "phrase " << c.code << ", language " << int(c.language) << ", data {";
    for (uint8_t b : c.data) what << " " << int(b);
    what << " }";
    EXPECT_EQ(compose(c.code, c.data, c.language), (Composed{c.fate, c.want})) << what.str();
  }
}

// The languages that take the default wording of every phrase family.
constexpr uint8_t kDefaultLanguages[] = {kLangEnglishUs, kLangAustralian, kLangHebrew, kLangNewZealand,
                                         kLangEnglishUk, kLangNone, 2, 48};

Prompts number(uint16_t value, uint8_t language) {
  AnnList l;
  uint16_t end = ann_number(l, value, language);
  EXPECT_EQ(end, l.count);
  return Prompts(l.entry, l.entry + l.count);
}

Prompts number_ru(uint16_t value, uint8_t form) {
  AnnList l;
  ann_number_ru(l, value, form);
  return Prompts(l.entry, l.entry + l.count);
}

TEST(AnnCompose, NumberReaderByLanguage) {
  struct Row {
    uint8_t language;
    uint16_t value;
    Prompts want;
  };
  const std::vector<Row> rows = {
      // Default wording.
      {kLangEnglishUs, 0, {19}},
      {kLangEnglishUs, 5, {19, 89}},
      {kLangEnglishUs, 21, {19, 104, 85}},
      {kLangEnglishUs, 1234, {19, 85, 113, 86, 112, 105, 88}},
      {kLangEnglishUs, 20000, {19, 104, 113}},
      {kLangEnglishUs, 65535, {19, 149, 113, 89, 112, 105, 89}},
      {kLangNone, 1234, {19, 85, 113, 86, 112, 105, 88}},
      {kLangNorwegian, 110, {19, 85, 112, 94}},
      {kLangSpanish, 15, {19, 99}},
      {kLangRussian, 21, {19, 104, 85}},
      // Danish: a lone 1 and the units before the tens.
      {kLangDanish, 1, {19, 126}},
      {kLangDanish, 21, {19, 187, 104}},
      {kLangDanish, 101, {19, 85, 112, 85}},
      // Italian: the whole value 1, and the tens with 1 or 8.
      {kLangItalian, 1, {19, 225}},
      {kLangItalian, 128, {19, 85, 112, 178}},
      {kLangItalian, 91, {19, 191}},
      {kLangItalian, 101, {19, 85, 112, 85}},
      {kLangItalian, 11, {19, 95}},
      // Korean: no opening, no count before a lone thousand or hundred, closing 19.
      {kLangKorean, 0, {19}},
      {kLangKorean, 1000, {113, 19}},
      {kLangKorean, 2021, {86, 113, 161, 95, 19}},
      {kLangKorean, 110, {112, 160, 19}},
      {kLangKorean, 7, {101, 19}},
      // Swedish and Turkish: no opening.
      {kLangSwedish, 21, {104, 85}},
      {kLangSwedish, 1234, {85, 113, 86, 112, 105, 88}},
      {kLangTurkish, 21, {104, 85}},
      {kLangTurkish, 0, {}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(number(r.value, r.language), r.want) << "language " << int(r.language) << ", " << r.value;
  for (uint8_t l : kDefaultLanguages) EXPECT_EQ(number(21, l), (Prompts{19, 104, 85})) << int(l);
}

TEST(AnnCompose, RussianNumberReaderForms) {
  struct Row {
    uint8_t form;
    uint16_t value;
    Prompts want;
  };
  const std::vector<Row> rows = {
      {1, 1, {253, 136, 129}},        {0, 3, {87, 2, 130}},
      {1, 1234, {85, 113, 245, 105, 88, 1, 130}},
      {0, 25, {104, 89, 2, 254}},     {1, 0, {1, 254}},
      {0, 0, {2, 254}},               {0, 11, {95, 2, 254}},
      {1, 21, {104, 253, 136, 129}},  {0, 20, {104, 2, 254}},
      {1, 300, {246, 1, 254}},
  };
  for (const Row& r : rows) EXPECT_EQ(number_ru(r.value, r.form), r.want) << "form " << int(r.form) << ", " << r.value;
}

TEST(AnnCompose, CountsByLanguage) {
  const Bytes both_none = {0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<Case> table = {
      // Default wording.
      {19, kLangEnglishUs, {0, 3, 0, 1}, {19, 87, 136, 130, 19, 85, 137, 129}},
      {19, kLangEnglishUs, {0, 1, 0, 0}, {19, 85, 136, 129}},
      {19, kLangEnglishUs, both_none, {19, 135}},
      {19, kLangEnglishUs, {0, 0, 0, 0}, {19, 135}},
      {19, kLangNorwegian, {0, 1, 0, 1}, {19, 85, 136, 129, 19, 85, 137, 129}},
      {19, kLangSpanish, {0, 2, 0, 2}, {19, 86, 136, 130, 19, 86, 137, 130}},
      {19, kLangNone, {0x04, 0xD2, 0, 0}, {19, 85, 113, 86, 112, 105, 88, 136, 130}},
      // Danish: the default shape around its own number reading.
      {19, kLangDanish, {0, 1, 0, 21}, {19, 126, 136, 129, 19, 187, 104, 137, 130}},
      // Italian.
      {19, kLangItalian, {0, 1, 0, 0}, {19, 225, 136, 129}},
      {19, kLangItalian, both_none, {135}},
      {19, kLangItalian, {0, 2, 0, 1}, {19, 86, 223, 130, 19, 225, 129, 137}},
      {19, kLangItalian, {0, 0, 0, 3}, {19, 87, 130, 224}},
      // Korean.
      {19, kLangKorean, {0, 21, 0, 5}, {161, 95, 19, 136, 99, 19, 137}},
      {19, kLangKorean, {0, 0, 0, 0}, {135}},
      // Swedish.
      {19, kLangSwedish, {0, 1, 0, 3}, {136, 85, 137, 87}},
      {19, kLangSwedish, {0, 0, 0, 0}, {19, 135}},
      // Turkish.
      {19, kLangTurkish, {0, 0, 0, 1}, {85, 137, 129, 19}},
      {19, kLangTurkish, {0, 2, 0, 0}, {86, 136, 129, 19}},
      {19, kLangTurkish, both_none, {135}},
      // Russian: the second count opens with 45 behind a first one, else with 19.
      {19, kLangRussian, {0, 1, 0, 3}, {19, 253, 136, 129, 45, 87, 2, 130}},
      {19, kLangRussian, {0, 0, 0, 2}, {19, 86, 2, 130}},
      {19, kLangRussian, {0, 0, 0, 0}, {19, 135}},
      // Both counts must be within the payload; the set byte (1) may end the second.
      {19, kLangEnglishUs, {0, 3}, {}, kShort},
      {19, kLangEnglishUs, {0, 3, 0}, {19, 87, 136, 130, 19, 85, 137, 129}},
  };
  for (uint8_t l : kDefaultLanguages) table.push_back({19, l, {0, 3, 0, 1}, {19, 87, 136, 130, 19, 85, 137, 129}});
  check(table);
}

TEST(AnnCompose, DigitStringsByLanguage) {
  const Bytes digits = {0x12, 0x3A, 0xBC};
  std::vector<Case> table = {
      // Default wording: 10 is 84, 11 and 12 are 53 and 56; nibble 0 is filler.
      {211, kLangEnglishUs, digits, {211, 85, 86, 87, 84, 53, 56}},
      {211, kLangNone, {0x0A, 0x10}, {211, 84, 85}},
      {218, kLangEnglishUs, {0x50}, {218, 89}},
      {219, kLangEnglishUs, {0x05}, {219, 89}},
      {133, kLangEnglishUs, {0x12}, {128, 85, 86}},
      {29, kLangEnglishUs, {0x12}, {29, 85, 86}},
      {30, kLangEnglishUs, {0x12}, {30, 85, 86}},
      {209, kLangEnglishUs, {0x12}, {209, 85, 86}},
      // Korean: own openings and closings, 83 for zero, 238 and 239 for the keys.
      {211, kLangKorean, digits, {224, 228, 85, 86, 87, 83, 238, 239, 211}},
      {218, kLangKorean, {0x50}, {223, 226, 231, 89, 218}},
      {219, kLangKorean, {0x05}, {223, 226, 231, 128, 89, 218}},
      {133, kLangKorean, {0x12}, {128, 85, 86}},
      {29, kLangKorean, {0x12}, {85, 86, 29}},
      {30, kLangKorean, {0x12}, {50, 85, 86, 29}},
      {209, kLangKorean, {0x12}, {224, 225, 85, 86, 209}},
      {241, kLangKorean, {0x12}, {85, 86, 241}},
      {242, kLangKorean, {0xBC}, {238, 239, 242}},
      // Russian: 83 for zero, the keys as in the default.
      {211, kLangRussian, {0xA1, 0xBC}, {211, 83, 85, 53, 56}},
      {241, kLangRussian, {0x12}, {3}, kRefuse},
      {242, kLangRussian, {0x12}, {3}, kRefuse},
      // No digits: the phrase's column.
      {211, kLangEnglishUs, {}, {3}},
      {218, kLangKorean, {}, {3}},
      {133, kLangEnglishUs, {}, {3}, kRefuse},
      {29, kLangEnglishUs, {}, {3}, kRefuse},
      {30, kLangEnglishUs, {}, {30, 83}},
      {30, kLangKorean, {}, {50, 83, 30}},
      {209, kLangKorean, {}, {3}, kRefuse},
      {241, kLangKorean, {}, {3}, kRefuse},
      // A nibble above 12, high or low: the phrase's column.
      {211, kLangEnglishUs, {0x12, 0xD1}, {3}},
      {219, kLangKorean, {0x1D}, {3}},
      {29, kLangEnglishUs, {0xD1}, {3}, kRefuse},
      {30, kLangEnglishUs, {0x1E}, {3}},
      {133, kLangKorean, {0xF0}, {3}, kRefuse},
      {242, kLangKorean, {0x1F}, {3}, kRefuse},
      // Phrases 241 and 242 need a Korean set.
      {241, kLangEnglishUs, {0x12}, {3}, kRefuse},
      {242, kLangNone, {0x12}, {3}, kRefuse},
  };
  for (uint8_t l : {kLangDanish, kLangItalian, kLangNorwegian, kLangSpanish, kLangSwedish, kLangTurkish})
    table.push_back({211, l, digits, {211, 85, 86, 87, 84, 53, 56}});
  for (uint8_t l : kDefaultLanguages) table.push_back({211, l, digits, {211, 85, 86, 87, 84, 53, 56}});
  check(table);
}

// The play list holds 256 prompts: a digit string that fills it plays, one more
// prompt refuses the order unchecked.
TEST(AnnCompose, DigitStringUpToThePlayList) {
  Bytes full(127, 0x11);
  full.push_back(0x10);  // 1 + 254 + 1 prompts
  Composed c = compose(211, full, kLangEnglishUs);
  EXPECT_EQ(c.fate, kPlay);
  ASSERT_EQ(c.list.size(), 256u);
  EXPECT_EQ(c.list.front(), 211);
  EXPECT_EQ(c.list.back(), 85);

  Bytes over(128, 0x11);  // 1 + 256 prompts
  EXPECT_EQ(compose(211, over, kLangEnglishUs), (Composed{kShort, {}}));
  // Korean adds its closing: 2 + 252 + 1 fits, 2 + 254 + 1 does not.
  EXPECT_EQ(compose(211, Bytes(126, 0x11), kLangKorean).list.size(), 255u);
  EXPECT_EQ(compose(211, Bytes(127, 0x11), kLangKorean).fate, kShort);
  // The longest payload a link message carries.
  EXPECT_EQ(compose(209, Bytes(1000, 0x99), kLangNone).fate, kShort);
}

TEST(AnnCompose, ValuesTo200ByLanguage) {
  std::vector<Case> table = {
      // Default wording, digit by digit; data byte 0 is not read.
      {31, kLangEnglishUs, {0xFF, 105}, {31, 85, 84, 89}},
      {31, kLangEnglishUs, {0, 20}, {31, 86, 84}},
      {31, kLangEnglishUs, {0, 7}, {31, 91}},
      {31, kLangEnglishUs, {0, 0}, {31}},
      {31, kLangEnglishUs, {0, 200}, {31, 86, 84, 84}},
      {31, kLangEnglishUs, {0, 201}, {31, 3}},
      // Korean: hundreds with 112, closing 51, 173 (behind the 3 too).
      {31, kLangKorean, {0, 125}, {31, 112, 104, 89, 51, 173}},
      {31, kLangKorean, {0, 200}, {31, 86, 112, 51, 173}},
      {31, kLangKorean, {0, 115}, {31, 112, 94, 89, 51, 173}},
      {31, kLangKorean, {0, 201}, {31, 3, 51, 173}},
      // Russian.
      {31, kLangRussian, {0, 125}, {31, 244, 104, 89}},
      {31, kLangRussian, {0, 30}, {31, 105, 84}},
      {31, kLangRussian, {0, 0}, {31, 83}},
      {31, kLangRussian, {0, 100}, {31, 244}},
      {31, kLangRussian, {0, 20}, {31, 104}},
      {31, kLangRussian, {0, 255}, {31, 3}},
      // Data byte 1 must be within the payload.
      {31, kLangEnglishUs, {}, {}, kShort},
  };
  for (uint8_t l : {kLangDanish, kLangItalian, kLangNorwegian, kLangSpanish, kLangSwedish, kLangTurkish})
    table.push_back({31, l, {0, 105}, {31, 85, 84, 89}});
  for (uint8_t l : kDefaultLanguages) table.push_back({31, l, {0, 105}, {31, 85, 84, 89}});
  check(table);
}

TEST(AnnCompose, ValuesTo64ByLanguage) {
  std::vector<Case> table = {
      // Default wording.
      {33, kLangEnglishUs, {5}, {33, 89}},
      {33, kLangEnglishUs, {10}, {33, 94}},
      {33, kLangEnglishUs, {15}, {33, 99}},
      {33, kLangEnglishUs, {20}, {33, 104}},
      {33, kLangEnglishUs, {64}, {33, 108, 88}},
      {33, kLangEnglishUs, {0}, {33, 3}},
      {33, kLangEnglishUs, {65}, {33, 3}},
      // Italian: 21 to 61 with 1 or 8 are one prompt.
      {33, kLangItalian, {21}, {33, 177}},
      {33, kLangItalian, {28}, {33, 178}},
      {33, kLangItalian, {61}, {33, 185}},
      {33, kLangItalian, {25}, {33, 104, 89}},
      // Danish: the units before the tens.
      {33, kLangDanish, {21}, {33, 187, 104}},
      {33, kLangDanish, {40}, {33, 106}},
      // Korean: the teens as ten and a unit, closing 51, 173.
      {33, kLangKorean, {15}, {33, 94, 89, 51, 173}},
      {33, kLangKorean, {5}, {33, 89, 51, 173}},
      {33, kLangKorean, {0}, {33, 3, 51, 173}},
      // Russian ordinals.
      {33, kLangRussian, {5}, {33, 152}},
      {33, kLangRussian, {20}, {33, 167}},
      {33, kLangRussian, {21}, {33, 104, 148}},
      {33, kLangRussian, {30}, {33, 105, 147}},
      {33, kLangRussian, {65}, {33, 3}},
  };
  for (uint8_t l : {kLangNorwegian, kLangSpanish, kLangSwedish, kLangTurkish})
    table.push_back({33, l, {21}, {33, 104, 85}});
  for (uint8_t l : kDefaultLanguages) table.push_back({33, l, {21}, {33, 104, 85}});
  check(table);
}

TEST(AnnCompose, ValuesTo255ByLanguage) {
  std::vector<Case> table = {
      // Default wording (the languages the phrase serves).
      {177, kLangEnglishUs, {0}, {196, 197}},
      {177, kLangEnglishUs, {125}, {196, 85, 112, 104, 89, 197}},
      {177, kLangEnglishUs, {11}, {196, 95, 197}},
      {177, kLangEnglishUk, {255}, {196, 86, 112, 107, 89, 197}},
      // Korean: no opening; a lone 1 is 196.
      {177, kLangKorean, {1}, {196, 197}},
      {177, kLangKorean, {0}, {197}},
      {177, kLangKorean, {101}, {112, 95, 197}},
      {177, kLangKorean, {21}, {161, 95, 197}},
      {177, kLangKorean, {30}, {162, 197}},
      // Italian and Danish.
      {177, kLangItalian, {21}, {196, 177, 197}},
      {177, kLangItalian, {28}, {196, 178, 197}},
      {177, kLangDanish, {1}, {196, 126, 197}},
      {177, kLangDanish, {21}, {196, 187, 104, 197}},
      // Turkish ordinals.
      {177, kLangTurkish, {5}, {196, 152, 197}},
      {177, kLangTurkish, {10}, {196, 157, 197}},
      {177, kLangTurkish, {15}, {196, 162, 197}},
      {177, kLangTurkish, {20}, {196, 167, 197}},
      {177, kLangTurkish, {25}, {196, 104, 152, 197}},
      // Russian.
      {177, kLangRussian, {125}, {196, 244, 104, 152, 197}},
      {177, kLangRussian, {0}, {196, 134, 197}},
      {177, kLangRussian, {100}, {196, 244, 197}},
      {177, kLangRussian, {15}, {196, 162, 197}},
      // A language the phrase does not serve: the lone 164.
      {177, 2, {5}, {}, AnnFate::kLone164},
      {177, 48, {5}, {}, AnnFate::kLone164},
      {177, kLangNone, {5}, {}, AnnFate::kLone164},
  };
  for (uint8_t l : {kLangEnglishUs, kLangAustralian, kLangHebrew, kLangNewZealand, kLangNorwegian, kLangSpanish,
                    kLangSwedish, kLangEnglishUk})
    table.push_back({177, l, {21}, {196, 104, 85, 197}});
  check(table);
}

TEST(AnnCompose, AddressesByLanguage) {
  std::vector<Case> table = {
      // Default wording, digit by digit.
      {62, kLangEnglishUs, {192, 168, 0, 10}, {62, 85, 93, 86, 138, 85, 90, 92, 138, 84, 138, 85, 84}},
      {62, kLangEnglishUs, {100, 0, 5, 0}, {62, 85, 84, 84, 138, 84, 138, 89, 138, 84}},
      {63, kLangEnglishUs, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
       {63, 84, 84, 85, 139, 86, 140, 87, 141, 88, 142, 89, 143}},
      {63, kLangEnglishUs, {0xFF, 0x90, 0, 0, 0, 0}, {63, 144, 144, 93, 84, 84, 84, 84, 84, 84, 84, 84, 84}},
      // Russian: whole numbers; 83 for a zero nibble and 45 between the bytes.
      {62, kLangRussian, {100, 200, 0, 1}, {62, 244, 138, 245, 138, 83, 138, 85}},
      {62, kLangRussian, {10, 21, 30, 255}, {62, 94, 138, 104, 85, 138, 105, 138, 245, 107, 89}},
      {63, kLangRussian, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
       {63, 83, 83, 45, 85, 139, 45, 86, 140, 45, 87, 141, 45, 88, 142, 45, 89, 143}},
      // The fixed bytes must be within the payload (the set byte may be the last).
      {62, kLangEnglishUs, {1, 2}, {}, kShort},
      {62, kLangEnglishUs, {1, 2, 3}, {62, 85, 138, 86, 138, 87, 138, 85}},
      {63, kLangEnglishUs, {1, 2, 3, 4}, {}, kShort},
  };
  for (uint8_t l : {kLangDanish, kLangItalian, kLangKorean, kLangNorwegian, kLangSpanish, kLangSwedish,
                    kLangTurkish})
    table.push_back({62, l, {1, 2, 3, 4}, {62, 85, 138, 86, 138, 87, 138, 88}});
  for (uint8_t l : kDefaultLanguages) table.push_back({62, l, {1, 2, 3, 4}, {62, 85, 138, 86, 138, 87, 138, 88}});
  for (uint8_t l : kDefaultLanguages)
    table.push_back({63, l, {0xA0, 0, 0, 0, 0, 0x0B}, {63, 139, 84, 84, 84, 84, 84, 84, 84, 84, 84, 84, 140}});
  check(table);
}

TEST(AnnCompose, FixedAndSinglePhrasesByLanguage) {
  std::vector<Case> table = {
      // Korean only: elsewhere the single prompt of the phrase's own number.
      {210, kLangKorean, {}, {224, 225, 210}},
      {212, kLangKorean, {}, {223, 226, 227, 212}},
      {217, kLangKorean, {}, {223, 227, 217, 230}},
      {221, kLangKorean, {}, {223, 225, 221}},
      {222, kLangKorean, {}, {223, 225, 222}},
      {217, kLangEnglishUs, {}, {217}},
      {210, kLangRussian, {}, {210}},
      {222, kLangNone, {7}, {222}},
      // Phrase 255.
      {255, kLangSwedish, {}, {255}},
      {255, kLangEnglishUs, {}, {10}},
      {255, kLangKorean, {}, {10}},
      // Codes without a builder, and those out of the prompt range (the check refuses them).
      {5, kLangEnglishUs, {}, {5}},
      {18, kLangKorean, {1, 2}, {18}},
      {300, kLangEnglishUs, {}, {300}},
      {256, kLangNone, {}, {256}},
      {0, kLangNone, {}, {0}},
  };
  for (uint8_t l : {kLangDanish, kLangItalian, kLangNorwegian, kLangSpanish, kLangTurkish, kLangRussian})
    table.push_back({255, l, {}, {10}});
  for (uint8_t l : kDefaultLanguages) {
    table.push_back({255, l, {}, {10}});
    table.push_back({212, l, {}, {212}});
  }
  check(table);
}

TEST(AnnCompose, DatesByLanguage) {
  const Prompts k214 = {172, 229, 227, 214};
  auto korean = [&](Prompts body, Prompts close) {
    Prompts p = {223};
    p.insert(p.end(), body.begin(), body.end());
    p.insert(p.end(), close.begin(), close.end());
    return p;
  };
  std::vector<Case> table = {
      // Default wording: month first, ordinal days.
      {214, kLangEnglishUs, {3, 21}, {214, 116, 104, 148}},
      {214, kLangEnglishUs, {3, 5}, {214, 116, 152}},
      {214, kLangEnglishUs, {3, 30}, {214, 116, 168}},
      {214, kLangEnglishUs, {3, 31}, {214, 116, 105, 148}},
      {214, kLangEnglishUs, {3, 0}, {214, 116, 147}},
      {214, kLangEnglishUs, {13, 1}, {214, 114, 148}},
      {214, kLangEnglishUs, {0, 1}, {214, 113, 148}},
      {214, kLangEnglishUs, {3, 32}, {214, 116}},
      {216, kLangNone, {12, 20}, {216, 125, 167}},
      {132, kLangEnglishUs, {5, 22}, {132, 118, 104, 149}},
      // Danish: day first.
      {214, kLangDanish, {3, 5}, {214, 152, 116}},
      {214, kLangDanish, {3, 21}, {214, 177, 116}},
      {214, kLangDanish, {3, 30}, {214, 168, 116}},
      {214, kLangDanish, {3, 31}, {214, 186, 116}},
      // Italian: day first, cardinal days.
      {214, kLangItalian, {3, 21}, {214, 177, 116}},
      {214, kLangItalian, {3, 1}, {214, 148, 116}},
      {214, kLangItalian, {3, 5}, {214, 89, 116}},
      {214, kLangItalian, {3, 0}, {214, 84, 116}},
      {214, kLangItalian, {3, 25}, {214, 104, 89, 116}},
      {214, kLangItalian, {3, 28}, {214, 178, 116}},
      {214, kLangItalian, {3, 30}, {214, 105, 116}},
      {214, kLangItalian, {3, 31}, {214, 179, 116}},
      // Korean: opening 223, month first, closings per phrase.
      {214, kLangKorean, {3, 21}, korean({116, 104, 85}, k214)},
      {214, kLangKorean, {3, 5}, korean({116, 89}, k214)},
      {214, kLangKorean, {3, 15}, korean({116, 94, 89}, k214)},
      {214, kLangKorean, {3, 20}, korean({116, 104}, k214)},
      {214, kLangKorean, {3, 31}, korean({116, 105, 85}, k214)},
      {216, kLangKorean, {3, 21}, korean({116, 104, 85}, {172, 229, 227, 215})},
      {132, kLangKorean, {5, 22}, {132, 118, 104, 86, 172, 173}},
      // Norwegian and Swedish: day first, default days.
      {214, kLangNorwegian, {3, 5}, {214, 152, 116}},
      {214, kLangSwedish, {3, 21}, {214, 104, 148, 116}},
      // Spanish: month first, cardinal days; Turkish the same days, day first.
      {214, kLangSpanish, {3, 5}, {214, 116, 89}},
      {214, kLangSpanish, {3, 25}, {214, 116, 104, 89}},
      {214, kLangSpanish, {3, 0}, {214, 116, 84}},
      {214, kLangTurkish, {3, 5}, {214, 89, 116}},
      {214, kLangTurkish, {3, 31}, {214, 105, 85, 116}},
      // Russian: day first; phrase 132 has no opening and its own ordinals.
      {214, kLangRussian, {3, 1}, {214, 206, 116}},
      {214, kLangRussian, {3, 3}, {214, 177, 116}},
      {214, kLangRussian, {3, 21}, {214, 104, 206, 116}},
      {214, kLangRussian, {3, 23}, {214, 104, 177, 116}},
      {214, kLangRussian, {3, 30}, {214, 195, 116}},
      {214, kLangRussian, {3, 31}, {214, 195, 206, 116}},
      {214, kLangRussian, {3, 0}, {214, 116}},
      {132, kLangRussian, {5, 22}, {104, 224, 118}},
      {132, kLangRussian, {5, 1}, {223, 118}},
      {132, kLangRussian, {5, 0}, {222, 118}},
      {132, kLangRussian, {5, 30}, {243, 118}},
      {132, kLangRussian, {5, 31}, {105, 223, 118}},
      // Month and day must be within the payload.
      {214, kLangEnglishUs, {}, {}, kShort},
  };
  for (uint8_t l : kDefaultLanguages) table.push_back({214, l, {3, 21}, {214, 116, 104, 148}});
  check(table);
}

TEST(AnnCompose, TimesByLanguage) {
  std::vector<Case> table = {
      // Default wording: 12-hour words 126 and 127 behind the time.
      {213, kLangEnglishUs, {14, 5}, {213, 86, 84, 89, 127}},
      {213, kLangEnglishUs, {12, 30}, {213, 96, 105, 127}},
      {213, kLangEnglishUs, {0, 0}, {213, 84, 126}},
      {213, kLangEnglishUs, {24, 0}, {213, 96, 127}},
      {213, kLangEnglishUs, {9, 60}, {213, 93, 108, 126}},
      {213, kLangEnglishUs, {9, 61}, {213, 93, 126}},
      {213, kLangEnglishUs, {25, 10}, {213, 84, 94, 126}},
      {213, kLangEnglishUs, {}, {213, 96, 126}},
      {213, kLangEnglishUs, {9}, {213, 93, 126}},
      {213, kLangEnglishUs, {12}, {213, 96, 127}},
      {220, kLangEnglishUs, {15}, {220, 87, 127}},
      {131, kLangEnglishUs, {7, 1}, {131, 91, 84, 85, 126}},
      {27, kLangNone, {7, 1, 9}, {27, 91, 84, 85, 126}},
      // Danish.
      {213, kLangDanish, {21, 45}, {213, 187, 104, 191, 106}},
      {213, kLangDanish, {9, 5}, {213, 93, 89}},
      {213, kLangDanish, {}, {213, 190, 104}},
      {213, kLangDanish, {9}, {213, 93}},
      {213, kLangDanish, {22}, {213, 188, 104}},
      // Italian.
      {213, kLangItalian, {21, 21}, {213, 177, 126, 177}},
      {213, kLangItalian, {24}, {213, 104, 88}},
      {27, kLangItalian, {24}, {27, 84}},
      {213, kLangItalian, {24, 10}, {213, 84, 126, 94}},
      {213, kLangItalian, {22, 28}, {213, 104, 86, 126, 178}},
      {213, kLangItalian, {9, 5}, {213, 93, 126, 89}},
      {213, kLangItalian, {}, {213, 104, 88}},
      // Korean: half-day words before the hour, 170 behind the minutes.
      {213, kLangKorean, {9, 15}, {223, 126, 156, 94, 89, 170, 229, 213}},
      {215, kLangKorean, {13}, {223, 127, 148, 229, 227, 215}},
      {213, kLangKorean, {0, 5}, {223, 126, 159, 89, 170, 229, 213}},
      {213, kLangKorean, {0}, {223, 126, 147, 229, 213}},
      {213, kLangKorean, {12, 0}, {223, 127, 159, 229, 213}},
      {213, kLangKorean, {}, {223, 126, 159, 229, 213}},
      {220, kLangKorean, {}, {223, 126, 159, 229, 220}},
      {131, kLangKorean, {7, 1}, {131, 126, 154, 85, 170, 173}},
      {27, kLangKorean, {7, 0}, {27, 126, 154, 173}},
      // Swedish and Turkish: 24-hour readings; Turkish speaks the zero of the minutes.
      {213, kLangSwedish, {22, 5}, {213, 104, 86, 89}},
      {213, kLangSwedish, {21}, {213, 104, 85}},
      {213, kLangSwedish, {}, {213, 104, 88}},
      {213, kLangTurkish, {9, 5}, {213, 93, 83, 89}},
      {213, kLangTurkish, {14, 0}, {213, 98}},
      {213, kLangTurkish, {14}, {213, 98}},
      // Russian: the hour word in its case, the minutes with theirs; 131 without opening.
      {213, kLangRussian, {21, 32}, {213, 104, 85, 201, 105, 199, 205}},
      {213, kLangRussian, {24}, {213, 104, 88, 202}},
      {213, kLangRussian, {24, 5}, {213, 104, 88, 202, 89, 203}},
      {213, kLangRussian, {9, 60}, {213, 93, 200}},
      {213, kLangRussian, {}, {213, 83, 200}},
      {213, kLangRussian, {0, 1}, {213, 83, 200, 198, 204}},
      {213, kLangRussian, {2, 22}, {213, 86, 202, 104, 199, 205}},
      {213, kLangRussian, {5, 25}, {213, 89, 200, 104, 89, 203}},
      {213, kLangRussian, {3, 40}, {213, 87, 202, 106, 203}},
      {213, kLangRussian, {4, 3}, {213, 88, 202, 87, 205}},
      {131, kLangRussian, {7, 1}, {91, 200, 198, 204}},
  };
  for (uint8_t l : {kLangNorwegian, kLangSpanish})
    table.push_back({213, l, {14, 5}, {213, 86, 84, 89, 127}});
  for (uint8_t l : kDefaultLanguages) table.push_back({213, l, {14, 5}, {213, 86, 84, 89, 127}});
  check(table);
}

TEST(AnnCompose, KoreanDateAndTime) {
  check({
      {236, kLangKorean, {3, 14, 13, 45}, {236, 116, 94, 88, 172, 127, 148, 106, 89, 170, 173}},
      {236, kLangKorean, {3, 14, 13, 0}, {236, 116, 94, 88, 172, 127, 148, 173}},
      {236, kLangKorean, {12, 31, 0, 10}, {236, 125, 105, 85, 172, 126, 159, 94, 170, 173}},
      // Taken without limits: prompts above 255 (which the check refuses).
      {236, kLangKorean, {255, 40, 255, 255}, {236, 368, 172, 127, 390, 127, 89, 170, 173}},
      {236, kLangKorean, {3, 14, 13}, {236, 116, 94, 88, 172, 127, 148, 85, 170, 173}},
      {236, kLangKorean, {3, 14}, {}, kShort},
      {236, kLangEnglishUs, {3, 14, 13, 45}, {}, kRefuse},
      {236, kLangRussian, {3, 14, 13, 45}, {}, kRefuse},
      {236, kLangNone, {3, 14, 13, 45}, {}, kRefuse},
  });
}

TEST(AnnCompose, OrderDecoding) {
  AnnOrder o;
  const uint8_t one[] = {0};
  EXPECT_FALSE(ann_decode(one, 1, &o));
  EXPECT_FALSE(ann_decode(one, 0, &o));
  // Phrase 241 always speaks from set 1; without data it plays all of it.
  const uint8_t all[] = {0, 241};
  ASSERT_TRUE(ann_decode(all, 2, &o));
  EXPECT_EQ(o.set, 1);
  EXPECT_EQ(o.data_len, 0);
  EXPECT_EQ(compose_payload({0, 241}, kLangNone).fate, AnnFate::kPlayAll);
  const uint8_t digits[] = {0, 241, 0x12, 3};
  ASSERT_TRUE(ann_decode(digits, 4, &o));
  EXPECT_EQ(o.set, 1);
  EXPECT_EQ(o.data_len, 2);
  // Every other code without its set byte is refused unchecked.
  for (uint16_t code : {5, 19, 211, 213, 255, 300})
    EXPECT_EQ(compose_payload({uint8_t(code >> 8), uint8_t(code)}, kLangNone), (Composed{kShort, {}})) << code;
  const uint8_t order[] = {0, 213, 14, 5, 2};
  ASSERT_TRUE(ann_decode(order, 5, &o));
  EXPECT_EQ(o.code, 213);
  EXPECT_EQ(o.set, 2);
  EXPECT_EQ(o.data_len, 3);
  EXPECT_EQ(o.data, order + 2);
}

}  // namespace
