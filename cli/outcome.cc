/*
 * Turns facts about a file or a run into short English phrases for the command line. The file
 * checks ask the system through stat and open nothing. The rest is pure formatting built in
 * layers: the byte formatter feeds the size-change phrase and the summary table, and the loss
 * counter feeds the repair phrase. Nothing is stored between calls, so the functions may be called
 * in any order.
 */
#include "cli/outcome.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>

namespace mdbcare::cli {

// The tests run from existence to file type to name, and the first that fails gives the answer, so
// a directory called "x.mdb" is reported as a directory. stat follows symbolic links: a link is
// judged by its target, and a dangling one reads as "no such file".
std::optional<std::string> FileProblem(const std::string& path, bool need_mdb_name) {
  if (path.empty()) return "no file named";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string("no such file");
    if (errno == ENOTDIR) return std::string("no such file (a part of its directory is not a directory)");
    return std::string("cannot be examined: ") + std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return std::string("is a directory, not a database file");
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a special file";
    return std::string("is not a regular file (") + kind + ")";
  }
  // The extension is looked for after the last slash only, so a dot in a directory name, as in
  // "a.mdb/shop", does not count as one.
  if (need_mdb_name) {
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    std::string ext = dot == std::string::npos ? "" : base.substr(dot);
    if (ext != ".mdb") {
      // Setting bit 0x20 turns an ASCII capital into its small letter ('M' 0x4D becomes 'm' 0x6D),
      // so ".MDB" or ".Mdb" gets the hint about case instead of the general message.
      if (ext.size() == 4 && ext[0] == '.' && (ext[1] | 0x20) == 'm' && (ext[2] | 0x20) == 'd' &&
          (ext[3] | 0x20) == 'b')
        return "its name ends in \"" + ext + "\", not \".mdb\" (the extension must be lower case)";
      return std::string("its name does not end in \".mdb\"");
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string FormatSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  // The bound on u keeps the index inside units, so sizes past 1024 TiB stay in TiB. 2621440 bytes
  // enter as 2560 KiB and leave as 2.5 MiB after one turn.
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  // The limit is 9.95 and not 10 because "%.1f" would round anything from there up to "10.0";
  // 10035 bytes are 9.7998 KiB and print as "9.8 KiB".
  if (v < 9.95)
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  else
    std::snprintf(buf, sizeof buf, "%.0f %s", v, units[u]);
  return buf;
}

std::string Reclaimed(uint64_t before, uint64_t after) {
  // Growth must be handled first, since the unsigned subtraction below would wrap around. An empty
  // file that stays empty takes the zero branch and avoids a division by zero.
  if (after > before) return FormatSize(after - before) + " larger";
  // Rounded down, so that a file that shrank by a few bytes does not
  // claim a reclaimed percent.
  return std::to_string(before ? (before - after) * 100 / before : 0) + " % reclaimed";
}

std::string SizeChange(uint64_t before, uint64_t after) {
  return FormatSize(before) + " \u2192 " + FormatSize(after) + " (" + Reclaimed(before, after) + ")";
}

std::string FormatSeconds(double seconds) {
  char buf[32];
  // Very short times keep two decimals so that 0.031 prints as "0.03 s" and not "0.0 s". From 100
  // seconds on the fraction is cut off: 125.9 gives "2 min 5 s".
  if (seconds < 0.095)
    std::snprintf(buf, sizeof buf, "%.2f s", seconds);
  else if (seconds < 100)
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  else
    std::snprintf(buf, sizeof buf, "%d min %d s", static_cast<int>(seconds) / 60, static_cast<int>(seconds) % 60);
  return buf;
}

std::string LossSummary(const jet::RepairReport& report) {
  // Each loss of the report is one row, one long value, the rows of one
  // page, or one table, by its kind.
  uint64_t rows = 0, values = 0, pages = 0, tables = 0, other = 0;
  for (const jet::Finding& f : report.lost) {
    switch (f.kind) {
      case jet::FindingKind::kRowStructure:
      case jet::FindingKind::kMovedRow:
        ++rows;
        break;
      case jet::FindingKind::kLongValue:
        ++values;
        break;
      case jet::FindingKind::kPageType:
      case jet::FindingKind::kPageOutOfRange:
        ++pages;
        break;
      case jet::FindingKind::kTableDefinition:
      case jet::FindingKind::kCatalog:
        ++tables;
        break;
      default:
        ++other;
        break;
    }
  }
  std::string s;
  // Kinds with a zero count leave no trace, and the comma is added only once something precedes
  // it.
  auto add = [&](uint64_t n, const char* one, const char* many) {
    if (n == 0) return;
    s += (s.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
  };
  add(rows, "row", "rows");
  add(pages, "page of rows", "pages of rows");
  add(values, "memo/OLE value", "memo/OLE values");
  add(tables, "table or table name", "tables or table names");
  add(other, "other item", "other items");
  return s.empty() ? "nothing" : s;
}

std::string RepairSummary(const jet::RepairReport& report) {
  // Without a repair the other fields of the report are not looked at.
  if (!report.repaired) return "nothing to repair";
  std::string s = "repaired, " + std::to_string(report.rows) + " rows kept, lost " + LossSummary(report);
  if (!report.damaged_copy.empty()) s += "; the damaged original is " + report.damaged_copy;
  return s;
}

void PrintSummary(const std::vector<FileOutcome>& outcomes, std::ostream& out) {
  // Starts at the length of the heading "file". Lengths are counted in bytes, and a name over the
  // cap of 48 is printed whole, pushing its own row to the right, because setw only pads.
  size_t width = 4;
  for (const FileOutcome& o : outcomes) width = std::max(width, o.file.size());
  width = std::min<size_t>(width, 48);
  auto size = [](const std::optional<uint64_t>& b) { return b ? FormatSize(*b) : std::string("-"); };
  out << "\n"
      << std::left << std::setw(static_cast<int>(width)) << "file"
      << "  " << std::setw(10) << "before" << std::setw(10) << "after"
      << "result\n";
  for (const FileOutcome& o : outcomes)
    out << std::left << std::setw(static_cast<int>(width)) << o.file << "  " << std::setw(10) << size(o.before)
        << std::setw(10) << size(o.after) << o.result << "\n";
}

int WorseCode(int a, int b) { return std::max(a, b); }

}  // namespace mdbcare::cli
