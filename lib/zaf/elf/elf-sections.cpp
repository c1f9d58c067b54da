// Section headers into sections: what each header of an ELF file becomes
// (a section, a remembered table header, relocations of another section),
// the type and flags a section name implies, and section groups.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

namespace {

// ---- Special sections -------------------------------------------------------------------------

constexpr uint64_t W = SHF_WRITE, A = SHF_ALLOC, X = SHF_EXECINSTR, TLS = SHF_TLS, EXCLUDE = SHF_EXCLUDE;

// A row whose prefix is its whole string; rule n > 0 rows give the prefix
// length and keep the suffix behind it in the same string.
constexpr elf_special_section row(const char *name, int32_t rule, uint32_t type, uint64_t flags) {
  return {name, static_cast<uint32_t>(std::char_traits<char>::length(name)), rule, type, flags};
}
constexpr elf_special_section suffixed(const char *text, uint32_t prefix_length, int32_t suffix_length,
                                       uint32_t type, uint64_t flags) {
  return {text, prefix_length, suffix_length, type, flags};
}
constexpr elf_special_section table_end = {nullptr, 0, 0, 0, 0};

constexpr elf_special_section special_b[] = {
    row(".bss", -2, SHT_NOBITS, W + A),
    table_end,
};
constexpr elf_special_section special_c[] = {
    row(".comment", 0, SHT_PROGBITS, 0),
    row(".ctf", 0, SHT_PROGBITS, 0),
    table_end,
};
constexpr elf_special_section special_d[] = {
    row(".data", -2, SHT_PROGBITS, W + A),
    row(".data1", 0, SHT_PROGBITS, W + A),
    row(".debug", 0, SHT_PROGBITS, 0),
    row(".debug_line", 0, SHT_PROGBITS, 0),
    row(".debug_info", 0, SHT_PROGBITS, 0),
    row(".debug_abbrev", 0, SHT_PROGBITS, 0),
    row(".debug_aranges", 0, SHT_PROGBITS, 0),
    row(".dynamic", 0, SHT_DYNAMIC, A),
    row(".dynstr", 0, SHT_STRTAB, A),
    row(".dynsym", 0, SHT_DYNSYM, A),
    table_end,
};
constexpr elf_special_section special_f[] = {
    row(".fini", 0, SHT_PROGBITS, A + X),
    row(".fini_array", -2, SHT_FINI_ARRAY, W + A),
    table_end,
};
constexpr elf_special_section special_g[] = {
    row(".gnu.linkonce.b", -2, SHT_NOBITS, W + A),
    row(".gnu.linkonce.n", -2, SHT_NOBITS, W + A),
    row(".gnu.linkonce.p", -2, SHT_PROGBITS, W + A),
    row(".gnu.lto_", -1, SHT_PROGBITS, EXCLUDE),
    row(".got", 0, SHT_PROGBITS, W + A),
    row(".gnu_object_only", 0, SHT_GNU_OBJECT_ONLY, EXCLUDE),
    row(".gnu.version", 0, SHT_GNU_versym, 0),
    row(".gnu.version_d", 0, SHT_GNU_verdef, 0),
    row(".gnu.version_r", 0, SHT_GNU_verneed, 0),
    row(".gnu.liblist", 0, SHT_GNU_LIBLIST, A),
    row(".gnu.conflict", 0, SHT_RELA, A),
    row(".gnu.hash", 0, SHT_GNU_HASH, A),
    table_end,
};
constexpr elf_special_section special_h[] = {
    row(".hash", 0, SHT_HASH, A),
    table_end,
};
constexpr elf_special_section special_i[] = {
    row(".init", 0, SHT_PROGBITS, A + X),
    row(".init_array", -2, SHT_INIT_ARRAY, W + A),
    row(".interp", 0, SHT_PROGBITS, 0),
    table_end,
};
constexpr elf_special_section special_l[] = {
    row(".line", 0, SHT_PROGBITS, 0),
    table_end,
};
constexpr elf_special_section special_n[] = {
    row(".noinit", -2, SHT_NOBITS, W + A),
    row(".note.GNU-stack", 0, SHT_PROGBITS, 0),
    row(".note", -1, SHT_NOTE, 0),
    table_end,
};
constexpr elf_special_section special_p[] = {
    row(".persistent.bss", 0, SHT_NOBITS, W + A),
    row(".persistent", -2, SHT_PROGBITS, W + A),
    row(".preinit_array", -2, SHT_PREINIT_ARRAY, W + A),
    row(".plt", 0, SHT_PROGBITS, A + X),
    table_end,
};
constexpr elf_special_section special_r[] = {
    row(".rodata", -2, SHT_PROGBITS, A),
    row(".rodata1", 0, SHT_PROGBITS, A),
    row(".relr.dyn", 0, SHT_RELR, A),
    row(".rela", -1, SHT_RELA, 0),
    row(".relro_padding", 0, SHT_NOBITS, W + A),
    row(".rel", -1, SHT_REL, 0),
    table_end,
};
constexpr elf_special_section special_s[] = {
    row(".shstrtab", 0, SHT_STRTAB, 0),
    row(".strtab", 0, SHT_STRTAB, 0),
    row(".symtab", 0, SHT_SYMTAB, 0),
    suffixed(".stabstr", 5, 3, SHT_STRTAB, 0),
    table_end,
};
constexpr elf_special_section special_t[] = {
    row(".text", -2, SHT_PROGBITS, A + X),
    row(".tbss", -2, SHT_NOBITS, W + A + TLS),
    row(".tdata", -2, SHT_PROGBITS, W + A + TLS),
    table_end,
};
constexpr elf_special_section special_z[] = {
    row(".zdebug_line", 0, SHT_PROGBITS, 0),
    row(".zdebug_info", 0, SHT_PROGBITS, 0),
    row(".zdebug_abbrev", 0, SHT_PROGBITS, 0),
    row(".zdebug_aranges", 0, SHT_PROGBITS, 0),
    table_end,
};

// The generic table of a name's second letter, or null.
constexpr const elf_special_section *special_table(char letter) {
  switch (letter) {
    case 'b': return special_b;
    case 'c': return special_c;
    case 'd': return special_d;
    case 'f': return special_f;
    case 'g': return special_g;
    case 'h': return special_h;
    case 'i': return special_i;
    case 'l': return special_l;
    case 'n': return special_n;
    case 'p': return special_p;
    case 'r': return special_r;
    case 's': return special_s;
    case 't': return special_t;
    case 'z': return special_z;
    default: return nullptr;
  }
}

// Whether the first length bytes of name and prefix match as strncmp
// compares them.  Most names differ from a prefix in their first bytes,
// which are compared here before the rest.
bool begins_with(const char *name, const char *prefix, size_t length) {
  size_t i = 0;
  for (; i < length && i < 3; i++) {
    if (name[i] != prefix[i]) return false;
    if (name[i] == '\0') return true;
  }
  return i == length || strncmp(name + i, prefix + i, length - i) == 0;
}

// A literal prefix, its length known at compile time.
template <size_t N>
bool starts_with(const char *name, const char (&prefix)[N]) {
  return begins_with(name, prefix, N - 1);
}

// ---- Loading headers ---------------------------------------------------------------------------

// Header types whose load is the building of their section, nothing more.
bool plain_section_type(uint32_t type) {
  switch (type) {
    case SHT_PROGBITS:
    case SHT_HASH:
    case SHT_NOTE:
    case SHT_NOBITS:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_GROUP:
    case SHT_GNU_HASH:
    case SHT_GNU_LIBLIST: return true;
    default: return false;
  }
}

struct loader {
  zaf_file *file;
  elf_file_data *data;
  const elf_backend_ops *backend;
  // The section-name table's bytes, once read and ending in a NUL, and
  // their count; null before.
  const char *names = nullptr;
  uint64_t names_size = 0;

  elf_shdr_rec *header(uint32_t index) const {
    return data->section_headers && index < data->section_count ? data->section_headers[index] : nullptr;
  }
  uint32_t count() const { return data->section_count; }

  // Indexes the headers once per file: the first header from index 1 up
  // that links to each index, and the first SHT_DYNSYM header.  Tables
  // that ask for them then cost nothing, however many a file has.
  bool index_links() {
    if (data->first_linker) return true;
    uint32_t *first = zaf_pool_new<uint32_t>(file, count());
    if (!first) return false;
    data->first_dynsym = 0;
    for (uint32_t i = count(); i-- > 1;) {
      const elf_shdr_rec *h = header(i);
      if (h->link < count()) first[h->link] = i;
      if (h->type == SHT_DYNSYM) data->first_dynsym = i;
    }
    data->first_linker = first;
    return true;
  }

  // A header's name: straight from the section-name table once its bytes
  // are read and end in a NUL, else as zaf_elf_string_at gives it.
  const char *section_name(uint32_t offset) {
    if (!names) take_names();
    if (offset < names_size) return names + offset;
    const char *name = zaf_elf_string_at(file, data->header.shstrndx, offset);
    if (!names) take_names();
    return name;
  }

  // The section-name table's bytes when they are read and end in a NUL.
  // Bytes once read stay with the table, and so does its final NUL.
  void take_names() {
    const elf_shdr_rec *table = header(data->header.shstrndx);
    if (table && table->contents && table->size != 0 && table->contents[table->size - 1] == '\0') {
      names = reinterpret_cast<const char *>(table->contents);
      names_size = table->size;
    }
  }

  bool build(elf_shdr_rec *h, const char *name, uint32_t index) {
    return zaf_elf_build_section_from_header(file, h, name, index);
  }

  // Keeps a copy of a table header in the file data; the header array then
  // points at the copy.
  elf_shdr_rec *remember(elf_shdr_rec &copy, uint32_t index) {
    copy = *header(index);
    data->section_headers[index] = &copy;
    return &copy;
  }

  bool symbol_table(elf_shdr_rec *h, const char *name, uint32_t index, bool dynamic) {
    uint32_t &recorded = dynamic ? data->dynsym_index : data->symtab_index;
    if (recorded == index) return true;
    if (h->entsize != backend->class_ops->sym_size) return false;
    if (h->size < h->entsize * uint64_t{h->info}) {
      if (h->size != 0) return false;
      h->info = 0;
      return true;
    }
    if (recorded != 0) {
      _zaf_report_error(dynamic ? "%pB: warning: multiple dynamic symbol tables detected - ignoring the table in "
                                  "section %u"
                                : "%pB: warning: multiple symbol tables detected - ignoring the table in section %u",
                        file, index);
      return true;
    }
    recorded = index;
    file->flags |= ZAF_FILE_SYMBOLS;
    if (dynamic) return build(remember(data->dynsym_header, index), name, index);

    elf_shdr_rec *table = remember(data->symtab_header, index);
    if ((table->flags & SHF_ALLOC) && (file->flags & ZAF_FILE_DYNAMIC) && !build(table, name, index))
      return false;
    // Its extension table, if it has one.
    for (const elf_shndx_rec *entry = data->shndx_list; entry; entry = entry->next)
      if (entry->header.link == index) return true;
    if (!zaf_elf_may_have_header_type(data, SHT_SYMTAB_SHNDX)) return true;
    for (uint32_t i = index + 1; i < count(); i++)
      if (header(i)->type == SHT_SYMTAB_SHNDX && header(i)->link == index) return load_first(i);
    for (uint32_t i = 1; i < index; i++)
      if (header(i)->type == SHT_SYMTAB_SHNDX && header(i)->link == index) return load_first(i);
    return true;
  }

  // A string table linked from a recorded symbol table: no section for the
  // static table's, a section for the dynamic one's.  False when it is
  // neither.
  bool linked_string_table(uint32_t index, const char *name, bool *result) {
    if (data->symtab_index && index == data->symtab_header.link) {
      remember(data->strtab_header, index);
      *result = true;
      return true;
    }
    if (data->dynsym_index && index == data->dynsym_header.link) {
      *result = build(remember(data->dynstr_header, index), name, index);
      return true;
    }
    return false;
  }

  bool string_table(elf_shdr_rec *h, const char *name, uint32_t index) {
    if (h->section) return true;
    if (index == data->header.shstrndx) {
      remember(data->shstrtab_header, index);
      return true;
    }
    bool result;
    if (linked_string_table(index, name, &result)) return result;
    if (!data->symtab_index || !data->dynsym_index) {
      if (!index_links()) return false;
      uint32_t user = data->first_linker[index];
      if (user == index) return false;
      if (user != 0) {
        if (!load_first(user)) return false;
        if ((user == data->symtab_index || user == data->dynsym_index) &&
            linked_string_table(index, name, &result))
          return result;
      }
    }
    return build(h, name, index);
  }

  bool relocations(elf_shdr_rec *h, const char *name, uint32_t index) {
    const elf_class_ops *ops = backend->class_ops;
    uint32_t entry_size = h->type == SHT_REL ? ops->rel_size : h->type == SHT_RELA ? ops->rela_size : ops->arch_bits / 8;
    if (h->entsize != entry_size) return false;
    if (h->link >= count()) {
      _zaf_report_error("%pB: invalid link %u for reloc section %s (index %u)", file, h->link, name, index);
      return build(h, name, index);
    }
    uint32_t link_type = header(h->link)->type;
    if ((link_type == SHT_SYMTAB || link_type == SHT_DYNSYM) && !load_first(h->link))
      return false;

    bool attach = (!(file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC)) || !(h->flags & SHF_ALLOC)) &&
                  !(h->flags & SHF_COMPRESSED) && h->type != SHT_RELR && h->link != 0 &&
                  h->link == data->symtab_index && h->info != 0 && h->info < count() &&
                  header(h->info)->type != SHT_REL && header(h->info)->type != SHT_RELA;
    if (!attach) return build(h, name, index);

    if (!load_first(h->info)) return false;
    zaf_sect *target = zaf_elf_section_by_index(file, h->info);
    if (!target) return false;
    elf_sect_data *target_data = zaf_elf_section_data(target);
    elf_shdr_rec *&slot = h->type == SHT_REL ? target_data->rel_header.hdr : target_data->rela_header.hdr;
    if (slot) {
      if (backend->section_from_header_secondary && backend->section_from_header_secondary(file, h, name, index))
        target_data->secondary_relocs = 1;
      else
        _zaf_report_error("%pB: warning: secondary relocation section '%s' for section %pA found - ignoring", file,
                          name, target);
      return true;
    }
    // The header's own record, which the header array points at, serves
    // the target section too.
    slot = h;
    target->flags |= ZAF_SECT_RELOC;
    uint64_t added = h->entsize ? h->size / h->entsize * ops->relocs_per_ext_reloc : 0;
    uint64_t total = target->reloc_count + added;
    if (total > UINT32_MAX) return false;
    target->reloc_count = static_cast<uint32_t>(total);
    target_data->cached_relocs = nullptr;
    zaf_elf_reloc_pos(target) = h->offset;
    if (h->type == SHT_RELA && h->size != 0) target->use_rela = 1;
    file->flags |= ZAF_FILE_RELOCS;
    return true;
  }

  bool dynamic(elf_shdr_rec *h, const char *name, uint32_t index) {
    if (!build(h, name, index)) return false;
    if (h->link >= count()) {
      zaf_arch arch = zaf_file_arch(file);
      return (arch == 5 || arch == 8) && (h->link == 0xff00 || h->link == 0xff01);
    }
    const elf_shdr_rec *linked = header(h->link);
    if (!linked) return false;
    if (linked->type == SHT_STRTAB) return true;
    // A link that names no string table is taken from the dynamic symbols.
    uint32_t link = h->link;
    if (data->dynsym_index) {
      link = data->dynsym_header.link;
    } else {
      if (!index_links()) return false;
      if (data->first_dynsym) link = header(data->first_dynsym)->link;
    }
    h->link = link;
    if (h->section) zaf_elf_section_data(h->section)->header.link = link;
    return true;
  }

  bool extension_table(uint32_t index) {
    for (const elf_shndx_rec *entry = data->shndx_list; entry; entry = entry->next)
      if (entry->index == index) return true;
    auto *entry = zaf_pool_new<elf_shndx_rec>(file, 1);
    if (!entry) return false;
    entry->header = *header(index);
    entry->index = index;
    entry->next = data->shndx_list;
    data->shndx_list = entry;
    data->section_headers[index] = &entry->header;
    return true;
  }

  bool other(elf_shdr_rec *h, const char *name, uint32_t index) {
    if (h->type == SHT_GNU_ATTRIBUTES || h->type == backend->attr_section_type) {
      if (!build(h, name, index)) return false;
      _zaf_elf_parse_attributes(file, h->section);
      return true;
    }
    if (backend->section_from_header && backend->section_from_header(file, h, name, index)) return true;
    if (h->type & SHT_LOUSER) {
      if (!(h->flags & SHF_ALLOC)) return build(h, name, index);
    } else if (h->type >= SHT_LOOS && h->type <= SHT_HIOS) {
      if (!(h->flags & SHF_OS_NONCONFORMING)) return build(h, name, index);
    }
    _zaf_report_error("%pB: unknown type [%#x] section `%s'", file, h->type, name);
    return false;
  }

  // Loads a header that another one needs loaded first, as
  // zaf_elf_load_section_header would, through this loader.  Loading it
  // again would change nothing when it is a symbol table already recorded,
  // or of a plain type with its section built (its name was found then):
  // that is left out.
  bool load_first(uint32_t index) {
    const elf_shdr_rec *h = header(index);
    if (!h) return false;
    if (!data->being_loaded[index]) {
      if (h->section && plain_section_type(h->type)) return true;
      if ((h->type == SHT_SYMTAB && index == data->symtab_index) ||
          (h->type == SHT_DYNSYM && index == data->dynsym_index))
        return true;
    }
    return load_guarded(index);
  }

  // Loads the header at index unless it is being loaded already.  Kept out
  // of line for the loads one header asks of another; the walk over every
  // header has the steps inline, once a file.
  [[gnu::noinline]] bool load_guarded(uint32_t index) { return guarded(index); }

  [[gnu::always_inline]] bool guarded(uint32_t index) {
    if (data->being_loaded[index]) {
      _zaf_report_error("%pB: warning: loop in section dependencies detected", file);
      return false;
    }
    data->being_loaded[index] = 1;
    bool ok = load(index);
    data->being_loaded[index] = 0;
    return ok;
  }

  [[gnu::always_inline]] bool load(uint32_t index) {
    elf_shdr_rec *h = header(index);
    if (!h) return false;
    const char *name = "";
    if (h->name != 0) {
      name = section_name(h->name);
      if (!name) return false;
    }
    if (plain_section_type(h->type)) return build(h, name, index);
    switch (h->type) {
      case SHT_NULL:
      case SHT_SHLIB: return true;
      case SHT_SYMTAB: return symbol_table(h, name, index, false);
      case SHT_DYNSYM: return symbol_table(h, name, index, true);
      case SHT_STRTAB: return string_table(h, name, index);
      case SHT_REL:
      case SHT_RELA:
      case SHT_RELR: return relocations(h, name, index);
      case SHT_DYNAMIC: return dynamic(h, name, index);
      case SHT_SYMTAB_SHNDX: return extension_table(index);
      case SHT_GNU_verneed:
        if (h->info) data->verneed_index = index;
        data->verneed_header = *h;
        return build(h, name, index);
      case SHT_GNU_verdef:
        if (h->info) data->verdef_index = index;
        data->verdef_header = *h;
        return build(h, name, index);
      case SHT_GNU_versym:
        if (h->entsize != 2) return false;
        data->versym_index = index;
        data->versym_header = *h;
        return build(h, name, index);
      default: return other(h, name, index);
    }
  }
};

}  // namespace

bool zaf_elf_load_section_header(zaf_file *file, uint32_t index) {
  elf_file_data *data = zaf_elf_data(file);
  if (!data || index >= data->section_count || !data->being_loaded) return false;
  return loader{file, data, zaf_elf_backend(file)}.load_guarded(index);
}

bool _zaf_elf_load_section_headers(zaf_file *file) {
  elf_file_data *data = zaf_elf_data(file);
  if (!data || data->section_count <= 1) return true;
  if (!data->being_loaded) return false;
  // One loader serves every header, so the section-name table is looked
  // for once.
  loader load{file, data, zaf_elf_backend(file)};
  for (uint32_t i = 1; i < data->section_count; i++)
    if (!load.guarded(i)) return false;
  return true;
}

// ---- Building a section ----------------------------------------------------------------------------

namespace {

// The section flags that follow from whether a header has contents (it is
// not SHT_NOBITS) and from its write, alloc and execute flags.
constexpr uint32_t contents_and_access_flags(bool nobits, uint64_t elf_flags) {
  uint32_t flags = 0;
  if (!nobits) {
    flags |= ZAF_SECT_CONTENTS;
    if (elf_flags & SHF_ALLOC) flags |= ZAF_SECT_ALLOC | ZAF_SECT_LOAD;
  } else if (elf_flags & SHF_ALLOC) {
    flags |= ZAF_SECT_ALLOC;
  }
  if (!(elf_flags & SHF_WRITE)) flags |= ZAF_SECT_READONLY;
  if (elf_flags & SHF_EXECINSTR)
    flags |= ZAF_SECT_CODE;
  else if (flags & ZAF_SECT_LOAD)
    flags |= ZAF_SECT_DATA;
  return flags;
}

// contents_and_access_flags for every case, indexed by the three ELF flags
// plus 8 for SHT_NOBITS.
constexpr uint64_t ACCESS_FLAGS = SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR;
static_assert(ACCESS_FLAGS == 7);
constexpr auto contents_and_access_table = [] {
  std::array<uint32_t, 16> table{};
  for (uint32_t i = 0; i < table.size(); i++) table[i] = contents_and_access_flags(i & 8, i & ACCESS_FLAGS);
  return table;
}();

// Section flags for a header and, for the octet-addressed note sections, a
// unit of 1 byte per address.
uint32_t section_flags(const elf_shdr_rec *h, const char *name, bool *octet_unit) {
  uint32_t flags = contents_and_access_table[(h->flags & ACCESS_FLAGS) | (h->type == SHT_NOBITS ? 8 : 0)];
  if (h->type == SHT_GROUP) flags |= ZAF_SECT_GROUP;
  if (h->flags & SHF_MERGE) flags |= ZAF_SECT_MERGE;
  if (h->flags & SHF_STRINGS) flags |= ZAF_SECT_STRINGS;
  if (h->flags & SHF_TLS) flags |= ZAF_SECT_TLS;
  if (h->flags & SHF_EXCLUDE) flags |= ZAF_SECT_EXCLUDE;

  *octet_unit = false;
  if (name[0] != '.') return flags;
  // Debugging and note sections by name, when not allocated; no name below
  // is a prefix of another, so the second letter picks the only candidates.
  const bool alloc = (h->flags & SHF_ALLOC) != 0;
  switch (name[1]) {
    case 'd':
      if (!alloc && starts_with(name, ".debug")) flags |= ZAF_SECT_DEBUG | ZAF_SECT_OCTETS;
      break;
    case 'z':
      if (!alloc && starts_with(name, ".zdebug")) flags |= ZAF_SECT_DEBUG | ZAF_SECT_OCTETS;
      break;
    case 'g':
      if (!alloc) {
        if (starts_with(name, ".gnu.debuglto_.debug_") || starts_with(name, ".gnu.linkonce.wi.")) {
          flags |= ZAF_SECT_DEBUG | ZAF_SECT_OCTETS;
        } else if (starts_with(name, ".gnu.build.attributes")) {
          flags |= ZAF_SECT_OCTETS;
          *octet_unit = true;
        } else if (strcmp(name, ".gdb_index") == 0) {
          flags |= ZAF_SECT_DEBUG;
        }
      }
      if (starts_with(name, ".gnu.linkonce") && !(h->flags & SHF_GROUP)) flags |= ZAF_SECT_LINK_ONCE;
      break;
    case 'n':
      if (!alloc && starts_with(name, ".note.gnu")) {
        flags |= ZAF_SECT_OCTETS;
        *octet_unit = true;
      }
      break;
    case 'l':
      if (!alloc && starts_with(name, ".line")) flags |= ZAF_SECT_DEBUG;
      break;
    case 's':
      if (!alloc && starts_with(name, ".stab")) flags |= ZAF_SECT_DEBUG;
      break;
    default:
      break;
  }
  return flags;
}

// The load address of an allocated section of a file with program headers
// from the segment that holds it.  False when the file's physical addresses
// say nothing (all 0 with more than one loaded segment): the load address
// then stays the address and nothing more is to be done for the section.
bool load_address_from_segments(const elf_file_data *data, zaf_sect *section, const elf_shdr_rec *h,
                                unsigned unit) {
  const elf_phdr_rec *phdrs = data->program_headers;
  const uint32_t phnum = data->header.phnum;

  bool all_paddr_zero = true;
  unsigned loads = 0;
  for (uint32_t i = 0; i < phnum; i++) {
    if (phdrs[i].paddr != 0) all_paddr_zero = false;
    if (phdrs[i].type == PT_LOAD && phdrs[i].memsz != 0) loads++;
  }
  if (all_paddr_zero && loads > 1) return false;

  bool tls = (h->flags & SHF_TLS) != 0;
  for (uint32_t i = 0; i < phnum; i++) {
    const elf_phdr_rec &p = phdrs[i];
    if (p.type != (tls ? PT_TLS : PT_LOAD)) continue;
    // All values are 32-bit quantities held in 64 bits: sums cannot wrap.
    if (h->type != SHT_NOBITS && !(h->offset >= p.offset && h->offset + h->size - p.offset <= p.filesz)) continue;
    if (!(h->addr >= p.vaddr && h->addr - p.vaddr + h->size <= p.memsz)) continue;
    uint64_t lma = (section->flags & ZAF_SECT_LOAD) ? p.paddr + h->offset - p.offset : p.paddr + h->addr - p.vaddr;
    section->lma = lma / unit;
    // The address test above means this segment's range holds the whole
    // section: no later segment is looked at.
    break;
  }
  return true;
}

// Octets per address unit of the file's architecture (at least 1), kept
// for as long as the file points to the same architecture record.
unsigned address_unit_octets(zaf_file *file, elf_file_data *data) {
  if (data->unit_octets == 0 || data->unit_arch != file->arch) {
    unsigned unit = zaf_arch_mach_octets(zaf_file_arch(file), zaf_file_mach(file));
    data->unit_octets = unit == 0 ? 1 : unit;
    data->unit_arch = file->arch;
  }
  return data->unit_octets;
}

// Decompression on read, or compression for output, of a debugging section.
bool set_up_compression(zaf_file *file, zaf_sect *section) {
  int header_size;
  uint64_t uncompressed;
  unsigned align_power;
  unsigned type;
  bool compressed = zaf_is_section_compressed_info(file, section, &header_size, &uncompressed, &align_power, &type);
  if ((file->flags & ZAF_FILE_DECOMPRESS) && compressed && header_size >= 0 && uncompressed != 0) {
    if (!zaf_init_section_decompress_status(file, section)) {
      _zaf_report_error("%pB: unable to decompress section %s", file, section->name);
      return false;
    }
    if (file->restore_zdebug_names && section->name[0] == '.' && section->name[1] == 'z') {
      // ".zdebug_info" reads as ".debug_info".
      size_t length = strlen(section->name);
      auto *name = static_cast<char *>(zaf_pool_alloc(file, length));
      if (!name) return false;
      name[0] = '.';
      memcpy(name + 1, section->name + 2, length - 1);
      zaf_section_rename(section, name);
    }
    return true;
  }
  if (!(file->flags & ZAF_FILE_COMPRESS) || section->size == 0 || header_size < 0) return true;
  bool gabi = (file->flags & ZAF_FILE_GABI_COMPRESS) != 0;
  bool zstd = (file->flags & ZAF_FILE_ZSTD) != 0;
  bool already = compressed && (header_size > 0 ? gabi && (type == 2) == zstd : !gabi);
  if (already) return true;
  if (!zaf_section_prepare_compress(file, section)) {
    _zaf_report_error("%pB: unable to compress section %s", file, section->name);
    return false;
  }
  return true;
}

}  // namespace

bool zaf_elf_build_section_from_header(zaf_file *file, elf_shdr_rec *h, const char *name, uint32_t index) {
  if (h->section) return true;
  elf_file_data *data = zaf_elf_data(file);
  data->header_follows = 1;
  zaf_sect *section = zaf_new_section_always(file, name);
  data->header_follows = 0;
  if (!section) return false;
  h->section = section;
  elf_sect_data *sd = zaf_elf_section_data(section);
  sd->header = *h;
  sd->elf_index = index;
  section->file_pos = h->offset;

  bool octet_unit;
  uint32_t flags = section_flags(h, name, &octet_unit);
  if (h->flags & (SHF_GNU_RETAIN | SHF_GNU_MBIND)) {
    uint8_t osabi = data->header.ident[EI_OSABI];
    if ((osabi == ELFOSABI_GNU || osabi == ELFOSABI_FREEBSD) && (h->flags & SHF_GNU_RETAIN))
      data->osabi_features |= ELF_FEATURE_RETAIN;
    if ((osabi == ELFOSABI_NONE || osabi == ELFOSABI_GNU || osabi == ELFOSABI_FREEBSD) && (h->flags & SHF_GNU_MBIND))
      data->osabi_features |= ELF_FEATURE_MBIND;
  }
  if (h->flags & (SHF_MERGE | SHF_STRINGS)) section->entry_size = static_cast<uint32_t>(h->entsize);

  unsigned unit = octet_unit ? 1 : address_unit_octets(file, data);
  section->has_address = 1;
  section->vma = unit == 1 ? h->addr : h->addr / unit;
  section->lma = section->vma;

  // The section is new and its file's output has not begun: its size and
  // flags are set directly.
  section->size = h->size;
  unsigned power = h->addralign ? static_cast<unsigned>(__builtin_ctzll(h->addralign)) : 0;
  if (power > 62) return false;
  section->align_power = power;

  section->flags = flags;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  if (backend->section_flags_from_header && !backend->section_flags_from_header(h)) return false;

  if (h->type == SHT_NOTE && h->size != 0) {
    unsigned char *contents = nullptr;
    if (!elf_mmap_section_contents(file, section, &contents)) return false;
    (void)zaf_elf_parse_notes(file, contents, h->size, h->offset, h->addralign);
    _zaf_elf_munmap_section_contents(section, contents);
  }

  if (data->program_headers && (h->flags & SHF_ALLOC) && !load_address_from_segments(data, section, h, unit))
    return true;

  uint32_t debug = ZAF_SECT_DEBUG | ZAF_SECT_OCTETS | ZAF_SECT_CONTENTS;
  if ((section->flags & debug) == debug && !set_up_compression(file, section)) return false;
  return true;
}

bool zaf_elf_section_from_header_hook(zaf_file *file, elf_shdr_rec *header, const char *name, uint32_t index) {
  if (header->type != SHT_RELA) return false;
  header->type = SHT_SECONDARY_RELOC;
  return zaf_elf_build_section_from_header(file, header, name, index);
}

// ---- New sections and their default type ------------------------------------------------------------

const elf_special_section *zaf_elf_special_section_match(const char *name, const elf_special_section *table,
                                                         bool rela) {
  size_t length = strlen(name);
  for (const elf_special_section *r = table; r->prefix; r++) {
    if (!begins_with(name, r->prefix, r->prefix_length)) continue;
    char next = name[r->prefix_length];
    if (r->suffix_rule <= 0) {
      if (next == '\0') return r;
      if (r->suffix_rule < 0 && next == '.') return r;
      if (r->suffix_rule == -1 && !(rela && r->type == SHT_REL)) return r;
      continue;
    }
    size_t suffix = static_cast<size_t>(r->suffix_rule);
    if (length >= r->prefix_length + suffix &&
        memcmp(name + length - suffix, r->prefix + r->prefix_length, suffix) == 0)
      return r;
  }
  return nullptr;
}

const elf_special_section *zaf_elf_find_special_section(zaf_file *file, zaf_sect *section) {
  const char *name = section->name;
  if (!name) return nullptr;
  bool rela = section->use_rela;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  if (backend->special_sections)
    if (const elf_special_section *r = zaf_elf_special_section_match(name, backend->special_sections, rela))
      return r;
  if (name[0] != '.') return nullptr;
  const elf_special_section *table = special_table(name[1]);
  return table ? zaf_elf_special_section_match(name, table, rela) : nullptr;
}

elf_output_sect_data *zaf_elf_output_data(zaf_sect *section) {
  elf_sect_data *data = zaf_elf_section_data(section);
  if (!data->output) data->output = zaf_pool_new<elf_output_sect_data>(section->owner, 1);
  return data->output;
}

bool zaf_elf_init_new_section(zaf_file *file, zaf_sect *section) {
  if (!section->format_data) {
    section->format_data = zaf_pool_new<elf_sect_data>(file, 1);
    if (!section->format_data) return false;
  }
  const elf_backend_ops *backend = zaf_elf_backend(file);
  section->use_rela = (backend->flags & ELF_BACKEND_SECTIONS_USE_RELA) != 0;
  // The generic lookup only sets the header's type and flags, which a
  // section built from a header has copied over them at once.
  const elf_file_data *data = zaf_elf_data(file);
  bool header_follows = data && data->header_follows && backend->special_section_lookup == zaf_elf_find_special_section;
  if (backend->special_section_lookup && !header_follows) {
    if (const elf_special_section *r = backend->special_section_lookup(file, section)) {
      elf_sect_data *sd = zaf_elf_section_data(section);
      sd->header.type = r->type;
      sd->header.flags = r->flags;
    }
  }
  return _zaf_generic_new_section(file, section);
}

// ---- Groups ------------------------------------------------------------------------------------------------

namespace {

// The name of a group's signature symbol: symbol sh_info of the symbol
// table that the group links to.  False when it cannot be read.
bool group_signature(zaf_file *file, const elf_shdr_rec *group, const char **signature) {
  elf_file_data *data = zaf_elf_data(file);
  const elf_shdr_rec *table = zaf_elf_section_header(file, group->link);
  if (!table || table->type != SHT_SYMTAB) return false;
  if (!zaf_elf_load_section_header(file, group->link)) return false;
  table = zaf_elf_section_header(file, group->link);

  // The symbol must lie in its table.
  elf_sym_rec symbol;
  elf32_ext_sym external;
  elf32_ext_shndx extension;
  if (!zaf_elf_get_elf_syms(file, table, 1, group->info, &symbol, &external, &extension)) return false;

  const char *name = "";
  if (symbol.name != 0) {
    name = zaf_elf_string_at(file, table->link, symbol.name);
  } else if (elf_st_type(symbol.info) == STT_SECTION && symbol.shndx >= 0 &&
             static_cast<uint32_t>(symbol.shndx) < data->section_count) {
    name = zaf_elf_string_at(file, data->header.shstrndx,
                             data->section_headers[static_cast<uint32_t>(symbol.shndx)]->name);
  }
  if (!name) return false;
  *signature = name;
  return true;
}

// Reads one SHT_GROUP header's members into the group's ring.
bool read_group(zaf_file *file, uint32_t group_index) {
  elf_file_data *data = zaf_elf_data(file);
  elf_shdr_rec *group = data->section_headers[group_index];
  zaf_sect *group_section = group->section;
  if (group->size <= 3 || group->entsize != 4 || group->size % 4 != 0 || !group_section) {
    _zaf_report_error("%pB: section group entry number %u is corrupt", file, group_index);
    return false;
  }
  if (group->size == 4) return true;

  if (!zaf_elf_read_header_contents(file, group)) {
    _zaf_report_error("%pB: could not read contents of group [%u]", file, group_index);
    return false;
  }

  bool ok = true;
  const char *signature = nullptr;
  zaf_sect *previous = nullptr;
  for (uint64_t word = group->size / 4; word-- > 1;) {
    auto member = static_cast<uint32_t>(file->target->hdr_read_u32(group->contents + 4 * word));
    elf_shdr_rec *h = member != 0 && member < data->section_count ? data->section_headers[member] : nullptr;
    zaf_sect *section = h ? h->section : nullptr;
    elf_sect_data *sd = section ? zaf_elf_section_data(section) : nullptr;
    if (!h || h->type == SHT_GROUP || (sd && sd->group_section && sd->group_section != group_section)) {
      _zaf_report_error("%pB: invalid entry (%#x) in group [%u]", file, member, group_index);
      ok = false;
      continue;
    }
    if (!section) {
      h->flags |= SHF_GROUP;
      if (h->type != SHT_REL && h->type != SHT_RELA) {
        const char *name = zaf_elf_string_at_or_empty(file, data->header.shstrndx, h->name);
        _zaf_report_error("%pB: unexpected type (%#x) section `%s' in group [%u]", file, h->type,
                          name ? name : "", group_index);
      }
      continue;
    }
    if (sd->group_section == group_section) continue;

    if (!previous) {
      if (!group_signature(file, group, &signature)) return false;
      sd->next_in_group = section;
      zaf_elf_section_data(group_section)->next_in_group = section;
    } else {
      elf_sect_data *before = zaf_elf_section_data(previous);
      sd->next_in_group = before->next_in_group;
      before->next_in_group = section;
    }
    previous = section;
    h->flags |= SHF_GROUP;
    sd->header.flags |= SHF_GROUP;
    sd->group_signature = signature;
    sd->group_section = group_section;
  }
  if (file->target->hdr_read_u32(group->contents) & GRP_COMDAT) group_section->flags |= ZAF_SECT_LINK_ONCE;
  return ok;
}

}  // namespace

bool zaf_elf_read_section_groups(zaf_file *file) {
  elf_file_data *data = zaf_elf_data(file);
  bool ok = true;
  for (zaf_sect *section = file->sections; section; section = section->next) {
    elf_sect_data *sd = zaf_elf_section_data(section);
    if (!(sd->header.flags & SHF_LINK_ORDER)) continue;
    uint32_t link = sd->header.link;
    zaf_sect *linked = nullptr;
    if (link != 0) {
      linked = zaf_elf_section_by_index(file, link);
      if (!linked) {
        _zaf_report_error("%pB: sh_link [%d] in section `%pA' is incorrect", section->owner, static_cast<int>(link),
                          section);
        ok = false;
      }
    }
    sd->linked_to = linked;
  }
  // Reading a group changes neither the table nor its count.
  if (!zaf_elf_may_have_header_type(data, SHT_GROUP)) return ok;
  elf_shdr_rec *const *headers = data->section_headers;
  for (uint32_t i = 1, count = data->section_count; i < count; i++)
    if (headers[i]->type == SHT_GROUP && !read_group(file, i)) ok = false;
  return ok;
}

bool zaf_elf_check_reloc_sections(zaf_file *file) {
  elf_file_data *data = zaf_elf_data(file);
  if (data->header.type != ET_REL || !data->section_headers ||
      (!zaf_elf_may_have_header_type(data, SHT_REL) && !zaf_elf_may_have_header_type(data, SHT_RELA)))
    return true;
  bool ok = true;
  for (uint32_t i = 1; i < data->section_count; i++) {
    const elf_shdr_rec *h = data->section_headers[i];
    if (!h || (h->type != SHT_REL && h->type != SHT_RELA)) continue;
    const char *name = zaf_elf_string_at_or_empty(file, data->header.shstrndx, h->name);
    if (!name) name = "";
    if (h->section) {
      // Built as a section of its own: its relocations apply to nothing.
      if (h->link == 0 || h->link != data->symtab_index)
        _zaf_report_error("%pB: relocation section `%s' links to section %u, not to the symbol table", file, name,
                          h->link);
      else
        _zaf_report_error("%pB: relocation section `%s' applies to no section (sh_info %u)", file, name, h->info);
      ok = false;
    } else if (h->entsize != 0 && h->size % h->entsize != 0) {
      _zaf_report_error("%pB: relocation section `%s' has a size (%#lx) that is not a multiple of its entry size (%lu)",
                        file, name, static_cast<unsigned long>(h->size), static_cast<unsigned long>(h->entsize));
      ok = false;
    }
  }
  if (!ok) zaf_set_error(ZAF_E_BAD_VALUE);
  return ok;
}
