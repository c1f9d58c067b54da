// The ARM relocate_section slot over records and contents from the fuzz
// bytes: every record's offset, type and symbol come from outside, so every
// field the slot reads or writes must stay inside the section.
//
// Bytes: a settings byte (bit 0 big-endian, bit 1 relocatable, bit 2 use
// BLX, bits 3-4 V4BX handling, bit 5 TARGET1 relative), a Tag_CPU_arch
// byte, a record count byte, then 8 bytes per record (offset 16 bits, type,
// symbol index 0-4, value 32 bits) and the rest as the section's contents
// (at most 256 bytes, copied so that a write past them is caught).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quiet_messages.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/link/elflink.h"

namespace {

const zaf_link_callbacks callbacks = [] {
  zaf_link_callbacks c{};
  c.undefined_symbol = [](zaf_link_params *, const char *, zaf_file *, zaf_sect *, uint64_t, bool) {};
  c.reloc_overflow = [](zaf_link_params *, zaf_link_sym *, const char *, const char *, int64_t, zaf_file *, zaf_sect *,
                        uint64_t) {};
  c.reloc_dangerous = [](zaf_link_params *, const char *, zaf_file *, zaf_sect *, uint64_t) {};
  return c;
}();

// One output and input per byte order, made once.
struct link_pair {
  zaf_file *out = nullptr;
  zaf_file *in = nullptr;
  zaf_sect *text = nullptr;
  zaf_sect *target = nullptr;
  zaf_sect *discarded = nullptr;
  elf_link_sym *globals[2] = {};
};

std::string scratch_path(const char *name) {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "_XXXXXX";
  const int fd = mkstemp(templ.data());
  if (fd < 0) __builtin_trap();
  close(fd);
  return templ;
}

link_pair make_pair(bool big) {
  link_pair p;
  const char *target_name = big ? "elf32-bigarm" : "elf32-littlearm";
  const std::string out_path = scratch_path("arm_relocate_out"), in_path = scratch_path("arm_relocate_in");
  p.out = zaf_open_mode(out_path.c_str(), target_name, "w", -1);
  p.in = zaf_open_mode(in_path.c_str(), target_name, "w", -1);
  unlink(out_path.c_str());
  unlink(in_path.c_str());
  if (!p.out || !p.in || !zaf_declare_format(p.out, ZAF_FORMAT_OBJECT) || !zaf_declare_format(p.in, ZAF_FORMAT_OBJECT))
    __builtin_trap();
  zaf_link_symtab *table = p.out->target->new_link_table(p.out);
  if (!elf32_arm_link_table(table)) __builtin_trap();
  zaf_sect *out_text = zaf_new_section_flags(p.out, ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  p.text = zaf_new_section_flags(p.in, ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
  p.target = zaf_new_section_flags(p.in, ".text.f", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
  p.discarded = zaf_new_section_flags(p.in, ".text.gone", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
  if (!out_text || !p.text || !p.target || !p.discarded) __builtin_trap();
  out_text->vma = 0x8000;
  p.text->output_section = out_text;
  p.text->output_offset = 0x100;
  p.target->output_section = out_text;
  p.target->output_offset = 0x1000;
  p.discarded->output_section = &zaf_abs_section;
  auto *defined = static_cast<elf_link_sym *>(zaf_link_sym_find(table, "f", true, true, false));
  auto *weak = static_cast<elf_link_sym *>(zaf_link_sym_find(table, "w", true, true, false));
  if (!defined || !weak) __builtin_trap();
  defined->zaf_link_sym::type = ZAF_LINK_ENTRY_DEFINED;
  defined->u.def.section = p.target;
  defined->u.def.value = 8;
  defined->target_byte = ARM_BRANCH_THUMB;
  weak->zaf_link_sym::type = ZAF_LINK_ENTRY_WEAK_UNDEFINED;
  p.globals[0] = defined;
  p.globals[1] = weak;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();
  static link_pair pairs[2] = {make_pair(false), make_pair(true)};
  if (size < 3) return 0;
  const uint8_t settings = data[0], arch = data[1];
  const size_t count = data[2];
  if (size < 3 + 8 * count) return 0;
  link_pair &p = pairs[settings & 1];
  elf32_arm_link_symtab *table = elf32_arm_link_table(p.out->link_symtab);
  table->use_blx = (settings >> 2) & 1;
  table->fix_v4bx = (settings >> 3) & 3;
  table->target1_is_rel = (settings >> 5) & 1;
  elf_obj_attr *attr = zaf_elf_add_obj_attr_int(p.out, OBJ_ATTR_PROC, 6, arch % 24);
  (void)attr;

  std::vector<elf_rel_rec> relocs(count ? count : 1);
  const uint8_t *r = data + 3;
  for (size_t i = 0; i < count; i++, r += 8) {
    const uint64_t offset = r[0] | r[1] << 8;
    const uint64_t index = r[3] % 5;
    relocs[i] = {offset, index << 8 | r[2], static_cast<int64_t>(r[4] | r[5] << 8 | r[6] << 16 | uint32_t{r[7]} << 24)};
  }
  const size_t rest = size - 3 - 8 * count;
  std::vector<unsigned char> contents(data + 3 + 8 * count, data + 3 + 8 * count + (rest < 256 ? rest : 256));
  p.text->size = contents.size();
  p.text->reloc_count = static_cast<uint32_t>(count);

  // Symbols 1 and 2 are locals (a section symbol and a TLS object), 3 and 4
  // the globals.
  elf_sym_rec locals[3] = {};
  locals[1].info = STT_SECTION;
  locals[2].info = STT_TLS;
  locals[2].value = 4;
  zaf_sect *sections[3] = {nullptr, (settings & 0x40) ? p.discarded : p.target, p.target};
  elf_file_data *in_data = zaf_elf_data(p.in);
  in_data->symtab_header.info = 3;
  in_data->symtab_header.entsize = 16;
  in_data->symtab_header.size = 16 * 5;
  in_data->symbol_hashes = p.globals;

  zaf_link_params params{};
  params.output = p.out;
  params.symtab = p.out->link_symtab;
  params.callbacks = &callbacks;
  params.output_kind = (settings & 2) ? ZAF_LINK_RELOCATABLE : ZAF_LINK_FIXED_EXECUTABLE;
  (void)elf32_arm_apply_section_relocs(p.out, &params, p.in, p.text, contents.data(), relocs.data(), locals,
                                       sections);
  in_data->symbol_hashes = nullptr;
  return 0;
}
