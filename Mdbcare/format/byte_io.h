// Little-endian byte buffers for the package module's binary formats (the
// resource table, PACKAGEINFO, BMP headers, ELF structures).
//
// ByteWriter appends; ByteReader reads with every access bounds-checked,
// because the host reads modules it has never seen and a damaged or hostile
// file is expected input: a read past the end throws FormatError naming
// what was being read, never reads outside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mdbcare::package {

using Bytes = std::vector<std::uint8_t>;

// A structure in a module or resource that cannot be decoded.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ByteWriter {
 public:
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) { Le(v, 2); }
  void U32(std::uint32_t v) { Le(v, 4); }
  void I32(std::int32_t v) { Le(static_cast<std::uint32_t>(v), 4); }
  void Append(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Append(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  // An 8-bit string with a terminating zero.
  void CString(std::string_view s) {
    Append(s);
    U8(0);
  }
  void PadTo(std::size_t alignment) {
    while (out_.size() % alignment != 0) U8(0);
  }
  // Overwrites a 32-bit value written earlier (sizes and offsets known late).
  void PatchU32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::size_t size() const { return out_.size(); }
  const Bytes& bytes() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  void Le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes out_;
};

class ByteReader {
 public:
  // what names the structure in error messages ("PACKAGEINFO").
  ByteReader(std::span<const std::uint8_t> data, std::string what) : data_(data), what_(std::move(what)) {}

  std::uint8_t U8() { return static_cast<std::uint8_t>(Le(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Le(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Le(4)); }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::uint64_t U64() { return Le(8); }
  std::span<const std::uint8_t> Take(std::size_t n) {
    Need(n);
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // An 8-bit string up to its terminating zero, which must be present.
  std::string CString() {
    for (std::size_t i = pos_; i < data_.size(); ++i) {
      if (data_[i] == 0) {
        std::string s(data_.begin() + pos_, data_.begin() + i);
        pos_ = i + 1;
        return s;
      }
    }
    throw FormatError(what_ + ": string without a terminating zero at offset " + std::to_string(pos_));
  }
  void Seek(std::size_t pos) {
    if (pos > data_.size()) Fail(pos - data_.size());
    pos_ = pos;
  }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  void Need(std::size_t n) {
    if (n > data_.size() - pos_) Fail(n);
  }
  [[noreturn]] void Fail(std::size_t n) const {
    throw FormatError(what_ + ": truncated (" + std::to_string(n) + " bytes wanted at offset " + std::to_string(pos_) +
                      " of " + std::to_string(data_.size()) + ")");
  }
  std::uint64_t Le(int n) {
    Need(n);
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{data_[pos_ + i]} << (8 * i);
    pos_ += n;
    return v;
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::string what_;
};

// Reads a whole file; throws FormatError naming the file when it cannot.
Bytes ReadWholeFile(const std::string& path);
// Writes a whole file (truncating); throws std::runtime_error on failure.
void WriteWholeFile(const std::string& path, std::span<const std::uint8_t> data);

}  // namespace mdbcare::package
