// Loading a package module into the designer host, and refusing one that
// cannot be installed.
//
// InspectModule reads what a module says about itself straight from its
// file (Mdbcare/format/module_resources.h), without loading it. LoadedPackage::Load
// then checks, before any of the module's code runs, that it is a package
// (an ELF shared object whose PACKAGEINFO says "package"), that it is not
// run-time only, that the host provides every package it requires, and that
// it exports the entry points Initialize, Finalize and
// @GetPackageInfoTable. Only then is it opened with dlopen; Initialize runs,
// then the Register procedure of every contained unit that exports one
// ("<unit>.Register"). What those procedures put on the platform's palette
// is recorded as this package's components. Any failure is a PackageError
// whose message names the module and says why, and leaves nothing behind
// (units finalised, classes unregistered, module closed).
//
// Destroying a LoadedPackage uninstalls it: its classes leave the class
// registry and the palette (other packages' entries stay), Finalize runs and
// the module is closed. No instance of its classes may outlive it.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Mdbcare/format/package_abi.h"
#include "Mdbcare/format/package_info.h"
#include "Mdbcare/format/resource_table.h"
#include "platform/component.h"

namespace mdbcare::designer {

class PackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The platform packages this host provides to the modules it loads.
const std::vector<std::string>& ProvidedPackages();

struct ModuleFacts {
  std::string path;
  std::string name;  // the file name without directory and ".so"
  package::PackageInfo info;
  std::string description;  // from DESCRIPTION
  std::optional<std::string> header_description;
  std::vector<std::pair<std::string, std::string>> options;  // PACKAGEOPTIONS
  package::ResourceTable resources;
  std::vector<std::string> exported;  // defined dynamic symbols
};

// Throws PackageError for a file that is not a package module (not ELF,
// not a shared object, no resources, no PACKAGEINFO or DESCRIPTION,
// damaged resources).
ModuleFacts InspectModule(const std::string& path);
// The same for a module's bytes, already read; `path` names it in messages.
ModuleFacts InspectModuleBytes(package::Bytes data, const std::string& path);

// The installability checks that need no loading: throws PackageError for a
// module that is not a package, is run-time only, requires a package not in
// `provided`, or lacks an entry point.
void CheckInstallable(const ModuleFacts& facts, const std::vector<std::string>& provided);

struct RegisteredComponent {
  std::string page;
  platform::TComponentClass cls;
};

class LoadedPackage {
 public:
  static std::unique_ptr<LoadedPackage> Load(const std::string& path,
                                             const std::vector<std::string>& provided = ProvidedPackages());
  ~LoadedPackage();
  LoadedPackage(const LoadedPackage&) = delete;
  LoadedPackage& operator=(const LoadedPackage&) = delete;

  const ModuleFacts& facts() const { return facts_; }
  const MdbcarePackageInfoTable& unit_table() const { return *table_; }
  // In registration order.
  const std::vector<RegisteredComponent>& components() const { return components_; }
  // The palette bitmap of a class: the bitmap resource named after it in
  // upper case, or nullptr.
  const package::Resource* BitmapFor(const platform::TComponentClass cls) const;

 private:
  LoadedPackage() = default;
  void Unload() noexcept;

  ModuleFacts facts_;
  void* handle_ = nullptr;
  MdbcareFinalizeProc finalize_ = nullptr;
  const MdbcarePackageInfoTable* table_ = nullptr;
  std::vector<RegisteredComponent> components_;
};

}  // namespace mdbcare::designer
