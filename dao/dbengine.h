// The engine's automation server: the "DAO.DBEngine" dispatch object.
//
// The component reaches the database engine only through automation,
// calling methods by name with positional arguments; the ProgID, the two
// method names and their argument order are fixed by what the component
// calls (two arguments to "CompactDataBase", one to "RepairDataBase"). The
// optional arguments after those are DAO's own, in DAO's order; an
// argument left out, or passed as Unassigned, takes its default.
//
//   "CompactDataBase"(SrcName, DstName [, DstLocale [, Options [, SrcLocale]]])
//       jet::CompactDatabase, the destination read back and checked before
//       it returns. The copy keeps the source's page 0 as it is: its sort
//       order, code page and database password (the same masked header
//       bytes), so a source with a password gives a copy with that password.
//     DstLocale (string): "" or a DAO locale string such as dbLangGeneral,
//       ";LANGID=0x0409;CP=1252;COUNTRY=0", optionally with ";pwd=NEW".
//       LANGID and CP must be the source's own sort order and code page
//       (a copy in another sort order would need every text index encoded
//       again), COUNTRY must be 0, and "pwd" must be the source's own
//       password: the copy keeps it. A new, changed or removed password is
//       refused. Anything else is refused. All refusals: 3001, "Invalid
//       argument." with the reason in parentheses.
//     Options (integer, DAO's constants, added together): 0; dbDecrypt (4),
//       honoured as it stands, since a copy is never encoded; dbVersion30
//       (32) for a Jet 3 source (a copy in its format); dbVersion40 (64):
//       a Jet 4 source is compacted in its format, a Jet 3 one is converted
//       to Jet 4 (jet/write/convert.h: the Access 2000 format, its page 0 new
//       but for the code page and the password). dbEncrypt (2), any other
//       version (dbVersion10 1, dbVersion11 8, dbVersion20 16, dbVersion30
//       32 for a Jet 4 source, dbVersion120 128), more than one version,
//       and any other bit are refused: 3001.
//     SrcLocale (string): the source's connect string, "" or ";pwd=PASSWORD"
//       (an optional leading "MS Access" and the key in any case). A value
//       may be put in braces, "{...}" with "}}" for "}", to hold a ';'. A
//       missing or wrong password on a database that has one: 3031 "Not a
//       valid password."; any other key or a malformed string: 3001. A
//       password given for a database without one is not needed, and
//       ignored.
//   "RepairDataBase"(Name [, SrcLocale])  jet::RepairDatabase: a sound
//       database is left as it is; a damaged one is salvaged, rewritten by
//       the compactor, verified and put in place of the original, which is
//       kept beside it; the report goes to EngineConfig::on_repair. The
//       result keeps the original's page 0, its password included.
//       SrcLocale, the database's connect string as for "CompactDataBase",
//       is this server's extension (DAO's RepairDatabase takes the name
//       alone), so that a database with a password can be repaired.
//
// A string argument of another type is the automation system's
// TypeMismatchError, as is an Options that is not an integer; a wrong
// number of arguments is BadParamCountError. Arguments are checked before
// anything is read or written, except what needs the source's header (the
// locale, the version, the destination password), which is checked after
// opening the source and before the destination is created. A refused
// call changes no file.
//
// A caller that cannot pass the connect string itself (the component,
// whose run makes the two plain calls) runs the engine through a
// RunningEngineScope: an instance published as the running "DAO.DBEngine",
// which the component's engine lookup finds first, and which adds the
// connect string to each call as its SrcLocale argument.
//
// Passwords are never logged, put in a message or written anywhere but
// where the database keeps its own. The server wipes its own copies of a
// password (the parsed arguments, the connect string of a running engine)
// when a call or scope ends; the engine's working copies inside one call
// are ordinary strings.
//
// Every engine failure leaves Invoke as platform::EOleException with a
// DAO-style error (its number in the low word of an HRESULT of the
// control facility, 0x800A0000 | number), the source "DAO.DBEngine" and a
// message for the user. Progress of a compaction or a repair goes to the
// screen's busy cursor (platform::Screen().ReportProgress): the engine's
// stage (jet/base/progress.h), its figures, and the fraction of the whole call
// (a jet::ProgressMeter per call).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/cancel.h"
#include "jet/base/env.h"
#include "jet/base/error.h"
#include "jet/repair/repair.h"
#include "platform/dispatch.h"
#include "platform/ole.h"

namespace jet {
class Database;
}

namespace dao {

inline constexpr char kProgId[] = "DAO.DBEngine";

// DAO error numbers the engine reports.
enum DaoError : int32_t {
  kDaoFileNotFound = 3024,        // "Could not find file '...'."
  kDaoDiskFull = 3026,            // "Not enough space on disk."
  kDaoInvalidPassword = 3031,     // "Not a valid password."
  kDaoDiskError = 3040,           // "Disk or network error."
  kDaoFileInUse = 3045,           // "Could not use '...'; file already in use."
  kDaoNoPermission = 3051,        // the file cannot be opened for writing by this user
  kDaoNeedsRepair = 3049,         // the database is damaged
  kDaoAlreadyExists = 3204,       // "Database already exists."
  kDaoUnrecognizedFormat = 3343,  // "Unrecognized database format '...'."
  kDaoInvalidArgument = 3001,     // "Invalid argument."
  kDaoInternal = 3000,            // "Reserved error": a fault of the engine itself
  kDaoCancelled = 3059,           // "Operation canceled by user."
};

// DAO's CompactDataBase options (added together).
enum DaoCompactOption : int32_t {
  kDbVersion10 = 1,
  kDbEncrypt = 2,
  kDbDecrypt = 4,
  kDbVersion11 = 8,
  kDbVersion20 = 16,
  kDbVersion30 = 32,
  kDbVersion40 = 64,
  kDbVersion120 = 128,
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
  // and on the result. Unset: the engine's verifier, opening the file with
  // the call's password.
  std::function<void(jet::Database&)> check;
  // Receives the report of every "RepairDataBase" that returns normally
  // (the automation call itself returns nothing); may be empty.
  std::function<void(const jet::RepairReport&)> on_repair;
  // When set, raising it from another thread stops the running compaction
  // or repair (jet/base/cancel.h): the call fails with kDaoCancelled and the
  // database is unchanged. It must outlive the engine objects.
  const jet::CancelFlag* cancel = nullptr;
  // Receives one-line notes for the user that are not failures: a stale
  // lock file, a wait for another run in the same directory. May be empty.
  std::function<void(const std::string&)> on_notice;
};

// The arguments of "CompactDataBase" after the two names, as the caller
// gave them (empty strings and 0 are the defaults).
struct CompactArguments {
  std::string destination_locale;
  int64_t options = 0;
  std::string source_connect;
};

// On the real file system (EngineConfig::env unset or Env::Default()),
// an operation first takes hold of the database (platform::
// OpenForMaintenance: a regular file, not locked or open for writing by
// another process, and for work in place one this user may write, taken
// for this run alone; its .ldb not held) and keeps that hold, with a lock
// on every file it creates (platform::MarkRunFile), until the next
// operation or until the engine is released, which the component does after its rename: the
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

  // Raise platform::EOleException as Invoke does.
  void CompactDataBase(const std::string& source, const std::string& destination, const CompactArguments& more = {});
  void RepairDataBase(const std::string& file, const std::string& source_connect = "");

 private:
  class Hold;
  // Takes hold of `file` for one operation (dropping any earlier hold);
  // returns the Env the engine works through. `in_place`: the result will
  // replace the file (a repair; a compaction into the fixed temporary name
  // beside it).
  jet::Env* TakeHold(const std::string& file, bool in_place);
  void WaitForDestination(const std::string& source, const std::string& destination);
  void Notice(const std::string& text) const;

  EngineConfig config_;
  std::unique_ptr<Hold> hold_;
};

// The password of a connect string (";pwd=..."): nullopt when it names
// none. Raises EOleException 3001 for a malformed string or another key.
std::optional<std::string> ConnectPassword(const std::string& connect);
// The connect string that carries `password` (";pwd=...", in braces when
// the password holds a ';' or begins with '{').
std::string SourceConnect(const std::string& password);

// Overwrites a secret's bytes before the string lets its memory go.
void WipeSecret(std::string& secret);

// For its lifetime, publishes a running "DAO.DBEngine": an engine of the
// registered class (made when the scope begins) behind an object that
// gives every "CompactDataBase" and "RepairDataBase" call `source_connect`
// as its SrcLocale argument when the caller gave none. A caller that finds
// the running engine first (the component does) then reaches a database
// with a password through its plain two-argument and one-argument calls.
// With `compact_options` (DAO's Options, e.g. kDbVersion40), a
// "CompactDataBase" call of the two names alone gets them as well, so the
// component's plain call converts (dbVersion40 for a Jet 3 source).
// The scope's end revokes the running instance (whatever instance is
// running then) and wipes the connect string once the last reference to
// the object is gone.
class RunningEngineScope {
 public:
  explicit RunningEngineScope(std::string source_connect, int64_t compact_options = 0);
  ~RunningEngineScope();
  RunningEngineScope(const RunningEngineScope&) = delete;
  RunningEngineScope& operator=(const RunningEngineScope&) = delete;
};

// Registers the "DAO.DBEngine" class (creatable by ProgID) with `config`.
void RegisterDBEngine(EngineConfig config = {});

}  // namespace dao
