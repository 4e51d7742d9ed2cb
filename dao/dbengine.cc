#include "dao/dbengine.h"

#include "jet/compact.h"
#include "jet/database.h"
#include "jet/read_check.h"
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
    case ErrorCode::kCancelled: return kDaoCancelled;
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


TDBEngine::TDBEngine(EngineConfig config) : config_(std::move(config)) {
  if (!config_.check) {
    jet::Env* env = config_.env;
    config_.check = [env](jet::Database& db) { jet::RequireVerified(env, db); };
  }
}

void TDBEngine::CompactDataBase(const std::string& source, const std::string& destination) {
  jet::CompactOptions options;
  options.env = config_.env;
  options.check_source = config_.check;
  options.check_result = config_.check;
  options.cancel = config_.cancel;
  options.progress = [](const jet::CompactProgress& p) {
    platform::Screen().ReportProgress(p.done, p.total, p.table, p.stage);
  };
  try {
    jet::CompactDatabase(source, destination, options);
  } catch (const jet::Error& e) {
    throw ToOleException(e);
  }
}

void TDBEngine::RepairDataBase(const std::string& file) {
  jet::RepairOptions options;
  options.env = config_.env;
  options.cancel = config_.cancel;
  options.progress = [](const jet::CompactProgress& p) {
    platform::Screen().ReportProgress(p.done, p.total, p.table, p.stage);
  };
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
