// Automation services: finding and creating automation objects by ProgID,
// late-bound calls, the automation exceptions and the thread's last error.
//
// Class registry: RegisterOleClass(progid, factory) makes a ProgID creatable;
// CreateOleObject(progid) calls its factory. Running-object table:
// RegisterActiveObject(progid, object) publishes a running instance (the
// table holds a reference until RevokeActiveObject); GetActiveOleObject
// finds it. ProgIDs compare without regard to ASCII case. All of these are
// safe to call from any thread.
//
// Errors, three kinds that never derive from one another:
// - EOleException: a failure the automation object itself reports (its error
//   code, its source and its message). Raised by objects from Invoke or by a
//   factory. When one passes through OleInvoke/CallMethod or CreateOleObject
//   it is recorded as the calling thread's last error (below), then raised
//   on unchanged.
// - EOleSysError: the automation system's own failure, with an HRESULT-style
//   code: a ProgID that is not registered (kClassStringInvalid), no running
//   object (kOperationUnavailable), an unknown member name, a wrong argument
//   count or type.
// - EVariantError (platform/variant.h): a late-bound call on a variant that
//   holds no object (Null, Unassigned or another type).
//
// Last error (like COM's per-thread error information): the most recent
// EOleException recorded on this thread, kept until ClearLastOleError() or
// the next one. A front end clears it before an operation and, when the
// operation reports failure, reads it to say why.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"
#include "platform/exception.h"
#include "platform/variant.h"

namespace platform {

// HRESULT-style codes used by the automation system.
inline constexpr int32_t kClassStringInvalid = static_cast<int32_t>(0x800401F3);    // no such ProgID
inline constexpr int32_t kOperationUnavailable = static_cast<int32_t>(0x800401E3);  // not running
inline constexpr int32_t kUnknownName = static_cast<int32_t>(0x80020006);
inline constexpr int32_t kBadParamCount = static_cast<int32_t>(0x8002000E);
inline constexpr int32_t kTypeMismatch = static_cast<int32_t>(0x80020005);
inline constexpr int32_t kExceptionOccurred = static_cast<int32_t>(0x80020009);
inline constexpr int32_t kUnspecifiedFailure = static_cast<int32_t>(0x80004005);

class EOleError : public Exception {
 public:
  using Exception::Exception;
};

class EOleSysError : public EOleError {
 public:
  EOleSysError(int32_t code, const std::string& message) : EOleError(message), code_(code) {}
  int32_t ErrorCode() const { return code_; }

 private:
  int32_t code_;
};

class EOleException : public EOleError {
 public:
  EOleException(int32_t code, std::string source, const std::string& message)
      : EOleError(message), code_(code), source_(std::move(source)) {}
  int32_t ErrorCode() const { return code_; }
  const std::string& Source() const { return source_; }

 private:
  int32_t code_;
  std::string source_;
};

// The EOleSysErrors for an object's Invoke to raise.
EOleSysError UnknownNameError(std::string_view name);
EOleSysError BadParamCountError(std::string_view name);
EOleSysError TypeMismatchError(std::string_view name);

using OleFactory = std::function<DispatchRef()>;

// Registers (or replaces) the factory for `prog_id`.
void RegisterOleClass(const std::string& prog_id, OleFactory factory);
void UnregisterOleClass(const std::string& prog_id);
// A new object from the factory of `prog_id`. Raises EOleSysError
// (kClassStringInvalid) when none is registered; a factory's EOleException
// is recorded as the last error and passes on, as does any other exception.
DispatchRef CreateOleObject(const std::string& prog_id);

// Publishes `object` as the running instance of `prog_id` (replacing one
// already there).
void RegisterActiveObject(const std::string& prog_id, DispatchRef object);
void RevokeActiveObject(const std::string& prog_id);
// The running instance of `prog_id`; EOleSysError (kOperationUnavailable)
// when there is none.
DispatchRef GetActiveOleObject(const std::string& prog_id);

// A late-bound call on the object in `target`. Raises EVariantError when
// `target` holds no object. Returns the result (Unassigned when the object
// gives none).
Variant OleInvoke(const Variant& target, const std::string& name, DispatchKind kind, std::vector<Variant> args);
// Calls method `name` of the object in `target` with string arguments, in
// order, each converted from UTF-8 to a UTF-16 copy owned by this call and
// passed by reference. No result is requested.
void CallMethod(const Variant& target, const std::string& name, const std::vector<std::string>& string_args);

struct OleErrorInfo {
  int32_t code = 0;
  std::string source;
  std::string description;
};
std::optional<OleErrorInfo> GetLastOleError();
void ClearLastOleError();
// Records `e` as this thread's last error.
void SetLastOleError(const EOleException& e);
// Records a failure that a component reports itself, without raising it.
void SetLastOleError(const OleErrorInfo& info);

}  // namespace platform
