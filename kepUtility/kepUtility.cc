#include "kepUtility/kepUtility.h"

#include <memory>

#include "platform/dialogs.h"
#include "platform/exception.h"
#include "platform/ole.h"
#include "platform/palette.h"
#include "platform/screen.h"

namespace kepUtility {

using platform::PropAccess;
using platform::Variant;

const platform::TTypeInfo& TkepUtility_OptionsType() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The names must follow the order of the enumeration's values.
  static const platform::TTypeInfo type = platform::TTypeInfo::Enumeration(
      "TkepUtility_Options", {"fkepCompact", "fkepRepair", "fkepRepairCompact", "fkepCreateDataBase"});
  return type;
}

std::string TemporaryFileName(const std::string& file_name, platform::PathRules rules) {
  // The directory part keeps its trailing separator or drive colon, so plain joining is enough:
  // "/data/shop.mdb" gives "/data/" and then "/data/kepTemp.mdb".
  return platform::ExtractFilePath(file_name, rules) + kTempFileName;
}

TkepUtility::TkepUtility(platform::TComponent* owner)
    : platform::TComponent(owner), options_(fkepCompact), about_(kAboutText) {}

TkepUtility::~TkepUtility() = default;

platform::TComponentClass TkepUtility::StaticClass() {
  static const platform::TClass cls(
      "TkepUtility", platform::TComponent::StaticClass(), &platform::ConstructComponent<TkepUtility>,
      {
          platform::FieldProperty("Options", TkepUtility_OptionsType(), &TkepUtility::options_, PropAccess::kReadWrite),
          platform::FieldProperty("MDBFileName", platform::StringType(), &TkepUtility::mdb_file_name_,
                                  PropAccess::kReadWrite),
          platform::FieldProperty("About", platform::StringType(), &TkepUtility::about_, PropAccess::kReadOnly),
      });
  return &cls;
}

namespace {

// The frame both maintenance operations share: the wait cursor for the
// whole operation, a fresh engine reference, engine failures turned into
// false, and on every path out the engine released first, then the
// default cursor (not whatever was shown before).
template <class Body>
bool RunEngineOperation(TkepUtility& component, Body body) {
  // The engine is cleared explicitly because members are destroyed only after the destructor's
  // body; left to that, the cursor would change back before the engine was released.
  struct Cleanup {
    Variant engine;
    ~Cleanup() {
      engine = Variant::Unassigned();
      platform::Screen().SetCursor(platform::kDefaultCursor);
    }
  };
  platform::Screen().SetCursor(platform::kDatabaseWaitCursor);
  Cleanup cleanup;
  // Fetched once the guard exists, so an exception here still resets the cursor, but outside the
  // try block, so it reaches the caller and does not become false.
  cleanup.engine = component.GetDAO_Object();
  bool result = false;
  try {
    result = body(cleanup.engine);
  } catch (const platform::EOleException&) {
    result = false;
  }
  return result;
}

}  // namespace

Variant TkepUtility::GetDAO_Object() {
  Variant result;
  try {
    // Any failure of this lookup, whatever its type, leads to an attempt to create an engine.
    result = Variant(platform::GetActiveOleObject(kEngineProgID));
  } catch (...) {
    try {
      result = Variant(platform::CreateOleObject(kEngineProgID));
    } catch (const platform::EOleException&) {
      result = Variant::Null();
    }
  }
  return result;
}

bool TkepUtility::Repairmdb(std::string file_name) {
  return RunEngineOperation(*this, [&](const Variant& engine) {
    platform::CallMethod(engine, "RepairDataBase", {file_name});
    return true;
  });
}

bool TkepUtility::Compactmdb(std::string file_name) {
  return RunEngineOperation(*this, [&](const Variant& engine) {
    const std::string temp_name = TemporaryFileName(file_name);
    platform::CallMethod(engine, "CompactDataBase", {file_name, temp_name});
    // The compacted copy takes the database's name in one atomic rename,
    // so a database is under that name at every moment. A copy that cannot
    // take it is removed (the engine has just made it, so it is this run's
    // and would only block the next one) and the run reports false.
    platform::ProgressInfo replacing;
    replacing.stage = "replacing";
    replacing.fraction = 1;
    platform::Screen().ReportProgress(replacing);
    std::string error;
    if (!platform::ReplaceFile(temp_name, file_name, &error)) {
      const bool removed = temp_name != file_name && platform::DeleteFile(temp_name);
      platform::SetLastOleError(platform::OleErrorInfo{
          platform::kUnspecifiedFailure, kErrorSource,
          "The compacted copy could not replace the database: " + error +
              (removed ? "; the copy was removed and the database is unchanged" : "; the copy stays as " + temp_name)});
      return false;
    }
    return true;
  });
}

bool TkepUtility::SelectMDBFile() {
  auto dialog = std::make_unique<platform::TOpenDialog>(nullptr);
  dialog->SetFilter("Access File (mdb)|*.mdb");
  dialog->SetDefaultExt("mdb");
  dialog->SetFileName("*.mdb");
  dialog->SetTitle("Select File To Open");
  const bool confirmed = dialog->Execute();
  // Assigned only on confirmation, so cancelling keeps the earlier name.
  if (confirmed) mdb_file_name_ = dialog->GetFileName();
  return confirmed;
}

bool TkepUtility::mdbMainFileOK() {
  bool ok = platform::FileExists(mdb_file_name_);
  // The comparison is case-sensitive, so "shop.MDB" is refused.
  if (ok) ok = platform::ExtractFileExt(mdb_file_name_) == ".mdb";
  if (!ok) platform::MessageDlg(kBadFileMessage, platform::MsgDlgType::kError, platform::kButtonOK, 0);
  return ok;
}

bool TkepUtility::mdbTempFileOK() { return true; }

bool TkepUtility::Execute() {
  // Abort raises an exception, so nothing below runs without a chosen file.
  if (mdb_file_name_.empty() && !SelectMDBFile()) platform::Abort();
  bool result = mdbMainFileOK();
  if (!result) platform::Abort();
  // When the option skips repair, result is still true from the file check and the next test
  // passes. With fkepRepairCompact, a failed repair aborts before compaction can start.
  if (options_ == fkepRepair || options_ == fkepRepairCompact) result = Repairmdb(mdb_file_name_);
  if (!result) platform::Abort();
  // Unlike a failed repair, a failed compaction is returned as false and raises nothing.
  if (options_ == fkepCompact || options_ == fkepRepairCompact) result = Compactmdb(mdb_file_name_);
  return result;
}

void Register() { platform::RegisterComponents("Data Access", {TkepUtility::StaticClass()}); }

}  // namespace kepUtility
