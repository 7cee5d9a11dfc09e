/* sstable._speedups: every call the binding makes per entry or per lookup
 * (point lookups, iteration batches, entries handed to a builder, the Dask
 * split's routing and grouping of entries by shard) as a CPython extension over
 * the library's C interface. The binding requires it; its cold calls (opening,
 * options, metadata) go through ctypes.
 *
 * The module does not link the library: the binding binds it to the very
 * functions it loaded through ctypes (bind() takes their addresses), so both
 * share one library instance and one handle space. A lookup of a cached
 * block from Python takes a fraction of the time it takes through ctypes,
 * which builds and checks every argument anew per call.
 * Every function expects the caller (python/sstable/__init__.py) to hold a
 * reference to the handle's owner for the length of the call.
 *
 * Thread-safety: the library is called with the interpreter lock released,
 * as ctypes does, so lookups from many Python threads run in parallel. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

typedef int (*GetIntoFn)(const void*, const char*, size_t, char*, size_t,
                         size_t*, char**);
typedef char* (*NextBatchFn)(void*, int, size_t, size_t, size_t*, char**);
typedef void (*FreeFn)(void*);
typedef int (*LastErrorCodeFn)(void);
typedef bool (*AddBatchFn)(void*, const char*, const uint64_t*, size_t, char**);
typedef bool (*ShardBatchFn)(const void*, const char*, const uint64_t*, size_t,
                             int32_t*);
typedef bool (*AddPackedFn)(void*, const char*, size_t, const uint64_t*, size_t,
                            char**);

static GetIntoFn get_into;
static NextBatchFn next_batch;
static FreeFn sst_free;
static LastErrorCodeFn last_error_code;
static AddBatchFn add_batch;
static AddPackedFn add_packed;
static ShardBatchFn shard_batch;
static PyObject* error_for; /* error_for(code, reason) -> exception */

enum { KEYS = 1, VALUES = 2, ENTRIES = 3 };

/* Turns a reason text set by the library into the pending exception, of
 * the class error_for gives the thread's last error code, and frees it;
 * returns NULL. Called right after the failed call, on its thread. */
static PyObject* RaiseReason(char* reason) {
  const int code = last_error_code();
  PyObject* text =
      reason == NULL
          ? PyUnicode_FromString("the library failed without a reason")
          : PyUnicode_DecodeUTF8(reason, strlen(reason), "replace");
  sst_free(reason);
  if (text == NULL) return NULL;
  PyObject* error = PyObject_CallFunction(error_for, "iO", code, text);
  Py_DECREF(text);
  if (error != NULL) {
    PyErr_SetObject((PyObject*)Py_TYPE(error), error);
    Py_DECREF(error);
  }
  return NULL;
}

/* The reason text as a str (frees it), or None when there is none. */
static PyObject* ReasonOrNone(char* reason) {
  if (reason == NULL) Py_RETURN_NONE;
  PyObject* text = PyUnicode_DecodeUTF8(reason, strlen(reason), "replace");
  sst_free(reason);
  return text;
}

static bool Bound(void) {
  if (get_into != NULL) return true;
  PyErr_SetString(PyExc_RuntimeError, "sstable._speedups is not bound");
  return false;
}

/* bind(get_into, next_batch, free, last_error_code, add_batch, add_packed,
 * shard_batch, error_for): the addresses of sst_get_into,
 * sst_iter_next_batch, sst_free, sst_last_error_code, sst_builder_add_batch,
 * sst_builder_add_packed and sst_policy_shard_batch, and the callable that
 * makes the exception of a failed call from its code and reason. */
static PyObject* Bind(PyObject* self, PyObject* args) {
  unsigned long long get, batch, free_fn, code_fn, add, packed, shard;
  PyObject* error;
  if (!PyArg_ParseTuple(args, "KKKKKKKO", &get, &batch, &free_fn, &code_fn,
                        &add, &packed, &shard, &error)) {
    return NULL;
  }
  if (get == 0 || batch == 0 || free_fn == 0 || code_fn == 0 || add == 0 ||
      packed == 0 || shard == 0 || !PyCallable_Check(error)) {
    PyErr_SetString(PyExc_ValueError, "null function address");
    return NULL;
  }
  get_into = (GetIntoFn)(uintptr_t)get;
  next_batch = (NextBatchFn)(uintptr_t)batch;
  sst_free = (FreeFn)(uintptr_t)free_fn;
  last_error_code = (LastErrorCodeFn)(uintptr_t)code_fn;
  add_batch = (AddBatchFn)(uintptr_t)add;
  add_packed = (AddPackedFn)(uintptr_t)packed;
  shard_batch = (ShardBatchFn)(uintptr_t)shard;
  Py_XDECREF(error_for);
  Py_INCREF(error);
  error_for = error;
  Py_RETURN_NONE;
}

/* One sst_get_into call with the interpreter lock released. */
static int GetInto(const void* table, const char* key, size_t key_length,
                   char* buffer, size_t capacity, size_t* length,
                   char** reason) {
  PyThreadState* saved = PyEval_SaveThread();
  const int found =
      get_into(table, key, key_length, buffer, capacity, length, reason);
  PyEval_RestoreThread(saved);
  return found;
}

/* A value longer than the first buffer: looked up again into a bytes object
 * of its size (the table is immutable, but a merged view may answer from a
 * table whose read now fails, so the second answer is checked too). */
static PyObject* GetLong(const void* table, const char* key, size_t key_length,
                         size_t length) {
  for (;;) {
    PyObject* out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)length);
    if (out == NULL) return NULL;
    size_t again = 0;
    char* reason = NULL;
    int found = GetInto(table, key, key_length, PyBytes_AS_STRING(out), length,
                        &again, &reason);
    if (found == 1 && again <= length) {
      if (again < length) _PyBytes_Resize(&out, (Py_ssize_t)again);
      return out;
    }
    Py_DECREF(out);
    if (found < 0) return RaiseReason(reason);
    if (found == 0) Py_RETURN_NONE;
    length = again;
  }
}

/* get(table_address, key: bytes) -> bytes, or None when absent; raises the
 * bound error class when the lookup fails. */
static PyObject* Get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyBytes_CheckExact(args[1])) {
    PyErr_SetString(PyExc_TypeError, "get(table_address, key: bytes)");
    return NULL;
  }
  if (!Bound()) return NULL;
  const void* table = PyLong_AsVoidPtr(args[0]);
  if (table == NULL && PyErr_Occurred()) return NULL;
  const char* key = PyBytes_AS_STRING(args[1]);
  const size_t key_length = (size_t)PyBytes_GET_SIZE(args[1]);
  char buffer[1024];
  size_t length = 0;
  char* reason = NULL;
  int found =
      GetInto(table, key, key_length, buffer, sizeof buffer, &length, &reason);
  if (found < 0) return RaiseReason(reason);
  if (found == 0) Py_RETURN_NONE;
  if (length <= sizeof buffer) {
    return PyBytes_FromStringAndSize(buffer, (Py_ssize_t)length);
  }
  return GetLong(table, key, key_length, length);
}

/* The pieces of a batch array (see sst_iter_next_batch): a list of
 * (key, value) tuples when `what` is ENTRIES, else of bytes. */
static PyObject* DecodeBatch(const char* array, size_t count, int what) {
  /* The array comes from malloc, so its offsets are aligned. */
  const uint64_t* offsets = (const uint64_t*)array;
  PyObject* list = PyList_New((Py_ssize_t)count);
  for (size_t i = 0, p = 0; list != NULL && i < count; ++i) {
    PyObject* item;
    if (what == ENTRIES) {
      item = PyTuple_New(2);
      for (int j = 0; item != NULL && j < 2; ++j, ++p) {
        PyObject* piece = PyBytes_FromStringAndSize(
            array + offsets[p], (Py_ssize_t)(offsets[p + 1] - offsets[p]));
        if (piece == NULL)
          Py_CLEAR(item);
        else
          PyTuple_SET_ITEM(item, j, piece);
      }
    } else {
      item = PyBytes_FromStringAndSize(
          array + offsets[p], (Py_ssize_t)(offsets[p + 1] - offsets[p]));
      ++p;
    }
    if (item == NULL)
      Py_CLEAR(list);
    else
      PyList_SET_ITEM(list, (Py_ssize_t)i, item);
  }
  return list;
}

/* next_batch(iterator_address, what, max_entries, max_bytes) ->
 * (list, reason or None): the next entries of a walk (an empty list at its
 * end); `reason` tells why the walk stopped on a failure. */
static PyObject* NextBatch(PyObject* self, PyObject* args) {
  unsigned long long address;
  int what;
  Py_ssize_t max_entries, max_bytes;
  if (!PyArg_ParseTuple(args, "Kinn", &address, &what, &max_entries,
                        &max_bytes)) {
    return NULL;
  }
  if (!Bound()) return NULL;
  if (what < KEYS || what > ENTRIES || max_entries < 0 || max_bytes < 0) {
    PyErr_SetString(PyExc_ValueError, "bad batch request");
    return NULL;
  }
  size_t count = 0;
  char* reason = NULL;
  PyThreadState* saved = PyEval_SaveThread();
  char* array = next_batch((void*)(uintptr_t)address, what, (size_t)max_entries,
                           (size_t)max_bytes, &count, &reason);
  PyEval_RestoreThread(saved);
  PyObject* list =
      array == NULL ? PyList_New(0) : DecodeBatch(array, count, what);
  if (array != NULL) sst_free(array);
  PyObject* text = ReasonOrNone(reason);
  if (list == NULL || text == NULL) {
    Py_XDECREF(list);
    Py_XDECREF(text);
    return NULL;
  }
  return Py_BuildValue("(NN)", list, text);
}

/* The packed form of `items` (a list of bytes: key, value, key, value ...):
 * their bytes one after another in *data and 2 * n + 1 offsets in *offsets,
 * both PyMem_Malloc'ed. False with an exception set. */
static bool Pack(PyObject* items, char** data, uint64_t** offsets) {
  const Py_ssize_t n = PyList_GET_SIZE(items);
  size_t total = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    if (!PyBytes_CheckExact(item)) {
      PyErr_SetString(PyExc_TypeError, "entries must be bytes");
      return false;
    }
    total += (size_t)PyBytes_GET_SIZE(item);
  }
  *data = PyMem_Malloc(total == 0 ? 1 : total);
  *offsets = PyMem_Malloc(sizeof(uint64_t) * (size_t)(n + 1));
  if (*data == NULL || *offsets == NULL) {
    PyMem_Free(*data);
    PyMem_Free(*offsets);
    PyErr_NoMemory();
    return false;
  }
  uint64_t at = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    (*offsets)[i] = at;
    memcpy(*data + at, PyBytes_AS_STRING(item), PyBytes_GET_SIZE(item));
    at += (uint64_t)PyBytes_GET_SIZE(item);
  }
  (*offsets)[n] = at;
  return true;
}

/* add_batch(builder_address, items: list of bytes): hands len(items) // 2
 * entries (key, value, key, value ...; an even count) to the builder in one
 * call; raises the error of a refused entry or a failed write. */
static PyObject* AddBatch(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs) {
  if (nargs != 2 || !PyList_CheckExact(args[1]) ||
      PyList_GET_SIZE(args[1]) % 2 != 0) {
    PyErr_SetString(PyExc_TypeError,
                    "add_batch(builder_address, items: list of 2n bytes)");
    return NULL;
  }
  if (!Bound()) return NULL;
  void* builder = PyLong_AsVoidPtr(args[0]);
  if (builder == NULL && PyErr_Occurred()) return NULL;
  char* data;
  uint64_t* offsets;
  if (!Pack(args[1], &data, &offsets)) return NULL;
  char* reason = NULL;
  PyThreadState* saved = PyEval_SaveThread();
  const bool ok = add_batch(builder, data, offsets,
                            (size_t)PyList_GET_SIZE(args[1]) / 2, &reason);
  PyEval_RestoreThread(saved);
  PyMem_Free(data);
  PyMem_Free(offsets);
  if (!ok) return RaiseReason(reason);
  Py_RETURN_NONE;
}

/* add_packed(builder_address, data, offsets): sst_builder_add_packed over
 * the buffers of `data` (bytes-like) and `offsets` (8-byte unsigned items,
 * as array('Q')); both stay exported, so unchanged, during the call. */
static PyObject* AddPacked(PyObject* self, PyObject* args) {
  unsigned long long address;
  Py_buffer data, offsets;
  if (!PyArg_ParseTuple(args, "Ky*y*", &address, &data, &offsets)) {
    return NULL;
  }
  PyObject* result = NULL;
  if (!Bound()) {
    /* the exception is set */
  } else if (offsets.itemsize != sizeof(uint64_t) ||
             offsets.len % (Py_ssize_t)sizeof(uint64_t) != 0) {
    PyErr_SetString(PyExc_TypeError, "offsets must be 8-byte unsigned items");
  } else {
    char* reason = NULL;
    PyThreadState* saved = PyEval_SaveThread();
    const bool ok = add_packed((void*)(uintptr_t)address, data.buf,
                               (size_t)data.len, offsets.buf,
                               (size_t)offsets.len / sizeof(uint64_t), &reason);
    PyEval_RestoreThread(saved);
    if (ok) {
      Py_INCREF(Py_None);
      result = Py_None;
    } else {
      RaiseReason(reason);
    }
  }
  PyBuffer_Release(&data);
  PyBuffer_Release(&offsets);
  return result;
}

/* Stores `value` at `at` as 8 little-endian bytes. */
static void PutLittleEndian64(char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = (char)(value >> (8 * i));
}

/* Checks the routes and entries of a chunk (n keys and values, borrowed)
 * and counts, per shard, its entries and their bytes; false with the
 * exception set. */
static bool CountShards(PyObject* const* keys, PyObject* const* values,
                        Py_ssize_t n, const int32_t* route, int shards,
                        Py_ssize_t* counts, uint64_t* sizes) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int32_t shard = route[i];
    if (shard < 0 || shard >= shards) {
      PyErr_Format(PyExc_ValueError, "entry %zd routed to shard %d of %d", i,
                   (int)shard, shards);
      return false;
    }
    if (!PyBytes_CheckExact(keys[i]) || !PyBytes_CheckExact(values[i])) {
      PyErr_SetString(PyExc_TypeError, "keys and values must be bytes");
      return false;
    }
    ++counts[shard];
    sizes[shard] += (uint64_t)PyBytes_GET_SIZE(keys[i]) +
                    (uint64_t)PyBytes_GET_SIZE(values[i]);
  }
  return true;
}

/* Lays out the records end to end in `into` (grown when too small), each
 * shard's header written, and sets item s of `lengths` (a new list of
 * `shards` empty items) to record s's size (0 for a shard without
 * entries); *offsets[s] and *data[s] point at shard s's offsets and bytes.
 * False with the exception set. It makes no object the cyclic collector
 * tracks, so no finalizer can run and change the entries. */
static bool LayOutRecords(PyObject* into, PyObject* lengths, int shards,
                          const Py_ssize_t* counts, const uint64_t* sizes,
                          char** offsets, char** data) {
  uint64_t total = 0;
  for (int s = 0; s < shards; ++s) {
    if (counts[s] > 0)
      total += 16 + 8 * (2 * (uint64_t)counts[s] + 1) + sizes[s];
  }
  if ((uint64_t)PyByteArray_GET_SIZE(into) < total &&
      PyByteArray_Resize(into, (Py_ssize_t)total) != 0) {
    return false;
  }
  char* at = PyByteArray_AS_STRING(into);
  for (int s = 0; s < shards; ++s) {
    const uint64_t count = counts[s] > 0 ? 2 * (uint64_t)counts[s] + 1 : 0;
    const uint64_t length = count > 0 ? 16 + 8 * count + sizes[s] : 0;
    PyObject* item = PyLong_FromUnsignedLongLong(length);
    if (item == NULL) return false;
    PyList_SET_ITEM(lengths, s, item);
    if (count == 0) continue;
    PutLittleEndian64(at, sizes[s]);
    PutLittleEndian64(at + 8, count);
    memset(at + 16, 0, 8); /* the first offset */
    offsets[s] = at + 24;
    data[s] = at + 16 + 8 * count;
    at += length;
  }
  return true;
}

/* Copies the checked entries into their records (cursors from
 * LayOutRecords: shards offset cursors, then shards data cursors). */
static void CopyEntries(PyObject* const* keys, PyObject* const* values,
                        Py_ssize_t n, const int32_t* route, int shards,
                        char** cursors, uint64_t* written) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int32_t s = route[i];
    PyObject* pair[2] = {keys[i], values[i]};
    for (int j = 0; j < 2; ++j) {
      const Py_ssize_t length = PyBytes_GET_SIZE(pair[j]);
      memcpy(cursors[shards + s], PyBytes_AS_STRING(pair[j]), length);
      cursors[shards + s] += length;
      written[s] += (uint64_t)length;
      memcpy(cursors[s], &written[s], 8);
      cursors[s] += 8;
    }
  }
}

/* Groups a chunk of n entries (borrowed keys and values) by shard into
 * bucket records in `into`, entry i going to shard route[i]; sets the
 * items of `lengths` (see LayOutRecords). Returns `lengths`, or NULL with
 * the exception set and `lengths` released. Runs no Python code. */
static PyObject* Group(PyObject* const* keys, PyObject* const* values,
                       Py_ssize_t n, const int32_t* route, int shards,
                       PyObject* into, PyObject* lengths) {
  Py_ssize_t* counts = PyMem_Calloc((size_t)shards, sizeof(*counts));
  uint64_t* sizes = PyMem_Calloc((size_t)shards, sizeof(*sizes));
  char** cursors = PyMem_Calloc(2 * (size_t)shards, sizeof(*cursors));
  bool ok = counts != NULL && sizes != NULL && cursors != NULL;
  if (!ok) PyErr_NoMemory();
  ok = ok && CountShards(keys, values, n, route, shards, counts, sizes) &&
       LayOutRecords(into, lengths, shards, counts, sizes, cursors,
                     cursors + shards);
  if (ok) {
    memset(sizes, 0, (size_t)shards * sizeof(*sizes)); /* bytes written */
    CopyEntries(keys, values, n, route, shards, cursors, sizes);
  } else {
    Py_CLEAR(lengths);
  }
  PyMem_Free(counts);
  PyMem_Free(sizes);
  PyMem_Free(cursors);
  return lengths;
}

/* The chunk's keys and values (borrowed), their end offsets in the joined
 * keys, their routes and the joined keys, laid out in bytearray `scratch`
 * (grown when too small). */
typedef struct {
  PyObject** keys;
  PyObject** values;
  uint64_t* ends;
  int32_t* route;
  char* joined;
} Unpacked;

/* Unpacks the list `pairs` of (bytes, bytes) tuples into `scratch`; false
 * with TypeError when an item is anything else, or another exception. */
static bool UnpackPairs(PyObject* pairs, PyObject* scratch, Unpacked* out) {
  const Py_ssize_t n = PyList_GET_SIZE(pairs);
  uint64_t key_bytes = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs, i);
    if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 ||
        !PyBytes_CheckExact(PyTuple_GET_ITEM(pair, 0)) ||
        !PyBytes_CheckExact(PyTuple_GET_ITEM(pair, 1))) {
      PyErr_SetString(PyExc_TypeError, "entries must be (bytes, bytes)");
      return false;
    }
    key_bytes += (uint64_t)PyBytes_GET_SIZE(PyTuple_GET_ITEM(pair, 0));
  }
  const uint64_t need = 8 * (uint64_t)(3 * n + 1) + 4 * (uint64_t)n + key_bytes;
  if ((uint64_t)PyByteArray_GET_SIZE(scratch) < need &&
      PyByteArray_Resize(scratch, (Py_ssize_t)need) != 0) {
    return false;
  }
  char* at = PyByteArray_AS_STRING(scratch);
  out->keys = (PyObject**)at;
  out->values = out->keys + n;
  out->ends = (uint64_t*)(out->values + n);
  out->route = (int32_t*)(out->ends + n + 1);
  out->joined = (char*)(out->route + n);
  uint64_t end = 0;
  out->ends[0] = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs, i);
    out->keys[i] = PyTuple_GET_ITEM(pair, 0);
    out->values[i] = PyTuple_GET_ITEM(pair, 1);
    const Py_ssize_t length = PyBytes_GET_SIZE(out->keys[i]);
    memcpy(out->joined + end, PyBytes_AS_STRING(out->keys[i]), length);
    end += (uint64_t)length;
    out->ends[i + 1] = end;
  }
  return true;
}

/* split_pairs(pairs, policy, shards, into, scratch): routes the list
 * `pairs` of (key, value) tuples of bytes with the library's policy object
 * at address `policy` (of `shards` shards; one sst_policy_shard_batch call)
 * and groups them by shard, each shard's in their order, as one bucket
 * record per shard (sstable.dask): the byte count n and the offset count
 * 2m + 1 (little-endian uint64 each), the m entries' offsets (native
 * uint64, ascending from 0 to n), then their key, value, key, value ...
 * bytes. The records go end to end, in shard order, at the start of the
 * bytearray `into`; `scratch`, another bytearray, holds the joined keys and
 * routes. Both grow when too small and are never shrunk, so that a caller
 * reusing them allocates nothing per call. Returns the list of the records'
 * sizes (0 for a shard without entries). TypeError when an entry is not a
 * (bytes, bytes) tuple: the caller converts the chunk and calls again.
 * One call per chunk spares the split the interpreter's work per entry. */
static PyObject* SplitPairs(PyObject* self, PyObject* args) {
  PyObject *pairs, *into, *scratch;
  unsigned long long policy;
  int shards;
  if (!PyArg_ParseTuple(args, "O!KiO!O!", &PyList_Type, &pairs, &policy,
                        &shards, &PyByteArray_Type, &into, &PyByteArray_Type,
                        &scratch)) {
    return NULL;
  }
  if (!Bound()) return NULL;
  if (shards < 1 || policy == 0 || into == scratch) {
    PyErr_SetString(PyExc_ValueError,
                    "split_pairs(pairs, policy, shards, into, scratch): a "
                    "policy, shards >= 1, two buffers");
    return NULL;
  }
  /* Made first: from here on nothing runs that could change the pairs
   * (see LayOutRecords). */
  PyObject* lengths = PyList_New(shards);
  if (lengths == NULL) return NULL;
  Unpacked chunk;
  const Py_ssize_t n = PyList_GET_SIZE(pairs);
  if (!UnpackPairs(pairs, scratch, &chunk)) {
    Py_DECREF(lengths);
    return NULL;
  }
  if (!shard_batch((const void*)(uintptr_t)policy, chunk.joined, chunk.ends,
                   (size_t)n, chunk.route)) {
    PyErr_SetString(PyExc_ValueError, "the policy could not route the keys");
    Py_DECREF(lengths);
    return NULL;
  }
  return Group(chunk.keys, chunk.values, n, chunk.route, shards, into, lengths);
}

static PyMethodDef kMethods[] = {
    {"bind", Bind, METH_VARARGS, "Binds the module to the loaded library."},
    {"get", (PyCFunction)(void (*)(void))Get, METH_FASTCALL,
     "Value of a key, or None."},
    {"next_batch", NextBatch, METH_VARARGS, "Next entries of a walk."},
    {"add_batch", (PyCFunction)(void (*)(void))AddBatch, METH_FASTCALL,
     "Hands entries to a builder."},
    {"add_packed", AddPacked, METH_VARARGS,
     "Hands packed entries to a builder."},
    {"split_pairs", SplitPairs, METH_VARARGS,
     "Routes (key, value) pairs and groups them by shard."},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "sstable._speedups",
    "Per-entry calls of the sstable binding (lookups, batches, builds, "
    "splits).",
    -1, kMethods};

PyMODINIT_FUNC PyInit__speedups(void) { return PyModule_Create(&kModule); }
