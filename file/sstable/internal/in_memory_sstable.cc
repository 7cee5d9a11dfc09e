// In-memory table: all entries are loaded once by Init.

#include "file/sstable/internal/in_memory_sstable.h"

#include <algorithm>
#include <iterator>

#include "base/logging.h"
#include "file/sstable/internal/sstable_impl.h"
#include "file/sstable/internal/sstable_internal.h"

namespace file {
namespace sstable {

// Holds the table as a vector of groups, each a key with its values, and a map from key to group
// position. Init fills both once; the iterators then search the map for a starting group and step
// through the vector. They keep positions in that vector and views of its strings, so it must not
// change after Init.
InMemorySSTable::InMemorySSTable() {}

InMemorySSTable::~InMemorySSTable() {}

void InMemorySSTable::Init() {
  DataBlock block(impl_->trailer().compression_codec());
  // Takes the smaller of the two counts, so the loop stays within both: with 10 in the trailer and
  // 8 in the index, 8 blocks are read.
  const int blocks = std::min(impl_->trailer().data_index_count(),
                              impl_->data_index().GetBlockSize());
  // The open group lives outside the block loop because a key's values may run on into the next
  // block. The key is copied, as the same block object is loaded again.
  std::string current_key;
  std::vector<std::string> values;
  bool first = true;
  for (int b = 0; b < blocks; ++b) {
    if (!impl_->LoadDataBlock(b, &block)) continue;
    for (int i = 0; i < block.GetDataItemSize(); ++i) {
      const base::StringPiece key = block.KeyPiece(i);
      // Without this flag the first key would differ from the still empty current_key and push a
      // group with no values, which the iterators rely on never meeting.
      if (first) {
        current_key.assign(key.data(), key.size());
        first = false;
      }
      if (key != base::StringPiece(current_key)) {
        data_.emplace_back(std::move(current_key), std::move(values));
        current_key.assign(key.data(), key.size());
        values.clear();
      }
      values.push_back(block.ValuePiece(i).as_string());
    }
  }
  // No later key closes the last group, so it is added here; a table without entries adds nothing.
  if (!values.empty())
    data_.emplace_back(std::move(current_key), std::move(values));
  // emplace keeps an existing entry, so for groups a, b, a the key a stays at position 0.
  for (size_t i = 0; i < data_.size(); ++i) index_.emplace(data_[i].first, i);
}

SSTable::Iterator* InMemorySSTable::Seek(const std::string& key) const {
  return new InMemoryIterator(this, key);
}

SSTable::Iterator* InMemorySSTable::ReverseSeek(const std::string& key,
                                                ReverseBound bound) const {
  // ReverseLimit turns key and bound into one exclusive upper limit, so the iterator needs a
  // single kind of search.
  return new InMemoryReverseIterator(this, ReverseLimit(key, bound));
}

InMemoryIterator::InMemoryIterator(const InMemorySSTable* sstable,
                                   const std::string& key)
    : sstable_(sstable), cur_it_(sstable->data_.end()), pos_(0) {
  SeekKey(key);
}

InMemoryIterator::~InMemoryIterator() {}

void InMemoryIterator::SeekKey(const std::string& key) {
  InMemoryDataIndex::const_iterator it = sstable_->index_.lower_bound(key);
  if (it == sstable_->index_.end()) {
    // Past the last key: done, as the on-disk iterator.
    OwnCurrent();
    done_ = true;
    return;
  }
  cur_it_ = sstable_->data_.begin() + it->second;
  pos_ = 0;
  // Lets an iterator that had run off the end be used again after a new seek.
  done_ = false;
  LoadItem();
}

bool InMemoryIterator::NextItem() {
  if (pos_ + 1 < static_cast<int>(cur_it_->second.size())) {
    ++pos_;
    return true;
  }
  ++cur_it_;
  if (cur_it_ == sstable_->data_.end()) {
    done_ = true;
    return false;
  }
  pos_ = 0;
  return true;
}

void InMemoryIterator::Next() {
  if (done_) return;
  // At the end cur_it_ points past the last group, so LoadItem must not run.
  if (NextItem()) LoadItem();
}

void InMemoryIterator::LoadItem() {
  SetBorrowed(cur_it_->first, cur_it_->second[pos_]);
}

// The last group of the key before `limit` in the index is the last group
// of the keys below it: groups are in key order in a table whose keys are.
InMemoryReverseIterator::InMemoryReverseIterator(const InMemorySSTable* sstable,
                                                 const std::string& limit)
    : sstable_(sstable), group_(0), pos_(0) {
  InMemoryDataIndex::const_iterator it = sstable_->index_.lower_bound(limit);
  if (it == sstable_->index_.begin()) return;  // Done: no key below.
  group_ = std::prev(it)->second;
  // Cannot wrap below zero, since Init stores no group without values.
  pos_ = sstable_->data_[group_].second.size() - 1;
  done_ = false;
  LoadItem();
}

InMemoryReverseIterator::~InMemoryReverseIterator() {}

void InMemoryReverseIterator::Next() {
  if (done_) return;
  // Both positions are unsigned, so each is tested before it is lowered. With groups a:{1,2} and
  // b:{3}, a walk from b gives 3, 2, 1 and is then done.
  if (pos_ > 0) {
    --pos_;
  } else if (group_ > 0) {
    --group_;
    pos_ = sstable_->data_[group_].second.size() - 1;
  } else {
    done_ = true;
    return;
  }
  LoadItem();
}

void InMemoryReverseIterator::SeekKey(const std::string& /*key*/) {
  LOG(FATAL) << "Not supported!";
}

void InMemoryReverseIterator::LoadItem() {
  const auto& group = sstable_->data_[group_];
  SetBorrowed(group.first, group.second[pos_]);
}

}  // namespace sstable
}  // namespace file
