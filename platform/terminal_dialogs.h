// Dialogs on a text terminal.
//
// The open dialog writes its title to `out`, lists the files of the current
// directory that match the first pattern set of the filter (case-
// insensitively, so "*.mdb" lists SHOP.MDB too), and reads one line from
// `in` as the answer. An empty answer, end of input, or a session that is
// not interactive (ForConsole: standard input is not a terminal) means
// "cancelled": a script is never left waiting. A confirmed name gets the
// default extension when it has none and is made absolute against the
// current directory.
//
// A message is written to `out` as "<caption>: <text>" (the text's "\r\n"
// line breaks become plain newlines) and closed at once with the first of
// its buttons, in the order OK, Yes, Cancel, No, Abort, Retry, Ignore.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialogs.h"

namespace platform {

class TerminalDialogs : public DialogService {
 public:
  TerminalDialogs(std::istream& in, std::ostream& out, bool interactive);
  // Standard input and standard error.
  static std::shared_ptr<TerminalDialogs> ForConsole();

  bool ExecuteOpen(TOpenDialog& dialog) override;
  int ShowMessage(const MessageRequest& request) override;

 private:
  std::istream& in_;
  std::ostream& out_;
  bool interactive_;
};

// The patterns of the first entry of an open-dialog filter
// ("Access File (mdb)|*.mdb" gives {"*.mdb"}; "A|*.a;*.b" gives both).
std::vector<std::string> FilterPatterns(std::string_view filter);
// Whether `name` matches the wildcard `pattern` ('*' any run, '?' one
// character), ignoring ASCII case.
bool MatchesMask(std::string_view name, std::string_view pattern);

}  // namespace platform
