#include "jet/repair/repair.h"

#include <cstdio>
#include <memory>
#include <sstream>

#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/verify/read_check.h"
#include "jet/repair/salvage.h"
#include "jet/verify/verify.h"

namespace jet {
namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "dir/shop.mdb" + "damaged" + 1 -> "dir/shop.damaged.mdb"; 2 ->
// "dir/shop.damaged-2.mdb", ...
std::string TaggedName(const std::string& path, const std::string& tag, int n) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  std::string stem = path, ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  }
  return stem + "." + tag + (n == 1 ? "" : "-" + std::to_string(n)) + ext;
}

// The first tagged name nothing occupies, from the n-th on.
std::string FreeName(Env* env, const std::string& path, const std::string& tag, int from = 1) {
  for (int n = from; n < 10000; ++n) {
    std::string name = TaggedName(path, tag, n);
    if (!env->Exists(name)) return name;
  }
  throw Error(ErrorCode::kAlreadyExists, "no free name for the " + tag + " copy of '" + path + "'");
}

// Serves one name from memory (the salvaged image the compactor copies);
// every other call goes to the real Env. The name is never created on disk.
class SalvagedSourceEnv final : public ForwardingEnv {
 public:
  SalvagedSourceEnv(Env* base, std::string name, const Bytes& image)
      : ForwardingEnv(base), name_(std::move(name)), image_(image) {}
  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path, bool lock_shared) override {
    if (path == name_) return std::make_unique<ByteViewFile>(image_);
    return ForwardingEnv::OpenForRead(path, lock_shared);
  }
  bool Exists(const std::string& path) override { return path == name_ || ForwardingEnv::Exists(path); }

 private:
  std::string name_;
  const Bytes& image_;
};

void RemoveQuietly(Env* env, const std::string& path) noexcept {
  try {
    env->RemoveFile(path);
  } catch (...) {
  }
}

std::string Summary(const VerifyReport& r) {
  std::string s;
  size_t n = 0;
  for (const Finding& f : r.findings) {
    if (f.severity != Severity::kError) continue;
    if (n++ == 3) {
      s += "; ...";
      break;
    }
    s += (s.empty() ? "" : "; ") + FormatFinding(f);
  }
  return s;
}

void JsonString(std::ostream& out, const std::string& s) {
  out << '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\t':
        out << "\\t";
        break;
      case '\r':
        out << "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out << buf;
        } else {
          out << c;
        }
    }
  }
  out << '"';
}

void JsonFindings(std::ostream& out, const std::vector<Finding>& v) {
  out << '[';
  for (size_t i = 0; i < v.size(); ++i) {
    const Finding& f = v[i];
    out << (i ? "," : "") << "{\"severity\":";
    JsonString(out, SeverityName(f.severity));
    out << ",\"kind\":";
    JsonString(out, FindingKindName(f.kind));
    out << ",\"table\":";
    if (f.table.empty())
      out << "null";
    else
      JsonString(out, f.table);
    out << ",\"page\":";
    if (f.page == kNoPage)
      out << "null";
    else
      out << f.page;
    out << ",\"row\":";
    if (f.row == kNoRow)
      out << "null";
    else
      out << f.row;
    out << ",\"message\":";
    JsonString(out, f.message);
    out << '}';
  }
  out << ']';
}

// Whether the verifier saw catalog rows damaged or gone: a finding at
// error level on the rows or pages of MSysObjects, an inconsistent catalog
// row, or an entry of its index that names no live row. Damage to its
// index trees alone, or a stale count, loses no catalog row. Only then is a
// definition that no catalog row names a table to bring back.
bool CatalogRowsDamaged(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    if (f.severity != Severity::kError) continue;
    if (f.kind == FindingKind::kCatalog) return true;
    if (f.table != "MSysObjects") continue;
    switch (f.kind) {
      case FindingKind::kIndexStructure:
      case FindingKind::kIndexOrder:
      case FindingKind::kIndexEntryMissing:
      case FindingKind::kIndexUnique:
      case FindingKind::kIndexMapPage:
      case FindingKind::kIndexKeyMismatch:
      case FindingKind::kRowCount:
        continue;
      default:
        return true;
    }
  }
  return false;
}

}  // namespace

bool RepairNeeded(const std::vector<Finding>& findings, size_t suppressed_errors) {
  if (suppressed_errors > 0) return true;
  for (const Finding& f : findings)
    if (f.severity == Severity::kError || (f.severity == Severity::kWarning && f.repairable)) return true;
  return false;
}

RepairReport RepairDatabase(const std::string& path, const RepairOptions& options) {
  // The database is opened once, under a shared lock held until it is
  // replaced; the verifier and the salvage read that file, never its name
  // again (a writer that takes the lock properly cannot change it under us).
  PinnedFileEnv pinned(options.env ? options.env : Env::Default());
  pinned.Pin(path, /*lock_shared=*/true);
  Env* env = &pinned;
  RepairReport report;
  report.path = path;
  // Reading: the verifier's pass, the whole file, the salvage (3 units).
  auto report_progress = [&](Stage stage, uint64_t done, uint64_t total) {
    if (options.progress) options.progress(Progress{stage, done, total, ""});
  };
  report_progress(Stage::kReading, 0, 3);

  VerifyOptions vo;
  if (options.password) vo.password = *options.password;
  VerifyReport before = VerifyDatabase(env, path, vo);
  report.damage = before.findings;
  report.errors = before.errors();
  report.warnings = before.Count(Severity::kWarning);
  for (int n = 1; n < 100; ++n) {
    std::string name = TaggedName(path, "repairing", n);
    if (!env->Exists(name)) break;
    report.leftovers.push_back(name);
  }
  if (!RepairNeeded(before.findings, before.suppressed_errors)) return report;
  report_progress(Stage::kReading, 1, 3);

  std::unique_ptr<RandomAccessFile> original = env->OpenForRead(path, /*lock_shared=*/true);
  Bytes bytes(original->Size());
  if (original->Read(0, bytes.size(), bytes.data()) != bytes.size())
    throw Error(ErrorCode::kReadFailed, "The database '" + path + "' changed while it was read.");

  report_progress(Stage::kReading, 2, 3);
  // Damage (error-level findings) is salvaged first, and so is a file
  // with index entries to re-encode (another program's key form), since
  // salvage rebuilds the indexes. A file with other warnings only (stale
  // row counts, leaked pages, leftovers) is sound: the writer copies it as
  // it is, which recomputes the counts and maps and leaves out what
  // belongs to nothing, keeping every stored index entry.
  bool salvage = report.errors > 0;
  for (const Finding& f : before.findings)
    salvage |= f.severity == Severity::kWarning && f.kind == FindingKind::kIndexKeyMismatch;
  SalvageResult salvaged;
  if (salvage) {
    SalvageOptions so;
    so.password = options.password;
    // Findings beyond the verifier's limits may hide some on the catalog;
    // salvage still tells a lost table from a dropped one by the catalog's
    // index.
    so.catalog_damaged = CatalogRowsDamaged(before.findings) || before.suppressed_errors > 0;
    salvaged = Salvage(bytes, path, so);
  }
  const Bytes& image = salvage ? salvaged.image : bytes;
  report.lost = salvaged.lost;
  report.unrelated = salvaged.unrelated;
  report.recovered_tables = salvaged.recovered_tables;
  report.recovery_tables = salvaged.recovery_tables;

  // Compaction's writer copies the salvaged image into a new file.
  const std::string source = path + ".salvaged";
  SalvagedSourceEnv senv(env, source, image);
  std::string fresh = FreeName(env, path, "repairing");
  CompactOptions co;
  co.env = &senv;
  co.password = options.password;
  co.cancel = options.cancel;
  // The compactor's stages; its read-back is the first half of verifying,
  // the verifier's pass over the new file the second.
  report_progress(Stage::kReading, 3, 3);
  if (options.progress)
    co.progress = [&](const Progress& p) {
      if (p.stage == Stage::kReading) return;
      Progress q = p;
      if (q.stage == Stage::kVerifying) q.total *= 2;
      options.progress(q);
    };
  // The salvaged image is consistent where the writer reads it (catalog,
  // definitions, table maps, rows, long values, index trees) but not in
  // what the writer recomputes (free-page map, index and long-value maps),
  // so the full verifier is not asked about it; the result is verified.
  co.check_source = [](Database& db) { CheckFullyReadable(db); };
  for (int attempt = 0;; ++attempt) {
    try {
      CompactDatabase(source, fresh, co);
      break;
    } catch (const Error& e) {
      if (e.code() != ErrorCode::kAlreadyExists || attempt > 8) {
        if (e.code() == ErrorCode::kNeedsRepair)
          throw Error(ErrorCode::kNeedsRepair, std::string("The database '") + path +
                                                   "' could not be repaired; nothing was changed. (" + e.what() + ")");
        throw;
      }
      fresh = FreeName(env, path, "repairing", attempt + 2);  // raced with another file: next name
    }
  }
  std::string partial;  // the damaged copy while it is written, created by this call
  bool kept = false;    // the complete damaged copy was renamed into place by this call
  try {
    VerifyReport after = VerifyDatabase(env, fresh, vo);
    report_progress(Stage::kVerifying, 1, 1);
    report_progress(Stage::kReplacing, 0, 1);
    // Error-level findings fail the repair; a warning left (the tests hold
    // the writer to leaving none that repair fixes) does not.
    if (!after.clean())
      throw Error(ErrorCode::kVerifyFailed,
                  "The repaired copy of '" + path + "' is not sound; nothing was changed. (" + Summary(after) + ")");
    if (options.cancel) options.cancel->Check();
    report.tables = static_cast<uint32_t>(after.space.tables.size());
    report.rows = 0;
    for (const TableSpace& t : after.space.tables) report.rows += t.live_rows;

    // Keep the damaged original beside it, never over an existing file.
    // It is written under a name of its own and takes its name only when
    // complete, so that a NAME.damaged.mdb is never a part of the file.
    // The copy is made from the file opened at the start (a clone where the
    // file system has them), and flushed.
    report.damaged_copy = FreeName(env, path, "damaged");
    std::unique_ptr<WritableFile> keep = env->CreateExclusive(report.damaged_copy + ".partial", 0600);
    partial = report.damaged_copy + ".partial";
    env->CopyFileContents(*original, *keep);
    keep->Sync();
    keep->Close();
    keep.reset();
    env->CopyPermissions(path, partial);
    env->RenameFile(partial, report.damaged_copy);
    kept = true;
    env->CopyPermissions(path, fresh);
    env->RenameFile(fresh, path);
  } catch (...) {
    // The original is still in place: nothing of this attempt stays.
    RemoveQuietly(env, fresh);
    if (kept)
      RemoveQuietly(env, report.damaged_copy);
    else if (!partial.empty())
      RemoveQuietly(env, partial);
    throw;
  }
  env->SyncDir(DirOf(path));
  report_progress(Stage::kReplacing, 1, 1);
  report.repaired = true;
  return report;
}

std::string FormatRepairReport(const RepairReport& r) {
  std::ostringstream out;
  auto leftovers = [&] {
    for (const std::string& f : r.leftovers)
      out << "A file left by an earlier, interrupted repair is in the way (not touched): " << f << "\n";
  };
  if (!r.repaired) {
    out << r.path << ": nothing to repair; the file was not changed.\n";
    leftovers();
    return out.str();
  }
  out << r.path << ": repaired (" << r.tables << " tables, " << r.rows << " rows kept).\n";
  // In the words of `mdbcare check`.
  out << "Damage found: " << r.errors << " error(s), " << r.warnings << " warning(s).\n";
  if (r.lost.empty()) {
    out << "Nothing was lost.\n";
  } else {
    out << "Lost:\n";
    for (const Finding& f : r.lost) out << "  " << f.message << "\n";
  }
  for (const RecoveryTable& t : r.recovery_tables) {
    out << t.reasons.size() << " row(s) of table '" << t.table << "' could not go back and are in table '" << t.name
        << "':\n";
    for (const std::string& why : t.reasons) out << "  " << why << "\n";
  }
  if (!r.unrelated.empty()) {
    out << r.unrelated.size() << " row(s) kept in their tables refer to no row of a related table:\n";
    for (const Finding& f : r.unrelated) out << "  " << f.message << "\n";
  }
  out << "The original was kept as " << r.damaged_copy << ".\n";
  leftovers();
  return out.str();
}

std::string RepairReportJson(const RepairReport& r) {
  std::ostringstream out;
  out << "{\"path\":";
  JsonString(out, r.path);
  out << ",\"repaired\":" << (r.repaired ? "true" : "false") << ",\"damaged_copy\":";
  if (r.damaged_copy.empty())
    out << "null";
  else
    JsonString(out, r.damaged_copy);
  out << ",\"leftovers\":[";
  for (size_t i = 0; i < r.leftovers.size(); ++i) {
    out << (i ? "," : "");
    JsonString(out, r.leftovers[i]);
  }
  out << "],\"tables\":" << r.tables << ",\"rows\":" << r.rows << ",\"errors\":" << r.errors
      << ",\"warnings\":" << r.warnings << ",\"damage\":";
  JsonFindings(out, r.damage);
  out << ",\"lost\":";
  JsonFindings(out, r.lost);
  out << ",\"unrelated\":";
  JsonFindings(out, r.unrelated);
  out << ",\"recovery_tables\":[";
  for (size_t i = 0; i < r.recovery_tables.size(); ++i) {
    const RecoveryTable& t = r.recovery_tables[i];
    out << (i ? "," : "") << "{\"table\":";
    JsonString(out, t.table);
    out << ",\"name\":";
    JsonString(out, t.name);
    out << ",\"rows\":[";
    for (size_t k = 0; k < t.reasons.size(); ++k) {
      out << (k ? "," : "");
      JsonString(out, t.reasons[k]);
    }
    out << "]}";
  }
  out << ']';
  out << "}\n";
  return out.str();
}

}  // namespace jet
