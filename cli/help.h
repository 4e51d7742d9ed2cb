// The words of `mdbcare --help`, kept as data so that the manual page
// (mdbcare.1, made at build time by mdbcare-man) says the same.
#pragma once

#include <string>
#include <vector>

namespace mdbcare::cli {

struct HelpItem {
  std::string term;  // "compact [OPTIONS] [FILE...]", "-q, --quiet", "3"
  std::string text;  // one paragraph; may hold line breaks of its own
};

struct HelpSection {
  std::string title;                    // "Commands"; empty for the leading paragraphs
  std::vector<std::string> paragraphs;  // before the items
  std::vector<HelpItem> items;
  std::vector<std::string> after;  // after the items
};

// The sections of the help, in order.
const std::vector<HelpSection>& HelpSections();
// The names of the subcommands, in the order of the help.
std::vector<std::string> CommandNames();

// `mdbcare --help`.
std::string MainHelp();
// The manual page, in roff (man(7)).
std::string ManPage(const std::string& version);

}  // namespace mdbcare::cli
