// A test-only program over the library's operations:
//   driver dump FILE                  what the reader sees of an ELF file
//   driver copy [-O VECTOR] [--remove-section NAME]... IN OUT
//                                     OUT made of IN's (or the named) vector,
//                                     without the named sections
//   driver link [-O VECTOR] [--strip N] [--discard N] [--keep NAME]...
//               [--gc-sections] [-r | --shared | --pie] [--soname NAME]
//               [--init NAME] [--fini NAME] [-z now] [--eh-frame-hdr]
//               [--no-dynamic-linker | --dynamic-linker PATH]
//               [--arm [--target1-rel] [--target2=TYPE] [--be8]
//               [--use-blx] [--fix-v4bx | --fix-v4bx-interworking] [--long-plt]
//               [--vfp11-fix=MODE] [--stm32l4xx-fix[=MODE]] [--cortex-a8-fix]
//               [--pic-veneer] [--stub-group-size N] [--cmse-implib]
//               [--in-implib FILE] [--out-implib FILE]
//               [--enable-non-contiguous-regions]
//               [--unassign-after-layout NAME] [--no-merge-exidx-entries]
//               [--emit-relocs]]
//               [--section-start NAME=ADDRESS]... -o OUT
//               INPUT... [--start-group INPUT... --end-group] [INPUT...]
//                                     OUT (default "srec") linked from the
//                                     objects, shared libraries, libraries
//                                     and archives INPUT, laid out as a
//                                     linker's default layout lays out a
//                                     program (the members an archive adds
//                                     where the archive stands; the
//                                     archives of a group searched again
//                                     until none adds a member; input
//                                     sections gathered into output
//                                     sections by name, ".text.*" into
//                                     ".text" and so on, the GOT into one
//                                     ".got", dynamic relocations into one
//                                     ".rel.dyn"; the symbols such a layout
//                                     defines, when referred to);
//                                     an ARM output (--arm or not) and the
//                                     ARM inputs keep the ARM vectors
//                                     (plain or FDPIC:
//                                     executables, shared libraries,
//                                     position-independent executables and
//                                     relocatable outputs; an FDPIC output
//                                     reads its FDPIC objects with the
//                                     FDPIC vectors), whose link
//                                     table gets TARGET1 relative, the
//                                     TARGET2 type ("rel", the default,
//                                     "abs" or "got-rel", which C++
//                                     exception tables of Linux programs
//                                     need), BE8
//                                     code, BLX for interworking calls, BX
//                                     rewritten for ARMv4 (or routed
//                                     through BX veneers), position-
//                                     independent glue and 16-byte PLT
//                                     entries as asked, interworking
//                                     glue made in the first input, and
//                                     the VFP11 (MODE scalar, vector or
//                                     none), STM32L4XX (MODE all or none;
//                                     alone, loads above eight words) and
//                                     Cortex-A8 workarounds, a link
//                                     failing when one cannot be applied;
//                                     -z now binds every symbol at load
//                                     (DF_BIND_NOW); --init and --fini
//                                     name the functions of DT_INIT and
//                                     DT_FINI; --no-dynamic-linker
//                                     leaves out the interpreter,
//                                     --dynamic-linker names it; an
//                                     executable starts at _start;
//                                     --section-start places an output
//                                     section at an address (made empty
//                                     when nothing goes there), input
//                                     sections of its name staying in it;
//                                     an ELF output keeps the unallocated
//                                     sections (debugging information,
//                                     notes, comments).
//                                     A final link with --arm gets
//                                     long-branch stubs: stub groups of
//                                     the given size (default 1, that is
//                                     the largest), position-independent
//                                     veneers with --pic-veneer, a secure
//                                     gateway import library written to
//                                     --out-implib (of the CMSE kind with
//                                     --cmse-implib) and the veneer places
//                                     of an earlier one kept by
//                                     --in-implib; each stub section is
//                                     laid out after the last section of
//                                     its group.  --unassign-after-layout
//                                     takes the named input sections out
//                                     of their output sections once the
//                                     stubs are laid out, as a failed
//                                     assignment to non-contiguous regions
//                                     leaves them.  Every --arm link
//                                     covers its code sections by
//                                     exception-index entries once they
//                                     are laid out (identical inline
//                                     entries merged unless
//                                     --no-merge-exidx-entries), a final
//                                     one gathering the index tables
//                                     into one ".ARM.exidx" in the
//                                     order of the code's addresses;
//                                     --emit-relocs keeps the inputs'
//                                     relocations in a final link.
// Exit status 0 on success, 1 on failure with a line on standard error.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/targets.h"
#include "zaf/libzaf.h"
#include "../support/arm_exidx_steps.h"
#include "../support/arm_glue_steps.h"
#include "../support/arm_stub_steps.h"
#include "../support/default_layout.h"
#include "../support/link_steps.h"


namespace {

struct closer {
  void operator()(zaf_file *file) const { (void)zaf_close_without_write(file); }
};
using file_ptr = std::unique_ptr<zaf_file, closer>;
// An output closed on a failure leaves nothing behind.
struct discarder {
  void operator()(zaf_file *file) const { (void)_zaf_discard_output(file); }
};
using output_ptr = std::unique_ptr<zaf_file, discarder>;

int fail(const char *what, const char *path) {
  fprintf(stderr, "driver: %s: %s: %s\n", path, what, zaf_status_text(zaf_last_error()));
  return 1;
}

file_ptr open_input(const char *path) {
  file_ptr file(zaf_open_input(path, nullptr));
  if (file && !zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT)) file.reset();
  return file;
}

std::vector<zaf_sym *> read_symbols(zaf_file *file) {
  long storage = file->target->symtab_size(file);
  if (storage <= 0) return {};
  std::vector<zaf_sym *> symbols(static_cast<size_t>(storage) / sizeof(zaf_sym *) + 1);
  long count = file->target->read_symbols(file, symbols.data());
  symbols.resize(count > 0 ? static_cast<size_t>(count) : 0);
  return symbols;
}

std::vector<zaf_reloc_entry *> read_relocs(zaf_file *file, zaf_sect *section, std::vector<zaf_sym *> &symbols) {
  long storage = file->target->reloc_array_size(file, section);
  if (storage <= 0) return {};
  std::vector<zaf_reloc_entry *> relocs(static_cast<size_t>(storage) / sizeof(zaf_reloc_entry *) + 1);
  std::vector<zaf_sym *> table(symbols);
  table.push_back(nullptr);
  long count = file->target->read_relocs(file, section, relocs.data(), symbols.data());
  relocs.resize(count > 0 ? static_cast<size_t>(count) : 0);
  return relocs;
}

uint64_t contents_hash(zaf_file *file, zaf_sect *section) {
  uint64_t hash = 14695981039346656037ull;
  if (!(section->flags & ZAF_SECT_CONTENTS) || section->size == 0) return 0;
  unsigned char *bytes = nullptr;
  if (!zaf_malloc_and_get_section(file, section, &bytes)) return 1;
  for (uint64_t i = 0; i < section->size; i++) hash = (hash ^ bytes[i]) * 1099511628211ull;
  free(bytes);
  return hash;
}

const char *header_name(zaf_file *file, uint32_t index) {
  elf_file_data *data = zaf_elf_data(file);
  if (index == 0 || index >= data->section_count) return "-";
  uint32_t names = data->header.shstrndx;
  return zaf_elf_string_at_or_empty(file, names, data->section_headers[index]->name);
}

int dump(const char *path) {
  file_ptr file = open_input(path);
  if (!file) return fail("cannot read", path);
  zaf_file *f = file.get();
  if (f->target->format_flavour != ZAF_FLAVOUR_ELF) return fail("not ELF", path);
  elf_file_data *data = zaf_elf_data(f);
  const elf_hdr_rec &h = data->header;
  printf("file %s type %u machine %u osabi %u entry 0x%" PRIx64 " flags 0x%" PRIx64 "\n", f->target->target_name,
         h.type, h.machine, h.ident[EI_OSABI], h.entry, h.flags);
  for (zaf_sect *s = f->sections; s; s = s->next) {
    const elf_shdr_rec &sh = zaf_elf_section_data(s)->header;
    printf("section %s type 0x%x flags 0x%" PRIx64 " addr 0x%" PRIx64 " size 0x%" PRIx64
           " align %u link %s entsize %" PRIu64 " hash %016" PRIx64,
           s->name, sh.type, sh.flags, sh.addr, sh.size, s->align_power, header_name(f, sh.link), sh.entsize,
           contents_hash(f, s));
    if (sh.type == SHT_GROUP) {
      printf(" members");
      for (zaf_sect *m = zaf_elf_section_data(s)->next_in_group; m;) {
        printf(" %s", m->name);
        m = zaf_elf_section_data(m)->next_in_group;
        if (m == zaf_elf_section_data(s)->next_in_group) break;
      }
    }
    printf("\n");
  }
  for (uint32_t i = 0; i < h.phnum && data->program_headers; i++) {
    const elf_phdr_rec &p = data->program_headers[i];
    printf("segment type 0x%" PRIx64 " flags 0x%" PRIx64 " offset 0x%" PRIx64 " vaddr 0x%" PRIx64
           " paddr 0x%" PRIx64 " filesz 0x%" PRIx64 " memsz 0x%" PRIx64 " align 0x%" PRIx64 "\n",
           p.type, p.flags, p.offset, p.vaddr, p.paddr, p.filesz, p.memsz, p.align);
  }
  std::vector<zaf_sym *> symbols = read_symbols(f);
  for (zaf_sym *s : symbols)
    printf("symbol %s value 0x%" PRIx64 " flags 0x%x section %s\n", s->name, s->value, s->flags,
           s->section->name);
  for (zaf_sect *s = f->sections; s; s = s->next)
    for (zaf_reloc_entry *r : read_relocs(f, s, symbols))
      printf("reloc %s 0x%" PRIx64 " %s %s %" PRId64 "\n", s->name, r->offset, r->desc ? r->desc->name : "?",
             *r->sym_slot ? (*r->sym_slot)->name : "", r->addend);
  return 0;
}

bool removed(const std::vector<std::string> &names, const zaf_sect *section) {
  for (const std::string &name : names)
    if (name == section->name) return true;
  return false;
}

// A section's contents carried to its output section: in pieces of at
// most 8 MiB when they are stored as they are, else read whole.
bool copy_contents(zaf_file *in, zaf_sect *s, zaf_file *out) {
  if (s->compress_status != 0 || s->raw_size != 0) {
    unsigned char *bytes = nullptr;
    if (!zaf_malloc_and_get_section(in, s, &bytes)) return false;
    bool ok = zaf_section_write_contents(out, s->output_section, bytes, 0, s->size);
    free(bytes);
    return ok;
  }
  std::vector<unsigned char> piece(std::min<uint64_t>(s->size, uint64_t{8} << 20));
  for (uint64_t at = 0; at < s->size; at += piece.size()) {
    uint64_t count = std::min<uint64_t>(piece.size(), s->size - at);
    if (!zaf_section_read_contents(in, s, piece.data(), at, count) ||
        !zaf_section_write_contents(out, s->output_section, piece.data(), at, count))
      return false;
  }
  return true;
}

int copy(const char *vector, const std::vector<std::string> &remove, const char *in_path, const char *out_path) {
  file_ptr in = open_input(in_path);
  if (!in) return fail("cannot read", in_path);
  zaf_file *i = in.get();
  // An output opened as such can be read back while it is written (the
  // ARM architecture note is refreshed that way).
  output_ptr out(zaf_open_output(out_path, vector ? vector : i->target->target_name));
  if (!out || !zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT)) return fail("cannot create", out_path);
  zaf_file *o = out.get();
  o->flags = (o->flags & ~o->target->valid_object_flags) | (i->flags & o->target->valid_object_flags);
  o->flags &= ~ZAF_FILE_RELOCS;
  o->start_address = i->start_address;
  if (!o->target->set_machine(o, zaf_file_arch(i), zaf_file_mach(i))) return fail("cannot set machine", out_path);

  // Removed sections go to the absolute section; their groups shrink.
  bool any_removed = false;
  for (zaf_sect *s = i->sections; s; s = s->next)
    if (removed(remove, s)) {
      s->output_section = &zaf_abs_section;
      any_removed = true;
    }
  if (any_removed && i->target->format_flavour == ZAF_FLAVOUR_ELF)
    (void)zaf_elf_fixup_groups(i, &zaf_abs_section);

  for (zaf_sect *s = i->sections; s; s = s->next) {
    if (s->output_section == &zaf_abs_section) continue;
    if ((s->flags & ZAF_SECT_EXCLUDE) && s->size == 0 && any_removed) {
      s->output_section = &zaf_abs_section;
      continue;
    }
    zaf_sect *n = zaf_new_section_always_flags(o, s->name, s->flags & ~ZAF_SECT_RELOC);
    if (!n || !zaf_section_assign_size(n, s->size)) return fail("cannot make section", out_path);
    n->vma = s->vma;
    n->lma = s->lma;
    n->align_power = s->align_power;
    n->entry_size = s->entry_size;
    s->output_section = n;
    s->output_offset = 0;
    if (!i->target->copy_section_private(i, s, o, n)) return fail("cannot copy section data", out_path);
  }
  std::vector<zaf_sym *> symbols = read_symbols(i);
  for (zaf_sym *s : symbols)
    if (s->flags & ZAF_SYM_SECTION) s->flags |= ZAF_SYM_SECTION_USED;
  std::vector<zaf_sym *> kept;
  for (zaf_sym *s : symbols) {
    if (s->section && s->section->output_section == &zaf_abs_section && s->section != &zaf_abs_section) continue;
    if (!i->target->copy_symbol_private(i, s, o, s)) return fail("cannot copy symbol data", out_path);
    kept.push_back(s);
  }
  // A group's key symbol is the kept symbol named by its members' signature.
  if (i->target->format_flavour == ZAF_FLAVOUR_ELF)
    for (zaf_sect *s = i->sections; s; s = s->next) {
      const elf_sect_data *d = zaf_elf_section_data(s);
      if (s->output_section == &zaf_abs_section || d->header.type != SHT_GROUP || !d->next_in_group) continue;
      const char *signature = zaf_elf_section_data(d->next_in_group)->group_signature;
      for (size_t k = 0; k < kept.size(); k++)
        if (signature && kept[k]->name && strcmp(kept[k]->name, signature) == 0 &&
            !(kept[k]->flags & ZAF_SYM_SECTION)) {
          elf_output_sect_data *output = zaf_elf_output_data(s->output_section);
          if (!output) return fail("cannot set group key", out_path);
          output->group_key_symbol = kept[k];
          break;
        }
    }
  if (!zaf_install_symbols(o, kept.data(), static_cast<uint32_t>(kept.size())))
    return fail("cannot set symbols", out_path);
  std::vector<std::vector<zaf_reloc_entry *>> relocs;
  for (zaf_sect *s = i->sections; s; s = s->next) {
    if (s->output_section == &zaf_abs_section) continue;
    relocs.push_back(read_relocs(i, s, symbols));
    bool lost = false;
    for (zaf_reloc_entry *r : relocs.back())
      if (*r->sym_slot && (*r->sym_slot)->section->output_section == &zaf_abs_section &&
          (*r->sym_slot)->section != &zaf_abs_section)
        lost = true;
    if (lost) return fail("relocations against a removed section", in_path);
    if (!relocs.back().empty()) {
      s->output_section->flags |= ZAF_SECT_RELOC;
      s->output_section->use_rela = s->use_rela;
      o->target->set_section_relocs(o, s->output_section, relocs.back().data(),
                                    static_cast<unsigned>(relocs.back().size()));
    }
  }
  if (!i->target->copy_header_private(i, o)) return fail("cannot copy segment layout", out_path);
  for (zaf_sect *s = i->sections; s; s = s->next) {
    if (!(s->flags & ZAF_SECT_CONTENTS) || s->size == 0 || s->output_section == &zaf_abs_section ||
        (s->flags & ZAF_SECT_GROUP))  // groups are written from their members
      continue;
    if (!copy_contents(i, s, o)) return fail(s->name, out_path);
  }
  // Header links are matched against the output's section headers, which
  // exist once the first contents write has laid the output out.
  if (!i->target->copy_file_private(i, o)) return fail("cannot copy private data", out_path);
  if (!zaf_close_file(out.release())) return fail("cannot write", out_path);
  return 0;
}

// What --arm links apply to the output's link table.
bool arm_vectors = false;
elf32_arm_link_options arm_options{};
int arm_be8 = 0;
bool bind_now = false;
bool no_interpreter = false;
const char *init_function = nullptr;
const char *fini_function = nullptr;
constexpr uint64_t DF_BIND_NOW = 0x8;
file_ptr in_implib;
const char *out_implib = nullptr;
bool non_contiguous_regions = false;
bool emit_relocs = false;      // a final link keeps the inputs' relocations

void apply_arm_options(zaf_file *output, zaf_link_params *params) {
  zaf_elf32_arm_apply_link_options(output, params, &arm_options);
  zaf_elf32_arm_set_be8_swap(params, arm_be8);
  arm_glue::prepare(params);
}

// An executable starts at _start when it is defined (with bit 0 when its
// code is Thumb code), the address being known once the sections are
// placed: the library places no entry.
void set_entry(zaf_file *output, zaf_link_params *params) {
  if (params->output_kind != ZAF_LINK_FIXED_EXECUTABLE && params->output_kind != ZAF_LINK_PIE) return;
  zaf_link_sym *entry = zaf_link_sym_find(params->symtab, "_start", false, false, true);
  if (!entry || (entry->type != ZAF_LINK_ENTRY_DEFINED && entry->type != ZAF_LINK_ENTRY_WEAK_DEFINED)) return;
  uint64_t address = entry->u.def.value;
  if (const zaf_sect *section = entry->u.def.section; section && section->output_section)
    address += section->output_section->vma + section->output_offset;
  if (arm_vectors && zaf_elf_link_table(params) &&
      (static_cast<elf_link_sym *>(entry)->target_byte & 3) == ARM_BRANCH_THUMB)
    address |= 1;
  (void)zaf_set_entry_address(output, address);
}

int link(const char *vector, const link_steps::settings &how, const char *out_path,
         const std::vector<const char *> &in_paths) {
  std::vector<file_ptr> inputs;
  std::vector<zaf_file *> files;
  // An FDPIC output reads its FDPIC inputs with the FDPIC vectors; other
  // inputs (archives, plain objects) as they come.
  const bool fdpic = strcmp(vector, zaf_elf32_littlearm_fdpic_vec.target_name) == 0 ||
                     strcmp(vector, zaf_elf32_bigarm_fdpic_vec.target_name) == 0;
  for (const char *path : in_paths) {
    file_ptr file;
    if (fdpic)
      for (const zaf_target_ops *t : {&zaf_elf32_littlearm_fdpic_vec, &zaf_elf32_bigarm_fdpic_vec}) {
        file.reset(zaf_open_input(path, t->target_name));
        if (file && zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT) && file->target == t) break;
        file.reset();
      }
    if (!file) file.reset(zaf_open_input(path, nullptr));
    if (!file || !link_steps::identify_input(file.get())) return fail("cannot read", path);
    files.push_back(file.get());
    inputs.push_back(std::move(file));
  }
  output_ptr out(zaf_open_output(out_path, vector));
  if (!out || !zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT)) return fail("cannot create", out_path);
  link_steps::settings with = how;
  with.before_output = set_entry;
  default_layout::use(with);
  // An ELF output keeps what it is given beside the program: debugging
  // information, comments, notes.
  with.keep_unallocated = out->target->format_flavour == ZAF_FLAVOUR_ELF;
  // Every link to an ARM output takes the ARM steps.
  const bool arm_output = out->target == &zaf_elf32_littlearm_vec || out->target == &zaf_elf32_bigarm_vec ||
                          out->target == &zaf_elf32_littlearm_fdpic_vec || out->target == &zaf_elf32_bigarm_fdpic_vec;
  if (arm_vectors && !arm_output) return fail("not an ARM output", out_path);
  arm_vectors = arm_output;
  if (arm_vectors) {
    with.set_table_options = apply_arm_options;
    arm_exidx::use(with);
    // The exception-index tables gather as the ARM steps gather them, the
    // other sections as the default layout does.
    with.output_name = [](const zaf_sect *section, const zaf_link_params *params) {
      const char *name = arm_exidx::output_name(section, params);
      return name ? name : default_layout::output_name(section, params);
    };
    with.merge_private = true;
  }
  link_steps::session session;
  if (arm_vectors && with.output_kind != ZAF_LINK_RELOCATABLE) arm_stub_steps::use(with, session);
  if (arm_vectors) arm_glue::use(with);
  bool ok = link_steps::link(out.get(), files, with, session);
  for (const std::string &m : session.messages) fprintf(stderr, "%s\n", m.c_str());
  // A link that its messages failed has said why: the library's status
  // then belongs to no failure of this link.
  if (!ok && session.failed) {
    fprintf(stderr, "driver: %s: link failed\n", out_path);
    return 1;
  }
  if (!ok || !zaf_close_file(out.release())) return fail("link failed", out_path);
  arm_stub_steps::finish();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER) return 1;
  zaf_set_program_name("driver");
  if (argc == 3 && strcmp(argv[1], "dump") == 0) return dump(argv[2]);
  if (argc >= 4 && strcmp(argv[1], "copy") == 0) {
    const char *vector = nullptr;
    std::vector<std::string> remove;
    int a = 2;
    for (; a + 2 < argc; a += 2) {
      if (strcmp(argv[a], "-O") == 0)
        vector = argv[a + 1];
      else if (strcmp(argv[a], "--remove-section") == 0)
        remove.emplace_back(argv[a + 1]);
      else
        break;
    }
    if (a + 2 == argc) return copy(vector, remove, argv[a], argv[a + 1]);
  }
  if (argc >= 4 && strcmp(argv[1], "link") == 0) {
    const char *vector = "srec";
    const char *out_path = nullptr;
    link_steps::settings how;
    std::vector<const char *> in_paths;
    bool malformed = false;
    size_t group_start = SIZE_MAX;  // the first input of an open group
    for (int a = 2; a < argc; a++) {
      const bool has_value = a + 1 < argc;
      if (strcmp(argv[a], "--start-group") == 0 || strcmp(argv[a], "-(") == 0) {
        if (group_start != SIZE_MAX) {
          malformed = true;
          break;
        }
        group_start = in_paths.size();
      } else if (strcmp(argv[a], "--end-group") == 0 || strcmp(argv[a], "-)") == 0) {
        if (group_start == SIZE_MAX) {
          malformed = true;
          break;
        }
        how.groups.emplace_back(group_start, in_paths.size());
        group_start = SIZE_MAX;
      } else if (has_value && strcmp(argv[a], "--dynamic-linker") == 0)
        how.interpreter = argv[++a];
      else if (strncmp(argv[a], "--dynamic-linker=", 17) == 0)
        how.interpreter = argv[a] + 17;
      else if (has_value && strcmp(argv[a], "-O") == 0)
        vector = argv[++a];
      else if (has_value && strcmp(argv[a], "-o") == 0)
        out_path = argv[++a];
      else if (has_value && strcmp(argv[a], "--strip") == 0)
        how.strip = static_cast<uint32_t>(atoi(argv[++a]));
      else if (has_value && strcmp(argv[a], "--discard") == 0)
        how.discard = static_cast<uint32_t>(atoi(argv[++a]));
      else if (has_value && strcmp(argv[a], "--keep") == 0)
        how.keep.emplace_back(argv[++a]);
      else if (strcmp(argv[a], "--gc-sections") == 0)
        how.gc_sections = true;  // rooted at the entry, _start
      else if (strcmp(argv[a], "-r") == 0)
        how.output_kind = ZAF_LINK_RELOCATABLE;
      else if (strcmp(argv[a], "--shared") == 0)
        how.output_kind = ZAF_LINK_SHARED;
      else if (strcmp(argv[a], "--pie") == 0)
        how.output_kind = ZAF_LINK_PIE;
      else if (strcmp(argv[a], "--eh-frame-hdr") == 0)
        how.eh_frame_hdr = 1;
      else if (strcmp(argv[a], "--arm") == 0)
        arm_vectors = true;
      else if (strcmp(argv[a], "--target1-rel") == 0)
        arm_options.target1_is_rel = 1;
      else if (strncmp(argv[a], "--target2=", 10) == 0)
        arm_options.target2_type = argv[a] + 10;
      else if (strcmp(argv[a], "--be8") == 0)
        arm_be8 = arm_options.byteswap_code = 1;
      else if (strcmp(argv[a], "--use-blx") == 0)
        arm_options.use_blx = 1;
      else if (strcmp(argv[a], "--fix-v4bx") == 0)
        arm_options.fix_v4bx = 1;
      else if (strcmp(argv[a], "--fix-v4bx-interworking") == 0)
        arm_options.fix_v4bx = 2;
      else if (strncmp(argv[a], "--vfp11-fix=", 12) == 0)
        arm_options.vfp11_fix = strcmp(argv[a] + 12, "scalar") == 0   ? 2
                                : strcmp(argv[a] + 12, "vector") == 0 ? 3
                                : strcmp(argv[a] + 12, "none") == 0   ? 1
                                                                      : 0;
      else if (strncmp(argv[a], "--stm32l4xx-fix", 15) == 0)
        arm_options.stm32l4xx_fix = strcmp(argv[a] + 15, "=all") == 0 ? 2 : strcmp(argv[a] + 15, "=none") == 0 ? 0 : 1;
      else if (strcmp(argv[a], "--cortex-a8-fix") == 0)
        arm_options.fix_cortex_a8 = 1;
      else if (strcmp(argv[a], "--long-plt") == 0)
        zaf_elf32_arm_select_long_plt();
      else if (strcmp(argv[a], "--pic-veneer") == 0)
        arm_options.pic_veneer = 1;
      else if (has_value && strcmp(argv[a], "--stub-group-size") == 0)
        arm_stub_steps::current.group_size = strtoll(argv[++a], nullptr, 0);
      else if (strcmp(argv[a], "--cmse-implib") == 0)
        arm_options.cmse_implib = 1;
      else if (has_value && strcmp(argv[a], "--in-implib") == 0) {
        in_implib = open_input(argv[++a]);
        if (!in_implib) return fail("cannot read", argv[a]);
        arm_options.in_implib = in_implib.get();
      } else if (has_value && strcmp(argv[a], "--out-implib") == 0)
        out_implib = argv[++a];
      else if (strcmp(argv[a], "--no-merge-exidx-entries") == 0)
        arm_exidx::merge_entries = false;
      else if (strcmp(argv[a], "--emit-relocs") == 0)
        emit_relocs = true;
      else if (strcmp(argv[a], "--enable-non-contiguous-regions") == 0)
        non_contiguous_regions = true;
      else if (has_value && strcmp(argv[a], "--unassign-after-layout") == 0)
        arm_stub_steps::current.unassigned_after_layout.emplace_back(argv[++a]);
      else if (has_value && strcmp(argv[a], "--section-start") == 0) {
        const char *text = argv[++a];
        const char *equals = strchr(text, '=');
        if (!equals || equals == text) {
          malformed = true;
          break;
        }
        how.section_starts.emplace_back(std::string(text, equals), strtoull(equals + 1, nullptr, 0));
      }
      else if (has_value && strcmp(argv[a], "--soname") == 0)
        how.soname = argv[++a];
      else if (has_value && strcmp(argv[a], "--init") == 0)
        init_function = argv[++a];
      else if (has_value && strcmp(argv[a], "--fini") == 0)
        fini_function = argv[++a];
      else if (strcmp(argv[a], "--no-dynamic-linker") == 0)
        no_interpreter = true;
      else if (has_value && strcmp(argv[a], "-z") == 0 && strcmp(argv[a + 1], "now") == 0) {
        a++;
        bind_now = true;
      }
      else
        in_paths.push_back(argv[a]);
    }
    if (group_start != SIZE_MAX) malformed = true;  // a group left open
    if (malformed) in_paths.clear();  // usage
    how.gc_keep = {"_start"};
    if (!arm_options.target2_type) arm_options.target2_type = "rel";
    // Dynamic outputs get both hash tables, and their exported symbols the
    // output's default version.
    how.set_options = [](zaf_link_params *params) {
      // What the link reads of its inputs (relocations, local symbols) is
      // kept for the steps that read it again.
      params->keep_memory = 1;
      params->cache_limit = -1;
      params->emit_sysv_hash = params->emit_gnu_hash = 1;
      params->default_version = 1;
      if (bind_now) params->dt_flags |= DF_BIND_NOW;
      params->no_interpreter = no_interpreter;
      params->init_function = init_function;
      params->fini_function = fini_function;
      params->non_contiguous_regions = non_contiguous_regions;
      params->emit_relocs = emit_relocs;
      if (out_implib) params->import_library = zaf_open_output(out_implib, params->output->target->target_name);
    };
    if (out_path && !in_paths.empty()) return link(vector, how, out_path, in_paths);
  }
  fprintf(stderr, "usage: driver dump FILE | driver copy [-O VECTOR] [--remove-section NAME]... IN OUT |\n"
                  "       driver link [-O VECTOR] [--strip N] [--discard N] [--keep NAME]... [--gc-sections]\n"
                  "                   [-r | --shared | --pie] [--soname NAME] [--init NAME] [--fini NAME]\n"
                  "                   [-z now] [--eh-frame-hdr] [--no-dynamic-linker | --dynamic-linker PATH]\n"
                  "                   [--arm [--target1-rel] [--target2=rel|abs|got-rel] [--be8]\n"
                  "                   [--use-blx] [--fix-v4bx | --fix-v4bx-interworking] [--long-plt]\n"
                  "                   [--vfp11-fix=MODE] [--stm32l4xx-fix[=MODE]] [--cortex-a8-fix]\n"
                  "                   [--pic-veneer] [--stub-group-size N] [--cmse-implib]\n"
                  "                   [--in-implib FILE] [--out-implib FILE]\n"
                  "                   [--enable-non-contiguous-regions] [--unassign-after-layout NAME]\n"
                  "                   [--no-merge-exidx-entries] [--emit-relocs]]\n"
                  "                   [--section-start NAME=ADDRESS]... -o OUT\n"
                  "                   INPUT... [--start-group INPUT... --end-group] [INPUT...]\n"
                  "       (--target2=got-rel for C++ programs on Linux; the default is rel)\n");
  return 2;
}
