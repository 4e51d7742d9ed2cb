// mdbcare-designer: the designer host on the command line. It does with a
// package module what a visual designer does: installs it, shows its
// palette and package list, inspects and sets component properties, and
// edits form files. Installed packages are remembered in
// $XDG_CONFIG_HOME/mdbcare/designer-packages (~/.config when unset) and
// loaded again by every later run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Mdbcare/format/package_abi.h"
#include "Mdbcare/format/palette_bitmap.h"
#include "designer/bitmap_view.h"
#include "designer/form_document.h"
#include "designer/host.h"
#include "designer/property_sheet.h"
#include "platform/palette.h"

namespace {

namespace pkg = mdbcare::package;
namespace dsg = mdbcare::designer;

// Turns one command line into one operation on the designer's libraries and prints the outcome.
// main strips the leading options, settles colour, creates the host and lets it load the
// remembered packages, then hands the rest to Run, which picks the command. Packages must be
// loaded first, because the palette, property and form commands look up classes that the modules
// register. Failures travel as exceptions up to main, which turns them into a message on stderr
// and an exit code.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // refused or failed; the reason is on stderr
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: mdbcare-designer [--color=auto|always|never] COMMAND ...\n"
    "  install MODULE.so             load a package module and remember it\n"
    "  uninstall PACKAGE|MODULE.so   finalise and unload it, and forget it\n"
    "  info MODULE.so                what a module says about itself, read from the\n"
    "                                file without loading it\n"
    "  packages                      the installed packages and their descriptions\n"
    "  palette                       the palette pages, their components and bitmaps\n"
    "  bitmap CLASS [--export FILE]  show a component's palette bitmap, or write it\n"
    "                                as FILE.png or FILE.bmp\n"
    "  inspect CLASS [PROP=VALUE]... create a CLASS, set properties, show them all\n"
    "  form new FILE [NAME]          create an empty form file (default name Form1)\n"
    "  form drop FILE CLASS          put a new CLASS on the form; prints its name\n"
    "  form set FILE COMPONENT PROPERTY VALUE\n"
    "  form show FILE                the form file and each component's properties\n";

// Marks a mistake in the command line itself, so that main can answer with the usage text and code
// 2 instead of code 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool use_color = false;

// Checks the index, so a command can ask for what it needs and a short command line ends as a
// usage error.
std::string Arg(const std::vector<std::string>& a, std::size_t i) {
  if (i >= a.size()) throw UsageError("missing argument");
  return a[i];
}

// A null bmp or one that fails to decode becomes a remark in brackets, so one bad bitmap does not
// cut the palette listing short.
std::string ShowBitmap(const pkg::Resource* bmp) {
  if (bmp == nullptr) return "    (no palette bitmap)\n";
  try {
    const pkg::BmpImage img = pkg::DecodeBmp(bmp->data);
    std::string art = use_color ? dsg::RenderForTerminal(img) : dsg::RenderAsText(img);
    std::string out;
    std::size_t start = 0;
    // Indents the art line by line. It must end in a newline: start moves to one past each newline
    // found, and the loop ends when that equals the size.
    while (start < art.size()) {
      const std::size_t end = art.find('\n', start);
      out += "    " + art.substr(start, end - start) + "\n";
      start = end + 1;
    }
    return out;
  } catch (const pkg::FormatError& e) {
    return std::string("    (damaged palette bitmap: ") + e.what() + ")\n";
  }
}

// Searches the pages in palette order and returns the first class whose name matches. It throws
// instead of returning null, so callers use the result unchecked.
platform::TComponentClass ClassOnPalette(const std::string& name) {
  for (const platform::TPalettePage& page : platform::PalettePages()) {
    for (platform::TComponentClass c : page.classes) {
      if (platform::SameIdent(c->ClassName(), name)) return c;
    }
  }
  throw dsg::InspectorError("no component '" + name + "' on the palette; install its package");
}

void ShowForm(dsg::FormDocument& form) {
  std::cout << form.Text();
  for (int i = 0; i < form.root().ComponentCount(); ++i) {
    platform::TComponent* c = form.root().Components(i);
    std::cout << "\n"
              << c->Name() << ": " << c->ClassType()->ClassName() << "\n"
              << dsg::FormatProperties(dsg::InspectProperties(*c));
  }
}

void ShowFacts(const dsg::ModuleFacts& f) {
  // Indexed by the numeric value of the module kind, so the order here must follow the enum's.
  static const char* const kKinds[] = {"program", "package", "library"};
  std::cout << "module       " << f.path << "\n"
            << "description  " << f.description << "\n"
            << "header       " << (f.header_description ? *f.header_description : "(none)") << "\n"
            << "kind         " << kKinds[static_cast<int>(f.info.kind)]
            << (f.info.design_only() ? ", design-time only" : "") << (f.info.run_only() ? ", run-time only" : "")
            << "\nrequires    ";
  // The label is 12 characters and each name brings its own leading space, so the first name lines
  // up after 13 characters like the values above.
  for (const std::string& r : f.info.requires_packages) std::cout << " " << r;
  std::cout << "\nunits       ";
  for (const pkg::PackageUnit& u : f.info.units)
    std::cout << " " << u.name << (u.flags & pkg::kMainUnit ? " (main)" : "");
  std::cout << "\nresources   ";
  for (const pkg::Resource& r : f.resources.resources()) {
    std::cout << " " << r.name << (r.type == pkg::ResourceType::kBitmap ? " (bitmap, " : " (data, ") << r.data.size()
              << " bytes)";
  }
  std::cout << "\nentry points";
  for (const char* e : {pkg::kInitializeSymbol, pkg::kFinalizeSymbol, pkg::kGetPackageInfoTableSymbol}) {
    const bool has = std::find(f.exported.begin(), f.exported.end(), e) != f.exported.end();
    std::cout << " " << e << (has ? "" : " (missing)");
  }
  std::cout << "\n";
  for (const auto& [key, value] : f.options) std::cout << "option       " << key << "=" << value << "\n";
}

// Each command block returns or throws, so reaching the end means that no name matched. Success
// lines are printed after the work they report.
int Run(dsg::DesignerHost& host, const std::vector<std::string>& a) {
  const std::string cmd = Arg(a, 0);
  if (cmd == "install") {
    const dsg::LoadedPackage& p = host.Install(Arg(a, 1));
    std::cout << "installed " << p.facts().name << ": " << p.facts().description << "\n";
    for (const dsg::RegisteredComponent& c : p.components()) {
      std::cout << "  " << c.cls->ClassName() << " on page \"" << c.page << "\"\n";
    }
    return kExitOk;
  }
  if (cmd == "uninstall") {
    host.Uninstall(Arg(a, 1));
    std::cout << "uninstalled " << a[1] << "\n";
    return kExitOk;
  }
  if (cmd == "info") {
    ShowFacts(dsg::InspectModule(Arg(a, 1)));
    return kExitOk;
  }
  if (cmd == "packages") {
    for (const dsg::InstalledPackage& p : host.packages()) {
      std::cout << p.name() << "\t";
      if (p.loaded) {
        std::cout << p.loaded->facts().description;
      } else {
        // The reason takes the place of the description, so the path remains the third
        // tab-separated field.
        std::cout << "(not loaded: " << p.problem << ")";
      }
      std::cout << "\t" << p.remembered.path << "\n";
    }
    return kExitOk;
  }
  if (cmd == "palette") {
    for (const platform::TPalettePage& page : platform::PalettePages()) {
      std::cout << "Page \"" << page.name << "\"\n";
      for (platform::TComponentClass c : page.classes) {
        const dsg::LoadedPackage* owner = host.PackageOf(c);
        std::cout << "  " << c->ClassName() << "  (package " << (owner ? owner->facts().name : std::string("?"))
                  << ")\n";
        std::cout << ShowBitmap(owner ? owner->BitmapFor(c) : nullptr);
      }
    }
    return kExitOk;
  }
  if (cmd == "bitmap") {
    platform::TComponentClass cls = ClassOnPalette(Arg(a, 1));
    const dsg::LoadedPackage* owner = host.PackageOf(cls);
    const pkg::Resource* bmp = owner ? owner->BitmapFor(cls) : nullptr;
    if (a.size() == 2) {
      std::cout << ShowBitmap(bmp);
      return kExitOk;
    }
    if (a.size() != 4 || a[2] != "--export") throw UsageError("bitmap CLASS [--export FILE]");
    // Showing a missing bitmap prints a remark, but an export would have nothing to write and must
    // fail.
    if (bmp == nullptr) throw dsg::InspectorError(cls->ClassName() + " has no palette bitmap");
    const std::string out = a[3];
    // extension() keeps the dot. Only all-lower or all-upper spellings are accepted, so
    // palette.Png ends in the usage error below.
    const std::string ext = std::filesystem::path(out).extension().string();
    if (ext == ".bmp" || ext == ".BMP") {
      // The resource is already a complete BMP file, so its bytes go out undecoded and exactly as
      // stored.
      pkg::WriteWholeFile(out, bmp->data);
    } else if (ext == ".png" || ext == ".PNG") {
      pkg::WriteWholeFile(out, dsg::EncodePng(pkg::DecodeBmp(bmp->data)));
    } else {
      throw UsageError("the export file must end in .png or .bmp");
    }
    std::cout << "wrote " << out << "\n";
    return kExitOk;
  }
  if (cmd == "inspect") {
    platform::TComponentClass cls = ClassOnPalette(Arg(a, 1));
    // Created without an owner, so the unique_ptr must free it. That happens when this block ends,
    // while the host in main still keeps the package loaded.
    std::unique_ptr<platform::TComponent> c(cls->Create(nullptr));
    for (std::size_t i = 2; i < a.size(); ++i) {
      // Splits at the first equals sign, so in MDBFileName=/a=b the value is /a=b.
      const auto eq = a[i].find('=');
      if (eq == std::string::npos) throw UsageError("set properties as PROPERTY=VALUE");
      dsg::SetProperty(*c, a[i].substr(0, eq), a[i].substr(eq + 1));
    }
    std::cout << cls->ClassName() << "\n" << dsg::FormatProperties(dsg::InspectProperties(*c));
    return kExitOk;
  }
  if (cmd == "form") {
    const std::string sub = Arg(a, 1);
    const std::string file = Arg(a, 2);
    if (sub == "new") {
      // Save replaces an existing file, so this check is what keeps form new from wiping out a
      // form.
      if (std::filesystem::exists(file)) throw dsg::FormError("'" + file + "' already exists");
      dsg::FormDocument::Create(a.size() > 3 ? a[3] : "Form1").Save(file);
      std::cout << "created " << file << "\n";
      return kExitOk;
    }
    dsg::FormDocument form = dsg::FormDocument::Load(file);
    if (sub == "drop") {
      platform::TComponent& c = form.Drop(Arg(a, 3));
      form.Save(file);
      std::cout << c.Name() << "\n";
    } else if (sub == "set") {
      if (a.size() != 6) throw UsageError("form set FILE COMPONENT PROPERTY VALUE");
      // A refused name or value throws here, before Save, and leaves the file as it was.
      dsg::SetProperty(form.Find(a[3]), a[4], a[5]);
      form.Save(file);
    } else if (sub == "show") {
      ShowForm(form);
    } else {
      throw UsageError("unknown form command '" + sub + "'");
    }
    return kExitOk;
  }
  throw UsageError("unknown command '" + cmd + "'");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string color = "auto";
  // Options count only before the command: the loop stops at the first word without two dashes, so
  // --export after bitmap reaches Run untouched. --help and --version answer before the host
  // exists and load no package.
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--help") {
      std::cout << kUsage;
      return kExitOk;
    }
    if (args[0] == "--version") {
      std::cout << "mdbcare-designer " << MDBCARE_VERSION << "\n";
      return kExitOk;
    }
    if (args[0].rfind("--color=", 0) != 0) {
      std::cerr << "mdbcare-designer: unknown option " << args[0] << "\n" << kUsage;
      return kExitUsage;
    }
    color = args[0].substr(8);
    args.erase(args.begin());
  }
  // always wins over NO_COLOR; auto gives colour only to a terminal, so redirected output stays
  // plain.
  use_color = color == "always" || (color == "auto" && isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr);
  if (args.empty()) {
    std::cerr << kUsage;
    return kExitUsage;
  }
  try {
    // Lives inside the try block, so that errors while starting are reported below and the
    // packages are unloaded before main returns.
    dsg::DesignerHost host(dsg::DefaultSettingsFile());
    for (const std::string& problem : host.Start()) {
      // Only a warning, since otherwise a stale entry would stop even the uninstall that removes
      // it.
      std::cerr << "mdbcare-designer: warning: " << problem << "\n";
    }
    return Run(host, args);
  } catch (const UsageError& e) {
    // This handler has to stand before the one for std::exception, a base class of UsageError,
    // which would otherwise catch it and return code 1.
    std::cerr << "mdbcare-designer: " << e.what() << "\n" << kUsage;
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "mdbcare-designer: " << e.what() << "\n";
    return kExitFailed;
  }
}
