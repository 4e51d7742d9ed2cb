/*
 * Keeps the command's help as one table of sections and renders it in two ways: as plain text for
 * the terminal, wrapped to 79 columns, and as a roff manual page. The list of command names is
 * read from the same table, so a new command entry reaches all three. The renderers lean on the
 * table's shape: the untitled section opens with the usage lines, and the section titled
 * "Commands" is found by that exact title.
 */
#include "cli/help.h"

#include <algorithm>
#include <sstream>

namespace mdbcare::cli {

// Built on the first call and kept for the life of the program, so the reference stays valid. A
// section's parts are its title, paragraphs, items and closing paragraphs, printed in that order.
// The untitled section must stay first and its first paragraph must begin with "Usage: ", because
// ManPage cuts those characters off.
const std::vector<HelpSection>& HelpSections() {
  static const std::vector<HelpSection> sections = {
      {"",
       {"Usage: mdbcare [COMMAND] [OPTIONS] [FILE...]\n       mdbcare --help | --version",
        "Repairs and compacts Microsoft Access databases in place: .mdb (Jet 3 and Jet 4, Access 97-2003) and "
        ".accdb (ACE, Access 2007-2019; Office-encrypted ones are refused). Without a COMMAND, "
        "mdbcare compacts: \"mdbcare shop.mdb\" is \"mdbcare compact shop.mdb\"."},
       {},
       {}},
      {"Commands",
       {},
       {
           {"compact [OPTIONS] [FILE...]", "compact each FILE in place (the default command)"},
           {"repair [OPTIONS] [FILE...]",
            "repair each FILE in place and print what was lost (the damaged original is kept beside it)"},
           {"repair-compact [OPTIONS] [FILE...]", "repair each FILE, then compact it"},
           {"select [FILE]", "only choose and check FILE, then print its name"},
           {"check [--json] [--quick] FILE...",
            "verify each FILE (read-only): findings, space, what a compaction gains; --quick reads only the "
            "header, the catalog and the maps"},
           {"dump FILE [TABLE...]", "print tables, columns and rows (--json: JSON lines)"},
       },
       {"\"mdbcare check --help\" and \"mdbcare dump --help\" tell more about those two."}},
      {"Options of compact, repair and repair-compact",
       {},
       {
           {"-q, --quiet", "print only errors"},
           {"-v, --verbose", "print each stage of the work with the time it took"},
           {"-j N, --jobs N", "work on N files at a time, never on two in one directory at once"},
           {"-o DST, --output DST",
            "compact only: write the compacted copy to DST (created, never overwritten, verified) and leave "
            "FILE as it is"},
           {"--to-format 2000",
            "compact only: an Access 97 (Jet 3) database is converted to the Access 2000 format (Jet 4); "
            "one that is Jet 4 already is compacted as it is"},
           {"--backup", "keep the original as FILE~ (never overwriting one)"},
           {"--json", "repair and repair-compact: print the repair report as JSON"},
           {"--password-file FILE", "the database password is the first line of FILE"},
           {"--ask-password", "ask for the database password on the terminal (not echoed)"},
           {"--password PW",
            "the database password itself; other users of the machine can read it in the process list, so "
            "prefer the two above"},
           {"--", "end of options: the words after it are files, even when they begin with '-'"},
       },
       {"Without the right password a database that has one is refused (\"Not a valid password.\") and left "
        "as it is; the result keeps its password."}},
      {"Files",
       {"FILE must be a regular file whose name ends in \".mdb\" or \".accdb\" exactly (lower case). Without FILE, "
        "mdbcare "
        "lists the .mdb files of the current directory on the terminal and asks for one; an empty answer, "
        "end of input, or no terminal cancels. Compaction writes the compacted copy to kepTemp.mdb beside "
        "FILE, which then replaces FILE in one step, keeping its permissions. Use \"--\" before a FILE that "
        "begins with '-', or that is named like a command.\n"
        "An .accdb FILE: the component takes .mdb files only, so compact, repair and repair-compact of an "
        ".accdb run the engine itself, with the same safety: the compacted copy is written to kepTemp.accdb "
        "beside FILE, read back and verified, flushed, and then replaces FILE in one step."},
       {},
       {}},
      {"Output",
       {"Each operation ends with one result line on standard output, for example\n"
        "  shop.mdb: 2.5 MiB \u2192 436 KiB (83 % reclaimed), verified, 0.9 s\n"
        "A repair says how many rows it kept, what it lost, and where the damaged original is. After "
        "several files a table follows: file, size before, size after, result. On a terminal one line on "
        "standard error shows the stage (reading, copying, writing, verifying, replacing), the share done "
        "and the time left; on a pipe only results and errors are written. Every failure is one line on "
        "standard error that begins with \"mdbcare:\" and names the file and the reason."},
       {},
       {}},
      {"Exit status",
       {},
       {
           {"0", "success (repair: nothing was lost; check: no damage found)"},
           {"1", "check found error-level damage; repair lost rows, tables or values (its report lists them)"},
           {"2", "wrong command line (an unknown command or option, a missing argument)"},
           {"3",
            "cancelled, or FILE cannot be used: missing, a directory or other non-regular file, or not "
            "named *.mdb or *.accdb"},
           {"4",
            "the operation failed; the reason is printed (not a Jet database, unreadable, wrong password, "
            "in use, disk full, the result did not verify)"},
           {"5", "any other error (its message is printed)"},
       },
       {"With several files the exit status is the worst file's (the highest)."}},
  };
  return sections;
}

// Takes each term of the "Commands" section up to its first blank: "dump FILE [TABLE...]" gives
// "dump". A term without a blank is taken whole. Renaming that section would leave the list empty.
std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const HelpSection& s : HelpSections())
    if (s.title == "Commands")
      for (const HelpItem& i : s.items) names.push_back(i.term.substr(0, i.term.find(' ')));
  return names;
}

namespace {

// Breaks `text` into lines of at most `width` columns after `indent`
// blanks (the first line's indent is the caller's), keeping its own
// line breaks.
std::string Wrap(const std::string& text, size_t width, size_t indent, size_t first_column) {
  std::string out;
  size_t column = first_column;
  std::istringstream lines(text);
  std::string line;
  bool first_line = true;
  while (std::getline(lines, line)) {
    if (!first_line) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    }
    first_line = false;
    if (line.rfind("  ", 0) == 0) {  // an example, kept as it is
      // Splitting into words would lose the leading blanks. The column needs no update, as the
      // next line sets it anew.
      out += line;
      continue;
    }
    std::istringstream words(line);
    std::string word;
    bool first_word = true;
    while (words >> word) {
      // The 1 is the blank before the word: with a width of 79 and 70 columns used, a word of 8
      // still fits and one of 9 moves down. The first word of a line is never moved, so a word
      // longer than the width overruns instead of leaving an empty line.
      if (!first_word && column + 1 + word.size() > width) {
        out += "\n" + std::string(indent, ' ');
        column = indent;
      } else if (!first_word) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
      first_word = false;
    }
  }
  return out;
}

// Escapes text for roff: backslashes, minus signs, the arrow (roff input
// is ASCII), and a leading '.' or '\''.
std::string Roff(const std::string& text) {
  std::string out;
  const std::string arrow = "\u2192";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (text.compare(i, arrow.size(), arrow) == 0) {
      out += "\\(->";
      // The arrow takes several bytes in UTF-8; this skips all but the last, which the loop's own
      // step passes.
      i += arrow.size() - 1;
      continue;
    }
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    // Roff reads a line that begins with '.' or '\'' as a request and would not print it. The
    // zero-width \& in front keeps it text: ".mdb files" becomes "\&.mdb files". The start of the
    // whole text is handled after the loop.
    if (c == '\n' && i + 1 < text.size() && (text[i + 1] == '.' || text[i + 1] == '\'')) out += "\\&";
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

}  // namespace

std::string MainHelp() {
  std::string out;
  constexpr size_t kWidth = 79;
  for (const HelpSection& s : HelpSections()) {
    // The terms' column: as wide as the section's terms need, up to 36.
    size_t kTerm = 0;
    // The 4 is two blanks before the term and two after it. The longest command term has 34
    // characters, which asks for 38 and is cut to 36.
    for (const HelpItem& i : s.items) kTerm = std::max(kTerm, i.term.size() + 4);
    kTerm = std::min<size_t>(kTerm, 36);
    if (!out.empty()) out += "\n";
    if (!s.title.empty()) out += s.title + ":\n";
    // Only the untitled section gets a blank line between its paragraphs.
    for (size_t k = 0; k < s.paragraphs.size(); ++k)
      out += (k && s.title.empty() ? "\n" : "") + Wrap(s.paragraphs[k], kWidth, 0, 0) + "\n";
    for (const HelpItem& i : s.items) {
      std::string line = "  " + i.term;
      // A term that leaves no room for two blanks gets a line of its own. With a column of 36, the
      // 32 characters of the "check" term just fit (2 + 32 + 2), while the 34 of "repair-compact"
      // do not.
      if (line.size() + 2 > kTerm) {
        out += line + "\n" + std::string(kTerm, ' ');
      } else {
        line.resize(kTerm, ' ');
        out += line;
      }
      // Both branches above end at column kTerm, so the text starts there and its further lines
      // are indented to match.
      out += Wrap(i.text, kWidth, kTerm, kTerm) + "\n";
    }
    for (const std::string& p : s.after) out += Wrap(p, kWidth, 0, 0) + "\n";
  }
  return out;
}

// The version goes into the quoted .TH argument unescaped, so it must not contain a double quote.
std::string ManPage(const std::string& version) {
  std::ostringstream out;
  out << ".TH MDBCARE 1 \"\" \"mdbcare " << version << "\" \"User Commands\"\n";
  out << ".SH NAME\nmdbcare \\- repair and compact Microsoft Access databases in place\n";
  for (const HelpSection& s : HelpSections()) {
    if (s.title.empty()) {
      // The usage lines become the synopsis, the rest the description.
      out << ".SH SYNOPSIS\n.nf\n";
      // Drops the 7 characters of "Usage: "; the blanks that align the second usage line are cut
      // in the loop. A usage line of blanks alone would make substr throw std::out_of_range.
      std::istringstream usage(s.paragraphs.front().substr(7));
      for (std::string line; std::getline(usage, line);) out << Roff(line.substr(line.find_first_not_of(' '))) << "\n";
      out << ".fi\n";
      out << ".SH DESCRIPTION\n";
      for (size_t i = 1; i < s.paragraphs.size(); ++i) out << Roff(s.paragraphs[i]) << "\n.PP\n";
      // Items or closing paragraphs added to the untitled section would show in MainHelp but not
      // here.
      continue;
    }
    std::string title = s.title;
    // Taking unsigned char matters because toupper is undefined for negative char values other
    // than EOF.
    std::transform(title.begin(), title.end(), title.begin(), [](unsigned char c) { return std::toupper(c); });
    out << ".SH \"" << title << "\"\n";
    for (const std::string& p : s.paragraphs) {
      // Lines that begin with blanks are examples.
      std::istringstream lines(p);
      std::string line;
      while (std::getline(lines, line)) {
        // The two blanks are cut because .RS does the indenting.
        if (line.rfind("  ", 0) == 0)
          out << ".PP\n.RS\n" << Roff(line.substr(2)) << "\n.RE\n.PP\n";
        else
          out << Roff(line) << "\n";
      }
      out << ".PP\n";
    }
    // Term and text are escaped separately as each begins its own piece of roff input: "-q,
    // --quiet" becomes "\-q, \-\-quiet".
    for (const HelpItem& i : s.items) out << ".TP\n.B " << Roff(i.term) << "\n" << Roff(i.text) << "\n";
    for (const std::string& p : s.after) out << ".PP\n" << Roff(p) << "\n";
  }
  // Written by hand and already escaped, so it does not pass through Roff, which would double the
  // escapes.
  out << ".SH \"SEE ALSO\"\n\\fBmdbcare check \\-\\-help\\fR, \\fBmdbcare dump \\-\\-help\\fR\n";
  return out.str();
}

}  // namespace mdbcare::cli
