#include "jet/keys/text_key.h"

#include <cstring>

#include "jet/keys/collation.h"

namespace jet {
namespace {

using collation::Code;
using collation::CodeKind;

// The sort bytes of a key's characters, gathered on the stack and
// appended at once: at most sizeof(Code::sort) per character of the
// indexed prefix, each character's copied as one fixed-size block.
class SortBytes {
 public:
  void Add(const Code& code) {
    std::memcpy(end_, code.sort, sizeof code.sort);
    end_ += code.sort_len;
  }
  void Put(uint8_t b) { *end_++ = b; }
  void AppendTo(std::vector<uint8_t>* out) const {
    out->insert(out->end(), static_cast<const uint8_t*>(bytes_), static_cast<const uint8_t*>(end_));
  }

 private:
  uint8_t bytes_[kMaxIndexedTextChars * sizeof(Code::sort)];
  uint8_t* end_ = bytes_;
};

void InvertFrom(size_t start, std::vector<uint8_t>* out) {
  for (size_t i = start; i < out->size(); ++i) (*out)[i] = static_cast<uint8_t>(~(*out)[i]);
}

// The index value to sort by: the first kMaxIndexedTextChars code units
// without trailing spaces.
std::u16string_view Indexed(std::u16string_view text) {
  if (text.size() > kMaxIndexedTextChars) text = text.substr(0, kMaxIndexedTextChars);
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

// ---- Jet 3 "General" ----------------------------------------------------
//
// Key = sort bytes of every character, then either 0x00 (no accented
// character) or a nibble stream: 0, then per accented character one
// placeholder nibble 2 for each significant position since the previous
// accented character followed by its accent nibble, then 0, padded to a
// whole byte.

const Code* General97Code(char16_t c) {
  if (c <= 0xFF) return &collation::kGeneral97Codes[c];
  // The five bytes Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90,
  // 0x9D) reach us as U+FFFD; they share one code, so U+FFFD takes it.
  if (c == 0xFFFD) return &collation::kGeneral97Codes[0x81];
  // Characters of Windows-1252 outside Latin-1 sort as their 8-bit code.
  size_t lo = 0, hi = collation::kGeneral97MappingCount;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (collation::kGeneral97Mappings[mid].unicode < c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < collation::kGeneral97MappingCount && collation::kGeneral97Mappings[lo].unicode == c) {
    return &collation::kGeneral97Codes[collation::kGeneral97Mappings[lo].byte];
  }
  return nullptr;  // not representable in 8-bit text: ignored
}

class NibbleWriter {
 public:
  explicit NibbleWriter(std::vector<uint8_t>* out) : out_(out) {}
  void Put(uint8_t nibble) {
    nibble &= 0x0F;
    if (high_) {
      out_->push_back(static_cast<uint8_t>(nibble << 4));
    } else {
      out_->back() |= nibble;
    }
    high_ = !high_;
  }

 private:
  std::vector<uint8_t>* out_;
  bool high_ = true;
};

void AppendGeneral97(std::u16string_view text, std::vector<uint8_t>* out) {
  std::vector<uint8_t> accents;  // nibble stream, built apart and appended at the end
  NibbleWriter nibbles(&accents);
  SortBytes sort;
  bool any_accent = false;
  unsigned pending = 0;  // significant positions since the last accented character
  for (char16_t c : text) {
    if (c == 0) {
      // The table calls NUL ignored, but Access 97 writes it as 0x10 (nwind.mdb,
      // MSysModules2 name "Lock\0").
      sort.Put(0x10);
      continue;
    }
    const Code* code = General97Code(c);
    if (code == nullptr) continue;
    switch (code->kind) {
      case CodeKind::kSimple:
      case CodeKind::kSignificant:
        sort.Add(*code);
        pending += code->positions;
        break;
      case CodeKind::kInternational:
        sort.Add(*code);
        if (!any_accent) {
          nibbles.Put(0);
          any_accent = true;
        }
        for (; pending > 0; --pending) nibbles.Put(2);
        nibbles.Put(code->extra[0]);
        break;
      default:
        break;  // ignored
    }
  }
  sort.AppendTo(out);
  if (any_accent) {
    nibbles.Put(0);
    out->insert(out->end(), accents.begin(), accents.end());
  } else {
    out->push_back(0x00);
  }
}

// ---- Jet 4 orders: "General" legacy and Access 2010 "General" -----------
//
// Both build a key the same way from their own tables (the 2010 order has
// two-byte letter weights where the legacy one has one-byte ones).
// Key = sort bytes of every character, 0x01, then up to three trailing
// parts: the accent bytes (one per character position, placeholder 0x02
// for positions without one, trailing 0x00-0x02 trimmed), the extended
// flags (packed three per byte, followed by a fixed suffix) and the
// unprintable characters (position word, 0x06, code).

class Jet4Trailer {
 public:
  // The accent bytes of the character at position `at`, which counts for
  // `positions` positions; positions without an accent byte of their own
  // (the 2010 order has ligatures with one accent byte) get placeholders.
  void Accent(size_t at, const uint8_t* bytes, size_t n, size_t positions) {
    Open(at);
    accents_.insert(accents_.end(), bytes, bytes + n);
    if (n < positions) accents_.insert(accents_.end(), positions - n, 0x02);
    accent_positions_ += positions;
  }

  // A modifier that follows the character before position `at`: it adds to
  // the last accent byte written, or starts the list when there is none.
  void Modify(size_t at, uint8_t amount) {
    Open(at);
    if (!accents_.empty()) {
      accents_.back() = static_cast<uint8_t>(accents_.back() + amount);
    } else {
      accents_.push_back(amount);
      modifier_prefix_ = 1;
    }
  }

  void Unprintable(size_t at, const uint8_t* code, size_t n) {
    // The position counts the accent-list bytes, including placeholders
    // not written yet, but not a leading modifier.
    size_t pos = at;
    if (open_) pos = accents_.size() + (at - accent_positions_) - modifier_prefix_;
    uint16_t word = static_cast<uint16_t>(0x8000 | (7 + 4 * pos));
    unprintables_.push_back(static_cast<uint8_t>(word >> 8));
    unprintables_.push_back(static_cast<uint8_t>(word));
    unprintables_.push_back(0x06);
    unprintables_.insert(unprintables_.end(), code, code + n);
  }

  void Flag(uint8_t flag) { flags_.push_back(flag); }

  void WriteTo(std::vector<uint8_t>* out) {
    out->push_back(0x01);
    while (!accents_.empty() && accents_.back() <= 0x02) accents_.pop_back();
    bool has_unprintables = !unprintables_.empty();
    bool has_flags = !flags_.empty();
    out->insert(out->end(), accents_.begin(), accents_.end());
    if (!has_flags && !has_unprintables) return;
    out->push_back(0x01);
    out->push_back(0x01);
    if (has_flags) {
      while (!flags_.empty() && flags_.back() == 0x03) flags_.pop_back();
      uint8_t cur = 0x80;
      int used = 0;
      for (uint8_t f : flags_) {
        cur = static_cast<uint8_t>(cur | (f << ((2 - used) * 2)));
        if (++used == 3) {
          out->push_back(cur);
          cur = 0x80;
          used = 0;
        }
      }
      if (used > 0) out->push_back(cur);
      static constexpr uint8_t kFlagSuffix[] = {0xFF, 0x02, 0x80, 0xFF, 0x80};
      out->insert(out->end(), std::begin(kFlagSuffix), std::end(kFlagSuffix));
      if (has_unprintables) out->push_back(0xFF);
    }
    if (has_unprintables) {
      out->push_back(0x01);
      out->insert(out->end(), unprintables_.begin(), unprintables_.end());
    }
  }

 private:
  // Starts the accent list if needed and fills placeholders up to `at`.
  void Open(size_t at) {
    open_ = true;
    if (accent_positions_ < at) {
      accents_.insert(accents_.end(), at - accent_positions_, 0x02);
      accent_positions_ = at;
    }
  }

  bool open_ = false;
  std::vector<uint8_t> accents_;
  size_t accent_positions_ = 0;  // positions the accent list covers
  size_t modifier_prefix_ = 0;
  std::vector<uint8_t> unprintables_;
  std::vector<uint8_t> flags_;
};

const Code* Jet4Codes(TextSortOrder order) {
  return order == TextSortOrder::kGeneral2010 ? collation::kGeneral2010Codes : collation::kGeneralLegacyCodes;
}

// Appends the key of `text`; returns whether a character of several
// letters is among its characters (TextKeyFormsMayDiffer).
bool AppendJet4(const Code* codes, std::u16string_view text, TextKeyForm form, std::vector<uint8_t>* out) {
  // Its lists allocate only for a key that has accents, flags or
  // unprintable characters. Not a thread_local kept between keys: the
  // engine's threads outlive their jobs, parked, and would keep it too.
  Jet4Trailer trailer;
  SortBytes sort;
  bool several = false;
  size_t position = 0;  // positions of the characters that wrote sort bytes so far
  for (char16_t c : text) {
    const Code& code = codes[c];
    several = several || code.positions > 1;
    const size_t here = position;
    const size_t step = form == TextKeyForm::kAccess ? code.positions : 1;
    switch (code.kind) {
      case CodeKind::kSimple:
      case CodeKind::kSignificant:
        sort.Add(code);
        position += step;
        break;
      case CodeKind::kInternational:
        sort.Add(code);
        position += step;
        trailer.Accent(here, code.extra, code.extra_len, step);
        break;
      case CodeKind::kInternationalExt:
        sort.Add(code);
        position += step;
        if (code.extra_len > 0) trailer.Accent(here, code.extra, code.extra_len, step);
        trailer.Flag(code.flag);
        break;
      case CodeKind::kUnprintableModifier:
        trailer.Modify(here, code.extra[0]);
        break;
      case CodeKind::kUnprintable:
        trailer.Unprintable(here, code.sort, code.sort_len);
        break;
      case CodeKind::kIgnored:
      case CodeKind::kSurrogate:
        break;
    }
  }
  sort.AppendTo(out);
  trailer.WriteTo(out);
  return several;
}

}  // namespace

void AppendTextKey(TextSortOrder order, std::u16string_view text, bool ascending, std::vector<uint8_t>* out,
                   TextKeyForm form, bool* forms_may_differ) {
  size_t start = out->size();
  text = Indexed(text);
  if (order == TextSortOrder::kGeneral97) {
    AppendGeneral97(text, out);
    if (!ascending) InvertFrom(start, out);
    if (forms_may_differ) *forms_may_differ = false;
    return;
  }
  const bool several = AppendJet4(Jet4Codes(order), text, form, out);
  if (forms_may_differ) *forms_may_differ = several;
  if (!ascending) {
    out->push_back(0x00);
    InvertFrom(start, out);
  }
  out->push_back(0x00);
}

bool TextKeyFormsMayDiffer(TextSortOrder order, std::u16string_view text) {
  if (order == TextSortOrder::kGeneral97) return false;
  const Code* codes = Jet4Codes(order);
  for (char16_t c : Indexed(text))
    if (codes[c].positions > 1) return true;
  return false;
}

}  // namespace jet
