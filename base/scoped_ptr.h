// scoped_ptr<T> and scoped_array<T>: sole owners of one object (deleted with
// delete) or one array (deleted with delete[]), released when the holder
// goes away or is reset. Reaching through an empty holder is a fatal check
// failure. Not copyable. Thread-safety: as a raw pointer.
#ifndef BASE_SCOPED_PTR_H_
#define BASE_SCOPED_PTR_H_

#include <cstddef>
#include <memory>

#include "base/logging.h"

template <typename T>
class scoped_ptr {
 public:
  typedef T element_type;

  explicit scoped_ptr(T* p = nullptr) : ptr_(p) {}
  scoped_ptr(const scoped_ptr&) = delete;
  void operator=(const scoped_ptr&) = delete;

  // Deletes the current object (if any) and owns p.
  void reset(T* p = nullptr) { ptr_.reset(p); }
  T& operator*() const { return *checked(); }
  T* operator->() const { return checked(); }
  T* get() const { return ptr_.get(); }
  // Gives up ownership; the caller owns the result.
  T* release() { return ptr_.release(); }
  void swap(scoped_ptr& other) { ptr_.swap(other.ptr_); }
  explicit operator bool() const { return ptr_ != nullptr; }
  bool operator==(const T* p) const { return ptr_.get() == p; }
  bool operator!=(const T* p) const { return ptr_.get() != p; }

 private:
  T* checked() const {
    CHECK(ptr_ != nullptr) << "dereferencing an empty scoped_ptr";
    return ptr_.get();
  }
  std::unique_ptr<T> ptr_;
};

template <typename T>
class scoped_array {
 public:
  typedef T element_type;

  explicit scoped_array(T* p = nullptr) : ptr_(p) {}
  scoped_array(const scoped_array&) = delete;
  void operator=(const scoped_array&) = delete;

  // Deletes the current array (if any) and owns p.
  void reset(T* p = nullptr) { ptr_.reset(p); }
  T& operator[](std::ptrdiff_t i) const {
    CHECK(ptr_ != nullptr) << "indexing an empty scoped_array";
    return ptr_[i];
  }
  T* get() const { return ptr_.get(); }
  // Gives up ownership; the caller owns the result.
  T* release() { return ptr_.release(); }
  void swap(scoped_array& other) { ptr_.swap(other.ptr_); }
  explicit operator bool() const { return ptr_ != nullptr; }
  bool operator==(const T* p) const { return ptr_.get() == p; }
  bool operator!=(const T* p) const { return ptr_.get() != p; }

 private:
  std::unique_ptr<T[]> ptr_;
};

template <typename T>
void swap(scoped_ptr<T>& a, scoped_ptr<T>& b) {
  a.swap(b);
}

template <typename T>
void swap(scoped_array<T>& a, scoped_array<T>& b) {
  a.swap(b);
}

#endif  // BASE_SCOPED_PTR_H_
