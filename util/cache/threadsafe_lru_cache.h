// cache::ThreadSafeLRUCache<K, V>: an LRUCache behind one mutex. Values are
// handed out as copies of shared pointers, valid after the lock is released.
// Thread-safety: every operation takes the mutex; share freely.
#ifndef UTIL_CACHE_THREADSAFE_LRU_CACHE_H_
#define UTIL_CACHE_THREADSAFE_LRU_CACHE_H_

#include <utility>

#include "base/basictypes.h"
#include "base/mutex.h"
#include "base/scoped_ptr.h"
#include "base/shared_ptr.h"
#include "util/cache/lru_cache.h"

namespace cache {

template <typename K, typename V>
class ThreadSafeLRUCache {
 public:
  explicit ThreadSafeLRUCache(uint32 max_size) {
    base::MutexLock l(&mu_);
    cache_.reset(new LRUCache<K, V>(max_size));
  }

  ~ThreadSafeLRUCache() {
    base::MutexLock l(&mu_);
    cache_->Clear();
  }

  // Sets *value to the value of `key` (null on a miss); true on a hit.
  bool Get(const K& key, base::shared_ptr<V>* value) {
    base::MutexLock l(&mu_);
    *value = cache_->Get(key);
    return value->get() != nullptr;
  }

  // Stores a copy of `value` under `key` (LRUCache::Put).
  void Put(const K& key, base::shared_ptr<V> value) {
    base::MutexLock l(&mu_);
    cache_->Put(key, std::move(value));
  }

  // As Put, taking ownership of a plain pointer.
  void Put(const K& key, V* value) { Put(key, base::shared_ptr<V>(value)); }

  uint32 Size() {
    base::MutexLock l(&mu_);
    return static_cast<uint32>(cache_->Size());
  }

  void Clear() {
    base::MutexLock l(&mu_);
    cache_->Clear();
  }

 private:
  scoped_ptr<LRUCache<K, V> > cache_;
  base::Mutex mu_;

  DISALLOW_COPY_AND_ASSIGN(ThreadSafeLRUCache);
};

}  // namespace cache

#endif  // UTIL_CACHE_THREADSAFE_LRU_CACHE_H_
