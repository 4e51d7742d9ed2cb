// Compiled-in sort-code tables of the text sort orders that Jet 3, Jet 4
// and ACE index keys use: Jet 3 "General" (Access 97), Jet 4 "General"
// legacy (LCID 1033, sort-order version 0) and the Access 2010 "General"
// (LCID 1033, sort-order version 1).
//
// The tables are generated at build time from the data files in
// jet/keys/collation/ (Apache License 2.0 data; its NOTICE ships with them) by
// jet/keys/collation/make_collation_tables.cc. How a key is built from the codes
// is in jet/keys/text_key.cc and docs/index-keys.md.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jet::collation {

enum class CodeKind : uint8_t {
  kIgnored,              // contributes nothing to the key
  kSimple,               // sort bytes only
  kSignificant,          // Jet 3: sort bytes; a letter that has accented forms
  kInternational,        // sort bytes and accent bytes
  kUnprintable,          // Jet 4: no sort bytes; its code goes to a trailing list
  kUnprintableModifier,  // Jet 4: adds to the previous accent byte
  kInternationalExt,     // Jet 4: sort bytes, optional accent bytes, a 2-bit flag
  kSurrogate,            // Jet 4: UTF-16 surrogate; the tables have no code for it
};

struct Code {
  CodeKind kind;
  uint8_t sort_len;   // number of bytes in `sort`
  uint8_t extra_len;  // number of bytes in `extra`
  uint8_t flag;       // kInternationalExt: 2 or 3
  uint8_t positions;  // accent placeholder positions this character counts for (Jet 4: also unprintable positions)
  uint8_t sort[8];    // sort bytes (kUnprintable: its code bytes)
  uint8_t extra[3];   // accent bytes (kUnprintableModifier: the amount added)
};

// A character outside Latin-1 that Jet 3 sorts as one of its 8-bit codes
// (the Windows-1252 characters at 0x80-0x9F).
struct Mapping {
  uint16_t unicode;
  uint8_t byte;
};

extern const Code kGeneral97Codes[256];
extern const Mapping kGeneral97Mappings[];
extern const size_t kGeneral97MappingCount;
extern const Code kGeneralLegacyCodes[65536];
extern const Code kGeneral2010Codes[65536];

}  // namespace jet::collation
