// The designer's property inspector: the published properties of a
// component as the inspector shows them, and setting one from text.
//
// Everything goes through the platform's run-time type information
// (platform/typinfo.h), so the inspector knows nothing of the classes it
// shows. A property without a writer is shown as read-only and cannot be
// set; an enumeration is set by identifier, and an identifier it does not
// have is refused with the list of those it has.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/component.h"

namespace mdbcare::designer {

class InspectorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PropertyRow {
  std::string name;
  std::string type;   // the type's name ("TkepUtility_Options", "string")
  std::string kind;   // "Enumeration", "String", "Integer"
  std::string value;  // as the inspector shows it (identifier, text, decimal)
  bool read_only = false;
  bool stored = false;
  std::vector<std::string> identifiers;  // enumerations: the valid values
};

std::vector<PropertyRow> InspectProperties(const platform::TComponent& c);

// Sets the published property `name` (case-insensitive) from `text`. Throws
// InspectorError, changing nothing, for an unknown property (naming those
// the class publishes), a read-only one, an unknown identifier (naming the
// valid ones) or a value of the wrong form.
void SetProperty(platform::TComponent& c, const std::string& name, const std::string& text);

// The rows as a table for the terminal.
std::string FormatProperties(const std::vector<PropertyRow>& rows);

}  // namespace mdbcare::designer
