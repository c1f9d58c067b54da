// Generic symbols: the factory of the simple formats, symbol classes and
// summaries, printing a symbol's value and flags, local labels, installing
// an output symbol table, and reading the symbol table as an array of symbol
// pointers.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "zaf/libzaf.h"

// Supplies default symbol operations: classifying a symbol by one letter, printing its flags, and
// handing symbol tables in and out. Classification looks at special sections and symbol flags
// first, then the section's name, then its flags; summaries build on that letter. Reported values
// are the symbol's value plus its section's address. The compact reader returns an array of symbol
// pointers, and its companion turns one element back into a symbol. This array's address, not its
// text, marks an unreadable name, so code compares pointers with it.
const char zaf_corrupt_name[] = "<corrupt>";

namespace {

// Section-name prefixes with the class letter of their symbols.
struct section_class_row {
  const char *prefix;
  char letter;
};

constexpr section_class_row zaf_section_class_letters[] = {
    {".drectve", 'i'},
    {".edata", 'e'},
    {".idata", 'i'},
    {".pdata", 'p'},
};
static_assert(std::size(zaf_section_class_letters) == 4);

// The letter of the first row whose prefix begins the name and is followed
// by the end of the name, '.', '$' or a digit; '?' when none applies.
char class_by_section_name(const char *name) {
  for (const section_class_row &row : zaf_section_class_letters) {
    size_t length = strlen(row.prefix);
    if (strncmp(name, row.prefix, length) != 0) continue;
    char next = name[length];
    // The following character must end the stem: ".idata$2" and ".idata5" match ".idata", but
    // ".idatax" does not.
    if (next == '\0' || next == '.' || next == '$' || (next >= '0' && next <= '9')) {
      if (row.letter != '?') return row.letter;
    }
  }
  return '?';
}

// The order of tests decides overlaps: code wins over data, and a read-only debug section gives
// 'N', not 'n'. A section with neither code nor data and no contents counts as zero-filled
// storage.
char class_by_section_flags(uint32_t flags) {
  if (flags & ZAF_SECT_CODE) return 't';
  if (flags & ZAF_SECT_DATA) {
    if (flags & ZAF_SECT_READONLY) return 'r';
    return (flags & ZAF_SECT_SMALL) ? 'g' : 'd';
  }
  if (!(flags & ZAF_SECT_CONTENTS)) return (flags & ZAF_SECT_SMALL) ? 's' : 'b';
  if (flags & ZAF_SECT_DEBUG) return 'N';
  if (flags & ZAF_SECT_READONLY) return 'n';
  return '?';
}

// One flag column: the letter of the first listed flag that is set.
struct flag_letter {
  uint32_t flag;
  char letter;
};

// An entry matches only when all its bits are set, which lets a row stand for a combination. A
// blank keeps the column's width when none matches.
template <size_t N>
char column(uint32_t flags, const flag_letter (&letters)[N]) {
  for (const flag_letter &entry : letters)
    if ((flags & entry.flag) == entry.flag) return entry.letter;
  return ' ';
}

// The combined row has to come first; otherwise a symbol marked both local and global would show
// 'l' instead of '!'.
constexpr flag_letter scope_column[] = {
    {ZAF_SYM_LOCAL | ZAF_SYM_GLOBAL, '!'},
    {ZAF_SYM_LOCAL, 'l'},
    {ZAF_SYM_GLOBAL, 'g'},
    {ZAF_SYM_UNIQUE, 'u'},
};
constexpr flag_letter weak_column[] = {{ZAF_SYM_WEAK, 'w'}};
constexpr flag_letter ctor_column[] = {{ZAF_SYM_CTOR, 'C'}};
constexpr flag_letter warning_column[] = {{ZAF_SYM_WARNING, 'W'}};
constexpr flag_letter indirect_column[] = {{ZAF_SYM_INDIRECT, 'I'}, {ZAF_SYM_IFUNC, 'i'}};
constexpr flag_letter debug_column[] = {{ZAF_SYM_DEBUG, 'd'}, {ZAF_SYM_DYNAMIC, 'D'}};
constexpr flag_letter kind_column[] = {{ZAF_SYM_FUNC, 'F'}, {ZAF_SYM_FILE, 'f'}, {ZAF_SYM_OBJECT, 'O'}};

// A symbol without a section contributes no base address.
uint64_t section_vma(const zaf_sym *symbol) { return symbol->section ? symbol->section->vma : 0; }

}  // namespace

// ---- Creation -------------------------------------------------------------------------------

zaf_sym *_zaf_generic_new_symbol(zaf_file *file) {
  zaf_sym *symbol = zaf_pool_new<zaf_sym>(file, 1);
  if (symbol) symbol->owner = file;
  return symbol;
}

// ---- Classes and summaries ---------------------------------------------------------------------

char zaf_symbol_class(const zaf_sym *symbol) {
  if (!symbol || !symbol->section) return '?';
  const zaf_sect *section = symbol->section;
  uint32_t flags = symbol->flags;
  // Common storage is recognised by flag, so it covers any section so marked, whereas the
  // undefined, indirect and absolute sections below are recognised by address.
  if (section->flags & ZAF_SECT_COMMON) return (section->flags & ZAF_SECT_SMALL) ? 'c' : 'C';
  if (section == &zaf_und_section) {
    if (flags & ZAF_SYM_WEAK) return (flags & ZAF_SYM_OBJECT) ? 'v' : 'w';
    return 'U';
  }
  if (section == &zaf_ind_section) return 'I';
  if (flags & ZAF_SYM_IFUNC) return 'i';
  // Comes before the local/global test, so a weak symbol needs neither of those bits to get a
  // letter.
  if (flags & ZAF_SYM_WEAK) return (flags & ZAF_SYM_OBJECT) ? 'V' : 'W';
  if (flags & ZAF_SYM_UNIQUE) return 'u';
  if (!(flags & (ZAF_SYM_LOCAL | ZAF_SYM_GLOBAL))) return '?';

  char letter;
  if (section == &zaf_abs_section) {
    letter = 'a';
  } else {
    letter = section->name ? class_by_section_name(section->name) : '?';
    // Section flags are consulted only when the name gave no letter, so a ".pdata" section is 'p'
    // whatever its flags.
    if (letter == '?') letter = class_by_section_flags(section->flags);
  }
  // Upper case marks a global: 't' becomes 'T', and '?' is unchanged. Letters returned earlier
  // keep their case, since there it carries another meaning.
  if (flags & ZAF_SYM_GLOBAL) letter = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
  return letter;
}

bool zaf_symbol_class_undefined(char letter) { return letter == 'U' || letter == 'v' || letter == 'w'; }

const char *zaf_symbol_summary(const zaf_sym *symbol, zaf_sym_summary *out) {
  out->class_letter = zaf_symbol_class(symbol);
  // Undefined symbols report zero. Otherwise 0x20 in a section at 0x1000 gives 0x1020.
  out->value = zaf_symbol_class_undefined(out->class_letter) ? 0 : symbol->value + section_vma(symbol);
  out->name = symbol->name == zaf_corrupt_name ? "<corrupt>" : symbol->name;
  return out->name;
}

// Prints the address, a space and seven fixed columns. A plain global function shows 'g', five
// blanks and 'F'.
void zaf_print_symbol_value_flags(zaf_file *file, FILE *stream, const zaf_sym *symbol) {
  zaf_print_address(file, stream, symbol->value + section_vma(symbol));
  uint32_t flags = symbol->flags;
  fprintf(stream, " %c%c%c%c%c%c%c", column(flags, scope_column), column(flags, weak_column),
          column(flags, ctor_column), column(flags, warning_column), column(flags, indirect_column),
          column(flags, debug_column), column(flags, kind_column));
}

bool zaf_symbol_is_local_label(zaf_file *file, const zaf_sym *symbol) {
  // Any of these flags rules a local label out before the name is looked at; the target's naming
  // rule decides the rest.
  if (symbol->flags & (ZAF_SYM_GLOBAL | ZAF_SYM_WEAK | ZAF_SYM_SECTION | ZAF_SYM_FILE)) return false;
  if (!symbol->name || symbol->name == zaf_corrupt_name) return false;
  return file->target->local_label_test(file, symbol->name);
}

// ---- Symbol tables ---------------------------------------------------------------------------------

bool zaf_install_symbols(zaf_file *file, zaf_sym **symbols, uint32_t count) {
  // Only an object file not open for reading may be given a table.
  if (file->format != ZAF_FORMAT_OBJECT || (file->direction & ZAF_DIRECTION_READ)) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  // Stores the pointer without copying the array, so the caller must keep it alive while the file
  // uses it.
  file->symbols = symbols;
  file->symbol_count = count;
  return true;
}

// Returns the number of symbols, 0 for none or -1 on failure. The outputs are set only for a
// positive count, and the heap array then passes to the caller to free.
long _zaf_generic_read_compact_symbols(zaf_file *file, bool dynamic, void **array, unsigned *element_size) {
  long bytes = dynamic ? file->target->dyn_symtab_size(file) : file->target->symtab_size(file);
  if (bytes < 0) {
    zaf_set_error(ZAF_E_NO_SYMBOLS);
    return -1;
  }
  if (bytes == 0) return 0;
  auto **symbols = static_cast<zaf_sym **>(zaf_heap_alloc(static_cast<size_t>(bytes)));
  if (!symbols) {
    // Failures here, even running out of memory, are reported as having no symbols.
    zaf_set_error(ZAF_E_NO_SYMBOLS);
    return -1;
  }
  long count = dynamic ? file->target->read_dyn_symbols(file, symbols) : file->target->read_symbols(file, symbols);
  if (count <= 0) {
    // An empty or failed read hands nothing over, so the buffer is released here.
    free(symbols);
    if (count == 0) return 0;
    zaf_set_error(ZAF_E_NO_SYMBOLS);
    return -1;
  }
  *array = symbols;
  *element_size = sizeof(zaf_sym *);
  return count;
}

// The element is a pointer slot from the array above. Copying its bytes needs no alignment of the
// element, and the result is the table's own symbol; the spare symbol argument is ignored.
zaf_sym *_zaf_generic_compact_to_symbol(zaf_file *, bool, const void *element, zaf_sym *) {
  zaf_sym *symbol;
  memcpy(&symbol, element, sizeof symbol);
  return symbol;
}

// Orders stab index entries for qsort by address, then by position, because qsort may reorder
// equal elements. Addresses are compared rather than subtracted, as a 64-bit difference may not
// fit the int result.
int _zaf_stab_entry_compare(const void *a, const void *b) {
  const auto *left = static_cast<const zaf_stab_index_entry *>(a);
  const auto *right = static_cast<const zaf_stab_index_entry *>(b);
  if (left->address != right->address) return left->address < right->address ? -1 : 1;
  // Positions 2 and 5 give -3, so the entry recorded first stays first.
  return static_cast<int>(left->position - right->position);
}
