// Runs a package's unit initialisations and finalisations, the work behind
// the module's Initialize and Finalize entry points.
//
// Initialize runs, in table order, the initialisation of every unit not yet
// initialised; Finalize runs the finalisation of every initialised unit in
// reverse order and forgets them. So Finalize without Initialize does
// nothing, a second Initialize or Finalize does nothing, and a Finalize after
// an initialisation that raised undoes exactly the units that had finished.
// Not thread-safe: the host calls it from its one user-interface thread.
#pragma once

#include <cstdint>

#include "Mdbcare/format/package_abi.h"

namespace mdbcare::package {

class UnitTableRunner {
 public:
  explicit UnitTableRunner(const MdbcarePackageInfoTable& table) : table_(table) {}

  // An exception raised by an initialisation passes through; the units
  // before it stay initialised.
  void Initialize();
  // Finalisations must not raise.
  void Finalize() noexcept;
  std::uint32_t initialized_count() const { return initialized_; }

 private:
  const MdbcarePackageInfoTable& table_;
  std::uint32_t initialized_ = 0;
};

}  // namespace mdbcare::package
