/*
 * Extended C interface of the sstable library: binary-safe reading and
 * building for callers in other languages, beside the sixteen functions of
 * sstable_c.h (which stay as they are). Every function here starts with
 * "sst_".
 *
 * Conventions:
 *  - Handles (sst_table_t, sst_iterator_t, sst_options_t, sst_builder_t,
 *    sst_policy_t) are opaque; each comes from one sst_*_create / sst_open
 *    function and goes to its sst_*_destroy / sst_close function, which
 *    accepts NULL. An iterator keeps its table alive: closing a table whose
 *    iterators still exist releases it when the last of them is destroyed.
 *  - Every key, value and metadata item passes as a pointer and an explicit
 *    length and may hold any byte, zero included. A NULL pointer with length
 *    0 is the empty string. Paths and names are NUL-terminated.
 *  - Failures are reported in the manner of LevelDB's c.h: functions that
 *    can fail take `char** errptr` as their last argument and return false,
 *    NULL or -1. On failure *errptr receives a NUL-terminated reason that the
 *    caller releases with sst_free (a reason already in *errptr is released
 *    first); on success *errptr is left as it is. errptr itself must not be
 *    NULL. The reason and its code come from the library's own account of
 *    the failure (the file and the damaged part, the refused argument), so
 *    nothing needs to be read from standard error.
 *  - Bytes handed out (values, batches) are malloc'ed arrays owned by the
 *    caller and released with sst_free; sst_free(NULL) does nothing.
 *  - Misuse the library can detect (a NULL handle, a second build of one
 *    builder, an entry added after the build, a bad option value) is a
 *    failure with a reason, never a crash. A handle that was already
 *    destroyed cannot be detected.
 *  - bool is the one-byte C99 bool; integers are fixed-width.
 * Thread-safety: a table handle may be used from many threads at once (as
 * the table itself); iterator, options and builder handles belong to one
 * thread at a time; a policy handle is read-only after creation. The log
 * routing is process-wide and is set before other threads use the library.
 */
#ifndef FILE_SSTABLE_PUBLIC_SSTABLE_C_EXT_H_
#define FILE_SSTABLE_PUBLIC_SSTABLE_C_EXT_H_

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "file/sstable/public/sstable_c.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sst_table_t sst_table_t;
typedef struct sst_iterator_t sst_iterator_t;
typedef struct sst_options_t sst_options_t;
typedef struct sst_builder_t sst_builder_t;
typedef struct sst_policy_t sst_policy_t;

/* Releases an array or reason text handed out by an sst_ function. */
SSTABLE_C_EXPORT void sst_free(void* ptr);

/* What kind of failure a reason reports, in the manner of LevelDB's status
 * codes: SST_NOT_FOUND (no such file or no file matches), SST_CORRUPTION
 * (damaged table data), SST_IO_ERROR (a file could not be read, written,
 * renamed or removed) and SST_INVALID_ARGUMENT (misuse: a null handle, a
 * bad option value, an entry the builder refuses). */
enum {
  SST_OK = 0,
  SST_NOT_FOUND = 1,
  SST_CORRUPTION = 2,
  SST_INVALID_ARGUMENT = 4,
  SST_IO_ERROR = 5
};

/* The code of the last failure reported through errptr on the calling
 * thread (SST_OK when none was); read it right after the failed call, as
 * errno. Successful calls leave it as it is. */
SSTABLE_C_EXPORT int sst_last_error_code(void);

/* ----------------------------------------------------------------- log */

/* Receives one log line of the library: its severity (0 INFO, 1 WARNING,
 * 2 ERROR, 3 ERROR_REPORT) and its text without header or line end. */
typedef void (*sst_log_fn)(void* arg, int severity, const char* text,
                           size_t length);

/* Routes the library's log lines: lines below `min_severity` are dropped;
 * the others go to `fn` when it is not NULL, else to the library's own log
 * (standard error by default). A FATAL line always takes the library's own
 * path, which ends the process. sst_set_log_handler(NULL, NULL, 0)
 * restores the default. No other sst_ call touches the log: a log message
 * handler the host set (logging::SetLogMessageHandler) stays in place, and
 * when this routing is set it passes every line on to the host's handler
 * it found. Without such a handler, a line below `min_severity` is not
 * even built: it costs nothing. */
SSTABLE_C_EXPORT void sst_set_log_handler(sst_log_fn fn, void* arg,
                                          int min_severity);

/* Sets the process-wide configuration flag `name` (for instance
 * "on_disk_sstable_block_cache", the blocks each on-disk table caches,
 * read when a table is opened) from its text form. False with *errptr for
 * an unknown flag or a value it does not accept (a count or size flag
 * refuses a negative value); the flag then keeps its value. Set flags
 * before other threads use the library. */
SSTABLE_C_EXPORT bool sst_set_flag(const char* name, const char* value,
                                   char** errptr);

/* The text form of the configuration flag `name`'s current value, a
 * NUL-terminated string the caller releases with sst_free; NULL with
 * *errptr for an unknown flag. */
SSTABLE_C_EXPORT char* sst_get_flag(const char* name, char** errptr);

/* The type of the configuration flag `name` as gflags names it: "bool",
 * "int32", "int64", "uint64", "double" or "string", a NUL-terminated
 * string the caller releases with sst_free; NULL with *errptr for an
 * unknown flag. */
SSTABLE_C_EXPORT char* sst_get_flag_type(const char* name, char** errptr);

/* ------------------------------------------------------------- reading */

/* Opens `pattern_list` for reading. When `pattern_list` names one regular file,
 * that table is opened. Otherwise `pattern_list` is a comma-separated list of
 * paths and file-name patterns (wildcards in the last path component; a
 * pattern never matches a table still being written, "*.sstmp"), opened
 * together as one merged view: shard sets are
 * recognised by their set id and a lookup goes to the one shard that can hold
 * the key. With `ignore_bad_files`, shards whose set metadata is damaged are
 * iterated but never routed to. Anything that is not a regular file is refused
 * at once. NULL on failure. Caller owns the result; release it with sst_close.
 */
SSTABLE_C_EXPORT sst_table_t* sst_open(const char* pattern_list,
                                       bool ignore_bad_files, char** errptr);
/* sst_open over `count` paths or patterns, none of them split at commas. */
SSTABLE_C_EXPORT sst_table_t* sst_open_list(const char* const* patterns,
                                            size_t count, bool ignore_bad_files,
                                            char** errptr);
/* sst_open and sst_open_list with every file mapped read-only, whatever the
 * flag on_disk_sstable_mmap says: lookups and scans then read blocks out of
 * the mapping, with no system call per block. A mapped file must not be
 * truncated while the table is open (the process would get SIGBUS). */
SSTABLE_C_EXPORT sst_table_t* sst_open_mapped(const char* pattern_list,
                                              bool ignore_bad_files,
                                              char** errptr);
SSTABLE_C_EXPORT sst_table_t* sst_open_list_mapped(const char* const* patterns,
                                                   size_t count,
                                                   bool ignore_bad_files,
                                                   char** errptr);
/* Releases the table (once its iterators are destroyed); NULL is allowed. */
SSTABLE_C_EXPORT void sst_close(sst_table_t* table);

/* Looks `key` up through the table's own lookup (a merged view routes it).
 * Returns 1 and stores a new array (sst_free; non-NULL also when empty) in
 * *value and its length in *value_length when found; 0 when absent; -1 with
 * *errptr when the lookup failed (an unreadable block). */
SSTABLE_C_EXPORT int sst_get(const sst_table_t* table, const char* key,
                             size_t key_length, char** value,
                             size_t* value_length, char** errptr);
/* sst_get into the caller's buffer of `capacity` bytes: returns 1 and sets
 * *value_length when found; when *value_length > capacity only the first
 * `capacity` bytes were copied (call again with a larger buffer). */
SSTABLE_C_EXPORT int sst_get_into(const sst_table_t* table, const char* key,
                                  size_t key_length, char* buffer,
                                  size_t capacity, size_t* value_length,
                                  char** errptr);

/* Number of entries recorded in the table (a merged view: the sum); -1
 * with *errptr when a table records a negative count. */
SSTABLE_C_EXPORT int64_t sst_entry_count(const sst_table_t* table,
                                         char** errptr);
/* User metadata item `key`: true with a new array in *value (sst_free) when
 * the item has a non-empty value; false (nothing stored) otherwise, with
 * *errptr only when `table` is NULL. */
SSTABLE_C_EXPORT bool sst_metadata(const sst_table_t* table, const char* key,
                                   size_t key_length, char** value,
                                   size_t* value_length, char** errptr);
/* Every user metadata item (of every table of a view, in load order) as
 * one batch in the layout of sst_iter_next_batch. NULL with *errptr only
 * when `table` is NULL. */
SSTABLE_C_EXPORT char* sst_metadata_all(const sst_table_t* table, size_t* count,
                                        char** errptr);

/* Number of table files that the merged view behind `table` dropped when
 * it was opened: a second file for a shard that an earlier file of the same
 * set holds is neither iterated nor looked up. 0 for a single table. When
 * `names` is not NULL it receives the dropped paths, each followed by a NUL
 * byte, in one new array (sst_free), or NULL when there are none; its size
 * goes to *names_length when that is not NULL. -1 with *errptr when `table`
 * is NULL. */
SSTABLE_C_EXPORT int64_t sst_dropped_files(const sst_table_t* table,
                                           char** names, size_t* names_length,
                                           char** errptr);

/* The paths of the table files behind `table` (a view: every kept table,
 * in load order), each followed by a NUL byte, in one new array (sst_free)
 * of *names_length bytes; returns their number, -1 with *errptr when
 * `table` is NULL. */
SSTABLE_C_EXPORT int64_t sst_table_paths(const sst_table_t* table, char** names,
                                         size_t* names_length, char** errptr);
/* The shard files (with entries, in shard order) of the version that the
 * published set NAME names now, as its manifest lists them (paths next to
 * the manifest), each followed by a NUL byte, in one new array (sst_free)
 * of *names_length bytes; returns their number. -1 with *errptr when NAME
 * is not a published set or its manifest cannot be read. */
SSTABLE_C_EXPORT int64_t sst_published_set_files(const char* name, char** names,
                                                 size_t* names_length,
                                                 char** errptr);
/* Up to `parts` - 1 ascending, distinct keys at data-block boundaries
 * that cut the single table `table` into `parts` runs of about equal
 * block counts (a view over many tables: none), as a batch of keys in the
 * layout of sst_iter_next_batch (SST_KEYS); NULL with *count 0 when there
 * are none, with *errptr for a NULL table. */
SSTABLE_C_EXPORT char* sst_table_cut_keys(const sst_table_t* table,
                                          size_t parts, size_t* count,
                                          char** errptr);

/* The split points of the key-range set behind `table` (a shard of one,
 * or a view over one: its item "sstable.SPLIT_POINTS"), as a batch of
 * keys in the layout of sst_iter_next_batch (SST_KEYS) with their number
 * in *count; NULL with *count 0 when there are none. NULL with *errptr
 * for a NULL table or a table whose policy is not "KeyRangeSharding" or
 * whose item is malformed. */
SSTABLE_C_EXPORT char* sst_table_split_points(const sst_table_t* table,
                                              size_t* count, char** errptr);

/* ----------------------------------------------------------- iteration */

/* New iterator over the keys k with lower <= k < upper in key order, or in
 * reverse key order when `reverse`. An empty `lower` is no lower bound; a
 * NULL `upper` is no upper bound. A forward iterator starts by seeking to
 * `lower`; a reverse one by seeking to the last key below `upper` (without
 * reading the entries above it), or starts at the last entry. NULL with
 * *errptr on failure. Caller owns it; release it with sst_iter_destroy. */
SSTABLE_C_EXPORT sst_iterator_t* sst_iter_create(
    const sst_table_t* table, bool reverse, const char* lower,
    size_t lower_length, const char* upper, size_t upper_length, char** errptr);
SSTABLE_C_EXPORT void sst_iter_destroy(sst_iterator_t* iterator);

/* Which parts of each entry a batch carries. */
enum { SST_KEYS = 1, SST_VALUES = 2, SST_ENTRIES = 3 };

/* Moves up to `max_entries` entries (fewer once their bytes reach
 * `max_bytes`, at least one) from the iterator into one new array (release
 * with sst_free) and sets *count. A batch never holds more than `max_bytes`
 * entries either (at least one), so any max_entries, SIZE_MAX included,
 * is bounded by max_bytes. An entry that cannot be held in memory ends
 * the batch before it; as the first entry it makes the call return NULL
 * with *errptr (the entry stays for the next call). Layout: the batch carries m
 * items per entry (m = 2 for SST_ENTRIES: key then value; 1 otherwise) and
 * starts with count * m + 1 little-endian uint64 offsets o[0..count*m] from the
 * start of the array; item j is the bytes [o[j], o[j+1]). Returns NULL
 * with *count 0 at the end of the walk. When the walk stops on a failure
 * (a damaged block), the entries before it are returned and *errptr is
 * set; the next call returns NULL with the same reason. */
SSTABLE_C_EXPORT char* sst_iter_next_batch(sst_iterator_t* iterator, int what,
                                           size_t max_entries, size_t max_bytes,
                                           size_t* count, char** errptr);
/* True while the walk has met no failure; otherwise false with *errptr. */
SSTABLE_C_EXPORT bool sst_iter_status(const sst_iterator_t* iterator,
                                      char** errptr);

/* ------------------------------------------------------------ building */

/* Build options with the library's defaults, the same as the tool's and
 * Python's: codec 2 (none), minimum block size 4096 bytes (the block size
 * of CreateSSTableBuilder), input in any order held in memory. Every
 * setter checks its value against the library's one table of build
 * options (its limits are in the reason of a refusal); the builder checks
 * the whole description (a memory limit with sorted input for one table
 * is refused: it streams with constant memory). */
SSTABLE_C_EXPORT sst_options_t* sst_options_create(void);
SSTABLE_C_EXPORT void sst_options_destroy(sst_options_t* options);
/* Codec by number (0 lzo, 1 zlib, 2 none, 3 gzip, 4 snappy). */
SSTABLE_C_EXPORT bool sst_options_set_codec(sst_options_t* options, int codec,
                                            char** errptr);
/* Codec by name: "none", "lzo", "zlib", "gzip" or "snappy". */
SSTABLE_C_EXPORT bool sst_options_set_codec_name(sst_options_t* options,
                                                 const char* name,
                                                 char** errptr);
/* Minimum uncompressed size of a data block, 1 to 1 GiB. */
SSTABLE_C_EXPORT bool sst_options_set_block_size(sst_options_t* options,
                                                 int64_t block_size,
                                                 char** errptr);
/* Input arrives in ascending key order: streamed with constant memory; a
 * key smaller than the one before it is refused. */
SSTABLE_C_EXPORT bool sst_options_set_sorted_input(sst_options_t* options,
                                                   bool sorted, char** errptr);
/* Input in any order, at most about `bytes` of keys and values held in
 * memory; larger input spills into temporary tables merged at the build,
 * in batches of bytes / 2 (one filling while, with build threads, the
 * previous one is written in the background). 0 holds everything in
 * memory. */
SSTABLE_C_EXPORT bool sst_options_set_memory_limit(sst_options_t* options,
                                                   int64_t bytes,
                                                   char** errptr);

/* Records a checksum of every stored data block, which readers check, so
 * that a damaged block is reported instead of decoded. */
SSTABLE_C_EXPORT bool sst_options_set_block_checksums(sst_options_t* options,
                                                      bool on, char** errptr);

/* Records a Bloom filter of the keys of every table written (about 10 bits
 * per key, item "sstable.BLOOM"), so that a lookup of a key the filter rules
 * out reads no data block: worth it for views over many tables without a
 * sharding policy. Off by default. */
SSTABLE_C_EXPORT bool sst_options_set_bloom(sst_options_t* options, bool on,
                                            char** errptr);

/* Threads that work on each table written, 1 to 256, the caller's
 * included: with N > 1 the caller fills the data blocks while N - 1 worker
 * threads compress and write them in order (uncompressed: one worker, which
 * writes them), and an in-memory build sorts with N threads; the file is
 * the same byte for byte whatever N. Each thread holds about four slots of
 * at least 64 KiB, the writes some 34 more. Default:
 * the flag sstable_build_threads (1: the caller alone, no thread). */
SSTABLE_C_EXPORT bool sst_options_set_threads(sst_options_t* options,
                                              int threads, char** errptr);

/* Pipelined compression, the former name of two threads: on, the caller
 * fills the data blocks while one worker thread compresses and writes them
 * (compressing codecs); the same file byte for byte. Off by default. With
 * sst_options_set_threads the two must agree (threads 2): the second call
 * that disagrees with the first is refused. */
SSTABLE_C_EXPORT bool sst_options_set_pipelined_compression(
    sst_options_t* options, bool on, char** errptr);

/* Shard-set builders (sst_builder_create_sharded) publish the set under
 * its path with versions instead of writing path-00000-of-0000N ...,
 * keeping the newest `keep_versions` (1 or more; 2 by default) versions
 * (see sst_publish_files). Off by default. */
SSTABLE_C_EXPORT bool sst_options_set_publish(sst_options_t* options,
                                              bool publish, int keep_versions,
                                              char** errptr);

/* New builder of one table at `path`. The options are copied. NULL with
 * *errptr on failure. Caller owns it; release it with sst_builder_destroy
 * (a builder destroyed unbuilt leaves nothing under its path). */
SSTABLE_C_EXPORT sst_builder_t* sst_builder_create(const char* path,
                                                   const sst_options_t* options,
                                                   char** errptr);
/* New builder of a shard set of `shards` files path-00000-of-0000N ...
 * (1 to 99999 shards), routing each key with the named policy (NULL:
 * "FingerprintSharding"). The set id is new (sst_new_set_id). The builder
 * holds the set's lock until it is built or destroyed: while it lives,
 * another builder of the same set fails here at once. Its build succeeds
 * when every entry was written: a shard that received no entry has no
 * file (a shard of an earlier set at its name is removed), and a build
 * without any entry fails. The shards are written under staged names and
 * put in place together only once every one is complete; then the files
 * of earlier sets of another shard count under `path` are removed (tables
 * of a set named path-?????-of-?????, one WARNING line each; any other
 * file of that name is named in a WARNING line and kept). A failed build
 * leaves every file under the set's names as it was. What the build did
 * is told by sst_builder_set_report. */
SSTABLE_C_EXPORT sst_builder_t* sst_builder_create_sharded(
    const char* path, int shards, const char* policy,
    const sst_options_t* options, char** errptr);
/* New builder of shard `shard` of a set of `shards` shards with the given
 * set id and policy (NULL: "FingerprintSharding"): writes the file
 * path-0000i-of-0000N (sst_shard_path) with the set's four metadata items
 * "SSTableSetID", "ShardingPolicy", "NumShard" and "ShardID". Every key
 * must belong to this shard under the policy. The file is written as
 * PATH.sstmp under its lock and renamed onto the shard path only when
 * complete, so a shard is never half-written under its final name; a
 * second live writer of the same file fails at once (a set finisher's
 * staging path gives each build of a set names of its own). */
SSTABLE_C_EXPORT sst_builder_t* sst_builder_create_shard(
    const char* path, int shard, int shards, int64_t set_id, const char* policy,
    const sst_options_t* options, char** errptr);
SSTABLE_C_EXPORT void sst_builder_destroy(sst_builder_t* builder);

/* Adds one entry; false with *errptr when the builder refuses it (built
 * already, an empty key with an empty value, which the format cannot
 * store, a key out of order for sorted input, a key of another shard, a
 * write failure). */
SSTABLE_C_EXPORT bool sst_builder_add(sst_builder_t* builder, const char* key,
                                      size_t key_length, const char* value,
                                      size_t value_length, char** errptr);
/* Adds `count` entries packed as in a batch: `offsets` holds 2 * count + 1
 * offsets into `data`, entry i has the key [o[2i], o[2i+1]) and the value
 * [o[2i+1], o[2i+2]). Stops at the first refused entry (false, *errptr);
 * the entries before it were added. */
SSTABLE_C_EXPORT bool sst_builder_add_batch(sst_builder_t* builder,
                                            const char* data,
                                            const uint64_t* offsets,
                                            size_t count, char** errptr);
/* sst_builder_add_batch over `data_length` bytes of `data`, with every
 * offset checked first: `offset_count` is odd (2 * count + 1), the offsets
 * ascend from 0 and the last is `data_length`. Offsets that do not
 * describe `data` so are refused (false, *errptr) before any entry is
 * added; otherwise as sst_builder_add_batch. */
SSTABLE_C_EXPORT bool sst_builder_add_packed(
    sst_builder_t* builder, const char* data, size_t data_length,
    const uint64_t* offsets, size_t offset_count, char** errptr);
/* Adds a metadata item. Refused: the keys the format and the library
 * reserve (the four "hfile." keys of the file info, which a user item
 * would hide, and every key under "sstable."), and for shard builders the
 * four set items. */
SSTABLE_C_EXPORT bool sst_builder_add_metadata(
    sst_builder_t* builder, const char* key, size_t key_length,
    const char* value, size_t value_length, char** errptr);
/* Writes the table (or the shards): true only when every file is complete
 * under its final path. Once only; the handle stays to be destroyed. */
SSTABLE_C_EXPORT bool sst_builder_finish(sst_builder_t* builder, char** errptr);
/* Entries accepted so far; -1 for a NULL builder. */
SSTABLE_C_EXPORT int64_t sst_builder_count(const sst_builder_t* builder);

/* ------------------------------------------------- finishing shard sets */

/* What finishing a shard set did: every shard (written with its entries
 * and bytes, or empty), the files of earlier sets removed, and the files
 * named like shards that are no tables of a set and were kept. Owned by
 * the builder or finisher it comes from, valid while that lives. */
typedef struct sst_set_report_t sst_set_report_t;
/* The report of a shard-set builder (sst_builder_create_sharded) once
 * sst_builder_finish ran, also when it failed; NULL before that and for
 * other builders. */
SSTABLE_C_EXPORT const sst_set_report_t* sst_builder_set_report(
    const sst_builder_t* builder);
/* The shard count of the report (0 when the build failed before it knew
 * its shards). */
SSTABLE_C_EXPORT int sst_set_report_shards(const sst_set_report_t* report);
/* 1 when shard `shard` was written (its entries and file bytes stored
 * through the non-NULL pointers), 0 when it received no entry, -1 for a
 * NULL report or a shard out of range. */
SSTABLE_C_EXPORT int sst_set_report_shard(const sst_set_report_t* report,
                                          int shard, int64_t* entries,
                                          int64_t* bytes);
/* The path of shard `shard` in the finished set (a published set's
 * version file); NULL out of range. */
SSTABLE_C_EXPORT const char* sst_set_report_shard_path(
    const sst_set_report_t* report, int shard);
/* The files of earlier sets the finished set removed: their count, and
 * the path of number `i` (NULL out of range). */
SSTABLE_C_EXPORT size_t
sst_set_report_removed_count(const sst_set_report_t* report);
SSTABLE_C_EXPORT const char* sst_set_report_removed(
    const sst_set_report_t* report, size_t i);
/* The files named like shards that are no tables of a set, left in place:
 * their count, and the path of number `i` (NULL out of range). */
SSTABLE_C_EXPORT size_t
sst_set_report_kept_count(const sst_set_report_t* report);
SSTABLE_C_EXPORT const char* sst_set_report_kept(const sst_set_report_t* report,
                                                 size_t i);

/* The version a publishing build published (0 when it did not publish). */
SSTABLE_C_EXPORT int64_t sst_set_report_version(const sst_set_report_t* report);

/* The finisher of a shard set whose shards are written elsewhere (one
 * sst_builder_create_shard per shard, for example by the workers of a
 * distributed engine): it holds the set's lock from creation to
 * destruction (another build of the set fails at once while it lives),
 * names the staging path under which the shards are written, and puts
 * them in place together. */
typedef struct sst_set_finisher_t sst_set_finisher_t;
/* Takes the lock of the set of `shards` shards (1 to 99999) at `path`.
 * The shards are staged under `staging_path` when it is not NULL (the
 * staging path of an earlier finisher of the set, whose shards were
 * written while no finisher held the lock), else under a new name. NULL
 * with *errptr when the count is refused or a live build holds the lock.
 * Under the lock, staged shards left by killed builds are removed (those
 * of `staging_path` stay). */
SSTABLE_C_EXPORT sst_set_finisher_t* sst_set_finisher_create(
    const char* path, int shards, const char* staging_path, char** errptr);
/* Writes the staging path into `out` of `capacity` bytes (NUL-terminated)
 * and returns the length it needs: shard i is written by
 * sst_builder_create_shard(staging path, i, shards, ...), which names it
 * sst_shard_path(staging path, i, shards), hidden beside the set. */
SSTABLE_C_EXPORT size_t sst_set_finisher_staging_path(
    const sst_set_finisher_t* finisher, char* out, size_t capacity);
/* Finishes the set of id `set_id` and policy `policy` (NULL: the default):
 * `entries` holds, per shard, the entries its writer added (0: no staged
 * file; -1: unknown), or is NULL (all unknown). Checks every staged
 * shard (a table of this set, shard and count, with those entries) and
 * only then puts every one in place under its shard name and removes the
 * files of earlier sets (as sst_builder_create_sharded's build). False
 * with *errptr when a shard is missing, foreign or short, or a file
 * cannot be replaced; every file under the set's names then stays as it
 * was and the staged shards are removed. Once only. */
SSTABLE_C_EXPORT bool sst_set_finisher_finish(sst_set_finisher_t* finisher,
                                              int64_t set_id,
                                              const char* policy,
                                              const int64_t* entries,
                                              char** errptr);
/* As sst_set_finisher_finish, but publishes the set under its path as its
 * next version (see sst_publish_files), keeping the newest
 * `keep_versions`. */
SSTABLE_C_EXPORT bool sst_set_finisher_publish(
    sst_set_finisher_t* finisher, int64_t set_id, const char* policy,
    const int64_t* entries, int keep_versions, char** errptr);
/* The report of sst_set_finisher_finish (NULL before it ran). */
SSTABLE_C_EXPORT const sst_set_report_t* sst_set_finisher_report(
    const sst_set_finisher_t* finisher);
/* Removes the staged shards unless the set was finished, and releases the
 * lock. Accepts NULL. */
SSTABLE_C_EXPORT void sst_set_finisher_destroy(sst_set_finisher_t* finisher);

/* ------------------------------------------------------ published sets */

/* A set published under NAME is a manifest at NAME naming the shard files
 * of one version (NAME.vNNNNN-00000-of-0000N ..., manifest NAME.vNNNNN);
 * a new version is switched to in one rename, so a reader of NAME sees
 * one whole version; sst_open and friends open NAME as that set, opening
 * each shard file only when a lookup or walk needs it. */

/* Publishes the existing shard files `files` (`count` paths) of one
 * complete set (every shard 0 to N-1 once, one set id, policy and count)
 * as the next version of `name`, keeping the newest `keep_versions`; the
 * files stay (the version's shards are hard links to them). Returns the
 * version, or -1 with *errptr (an incomplete or mixed set, a live build
 * of the set). */
SSTABLE_C_EXPORT int64_t sst_publish_files(const char* name,
                                           const char* const* files,
                                           size_t count, int keep_versions,
                                           char** errptr);
/* One kept version of a published set. */
typedef struct {
  int64_t version;
  int64_t set_id;
  int64_t time_ms; /* of the publication, since the epoch */
  int64_t shards;
  int64_t entries;
  int64_t bytes;
  int32_t current; /* 1 for the version NAME names */
} sst_version_info_t;
/* The kept versions of the set published under `name`, oldest first, as
 * a malloc'ed array of *count items (release with sst_free); NULL with
 * *errptr when nothing is published there. */
SSTABLE_C_EXPORT sst_version_info_t* sst_set_versions(const char* name,
                                                      size_t* count,
                                                      char** errptr);
/* Switches `name` back to the kept `version` (0: the newest one older
 * than the current) in one rename, once every shard file of it passes
 * sst_verify_published's checks; the version now published, or -1 with
 * *errptr. */
SSTABLE_C_EXPORT int64_t sst_set_rollback(const char* name, int64_t version,
                                          char** errptr);
/* Checks every shard file of the set published under `name`: present, of
 * its size, with its set items and XXH3 hash. False with *errptr naming
 * the first bad file. */
SSTABLE_C_EXPORT bool sst_verify_published(const char* name, char** errptr);

/* ---------------------------------------------------------- shard sets */

/* A fresh set id: the fingerprint of `path`, "/" and the current time in
 * milliseconds, as a signed number. */
SSTABLE_C_EXPORT int64_t sst_new_set_id(const char* path);
/* Writes the shard file name of `path` (path-%05d-of-%05d) into `out` of
 * `capacity` bytes, NUL-terminated; returns the length it needs. A shard
 * outside [0, shards) or a count outside 1 to 99999 names no file: 0, and
 * `out` holds the empty string. */
SSTABLE_C_EXPORT size_t sst_shard_path(const char* path, int shard, int shards,
                                       char* out, size_t capacity);
/* Removes the shard files that earlier sets of another shard count left
 * under `path`: the tables of a set named path-?????-of-????? as
 * sst_shard_path names them, with a count other than `shards` (which must
 * lie between 1 and 99999), one WARNING line each; any other file of that
 * name is named in a WARNING line and kept. Returns how many were
 * removed; -1 with *errptr for a refused count, or when the directory
 * cannot be read or such a table stays (the others are removed). */
SSTABLE_C_EXPORT int64_t sst_remove_other_shard_counts(const char* path,
                                                       int shards,
                                                       char** errptr);
/* The named policy (NULL: "FingerprintSharding") for `shards` shards, as
 * the merged view and the shard builders use it. NULL with *errptr for an
 * unknown name or a count outside 1 to 99999. */
SSTABLE_C_EXPORT sst_policy_t* sst_policy_create(const char* policy, int shards,
                                                 char** errptr);
SSTABLE_C_EXPORT void sst_policy_destroy(sst_policy_t* policy);
/* Shard of `key` in [0, shards); -1 for a NULL policy. */
SSTABLE_C_EXPORT int sst_policy_shard(const sst_policy_t* policy,
                                      const char* key, size_t key_length);
/* Shards of `count` keys packed as count + 1 offsets into `data` (key i is
 * [o[i], o[i+1])), written to out[0..count) (-1 for offsets out of
 * order). False for a NULL policy or NULL arrays. */
SSTABLE_C_EXPORT bool sst_policy_shard_batch(const sst_policy_t* policy,
                                             const char* data,
                                             const uint64_t* offsets,
                                             size_t count, int32_t* out);
/* Whether the policy reads keys as hexadecimal text (DocIDSharding,
 * DocIDRangeSharding, TavrinWordIDSharding); false for NULL. For such a
 * policy, sst_policy_count_non_hexadecimal tells how many of `count` keys,
 * packed as for sst_policy_shard_batch, are not hexadecimal text ("0x" or
 * "0X" optional, then 1 to 16 hexadecimal digits and nothing else; other
 * keys mostly route to one shard), the index of the first in *first
 * (`count` when none; may be NULL). 0 for the other policies; -1 for a
 * NULL policy, NULL arrays or offsets out of order. */
SSTABLE_C_EXPORT bool sst_policy_reads_hexadecimal(const sst_policy_t* policy);
SSTABLE_C_EXPORT int64_t sst_policy_count_non_hexadecimal(
    const sst_policy_t* policy, const char* data, const uint64_t* offsets,
    size_t count, size_t* first);
/* Key-range sets (policy "KeyRangeSharding"): shard i of n holds the keys
 * k with split[i-1] <= k < split[i] in byte order, for n - 1 ascending
 * split points (equal neighbours allowed: the shards between are empty).
 * The split points are `count` keys packed as count + 1 offsets into
 * `data` (point i is [o[i], o[i+1])).
 *
 * Sets the split points of a key-range policy handle (n - 1 of them);
 * false with *errptr for another policy or points that do not ascend or
 * do not number n - 1. Until then every key goes to shard 0. */
SSTABLE_C_EXPORT bool sst_policy_set_split_points(sst_policy_t* policy,
                                                  const char* data,
                                                  const uint64_t* offsets,
                                                  size_t count, char** errptr);
/* Sets the split points of a key-range set builder (sharded or one
 * shard) before its first entry. A sharded key-range builder without
 * split points chooses them at the build: it cuts the sorted entries into
 * n shards of nearly equal bytes of keys and values, never between two
 * entries of one key. Every shard carries the split points (metadata item
 * "sstable.SPLIT_POINTS"), from which a view routes and scans by range. */
SSTABLE_C_EXPORT bool sst_builder_set_split_points(sst_builder_t* builder,
                                                   const char* data,
                                                   const uint64_t* offsets,
                                                   size_t count, char** errptr);
/* The split points a key-range builder routes by (after the build of a
 * sharded one without given points: the ones it chose), as a batch of
 * keys in the layout of sst_iter_next_batch (SST_KEYS); *count receives
 * their number. NULL with *count 0 when there are none; with *errptr for a
 * NULL builder or one of another policy. */
SSTABLE_C_EXPORT char* sst_builder_split_points(const sst_builder_t* builder,
                                                size_t* count, char** errptr);

/* Shard of one key under a policy given by name; -1 with *errptr for an
 * unknown policy, a count outside 1 to 99999 or a NULL key with a
 * length. */
SSTABLE_C_EXPORT int sst_shard_of(const char* key, size_t key_length,
                                  int shards, const char* policy,
                                  char** errptr);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* FILE_SSTABLE_PUBLIC_SSTABLE_C_EXT_H_ */
