#include <iostream>
#include <memory>
#include <optional>

#include "cli/ace_command.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/password_input.h"
#include "cli/repair_report.h"
#include "dao/dbengine.h"
#include "jet/error.h"
#include "platform/console_cursor.h"
#include "platform/exception.h"
#include "platform/ole.h"
#include "platform/screen.h"

namespace mdbcare::cli {

namespace {

// Shows the busy cursor on the console for the lifetime of the object and
// puts back whatever display was there before.
class ConsoleCursorScope {
 public:
  ConsoleCursorScope() : previous_(platform::Screen().SetDisplay(platform::ConsoleCursorDisplay::ForStderr())) {}
  ~ConsoleCursorScope() { platform::Screen().SetDisplay(previous_); }

 private:
  std::shared_ptr<platform::CursorDisplay> previous_;
};

void PrintReason(const std::string& what) {
  std::optional<platform::OleErrorInfo> info = platform::GetLastOleError();
  std::cerr << "mdbcare: " << what << " failed";
  if (info) {
    std::cerr << ": " << info->description;
    if (!info->source.empty()) std::cerr << " (" << info->source << ")";
  }
  std::cerr << "\n";
}

}  // namespace

int RunComponentCommand(kepUtility::TkepUtility_Options options, const std::string& verb,
                        const std::vector<std::string>& args) {
  std::vector<std::string> files;
  bool options_done = false;
  bool json = false;
  const bool repairs = options == kepUtility::fkepRepair || options == kepUtility::fkepRepairCompact;
  const bool opens = options != kepUtility::fkepCreateDataBase;
  PasswordOptions password_options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    PasswordOptions::Taken taken = PasswordOptions::Taken::kNo;
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && repairs && a == "--json") {
      json = true;
    } else if (!options_done && opens && (taken = password_options.Take(args, &i)) != PasswordOptions::Taken::kNo) {
      if (taken == PasswordOptions::Taken::kMissingValue) {
        std::cerr << "mdbcare " << verb << ": " << a << " needs a value (see mdbcare --help)\n";
        return kExitUsage;
      }
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      std::cerr << "mdbcare " << verb << ": unknown option " << a << " (see mdbcare --help)\n";
      return kExitUsage;
    } else {
      files.push_back(a);
    }
  }
  if (files.size() > 1) {
    std::cerr << "mdbcare " << verb << ": one database file at a time (see mdbcare --help)\n";
    return kExitUsage;
  }
  // The engine takes a database password as the source's connect string;
  // the component's calls carry none, so the run goes through a running
  // engine that adds it to each call (dao/dbengine.h).
  std::optional<std::string> password;
  try {
    password = password_options.Resolve();
  } catch (const jet::Error& e) {
    std::cerr << "mdbcare " << verb << ": " << e.what() << "\n";
    return kExitFailed;
  }
  if (password_options.password) dao::WipeSecret(*password_options.password);
  // The component takes .mdb files only; an .accdb goes to the engine.
  if (!files.empty() && options != kepUtility::fkepCreateDataBase && IsAceFileName(files[0]))
    return RunAceCommand(options, verb, files[0], std::move(password), json);

  ConsoleCursorScope cursor;
  kepUtility::TkepUtility utility(nullptr);
  utility.SetOptions(options);
  if (!files.empty()) utility.SetMDBFileName(files[0]);
  platform::ClearLastOleError();
  TakeRepairReports();
  try {
    std::optional<dao::RunningEngineScope> running_engine;
    if (password) {
      running_engine.emplace(dao::SourceConnect(*password));
      dao::WipeSecret(*password);
    }
    if (!utility.Execute()) {
      PrintReason(verb + " of " + utility.MDBFileName());
      return kExitFailed;
    }
  } catch (const platform::EAbort&) {
    // The component stops silently after a failed repair as well as after
    // a cancelled dialog or an invalid file; an engine error recorded
    // during this run tells the failed repair apart.
    if (platform::GetLastOleError()) {
      PrintReason(verb + " of " + utility.MDBFileName());
      return kExitFailed;
    }
    return kExitCancelledOrInvalid;
  } catch (const std::exception& e) {
    std::cerr << "mdbcare: " << e.what() << "\n";
    // An engine that could not be started leaves a Null reference, and the
    // call on it fails in general terms; the engine's own reason helps more.
    if (std::optional<platform::OleErrorInfo> info = platform::GetLastOleError())
      std::cerr << "mdbcare: the engine reported: " << info->description << "\n";
    return kExitError;
  }
  // The engine's repair report (what was kept, what was lost, where the
  // damaged original is), when the engine gave one.
  for (const jet::RepairReport& r : TakeRepairReports())
    std::cout << (json ? jet::RepairReportJson(r) : jet::FormatRepairReport(r));
  if (json) return kExitOk;
  if (options == kepUtility::fkepCreateDataBase)
    std::cout << utility.MDBFileName() << "\n";
  else
    std::cout << utility.MDBFileName() << ": " << verb << " done\n";
  return kExitOk;
}

int RunCompactCommand(const std::vector<std::string>& args) {
  return RunComponentCommand(kepUtility::fkepCompact, "compact", args);
}

int RunRepairCommand(const std::vector<std::string>& args) {
  return RunComponentCommand(kepUtility::fkepRepair, "repair", args);
}

int RunRepairCompactCommand(const std::vector<std::string>& args) {
  return RunComponentCommand(kepUtility::fkepRepairCompact, "repair-compact", args);
}

int RunSelectCommand(const std::vector<std::string>& args) {
  return RunComponentCommand(kepUtility::fkepCreateDataBase, "select", args);
}

}  // namespace mdbcare::cli
