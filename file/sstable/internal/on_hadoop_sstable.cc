/*
 * Clears the inherited lock_file_ flag at construction, then logs each block load and forwards it
 * to the base loader.
 */
#include "file/sstable/internal/on_hadoop_sstable.h"

#include "base/logging.h"

namespace file {
namespace sstable {

OnHadoopSSTable::OnHadoopSSTable() { lock_file_ = false; }

OnHadoopSSTable::~OnHadoopSSTable() {}

base::shared_ptr<DataBlock> OnHadoopSSTable::LoadDiskDataBlock(
    int block_id) const {
  VLOG(5) << "on hadoop sstable:: load disk data block:" << block_id;
  // Without the class qualifier this virtual call would dispatch back here and recurse endlessly.
  return OnDiskSSTable::LoadDiskDataBlock(block_id);
}

}  // namespace sstable
}  // namespace file
