// A full logical read of a database, as a check for damage that would make
// a copy lose or change content.
//
// CheckFullyReadable reads every table definition, every live row with its
// long values, and every entry of every real index, and raises
// jet::Error(kNeedsRepair) naming the table and what is wrong at the first
// problem: a definition that cannot be decoded, a moved row that cannot be
// followed, a row or long value that cannot be decoded, an index that
// cannot be walked, whose entries are out of order, name a row that does
// not exist or name a row twice, or that misses rows. It is not the
// verifier (which also checks page ownership, maps and counts and reports
// warnings); it is the minimum the writer needs of a database to copy it,
// and what repair asks of its salvaged image before compacting it (the
// writer recomputes the maps the verifier would find wrong there).
// It reads on the cores there are (each table's rows in parts, then every
// index), over handles of its own on the database's file; what it raises
// is what a check of one table after the other, in catalog order, would
// raise first, whatever the number of threads.
//
// RequireVerified runs the verifier (jet/verify/verify.h) on the database's file
// and raises jet::Error(kNeedsRepair) with the first error-level finding
// when there is one; warnings (leaked pages, stale row counts) pass.
// Compaction runs it on its source and on its result unless the caller
// gives other checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace jet {

class Database;
class Env;

struct ReadCheckOptions {
  // The password the other threads open the file with (when it has one).
  std::optional<std::string> password;
  size_t threads = 0;     // 0: the cores this process may use, at most 8
  size_t part_pages = 0;  // pages of a usage map read as one part; 0: 256
};

void CheckFullyReadable(Database& db, const ReadCheckOptions& options = {});

// `memory_budget`: VerifyOptions::memory_budget (0: its default).
void RequireVerified(Env* env, Database& db, const std::optional<std::string>& password = std::nullopt,
                     size_t memory_budget = 0);

}  // namespace jet
