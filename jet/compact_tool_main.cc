// jet_compact [-v] [--to-format 2000] SOURCE DESTINATION: compacts one
// database into a new file. With -v, prints on stderr how long each stage
// took; with --to-format 2000, a Jet 3 source is converted to Jet 4
// (jet/convert.h). Used by the
// end-to-end tests and the benchmark, independently of the mdbcare command.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "jet/compact.h"
#include "jet/error.h"
#include "jet/allocator.h"

// Parses the arguments, runs one compaction and reports its counts on stdout, with timings and
// errors on stderr. Exit status is 0 on success, 1 when the compaction throws and 2 for wrong
// usage.
int main(int argc, char** argv) {
  jet::KeepLargeBuffersApart();
  bool verbose = false;
  jet::CompactOptions options;
  std::vector<const char*> names;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[i], "--to-format") == 0 && i + 1 < argc && std::strcmp(argv[i + 1], "2000") == 0) {
      options.target = jet::TargetFormat::kJet4;
      // Steps over the value too, or "2000" would be taken for a file name.
      ++i;
    } else {
      // Whatever isn't recognised counts as a name: "--to-format 97 a b" gives four names and ends
      // in the usage message.
      names.push_back(argv[i]);
    }
  }
  if (names.size() != 2) {
    std::fprintf(stderr, "usage: jet_compact [-v] [--to-format 2000] SOURCE DESTINATION\n");
    return 2;
  }
  const char* source = names[0];
  const char* destination = names[1];
  auto start = std::chrono::steady_clock::now();
  auto last = start;
  std::string stage;
  if (verbose)
    options.progress = [&](const jet::CompactProgress& p) {
      // Repeated reports within one stage print nothing; a stage's time is known only once the
      // next begins.
      if (p.stage == stage) return;
      auto now = std::chrono::steady_clock::now();
      if (!stage.empty())
        std::fprintf(stderr, "%-16s %.3f s\n", stage.c_str(), std::chrono::duration<double>(now - last).count());
      // Time before the first report belongs to no stage and shows only in the total.
      stage = p.stage;
      last = now;
    };
  try {
    jet::CompactResult r = jet::CompactDatabase(source, destination, options);
    // No later stage follows to close the last one, so its time is printed here, after the call
    // returns.
    if (verbose)
      std::fprintf(stderr, "%-16s %.3f s\ntotal            %.3f s\n", stage.c_str(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::printf("%u pages -> %u pages, %llu rows, %llu long values, %llu index entries\n", r.source_pages,
                r.result_pages, static_cast<unsigned long long>(r.rows),
                static_cast<unsigned long long>(r.long_values), static_cast<unsigned long long>(r.index_entries));
    return 0;
  } catch (const jet::Error& e) {
    // Handlers are tried in order, so this one stands first to keep the error code's name.
    std::fprintf(stderr, "jet_compact: %s (%s)\n", e.what(), jet::ErrorCodeName(e.code()));
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jet_compact: %s\n", e.what());
    return 1;
  }
}
