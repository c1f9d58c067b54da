// Demangling styles, the dispatch over the demanglers and the Ada decoder.
#include "util/demangle/demangle.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/charclass.h"
#include "util/util.h"

const demangle_style_row demangle_style_table[] = {
    {"none", 0xFFFFFFFFu, "Demangling disabled"},
    {"auto", DEMANGLE_AUTO, "Automatic selection based on executable"},
    {"tavex-v3", DEMANGLE_TAVEX_V3, "Tavex (vexpp) V3 (Itanium C++ ABI) style demangling"},
    {"java", DEMANGLE_JAVA, "Java style demangling"},
    {"oxel", DEMANGLE_OXEL, "OXEL style demangling"},
    {"dlang", DEMANGLE_DLANG, "DLANG style demangling"},
    {"rust", DEMANGLE_RUST, "Rust style demangling"},
    {nullptr, 0, nullptr},
};

namespace {

constexpr int style_none = -1;
int current_style = DEMANGLE_AUTO;

}  // namespace

int set_demangle_style(int style) {
  for (const demangle_style_row *row = demangle_style_table; row->name; row++) {
    if (static_cast<int>(row->value) == style) {
      current_style = style;
      return style;
    }
  }
  return 0;
}

int demangle_style_by_name(const char *name) {
  for (const demangle_style_row *row = demangle_style_table; row->name; row++)
    if (strcmp(row->name, name) == 0) return static_cast<int>(row->value);
  return 0;
}

int current_demangle_style() { return current_style; }

char *demangle_by_style(const char *mangled, int options) {
  if (current_style == style_none) return strdup_or_die(mangled);

  // An explicit style bit in the options replaces the current style.
  if ((options & DEMANGLE_STYLE_BITS) == 0) options |= current_style & DEMANGLE_STYLE_BITS;

  if (options & (DEMANGLE_RUST | DEMANGLE_AUTO)) {
    if (char *text = dm_rust_decode(mangled, options)) return text;
    if (options & DEMANGLE_RUST) return nullptr;
  }
  if (options & (DEMANGLE_TAVEX_V3 | DEMANGLE_AUTO)) {
    if (char *text = dm_itanium_decode(mangled, options)) return text;
    if (options & DEMANGLE_TAVEX_V3) return nullptr;
  }
  if (options & DEMANGLE_JAVA) {
    if (char *text = dm_java_decode(mangled)) return text;
  }
  if (options & DEMANGLE_OXEL) return dm_ada_decode(mangled, options);
  if (options & (DEMANGLE_DLANG | DEMANGLE_AUTO)) return dm_d_decode(mangled, options);
  return nullptr;
}

// ---- Ada --------------------------------------------------------------------

namespace {

struct code_text {
  std::string_view code;
  std::string_view text;
};

constexpr code_text ada_operators[] = {
    {"Oabs", "abs"}, {"Oand", "and"},      {"Omod", "mod"},     {"Onot", "not"},
    {"Oor", "or"},   {"Orem", "rem"},      {"Oxor", "xor"},     {"Oeq", "="},
    {"One", "/="},   {"Olt", "<"},         {"Ole", "<="},       {"Ogt", ">"},
    {"Oge", ">="},   {"Oadd", "+"},        {"Osubtract", "-"},  {"Oconcat", "&"},
    {"Omultiply", "*"}, {"Odivide", "/"},  {"Oexpon", "**"},
};

constexpr code_text ada_suffixes[] = {
    {"_elabb", "'Elab_Body"},
    {"_elabs", "'Elab_Spec"},
    {"_size", "'Size"},
    {"_alignment", "'Alignment"},
    {"_assign", ".\":=\""},
};

// The decoded text.  Stream attributes make it longer than the input
// ("aSO__bSO__c" grows by five bytes per attribute), so it grows on demand.
struct ada_output {
  char *data;
  size_t length = 0;
  size_t capacity;

  explicit ada_output(size_t initial) : data(static_cast<char *>(alloc_or_die(initial))), capacity(initial) {}

  void put(std::string_view text) {
    if (length + text.size() + 1 > capacity) {
      size_t want = length + text.size() + 1;
      capacity = capacity * 2 > want ? capacity * 2 : want;
      data = static_cast<char *>(realloc_or_die(data, capacity));
    }
    memcpy(data + length, text.data(), text.size());
    length += text.size();
  }
  void put(char c) { put(std::string_view(&c, 1)); }
  char *finish() {
    data[length] = '\0';
    return data;
  }
};

const code_text *find_prefix(const code_text *first, const code_text *last, std::string_view text) {
  for (; first != last; first++)
    if (text.substr(0, first->code.size()) == first->code) return first;
  return nullptr;
}

bool at_end(std::string_view s, size_t i) { return i >= s.size(); }
char at(std::string_view s, size_t i) { return i < s.size() ? s[i] : '\0'; }

size_t skip_digits(std::string_view s, size_t i) {
  while (is_digit(at(s, i))) i++;
  return i;
}

size_t skip_b_n(std::string_view s, size_t i) {
  while (at(s, i) == 'b' || at(s, i) == 'n') i++;
  return i;
}

// The outcome of decoding from some position: finished, failed, or the
// position where the next component starts.
struct step {
  enum kind_t { finish, fail, next } kind;
  size_t pos = 0;
};

// After "__" + digits: further "_" + digits groups, an optional 'X' with
// 'b'/'n' letters, an optional '.' with digits, then the end of the text.
step ada_numbered_suffix(std::string_view s, size_t i) {
  i = skip_digits(s, i);
  while (at(s, i) == '_') {
    if (!is_digit(at(s, i + 1))) return {step::fail};
    i = skip_digits(s, i + 1);
  }
  if (at(s, i) == 'X') i = skip_b_n(s, i + 1);
  if (at(s, i) == '.' && is_digit(at(s, i + 1))) i = skip_digits(s, i + 1);
  return at_end(s, i) ? step{step::finish} : step{step::fail};
}

// What follows a component, from the underscore at s[i].
step ada_underscore(std::string_view s, size_t i, ada_output &out) {
  char c1 = at(s, i + 1);
  if (c1 == 'B' || c1 == 'E') {
    size_t j = skip_digits(s, i + 2);
    return (at(s, j) == 's' && at_end(s, j + 1)) ? step{step::finish} : step{step::fail};
  }
  if (c1 != '_') return {step::fail};
  char c2 = at(s, i + 2);
  if (is_digit(c2)) return ada_numbered_suffix(s, i + 2);
  if (c2 == '_' && !at_end(s, i + 3) && at(s, i + 3) != '_') {
    const code_text *suffix = find_prefix(std::begin(ada_suffixes), std::end(ada_suffixes), s.substr(i + 2));
    if (!suffix) return {step::fail};
    out.put(suffix->text);
    return {step::finish};
  }
  out.put('.');
  return {step::next, i + 2};
}

step ada_tail(std::string_view s, size_t i, ada_output &out) {
  if (at_end(s, i)) return {step::finish};
  switch (s[i]) {
    case '_':
      return ada_underscore(s, i, out);
    case '.':
      if (!is_digit(at(s, i + 1))) return {step::fail};
      return at_end(s, skip_digits(s, i + 1)) ? step{step::finish} : step{step::fail};
    default:
      return {step::fail};
  }
}

// A stream attribute at the 'S' at s[i].
step ada_stream_attribute(std::string_view s, size_t i, ada_output &out) {
  char letter = at(s, i + 1);
  if (letter == '\0' || !(at(s, i + 2) == '_' || at_end(s, i + 2))) return {step::fail};
  switch (letter) {
    case 'R': out.put("'Read"); break;
    case 'W': out.put("'Write"); break;
    case 'I': out.put("'Input"); break;
    case 'O': out.put("'Output"); break;
    default: return {step::fail};
  }
  return ada_tail(s, i + 2, out);
}

// A controlled operation at the 'D' at s[i]; the rest of the text is ignored.
step ada_controlled(std::string_view s, size_t i, ada_output &out) {
  switch (at(s, i + 1)) {
    case 'A': out.put(".Adjust"); return {step::finish};
    case 'F': out.put(".Finalize"); return {step::finish};
    default: return {step::fail};
  }
}

// Everything after one component, starting at s[i].
step ada_after_component(std::string_view s, size_t i, ada_output &out) {
  switch (at(s, i)) {
    case 'T':
      if (s.substr(i) == "TKB") return {step::finish};
      if (s.substr(i, 4) == "TK__") {
        out.put('.');
        return {step::next, i + 4};
      }
      return {step::fail};
    case 'E':
      return {step::fail};
    case 'N':
    case 'P':
      return at_end(s, i + 1) ? step{step::finish} : step{step::fail};
    case 'S':
      return ada_stream_attribute(s, i, out);
    case 'X':
      i = skip_b_n(s, i + 1);
      if (at(s, i) == 'S') return at_end(s, i + 1) ? step{step::fail} : ada_stream_attribute(s, i, out);
      if (at(s, i) == 'D') return ada_controlled(s, i, out);
      return ada_tail(s, i, out);
    case 'D':
      return ada_controlled(s, i, out);
    default:
      return ada_tail(s, i, out);
  }
}

// One component at s[i] (a word or an operator); returns the position after
// it, or npos when it cannot be decoded.
size_t ada_component(std::string_view s, size_t i, ada_output &out) {
  char c = at(s, i);
  if (is_lower(c)) {
    size_t start = i;
    while (true) {
      char d = at(s, i);
      if (is_lower(d) || is_digit(d)) {
        i++;
      } else if (d == '_' && (is_lower(at(s, i + 1)) || is_digit(at(s, i + 1)))) {
        i++;
      } else {
        break;
      }
    }
    out.put(s.substr(start, i - start));
    return i;
  }
  if (c == 'O') {
    const code_text *op = find_prefix(std::begin(ada_operators), std::end(ada_operators), s.substr(i));
    if (!op) return std::string_view::npos;
    out.put('"');
    out.put(op->text);
    out.put('"');
    return i + op->code.size();
  }
  return std::string_view::npos;
}

char *ada_failure_form(std::string_view s) {
  char *text = static_cast<char *>(alloc_or_die(s.size() + 3));
  if (!s.empty() && s[0] == '<') {
    memcpy(text, s.data(), s.size());
    text[s.size()] = '\0';
  } else {
    text[0] = '<';
    memcpy(text + 1, s.data(), s.size());
    text[s.size() + 1] = '>';
    text[s.size() + 2] = '\0';
  }
  return text;
}

}  // namespace

char *dm_ada_decode(const char *mangled, int) {
  std::string_view s(mangled);
  if (s.substr(0, 5) == "_ada_") s.remove_prefix(5);
  if (!is_lower(at(s, 0))) return ada_failure_form(s);

  ada_output out(s.size() + 8);
  size_t i = 0;
  while (true) {
    i = ada_component(s, i, out);
    if (i == std::string_view::npos) break;
    step next = ada_after_component(s, i, out);
    if (next.kind == step::finish) return out.finish();
    if (next.kind == step::fail) break;
    i = next.pos;
  }
  free(out.data);
  return ada_failure_form(s);
}
