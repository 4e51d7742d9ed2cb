// Read access to an ELF file's sections, notes and dynamic symbols, for a
// host that must learn about a module before (or instead of) loading it.
//
// ElfImage holds the file's bytes and decodes them on demand; 32- and
// 64-bit little-endian files are understood. Every offset and size in the
// file is checked against the file before use: a damaged module gives a
// FormatError, never a read outside the buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Mdbcare/format/byte_io.h"

namespace mdbcare::package {

inline constexpr std::uint32_t kShtSymtab = 2;
inline constexpr std::uint32_t kShtStrtab = 3;
inline constexpr std::uint32_t kShtHash = 5;
inline constexpr std::uint32_t kShtNote = 7;
inline constexpr std::uint32_t kShtDynsym = 11;
inline constexpr std::uint32_t kShtGnuHash = 0x6ffffff6;
inline constexpr std::uint16_t kEtDyn = 3;

struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint64_t entsize = 0;
};

struct ElfNote {
  std::string owner;
  std::uint32_t type = 0;
  Bytes desc;
};

struct ElfSymbol {
  std::string name;
  std::uint32_t name_offset = 0;  // in the linked string table
  std::uint8_t info = 0;
  std::uint16_t section_index = 0;  // 0: undefined
  std::size_t entry_offset = 0;     // of the symbol entry in the file
  bool defined() const { return section_index != 0; }
};

class ElfImage {
 public:
  // what names the file in error messages. Throws FormatError.
  static ElfImage Parse(Bytes data, std::string what);
  static ElfImage Open(const std::string& path) { return Parse(ReadWholeFile(path), path); }

  bool is64() const { return is64_; }
  std::uint16_t file_type() const { return file_type_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  const ElfSection* FindSection(std::string_view name) const;
  const ElfSection* FindSectionOfType(std::uint32_t type) const;
  std::span<const std::uint8_t> Contents(const ElfSection& s) const;
  // The notes of every SHT_NOTE section.
  std::vector<ElfNote> Notes() const;
  // The symbols of the first section of the given type (kShtDynsym or
  // kShtSymtab), index 0 (the null symbol) included; empty if there is none.
  std::vector<ElfSymbol> Symbols(std::uint32_t table_type) const;
  const std::string& what() const { return what_; }
  Bytes& mutable_data() { return data_; }
  const Bytes& data() const { return data_; }

 private:
  Bytes data_;
  std::string what_;
  bool is64_ = true;
  std::uint16_t file_type_ = 0;
  std::vector<ElfSection> sections_;
};

// Renames a symbol of a linked shared object in place: in .dynsym (and in
// .symtab when present), then rebuilds the SysV symbol hash table so the
// dynamic loader finds it under the new name. The names must be of equal
// length, the old one must be a defined dynamic symbol whose string no other
// symbol shares, and the object must carry a SysV hash table and no GNU hash
// table (link it with --hash-style=sysv). Throws FormatError otherwise.
//
// The package entry point "@GetPackageInfoTable" needs this: every linker
// reads '@' in a symbol name as the start of a version, so the module is
// linked with a placeholder name and renamed afterwards.
void RenameDynamicSymbol(ElfImage& image, std::string_view old_name, std::string_view new_name);

// The SysV ELF hash of a symbol name.
std::uint32_t ElfHash(std::string_view name);

}  // namespace mdbcare::package
