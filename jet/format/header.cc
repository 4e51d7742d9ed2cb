#include "jet/format/header.h"

#include <cmath>
#include <cstring>

#include "jet/base/error.h"
#include "jet/format/text.h"

namespace jet {
namespace {

constexpr uint8_t kHeaderKey[4] = {0xC7, 0xDA, 0x39, 0x6B};
constexpr char kJetSignature[] = "Standard Jet DB";
constexpr char kAceSignature[] = "Standard ACE DB";
constexpr size_t kMaskStart = 0x18;
constexpr size_t kVersionOffset = 0x14;
constexpr size_t kJet3Password = 0x42, kJet3PasswordLength = 20;
constexpr size_t kJet4Password = 0x42, kJet4PasswordLength = 40;

[[noreturn]] void Unrecognized(const std::string& path) {
  throw Error(ErrorCode::kUnrecognizedFormat, "Unrecognized database format '" + path + "'.");
}

// The stored password area with every mask removed (Jet 4: the second
// mask derived from the creation date).
Bytes PasswordBytes(const DatabaseHeader& h) {
  if (h.version == JetVersion::kJet3) {
    return Bytes(h.unmasked.begin() + kJet3Password, h.unmasked.begin() + kJet3Password + kJet3PasswordLength);
  }
  Bytes pw(h.unmasked.begin() + kJet4Password, h.unmasked.begin() + kJet4Password + kJet4PasswordLength);
  double date = h.creation_date;
  int32_t whole = 0;
  if (std::isfinite(date) && date > -2147483648.0 && date < 2147483648.0) whole = static_cast<int32_t>(date);
  uint8_t mask[4];
  StoreU32(mask, static_cast<uint32_t>(whole));
  for (size_t i = 0; i < pw.size(); ++i) pw[i] ^= mask[i % 4];
  return pw;
}

bool AllZero(const Bytes& b) {
  for (uint8_t c : b)
    if (c) return false;
  return true;
}

}  // namespace

void Rc4Apply(ByteSpan key, uint8_t* data, size_t n) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  if (!key.empty()) {
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
      j = static_cast<uint8_t>(j + s[i] + key[i % key.size()]);
      std::swap(s[i], s[j]);
    }
  }
  uint8_t i = 0, j = 0;
  for (size_t k = 0; k < n; ++k) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    data[k] ^= s[static_cast<uint8_t>(s[i] + s[j])];
  }
}

uint8_t AceVersionByte(ByteSpan b) {
  if (b.size() <= kVersionOffset || b[0] != 0 || std::memcmp(b.data() + 4, kAceSignature, sizeof kAceSignature) != 0)
    return 0;
  switch (b[kVersionOffset]) {
    case 0x02:  // Access 2007
    case 0x03:  // Access 2010
    case 0x04:  // Access 2013
    case 0x05:  // Access 2016
    case 0x06:  // Access 2019 and later
      return b[kVersionOffset];
    default:
      return 0;
  }
}

JetVersion DetectFormat(ByteSpan b, const std::string& path) {
  // An ACE file keeps Jet 4's pages, rows and indexes: the same layout.
  if (AceVersionByte(b) != 0) return JetVersion::kJet4;
  if (b.size() <= kVersionOffset || b[0] != 0 || std::memcmp(b.data() + 4, kJetSignature, sizeof kJetSignature) != 0)
    Unrecognized(path);
  switch (b[kVersionOffset]) {
    case 0x00:
      return JetVersion::kJet3;
    case 0x01:
      return JetVersion::kJet4;
    default:
      Unrecognized(path);
  }
}

DatabaseHeader DecodeHeader(ByteSpan page0, const std::string& path) {
  JetVersion version = DetectFormat(page0, path);
  const Format& f = FormatFor(version);
  if (page0.size() < f.page_size) Unrecognized(path);
  DatabaseHeader h;
  h.version = version;
  h.ace_version = AceVersionByte(page0);
  h.page_size = f.page_size;
  h.raw.assign(page0.begin(), page0.begin() + f.page_size);
  h.unmasked = h.raw;
  Rc4Apply(ByteSpan(kHeaderKey, 4), h.unmasked.data() + kMaskStart, f.header_mask_length);
  const uint8_t* u = h.unmasked.data();
  h.code_page = LoadU16(u + 0x3C);
  h.database_key = LoadU32(u + 0x3E);
  if (version == JetVersion::kJet3) {
    h.sort_order = LoadU16(u + 0x3A);
  } else {
    h.sort_order = LoadU16(u + 0x6E);
    h.sort_order_version = u[0x71];
    uint64_t bits = LoadU64(u + 0x72);
    std::memcpy(&h.creation_date, &bits, sizeof bits);
  }
  h.has_password = !AllZero(PasswordBytes(h));
  return h;
}

bool PasswordMatches(const DatabaseHeader& h, const std::string& password) {
  Bytes stored = PasswordBytes(h);
  if (AllZero(stored)) return true;
  Bytes given;
  if (h.version == JetVersion::kJet3) {
    std::string enc = EncodeCodePage(password, h.code_page);
    given.assign(enc.begin(), enc.end());
  } else {
    for (char16_t c : Utf8ToUtf16(password)) {
      given.push_back(static_cast<uint8_t>(c));
      given.push_back(static_cast<uint8_t>(c >> 8));
    }
  }
  if (given.size() > stored.size()) return false;
  given.resize(stored.size(), 0);
  // Compare without an early exit so the time does not tell where it differs.
  uint8_t diff = 0;
  for (size_t i = 0; i < stored.size(); ++i) diff |= static_cast<uint8_t>(stored[i] ^ given[i]);
  return diff == 0;
}

ByteSpan StoredJet3Password(const DatabaseHeader& h) {
  ByteSpan stored(h.unmasked.data() + kJet3Password, kJet3PasswordLength);
  size_t n = 0;
  while (n < stored.size() && stored[n] != 0) ++n;
  return stored.first(n);
}

Bytes BuildJet4HeaderFromJet3(const DatabaseHeader& jet3, double creation_date, const std::u16string& password) {
  const Format& f3 = FormatFor(JetVersion::kJet3);
  const Format& f4 = FormatFor(JetVersion::kJet4);
  Bytes h(f4.page_size, 0);
  std::memcpy(h.data(), jet3.unmasked.data(), kVersionOffset);  // page type, constant, signature
  h[kVersionOffset] = 0x01;
  std::memcpy(h.data() + kMaskStart, jet3.unmasked.data() + kMaskStart, 24);  // constants
  StoreU16(h.data() + 0x3C, jet3.code_page);
  uint64_t bits;
  std::memcpy(&bits, &creation_date, 8);
  StoreU32(h.data() + 0x72, static_cast<uint32_t>(bits));
  StoreU32(h.data() + 0x76, static_cast<uint32_t>(bits >> 32));
  // The password, in UCS-2, masked with the creation date's whole days.
  Bytes pw(kJet4PasswordLength, 0);
  for (size_t i = 0; i < password.size() && 2 * i + 1 < pw.size(); ++i) StoreU16(pw.data() + 2 * i, password[i]);
  uint32_t days = static_cast<uint32_t>(static_cast<int32_t>(creation_date));
  uint8_t mask[4];
  StoreU32(mask, days);
  for (size_t i = 0; i < pw.size(); ++i) h[kJet4Password + i] = static_cast<uint8_t>(pw[i] ^ mask[i % 4]);
  // The General (legacy) sort order, 0x0409 version 0.
  h[0x6E] = 0x09;
  h[0x6F] = 0x04;
  const uint8_t tail[8] = {0x54, 0x06, 0x00, 0x00, 0x34, 0x2E, 0x30, 0x00};
  std::memcpy(h.data() + 0x98, tail, 8);
  std::memcpy(h.data() + f4.page_size - 512, jet3.unmasked.data() + f3.page_size - 512, 512);
  Rc4Apply(ByteSpan(kHeaderKey, 4), h.data() + kMaskStart, f4.header_mask_length);
  return h;
}

}  // namespace jet
