// ARM relocation scanning and dynamic relocation sizing, played on link
// tables made here from clang objects: GOT, TLS, PLT and copy-relocation
// needs, the sizes they give, the scan's refusals, the class of a dynamic
// relocation and the extra section-GC marking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/zaf/arm/link/arm_link_table_test.h"
#include "lib/zaf/link/link_inputs.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/targets.h"

namespace {

using strings = std::vector<std::string>;

constexpr uint32_t R_ARM_ABS32 = 2;
constexpr uint32_t R_ARM_CALL = 28;
constexpr uint32_t R_ARM_JUMP24 = 29;
constexpr uint32_t R_ARM_GOT32 = 26;
constexpr uint32_t R_ARM_GOT_PREL = 96;
constexpr uint64_t DF_STATIC_TLS = 0x10;

class ArmScan : public zt::arm_link_table_test {
 protected:
  // A fresh output of the vector and its table, for an output of kind.
  void start(const zaf_target_ops *vec, uint32_t kind) {
    release();
    reset();
    use_output(vec);
    params.output_kind = kind;
    params.symtab = vec->new_link_table(out.get());
    table = elf32_arm_link_table(&params);
    ASSERT_NE(table, nullptr);
  }

  // A fixture added to the link, its globals entered in the table; with
  // dynamic, it first holds the link's dynamic sections.
  zaf_file *add(const std::string &name, bool dynamic = false) {
    zaf_file *file = input(name);
    if (!file) return nullptr;
    if (dynamic) {
      make_dynamic(file);
      if (!table->dynamic_sections_created) return nullptr;
    }
    return out->target->add_link_symbols(file, &params) ? file : nullptr;
  }

  // The GOT sections, or all the dynamic sections the scan and the sizing
  // fill, made in holder as the link makes them.
  void make_got(zaf_file *holder) {
    table->dynobj = holder;
    ASSERT_TRUE(_zaf_elf_make_got_sections(holder, &params));
  }
  void make_dynamic(zaf_file *holder) {
    table->dynobj = holder;
    ASSERT_TRUE(_zaf_elf_make_plt_and_copy_sections(holder, &params));
    table->dynamic_sections_created = true;
  }

  // The relocations of every allocated section of file through the scan.
  bool scan(zaf_file *file) {
    for (zaf_sect *s = file->sections; s; s = s->next) {
      if (!(s->flags & ZAF_SECT_ALLOC) || !(s->flags & ZAF_SECT_RELOC) || s->reloc_count == 0) continue;
      elf_rel_rec *relocs = zaf_elf_link_read_relocs(file, &params, s, nullptr, nullptr, false);
      if (!relocs) return false;
      const bool ok = elf32_arm_check_relocs(file, &params, s, relocs);
      free(relocs);
      if (!ok) return false;
    }
    return true;
  }

  void size_symbols() { zaf_link_symtab_walk(params.symtab, allocate_dynrelocs_for_symbol, &params); }

  elf32_arm_link_sym *entry(const char *name) {
    zaf_link_sym *e = zaf_link_sym_find(params.symtab, name, false, false, false);
    return e ? static_cast<elf32_arm_link_sym *>(static_cast<elf_link_sym *>(e)) : nullptr;
  }

};

uint64_t size_of(const zaf_sect *section) { return section ? section->size : ~0ull; }

// ---- Sizes from a position-independent object ----------------------------------------------

TEST_F(ArmScan, SharedLibrarySizesFollowThePicObjectsRelocations) {
  start(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
  zaf_file *in = add("scan-pic-le.o", true);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(scan(in));
  size_symbols();

  // What the object asks for, counted from its relocations: a GOT slot
  // per global loaded through the GOT, a PLT entry per undefined function
  // called, a dynamic relocation per address word in writable data.
  const elf_file_data *data = zaf_elf_data(in);
  const uint64_t first_global = data->symtab_header.info;
  std::set<std::string> got_symbols, plt_symbols;
  uint64_t data_globals = 0, data_locals = 0;
  zaf_sect *data_section = nullptr;
  for (zaf_sect *s = in->sections; s; s = s->next) {
    if (!(s->flags & ZAF_SECT_RELOC) || !(s->flags & ZAF_SECT_ALLOC)) continue;
    elf_rel_rec *relocs = zaf_elf_link_read_relocs(in, &params, s, nullptr, nullptr, false);
    ASSERT_NE(relocs, nullptr);
    for (uint32_t i = 0; i < s->reloc_count; i++) {
      const uint32_t type = relocs[i].info & 0xff;
      const uint64_t index = relocs[i].info >> 8;
      elf_link_sym *global = index >= first_global ? data->symbol_hashes[index - first_global] : nullptr;
      if ((type == R_ARM_GOT_PREL || type == R_ARM_GOT32) && global) got_symbols.insert(global->key);
      if ((type == R_ARM_CALL || type == R_ARM_JUMP24) && global && !elf_link_is_defined(global))
        plt_symbols.insert(global->key);
      if (type == R_ARM_ABS32 && !(s->flags & ZAF_SECT_READONLY) && !(s->flags & ZAF_SECT_CODE)) {
        data_section = s;
        (global ? data_globals : data_locals) += 1;
      }
    }
    free(relocs);
  }
  // The fixture was built with three GOT loads, one call and four words.
  EXPECT_EQ(got_symbols, (std::set<std::string>{"ext_var", "glob_var", "ptrs"}));
  EXPECT_EQ(plt_symbols, (std::set<std::string>{"ext_fn"}));
  EXPECT_EQ(data_globals, 3u);
  EXPECT_EQ(data_locals, 1u);

  EXPECT_EQ(size_of(table->got), 4 * got_symbols.size());
  EXPECT_EQ(size_of(table->rel_got), 8 * got_symbols.size());
  EXPECT_EQ(size_of(table->plt), 20 + 12 * plt_symbols.size());
  EXPECT_EQ(size_of(table->rel_plt), 8 * plt_symbols.size());
  EXPECT_EQ(size_of(table->got_plt), 12 + 4 * plt_symbols.size());
  ASSERT_NE(data_section, nullptr);
  zaf_sect *rel_data = zaf_elf_section_data(data_section)->dynamic_reloc_section;
  ASSERT_NE(rel_data, nullptr);
  EXPECT_STREQ(rel_data->name, ".rel.data");
  EXPECT_EQ(rel_data->size, 8 * data_globals);
  // The local's word waits in its section's list for the section sizing.
  const elf_dyn_reloc_count *local =
      elf32_arm_link_fields(static_cast<elf32_arm_sect_data *>(zaf_elf_section_data(data_section))).local_dyn_relocs;
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->section, data_section);
  EXPECT_EQ(local->count, data_locals);
  EXPECT_EQ(local->next, nullptr);
  EXPECT_EQ(size_of(elf32_arm_iplt(table)), 0u);
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

// ---- TLS kinds ----------------------------------------------------------------------------------

TEST_F(ArmScan, TlsKindsCombine) {
  start(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
  zaf_file *in = add("scan-tls-le.o", true);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(scan(in));
  elf32_arm_link_sym *ie = entry("tls_a"), *gd = entry("tls_b");
  ASSERT_TRUE(ie && gd);
  // Initial exec and a descriptor: initial exec only.  General dynamic and
  // a descriptor: both.
  EXPECT_EQ(ie->tls_type, ARM_GOT_TLS_IE);
  EXPECT_EQ(gd->tls_type, ARM_GOT_TLS_GD | ARM_GOT_TLS_GDESC);
  EXPECT_EQ(table->tls_ldm_got, 1);
  EXPECT_EQ(params.dt_flags & DF_STATIC_TLS, DF_STATIC_TLS);

  const uint64_t got_plt_before = table->got_plt->size;
  size_symbols();
  EXPECT_EQ(ie->tlsdesc_got, UINT64_MAX);
  EXPECT_NE(gd->tlsdesc_got, UINT64_MAX);
  EXPECT_EQ(table->num_tls_desc, 1u);
  EXPECT_EQ(table->tls_trampoline, UINT64_MAX);
  // The 8-byte pair and the 4-byte slot share .got; the general-dynamic
  // symbol's offset is its pair's.  Two PLT entries and the descriptor's
  // two words go to .got.plt.
  EXPECT_EQ(table->got->size, 12u);
  EXPECT_TRUE((ie->got == 0 && gd->got == 4) || (gd->got == 0 && ie->got == 8)) << ie->got << " " << gd->got;
  EXPECT_EQ(table->got_plt->size, got_plt_before + 2 * 4 + 8);
  // The undefined symbols are dynamic: the general-dynamic pair takes a
  // module and an offset relocation, the initial-exec slot one.
  ASSERT_NE(gd->dyn_index, -1);
  EXPECT_EQ(table->rel_got->size, 3 * 8u);
  EXPECT_EQ(table->rel_plt->size, 3 * 8u);
}

TEST_F(ArmScan, ExecutablesRelaxDescriptorsToInitialExec) {
  start(&zaf_elf32_littlearm_vec, ZAF_LINK_FIXED_EXECUTABLE);
  zaf_file *in = add("scan-tls-le.o");
  ASSERT_NE(in, nullptr);
  make_got(in);
  ASSERT_TRUE(scan(in));
  EXPECT_EQ(entry("tls_a")->tls_type, ARM_GOT_TLS_IE);
  EXPECT_EQ(entry("tls_b")->tls_type, ARM_GOT_TLS_GD | ARM_GOT_TLS_IE);
  EXPECT_EQ(params.dt_flags & DF_STATIC_TLS, 0u);
}

// ---- PLT counts --------------------------------------------------------------------------

TEST_F(ArmScan, ThumbCallsCountAsMaybeThumbAndJumpsAsThumb) {
  start(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
  zaf_file *in = add("scan-tls-le.o", true);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(scan(in));
  elf32_arm_link_sym *call = entry("ext_fn"), *jump = entry("ext_jump");
  ASSERT_TRUE(call && jump);
  EXPECT_EQ(call->plt, 1);
  EXPECT_EQ(call->plt_counts.maybe_thumb_refcount, 1);
  EXPECT_EQ(call->plt_counts.thumb_refcount, 0);
  EXPECT_EQ(jump->plt_counts.maybe_thumb_refcount, 0);
  EXPECT_EQ(jump->plt_counts.thumb_refcount, 1);
  EXPECT_EQ(call->plt_counts.noncall_refcount + jump->plt_counts.noncall_refcount, 0u);
  EXPECT_TRUE(call->elf_flags[1] & ELF_LINK_NEEDS_PLT);
}

TEST_F(ArmScan, AnEntryWithAThumbStubStartsFourBytesAfterThePreviousOne) {
  for (const int32_t use_blx : {0, 1}) {
    SCOPED_TRACE(use_blx ? "BLX" : "no BLX");
    start(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
    table->use_blx = use_blx;
    zaf_file *in = add("scan-tls-le.o", true);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(scan(in));
    elf32_arm_link_sym *call = entry("ext_fn"), *jump = entry("ext_jump");
    ASSERT_TRUE(call && jump);
    // Which entries carry a stub is the PLT's choice from these counts
    // (the B.W always, the BL when it cannot become a BLX); each stub
    // takes the 4 bytes before its 12-byte entry.
    const uint64_t call_stub = elf32_arm_plt_wants_thumb_stub(&params, &call->plt_counts) ? 4 : 0;
    const uint64_t jump_stub = elf32_arm_plt_wants_thumb_stub(&params, &jump->plt_counts) ? 4 : 0;
    size_symbols();
    EXPECT_EQ(table->plt->size, 20 + call_stub + 12 + jump_stub + 12);
    const bool call_first = call->plt < jump->plt;
    const uint64_t first_end = 20 + (call_first ? call_stub : jump_stub) + 12;
    EXPECT_EQ(static_cast<uint64_t>(call->plt), (call_first ? 20 : first_end) + call_stub);
    EXPECT_EQ(static_cast<uint64_t>(jump->plt), (call_first ? first_end : 20) + jump_stub);
  }
}

// ---- Dynamic relocation records ----------------------------------------------------------------

TEST_F(ArmScan, RecordsAreAppendedInTheTablesForm) {
  // REL, and an IRELATIVE record of a link without dynamic sections in
  // .rel.iplt whatever section is named.
  start(&zaf_elf32_littlearm_vec, ZAF_LINK_FIXED_EXECUTABLE);
  zaf_file *in = add("scan-tls-le.o");
  ASSERT_NE(in, nullptr);
  make_got(in);
  ASSERT_TRUE(scan(in));
  zaf_sect *irel = elf32_arm_irelplt(table);
  ASSERT_NE(irel, nullptr);
  EXPECT_STREQ(irel->name, ".rel.iplt");
  unsigned char rel[16] = {};
  irel->contents = rel;
  irel->size = sizeof rel;
  elf_rel_rec irelative{0x1000, 160, 0};
  elf32_arm_add_dynreloc(out.get(), &params, table->rel_got, &irelative);
  const unsigned char expected_rel[8] = {0x00, 0x10, 0, 0, 160, 0, 0, 0};
  EXPECT_EQ(0, memcmp(rel, expected_rel, 8));
  EXPECT_EQ(irel->reloc_count, 1u);
  EXPECT_EQ(table->rel_got->reloc_count, 0u);
  irel->contents = nullptr;

  // RELA for VxWorks.
  start(&zaf_elf32_littlearm_vxworks_vec, ZAF_LINK_SHARED);
  in = add("scan-tls-le.o", true);
  ASSERT_NE(in, nullptr);
  elf32_arm_allocate_dynrelocs(&params, table->rel_got, 2);
  EXPECT_EQ(table->rel_got->size, 24u);
  unsigned char rela[24] = {};
  table->rel_got->contents = rela;
  elf_rel_rec glob_dat{0x20, (5 << 8) | 21, 0x10};
  elf32_arm_add_dynreloc(out.get(), &params, table->rel_got, &glob_dat);
  elf32_arm_add_dynreloc(out.get(), &params, table->rel_got, &glob_dat);
  const unsigned char expected_rela[12] = {0x20, 0, 0, 0, 21, 5, 0, 0, 0x10, 0, 0, 0};
  EXPECT_EQ(0, memcmp(rela, expected_rela, 12));
  EXPECT_EQ(0, memcmp(rela + 12, expected_rela, 12));
  table->rel_got->contents = nullptr;
}

TEST_F(ArmScan, LocalIndirectFunctionsCountInTheirOwnRecord) {
  for (const uint32_t kind : {ZAF_LINK_PIE, ZAF_LINK_FIXED_EXECUTABLE}) {
    SCOPED_TRACE(kind == ZAF_LINK_PIE ? "PIE" : "executable");
    start(&zaf_elf32_littlearm_vec, kind);
    zaf_file *in = add("scan-ifunc-le.o", kind == ZAF_LINK_PIE);
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(scan(in));
    // Symbol 3 is the local indirect function: one call, and one address
    // word that a position-independent output relocates dynamically.
    const elf32_arm_local_ifunc_rec *record = elf32_arm_local_ifunc_record(in, 3);
    ASSERT_NE(record, nullptr);
    if (kind == ZAF_LINK_PIE) {
      EXPECT_EQ(record->plt, 1);
      EXPECT_EQ(record->plt_counts.noncall_refcount, 0u);
      ASSERT_NE(record->dyn_relocs, nullptr);
      EXPECT_STREQ(record->dyn_relocs->section->name, ".data");
      EXPECT_EQ(record->dyn_relocs->count, 1u);
      EXPECT_EQ(record->dyn_relocs->pc_count, 0u);
    } else {
      EXPECT_EQ(record->plt, 2);
      EXPECT_EQ(record->plt_counts.noncall_refcount, 1u);
      EXPECT_EQ(record->dyn_relocs, nullptr);
    }
    EXPECT_NE(elf32_arm_iplt(table), nullptr);
  }
}

// ---- Refusals ----------------------------------------------------------------------------

TEST_F(ArmScan, AbsoluteMovwInASharedLibraryIsRefused) {
  start(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
  zaf_file *in = add("scan-abs-le.o", true);
  ASSERT_NE(in, nullptr);
  EXPECT_FALSE(scan(in));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(messages(), strings{"scan-abs-le.o: relocation R_ARM_MOVW_ABS_NC against `a local symbol' can not be "
                                "used when making a shared object; recompile with -fPIC"});
}

TEST_F(ArmScan, FdpicExecutableRefusesALocalDynamicMovwWithoutEndingTheProcess) {
  start(&zaf_elf32_littlearm_fdpic_vec, ZAF_LINK_FIXED_EXECUTABLE);
  zaf_file *in = add("scan-abs-le.o");
  ASSERT_NE(in, nullptr);
  table->dynobj = in;
  EXPECT_FALSE(scan(in));
  EXPECT_EQ(messages(),
            strings{"FDPIC does not yet support R_ARM_MOVW_ABS_NC relocation to become dynamic for executable"});
}

TEST_F(ArmScan, BadSymbolIndexes) {
  start(&zaf_elf32_littlearm_vec, ZAF_LINK_FIXED_EXECUTABLE);
  zaf_file *in = add("scan-tls-le.o");
  ASSERT_NE(in, nullptr);
  make_got(in);
  zaf_sect *text = zaf_find_section(in, ".text");
  ASSERT_NE(text, nullptr);
  elf_shdr_rec &symtab = zaf_elf_data(in)->symtab_header;
  const uint64_t count = symtab.size / symtab.entsize;
  const uint32_t saved_count = text->reloc_count;
  text->reloc_count = 1;

  // One past the last symbol.
  elf_rel_rec past{0, (count << 8) | R_ARM_ABS32, 0};
  EXPECT_FALSE(elf32_arm_check_relocs(in, &params, text, &past));
  EXPECT_EQ(messages(), strings{"scan-tls-le.o: bad symbol index: " + std::to_string(count)});

  // An entry size of half a record would count twice the symbols: the
  // ones past the records are refused, not looked up.
  zt::recorded_messages.clear();
  const uint64_t saved_entsize = symtab.entsize;
  symtab.entsize = 8;
  elf_rel_rec beyond{0, ((count + 1) << 8) | R_ARM_CALL, 0};
  EXPECT_FALSE(elf32_arm_check_relocs(in, &params, text, &beyond));
  EXPECT_EQ(messages(), strings{"scan-tls-le.o: bad symbol index: " + std::to_string(count + 1)});
  symtab.entsize = saved_entsize;

  // Index 0 of a file without symbols: a call records nothing, a GOT load
  // has nothing to count against.
  zt::recorded_messages.clear();
  const elf_shdr_rec saved = symtab;
  symtab.size = 0;
  symtab.entsize = 0;
  symtab.info = 0;
  elf_rel_rec call{0, R_ARM_CALL, 0};
  EXPECT_TRUE(elf32_arm_check_relocs(in, &params, text, &call));
  EXPECT_TRUE(messages().empty());
  elf_rel_rec got{0, R_ARM_GOT_PREL, 0};
  EXPECT_FALSE(elf32_arm_check_relocs(in, &params, text, &got));
  EXPECT_EQ(messages(), strings{"scan-tls-le.o: bad symbol index: 0"});
  symtab = saved;
  text->reloc_count = saved_count;
}

// R_ARM_GOTOFFFUNCDESC against a symbol that is dynamic reserves no
// descriptor: the relocation step refuses it with "invalid dynamic index"
// instead of the sizing ending the process.
TEST_F(ArmScan, AGotOffsetDescriptorOfADynamicSymbolReservesNothing) {
  start(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
  zaf_file *in = add("scan-tls-le.o", true);
  ASSERT_NE(in, nullptr);
  zaf_sect *text = zaf_find_section(in, ".text");
  ASSERT_NE(text, nullptr);
  elf32_arm_link_sym *fn = entry("ext_fn");
  ASSERT_NE(fn, nullptr);
  const uint64_t index = zaf_elf_data(in)->symtab_header.info;  // the first global
  elf_rel_rec record{0, 0, 0};
  for (uint64_t i = index; i < zaf_elf_data(in)->symtab_header.size / 16; i++)
    if (zaf_elf_data(in)->symbol_hashes[i - index] == fn) record.info = (i << 8) | 162;
  ASSERT_NE(record.info, 0u);
  const uint32_t saved = text->reloc_count;
  text->reloc_count = 1;
  ASSERT_TRUE(elf32_arm_check_relocs(in, &params, text, &record));
  text->reloc_count = saved;
  EXPECT_EQ(fn->fdpic_counts.gotofffuncdesc_count, 1u);
  fn->dyn_index = 3;
  const uint64_t got_before = table->got->size;
  size_symbols();
  EXPECT_EQ(fn->fdpic_counts.funcdesc_offset, -1);
  EXPECT_EQ(table->got->size, got_before);
}

// ---- Copy relocations -----------------------------------------------------------------------

TEST_F(ArmScan, ExecutableCopiesSharedVariablesIntoDynbssAndDataRelRo) {
  start(&zaf_elf32_littlearm_vec, ZAF_LINK_FIXED_EXECUTABLE);
  zaf_file *in = add("scan-abs-le.o", true);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(scan(in));
  elf32_arm_link_sym *var = entry("lib_var"), *constant = entry("lib_const");
  ASSERT_TRUE(var && constant);
  for (elf32_arm_link_sym *e : {var, constant}) {
    EXPECT_TRUE(e->elf_flags[1] & ARM_LINK_NON_GOT_REF);
    EXPECT_TRUE(e->elf_flags[2] & ARM_LINK_POINTER_EQUALITY);
  }

  // The two variables as a shared library defines them: one writable,
  // one read-only.
  zt::file_ptr lib = zt::new_output_object(dir, "lib.so");
  ASSERT_TRUE(lib);
  const uint32_t loaded = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS;
  zaf_sect *lib_data = zaf_new_section_always_flags(lib.get(), ".data", loaded);
  zaf_sect *lib_rodata = zaf_new_section_always_flags(lib.get(), ".rodata", loaded | ZAF_SECT_READONLY);
  ASSERT_TRUE(lib_data && lib_rodata);
  lib_data->align_power = lib_rodata->align_power = 2;
  const std::pair<elf32_arm_link_sym *, zaf_sect *> definitions[] = {{var, lib_data}, {constant, lib_rodata}};
  for (auto [e, section] : definitions) {
    elf_link_kind(e) = ZAF_LINK_ENTRY_DEFINED;
    e->u.def.section = section;
    e->u.def.value = 0;
    e->size = 4;
    e->type = STT_OBJECT;
    e->elf_flags[0] |= ELF_LINK_DEF_DYNAMIC;
    ASSERT_TRUE(elf32_arm_settle_dynamic_symbol(&params, e));
    EXPECT_TRUE(e->elf_flags[2] & ARM_LINK_NEEDS_COPY);
    EXPECT_EQ(e->plt, -1);
  }
  EXPECT_EQ(var->u.def.section, table->dynbss);
  EXPECT_EQ(constant->u.def.section, table->data_rel_ro);
  EXPECT_EQ(size_of(table->dynbss), 4u);
  EXPECT_EQ(size_of(table->rel_bss), 8u);
  EXPECT_EQ(size_of(table->data_rel_ro), 4u);
  EXPECT_EQ(size_of(table->rel_data_rel_ro), 8u);
}

// ---- Section garbage collection -----------------------------------------------------------------

std::vector<std::string> marked_by_hook;
bool record_mark(zaf_link_params *, zaf_sect *section) {
  section->gc_mark = 1;
  marked_by_hook.push_back(section->name);
  return true;
}

TEST_F(ArmScan, ExceptionIndexesFollowTheirTextAndSecureEntriesStayOnV8M) {
  for (const bool v8m : {false, true}) {
    SCOPED_TRACE(v8m ? "ARMv8-M" : "ARMv7-A");
    start(&zaf_elf32_littlearm_vec, ZAF_LINK_FIXED_EXECUTABLE);
    zaf_file *in = add("scan-gc-le.o");
    ASSERT_NE(in, nullptr);
    if (v8m) {
      ASSERT_TRUE(zaf_elf_add_obj_attr_int(out.get(), OBJ_ATTR_PROC, 6, 17));    // Tag_CPU_arch v8-M.main
      ASSERT_TRUE(zaf_elf_add_obj_attr_int(out.get(), OBJ_ATTR_PROC, 7, 'M'));  // Tag_CPU_arch_profile
    }
    auto section = [&](const char *name) { return zaf_find_section(in, name); };
    marked_by_hook.clear();
    ASSERT_TRUE(elf32_arm_gc_mark_exidx_and_cmse(&params, record_mark));
    EXPECT_EQ(section(".text.entry")->gc_mark, v8m);
    EXPECT_EQ(section(".debug_str")->gc_mark, v8m);
    EXPECT_FALSE(section(".ARM.exidx.text.keep")->gc_mark);

    section(".text.keep")->gc_mark = 1;
    ASSERT_TRUE(elf32_arm_gc_mark_exidx_and_cmse(&params, record_mark));
    EXPECT_TRUE(section(".ARM.exidx.text.keep")->gc_mark);
    EXPECT_FALSE(section(".ARM.exidx.text.drop")->gc_mark);
    EXPECT_FALSE(section(".text.drop")->gc_mark);
  }
}

// ---- Dynamic relocation classes ------------------------------------------------------------------

TEST_F(ArmScan, ARelocationAgainstAnIndirectFunctionSortsWithIrelative) {
  start(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
  zaf_file *in = add("scan-tls-le.o", true);
  ASSERT_NE(in, nullptr);
  table->dynsym = zaf_new_section_always_flags(in, ".dynsym", ZAF_SECT_ALLOC | ZAF_SECT_CONTENTS);
  ASSERT_NE(table->dynsym, nullptr);
  // The null symbol, an indirect function and a function.
  static unsigned char symbols[48] = {};
  symbols[16 + 12] = (1 << 4) | STT_GNU_IFUNC;
  symbols[32 + 12] = (1 << 4) | STT_FUNC;
  table->dynsym->contents = symbols;
  table->dynsym->size = sizeof symbols;

  struct row {
    uint64_t info;
    int expected;
  };
  const row rows[] = {
      {(1 << 8) | 21, 3},  // R_ARM_GLOB_DAT against the indirect function
      {(1 << 8) | 22, 3},  // R_ARM_JUMP_SLOT too
      {(2 << 8) | 21, 0},  {(2 << 8) | 22, 4}, {23, 1}, {(2 << 8) | 20, 2}, {160, 3},
  };
  for (const row &r : rows) {
    elf_rel_rec record{0, r.info, 0};
    EXPECT_EQ(elf32_arm_dynreloc_class(&params, nullptr, &record), r.expected) << std::hex << r.info;
  }
  EXPECT_TRUE(messages().empty());
  // A symbol past the table cannot be read: reported, then by number.
  elf_rel_rec past{0, (3 << 8) | 22, 0};
  EXPECT_EQ(elf32_arm_dynreloc_class(&params, nullptr, &past), 4);
  EXPECT_EQ(messages(), strings{"out.o symbol number 3 references nonexistent SHT_SYMTAB_SHNDX section"});
  table->dynsym->contents = nullptr;
}

}  // namespace
