// TkepUtility: a non-visual component that repairs and/or compacts a
// Microsoft Access database file (".mdb") in place.
//
// The component does no database work itself. Each maintenance operation
// reaches the database engine through automation under the ProgID
// "DAO.DBEngine" (a running instance first, a new one otherwise), calls its
// "RepairDataBase" or "CompactDataBase" method by name, and releases it.
// Around that it supplies what an application needs: a file-open dialog
// when no file is named, a check that the file exists and has the exact
// extension ".mdb" (with an error message when it does not), the busy
// cursor while the engine works, and compaction in place through the
// temporary "kepTemp.mdb" in the database's directory.
//
// Published properties, after the base's Name and Tag: Options (read and
// written straight, no default value, so always stored), MDBFileName (read
// and written straight, stored) and About (read-only, never stored).
// Setting a property runs no code; nothing is checked before Execute.
//
// Results: operations report success as a Boolean. Failures the engine
// reports (EOleException) become false; the engine's reason stays
// available through platform::GetLastOleError(). Any other exception passes
// through unchanged. Execute stops a run that the user has to act on (a
// cancelled dialog, an invalid file, a failed repair) with the silent
// platform::EAbort.
//
// Everything runs on the caller's (user-interface) thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/component.h"
#include "platform/files.h"
#include "platform/variant.h"

namespace kepUtility {

// Which maintenance Execute runs; stored with forms by identifier.
enum TkepUtility_Options : uint8_t {
  fkepCompact = 0,         // compact only
  fkepRepair = 1,          // repair only
  fkepRepairCompact = 2,   // repair, then compact
  fkepCreateDataBase = 3,  // neither: Execute only selects and validates the file
};

// The type record of TkepUtility_Options, identifiers in ordinal order.
const platform::TTypeInfo& TkepUtility_OptionsType();

inline constexpr char kEngineProgID[] = "DAO.DBEngine";
inline constexpr char kTempFileName[] = "kepTemp.mdb";
inline constexpr char kAboutText[] = "kepUtility Component From Tarnwick Software";
// The message mdbMainFileOK shows for an unusable file.
inline constexpr char kBadFileMessage[] =
    "There is a problem with the datafile you want to repair/ compress. \r\n"
    "The problam may be an invalid file name, the file does not exist or it is not the right type!";
// The source named in the last-error information when the compacted copy
// cannot take the database's place.
inline constexpr char kErrorSource[] = "kepUtility";

// The temporary name a compaction of `file_name` writes to: the name's
// directory part followed by "kepTemp.mdb".
std::string TemporaryFileName(const std::string& file_name, platform::PathRules rules = platform::kNativePathRules);

class TkepUtility : public platform::TComponent {
 public:
  // Options = fkepCompact, MDBFileName empty, About = kAboutText.
  explicit TkepUtility(platform::TComponent* owner);
  ~TkepUtility() override;

  static platform::TComponentClass StaticClass();
  platform::TComponentClass ClassType() const override { return StaticClass(); }

  TkepUtility_Options Options() const { return options_; }
  void SetOptions(TkepUtility_Options options) { options_ = options; }
  const std::string& MDBFileName() const { return mdb_file_name_; }
  void SetMDBFileName(const std::string& name) { mdb_file_name_ = name; }
  const std::string& About() const { return about_; }

  // The run: select the file when MDBFileName is empty, validate it, then
  // repair and/or compact as Options says. Returns true, or the
  // compaction's result; raises EAbort when the dialog is cancelled, the
  // file is invalid, or the repair fails.
  bool Execute();

  // Asks for the file with the open dialog; true (and MDBFileName set) when
  // the user confirmed, false when cancelled.
  bool SelectMDBFile();
  // True when MDBFileName is an existing regular file whose extension is
  // exactly ".mdb"; otherwise shows the error message and returns false.
  bool mdbMainFileOK();
  // Always true.
  bool mdbTempFileOK();

  // A fresh engine reference: the running engine, else a new one, else Null
  // when creating it raised EOleException. Other creation failures pass.
  platform::Variant GetDAO_Object();
  // Repairs `file_name` through the engine; true when the engine's call
  // returned normally.
  bool Repairmdb(std::string file_name);
  // Compacts `file_name` in place: the engine writes the compacted copy to
  // TemporaryFileName(file_name), which then replaces the database in one
  // atomic step (platform::ReplaceFile). False when the engine fails or the
  // copy cannot take the database's place; the database is then untouched.
  bool Compactmdb(std::string file_name);

 private:
  TkepUtility_Options options_;
  std::string mdb_file_name_;
  std::string about_;
};

// The unit's registration procedure: puts TkepUtility on the palette page
// "Data Access".
void Register();

}  // namespace kepUtility
