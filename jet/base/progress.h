// Progress of a maintenance run, as the engine reports it.
//
// A compaction or a repair goes through stages, always in this order
// (a stage may be left out): reading the source, copying its tables,
// writing the remaining structures, verifying the result, replacing the
// original. Each report names the stage and how far it has got in units
// of its own (rows, pieces of the comparison); `total` is the number of
// units the stage has, so done == total means the stage is over.
//
// ProgressMeter turns those reports into one fraction for the whole run
// that never goes back, with a fixed share of the run for each stage. A
// console line and a graphical progress bar both show that fraction; the
// stage name tells the user what is happening meanwhile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace jet {

enum class Stage : uint8_t { kReading, kCopying, kWriting, kVerifying, kReplacing };
inline constexpr size_t kStageCount = 5;

// "reading", "copying", "writing", "verifying", "replacing".
const char* StageName(Stage stage);
std::optional<Stage> StageFromName(const std::string& name);

struct Progress {
  Stage stage = Stage::kReading;
  uint64_t done = 0;   // units of this stage done
  uint64_t total = 0;  // units of this stage; 0 when not known yet
  std::string table;   // the table being worked on, empty when none
};
// Called on one thread at a time (the engine serialises its reports).
using ProgressFn = std::function<void(const Progress&)>;

// The share of a whole run each stage takes; they add up to 1.
struct StageShares {
  std::array<double, kStageCount> share{};
  static StageShares Compaction();
  static StageShares Repair();
};

class ProgressMeter {
 public:
  explicit ProgressMeter(StageShares shares) : shares_(shares) {}
  // Takes one report and returns the fraction of the whole run done so far,
  // in [0, 1]: the shares of the stages before the reported one plus the
  // reported part of its own share, never less than an earlier answer.
  double Add(const Progress& p);
  double fraction() const { return fraction_; }

 private:
  StageShares shares_;
  double fraction_ = 0;
};

}  // namespace jet
