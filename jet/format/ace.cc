/*
 * Names the encryption of an ACE database from page 0, refuses such a database, and unwraps
 * calculated values. The refusal rests on the naming: an empty name lets the file pass, so an
 * encrypted header must yield some text, however general. Unwrapping is independent of both.
 */
#include "jet/format/ace.h"

#include "jet/base/bytes.h"
#include "jet/base/error.h"

namespace jet {
namespace {

// Page 0 of an encrypted ACE file: a u16 length at 0x299, then the
// encryption provider's header: u16 major and minor version, u32 flags.
constexpr size_t kProviderLengthOffset = 0x299;
constexpr size_t kProviderOffset = kProviderLengthOffset + 2;
constexpr uint32_t kCryptoApiFlag = 0x04;
constexpr uint32_t kAesFlag = 0x20;

}  // namespace

std::string AceEncryptionName(const DatabaseHeader& h) {
  if (!h.ace() || !h.encoded()) return {};
  const Bytes& raw = h.raw;
  // A header under 675 bytes (0x29B + 8) still gets a name, so it is refused rather than read past
  // its end.
  if (raw.size() < kProviderOffset + 8) return "Office encryption";
  uint16_t length = LoadU16(raw.data() + kProviderLengthOffset);
  uint16_t major = LoadU16(raw.data() + kProviderOffset);
  uint16_t minor = LoadU16(raw.data() + kProviderOffset + 2);
  uint32_t flags = LoadU32(raw.data() + kProviderOffset + 4);
  std::string version = std::to_string(major) + "." + std::to_string(minor);
  if (length < 8) return "Office encryption";
  if (major == 4 && minor == 4) return "Office agile encryption (" + version + ")";
  if ((major == 3 || major == 4) && minor == 3) return "Office extensible encryption (" + version + ")";
  if (major >= 2 && major <= 4 && minor == 2) {
    // AES goes first because the next test looks at the CryptoAPI bit alone: flags 0x24 name AES,
    // 0x04 RC4.
    if ((flags & kCryptoApiFlag) && (flags & kAesFlag)) return "Office standard AES encryption (" + version + ")";
    if (flags & kCryptoApiFlag) return "Office RC4 CryptoAPI encryption (" + version + ")";
  }
  if (major == 1 && minor == 1) return "Office RC4 encryption (1.1)";
  return "Office encryption (provider version " + version + ")";
}

bool UnwrapCalculatedValue(ByteSpan stored, ByteSpan* value) {
  constexpr size_t kLengthAt = 16, kDataAt = 20;
  if (stored.size() < kDataAt) return false;
  uint32_t n = LoadU32(stored.data() + kLengthAt);
  // Size is at least 20 here, so the subtraction cannot wrap. With 26 bytes stored, 6 follow the
  // length: 3 passes, 7 fails.
  if (n > stored.size() - kDataAt) return false;
  *value = stored.subspan(kDataAt, n);
  return true;
}

void RefuseAceEncryption(const DatabaseHeader& h, const std::string& path) {
  std::string name = AceEncryptionName(h);
  if (name.empty()) return;
  throw Error(ErrorCode::kEncoded, "The database '" + path + "' is encrypted with " + name + "; not supported.");
}

}  // namespace jet
