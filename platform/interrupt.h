// What an interrupted maintenance run leaves: the database as it was (or
// as its verified result, once that has replaced it), and none of the
// files the run created on its way.
//
// A file that this run created exclusively is this run's to remove: each
// is registered here with its identity (device and inode), and on
// SIGINT, SIGTERM or SIGHUP the handler removes every registered file
// still under its name with that identity (never a file another run has
// since put under the same name), writes one line saying whether the
// database is unchanged, and ends the process with 128 + the signal's
// number (130, 143, 129). After SIGKILL or a power cut nothing can run:
// the files stay, and the next run names them.
//
// The replacement of the database is one rename made by
// CommitReplacement, with the signals held back until it is done and
// recorded, so that the line is true whenever the signal arrives. Files
// registered before a replacement are the kept results of the run from
// then on (a repaired database's damaged original), never removed.
//
// SIGXFSZ (a file-size limit, ulimit -f) is ignored, so that a write past
// the limit fails with EFBIG and is reported like a full disk, instead of
// ending the process without a word.
#pragma once

#include <signal.h>

#include <functional>
#include <string>

namespace platform {

// Installs the handlers; `program` begins the line ("mdbcare").
void InstallInterruptCleanup(const char* program);

// Registers a file this run has just created exclusively.
void TrackCreatedFile(const std::string& path);
// A registered file was renamed (the identity stays): the new name is
// the one to remove.
void TrackRename(const std::string& from, const std::string& to);

// Holds an interrupt back for its lifetime: in this thread the signals
// wait, and a handler that runs on another thread waits until the guard
// ends. For steps that must not be cut in two: creating a file and
// registering it, renaming the result over the database and recording it.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Runs `rename` (which puts the new file in the database's place and
// returns true when it did) with interrupts held back; on success, the
// database counts as replaced, and the files registered so far are kept.
bool CommitReplacement(const std::function<bool()>& rename);

}  // namespace platform
