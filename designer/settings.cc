/*
 * Stores the list of installed modules as text and tells whether a module file still matches its
 * entry. CheckModule runs FingerprintOf again on the remembered path and compares the result with
 * the stored values. Save and Load share one line layout, so field order and hash width must
 * change in both together.
 */
#include "designer/settings.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace mdbcare::designer {
namespace {

constexpr char kHeader[] = "# mdbcare-designer: installed package modules";

}  // namespace

fs::path DefaultSettingsFile() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path dir;
  if (xdg != nullptr && *xdg != '\0') {
    dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // An empty HOME would give the relative path .config/mdbcare/designer-packages, which depends
    // on the working directory.
    if (home == nullptr || *home == '\0') {
      throw std::runtime_error("neither XDG_CONFIG_HOME nor HOME is set");
    }
    dir = fs::path(home) / ".config";
  }
  return dir / "mdbcare" / "designer-packages";
}

ModuleFingerprint FingerprintOf(const fs::path& module) {
  std::ifstream in(module, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open '" + module.string() + "': " + std::strerror(errno));
  }
  ModuleFingerprint f;
  std::uint64_t h = 0xcbf29ce484222325ull;
  char buf[65536];
  // A short last read ends the loop, yet gcount still reports its bytes: a 12-byte file is hashed
  // in one pass.
  while (in) {
    in.read(buf, sizeof buf);
    const std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      // Without the cast, a signed char of 0x80 or more would sign-extend into the upper bits of
      // the hash.
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 0x100000001b3ull;
    }
    f.size += static_cast<std::uint64_t>(n);
  }
  if (in.bad()) throw std::runtime_error("cannot read '" + module.string() + "'");
  f.hash = h;
  f.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::file_clock::to_sys(fs::last_write_time(module)).time_since_epoch())
                   .count();
  return f;
}

ModuleState CheckModule(const RememberedPackage& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p.path, ec)) return ModuleState::kMissing;
  try {
    const ModuleFingerprint now = FingerprintOf(p.path);
    // The contents decide; a touched but identical file is still the module
    // that was installed.
    return now.size == p.fingerprint.size && now.hash == p.fingerprint.hash ? ModuleState::kUnchanged
                                                                            : ModuleState::kChanged;
  } catch (const std::runtime_error&) {
    // Also the answer for a file that exists but cannot be opened or read; filesystem_error is a
    // runtime_error too.
    return ModuleState::kMissing;
  }
}

std::vector<RememberedPackage> PackageSettings::Load() const {
  std::vector<RememberedPackage> out;
  std::ifstream in(file_);
  if (!in) {
    // An existing file that cannot be opened must not pass for an empty list, or a later Save
    // could replace it.
    if (!fs::exists(file_)) return out;
    throw std::runtime_error("cannot read '" + file_.string() + "'");
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string word, hash;
    RememberedPackage p;
    s >> word >> p.fingerprint.size >> p.fingerprint.mtime_ns >> hash;
    std::getline(s >> std::ws, p.path);
    std::size_t used = 0;
    bool ok = !s.fail() && word == "package" && hash.size() == 16 && !p.path.empty() && fs::path(p.path).is_absolute();
    if (ok) {
      try {
        p.fingerprint.hash = std::stoull(hash, &used, 16);
      } catch (const std::exception&) {
        used = 0;
      }
      // Rejects a partial parse: 12zz456789abcdef stops with used at 2, not 16.
      ok = used == hash.size();
    }
    if (!ok) {
      throw std::runtime_error(file_.string() + ":" + std::to_string(number) +
                               ": not a package line; remove or mend the line");
    }
    out.push_back(std::move(p));
  }
  return out;
}

void PackageSettings::Save(const std::vector<RememberedPackage>& packages) const {
  fs::create_directories(file_.parent_path());
  const fs::path tmp = file_.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << kHeader << "\n";
    for (const RememberedPackage& p : packages) {
      // Load would take the rest of such a path for a separate entry.
      if (p.path.find('\n') != std::string::npos) {
        throw std::runtime_error("a module path with a line break cannot be remembered");
      }
      // Load insists on 16 digits, so a hash of 0 is padded with zeros; std::dec keeps the next
      // entry's size decimal.
      out << "package " << p.fingerprint.size << ' ' << p.fingerprint.mtime_ns << ' ' << std::hex << std::setw(16)
          << std::setfill('0') << p.fingerprint.hash << std::dec << ' ' << p.path << "\n";
    }
    // Buffered output may fail only when flushed, so the flush precedes the check; the old
    // settings are still in place here.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw std::runtime_error("cannot write '" + tmp.string() + "'");
    }
  }
  fs::rename(tmp, file_);
}

}  // namespace mdbcare::designer
