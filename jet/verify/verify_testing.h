// Helpers of the tests that read the verifier's reports: a report as text,
// its findings of one severity, and a case's description as a test name.
// Test code only (the corpus, temporary folders and files are in
// jet/testing).
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "jet/verify/finding.h"
#include "jet/verify/verify.h"

namespace jet::testing {

// A case's description as a test name: letters and digits kept, anything
// else an underscore.
inline std::string TestName(const char* description) {
  std::string n;
  for (const char* p = description; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

inline std::string Describe(const VerifyReport& r) {
  std::string s;
  for (const Finding& f : r.findings) s += "  " + FormatFinding(f) + "\n";
  if (r.suppressed_findings) s += "  (+" + std::to_string(r.suppressed_findings) + " suppressed)\n";
  return s;
}

inline std::vector<Finding> FindingsOf(const VerifyReport& r, Severity s) {
  std::vector<Finding> out;
  for (const Finding& f : r.findings)
    if (f.severity == s) out.push_back(f);
  return out;
}

}  // namespace jet::testing
