/*
 * C interface of the sstable library: sixteen functions with C linkage for
 * callers written in other languages (C, Python ctypes, ...).
 *
 * Conventions:
 *  - Handles (SSTable*, Iterator*, SingleSSTableBuilder*) are opaque; the
 *    caller only passes them back. A table comes from OpenSSTable and goes to
 *    CloseSSTable; an iterator comes from CreateIterator and goes to
 *    DeleteIterator, before its table is closed; a builder comes from
 *    CreateSSTableBuilder and is consumed (flushed and destroyed) by
 *    BuildSSTable.
 *  - Strings going in (paths, keys, values, metadata) are NUL-terminated;
 *    the bytes before the first zero byte are used, so a key holding a zero
 *    byte cannot be passed in.
 *  - Bytes coming out are returned as a ByteArray by value (16 bytes: a
 *    pointer and a 64-bit length). The caller owns every ByteArray it
 *    receives, also one of length 0, and releases it with FreeByteArray.
 *    The bytes are not NUL-terminated and may contain zero bytes. An array
 *    stays valid after its iterator moves or its table is closed.
 *  - NULL: OpenSSTable returns NULL when the file cannot be opened or is not
 *    a valid table. SSTableGetValue returns data == NULL (length 0) for an
 *    absent key; a present key with an empty value gives a non-NULL array of
 *    length 0. CloseSSTable(NULL), DeleteIterator(NULL) and FreeByteArray of
 *    a NULL array do nothing. Every other pointer argument must be a live
 *    handle or a valid C string: it is not checked.
 *  - bool is the one-byte C99 bool.
 * Thread-safety: calls on one table handle are as safe as the table's own
 * operations; an iterator or builder handle belongs to one thread at a time.
 */
#ifndef FILE_SSTABLE_PUBLIC_SSTABLE_C_H_
#define FILE_SSTABLE_PUBLIC_SSTABLE_C_H_

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define SSTABLE_C_EXPORT __attribute__((visibility("default")))
#else
#define SSTABLE_C_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. */
typedef struct SSTable SSTable;
typedef struct Iterator Iterator;
typedef struct SingleSSTableBuilder SingleSSTableBuilder;

/* Bytes handed to the caller: a heap array of `length` bytes, released with
 * FreeByteArray. */
typedef struct ByteArray {
  char* data;
  size_t length;
} ByteArray;

/* Reading. */

/* Opens and validates the table at `path`; NULL on failure. Caller owns the
 * result and releases it with CloseSSTable. */
SSTABLE_C_EXPORT SSTable* OpenSSTable(const char* path);
/* Destroys the table; NULL is allowed. */
SSTABLE_C_EXPORT void CloseSSTable(SSTable* sstable);
/* Releases byteArray.data; a NULL data pointer is allowed. */
SSTABLE_C_EXPORT void FreeByteArray(ByteArray byteArray);
/* Value of the first entry with `key`; data NULL and length 0 when absent. */
SSTABLE_C_EXPORT ByteArray SSTableGetValue(SSTable* sstable, const char* key);
/* User metadata item `key`; never NULL, length 0 when absent or empty. */
SSTABLE_C_EXPORT ByteArray GetMetaData(SSTable* sstable, const char* key);
/* Number of entries recorded in the table. */
SSTABLE_C_EXPORT int GetEntryCount(SSTable* sstable);

/* New iterator at the first entry whose key is not less than `key` ("" is
 * the first entry). Caller owns it; delete it before closing the table. */
SSTABLE_C_EXPORT Iterator* CreateIterator(SSTable* sstable, const char* key);
/* Key of the current entry, as a new array. Requires IteratorHasNext. */
SSTABLE_C_EXPORT ByteArray IteratorGetKey(Iterator* iterator);
/* Value of the current entry, as a new array. Requires IteratorHasNext. */
SSTABLE_C_EXPORT ByteArray IteratorGetValue(Iterator* iterator);
/* True while the iterator stands on an entry. */
SSTABLE_C_EXPORT bool IteratorHasNext(Iterator* iterator);
/* Moves to the next entry in key order. */
SSTABLE_C_EXPORT void IteratorNext(Iterator* iterator);
/* Destroys the iterator; NULL is allowed. */
SSTABLE_C_EXPORT void DeleteIterator(Iterator* iterator);

/* Building (entries in any order, held in memory, 4096-byte blocks, no
 * compression). */

/* New builder writing `path` (must not be empty). Consumed by BuildSSTable. */
SSTABLE_C_EXPORT SingleSSTableBuilder* CreateSSTableBuilder(const char* path);
/* Adds an entry; equal keys are all kept, in call order. */
SSTABLE_C_EXPORT void SetKV(SingleSSTableBuilder* builder, const char* key,
                            const char* value);
/* Adds a metadata item; for a repeated key the first value stays. */
SSTABLE_C_EXPORT void SetMetaData(SingleSSTableBuilder* builder,
                                  const char* key, const char* value);
/* Writes the table and destroys the builder. Success is not reported: open
 * the path afterwards to find out (no entries means no file). */
SSTABLE_C_EXPORT void BuildSSTable(SingleSSTableBuilder* builder);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* FILE_SSTABLE_PUBLIC_SSTABLE_C_H_ */
