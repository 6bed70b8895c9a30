#pragma once
// COM-style interfaces: QueryInterface answers an NTSTATUS and an interface pointer holding a
// reference of its own; the object goes away with its last Release.

#include <atomic>

#include "kernel/guid.h"
#include "kernel/ks.h"
#include "kernel/status.h"

struct IUnknown {
  virtual NTSTATUS QueryInterface(const GUID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
using PUNKNOWN = IUnknown*;

namespace kernel {

// The reference count of an object; the owner deletes itself when Release reaches 0.
class RefCount {
 public:
  ULONG AddRef() { return ++count_; }
  ULONG Release() { return --count_; }
  ULONG Count() const { return count_.load(); }

 private:
  std::atomic<ULONG> count_{1};
};

// Holds one reference to an interface and releases it at the end of its scope.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* p) : p_(p) {}  // adopts a reference
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void** out() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace kernel

// Implements QueryInterface/AddRef/Release for a class whose interfaces all lead back to one
// object; `Lookup(iid)` in the class answers the interface pointer or nullptr.
#define KERNEL_IMPLEMENT_UNKNOWN(Class)                                   \
  NTSTATUS QueryInterface(const GUID& iid, void** object) override {     \
    if (!object) return STATUS_INVALID_PARAMETER;                        \
    *object = Lookup(iid);                                               \
    if (!*object) return STATUS_INVALID_PARAMETER;                       \
    AddRef();                                                            \
    return STATUS_SUCCESS;                                               \
  }                                                                      \
  ULONG AddRef() override { return refs_.AddRef(); }                     \
  ULONG Release() override {                                             \
    ULONG n = refs_.Release();                                           \
    if (n == 0) delete this;                                             \
    return n;                                                            \
  }                                                                      \
  kernel::RefCount refs_;
