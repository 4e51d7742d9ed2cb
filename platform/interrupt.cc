#include "platform/interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/inplace.h"

namespace platform {

namespace {

// The registry is read by the signal handler: fixed slots, each published
// by its state, written only while its state says so.
constexpr int kSlots = 16;
constexpr size_t kMaxPath = 4096;
enum SlotState : int { kFree = 0, kWriting = 1, kRegistered = 2 };
// A registered file is held open (O_PATH), so that its inode cannot be
// reused for another file while the slot names it: a file under the
// name with the same device and inode is then this very file.
struct Slot {
  std::atomic<int> state{kFree};
  char path[kMaxPath];
  int fd = -1;
  dev_t dev;
  ino_t ino;
};
Slot g_slots[kSlots];
std::atomic<bool> g_replaced{false};
std::atomic<int> g_held{0};  // InterruptsHeld guards alive
std::atomic<bool> g_handling{false};
const char* g_program = "";

void Put(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "a signal";
}

void OnSignal(int sig) {
  if (g_handling.exchange(true)) {
    for (;;) ::pause();  // the first signal's handler ends the process
  }
  // A step under way on another thread (a replacement, a file being
  // registered) finishes first, so that the line below tells the truth
  // and the file is removed.
  while (g_held.load() > 0) {
    struct timespec ts = {0, 1000000};
    ::nanosleep(&ts, nullptr);
  }
  bool removed = false;
  for (Slot& s : g_slots) {
    if (s.state.load() != kRegistered) continue;
    struct stat st;
    if (::lstat(s.path, &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino && ::unlink(s.path) == 0) removed = true;
  }
  Put(g_program);
  Put(": interrupted (");
  Put(SignalName(sig));
  if (g_replaced.load()) {
    Put(") after the database was replaced by its verified result");
    Put(removed ? "; the unfinished files of the step that followed are removed.\n" : ".\n");
  } else {
    Put("); the database is unchanged");
    Put(removed ? " and the files this run had begun are removed.\n" : ".\n");
  }
  ::_exit(128 + sig);
}

void Fill(Slot& s, const std::string& path) {
  std::strncpy(s.path, path.c_str(), kMaxPath - 1);
  s.path[kMaxPath - 1] = '\0';
}

// Frees a slot (its state already taken from kRegistered).
void Free(Slot& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.state.store(kFree);
}

// Frees the slots of files that are no longer under their names (renamed
// over the database, removed): there is nothing left for them to remove.
void FreeGone() {
  for (Slot& s : g_slots) {
    struct stat st;
    if (s.state.load() != kRegistered) continue;
    if (::lstat(s.path, &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino) continue;
    int expected = kRegistered;
    if (s.state.compare_exchange_strong(expected, kWriting)) Free(s);
  }
}

}  // namespace

void InstallInterruptCleanup(const char* program) {
  g_program = program;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigfillset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGXFSZ, SIG_IGN);
}

void TrackCreatedFile(const std::string& path) {
  const std::string name = AbsoluteName(path);
  if (name.size() >= kMaxPath) return;
  FreeGone();
  int fd = ::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  for (Slot& s : g_slots) {
    int expected = kFree;
    if (!s.state.compare_exchange_strong(expected, kWriting)) continue;
    Fill(s, name);
    s.fd = fd;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.state.store(kRegistered);
    return;
  }
  ::close(fd);
}

void TrackRename(const std::string& from, const std::string& to) {
  const std::string old_name = AbsoluteName(from), new_name = AbsoluteName(to);
  if (new_name.size() >= kMaxPath) return;
  for (Slot& s : g_slots) {
    int expected = kRegistered;
    if (std::strcmp(s.path, old_name.c_str()) != 0 || !s.state.compare_exchange_strong(expected, kWriting)) continue;
    Fill(s, new_name);
    s.state.store(kRegistered);
    return;
  }
}

InterruptsHeld::InterruptsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  g_held.fetch_add(1);
}

InterruptsHeld::~InterruptsHeld() {
  g_held.fetch_sub(1);
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool CommitReplacement(const std::function<bool()>& rename) {
  InterruptsHeld held;
  const bool ok = rename();
  if (ok) {
    g_replaced.store(true);
    for (Slot& s : g_slots) {  // kept results of the run from now on
      int expected = kRegistered;
      if (s.state.compare_exchange_strong(expected, kWriting)) Free(s);
    }
  }
  return ok;
}

}  // namespace platform
