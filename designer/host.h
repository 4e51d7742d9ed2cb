// The designer host: the installed packages and what they put on the
// palette, remembered across runs.
//
// Start loads every remembered package whose module is still where it was
// and unchanged; a module that has moved or changed is reported and kept
// in the list unloaded, so that the user can install it again or remove
// it. Install loads a module (package_loader.h) and remembers it; Uninstall
// unloads it and forgets it. Destroying the host unloads every package, in
// reverse order of loading, but remembers them for the next run.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "designer/package_loader.h"
#include "designer/settings.h"

namespace mdbcare::designer {

struct InstalledPackage {
  RememberedPackage remembered;
  ModuleState state = ModuleState::kUnchanged;
  std::unique_ptr<LoadedPackage> loaded;  // null when not loaded
  std::string problem;                    // why it is not loaded
  std::string name() const;               // the module file name without ".so"
};

class DesignerHost {
 public:
  explicit DesignerHost(std::filesystem::path settings_file);
  ~DesignerHost();
  DesignerHost(const DesignerHost&) = delete;
  DesignerHost& operator=(const DesignerHost&) = delete;

  // The problems met, one message each (also kept in each entry).
  std::vector<std::string> Start();
  // Throws PackageError (the module's refusal, or "already installed").
  const LoadedPackage& Install(const std::string& module_path);
  // By package name (module file name without ".so") or module path.
  // Throws PackageError when no installed package matches.
  void Uninstall(const std::string& name_or_path);

  const std::vector<InstalledPackage>& packages() const { return packages_; }
  // The loaded package that registered `cls`, or nullptr.
  const LoadedPackage* PackageOf(platform::TComponentClass cls) const;
  const PackageSettings& settings() const { return settings_; }

 private:
  void Remember();
  std::vector<InstalledPackage>::iterator FindEntry(const std::string& name_or_path);

  PackageSettings settings_;
  std::vector<InstalledPackage> packages_;
};

// The absolute, normalised form of a module path, as it is remembered.
std::string ModulePathKey(const std::string& path);

}  // namespace mdbcare::designer
