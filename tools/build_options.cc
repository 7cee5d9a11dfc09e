/*
 * Declares the --no-checksums switch and later turns its absence into block checksums on the build
 * option; the declaration has to precede Args::Parse, and applying it has to follow.
 */
#include "tools/build_options.h"

namespace sstable_tool {

const char kChecksumOptionUsage[] =
    "  --no-checksums     writes no block checksums (by default the XXH3\n"
    "                     checksum of every data block is kept in the\n"
    "                     metadata item sstable.BLOCK_XXH3_64, and readers\n"
    "                     check each block when they load it)\n";

void AddChecksumOption(Args* args) { args->AddSwitch("no-checksums"); }

void ApplyChecksumOption(const Args& args, file::SSTableBuildOption* option) {
  option->SetWriteBlockChecksums(!args.Has("no-checksums"));
}

}  // namespace sstable_tool
