// The library's printf engine.  Two passes over the format: the first finds
// the type of every argument (positional arguments "N$" included) and
// fetches them all; the second prints each directive through a print
// function, one rebuilt single-directive format at a time.  Two extra
// directives: %pA prints a section's name, %pB a file's.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "util/charclass.h"
#include "zaf/libzaf.h"

// Formats messages in two steps that share one argument array: _zaf_doprnt_scan fills it from the
// va_list, and _zaf_doprnt prints from it. Both run parse_directive over the same format with a
// counter starting at 0, which is how they agree on the number of each argument. The scan
// therefore has to come first, with the identical format string. Output goes through a caller's
// print function, and the two functions at the end have that shape, one for a FILE and one for a
// bounded buffer. A malformed format raises an internal error, while a failed print is returned as
// -1.
static_assert(std::is_same_v<size_t, unsigned long>, "%z directives are read as long ones");

namespace {

enum class length_mod : uint8_t { none, h, hh, l, ll, L };

// A width or precision: absent, literal digits, or '*' with its argument.
struct field {
  enum kind_t : uint8_t { absent, digits, star } kind = absent;
  std::string_view text;  // the digits
  int arg = 0;            // the '*' argument
};

struct directive {
  std::string_view flags;
  field width;
  // Kept apart from the field because "%.f" has a precision with no digits. The field is then
  // absent, but the "." must still be printed, as it means precision zero.
  bool has_precision = false;
  field precision;
  length_mod length = length_mod::none;
  char conversion = 0;
  char extension = 0;  // 'A' or 'B' after 'p'
  zaf_printf_type type = zaf_printf_type::unused;
  int arg = 0;
  const char *end = nullptr;  // first byte after the directive
};

// An argument position "N$" with N from 1 to 9: its index, or -1.
int parse_position(const char *&p) {
  if (p[0] >= '1' && p[0] <= '9' && p[1] == '$') {
    int index = p[0] - '1';
    p += 2;
    return index;
  }
  return -1;
}

void parse_field(const char *&p, int &next_arg, field &f) {
  if (*p == '*') {
    p++;
    int position = parse_position(p);
    f.kind = field::star;
    // The counter moves only for a "*" without a position. In "%*.*f" the width takes argument 0,
    // the precision 1 and the value 2.
    f.arg = position >= 0 ? position : next_arg++;
    return;
  }
  const char *start = p;
  while (is_digit(*p)) p++;
  f.kind = p != start ? field::digits : field::absent;
  f.text = std::string_view(start, p - start);
}

// Parses the directive whose '%' precedes p.  Arguments without a position
// take the next number in order of appearance ('*' arguments included).
// False for a directive the engine does not know.
bool parse_directive(const char *p, int &next_arg, directive &d) {
  int position = parse_position(p);

  // The test for the end of the string is needed because strchr also finds the terminating NUL,
  // and the loop would run past the format.
  const char *start = p;
  while (*p && strchr("-+ #0'I", *p)) p++;
  d.flags = std::string_view(start, p - start);

  parse_field(p, next_arg, d.width);
  if (*p == '.') {
    p++;
    d.has_precision = true;
    parse_field(p, next_arg, d.precision);
  }

  start = p;
  while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'z') p++;
  std::string_view mods(start, p - start);
  if (mods.empty())
    d.length = length_mod::none;
  else if (mods == "h")
    d.length = length_mod::h;
  else if (mods == "hh")
    d.length = length_mod::hh;
  else if (mods == "l" || mods == "z")  // size_t is an unsigned long (checked below)
    d.length = length_mod::l;
  else if (mods == "ll")
    d.length = length_mod::ll;
  else if (mods == "L")
    d.length = length_mod::L;
  else
    return false;

  d.conversion = *p;
  switch (d.conversion) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
      // h and hh stay int because such arguments are promoted to int when passed through "...". L
      // on an integer is treated as ll.
      d.type = d.length == length_mod::l                                      ? zaf_printf_type::long_
               : d.length == length_mod::ll || d.length == length_mod::L ? zaf_printf_type::long_long
                                                                         : zaf_printf_type::int_;
      break;
    case 'e': case 'E': case 'f': case 'g': case 'G':
      if (d.length == length_mod::h || d.length == length_mod::hh) return false;
      // A single l changes nothing here, so "%lf" is a double just like "%f".
      d.type = d.length == length_mod::ll || d.length == length_mod::L ? zaf_printf_type::long_double
                                                                      : zaf_printf_type::double_;
      break;
    case 's': case 'p':
      if (d.length != length_mod::none) return false;
      d.type = zaf_printf_type::pointer;
      break;
    default:
      return false;
  }
  p++;
  if (d.conversion == 'p' && (*p == 'A' || *p == 'B')) d.extension = *p++;

  // The value takes its number last, after any "*" of the width and precision, matching the order
  // in which printf arguments are passed.
  d.arg = position >= 0 ? position : next_arg++;
  d.end = p;
  return true;
}

void note_type(zaf_printf_arg out[], int index, zaf_printf_type type) {
  // An argument may be used by several directives, as in "%1$d %1$x", but only with one type,
  // since it is fetched from the va_list once.
  if (index >= ZAF_PRINTF_MAX_ARGS) ZAF_INTERNAL_ERROR();
  if (out[index].type != zaf_printf_type::unused && out[index].type != type) ZAF_INTERNAL_ERROR();
  out[index].type = type;
}

// A single-directive format under construction.
struct format_buffer {
  char text[64];
  size_t length = 0;

  void add(std::string_view s) {
    // The comparison leaves room for the terminating NUL: an empty buffer takes at most 63
    // characters.
    if (s.size() >= sizeof text - length) ZAF_INTERNAL_ERROR();
    memcpy(text + length, s.data(), s.size());
    length += s.size();
    text[length] = '\0';
  }

  void add_field(const field &f, const zaf_printf_arg args[]) {
    if (f.kind == field::digits) {
      add(f.text);
    } else if (f.kind == field::star) {
      // The magnitude of the argument, computed in unsigned arithmetic so
      // that INT_MIN has one too.
      int value = args[f.arg].i;
      // For INT_MIN this gives 2147483648, which negating the int could not represent.
      unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
      char digits[16];
      snprintf(digits, sizeof digits, "%u", magnitude);
      add(digits);
    }
  }
};

const char *text_or_null(const char *text) { return text ? text : "(null)"; }

int print_section(zaf_print_fn print, void *stream, const zaf_sect *section) {
  if (!section) ZAF_INTERNAL_ERROR();
  const zaf_file *owner = section->owner;
  // format_data is read as ELF data only after the owner's flavour has confirmed it. A member of a
  // group prints as "name[signature]"; the group section itself prints as its bare name.
  if (owner && owner->target && owner->target->format_flavour == ZAF_FLAVOUR_ELF && section->format_data) {
    const auto *data = static_cast<const elf_sect_data *>(section->format_data);
    if (data->group_section && data->group_section != section && data->group_signature)
      return print(stream, "%s[%s]", text_or_null(section->name), data->group_signature);
  }
  return print(stream, "%s", text_or_null(section->name));
}

int print_file(zaf_print_fn print, void *stream, const zaf_file *file) {
  if (!file) ZAF_INTERNAL_ERROR();
  // A member of an ordinary archive prints as "archive(member)". A member of a thin archive prints
  // its own path alone.
  if (file->container && !file->container->thin_archive)
    return print(stream, "%s(%s)", text_or_null(file->container->path), text_or_null(file->path));
  return print(stream, "%s", text_or_null(file->path));
}

int print_directive(zaf_print_fn print, void *stream, const directive &d, const zaf_printf_arg args[]) {
  // The value comes from the array filled by the scan, so the union member read here matches the
  // type recorded for this directive.
  const zaf_printf_arg &value = args[d.arg];
  if (d.extension == 'A') return print_section(print, stream, static_cast<const zaf_sect *>(value.p));
  if (d.extension == 'B') return print_file(print, stream, static_cast<const zaf_file *>(value.p));

  format_buffer format;
  format.add("%");
  format.add(d.flags);
  // A "*" is replaced by the digits of its argument, so the rebuilt format needs just one
  // argument, the value itself.
  format.add_field(d.width, args);
  if (d.has_precision) {
    format.add(".");
    format.add_field(d.precision, args);
  }
  // The length is rebuilt from the type, so "%zu" is printed as "%lu" and "%Ld" as "%lld". A 'c'
  // gets no length, because its value is passed as an int below.
  if (d.conversion != 'c') {
    switch (d.type) {
      case zaf_printf_type::int_:
        if (d.length == length_mod::h) format.add("h");
        if (d.length == length_mod::hh) format.add("hh");
        break;
      case zaf_printf_type::long_: format.add("l"); break;
      case zaf_printf_type::long_long: format.add("ll"); break;
      case zaf_printf_type::long_double: format.add("L"); break;
      default: break;
    }
  }
  format.add(std::string_view(&d.conversion, 1));

  switch (d.type) {
    case zaf_printf_type::int_: return print(stream, format.text, value.i);
    case zaf_printf_type::long_:
      // The argument was fetched as a long to keep the va_list in step, then narrowed to the int
      // that a plain "%c" expects.
      return d.conversion == 'c' ? print(stream, format.text, static_cast<int>(value.l))
                                 : print(stream, format.text, value.l);
    case zaf_printf_type::long_long:
      return d.conversion == 'c' ? print(stream, format.text, static_cast<int>(value.ll))
                                 : print(stream, format.text, value.ll);
    case zaf_printf_type::double_: return print(stream, format.text, value.d);
    case zaf_printf_type::long_double: return print(stream, format.text, value.ld);
    case zaf_printf_type::pointer: return print(stream, format.text, value.p);
    case zaf_printf_type::unused: break;
  }
  ZAF_INTERNAL_ERROR();
}

}  // namespace

void _zaf_doprnt_scan(const char *format, va_list args, zaf_printf_arg out[ZAF_PRINTF_MAX_ARGS]) {
  // The unused mark lets note_type tell a first use from a repeated one, and lets the count below
  // find where the arguments end.
  for (int i = 0; i < ZAF_PRINTF_MAX_ARGS; i++) out[i].type = zaf_printf_type::unused;

  int next_arg = 0;
  for (const char *p = format; *p;) {
    if (*p != '%') {
      p++;
      continue;
    }
    // "%%" takes no argument, so it is skipped without touching the counter.
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    directive d;
    if (!parse_directive(p + 1, next_arg, d)) ZAF_INTERNAL_ERROR();
    if (d.width.kind == field::star) note_type(out, d.width.arg, zaf_printf_type::int_);
    if (d.precision.kind == field::star) note_type(out, d.precision.arg, zaf_printf_type::int_);
    note_type(out, d.arg, d.type);
    p = d.end;
  }

  // The arguments used must be numbered 1..n without a gap.
  int count = 0;
  while (count < ZAF_PRINTF_MAX_ARGS && out[count].type != zaf_printf_type::unused) count++;
  // A va_list can be stepped only by naming each type in turn. With "%1$d %3$d" the type of
  // argument 2 is unknown, so argument 3 could not be reached.
  for (int i = count; i < ZAF_PRINTF_MAX_ARGS; i++)
    if (out[i].type != zaf_printf_type::unused) ZAF_INTERNAL_ERROR();

  // Fetching goes by argument number, not by place in the format. For "%2$s %1$d" the int is read
  // first, then the pointer.
  for (int i = 0; i < count; i++) {
    switch (out[i].type) {
      case zaf_printf_type::int_: out[i].i = va_arg(args, int); break;
      case zaf_printf_type::long_: out[i].l = va_arg(args, long); break;
      case zaf_printf_type::long_long: out[i].ll = va_arg(args, long long); break;
      case zaf_printf_type::double_: out[i].d = va_arg(args, double); break;
      case zaf_printf_type::long_double: out[i].ld = va_arg(args, long double); break;
      case zaf_printf_type::pointer: out[i].p = va_arg(args, const void *); break;
      case zaf_printf_type::unused: break;
    }
  }
}

int _zaf_doprnt(zaf_print_fn print, void *stream, const char *format,
                const zaf_printf_arg args[ZAF_PRINTF_MAX_ARGS]) {
  int total = 0;
  int next_arg = 0;
  const char *p = format;
  while (*p) {
    int written;
    const char *percent = strchr(p, '%');
    if (!percent) {
      // Literal text is passed as an argument to "%s", never as a format of its own.
      written = print(stream, "%s", p);
      return written < 0 ? -1 : total + written;
    }
    if (percent != p) {
      written = print(stream, "%.*s", static_cast<int>(percent - p), p);
      if (written < 0) return -1;
      total += written;
      p = percent;
    }
    if (p[1] == '%') {
      written = print(stream, "%%");
      p += 2;
    } else {
      directive d;
      // This parse has to advance next_arg just as the scan did, or the directives would pick up
      // the wrong arguments.
      if (!parse_directive(p + 1, next_arg, d)) ZAF_INTERNAL_ERROR();
      written = print_directive(print, stream, d, args);
      p = d.end;
    }
    if (written < 0) return -1;
    total += written;
  }
  return total;
}

int _zaf_fprintf(void *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int written = vfprintf(static_cast<FILE *>(stream), format, args);
  va_end(args);
  return written;
}

int zaf_strbuf_printf(void *buffer, const char *format, ...) {
  auto *out = static_cast<zaf_strbuf *>(buffer);
  va_list args;
  va_start(args, format);
  int written = vsnprintf(out->next, out->left, format, args);
  va_end(args);
  if (written < 0) return written;
  // vsnprintf returns the length the full text needs, without its NUL. With 10 bytes left, a
  // result of 4 leaves 6, and the next call overwrites the NUL. A result of 10 means that only 9
  // characters fitted.
  if (static_cast<size_t>(written) < out->left) {
    out->next += written;
    out->left -= written;
  } else {
    // Once the text is cut, the buffer counts as full: with left at 0, later calls store nothing
    // but still return the length they needed.
    out->next += out->left;
    out->left = 0;
  }
  return written;
}
