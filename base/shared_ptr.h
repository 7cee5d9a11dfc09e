// base::shared_ptr<T>: a reference-counted owning pointer. Copies share one
// object and one control block; the last owner to go deletes the object.
// Counts change only through locked atomic increments and decrements.
//
// Thread-safety: different shared_ptr objects that share one control block
// may be copied and destroyed from different threads at once; one shared_ptr
// object must not be written by one thread while another uses it.
#ifndef BASE_SHARED_PTR_H_
#define BASE_SHARED_PTR_H_

#include "base/atomic.h"
#include "base/basictypes.h"

namespace base {

template <typename T>
class shared_ptr;

// The counts of one shared object; created only by shared_ptr.
class SharedPtrControlBlock {
  template <typename T>
  friend class shared_ptr;

 private:
  SharedPtrControlBlock() : refcount_(1), weak_count_(1) {}

  volatile int refcount_;    // owners of the object
  volatile int weak_count_;  // 1 for all owners together, plus weak holders

  DISALLOW_COPY_AND_ASSIGN(SharedPtrControlBlock);
};

template <typename T>
class shared_ptr {
 public:
  // Takes ownership of p (null allowed).
  explicit shared_ptr(T* p = nullptr)
      : ptr_(p),
        control_block_(p != nullptr ? new SharedPtrControlBlock : nullptr) {}

  shared_ptr(const shared_ptr& r) : ptr_(nullptr), control_block_(nullptr) {
    if (r.control_block_ != nullptr) {
      AtomicIncrement(&r.control_block_->refcount_);
      ptr_ = r.ptr_;
      control_block_ = r.control_block_;
    }
  }

  // Steals r's reference; r becomes null.
  shared_ptr(shared_ptr&& r) noexcept
      : ptr_(r.ptr_), control_block_(r.control_block_) {
    r.ptr_ = nullptr;
    r.control_block_ = nullptr;
  }

  ~shared_ptr() { Release(); }

  // Shares r's object; assigning the object already held does nothing.
  shared_ptr& operator=(const shared_ptr& r) {
    if (ptr_ != r.ptr_) {
      shared_ptr tmp(r);
      swap(tmp);
    }
    return *this;
  }

  shared_ptr& operator=(shared_ptr&& r) noexcept {
    if (this != &r) {
      shared_ptr tmp(static_cast<shared_ptr&&>(r));
      swap(tmp);
    }
    return *this;
  }

  // Replaces the held object by p; nothing when p is already held.
  void reset(T* p = nullptr) {
    if (p != ptr_) {
      shared_ptr tmp(p);
      swap(tmp);
    }
  }

  void swap(shared_ptr& r) {
    T* p = ptr_;
    ptr_ = r.ptr_;
    r.ptr_ = p;
    SharedPtrControlBlock* c = control_block_;
    control_block_ = r.control_block_;
    r.control_block_ = c;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  // Number of owners; 0 for a null pointer.
  long use_count() const {  // NOLINT(runtime/int)
    return control_block_ != nullptr
               ? __atomic_load_n(&control_block_->refcount_, __ATOMIC_ACQUIRE)
               : 0;
  }
  bool unique() const { return use_count() == 1; }

 private:
  void Release() {
    if (ptr_ == nullptr) return;
    if (AtomicDecrement(&control_block_->refcount_) == 0) {
      delete ptr_;
      if (AtomicDecrement(&control_block_->weak_count_) == 0) {
        delete control_block_;
      }
    }
  }

  T* ptr_;
  SharedPtrControlBlock* control_block_;
};

}  // namespace base

#endif  // BASE_SHARED_PTR_H_
