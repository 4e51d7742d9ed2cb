// Property blobs (MSysObjects.LvProp): read in either form, written in the
// Jet 4 one, and reduced to a canonical text for the comparison.
#include <cstring>
#include <string>
#include <vector>

#include "jet/format/text.h"
#include "jet/format/value.h"
#include "jet/write/convert_internal.h"

namespace jet::conversion {

namespace {

// Both encodings come out as UTF-8, so a parsed blob no longer depends on the version it was read
// from.
std::string PropText(ByteSpan b, JetVersion v, uint16_t code_page) {
  return v == JetVersion::kJet3 ? DecodeCodePage(b, code_page) : DecodeUcs2(b);
}

// Parses a property blob of either version; nullopt when it does not parse

}  // namespace

// Reading and writing both ask this to decide whether a value is recoded or copied byte for byte,
// so the two stay in step.
bool IsTextProperty(uint8_t type) { return type == kTypeText || type == kTypeMemo; }

// Walks length-prefixed chunks after the signature. A length that does not add up, or a chunk type
// not known here, rejects the whole blob, so a caller never gets half of one.
std::optional<PropBlob> ParseProps(ByteSpan b, JetVersion v, uint16_t code_page) {
  const char* sig = v == JetVersion::kJet3 ? "KKD" : "MR2";
  // Four bytes are compared, so the literal's closing NUL is part of the signature.
  if (b.size() < 4 || std::memcmp(b.data(), sig, 4) != 0) return std::nullopt;
  PropBlob blob;
  size_t at = 4;
  while (at < b.size()) {
    uint32_t len;
    uint16_t type;
    // The length counts its own 4 bytes and the 2 of the type. Below 6, the subtraction for the
    // body would wrap, and a length of 0 would keep the loop in place.
    if (!GetU32(b, at, &len) || !GetU16(b, at + 4, &type) || len < 6 || !Fits(b.size(), at, len)) return std::nullopt;
    ByteSpan body = b.subspan(at + 6, len - 6);
    if (type == 0x80) {
      size_t p = 0;
      while (p < body.size()) {
        uint16_t n;
        if (!GetU16(body, p, &n) || !Fits(body.size(), p + 2, n)) return std::nullopt;
        // List order is kept here and in WriteJet4Props, because entries carry an index and not a
        // name.
        blob.names.push_back(PropText(body.subspan(p + 2, n), v, code_page));
        p += 2 + size_t{n};
      }
    } else if (type <= 2) {
      PropChunk chunk;
      chunk.type = type;
      uint32_t block;
      uint16_t n;
      // The block length covers itself (4), the name length (2) and the name: a 10-byte name needs
      // a block of 16, and entries start at offset 16.
      if (!GetU32(body, 0, &block) || !GetU16(body, 4, &n) || block != 6u + n || !Fits(body.size(), 6, n))
        return std::nullopt;
      chunk.name = PropText(body.subspan(6, n), v, code_page);
      size_t p = block;
      while (p < body.size()) {
        uint16_t elen, vlen;
        PropEntry e;
        // An entry has 8 bytes before its value, so a 4-byte value needs an entry length of 12.
        // Requiring this also moves the loop on by at least 8 bytes each time.
        if (!GetU16(body, p, &elen) || !GetU8(body, p + 2, &e.ddl) || !GetU8(body, p + 3, &e.type) ||
            !GetU16(body, p + 4, &e.name_index) || !GetU16(body, p + 6, &vlen) || elen != 8u + vlen ||
            !Fits(body.size(), p + 8, vlen))
          return std::nullopt;
        ByteSpan value = body.subspan(p + 8, vlen);
        if (IsTextProperty(e.type)) {
          std::string t = PropText(value, v, code_page);
          e.value.assign(t.begin(), t.end());
        } else {
          e.value.assign(value.begin(), value.end());
        }
        chunk.entries.push_back(std::move(e));
        p += elen;
      }
      blob.chunks.push_back(std::move(chunk));
    } else {
      return std::nullopt;
    }
    at += len;
  }
  return blob;
}

// The name list is written first, even when empty, then the chunks in their parsed order.
Bytes WriteJet4Props(const PropBlob& blob) {
  Bytes out = {'M', 'R', '2', 0};
  auto chunk = [&](uint16_t type, const Bytes& body) {
    Put32(out, static_cast<uint32_t>(body.size() + 6));
    Put16(out, type);
    out.insert(out.end(), body.begin(), body.end());
  };
  Bytes names;
  for (const std::string& n : blob.names) {
    std::u16string u = Utf8ToUtf16(n);
    Put16(names, static_cast<uint16_t>(u.size() * 2));
    PutUtf16(names, u);
  }
  chunk(0x80, names);
  for (const PropChunk& c : blob.chunks) {
    Bytes body;
    std::u16string u = Utf8ToUtf16(c.name);
    Put32(body, static_cast<uint32_t>(6 + u.size() * 2));
    Put16(body, static_cast<uint16_t>(u.size() * 2));
    PutUtf16(body, u);
    for (const PropEntry& e : c.entries) {
      Bytes value;
      if (IsTextProperty(e.type)) {
        PutUtf16(value, Utf8ToUtf16(std::string(e.value.begin(), e.value.end())));
      } else {
        value = e.value;
      }
      // The entry length is 16 bits and includes the 8 header bytes, so a value may have 65527
      // bytes at most. Text can outgrow this through recoding: 40000 ASCII characters take 80000
      // bytes in UTF-16. The check must precede the narrowing casts.
      if (value.size() > 0xFFFF - 8) Refuse("a property value is too long for the 2000 format");
      Put16(body, static_cast<uint16_t>(8 + value.size()));
      body.push_back(e.ddl);
      body.push_back(e.type);
      Put16(body, e.name_index);
      Put16(body, static_cast<uint16_t>(value.size()));
      body.insert(body.end(), value.begin(), value.end());
    }
    chunk(c.type, body);
  }
  return out;
}

// A version-free text form of a property blob: what the comparison of the
// converted file with its source compares.
std::string PropsCanon(const PropBlob& blob) {
  // The order of names, chunks and entries counts: the same properties in another order give
  // another text.
  std::string s;
  for (const std::string& n : blob.names) s += "n:" + n + "\n";
  for (const PropChunk& c : blob.chunks) {
    s += "c:" + std::to_string(c.type) + ":" + c.name + "\n";
    for (const PropEntry& e : c.entries) {
      s += "e:" + std::to_string(e.ddl) + ":" + std::to_string(e.type) + ":" + std::to_string(e.name_index) + ":";
      s.append(e.value.begin(), e.value.end());
      s += "\n";
    }
  }
  return s;
}

}  // namespace jet::conversion
