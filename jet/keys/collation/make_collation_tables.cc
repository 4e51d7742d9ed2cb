// Build-time generator: turns the collation data files of this folder into
// the C++ source of the compiled-in tables declared in jet/keys/collation.h.
//
//   make_collation_tables OUT.cc GEN97_CODES GEN97_MAPPINGS GENLEG_CODES GENLEG_EXT_CODES
//
// It checks the files strictly (row counts, class letters, hex groups) and
// fails the build on anything unexpected rather than emitting a table that
// would silently mis-encode keys.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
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
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else Fail(file, line, "not a hex digit in '" + text + "'");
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
  if (r.sort.size() > 4 || r.extra.size() > 2) Fail(file, line, "more bytes than the table holds");
  return r;
}

std::vector<Row> ReadRows(const std::string& file, size_t expected) {
  std::ifstream in(file);
  if (!in) Fail(file, 0, "cannot open");
  std::vector<Row> rows;
  std::string text;
  size_t line = 0;
  while (std::getline(in, text)) {
    ++line;
    rows.push_back(ParseRow(text, file, line));
  }
  if (rows.size() != expected) Fail(file, line, "expected " + std::to_string(expected) + " rows");
  return rows;
}

const char* KindName(char kind) {
  switch (kind) {
    case 'S': return "kSimple";
    case 'G': return "kSignificant";
    case 'I': return "kInternational";
    case 'U': return "kUnprintable";
    case 'P': return "kUnprintableModifier";
    case 'Z': return "kInternationalExt";
    default: return "kIgnored";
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
  bytes(r.sort, 4);
  out << ",";
  bytes(r.extra, 2);
  out << "},\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: make_collation_tables OUT.cc GEN97 GEN97_MAP GENLEG GENLEG_EXT\n";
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

  // Jet 4 counts one position of the accent and unprintable lists per
  // sort weight. A letter's weight is one byte; a character whose sort
  // bytes are all such one-byte weights (a ligature: U+00DF "ss", U+00C6
  // "ae", U+FB03 "ffi") counts one position per byte, as Access's keys
  // show for U+00DF. Every other character counts one. The tables agree:
  // each accented ligature has one accent byte per letter.
  std::array<bool, 256> one_byte_weight{};
  auto weighted = [](const Row& r) { return r.kind == 'S' || r.kind == 'I' || r.kind == 'Z'; };
  for (const std::vector<Row>* rows : {&genleg, &genleg_ext})
    for (const Row& r : *rows)
      if (weighted(r) && r.sort.size() == 1) one_byte_weight[r.sort[0]] = true;
  for (std::vector<Row>* rows : {&genleg, &genleg_ext}) {
    for (Row& r : *rows) {
      if (!weighted(r)) continue;
      bool letters = r.sort.size() > 1;
      for (uint8_t b : r.sort) letters = letters && one_byte_weight[b];
      r.positions = static_cast<uint8_t>(letters ? r.sort.size() : 1);
      if (!r.extra.empty() && r.extra.size() != r.positions)
        Fail(rows == &genleg ? argv[4] : argv[5], 0, "accent bytes do not match the character's positions");
    }
  }

  std::vector<std::pair<unsigned, unsigned>> map97;
  {
    std::ifstream in(argv[3]);
    if (!in) Fail(argv[3], 0, "cannot open");
    std::string text;
    size_t line = 0;
    while (std::getline(in, text)) {
      ++line;
      unsigned from = 0, to = 0;
      char comma = 0;
      std::istringstream ss(text);
      if (!(ss >> from >> comma >> to) || comma != ',' || from > 0xFFFF || to > 0xFF || from < 0x100) {
        Fail(argv[3], line, "expected 'unicode,byte'");
      }
      if (!map97.empty() && from <= map97.back().first) Fail(argv[3], line, "not sorted");
      map97.emplace_back(from, to);
    }
  }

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
  out << "const Code kGeneralLegacyCodes[65536] = {\n";
  for (const Row& r : genleg) Emit(out, r);
  size_t next = 0;
  for (unsigned c = 0x100; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      out << "{K::kSurrogate,0,0,0,0,{0,0,0,0},{0,0}},\n";
    } else {
      Emit(out, genleg_ext[next++]);
    }
  }
  out << "};\n\n}  // namespace jet::collation\n";
  out.close();
  if (!out) Fail(argv[1], 0, "write failed");
  return 0;
}
