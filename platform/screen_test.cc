/*
 * Checks the global screen through a recording display, then the console display through its
 * formatter and through a pipe. The pipe tests set the wait cursor, report progress, sleep so that
 * a drawing has time to appear, restore the cursor and read back what was written.
 */
#include "platform/screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/console_cursor.h"
#include "platform/testing/drain.h"
#include "platform/testing/recording_cursor.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

TEST(ScreenTest, RecordsCursorChangesAndProgress) {
  testing::RecordingCursor rec;
  Screen().SetCursor(kDatabaseWaitCursor);
  Screen().ReportProgress(3, 10, "Orders");
  Screen().SetCursor(kDefaultCursor);
  EXPECT_EQ(Screen().Cursor(), kDefaultCursor);
  EXPECT_EQ(rec.Changes(), (std::vector<TCursor>{-17, 0}));
  ASSERT_EQ(rec.Progress().size(), 1u);
  EXPECT_EQ(rec.Progress()[0].done, 3u);
  EXPECT_EQ(rec.Progress()[0].total, 10u);
  EXPECT_EQ(rec.Progress()[0].current, "Orders");
}

TEST(ConsoleCursorTest, FormatsSpinnerElapsedAndProgress) {
  struct Case {
    int tick;
    int ms;
    ProgressInfo p;
    bool have;
    const char* want;
  };
  // The spinner has four signs, so tick 4 shows the one of tick 0. Longer times turn from tenths
  // to minutes and seconds (61500 ms is 1:01), 120 of 900 pages is 13.3%, shown as 13%, and a
  // total of 0 leaves out both total and percentage.
  const Case cases[] = {
      {0, 0, {}, false, "| 0.0s"},
      {1, 1234, {}, false, "/ 1.2s"},
      {3, 61500, {}, false, "\\ 1:01"},
      {2, 2000, {120, 900, "Orders"}, true, "- 2.0s  pages 120/900 (13%)  Orders"},
      {4, 500, {42, 0, ""}, true, "| 0.5s  pages 42"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ConsoleCursorDisplay::FormatLine(c.tick, milliseconds(c.ms), c.p, c.have), c.want);
}

TEST(ConsoleCursorTest, DrawsWhileWaitingOnATerminalAndClearsAfter) {
  int fds[2];
  // Non-blocking, because the write end stays open while Drain reads and a blocking read would
  // never see end of file.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  {
    ConsoleCursorDisplay d(fds[1], /*is_terminal=*/true);
    d.CursorChanged(kDatabaseWaitCursor);
    d.Progress({5, 10, "Customers"});
    std::this_thread::sleep_for(milliseconds(250));
    d.CursorChanged(kDefaultCursor);
    std::string out = testing::Drain(fds[0]);
    EXPECT_NE(out.find("pages 5/10 (50%)  Customers"), std::string::npos) << out;
    // A carriage return and the erase-to-end-of-line sequence, four bytes together, must come
    // last.
    EXPECT_EQ(out.substr(out.size() - 4), "\r\x1b[K");
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(testing::Drain(fds[0]), "");  // nothing more once the cursor is back
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(ConsoleCursorTest, WritesNothingWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  {
    ConsoleCursorDisplay d(fds[1], /*is_terminal=*/false);
    d.CursorChanged(kDatabaseWaitCursor);
    d.Progress({5, 10, "Customers"});
    std::this_thread::sleep_for(milliseconds(150));
    d.CursorChanged(kDefaultCursor);
  }
  // Read after the display is destroyed, so anything its destructor wrote would show up too.
  EXPECT_EQ(testing::Drain(fds[0]), "");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace platform
