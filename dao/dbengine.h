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
#include <memory>
#include <string>
#include <vector>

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
  kDaoNoPermission = 3051,       // the file cannot be opened for writing by this user
  kDaoNeedsRepair = 3049,        // the database is damaged
  kDaoAlreadyExists = 3204,      // "Database already exists."
  kDaoUnrecognizedFormat = 3343, // "Unrecognized database format '...'."
  kDaoInvalidArgument = 3001,    // "Invalid argument."
  kDaoInternal = 3000,           // "Reserved error": a fault of the engine itself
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
  // Receives one-line notes for the user that are not failures: a stale
  // lock file, a wait for another run in the same directory. May be empty.
  std::function<void(const std::string&)> on_notice;
};

// On the real file system (EngineConfig::env unset or Env::Default()),
// an operation first takes hold of the database (platform::
// OpenForMaintenance: a regular file, not locked or open for writing by
// another process, and for a repair one this user may write; its .ldb
// not held) and keeps that hold, with an exclusive lock on every file it
// creates (platform::MarkRunFile), until the next operation or until the
// engine is released, which the component does after its rename: the
// database cannot change from the first read until it is replaced.
// Every thread of the operation reads that one open file. Files it
// creates are registered for removal on an interrupt (platform/
// interrupt.h), and its rename over the database is the run's commit.
// A compaction whose destination a live run of another database in the
// same directory is using waits for it (saying so through on_notice); a
// destination that a run which did not finish left behind is reported
// by its full name, with how to check and remove it.
class TDBEngine : public platform::IDispatch {
 public:
  explicit TDBEngine(EngineConfig config = {});
  ~TDBEngine() override;
  void Invoke(const std::string& name, platform::DispatchKind kind, std::vector<platform::Variant>& args,
              platform::Variant* result) override;

  void CompactDataBase(const std::string& source, const std::string& destination);
  void RepairDataBase(const std::string& file);

 private:
  class Hold;
  // Takes hold of `file` for one operation (dropping any earlier hold);
  // returns the Env the engine works through.
  jet::Env* TakeHold(const std::string& file, bool must_write);
  void WaitForDestination(const std::string& source, const std::string& destination);
  void Notice(const std::string& text) const;

  EngineConfig config_;
  std::unique_ptr<Hold> hold_;
};

// Registers the "DAO.DBEngine" class (creatable by ProgID) with `config`.
void RegisterDBEngine(EngineConfig config = {});

}  // namespace dao
