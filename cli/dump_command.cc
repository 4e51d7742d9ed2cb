// `mdbcare dump FILE [TABLE...]`: the logical content of a database, as
// text for people or as JSON lines for programs (--json).
#include "cli/dump_command.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "cli/exit_codes.h"
#include "cli/json_string.h"
#include "cli/outcome.h"
#include "cli/password_input.h"
#include "jet/base/error.h"
#include "jet/format/text.h"
#include "jet/read/database.h"

namespace mdbcare::cli {
namespace {

// Parses the command line, opens the database with a shared lock, and writes a header followed by
// the chosen tables to stdout, as text or as one JSON value per line. RunDumpCommand controls the
// run and calls DumpTable for each table, which prints the definition, then the rows as they are
// scanned, then a count with the problems met. JsonValue and TextValue turn single values into
// output and need the column definition beside the value. A corrupt row or table is reported and
// the dump goes on, while other errors end it.
const char kHelp[] =
    "usage: mdbcare dump FILE [TABLE...] [options]\n"
    "\n"
    "Prints the tables of a Jet 3 / Jet 4 database: columns, indexes and rows.\n"
    "Without TABLE names, every user table (and with --system every table).\n"
    "\n"
    "  --json                 one JSON value per line (for programs)\n"
    "  --system               include the system tables (MSys...)\n"
    "  --schema               tables, columns and indexes only, no rows\n"
    "  --password PW          the database password (visible to other users\n"
    "                         of the machine: prefer the two options below)\n"
    "  --password-file FILE   read the password from the first line of FILE\n"
    "  --ask-password         ask for the password on the terminal\n"
    "When the database has a password and none is given, dump asks for it on\n"
    "the terminal if there is one. Use \"--\" before a FILE or TABLE that begins\n"
    "with '-'.\n"
    "\n"
    "Exit status: 0 success, 2 wrong command line, 3 FILE is missing or not a\n"
    "regular file, 4 FILE cannot be read as a database (unreadable, not a Jet 3/4\n"
    "database, encoded, wrong password) or a table cannot be read.\n";

// An empty file means that no name has been seen yet. An unset password means none was given,
// which is what allows the question on the terminal; an empty password counts as given.
struct Options {
  std::string file;
  std::vector<std::string> tables;
  bool json = false;
  bool system = false;
  bool schema_only = false;
  std::optional<std::string> password;
};

// ---- JSON output ---------------------------------------------------------

void JsonNumber(std::ostream& o, double v) {
  std::string t = jet::FormatDouble(v);
  // JSON has no literal for these three values, so they are wrapped, as in {"float":"nan"}, and
  // the line stays parseable. Other numbers are written bare.
  if (t == "nan" || t == "inf" || t == "-inf") {
    o << "{\"float\":\"" << t << "\"}";
  } else {
    o << t;
  }
}

// A date as an OLE date: {"date":"1999-12-31 23:59:59","days":36525.99...}
// (the same for row values and for the header's creation date).
void JsonDate(std::ostream& o, double days) {
  o << "{\"date\":";
  JsonString(o, jet::FormatOleDate(days));
  o << ",\"days\":";
  // Goes through JsonNumber so that a stored date that is not a finite number still gives valid
  // JSON.
  JsonNumber(o, days);
  o << "}";
}

// The order of the checks matters: null first, then a partly read value, then calculated columns,
// and the type switch last. A branch moved behind the switch would have its value printed as if it
// were complete and of the declared type.
void JsonValue(std::ostream& o, const jet::Value& v, const jet::ColumnDef& c) {
  if (v.null) {
    // A null with an error text is a value that could not be read, so it must not look like a real
    // null.
    if (!v.error.empty()) {
      o << "{\"error\":";
      JsonString(o, v.error);
      o << "}";
    } else {
      o << "null";
    }
    return;
  }
  if (!v.error.empty()) {
    // A long value that could not be read whole: what was read, and why.
    o << "{\"error\":";
    JsonString(o, v.error);
    o << ",\"partial\":";
    // The part that was read has the form of the column: text for a memo, hex for other long
    // values.
    if (c.type == jet::kTypeMemo)
      JsonString(o, v.text);
    else
      o << "{\"hex\":\"" << jet::HexString(v.bytes) << "\"}";
    o << "}";
    return;
  }
  // The stored bytes of such a column are not a plain value of its declared type, so they are
  // given as hex before the switch can interpret them.
  if (c.calculated() && c.type != jet::kTypeText) {  // stored bytes (jet/format/row.h)
    o << "{\"hex\":\"" << jet::HexString(v.bytes) << "\"}";
    return;
  }
  switch (v.type) {
    case jet::kTypeBoolean:
      o << (v.integer ? "true" : "false");
      break;
    case jet::kTypeByte:
    case jet::kTypeInt:
    case jet::kTypeLong:
    case jet::kTypeComplex:
    case jet::kTypeBigInt:
      o << v.integer;
      break;
    case jet::kTypeCurrency:
      // Written as a string because many JSON readers turn numbers into binary floating point,
      // which cannot hold every decimal fraction exactly. Numeric columns below are strings for
      // the same reason.
      JsonString(o, jet::FormatCurrency(v.integer));
      break;
    case jet::kTypeFloat:
    case jet::kTypeDouble:
      JsonNumber(o, v.real);
      break;
    case jet::kTypeDateTime:
      JsonDate(o, v.real);
      break;
    case jet::kTypeText:
    case jet::kTypeMemo:
    case jet::kTypeExtDate:
      JsonString(o, v.text);
      break;
    case jet::kTypeGuid:
      JsonString(o, jet::FormatGuid(v.bytes));
      break;
    case jet::kTypeNumeric:
      // The scale comes from the column definition, which is why this function needs more than the
      // value.
      JsonString(o, jet::FormatNumeric(v.bytes, c.scale));
      break;
    default:
      // Binary data and types without a case of their own come out as hex in full, unlike the text
      // form, which shortens them.
      o << "{\"hex\":\"" << jet::HexString(v.bytes) << "\"}";
      break;
  }
}

// ---- text output ---------------------------------------------------------

std::string TextValue(const jet::Value& v, const jet::ColumnDef& c) {
  std::string s;
  if (v.null) return v.error.empty() ? "NULL" : "NULL (" + v.error + ")";
  // Calculated columns other than text are sent to the default branch by switching on 0. This
  // works as long as no named type has that value.
  switch (c.calculated() && c.type != jet::kTypeText ? uint8_t{0} : v.type) {  // 0: stored bytes
    case jet::kTypeBoolean:
      s = v.integer ? "true" : "false";
      break;
    case jet::kTypeByte:
    case jet::kTypeInt:
    case jet::kTypeLong:
    case jet::kTypeComplex:
    case jet::kTypeBigInt:
      s = std::to_string(v.integer);
      break;
    case jet::kTypeCurrency:
      s = jet::FormatCurrency(v.integer);
      break;
    case jet::kTypeFloat:
    case jet::kTypeDouble:
      s = jet::FormatDouble(v.real);
      break;
    case jet::kTypeDateTime:
      s = jet::FormatOleDate(v.real);
      break;
    case jet::kTypeText:
    case jet::kTypeMemo:
    case jet::kTypeExtDate: {
      std::ostringstream o;
      // Text is quoted and escaped as in JSON, so a line break inside a value cannot split the
      // row's output line, and the text "NULL" differs from a null.
      JsonString(o, v.text);
      s = o.str();
      break;
    }
    case jet::kTypeGuid:
      s = jet::FormatGuid(v.bytes);
      break;
    case jet::kTypeNumeric:
      s = jet::FormatNumeric(v.bytes, c.scale);
      break;
    default:
      // Up to 32 bytes are shown whole. A value of 40 bytes appears as "<40 bytes: ", the hex of
      // the first 32 and "...>".
      if (v.bytes.size() > 32)
        s = "<" + std::to_string(v.bytes.size()) + " bytes: " + jet::HexString(jet::ByteSpan(v.bytes).first(32)) +
            "...>";
      else
        s = "<" + jet::HexString(v.bytes) + ">";
  }
  // Reached only for values that are not null: what could be read is shown first, then why the
  // rest is missing.
  if (!v.error.empty()) s += " (incomplete: " + v.error + ")";
  return s;
}

// Adds the size details only where the type has them: a numeric column with precision 18 and scale
// 4 gets "(18,4)" after its type name. The autonumber and calculated marks can follow any type.
std::string TypeText(const jet::ColumnDef& c) {
  std::string s = jet::ColumnTypeName(c.type);
  if (c.type == jet::kTypeText || c.type == jet::kTypeBinary) s += "(" + std::to_string(c.length) + ")";
  if (c.type == jet::kTypeNumeric) s += "(" + std::to_string(c.precision) + "," + std::to_string(c.scale) + ")";
  if (c.autonumber()) s += " autonumber";
  if (c.calculated()) s += " calculated";
  return s;
}

// The primary key test comes first, so an index that is both primary and foreign is called
// "primary".
const char* IndexKind(const jet::LogicalIndexDef& l) {
  return l.primary_key() ? "primary" : l.foreign_key() ? "foreign" : "normal";
}

// ---- the command ---------------------------------------------------------

void DumpTable(jet::Database& db, const jet::CatalogEntry& entry, const Options& opt, std::ostream& out) {
  const jet::TableDef& def = db.GetTableDef(entry.tdef_page());
  // Rows are printed by pairing values[i] with cols[i], so this order by column number must stay
  // the order in which DecodeRow returns its values.
  auto cols = def.ColumnsByNumber();
  // An index in a damaged file can name a column that does not exist; number 7 then prints as "#7"
  // instead of stopping the dump.
  auto col_name = [&](uint16_t num) {
    const jet::ColumnDef* c = def.FindColumn(num);
    return c ? c->name : "#" + std::to_string(num);
  };
  // Collected during the scan and printed after the rows, so that they do not break up the row
  // output.
  std::vector<std::string> problems;
  uint64_t count = 0;
  // The usage map is read before anything of the table is printed, so that
  // a table whose pages cannot be found gets one error line, not half a dump.
  std::optional<jet::TableScanner> scan;
  if (!opt.schema_only) scan.emplace(db, def);
  // Rows are written as they are read, after the table line.
  if (opt.json) {
    out << "{\"table\":";
    JsonString(out, entry.name);
    // stored_rows is the count kept in the table definition. The "rows" of the end line counts the
    // rows actually decoded, and the two can differ in a damaged file.
    out << ",\"system\":" << (entry.is_system() ? "true" : "false") << ",\"page\":" << def.page
        << ",\"stored_rows\":" << def.num_rows << ",\"columns\":[";
    for (size_t i = 0; i < cols.size(); ++i) {
      const jet::ColumnDef& c = *cols[i];
      out << (i ? "," : "") << "{\"name\":";
      JsonString(out, c.name);
      out << ",\"type\":\"" << jet::ColumnTypeName(c.type) << "\",\"col_num\":" << c.col_num
          << ",\"length\":" << c.length << ",\"fixed\":" << (c.fixed() ? "true" : "false")
          << ",\"flags\":" << int{c.flags};
      // int{} makes small integer fields print as numbers; a stream would write an 8-bit one as a
      // character.
      if (c.type == jet::kTypeNumeric) out << ",\"precision\":" << int{c.precision} << ",\"scale\":" << int{c.scale};
      if (c.autonumber()) out << ",\"autonumber\":true";
      if (c.calculated()) out << ",\"calculated\":true";
      out << "}";
    }
    out << "],\"indexes\":[";
    bool first = true;
    for (const auto& l : def.logical_indexes) {
      out << (first ? "" : ",") << "{\"name\":";
      first = false;
      JsonString(out, l.name);
      out << ",\"kind\":\"" << IndexKind(l) << "\",\"number\":" << l.number << ",\"real\":" << l.real_index;
      // real_index comes from the file, so it is checked before use. The test for negative values
      // must come first, since the cast would turn -1 into a huge number. When it is out of range,
      // flags and columns are left out but the index is still listed.
      if (l.real_index >= 0 && static_cast<size_t>(l.real_index) < def.real_indexes.size()) {
        const jet::RealIndexDef& r = def.real_indexes[l.real_index];
        out << ",\"flags\":" << int{r.flags} << ",\"columns\":[";
        for (size_t k = 0; k < r.columns.size(); ++k) {
          out << (k ? "," : "") << "{\"name\":";
          JsonString(out, col_name(r.columns[k].col_num));
          out << ",\"asc\":" << (r.columns[k].ascending ? "true" : "false") << "}";
        }
        out << "]";
      }
      // A non-zero fk_role is enough, so an index of kind "primary" or "normal" can carry these
      // fields too.
      if (l.foreign_key() || l.fk_role)
        out << ",\"related_table\":" << l.related_table << ",\"related_index\":" << l.related_index
            << ",\"cascade_updates\":" << int{l.cascade_updates} << ",\"cascade_deletes\":" << int{l.cascade_deletes};
      out << "}";
    }
    out << "]}\n";
  } else {
    out << "== Table " << entry.name << (entry.is_system() ? " (system)" : "") << "\n";
    out << "   columns:";
    for (const auto* c : cols) out << "\n     " << c->name << " " << TypeText(*c);
    out << "\n";
    if (!def.logical_indexes.empty()) {
      out << "   indexes:";
      for (const auto& l : def.logical_indexes) {
        out << "\n     " << l.name << " [" << IndexKind(l) << "]";
        // The same range check as in the JSON branch: an index without a usable real index prints
        // only its name and kind.
        if (l.real_index >= 0 && static_cast<size_t>(l.real_index) < def.real_indexes.size()) {
          const jet::RealIndexDef& r = def.real_indexes[l.real_index];
          out << " (";
          for (size_t k = 0; k < r.columns.size(); ++k)
            out << (k ? ", " : "") << col_name(r.columns[k].col_num) << (r.columns[k].ascending ? "" : " desc");
          out << ")";
          if (r.unique()) out << " unique";
          if (r.ignore_nulls()) out << " ignore-nulls";
          if (r.required()) out << " required";
        }
      }
      out << "\n";
    }
  }
  // The scanner was not created in this mode, so the code below must not be reached. It also means
  // that a schema dump has no row count and no end line.
  if (opt.schema_only) return;
  jet::RowRecord rec;
  while (scan->Next(&rec)) {
    std::vector<jet::Value> values;
    try {
      values = db.DecodeRow(def, rec.bytes);
    } catch (const jet::Error& e) {
      // Only damage within the row is survivable here. Other errors leave the function, as do
      // errors from Next, which is called outside this try.
      if (e.code() != jet::ErrorCode::kCorrupt) throw;
      problems.push_back(std::string("row ") + std::to_string(rec.location.row) + " of page " +
                         std::to_string(rec.location.page) + ": " + e.what());
      // Skips the increment below, so count covers decoded rows only. With the second of three
      // rows corrupt, the text output numbers the others [1] and [2].
      continue;
    }
    ++count;
    if (opt.json) {
      // Every row line repeats the table name, so a program can handle it without remembering
      // earlier lines. The array follows the order of "columns" in the table line.
      out << "{\"t\":";
      JsonString(out, entry.name);
      out << ",\"r\":[";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) out << ",";
        JsonValue(out, values[i], *cols[i]);
      }
      out << "]}\n";
    } else {
      out << "   [" << count << "]";
      for (size_t i = 0; i < values.size(); ++i)
        out << (i ? " | " : " ") << cols[i]->name << ": " << TextValue(values[i], *cols[i]);
      out << "\n";
    }
  }
  // Read after the last call of Next, when the scan has gone through the whole table.
  for (const auto& [where, why] : scan->broken_moves())
    problems.push_back("row " + std::to_string(where.row) + " of page " + std::to_string(where.page) + ": " + why);
  for (uint32_t p : scan->skipped_pages())
    problems.push_back("page " + std::to_string(p) + " is in the table's usage map but is not one of its data pages");
  if (opt.json) {
    // This line marks a table whose scan ran to its end. A table that fails on the way gets an
    // "error" line from RunDumpCommand instead.
    out << "{\"end\":";
    JsonString(out, entry.name);
    out << ",\"rows\":" << count << ",\"problems\":[";
    for (size_t i = 0; i < problems.size(); ++i) {
      if (i) out << ",";
      JsonString(out, problems[i]);
    }
    out << "]}\n";
  } else {
    out << "   " << count << " row(s)\n";
    for (const auto& p : problems) out << "   problem: " << p << "\n";
  }
}

}  // namespace

const char* DumpCommandHelp() { return kHelp; }

// Works in a fixed order: the whole command line, the file check, the password, opening, the table
// names, and only then output. Errors found in the earlier steps therefore leave stdout empty, and
// the exit code tells which kind they were.
int RunDumpCommand(const std::vector<std::string>& args) {
  Options opt;
  PasswordOptions password_options;
  bool options_done = false;
  // The index is passed to Take by address, so that an option can use up the argument after it.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    PasswordOptions::Taken taken = PasswordOptions::Taken::kNo;
    // A lone "-" and an empty argument are names, not options, and after "--" everything is. The
    // first name becomes the file and the later ones tables.
    if (options_done || a.size() < 2 || a[0] != '-') {
      if (opt.file.empty())
        opt.file = a;
      else
        opt.tables.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--help" || a == "-h") {
      // Help asked for goes to stdout with success, and the arguments after it are not looked at.
      // The same text after a mistake goes to stderr.
      std::cout << kHelp;
      return kExitOk;
    } else if (a == "--json") {
      opt.json = true;
    } else if (a == "--system") {
      opt.system = true;
    } else if (a == "--schema") {
      opt.schema_only = true;
    } else if ((taken = password_options.Take(args, &i)) != PasswordOptions::Taken::kNo) {
      if (taken == PasswordOptions::Taken::kMissingValue) {
        // The reference a was bound before Take could move the index, so it still names the option
        // itself.
        std::cerr << "mdbcare dump: " << a << " needs a value\n";
        return kExitUsage;
      }
    } else {
      std::cerr << "mdbcare dump: unknown option '" << a << "'\n" << kHelp;
      return kExitUsage;
    }
  }
  if (opt.file.empty()) {
    std::cerr << "mdbcare dump: no database file given\n" << kHelp;
    return kExitUsage;
  }
  if (std::optional<std::string> problem = FileProblem(opt.file, false)) {
    // Not opened at all: a FIFO would block, a directory is no database.
    std::cerr << "mdbcare: " << opt.file << ": " << *problem << "\n";
    return kExitCancelledOrInvalid;
  }
  try {
    // A separate handler, because the outer one would blame the database file for an error that
    // belongs to the password file.
    try {
      opt.password = password_options.Resolve();
    } catch (const jet::Error& e) {
      std::cerr << "mdbcare: " << *password_options.file << ": " << e.what() << "\n";
      return kExitFailed;
    }
    jet::OpenOptions open;
    open.password = opt.password;
    open.lock_shared = true;
    std::unique_ptr<jet::Database> db;
    try {
      db = jet::Database::Open(jet::Env::Default(), opt.file, open);
    } catch (const jet::Error& e) {
      // No password given: ask once if there is a terminal to ask on.
      if (e.code() != jet::ErrorCode::kInvalidPassword || opt.password) throw;
      // The question needs a terminal on stdin, so a script with piped input is not left waiting.
      // Without a terminal or an answer, the bare throw passes on the original password error, and
      // the outer handler reports it.
      std::optional<std::string> pw = isatty(STDIN_FILENO) ? AskPassword() : std::nullopt;
      if (!pw) throw;
      open.password = pw;
      // A second wrong password is not caught here again, since this call is already inside the
      // handler; it goes to the outer catch and ends with kExitFailed.
      db = jet::Database::Open(jet::Env::Default(), opt.file, open);
    }
    // All names are looked up before the header is printed, so a misspelt one gives an error and
    // no partial dump.
    std::vector<jet::CatalogEntry> selected;
    if (opt.tables.empty()) {
      for (const auto& t : db->Tables())
        if (opt.system || !t.is_system()) selected.push_back(t);
    } else {
      for (const auto& name : opt.tables) {
        // A system table given by name is dumped even without --system, and a name given twice is
        // dumped twice.
        const jet::CatalogEntry* t = db->FindTable(name);
        if (!t) {
          std::cerr << "mdbcare: " << opt.file << ": no table named '" << name << "'\n";
          return kExitUsage;
        }
        selected.push_back(*t);
      }
    }
    std::ostream& out = std::cout;
    const jet::DatabaseHeader& h = db->header();
    if (opt.json) {
      out << "{\"mdbcare-dump\":1,\"file\":";
      JsonString(out, opt.file);
      // Every version other than Jet 3 is called "jet4" here; the ace_version field that may
      // follow tells the later formats apart.
      out << ",\"format\":\"" << (h.version == jet::JetVersion::kJet3 ? "jet3" : "jet4")
          << "\",\"page_size\":" << h.page_size << ",\"pages\":" << db->pages().page_count()
          << ",\"code_page\":" << h.code_page << ",\"sort_order\":" << h.sort_order
          << ",\"password\":" << (h.has_password ? "true" : "false");
      if (h.ace()) out << ",\"ace_version\":" << int{h.ace_version};
      out << ",\"creation_date\":";
      // The creation date is given for Jet 4 only. The key is still written with null for Jet 3,
      // so programs find the same field in both.
      if (h.version == jet::JetVersion::kJet4)
        JsonDate(out, h.creation_date);
      else
        out << "null";
      out << "}\n";
    } else {
      // std::hex stays in force on the stream, so std::dec must follow the sort order, or the page
      // and row numbers printed later would be hexadecimal too. A sort order of 1033 appears as
      // 0x409.
      out << "Database " << opt.file << ": " << (h.version == jet::JetVersion::kJet3 ? "Jet 3" : "Jet 4") << ", "
          << db->pages().page_count() << " pages of " << h.page_size << " bytes, code page " << h.code_page
          << ", sort order 0x" << std::hex << h.sort_order << std::dec << (h.has_password ? ", password set" : "")
          << "\n";
    }
    // Changes only from success to failure, so one bad table decides the exit code even when later
    // ones are fine.
    int status = kExitOk;
    for (const auto& t : selected) {
      try {
        DumpTable(*db, t, opt, out);
      } catch (const jet::Error& e) {
        // Errors other than corruption are passed to the outer handler, which ends the whole dump
        // rather than trying the next table.
        if (e.code() != jet::ErrorCode::kCorrupt) throw;
        // One unreadable table does not hide the others.
        std::cerr << "mdbcare: " << opt.file << ": table '" << t.name << "': " << e.what() << "\n";
        // Programs that read only stdout learn of the failure here as well. If it came during the
        // scan, the table line and some rows are already out, and this line stands where the end
        // line would be.
        if (opt.json) {
          out << "{\"table\":";
          JsonString(out, t.name);
          out << ",\"error\":";
          JsonString(out, e.what());
          out << "}\n";
        }
        status = kExitFailed;
      }
    }
    out.flush();
    return status;
  } catch (const jet::Error& e) {
    std::cerr << "mdbcare: " << opt.file << ": " << e.what() << "\n";
    return kExitFailed;
  }
}

}  // namespace mdbcare::cli
