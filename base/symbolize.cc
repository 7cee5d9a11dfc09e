#include "base/symbolize.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

namespace base {
namespace internal {

namespace {

// Reads exactly len bytes at offset, retrying on EINTR.
bool ReadAt(int fd, void* buf, size_t len, off_t offset) {
  char* out = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = pread(fd, out, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    len -= n;
    offset += n;
  }
  return true;
}

// Copies the NUL-terminated string at offset into buf (truncated).
bool ReadString(int fd, off_t offset, char* buf, size_t len) {
  if (len == 0) return false;
  ssize_t n;
  do {
    n = pread(fd, buf, len - 1, offset);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf[n] = '\0';
  return buf[0] != '\0';
}

// Searches one symbol table section for a function containing addr (an
// address relative to the object's link-time layout).
bool FindInSymbolTable(int fd, const Elf64_Shdr& symtab,
                       const Elf64_Shdr& strtab, uint64_t addr, char* buf,
                       size_t len) {
  if (symtab.sh_entsize != sizeof(Elf64_Sym)) return false;
  const size_t count = symtab.sh_size / sizeof(Elf64_Sym);
  Elf64_Sym chunk[64];
  for (size_t i = 0; i < count; i += 64) {
    size_t n = count - i < 64 ? count - i : 64;
    if (!ReadAt(fd, chunk, n * sizeof(Elf64_Sym),
                symtab.sh_offset + i * sizeof(Elf64_Sym))) {
      return false;
    }
    for (size_t j = 0; j < n; ++j) {
      const Elf64_Sym& sym = chunk[j];
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF)
        continue;
      if (addr >= sym.st_value && addr < sym.st_value + sym.st_size) {
        return ReadString(fd, strtab.sh_offset + sym.st_name, buf, len);
      }
    }
  }
  return false;
}

// Looks addr up in the symbol tables of the ELF file open as fd.
bool FindInElfFile(int fd, uint64_t addr, char* buf, size_t len) {
  Elf64_Ehdr ehdr;
  if (!ReadAt(fd, &ehdr, sizeof(ehdr), 0)) return false;
  if (memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 ||
      ehdr.e_ident[EI_CLASS] != ELFCLASS64 ||
      ehdr.e_shentsize != sizeof(Elf64_Shdr)) {
    return false;
  }
  // Prefer the full table; the dynamic one was already tried by dladdr.
  for (uint32_t type : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (int i = 0; i < ehdr.e_shnum; ++i) {
      Elf64_Shdr shdr, strtab;
      if (!ReadAt(fd, &shdr, sizeof(shdr), ehdr.e_shoff + i * sizeof(shdr)))
        return false;
      if (shdr.sh_type != type || shdr.sh_link >= ehdr.e_shnum) continue;
      if (!ReadAt(fd, &strtab, sizeof(strtab),
                  ehdr.e_shoff + shdr.sh_link * sizeof(strtab))) {
        return false;
      }
      if (FindInSymbolTable(fd, shdr, strtab, addr, buf, len)) return true;
    }
  }
  return false;
}

}  // namespace

bool Symbolize(const void* pc, char* buf, size_t len) {
  if (buf == nullptr || len == 0) return false;
  Dl_info info;
  struct link_map* map = nullptr;
  if (dladdr1(pc, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ==
      0) {
    return false;
  }
  if (info.dli_sname != nullptr && info.dli_sname[0] != '\0') {
    size_t n = strlen(info.dli_sname);
    if (n >= len) n = len - 1;
    memcpy(buf, info.dli_sname, n);
    buf[n] = '\0';
    return true;
  }
  if (map == nullptr) return false;
  // The main program has an empty name in the link map.
  const char* path = (info.dli_fname != nullptr && info.dli_fname[0] != '\0' &&
                      map->l_name != nullptr && map->l_name[0] != '\0')
                         ? info.dli_fname
                         : "/proc/self/exe";
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const uint64_t addr = reinterpret_cast<uintptr_t>(pc) - map->l_addr;
  bool found = FindInElfFile(fd, addr, buf, len);
  close(fd);
  return found;
}

}  // namespace internal
}  // namespace base
