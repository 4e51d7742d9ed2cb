/*
 * Builds and reads a flat table of typed, named blobs. The layout is a 16-byte header, then
 * 16-byte entries, then the names, then the data, with offsets counted from the start of the
 * table. The builder collects resources through Add and Finish serialises them; Parse copies them
 * out again and Find searches the copy. Both sides store names in upper case and allow one
 * resource per type and name.
 */
#include "Mdbcare/format/resource_table.h"

#include <stdexcept>

namespace mdbcare::package {
namespace {

constexpr char kMagic[8] = {'M', 'D', 'B', 'R', 'S', 'R', 'C', '\0'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kEntrySize = 16;
// A module holds a handful of resources; this bounds what a damaged count
// can make the reader allocate.
constexpr std::uint32_t kMaxResources = 4096;

}  // namespace

std::string ResourceName(std::string_view name) {
  std::string up(name);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return up;
}

void ResourceTableBuilder::Add(ResourceType type, std::string_view name, Bytes data) {
  if (name.empty() || name.size() > 255) {
    throw std::invalid_argument("resource name must have 1 to 255 characters");
  }
  for (char c : name) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are negative or above
    // 0x7e.
    if (c < 0x21 || c > 0x7e) {
      throw std::invalid_argument("resource name '" + std::string(name) + "' must be printable ASCII without blanks");
    }
  }
  // Compared in stored form, so icon and ICON of one type clash, while the same name under another
  // type is allowed.
  std::string up = ResourceName(name);
  for (const Resource& r : resources_) {
    if (r.type == type && r.name == up) {
      throw std::invalid_argument("resource '" + up + "' added twice");
    }
  }
  resources_.push_back(Resource{type, std::move(up), std::move(data)});
}

Bytes ResourceTableBuilder::Finish() const {
  ByteWriter w;
  w.Append(std::string_view(kMagic, sizeof kMagic));
  w.U32(kVersion);
  w.U32(static_cast<std::uint32_t>(resources_.size()));
  const std::size_t entries_at = w.size();
  // Offsets are not known yet, so the entries are reserved as zeros and filled in at the end. With
  // two resources they occupy bytes 16 to 47 and the first name starts at 48.
  for (std::size_t i = 0; i < resources_.size() * kEntrySize; ++i) w.U8(0);
  std::vector<std::uint32_t> name_at, data_at;
  for (const Resource& r : resources_) {
    name_at.push_back(static_cast<std::uint32_t>(w.size()));
    w.Append(r.name);
  }
  for (const Resource& r : resources_) {
    w.PadTo(4);
    data_at.push_back(static_cast<std::uint32_t>(w.size()));
    w.Append(r.data);
  }
  w.PadTo(4);
  Bytes out = w.Take();
  for (std::size_t i = 0; i < resources_.size(); ++i) {
    ByteWriter e;
    e.U16(static_cast<std::uint16_t>(resources_[i].type));
    e.U16(static_cast<std::uint16_t>(resources_[i].name.size()));
    e.U32(name_at[i]);
    e.U32(data_at[i]);
    e.U32(static_cast<std::uint32_t>(resources_[i].data.size()));
    // The fields add up to 2 + 2 + 4 + 4 + 4 = 16 bytes, which must stay equal to kEntrySize.
    std::copy(e.bytes().begin(), e.bytes().end(), out.begin() + entries_at + i * kEntrySize);
  }
  return out;
}

ResourceTable ResourceTable::Parse(std::span<const std::uint8_t> data) {
  ByteReader r(data, "resource table");
  auto magic = r.Take(sizeof kMagic);
  if (!std::equal(magic.begin(), magic.end(), kMagic)) {
    throw FormatError("resource table: bad magic");
  }
  const std::uint32_t version = r.U32();
  if (version != kVersion) {
    throw FormatError("resource table: unsupported version " + std::to_string(version));
  }
  const std::uint32_t count = r.U32();
  // The subtraction cannot wrap, as the 16 header bytes have been read by now.
  if (count > kMaxResources || count * kEntrySize > data.size() - kHeaderSize) {
    throw FormatError("resource table: implausible count " + std::to_string(count));
  }
  ResourceTable table;
  for (std::uint32_t i = 0; i < count; ++i) {
    r.Seek(kHeaderSize + i * kEntrySize);
    const auto type = static_cast<ResourceType>(r.U16());
    const std::uint16_t name_len = r.U16();
    const std::uint32_t name_at = r.U32();
    const std::uint32_t data_at = r.U32();
    const std::uint32_t size = r.U32();
    // Separate readers put the entry number and part into the error message.
    ByteReader name_reader(data, "resource table entry " + std::to_string(i) + " name");
    name_reader.Seek(name_at);
    auto name = name_reader.Take(name_len);
    ByteReader data_reader(data, "resource table entry " + std::to_string(i) + " data");
    data_reader.Seek(data_at);
    auto body = data_reader.Take(size);
    Resource res{type, ResourceName(std::string(name.begin(), name.end())), Bytes(body.begin(), body.end())};
    if (table.Find(res.type, res.name) != nullptr) {
      throw FormatError("resource table: resource '" + res.name + "' appears twice");
    }
    table.resources_.push_back(std::move(res));
  }
  return table;
}

// The pointer refers into the table and is good as long as the table lives unmodified; nullptr
// means no match.
const Resource* ResourceTable::Find(ResourceType type, std::string_view name) const {
  const std::string up = ResourceName(name);
  for (const Resource& r : resources_) {
    if (r.type == type && r.name == up) return &r;
  }
  return nullptr;
}

}  // namespace mdbcare::package
