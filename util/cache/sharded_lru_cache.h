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
//
// Each entry is one allocation that is at once its hash chain's node and its
// place in the recency list, so a lookup touches the bucket and the entry
// and nothing else. (A std::unordered_map of std::list iterators touched four
// or more scattered nodes: in a profile of random lookups over a cache of
// 32 MiB of 4 KiB blocks, its find alone took 11 % of the time.)
//
// Thread-safety: every operation takes only its key's shard lock (the
// totals and SetCapacity take the shard locks one at a time); share freely.
#ifndef UTIL_CACHE_SHARDED_LRU_CACHE_H_
#define UTIL_CACHE_SHARDED_LRU_CACHE_H_

#include <utility>
#include <vector>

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
  ~ShardedLRUCache() {
    for (Shard& s : shards_) s.DeleteAll();
  }

  // Changes the capacity, dropping least recently used entries of shards
  // that hold more than their new share.
  void SetCapacity(int64 capacity) {
    if (capacity < 0) capacity = 0;
    for (int i = 0; i < kShards; ++i) {
      Shard& s = shards_[i];
      Entry* dropped;
      {
        base::MutexLock l(&s.mu);
        s.capacity = capacity / kShards + (i < capacity % kShards ? 1 : 0);
        dropped = s.Trim();
      }
      DeleteChain(dropped);
    }
  }

  // Sets *value to the value of `key` and makes it most recent; true on a
  // hit, false (and *value null) on a miss.
  bool Get(uint64 key, base::shared_ptr<V>* value) {
    const uint64 h = Hash(key);
    Shard& s = shards_[h >> kShardShift];
    base::MutexLock l(&s.mu);
    Entry* e = *s.Find(key, h);
    if (e == nullptr) {
      ++s.misses;
      value->reset();
      return false;
    }
    ++s.hits;
    s.Unlink(e);
    s.LinkNewest(e);
    *value = e->value;
    return true;
  }

  // Stores `value` under `key` with `charge` (>= 0) as the most recent entry
  // of its shard, replacing what the key held, then trims the shard.
  void Put(uint64 key, base::shared_ptr<V> value, int64 charge) {
    const uint64 h = Hash(key);
    Shard& s = shards_[h >> kShardShift];
    Entry* e = new Entry{key, std::move(value), charge};
    Entry* dropped;  // Deleted after the lock.
    {
      base::MutexLock l(&s.mu);
      Entry** slot = s.Find(key, h);
      Entry* old = *slot;
      e->next_in_bucket = old == nullptr ? nullptr : old->next_in_bucket;
      *slot = e;
      if (old != nullptr) s.Forget(old);
      s.LinkNewest(e);
      s.charge += charge;
      ++s.entries;
      s.GrowIfFull();
      dropped = s.Trim();
      if (old != nullptr) {
        old->next_in_bucket = dropped;
        dropped = old;
      }
    }
    DeleteChain(dropped);
  }

  // Drops the entry of `key`, if any.
  void Erase(uint64 key) {
    const uint64 h = Hash(key);
    Shard& s = shards_[h >> kShardShift];
    Entry* e;
    {
      base::MutexLock l(&s.mu);
      Entry** slot = s.Find(key, h);
      e = *slot;
      if (e == nullptr) return;
      *slot = e->next_in_bucket;
      s.Forget(e);
    }
    delete e;
  }

  // The shard that holds `key`: the top bits of a multiplicative hash, so
  // that consecutive keys (the block numbers of one table) spread over all
  // shards.
  static int ShardIndex(uint64 key) {
    return static_cast<int>(Hash(key) >> kShardShift);
  }

  // The counters, summed over the shards.
  CacheTotals Totals() const {
    CacheTotals t;
    for (const Shard& s : shards_) {
      base::MutexLock l(&s.mu);
      t.charge += s.charge;
      t.entries += s.entries;
      t.hits += s.hits;
      t.misses += s.misses;
    }
    return t;
  }

 private:
  // The hash's top 64 - kShardShift bits choose the shard, the bits below
  // them the bucket.
  static const int kShardShift = 60;
  static_assert(kShards == 1 << (64 - kShardShift), "one shard per top value");
  static const int kMinBucketBits = 4;

  struct Entry {
    uint64 key = 0;
    base::shared_ptr<V> value;
    int64 charge = 0;
    Entry* next_in_bucket = nullptr;
    Entry* newer = nullptr;  // Recency list, circular through Shard::head.
    Entry* older = nullptr;
  };

  static uint64 Hash(uint64 key) { return key * 0x9E3779B97F4A7C15ull; }

  // Deletes the entries chained through next_in_bucket.
  static void DeleteChain(Entry* e) {
    while (e != nullptr) {
      Entry* next = e->next_in_bucket;
      delete e;
      e = next;
    }
  }

  struct Shard {
    Shard()
        : buckets(size_t{1} << kMinBucketBits), bucket_bits(kMinBucketBits) {
      head.newer = head.older = &head;
    }

    mutable base::Mutex mu;
    Entry head;  // head.older: the most recent entry; head.newer: the least.
    std::vector<Entry*> buckets;  // A power of two of chains.
    int bucket_bits;
    int64 entries = 0;
    int64 capacity = 0;
    int64 charge = 0;
    int64 hits = 0;
    int64 misses = 0;

    // The bucket of hash `h`: the bits just below the shard bits.
    size_t BucketOf(uint64 h) const {
      return static_cast<size_t>((h << (64 - kShardShift)) >>
                                 (64 - bucket_bits));
    }
    // The link that points at the entry of `key`, or at the null that ends
    // its chain. Caller holds mu.
    Entry** Find(uint64 key, uint64 h) {
      Entry** link = &buckets[BucketOf(h)];
      while (*link != nullptr && (*link)->key != key)
        link = &(*link)->next_in_bucket;
      return link;
    }
    void LinkNewest(Entry* e) {
      e->newer = &head;
      e->older = head.older;
      head.older->newer = e;
      head.older = e;
    }
    void Unlink(Entry* e) {
      e->older->newer = e->newer;
      e->newer->older = e->older;
    }
    // Takes `e`, already out of its chain, off the list and the counts.
    void Forget(Entry* e) {
      Unlink(e);
      charge -= e->charge;
      --entries;
    }
    // Doubles the buckets once there are more entries than buckets, so
    // that chains stay short. Caller holds mu.
    void GrowIfFull() {
      if (entries <= static_cast<int64>(buckets.size()) ||
          bucket_bits >= kShardShift) {
        return;
      }
      std::vector<Entry*> old = std::move(buckets);
      buckets.assign(old.size() * 2, nullptr);
      ++bucket_bits;
      for (Entry* e : old) {
        while (e != nullptr) {
          Entry* next = e->next_in_bucket;
          Entry*& bucket = buckets[BucketOf(Hash(e->key))];
          e->next_in_bucket = bucket;
          bucket = e;
          e = next;
        }
      }
    }
    // Drops least recently used entries until the charge fits and returns
    // them chained through next_in_bucket, for deletion after the lock.
    // Caller holds mu.
    Entry* Trim() {
      Entry* dropped = nullptr;
      while (charge > capacity && head.newer != &head) {
        Entry* e = head.newer;
        Entry** slot = Find(e->key, Hash(e->key));
        *slot = e->next_in_bucket;
        Forget(e);
        e->next_in_bucket = dropped;
        dropped = e;
      }
      return dropped;
    }
    // Deletes every entry; for the cache's destructor.
    void DeleteAll() {
      for (Entry* e : buckets) DeleteChain(e);
    }
  };

  Shard shards_[kShards];

  DISALLOW_COPY_AND_ASSIGN(ShardedLRUCache);
};

}  // namespace cache

#endif  // UTIL_CACHE_SHARDED_LRU_CACHE_H_
