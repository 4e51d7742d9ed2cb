// Clean-up on an interrupt, in a child process per case: what the handler
// removes, what it keeps, the exit status and the one line it writes.
#include "platform/interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status, or -1 when the child did not exit
  std::string err;  // what it wrote on stderr
};

// Runs `body` in a child with the handlers installed; the body ends by
// raising a signal.
Outcome RunChild(const std::function<void()>& body) {
  int pipefd[2];
  // A failed pipe gives the default Outcome, whose status of -1 matches no expected status, so the
  // test fails rather than passing unnoticed.
  if (::pipe(pipefd) != 0) return {};
  // The fork gives each body its own copy of the registry and of the replaced flag. The parent
  // registers nothing, so no case sees the slots or the replacement of the one before.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], STDERR_FILENO);
    ::close(pipefd[0]);
    InstallInterruptCleanup("test");
    body();
    ::_exit(99);  // the signal did not end the process
  }
  ::close(pipefd[1]);
  Outcome o;
  char buf[512];
  // Reads to end of file before waiting, so a child with much to say cannot block on a full pipe
  // while the parent waits for it. End of file comes only when no write end is open, which is why
  // the parent closes its own first.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) o.err.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The handler leaves through _exit(128 + sig), which counts as an exit: SIGINT (2) gives 130. A
  // child killed by the signal itself keeps status at -1.
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  return o;
}

// The temporary stream is destroyed at the end of the statement, so the content is written and the
// file closed before a body raises its signal.
void Create(const std::string& path, const char* content) { std::ofstream(path) << content; }

TEST(Interrupt, RemovesWhatTheRunCreatedAndSaysWhetherTheDatabaseChanged) {
  // The path is built before any fork, so parent and children agree on it although their process
  // ids differ.
  const fs::path dir = fs::temp_directory_path() / ("interrupt_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db = dir / "db.mdb", temp = dir / "kepTemp.mdb", kept = dir / "db.damaged.mdb";
  struct Case {
    const char* what;
    int sig;
    std::function<void()> body;
    int status;
    const char* says;
    bool temp_exists, kept_exists;
  };
  const Case cases[] = {
      {"a file this run created is removed (SIGINT)", SIGINT,
       [&] {
         Create(temp, "partial");
         TrackCreatedFile(temp);
         ::raise(SIGINT);
       },
       130, "the database is unchanged and the files this run had begun are removed", false, false},
      {"the same by SIGTERM", SIGTERM,
       [&] {
         Create(temp, "partial");
         TrackCreatedFile(temp);
         ::raise(SIGTERM);
       },
       143, "(SIGTERM); the database is unchanged", false, false},
      {"a file another run has put under the name since is not touched (SIGHUP)", SIGHUP,
       [&] {
         // The registered file stays open in its slot after the removal, so its inode cannot pass
         // to the new file. The handler sees another inode under the name and leaves it; the full
         // stop right after "unchanged" shows that nothing was removed.
         Create(temp, "ours");
         TrackCreatedFile(temp);
         fs::remove(temp);
         Create(temp, "another run's");
         ::raise(SIGHUP);
       },
       129, "the database is unchanged.", true, false},
      {"a renamed file is removed under its new name", SIGTERM,
       [&] {
         Create(kept + ".partial", "copy");
         TrackCreatedFile(kept + ".partial");
         fs::rename(kept + ".partial", kept);
         TrackRename(kept + ".partial", kept);
         ::raise(SIGTERM);
       },
       143, "unchanged", false, false},
      {"after the replacement the run's results are kept", SIGTERM,
       [&] {
         // Both files registered before the commit lose their slots, so kept survives. The second
         // temp is registered afterwards and is the only one the handler removes.
         Create(kept, "original");
         TrackCreatedFile(kept);
         Create(temp, "result");
         TrackCreatedFile(temp);
         CommitReplacement([&] { return ::rename(temp.c_str(), db.c_str()) == 0; });
         Create(temp, "next step");
         TrackCreatedFile(temp);
         ::raise(SIGTERM);
       },
       143, "after the database was replaced by its verified result; the unfinished files", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left behind; removing a name that does not exist is no error
    // here.
    for (const std::string& p : {db, temp, kept, kept + ".partial"}) fs::remove(p);
    Create(db, "db");
    Outcome o = RunChild(c.body);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    // The handler builds its message from several writes, but only the last piece ends in a
    // newline.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(fs::exists(temp), c.temp_exists);
    EXPECT_EQ(fs::exists(kept), c.kept_exists);
    EXPECT_FALSE(fs::exists(kept + ".partial"));
    EXPECT_TRUE(fs::exists(db));
  }
  fs::remove_all(dir);
}

TEST(Interrupt, AWritePastTheFileSizeLimitFailsInsteadOfEndingTheProcess) {
  const std::string path = fs::temp_directory_path() / ("interrupt_fsize_" + std::to_string(::getpid()));
  Outcome o = RunChild([&] {
    struct rlimit limit = {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char block[4096] = {};
    // The write starts at 2048, beyond the limit of 1024, so not one byte fits and the call has to
    // fail. Starting at 0 it could succeed in part, with 1024 bytes.
    ssize_t n = ::pwrite(fd, block, sizeof block, 2048);
    ::_exit(n < 0 && errno == EFBIG ? 0 : 1);
  });
  EXPECT_EQ(o.status, 0) << "the write did not fail with EFBIG (or SIGXFSZ ended the process)";
  fs::remove(path);
}

}  // namespace
}  // namespace platform
