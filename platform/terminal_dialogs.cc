/*
 * Answers the platform's dialog requests as text on a pair of streams. An open request lists the
 * files of the current directory that fit the dialog's filter, then reads one line as the file
 * name; FilterPatterns cuts the masks out of the filter and MatchesMask tests each name against
 * them. A message is printed and answered at once from a fixed order of buttons, without reading
 * input, so interactive_ matters to open requests alone.
 */
#include "platform/terminal_dialogs.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "platform/files.h"

namespace platform {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool Match(std::string_view n, std::string_view p) {
  // Iterative wildcard match with one backtrack point per '*'.
  size_t i = 0, j = 0, star = std::string_view::npos, mark = 0;
  while (i < n.size()) {
    if (j < p.size() && (p[j] == '?' || Lower(p[j]) == Lower(n[i]))) {
      ++i, ++j;
    } else if (j < p.size() && p[j] == '*') {
      star = j++;
      mark = i;
    } else if (star != std::string_view::npos) {
      // Mismatch: the last '*' takes one more character and matching resumes after it. For
      // "a.mdb.mdb" and "*.mdb", the pattern is used up at the second '.', so mark moves on until
      // the final ".mdb" fits.
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < p.size() && p[j] == '*') ++j;
  return j == p.size();
}

}  // namespace

std::vector<std::string> FilterPatterns(std::string_view filter) {
  std::vector<std::string> out;
  size_t bar = filter.find('|');
  // No '|' means no masks, and ExecuteOpen takes the empty list as "show every file".
  if (bar == std::string_view::npos) return out;
  std::string_view masks = filter.substr(bar + 1);
  // Only the first entry's masks are used: "Desc|*.a;*.b|Other|*.c" gives "*.a" and "*.b".
  masks = masks.substr(0, masks.find('|'));
  while (!masks.empty()) {
    size_t semi = masks.find(';');
    std::string_view m = masks.substr(0, semi);
    if (!m.empty()) out.emplace_back(m);
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (semi == std::string_view::npos) break;
    masks.remove_prefix(semi + 1);
  }
  return out;
}

bool MatchesMask(std::string_view name, std::string_view pattern) { return Match(name, pattern); }

TerminalDialogs::TerminalDialogs(std::istream& in, std::ostream& out, bool interactive)
    : in_(in), out_(out), interactive_(interactive) {}

std::shared_ptr<TerminalDialogs> TerminalDialogs::ForConsole() {
  return std::make_shared<TerminalDialogs>(std::cin, std::cerr, isatty(STDIN_FILENO) == 1);
}

bool TerminalDialogs::ExecuteOpen(TOpenDialog& dialog) {
  const std::string title = dialog.Title().empty() ? "Open" : dialog.Title();
  if (!interactive_) {
    out_ << title << ": no terminal to ask on; cancelled\n";
    return false;
  }
  out_ << title << "\n";
  std::vector<std::string> patterns = FilterPatterns(dialog.Filter());
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code, a directory that cannot be opened gives an empty listing instead of an
  // exception, and the question is still asked.
  for (const auto& entry : std::filesystem::directory_iterator(".", ec)) {
    std::error_code ec2;
    if (!entry.is_regular_file(ec2)) continue;
    std::string name = entry.path().filename().string();
    bool ok = patterns.empty() ||
              std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return MatchesMask(name, p); });
    if (ok) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) out_ << "  " << n << "\n";
  if (names.empty()) out_ << "  (no matching files here)\n";
  out_ << "File name (empty to cancel): " << std::flush;
  std::string answer;
  if (!std::getline(in_, answer)) {
    out_ << "\n";
    return false;
  }
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  if (answer.empty()) return false;
  // The extension is added after trimming and only to a name without one: with "mdb", "shop"
  // becomes "shop.mdb".
  if (!dialog.DefaultExt().empty() && ExtractFileExt(answer).empty()) answer += "." + dialog.DefaultExt();
  if (answer[0] != '/') {
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    // If the current directory cannot be determined, the name stays relative.
    if (!ec) answer = (cwd / answer).string();
  }
  dialog.SetFileName(answer);
  return true;
}

int TerminalDialogs::ShowMessage(const MessageRequest& request) {
  std::string text;
  for (size_t i = 0; i < request.text.size(); ++i) {
    if (request.text.compare(i, 2, "\r\n") == 0) ++i;  // keep only the '\n'
    text += request.text[i];
  }
  if (!request.caption.empty()) out_ << request.caption << ": ";
  out_ << text << "\n" << std::flush;
  struct {
    MsgDlgButton button;
    int result;
  } const order[] = {{kButtonOK, kModalOk},        {kButtonYes, kModalYes},     {kButtonCancel, kModalCancel},
                     {kButtonNo, kModalNo},        {kButtonAbort, kModalAbort}, {kButtonRetry, kModalRetry},
                     {kButtonIgnore, kModalIgnore}};
  // The first button present decides: Yes with No gives kModalYes. Help has no entry, so Help
  // alone gives kModalNone.
  for (const auto& o : order)
    if (request.buttons & o.button) return o.result;
  return kModalNone;
}

}  // namespace platform
