#include "Mdbcare/format/module_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Mdbcare/format/elf_image.h"

namespace mdbcare::package {
namespace {

struct Sec {
  std::string name;
  std::uint32_t type;
  std::uint64_t flags;
  Bytes data;
};

// A minimal relocatable ELF file with the given sections (after the null
// section and the section name table), 32- or 64-bit little-endian.
Bytes BuildElf(bool is64, std::vector<Sec> secs, std::uint16_t file_type = kEtDyn) {
  Bytes names = {0};
  std::vector<std::uint32_t> name_at;
  secs.insert(secs.begin(), Sec{".shstrtab", kShtStrtab, 0, {}});
  for (const Sec& s : secs) {
    name_at.push_back(static_cast<std::uint32_t>(names.size()));
    names.insert(names.end(), s.name.begin(), s.name.end());
    names.push_back(0);
  }
  secs[0].data = names;
  const std::size_t ehsize = is64 ? 64 : 52, shentsize = is64 ? 64 : 40;
  ByteWriter body;
  std::vector<std::size_t> offsets;
  for (const Sec& s : secs) {
    body.PadTo(4);
    offsets.push_back(ehsize + body.size());
    body.Append(s.data);
  }
  body.PadTo(8);
  const std::size_t shoff = ehsize + body.size();
  ByteWriter w;
  auto word = [&](std::uint64_t v) {
    if (is64) {
      w.U32(static_cast<std::uint32_t>(v));
      w.U32(static_cast<std::uint32_t>(v >> 32));
    } else {
      w.U32(static_cast<std::uint32_t>(v));
    }
  };
  w.Append(
      std::string_view("\x7f"
                       "ELF",
                       4));
  w.U8(is64 ? 2 : 1);
  w.U8(1);
  w.U8(1);
  for (int i = 0; i < 9; ++i) w.U8(0);
  w.U16(file_type);
  w.U16(is64 ? 62 : 3);
  w.U32(1);
  word(0);
  word(0);
  word(shoff);
  w.U32(0);
  w.U16(static_cast<std::uint16_t>(ehsize));
  w.U16(0);
  w.U16(0);
  w.U16(static_cast<std::uint16_t>(shentsize));
  w.U16(static_cast<std::uint16_t>(secs.size() + 1));
  w.U16(1);  // the name table follows the null section
  w.Append(body.bytes());
  for (std::size_t i = 0; i < shentsize; ++i) w.U8(0);  // the null section
  for (std::size_t i = 0; i < secs.size(); ++i) {
    w.U32(name_at[i]);
    w.U32(secs[i].type);
    word(secs[i].flags);
    word(0);
    word(offsets[i]);
    word(secs[i].data.size());
    w.U32(0);
    w.U32(0);
    word(4);
    word(0);
  }
  return w.Take();
}

Bytes Note(const std::string& owner, std::uint32_t type, const std::string& desc) {
  ByteWriter n;
  n.U32(static_cast<std::uint32_t>(owner.size() + 1));
  n.U32(static_cast<std::uint32_t>(desc.size()));
  n.U32(type);
  n.CString(owner);
  n.PadTo(4);
  n.Append(desc);
  n.PadTo(4);
  return n.Take();
}

Bytes Table() {
  ResourceTableBuilder b;
  b.Add(ResourceType::kRawData, "PACKAGEINFO", {1, 2, 3});
  return b.Finish();
}

TEST(ReadModuleResources, FindsTheTableAndTheHeaderNoteIn32And64BitFiles) {
  for (bool is64 : {false, true}) {
    Bytes notes = Note("GNU", 1, "ignored");
    const Bytes ours = Note(kHeaderNoteOwner, kHeaderNoteDescription, std::string("Hello", 6));
    notes.insert(notes.end(), ours.begin(), ours.end());
    const ElfImage img = ElfImage::Parse(
        BuildElf(is64, {{kHeaderNoteSection, kShtNote, 2, notes}, {kResourceSectionName, 1, 0, Table()}}), "synthetic");
    EXPECT_EQ(img.is64(), is64);
    const ModuleResources res = ReadModuleResources(img);
    ASSERT_TRUE(res.table.has_value()) << is64;
    ASSERT_NE(res.table->Find(ResourceType::kRawData, "PACKAGEINFO"), nullptr);
    EXPECT_EQ(res.table->Find(ResourceType::kRawData, "PACKAGEINFO")->data, (Bytes{1, 2, 3}));
    EXPECT_EQ(res.header_description, std::optional<std::string>("Hello"));
  }
}

TEST(ReadModuleResources, AbsentPartsAreEmptyAndDamagedOnesAreErrors) {
  const ModuleResources none = ReadModuleResources(ElfImage::Parse(BuildElf(true, {}), "x"));
  EXPECT_FALSE(none.table.has_value());
  EXPECT_FALSE(none.header_description.has_value());
  const Bytes no_zero = Note(kHeaderNoteOwner, kHeaderNoteDescription, "Hello");
  EXPECT_THROW(ReadModuleResources(ElfImage::Parse(BuildElf(true, {{kHeaderNoteSection, kShtNote, 2, no_zero}}), "x")),
               FormatError);
  Bytes bad_table = Table();
  bad_table[0] = 'X';
  EXPECT_THROW(ReadModuleResources(ElfImage::Parse(BuildElf(true, {{kResourceSectionName, 1, 0, bad_table}}), "x")),
               FormatError);
  Bytes cut_note = Note(kHeaderNoteOwner, kHeaderNoteDescription, std::string("Hello", 6));
  cut_note.resize(cut_note.size() - 4);
  EXPECT_THROW(
      ReadModuleResources(ElfImage::Parse(BuildElf(false, {{kHeaderNoteSection, kShtNote, 2, cut_note}}), "x")),
      FormatError);
}

TEST(ReadModuleResources, RandomDamageToAModuleIsAFormatErrorOrHarmless) {
  const Bytes table = Table();
  const Bytes good = BuildElf(
      true, {{kHeaderNoteSection, kShtNote, 2, Note(kHeaderNoteOwner, kHeaderNoteDescription, std::string("Hi", 3))},
             {kResourceSectionName, 1, 0, table}});
  // Where the contents live: damage to the description's text or to the
  // table's bytes may change what is read; damage anywhere else (headers,
  // names, the note's sizes, the description's terminating zero) must be
  // refused or leave each part either unchanged or not found.
  auto find = [&](const Bytes& what) {
    auto at = std::search(good.begin(), good.end(), what.begin(), what.end());
    EXPECT_NE(at, good.end());
    return static_cast<std::size_t>(at - good.begin());
  };
  const std::size_t text_at = find(Bytes{'H', 'i', 0}), table_at = find(table);
  auto is_content = [&](std::size_t pos) {
    return (pos >= text_at && pos < text_at + 2) || (pos >= table_at && pos < table_at + table.size());
  };
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  int refused = 0, read = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes b = good;
    for (int k = 0, n = 1 + next() % 4; k < n; ++k) b[next() % b.size()] = static_cast<std::uint8_t>(next() >> 16);
    bool content_changed = false;
    for (std::size_t pos = 0; pos < b.size(); ++pos) content_changed |= b[pos] != good[pos] && is_content(pos);
    ModuleResources res;
    try {
      res = ReadModuleResources(ElfImage::Parse(b, "mutant"));
    } catch (const FormatError&) {
      ++refused;
      continue;
    }
    ++read;
    if (content_changed) continue;
    SCOPED_TRACE("mutant " + std::to_string(i));
    if (res.header_description) {
      EXPECT_EQ(*res.header_description, "Hi");
    }
    if (res.table) {
      ASSERT_EQ(res.table->resources().size(), 1u);
      const Resource& r = res.table->resources()[0];
      EXPECT_EQ(r.type, ResourceType::kRawData);
      EXPECT_EQ(r.name, "PACKAGEINFO");
      EXPECT_EQ(r.data, (Bytes{1, 2, 3}));
    }
  }
  // The sweep reaches both outcomes: a reader that refused everything or
  // accepted everything fails here.
  EXPECT_GT(refused, 0);
  EXPECT_GT(read, 0);
}

TEST(ModuleResourceSource, WritesBothSectionsAsAssemblerBytes) {
  const std::string src = ModuleResourceSource(Bytes{1, 2, 255}, "Desc");
  EXPECT_NE(src.find(".pushsection .mdbcare.rsrc,\\\"\\\",@progbits"), std::string::npos) << src;
  EXPECT_NE(src.find(".byte 1,2,255\\n"), std::string::npos) << src;
  EXPECT_NE(src.find(".pushsection .note.mdbcare,\\\"a\\\",@note"), std::string::npos) << src;
  // namesz 8 ("Mdbcare" and its zero), descsz 5 ("Desc" and its zero), type 1.
  EXPECT_NE(src.find(".byte 8,0,0,0,5,0,0,0,1,0,0,0,77,100,98,99\\n"), std::string::npos) << src;
  EXPECT_EQ(ModuleResourceSource(Bytes{}, std::nullopt).find(".note"), std::string::npos);
  EXPECT_THROW(ModuleResourceSource(Bytes{}, std::string_view("a\0b", 3)), std::invalid_argument);
}

}  // namespace
}  // namespace mdbcare::package
