// Merged view over many tables (implementation in progress).

#include "file/sstable/public/merged_sstable.h"

#include "base/logging.h"

namespace file {

class MergedSSTable::Impl {};

MergedSSTable::MergedSSTable() : impl_(new Impl) {}
MergedSSTable::~MergedSSTable() {}
const std::string MergedSSTable::GetMetaData(const std::string&) const {
  return std::string();
}
void MergedSSTable::IterMetaData(MetaDataCallback*) const {}
int MergedSSTable::EntryCount() const { return 0; }
SSTable::Iterator* MergedSSTable::Seek(const std::string&) const {
  LOG(FATAL) << "Not implemented yet";
  return nullptr;
}
SSTable::Iterator* MergedSSTable::NewReverseIterator() const {
  LOG(FATAL) << "Not implemented yet";
  return nullptr;
}
bool MergedSSTable::Lookup(const std::string&, std::string*) const {
  return false;
}
file::Status MergedSSTable::Get(const std::string&, std::string*) const {
  return file::Status::NotFound("key not found");
}
bool MergedSSTable::Open(const std::vector<std::string>&, SSTable::Type,
                         bool) {
  return false;
}
bool MergedSSTable::OpenByPatterns(const std::string&, SSTable::Type, bool) {
  return false;
}
bool MergedSSTable::LoadSSTable(const std::string&, SSTable::Type, bool) {
  return false;
}
void MergedSSTable::GetPaths(std::vector<std::string>* paths) const {
  paths->clear();
}

}  // namespace file
