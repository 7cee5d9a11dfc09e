// cache::ThreadSafeLRUCache<K, V>, an LRUCache behind one mutex: defined in
// util/cache/lru_cache.h beside the LRUCache it locks, so that a block
// cache's lookup reads one file. Thread-safety: see there.
#ifndef UTIL_CACHE_THREADSAFE_LRU_CACHE_H_
#define UTIL_CACHE_THREADSAFE_LRU_CACHE_H_

#include "util/cache/lru_cache.h"

#endif  // UTIL_CACHE_THREADSAFE_LRU_CACHE_H_
