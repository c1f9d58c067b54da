// The display of size: each operand, each object or member, the three
// output styles and the totals line.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tools/common/toolcom.h"
#include "tools/size/size-tool.h"
#include "util/util.h"
#include "zaf/zaf.h"

size_running size_state;

namespace {

// Room for a 64-bit number in any radix with its prefix.
constexpr size_t number_room = 32;

// Writes the digits of value in base (8, 10 or 16) backwards, ending just
// before end; returns where they start.
char *put_digits(char *end, uint64_t value, int base) {
  static constexpr char digit[] = "0123456789abcdef";
  char *p = end;
  if (base == 10) {
    // Two digits a division.
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (value >= 100) {
      uint64_t pair = value % 100;
      value /= 100;
      p -= 2;
      p[0] = pairs[2 * pair];
      p[1] = pairs[2 * pair + 1];
    }
    if (value >= 10) {
      p -= 2;
      p[0] = pairs[2 * value];
      p[1] = pairs[2 * value + 1];
    } else {
      *--p = static_cast<char>('0' + value);
    }
  } else {
    unsigned shift = base == 16 ? 4 : 3;
    uint64_t mask = static_cast<uint64_t>(base) - 1;
    do {
      *--p = digit[value & mask];
      value >>= shift;
    } while (value);
  }
  return p;
}

// The radix the numbers are written in, with its prefix ("0" before octal,
// "0x" before hex).
struct number_radix {
  int base;
  const char *prefix;
  size_t prefix_length;
};

number_radix chosen_radix() {
  if (size_opts.radix == SIZE_RADIX_OCTAL) return {8, "0", 1};
  if (size_opts.radix == SIZE_RADIX_HEX) return {16, "0x", 2};
  return {10, "", 0};
}

// Writes value in the chosen radix with its prefix backwards, ending just
// before end; returns where it starts.  A table of tens of thousands of
// sections prints two numbers a row, so this does not go through snprintf.
char *put_number(char *end, uint64_t value, const number_radix &radix) {
  char *p = put_digits(end, value, radix.base) - radix.prefix_length;
  for (size_t i = 0; i < radix.prefix_length; i++) p[i] = radix.prefix[i];
  return p;
}

char *put_number(char *end, uint64_t value) { return put_number(end, value, chosen_radix()); }

// Whether value has at most digits digits in base (8, 10 or 16).
bool fits_digits(uint64_t value, int base, size_t digits) {
  static constexpr uint64_t powers_of_ten[] = {
      1ULL,           10ULL,           100ULL,           1000ULL,           10000ULL,
      100000ULL,      1000000ULL,      10000000ULL,      100000000ULL,      1000000000ULL,
      10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL, 100000000000000ULL,
      1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL, 1000000000000000000ULL,
      10000000000000000000ULL};
  if (base == 10) return digits >= std::size(powers_of_ten) || value < powers_of_ten[digits];
  size_t bits = (base == 16 ? 4 : 3) * digits;
  return bits >= 64 || value >> bits == 0;
}

// Writes value as put_number does and a NUL to buffer; returns its length.
int format_number(char *buffer, uint64_t value) {
  char digits[number_room];
  char *start = put_number(digits + sizeof digits, value);
  size_t length = static_cast<size_t>(digits + sizeof digits - start);
  memcpy(buffer, start, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

// Writes text padded with spaces to width columns, on the right when left
// is set (as printf's "%-*s" would) and else on the left ("%*s").
void put_aligned(const char *text, size_t length, int width, bool left) {
  static constexpr char spaces[] = "                                ";
  size_t pad = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
  auto put_pad = [](size_t count) {
    for (; count > sizeof spaces - 1; count -= sizeof spaces - 1) fwrite(spaces, 1, sizeof spaces - 1, stdout);
    fwrite(spaces, 1, count, stdout);
  };
  if (!left) put_pad(pad);
  fwrite(text, 1, length, stdout);
  if (left) put_pad(pad);
}

int number_width(uint64_t value) {
  char buffer[number_room];
  return format_number(buffer, value);
}

const char *section_name(const zaf_sect *section) { return section->name ? section->name : ""; }

// The sum of the sizes of the common symbols of a relocatable object; 0 for
// anything else.
uint64_t common_symbol_total(zaf_file *file) {
  if (!(file->flags & ZAF_FILE_SYMBOLS) || (file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC))) return 0;
  long storage = file->target->symtab_size(file);
  if (storage < 0) tool_die_lib_error(file->path);
  if (storage == 0) return 0;
  auto **symbols = static_cast<zaf_sym **>(alloc_or_die(static_cast<size_t>(storage)));
  long count = file->target->read_symbols(file, symbols);
  if (count < 0) {
    free(symbols);
    tool_die_lib_error(file->path);
  }
  uint64_t total = 0;
  for (long i = count; i-- > 0;) {
    const zaf_sym *symbol = symbols[i];
    if (symbol->section && (symbol->section->flags & ZAF_SECT_COMMON) && !(symbol->flags & ZAF_SYM_SECTION))
      total += symbol->value;
  }
  free(symbols);
  return total;
}

// ---- Berkeley and tavex styles ----------------------------------------------------

struct berkeley_sums {
  uint64_t text, data, bss;
};

void size_add_section(zaf_file *, zaf_sect *section, void *data) {
  auto *sums = static_cast<berkeley_sums *>(data);
  uint32_t flags = section->flags;
  if (!(flags & ZAF_SECT_ALLOC)) return;
  // Read-only sections count as text in Berkeley style, as data in tavex style.
  const uint32_t text_flags = size_opts.style == SIZE_STYLE_BERKELEY ? ZAF_SECT_CODE | ZAF_SECT_READONLY : ZAF_SECT_CODE;
  if (flags & text_flags)
    sums->text += section->size;
  else if (flags & ZAF_SECT_CONTENTS)
    sums->data += section->size;
  else
    sums->bss += section->size;
}

// A line of numbers (and names) built in memory and written at once: the
// Berkeley line of each of thousands of objects costs one write to the
// stream.
class number_line {
 public:
  // value as size_put_number writes it, in radix (the chosen one).
  [[gnu::always_inline]] void number(int width, uint64_t value, const number_radix &radix) {
    padded(width, value, radix);
  }
  // value in base, without a prefix, right-aligned in width columns.
  [[gnu::always_inline]] void unprefixed(int width, uint64_t value, int base) { padded(width, value, {base, "", 0}); }
  void text(const char *s) { aligned(s, strlen(s), 0); }
  void character(char c) {
    if (length_ < sizeof bytes_)
      bytes_[length_++] = c;
    else
      aligned(&c, 1, 0);
  }
  void write() const { fwrite(bytes_, 1, length_, stdout); }

 private:
  // A number is written backwards to end number_room bytes into the field,
  // after spaces that may pad it; then number_room bytes from the start of
  // what is shown are copied, a fixed size that needs no call, of which
  // only the shown bytes count.
  char *field_end() {
    memset(field_, ' ', sizeof field_);
    return field_ + number_room;
  }
  // value with its radix's prefix, right-aligned in width columns.  One
  // that fits the width, as nearly every one does, is written straight into
  // the line behind the spaces that pad it.
  [[gnu::always_inline]] void padded(int width, uint64_t value, const number_radix &radix) {
    auto columns = static_cast<size_t>(width);
    if (width > 0 && columns <= number_room && columns > radix.prefix_length &&
        number_room <= sizeof bytes_ - length_ && fits_digits(value, radix.base, columns - radix.prefix_length)) {
      char *line = bytes_ + length_;
      memset(line, ' ', number_room);
      put_number(line + columns, value, radix);
      length_ += columns;
      return;
    }
    right_aligned(width, put_number(field_end(), value, radix));
  }
  void right_aligned(int width, const char *start) {
    size_t length = static_cast<size_t>(field_ + number_room - start);
    size_t shown = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) : length;
    if (shown > number_room || number_room > sizeof bytes_ - length_) {
      aligned(start, length, width);
      return;
    }
    memcpy(bytes_ + length_, field_ + number_room - shown, number_room);
    length_ += shown;
  }
  void aligned(const char *s, size_t length, int width) {
    size_t pad = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
    if (pad + length > sizeof bytes_ - length_) {
      // Never so long; written out rather than cut.
      write();
      length_ = 0;
      put_aligned(s, length, width, false);
      return;
    }
    memset(bytes_ + length_, ' ', pad);
    memcpy(bytes_ + length_ + pad, s, length);
    length_ += pad + length;
  }

  char field_[2 * number_room];
  // Five numbers of at most number_room bytes with their separators, and
  // room for the names of most files and members after them.
  char bytes_[6 * number_room + 400];
  size_t length_ = 0;
};

// Adds the three sums, their total and the separators after each, in the
// columns of the chosen style, to line.
void add_sums(number_line &line, uint64_t text, uint64_t data, uint64_t bss) {
  bool tavex = size_opts.style == SIZE_STYLE_TAVEX;
  int width = tavex ? 10 : 7;
  char separator = tavex ? ' ' : '\t';
  const number_radix radix = chosen_radix();
  line.number(width, text, radix);
  line.character(separator);
  line.number(width, data, radix);
  line.character(separator);
  line.number(width, bss, radix);
  line.character(separator);
  uint64_t sum = text + data + bss;
  if (tavex) {
    line.number(width, sum, radix);
  } else {
    // The total in octal or decimal, then in hex, neither with a prefix.
    line.unprefixed(7, sum, size_opts.radix == SIZE_RADIX_OCTAL ? 8 : 10);
    line.character('\t');
    line.unprefixed(7, sum, 16);
  }
  line.character(separator);
}

void print_sums(uint64_t text, uint64_t data, uint64_t bss) {
  number_line line;
  add_sums(line, text, data, bss);
  line.write();
}

void print_berkeley(zaf_file *file, uint64_t common) {
  berkeley_sums sums = {0, 0, 0};
  zaf_map_over_sections(file, size_add_section, &sums);
  sums.bss += common;

  if (size_state.objects_shown++ == 0) {
    if (size_opts.style == SIZE_STYLE_TAVEX)
      puts("      text       data        bss      total filename");
    else if (size_opts.radix == SIZE_RADIX_OCTAL)
      puts("   text\t   data\t    bss\t    oct\t    hex\tfilename");
    else
      puts("   text\t   data\t    bss\t    dec\t    hex\tfilename");
  }
  if (size_opts.show_totals) {
    size_state.total_text += sums.text;
    size_state.total_data += sums.data;
    size_state.total_bss += sums.bss;
  }
  // The numbers and the names go out in one write.
  number_line line;
  add_sums(line, sums.text, sums.data, sums.bss);
  line.text(file->path);
  if (file->container) {
    line.text(" (ex ");
    line.text(file->container->path);
    line.text(")");
  }
  line.write();
}

// ---- System V style ----------------------------------------------------------------

struct sysv_layout {
  int name_width;
  int size_width;
  int address_width;
  uint64_t sum;
  uint64_t largest_address;
};

// The sections the table leaves out.
bool sysv_skips(const zaf_sect *section) {
  return section->flags == 0 || section == &zaf_abs_section || section == &zaf_und_section ||
         (section->flags & ZAF_SECT_COMMON);
}

void size_sysv_measure(zaf_file *, zaf_sect *section, void *data) {
  if (sysv_skips(section)) return;
  auto *layout = static_cast<sysv_layout *>(data);
  int length = static_cast<int>(strlen(section_name(section)));
  if (length > layout->name_width) layout->name_width = length;
  layout->sum += section->size;
  if (section->vma > layout->largest_address) layout->largest_address = section->vma;
}

void sysv_print_row(const sysv_layout &layout, const char *name, uint64_t size, uint64_t address) {
  put_aligned(name, strlen(name), layout.name_width, true);
  fputs("   ", stdout);
  size_put_number(layout.size_width, size);
  fputs("   ", stdout);
  size_put_number(layout.address_width, address);
  putchar('\n');
}

void size_sysv_print_section(zaf_file *, zaf_sect *section, void *data) {
  if (sysv_skips(section)) return;
  auto *layout = static_cast<sysv_layout *>(data);
  layout->sum += section->size;
  sysv_print_row(*layout, section_name(section), section->size, section->vma);
}

void print_sysv(zaf_file *file, uint64_t common) {
  sysv_layout layout = {0, 0, 0, 0, 0};
  zaf_map_over_sections(file, size_sysv_measure, &layout);
  if (size_opts.show_common) {
    if (layout.name_width < 5) layout.name_width = 5;
    layout.sum += common;
  }
  layout.address_width = number_width(layout.largest_address);
  if (layout.address_width < 4) layout.address_width = 4;
  layout.size_width = number_width(layout.sum);
  if (layout.size_width < 4) layout.size_width = 4;
  layout.sum = 0;

  printf("%s  ", file->path);
  if (file->container) printf(" (ex %s)", file->container->path);
  printf(":\n%-*s   %*s   %*s\n", layout.name_width, "section", layout.size_width, "size",
         layout.address_width, "addr");
  zaf_map_over_sections(file, size_sysv_print_section, &layout);
  if (size_opts.show_common) {
    layout.sum += common;
    sysv_print_row(layout, "*COM*", common, 0);
  }
  printf("%-*s   ", layout.name_width, "Total");
  size_put_number(layout.size_width, layout.sum);
  puts("\n");
}

}  // namespace

void size_put_number(int width, uint64_t value) {
  char buffer[number_room];
  int length = format_number(buffer, value);
  put_aligned(buffer, static_cast<size_t>(length), width, false);
}

void size_print_object(zaf_file *file) {
  uint64_t common = size_opts.show_common ? common_symbol_total(file) : 0;
  if (size_opts.style == SIZE_STYLE_SYSV)
    print_sysv(file, common);
  else
    print_berkeley(file, common);
}

void size_print_totals() {
  if (!size_opts.show_totals || size_opts.style == SIZE_STYLE_SYSV) return;
  print_sums(size_state.total_text, size_state.total_data, size_state.total_bss);
  fputs("(TOTALS)\n", stdout);
}

void size_show_object(zaf_file *file) {
  // A member that is an archive itself is passed over.  (An operand was
  // asked the same question before it came here.)
  if (file->container && zaf_identify_format(file, ZAF_FORMAT_ARCHIVE)) return;

  const char **matching = nullptr;
  if (zaf_identify_format_matches(file, ZAF_FORMAT_OBJECT, &matching)) {
    size_print_object(file);
    putchar('\n');
    return;
  }
  if (zaf_last_error() == ZAF_E_FORMAT_AMBIGUOUS) {
    tool_report_lib_error(file->path);
    tool_print_format_matches(matching);
    size_state.return_code = 3;
    return;
  }
  free(matching);
  matching = nullptr;

  if (zaf_identify_format_matches(file, ZAF_FORMAT_CORE, &matching)) {
    size_print_object(file);
    fputs(" (core file", stdout);
    const char *command = zaf_core_command(file);
    if (command) printf(" invoked as %s", command);
    puts(")\n");
    return;
  }
  tool_report_lib_error(file->path);
  if (zaf_last_error() == ZAF_E_FORMAT_AMBIGUOUS)
    tool_print_format_matches(matching);
  else
    free(matching);
  size_state.return_code = 3;
}

void size_show_file(const char *path, uint64_t bytes) {
  zaf_file *file = zaf_open_input(path, size_opts.target_name);
  if (!file) {
    tool_report_lib_error(path);
    size_state.return_code = 1;
    return;
  }
  // The operand's check has just found it an ordinary file of this size:
  // the library need not ask again.
  file->file_size = bytes;

  if (zaf_identify_format(file, ZAF_FORMAT_ARCHIVE)) {
    zaf_file *last = nullptr;
    for (;;) {
      zaf_file *member = zaf_archive_next_member(file, last);
      if (!member) break;
      if (member == last) {
        zaf_set_error(ZAF_E_ARCHIVE_MALFORMED);
        break;
      }
      if (last) (void)zaf_close_file(last);
      size_show_object(member);
      last = member;
    }
    if (zaf_last_error() != ZAF_E_NO_MORE_MEMBERS) {
      tool_report_lib_error(file->path);
      size_state.return_code = 2;
    }
    if (last) (void)zaf_close_file(last);
  } else {
    size_show_object(file);
  }

  if (!zaf_close_file(file)) {
    tool_report_lib_error(path);
    size_state.return_code = 1;
  }
}
