/*
 * Keeps two process-wide tables, one from ProgID to factory and one from ProgID to running object,
 * and passes late-bound calls on to the objects found there. One mutex guards both tables, and
 * factories and calls on objects run without it. Creation and calls share one pattern for errors:
 * an EOleException is copied into a thread-local record and raised again, while other exceptions
 * pass through unrecorded.
 */
#include "platform/ole.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/typinfo.h"
#include "platform/utf.h"

namespace platform {

namespace {

struct Tables {
  std::mutex mu;
  std::vector<std::pair<std::string, OleFactory>> classes;
  std::vector<std::pair<std::string, DispatchRef>> running;
};

// Built on first use, which the language makes thread-safe, so a static initializer elsewhere can
// register a class before main.
Tables& TheTables() {
  static Tables t;
  return t;
}

// The caller holds the mutex, and uses the iterator before the table changes.
template <class V>
auto FindEntry(std::vector<std::pair<std::string, V>>& table, std::string_view prog_id) {
  return std::find_if(table.begin(), table.end(), [&](const auto& e) { return SameIdent(e.first, prog_id); });
}

// Keeps each ProgID to one entry. A replaced entry keeps its first spelling: registering "App.Doc"
// and then "APP.DOC" leaves "App.Doc" with the second value.
template <class V>
void Put(std::vector<std::pair<std::string, V>>& table, const std::string& prog_id, V value) {
  auto it = FindEntry(table, prog_id);
  if (it != table.end())
    it->second = std::move(value);
  else
    table.emplace_back(prog_id, std::move(value));
}

thread_local std::optional<OleErrorInfo> last_error;

}  // namespace

EOleSysError UnknownNameError(std::string_view name) {
  return EOleSysError(kUnknownName, "Unknown name: " + std::string(name));
}

EOleSysError BadParamCountError(std::string_view name) {
  return EOleSysError(kBadParamCount, "Invalid number of parameters: " + std::string(name));
}

EOleSysError TypeMismatchError(std::string_view name) {
  return EOleSysError(kTypeMismatch, "Type mismatch: " + std::string(name));
}

void RegisterOleClass(const std::string& prog_id, OleFactory factory) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> lock(t.mu);
  Put(t.classes, prog_id, std::move(factory));
}

void UnregisterOleClass(const std::string& prog_id) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = FindEntry(t.classes, prog_id);
  // An unknown ProgID is ignored, so unregistering twice does no harm.
  if (it != t.classes.end()) t.classes.erase(it);
}

DispatchRef CreateOleObject(const std::string& prog_id) {
  // The factory is copied out under the lock and called after it is released. A factory may
  // therefore use the registry itself; with the mutex still held, that would deadlock.
  OleFactory factory;
  {
    Tables& t = TheTables();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = FindEntry(t.classes, prog_id);
    if (it == t.classes.end())
      throw EOleSysError(kClassStringInvalid,
                         "Invalid class string: no automation class is registered as \"" + prog_id + "\"");
    factory = it->second;
  }
  try {
    DispatchRef obj = factory();
    // EOleSysError does not derive from EOleException, so this one skips the handler below and
    // leaves the last error as it was.
    if (!obj) throw EOleSysError(kClassStringInvalid, "The class \"" + prog_id + "\" created no object");
    return obj;
  } catch (const EOleException& e) {
    SetLastOleError(e);
    throw;
  }
}

void RegisterActiveObject(const std::string& prog_id, DispatchRef object) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> lock(t.mu);
  Put(t.running, prog_id, std::move(object));
}

void RevokeActiveObject(const std::string& prog_id) {
  // Locals are destroyed in reverse order, so this must stay declared above the lock: the mutex is
  // free again by the time the reference is dropped and an object's destructor may run.
  DispatchRef released;  // released outside the lock
  Tables& t = TheTables();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = FindEntry(t.running, prog_id);
  if (it != t.running.end()) {
    released = std::move(it->second);
    t.running.erase(it);
  }
}

DispatchRef GetActiveOleObject(const std::string& prog_id) {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = FindEntry(t.running, prog_id);
  if (it == t.running.end())
    throw EOleSysError(kOperationUnavailable,
                       "Operation unavailable: no running object is registered as \"" + prog_id + "\"");
  // The returned reference is made before the lock is released, so a revoke on another thread
  // cannot drop the object in between.
  return it->second;
}

namespace {

void Invoke(const Variant& target, const std::string& name, DispatchKind kind, std::vector<Variant>& args,
            Variant* result) {
  // The type is tested first, so AsDispatch is asked only of a dispatch variant; the second test
  // catches one whose reference is empty.
  if (target.Type() != VarType::kDispatch || !target.AsDispatch())
    throw EVariantError(std::string("Invalid variant operation: calling ") + name + " on a " +
                        VarTypeName(target.Type()) + " variant");
  DispatchRef obj = target.AsDispatch();  // keeps the object alive for the call
  try {
    obj->Invoke(name, kind, args, result);
  } catch (const EOleException& e) {
    SetLastOleError(e);
    throw;
  }
}

}  // namespace

Variant OleInvoke(const Variant& target, const std::string& name, DispatchKind kind, std::vector<Variant> args) {
  Variant result;
  Invoke(target, name, kind, args, &result);
  return result;
}

void CallMethod(const Variant& target, const std::string& name, const std::vector<std::string>& string_args) {
  std::vector<std::u16string> copies;
  copies.reserve(string_args.size());
  for (const std::string& s : string_args) copies.push_back(Utf8ToUtf16(s));
  std::vector<Variant> args;
  // The addresses are taken only once copies is complete, since a vector that grows may move its
  // strings. They are valid until this function returns, so the object must not keep them.
  for (std::u16string& c : copies) args.push_back(Variant::StringRef(&c));
  Invoke(target, name, DispatchKind::kMethod, args, nullptr);
}

// Returns a copy, which a later error on this thread does not change.
std::optional<OleErrorInfo> GetLastOleError() { return last_error; }

void ClearLastOleError() { last_error.reset(); }

// Copies the texts out of the exception, which may be gone when the record is read.
void SetLastOleError(const EOleException& e) { last_error = OleErrorInfo{e.ErrorCode(), e.Source(), e.what()}; }

void SetLastOleError(const OleErrorInfo& info) { last_error = info; }

}  // namespace platform
