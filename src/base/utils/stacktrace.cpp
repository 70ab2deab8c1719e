#include "base/utils/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <typeinfo>

namespace utils {
namespace {

// The function symbols of one ELF file's full symbol table. dladdr only sees exported
// symbols, while the compiler moves throw paths into local ".cold" parts and tests
// keep helpers in anonymous namespaces; the full table names those too.
class SymbolTable {
 public:
  explicit SymbolTable(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      void* map =
          mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        Load(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size));
        munmap(map, static_cast<std::size_t>(st.st_size));
      }
    }
    close(fd);
  }

  // The name of the function holding the address, relative to the file's load base.
  const std::string* Find(std::uint64_t addr, std::uint64_t& offset) const {
    auto it = std::upper_bound(syms_.begin(), syms_.end(), addr,
                               [](std::uint64_t a, const Sym& s) { return a < s.start; });
    if (it == syms_.begin()) return nullptr;
    --it;
    if (addr >= it->start + it->size) return nullptr;
    offset = addr - it->start;
    return &it->name;
  }
  bool Relative() const { return relative_; }

 private:
  struct Sym {
    std::uint64_t start, size;
    std::string name;
  };

  void Load(const char* base, std::size_t len) {
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) {
      return;
    }
    relative_ = eh->e_type == ET_DYN;
    if (eh->e_shoff == 0 || eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr) > len) return;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      if (sh[i].sh_offset + sh[i].sh_size > len || strs.sh_offset + strs.sh_size > len) return;
      const auto* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      const std::size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
      for (std::size_t k = 0; k < n; ++k) {
        if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_value == 0 ||
            sym[k].st_size == 0 || sym[k].st_name >= strs.sh_size) {
          continue;
        }
        syms_.push_back(
            {sym[k].st_value, sym[k].st_size, std::string(base + strs.sh_offset + sym[k].st_name)});
      }
    }
    std::sort(syms_.begin(), syms_.end(),
              [](const Sym& a, const Sym& b) { return a.start < b.start; });
  }

  std::vector<Sym> syms_;
  bool relative_ = false;
};

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = status == 0 && demangled ? demangled : name;
  std::free(demangled);
  return s;
}

}  // namespace

StackTrace StackTrace::LastThrown() {
  StackTrace t;
  int count = 0;
  void* const* frames = LastThrowFrames(count);
  // Frame 0 is the interposer itself.
  for (int i = 1; i < count; ++i) t.frames_.push_back(frames[i]);
  return t;
}

std::string StackTrace::ToString() const {
  std::map<std::string, std::unique_ptr<SymbolTable>> tables;  // one read per file
  std::string out;
  char buf[64];
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    std::snprintf(buf, sizeof buf, "#%zu ", i);
    out += buf;
    // Frames are return addresses: the call lies just before one, and a call to a
    // function that never returns may be the last instruction of its caller.
    const auto addr = reinterpret_cast<std::uintptr_t>(frames_[i]);
    const auto call = addr - 1;
    Dl_info info{};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a return address, looked up as one
    const bool found = dladdr(reinterpret_cast<void*>(call), &info) != 0;
    std::string name;
    std::uint64_t offset = 0;
    if (found && info.dli_fname != nullptr) {
      auto& table = tables[info.dli_fname];
      if (!table) table = std::make_unique<SymbolTable>(info.dli_fname);
      const std::uint64_t rel =
          call - (table->Relative() ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0);
      if (const std::string* sym = table->Find(rel, offset)) {
        name = Demangle(sym->c_str());
        offset += 1;
      }
    }
    if (name.empty() && found && info.dli_sname != nullptr) {
      name = Demangle(info.dli_sname);
      offset = addr - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    }
    if (name.empty()) {
      std::snprintf(buf, sizeof buf, "%p", frames_[i]);
      out += buf;
    } else {
      out += name;
      std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(offset));
      out += buf;
    }
    if (found && info.dli_fname != nullptr) {
      out += " (";
      out += info.dli_fname;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

}  // namespace utils
