// Build options that every table-writing command of the sstable tool shares
// (build, and the merge and shard commands): block checksums are written by
// default, `--no-checksums` writes the plain layout.
// Thread-safety: single-threaded command-line code.
#ifndef TOOLS_BUILD_OPTIONS_H_
#define TOOLS_BUILD_OPTIONS_H_

#include "file/sstable/public/sstable_builder.h"
#include "tools/args.h"

namespace sstable_tool {

// Usage lines of the shared options, for a command's help text.
extern const char kChecksumOptionUsage[];

// Declares the shared options on `args`.
void AddChecksumOption(Args* args);

// Sets the parsed shared options on `option`: checksums unless
// --no-checksums was given.
void ApplyChecksumOption(const Args& args, file::SSTableBuildOption* option);

}  // namespace sstable_tool

#endif  // TOOLS_BUILD_OPTIONS_H_
