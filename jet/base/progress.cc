#include "jet/base/progress.h"

#include <algorithm>

namespace jet {

namespace {
constexpr const char* kStageNames[kStageCount] = {"reading", "copying", "writing", "verifying", "replacing"};
}  // namespace

const char* StageName(Stage stage) {
  size_t i = static_cast<size_t>(stage);
  return i < kStageCount ? kStageNames[i] : "working";
}

std::optional<Stage> StageFromName(const std::string& name) {
  for (size_t i = 0; i < kStageCount; ++i)
    if (name == kStageNames[i]) return static_cast<Stage>(i);
  return std::nullopt;
}

// Rough shares of the time: a compaction spends most of it copying and
// reading the copy back; a repair first verifies, reads and salvages the
// whole file, then copies it the same way.
StageShares StageShares::Compaction() { return StageShares{{0.02, 0.60, 0.05, 0.33, 0.0}}; }
StageShares StageShares::Repair() { return StageShares{{0.35, 0.35, 0.03, 0.25, 0.02}}; }

double ProgressMeter::Add(const Progress& p) {
  const size_t k = std::min(static_cast<size_t>(p.stage), kStageCount - 1);
  double f = 0;
  for (size_t i = 0; i < k; ++i) f += shares_.share[i];
  if (p.total > 0)
    f += shares_.share[k] * static_cast<double>(std::min(p.done, p.total)) / static_cast<double>(p.total);
  fraction_ = std::clamp(std::max(fraction_, f), 0.0, 1.0);
  return fraction_;
}

}  // namespace jet
