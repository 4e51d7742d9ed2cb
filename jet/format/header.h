// Page 0: format detection and the database header.
//
// Bytes 0x18.. of page 0 (126 bytes in Jet 3, 128 in Jet 4) are masked
// with RC4 under the fixed key C7 DA 39 6B in every file; DecodeHeader
// removes the mask and decodes the fields callers need. The raw page is
// kept so that a writer can reproduce every byte it does not change.
//
// The stored database password is never exposed: PasswordMatches() is the
// only thing that looks at it.
#pragma once

#include <cstdint>
#include <string>

#include "jet/base/bytes.h"
#include "jet/format/format.h"

namespace jet {

struct DatabaseHeader {
  JetVersion version = JetVersion::kJet4;
  // ACE (Access 2007 and later, "Standard ACE DB"): the version byte at
  // 0x14 (0x02 2007, 0x03 2010, 0x04 2013, 0x05 2016, 0x06 2019); 0 for a
  // Jet 3 or Jet 4 file. An ACE file has Jet 4's layout (version kJet4).
  uint8_t ace_version = 0;
  uint32_t page_size = 0;
  uint16_t code_page = 0;          // e.g. 1252
  uint16_t sort_order = 0;         // LCID of the default text sort order (0x0409 "General")
  uint8_t sort_order_version = 0;  // Jet 4: 0 = General (legacy)
  uint32_t database_key = 0;       // non-zero: the database is encoded
  double creation_date = 0;        // Jet 4 only (OLE date); 0 in Jet 3
  bool has_password = false;
  Bytes raw;       // page 0 exactly as stored
  Bytes unmasked;  // page 0 with the header mask removed

  bool encoded() const { return database_key != 0; }
  bool ace() const { return ace_version != 0; }
};

// The password bytes a Jet 3 page 0 stores (in the database's code page),
// up to the first zero byte.
ByteSpan StoredJet3Password(const DatabaseHeader& h);

// Page 0 of the Jet 4 file that a Jet 3 database becomes: the Jet 3 file's
// constants, code page and last 512 bytes kept, version 1 (Access 2000),
// the General (legacy) sort order, `creation_date` (an OLE date) and
// `password` (UCS-2, at most 20 units) masked with the date's whole days,
// and the header mask applied.
Bytes BuildJet4HeaderFromJet3(const DatabaseHeader& jet3, double creation_date, const std::u16string& password);

// Applies (or removes: it is its own inverse) RC4 with `key` to `data`.
void Rc4Apply(ByteSpan key, uint8_t* data, size_t n);

// Recognises the format from the first bytes of a file (at least 0x15 of
// them): Jet 3, or Jet 4 for Jet 4 and ACE files. Raises kUnrecognizedFormat
// ("Unrecognized database format '<path>'.") for anything else.
JetVersion DetectFormat(ByteSpan first_bytes, const std::string& path);

// The ACE version byte of a file's first bytes ("Standard ACE DB" and a
// version byte 0x02-0x06), 0 for anything else.
uint8_t AceVersionByte(ByteSpan first_bytes);

// Decodes page 0 (page_size bytes of the detected version).
DatabaseHeader DecodeHeader(ByteSpan page0, const std::string& path);

// True when `password` (UTF-8) is the database password. A database
// without a password matches any password, the empty one included.
// Passwords compare exactly (case matters).
bool PasswordMatches(const DatabaseHeader& header, const std::string& password);

}  // namespace jet
