// The engine's automation server: the "DAO.DBEngine" dispatch object.
//
// The component reaches the database engine only through automation,
// calling methods by name with positional string arguments; the ProgID,
// the two method names and their argument order are fixed by what the
// component calls. TDBEngine answers:
//
//   "CompactDataBase"(source, destination)  jet::CompactDatabase, the
//       destination read back and checked before it returns
//   "RepairDataBase"(file)                  jet::RepairDatabase: a sound
//       database is left as it is; a damaged one is salvaged, rewritten by
//       the compactor, verified and put in place of the original, which is
//       kept beside it; the report goes to EngineConfig::on_repair
//
// Every engine failure leaves Invoke as platform::EOleException with a
// DAO-style error (its number in the low word of an HRESULT of the
// control facility, 0x800A0000 | number), the source "DAO.DBEngine" and a
// message for the user. Progress of a compaction goes to the screen's busy
// cursor (platform::Screen().ReportProgress).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jet/cancel.h"
#include "jet/env.h"
#include "jet/error.h"
#include "jet/repair.h"
#include "platform/dispatch.h"
#include "platform/ole.h"

namespace jet {
class Database;
}

namespace dao {

inline constexpr char kProgId[] = "DAO.DBEngine";

// DAO error numbers the engine reports.
enum DaoError : int32_t {
  kDaoFileNotFound = 3024,       // "Could not find file '...'."
  kDaoDiskFull = 3026,           // "Not enough space on disk."
  kDaoInvalidPassword = 3031,    // "Not a valid password."
  kDaoDiskError = 3040,          // "Disk or network error."
  kDaoFileInUse = 3045,          // "Could not use '...'; file already in use."
  kDaoNeedsRepair = 3049,        // the database is damaged
  kDaoAlreadyExists = 3204,      // "Database already exists."
  kDaoUnrecognizedFormat = 3343, // "Unrecognized database format '...'."
  kDaoInvalidArgument = 3001,    // "Invalid argument."
  kDaoInternal = 3000,           // "Reserved error": a fault of the engine itself
  kDaoCancelled = 3059,          // "Operation canceled by user."
};

// The HRESULT a DAO error number travels as, and back.
constexpr int32_t DaoHResult(int32_t number) { return static_cast<int32_t>(0x800A0000u | uint32_t(number)); }
constexpr int32_t DaoNumber(int32_t hresult) { return hresult & 0xFFFF; }

// The DAO error for an engine error.
int32_t DaoErrorFor(jet::ErrorCode code);
platform::EOleException ToOleException(const jet::Error& e);

struct EngineConfig {
  jet::Env* env = nullptr;  // nullptr: jet::Env::Default()
  // Checks a database for error-level damage; raises jet::Error
  // (kNeedsRepair) when it finds some. Used on the source of a compaction
  // and on the result. Unset: the engine's verifier.
  std::function<void(jet::Database&)> check;
  // Receives the report of every "RepairDataBase" that returns normally
  // (the automation call itself returns nothing); may be empty.
  std::function<void(const jet::RepairReport&)> on_repair;
  // When set, raising it from another thread stops the running compaction
  // or repair (jet/cancel.h): the call fails with kDaoCancelled and the
  // database is unchanged. It must outlive the engine objects.
  const jet::CancelFlag* cancel = nullptr;
};

class TDBEngine : public platform::IDispatch {
 public:
  explicit TDBEngine(EngineConfig config = {});
  void Invoke(const std::string& name, platform::DispatchKind kind, std::vector<platform::Variant>& args,
              platform::Variant* result) override;

  void CompactDataBase(const std::string& source, const std::string& destination);
  void RepairDataBase(const std::string& file);

 private:
  EngineConfig config_;
};

// Registers the "DAO.DBEngine" class (creatable by ProgID) with `config`.
void RegisterDBEngine(EngineConfig config = {});

}  // namespace dao
