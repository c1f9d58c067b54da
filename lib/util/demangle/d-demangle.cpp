// D demangler: "_D" symbols into dotted D text such as pkg.mod.func(int).
//
// A recursive-descent reader over the NUL-terminated mangled text that
// writes straight into growable text buffers.  Every reader takes the buffer
// to write to, the position to read at and the reading state, and returns
// the position after what it read, or null on failure.  Back references
// ('Q') are followed only towards the start of the text, each one before the
// one being followed, so they cannot loop.  Nesting, output size and the
// total work are bounded so that hostile input ends with no result instead
// of exhausting the stack, the memory or the time.
#include "util/charclass.h"
#include "util/demangle/demangle.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// No text (the result or a scratch text) may grow past this.
constexpr size_t D_OUTPUT_LIMIT = size_t{1} << 20;
// Reader calls plus bytes written, over the whole call.
constexpr size_t D_WORK_LIMIT = size_t{1} << 22;
// Nested reader calls.
constexpr int D_DEPTH_LIMIT = 2048;

// Growable text whose three pointers all stay null until d_reserve makes the first allocation. The
// destructor frees the block, so copying is deleted: two owners would free it twice. Scratch
// buffers on a reader's stack are therefore released on every early return.
struct dm_d_buffer {
  char *start = nullptr;
  char *end = nullptr;    // end of the text
  char *limit = nullptr;  // end of the allocation

  dm_d_buffer() = default;
  dm_d_buffer(const dm_d_buffer &) = delete;
  dm_d_buffer &operator=(const dm_d_buffer &) = delete;
  ~dm_d_buffer() { free(start); }

  // Also valid on an untouched buffer, where both pointers are null and the result is 0.
  size_t length() const { return static_cast<size_t>(end - start); }
  std::string_view text() const { return {start, length()}; }
  // Moves the end without touching the allocation, so it is used to cut text back to an earlier
  // length. n must not exceed the text already written, since nothing here checks it.
  void set_length(size_t n) { end = start + n; }
};

// State shared by the readers of one dm_d_decode call. depth rises and falls with the nesting,
// while work only grows, so readings that are later thrown away still count against the limit.
struct dm_d_info {
  const char *text;          // start of the mangled text
  const char *text_end;      // its terminating NUL
  const char *last_backref;  // back references must stand before this
  int depth;
  size_t work;
  // Tells two kinds of null apart. A reader that merely met unsuitable text returns null with this
  // still false, and its caller may try another reading; once this is true nothing resets it and
  // the callers that retry must give up.
  bool failed;  // a limit was passed or memory ran out: no result at all
};

// Characters between pos and the terminating NUL. Length prefixes are compared with this before
// that many characters are skipped or copied.
size_t d_left(const dm_d_info *info, const char *pos) {
  return static_cast<size_t>(info->text_end - pos);
}

bool d_starts(const char *pos, std::string_view prefix) {
  // strncmp stops at the text's NUL, so this never reads past it.
  return strncmp(pos, prefix.data(), prefix.size()) == 0;
}

// Adds to the shared work count and returns false once the limit would be passed. Because work
// never exceeds D_WORK_LIMIT, the subtraction cannot wrap, and comparing this way avoids
// overflowing work + units for a huge request.
bool d_charge(dm_d_info *info, size_t units) {
  if (info->failed) return false;
  if (units > D_WORK_LIMIT - info->work) {
    info->failed = true;
    return false;
  }
  info->work += units;
  return true;
}

// Makes room for n more bytes.
bool d_reserve(dm_d_info *info, dm_d_buffer *buf, size_t n) {
  if (!d_charge(info, n)) return false;
  size_t used = buf->length();
  // The text never grows past the limit, so this subtraction cannot wrap either. It also keeps the
  // doubled size computed further down at no more than twice D_OUTPUT_LIMIT.
  if (n > D_OUTPUT_LIMIT - used) {
    info->failed = true;
    return false;
  }
  if (!buf->start) {
    size_t size = n > 32 ? n : 32;
    char *p = static_cast<char *>(malloc(size));
    if (!p) {
      info->failed = true;
      return false;
    }
    buf->start = buf->end = p;
    buf->limit = p + size;
  } else if (static_cast<size_t>(buf->limit - buf->end) < n) {
    // Doubling the needed size keeps repeated small appends cheap. With 30 of 32 bytes used and 5
    // more wanted, the new block has 2 * (30 + 5) = 70 bytes.
    size_t size = 2 * (used + n);
    char *p = static_cast<char *>(realloc(buf->start, size));
    if (!p) {
      // A failed realloc leaves the old block alive and still owned by buf, whose destructor frees
      // it.
      info->failed = true;
      return false;
    }
    buf->start = p;
    buf->end = p + used;
    buf->limit = p + size;
  }
  return true;
}

// s must not point into buf itself, because d_reserve may move the block before the copy. Callers
// pass literals, pieces of the mangled text or the text of another buffer.
bool d_append(dm_d_info *info, dm_d_buffer *buf, std::string_view s) {
  if (!d_reserve(info, buf, s.size())) return false;
  // The text of an untouched buffer is a null pointer with length 0, and memcpy must not be given
  // a null pointer even for zero bytes.
  if (!s.empty()) memcpy(buf->end, s.data(), s.size());
  buf->end += s.size();
  return true;
}

bool d_append_char(dm_d_info *info, dm_d_buffer *buf, char c) {
  return d_append(info, buf, std::string_view(&c, 1));
}

// Shifts the existing text up and writes s into the gap. The existing length is charged on top of
// the new bytes because the memmove touches all of it; otherwise repeated prepends to a long text
// would cost far more than the work count shows.
bool d_prepend(dm_d_info *info, dm_d_buffer *buf, std::string_view s) {
  if (!d_charge(info, buf->length())) return false;
  if (!d_reserve(info, buf, s.size())) return false;
  memmove(buf->start + s.size(), buf->start, buf->length());
  memcpy(buf->start, s.data(), s.size());
  buf->end += s.size();
  return true;
}

// Counts one reader call against the depth and work limits for its lifetime.
struct d_depth_guard {
  dm_d_info *info;
  bool ok;
  explicit d_depth_guard(dm_d_info *i) : info(i) {
    ok = d_charge(info, 1);
    // The depth is raised even when the charge has just failed, because the destructor lowers it
    // unconditionally and the two must balance.
    if (++info->depth > D_DEPTH_LIMIT) {
      info->failed = true;
      ok = false;
    }
  }
  ~d_depth_guard() { info->depth--; }
  d_depth_guard(const d_depth_guard &) = delete;
  d_depth_guard &operator=(const d_depth_guard &) = delete;
};

const char *d_type(dm_d_buffer *buf, const char *pos, dm_d_info *info);
const char *d_function_type(dm_d_buffer *buf, const char *pos, dm_d_info *info);
const char *d_identifier(dm_d_buffer *buf, const char *pos, dm_d_info *info);
const char *d_qualified_name(dm_d_buffer *buf, const char *pos, dm_d_info *info,
                             bool suffix_modifiers);
const char *dm_d_parse_symbol(dm_d_buffer *buf, const char *pos, dm_d_info *info);
const char *d_value(dm_d_buffer *buf, const char *pos, dm_d_info *info,
                    std::string_view type_text, char type_letter);

// One or more digits, at most 4294967295, followed by another character.
const char *d_number(const char *pos, uint32_t *value) {
  if (!is_digit(*pos)) return nullptr;
  uint64_t v = 0;
  while (is_digit(*pos)) {
    v = v * 10 + static_cast<uint64_t>(*pos - '0');
    // Checking after each digit keeps v below 2^32 on entry to the next step, so the 64-bit
    // multiplication by ten cannot overflow however many digits follow.
    if (v > UINT32_MAX) return nullptr;
    pos++;
  }
  // A number is a count or value inside a larger construct, so one that runs into the end of the
  // text is refused.
  if (*pos == '\0') return nullptr;
  *value = static_cast<uint32_t>(v);
  return pos;
}

// The number after 'Q': upper-case letters continue it, a lower-case letter
// ends it.
const char *d_backref_number(const char *pos, int64_t *value) {
  // Base 26 with the letter's case marking the end: in "Bc", 'B' gives 1 and continues, 'c' gives
  // 2 and stops, so the value is 1 * 26 + 2 = 28.
  int64_t v = 0;
  for (;;) {
    char c = *pos;
    int digit;
    if (is_upper(c)) digit = c - 'A';
    else if (is_lower(c)) digit = c - 'a';
    else return nullptr;
    // Tests before multiplying, so v * 26 + digit stays within the signed 64-bit range.
    if (v > (INT64_MAX - digit) / 26) return nullptr;
    v = v * 26 + digit;
    pos++;
    if (is_lower(c)) break;
  }
  // A distance of zero would make the reference point at itself.
  if (v <= 0) return nullptr;
  *value = v;
  return pos;
}

// Reads the back reference at pos ('Q'); sets its target and returns the
// position after the number.
const char *d_backref(const char *pos, const dm_d_info *info, const char **target) {
  int64_t n;
  const char *after = d_backref_number(pos + 1, &n);
  if (!after) return nullptr;
  // The distance is counted back from the 'Q' itself and may not reach before the start of the
  // text. For a 'Q' at offset 40 followed by "Bc", the target is offset 40 - 28 = 12.
  if (n > pos - info->text) return nullptr;
  *target = pos - n;
  return after;
}

// Starts following the back reference at pos, which must stand before the
// one being followed; *saved receives the bound to restore afterwards.
bool d_enter_backref(const char *pos, dm_d_info *info, const char **saved) {
  // The bound starts at the end of the text, so the first reference may stand anywhere. While it
  // is followed, the bound is its own position, and a nested 'Q' must stand strictly earlier. The
  // positions keep falling, which ends any chain.
  if (pos >= info->last_backref) return false;
  *saved = info->last_backref;
  info->last_backref = pos;
  return true;
}

// Does a qualified name continue at pos?
bool d_is_symbol_name(const char *pos, const dm_d_info *info) {
  if (is_digit(*pos)) return true;
  if (d_starts(pos, "__T") || d_starts(pos, "__U")) return true;
  // 'Q' may refer to an identifier or to a type. Only a target that starts with a digit is a
  // length-prefixed name, so this test keeps a type reference after a name from being read as the
  // next component.
  if (*pos == 'Q') {
    const char *target;
    return d_backref(pos, info, &target) && is_digit(*target);
  }
  return false;
}

// The test for c is needed because strchr also finds the terminating NUL of its string, which
// would make the end of the text look like a calling convention.
bool d_is_call_convention(char c) { return c && strchr("FUWVRY", c); }

// Copies the characters of the length-prefixed name at the target exactly as they stand, without
// the template or special-name handling of d_identifier. Reading resumes after the reference, not
// after the target.
const char *d_backref_identifier(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  const char *target, *saved;
  const char *after = d_backref(pos, info, &target);
  if (!after || !d_enter_backref(pos, info, &saved)) return nullptr;
  uint32_t n;
  const char *p = d_number(target, &n);
  // The length is compared with what is left before the view is used, so a large number cannot
  // make the copy run past the end of the text.
  bool ok = p && n <= d_left(info, p) && d_append(info, buf, std::string_view(p, n));
  info->last_backref = saved;
  return ok ? after : nullptr;
}

// Runs reader at the target and writes its text to buf, then resumes after the reference. The
// reader is a parameter because a delegate needs d_function_type here, while an ordinary type
// needs d_type.
const char *d_backref_type(dm_d_buffer *buf, const char *pos, dm_d_info *info,
                           const char *(*reader)(dm_d_buffer *, const char *, dm_d_info *)) {
  const char *target, *saved;
  const char *after = d_backref(pos, info, &target);
  if (!after || !d_enter_backref(pos, info, &saved)) return nullptr;
  const char *p = reader(buf, target, info);
  // Restored before the result is looked at, so the outer bound is back in force after a failed
  // reading too.
  info->last_backref = saved;
  return p ? after : nullptr;
}

// "Ng" and 'O' repeated, then at most one of 'x' and 'y'.
const char *d_type_modifiers(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  // Each word carries a leading space so that the result can be put directly after "delegate" or a
  // closing parenthesis: "Ox" gives " shared const". Without any modifier the position comes back
  // unchanged and nothing is written.
  for (;;) {
    if (*pos == 'N') {
      if (pos[1] != 'g') return nullptr;
      if (!d_append(info, buf, " inout")) return nullptr;
      pos += 2;
    } else if (*pos == 'O') {
      if (!d_append(info, buf, " shared")) return nullptr;
      pos++;
    } else {
      break;
    }
  }
  if (*pos == 'x') {
    if (!d_append(info, buf, " const")) return nullptr;
    pos++;
  } else if (*pos == 'y') {
    if (!d_append(info, buf, " immutable")) return nullptr;
    pos++;
  }
  return pos;
}

const char *d_call_convention(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  const char *text;
  switch (*pos) {
    // The default convention prints nothing, but its letter is still consumed.
    case 'F': text = ""; break;
    case 'U': text = "extern(C) "; break;
    case 'W': text = "extern(Windows) "; break;
    case 'V': text = "extern(Pascal) "; break;
    case 'R': text = "extern(C++) "; break;
    case 'Y': text = "extern(Objective-C) "; break;
    default: return nullptr;
  }
  return d_append(info, buf, text) ? pos + 1 : nullptr;
}

// Each word ends in a space, ready for the word that d_function_type's caller adds. Reading
// "NaNbNgi" writes "pure nothrow " and stops at "Ng", which belongs to the first parameter's type.
// An unknown letter after 'N' fails the whole reading.
const char *d_attributes(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  while (*pos == 'N') {
    const char *text;
    switch (pos[1]) {
      case 'a': text = "pure "; break;
      case 'b': text = "nothrow "; break;
      case 'c': text = "ref "; break;
      case 'd': text = "@property "; break;
      case 'e': text = "@trusted "; break;
      case 'f': text = "@safe "; break;
      case 'i': text = "@nogc "; break;
      case 'j': text = "return "; break;
      case 'l': text = "scope "; break;
      case 'm': text = "@live "; break;
      case 'g': case 'h': case 'k': case 'n':
        return pos;  // a parameter type or storage class follows
      default: return nullptr;
    }
    if (!d_append(info, buf, text)) return nullptr;
    pos += 2;
  }
  return pos;
}

// Reads parameters until one of three end marks: 'Z' closes a plain list, 'X' puts "..." directly
// after the last parameter, and 'Y' adds "..." as an entry of its own. So "iX" gives "int..." and
// "iY" gives "int, ...". A list without an end mark fails when d_type meets the NUL.
const char *d_function_args(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  d_depth_guard guard(info);
  if (!guard.ok) return nullptr;
  for (size_t n = 0;; n++) {
    switch (*pos) {
      case 'Z':
        return pos + 1;
      case 'X':
        return d_append(info, buf, "...") ? pos + 1 : nullptr;
      case 'Y':
        return d_append(info, buf, n ? ", ..." : "...") ? pos + 1 : nullptr;
      default:
        break;
    }
    if (n && !d_append(info, buf, ", ")) return nullptr;
    // The prefixes are accepted in this order only: 'M', then "Nk", then one storage class letter,
    // then the type.
    if (*pos == 'M') {
      if (!d_append(info, buf, "scope ")) return nullptr;
      pos++;
    }
    if (d_starts(pos, "Nk")) {
      if (!d_append(info, buf, "return ")) return nullptr;
      pos += 2;
    }
    const char *storage = nullptr;
    switch (*pos) {
      case 'I':
        if (pos[1] == 'K') {
          storage = "in ref ";
          // Steps over the 'I' only; the increment shared by all storage classes then steps over
          // the 'K'.
          pos++;
        } else {
          storage = "in ";
        }
        break;
      case 'K': storage = "ref "; break;
      case 'J': storage = "out "; break;
      case 'L': storage = "lazy "; break;
      default: break;
    }
    if (storage) {
      if (!d_append(info, buf, storage)) return nullptr;
      pos++;
    }
    pos = d_type(buf, pos, info);
    if (!pos) return nullptr;
  }
}

// Calling convention, return type, '(' arguments ')', a space, attributes.
const char *d_function_type(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  d_depth_guard guard(info);
  if (!guard.ok) return nullptr;
  // The mangled order is convention, attributes, arguments, return type, but the return type is
  // printed before the arguments and the attributes last. Both are therefore held in scratch
  // buffers: "FNaiZv" becomes "void(int) pure ", to which the caller adds "function" or
  // "delegate".
  dm_d_buffer attrs, args;
  if (!(pos = d_call_convention(buf, pos, info))) return nullptr;
  if (!(pos = d_attributes(&attrs, pos, info))) return nullptr;
  if (!(pos = d_function_args(&args, pos, info))) return nullptr;
  if (!(pos = d_type(buf, pos, info))) return nullptr;
  if (!d_append_char(info, buf, '(') || !d_append(info, buf, args.text()) ||
      !d_append(info, buf, ") ") || !d_append(info, buf, attrs.text()))
    return nullptr;
  return pos;
}

// Indexed by the letter minus 'a'. The null entries are letters that d_type handles in cases of
// their own.
constexpr const char *d_basic_types[26] = {
    "char",    "bool",  "creal",  "double", "real",  "float",  "byte",
    "ubyte",   "int",   "ireal",  "uint",   "long",  "ulong",  nullptr,
    "ifloat",  "idouble", "cfloat", "cdouble", "short", "ushort", "wchar",
    "void",    "dchar", nullptr,  nullptr,  nullptr,
};

// Writes open, which includes its parenthesis, then the type and the closing parenthesis: "xi"
// read by d_type gives "const(int)".
const char *d_wrapped_type(dm_d_buffer *buf, const char *pos, dm_d_info *info,
                           std::string_view open) {
  if (!d_append(info, buf, open)) return nullptr;
  if (!(pos = d_type(buf, pos, info))) return nullptr;
  return d_append_char(info, buf, ')') ? pos : nullptr;
}

// Writes one type and dispatches on its first letter. Suffixes such as "[]" and '*' are added
// after the inner type has been written, so nesting comes out in reading order: "APi" gives
// "int*[]".
const char *d_type(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  d_depth_guard guard(info);
  if (!guard.ok) return nullptr;
  char c = *pos;
  switch (c) {
    case 'A':
      if (!(pos = d_type(buf, pos + 1, info))) return nullptr;
      return d_append(info, buf, "[]") ? pos : nullptr;
    case 'G': {
      // The digits are remembered as a view into the mangled text, because they come before the
      // element type but are printed after it: "G4i" gives "int[4]".
      const char *digits = ++pos;
      while (is_digit(*pos)) pos++;
      std::string_view size(digits, static_cast<size_t>(pos - digits));
      if (!(pos = d_type(buf, pos, info))) return nullptr;
      if (!d_append_char(info, buf, '[') || !d_append(info, buf, size) ||
          !d_append_char(info, buf, ']'))
        return nullptr;
      return pos;
    }
    case 'H': {
      // The key type comes first in the mangled text but is printed inside the brackets after the
      // value type, so it waits in a scratch buffer: "Hia" gives "char[int]".
      dm_d_buffer key;
      if (!(pos = d_type(&key, pos + 1, info))) return nullptr;
      if (!(pos = d_type(buf, pos, info))) return nullptr;
      if (!d_append_char(info, buf, '[') || !d_append(info, buf, key.text()) ||
          !d_append_char(info, buf, ']'))
        return nullptr;
      return pos;
    }
    case 'P':
      // A pointer to a function is printed with the word "function" and no '*': "PFZv" gives
      // "void() function".
      if (d_is_call_convention(pos[1])) {
        if (!(pos = d_function_type(buf, pos + 1, info))) return nullptr;
        return d_append(info, buf, "function") ? pos : nullptr;
      }
      if (!(pos = d_type(buf, pos + 1, info))) return nullptr;
      return d_append_char(info, buf, '*') ? pos : nullptr;
    case 'F': case 'U': case 'W': case 'V': case 'R': case 'Y':
      if (!(pos = d_function_type(buf, pos, info))) return nullptr;
      return d_append(info, buf, "function") ? pos : nullptr;
    case 'D': {
      // The modifiers stand before the function type but are printed after the keyword: "DxFZv"
      // gives "void() delegate const".
      dm_d_buffer mods;
      if (!(pos = d_type_modifiers(&mods, pos + 1, info))) return nullptr;
      // The reference must be read with d_function_type. Going through d_type would add the word
      // "function" ahead of "delegate".
      if (*pos == 'Q')
        pos = d_backref_type(buf, pos, info, d_function_type);
      else
        pos = d_function_type(buf, pos, info);
      if (!pos) return nullptr;
      if (!d_append(info, buf, "delegate") || !d_append(info, buf, mods.text())) return nullptr;
      return pos;
    }
    case 'C': case 'E': case 'S': case 'T':
      return d_qualified_name(buf, pos + 1, info, false);
    case 'B': {
      uint32_t n;
      if (!(pos = d_number(pos + 1, &n))) return nullptr;
      if (!d_append(info, buf, "Tuple!(")) return nullptr;
      // A huge count cannot keep this loop running: each element costs work and must consume text,
      // so d_type fails at the NUL. "B2ia" gives "Tuple!(int, char)".
      for (uint32_t i = 0; i < n; i++) {
        if (i && !d_append(info, buf, ", ")) return nullptr;
        if (!(pos = d_type(buf, pos, info))) return nullptr;
      }
      return d_append_char(info, buf, ')') ? pos : nullptr;
    }
    case 'x': return d_wrapped_type(buf, pos + 1, info, "const(");
    case 'y': return d_wrapped_type(buf, pos + 1, info, "immutable(");
    case 'O': return d_wrapped_type(buf, pos + 1, info, "shared(");
    case 'N':
      switch (pos[1]) {
        case 'g': return d_wrapped_type(buf, pos + 2, info, "inout(");
        case 'h': return d_wrapped_type(buf, pos + 2, info, "__vector(");
        case 'n': return d_append(info, buf, "typeof(*null)") ? pos + 2 : nullptr;
        default: return nullptr;
      }
    case 'n':
      return d_append(info, buf, "typeof(null)") ? pos + 1 : nullptr;
    case 'Q':
      return d_backref_type(buf, pos, info, d_type);
    case 'z':
      if (pos[1] == 'i') return d_append(info, buf, "cent") ? pos + 2 : nullptr;
      if (pos[1] == 'k') return d_append(info, buf, "ucent") ? pos + 2 : nullptr;
      return nullptr;
    default:
      if (is_lower(c) && d_basic_types[c - 'a'])
        return d_append(info, buf, d_basic_types[c - 'a']) ? pos + 1 : nullptr;
      return nullptr;
  }
}

// Integer literal of a template value, shaped by the type's first letter.
const char *d_integer_value(dm_d_buffer *buf, const char *pos, dm_d_info *info,
                            char type_letter) {
  uint32_t v;
  const char *end = d_number(pos, &v);
  if (!end) return nullptr;
  switch (type_letter) {
    case 'a': case 'u': case 'w': {
      char text[16];
      if (type_letter == 'a' && v >= 32 && v <= 126)
        snprintf(text, sizeof text, "'%c'", static_cast<char>(v));
      else if (type_letter == 'a')
        snprintf(text, sizeof text, "'\\x%02x'", static_cast<unsigned>(v));
      else if (type_letter == 'u')
        snprintf(text, sizeof text, "'\\u%04x'", static_cast<unsigned>(v));
      else
        snprintf(text, sizeof text, "'\\U%08x'", static_cast<unsigned>(v));
      return d_append(info, buf, text) ? end : nullptr;
    }
    case 'b':
      return d_append(info, buf, v ? "true" : "false") ? end : nullptr;
    default:
      break;
  }
  // Other types copy the digits from the mangled text and add the type's literal suffix, so 5 with
  // type letter 'm' gives "5uL". A minus sign has already been written by d_value.
  if (!d_append(info, buf, std::string_view(pos, static_cast<size_t>(end - pos)))) return nullptr;
  const char *suffix = "";
  switch (type_letter) {
    case 'h': case 't': case 'k': suffix = "u"; break;
    case 'l': suffix = "L"; break;
    case 'm': suffix = "uL"; break;
    default: break;
  }
  return d_append(info, buf, suffix) ? end : nullptr;
}

const char *d_real_value(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  static constexpr struct {
    std::string_view code, text;
  } specials[] = {{"NAN", "NaN"}, {"INF", "Inf"}, {"NINF", "-Inf"}};
  // The named values must be tried before the sign, because the 'N' of "NAN" or "NINF" would
  // otherwise be taken for a minus.
  for (const auto &s : specials)
    if (d_starts(pos, s.code)) return d_append(info, buf, s.text) ? pos + s.code.size() : nullptr;
  if (*pos == 'N') {
    if (!d_append_char(info, buf, '-')) return nullptr;
    pos++;
  }
  // One hex digit before the point, the rest after it, then 'P' and a decimal exponent, where 'N'
  // again means minus: "18PN1" gives "0x1.8p-1".
  if (!is_xdigit(*pos)) return nullptr;
  if (!d_append(info, buf, "0x") || !d_append_char(info, buf, *pos) ||
      !d_append_char(info, buf, '.'))
    return nullptr;
  const char *digits = ++pos;
  while (is_xdigit(*pos)) pos++;
  if (!d_append(info, buf, std::string_view(digits, static_cast<size_t>(pos - digits))))
    return nullptr;
  if (*pos != 'P' || !d_append_char(info, buf, 'p')) return nullptr;
  pos++;
  if (*pos == 'N') {
    if (!d_append_char(info, buf, '-')) return nullptr;
    pos++;
  }
  if (!is_digit(*pos)) return nullptr;
  digits = pos;
  while (is_digit(*pos)) pos++;
  return d_append(info, buf, std::string_view(digits, static_cast<size_t>(pos - digits))) ? pos
                                                                                        : nullptr;
}

// 'a', 'd' or 'w', a byte count, '_', then two hex digits per byte.
const char *d_string_value(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  char kind = *pos;
  uint32_t n;
  if (!(pos = d_number(pos + 1, &n)) || *pos != '_') return nullptr;
  pos++;
  // Two hex digits are needed per byte, so this bounds the loop to the text that is present.
  // Dividing the remainder avoids doubling n. "a3_616263" gives "abc" in double quotes.
  if (n > d_left(info, pos) / 2) return nullptr;
  if (!d_append_char(info, buf, '"')) return nullptr;
  for (uint32_t i = 0; i < n; i++, pos += 2) {
    if (!is_xdigit(pos[0]) || !is_xdigit(pos[1])) return nullptr;
    int byte = hex_value(pos[0]) * 16 + hex_value(pos[1]);
    const char *escape = nullptr;
    switch (byte) {
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\v': escape = "\\v"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      default: break;
    }
    bool ok;
    if (escape)
      ok = d_append(info, buf, escape);
    else if (is_print(byte))
      ok = d_append_char(info, buf, static_cast<char>(byte));
    else
      ok = d_append(info, buf, "\\x") && d_append(info, buf, std::string_view(pos, 2));
    if (!ok) return nullptr;
  }
  if (!d_append_char(info, buf, '"')) return nullptr;
  // The kinds 'd' and 'w' appear as a suffix after the closing quote; 'a' has none.
  if (kind != 'a' && !d_append_char(info, buf, kind)) return nullptr;
  return pos;
}

// n values separated by ", "; as key:value pairs when `pairs`.
const char *d_value_list(dm_d_buffer *buf, const char *pos, dm_d_info *info, uint32_t n,
                         bool pairs) {
  for (uint32_t i = 0; i < n; i++) {
    if (i && !d_append(info, buf, ", ")) return nullptr;
    if (pairs) {
      // Elements carry no type of their own in the mangled text, so they are read with an empty
      // type and letter 0: integers print without a suffix and nested structures without a name.
      if (!(pos = d_value(buf, pos, info, {}, 0))) return nullptr;
      if (!d_append_char(info, buf, ':')) return nullptr;
    }
    if (!(pos = d_value(buf, pos, info, {}, 0))) return nullptr;
  }
  return pos;
}

// Reads one template value. type_letter shapes integers and tells an associative array from a
// plain one; type_text is the printed name put in front of a structure's fields, so "S2i1i2" with
// type Foo gives "Foo(1, 2)".
const char *d_value(dm_d_buffer *buf, const char *pos, dm_d_info *info,
                    std::string_view type_text, char type_letter) {
  d_depth_guard guard(info);
  if (!guard.ok) return nullptr;
  uint32_t n;
  switch (*pos) {
    case 'n':
      return d_append(info, buf, "null") ? pos + 1 : nullptr;
    case 'i':
      return d_integer_value(buf, pos + 1, info, type_letter);
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return d_integer_value(buf, pos, info, type_letter);
    case 'N':
      if (!d_append_char(info, buf, '-')) return nullptr;
      return d_integer_value(buf, pos + 1, info, type_letter);
    case 'e':
      return d_real_value(buf, pos + 1, info);
    case 'c':
      // The two parts are separated by a further 'c'. It cannot be swallowed by the first part,
      // whose exponent is read as decimal digits only.
      if (!(pos = d_real_value(buf, pos + 1, info))) return nullptr;
      if (!d_append_char(info, buf, '+') || *pos != 'c') return nullptr;
      if (!(pos = d_real_value(buf, pos + 1, info))) return nullptr;
      return d_append_char(info, buf, 'i') ? pos : nullptr;
    case 'a': case 'd': case 'w':
      return d_string_value(buf, pos, info);
    case 'A':
      if (!(pos = d_number(pos + 1, &n)) || !d_append_char(info, buf, '[')) return nullptr;
      // Under type letter 'H' the count is of pairs, so twice as many values are read: "A1i1i2"
      // gives "[1:2]" there, while "A2i1i2" under another letter gives "[1, 2]".
      if (!(pos = d_value_list(buf, pos, info, n, type_letter == 'H'))) return nullptr;
      return d_append_char(info, buf, ']') ? pos : nullptr;
    case 'S':
      if (!(pos = d_number(pos + 1, &n))) return nullptr;
      if (!d_append(info, buf, type_text) || !d_append_char(info, buf, '(')) return nullptr;
      if (!(pos = d_value_list(buf, pos, info, n, false))) return nullptr;
      return d_append_char(info, buf, ')') ? pos : nullptr;
    case 'f':
      if (!d_starts(pos + 1, "_D")) return nullptr;
      return dm_d_parse_symbol(buf, pos + 1, info);
    default:
      return nullptr;
  }
}

// A symbol argument of a template (after 'S').
const char *d_template_symbol(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  if (d_starts(pos, "_D")) return dm_d_parse_symbol(buf, pos, info);
  if (*pos == 'Q') return d_qualified_name(buf, pos, info, false);
  auto read = [&](const char *at) {
    return d_starts(at, "_D") ? dm_d_parse_symbol(buf, at, info)
                              : d_qualified_name(buf, at, info, false);
  };
  // The length's digits may run into the digits of the name itself: try
  // the split points from the right until a reading is as long as its
  // length says.
  size_t ndigits = 0;
  while (is_digit(pos[ndigits])) ndigits++;
  if (ndigits == 0) return nullptr;
  size_t base = buf->length();
  // For "43fooZ" the first try takes 43 as the length and fails to read a name at "foo". The
  // second takes 4, reads "3foo", and ends exactly four characters on, so it is accepted.
  for (size_t j = ndigits; j > 0; j--) {
    uint64_t n = 0;
    bool fits = true;
    for (size_t k = 0; k < j && fits; k++) {
      n = n * 10 + static_cast<uint64_t>(pos[k] - '0');
      // Testing at each digit stops the loop before n could overflow 64 bits on a long run of
      // digits.
      fits = n <= UINT32_MAX;
    }
    if (!fits || n == 0) continue;
    // Removes whatever the previous unsuccessful try wrote.
    buf->set_length(base);
    const char *end = read(pos + j);
    // After a limit was passed further tries are pointless, and their failure must not be mistaken
    // for a wrong split.
    if (info->failed) return nullptr;
    if (end && static_cast<uint64_t>(end - (pos + j)) == n) return end;
  }
  // No split matched, so the digits are taken as belonging to the name itself, with no length in
  // front.
  buf->set_length(base);
  return read(pos);
}

// Reads arguments up to the closing 'Z', which is consumed: "TiVii5Z" gives "int, 5". Text that
// ends early fails in the default case, since the NUL is no argument letter.
const char *d_template_args(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  for (size_t n = 0; *pos != 'Z'; n++) {
    if (n && !d_append(info, buf, ", ")) return nullptr;
    if (*pos == 'H') pos++;
    switch (*pos) {
      case 'S':
        pos = d_template_symbol(buf, pos + 1, info);
        break;
      case 'T':
        pos = d_type(buf, pos + 1, info);
        break;
      case 'V': {
        pos++;
        // The value's form depends on the first letter of its type, so the letter is saved before
        // d_type moves past it. For a back reference the letter is looked up at the target.
        char letter = *pos;
        if (letter == 'Q') {
          const char *target;
          if (!d_backref(pos, info, &target)) return nullptr;
          letter = *target;
        }
        dm_d_buffer type_text;
        if (!(pos = d_type(&type_text, pos, info))) return nullptr;
        pos = d_value(buf, pos, info, type_text.text(), letter);
        break;
      }
      case 'X': {
        uint32_t len;
        if (!(pos = d_number(pos + 1, &len)) || len > d_left(info, pos)) return nullptr;
        // The counted characters are copied as they stand, without being demangled.
        if (!d_append(info, buf, std::string_view(pos, len))) return nullptr;
        pos += len;
        break;
      }
      default:
        return nullptr;
    }
    if (!pos) return nullptr;
  }
  return pos + 1;
}

// At "__T" or "__U": name!(arguments).
const char *d_template_instance(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  d_depth_guard guard(info);
  if (!guard.ok) return nullptr;
  pos += 3;
  // '0' counts as a continuing name in d_is_symbol_name, but it marks an anonymous component, and
  // a template needs a name. "__T3fooTiZ" gives "foo!(int)".
  if (!d_is_symbol_name(pos, info) || *pos == '0') return nullptr;
  if (!(pos = d_identifier(buf, pos, info))) return nullptr;
  if (!d_append(info, buf, "!(")) return nullptr;
  if (!(pos = d_template_args(buf, pos, info))) return nullptr;
  return d_append_char(info, buf, ')') ? pos : nullptr;
}

// code may be longer than the identifier, because it includes letters that must follow it.
// consumed says how many characters are really taken: the 'Z' after "__init" is left for
// dm_d_parse_symbol, while the "MFZ" after "__postblit" is taken, so it is not read as an argument
// list.
struct d_special_row {
  size_t length;        // the identifier's length
  std::string_view code;
  std::string_view text;
  size_t consumed;
  bool in_front;        // put before the whole output instead of appended
};

constexpr d_special_row d_special_names[] = {
    {6, "__ctor", "this", 6, false},
    {6, "__dtor", "~this", 6, false},
    {6, "__initZ", "initializer for ", 6, true},
    {6, "__vtblZ", "vtable for ", 6, true},
    {7, "__ClassZ", "ClassInfo for ", 7, true},
    {10, "__postblitMFZ", "this(this)", 13, false},
    {11, "__InterfaceZ", "Interface for ", 11, true},
    {12, "__ModuleInfoZ", "ModuleInfo for ", 12, true},
};

// Expects n to lie within the remaining text, which d_identifier has checked. With "foo.Bar." in
// the buffer, "__vtblZ" drops the final dot and yields "vtable for foo.Bar". A name that matches
// no row is copied unchanged.
const char *d_special_identifier(dm_d_buffer *buf, const char *pos, dm_d_info *info,
                                 size_t n) {
  for (const auto &row : d_special_names) {
    if (row.length != n || !d_starts(pos, row.code)) continue;
    if (!row.in_front) return d_append(info, buf, row.text) ? pos + row.consumed : nullptr;
    // Drops the '.' written before this component.
    if (buf->length()) buf->set_length(buf->length() - 1);
    return d_prepend(info, buf, row.text) ? pos + row.consumed : nullptr;
  }
  return d_append(info, buf, std::string_view(pos, n)) ? pos + n : nullptr;
}

// Accepts "__S" followed by digits only, with at least one digit, hence the minimum of 4. A name
// such as "__Sx" is an ordinary identifier.
bool d_is_local_scope(const char *pos, size_t n) {
  if (n < 4 || !d_starts(pos, "__S")) return false;
  for (size_t i = 3; i < n; i++)
    if (!is_digit(pos[i])) return false;
  return true;
}

// Reads one component: a back reference, a template instance with or without a length in front, or
// a length-prefixed name. Local scopes are skipped in the loop, so "4__S13foo" writes just "foo".
const char *d_identifier(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  d_depth_guard guard(info);
  if (!guard.ok) return nullptr;
  for (;;) {
    if (*pos == 'Q') return d_backref_identifier(buf, pos, info);
    if (d_starts(pos, "__T") || d_starts(pos, "__U")) return d_template_instance(buf, pos, info);
    uint32_t n;
    if (!(pos = d_number(pos, &n)) || n == 0 || n > d_left(info, pos)) return nullptr;
    if (n > 4 && (d_starts(pos, "__T") || d_starts(pos, "__U"))) {
      const char *end = d_template_instance(buf, pos, info);
      // The stated length must agree with where the instance really ends; a mismatch fails the
      // identifier.
      return end == pos + n ? end : nullptr;
    }
    if (!d_is_local_scope(pos, n)) return d_special_identifier(buf, pos, info, n);
    // A local scope prints nothing: the next identifier stands for it.
    pos += n;
    // The loop makes no nested reader call for a skipped scope, so it is charged here to keep a
    // long run of scopes within the work limit.
    if (!d_charge(info, 1)) return nullptr;
  }
}

// After an identifier, at 'M' or a calling convention: the function's
// arguments, with the 'M' modifiers after them when asked.
const char *d_function_suffix(dm_d_buffer *buf, const char *pos, dm_d_info *info,
                              bool suffix_modifiers) {
  // The modifiers precede the arguments but print after them, so "MxFiZ" gives "(int) const" when
  // suffix_modifiers is set. Convention and attributes are read only to get past them. The return
  // type is not read here; the position returned is in front of it.
  dm_d_buffer mods, dropped;
  if (*pos == 'M' && !(pos = d_type_modifiers(&mods, pos + 1, info))) return nullptr;
  if (!(pos = d_call_convention(&dropped, pos, info))) return nullptr;
  if (!(pos = d_attributes(&dropped, pos, info))) return nullptr;
  if (!d_append_char(info, buf, '(')) return nullptr;
  if (!(pos = d_function_args(buf, pos, info))) return nullptr;
  if (!d_append_char(info, buf, ')')) return nullptr;
  if (suffix_modifiers && !d_append(info, buf, mods.text())) return nullptr;
  return pos;
}

// Joins identifiers with dots, adding an argument list after those that have one. The dot depends
// on printed rather than on the buffer being empty, because buf may already hold text from the
// caller.
const char *d_qualified_name(dm_d_buffer *buf, const char *pos, dm_d_info *info,
                             bool suffix_modifiers) {
  d_depth_guard guard(info);
  if (!guard.ok) return nullptr;
  bool printed = false;
  do {
    if (*pos == '0') {
      // Anonymous components print nothing.
      while (*pos == '0') pos++;
      continue;
    }
    if (printed && !d_append_char(info, buf, '.')) return nullptr;
    printed = true;
    if (!(pos = d_identifier(buf, pos, info))) return nullptr;
    if (*pos == 'M' || d_is_call_convention(*pos)) {
      // The letter may belong to the caller instead. In the template arguments "TS3FooVii5Z", 'V'
      // starts a value argument but is also a calling convention; the attempt writes "(int, int",
      // fails at '5' and is cut back. pos has not moved, so d_template_args then reads the 'V' and
      // the result is "Foo, 5".
      size_t saved = buf->length();
      const char *end = d_function_suffix(buf, pos, info, suffix_modifiers);
      if (info->failed) return nullptr;
      if (!end || *end == '\0')
        buf->set_length(saved);  // the identifier stands alone
      else
        pos = end;
    }
  } while (d_is_symbol_name(pos, info));
  return pos;
}

// At "_D": a qualified name, then 'Z' or a type that is read and dropped.
const char *dm_d_parse_symbol(dm_d_buffer *buf, const char *pos, dm_d_info *info) {
  // The caller must have checked for "_D", since two characters are skipped unseen. The type is
  // read into a scratch buffer to find where the symbol ends: "_D3fooFiZv" gives "foo(int)" and
  // the return type 'v' is discarded.
  d_depth_guard guard(info);
  if (!guard.ok) return nullptr;
  if (!(pos = d_qualified_name(buf, pos + 2, info, true))) return nullptr;
  if (*pos == 'Z') return pos + 1;
  dm_d_buffer dropped;
  return d_type(&dropped, pos, info);
}

}  // namespace

// Returns a NUL-terminated text from malloc that the caller must free, or null when the input is
// null, is no D symbol, or passes a limit. The second parameter is not used.
char *dm_d_decode(const char *mangled, int) {
  if (!mangled || strncmp(mangled, "_D", 2) != 0) return nullptr;
  // This name has no length-prefixed identifier after "_D", so the reader would refuse it.
  if (strcmp(mangled, "_Dmain") == 0) {
    char *text = static_cast<char *>(malloc(sizeof "D main"));
    if (text) memcpy(text, "D main", sizeof "D main");
    return text;
  }
  size_t length = strlen(mangled);
  // The back reference bound starts at the end of the text, which lets the outermost reference
  // stand at any position.
  dm_d_info info{mangled, mangled + length, mangled + length, 0, 0, false};
  dm_d_buffer buf;
  const char *end = dm_d_parse_symbol(&buf, mangled, &info);
  // The symbol must use up the whole input; characters left over mean failure, not a partial
  // result.
  if (!end || *end != '\0' || info.failed || buf.length() == 0) return nullptr;
  // The terminator goes through the same limits as the text. It must be added before buf.start is
  // read, because the append may move the block.
  if (!d_append_char(&info, &buf, '\0')) return nullptr;
  char *text = buf.start;
  // Hands the block to the caller: with the pointers cleared, the destructor calls free on null,
  // which does nothing.
  buf.start = buf.end = buf.limit = nullptr;
  return text;
}
