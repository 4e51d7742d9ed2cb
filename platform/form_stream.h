// Text form streaming: a component, the components it owns and their stored
// published properties, in a readable text format.
//
// Format (UTF-8, one item per line, two-space indentation when written;
// indentation and blank lines are not significant when read; a line whose
// first non-blank character is '#' is a comment):
//
//   object Form1: TComponent
//     Tag = 7
//     object kepUtility1: TkepUtility
//       Options = fkepCompact
//       MDBFileName = "/data/shop.mdb"
//     end
//   end
//
// - "object <Name>: <Class>" opens a component (a component without a name
//   is written "object <Class>"); "end" closes it. The objects nested inside
//   are owned by the enclosing one, in order.
// - Name is carried by the object line. Every other published property that
//   is stored (platform/typinfo.h: writable and not marked "not stored") is
//   written as "<Property> = <value>", in publishing order, unless it has a
//   default value and holds it. A property without a writer is never written.
// - Values: integers in decimal; enumerations by identifier, letter for
//   letter; strings in double quotes, with \\ \" \n \r \t and \xHH escapes
//   (every other byte, UTF-8 included, stands for itself).
//
// Reading creates each component through the class registry
// (platform/component.h) and sets properties through RTTI. It refuses, with
// EReadError naming the line: an unknown class, a property the class does
// not publish, a property without a writer (or one not stored), an unknown
// enumeration identifier, a value of the wrong kind or out of range, a
// duplicate or invalid component name, and any syntax error. Nothing is
// returned on failure: every component created so far is destroyed. After
// a successful read, Loaded() is called on every component, owned ones
// first.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "platform/component.h"
#include "platform/exception.h"

namespace platform {

class EReadError : public Exception {
 public:
  // The message is "line <line>: <what>".
  EReadError(int line, const std::string& what);
  int Line() const { return line_; }

 private:
  int line_;
};

void WriteComponent(std::ostream& out, const TComponent& root);
std::string WriteComponentToString(const TComponent& root);

// Reads one object (the root, with no owner) and everything nested in it;
// only blank and comment lines may follow it.
std::unique_ptr<TComponent> ReadComponent(std::istream& in);
std::unique_ptr<TComponent> ReadComponentFromString(const std::string& text);

}  // namespace platform
