// jet_compact SOURCE DESTINATION: compacts one database into a new file,
// printing progress on stderr. Used by the end-to-end tests and the
// benchmark, independently of the mdbcare command.
#include <cstdio>
#include <exception>

#include "jet/compact.h"
#include "jet/error.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: jet_compact SOURCE DESTINATION\n");
    return 2;
  }
  try {
    jet::CompactResult r = jet::CompactDatabase(argv[1], argv[2]);
    std::printf("%u pages -> %u pages, %llu rows, %llu long values, %llu index entries\n", r.source_pages,
                r.result_pages, static_cast<unsigned long long>(r.rows),
                static_cast<unsigned long long>(r.long_values), static_cast<unsigned long long>(r.index_entries));
    return 0;
  } catch (const jet::Error& e) {
    std::fprintf(stderr, "jet_compact: %s (%s)\n", e.what(), jet::ErrorCodeName(e.code()));
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jet_compact: %s\n", e.what());
    return 1;
  }
}
