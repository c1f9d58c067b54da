// locus: opening the file, reading its symbols, parsing addresses and
// printing what the format vector finds for each.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <stdio_ext.h>
#include <unistd.h>

#include "tools/common/toolcom.h"
#include "tools/locus/locus-tool.h"
#include "util/charclass.h"
#include "util/util.h"
#include "zaf/zaf.h"

locus_lookup locus_state;

namespace {

// One symbol table read into a new array of size bytes; a failure is
// reported.  The count, or a negative number.
long read_table(zaf_file *file, bool dynamic, long size, zaf_sym ***symbols) {
  *symbols = static_cast<zaf_sym **>(alloc_or_die(static_cast<size_t>(size)));
  long count = dynamic ? file->target->read_dyn_symbols(file, *symbols) : file->target->read_symbols(file, *symbols);
  if (count < 0) tool_report_lib_error(locus_opts.exe_name);
  return count;
}

// Reads the static symbols, else the dynamic ones, into a null-terminated
// array; read failures are reported and leave the lookups without symbols.
void read_symbols(zaf_file *file) {
  const zaf_target_ops *ops = file->target;
  zaf_sym **symbols = nullptr;
  long count = 0;
  long size = ops->symtab_size(file);
  if (size == 0) {
    long dyn_size = ops->dyn_symtab_size(file);
    if (dyn_size < 0)
      tool_report_lib_error(locus_opts.exe_name);
    else if (dyn_size > 0)
      count = read_table(file, true, dyn_size, &symbols);
  } else if (size < 0) {
    tool_report_lib_error(locus_opts.exe_name);
  } else {
    count = read_table(file, false, size, &symbols);
    long dyn_size = count == 0 ? ops->dyn_symtab_size(file) : 0;
    if (dyn_size > 0) {
      free(symbols);
      count = read_table(file, true, dyn_size, &symbols);
    }
  }
  if (count <= 0) {
    free(symbols);
    symbols = nullptr;
  }
  locus_state.symbols = symbols;
}

// Symbol names to the first symbol of each name in table order, built on
// first use: one for the names as they are, one for their demangled forms.
struct name_index {
  bool built = false;
  std::unordered_map<std::string_view, zaf_sym *> first;
  std::vector<std::unique_ptr<char, decltype(&free)>> texts;  // the demangled names
};

name_index plain_names, demangled_names;

// Function names as printed with -C: a name is demangled once, however
// many answers print it.  The library keeps the names it gives where they
// are until the file is closed, so a name is known by its place (a text
// found at two places is only demangled twice).  An open-addressed table
// of places, with the printed texts in blocks of their own: the name
// itself when it has no demangled form.  Kept until the file is closed.
class printed_name_table {
 public:
  // The text to print for name; ends the program when memory is short.
  const char *find_or_add(const char *name) {
    if (used_ >= slots_.size() / 4 * 3) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = spread(name) & mask;; i = (i + 1) & mask) {
      slot &at = slots_[i];
      if (at.name == name) return at.printed;
      if (at.name) continue;
      at = {name, printed_form(name)};
      used_++;
      return at.printed;
    }
  }
  void clear() { *this = printed_name_table(); }

 private:
  struct slot {
    const char *name;
    const char *printed;
  };
  static size_t spread(const char *name) {
    uint64_t h = reinterpret_cast<uintptr_t>(name) * 0x9e3779b97f4a7c15u;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  void grow() {
    std::vector<slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 256 : old.size() * 2, slot{nullptr, nullptr});
    size_t mask = slots_.size() - 1;
    for (const slot &s : old) {
      if (!s.name) continue;
      size_t i = spread(s.name) & mask;
      while (slots_[i].name) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  // The demangled form of name kept in the blocks, or name itself.
  const char *printed_form(const char *name) {
    char *demangled = zaf_demangle_symbol(locus_state.file, name, locus_opts.demangle_options);
    if (!demangled) return name;
    size_t size = strlen(demangled) + 1;
    if (size > block_room_) {
      // A text longer than a block gets a block of its own.
      size_t block = std::max(size, kBlockBytes);
      blocks_.emplace_back(static_cast<char *>(alloc_or_die(block)), free);
      block_at_ = blocks_.back().get();
      block_room_ = block;
    }
    char *kept = block_at_;
    memcpy(kept, demangled, size);
    free(demangled);
    block_at_ += size;
    block_room_ -= size;
    return kept;
  }

  static constexpr size_t kBlockBytes = 64 * 1024;
  std::vector<slot> slots_;
  size_t used_ = 0;
  std::vector<std::unique_ptr<char, decltype(&free)>> blocks_;
  char *block_at_ = nullptr;
  size_t block_room_ = 0;
};

printed_name_table printed_names;

// The allocated sections by address, made on the first lookup: the
// addresses are cut into segments at every section's start and end, and
// each segment lists the sections that hold it in the order of the file's
// section list, so a lookup asks exactly the sections the walk over the
// list would ask, in the same order.  Sections nested many deep (all at
// address 0 in a relocatable object) would make the lists long: then a
// tree over the sections' places in the list finds the next section that
// holds an address, each node keeping the lowest start and the highest
// last address of the sections below it.
struct section_index {
  bool built = false;
  bool usable = false;
  std::vector<uint64_t> starts;      // segment i is [starts[i], starts[i + 1])
  std::vector<size_t> first;         // segment i's sections: holders[first[i] .. first[i + 1])
  std::vector<zaf_sect *> holders;
  // When the segments are not usable: the sections in list order, and the
  // tree (node 1 the root, node k's children 2k and 2k + 1, place p's leaf
  // leaves + p; a leaf without a section holds nothing).
  std::vector<zaf_sect *> listed;
  std::vector<uint64_t> low, last;
  size_t leaves = 0;
};

section_index sections_by_address;

void build_section_index(section_index &index, zaf_file *file) {
  index.built = true;
  struct span {
    uint64_t low, last;  // the addresses [low, last]
    zaf_sect *section;
  };
  std::vector<span> spans;
  for (zaf_sect *s = file->sections; s; s = s->next) {
    if (!(s->flags & ZAF_SECT_ALLOC) || s->size == 0) continue;
    uint64_t last = s->size - 1 > UINT64_MAX - s->vma ? UINT64_MAX : s->vma + (s->size - 1);
    spans.push_back({s->vma, last, s});
  }
  std::vector<std::pair<uint64_t, size_t>> opens, closes;
  for (size_t i = 0; i < spans.size(); i++) {
    opens.emplace_back(spans[i].low, i);
    if (spans[i].last != UINT64_MAX) closes.emplace_back(spans[i].last + 1, i);
  }
  std::sort(opens.begin(), opens.end());
  std::sort(closes.begin(), closes.end());
  const size_t limit = 4 * spans.size() + 1024;
  std::set<size_t> open;  // positions in the section list
  size_t o = 0, c = 0;
  while (o < opens.size() || c < closes.size()) {
    uint64_t at = UINT64_MAX;
    if (o < opens.size()) at = opens[o].first;
    if (c < closes.size()) at = std::min(at, closes[c].first);
    for (; c < closes.size() && closes[c].first == at; c++) open.erase(closes[c].second);
    for (; o < opens.size() && opens[o].first == at; o++) open.insert(opens[o].second);
    index.starts.push_back(at);
    index.first.push_back(index.holders.size());
    if (index.holders.size() + open.size() > limit) {
      index.starts = {};
      index.first = {};
      index.holders = {};
      index.leaves = 1;
      while (index.leaves < spans.size()) index.leaves *= 2;
      index.low.assign(2 * index.leaves, UINT64_MAX);
      index.last.assign(2 * index.leaves, 0);
      for (size_t p = 0; p < spans.size(); p++) {
        index.listed.push_back(spans[p].section);
        index.low[index.leaves + p] = spans[p].low;
        index.last[index.leaves + p] = spans[p].last;
      }
      for (size_t k = index.leaves; k-- > 1;) {
        index.low[k] = std::min(index.low[2 * k], index.low[2 * k + 1]);
        index.last[k] = std::max(index.last[2 * k], index.last[2 * k + 1]);
      }
      return;
    }
    for (size_t i : open) index.holders.push_back(spans[i].section);
  }
  index.first.push_back(index.holders.size());
  index.usable = true;
}

// The first place from from on, below node k (whose places start at begin,
// count of them), whose section holds address; SIZE_MAX for none.
size_t first_holder(const section_index &index, size_t k, size_t begin, size_t count, size_t from,
                    uint64_t address) {
  if (begin + count <= from || index.low[k] > address || index.last[k] < address) return SIZE_MAX;
  if (count == 1) return begin;
  size_t half = count / 2;
  size_t found = first_holder(index, 2 * k, begin, half, from, address);
  return found != SIZE_MAX ? found : first_holder(index, 2 * k + 1, begin + half, half, from, address);
}

// Looks the current address up in the sections that hold it, in list
// order, until one answers.
void lookup_by_address(zaf_file *file) {
  section_index &index = sections_by_address;
  if (!index.built) build_section_index(index, file);
  if (!index.usable) {
    uint64_t address = locus_state.address;
    for (size_t p = 0; !locus_state.found; p++) {
      p = first_holder(index, 1, 0, index.leaves, p, address);
      if (p == SIZE_MAX) break;
      locus_lookup_in_section(file, index.listed[p], nullptr);
    }
    return;
  }
  auto next = std::upper_bound(index.starts.begin(), index.starts.end(), locus_state.address);
  if (next == index.starts.begin()) return;
  size_t segment = static_cast<size_t>(next - index.starts.begin()) - 1;
  for (size_t i = index.first[segment]; i < index.first[segment + 1] && !locus_state.found; i++)
    locus_lookup_in_section(file, index.holders[i], nullptr);
}

zaf_sym *find_in(name_index &index, const std::string &name, bool demangle) {
  if (!index.built) {
    index.built = true;
    for (zaf_sym **sp = locus_state.symbols; *sp; sp++) {
      const char *key = (*sp)->name;
      if (demangle) {
        key = zaf_demangle_symbol(locus_state.file, key, locus_opts.demangle_options);
        if (!key) continue;
        index.texts.emplace_back(const_cast<char *>(key), free);
      }
      index.first.try_emplace(key, *sp);
    }
  }
  auto it = index.first.find(name);
  return it == index.first.end() ? nullptr : it->second;
}

// The address of the symbol named by name plus offset: an exact match
// first, then a match of the demangled names, both the first in table
// order; 0 when none matches.
uint64_t symbol_address(const std::string &name, uint64_t offset) {
  if (!locus_state.symbols) return 0;
  zaf_sym *match = find_in(plain_names, name, false);
  if (!match) match = find_in(demangled_names, name, true);
  if (!match) return 0;
  return offset + match->value + (match->section ? match->section->vma : 0);
}

// One answer, composed whole before it goes to standard output's buffer;
// its memory is kept from answer to answer.
std::string answer_text;

// The decimal digits of value at out; the end of them.
char *put_decimal(char *out, unsigned value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// The function name as printed: "??" for none, demangled on request.
void put_function(std::string &out, const char *name) {
  if (!name || !*name) {
    out += "??";
  } else if (!locus_opts.demangle_names) {
    out += name;
  } else {
    out += printed_names.find_or_add(name);
  }
  out += locus_opts.pretty_print ? " at " : "\n";
}

void put_position(std::string &out, const char *file_name, unsigned line, unsigned discriminator) {
  if (!file_name) {
    file_name = "??";
  } else if (locus_opts.basenames) {
    const char *slash = strrchr(file_name, '/');
    if (slash) file_name = slash + 1;
  }
  static const char tag[] = " (discriminator ";
  char text[2 * 10 + sizeof tag + 4];
  char *p = text;
  *p++ = ':';
  if (line == 0) {
    *p++ = '?';
  } else {
    p = put_decimal(p, line);
    if (discriminator != 0) {
      memcpy(p, tag, sizeof tag - 1);
      p = put_decimal(p + sizeof tag - 1, discriminator);
      *p++ = ')';
    }
  }
  *p++ = '\n';
  out += file_name;
  out.append(text, static_cast<size_t>(p - text));
}

void print_answer() {
  locus_lookup &s = locus_state;
  std::string &out = answer_text;
  out.clear();
  if (!s.found) {
    if (locus_opts.show_functions) out += locus_opts.pretty_print ? "?? " : "??\n";
    out += "??:0\n";
  } else {
    unsigned discriminator = s.discriminator;
    for (;;) {
      if (locus_opts.show_functions) put_function(out, s.function);
      put_position(out, s.file_name, s.line, discriminator);
      if (!locus_opts.show_inlines) break;
      if (!s.file->target->inlined_caller(s.file, &s.file_name, &s.function, &s.line)) break;
      // The caller query gives no discriminator: callers print none.
      discriminator = 0;
      if (locus_opts.pretty_print) out += " (inlined by) ";
    }
  }
  fwrite(out.data(), 1, out.size(), stdout);
}

// The hexadecimal number text starts with, as zaf_parse_address reads it
// in base 16: digits of at most 64 bits, after an optional "0x", are read
// here; anything else by zaf_parse_address.
uint64_t parse_hex(const char *text) {
  const char *p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && is_xdigit(p[2])) p += 2;
  uint64_t value = 0;
  int count = 0;
  for (;; p++, count++) {
    unsigned c = static_cast<unsigned char>(*p);
    unsigned digit;
    if (c - '0' < 10)
      digit = c - '0';
    else if ((c | 0x20) - 'a' < 6)
      digit = (c | 0x20) - 'a' + 10;
    else
      break;
    value = value << 4 | digit;
  }
  if (count == 0 || count > 16) return zaf_parse_address(text, nullptr, 16);
  return value;
}

}  // namespace

bool locus_open_file() {
  const char *name = locus_opts.exe_name;
  if (tool_input_size(name) <= 0) return false;
  zaf_file *file = zaf_open_input(name, locus_opts.target_name);
  if (!file) tool_die_lib_error(name);
  file->flags |= ZAF_FILE_DECOMPRESS;
  locus_state.file = file;

  if (zaf_identify_format(file, ZAF_FORMAT_ARCHIVE)) {
    tool_warn("%s: cannot get addresses from archive", name);
    locus_close_file();
    return false;
  }
  const char **matching = nullptr;
  if (!zaf_identify_format_matches(file, ZAF_FORMAT_OBJECT, &matching)) {
    tool_report_lib_error(file->path);
    if (zaf_last_error() == ZAF_E_FORMAT_AMBIGUOUS)
      tool_print_format_matches(matching);
    else
      free(matching);
    locus_close_file();
    return false;
  }
  if (locus_opts.section_name) {
    locus_state.section = zaf_find_section(file, locus_opts.section_name);
    if (!locus_state.section) {
      tool_warn("%s: cannot find section %s", name, locus_opts.section_name);
      locus_close_file();
      return false;
    }
  }
  if (file->flags & ZAF_FILE_SYMBOLS) read_symbols(file);
  return true;
}

void locus_close_file() {
  plain_names = {};
  demangled_names = {};
  printed_names.clear();
  sections_by_address = {};
  free(locus_state.symbols);
  locus_state.symbols = nullptr;
  if (locus_state.file) (void)zaf_close_file(locus_state.file);
  locus_state.file = nullptr;
  locus_state.section = nullptr;
}

uint64_t locus_parse_operand(const char *text) {
  zaf_file *file = locus_state.file;
  const char *p = text;
  while (is_space(*p)) p++;

  uint64_t address;
  if (is_digit(*p) || *p == '\0' || (is_xdigit(*p) && !strchr(p, '+'))) {
    address = parse_hex(p);
  } else {
    const char *end = p;
    while (*end && !is_space(*end) && *end != '+') end++;
    std::string name(p, end);
    while (is_space(*end)) end++;
    uint64_t offset = *end == '+' ? strtoul(end + 1, nullptr, 0) : 0;
    address = symbol_address(name, offset);
  }

  if (file->target->format_flavour == ZAF_FLAVOUR_ELF) {
    int bits = zaf_file_class_bits(file);
    if (bits > 0 && bits < 64) {
      uint64_t sign = uint64_t{1} << (bits - 1);
      address &= (sign << 1) - 1;
      if (zaf_sign_extends_addresses(file) == 1) address = (address ^ sign) - sign;
    }
  }
  return address;
}

void locus_lookup_in_section(zaf_file *file, zaf_sect *section, void *) {
  locus_lookup &s = locus_state;
  if (s.found || !(section->flags & ZAF_SECT_ALLOC)) return;
  if (s.address < section->vma || s.address - section->vma >= section->size) return;
  s.found = file->target->nearest_line(file, s.symbols, section, s.address - section->vma, &s.file_name,
                                       &s.function, &s.line, &s.discriminator);
}

namespace {

// Answers go out in batches through standard output's buffer (which
// main makes large enough to hold a batch when the output is not a
// terminal): it is flushed once it holds a batch, before standard input is
// read again, and at the end, so every answer is out before the program
// waits for more input, and a message on standard error, which flushes
// standard output first, still follows the answers before it.
constexpr size_t kAnswerBatchBytes = 16 * 1024;

// False once standard output cannot be written.
bool answer_written() {
  if (ferror(stdout) || __fpending(stdout) >= kAnswerBatchBytes) return tool_flush_stdout();
  return true;
}

// Standard input in blocks, each line taken as fgets with a buffer of the
// same size takes it: at most size - 1 bytes, up to and with a newline.
struct input_lines {
  char block[64 * 1024];
  size_t at = 0, end = 0;
  bool at_end = false;
  int error = 0;
};

// The next line; false at the end of the input, after a read error (then
// in.error is set) or when standard output could not be flushed before a
// read (then stopped is set).
bool next_line(input_lines &in, char *line, size_t size, bool *stopped) {
  size_t n = 0;
  while (n + 1 < size) {
    if (in.at == in.end) {
      if (in.at_end) break;
      if (!tool_flush_stdout()) {
        *stopped = true;
        return false;
      }
      ssize_t got = read(STDIN_FILENO, in.block, sizeof in.block);
      if (got < 0) {
        in.error = errno ? errno : EIO;
        return false;
      }
      if (got == 0) {
        in.at_end = true;
        break;
      }
      in.at = 0;
      in.end = static_cast<size_t>(got);
    }
    char c = in.block[in.at++];
    line[n++] = c;
    if (c == '\n') break;
  }
  line[n] = '\0';
  return n > 0;
}

}  // namespace

bool locus_translate(const char *text) {
  locus_lookup &s = locus_state;
  s.address = locus_parse_operand(text);
  if (locus_opts.show_addresses) {
    // "0x", the address in as many digits as the file's addresses have
    // (zaf_format_address's form), and the separator.
    static const char hex_digits[] = "0123456789abcdef";
    char text[2 + 16 + 2];
    int digits = zaf_file_class_bits(s.file) == 32 ? 8 : 16;
    uint64_t value = digits == 8 ? s.address & 0xffffffff : s.address;
    text[0] = '0';
    text[1] = 'x';
    for (int i = digits; i > 0; i--, value >>= 4) text[1 + i] = hex_digits[value & 15];
    size_t length = 2 + static_cast<size_t>(digits);
    if (locus_opts.pretty_print) {
      text[length++] = ':';
      text[length++] = ' ';
    } else {
      text[length++] = '\n';
    }
    fwrite(text, 1, length, stdout);
  }

  s.found = false;
  if (s.section) {
    if ((s.section->flags & ZAF_SECT_ALLOC) && s.address < s.section->size)
      s.found = s.file->target->nearest_line(s.file, s.symbols, s.section, s.address, &s.file_name, &s.function,
                                             &s.line, &s.discriminator);
  } else {
    lookup_by_address(s.file);
  }
  print_answer();
  return answer_written();
}

bool locus_translate_all(char **operands, int count) {
  if (count > 0) {
    for (int i = 0; i < count && locus_translate(operands[i]); i++) {
    }
    return true;
  }
  // Lines longer than the buffer are taken in pieces, each an address.
  // The answers so far are flushed before more input is read; once
  // standard output fails, nothing more can be told.
  auto in = std::make_unique<input_lines>();
  char line[100];
  bool stopped = false;
  while (next_line(*in, line, sizeof line, &stopped)) {
    if (!locus_translate(line)) return true;
  }
  if (stopped || !in->error) return true;
  tool_warn("error reading standard input: %s", strerror(in->error));
  return false;
}
