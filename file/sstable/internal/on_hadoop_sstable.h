// file::sstable::OnHadoopSSTable: a variant of the on-disk table whose block
// loader takes no file lock. Nothing in the library creates one (Open refuses
// the ON_HADOOP type); it exists for callers that build it themselves.
// Thread-safety: used by one thread at a time.
#ifndef FILE_SSTABLE_INTERNAL_ON_HADOOP_SSTABLE_H_
#define FILE_SSTABLE_INTERNAL_ON_HADOOP_SSTABLE_H_

#include "file/sstable/internal/on_disk_sstable.h"

namespace file {
namespace sstable {

class OnHadoopSSTable : public OnDiskSSTable {
 public:
  OnHadoopSSTable();
  ~OnHadoopSSTable() override;

  // As the on-disk loader, without taking the file lock.
  base::shared_ptr<DataBlock> LoadDiskDataBlock(int block_id) const override;

 private:
  DISALLOW_COPY_AND_ASSIGN(OnHadoopSSTable);
};

}  // namespace sstable
}  // namespace file

#endif  // FILE_SSTABLE_INTERNAL_ON_HADOOP_SSTABLE_H_
