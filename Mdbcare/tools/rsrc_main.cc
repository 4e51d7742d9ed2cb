// mdbcare-rsrc: build-time generator for package modules.
//
//   mdbcare-rsrc resources --out FILE.cc [options]
//       writes the source that puts a package's resources and header note
//       into its module (Mdbcare/format/module_resources.h). Options:
//         --description TEXT         DESCRIPTION, PACKAGEOPTIONS' last line
//                                    and the header description
//         --no-header-description    leave the header note out
//         --kind package|library|program     (default package)
//         --design-only | --run-only
//         --requires NAME            a required package (repeatable)
//         --unit NAME | --main-unit NAME     a contained unit (repeatable)
//         --bitmap NAME              the palette bitmap of TkepUtility under NAME
//         --option KEY=VALUE         a build setting (repeatable)
//         --no-package-info          leave PACKAGEINFO out
//   mdbcare-rsrc units --source-root DIR --unit NAME --out FILE.cc
//       writes the unit table: the platform units NAME uses, then NAME.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Mdbcare/format/module_resources.h"
#include "Mdbcare/format/package_info.h"
#include "Mdbcare/format/palette_bitmap.h"
#include "Mdbcare/format/resource_table.h"
#include "Mdbcare/format/unit_scan.h"

namespace pkg = mdbcare::package;

namespace {

// A cursor over the command line shared by main and the subcommands: each word is taken once, in
// order, and there is no way back.
class Args {
 public:
  // Skips argv[0], the program name, so argc must be at least 1.
  Args(int argc, char** argv) : args_(argv + 1, argv + argc) {}
  // Returns false at the end of the words and leaves *flag as it was.
  bool Next(std::string* flag) {
    if (pos_ >= args_.size()) return false;
    *flag = args_[pos_++];
    return true;
  }
  // Takes the next word whatever it looks like, so a value may itself begin with dashes; the flag
  // is passed only to name it in the error.
  std::string Value(const std::string& flag) {
    if (pos_ >= args_.size()) throw std::invalid_argument(flag + " needs a value");
    return args_[pos_++];
  }

 private:
  std::vector<std::string> args_;
  std::size_t pos_ = 0;
};

// Passes the text on as bytes with its explicit length; no terminating zero is written.
void WriteText(const std::string& path, const std::string& text) {
  pkg::WriteWholeFile(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Gathers all options first and writes the output in the last step, so a bad option throws before
// the output is touched. Options may come in any order; a repeated single-valued one such as --out
// keeps its last value.
int Resources(Args& args) {
  std::string out, description;
  // Stays unset without --bitmap, and then the table gets no bitmap resource.
  std::optional<std::string> bitmap;
  bool header_note = true, package_info = true;
  pkg::PackageInfo info;
  std::vector<std::pair<std::string, std::string>> options;
  std::string flag;
  while (args.Next(&flag)) {
    if (flag == "--out") {
      out = args.Value(flag);
    } else if (flag == "--description") {
      description = args.Value(flag);
    } else if (flag == "--no-header-description") {
      header_note = false;
    } else if (flag == "--no-package-info") {
      package_info = false;
    } else if (flag == "--kind") {
      const std::string k = args.Value(flag);
      if (k == "package")
        info.kind = pkg::ModuleKind::kPackage;
      else if (k == "library")
        info.kind = pkg::ModuleKind::kLibrary;
      else if (k == "program")
        info.kind = pkg::ModuleKind::kProgram;
      else
        throw std::invalid_argument("unknown module kind " + k);
    } else if (flag == "--design-only") {
      info.flags |= pkg::kDesignOnly;
    } else if (flag == "--run-only") {
      info.flags |= pkg::kRunOnly;
    } else if (flag == "--requires") {
      info.requires_packages.push_back(args.Value(flag));
    } else if (flag == "--unit" || flag == "--main-unit") {
      // Both flags feed one list, so the units keep their command-line order; only --main-unit
      // sets the kMainUnit flag.
      info.units.push_back({args.Value(flag), flag == "--main-unit" ? pkg::kMainUnit : std::uint8_t{0}});
    } else if (flag == "--bitmap") {
      bitmap = args.Value(flag);
    } else if (flag == "--option") {
      const std::string kv = args.Value(flag);
      // Splits at the first '=', so "A=B=C" gives the key "A" and the value "B=C"; a value may be
      // empty, but the '=' must be there.
      const auto eq = kv.find('=');
      if (eq == std::string::npos) throw std::invalid_argument("--option wants KEY=VALUE");
      options.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  if (out.empty()) throw std::invalid_argument("--out is required");
  pkg::ResourceTableBuilder table;
  if (bitmap) {
    const auto& pal = pkg::StandardPalette16();
    table.Add(pkg::ResourceType::kBitmap, *bitmap,
              pkg::EncodeBmp4(pkg::kPaletteBitmapSize, pkg::kPaletteBitmapSize, pal, pkg::DrawDatabaseMaintenance()));
  }
  // Added even without --description, from an empty text.
  table.Add(pkg::ResourceType::kRawData, pkg::kDescriptionName, pkg::EncodeDescription(description));
  // With --no-package-info the values of --kind, --requires, --unit and the design or run flags
  // are still parsed but reach no resource, since only PACKAGEINFO carries info.
  if (package_info) {
    table.Add(pkg::ResourceType::kRawData, pkg::kPackageInfoName, pkg::EncodePackageInfo(info));
  }
  table.Add(pkg::ResourceType::kRawData, pkg::kPackageOptionsName, pkg::EncodePackageOptions(options, description));
  // nullopt means no header note, which differs from a note with an empty description. The view
  // points into description, which outlives the call.
  WriteText(out, pkg::ModuleResourceSource(table.Finish(),
                                           header_note ? std::optional<std::string_view>(description) : std::nullopt));
  return 0;
}

// Turns one unit name into the full table source; as in Resources, the file is written last.
int Units(Args& args) {
  std::string root, unit, out, flag;
  while (args.Next(&flag)) {
    if (flag == "--source-root")
      root = args.Value(flag);
    else if (flag == "--unit")
      unit = args.Value(flag);
    else if (flag == "--out")
      out = args.Value(flag);
    else
      throw std::invalid_argument("unknown option " + flag);
  }
  // An empty value counts as missing, so --unit "" is refused too.
  if (root.empty() || unit.empty() || out.empty()) {
    throw std::invalid_argument("units needs --source-root, --unit and --out");
  }
  std::vector<std::string> units = pkg::PlatformUnitsUsedBy(root, unit);
  // The scan lists platform units with dependencies first, so the unit itself goes last: whatever
  // it uses is initialised before it and, in the reverse order, finalised after it.
  units.push_back(unit);
  WriteText(out, pkg::UnitTableSource(units));
  return 0;
}

}  // namespace

// Returns 0 on success and 1 for anything thrown as a std::exception, wrong usage included, with
// the message on stderr.
int main(int argc, char** argv) {
  try {
    Args args(argc, argv);
    std::string command;
    // Takes the command word off args, so the subcommand's loop starts at its first option.
    if (!args.Next(&command)) throw std::invalid_argument("usage: mdbcare-rsrc resources|units ...");
    if (command == "resources") return Resources(args);
    if (command == "units") return Units(args);
    throw std::invalid_argument("unknown command " + command);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mdbcare-rsrc: %s\n", e.what());
    return 1;
  }
}
