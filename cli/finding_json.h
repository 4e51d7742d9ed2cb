// The verifier's findings as JSON, one way for every command that prints
// them (`check --json`, `repair --json`).
#pragma once

#include <iosfwd>
#include <vector>

#include "jet/verify/finding.h"

namespace mdbcare::cli {

// One finding as a JSON object: severity, kind, table, page and row (null
// when the finding has none), message, repairable, repair_loses.
void JsonFinding(std::ostream& out, const jet::Finding& f);
// A JSON array of findings.
void JsonFindings(std::ostream& out, const std::vector<jet::Finding>& findings);

}  // namespace mdbcare::cli
