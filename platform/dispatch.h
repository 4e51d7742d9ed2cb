// Automation objects: reference-counted objects called late-bound by name.
//
// An automation object derives from IDispatch and implements Invoke. Its
// callers hold it through DispatchRef (an intrusive reference: copying adds
// a reference, destroying or resetting releases one; the object is deleted
// when the last reference goes). Create objects with MakeDispatch<T>(...)
// and never delete one directly.
//
// How to implement one (the engine's "DAO.DBEngine" object is one):
//
//   class TMyEngine : public platform::IDispatch {
//    public:
//     void Invoke(const std::string& name, platform::DispatchKind kind,
//                 std::vector<platform::Variant>& args,
//                 platform::Variant* result) override {
//       if (kind == DispatchKind::kMethod && SameIdent(name, "RepairDataBase")) {
//         std::string file = args.at(0).ToUtf8();   // string arguments
//         ...                                       // arrive as UTF-16
//         return;
//       }
//       throw platform::UnknownNameError(name);
//     }
//   };
//   platform::RegisterOleClass("DAO.DBEngine",
//       [] { return platform::MakeDispatch<TMyEngine>(); });
//
// Contract of Invoke:
// - `name` is the member name as the caller spelled it; automation names
//   are case-insensitive, so compare with SameIdent (platform/typinfo.h).
// - `args` are the positional arguments in call order (no named
//   arguments). A string argument may arrive as a string or as a string by
//   reference (Variant::Type() kStringRef); Variant::AsString() and ToUtf8()
//   read both. An object may write through a by-reference argument.
// - `result` is null when the caller wants no result.
// - A failure the object itself reports is raised as EOleException
//   (platform/ole.h) with the object's error code, its source (for example
//   "DAO.DBEngine") and a message for the user; the caller's side records it
//   as the thread's last error. An unknown member is UnknownNameError, wrong
//   arguments BadParamCountError / TypeMismatchError (all EOleSysError).
// - Invoke runs on the caller's thread, synchronously.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class Variant;

enum class DispatchKind {
  kMethod,       // a method call
  kPropertyGet,  // reading a property
  kPropertyPut,  // writing a property (the value is the last argument)
};

class IDispatch {
 public:
  IDispatch() = default;
  IDispatch(const IDispatch&) = delete;
  IDispatch& operator=(const IDispatch&) = delete;

  virtual void Invoke(const std::string& name, DispatchKind kind, std::vector<Variant>& args, Variant* result) = 0;

  void AddRef() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // The number of references held right now (for diagnostics and tests).
  int RefCount() const noexcept { return refs_.load(std::memory_order_acquire); }

 protected:
  virtual ~IDispatch() = default;

 private:
  mutable std::atomic<int> refs_{0};
};

// An owning reference to an automation object; null when empty.
class DispatchRef {
 public:
  DispatchRef() = default;
  // Takes a new reference to `p` (which may be null).
  explicit DispatchRef(IDispatch* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  DispatchRef(const DispatchRef& o) : DispatchRef(o.p_) {}
  DispatchRef(DispatchRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  DispatchRef& operator=(DispatchRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~DispatchRef() { reset(); }

  void reset() {
    if (IDispatch* p = std::exchange(p_, nullptr)) p->Release();
  }
  IDispatch* get() const { return p_; }
  IDispatch* operator->() const { return p_; }
  IDispatch& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const DispatchRef& a, const DispatchRef& b) { return a.p_ == b.p_; }

 private:
  IDispatch* p_ = nullptr;
};

template <class T, class... Args>
DispatchRef MakeDispatch(Args&&... args) {
  return DispatchRef(new T(std::forward<Args>(args)...));
}

}  // namespace platform
