// cache::ShardedLRUCache<V>: a map from 64-bit keys to shared pointers whose
// entries carry a charge (for a block cache: the block's decoded bytes) and
// whose total charge never exceeds a capacity. The keys are split by a hash
// into kShards independent shards, each with its own lock, least recently
// used order and share of the capacity (the shares add up to the capacity
// exactly), so that threads working on different keys rarely wait for each
// other. A Put that takes a shard over its share drops that shard's least
// recently used entries, the new one too when it alone exceeds the share.
// Dropping an entry releases only the cache's reference: holders of copies
// keep the object alive. Each shard counts its hits and misses.
// Thread-safety: every operation takes only its key's shard lock (the
// totals and SetCapacity take the shard locks one at a time); share freely.
#ifndef UTIL_CACHE_SHARDED_LRU_CACHE_H_
#define UTIL_CACHE_SHARDED_LRU_CACHE_H_

#include <list>
#include <unordered_map>
#include <utility>

#include "base/basictypes.h"
#include "base/mutex.h"
#include "base/shared_ptr.h"

namespace cache {

// Counters of a ShardedLRUCache, summed over its shards.
struct CacheTotals {
  int64 charge = 0;   // Sum of the charges of the entries held.
  int64 entries = 0;  // Entries held.
  int64 hits = 0;     // Get calls that found their key.
  int64 misses = 0;   // Get calls that did not.
};

template <typename V>
class ShardedLRUCache {
 public:
  static const int kShards = 16;

  // An empty cache holding at most `capacity` (>= 0) charge.
  explicit ShardedLRUCache(int64 capacity) { SetCapacity(capacity); }
  ~ShardedLRUCache() {}

  // Changes the capacity, dropping least recently used entries of shards
  // that hold more than their new share.
  void SetCapacity(int64 capacity) {
    if (capacity < 0) capacity = 0;
    for (int i = 0; i < kShards; ++i) {
      Shard& s = shards_[i];
      base::MutexLock l(&s.mu);
      s.capacity = capacity / kShards + (i < capacity % kShards ? 1 : 0);
      s.Trim();
    }
  }

  // Sets *value to the value of `key` and makes it most recent; true on a
  // hit, false (and *value null) on a miss.
  bool Get(uint64 key, base::shared_ptr<V>* value) {
    Shard& s = ShardOf(key);
    base::MutexLock l(&s.mu);
    typename Shard::Map::iterator it = s.index.find(key);
    if (it == s.index.end()) {
      ++s.misses;
      *value = base::shared_ptr<V>();
      return false;
    }
    ++s.hits;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    *value = it->second->value;
    return true;
  }

  // Stores `value` under `key` with `charge` (>= 0) as the most recent entry
  // of its shard, replacing what the key held, then trims the shard.
  void Put(uint64 key, base::shared_ptr<V> value, int64 charge) {
    Shard& s = ShardOf(key);
    base::shared_ptr<V> old;  // Released after the lock.
    base::MutexLock l(&s.mu);
    typename Shard::Map::iterator it = s.index.find(key);
    if (it != s.index.end()) {
      old = it->second->value;
      s.Remove(it);
    }
    s.lru.push_front(Entry{key, std::move(value), charge});
    s.index[key] = s.lru.begin();
    s.charge += charge;
    s.Trim();
  }

  // Drops the entry of `key`, if any.
  void Erase(uint64 key) {
    Shard& s = ShardOf(key);
    base::shared_ptr<V> old;
    base::MutexLock l(&s.mu);
    typename Shard::Map::iterator it = s.index.find(key);
    if (it == s.index.end()) return;
    old = it->second->value;
    s.Remove(it);
  }

  // The shard that holds `key`: the top bits of a multiplicative hash, so
  // that consecutive keys (the block numbers of one table) spread over all
  // shards.
  static int ShardIndex(uint64 key) {
    return static_cast<int>((key * 0x9E3779B97F4A7C15ull) >> 60);
  }

  // The counters, summed over the shards.
  CacheTotals Totals() const {
    CacheTotals t;
    for (const Shard& s : shards_) {
      base::MutexLock l(&s.mu);
      t.charge += s.charge;
      t.entries += static_cast<int64>(s.lru.size());
      t.hits += s.hits;
      t.misses += s.misses;
    }
    return t;
  }

 private:
  struct Entry {
    uint64 key;
    base::shared_ptr<V> value;
    int64 charge;
  };

  struct Shard {
    typedef std::list<Entry> List;
    typedef std::unordered_map<uint64, typename List::iterator> Map;

    mutable base::Mutex mu;
    List lru;  // Front: most recently used.
    Map index;
    int64 capacity = 0;
    int64 charge = 0;
    int64 hits = 0;
    int64 misses = 0;

    // Unlinks the entry `it` points at. Caller holds mu.
    void Remove(typename Map::iterator it) {
      charge -= it->second->charge;
      lru.erase(it->second);
      index.erase(it);
    }
    // Drops least recently used entries until the charge fits. Caller
    // holds mu.
    void Trim() {
      while (charge > capacity && !lru.empty())
        Remove(index.find(lru.back().key));
    }
  };

  Shard& ShardOf(uint64 key) { return shards_[ShardIndex(key)]; }

  Shard shards_[kShards];

  DISALLOW_COPY_AND_ASSIGN(ShardedLRUCache);
};

}  // namespace cache

#endif  // UTIL_CACHE_SHARDED_LRU_CACHE_H_
