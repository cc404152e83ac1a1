// The announcement order's decoding and dispatch, the two number readers and the
// phrases without data of their own: the single prompt, play-all and the short order.
#include "voicemail/vm_announce_compose.h"

#include "platform/byteorder.h"

bool ann_decode(const uint8_t* payload, uint16_t length, AnnOrder* order) {
  if (length < 2) return false;
  order->code = get_be16(payload);
  order->data = payload + 2;
  order->data_len = static_cast<uint16_t>(length - 2);
  order->set = order->code == kAnnPlayAllCode ? kAnnPlayAllSet : payload[length - 1];
  order->language = kLangNone;
  return true;
}

AnnPhrase ann_phrase_of(const AnnOrder& o) {
  if (o.data_len == 0) return o.code == kAnnPlayAllCode ? kAnnAll : kAnnShort;
  bool korean = o.language == kLangKorean;
  switch (o.code) {
    case 19: return kAnn19;
    case 27: return kAnn27;
    case 29: return kAnn29;
    case 30: return kAnn30;
    case 31: return kAnn31;
    case 33: return kAnn33;
    case 62: return kAnn62;
    case 63: return kAnn63;
    case 131: return kAnn131;
    case 132: return kAnn132;
    case 133: return kAnn133;
    case 177: return kAnn177;
    case 209: return kAnn209;
    case 210: return korean ? kAnn210 : kAnnSingle;
    case 211: case 218: case 219: return kAnn211;
    case 212: return korean ? kAnn212 : kAnnSingle;
    case 213: case 215: case 220: return kAnn213;
    case 214: case 216: return kAnn214;
    case 217: case 221: case 222: return korean ? kAnn217 : kAnnSingle;
    case 236: return kAnn236;
    case 241: return kAnn241;
    case 242: return kAnn242;
    case 255: return kAnn255;
    default: return kAnnSingle;
  }
}

AnnFate ann_compose(const AnnOrder& order, AnnList& out) {
#define ANN_COMPOSER_ENTRY(family, composer, builder) composer,
  static constexpr AnnFate (*kComposers[kAnnPhrases])(const AnnOrder&, AnnList&) = {ANN_PHRASES(ANN_COMPOSER_ENTRY)};
#undef ANN_COMPOSER_ENTRY
  return kComposers[ann_phrase_of(order)](order, out);
}

// Every prompt set numbers its words alike: 84 + k speaks k (1 to 19, 94 is ten),
// 102 + d the tens d x 10, 112 follows a hundreds count and 113 a thousands count.
uint16_t ann_number(AnnList& out, uint16_t value, uint8_t L) {
  const unsigned t = value / 1000, h = value % 1000 / 100, d = value % 100 / 10, u = value % 10;
  const bool korean = L == kLangKorean;
  if (!ann_lang_in(L, {kLangKorean, kLangSwedish, kLangTurkish})) out.add(19);
  if (t > 0) {
    if (!korean || t != 1) out.add(static_cast<uint16_t>(84 + t));
    out.add(113);
  }
  if (h > 0) {
    if (!korean || h != 1) out.add(static_cast<uint16_t>(84 + h));
    out.add(112);
  }
  if (d == 0 && u > 0) {
    if (korean)
      out.add(static_cast<uint16_t>(94 + u));
    else if (L == kLangDanish)
      out.add(u == 1 && t == 0 && h == 0 ? 126 : static_cast<uint16_t>(84 + u));
    else if (L == kLangItalian)
      out.add(value == 1 ? 225 : static_cast<uint16_t>(84 + u));
    else
      out.add(static_cast<uint16_t>(84 + u));
  } else if (d > 0 && u == 0) {
    out.add(korean ? static_cast<uint16_t>(159 + d) : d == 1 ? 94 : static_cast<uint16_t>(102 + d));
  } else if (d > 0) {
    if (korean) {
      out.add(static_cast<uint16_t>(159 + d));
      out.add(static_cast<uint16_t>(94 + u));
    } else if (d == 1) {
      out.add(static_cast<uint16_t>(94 + u));
    } else if (L == kLangDanish) {
      out.add(static_cast<uint16_t>(186 + u));
      out.add(static_cast<uint16_t>(102 + d));
    } else if (L == kLangItalian && (u == 1 || u == 8)) {
      out.add(static_cast<uint16_t>((u == 1 ? 173 : 174) + 2 * d));
    } else {
      out.add(static_cast<uint16_t>(102 + d));
      out.add(static_cast<uint16_t>(84 + u));
    }
  }
  if (korean) out.add(19);
  return out.count;
}

namespace {

// The Russian tail of 0 to 19 with its noun form.
void ru_tail(AnnList& out, unsigned x, uint16_t n, uint16_t s) {
  if (x == 0) {
    out.add(n);
    out.add(254);
  } else if (x == 1) {
    out.add(253);
    out.add(s);
    out.add(129);
  } else {
    out.add(static_cast<uint16_t>(84 + x));
    out.add(n);
    out.add(x <= 4 ? 130 : 254);
  }
}

}  // namespace

uint16_t ann_number_ru(AnnList& out, uint16_t value, uint8_t form) {
  const uint16_t n = form == 1 ? 1 : 2, s = form == 1 ? 136 : 137;
  const unsigned t = value / 1000, h = value % 1000 / 100, m = value % 100, u = value % 10;
  if (t > 0) {
    out.add(static_cast<uint16_t>(84 + t));
    out.add(113);
  }
  if (h > 0) out.add(static_cast<uint16_t>(243 + h));
  if (m < 20) {
    ru_tail(out, m, n, s);
  } else {
    out.add(static_cast<uint16_t>(102 + m / 10));
    ru_tail(out, u, n, s);
  }
  return out.count;
}

// Every code without a builder speaks the prompt of its own number; prompts run to
// 255, so the check refuses a code above.
AnnFate ann_compose_single(const AnnOrder& o, AnnList& out) {
  out.add(o.code);
  return AnnFate::kPlay;
}

// The list is the set's existing prompts, which only the channel side can see.
AnnFate ann_compose_all_prompts(const AnnOrder&, AnnList&) { return AnnFate::kPlayAll; }

// An order without its prompt-set byte.
AnnFate ann_compose_short(const AnnOrder&, AnnList&) { return AnnFate::kRefuseUnchecked; }
