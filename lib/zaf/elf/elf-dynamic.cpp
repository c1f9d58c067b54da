// Dynamic linking as read: the dynamic symbols of a file without section
// headers, read through its PT_DYNAMIC segment; the sections those symbols
// belong to; hash words and the two ELF hash functions; the printed
// description of a symbol and of a file's private data; synthetic PLT
// symbols.
#include "zaf/elf/elf-dynamic.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zaf/elf/elf-syms.h"
#include "zaf/libzaf.h"

namespace {

// Refuses positions that would become negative in the signed offset of the seek.
bool seek_to(zaf_file *file, uint64_t position) {
  return position <= static_cast<uint64_t>(INT64_MAX) && zaf_io_seek(file, static_cast<int64_t>(position), SEEK_SET) == 0;
}

// Whether bytes bytes at position lie in a file of file_size bytes.
bool in_file(uint64_t position, uint64_t bytes, uint64_t file_size) {
  // The subtraction cannot wrap because position is checked first. With position 90, 20 bytes and
  // a file of 100, only 10 bytes are left and the answer is false.
  return position <= file_size && file_size - position >= bytes;
}

// bytes bytes at address of the image, read into the arena.
unsigned char *read_at_address(zaf_file *file, const elf_phdr_rec *headers, uint32_t count, uint64_t address,
                               uint64_t bytes, uint64_t file_size) {
  // A negative offset means that the headers give no file offset for the requested range.
  int64_t offset = zaf_elf_vma_to_file_offset(headers, count, address, bytes, nullptr);
  if (offset < 0) return nullptr;
  // The range is checked against the file before allocating, so a damaged size cannot ask for more
  // memory than the file has bytes.
  if (!in_file(static_cast<uint64_t>(offset), bytes, file_size) || bytes >= SIZE_MAX) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return nullptr;
  }
  // The buffer comes from the file's pool, so callers do not free it. An empty range still
  // allocates one byte, which keeps a null result for failure.
  auto *buffer = static_cast<unsigned char *>(zaf_pool_alloc(file, bytes ? bytes : 1));
  if (!buffer) return nullptr;
  if (!seek_to(file, static_cast<uint64_t>(offset)) ||
      zaf_io_read(buffer, bytes, file) != static_cast<int64_t>(bytes))
    return nullptr;
  return buffer;
}

// The flags tell an absent tag from one whose value is 0. strsz has no flag, because the reader
// rejects a size of 0 anyway.
struct dynamic_tags {
  uint64_t hash = 0, strtab = 0, symtab = 0, strsz = 0, gnu_hash = 0, versym = 0, verdef = 0, verneed = 0;
  bool have_hash = false, have_strtab = false, have_symtab = false, have_gnu_hash = false;
  bool have_versym = false, have_verdef = false, have_verneed = false;
};

// The number of dynamic symbols that a GNU hash table reaches; false when
// the table cannot be read or is damaged.
bool gnu_hash_count(zaf_file *file, const elf_phdr_rec *headers, uint32_t count, uint64_t address,
                    uint64_t file_size, uint64_t *symbols) {
  // The table starts with four 32-bit words, of which the first three are used: the bucket count,
  // the index of the first hashed symbol and the number of bloom filter words.
  int64_t offset = zaf_elf_vma_to_file_offset(headers, count, address, 16, nullptr);
  unsigned char header[16];
  if (offset < 0 || !seek_to(file, static_cast<uint64_t>(offset)) || zaf_io_read(header, 16, file) != 16)
    return false;
  const zaf_target_ops *t = file->target;
  uint64_t buckets = t->read_u32(header);
  uint64_t first = t->read_u32(header + 4);
  uint64_t bloom = t->read_u32(header + 8);
  // Skips the header and the 4-byte bloom words to reach the buckets. A table at 0x200 with 2
  // bloom words has its buckets at 0x200 + 16 + 8 = 0x218.
  uint64_t position = static_cast<uint64_t>(offset) + 16 + bloom * 4;
  if (!seek_to(file, position)) return false;
  uint64_t *words = zaf_elf_read_hash_words(file, buckets, file_size);
  // With no buckets a null array is harmless, since the loop below does not run and free accepts
  // null.
  if (!words && buckets != 0) return false;
  uint64_t largest = 0;
  bool used = false;
  for (uint64_t i = 0; i < buckets; i++) {
    // A bucket of 0 is empty.
    if (words[i] == 0) continue;
    // Chains exist only from symbol first onwards. A smaller index would make largest - first wrap
    // when the chain position is computed.
    if (words[i] < first) {
      free(words);
      return false;
    }
    used = true;
    if (words[i] > largest) largest = words[i];
  }
  free(words);
  // Every bucket is empty, so the table reaches no symbol; that is a valid result and not damage.
  if (!used) {
    *symbols = 0;
    return true;
  }
  // Follow the largest bucket's chain to the word that ends it.
  uint64_t chain = position + buckets * 4 + (largest - first) * 4;
  // There is one chain word per symbol, counted from first. With buckets at 0x218, 2 buckets,
  // first 1 and largest 5, the chain starts at 0x218 + 8 + 16 = 0x230.
  if (!seek_to(file, chain)) return false;
  uint64_t last = largest;
  // Bit 0 of a chain word marks the end of the chain. If the word of symbol 5 has it clear and
  // that of symbol 6 has it set, last is 6 and the count is 7. A chain without an end stops when
  // the file runs out and the read fails.
  for (;;) {
    unsigned char word[4];
    if (zaf_io_read(word, 4, file) != 4) return false;
    if (t->read_u32(word) & 1) break;
    last++;
  }
  *symbols = last + 1;
  return true;
}

}  // namespace

// Collects the addresses from the dynamic entries, then loads strings, symbols and version tables
// through the program headers. The results go into data->dynamic_segment only if every step
// succeeds; the pool keeps the buffers.
bool zaf_elf_read_dynamic_segment(zaf_file *file, const elf_phdr_rec *dynamic, const elf_phdr_rec *headers,
                                  uint32_t count, uint64_t file_size) {
  elf_file_data *data = zaf_elf_data(file);
  elf_dynamic_segment &segment = data->dynamic_segment;
  // strings is set only by a complete read, so it doubles as the mark that the segment is already
  // loaded.
  if (segment.strings) return true;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const elf_class_ops &ops = *backend->class_ops;
  // Callers may be in the middle of their own reads, so the position is saved here and put back on
  // the way out.
  int64_t saved = zaf_io_tell(file);

  bool ok = false;
  void *raw = nullptr;
  // The loop runs once: break is the common failure exit, leading to the cleanup after it.
  do {
    if (!in_file(dynamic->offset, dynamic->filesz, file_size) || !seek_to(file, dynamic->offset)) break;
    raw = zaf_heap_alloc(dynamic->filesz ? dynamic->filesz : 1);
    if (!raw || zaf_io_read(raw, dynamic->filesz, file) != static_cast<int64_t>(dynamic->filesz)) break;

    dynamic_tags tags;
    bool bad_syment = false;
    const auto *entries = static_cast<const elf32_ext_dyn *>(raw);
    // Only whole entries are decoded: 20 bytes with 8-byte entries give 2, and the rest is
    // ignored. DT_NULL ends the list earlier.
    for (uint64_t i = 0; i < dynamic->filesz / ops.dyn_size; i++) {
      elf_dyn_rec entry;
      ops.dyn_in(file, &entries[i], &entry);
      if (entry.tag == DT_NULL) break;
      switch (entry.tag) {
        case DT_HASH: tags.hash = entry.value, tags.have_hash = true; break;
        case DT_STRTAB: tags.strtab = entry.value, tags.have_strtab = true; break;
        case DT_SYMTAB: tags.symtab = entry.value, tags.have_symtab = true; break;
        case DT_STRSZ: tags.strsz = entry.value; break;
        // Another symbol size means a layout this class cannot decode. The |= keeps the mark even
        // if a later DT_SYMENT is right.
        case DT_SYMENT: bad_syment |= entry.value != ops.sym_size; break;
        case DT_GNU_HASH:
          // These machines use the tag for a table of another layout.
          if (backend->elf_machine != 8 && backend->elf_machine != 10) tags.gnu_hash = entry.value, tags.have_gnu_hash = true;
          break;
        case DT_VERSYM: tags.versym = entry.value, tags.have_versym = true; break;
        case DT_VERDEF: tags.verdef = entry.value, tags.have_verdef = true; break;
        case DT_VERNEED: tags.verneed = entry.value, tags.have_verneed = true; break;
        default: break;
      }
    }
    // Strings and symbols are both required, and so is a hash table, because no dynamic tag
    // gathered here gives the number of symbols.
    if (bad_syment || !tags.have_strtab || !tags.have_symtab || tags.strsz == 0 ||
        (!tags.have_hash && !tags.have_gnu_hash))
      break;

    auto *strings = reinterpret_cast<char *>(read_at_address(file, headers, count, tags.strtab, tags.strsz, file_size));
    if (!strings) break;
    // With the last byte forced to NUL, a name offset below strsz always leads to a terminated
    // string. The symbol loop below checks each name against that limit.
    if (strings[tags.strsz - 1] != '\0') {
      _zaf_report_error("%pB: DT_STRTAB table is corrupt", file);
      strings[tags.strsz - 1] = '\0';
    }

    uint64_t symbols = 0;
    // The SysV table is preferred, since its second word is the chain count, which equals the
    // number of symbols. The GNU table has no such field and must be walked.
    if (tags.have_hash) {
      const unsigned char *words = read_at_address(file, headers, count, tags.hash, 8, file_size);
      if (!words) break;
      symbols = file->target->read_u32(words + 4);
    } else if (!gnu_hash_count(file, headers, count, tags.gnu_hash, file_size, &symbols)) {
      break;
    }

    elf_sym_rec *records = nullptr;
    if (symbols != 0) {
      uint64_t bytes;
      // The product is checked for overflow and against the file size before the table is read or
      // records are allocated.
      if (!_zaf_mul_ok(symbols, uint64_t{ops.sym_size}, &bytes) || bytes > file_size) {
        zaf_set_error(ZAF_E_FILE_TOO_BIG);
        break;
      }
      const unsigned char *table = read_at_address(file, headers, count, tags.symtab, bytes, file_size);
      records = table ? zaf_pool_new<elf_sym_rec>(file, symbols) : nullptr;
      if (!records) break;
      bool names_ok = true;
      // One bad symbol rejects the whole segment. A name offset equal to strsz is already outside
      // the table.
      for (uint64_t i = 0; i < symbols && names_ok; i++) {
        if (!ops.symbol_in(file, reinterpret_cast<const elf32_ext_sym *>(table + i * ops.sym_size), nullptr,
                           &records[i]) ||
            records[i].name >= tags.strsz) {
          zaf_set_error(ZAF_E_INVALID_OPERATION);
          names_ok = false;
        }
      }
      if (!names_ok) break;
    }

    unsigned char *versym = nullptr;
    if (tags.have_versym && symbols != 0) {
      // Dividing the file size avoids overflow in symbols * 2, the byte size of the table with one
      // 16-bit version per symbol.
      if (symbols > file_size / 2) {
        zaf_set_error(ZAF_E_FILE_TOO_BIG);
        break;
      }
      versym = read_at_address(file, headers, count, tags.versym, symbols * 2, file_size);
      if (!versym) break;
    }
    // Definitions and needs run to the end of the segment that holds them.
    unsigned char *verdef = nullptr;
    unsigned char *verneed = nullptr;
    uint64_t verdef_size = 0;
    uint64_t verneed_size = 0;
    if (tags.have_verdef) {
      // A request for 0 bytes is used to learn how much of the segment follows the address; that
      // size then drives the real read.
      if (zaf_elf_vma_to_file_offset(headers, count, tags.verdef, 0, &verdef_size) < 0) break;
      verdef = read_at_address(file, headers, count, tags.verdef, verdef_size, file_size);
      if (!verdef) break;
    }
    if (tags.have_verneed) {
      if (zaf_elf_vma_to_file_offset(headers, count, tags.verneed, 0, &verneed_size) < 0) break;
      verneed = read_at_address(file, headers, count, tags.verneed, verneed_size, file_size);
      if (!verneed) break;
    }

    // Nothing can fail from here on. With no symbols, records is null while strings is set, so the
    // segment still counts as read.
    segment.symbols = records;
    segment.symbol_count = symbols;
    segment.strings = strings;
    segment.string_size = tags.strsz;
    segment.versym = versym;
    segment.verdef = verdef;
    segment.verdef_size = verdef_size;
    // An upper bound rather than the true number: a definition takes at least 20 bytes, so 100
    // bytes hold no more than 5. Needs are bounded in the same way with 16 bytes each.
    segment.verdef_count = verdef_size / 20;
    segment.verneed = verneed;
    segment.verneed_size = verneed_size;
    segment.verneed_count = verneed_size / 16;
    ok = true;
  } while (false);

  // Runs on success and failure alike; raw may still be null, which free accepts.
  free(raw);
  if (saved < 0 || zaf_io_seek(file, saved, SEEK_SET) != 0) return false;
  return ok;
}

// Picks a section by symbol type alone, as there are no section headers to consult. A named
// section is created on first use and found again by name for later symbols; types outside the
// cases go to the absolute section.
zaf_sect *zaf_elf_dynsym_section(zaf_file *file, const elf_sym_rec *symbol) {
  // Null here means that the symbols did not come from a dynamic segment.
  if (!zaf_elf_data(file)->dynamic_segment.symbols) return nullptr;
  const char *name;
  uint32_t flags = ZAF_SECT_ALLOC | ZAF_SECT_LOAD;
  switch (elf_st_type(symbol->info)) {
    case STT_OBJECT: name = ".data", flags |= ZAF_SECT_DATA; break;
    case STT_FUNC:
    case STT_GNU_IFUNC: name = ".text", flags |= ZAF_SECT_CODE; break;
    case STT_COMMON: return &zaf_com_section;
    case STT_TLS: name = ".tdata", flags |= ZAF_SECT_DATA | ZAF_SECT_TLS; break;
    default: return &zaf_abs_section;
  }
  if (zaf_sect *section = zaf_find_section(file, name)) return section;
  return zaf_new_section_flags(file, name, flags);
}

uint64_t *zaf_elf_read_hash_words(zaf_file *file, uint64_t count, uint64_t file_size) {
  // The first test keeps count * 4 and count * 8 from wrapping, and the second bounds the
  // allocation by the file size.
  if (count > (uint64_t{1} << 61) - 2 || count * 4 > file_size) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return nullptr;
  }
  // Reads from the current file position, so the caller must seek first. The raw words are widened
  // into a second array, which the caller releases with free.
  auto *raw = static_cast<unsigned char *>(zaf_heap_alloc(count * 4));
  auto *words = static_cast<uint64_t *>(zaf_heap_alloc(count * sizeof(uint64_t)));
  if (!raw || !words || zaf_io_read(raw, count * 4, file) != static_cast<int64_t>(count * 4)) {
    free(raw);
    free(words);
    return nullptr;
  }
  for (uint64_t i = 0; i < count; i++) words[i] = file->target->read_u32(raw + 4 * i);
  free(raw);
  return words;
}

uint32_t zaf_elf_hash_sysv(const char *name) {
  uint32_t h = 0;
  for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    // h is below 2^28 at this point, so the shift loses no bits. "ab" gives 0x61, then 0x610 +
    // 0x62 = 0x672.
    h = (h << 4) + *p;
    uint32_t g = h & 0xf0000000u;
    // The top four bits are folded into bits 4 to 7 and then cleared, which keeps h below 2^28 for
    // the next character. The bytes are read as unsigned so that characters above 0x7f hash alike
    // on every host.
    h ^= g >> 24;
    h &= ~g;
  }
  return h & 0x0fffffffu;
}

uint32_t zaf_elf_hash_gnu(const char *name) {
  uint32_t h = 5381;
  // Arithmetic wraps modulo 2^32, as the hash requires. "a" gives 5381 * 33 + 97 = 177670, and the
  // empty name gives 5381.
  for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p; p++) h = h * 33 + *p;
  return h;
}

void _zaf_elf_link_munmap_section_contents(zaf_sect *section) {
  elf_sect_data *data = zaf_elf_section_data(section);
  // Contents that were not mapped are left alone, and so is a section already unmapped, which
  // makes a second call harmless.
  if (!section->mapped_in_place || !data || !data->mapped_base) return;
  if (data->mapped_length != 0 && munmap(data->mapped_base, data->mapped_length) != 0) ZAF_INTERNAL_ERROR();
  // All traces of the mapping go together: a contents pointer left behind would refer to unmapped
  // memory.
  section->mapped_in_place = 0;
  section->contents = nullptr;
  data->mapped_base = nullptr;
  data->mapped_length = 0;
}

// ---- Describing a symbol --------------------------------------------------------------------------

void zaf_elf_describe_symbol(zaf_file *file, FILE *stream, zaf_sym *symbol, int style) {
  // zaf_corrupt_name is recognised by its address and not by its text, so a symbol that merely has
  // the same spelling keeps its name.
  const char *name = symbol->name == zaf_corrupt_name || !symbol->name ? "<corrupt>" : symbol->name;
  bool synthetic = symbol->flags & ZAF_SYM_SYNTHETIC;
  // Style 0 prints the name and style 1 a short form with value and flags. Style 2 goes on to the
  // full line below, and other styles print nothing.
  switch (style) {
    case 0: fputs(name, stream); return;
    case 1:
      fputs("elf ", stream);
      zaf_print_address(file, stream, symbol->value);
      fprintf(stream, " %x", symbol->flags);
      return;
    case 2: break;
    default: return;
  }
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const char *printed = nullptr;
  // A backend that prints the value itself returns the name to use at the end of the line; null
  // asks for the generic output instead.
  if (backend->print_symbol_value) printed = backend->print_symbol_value(file, stream, symbol);
  if (!printed) {
    zaf_print_symbol_value_flags(file, stream, symbol);
  } else {
    name = printed;
  }
  fprintf(stream, " %s\t", symbol->section ? symbol->section->name : "(*none*)");
  uint64_t size = 0;
  uint8_t other = 0;
  // Synthetic PLT symbols are plain zaf_sym records in an array, with no ELF symbol around them,
  // so elf_symbol_of must not be used on them. Their size and visibility print as 0.
  if (!synthetic) {
    size = elf_symbol_of(symbol)->internal.size;
    other = elf_symbol_of(symbol)->internal.other;
  }
  // For a symbol in a common section this column shows its value, for others its size.
  bool common = symbol->section && (symbol->section->flags & ZAF_SECT_COMMON);
  zaf_print_address(file, stream, common ? symbol->value : size);

  bool hidden = false;
  const char *version = zaf_elf_symbol_version_name(file, symbol, true, &hidden);
  if (version) {
    if (hidden) {
      size_t length = strlen(version);
      fprintf(stream, " (%s)", version);
      // Keeps the columns aligned with the visible form: the 9 letters of GLIBC_2.0 in brackets
      // plus one space take 13 characters, the same as two spaces and an 11-wide field.
      for (size_t i = length; i < 10; i++) putc(' ', stream);
    } else {
      fprintf(stream, "  %-11s", version);
    }
  }
  // The values 1 to 3 are the ELF visibilities. Other bits in the byte make it print as a plain
  // number.
  switch (other) {
    case 0: break;
    case 1: fputs(" .internal", stream); break;
    case 2: fputs(" .hidden", stream); break;
    case 3: fputs(" .protected", stream); break;
    default: fprintf(stream, " 0x%02x", other); break;
  }
  fprintf(stream, " %s", name);
}

// ---- Private data -----------------------------------------------------------------------------------

namespace {

struct tag_name {
  int64_t tag;
  const char *name;
};

// Tags are listed without their DT_ prefix. A string-valued tag added here must also go into
// string_tag(), or its offset is printed as a number.
constexpr tag_name dynamic_tag_names[] = {
    {1, "NEEDED"},         {2, "PLTRELSZ"},       {3, "PLTGOT"},         {4, "HASH"},
    {5, "STRTAB"},         {6, "SYMTAB"},         {7, "RELA"},           {8, "RELASZ"},
    {9, "RELAENT"},        {10, "STRSZ"},         {11, "SYMENT"},        {12, "INIT"},
    {13, "FINI"},          {14, "SONAME"},        {15, "RPATH"},         {16, "SYMBOLIC"},
    {17, "REL"},           {18, "RELSZ"},         {19, "RELENT"},        {20, "PLTREL"},
    {21, "DEBUG"},         {22, "TEXTREL"},       {23, "JMPREL"},        {24, "BIND_NOW"},
    {25, "INIT_ARRAY"},    {26, "FINI_ARRAY"},    {27, "INIT_ARRAYSZ"},  {28, "FINI_ARRAYSZ"},
    {29, "RUNPATH"},       {30, "FLAGS"},         {32, "PREINIT_ARRAY"}, {33, "PREINIT_ARRAYSZ"},
    {35, "RELRSZ"},        {36, "RELR"},          {37, "RELRENT"},       {0x6ffffdf8, "CHECKSUM"},
    {0x6ffffdf9, "PLTPADSZ"}, {0x6ffffdfa, "MOVEENT"}, {0x6ffffdfb, "MOVESZ"}, {0x6ffffdfc, "FEATURE"},
    {0x6ffffdfd, "POSFLAG_1"}, {0x6ffffdfe, "SYMINSZ"}, {0x6ffffdff, "SYMINENT"}, {0x6ffffef5, "GNU_HASH"},
    {0x6ffffefa, "CONFIG"}, {0x6ffffefb, "DEPAUDIT"}, {0x6ffffefc, "AUDIT"}, {0x6ffffefd, "PLTPAD"},
    {0x6ffffefe, "MOVETAB"}, {0x6ffffeff, "SYMINFO"}, {0x6ffffff0, "VERSYM"}, {0x6ffffff9, "RELACOUNT"},
    {0x6ffffffa, "RELCOUNT"}, {0x6ffffffb, "FLAGS_1"}, {0x6ffffffc, "VERDEF"}, {0x6ffffffd, "VERDEFNUM"},
    {0x6ffffffe, "VERNEED"}, {0x6fffffff, "VERNEEDNUM"}, {0x7ffffffd, "AUXILIARY"}, {0x7ffffffe, "USED"},
    {0x7fffffff, "FILTER"},
};

// Tags whose value is an offset into the dynamic string table.
bool string_tag(int64_t tag) {
  switch (tag) {
    case 1:            // NEEDED
    case 14:           // SONAME
    case 15:           // RPATH
    case 29:           // RUNPATH
    case 0x6ffffefa:   // CONFIG
    case 0x6ffffefb:   // DEPAUDIT
    case 0x6ffffefc:   // AUDIT
    case 0x7ffffffd:   // AUXILIARY
    case 0x7fffffff:   // FILTER
      return true;
    default: return false;
  }
}

// Rounds down: 4096 gives 12 and 6 gives 2. Both 0 and 1 give 0, so an alignment of 0 prints as
// 2**0.
unsigned log2_of(uint64_t value) {
  unsigned n = 0;
  while (value > 1) value >>= 1, n++;
  return n;
}

void print_program_headers(zaf_file *file, FILE *stream, const elf_file_data *data) {
  fputs("\nProgram Header:\n", stream);
  for (uint32_t i = 0; i < data->header.phnum; i++) {
    const elf_phdr_rec &p = data->program_headers[i];
    // Declared inside the loop because name may point to it until the line is printed. It has room
    // for "0x", 16 digits and the NUL.
    char unnamed[24];
    const char *name = zaf_elf_segment_type_name(p.type);
    if (!name) {
      snprintf(unnamed, sizeof unnamed, "0x%lx", static_cast<unsigned long>(p.type));
      name = unnamed;
    }
    fprintf(stream, "%8s off    0x", name);
    zaf_print_address(file, stream, p.offset);
    fputs(" vaddr 0x", stream);
    zaf_print_address(file, stream, p.vaddr);
    fputs(" paddr 0x", stream);
    zaf_print_address(file, stream, p.paddr);
    fprintf(stream, " align 2**%u\n", log2_of(p.align));
    fputs("         filesz 0x", stream);
    zaf_print_address(file, stream, p.filesz);
    fputs(" memsz 0x", stream);
    zaf_print_address(file, stream, p.memsz);
    fprintf(stream, " flags %c%c%c", (p.flags & PF_R) ? 'r' : '-', (p.flags & PF_W) ? 'w' : '-',
            (p.flags & PF_X) ? 'x' : '-');
    // Bits other than read, write and execute have no letter and follow in hex, so none are
    // dropped.
    uint64_t rest = p.flags & ~uint64_t{PF_R | PF_W | PF_X};
    if (rest) fprintf(stream, " %lx", static_cast<unsigned long>(rest));
    fputc('\n', stream);
  }
}

bool print_dynamic_section(zaf_file *file, FILE *stream, zaf_sect *section) {
  fputs("\nDynamic Section:\n", stream);
  unsigned char *contents = nullptr;
  if (!zaf_section_full_contents(file, section, &contents)) return false;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const elf_class_ops &ops = *backend->class_ops;
  // The link field of the dynamic section's header holds the index of its string table section.
  uint32_t strings = zaf_elf_section_data(section)->header.link;
  bool ok = true;
  // The sum in the condition stops before a partial entry at the end, so dyn_in reads only within
  // the contents.
  for (uint64_t i = 0; i + ops.dyn_size <= section->size; i += ops.dyn_size) {
    elf_dyn_rec entry;
    ops.dyn_in(file, reinterpret_cast<const elf32_ext_dyn *>(contents + i), &entry);
    if (entry.tag == DT_NULL) break;
    const char *name = nullptr;
    for (const tag_name &t : dynamic_tag_names)
      if (t.tag == entry.tag) name = t.name;
    char unnamed[24];
    // The backend is asked only about tags that the table does not know. An empty name from it
    // counts as none, and the tag is then printed in hex.
    if (!name && backend->dynamic_tag_name) {
      name = backend->dynamic_tag_name(static_cast<uint64_t>(entry.tag));
      if (name && !*name) name = nullptr;
    }
    if (!name) {
      snprintf(unnamed, sizeof unnamed, "%#lx", static_cast<unsigned long>(entry.tag));
      name = unnamed;
    }
    fprintf(stream, "  %-20s ", name);
    if (string_tag(entry.tag)) {
      // Larger values are rejected before the cast, which would otherwise cut them down to a
      // different, possibly valid offset.
      const char *text = entry.value <= UINT32_MAX
                             ? zaf_elf_string_at(file, strings, static_cast<uint32_t>(entry.value))
                             : nullptr;
      if (!text) {
        // Leaves the loop instead of returning, so that contents is still freed. The caller then
        // fails the whole dump.
        ok = false;
        break;
      }
      fputs(text, stream);
    } else {
      fputs("0x", stream);
      zaf_print_address(file, stream, entry.value);
    }
    fputc('\n', stream);
  }
  free(contents);
  return ok;
}

void print_versions(FILE *stream, const elf_file_data *data) {
  if (data->verdefs) {
    fputs("\nVersion definitions:\n", stream);
    for (uint32_t i = 0; i < data->verdef_count; i++) {
      const elf_verdef_rec &def = data->verdefs[i];
      // A definition whose file is null has no index to show, so its place in the table is printed
      // instead: the second one gets 2.
      bool usable = def.file && def.aux_count != 0 && def.name;
      fprintf(stream, "%d 0x%2.2x 0x%8.8lx %s\n", static_cast<int>(def.file ? def.index : i + 1),
              static_cast<unsigned>(def.flags), static_cast<unsigned long>(def.hash),
              usable ? def.name : "<corrupt>");
      if (def.aux_count > 1) {
        fputc('\t', stream);
        // Entry 0 names the definition itself and is printed above; the entries from 1 on are its
        // parents.
        for (uint64_t j = 1; j < def.aux_count; j++) fprintf(stream, "%s ", def.aux[j].name);
        fputc('\n', stream);
      }
    }
  }
  if (data->verneeds) {
    fputs("\nVersion References:\n", stream);
    for (uint32_t i = 0; i < data->verneed_count; i++) {
      const elf_verneed_rec &need = data->verneeds[i];
      fprintf(stream, "  required from %s:\n", need.file_name ? need.file_name : "<corrupt>");
      for (uint64_t j = 0; j < need.aux_count; j++) {
        const elf_vernaux_rec &aux = need.aux[j];
        fprintf(stream, "    0x%8.8lx 0x%2.2x %2.2d %s\n", static_cast<unsigned long>(aux.hash),
                static_cast<unsigned>(aux.flags), static_cast<int>(aux.other), aux.name ? aux.name : "<corrupt>");
      }
    }
  }
}

}  // namespace

// Prints the parts in a fixed order and stops at the first that fails, so the stream may already
// hold earlier parts when false is returned.
bool zaf_elf_dump_private_info(zaf_file *file, FILE *stream) {
  elf_file_data *data = zaf_elf_data(file);
  if (data->program_headers && data->header.phnum != 0) print_program_headers(file, stream, data);
  zaf_sect *dynamic = zaf_find_section(file, ".dynamic");
  if (dynamic && (dynamic->flags & ZAF_SECT_CONTENTS) && dynamic->size != 0 &&
      !print_dynamic_section(file, stream, dynamic))
    return false;
  // The version tables are loaded only if sections or the dynamic segment provide them. This must
  // come before print_versions, which looks only at the decoded verdefs and verneeds.
  if ((data->verdef_index != 0 || data->verneed_index != 0 || data->dynamic_segment.verdef ||
       data->dynamic_segment.verneed) &&
      !zaf_elf_read_version_tables(file, false))
    return false;
  print_versions(stream, data);
  return true;
}

// ---- Synthetic PLT symbols ---------------------------------------------------------------------------

namespace {

// "+0x<addend>" of a relocation with an addend, or "".
void addend_text(int64_t addend, char (&text)[24]) {
  // An addend of 8 gives "+0x8". A negative one prints as its 64-bit two's complement: -4 becomes
  // "+0xfffffffffffffffc", 19 characters, which fits.
  text[0] = '\0';
  if (addend != 0) snprintf(text, sizeof text, "+0x%" PRIx64, static_cast<uint64_t>(addend));
}

}  // namespace

// Returns 1 with the outputs filled in, 0 when there is nothing to describe and -1 on a read
// failure. Callers should use the outputs only after 1.
int zaf_elf_read_plt_relocs(zaf_file *file, const char *name, long dynamic_count, zaf_sym **dynamic_symbols,
                            zaf_sect **relocs, zaf_sect **plt, uint64_t *count) {
  *relocs = *plt = nullptr;
  *count = 0;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  if (!(file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC)) || dynamic_count <= 0) return 0;
  zaf_sect *rel = zaf_find_section(file, name);
  zaf_sect *table = zaf_find_section(file, ".plt");
  if (!rel || !table || !rel->format_data) return 0;
  const elf_shdr_rec &header = zaf_elf_section_data(rel)->header;
  // The relocations must refer to the dynamic symbol table, since they are resolved against
  // dynamic_symbols. An entry size of 0 is refused because the count below divides by it.
  if ((header.type != SHT_REL && header.type != SHT_RELA) || header.link != zaf_elf_data(file)->dynsym_index ||
      header.entsize == 0)
    return 0;
  if (!backend->class_ops->read_relocs || !backend->class_ops->read_relocs(file, rel, dynamic_symbols, true))
    return -1;
  if (!rel->relocations) return 0;
  *relocs = rel;
  *plt = table;
  *count = header.size / header.entsize;
  return *count != 0 ? 1 : 0;
}

long zaf_elf_make_plt_named_symbols(zaf_sect *plt, const zaf_sect *relocs, uint64_t count, const uint64_t *offsets,
                                    zaf_sym **result) {
  *result = nullptr;
  // One block: the symbols, then their names, each sized from its text.
  uint64_t bytes;
  if (!_zaf_mul_ok(count, uint64_t{sizeof(zaf_sym)}, &bytes)) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return -1;
  }
  // Every relocation is counted, even those the second pass skips, so the block can be too large
  // but not too small. "puts" with addend 8 needs 4 + 4 + 5 = 13 bytes; sizeof "@plt" includes the
  // NUL.
  for (uint64_t i = 0; i < count; i++) {
    const zaf_reloc_entry &r = relocs->relocations[i];
    char text[24];
    addend_text(r.addend, text);
    const char *symbol_name = r.sym_slot && *r.sym_slot ? (*r.sym_slot)->name : "";
    if (!_zaf_add_ok(bytes, uint64_t{strlen(symbol_name) + strlen(text) + sizeof "@plt"}, &bytes)) {
      zaf_set_error(ZAF_E_FILE_TOO_BIG);
      return -1;
    }
  }
  if (bytes >= SIZE_MAX) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return -1;
  }
  auto *block = static_cast<zaf_sym *>(zaf_heap_alloc(bytes == 0 ? 1 : bytes));
  if (!block) return -1;
  // Names start after room for count symbols, not after the number made, which is not known yet.
  char *names = reinterpret_cast<char *>(block + count);
  long made = 0;
  for (uint64_t i = 0; i < count; i++) {
    const zaf_reloc_entry &r = relocs->relocations[i];
    // UINT64_MAX marks an entry without a known PLT slot. Skipped entries leave no gap, because
    // made advances only for symbols that are kept.
    if (offsets[i] == UINT64_MAX || !r.sym_slot || !*r.sym_slot) continue;
    const zaf_sym &target = **r.sym_slot;
    zaf_sym &symbol = block[made++];
    // Starts as a copy of the target; the lines below replace what differs for the PLT entry. The
    // section and value must change together, as the value is an offset into plt.
    symbol = target;
    symbol.section = plt;
    symbol.value = offsets[i];
    symbol.flags |= ZAF_SYM_SYNTHETIC;
    if (!(symbol.flags & ZAF_SYM_LOCAL)) symbol.flags |= ZAF_SYM_GLOBAL;
    symbol.client = 0;
    char text[24];
    addend_text(r.addend, text);
    symbol.name = names;
    size_t length = strlen(target.name);
    memcpy(names, target.name, length);
    names += length;
    length = strlen(text);
    memcpy(names, text, length);
    names += length;
    // Copies the NUL as well, ending this name; the next one starts right behind it.
    memcpy(names, "@plt", sizeof "@plt");
    names += sizeof "@plt";
  }
  *result = block;
  // The caller owns the block. Names and symbols share it, so a single free releases both and the
  // names must not outlive it.
  return made;
}

long zaf_elf_plt_synthetic_symbols(zaf_file *file, long, zaf_sym **, long dynamic_count, zaf_sym **dynamic_symbols,
                                   zaf_sym **result) {
  *result = nullptr;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  // Without this hook there is no way to place PLT entries, so the answer is no symbols and not an
  // error.
  if (!backend->plt_symbol_value) return 0;
  const char *name = backend->plt_reloc_section_name;
  // The backend's own section name wins; otherwise the name follows from whether its dynamic
  // relocations carry addends.
  if (!name) name = (backend->flags & ELF_BACKEND_DYNAMIC_USES_RELA) ? ".rela.plt" : ".rel.plt";
  zaf_sect *relocs;
  zaf_sect *plt;
  uint64_t count;
  const int found = zaf_elf_read_plt_relocs(file, name, dynamic_count, dynamic_symbols, &relocs, &plt, &count);
  // Passes on both 0 and -1, so an absent table stays distinct from a failure.
  if (found <= 0) return found;
  // The reader made count records already: the array is no larger.
  std::unique_ptr<uint64_t[], decltype(&free)> offsets(
      static_cast<uint64_t *>(zaf_heap_alloc(count * sizeof(uint64_t))), free);
  if (!offsets) return -1;
  for (uint64_t i = 0; i < count; i++) {
    const uint64_t address = backend->plt_symbol_value(i, plt);
    // The marker is passed through unchanged, since subtracting the vma would make it look like a
    // real offset. An address of 0x1020 in a table at 0x1000 becomes 0x20.
    offsets[i] = address == UINT64_MAX ? UINT64_MAX : address - plt->vma;
  }
  return zaf_elf_make_plt_named_symbols(plt, relocs, count, offsets.get(), result);
}
