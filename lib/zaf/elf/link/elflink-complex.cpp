// Relocation values written as expressions in symbol names, and the store
// of a value into a self-describing bit field.
#include <cstring>

#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

// The fixed context of one evaluation, handed unchanged to each recursive step. The read position
// is not part of it; it travels separately as a pointer to the text pointer.
struct complex_eval {
  zaf_file *input;
  elf_final_link_state *state;
  uint64_t dot;
  elf_sym_rec *locals;
  uint64_t local_count;
  bool is_signed;
};

enum complex_op : uint8_t {
  OP_NEG, OP_SHL, OP_SHR, OP_EQ, OP_NE, OP_LE, OP_GE, OP_AND_AND, OP_OR_OR, OP_NOT, OP_LOGNOT,
  OP_MUL, OP_DIV, OP_MOD, OP_XOR, OP_OR, OP_AND, OP_ADD, OP_SUB, OP_LT, OP_GT,
};

// With unary set, eval returns after one operand and looks for no separator.
struct complex_op_entry {
  const char *text;
  complex_op op;
  bool unary;
};

// Tried in this order: a longer operator before its one-character prefix.
constexpr complex_op_entry complex_ops[] = {
    {"0-", OP_NEG, true},    {"<<", OP_SHL, false},     {">>", OP_SHR, false},   {"==", OP_EQ, false},
    {"!=", OP_NE, false},    {"<=", OP_LE, false},      {">=", OP_GE, false},    {"&&", OP_AND_AND, false},
    {"||", OP_OR_OR, false}, {"~", OP_NOT, true},       {"!", OP_LOGNOT, true},  {"*", OP_MUL, false},
    {"/", OP_DIV, false},    {"%", OP_MOD, false},      {"^", OP_XOR, false},    {"|", OP_OR, false},
    {"&", OP_AND, false},    {"+", OP_ADD, false},      {"-", OP_SUB, false},    {"<", OP_LT, false},
    {">", OP_GT, false},
};

bool fail(zaf_status code) {
  zaf_set_error(code);
  return false;
}

// Arithmetic is on unsigned 64-bit values, so negation wraps: OP_NEG of 1 gives
// 0xffffffffffffffff. OP_LOGNOT is the default case and yields 1 for zero, else 0.
bool apply_unary(complex_op op, uint64_t a, uint64_t *result) {
  switch (op) {
    case OP_NEG: *result = 0 - a; return true;
    case OP_NOT: *result = ~a; return true;
    default: *result = a == 0; return true;
  }
}

// Operands stay raw 64-bit patterns. Signedness matters just for right shift, ordering, division
// and remainder; the other operators give the same bits either way. A false return has already set
// the error code.
bool apply_binary(complex_op op, uint64_t a, uint64_t b, bool is_signed, uint64_t *result) {
  const auto sa = static_cast<int64_t>(a);
  const auto sb = static_cast<int64_t>(b);
  switch (op) {
    // Shifting by 64 or more is undefined in C++, so such counts are answered here with 0. The
    // count is compared unsigned, so a negative one also counts as large.
    case OP_SHL: *result = b < 64 ? a << b : 0; break;
    // A signed shift by 64 or more leaves copies of the sign bit, which sa >> 63 gives: 0 or all
    // ones.
    case OP_SHR:
      if (is_signed)
        *result = static_cast<uint64_t>(b < 64 ? sa >> b : sa >> 63);
      else
        *result = b < 64 ? a >> b : 0;
      break;
    case OP_EQ: *result = a == b; break;
    case OP_NE: *result = a != b; break;
    case OP_LE: *result = is_signed ? sa <= sb : a <= b; break;
    case OP_GE: *result = is_signed ? sa >= sb : a >= b; break;
    case OP_LT: *result = is_signed ? sa < sb : a < b; break;
    case OP_GT: *result = is_signed ? sa > sb : a > b; break;
    case OP_AND_AND: *result = a != 0 && b != 0; break;
    case OP_OR_OR: *result = a != 0 || b != 0; break;
    case OP_MUL: *result = a * b; break;
    case OP_XOR: *result = a ^ b; break;
    case OP_OR: *result = a | b; break;
    case OP_AND: *result = a & b; break;
    case OP_ADD: *result = a + b; break;
    case OP_SUB: *result = a - b; break;
    case OP_DIV:
    case OP_MOD:
      if (b == 0) {
        _zaf_report_error("division by zero");
        return fail(ZAF_E_BAD_VALUE);
      }
      if (!is_signed) {
        *result = op == OP_DIV ? a / b : a % b;
      } else if (sb == -1) {
        // The one quotient that does not fit wraps; its remainder is 0.
        *result = op == OP_DIV ? 0 - a : 0;
      } else {
        *result = static_cast<uint64_t>(op == OP_DIV ? sa / sb : sa % sb);
      }
      break;
    default: return fail(ZAF_E_INVALID_OPERATION);
  }
  return true;
}

// A name "S<len><sep><chars>" or "s...": its value.
bool eval_name(const complex_eval &ev, const char **text, uint64_t *result) {
  // The letter sets which lookup goes first: 'S' tries sections and then symbols, 's' the reverse.
  // Either falls back to the other kind before the name is reported as undefined.
  const char kind = **text;
  const char *p = *text + 1;
  uint64_t length = 0;
  while (*p >= '0' && *p <= '9') {
    length = length * 10 + static_cast<uint64_t>(*p - '0');
    // Testing after each digit keeps length too small to overflow on the next one, and leaves room
    // in name for the terminator.
    if (length >= ELF_COMPLEX_TEXT_MAX) return fail(ZAF_E_INVALID_OPERATION);
    ++p;
  }
  // Stepping over a separator that is the terminator would put p beyond the end of the text.
  if (*p == '\0') return fail(ZAF_E_INVALID_OPERATION);
  ++p;  // the separator
  // The declared length must fit in what is left of the text, or memcpy would read past it. In
  // "S5:.text" the length is 5 and exactly 5 characters follow the colon.
  if (strnlen(p, length) < length) return fail(ZAF_E_INVALID_OPERATION);
  char name[ELF_COMPLEX_TEXT_MAX];
  memcpy(name, p, length);
  name[length] = '\0';
  *text = p + length;
  zaf_file *output = ev.state->output;
  const bool found =
      kind == 'S'
          ? elf_link_complex_section_value(name, output->sections, result, output) ||
                elf_link_complex_symbol_value(name, ev.input, ev.state, result, ev.locals, ev.local_count)
          : elf_link_complex_symbol_value(name, ev.input, ev.state, result, ev.locals, ev.local_count) ||
                elf_link_complex_section_value(name, output->sections, result, output);
  if (found) return true;
  _zaf_report_error("undefined %s reference in complex symbol: %s", kind == 'S' ? "section" : "symbol", name);
  return fail(ZAF_E_BAD_VALUE);
}

// Recursive descent over prefix notation: an operator, then its operands. For "+:#10:#5" the
// operator is "+", the first operand is hexadecimal 10 (16), one separator is skipped, the second
// is 5, and the result is 21. On success *text is left just after the consumed part.
bool eval(const complex_eval &ev, const char **text, uint64_t *result, unsigned depth) {
  const char *p = *text;
  // Every level takes at least one character of a text of bounded length.
  if (depth > ELF_COMPLEX_TEXT_MAX) return fail(ZAF_E_INVALID_OPERATION);
  if (*p == '#') {
    ++p;
    uint64_t value = 0;
    // Digits are hexadecimal and end at the first other character, so a bare "#" is 0. Past
    // sixteen digits, the earliest ones are shifted out.
    for (;; ++p) {
      const char c = *p;
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        break;
      value = value << 4 | digit;
    }
    *text = p;
    *result = value;
    return true;
  }
  if (*p == '.') {
    *text = p + 1;
    *result = ev.dot;
    return true;
  }
  if (*p == 'S' || *p == 's') return eval_name(ev, text, result);
  const complex_op_entry *found = nullptr;
  for (const complex_op_entry &s : complex_ops)
    if (strncmp(p, s.text, strlen(s.text)) == 0) {
      found = &s;
      break;
    }
  if (!found) {
    _zaf_report_error("unknown operator '%c' in complex symbol", *p);
    return fail(ZAF_E_INVALID_OPERATION);
  }
  p += strlen(found->text);
  // The colon after an operator is optional, whereas one character between two operands is skipped
  // whatever it is.
  if (*p == ':') ++p;
  uint64_t a;
  if (!eval(ev, &p, &a, depth + 1)) return false;
  if (found->unary) {
    *text = p;
    return apply_unary(found->op, a, result);
  }
  // At the end of the text nothing is skipped; the next eval then meets the terminator, matches no
  // operator and fails.
  if (*p != '\0') ++p;  // the separator
  uint64_t b;
  if (!eval(ev, &p, &b, depth + 1)) return false;
  *text = p;
  return apply_binary(found->op, a, b, ev.is_signed, result);
}

// A null section adds nothing, and a section with no output section yet counts with its offset
// alone.
uint64_t output_address(const zaf_sect *section) {
  if (!section) return 0;
  return section->output_offset + (section->output_section ? section->output_section->vma : 0);
}

}  // namespace

// Text remaining after a complete expression is not an error here; *text is left pointing at it.
bool elf_link_eval_complex_symbol(uint64_t *result, const char **text, zaf_file *input, elf_final_link_state *state,
                                  uint64_t dot, elf_sym_rec *locals, uint64_t local_count, bool is_signed) {
  const complex_eval ev = {input, state, dot, locals, local_count, is_signed};
  return eval(ev, text, result, 0);
}

// Local symbols of the input win over the global table. A false return sets no error, so eval_name
// can go on to the section lookup.
bool elf_link_complex_symbol_value(const char *name, zaf_file *input, elf_final_link_state *state, uint64_t *value,
                                   elf_sym_rec *locals, uint64_t local_count) {
  if (input && locals) {
    // In ELF, the link field of a symbol table header is the section index of its string table.
    const uint32_t strtab = zaf_elf_data(input)->symtab_header.link;
    for (uint64_t i = 0; i < local_count; ++i) {
      const elf_sym_rec &sym = locals[i];
      if (elf_st_bind(sym.info) != STB_LOCAL) continue;
      const char *sym_name = zaf_elf_string_at(input, strtab, sym.name);
      if (!sym_name || strcmp(sym_name, name) != 0) continue;
      // A local symbol without a section gives its raw value, with no output address added.
      zaf_sect *section = sym.shndx > 0 ? zaf_elf_section_by_index(input, static_cast<uint32_t>(sym.shndx)) : nullptr;
      if (!section) {
        *value = sym.value;
        return true;
      }
      // The call gets the section by address and may change it, so the output address is taken in
      // a separate statement afterwards.
      const uint64_t within = zaf_elf_rel_local_sym_value(input, &sym, &section, 0);
      *value = within + output_address(section);
      return true;
    }
  }
  if (!state || !state->params || !state->params->symtab) return false;
  const zaf_link_sym *entry = zaf_link_sym_find(state->params->symtab, name, false, false, true);
  // Undefined and other undefined-like entries have no usable address and count as not found.
  if (!entry || (entry->type != ZAF_LINK_ENTRY_DEFINED && entry->type != ZAF_LINK_ENTRY_WEAK_DEFINED)) return false;
  *value = entry->u.def.value + output_address(entry->u.def.section);
  return true;
}

bool elf_link_complex_section_value(const char *name, zaf_sect *sections, uint64_t *value, zaf_file *output) {
  for (zaf_sect *s = sections; s; s = s->next)
    if (s->name && strcmp(s->name, name) == 0) {
      *value = s->vma;
      return true;
    }
  for (zaf_sect *s = sections; s; s = s->next) {
    if (!s->name) continue;
    const size_t n = strlen(s->name);
    // Once the first n characters match, name has at least n characters, so name + n stays inside
    // the string.
    if (strncmp(s->name, name, n) == 0 && strcmp(name + n, ".end") == 0) {
      // The size is in octets but the address in address units, hence the division; a count of 0
      // is taken as 1.
      const unsigned octets = zaf_addr_unit_octets(output, s);
      *value = s->vma + s->size / (octets ? octets : 1);
      return true;
    }
  }
  return false;
}

zaf_reloc_status zaf_elf_perform_complex_reloc(zaf_file *file, zaf_sect *section, unsigned char *contents,
                                               const elf_rel_rec *reloc, uint64_t value) {
  const auto addend = static_cast<uint64_t>(reloc->addend);
  // The addend describes the field instead of adding to the value: start in bits 0-5, length in
  // 6-11, word size in 18-21, chunk size in 22-25, then the flags in bits 27 to 29.
  const unsigned start = addend & 0x3f;
  const unsigned length = (addend >> 6) & 0x3f;
  const unsigned word_size = (addend >> 18) & 0xf;
  const unsigned chunk_size = (addend >> 22) & 0xf;
  const bool lsb0 = (addend >> 27) & 1;
  const bool is_signed = (addend >> 28) & 1;
  const bool no_check = (addend >> 29) & 1;

  // The chunks must tile a word of at most 8 bytes.
  if (chunk_size == 0 || chunk_size > word_size || chunk_size > 8 || word_size % chunk_size != 0) {
    ZAF_ELFLINK_ASSERT(false);
    return ZAF_RELOC_ST_NOT_SUPPORTED;
  }
  if (chunk_size == 8 && word_size != 8) {
    ZAF_ELFLINK_ASSERT(false);
    return ZAF_RELOC_ST_NOT_SUPPORTED;
  }
  if (chunk_size != 1 && chunk_size != 2 && chunk_size != 4 && chunk_size != 8) {
    ZAF_ELFLINK_ASSERT(false);
    return ZAF_RELOC_ST_NOT_SUPPORTED;
  }
  const int word_bits = static_cast<int>(8 * word_size);
  // Distance of the field's lowest bit from bit 0 of the word. With lsb0, start names the field's
  // top bit: start 15, length 8 gives 8. Otherwise start counts from the most significant bit:
  // start 8, length 8 in a 32-bit word gives 16.
  const int shift = lsb0 ? static_cast<int>(start + 1) - static_cast<int>(length)
                         : word_bits - static_cast<int>(start + length);
  // Keeps the field inside a word that fits in uint64_t. A zero-length field can reach a shift of
  // 64, which C++ does not define, so that is refused too.
  if (word_size > 8 || shift < 0 || shift + static_cast<int>(length) > word_bits || shift >= 64)
    return ZAF_RELOC_ST_NOT_SUPPORTED;

  const unsigned octets = zaf_addr_unit_octets(file, section);
  uint64_t at;
  // The order matters: at must be known to lie within the section before size - at is formed, or
  // the subtraction would wrap.
  if (__builtin_mul_overflow(reloc->offset, octets ? octets : 1, &at) || at > section->size ||
      word_size > section->size - at)
    return ZAF_RELOC_ST_OUT_OF_RANGE;

  const bool big = file->target->data_byte_order != ZAF_ORDER_LITTLE;
  const unsigned chunk_bits = 8 * chunk_size;
  uint64_t word = 0;
  // The first chunk ends up in the high bits, whatever the byte order inside a chunk.
  // Little-endian bytes 12 34 56 78 in 2-byte chunks read as 0x34127856.
  for (unsigned i = 0; i < word_size; i += chunk_size) {
    // An 8-byte chunk is the whole word, and shifting by 64 would be undefined.
    if (chunk_size != 8) word <<= chunk_bits;
    word |= zaf_get_bits(contents + at + i, chunk_bits, big);
  }

  const uint64_t mask = length == 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1;
  zaf_reloc_status status = ZAF_RELOC_ST_OK;
  // An overflow changes just the returned status; the truncated value is still stored below.
  if (!no_check)
    status = zaf_check_overflow(is_signed ? ZAF_OVERFLOW_SIGNED : ZAF_OVERFLOW_UNSIGNED, length, 0,
                                static_cast<unsigned>(word_bits), value);

  word = (word & ~(mask << shift)) | (value & mask) << shift;
  // Mirrors the read loop, writing the low bits to the last chunk first. Since the word is a whole
  // number of chunks, i reaches exactly 0 and the unsigned counter does not wrap.
  for (unsigned i = word_size; i >= chunk_size; i -= chunk_size) {
    zaf_put_bits(word, contents + at + i - chunk_size, chunk_bits, big);
    if (chunk_size != 8) word >>= chunk_bits;
  }
  return status;
}
