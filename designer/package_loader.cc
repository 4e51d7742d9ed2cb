#include "designer/package_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "Mdbcare/format/elf_image.h"
#include "Mdbcare/format/module_resources.h"
#include "Mdbcare/vcl30/run_time_package.h"
#include "platform/palette.h"

namespace mdbcare::designer {
namespace {

namespace pkg = mdbcare::package;

// The kind is decoded from the module's file, so a value outside the enumeration is possible and
// falls through to the last return.
const char* KindName(pkg::ModuleKind k) {
  switch (k) {
    case pkg::ModuleKind::kProgram:
      return "a program";
    case pkg::ModuleKind::kPackage:
      return "a package";
    case pkg::ModuleKind::kLibrary:
      return "a library";
  }
  return "an unknown kind of module";
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Takes `gone` off the palette and out of the class registry, leaving every
// other page and class where it was.
void RemoveFromPalette(const std::vector<RegisteredComponent>& gone) {
  // Classes are compared by reference and not by name, so a class of the same name from another
  // module is not taken for one of these.
  auto is_gone = [&](platform::TComponentClass c) {
    return std::any_of(gone.begin(), gone.end(), [&](const RegisteredComponent& r) { return r.cls == c; });
  };
  // The palette is cleared and built up again from this copy, which must therefore be taken first.
  // With A and B on one page and B alone on another, removing B leaves the first page with A and
  // drops the second.
  const std::vector<platform::TPalettePage> pages = platform::PalettePages();
  platform::ClearPalette();
  for (const platform::TPalettePage& page : pages) {
    std::vector<platform::TComponentClass> keep;
    for (platform::TComponentClass c : page.classes) {
      if (!is_gone(c)) keep.push_back(c);
    }
    // A page that has lost all its classes is not registered again and so disappears.
    if (!keep.empty()) platform::RegisterComponents(page.name, keep);
  }
  // Leaving the palette and leaving the class registry are separate steps. Without this one
  // FindClass would still return a class whose module is about to be closed.
  for (const RegisteredComponent& r : gone) platform::UnRegisterClass(r.cls);
}

// The palette entries that are not in `before`, in palette order.
std::vector<RegisteredComponent> NewEntries(const std::vector<platform::TPalettePage>& before) {
  std::vector<RegisteredComponent> out;
  for (const platform::TPalettePage& page : platform::PalettePages()) {
    // Pages are matched by name. If "Data Access" held A before and now holds A and B, and
    // "Gadgets" is a new page with C, the result is B on "Data Access" and C on "Gadgets".
    const auto b = std::find_if(before.begin(), before.end(),
                                [&](const platform::TPalettePage& x) { return x.name == page.name; });
    for (platform::TComponentClass c : page.classes) {
      if (b == before.end() || std::find(b->classes.begin(), b->classes.end(), c) == b->classes.end()) {
        out.push_back({page.name, c});
      }
    }
  }
  return out;
}

}  // namespace

const std::vector<std::string>& ProvidedPackages() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<std::string> provided = {package::kRunTimePackageName};
  return provided;
}

ModuleFacts InspectModule(const std::string& path) {
  package::Bytes data;
  // A file that cannot be read keeps the reader's own message. Nothing is known about its
  // contents, so it is not called "not a package module".
  try {
    data = package::ReadWholeFile(path);
  } catch (const package::FormatError& e) {
    throw PackageError(e.what());
  }
  return InspectModuleBytes(std::move(data), path);
}

ModuleFacts InspectModuleBytes(package::Bytes data, const std::string& path) {
  ModuleFacts f;
  f.path = path;
  f.name = std::filesystem::path(path).filename().string();
  // "Mdbcare.so" becomes "Mdbcare". A file named just ".so" keeps its name, because cutting it
  // would leave nothing.
  if (f.name.size() > 3 && f.name.ends_with(".so")) f.name.resize(f.name.size() - 3);
  const std::string who = Quoted(path);
  // The handler below adds the module's name to the decoders' errors. The PackageErrors thrown
  // inside the block already carry it and pass through unchanged.
  try {
    const pkg::ElfImage image = pkg::ElfImage::Parse(std::move(data), path);
    // Position-independent executables have this ELF type too, so passing here does not yet prove
    // a package; the resources and the kind they state decide that.
    if (image.file_type() != pkg::kEtDyn) {
      throw PackageError(who + " is not a package module: not a shared object");
    }
    pkg::ModuleResources res = pkg::ReadModuleResources(image);
    if (!res.table) {
      throw PackageError(who + " is not a package module: it carries no resources (no " + pkg::kResourceSectionName +
                         " section)");
    }
    const pkg::Resource* info = res.table->Find(pkg::ResourceType::kRawData, pkg::kPackageInfoName);
    if (info == nullptr) {
      throw PackageError(who + " is not a package module: it has no PACKAGEINFO");
    }
    f.info = pkg::DecodePackageInfo(info->data);
    // A missing description or options resource is no error here: the field stays empty.
    if (const pkg::Resource* d = res.table->Find(pkg::ResourceType::kRawData, pkg::kDescriptionName)) {
      f.description = pkg::DecodeDescription(d->data);
    }
    if (const pkg::Resource* o = res.table->Find(pkg::ResourceType::kRawData, pkg::kPackageOptionsName)) {
      f.options = pkg::DecodePackageOptions(o->data);
    }
    f.header_description = std::move(res.header_description);
    // Moved out last, because the lookups above work on this table and their results are still in
    // use until then.
    f.resources = std::move(*res.table);
    // Undefined symbols are those the module imports from elsewhere, and they must not count as
    // entry points it offers.
    for (const pkg::ElfSymbol& s : image.Symbols(pkg::kShtDynsym)) {
      if (s.defined()) f.exported.push_back(s.name);
    }
  } catch (const pkg::FormatError& e) {
    throw PackageError(who + " is not a package module: " + e.what());
  }
  return f;
}

// The checks run in a fixed order and the first that fails gives the message, so a run-time only
// package that also lacks an entry point is reported as run-time only.
void CheckInstallable(const ModuleFacts& f, const std::vector<std::string>& provided) {
  const std::string who = Quoted(f.path);
  if (f.info.kind != pkg::ModuleKind::kPackage) {
    throw PackageError(who + " is not a package module: its package information says it is " + KindName(f.info.kind));
  }
  if (f.info.run_only()) {
    throw PackageError(who + " is a run-time only package and cannot be installed in the designer");
  }
  for (const std::string& r : f.info.requires_packages) {
    if (!Has(provided, r)) {
      std::string list;
      for (const std::string& p : provided) list += (list.empty() ? "" : ", ") + p;
      throw PackageError(who + " requires the package " + Quoted(r) +
                         ", which this designer does not provide (it provides " + list + ")");
    }
  }
  for (const char* entry : {pkg::kInitializeSymbol, pkg::kFinalizeSymbol, pkg::kGetPackageInfoTableSymbol}) {
    if (!Has(f.exported, entry)) {
      throw PackageError(who + " lacks the package entry point " + Quoted(entry));
    }
  }
}

std::unique_ptr<LoadedPackage> LoadedPackage::Load(const std::string& path, const std::vector<std::string>& provided) {
  // The constructor is private, which rules out make_unique. From here on the destructor closes
  // whatever has been opened, however the function is left.
  std::unique_ptr<LoadedPackage> p(new LoadedPackage);
  // Inspection and checks come before dlopen because opening a shared object already runs its
  // static initialisers.
  p->facts_ = InspectModule(path);
  CheckInstallable(p->facts_, provided);
  const std::string who = Quoted(path);

  // RTLD_NOW makes an unresolved function fail here and not at its first call. RTLD_LOCAL keeps
  // the module's symbols out of the lookups of others, which matters because the packages export
  // the same entry point names.
  p->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (p->handle_ == nullptr) {
    throw PackageError(who + " cannot be loaded: " + dlerror());
  }
  auto sym = [&](const char* name) {
    void* s = dlsym(p->handle_, name);
    if (s == nullptr) throw PackageError(who + " lacks the package entry point " + Quoted(name));
    return s;
  };
  const char* stage = "initialise";  // for the message when the module's code raises
  try {
    auto initialize = reinterpret_cast<MdbcareInitializeProc>(sym(pkg::kInitializeSymbol));
    auto get_table = reinterpret_cast<MdbcareGetPackageInfoTableProc>(sym(pkg::kGetPackageInfoTableSymbol));
    // Stored before Initialize is called, so that Unload can finalise the units that started if a
    // later one raises.
    p->finalize_ = reinterpret_cast<MdbcareFinalizeProc>(sym(pkg::kFinalizeSymbol));
    p->table_ = get_table();
    // A null unit array is accepted when the count is zero.
    if (p->table_ == nullptr || (p->table_->unit_count > 0 && p->table_->units == nullptr)) {
      throw PackageError(who + " returned no unit table from " + Quoted(pkg::kGetPackageInfoTableSymbol));
    }
    initialize();
    stage = "register";
    // The state that NewEntries compares with. It has to be taken before the first Register
    // procedure runs.
    const std::vector<platform::TPalettePage> before = platform::PalettePages();
    try {
      for (const pkg::PackageUnit& unit : p->facts_.info.units) {
        const std::string name = pkg::RegisterSymbol(unit.name);
        // A null result means that the unit exports no Register procedure, which is allowed; the
        // unit is passed over.
        if (void* reg = dlsym(p->handle_, name.c_str())) {
          reinterpret_cast<MdbcareRegisterProc>(reg)();
        }
      }
    } catch (...) {
      // Whatever was registered before the failure goes with the package.
      p->components_ = NewEntries(before);
      // Goes on to the outer handlers, whose Unload now finds the partial registrations in
      // components_ and removes them.
      throw;
    }
    p->components_ = NewEntries(before);
  } catch (const PackageError&) {
    p->Unload();
    throw;
  } catch (const std::exception& e) {
    p->Unload();
    throw PackageError(who + " failed to " + stage + ": " + e.what());
  } catch (...) {
    p->Unload();
    throw PackageError(who + " failed to " + stage + ": an exception of unknown type");
  }
  return p;
}

const package::Resource* LoadedPackage::BitmapFor(platform::TComponentClass cls) const {
  return facts_.resources.Find(package::ResourceType::kBitmap, cls->ClassName());
}

// Does nothing without a handle, so the destructor may run after a failed Load has already
// unloaded. The order matters: classes leave the palette first, then Finalize runs, and the module
// is closed last because both the classes and Finalize belong to it.
void LoadedPackage::Unload() noexcept {
  if (handle_ == nullptr) return;
  try {
    RemoveFromPalette(components_);
  } catch (const std::exception&) {
    // Re-registering the other packages' classes cannot meet a conflict they
    // did not already have; nothing is left to undo here.
  }
  components_.clear();
  // Null when loading stopped before the entry point was found.
  if (finalize_ != nullptr) finalize_();
  dlclose(handle_);
  handle_ = nullptr;
  finalize_ = nullptr;
  // The table lies in the module's memory, so the pointer is worthless once the module is closed.
  table_ = nullptr;
}

LoadedPackage::~LoadedPackage() { Unload(); }

}  // namespace mdbcare::designer
