#include "file/sstable/internal/on_hadoop_sstable.h"

#include "base/logging.h"

namespace file {
namespace sstable {

OnHadoopSSTable::OnHadoopSSTable() {}

OnHadoopSSTable::~OnHadoopSSTable() {}

base::shared_ptr<DataBlock> OnHadoopSSTable::LoadDiskDataBlock(
    int block_id) const {
  VLOG(5) << "on hadoop sstable:: load disk data block:" << block_id;
  base::shared_ptr<DataBlock> block;
  if (block_cache_->Get(block_id, &block)) return block;
  return ReadBlock(block_id, false);
}

}  // namespace sstable
}  // namespace file
