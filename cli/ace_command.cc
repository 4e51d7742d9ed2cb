// compact, repair and repair-compact of an ACE database (".accdb").
//
// The component takes ".mdb" files only, by design, so for an .accdb the
// command drives the engine itself, with the safety the component gives an
// .mdb: compaction writes kepTemp.accdb beside the database (never over an
// existing one), the engine reads it back, compares and verifies it, and
// it then replaces the database in one rename with the database's
// permissions; repair works in place as jet::RepairDatabase does.
#include <iostream>

#include "cli/ace_command.h"
#include "cli/exit_codes.h"
#include "dao/dbengine.h"
#include "jet/compact.h"
#include "jet/error.h"
#include "jet/repair.h"
#include "platform/files.h"

namespace mdbcare::cli {

namespace {

std::string AceTemporaryFileName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "kepTemp.accdb";
}

}  // namespace

bool IsAceFileName(const std::string& path) {
  const std::string ext = ".accdb";
  return path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
}

int RunAceCommand(kepUtility::TkepUtility_Options options, const std::string& verb, const std::string& file,
                  std::optional<std::string> password, bool json) {
  auto wipe = [&] {
    if (password) dao::WipeSecret(*password);
  };
  if (!platform::FileExists(file)) {
    wipe();
    std::cerr << "mdbcare " << verb << ": " << file << ": no such file\n";
    return kExitCancelledOrInvalid;
  }
  try {
    if (options == kepUtility::fkepRepair || options == kepUtility::fkepRepairCompact) {
      jet::RepairOptions ro;
      ro.password = password;
      jet::RepairReport r = jet::RepairDatabase(file, ro);
      std::cout << (json ? jet::RepairReportJson(r) : jet::FormatRepairReport(r));
    }
    if (options == kepUtility::fkepCompact || options == kepUtility::fkepRepairCompact) {
      const std::string temp = AceTemporaryFileName(file);
      jet::CompactOptions co;
      co.password = password;
      jet::CompactDatabase(file, temp, co);
      std::string error;
      if (!platform::ReplaceFile(temp, file, &error)) {
        wipe();
        std::cerr << "mdbcare: " << verb << " of " << file
                  << " failed: the compacted copy could not replace the database: " << error << "\n";
        return kExitFailed;
      }
    }
  } catch (const jet::Error& e) {
    wipe();
    std::cerr << "mdbcare: " << verb << " of " << file << " failed: " << e.what() << "\n";
    return kExitFailed;
  }
  wipe();
  if (!json) std::cout << file << ": " << verb << " done\n";
  return kExitOk;
}

}  // namespace mdbcare::cli
