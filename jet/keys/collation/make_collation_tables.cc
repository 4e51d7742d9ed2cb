// Build-time generator: turns the collation data files of this folder into
// the C++ source of the compiled-in tables declared in jet/keys/collation.h.
//
//   make_collation_tables OUT.cc GEN97_CODES GEN97_MAPPINGS GENLEG_CODES GENLEG_EXT_CODES GEN2010_CODES
//
// It checks the files strictly (row counts, class letters, hex groups) and
// fails the build on anything unexpected rather than emitting a table that
// would silently mis-encode keys.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
  char kind = 'X';
  std::vector<uint8_t> sort;
  std::vector<uint8_t> extra;
  uint8_t flag = 0;
  uint8_t positions = 0;
};

[[noreturn]] void Fail(const std::string& file, size_t line, const std::string& what) {
  std::cerr << "make_collation_tables: " << file << ":" << line << ": " << what << "\n";
  std::exit(1);
}

std::vector<uint8_t> Hex(const std::string& text, const std::string& file, size_t line) {
  std::string s = text;
  if (s.size() % 2 != 0) s = "0" + s;  // the files drop a leading zero
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      char c = s[k];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else
        Fail(file, line, "not a hex digit in '" + text + "'");
      v = v * 16 + d;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

Row ParseRow(std::string text, const std::string& file, size_t line) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) Fail(file, line, "empty row");
  Row r;
  r.kind = text[0];
  std::vector<std::string> parts = Split(text.substr(1));
  auto want = [&](size_t n) {
    if (parts.size() != n) Fail(file, line, "wrong number of groups in '" + text + "'");
  };
  switch (r.kind) {
    case 'X':
      if (text.size() != 1) Fail(file, line, "ignored row with data");
      break;
    case 'S':
    case 'G':
    case 'U':
      want(1);
      r.sort = Hex(parts[0], file, line);
      break;
    case 'P':
      want(1);
      r.extra = Hex(parts[0], file, line);
      if (r.extra.size() != 1) Fail(file, line, "modifier must be one byte");
      break;
    case 'I':
      want(2);
      r.sort = Hex(parts[0], file, line);
      r.extra = Hex(parts[1], file, line);
      break;
    case 'Z':
      want(3);
      r.sort = Hex(parts[0], file, line);
      if (!parts[1].empty()) r.extra = Hex(parts[1], file, line);
      if (parts[2] != "" && parts[2] != "1") Fail(file, line, "extended flag must be 1 or empty");
      r.flag = parts[2] == "1" ? 2 : 3;
      break;
    default:
      Fail(file, line, std::string("unknown class letter '") + r.kind + "'");
  }
  if (r.kind != 'X' && r.kind != 'P' && r.sort.empty()) Fail(file, line, "no sort bytes");
  if (r.sort.size() > 8 || r.extra.size() > 3) Fail(file, line, "more bytes than the table holds");
  return r;
}

// Calls `each(text, line)` for every line of `file`; returns the number
// of lines.
template <typename Each>
size_t ForEachLine(const std::string& file, Each each) {
  std::ifstream in(file);
  if (!in) Fail(file, 0, "cannot open");
  std::string text;
  size_t line = 0;
  while (std::getline(in, text)) each(text, ++line);
  return line;
}

std::vector<Row> ReadRows(const std::string& file, size_t expected) {
  std::vector<Row> rows;
  size_t lines =
      ForEachLine(file, [&](const std::string& text, size_t line) { rows.push_back(ParseRow(text, file, line)); });
  if (rows.size() != expected) Fail(file, lines, "expected " + std::to_string(expected) + " rows");
  return rows;
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

unsigned Unit(const std::string& text, const std::string& file, size_t line) {
  if (text.size() != 4) Fail(file, line, "a code unit is four hex digits: '" + text + "'");
  std::vector<uint8_t> b = Hex(text, file, line);
  return unsigned{b[0]} << 8 | b[1];
}

// Adds one to bytes read as a big-endian number; false when it overflows.
bool Increment(std::vector<uint8_t>* bytes) {
  for (size_t i = bytes->size(); i-- > 0;)
    if (++(*bytes)[i] != 0) return true;
  return false;
}

// Reads a sort-code file of the range form (see the header of
// sort_codes_general_2010.txt): every code unit, once and in order.
std::vector<Row> ReadRanges(const std::string& file) {
  std::vector<Row> rows;
  size_t lines = ForEachLine(file, [&](std::string text, size_t line) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty() || text[0] == '#') return;
    std::vector<std::string> w = Words(text);
    if (w.size() < 2) Fail(file, line, "expected 'UNIT KIND ...'");
    unsigned first = 0, last = 0;
    size_t dots = w[0].find("..");
    if (dots == std::string::npos) {
      first = last = Unit(w[0], file, line);
    } else {
      first = Unit(w[0].substr(0, dots), file, line);
      last = Unit(w[0].substr(dots + 2), file, line);
      if (last <= first) Fail(file, line, "empty range");
    }
    if (first != rows.size()) Fail(file, line, "code units out of order or missing");
    struct Kind {
      const char* word;
      char letter;
      size_t fields;
    };
    static constexpr Kind kKinds[] = {{"ignore", 'X', 0}, {"sort", 'S', 1},    {"accent", 'I', 2},
                                      {"ext", 'Z', 3},    {"unprint", 'U', 1}, {"modify", 'P', 1}};
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
      if (w[1] == k.word) kind = &k;
    if (kind == nullptr) Fail(file, line, "unknown kind '" + w[1] + "'");
    if (w.size() != kind->fields + 2) Fail(file, line, "wrong number of fields for '" + w[1] + "'");
    Row r;
    r.kind = kind->letter;
    if (r.kind == 'P') {
      r.extra = Hex(w[2], file, line);
      if (r.extra.size() != 1) Fail(file, line, "modifier must be one byte");
      if (last != first) Fail(file, line, "a range of modifiers");
    } else if (r.kind != 'X') {
      r.sort = Hex(w[2], file, line);
    }
    if (r.kind == 'I' || (r.kind == 'Z' && w[3] != "-")) r.extra = Hex(w[3], file, line);
    if (r.kind == 'Z') {
      if (w[4] != "2" && w[4] != "3") Fail(file, line, "extended flag must be 2 or 3");
      r.flag = static_cast<uint8_t>(w[4][0] - '0');
    }
    if (r.kind != 'X' && r.kind != 'P' && r.sort.empty()) Fail(file, line, "no sort bytes");
    if (r.sort.size() > 8 || r.extra.size() > 3) Fail(file, line, "more bytes than the table holds");
    for (unsigned u = first;; ++u) {
      rows.push_back(r);
      if (u == last) break;
      if (r.kind != 'X' && !Increment(&r.sort)) Fail(file, line, "sort bytes overflow in the range");
    }
  });
  if (rows.size() != 0x10000) Fail(file, lines, "the file ends before U+FFFF");
  return rows;
}

// Every code unit of a Jet 4 order: the rows of U+0000-U+00FF, then those
// of U+0100-U+FFFF without the surrogates (class letter 'D').
std::vector<Row> AllUnits(const std::vector<Row>& low, const std::vector<Row>& ext) {
  std::vector<Row> rows = low;
  size_t next = 0;
  for (unsigned c = 0x100; c <= 0xFFFF; ++c)
    rows.push_back(c >= 0xD800 && c <= 0xDFFF ? Row{'D', {}, {}, 0, 0} : ext[next++]);
  return rows;
}

// How many positions of the accent and unprintable lists each character
// counts for in a Jet 4 order whose letters have sort weights of
// `weight_bytes` bytes. A character whose sort bytes are all such letter
// weights (a ligature: U+00DF "ss", U+00C6 "ae", U+FB03 "ffi") counts one
// position per weight, as Access's keys show for U+00DF; every other
// character counts one. A character with more accent bytes than that
// counts one per accent byte. With `exact`, a character's accent bytes
// must be one per position (as they are in the legacy order).
void CountPositions(std::vector<Row>* rows, size_t weight_bytes, bool exact, const std::string& file) {
  auto weighted = [](const Row& r) { return r.kind == 'S' || r.kind == 'I' || r.kind == 'Z'; };
  std::set<std::vector<uint8_t>> weights;
  for (const Row& r : *rows)
    if (weighted(r) && r.sort.size() == weight_bytes) weights.insert(r.sort);
  for (Row& r : *rows) {
    if (!weighted(r)) continue;
    const size_t n = r.sort.size() / weight_bytes;
    bool letters = n > 1 && r.sort.size() % weight_bytes == 0;
    for (size_t i = 0; letters && i < n; ++i)
      letters = weights.count(std::vector<uint8_t>(r.sort.begin() + i * weight_bytes,
                                                   r.sort.begin() + (i + 1) * weight_bytes)) > 0;
    size_t positions = letters ? n : 1;
    if (exact && !r.extra.empty() && r.extra.size() != positions)
      Fail(file, 0, "accent bytes do not match the character's positions");
    r.positions = static_cast<uint8_t>(std::max(positions, r.extra.size()));
  }
}

const char* KindName(char kind) {
  switch (kind) {
    case 'S':
      return "kSimple";
    case 'G':
      return "kSignificant";
    case 'I':
      return "kInternational";
    case 'U':
      return "kUnprintable";
    case 'P':
      return "kUnprintableModifier";
    case 'Z':
      return "kInternationalExt";
    default:
      return "kIgnored";
  }
}

void Emit(std::ostream& out, const Row& r) {
  auto bytes = [&](const std::vector<uint8_t>& v, size_t n) {
    out << "{";
    for (size_t i = 0; i < n; ++i) {
      if (i) out << ",";
      out << (i < v.size() ? static_cast<unsigned>(v[i]) : 0u);
    }
    out << "}";
  };
  out << "{K::" << KindName(r.kind) << "," << r.sort.size() << "," << r.extra.size() << ","
      << static_cast<unsigned>(r.flag) << "," << static_cast<unsigned>(r.positions) << ",";
  bytes(r.sort, 8);
  out << ",";
  bytes(r.extra, 3);
  out << "},\n";
}

void EmitUnits(std::ostream& out, const char* name, const std::vector<Row>& rows) {
  out << "const Code " << name << "[65536] = {\n";
  for (const Row& r : rows) {
    if (r.kind == 'D') {
      out << "{K::kSurrogate,0,0,0,0,{},{}},\n";
    } else {
      Emit(out, r);
    }
  }
  out << "};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: make_collation_tables OUT.cc GEN97 GEN97_MAP GENLEG GENLEG_EXT GEN2010\n";
    return 2;
  }
  std::vector<Row> gen97 = ReadRows(argv[2], 256);
  std::vector<Row> genleg = ReadRows(argv[4], 256);
  std::vector<Row> genleg_ext = ReadRows(argv[5], 0x10000 - 0x100 - 0x800);

  // Jet 3 counts accent placeholder positions in "significant" letters: the
  // letters that have accented forms. A character whose sort bytes spell
  // several such letters (the ligature "ss" of U+00DF, "ae", "oe") counts
  // once per letter, as the corpus's Jet 3 keys show for U+00DF.
  std::array<bool, 256> significant{};
  for (const Row& r : gen97) {
    if (r.kind == 'G') {
      if (r.sort.size() != 1) Fail(argv[2], 0, "significant letter with several sort bytes");
      significant[r.sort[0]] = true;
    }
  }
  for (Row& r : gen97) {
    if (r.kind == 'S' || r.kind == 'G') {
      for (uint8_t b : r.sort) r.positions += significant[b] ? 1 : 0;
    }
    if (r.kind != 'X' && r.kind != 'S' && r.kind != 'G' && r.kind != 'I') {
      Fail(argv[2], 0, "class not used by the Jet 3 order");
    }
    if (r.kind == 'I' && r.extra.size() != 1) Fail(argv[2], 0, "Jet 3 accent must be one byte");
  }

  // Jet 4: the legacy order's letters have one-byte weights, the 2010
  // order's two-byte ones (0E xx).
  std::vector<Row> legacy = AllUnits(genleg, genleg_ext);
  CountPositions(&legacy, 1, true, argv[5]);
  std::vector<Row> general2010 = ReadRanges(argv[6]);
  CountPositions(&general2010, 2, false, argv[6]);

  std::vector<std::pair<unsigned, unsigned>> map97;
  ForEachLine(argv[3], [&](const std::string& text, size_t line) {
    unsigned from = 0, to = 0;
    char comma = 0;
    std::istringstream ss(text);
    if (!(ss >> from >> comma >> to) || comma != ',' || from > 0xFFFF || to > 0xFF || from < 0x100) {
      Fail(argv[3], line, "expected 'unicode,byte'");
    }
    if (!map97.empty() && from <= map97.back().first) Fail(argv[3], line, "not sorted");
    map97.emplace_back(from, to);
  });

  std::ofstream out(argv[1]);
  if (!out) Fail(argv[1], 0, "cannot write");
  out << "// Generated by jet/keys/collation/make_collation_tables.cc from the data files in\n"
         "// jet/keys/collation/ (Apache License 2.0, see the NOTICE and LICENSE there).\n"
         "// Do not edit.\n"
         "#include \"jet/keys/collation.h\"\n\n"
         "namespace jet::collation {\n"
         "using K = CodeKind;\n\n";
  out << "const Code kGeneral97Codes[256] = {\n";
  for (const Row& r : gen97) Emit(out, r);
  out << "};\n\n";
  out << "const Mapping kGeneral97Mappings[" << map97.size() << "] = {\n";
  for (auto [from, to] : map97) out << "{" << from << "," << to << "},\n";
  out << "};\n";
  out << "const size_t kGeneral97MappingCount = " << map97.size() << ";\n\n";
  EmitUnits(out, "kGeneralLegacyCodes", legacy);
  EmitUnits(out, "kGeneral2010Codes", general2010);
  out << "}  // namespace jet::collation\n";
  out.close();
  if (!out) Fail(argv[1], 0, "write failed");
  return 0;
}
