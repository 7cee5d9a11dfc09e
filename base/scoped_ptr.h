// scoped_ptr<T> and scoped_array<T>: sole owners of one object or one array,
// deleted when the holder goes away. Reaching through an empty holder ends
// the process. Not copyable. Thread-safety: as a raw pointer.
#ifndef BASE_SCOPED_PTR_H_
#define BASE_SCOPED_PTR_H_

#include <cstdlib>
#include <memory>

template <typename T>
class scoped_ptr {
 public:
  explicit scoped_ptr(T* p = nullptr) : ptr_(p) {}
  scoped_ptr(const scoped_ptr&) = delete;
  void operator=(const scoped_ptr&) = delete;

  void reset(T* p = nullptr) { ptr_.reset(p); }
  T& operator*() const { return *checked(); }
  T* operator->() const { return checked(); }
  T* get() const { return ptr_.get(); }
  T* release() { return ptr_.release(); }
  void swap(scoped_ptr& other) { ptr_.swap(other.ptr_); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* checked() const {
    if (ptr_ == nullptr) abort();
    return ptr_.get();
  }
  std::unique_ptr<T> ptr_;
};

template <typename T>
class scoped_array {
 public:
  explicit scoped_array(T* p = nullptr) : ptr_(p) {}
  scoped_array(const scoped_array&) = delete;
  void operator=(const scoped_array&) = delete;

  void reset(T* p = nullptr) { ptr_.reset(p); }
  T& operator[](std::ptrdiff_t i) const {
    if (ptr_ == nullptr) abort();
    return ptr_[i];
  }
  T* get() const { return ptr_.get(); }
  T* release() { return ptr_.release(); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  std::unique_ptr<T[]> ptr_;
};

#endif  // BASE_SCOPED_PTR_H_
