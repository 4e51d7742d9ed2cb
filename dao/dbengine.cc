#include "dao/dbengine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "jet/compact.h"
#include "jet/database.h"
#include "jet/read_check.h"
#include "platform/files.h"
#include "platform/inplace.h"
#include "platform/interrupt.h"
#include "platform/screen.h"
#include "platform/typinfo.h"
#include "platform/variant.h"

namespace dao {

int32_t DaoErrorFor(jet::ErrorCode code) {
  using jet::ErrorCode;
  switch (code) {
    case ErrorCode::kFileNotFound: return kDaoFileNotFound;
    case ErrorCode::kUnrecognizedFormat: return kDaoUnrecognizedFormat;
    case ErrorCode::kAlreadyExists: return kDaoAlreadyExists;
    case ErrorCode::kInvalidPassword: return kDaoInvalidPassword;
    case ErrorCode::kInUse: return kDaoFileInUse;
    case ErrorCode::kDiskFull: return kDaoDiskFull;
    case ErrorCode::kWriteFailed:
    case ErrorCode::kReadFailed: return kDaoDiskError;
    case ErrorCode::kEncoded: return kDaoUnrecognizedFormat;  // cannot be read yet; not damage
    case ErrorCode::kNeedsRepair:
    case ErrorCode::kCorrupt: return kDaoNeedsRepair;
    case ErrorCode::kInvalidArgument: return kDaoInvalidArgument;
    case ErrorCode::kVerifyFailed:
    case ErrorCode::kInternal: return kDaoInternal;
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

[[noreturn]] void Refuse(platform::Refusal refusal, const std::string& why) {
  int32_t number = kDaoDiskError;
  switch (refusal) {
    case platform::Refusal::kNotFound:
    case platform::Refusal::kNotRegular: number = kDaoFileNotFound; break;
    case platform::Refusal::kPermission: number = kDaoNoPermission; break;
    case platform::Refusal::kInUse: number = kDaoFileInUse; break;
    case platform::Refusal::kLinks: number = kDaoInvalidArgument; break;
    case platform::Refusal::kNone:
    case platform::Refusal::kFailed: break;
  }
  throw platform::EOleException(DaoHResult(number), kProgId, why);
}

// The name the component compacts into, in the database's directory.
constexpr char kTemporaryName[] = "kepTemp.mdb";

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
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
    std::unique_ptr<jet::WritableFile> file = ForwardingEnv::CreateExclusive(path, mode);
    platform::TrackCreatedFile(path);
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

TDBEngine::TDBEngine(EngineConfig config) : config_(std::move(config)) {
  if (!config_.check) {
    jet::Env* env = config_.env;
    config_.check = [env](jet::Database& db) { jet::RequireVerified(env, db); };
  }
}

TDBEngine::~TDBEngine() = default;

void TDBEngine::Notice(const std::string& text) const {
  if (config_.on_notice) config_.on_notice(text);
}

jet::Env* TDBEngine::TakeHold(const std::string& file, bool must_write) {
  hold_.reset();
  jet::Env* base = config_.env ? config_.env : jet::Env::Default();
  if (base != jet::Env::Default()) return base;  // files in memory or a test's: nothing to hold
  platform::MaintenanceFile m = platform::OpenForMaintenance(file, /*for_writing=*/true);
  // A compacted copy may be made elsewhere from a file this user may only
  // read; replacing the file is what needs the right to write it, and the
  // replacement checks it.
  if (m.refusal == platform::Refusal::kPermission && !must_write)
    m = platform::OpenForMaintenance(file, /*for_writing=*/false);
  if (m.fd < 0) Refuse(m.refusal, m.why);
  hold_ = std::make_unique<Hold>(base, file, m.fd);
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
    if (state == platform::RunFileState::kLeft && destination.substr(platform::ExtractFilePath(destination).size()) != kTemporaryName) return;
    if (state == platform::RunFileState::kLeft) {
      const std::string full = platform::AbsoluteName(destination);
      throw platform::EOleException(
          DaoHResult(kDaoAlreadyExists), kProgId,
          "Database already exists. " + full +
              " was left behind by an earlier run that did not finish (no run is using it now); check it with "
              "\"mdbcare check '" + full + "'\" and remove it (rm '" + full + "') when it is not needed.");
    }
    if (!told)
      Notice("waiting for another run that is compacting a database in the same directory (it is using " +
             platform::AbsoluteName(destination) + ")");
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void TDBEngine::CompactDataBase(const std::string& source, const std::string& destination) {
  jet::CompactOptions options;
  options.env = TakeHold(source, /*must_write=*/false);
  options.check_source = config_.check;
  options.check_result = config_.check;
  options.progress = [](const jet::CompactProgress& p) {
    platform::Screen().ReportProgress(p.done, p.total, p.table);
  };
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

void TDBEngine::RepairDataBase(const std::string& file) {
  jet::RepairOptions options;
  options.env = TakeHold(file, /*must_write=*/true);
  options.progress = [](const jet::CompactProgress& p) {
    platform::Screen().ReportProgress(p.done, p.total, p.table);
  };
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
    if (t != platform::VarType::kString && t != platform::VarType::kStringRef)
      throw platform::TypeMismatchError(name);
    return args[i].ToUtf8();
  };
  if (kind == platform::DispatchKind::kMethod && platform::SameIdent(name, "CompactDataBase")) {
    if (args.size() != 2) throw platform::BadParamCountError(name);
    CompactDataBase(text(0), text(1));
    return;
  }
  if (kind == platform::DispatchKind::kMethod && platform::SameIdent(name, "RepairDataBase")) {
    if (args.size() != 1) throw platform::BadParamCountError(name);
    RepairDataBase(text(0));
    return;
  }
  throw platform::UnknownNameError(name);
}

void RegisterDBEngine(EngineConfig config) {
  platform::RegisterOleClass(kProgId, [config] { return platform::MakeDispatch<TDBEngine>(config); });
}

}  // namespace dao
