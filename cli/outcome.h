// What the mdbcare command says about a file: why it cannot be used, its
// size, the one result line of each operation, and the summary table of a
// run over several files.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "jet/repair/repair.h"

namespace mdbcare::cli {

// Why `path` cannot be used as a database, in a few words ("no such
// file", "is a directory", "is not a regular file (a FIFO)", "does not
// end in \".mdb\""), or nothing when it can. `need_mdb_name`: the name
// must end in ".mdb" exactly (the maintenance commands' rule).
std::optional<std::string> FileProblem(const std::string& path, bool need_mdb_name);

// The size of a regular file, or nothing.
std::optional<uint64_t> FileSize(const std::string& path);

// "812 B", "9.8 KiB", "436 KiB", "2.5 MiB", "1.2 GiB".
std::string FormatSize(uint64_t bytes);
// "2.5 MiB → 436 KiB (83 % reclaimed)".
std::string SizeChange(uint64_t before, uint64_t after);
// "83 % reclaimed" (rounded down), or "4.0 KiB larger".
std::string Reclaimed(uint64_t before, uint64_t after);
// "0.9 s", "12.3 s", "2 min 5 s".
std::string FormatSeconds(double seconds);

// What a repair lost, counted by kind: "nothing", "2 rows, 1 table".
std::string LossSummary(const jet::RepairReport& report);
// The repair part of a result line: "nothing to repair" or "repaired,
// 812 rows kept, lost 2 rows; the damaged original is shop.damaged.mdb".
std::string RepairSummary(const jet::RepairReport& report);

// One file's row in the summary of a run over several files.
struct FileOutcome {
  std::string file;
  std::optional<uint64_t> before, after;  // sizes in bytes, when known
  int code = 0;                           // the file's exit code
  std::string result;                     // a few words
};

// The table printed after a run over several files: file, before, after,
// result.
void PrintSummary(const std::vector<FileOutcome>& outcomes, std::ostream& out);

// The worst of two exit codes (the higher; every failure is worse than
// damage, damage worse than success).
int WorseCode(int a, int b);

}  // namespace mdbcare::cli
