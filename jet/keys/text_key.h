// Text index keys: the sort key of one text (or memo) value in one of the
// sort orders Jet 3, Jet 4 and ACE files use. Used by jet/keys/index_key.cc, which
// adds the segment flag byte in front.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace jet {

enum class TextSortOrder : uint8_t {
  kGeneral97,      // Jet 3 "General" (LCID 1033), 8-bit text
  kGeneralLegacy,  // Jet 4 "General" legacy (LCID 1033, sort-order version 0)
  kGeneral2010,    // Access 2010 "General" (LCID 1033, sort-order version 1)
};

// How a Jet 4 key counts the positions of its accent and unprintable
// lists for a character whose sort bytes spell several letters (U+00DF
// "ss", U+00C6 "ae", U+FB01 "fi"): Access counts one position per letter;
// the Jackcess library, which wrote some files, counts one per character.
// The two forms differ only in keys holding such a character before an
// accent or an unprintable character. Jet 3 keys have one form; the
// legacy and 2010 orders both have the two.
enum class TextKeyForm : uint8_t {
  kAccess,
  kPerCharacter,
};

// Longest prefix of a value, in UTF-16 code units, that goes into a key.
inline constexpr size_t kMaxIndexedTextChars = 255;

// Appends the sort key of `text` (UTF-16; for Jet 3 the text as decoded
// from Windows-1252) to `out`. Only the first kMaxIndexedTextChars code
// units count, and trailing spaces of that prefix are dropped. A
// descending key is the ascending one with every byte inverted (the Jet 4
// orders add a final 0x00 after the inverted bytes). `forms_may_differ`,
// when given, is set to TextKeyFormsMayDiffer(order, text), found on the way.
void AppendTextKey(TextSortOrder order, std::u16string_view text, bool ascending, std::vector<uint8_t>* out,
                   TextKeyForm form = TextKeyForm::kAccess, bool* forms_may_differ = nullptr);

// Whether the key of `text` may differ between the two forms: a text in
// a Jet 4 order whose indexed prefix holds a character of several letters.
bool TextKeyFormsMayDiffer(TextSortOrder order, std::u16string_view text);

}  // namespace jet
