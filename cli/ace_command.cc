// compact, repair and repair-compact of an ACE database (".accdb").
//
// The component takes ".mdb" files only, by design, so for an .accdb the
// command drives the engine itself, with the safety the component gives an
// .mdb: the engine writes the compacted copy to kepTemp.accdb beside the
// database (never over an existing file), reads it back, compares and
// verifies it and flushes it; the copy then replaces the database in one
// rename with the database's permissions. Repair works in place as the
// engine's RepairDataBase does for any file.
#include "cli/ace_command.h"

#include "platform/exception.h"
#include "platform/files.h"
#include "platform/ole.h"

namespace mdbcare::cli {

bool IsAceFileName(const std::string& path) {
  const std::string ext = ".accdb";
  return path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
}

bool RunAceOperations(kepUtility::TkepUtility& component, kepUtility::TkepUtility_Options options,
                      const std::string& file) {
  platform::Variant engine = component.GetDAO_Object();
  try {
    if (options == kepUtility::fkepRepair || options == kepUtility::fkepRepairCompact)
      platform::CallMethod(engine, "RepairDataBase", {file});
    if (options == kepUtility::fkepCompact || options == kepUtility::fkepRepairCompact) {
      const std::string temp = platform::ExtractFilePath(file) + "kepTemp.accdb";
      platform::CallMethod(engine, "CompactDataBase", {file, temp});
      std::string error;
      if (!platform::ReplaceFile(temp, file, &error)) {
        platform::SetLastOleError(platform::OleErrorInfo{
            platform::kUnspecifiedFailure, "mdbcare", "The compacted copy could not replace the database: " + error});
        return false;
      }
    }
  } catch (const platform::EOleException&) {
    return false;
  }
  return true;
}

}  // namespace mdbcare::cli
