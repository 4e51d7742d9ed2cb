/*
 * Turns a component tree into indented text and back. WriteObject recurses over the owned
 * components; Reader works line by line and keeps the open objects on a stack, so a property line
 * applies to the innermost open object, which also becomes the owner of an object nested there.
 * QuoteString and UnquoteString must stay inverse to each other, or a written form no longer reads
 * back. While reading, the root's unique_ptr holds the whole tree, so an EReadError thrown midway
 * frees it. Loaded() runs only once the complete text has been accepted.
 */
#include "platform/form_stream.h"

#include <charconv>
#include <istream>
#include <ostream>
#include <sstream>
#include <vector>

namespace platform {

EReadError::EReadError(int line, const std::string& what)
    : Exception("line " + std::to_string(line) + ": " + what), line_(line) {}

namespace {

std::string QuoteString(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  // The unsigned type matters: as negative chars, UTF-8 bytes would pass the c < 0x20 test and
  // give a bad index into kHex.
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      // A raw line break would split the value in two, since Reader takes one line at a time.
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The remaining control bytes become two hex digits: 0x1F splits into 1 and 15 and is
        // written \x1F.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void WriteObject(std::ostream& out, const TComponent& c, int depth) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  out << indent << "object ";
  if (!c.Name().empty()) out << c.Name() << ": ";
  out << c.ClassType()->ClassName() << "\n";
  for (const TPropInfo* p : GetPropList(c)) {
    // The object line already carries the name, and SetProperty refuses a property that is not
    // stored, so writing one would make the text unreadable.
    if (SameIdent(p->name, "Name") || !p->IsStored()) continue;
    // Strings are written whatever they hold, empty ones included; the default test below covers
    // ordinal values only.
    if (p->type->Kind() == TTypeKind::kString) {
      out << indent << "  " << p->name << " = " << QuoteString(p->get_str(c)) << "\n";
      continue;
    }
    int64_t v = p->get_ord(c);
    // A value left out here is not set on reading, so the declared default must match what a newly
    // created component holds.
    if (p->default_ord && *p->default_ord == v) continue;
    out << indent << "  " << p->name << " = " << GetPropText(c, *p) << "\n";
  }
  for (int i = 0; i < c.ComponentCount(); ++i) WriteObject(out, *c.Components(i), depth + 1);
  out << indent << "end\n";
}

std::string Trim(const std::string& s) {
  // Carriage return counts as blank because getline removes only the line feed; files with CR LF
  // endings thus read the same.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a double-quoted literal that must make up all of `text`.
std::string UnquoteString(int line, const std::string& text) {
  if (text.size() < 2 || text.front() != '"') throw EReadError(line, "expected a quoted string");
  std::string out;
  size_t i = 1;
  for (;;) {
    if (i >= text.size()) throw EReadError(line, "unterminated string");
    char c = text[i++];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= text.size()) throw EReadError(line, "unterminated string");
    char e = text[i++];
    switch (e) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x': {
        int hi = i < text.size() ? HexDigit(text[i]) : -1;
        int lo = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) throw EReadError(line, "invalid \\x escape in string");
        // For \x41 this is 4 * 16 + 1 = 65, the letter A.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        throw EReadError(line, std::string("invalid escape \\") + e + " in string");
    }
  }
  // In "a"b" the literal closes with i at 3 of 5 characters, so the rest is refused instead of
  // being dropped.
  if (i != text.size()) throw EReadError(line, "unexpected text after the closing quote");
  return out;
}

class Reader {
 public:
  explicit Reader(std::istream& in) : in_(in) {}

  std::unique_ptr<TComponent> Read() {
    std::unique_ptr<TComponent> root;
    std::vector<TComponent*> stack;
    std::string raw;
    while (std::getline(in_, raw)) {
      // Counts blank and comment lines too, so that error messages give the real line in the text.
      ++line_;
      std::string s = Trim(raw);
      if (s.empty() || s[0] == '#') continue;
      // A root with an empty stack means its "end" has been read; a second top-level object is
      // refused here as well.
      if (root && stack.empty()) throw EReadError(line_, "unexpected text after the end of the form");
      if (s == "end") {
        if (stack.empty()) throw EReadError(line_, "\"end\" without an object");
        stack.pop_back();
        continue;
      }
      if (s.rfind("object ", 0) == 0) {
        TComponent* owner = stack.empty() ? nullptr : stack.back();
        TComponent* c = CreateObject(s.substr(7), owner);
        if (owner == nullptr) root.reset(c);
        stack.push_back(c);
        continue;
      }
      if (stack.empty()) throw EReadError(line_, "expected \"object\"");
      SetProperty(*stack.back(), s);
    }
    // Errors found at the end of the input name the line after the last one read.
    if (!root) throw EReadError(line_ + 1, "no object in the form");
    if (!stack.empty()) throw EReadError(line_ + 1, "missing \"end\" of object " + Describe(*stack.back()));
    CallLoaded(*root);
    return root;
  }

 private:
  static std::string Describe(const TComponent& c) { return c.Name().empty() ? c.ClassType()->ClassName() : c.Name(); }

  static void CallLoaded(TComponent& c) {
    // Owned components go first, so a component's Loaded() can rely on those it owns being loaded
    // already.
    for (int i = 0; i < c.ComponentCount(); ++i) CallLoaded(*c.Components(i));
    c.Loaded();
  }

  TComponent* CreateObject(const std::string& header, TComponent* owner) {
    std::string name, class_name;
    size_t colon = header.find(':');
    if (colon == std::string::npos) {
      class_name = Trim(header);
    } else {
      name = Trim(header.substr(0, colon));
      class_name = Trim(header.substr(colon + 1));
      if (!IsValidIdent(name)) throw EReadError(line_, "\"" + name + "\" is not a valid component name");
    }
    if (!IsValidIdent(class_name)) throw EReadError(line_, "expected a class name after \"object\"");
    TComponentClass cls = FindClass(class_name);
    if (cls == nullptr) throw EReadError(line_, "class " + class_name + " not found");
    // Looked up before Create, while the owner holds only the components read earlier. Unnamed
    // components are exempt, so several may share an owner.
    if (owner != nullptr && !name.empty() && owner->FindComponent(name) != nullptr)
      throw EReadError(line_, "a component named " + name + " already exists");
    // An owned component belongs to its owner from the start, so a later
    // failure destroys it with the root.
    std::unique_ptr<TComponent> root(owner == nullptr ? cls->Create(nullptr) : nullptr);
    TComponent* c = root ? root.get() : cls->Create(owner);
    // SetName knows no line number, so its error is raised again with one. Until release() below,
    // the local pointer still owns a new root and destroys it on this path; afterwards Read takes
    // it over.
    try {
      c->SetName(name);
    } catch (const EComponentError& e) {
      throw EReadError(line_, e.what());
    }
    (void)root.release();
    return c;
  }

  void SetProperty(TComponent& c, const std::string& s) {
    // Splits at the first '=', so a quoted value may contain more of them.
    size_t eq = s.find('=');
    if (eq == std::string::npos) throw EReadError(line_, "expected \"<property> = <value>\"");
    std::string name = Trim(s.substr(0, eq));
    std::string value = Trim(s.substr(eq + 1));
    const TPropInfo* p = GetPropInfo(c, name);
    const std::string cls = c.ClassType()->ClassName();
    if (p == nullptr) throw EReadError(line_, "class " + cls + " has no property " + name);
    if (!p->IsWritable()) throw EReadError(line_, "property " + cls + "." + p->name + " is read-only");
    if (!p->IsStored()) throw EReadError(line_, "property " + cls + "." + p->name + " is not stored");
    try {
      switch (p->type->Kind()) {
        case TTypeKind::kString:
          p->set_str(c, UnquoteString(line_, value));
          break;
        case TTypeKind::kInteger: {
          int64_t v = 0;
          const char* end = value.data() + value.size();
          // A syntax check only: v is dropped and SetPropText does the setting. Requiring ptr to
          // reach the end refuses "12x", where parsing stops at the x.
          auto [ptr, ec] = std::from_chars(value.data(), end, v);
          if (value.empty() || ec != std::errc() || ptr != end)
            throw EReadError(line_, "\"" + value + "\" is not an integer (property " + p->name + ")");
          SetPropText(c, *p, value);
          break;
        }
        case TTypeKind::kEnumeration:
          // Tested before SetPropText so that the message can name both the enumeration type and
          // the property.
          if (!p->type->EnumValue(value))
            throw EReadError(
                line_, "\"" + value + "\" is not an identifier of " + p->type->Name() + " (property " + p->name + ")");
          SetPropText(c, *p, value);
          break;
      }
    } catch (const EPropertyError& e) {
      // Adds the line to errors from the property and component layers. An EReadError thrown
      // inside the switch matches neither handler and passes through, so its line prefix is not
      // doubled.
      throw EReadError(line_, e.what());
    } catch (const EComponentError& e) {
      throw EReadError(line_, e.what());
    }
  }

  std::istream& in_;
  int line_ = 0;
};

}  // namespace

void WriteComponent(std::ostream& out, const TComponent& root) { WriteObject(out, root, 0); }

std::string WriteComponentToString(const TComponent& root) {
  std::ostringstream out;
  WriteComponent(out, root);
  return out.str();
}

std::unique_ptr<TComponent> ReadComponent(std::istream& in) { return Reader(in).Read(); }

std::unique_ptr<TComponent> ReadComponentFromString(const std::string& text) {
  std::istringstream in(text);
  return ReadComponent(in);
}

}  // namespace platform
