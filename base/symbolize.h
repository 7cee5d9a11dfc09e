// Address-to-symbol lookup for stack traces.
//
// Symbolize finds the (mangled) name of the function that contains an
// address: first from the dynamic symbols of the loaded object (dladdr),
// then from the object file's full symbol table, so that functions that
// are not exported still get names. Allocates nothing and never logs
// through LOG (it runs while a FATAL message is being built).
// Thread-safety: safe to call from any thread.
#ifndef BASE_SYMBOLIZE_H_
#define BASE_SYMBOLIZE_H_

#include <cstddef>

namespace base {
namespace internal {

// Writes the NUL-terminated symbol name of the function containing pc into
// buf (len bytes, truncated). Returns false when no symbol is found.
bool Symbolize(const void* pc, char* buf, size_t len);

}  // namespace internal
}  // namespace base

#endif  // BASE_SYMBOLIZE_H_
