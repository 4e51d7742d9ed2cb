// jet_compact [-v] [--to-format 2000] [--memory-budget BYTES] SOURCE
// DESTINATION: compacts one database into a new file. With -v, prints on
// stderr how long each stage took; with --to-format 2000, a Jet 3 source is
// converted to Jet 4 (jet/write/convert.h); --memory-budget sets
// CompactOptions::memory_budget (what does not fit goes to scratch files). Used by the end-to-end tests and the
// benchmark, independently of the mdbcare command.
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "jet/base/allocator.h"
#include "jet/base/error.h"
#include "jet/tools/tool_main.h"
#include "jet/write/compact.h"

namespace {

const char kUsage[] =
    "usage: jet_compact [-v] [--to-format 2000] [--memory-budget BYTES] [--] SOURCE DESTINATION\n"
    "\n"
    "Writes a compacted copy of the database SOURCE to DESTINATION (created\n"
    "exclusively, read back and verified; SOURCE is only read).\n"
    "\n"
    "  -v          print on stderr how long each stage took\n"
    "  --to-format 2000\n"
    "              a Jet 3 (Access 97) SOURCE is converted to the Access 2000\n"
    "              format (Jet 4); a Jet 4 one is compacted as it is\n"
    "  --memory-budget BYTES\n"
    "              the memory the compaction's working data may hold (32 MiB\n"
    "              by default); what does not fit goes to unnamed scratch\n"
    "              files beside DESTINATION\n"
    "  --help      print this help\n"
    "  --version   print the version\n"
    "\n"
    "Exit status: 0 success, 1 the compaction failed (the reason is printed),\n"
    "2 wrong command line.\n";

}  // namespace

// Parses the options, requires exactly two file names, then runs the compaction and prints its
// counts. Wrong command lines return through UsageFailure before CompactDatabase is called.
int main(int argc, char** argv) {
  jet::KeepLargeBuffersApart();
  // Only the first argument is looked at here; --help in a later place reaches the loop and is
  // reported as an unknown option.
  if (std::optional<int> rc = jet::AnswerHelpOrVersion(argc, argv, "jet_compact", kUsage)) return *rc;
  bool verbose = false;
  jet::CompactOptions options;
  std::vector<std::string> files;
  // Set by the first "--"; from then on each argument is a file name, even one that starts with a
  // dash.
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a == "-v") {
      verbose = true;
    } else if (!options_done && a == "--to-format" && i + 1 < argc && std::string(argv[i + 1]) == "2000") {
      // Reached only when the next argument is exactly "2000". With another value, or none, the
      // test fails and "--to-format" ends up as an unknown option.
      options.target = jet::TargetFormat::kJet4;
      ++i;
    } else if (!options_done && a == "--memory-budget" && i + 1 < argc) {
      const std::string n = argv[++i];
      size_t used = 0;
      unsigned long long bytes = 0;
      try {
        // stoull stops at the first character that is not part of the number and stores how many
        // it read: "32MB" gives bytes 32 and used 2, which differs from the size 4 and is refused
        // below.
        bytes = std::stoull(n, &used);
      } catch (const std::exception&) {
        // No digits at all, or a number too large, makes stoull throw; used 0 marks both as bad
        // input.
        used = 0;
      }
      // stoull accepts a minus sign and wraps the value round, so "-5" would become a huge budget
      // without the last test. An empty value has used 0, so n[0] is not reached for it.
      if (used == 0 || used != n.size() || bytes == 0 || n[0] == '-')
        return jet::UsageFailure("jet_compact", "--memory-budget needs a number of bytes, not '" + n + "'", kUsage);
      options.memory_budget = static_cast<size_t>(bytes);
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      return jet::UsageFailure("jet_compact", "unknown option '" + a + "'", kUsage);
    } else {
      // A lone "-" also lands here, as the option test asks for more than one character.
      files.push_back(a);
    }
  }
  if (files.size() != 2) return jet::UsageFailure("jet_compact", "needs SOURCE and DESTINATION", kUsage);
  const std::string& source = files[0];
  const std::string& destination = files[1];
  auto start = std::chrono::steady_clock::now();
  auto last = start;
  // Empty until the first progress report. The callback holds references to this, last and start's
  // neighbours in main, which outlive the CompactDatabase call.
  std::optional<jet::Stage> stage;
  if (verbose)
    options.progress = [&](const jet::Progress& p) {
      // Repeated reports within one stage are ignored, so a stage is timed from its first report
      // to the first report of the next. Stages first reported at 0.2 s and 1.5 s print 1.300 s
      // for the earlier one.
      if (stage == p.stage) return;
      auto now = std::chrono::steady_clock::now();
      if (stage)
        std::fprintf(stderr, "%-16s %.3f s\n", jet::StageName(*stage),
                     std::chrono::duration<double>(now - last).count());
      stage = p.stage;
      last = now;
    };
  try {
    jet::CompactResult r = jet::CompactDatabase(source, destination, options);
    // No later report closes the last stage, so its time is printed here. The total counts from
    // start, and so includes the time before the first report.
    if (verbose)
      std::fprintf(stderr, "%-16s %.3f s\ntotal            %.3f s\n", stage ? jet::StageName(*stage) : "",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The counts go to stdout and the timings to stderr, so the two can be captured separately.
    std::printf("%u pages -> %u pages, %llu rows, %llu long values, %llu index entries\n", r.source_pages,
                r.result_pages, static_cast<unsigned long long>(r.rows), static_cast<unsigned long long>(r.long_values),
                static_cast<unsigned long long>(r.index_entries));
    return 0;
  } catch (const jet::Error& e) {
    std::fprintf(stderr, "jet_compact: %s (%s)\n", e.what(), jet::ErrorCodeName(e.code()));
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jet_compact: %s\n", e.what());
    return 1;
  }
}
