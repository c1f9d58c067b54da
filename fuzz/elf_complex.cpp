// Evaluates arbitrary symbol names as relocation expressions and stores
// arbitrary values through arbitrary self-describing fields.  Byte 0: bit
// 0 a signed expression, bit 1 a store too; bytes 1-8 the current address;
// with bit 1, bytes 9-32 the addend, the offset and the value of the store
// into a 16-byte section.  The rest is the name.  The output holds .text
// at 0x1000 (0x200 bytes) and "bar"; the link table defines "foo" and
// ".text" and leaves "und" undefined.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link_fixture.h"
#include "zaf/elf/link/elflink.h"

namespace {

struct complex_setup {
  zaf_file *output = nullptr;
  zaf_sect *data = nullptr;
  zaf_link_params params{};
  elf_final_link_state state{};
};

void define(zaf_link_symtab *table, const char *name, zaf_sect *section, uint64_t value) {
  zaf_link_sym *e = zaf_link_sym_find(table, name, true, true, false);
  if (!e) __builtin_trap();
  e->type = ZAF_LINK_ENTRY_DEFINED;
  e->u.def.section = section;
  e->u.def.value = value;
}

complex_setup *start() {
  static complex_setup s;
  fuzz::link_fixture *fixture = fuzz::start_link_fixture("fuzz_elf_complex", "fuzz_elf_complex");
  s.output = zaf_open_mode(fixture->output_path.c_str(), "elf32-littlearm", "w", -1);
  if (!s.output || !zaf_declare_format(s.output, ZAF_FORMAT_OBJECT)) __builtin_trap();
  zaf_sect *text = zaf_new_section_flags(s.output, ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  zaf_sect *bar = zaf_new_section_flags(s.output, "bar", ZAF_SECT_ALLOC);
  s.data = zaf_new_section_flags(s.output, ".data", ZAF_SECT_ALLOC);
  if (!text || !bar || !s.data) __builtin_trap();
  text->vma = 0x1000;
  text->size = 0x200;
  text->output_section = text;
  bar->vma = 0x3000;
  bar->size = 0x10;
  s.data->size = 16;
  s.params.output = s.output;
  s.params.symtab = _zaf_generic_link_symtab_new(s.output);
  if (!s.params.symtab) __builtin_trap();
  define(s.params.symtab, "foo", text, 4);
  define(s.params.symtab, ".text", text, 8);
  (void)zaf_link_sym_find(s.params.symtab, "und", true, true, false);
  s.state.params = &s.params;
  s.state.output = s.output;
  return &s;
}

uint64_t take64(const uint8_t *data) {
  uint64_t v;
  memcpy(&v, data, 8);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static complex_setup *const s = start();
  if (size < 9) return 0;
  const uint8_t flags = data[0];
  const uint64_t dot = take64(data + 1);
  size_t at = 9;
  if (flags & 2) {
    if (size < at + 24) return 0;
    unsigned char contents[16];
    memset(contents, 0x5a, sizeof contents);
    const elf_rel_rec reloc = {take64(data + at + 8), 0, static_cast<int64_t>(take64(data + at))};
    (void)zaf_elf_perform_complex_reloc(s->output, s->data, contents, &reloc, take64(data + at + 16));
    at += 24;
  }
  const std::string text(reinterpret_cast<const char *>(data + at), size - at);
  const char *p = text.c_str();
  uint64_t value = 0;
  if (elf_link_eval_complex_symbol(&value, &p, nullptr, &s->state, dot, nullptr, 0, flags & 1)) {
    if (p < text.c_str() || p > text.c_str() + strlen(text.c_str())) __builtin_trap();
  }
  return 0;
}
