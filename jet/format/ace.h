// ACE databases (Access 2007 and later, ".accdb"): what sets them apart from
// Jet 4 beyond the version byte the header decodes.
//
// An ACE file keeps Jet 4's pages, rows and index structure. Its own
// encryption (Office encryption, a non-zero key at 0x3E of page 0 and an
// encryption provider described at 0x299) is recognised and refused: the
// engine neither decrypts nor writes it.
#pragma once

#include <string>

#include "jet/base/bytes.h"
#include "jet/format/header.h"

namespace jet {

// For an encrypted ACE header, the encryption it names, e.g. "Office agile
// encryption (4.4)"; empty for a header without a key.
std::string AceEncryptionName(const DatabaseHeader& header);

// Raises kEncoded ("The database '<path>' is encrypted with <name>; not
// supported.") for an encrypted ACE header; returns for any other.
void RefuseAceEncryption(const DatabaseHeader& header, const std::string& path);

// A calculated column (ACE, extended flag 0xC0) stores its value, in the row
// or in its long value, behind a 16-byte block and a u32 length, with 3
// bytes after it. Sets *value to the value's bytes; false when `stored`
// holds no such wrapper.
bool UnwrapCalculatedValue(ByteSpan stored, ByteSpan* value);

}  // namespace jet
