// cache::LRUCache<K, V>: a bounded map from keys to shared pointers that drops
// the least recently used entry when it holds more than max_size entries.
// Only Get hits and Put insertions make an entry most recent; a repeated Put
// of the object already stored under a key leaves its place unchanged.
// Dropping an entry releases only the cache's reference: holders of copies
// keep the object alive. K must be hashable and equality-comparable.
//
// cache::ThreadSafeLRUCache<K, V>: an LRUCache behind one mutex, defined
// here beside it so that a lookup in a block cache reads one file. Values
// are handed out as copies of shared pointers, valid after the lock is
// released. (util/cache/threadsafe_lru_cache.h includes this header.)
//
// Thread-safety: LRUCache none, use it from one thread at a time;
// ThreadSafeLRUCache takes its mutex in every operation, share it freely.
#ifndef UTIL_CACHE_LRU_CACHE_H_
#define UTIL_CACHE_LRU_CACHE_H_

#include <list>
#include <unordered_map>
#include <utility>

#include "base/basictypes.h"
#include "base/logging.h"
#include "base/mutex.h"
#include "base/scoped_ptr.h"
#include "base/shared_ptr.h"

namespace cache {

template <typename K, typename V>
class LRUCache {
 public:
  typedef std::list<std::pair<K, base::shared_ptr<V> > > List;
  typedef std::unordered_map<K, typename List::iterator> Map;
  typedef typename List::iterator iterator;

  explicit LRUCache(uint32 max_size) : index_(100), max_size_(max_size) {}
  ~LRUCache() { Clear(); }

  // Returns the value of `key` and makes it most recent; null on a miss.
  base::shared_ptr<V> Get(const K& key) {
    typename Map::iterator it = index_.find(key);
    if (it == index_.end()) return base::shared_ptr<V>();
    value_list_.splice(value_list_.begin(), value_list_, it->second);
    return it->second->second;
  }

  // Stores `value` under `key` as the most recent entry, replacing another
  // object stored there; drops the least recent entry when over capacity.
  void Put(const K& key, base::shared_ptr<V> value) {
    typename Map::iterator it = index_.find(key);
    if (it != index_.end()) {
      if (value.get() != nullptr && it->second->second.get() == value.get()) {
        return;
      }
      RemoveValue(key);
    }
    value_list_.emplace_front(key, std::move(value));
    index_[key] = value_list_.begin();
    if (value_list_.size() > max_size_) RemoveValue(value_list_.back().first);
  }

  // As Put, taking ownership of a plain pointer.
  void Put(const K& key, V* value) { Put(key, base::shared_ptr<V>(value)); }

  // Drops every entry.
  void Clear() {
    index_.clear();
    value_list_.clear();
  }

  int Size() const { return static_cast<int>(value_list_.size()); }
  iterator begin() { return value_list_.begin(); }
  iterator end() { return value_list_.end(); }

 private:
  // Removes a present key; a missing key is a fatal error.
  void RemoveValue(const K& key) {
    typename Map::iterator iter = index_.find(key);
    CHECK(iter != index_.end());
    value_list_.erase(iter->second);
    index_.erase(iter);
  }

  List value_list_;
  Map index_;
  uint32 max_size_;

  DISALLOW_COPY_AND_ASSIGN(LRUCache);
};

// An LRUCache behind one mutex (see above).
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

#endif  // UTIL_CACHE_LRU_CACHE_H_
