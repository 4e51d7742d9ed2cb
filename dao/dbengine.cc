#include "dao/dbengine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "jet/base/progress.h"
#include "jet/read/database.h"
#include "jet/verify/read_check.h"
#include "jet/write/compact.h"
#include "platform/files.h"
#include "platform/inplace.h"
#include "platform/interrupt.h"
#include "platform/screen.h"
#include "platform/typinfo.h"
#include "platform/utf.h"
#include "platform/variant.h"

namespace dao {

int32_t DaoErrorFor(jet::ErrorCode code) {
  using jet::ErrorCode;
  switch (code) {
    case ErrorCode::kFileNotFound:
      return kDaoFileNotFound;
    case ErrorCode::kUnrecognizedFormat:
      return kDaoUnrecognizedFormat;
    case ErrorCode::kAlreadyExists:
      return kDaoAlreadyExists;
    case ErrorCode::kInvalidPassword:
      return kDaoInvalidPassword;
    case ErrorCode::kInUse:
      return kDaoFileInUse;
    case ErrorCode::kDiskFull:
      return kDaoDiskFull;
    case ErrorCode::kWriteFailed:
    case ErrorCode::kReadFailed:
      return kDaoDiskError;
    case ErrorCode::kEncoded:
      return kDaoUnrecognizedFormat;  // cannot be read yet; not damage
    case ErrorCode::kNeedsRepair:
    case ErrorCode::kCorrupt:
      return kDaoNeedsRepair;
    case ErrorCode::kInvalidArgument:
      return kDaoInvalidArgument;
    case ErrorCode::kVerifyFailed:
    case ErrorCode::kInternal:
      return kDaoInternal;
    case ErrorCode::kCancelled:
      return kDaoCancelled;
  }
  return kDaoInternal;
}

platform::EOleException ToOleException(const jet::Error& e) {
  using jet::ErrorCode;
  std::string message = e.what();
  switch (e.code()) {
    case ErrorCode::kDiskFull:
      message = "Not enough space on disk. (" + message + ")";
      break;
    case ErrorCode::kWriteFailed:
    case ErrorCode::kReadFailed:
      message = "Disk or network error. (" + message + ")";
      break;
    default:
      break;
  }
  return platform::EOleException(DaoHResult(DaoErrorFor(e.code())), kProgId, message);
}

namespace {

[[noreturn]] void InvalidArgument(const std::string& why) {
  throw platform::EOleException(DaoHResult(kDaoInvalidArgument), kProgId, "Invalid argument. (" + why + ")");
}

template <class String>
void Wipe(String& s) {
  s.resize(s.capacity());
  volatile typename String::value_type* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

void Wipe(std::optional<std::string>& s) {
  if (s) Wipe(*s);
}

// Wipes a secret when the scope that holds it ends, on every path.
template <class Secret>
struct WipeAtEnd {
  Secret& secret;
  ~WipeAtEnd() { Wipe(secret); }
};
template <class Secret>
WipeAtEnd(Secret&) -> WipeAtEnd<Secret>;

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void WipeParts(std::vector<std::pair<std::string, std::string>>& parts) {
  for (auto& p : parts) Wipe(p.second);
}

// The KEY=VALUE parts of a connect or locale string, keys in upper case.
// Parts are separated by ';'; the first may instead be empty or name the
// database type "MS Access". A value in braces may hold ';' ("}}" stands
// for '}'). No part of the string goes into a message: it may hold a
// password.
std::vector<std::pair<std::string, std::string>> ConnectParts(const std::string& s, const char* what) {
  std::vector<std::pair<std::string, std::string>> parts;
  std::string word, value;
  try {
    size_t pos = 0;
    for (bool first = true; pos < s.size(); first = false) {
      if (!first) ++pos;  // the ';' that ended the part before
      const size_t end = s.find_first_of("=;", pos);
      if (end == std::string::npos || s[end] == ';') {
        word = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!word.empty() && !(first && Upper(word) == "MS ACCESS"))
          InvalidArgument(std::string(what) + ": every part must be KEY=VALUE");
        pos = end == std::string::npos ? s.size() : end;
        continue;
      }
      std::string key = Upper(s.substr(pos, end - pos));
      value.clear();
      pos = end + 1;
      if (pos < s.size() && s[pos] == '{') {
        for (++pos;; ++pos) {
          if (pos >= s.size()) InvalidArgument(std::string(what) + ": a '{' without its '}'");
          if (s[pos] == '}') {
            if (pos + 1 < s.size() && s[pos + 1] == '}') {
              value += '}';
              ++pos;
              continue;
            }
            ++pos;
            break;
          }
          value += s[pos];
        }
        if (pos < s.size() && s[pos] != ';') InvalidArgument(std::string(what) + ": text after a '}'");
      } else {
        const size_t next = s.find(';', pos);
        value = s.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        pos = next == std::string::npos ? s.size() : next;
      }
      for (const auto& p : parts)
        if (p.first == key) InvalidArgument(std::string(what) + ": a key given twice");
      parts.emplace_back(std::move(key), value);
    }
  } catch (...) {
    WipeParts(parts);
    Wipe(word);
    Wipe(value);
    throw;
  }
  Wipe(word);
  Wipe(value);
  return parts;
}

std::optional<uint32_t> Number(const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value, hex ? 16 : 10);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

std::string Hex4(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

// What a DstLocale asks of the copy.
struct DestinationLocale {
  std::optional<uint32_t> lang_id, code_page, country;
  std::optional<std::string> password;
  bool any() const { return lang_id || code_page || country || password; }
};

DestinationLocale ParseDestinationLocale(const std::string& locale) {
  auto parts = ConnectParts(locale, "DstLocale");
  DestinationLocale d;
  try {
    for (auto& [key, value] : parts) {
      if (key == "PWD") {
        d.password = value;
        continue;
      }
      std::optional<uint32_t> n = Number(value);
      if (!n) InvalidArgument("DstLocale: " + key + " must be a number");
      if (key == "LANGID")
        d.lang_id = n;
      else if (key == "CP")
        d.code_page = n;
      else if (key == "COUNTRY")
        d.country = n;
      else
        InvalidArgument("DstLocale: the known keys are LANGID, CP, COUNTRY and pwd");
    }
  } catch (...) {
    WipeParts(parts);
    throw;
  }
  WipeParts(parts);
  return d;
}

// The version option a caller gave (0 when none); refuses what this
// server cannot honour.
int64_t CheckCompactOptions(int64_t options) {
  constexpr int64_t kVersions =
      kDbVersion10 | kDbVersion11 | kDbVersion20 | kDbVersion30 | kDbVersion40 | kDbVersion120;
  if (options < 0 || (options & ~(kVersions | kDbEncrypt | kDbDecrypt)) != 0)
    InvalidArgument("Options: " + std::to_string(options) + " holds a bit that is no CompactDataBase option");
  if (options & kDbEncrypt)
    InvalidArgument("Options: dbEncrypt is not supported: this engine writes no encoded database");
  const int64_t version = options & kVersions;
  if (version & (version - 1)) InvalidArgument("Options: more than one version");
  return version;
}

// The checks that need the source's header: the copy has the source's
// format, sort order, code page and password, whatever else is asked.
void CheckAgainstSource(const jet::DatabaseHeader& h, const DestinationLocale& dst, int64_t version) {
  if (dst.lang_id && *dst.lang_id != h.sort_order)
    InvalidArgument("DstLocale: the copy keeps the source's sort order, LANGID=" + Hex4(h.sort_order) +
                    "; another one is not supported");
  if (dst.code_page && *dst.code_page != h.code_page)
    InvalidArgument("DstLocale: the copy keeps the source's code page, CP=" + std::to_string(h.code_page) +
                    "; another one is not supported");
  if (dst.country && *dst.country != 0) InvalidArgument("DstLocale: COUNTRY must be 0");
  if (dst.password && !(h.has_password && jet::PasswordMatches(h, *dst.password)))
    InvalidArgument(
        "DstLocale: the copy keeps the source's database password; setting another one, or "
        "removing it, is not supported");
  // A copy is in the source's format, or (dbVersion40 for a Jet 3 source)
  // converted to Jet 4 (jet/write/convert.h).
  const int64_t own = h.version == jet::JetVersion::kJet3 ? kDbVersion30 : kDbVersion40;
  if (version != 0 && version != own && version != kDbVersion40)
    InvalidArgument(std::string("Options: the copy is in the source's format (") +
                    (own == kDbVersion30 ? "Jet 3, dbVersion30" : "Jet 4, dbVersion40") +
                    ") or converted to Jet 4 (dbVersion40); another format is not supported");
}

// The header of the source, opened as the compaction will open it.
jet::DatabaseHeader SourceHeader(jet::Env* env, const std::string& source, const std::optional<std::string>& password) {
  jet::OpenOptions open;
  open.lock_shared = true;
  if (password) open.password.emplace(*password);
  WipeAtEnd wipe_password{open.password};
  return jet::Database::Open(env ? env : jet::Env::Default(), source, open)->header();
}

// Engine progress for the screen: the stage's own figures, the stage's
// name and the fraction of the whole call.
jet::ProgressFn ScreenProgress(jet::StageShares shares) {
  auto meter = std::make_shared<jet::ProgressMeter>(shares);
  return [meter](const jet::Progress& p) {
    platform::ProgressInfo info{p.done, p.total, p.table};
    info.stage = jet::StageName(p.stage);
    info.fraction = meter->Add(p);
    platform::Screen().ReportProgress(info);
  };
}

}  // namespace

std::optional<std::string> ConnectPassword(const std::string& connect) {
  auto parts = ConnectParts(connect, "SrcLocale");
  std::optional<std::string> password;
  bool other = false;
  for (auto& [key, value] : parts) {
    if (key == "PWD" && !value.empty())
      password = value;
    else if (key != "PWD")
      other = true;
  }
  WipeParts(parts);
  if (other) {
    Wipe(password);
    InvalidArgument("SrcLocale: the one known key is pwd");
  }
  return password;
}

std::string SourceConnect(const std::string& password) {
  if (password.find(';') == std::string::npos && (password.empty() || password[0] != '{')) return ";pwd=" + password;
  std::string out = ";pwd={";
  for (char c : password) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

void WipeSecret(std::string& secret) { Wipe(secret); }

namespace {

[[noreturn]] void Refuse(platform::Refusal refusal, const std::string& why) {
  int32_t number = kDaoDiskError;
  switch (refusal) {
    case platform::Refusal::kNotFound:
    case platform::Refusal::kNotRegular:
      number = kDaoFileNotFound;
      break;
    case platform::Refusal::kPermission:
      number = kDaoNoPermission;
      break;
    case platform::Refusal::kInUse:
      number = kDaoFileInUse;
      break;
    case platform::Refusal::kLinks:
      number = kDaoInvalidArgument;
      break;
    case platform::Refusal::kNone:
    case platform::Refusal::kFailed:
      break;
  }
  throw platform::EOleException(DaoHResult(number), kProgId, why);
}

// The name the component compacts into, in the database's directory.
constexpr char kTemporaryName[] = "kepTemp.mdb";

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// The engine's hold on the database of one operation, and the Env the
// engine works through meanwhile: the database's name is served from the
// file opened for maintenance, files created are registered and locked,
// and the rename over the database is the run's commit.
class TDBEngine::Hold final : public jet::ForwardingEnv {
 public:
  Hold(jet::Env* base, std::string database, int fd)
      : ForwardingEnv(base), database_(std::move(database)), file_(jet::FileFromDescriptor(fd, database_)) {}
  ~Hold() override {
    for (int fd : run_files_) ::close(fd);
  }

  std::unique_ptr<jet::RandomAccessFile> OpenForRead(const std::string& path, bool lock_shared) override {
    if (path == database_) return file_->Duplicate();
    return ForwardingEnv::OpenForRead(path, lock_shared);
  }
  std::unique_ptr<jet::WritableFile> CreateExclusive(const std::string& path, unsigned mode) override {
    std::unique_ptr<jet::WritableFile> file;
    {
      platform::InterruptsHeld held;  // made and registered, or neither
      file = ForwardingEnv::CreateExclusive(path, mode);
      platform::TrackCreatedFile(path);
    }
    int fd = platform::MarkRunFile(path);
    if (fd >= 0) run_files_.push_back(fd);
    return file;
  }
  void RenameFile(const std::string& from, const std::string& to) override {
    if (to != database_) {
      ForwardingEnv::RenameFile(from, to);
      platform::TrackRename(from, to);
      return;
    }
    platform::CommitReplacement([&] {
      ForwardingEnv::RenameFile(from, to);
      return true;
    });
  }
  void CopyPermissions(const std::string& from, const std::string& to) override {
    int fd = ::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw jet::Error(jet::ErrorCode::kWriteFailed, "cannot open '" + to + "' to set its permissions");
    std::string error;
    const bool ok = platform::CopyFileMetadata(from, fd, &error);
    ::close(fd);
    if (!ok) throw jet::Error(jet::ErrorCode::kWriteFailed, error);
  }

 private:
  std::string database_;
  std::shared_ptr<jet::RandomAccessFile> file_;
  std::vector<int> run_files_;
};

TDBEngine::TDBEngine(EngineConfig config) : config_(std::move(config)) {}

TDBEngine::~TDBEngine() = default;

void TDBEngine::Notice(const std::string& text) const {
  if (config_.on_notice) config_.on_notice(text);
}

jet::Env* TDBEngine::TakeHold(const std::string& file, bool in_place) {
  hold_.reset();
  jet::Env* base = config_.env ? config_.env : jet::Env::Default();
  if (base != jet::Env::Default()) return base;  // files in memory or a test's: nothing to hold
  // Work in place needs the right to write the file and takes it for
  // itself (a write lock: a second run on it is refused); a copy made
  // elsewhere only keeps writers out (a read lock: copies may run side
  // by side).
  platform::MaintenanceFile m = platform::OpenForMaintenance(file, /*for_writing=*/in_place);
  if (m.fd < 0) Refuse(m.refusal, m.why);
  try {
    hold_ = std::make_unique<Hold>(base, file, m.fd);
  } catch (const jet::Error& e) {
    throw ToOleException(e);
  }
  std::string why;
  switch (platform::ProbeLockFile(jet::LockFileName(file), &why)) {
    case platform::LockFileState::kHeld:
      hold_.reset();
      Refuse(platform::Refusal::kInUse, "The database '" + file + "' is in use: " + why + ".");
    case platform::LockFileState::kStale:
      Notice(why);
      break;
    case platform::LockFileState::kAbsent:
      break;
  }
  return hold_.get();
}

void TDBEngine::WaitForDestination(const std::string& source, const std::string& destination) {
  if (!hold_ || SameFile(source, destination)) return;  // the engine's own answer decides
  bool told = false;
  for (;;) {
    platform::RunFileState state = platform::ProbeRunFile(destination);
    if (state == platform::RunFileState::kLeft) {
      // A run that has just created the file takes its lock a moment
      // later: look again before calling it a leftover.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      state = platform::ProbeRunFile(destination);
    }
    if (state == platform::RunFileState::kAbsent) return;
    // Only the component's fixed temporary name is known to be a run's;
    // any other name that is in the way is the engine's to report.
    if (state == platform::RunFileState::kLeft &&
        destination.substr(platform::ExtractFilePath(destination).size()) != kTemporaryName)
      return;
    if (state == platform::RunFileState::kLeft) {
      const std::string full = platform::AbsoluteName(destination);
      throw platform::EOleException(
          DaoHResult(kDaoAlreadyExists), kProgId,
          "Database already exists. " + full +
              " was left behind by an earlier run that did not finish (no run is using it now); check it with "
              "\"mdbcare check '" +
              full + "'\" and remove it (rm '" + full + "') when it is not needed.");
    }
    if (!told)
      Notice("waiting for another run that is compacting a database in the same directory (it is using " +
             platform::AbsoluteName(destination) + ")");
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void TDBEngine::CompactDataBase(const std::string& source, const std::string& destination,
                                const CompactArguments& more) {
  jet::CompactOptions options;
  options.password = ConnectPassword(more.source_connect);
  WipeAtEnd wipe_password{options.password};
  const int64_t version = CheckCompactOptions(more.options);
  DestinationLocale dst = ParseDestinationLocale(more.destination_locale);
  WipeAtEnd wipe_dst_password{dst.password};
  // The component compacts into its fixed temporary name beside the
  // database, then renames the copy over it: that is work in place.
  const bool in_place = platform::ExtractFilePath(destination) == platform::ExtractFilePath(source) &&
                        destination.substr(platform::ExtractFilePath(destination).size()) == kTemporaryName;
  options.env = TakeHold(source, in_place);
  if (config_.check) options.check_source = options.check_result = config_.check;
  options.cancel = config_.cancel;
  options.progress = ScreenProgress(jet::StageShares::Compaction());
  try {
    if (dst.any() || version != 0) {
      CheckAgainstSource(SourceHeader(options.env, source, options.password), dst, version);
    }
    if (version == kDbVersion40) options.target = jet::TargetFormat::kJet4;
  } catch (const jet::Error& e) {
    hold_.reset();
    throw ToOleException(e);
  }
  for (;;) {
    WaitForDestination(source, destination);
    try {
      jet::CompactDatabase(source, destination, options);
      return;
    } catch (const jet::Error& e) {
      // Another run took the name between the look and the creation: wait
      // for it like for any other.
      if (e.code() == jet::ErrorCode::kAlreadyExists && hold_ && !SameFile(source, destination) &&
          platform::ProbeRunFile(destination) == platform::RunFileState::kLive)
        continue;
      hold_.reset();  // nothing to rename: the database is free again
      throw ToOleException(e);
    }
  }
}

void TDBEngine::RepairDataBase(const std::string& file, const std::string& source_connect) {
  jet::RepairOptions options;
  options.password = ConnectPassword(source_connect);
  WipeAtEnd wipe_password{options.password};
  options.env = TakeHold(file, /*in_place=*/true);
  options.cancel = config_.cancel;
  options.progress = ScreenProgress(jet::StageShares::Repair());
  // The repair renames its result over the database itself: the hold
  // ends with the call.
  struct Release {
    std::unique_ptr<Hold>& hold;
    ~Release() { hold.reset(); }
  } release{hold_};
  try {
    jet::RepairReport report = jet::RepairDatabase(file, options);
    if (config_.on_repair) config_.on_repair(report);
  } catch (const jet::Error& e) {
    throw ToOleException(e);
  }
}

void TDBEngine::Invoke(const std::string& name, platform::DispatchKind kind, std::vector<platform::Variant>& args,
                       platform::Variant* result) {
  (void)result;
  auto text = [&](size_t i) -> std::string {
    platform::VarType t = args[i].Type();
    if (t != platform::VarType::kString && t != platform::VarType::kStringRef) throw platform::TypeMismatchError(name);
    return args[i].ToUtf8();
  };
  // An optional argument: left out, or Unassigned, is its default.
  auto given = [&](size_t i) { return i < args.size() && !args[i].IsUnassigned(); };
  auto optional_text = [&](size_t i) { return given(i) ? text(i) : std::string(); };
  if (kind == platform::DispatchKind::kMethod && platform::SameIdent(name, "CompactDataBase")) {
    if (args.size() < 2 || args.size() > 5) throw platform::BadParamCountError(name);
    CompactArguments more;
    WipeAtEnd wipe_connect{more.source_connect};
    more.destination_locale = optional_text(2);
    WipeAtEnd wipe_locale{more.destination_locale};
    if (given(3)) {
      if (args[3].Type() != platform::VarType::kInteger) throw platform::TypeMismatchError(name);
      more.options = args[3].AsInteger();
    }
    more.source_connect = optional_text(4);
    CompactDataBase(text(0), text(1), more);
    return;
  }
  if (kind == platform::DispatchKind::kMethod && platform::SameIdent(name, "RepairDataBase")) {
    if (args.size() < 1 || args.size() > 2) throw platform::BadParamCountError(name);
    std::string connect = optional_text(1);
    WipeAtEnd wipe_connect{connect};
    RepairDataBase(text(0), connect);
    return;
  }
  throw platform::UnknownNameError(name);
}

namespace {

// The running engine of a RunningEngineScope: passes every call on to the
// engine it wraps, with the scope's connect string as the SrcLocale of a
// "CompactDataBase" or "RepairDataBase" call that gives none.
// With compact options, a "CompactDataBase" call of the two names alone
// gets them as its Options argument (DstLocale left out).
class TConnectingEngine : public platform::IDispatch {
 public:
  TConnectingEngine(platform::DispatchRef engine, std::string connect, int64_t compact_options)
      : engine_(std::move(engine)), connect_(std::move(connect)), compact_options_(compact_options) {}
  ~TConnectingEngine() override { Wipe(connect_); }

  void Invoke(const std::string& name, platform::DispatchKind kind, std::vector<platform::Variant>& args,
              platform::Variant* result) override {
    // Where SrcLocale goes, and how many arguments come before the
    // optional ones.
    size_t at = 0, required = 0;
    if (kind == platform::DispatchKind::kMethod && platform::SameIdent(name, "CompactDataBase")) {
      at = 4;
      required = 2;
    } else if (kind == platform::DispatchKind::kMethod && platform::SameIdent(name, "RepairDataBase")) {
      at = 1;
      required = 1;
    }
    const bool add = required > 0 && args.size() >= required &&
                     (args.size() <= at || (args.size() == at + 1 && args[at].IsUnassigned()));
    const bool add_options = add && compact_options_ != 0 && at == 4 && args.size() == required;
    if (!add) {
      engine_->Invoke(name, kind, args, result);
      return;
    }
    std::u16string connect = platform::Utf8ToUtf16(connect_);
    WipeAtEnd wipe_connect{connect};
    // The caller's arguments up to the connect string's place, the options
    // when this engine carries them, left-out arguments in between.
    std::vector<platform::Variant> with(args.begin(),
                                        args.begin() + static_cast<std::ptrdiff_t>(std::min(args.size(), at)));
    if (add_options) {
      with.push_back(platform::Variant::Unassigned());
      with.push_back(platform::Variant(compact_options_));
    }
    while (with.size() < at) with.push_back(platform::Variant::Unassigned());
    with.push_back(platform::Variant::StringRef(&connect));
    engine_->Invoke(name, kind, with, result);
  }

 private:
  platform::DispatchRef engine_;
  std::string connect_;
  int64_t compact_options_;
};

}  // namespace

RunningEngineScope::RunningEngineScope(std::string source_connect, int64_t compact_options) {
  platform::DispatchRef engine = platform::CreateOleObject(kProgId);
  platform::RegisterActiveObject(
      kProgId, platform::MakeDispatch<TConnectingEngine>(std::move(engine), source_connect, compact_options));
  Wipe(source_connect);
}

RunningEngineScope::~RunningEngineScope() { platform::RevokeActiveObject(kProgId); }

void RegisterDBEngine(EngineConfig config) {
  platform::RegisterOleClass(kProgId, [config] { return platform::MakeDispatch<TDBEngine>(config); });
}

}  // namespace dao
