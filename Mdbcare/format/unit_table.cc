/*
 * Walks the unit table with one counter, initialized_, which Initialize moves up and Finalize
 * moves down.
 */
#include "Mdbcare/format/unit_table.h"

namespace mdbcare::package {

void UnitTableRunner::Initialize() {
  while (initialized_ < table_.unit_count) {
    const MdbcarePackageUnitEntry& unit = table_.units[initialized_];
    if (unit.initialization != nullptr) unit.initialization();
    // Counted only once the call has returned, so a unit that threw is not finalised.
    ++initialized_;
  }
}

void UnitTableRunner::Finalize() noexcept {
  while (initialized_ > 0) {
    --initialized_;
    const MdbcarePackageUnitEntry& unit = table_.units[initialized_];
    if (unit.finalization != nullptr) unit.finalization();
  }
}

}  // namespace mdbcare::package
