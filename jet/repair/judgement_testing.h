// One judgement across check, compaction and repair: the cross-check that
// the judgement test and the jet_judge tool run on damaged copies of
// corpus files. Test code only.
//
// For a damaged file the three must agree:
//  * when the verifier finds no error, compaction succeeds, and the result
//    reads the same as the source in our reader (every table's rows as a
//    multiset of values, table ids by the name of the table they name);
//  * when compaction refuses, the verifier has an error-level finding;
//  * repair changes nothing when the verifier finds nothing repair fixes
//    (no error, no warning marked "repair fixes this"), runs when it does,
//    and when it repairs, its result is clean and compacts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/base/error.h"
#include "jet/base/memory_env.h"
#include "jet/read/database.h"
#include "jet/repair/repair.h"
#include "jet/verify/verify.h"
#include "jet/write/compact.h"

namespace jet::testing {

// One change made to a copy of a file.
struct Edit {
  enum Kind { kXor, kZeroPage, kCut } kind = kXor;
  size_t at = 0;     // kXor: the byte; kZeroPage: the page; kCut: the new size
  uint8_t mask = 0;  // kXor only

  std::string Text() const {
    static const char kHex[] = "0123456789abcdef";
    switch (kind) {
      case kXor:
        return std::to_string(at) + "^" + kHex[mask >> 4] + kHex[mask & 15];
      case kZeroPage:
        return "zero page " + std::to_string(at);
      case kCut:
        return "cut to " + std::to_string(at);
    }
    return "";
  }
};

inline std::string EditsText(const std::vector<Edit>& edits) {
  std::string s;
  for (const Edit& e : edits) s += (s.empty() ? "" : ", ") + e.Text();
  return s;
}

inline Bytes ApplyEdits(Bytes b, const std::vector<Edit>& edits, uint32_t page_size) {
  for (const Edit& e : edits) {
    switch (e.kind) {
      case Edit::kXor:
        if (e.at < b.size()) b[e.at] ^= e.mask;
        break;
      case Edit::kZeroPage:
        if ((e.at + 1) * page_size <= b.size()) std::fill_n(b.begin() + e.at * page_size, page_size, 0);
        break;
      case Edit::kCut:
        if (e.at < b.size()) b.resize(e.at);
        break;
    }
  }
  return b;
}

// A few random changes to a file of `page_size` pages, drawn from `seed`:
// mostly one to three bytes changed (one bit, or a random mask) on pages
// that hold something, now and then a page zeroed or the file cut.
inline std::vector<Edit> RandomEdits(const Bytes& file, uint32_t page_size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const size_t pages = file.size() / page_size;
  std::vector<size_t> used;  // pages with a known type, page 0 aside
  for (size_t p = 1; p < pages; ++p)
    if (file[p * page_size] >= 1 && file[p * page_size] <= 5) used.push_back(p);
  if (used.empty()) return {};
  auto pick = [&] { return used[rng() % used.size()]; };
  std::vector<Edit> edits;
  const unsigned what = rng() % 100;
  if (what < 6) {
    edits.push_back({Edit::kZeroPage, pick(), 0});
  } else if (what < 9) {
    edits.push_back({Edit::kCut, size_t{pick()} * page_size + (rng() % 2 ? 0 : rng() % page_size), 0});
  } else {
    const unsigned n = 1 + rng() % 3;
    for (unsigned i = 0; i < n; ++i) {
      const size_t page = pick();
      // Page headers and the first bytes of a page hold most structure.
      const size_t offset = rng() % 3 == 0 ? rng() % 64 : rng() % page_size;
      const uint8_t mask = rng() % 2 ? static_cast<uint8_t>(1u << (rng() % 8)) : static_cast<uint8_t>(1 + rng() % 255);
      edits.push_back({Edit::kXor, page * page_size + offset, mask});
    }
  }
  return edits;
}

// Columns holding table ids (a table's id is its definition page).
inline bool IsIdColumn(const std::string& table, const std::string& column) {
  static const char* const kIds[][2] = {{"MSysObjects", "Id"},
                                        {"MSysACEs", "ObjectId"},
                                        {"MSysNavPaneObjectIDs", "Id"},
                                        {"MSysNavPaneGroupToObjects", "ObjectID"},
                                        {"MSysNavPaneGroups", "ObjectID"}};
  for (const auto& ic : kIds)
    if (table == ic[0] && column == ic[1]) return true;
  return false;
}

// What our reader sees in a database: per table (by name), its rows as
// text, sorted. A value in an id column is the name of the table it names
// ("@name"), or "@none" when it names no table; long values are read
// whole. Raises jet::Error when the file cannot be opened.
inline std::map<std::string, std::vector<std::string>> ReadContent(Env* env, const std::string& path,
                                                                   const std::optional<std::string>& password) {
  OpenOptions o;
  o.password = password;
  std::unique_ptr<Database> db = Database::Open(env, path, o);
  std::map<uint32_t, std::string> names;  // table id -> name
  for (const CatalogEntry& e : db->Tables()) names[static_cast<uint32_t>(e.id)] = e.name;
  std::map<std::string, std::vector<std::string>> out;
  for (const CatalogEntry& e : db->Tables()) {
    std::vector<std::string>& rows = out[e.name];
    const TableDef* def = nullptr;
    try {
      def = &db->GetTableDef(e.tdef_page());
    } catch (const Error& err) {
      rows.push_back(std::string("unreadable definition: ") + err.what());
      continue;
    }
    std::vector<const ColumnDef*> cols = def->ColumnsByNumber();
    try {
      TableScanner scan(*db, *def);
      RowRecord rec;
      while (scan.Next(&rec)) {
        std::string line;
        std::vector<Value> values;
        try {
          values = db->DecodeRow(*def, rec.bytes);
        } catch (const Error& err) {
          rows.push_back(std::string("undecodable row: ") + err.what());
          continue;
        }
        for (size_t i = 0; i < values.size() && i < cols.size(); ++i) {
          const Value& v = values[i];
          line += "|";
          if (!v.error.empty()) line += "!" + v.error + "!";
          if (v.null) {
            line += "null";
            continue;
          }
          if (IsIdColumn(e.name, cols[i]->name)) {
            auto it = names.find(static_cast<uint32_t>(v.integer));
            line += it == names.end() ? "@none" : "@" + it->second;
            continue;
          }
          uint64_t bits;
          std::memcpy(&bits, &v.real, 8);
          line += std::to_string(v.integer) + "," + std::to_string(bits) + "," + v.text + ",";
          for (uint8_t b : v.bytes) line += std::to_string(b) + ".";
        }
        rows.push_back(std::move(line));
      }
    } catch (const Error& err) {
      rows.push_back(std::string("unreadable rows: ") + err.what());
    }
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

// Where two contents differ, in a few words ("" when they do not).
inline std::string ContentDifference(const std::map<std::string, std::vector<std::string>>& a,
                                     const std::map<std::string, std::vector<std::string>>& b) {
  for (const auto& [name, rows] : a) {
    auto it = b.find(name);
    if (it == b.end()) return "table '" + name + "' is missing";
    if (rows == it->second) continue;
    std::vector<std::string> only_a, only_b;
    std::set_difference(rows.begin(), rows.end(), it->second.begin(), it->second.end(), std::back_inserter(only_a));
    std::set_difference(it->second.begin(), it->second.end(), rows.begin(), rows.end(), std::back_inserter(only_b));
    return "table '" + name + "': " + std::to_string(only_a.size()) + " row(s) only before, " +
           std::to_string(only_b.size()) + " only after" + (only_a.empty() ? "" : "; before: " + only_a.front()) +
           (only_b.empty() ? "" : "; after: " + only_b.front());
  }
  for (const auto& [name, rows] : b)
    if (!a.count(name)) return "table '" + name + "' is new";
  return "";
}

// What each of the three did with one file.
struct Judgement {
  bool unreadable = false;     // the verifier could not open the file (nothing else runs)
  size_t errors = 0;           // the verifier's error-level findings
  bool all_repairable = true;  // every error-level finding says "repair fixes this"
  std::string first_error;
  bool compacted = false;
  std::string compact_error;
  bool repaired = false;
  std::string repair_error;
  // Where the three disagree; empty when they agree.
  std::vector<std::string> disagreements;
  // The compacted and the repaired file (when made), for a comparison by
  // other readers.
  Bytes compacted_bytes, repaired_bytes;
  // Filled by callers that want them: what our reader reads in the
  // repaired file and in the undamaged one.
  std::map<std::string, std::vector<std::string>> repaired_content, original_content;
};

inline std::string FirstError(const VerifyReport& r) {
  for (const Finding& f : r.findings)
    if (f.severity == Severity::kError) return FormatFinding(f);
  return r.suppressed_errors ? "(suppressed)" : "";
}

// Runs the verifier, compaction and repair on `file`, each on a copy in
// memory, and says where they disagree.
inline std::string ErrorText(const Error& e) { return std::string(e.what()) + " (" + ErrorCodeName(e.code()) + ")"; }

// What one run of compaction or repair on a copy of a file in memory did.
struct Outcome {
  bool done = false;        // compacted, or repaired
  std::string error;        // what it raised, when it raised
  bool source_kept = true;  // the file it was given is byte for byte as it was
  MemoryEnv env;            // "judged.mdb" (the file, or the repair), "compacted.mdb"
};

// Compacts (`repair` false) or repairs a copy of `file` named "judged.mdb".
inline std::unique_ptr<Outcome> RunInMemory(const Bytes& file, const std::optional<std::string>& password,
                                            bool repair) {
  auto o = std::make_unique<Outcome>();
  o->env.Put("judged.mdb", file);
  try {
    if (repair) {
      RepairOptions ro;
      ro.env = &o->env;
      ro.password = password;
      o->done = RepairDatabase("judged.mdb", ro).repaired;
    } else {
      CompactOptions co;
      co.env = &o->env;
      co.password = password;
      CompactDatabase("judged.mdb", "compacted.mdb", co);
      o->done = true;
    }
  } catch (const Error& e) {
    o->error = ErrorText(e);
  }
  o->source_kept = (repair && o->done) || o->env.Get("judged.mdb") == file;
  return o;
}

// With `strict_repair`, a repair that fails although every error-level
// finding says "repair fixes this" is a disagreement too.
inline Judgement Judge(const Bytes& file, const std::optional<std::string>& password = std::nullopt,
                       bool strict_repair = false) {
  Judgement j;
  VerifyOptions vo;
  vo.threads = 1;
  if (password) vo.password = *password;
  VerifyReport report;
  try {
    report = VerifyFile(std::make_unique<MemoryFile>(file), "judged.mdb", vo);
  } catch (const Error& e) {
    j.unreadable = true;
    j.first_error = e.what();
    return j;
  }
  j.errors = report.errors();
  j.first_error = FirstError(report);
  for (const Finding& f : report.findings)
    if (f.severity == Severity::kError && !f.repairable) j.all_repairable = false;
  auto complain = [&](const std::string& what) { j.disagreements.push_back(what); };

  // Compaction.
  {
    std::unique_ptr<Outcome> c = RunInMemory(file, password, /*repair=*/false);
    j.compacted = c->done;
    j.compact_error = c->error;
    if (!c->source_kept) complain("compaction changed its source");
    if (j.compacted) {
      j.compacted_bytes = *c->env.Get("compacted.mdb");
      try {
        std::string diff = ContentDifference(ReadContent(&c->env, "judged.mdb", password),
                                             ReadContent(&c->env, "compacted.mdb", password));
        if (!diff.empty()) complain("compaction changed what our reader reads: " + diff);
      } catch (const Error& e) {
        complain(std::string("a compacted file cannot be read: ") + e.what());
      }
    }
    if (j.errors == 0 && !j.compacted) complain("check is clean but compaction refuses: " + j.compact_error);
    if (j.errors != 0 && j.compacted) complain("check finds damage but compaction succeeds: " + j.first_error);
  }

  // Repair.
  {
    std::unique_ptr<Outcome> r = RunInMemory(file, password, /*repair=*/true);
    MemoryEnv& env = r->env;
    j.repaired = r->done;
    j.repair_error = r->error;
    if (!r->source_kept) complain("a repair that did not happen changed the file");
    // Repair runs exactly when check reports something it fixes: an
    // error, or a warning marked "repair fixes this".
    const bool needed = RepairNeeded(report.findings, report.suppressed_errors);
    if (!needed && (j.repaired || !j.repair_error.empty()))
      complain("check reports nothing repair fixes but repair " +
               (j.repaired ? std::string("repairs") : "fails: " + j.repair_error));
    if (needed && j.errors == 0 && !j.repaired)
      complain("check says repair fixes a warning, but repair " +
               (j.repair_error.empty() ? std::string("does nothing") : "fails: " + j.repair_error));
    if (strict_repair && j.errors != 0 && j.all_repairable && !j.repaired)
      complain("check says repair fixes " + j.first_error + ", but repair fails: " + j.repair_error);
    if (j.repaired) {
      j.repaired_bytes = *env.Get("judged.mdb");
      try {
        VerifyReport after = VerifyDatabase(&env, "judged.mdb", vo);
        if (!after.clean()) complain("the repaired file is not clean: " + FirstError(after));
        CompactOptions co;
        co.env = &env;
        co.password = password;
        CompactDatabase("judged.mdb", "repaired-compacted.mdb", co);
      } catch (const Error& e) {
        complain("the repaired file does not compact: " + ErrorText(e));
      }
    }
  }
  return j;
}

}  // namespace jet::testing
