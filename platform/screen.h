// The screen and its cursor.
//
// Screen() is the one global screen. Its cursor is an integer id: 0 is the
// default cursor, -17 the database-wait cursor that operations show while
// the engine works. Setting the cursor tells the installed CursorDisplay;
// without one (the default) the cursor is only remembered.
//
// Progress: while a long operation runs, the code doing the work (for
// example the database engine inside an automation call) may report how far
// it has got with Screen().ReportProgress(...). Reports go to the display
// as they are; the console display shows them only while a non-default
// cursor is set. `total` 0 means "not known yet". The engine's reports also
// name the stage of the run and the fraction of the whole operation done
// (which never goes back), so that a display can show one steady bar.
//
// All of it is safe to call from any thread; displays are called with the
// screen's lock released, in the order of the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

using TCursor = int;
inline constexpr TCursor kDefaultCursor = 0;
inline constexpr TCursor kDatabaseWaitCursor = -17;

struct ProgressInfo {
  ProgressInfo() = default;
  ProgressInfo(uint64_t done_units, uint64_t total_units, std::string current_item = "")
      : done(done_units), total(total_units), current(std::move(current_item)) {}

  uint64_t done = 0;     // units of work done (pages, for the engine)
  uint64_t total = 0;    // units to do; 0 when not known
  std::string current;   // what is being worked on (a table name), may be empty
  std::string stage;     // the stage of the run ("copying"), may be empty
  double fraction = -1;  // of the whole operation, in [0, 1]; negative when not known
};

// Where the screen shows its cursor.
class CursorDisplay {
 public:
  virtual ~CursorDisplay() = default;
  virtual void CursorChanged(TCursor cursor) = 0;
  virtual void Progress(const ProgressInfo& progress) = 0;
};

class TScreen {
 public:
  TCursor Cursor() const;
  void SetCursor(TCursor cursor);
  void ReportProgress(uint64_t done, uint64_t total, const std::string& current);
  void ReportProgress(const ProgressInfo& progress);
  // Installs `display` (nullptr: none) and returns the one it replaces.
  std::shared_ptr<CursorDisplay> SetDisplay(std::shared_ptr<CursorDisplay> display);

 private:
  mutable std::mutex mu_;
  TCursor cursor_ = kDefaultCursor;
  std::shared_ptr<CursorDisplay> display_;
};

TScreen& Screen();

}  // namespace platform
