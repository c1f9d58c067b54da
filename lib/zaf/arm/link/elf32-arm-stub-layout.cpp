// ARM stub layout: the stub groups of the input sections, the sizing loop
// that finds every branch needing a stub and places the stub sections
// until the layout settles, the secure-gateway veneers of ARMv8-M secure
// code and the import library that pins their addresses, and the symbol
// filter of such an import library.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm-reloc-types.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

constexpr uint32_t TAG_CPU_ARCH = 6;
constexpr uint32_t TAG_CPU_ARCH_PROFILE = 7;
constexpr uint32_t TAG_CPU_ARCH_V8M_BASE = 16;

// Replaces a requested group size of 1 or -1, once layout_stubs has taken the magnitude; other
// sizes are used as given.
constexpr int64_t DEFAULT_GROUP_SIZE = 4170000;
// The size an import library entry must state, and the step between veneer slots: offsets 0, 8, 16
// and so on from the start of the veneer output section.
constexpr uint64_t CMSE_VENEER_SIZE = 8;
constexpr uint32_t FIRST_A8_RECORDS = 10;
// Marks a stub entry that has no offset in its section yet. The new-veneer report picks out its
// entries by this value, so a real offset must not equal it.
constexpr uint64_t NOT_PLACED = UINT64_MAX;

constexpr char SPECIAL_PREFIX[] = "__acle_se_";
// sizeof counts the closing NUL, so 11 - 1 gives 10 characters to compare or to skip.
constexpr size_t SPECIAL_PREFIX_LENGTH = sizeof SPECIAL_PREFIX - 1;
constexpr char VENEER_OUTPUT[] = ".gnu.sgstubs";
constexpr char VENEER_SECTION[] = ".gnu.sgstubs.__stub";
// A power of two: 2^5 is 32 bytes, the same unit measure_stubs rounds the veneer section's size up
// to.
constexpr unsigned VENEER_ALIGN_POWER = 5;

// The mark of an output section whose input sections are of no interest.
zaf_sect *const NO_LIST = &zaf_abs_section;

// Gives 0 for a section that is null or has no output section, so a caller that must tell this
// from a real address 0 has to test output_section itself.
uint64_t output_address(const zaf_sect *section) {
  return section && section->output_section ? section->output_section->vma + section->output_offset : 0;
}


// The ARM ELF inputs of the link.
bool is_arm_input(const zaf_file *file) {
  return elf_link_is_elf_file(file) && zaf_elf_backend(file)->elf_target_id == ELF32_ARM_TARGET_ID;
}

// The symbol table the link entered an input's globals from: a dynamic
// object's dynamic symbols.
const elf_shdr_rec *symbol_table(zaf_file *input) {
  // Dynamic objects without a dynamic symbol table fall back to the ordinary one. Callers take
  // counts, names and the first global index from this same header, because an index into one
  // table means nothing in the other.
  const elf_file_data *data = zaf_elf_data(input);
  return (input->flags & ZAF_FILE_DYNAMIC) && data->dynsym_index ? &data->dynsym_header : &data->symtab_header;
}

// The count of an input's symbols, locals and globals.
uint64_t symbol_count(zaf_file *input) {
  // Zero when the entry size is unknown, which also keeps the division defined. With 16-byte
  // symbols a table of 0x140 bytes holds 20, counting the null symbol at index 0.
  const elf_class_ops *ops = zaf_elf_backend(input)->class_ops;
  return ops && ops->sym_size ? symbol_table(input)->size / ops->sym_size : 0;
}

// The section a symbol of input stands in: the undefined, absolute and
// common sections for those indexes; null when there is none.
zaf_sect *symbol_section(zaf_file *input, const elf_sym_rec &symbol) {
  // Index 0 means undefined. Negative indexes other than the absolute and common ones have no
  // section here, and find_target then leaves the relocation without a stub.
  if (symbol.shndx == 0) return &zaf_und_section;
  if (symbol.shndx == ELF_HELD_SHN_ABS) return &zaf_abs_section;
  if (symbol.shndx == ELF_HELD_SHN_COMMON) return &zaf_com_section;
  if (symbol.shndx < 0) return nullptr;
  return zaf_elf_section_by_index(input, static_cast<uint32_t>(symbol.shndx));
}

// The type must be exactly STT_FUNC: an indirect function or an untyped label fails even when it
// is defined.
bool is_defined_function(const elf_link_sym *entry) {
  return entry && elf_link_is_defined(entry) && entry->type == STT_FUNC;
}

// The downcast holds only for entries of the ARM link's own symbol table, whose entries are
// elf32_arm_link_sym objects.
elf32_arm_link_sym *arm_entry(elf_link_sym *entry) { return static_cast<elf32_arm_link_sym *>(entry); }

elf32_arm_link_sym *find_entry(zaf_link_params *params, const char *name) {
  zaf_link_sym *found = zaf_link_sym_find(params->symtab, name, false, false, true);
  return found ? arm_entry(static_cast<elf_link_sym *>(found)) : nullptr;
}

// A heap array that doubles when full.
template <typename T>
struct growing_array {
  // Owned by the array and freed by its destructor, so the struct has to be passed on by
  // reference. Growth moves the block as raw bytes, which limits T to plain records.
  T *items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  ~growing_array() { free(items); }
  // Meant for an empty array: it overwrites items without freeing what was there. On failure the
  // capacity stays 0, so the state is still that of an empty array.
  [[nodiscard]] bool reserve(uint32_t first) {
    items = static_cast<T *>(zaf_heap_alloc_zeroed(sizeof(T) * first));
    capacity = items ? first : 0;
    return items != nullptr;
  }
  // Capacity goes 10, 20, 40 and so on. The pointer and capacity change only after the resize
  // succeeded, so a failed push leaves the earlier records in place for the destructor. The item
  // must not lie in this array, since the resize may move it.
  [[nodiscard]] bool push(const T &item) {
    if (count == capacity) {
      const uint32_t grown = capacity ? capacity * 2 : FIRST_A8_RECORDS;
      T *bigger = static_cast<T *>(zaf_heap_resize(items, sizeof(T) * grown));
      if (!bigger) return false;
      items = bigger;
      capacity = grown;
    }
    items[count++] = item;
    return true;
  }
};

// What one layout keeps between its passes.
struct layout_state {
  zaf_file *output;
  zaf_link_params *params;
  elf32_arm_link_symtab *table;
  bool fix_a8;
  // Cleared at the start of a pass and set when the pass adds a stub entry or is handed to the
  // Cortex-A8 scan. While it is set the layout goes round again.
  bool changed;
  int64_t new_veneers;  // secure-gateway veneers without an import-library slot
  // Refilled for each input: size_pass resets the count but keeps the block.
  growing_array<elf32_arm_a8_branch> a8_branches;
  // Refilled in each pass. The count is compared with that of the pass before, and the last pass's
  // records are what keep_a8_fixes stores.
  growing_array<elf32_arm_a8_fix> a8_fixes;
};

// ---- Grouping ---------------------------------------------------------------------------

zaf_sect *&group_link(elf32_arm_link_symtab *table, const zaf_sect *section) {
  return table->stub_groups[section->id].link_section;
}

// Gives every section of each output section's list the last section of
// its group as link section.  The lists run newest first through the
// groups' link fields.
void group_sections(elf32_arm_link_symtab *table, uint64_t group_size, bool after_only) {
  // top_index is itself a valid slot, hence the inclusive bound. Slots marked NO_LIST are passed
  // over; a null slot is a code section without noted inputs, and both inner loops then do
  // nothing.
  for (uint32_t index = 0; index <= table->top_index; index++) {
    zaf_sect *tail = table->input_list[index];
    if (tail == NO_LIST) continue;
    // Into address order.
    zaf_sect *head = nullptr;
    // Reverses the chain in place by turning the links round, so no extra storage is needed. The
    // next link has to be read before it is overwritten.
    while (tail) {
      zaf_sect *next = group_link(table, tail);
      group_link(table, tail) = head;
      head = tail;
      tail = next;
    }
    // Builds one group a turn. With a size of 100 and 40-byte sections at 0, 40, 80, 120 and 160,
    // the first two end at 80 and fit, the third ends at 120 and does not, so the section at 40
    // becomes the link section. Sections ending less than 100 past byte 80 then join from behind:
    // those at 80 and 120 do, and the one at 160 starts the next group.
    while (head) {
      const uint64_t start = head->output_offset;
      zaf_sect *last = head;
      // Measures from the start of the group to the end of the candidate. The first section is in
      // the group whatever its size, so a section larger than the limit forms a group and the loop
      // still advances.
      for (zaf_sect *next; (next = group_link(table, last)) && next->output_offset + next->size - start < group_size;)
        last = next;
      // Taken before the links are rewritten: afterwards the link of the last section points to
      // itself and the rest of the list could not be reached.
      zaf_sect *after = group_link(table, last);
      for (zaf_sect *s = head; s != after;) {
        zaf_sect *next = group_link(table, s);
        group_link(table, s) = last;
        s = next;
      }
      head = after;
      // Stubs are placed behind the link section, so sections that follow it would branch
      // backwards to them. Leaving these out keeps the stubs after the branches they serve.
      if (after_only) continue;
      const uint64_t link_end = last->output_offset + last->size;
      while (head && head->output_offset + head->size - link_end < group_size) {
        zaf_sect *next = group_link(table, head);
        group_link(table, head) = last;
        head = next;
      }
    }
  }
  // The links no longer form lists. Null makes later calls of zaf_elf32_arm_note_input_section do
  // nothing and keeps a second layout from grouping again.
  table->input_list = nullptr;
}

// ---- Secure-gateway veneers -----------------------------------------------------------------

// The input section of the secure-gateway veneers, made in the stub file
// on first use; null (reported) when the output has no .gnu.sgstubs.
zaf_sect *veneer_section(layout_state &st) {
  elf32_arm_link_symtab *table = st.table;
  // Both the scan of secure entries and the import library come through here, so whichever needs
  // the section first makes it and the other shares it.
  if (table->cmse_stub_section) return table->cmse_stub_section;
  zaf_sect *output = zaf_find_section(st.output, VENEER_OUTPUT);
  if (!output) {
    _zaf_report_error("no address assigned to the veneers output section %s", VENEER_OUTPUT);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  // The linker's callback, which zaf_elf32_arm_layout_stubs stores in the table before the first
  // pass.
  if (!table->add_stub_section) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  zaf_sect *veneers = table->add_stub_section(VENEER_SECTION, output, nullptr, VENEER_ALIGN_POWER);
  if (!veneers) return nullptr;
  // The output section may have had no input until now, so it is given the flags of loaded,
  // read-only code here. Existing flags are kept.
  output->flags |= ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY | ZAF_SECT_CODE | ZAF_SECT_CONTENTS |
                   ZAF_SECT_RELOC | ZAF_SECT_MEMORY | ZAF_SECT_KEEP;
  return table->cmse_stub_section = veneers;
}

bool is_special_name(const char *name) { return name && strncmp(name, SPECIAL_PREFIX, SPECIAL_PREFIX_LENGTH) == 0; }

// The names of an input's local symbols, gathered on first use.
struct local_names {
  zaf_file *input;
  const elf_sym_rec *symbols;
  uint64_t count;
  bool gathered = false;
  std::unordered_set<std::string_view> names;

  bool has(const char *name) {
    if (!gathered) {
      // Starts at 1 because index 0 of an ELF symbol table is the null symbol.
      for (uint64_t i = 1; i < count; i++)
        if (const char *local = zaf_elf_symbol_name(input, symbol_table(input), &symbols[i], nullptr))
          names.insert(local);
      gathered = true;
    }
    return names.count(name) != 0;
  }
};

// The secure entry functions of one input: each global "__acle_se_NAME"
// function paired with the function NAME at the same place gets a
// veneer.  False after the reports when a pair is wrong.
bool scan_secure_entries(layout_state &st, zaf_file *input) {
  const elf_file_data *data = zaf_elf_data(input);
  const uint64_t count = symbol_count(input);
  const elf_shdr_rec *table = symbol_table(input);
  // The header's info field is the index of the first global. It is capped by the count so that a
  // larger value cannot lead past the symbols read.
  const uint64_t local_count = std::min<uint64_t>(table->info, count);
  if (count == 0) return true;
  elf_sym_rec *symbols = zaf_elf_get_elf_syms(input, table, count, 0, nullptr, nullptr, nullptr);
  if (!symbols) return false;
  const bool v8m = zaf_elf_get_obj_attr_int(st.output, OBJ_ATTR_PROC, TAG_CPU_ARCH) >= TAG_CPU_ARCH_V8M_BASE;
  local_names locals{input, symbols, local_count, false, {}};
  // Once false it stays false: the loop goes on to report further bad pairs but makes no more
  // veneers.
  bool ok = true;
  bool arch_reported = false;
  for (uint64_t i = 1; i < count; i++) {
    const elf_sym_rec &symbol = symbols[i];
    const char *name = zaf_elf_symbol_name(input, table, &symbol, nullptr);
    if (!is_special_name(name)) continue;
    // The architecture is reported once for an input, at its first special symbol; the later ones
    // are passed over, and the scan still fails.
    if (!v8m) {
      if (!arch_reported)
        _zaf_report_error("%pB: special symbol `%s' only allowed for ARMv8-M architecture or later", input, name);
      arch_reported = true;
      ok = false;
      continue;
    }
    // Global symbols have their link entries in symbol_hashes, counted from the first global: with
    // 12 locals, symbol 15 is slot 3.
    const bool global = i >= local_count;
    elf_link_sym *special = nullptr;
    if (global && data->symbol_hashes)
      special = elf_link_follow(st.params->symtab, data->symbol_hashes[i - local_count]);
    if (!global || !is_defined_function(special)) {
      _zaf_report_error("%pB: invalid special symbol `%s'; it must be a global or weak function symbol", input,
                        name);
      ok = false;
      // A special symbol that is global but no defined function goes on, so that trouble with its
      // standard symbol is reported in the same run. A local one has no link entry to compare.
      if (!global) continue;
    }
    const char *standard_name = name + SPECIAL_PREFIX_LENGTH;
    elf32_arm_link_sym *standard = find_entry(st.params, standard_name);
    if (!standard) {
      if (locals.has(standard_name))
        _zaf_report_error("%pB: invalid standard symbol `%s'; it must be a global or weak function symbol", input,
                          standard_name);
      else
        _zaf_report_error("%pB: absent standard symbol `%s'", input, standard_name);
      ok = false;
      continue;
    }
    if (!is_defined_function(standard)) {
      _zaf_report_error("%pB: invalid standard symbol `%s'; it must be a global or weak function symbol", input,
                        standard_name);
      ok = false;
      // A defined standard symbol of the wrong type still has a section, so the comparison below
      // can be made; an undefined one has none.
      if (!elf_link_is_defined(standard)) continue;
    }
    zaf_sect *section = standard->u.def.section;
    if (!special || !elf_link_is_defined(special) || special->u.def.section != section) {
      _zaf_report_error("%pB: `%s' and its special symbol are in different sections", input, standard_name);
      ok = false;
      continue;
    }
    // Different places in the same section are accepted without a veneer. The veneer is for a pair
    // that shares one address.
    if (special->u.def.value != standard->u.def.value) continue;
    if (!section || !section->output_section) {
      _zaf_report_error("%pB: entry function `%s' not output", input, standard_name);
      continue;
    }
    if (standard->size == 0) {
      _zaf_report_error("%pB: entry function `%s' is empty", input, standard_name);
      ok = false;
      continue;
    }
    // Reached by a good pair after an earlier bad one: the input will be refused, so no entry is
    // made for it.
    if (!ok) continue;
    if (!veneer_section(st)) {
      ok = false;
      break;
    }
    bool is_new = false;
    // The key is the standard name, without the prefix. That is how place_imported_veneers finds
    // the entry from the name in the import library. The entry's own section serves as both the
    // branching and the target section, and there is no relocation.
    elf32_arm_stub_entry *stub =
        elf32_arm_make_stub_entry(st.table, ARM_STUB_CMSE_GATEWAY, section, nullptr, section, standard,
                                  standard_name, standard->u.def.value, standard->target_byte & 3, &is_new);
    if (!stub) {
      ok = false;
      break;
    }
    // Only a new entry counts, so a name that several inputs carry is counted once.
    if (is_new) {
      st.new_veneers++;
      st.changed = true;
    }
  }
  free(symbols);
  return ok;
}

// The veneer slots of the input import library: each of its entries keeps
// its veneer's place; an entry whose function left the secure code keeps
// an empty slot.  False after the reports when the library does not fit.
bool place_imported_veneers(layout_state &st) {
  elf32_arm_link_symtab *table = st.table;
  zaf_file *implib = table->in_implib;
  if (!table->cmse_implib) {
    _zaf_report_error("%pB: --in-implib only supported for Secure Gateway import libraries", implib);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  // The library's symbols are taken as ELF symbols.
  if (!elf_link_is_elf_file(implib)) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  const long storage = implib->target->symtab_size(implib);
  if (storage < 0) return false;
  // One pointer more than the size asked for, so the request is not empty even when the reported
  // storage is 0.
  auto **symbols = static_cast<zaf_sym **>(zaf_heap_alloc(static_cast<size_t>(storage) + sizeof(zaf_sym *)));
  if (!symbols) return false;
  const long count = implib->target->read_symbols(implib, symbols);
  if (count < 0) {
    free(symbols);
    return false;
  }

  zaf_sect *veneers = veneer_section(st);
  zaf_sect *veneer_output = zaf_find_section(st.output, VENEER_OUTPUT);
  if (!veneer_output || !veneers) {
    free(symbols);
    return false;
  }
  // Slots are kept as offsets from this address, so the output section must stand where it stood
  // in the earlier link for the old veneer addresses to hold.
  const uint64_t base = veneer_output->vma;
  table->new_cmse_stub_offset = 0;
  uint64_t lowest = UINT64_MAX;
  bool ok = true;
  // The offsets already given out, to catch two library entries with the same address.
  std::unordered_set<uint64_t> taken;
  for (long i = 0; i < count; i++) {
    zaf_sym *symbol = symbols[i];
    const char *name = symbol->name;
    const elf_sym_wrap *elf_symbol = elf_symbol_of(symbol);
    const bool thumb = (elf_symbol->internal.target_byte & 3) == ARM_BRANCH_THUMB;
    if (symbol->section != &zaf_abs_section || !(symbol->flags & (ZAF_SYM_GLOBAL | ZAF_SYM_WEAK)) ||
        !(symbol->flags & ZAF_SYM_FUNC) || !thumb) {
      _zaf_report_error(
          "%pB: invalid import library entry: `%s'; symbol should be absolute, global and refer to Thumb "
          "functions",
          implib, name);
      ok = false;
      continue;
    }
    // An address below the section has no offset. It stays at 0 for the checks that follow, and
    // the entry is refused further down.
    bool placed = true;
    uint64_t offset = 0;
    if (symbol->value < base)
      placed = false;
    else
      offset = symbol->value - base;

    auto *stub = static_cast<elf32_arm_stub_entry *>(zaf_strhash_lookup(&table->stub_table, name, false, false));
    elf32_arm_link_sym *entry = find_entry(st.params, name);
    // Neither a veneer nor a symbol has this name any more. The slot is still entered, so that its
    // address is not handed to another function.
    if (!stub && !entry) {
      _zaf_report_error("entry function `%s' disappeared from secure code", name);
      stub = static_cast<elf32_arm_stub_entry *>(zaf_strhash_lookup(&table->stub_table, name, true, true));
      if (!stub) {
        _zaf_report_error("%pB: cannot create stub entry %s", implib, name);
        free(symbols);
        return false;
      }
      stub->stub_section = veneers;
      stub->stub_offset = offset;
      stub->stub_kind = ARM_STUB_CMSE_GATEWAY;
      // Size 0 and no template: the entry holds a place but has no code to write.
      stub->stub_size = 0;
      stub->stub_template = nullptr;
      stub->stub_template_size = 0;
      stub->branch_type = ARM_BRANCH_THUMB;
      // Balances the decrement at the end of the turn, so an empty slot does not count as a new
      // entry function.
      st.new_veneers++;
      st.changed = true;
    } else if (!stub) {
      uint8_t word[4];
      // The function exists but the scan made no veneer for it. It is accepted when its own first
      // word is the gateway word; bit 0 of the value is cleared to get the address of that word.
      // The two halves of the word are equal, so their order in memory does not matter.
      zaf_sect *section = is_defined_function(entry) ? entry->u.def.section : nullptr;
      const bool gateway = section && section->owner &&
                           zaf_section_read_contents(section->owner, section, word, entry->u.def.value & ~1ull, 4) &&
                           section->owner->target->read_u32(word) == 0xe97fe97f;
      if (!gateway) {
        _zaf_report_error("`%s' refers to a non entry function", name);
        ok = false;
      }
    } else {
      // Only a veneer takes its entry function's name as key.
      if (stub->stub_kind != ARM_STUB_CMSE_GATEWAY) {
        ZAF_ASSERT(stub->stub_kind == ARM_STUB_CMSE_GATEWAY);
        ok = false;
        continue;
      }
      // A weak definition is matched against a library symbol without the global flag. A
      // difference is reported but does not fail the link.
      const bool strong = stub->entry && elf_link_kind(stub->entry) == ZAF_LINK_ENTRY_DEFINED;
      if (((symbol->flags & ZAF_SYM_GLOBAL) != 0) != strong)
        _zaf_report_error("%pB: visibility of symbol `%s' has changed", implib, name);
      // Pins the veneer to its earlier address. With the section at 0x10000 and a library value of
      // 0x10010, the offset is 0x10.
      stub->stub_offset = offset;
    }

    if (elf_symbol->internal.size != CMSE_VENEER_SIZE) {
      _zaf_report_error("%pB: incorrect size for symbol `%s'", implib, name);
      ok = false;
    }
    if (!placed) ok = false;
    // Two entries at one place would send both secure entries to one
    // function.
    if (offset % CMSE_VENEER_SIZE != 0 || (placed && !taken.insert(offset).second)) {
      _zaf_report_error("offset of veneer for entry function `%s' not a multiple of its size", name);
      ok = false;
    }
    // Nothing is recorded after the first refusal, since the function fails in the end. The
    // highest slot end is kept: a last veneer at offset 0x10 gives 0x18, and measure_stubs starts
    // the section's size there so that new veneers come after the old ones.
    if (ok) {
      st.new_veneers--;
      lowest = std::min(lowest, symbol->value);
      table->new_cmse_stub_offset = std::max(table->new_cmse_stub_offset, offset + CMSE_VENEER_SIZE);
    }
  }
  free(symbols);

  // New veneers without an output library are listed but do not fail the link by themselves.
  if (!st.params->import_library && st.new_veneers > 0) {
    _zaf_report_error("new entry function(s) introduced but no output import library specified:");
    zaf_strhash_walk(&table->stub_table, elf32_arm_report_new_cmse_veneer, table);
  }
  // Some entry must sit at the very start of the section. If none was accepted, lowest is still
  // UINT64_MAX and the test fails too.
  if (lowest != base) {
    _zaf_report_error("start address of `%s' is different from previous link", VENEER_OUTPUT);
    ok = false;
  }
  // Each refusal above was reported; the status says the library was bad.
  if (!ok) zaf_set_error(ZAF_E_BAD_VALUE);
  return ok;
}

// ---- Branches -------------------------------------------------------------------------------

// Where a branch relocation leads, as the stub choice needs it.
struct branch_target {
  zaf_sect *section = nullptr;
  uint64_t value = 0;  // in section, with the addend
  uint64_t destination = 0;
  unsigned char sym_type = 0;
  int branch_type = ARM_BRANCH_ARM;
  elf32_arm_link_sym *entry = nullptr;
  const char *name = "";
};

bool is_branch_type(uint32_t type) {
  switch (type) {
    case R_ARM_CALL:
    case R_ARM_THM_CALL:
    case R_ARM_JUMP24:
    case R_ARM_THM_JUMP19:
    case R_ARM_THM_XPC22:
    case R_ARM_THM_JUMP24:
    case R_ARM_PLT32:
      return true;
    default:
      return false;
  }
}

// The TLS-descriptor GOT bit of a relocation's symbol.
bool uses_tls_descriptor(zaf_file *input, elf32_arm_link_sym *entry, uint64_t index) {
  if (entry) return (entry->tls_type & ARM_GOT_TLS_GDESC) != 0;
  const elf32_arm_file_data *data = elf32_arm_data(input);
  return data && data->local_tls_types && index < data->local_symbol_count &&
         (data->local_tls_types[index] & ARM_GOT_TLS_GDESC);
}

// skip leaves the relocation alone and the loop goes on; fail ends the whole layout.
enum class target_answer { found, skip, fail };

// The target of relocation rel of input; skip when no stub can serve it.
target_answer find_target(layout_state &st, zaf_file *input, const elf_sym_rec *locals, uint64_t local_count,
                          const elf_rel_rec &rel, branch_target &t) {
  elf32_arm_link_symtab *table = st.table;
  const elf_file_data *data = zaf_elf_data(input);
  const uint32_t type = static_cast<uint32_t>(rel.info & 0xff);
  // ELF32 packs the symbol index above the low 8 bits, which hold the type: 0x51c is type 0x1c on
  // symbol 5.
  const uint64_t index = rel.info >> 8;
  const uint64_t count = symbol_count(input);
  if (index >= count) return target_answer::skip;

  elf32_arm_link_sym *global = nullptr;
  if (index >= local_count) {
    if (!data->symbol_hashes) return target_answer::skip;
    elf_link_sym *found = elf_link_follow(st.params->symtab, data->symbol_hashes[index - local_count]);
    if (!found) return target_answer::skip;
    global = arm_entry(found);
  }

  if (type == R_ARM_TLS_CALL || type == R_ARM_THM_TLS_CALL) {
    // Elsewhere the relocation gets no stub. Where the call stays, it goes to the trampoline in
    // .plt and not to the symbol, so the section, the type and the ARM state are those of the
    // trampoline, and no link entry is passed on.
    const bool stays_call = st.params->output_kind == ZAF_LINK_SHARED ||
                            (global && elf_link_kind(global) == ZAF_LINK_ENTRY_WEAK_UNDEFINED);
    if (!stays_call || !uses_tls_descriptor(input, global, index)) return target_answer::skip;
    ZAF_ASSERT(table->plt != nullptr);
    if (!table->plt) return target_answer::skip;
    t.section = table->plt;
    t.value = table->tls_trampoline;
    t.destination = t.value + output_address(t.section);
    t.sym_type = STT_FUNC;
    t.branch_type = ARM_BRANCH_ARM;
    t.entry = nullptr;
    const char *name = global ? global->key : zaf_elf_symbol_name(input, symbol_table(input), &locals[index], nullptr);
    t.name = name ? name : "";
    return target_answer::found;
  }
  if (!is_branch_type(type)) return target_answer::skip;

  if (!global) {
    const elf_sym_rec &symbol = locals[index];
    t.section = symbol_section(input, symbol);
    if (!t.section) return target_answer::skip;
    t.sym_type = elf_st_type(symbol.info);
    // A section symbol stands for the start of its section, so the addend alone gives the place.
    // For a named symbol at 0x40 with addend 8 the value is 0x48.
    t.value = (t.sym_type == STT_SECTION ? 0 : symbol.value) + static_cast<uint64_t>(rel.addend);
    // A local indirect function is called at its .iplt entry.
    if (t.sym_type == STT_GNU_IFUNC) t.sym_type = STT_FUNC;
    t.branch_type = symbol.target_byte & 3;
    t.destination = t.value + output_address(t.section);
    const char *name = zaf_elf_symbol_name(input, symbol_table(input), &symbol, t.section);
    t.name = name ? name : "";
    // A target that is not output has no address; its destination is 0, as for the globals below.
    if (!t.section->output_section) t.destination = 0;
    return target_answer::found;
  }

  t.entry = global;
  t.name = global->key ? global->key : "";
  t.sym_type = global->type;
  t.branch_type = global->target_byte & 3;
  // An indirect function's entry lies in .iplt.
  zaf_sect *plt_section = global->is_iplt ? elf32_arm_iplt(table) : table->plt;
  // An offset of -1 means that the symbol has no PLT entry; 0 is a valid offset.
  const bool plt = global->plt != -1 && plt_section;
  switch (elf_link_kind(global)) {
    case ZAF_LINK_ENTRY_DEFINED:
    case ZAF_LINK_ENTRY_WEAK_DEFINED:
      // A defined function that has a PLT entry is called through it, so the entry's distance
      // decides whether a stub is needed, not that of the definition.
      if (plt) break;
      t.section = global->u.def.section;
      t.value = global->u.def.value + static_cast<uint64_t>(rel.addend);
      t.destination = t.value + output_address(t.section);
      if (!t.section || !t.section->output_section) t.destination = 0;
      return target_answer::found;
    case ZAF_LINK_ENTRY_UNDEFINED:
    case ZAF_LINK_ENTRY_WEAK_UNDEFINED:
      // Without a definition or a PLT entry there is no address to reach.
      if (!plt) return target_answer::skip;
      break;
    default:
      zaf_set_error(ZAF_E_BAD_VALUE);
      return target_answer::fail;
  }
  // A PLT entry is an ordinary function, an indirect function's too.
  t.section = plt_section;
  t.sym_type = STT_FUNC;
  // The branch is taken to the start of the PLT entry; the relocation's addend plays no part.
  t.value = static_cast<uint64_t>(global->plt);
  t.destination = t.value + output_address(t.section);
  if (!t.section->output_section) t.destination = 0;
  return target_answer::found;
}

// Records a Thumb-2 branch at the end of a page for the Cortex-A8 scan.
bool note_a8_candidate(layout_state &st, zaf_sect *section, const elf_rel_rec &rel, const branch_target &t,
                       bool served) {
  const uint32_t type = static_cast<uint32_t>(rel.info & 0xff);
  if (type != R_ARM_THM_JUMP24 && type != R_ARM_THM_JUMP19 && type != R_ARM_THM_CALL && type != R_ARM_THM_XPC22)
    return true;
  const uint64_t from = output_address(section) + rel.offset;
  // A 4-byte instruction at 0xffe has its first half in one 4 KiB page and its second in the next:
  // at 0x8ffe it ends at 0x9001. Branches elsewhere are not recorded, which counts as success.
  if ((from & 0xfff) != 0xffe) return true;
  return st.a8_branches.push(
      {from, t.destination, t.entry, t.name, type, static_cast<uint32_t>(t.branch_type), served});
}

// The Cortex-A8 scan of one input's code over the recorded candidates; it
// adds fixes to st.a8_fixes.
bool scan_cortex_a8(layout_state &st, zaf_file *input) {
  return elf32_arm_cortex_a8_scan(input, st.params, st.a8_branches.items, st.a8_branches.count, &st.a8_fixes.items,
                                  &st.a8_fixes.count, &st.a8_fixes.capacity, &st.changed);
}

// The branches of one code section that need a stub.
bool size_section_stubs(layout_state &st, zaf_file *input, zaf_sect *section, const elf_sym_rec *locals,
                        uint64_t local_count) {
  elf_rel_rec *relocs = zaf_elf_link_read_relocs(input, st.params, section, nullptr, nullptr, st.params->keep_memory);
  if (!relocs) return false;
  const uint32_t per = zaf_elf_backend(input)->class_ops->relocs_per_ext_reloc;
  // A target may split one external relocation into several internal records, so the array can be
  // longer than reloc_count.
  const uint64_t records = uint64_t{section->reloc_count} * (per ? per : 1);
  bool ok = true;
  for (uint64_t i = 0; ok && i < records; i++) {
    const elf_rel_rec &rel = relocs[i];
    branch_target t;
    const target_answer answer = find_target(st, input, locals, local_count, rel, t);
    if (answer == target_answer::fail) ok = false;
    if (answer != target_answer::found) continue;
    // The branch type goes in by address, so what the chooser leaves there is what the stub entry
    // and the Cortex-A8 record get.
    const elf32_arm_stub_kind kind = elf32_arm_choose_stub_kind(
        st.params, section, &rel, t.sym_type, &t.branch_type, t.entry, t.destination, t.section, input, t.name);
    if (kind != ARM_STUB_NONE) {
      bool is_new = false;
      if (!elf32_arm_make_stub_entry(st.table, kind, section, &rel, t.section, t.entry, t.name, t.value,
                                     t.branch_type, &is_new)) {
        ok = false;
        break;
      }
      st.changed |= is_new;
    }
    // Noted whether or not a stub was chosen; the record's last field tells the scan which it was.
    if (st.fix_a8 && !note_a8_candidate(st, section, rel, t, kind != ARM_STUB_NONE)) ok = false;
  }
  // The reader may hand out the array cached on the section, which must stay. Otherwise the array
  // belongs to this function.
  if (relocs != zaf_elf_section_data(section)->link_relocs) free(relocs);
  return ok;
}

// One pass over every ARM input's branches; the secure-gateway scan in the
// first.
bool size_pass(layout_state &st, bool first) {
  // Only the microcontroller profile has secure entry functions. The scan belongs to the first
  // pass because its veneers depend on symbols, not on distances, and the entries stay in the
  // table.
  const bool m_profile = zaf_elf_get_obj_attr_int(st.output, OBJ_ATTR_PROC, TAG_CPU_ARCH_PROFILE) == 'M';
  for (zaf_file *input = st.params->first_input; input; input = input->link_next) {
    if (!is_arm_input(input)) continue;
    const elf_file_data *data = zaf_elf_data(input);
    const elf_shdr_rec *table = symbol_table(input);
    if (table->info == 0) continue;
    if ((input->flags & ZAF_FILE_DYNAMIC) && !data->symbol_hashes) continue;
    if (first && m_profile && !scan_secure_entries(st, input)) return false;

    const uint64_t local_count = std::min<uint64_t>(table->info, symbol_count(input));
    elf_sym_rec *locals = nullptr;
    bool ok = true;
    st.a8_branches.count = 0;
    for (zaf_sect *section = input->sections; ok && section; section = section->next) {
      // Leaves out sections without relocated code and those that are discarded or go to another
      // output.
      if (!(section->flags & ZAF_SECT_CODE) || !(section->flags & ZAF_SECT_RELOC) || section->reloc_count == 0 ||
          !section->output_section || section->output_section->owner != st.output)
        continue;
      // A section without a group (made after the groups, or placed in
      // no code output section) gets no stub: its branches are left to
      // their own range checks.
      if (section->id > st.table->top_id || !group_link(st.table, section)) continue;
      // Read once for an input, when the first section needs them, and only up to the first
      // global. Globals are resolved through symbol_hashes.
      if (!locals && local_count) {
        locals = zaf_elf_get_elf_syms(input, table, local_count, 0, nullptr, nullptr, nullptr);
        if (!locals) return false;
      }
      ok = size_section_stubs(st, input, section, locals, local_count);
    }
    free(locals);
    if (!ok) return false;
    // Runs after the input's sections have all been gone through, so that the scan gets the
    // candidates complete and in the order of elf32_arm_compare_a8_branches.
    if (st.fix_a8) {
      if (st.a8_branches.count)
        qsort(st.a8_branches.items, st.a8_branches.count, sizeof(elf32_arm_a8_branch), elf32_arm_compare_a8_branches);
      if (!scan_cortex_a8(st, input)) return false;
    }
  }
  return true;
}

// Sizes every stub section for the entries there are now.
void measure_stubs(layout_state &st) {
  elf32_arm_link_symtab *table = st.table;
  for (zaf_sect *section = table->stub_file->sections; section; section = section->next)
    if (elf32_arm_is_stub_section(section)) section->size = 0;
  if (table->cmse_stub_section) table->cmse_stub_section->size = table->new_cmse_stub_offset;
  zaf_strhash_walk(&table->stub_table, elf32_arm_measure_stub_cb, table);
  // Rounded up to a multiple of 32 after the walk: five 8-byte veneers take 40 bytes and give 64.
  if (zaf_sect *veneers = table->cmse_stub_section) veneers->size = (veneers->size + 31) & ~uint64_t{31};
  // The fixes are not entries of the stub table while the loop runs, so the walk above missed them
  // and their room is added here.
  for (uint32_t i = 0; i < st.a8_fixes.count; i++) {
    const elf32_arm_a8_fix &fix = st.a8_fixes.items[i];
    zaf_sect *link_section = nullptr;
    if (zaf_sect *stubs = elf32_arm_stub_section_for(&link_section, fix.section, table, fix.stub_kind))
      stubs->size += elf32_arm_stub_template_size(fix.stub_kind, nullptr, nullptr);
  }
}

// The Cortex-A8 fixes as stub entries, kept in the table.
bool keep_a8_fixes(layout_state &st) {
  elf32_arm_link_symtab *table = st.table;
  table->a8_erratum_fixes = nullptr;
  table->a8_erratum_fix_count = 0;
  if (!st.fix_a8 || st.a8_fixes.count == 0) return true;
  for (uint32_t i = 0; i < st.a8_fixes.count; i++) {
    elf32_arm_a8_fix &fix = st.a8_fixes.items[i];
    zaf_sect *link_section = nullptr;
    zaf_sect *stubs = elf32_arm_stub_section_for(&link_section, fix.section, table, fix.stub_kind);
    auto *stub = stubs ? static_cast<elf32_arm_stub_entry *>(
                             zaf_strhash_lookup(&table->stub_table, fix.stub_name, true, true))
                       : nullptr;
    if (!stub) {
      _zaf_report_error("%pB: cannot create stub entry %s", fix.input, fix.stub_name);
      return false;
    }
    stub->stub_section = stubs;
    // The offset is not known yet; the size and template are set here, the place is not.
    stub->stub_offset = NOT_PLACED;
    stub->id_section = link_section;
    stub->stub_kind = fix.stub_kind;
    stub->source_value = fix.offset;
    stub->target_section = fix.section;
    stub->target_value = fix.target_offset;
    stub->orig_insn = fix.orig_insn;
    stub->branch_type = static_cast<uint32_t>(fix.branch_type);
    int32_t length = 0;
    stub->stub_size = static_cast<int32_t>(elf32_arm_stub_template_size(fix.stub_kind, &stub->stub_template, &length));
    stub->stub_template_size = length;
  }
  const size_t bytes = sizeof(elf32_arm_a8_fix) * st.a8_fixes.count;
  // The working array is freed when the layout returns, so the table gets a copy in its own
  // storage.
  auto *kept = static_cast<elf32_arm_a8_fix *>(zaf_strhash_alloc(&table->stub_table, static_cast<uint32_t>(bytes)));
  if (!kept) return false;
  memcpy(kept, st.a8_fixes.items, bytes);
  table->a8_erratum_fixes = kept;
  table->a8_erratum_fix_count = st.a8_fixes.count;
  return true;
}

}  // namespace

// ---- Linker interface ---------------------------------------------------------------------

int zaf_elf32_arm_prepare_stub_groups(zaf_file *, zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return 0;
  uint32_t files = 0, top_id = 0;
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    files++;
    for (zaf_sect *section = input->sections; section; section = section->next)
      top_id = std::max(top_id, section->id);
  }
  table->input_file_count = files;
  // The slots live with the table: one per section identifier met.
  const uint64_t group_bytes = (uint64_t{top_id} + 1) * sizeof(elf32_arm_stub_group);
  // The table's allocator takes a 32-bit size, so a larger product would be cut short by the cast.
  if (group_bytes > UINT32_MAX) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return -1;
  }
  auto *groups = static_cast<elf32_arm_stub_group *>(zaf_strhash_alloc(table, static_cast<uint32_t>(group_bytes)));
  if (!groups) return -1;
  // A null link section means no group, which is how size_pass knows the sections to leave without
  // stubs.
  memset(groups, 0, group_bytes);
  table->stub_groups = groups;
  table->top_id = top_id;

  uint32_t top_index = 0;
  for (zaf_sect *section = table->output->sections; section; section = section->next)
    top_index = std::max(top_index, section->index);
  const uint64_t list_bytes = (uint64_t{top_index} + 1) * sizeof(zaf_sect *);
  if (list_bytes > UINT32_MAX) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return -1;
  }
  auto **lists = static_cast<zaf_sect **>(zaf_strhash_alloc(table, static_cast<uint32_t>(list_bytes)));
  if (!lists) return -1;
  // Indexes that belong to no code section keep the mark. Those of code sections become null, an
  // empty list that note_input_section may add to.
  std::fill(lists, lists + top_index + 1, NO_LIST);
  for (zaf_sect *section = table->output->sections; section; section = section->next)
    if (section->flags & ZAF_SECT_CODE) lists[section->index] = nullptr;
  table->input_list = lists;
  table->top_index = top_index;
  return 1;
}

void zaf_elf32_arm_note_input_section(zaf_link_params *params, zaf_sect *section) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !table->input_list || !section) return;
  zaf_sect *out = section->output_section;
  // Sections made after the groups were prepared have no slot.
  if (!out || out->owner != table->output || out->index > table->top_index || section->id > table->top_id) return;
  zaf_sect *&list = table->input_list[out->index];
  if (list == NO_LIST || !(section->flags & ZAF_SECT_CODE)) return;
  // Puts the section at the front: after A, B and C the list reads C, B, A. group_sections relies
  // on this, so sections must be noted in address order.
  group_link(table, section) = list;
  list = section;
}

// Needs the groups from prepare_stub_groups and the noted input sections. The two callbacks are
// the linker's: one makes a stub section, the other assigns addresses again after sizes changed.
bool zaf_elf32_arm_layout_stubs(zaf_file *output, zaf_file *stub_file, zaf_link_params *params, int64_t group_size,
                                elf32_arm_add_stub_section_fn add_stub_section, elf32_arm_relayout_fn relayout) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !output || !stub_file) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  layout_state st{};
  st.output = output;
  st.params = params;
  st.table = table;
  st.fix_a8 = table->fix_cortex_a8 > 0;
  if (st.fix_a8 && (!st.a8_fixes.reserve(FIRST_A8_RECORDS) || !st.a8_branches.reserve(FIRST_A8_RECORDS)))
    return false;
  if (output->arch) zaf_set_arch_desc(stub_file, output->arch);
  table->stub_file = stub_file;
  table->add_stub_section = add_stub_section;
  table->layout_sections_again = relayout;

  // A negative size asks for stubs behind their branches; the Cortex-A8 fix asks for the same
  // whatever the sign.
  const bool after_only = group_size < 0 || st.fix_a8;
  // Negated as unsigned, which is defined even for the smallest int64_t. A size of -200000 gives
  // groups of 200000 with the stubs behind the branches.
  uint64_t size = group_size < 0 ? 0 - static_cast<uint64_t>(group_size) : static_cast<uint64_t>(group_size);
  if (size == 1) size = DEFAULT_GROUP_SIZE;
  if (table->input_list && table->stub_groups) group_sections(table, size, after_only);
  if (!table->stub_groups) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }

  // The Cortex-A8 test depends on where in a page a branch falls, so addresses are assigned before
  // the first pass looks at them.
  if (st.fix_a8 && relayout) relayout();
  uint32_t previous_fixes = 0;
  // Added stubs move code, which can put further branches out of reach. If pass one adds three
  // stubs and pass two, at the new addresses, one more, pass three finds nothing new and ends the
  // loop. Stub entries are not removed between passes.
  for (bool first = true;; first = false) {
    st.changed = false;
    st.a8_fixes.count = 0;
    if (!size_pass(st, first)) return false;
    // After the scan of the first pass, so that the veneers it made can be found by name and
    // pinned before they are measured.
    if (first && table->in_implib && !place_imported_veneers(st)) return false;
    // Sizes and addresses already match the entries at this point. If the first pass finds
    // nothing, nothing is measured or laid out again.
    if (!st.changed && st.a8_fixes.count == previous_fixes) break;
    previous_fixes = st.a8_fixes.count;
    measure_stubs(st);
    if (relayout) relayout();
  }
  return keep_a8_fixes(st);
}

// ---- Walk callbacks and the import-library filter --------------------------------------------

bool elf32_arm_report_new_cmse_veneer(zaf_strhash_entry *entry, void *) {
  auto *stub = static_cast<elf32_arm_stub_entry *>(entry);
  if (stub->stub_kind == ARM_STUB_CMSE_GATEWAY && stub->stub_offset == NOT_PLACED)
    _zaf_report_error("  %s", stub->key);
  return true;
}

// Filters in place: kept never passes i, so no symbol is overwritten before it is read. The
// closing null goes at symbols[kept], so the array needs room for count + 1 pointers.
uint64_t elf32_arm_select_implib_symbols(zaf_file *file, zaf_link_params *params, zaf_sym **symbols,
                                         uint64_t count) {
  ZAF_ASSERT(!(file->flags & ZAF_FILE_EXECUTABLE));
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !table->cmse_implib) return zaf_elf_keep_linked_globals(file, params, symbols, count);
  if (!symbols) return 0;
  uint64_t kept = 0;
  // Without a stub section there are no veneers to export, and the list comes out empty.
  if (table->stub_file && table->stub_file->sections) {
    for (uint64_t i = 0; i < count; i++) {
      zaf_sym *symbol = symbols[i];
      if (!symbol || !symbol->name || !(symbol->flags & ZAF_SYM_FUNC) ||
          !(symbol->flags & (ZAF_SYM_GLOBAL | ZAF_SYM_WEAK)))
        continue;
      const size_t length = strlen(symbol->name);
      // For "foo" this is 10 + 3 + 1 bytes, holding "__acle_se_foo". The symbol is kept when the
      // link has a defined function of that name, the mark of a secure entry function.
      char *special = static_cast<char *>(zaf_heap_alloc(SPECIAL_PREFIX_LENGTH + length + 1));
      if (!special) {
        // Out of memory gives an empty list instead of one that is partly filtered.
        symbols[0] = nullptr;
        return 0;
      }
      memcpy(special, SPECIAL_PREFIX, SPECIAL_PREFIX_LENGTH);
      memcpy(special + SPECIAL_PREFIX_LENGTH, symbol->name, length + 1);
      const elf32_arm_link_sym *entry = find_entry(params, special);
      free(special);
      if (is_defined_function(entry)) symbols[kept++] = symbol;
    }
  }
  symbols[kept] = nullptr;
  return kept;
}
