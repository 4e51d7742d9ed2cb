/*
 * Keeps the installed packages in one list, each entry pairing what the settings file remembers
 * with the loaded module or the reason there is none. Start fills the list from the settings and
 * has to run before other calls, or the next save would write a list without the remembered
 * packages. Install and Uninstall change the list and then save it whole.
 */
#include "designer/host.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace mdbcare::designer {

// Gives a module one spelling, so that entries can be compared as strings. weakly_canonical also
// accepts a path whose end does not exist, which lets a removed module still be found. From /home,
// "x/../Mdbcare.so" becomes "/home/Mdbcare.so" if no links are involved.
std::string ModulePathKey(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) p = fs::absolute(path).lexically_normal();
  return p.string();
}

std::string InstalledPackage::name() const {
  std::string n = fs::path(remembered.path).filename().string();
  if (n.size() > 3 && n.ends_with(".so")) n.resize(n.size() - 3);
  return n;
}

DesignerHost::DesignerHost(fs::path settings_file) : settings_(std::move(settings_file)) {}

DesignerHost::~DesignerHost() {
  // Unloads in reverse order of the list, so a later package goes before those ahead of it.
  for (auto it = packages_.rbegin(); it != packages_.rend(); ++it) it->loaded.reset();
}

std::vector<std::string> DesignerHost::Start() {
  std::vector<std::string> problems;
  for (RememberedPackage& r : settings_.Load()) {
    InstalledPackage p;
    p.remembered = std::move(r);
    p.state = CheckModule(p.remembered);
    if (p.state == ModuleState::kMissing) {
      p.problem = "package " + p.name() + ": its module '" + p.remembered.path +
                  "' has moved or been removed since it was installed; not loaded";
    } else if (p.state == ModuleState::kChanged) {
      p.problem = "package " + p.name() + ": its module '" + p.remembered.path +
                  "' has changed since it was installed; not loaded (install it again)";
    } else {
      try {
        p.loaded = LoadedPackage::Load(p.remembered.path);
      } catch (const PackageError& e) {
        p.problem = "package " + p.name() + ": " + e.what();
      }
    }
    if (!p.problem.empty()) problems.push_back(p.problem);
    // Entries that failed are kept too; otherwise the next save would forget them.
    packages_.push_back(std::move(p));
  }
  return problems;
}

std::vector<InstalledPackage>::iterator DesignerHost::FindEntry(const std::string& name_or_path) {
  const std::string key = ModulePathKey(name_or_path);
  return std::find_if(packages_.begin(), packages_.end(),
                      [&](const InstalledPackage& p) { return p.remembered.path == key || p.name() == name_or_path; });
}

const LoadedPackage& DesignerHost::Install(const std::string& module_path) {
  const std::string key = ModulePathKey(module_path);
  auto it = std::find_if(packages_.begin(), packages_.end(),
                         [&](const InstalledPackage& p) { return p.remembered.path == key; });
  // Only a loaded entry blocks the install; one that was missing, changed or failed to load may be
  // tried again.
  if (it != packages_.end() && it->loaded) {
    throw PackageError("package " + it->name() + " is already installed from '" + key + "'");
  }
  InstalledPackage p;
  p.remembered.path = key;
  try {
    p.remembered.fingerprint = FingerprintOf(key);
  } catch (const std::runtime_error& e) {
    throw PackageError(e.what());
  }
  // Fingerprint and load both come before any change to the list, so a failure leaves the list and
  // settings untouched.
  p.loaded = LoadedPackage::Load(key);
  // The same file again after a change replaces its stale entry.
  if (it != packages_.end()) {
    *it = std::move(p);
  } else {
    packages_.push_back(std::move(p));
    // push_back may move the elements, so the iterator is taken afresh.
    it = packages_.end() - 1;
  }
  Remember();
  return *it->loaded;
}

void DesignerHost::Uninstall(const std::string& name_or_path) {
  auto it = FindEntry(name_or_path);
  if (it == packages_.end()) {
    throw PackageError("no installed package '" + name_or_path + "'");
  }
  it->loaded.reset();
  packages_.erase(it);
  Remember();
}

const LoadedPackage* DesignerHost::PackageOf(platform::TComponentClass cls) const {
  for (const InstalledPackage& p : packages_) {
    if (!p.loaded) continue;
    for (const RegisteredComponent& c : p.loaded->components()) {
      if (c.cls == cls) return p.loaded.get();
    }
  }
  // Classes that no loaded package registered have no owner here, so callers must handle null.
  return nullptr;
}

void DesignerHost::Remember() {
  std::vector<RememberedPackage> list;
  for (const InstalledPackage& p : packages_) list.push_back(p.remembered);
  settings_.Save(list);
}

}  // namespace mdbcare::designer
