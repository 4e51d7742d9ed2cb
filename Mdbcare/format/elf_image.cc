#include "Mdbcare/format/elf_image.h"

#include <algorithm>
#include <cstring>

namespace mdbcare::package {
namespace {

std::string StringAt(std::span<const std::uint8_t> table, std::uint64_t offset, const std::string& what) {
  if (offset >= table.size()) throw FormatError(what + ": string offset outside its table");
  const auto* begin = table.data() + offset;
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(begin, 0, table.size() - offset));
  if (end == nullptr) throw FormatError(what + ": unterminated string");
  return std::string(begin, end);
}

std::uint64_t Word(ByteReader& r, bool is64) { return is64 ? r.U64() : r.U32(); }

}  // namespace

ElfImage ElfImage::Parse(Bytes data, std::string what) {
  ElfImage img;
  img.data_ = std::move(data);
  img.what_ = std::move(what);
  const std::string& w = img.what_;
  const Bytes& d = img.data_;
  if (d.size() < 4 || d[0] != 0x7f || d[1] != 'E' || d[2] != 'L' || d[3] != 'F') {
    throw FormatError(w + ": not an ELF file");
  }
  ByteReader r(img.data_, w);
  auto ident = r.Take(16);
  if (ident[4] != 1 && ident[4] != 2) throw FormatError(w + ": unknown ELF class");
  if (ident[5] != 1) throw FormatError(w + ": not a little-endian ELF file");
  img.is64_ = ident[4] == 2;
  img.file_type_ = r.U16();
  r.U16();             // machine
  r.U32();             // version
  Word(r, img.is64_);  // entry
  Word(r, img.is64_);  // program headers
  const std::uint64_t shoff = Word(r, img.is64_);
  r.U32();  // flags
  r.U16();  // header size
  r.U16();
  r.U16();
  const std::uint16_t shentsize = r.U16();
  const std::uint16_t shnum = r.U16();
  const std::uint16_t shstrndx = r.U16();
  if (shnum == 0) return img;
  if (shentsize != (img.is64_ ? 64 : 40)) throw FormatError(w + ": unexpected section header size");
  if (shstrndx >= shnum) throw FormatError(w + ": section name table index out of range");
  std::vector<std::uint32_t> name_offsets;
  for (std::uint16_t i = 0; i < shnum; ++i) {
    if (shoff > img.data_.size()) throw FormatError(w + ": section headers outside the file");
    r.Seek(static_cast<std::size_t>(shoff) + std::size_t{i} * shentsize);
    ElfSection s;
    name_offsets.push_back(r.U32());
    s.type = r.U32();
    s.flags = Word(r, img.is64_);
    Word(r, img.is64_);  // address
    s.offset = Word(r, img.is64_);
    s.size = Word(r, img.is64_);
    s.link = r.U32();
    r.U32();             // info
    Word(r, img.is64_);  // alignment
    s.entsize = Word(r, img.is64_);
    // SHT_NOBITS (8) occupies no file space; every other section must fit.
    if (s.type != 8 && s.type != 0 && (s.offset > img.data_.size() || s.size > img.data_.size() - s.offset)) {
      throw FormatError(w + ": section " + std::to_string(i) + " lies outside the file");
    }
    img.sections_.push_back(s);
  }
  const auto names = img.Contents(img.sections_[shstrndx]);
  for (std::size_t i = 0; i < img.sections_.size(); ++i) {
    img.sections_[i].name = StringAt(names, name_offsets[i], w + ": section names");
  }
  return img;
}

const ElfSection* ElfImage::FindSection(std::string_view name) const {
  for (const ElfSection& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const ElfSection* ElfImage::FindSectionOfType(std::uint32_t type) const {
  for (const ElfSection& s : sections_) {
    if (s.type == type) return &s;
  }
  return nullptr;
}

std::span<const std::uint8_t> ElfImage::Contents(const ElfSection& s) const {
  if (s.type == 8 || s.type == 0) return {};
  return std::span<const std::uint8_t>(data_).subspan(s.offset, s.size);
}

std::vector<ElfNote> ElfImage::Notes() const {
  std::vector<ElfNote> notes;
  for (const ElfSection& s : sections_) {
    if (s.type != kShtNote) continue;
    ByteReader r(Contents(s), what_ + ": notes in " + s.name);
    while (r.remaining() >= 12) {
      const std::uint32_t namesz = r.U32();
      const std::uint32_t descsz = r.U32();
      ElfNote n;
      n.type = r.U32();
      auto name = r.Take(namesz);
      r.Take((4 - namesz % 4) % 4);
      auto desc = r.Take(descsz);
      if (r.remaining() > 0) r.Take(std::min<std::size_t>((4 - descsz % 4) % 4, r.remaining()));
      n.owner.assign(name.begin(), std::find(name.begin(), name.end(), 0));
      n.desc.assign(desc.begin(), desc.end());
      notes.push_back(std::move(n));
    }
  }
  return notes;
}

std::vector<ElfSymbol> ElfImage::Symbols(std::uint32_t table_type) const {
  std::vector<ElfSymbol> out;
  const ElfSection* table = FindSectionOfType(table_type);
  if (table == nullptr) return out;
  if (table->link >= sections_.size()) throw FormatError(what_ + ": symbol table without strings");
  const auto strings = Contents(sections_[table->link]);
  const std::size_t entsize = is64_ ? 24 : 16;
  if (table->entsize != entsize) throw FormatError(what_ + ": unexpected symbol entry size");
  ByteReader r(data_, what_ + ": " + table->name);
  for (std::uint64_t at = 0; at + entsize <= table->size; at += entsize) {
    ElfSymbol sym;
    sym.entry_offset = static_cast<std::size_t>(table->offset + at);
    r.Seek(sym.entry_offset);
    sym.name_offset = r.U32();
    if (is64_) {
      sym.info = r.U8();
      r.U8();
      sym.section_index = r.U16();
    } else {
      r.U32();
      r.U32();
      sym.info = r.U8();
      r.U8();
      sym.section_index = r.U16();
    }
    sym.name = StringAt(strings, sym.name_offset, what_ + ": " + table->name);
    out.push_back(std::move(sym));
  }
  return out;
}

std::uint32_t ElfHash(std::string_view name) {
  std::uint32_t h = 0;
  for (unsigned char c : name) {
    h = (h << 4) + c;
    const std::uint32_t g = h & 0xf0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

namespace {

// Overwrites the one string of table_type's symbol called old_name.
// Returns false when the table has no such symbol.
bool RenameIn(ElfImage& image, std::uint32_t table_type, std::string_view old_name, std::string_view new_name) {
  const std::vector<ElfSymbol> symbols = image.Symbols(table_type);
  const ElfSymbol* target = nullptr;
  for (const ElfSymbol& s : symbols) {
    if (s.name == old_name) {
      if (target != nullptr) throw FormatError(image.what() + ": '" + std::string(old_name) + "' is defined twice");
      target = &s;
    }
  }
  if (target == nullptr) return false;
  const std::uint32_t begin = target->name_offset;
  const std::uint32_t end = begin + static_cast<std::uint32_t>(old_name.size());
  for (const ElfSymbol& s : symbols) {
    const std::uint32_t s_end = s.name_offset + static_cast<std::uint32_t>(s.name.size());
    if (&s != target && s.name_offset < end && s_end > begin && !s.name.empty()) {
      throw FormatError(image.what() + ": the name of '" + std::string(old_name) + "' is shared with '" + s.name + "'");
    }
  }
  const ElfSection& strings = image.sections()[image.FindSectionOfType(table_type)->link];
  std::copy(new_name.begin(), new_name.end(),
            image.mutable_data().begin() + static_cast<std::ptrdiff_t>(strings.offset + begin));
  return true;
}

}  // namespace

void RenameDynamicSymbol(ElfImage& image, std::string_view old_name, std::string_view new_name) {
  const std::string& w = image.what();
  if (old_name.size() != new_name.size() || new_name.find('\0') != std::string_view::npos) {
    throw FormatError(w + ": a symbol can only be renamed to a name of the same length");
  }
  if (image.FindSectionOfType(kShtGnuHash) != nullptr) {
    throw FormatError(w + ": has a GNU hash table; link it with --hash-style=sysv");
  }
  const ElfSection* hash = image.FindSectionOfType(kShtHash);
  if (hash == nullptr) throw FormatError(w + ": has no SysV hash table");
  if (!RenameIn(image, kShtDynsym, old_name, new_name)) {
    throw FormatError(w + ": no dynamic symbol '" + std::string(old_name) + "'");
  }
  RenameIn(image, kShtSymtab, old_name, new_name);

  // Rebuild the hash table: nbucket, nchain, buckets, chains (32-bit words
  // on every little-endian target we load).
  const std::vector<ElfSymbol> symbols = image.Symbols(kShtDynsym);
  ByteReader r(image.Contents(*hash), w + ": .hash");
  const std::uint32_t nbucket = r.U32();
  const std::uint32_t nchain = r.U32();
  if (nbucket == 0 || nchain != symbols.size() || (std::uint64_t{nbucket} + nchain + 2) * 4 > hash->size) {
    throw FormatError(w + ": hash table does not match the dynamic symbols");
  }
  std::vector<std::uint32_t> bucket(nbucket, 0), chain(nchain, 0);
  for (std::uint32_t i = 1; i < nchain; ++i) {
    const std::uint32_t b = ElfHash(symbols[i].name) % nbucket;
    chain[i] = bucket[b];
    bucket[b] = i;
  }
  ByteWriter out;
  for (std::uint32_t v : bucket) out.U32(v);
  for (std::uint32_t v : chain) out.U32(v);
  std::copy(out.bytes().begin(), out.bytes().end(),
            image.mutable_data().begin() + static_cast<std::ptrdiff_t>(hash->offset + 8));
}

}  // namespace mdbcare::package
