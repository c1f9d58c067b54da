// Section garbage collection of ELF links: roots, marking through
// relocations, the sweep, vtable slot pruning, and the editing of .stab,
// .eh_frame and .sframe inputs once discarded code is known.
//
// Marking never recurses: a mark puts the section on a work list, and the
// outermost _zaf_elf_gc_mark_section drains it, so chains of any length
// take no stack.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zaf/elf/link/elf-eh-frame.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

// The hook travels with each section because marking runs with different hooks: the backend's for
// the main pass, and elf_gc_debug_section_target when debugging sections are followed.
struct gc_work_item {
  zaf_sect *section;
  elf_gc_mark_hook_fn hook;
};

// The work list of the marking in progress, or null between markings.
thread_local std::vector<gc_work_item> *active_work = nullptr;

// A null file answers false, so a section's owner can be passed without a check. Later code reads
// ELF data through format_data, hence the test that it is set.
bool is_elf_input(const zaf_file *file) {
  return file && file->target && file->target->format_flavour == ZAF_FLAVOUR_ELF && file->format_data &&
         file->format == ZAF_FORMAT_OBJECT;
}

// An ELF input whose first section is not symbols-only.
bool has_linked_sections(const zaf_file *file) {
  // A file with no sections answers false as well, and only the head of the section list is
  // examined.
  return is_elf_input(file) && file->sections && file->sections->info_kind != 4;
}

bool is_debug_section(const zaf_sect *section) { return (section->flags & ZAF_SECT_DEBUG) != 0; }

// Without a callback the message is dropped. The caller still has to set the error and return
// false itself.
void report_fatal(zaf_link_params *params, const char *format, zaf_file *file, zaf_sect *section) {
  if (params->callbacks && params->callbacks->error_message) params->callbacks->error_message(format, file, section);
}

// Walks the relocations of section, marking what each keeps alive.
bool mark_section_relocs(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook) {
  // Nothing to walk counts as success, and no cookie is built, so there is nothing to release.
  if (!(section->flags & ZAF_SECT_RELOC) || section->reloc_count == 0) return true;
  elf_reloc_cookie cookie;
  if (!elf_reloc_cookie_init(&cookie, params, section, false)) return false;
  bool ok = true;
  // The step is one external record, which may hold several internal ones. With
  // relocs_per_ext_reloc at 3 the walk visits records 0, 3 and 6.
  for (; ok && cookie.current < cookie.end; cookie.current += zaf_elf_backend(section->owner)->class_ops->relocs_per_ext_reloc)
    ok = zaf_elf_gc_mark_reloc(params, section, hook, &cookie);
  // A failed mark ends the loop instead of returning from it, so the cookie is released on both
  // outcomes.
  elf_reloc_cookie_release(&cookie, section);
  return ok;
}

// What marking one section (already flagged) takes: the rest of its group,
// what its relocations, its FDEs and its .eh_frame_entry keep alive.
bool mark_one(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook,
              std::vector<gc_work_item> &work) {
  elf_sect_data *data = zaf_elf_section_data(section);
  // A group is marked one link at a time. With members A, B and C in a ring, A queues B, B queues
  // C, and C finds A already marked and stops. The flag is set before the push so that another
  // reference does not queue the member again.
  if (data->next_in_group && !data->next_in_group->gc_mark) {
    data->next_in_group->gc_mark = 1;
    work.push_back({data->next_in_group, hook});
  }
  // The relocations of .eh_frame itself are not walked here, because they refer to the functions
  // it describes and would keep all of them. Instead each kept section marks what its own FDEs
  // need.
  zaf_sect *eh_frame = zaf_elf_data(section->owner)->eh_frame_section;
  if (section != eh_frame && !mark_section_relocs(params, section, hook)) return false;
  if (eh_frame && data->eh_frame_data && eh_frame != section) {
    // This cookie covers the relocations of eh_frame, not those of section, since the FDEs and
    // their relocations live there.
    elf_reloc_cookie cookie;
    if (!elf_reloc_cookie_init(&cookie, params, eh_frame, false)) return false;
    const bool ok = _zaf_elf_eh_frame_gc_mark_fdes(params, section, eh_frame, hook, &cookie);
    elf_reloc_cookie_release(&cookie, eh_frame);
    if (!ok) return false;
  }
  if (data->eh_frame_entry && !data->eh_frame_entry->gc_mark) {
    data->eh_frame_entry->gc_mark = 1;
    work.push_back({data->eh_frame_entry, hook});
  }
  return true;
}

}  // namespace

// Works in two modes. While a marking is in progress it only flags and queues the section, and its
// true result says nothing yet about the section's relocations. The outermost call drains the list
// and reports failure. It does not test gc_mark, so a section flagged elsewhere without being
// followed can be passed in to have its relocations walked.
bool _zaf_elf_gc_mark_section(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook) {
  section->gc_mark = 1;
  if (active_work) {
    active_work->push_back({section, hook});
    return true;
  }
  std::vector<gc_work_item> work;
  work.push_back({section, hook});
  // active_work points at a local vector, so it must be reset before this function returns.
  active_work = &work;
  bool ok = true;
  while (ok && !work.empty()) {
    // The item is copied out before the pop because mark_one pushes onto the same vector, which
    // may move its storage.
    const gc_work_item item = work.back();
    work.pop_back();
    ok = mark_one(params, item.section, item.hook, work);
  }
  // Reached after a failure too. A stale pointer would make the next marking push onto a destroyed
  // vector and never drain it.
  active_work = nullptr;
  return ok;
}

// Finds the section that the relocation at cookie->current refers to, marking the global symbol on
// the way. Local symbols come from local_syms, others from entries. Null means that there is
// nothing to mark.
zaf_sect *zaf_elf_gc_reloc_target(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook,
                                  elf_reloc_cookie *cookie, bool *start_stop) {
  elf_rel_rec *reloc = cookie->current;
  // The symbol index sits in the high bits of info. With a shift of 32, info 0x500000002 gives
  // index 5.
  const uint64_t index = reloc->info >> cookie->sym_shift;
  // Index 0 is ELF's undefined symbol. elf_gc_clear_unused_vtable_relocs relies on this: the
  // relocations it zeroes end here and keep nothing alive.
  if (index == 0) return nullptr;
  // The position alone does not prove a symbol local, so its binding is checked too. A non-local
  // symbol inside this range falls through to the lookup in entries.
  if (index < cookie->local_count && cookie->local_syms &&
      elf_st_bind(cookie->local_syms[index].info) == STB_LOCAL)
    return hook(section, params, reloc, nullptr, &cookie->local_syms[index]);

  elf_link_sym *entry = nullptr;
  // Entries are numbered from first_global. With first_global 10 and entry_count 4, indexes 10 to
  // 13 map to slots 0 to 3, and 14 is rejected below. The index is compared first so that the
  // unsigned subtraction cannot wrap.
  if (cookie->entries && index >= cookie->first_global && index - cookie->first_global < cookie->entry_count)
    entry = cookie->entries[index - cookie->first_global];
  if (!entry) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    if (params->callbacks && params->callbacks->error_message)
      params->callbacks->error_message("%F%P: corrupt input: %pB\n", cookie->file);
    return nullptr;
  }
  const zaf_link_symtab *table = params->symtab;
  // Followed before marking, so that the flag lands on the entry whose definition is used below.
  entry = elf_link_follow(table, entry);
  // Read before the flag is set, since it tells the first reference to a start/stop symbol from
  // later ones.
  const bool was_marked = (entry->elf_flags[1] & ELF_LINK_MARK) != 0;
  entry->elf_flags[1] |= ELF_LINK_MARK;
  // The weak aliases form a ring through alias.
  uint64_t steps = 0;
  // The step limit ends the walk on a chain that does not lead back to entry.
  for (elf_link_sym *alias = entry->alias; alias && alias != entry && steps <= table->entry_count;
       alias = alias->alias, steps++)
    alias->elf_flags[1] |= ELF_LINK_MARK;

  if ((entry->elf_flags[2] & ELF_LINK_START_STOP) && !(entry->flags & ZAF_LINK_SYM_SCRIPT_DEFINED) && !was_marked) {
    if (params->start_stop_gc) return nullptr;
    // Setting start_stop turns the result into the first of a family: zaf_elf_gc_mark_reloc then
    // goes on to the other sections of that name. Callers that pass no pointer get the hook's
    // answer.
    if (start_stop && elf_link_is_defined(entry)) {
      *start_stop = true;
      return entry->u.def.section;
    }
  }
  // The hook receives either a hash entry or a local symbol, with null for the other, and tells
  // the two cases apart by that.
  return hook(section, params, reloc, entry, nullptr);
}

// Marks what the relocation at cookie->current keeps alive. This is normally one section, but for
// the first reference to a start/stop symbol it is each section that shares the target's name.
bool zaf_elf_gc_mark_reloc(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook,
                           elf_reloc_cookie *cookie) {
  bool start_stop = false;
  zaf_sect *target = zaf_elf_gc_reloc_target(params, section, hook, cookie, &start_stop);
  while (target) {
    if (!target->gc_mark) {
      // Targets without an ELF object owner, and those in shared libraries, are flagged but not
      // queued, because mark_one needs ELF section data and their relocations are not to be
      // followed.
      zaf_file *owner = target->owner;
      if (!owner || !is_elf_input(owner) || (owner->flags & ZAF_FILE_DYNAMIC))
        target->gc_mark = 1;
      else if (!_zaf_elf_gc_mark_section(params, target, hook))
        return false;
    }
    if (!start_stop) break;
    // Every other section of the same name: the rest of its file, then the
    // other inputs.
    zaf_sect *next = nullptr;
    const char *name = target->name;
    for (zaf_sect *s = target->next; s && !next; s = s->next)
      if (!s->gc_mark && strcmp(s->name, name) == 0) next = s;
    for (zaf_file *input = params->first_input; input && !next; input = input->link_next)
      for (zaf_sect *s = input->sections; s && !next; s = s->next)
        if (!s->gc_mark && s != target && strcmp(s->name, name) == 0) next = s;
    // The search starts over each round but skips marked sections, and each round leaves its
    // target marked, so the loop ends once no unmarked section of that name remains.
    target = next;
  }
  return true;
}

// The plain marking rule. A hash entry takes precedence over a local symbol, and an undefined one
// keeps nothing alive.
zaf_sect *_zaf_elf_gc_target_section(zaf_sect *section, zaf_link_params *, elf_rel_rec *, elf_link_sym *entry,
                                     elf_sym_rec *symbol) {
  if (entry) {
    if (elf_link_is_defined(entry)) return entry->u.def.section;
    // A common symbol has no definition yet, so its section is taken from common_info.
    if (elf_link_kind(entry) == ZAF_LINK_ENTRY_COMMON && entry->u.common.common_info)
      return entry->u.common.common_info->section;
    return nullptr;
  }
  // Index 0 is SHN_UNDEF. It and negative values name no section of the file.
  if (!symbol || symbol->shndx <= 0 || !section || !section->owner) return nullptr;
  return zaf_elf_section_by_index(section->owner, static_cast<uint32_t>(symbol->shndx));
}

// Narrows _zaf_elf_gc_target_section to debugging sections, so that debugging information can keep
// other debugging information but not the code it describes. A symbol that is not defined, common
// ones included, gives null.
zaf_sect *elf_gc_debug_section_target(zaf_sect *section, zaf_link_params *params, elf_rel_rec *reloc,
                                      elf_link_sym *entry, elf_sym_rec *symbol) {
  if (entry && !elf_link_is_defined(entry)) return nullptr;
  zaf_sect *target = _zaf_elf_gc_target_section(section, params, reloc, entry, symbol);
  return target && is_debug_section(target) ? target : nullptr;
}

namespace {

// Whether the version script makes name local: some node lists it as
// local and none as global.
bool version_script_hides(zaf_link_params *params, const char *name) {
  bool local = false;
  for (elf_version_node *node = params->version_tree; node; node = node->next) {
    if (!node->match) continue;
    // A global match in any node wins at once, even after an earlier node matched the name as
    // local. With "local: *" in one node and "global: foo" in another, foo stays visible and bar
    // is hidden. Without a version script nothing is hidden.
    if (node->globals && node->match(node->globals, nullptr, name)) return false;
    if (node->locals && node->match(node->locals, nullptr, name)) local = true;
  }
  return local;
}

// Holds for sections that neither occupy memory nor refer to anything, such as .comment.
bool no_alloc_load_reloc(const zaf_sect *s) {
  return (s->flags & (ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_RELOC)) == 0;
}

}  // namespace

// Decides the sections that ordinary references do not reach, so it must run after the roots have
// been marked. Each file is judged by whether any of its code was kept. Line fragments of dropped
// code are then unmarked, and finally the kept debugging sections are followed to other debugging
// sections.
bool _zaf_elf_gc_mark_extra(zaf_link_params *params, elf_gc_mark_fn mark) {
  bool fragmented_lines = false;
  bool debug_kept = false;
  std::vector<zaf_sect *> chain;
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if (!has_linked_sections(input)) continue;
    bool kept_code = false;
    for (zaf_sect *s = input->sections; s; s = s->next) {
      if (s->flags & ZAF_SECT_LINKER_MADE) s->gc_mark = 1;
      const elf_sect_data *data = zaf_elf_section_data(s);
      // Notes do not count as kept code. Most of them are roots by type, and a file with nothing
      // else left would otherwise hold on to its debugging sections.
      if (s->gc_mark && (s->flags & ZAF_SECT_ALLOC) && data->header.type != SHT_NOTE) {
        kept_code = true;
      } else if (!s->gc_mark && data->linked_to) {
        // Follow the linked-to chain (each section once) to a marked one.
        chain.clear();
        bool reaches = false;
        // For links s to A to B with only B marked, s is kept. A is judged by the same test when
        // its own turn comes.
        for (zaf_sect *l = data->linked_to; l; l = zaf_elf_section_data(l)->linked_to) {
          if (l->gc_mark) {
            reaches = true;
            break;
          }
          bool seen = false;
          for (zaf_sect *c : chain) seen |= c == l;
          // A repeated section means that the links form a loop. The owner test must precede the
          // loop's step, which reads the ELF data of l.
          if (seen || !is_elf_input(l->owner)) break;
          chain.push_back(l);
        }
        if (reaches && !mark(params, s)) return false;
      }
      // The trailing dot matters: .debug_line.text.foo sets the flag, the undivided .debug_line
      // does not.
      if (is_debug_section(s) && strncmp(s->name, ".debug_line.", 12) == 0) fragmented_lines = true;
      // The link is what ties this section to the code it describes. Without one, the collector
      // could not tell whether to keep it, so the link fails.
      if (!data->linked_to && strcmp(s->name, "__patchable_function_entries") == 0) {
        zaf_set_error(ZAF_E_BAD_VALUE);
        report_fatal(params, "%F%P: %pB(%pA): error: need linked-to section for --gc-sections\n", input, s);
        return false;
      }
    }
    // With no code kept, the file's remaining debugging and bare sections stay unmarked and are
    // left to the sweep.
    if (!kept_code) continue;
    for (zaf_sect *s = input->sections; s; s = s->next) {
      if (s->gc_mark) continue;
      const elf_sect_data *data = zaf_elf_section_data(s);
      if (data->group_section) {
        // A group of debugging sections, or of sections with no allocate,
        // load or relocation flag, is kept whole.
        bool all_debug = true, all_bare = true;
        zaf_sect *member = s;
        uint64_t steps = 0;
        // The whole ring is examined before any mark is set, since one ordinary member
        // disqualifies the group. The step limit ends a ring that does not return to s, as a group
        // has no more members than its file has sections.
        do {
          all_debug &= is_debug_section(member);
          all_bare &= no_alloc_load_reloc(member);
          member = zaf_elf_section_data(member)->next_in_group;
        } while (member && member != s && ++steps < input->section_count + 1);
        // Only the marks are set: what such sections refer to is not kept
        // through them (debugging sections are followed below, to other
        // debugging sections only).
        if (all_debug || all_bare) {
          steps = 0;
          member = s;
          do {
            member->gc_mark = 1;
            member = zaf_elf_section_data(member)->next_in_group;
          } while (member && member != s && ++steps < input->section_count + 1);
        }
      } else if ((is_debug_section(s) || no_alloc_load_reloc(s)) && !data->linked_to) {
        // Sections with a link are left out here because the chain walk above has already decided
        // them.
        s->gc_mark = 1;
      }
    }
  }
  // Must follow the marking above, which keeps every debugging section of a file with live code,
  // and precede the final walk, which would otherwise follow the fragments dropped here.
  if (fragmented_lines) {
    for (zaf_file *input = params->first_input; input; input = input->link_next) {
      if (!has_linked_sections(input)) continue;
      for (zaf_sect *code = input->sections; code; code = code->next) {
        if (code->gc_mark || !(code->flags & ZAF_SECT_CODE)) continue;
        const size_t code_length = strlen(code->name);
        for (zaf_sect *s = input->sections; s; s = s->next) {
          if (!s->gc_mark || !is_debug_section(s)) continue;
          const size_t length = strlen(s->name);
          // Compares the tail of the debugging section's name with the dropped code section's
          // name. For .text.foo (9 characters) and .debug_line.text.foo (20), the tail starts at
          // 11 and matches, so the fragment goes. The length test keeps that subtraction from
          // wrapping.
          if (length > code_length && strcmp(s->name + length - code_length, code->name) == 0) s->gc_mark = 0;
        }
      }
    }
  }
  for (zaf_file *input = params->first_input; input && !debug_kept; input = input->link_next)
    if (has_linked_sections(input))
      for (zaf_sect *s = input->sections; s && !debug_kept; s = s->next) debug_kept = s->gc_mark && is_debug_section(s);
  // These sections were only flagged so far. Passing them to _zaf_elf_gc_mark_section again makes
  // it walk their relocations, with a hook that stops at anything but debugging sections.
  if (debug_kept) {
    for (zaf_file *input = params->first_input; input; input = input->link_next) {
      if (!has_linked_sections(input)) continue;
      for (zaf_sect *s = input->sections; s; s = s->next)
        if (s->gc_mark && is_debug_section(s) && !_zaf_elf_gc_mark_section(params, s, elf_gc_debug_section_target))
          return false;
    }
  }
  return true;
}

// A symbol table callback that flags the section of a symbol visible outside the output. It sets
// ZAF_SECT_KEEP, not gc_mark, so it has to run before is_root reads that flag. It returns true in
// every case so that the walk goes on.
bool _zaf_elf_gc_keep_dynamic_refs(elf_link_sym *entry, void *data) {
  auto *params = static_cast<zaf_link_params *>(data);
  if (elf_link_kind(entry) == ZAF_LINK_ENTRY_WARNING) entry = elf_link_follow(params->symtab, entry);
  if (!elf_link_is_defined(entry) || !entry->u.def.section) return true;
  // Under start_stop_gc a start/stop symbol that the script did not define is no reason to keep
  // its section.
  if ((entry->elf_flags[2] & ELF_LINK_START_STOP) && !(entry->flags & ZAF_LINK_SYM_SCRIPT_DEFINED) &&
      params->start_stop_gc)
    return true;
  zaf_sect *section = entry->u.def.section;
  // The low two bits of other hold the ELF visibility. Default (0) and protected (3) symbols can
  // be seen from outside; internal (1) and hidden (2) ones cannot, and so are not treated as
  // exported below.
  const uint8_t visibility = entry->other & 3;
  bool keep = (entry->elf_flags[0] & ELF_LINK_REF_DYNAMIC) && !(entry->elf_flags[1] & ELF_LINK_FORCED_LOCAL);
  if (!keep && elf_link_defined_here(entry) && (visibility == 0 || visibility == 3)) {
    // A shared library exports its visible symbols by default. An executable does so on request,
    // or symbol by symbol through the dynamic list.
    bool exported = !elf_link_output_is_executable(params) || params->gc_keep_exported || params->export_dynamic;
    if (!exported && (entry->elf_flags[1] & ELF_LINK_DYNAMIC) && params->dynamic_export_list &&
        params->dynamic_export_list->match)
      exported = params->dynamic_export_list->match(params->dynamic_export_list->globals, nullptr, entry->key) !=
                 nullptr;
    if (exported) {
      // A symbol that already carries a version is kept without asking the script; any other is
      // kept unless the script makes it local.
      keep = entry->version || !version_script_hides(params, entry->key);
    }
  }
  if (keep) section->flags |= ZAF_SECT_KEEP;
  return true;
}

// Flags the sections that define the listed symbols, for is_root to find later. Names that are
// absent or not defined are passed over without an error.
void _zaf_elf_gc_keep_listed(zaf_link_params *params) {
  if (!params->symtab) return;
  for (zaf_link_name_list *name = params->gc_keep_sections; name; name = name->next) {
    auto *entry = static_cast<elf_link_sym *>(
        reinterpret_cast<zaf_link_sym *>(zaf_strhash_lookup(params->symtab, name->name, false, false)));
    if (!entry || !elf_link_is_defined(entry)) continue;
    zaf_sect *section = entry->u.def.section;
    // A section without an owner belongs to no input, and the collection only visits the sections
    // of inputs.
    if (section && section->owner) section->flags |= ZAF_SECT_KEEP;
  }
}

// ---- Vtables -----------------------------------------------------------------------------------

namespace {

// A start/stop symbol's vtable field names its section, not a vtable.
bool is_start_stop(const elf_link_sym *entry) { return entry->elf_flags[2] & ELF_LINK_START_STOP; }

// Read the vtable field through this function: for a start/stop symbol the same field holds
// something else, and the cast would be wrong.
elf_vtable_info *vtable_of(const elf_link_sym *entry) {
  return is_start_stop(entry) ? nullptr : static_cast<elf_vtable_info *>(entry->vtable);
}

// Creates the record on first use and returns the existing one afterwards. It comes from the
// file's pool and is not freed on its own, unlike the used map, which is a heap block.
elf_vtable_info *vtable_make(zaf_file *file, elf_link_sym *entry) {
  if (is_start_stop(entry)) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return nullptr;
  }
  if (!entry->vtable) entry->vtable = zaf_pool_new<elf_vtable_info>(file, 1);
  return vtable_of(entry);
}

// Base-2 logarithm of a vtable slot's size: 3 stands for slots of 8 bytes.
unsigned log_file_align_of(zaf_file *file) { return zaf_elf_backend(file)->class_ops->log_file_align; }

// The heap block behind a used map (its merged flag first).
bool *map_block(bool *used) { return used ? used - 1 : nullptr; }

}  // namespace

// Records that the vtable at section+offset inherits from parent. The relocation gives only a
// place, so the file's global symbols are searched for one defined exactly there, and finding none
// is an error.
bool zaf_elf_gc_note_vtable_parent(zaf_file *file, zaf_sect *section, elf_link_sym *parent, uint64_t offset) {
  elf_file_data *data = zaf_elf_data(file);
  const elf_class_ops *ops = zaf_elf_backend(file)->class_ops;
  // With a table of 240 bytes, 24 per symbol, and info 4, there are 10 symbols, of which 6 are
  // global and take slots 0 to 5 of symbol_hashes. For a bad_symtab file the slots are counted
  // from symbol 0 instead.
  const uint64_t symbols = data->symtab_header.size / ops->sym_size;
  const uint64_t first_global = data->bad_symtab ? 0 : data->symtab_header.info;
  const uint64_t globals = symbols > first_global ? symbols - first_global : 0;
  elf_link_sym *vtable = nullptr;
  for (uint64_t i = 0; i < globals && data->symbol_hashes && !vtable; i++) {
    elf_link_sym *entry = data->symbol_hashes[i];
    if (entry && elf_link_is_defined(entry) && entry->u.def.section == section && entry->u.def.value == offset)
      vtable = entry;
  }
  if (!vtable) {
    _zaf_report_error("%pB: %pA+%#lx: no symbol found for INHERIT", file, section,
                      static_cast<unsigned long>(offset));
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  elf_vtable_info *info = vtable_make(file, vtable);
  if (!info) return false;
  // A vtable without a parent gets a sentinel, because null means that no inheritance was
  // recorded. That difference decides whether elf_gc_clear_unused_vtable_relocs may prune the
  // vtable.
  info->parent = parent ? parent : ELF_VTABLE_NO_PARENT;
  return true;
}

// Notes that the slot at offset is called through. The map has one flag per slot plus the merged
// flag in front, and info->used points just past that one, so used[-1] is valid.
bool zaf_elf_gc_note_vtable_use(zaf_file *file, zaf_sect *section, elf_link_sym *vtable, uint64_t offset) {
  if (!vtable) {
    _zaf_report_error("%pB: section '%pA': corrupt VTENTRY entry", file, section);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  const unsigned log_align = log_file_align_of(file);
  const uint64_t slot = uint64_t{1} << log_align;
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, slot, &end)) {
    _zaf_report_error("%pB: section '%pA': corrupt VTENTRY entry", file, section);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  elf_vtable_info *info = vtable_make(file, vtable);
  if (!info) return false;
  // info->size is the number of bytes the map covers, so a larger offset needs a larger map.
  if (offset >= info->size) {
    uint64_t size = end;
    // If the symbol's size is known and takes in the offset, the whole vtable is covered at once.
    // With 8-byte slots, offset 16 and symbol size 40, the map gets 5 slots and 6 bytes; without
    // that size it would cover 24 bytes.
    if (elf_link_kind(vtable) != ZAF_LINK_ENTRY_UNDEFINED && offset < vtable->size) size = vtable->size;
    // Round up to a slot (the sum cannot wrap: size is at most end or a
    // symbol size, both below 2^64 - slot once rounded).
    if (__builtin_add_overflow(size, slot - 1, &size)) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    size &= ~(slot - 1);
    const uint64_t slots = size >> log_align;
    size_t bytes = 0;
    if (slots >= SIZE_MAX || __builtin_add_overflow(static_cast<size_t>(slots), size_t{1}, &bytes)) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    // The old map counts its merged flag too. With no map yet this is 0, so the whole new block is
    // cleared.
    const uint64_t old_bytes = info->used ? (info->size >> log_align) + 1 : 0;
    bool *block = static_cast<bool *>(zaf_heap_resize(map_block(info->used), bytes));
    if (!block) return false;
    // Clears just the added tail, keeping the slots noted earlier.
    memset(block + old_bytes, 0, bytes - old_bytes);
    info->used = block + 1;
    info->size = size;
  }
  info->used[offset >> log_align] = true;
  return true;
}

// Gives each vtable the used slots of its ancestors, since a call through a base class may land in
// a derived class's slot. It is called for each symbol in no particular order.
bool elf_gc_propagate_vtable_use(zaf_link_sym *link_entry, void *data) {
  auto *failed = static_cast<bool *>(data);
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  // Walk up the parents with a list, marking each vtable in progress
  // (merged) before its parent, so a loop stops where it closes.
  std::vector<elf_link_sym *> chain;
  for (elf_link_sym *at = entry; at;) {
    if (at->elf_flags[2] & ELF_LINK_START_STOP) break;
    elf_vtable_info *info = vtable_of(at);
    if (!info || !info->parent || info->parent == ELF_VTABLE_NO_PARENT || info->in_progress) break;
    // The flag stays set after this call, so a vtable joins a chain once in the whole walk. If B
    // was merged with its parent A earlier, a later chain for C stops at B and takes A's slots
    // from B's map.
    info->in_progress = true;
    if (info->used) info->used[-1] = true;
    chain.push_back(at);
    at = info->parent;
  }
  // Merge from the top down: each vtable takes its parent's slots.
  for (size_t i = chain.size(); i-- > 0;) {
    elf_link_sym *child = chain[i];
    elf_vtable_info *info = vtable_of(child);
    elf_vtable_info *parent = vtable_of(info->parent);
    if (!parent) continue;
    // With no uses of its own, the vtable shares its parent's map instead of copying it. This is
    // why _zaf_elf_gc_free_vtable_maps has to remove duplicates.
    if (!info->used) {
      info->used = parent->used;
      info->size = parent->size;
      continue;
    }
    if (info->used == parent->used || !parent->used) continue;
    const unsigned log_align = child->u.def.section && child->u.def.section->owner
                                   ? log_file_align_of(child->u.def.section->owner)
                                   : 2;
    // The shorter map limits the merge. A parent of 24 bytes and a child of 40, with 8-byte slots,
    // have 3 slots in common.
    uint64_t n = parent->size < info->size ? parent->size : info->size;
    n >>= log_align;
    for (uint64_t slot = 0; slot < n; slot++)
      if (parent->used[slot]) info->used[slot] = true;
  }
  (void)failed;
  return true;
}

// Erases the relocations of vtable slots that nobody calls through, so that marking does not keep
// the functions they point to. It needs the merged maps and must run before any section is marked.
bool elf_gc_clear_unused_vtable_relocs(zaf_link_sym *link_entry, void *data) {
  auto *state = static_cast<elf_gc_clear_state *>(data);
  zaf_link_params *params = state->params;
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  if (entry->elf_flags[2] & ELF_LINK_START_STOP) return true;
  elf_vtable_info *info = vtable_of(entry);
  // A vtable with no inheritance record is left whole, as its list of uses cannot be taken as
  // complete.
  if (!info || !info->parent) return true;
  if (!elf_link_is_defined(entry)) {
    ZAF_ELFLINK_ASSERT(elf_link_is_defined(entry));
    return true;
  }
  zaf_sect *section = entry->u.def.section;
  if (!section || !section->owner || !is_elf_input(section->owner)) return true;
  zaf_file *file = section->owner;
  elf_rel_rec *relocs = zaf_elf_link_read_relocs(file, params, section, nullptr, nullptr, true);
  // Null is also the normal answer for a section without relocations, so the count separates that
  // from a failed read.
  if (!relocs) {
    if (section->reloc_count == 0) return true;
    state->failed = true;
    return false;
  }
  const unsigned log_align = log_file_align_of(file);
  const uint64_t count = uint64_t{section->reloc_count} * zaf_elf_backend(file)->class_ops->relocs_per_ext_reloc;
  const uint64_t start = entry->u.def.value;
  const uint64_t stop = start + entry->size;
  for (uint64_t i = 0; i < count; i++) {
    elf_rel_rec *reloc = &relocs[i];
    if (reloc->offset < start || reloc->offset >= stop) continue;
    const uint64_t at = reloc->offset - start;
    // A slot beyond the map, or any slot when there is no map, counts as unused. For a vtable at
    // 0x100 and a relocation at 0x110, at is 0x10, which is slot 2 with 8-byte slots.
    const bool used = info->used && at < info->size && info->used[at >> log_align];
    if (!used) reloc->offset = reloc->info = reloc->addend = 0;
  }
  return true;
}

// ---- The sweep ---------------------------------------------------------------------------------

bool elf_gc_hide_unmarked_sym(zaf_link_sym *link_entry, void *data) {
  auto *params = static_cast<zaf_link_params *>(data);
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  // The mark was set by zaf_elf_gc_reloc_target when a kept section referred to the symbol.
  if (entry->elf_flags[1] & ELF_LINK_MARK) return true;
  const uint8_t kind = elf_link_kind(entry);
  // An unmarked undefined symbol is hidden because nothing kept refers to it. A defined one stays
  // only if its definition is in this link and its section survived.
  bool hide = kind == ZAF_LINK_ENTRY_UNDEFINED || kind == ZAF_LINK_ENTRY_WEAK_UNDEFINED;
  if (elf_link_is_defined(entry))
    hide = !(elf_link_defined_here(entry) && entry->u.def.section && entry->u.def.section->gc_mark);
  if (!hide) return true;
  const elf_backend_ops *backend = params->output ? zaf_elf_backend(params->output) : nullptr;
  if (backend && backend->hide_symbol) backend->hide_symbol(params, entry, true);
  entry->elf_flags[0] &= static_cast<uint8_t>(~(ELF_LINK_REF_REGULAR | ELF_LINK_DEF_REGULAR |
                                               ELF_LINK_REF_REGULAR_NONWEAK));
  return true;
}

// ---- Collection --------------------------------------------------------------------------------

namespace {

// Adapts _zaf_elf_gc_mark_section to the two-argument form that gc_mark_extra_sections expects,
// filling in the backend's hook.
bool mark_hook_fn(zaf_link_params *params, zaf_sect *section) {
  const elf_backend_ops *backend = zaf_elf_backend(params->output);
  return _zaf_elf_gc_mark_section(params, section, backend->gc_mark_hook);
}

// The inputs whose sections the collection looks at.
bool collected_input(zaf_link_params *params, zaf_file *input, const elf_link_symtab *table) {
  // Both the root search and the sweep ask this, so an input rejected here provides no roots and
  // loses no sections.
  if (!has_linked_sections(input) || (input->flags & ZAF_FILE_DYNAMIC)) return false;
  if (zaf_elf_data(input)->target_id != table->hash_table_id) return false;
  const elf_backend_ops *backend = zaf_elf_backend(params->output);
  const zaf_target_ops *output_vector = params->output->target;
  return backend->relocs_compatible ? backend->relocs_compatible(input->target, output_vector)
                                    : input->target == output_vector;
}

// Roots are kept without being referred to; everything else must be reached from one of them or be
// picked up by the extra pass.
bool is_root(zaf_link_params *params, zaf_sect *section) {
  if (section->flags & ZAF_SECT_KEEP) return true;
  const elf_sect_data *data = zaf_elf_section_data(section);
  const uint32_t type = data->header.type;
  if (params->output_kind == ZAF_LINK_RELOCATABLE && (type == 14 || type == 15 || type == 16)) return true;
  // A note in a group or with a link is not a root, since it should live or die with the sections
  // it belongs to.
  if (type == SHT_NOTE && !data->group_section && !data->linked_to) return true;
  // The retain flag is specific to an OS ABI, so it counts only when the file is known to use that
  // meaning.
  return (zaf_elf_data(section->owner)->osabi_features & ELF_FEATURE_RETAIN) && (data->header.flags & SHF_GNU_RETAIN);
}

}  // namespace

// The used-slot maps freed once (a map may be shared by a vtable and its
// parents).
void _zaf_elf_gc_free_vtable_maps(elf_link_symtab *table) {
  std::vector<bool *> blocks;
  zaf_link_symtab_walk(
      table,
      [](zaf_link_sym *link_entry, void *data) {
        auto *e = static_cast<elf_link_sym *>(link_entry);
        if (elf_vtable_info *info = e ? vtable_of(e) : nullptr) {
          if (info->used) static_cast<std::vector<bool *> *>(data)->push_back(map_block(info->used));
          info->used = nullptr;
          info->size = 0;
        }
        return true;
      },
      &blocks);
  // A shared block was collected once per vtable using it. Sorting brings the copies together,
  // which std::unique needs, and each block is then freed once.
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  for (bool *block : blocks) free(block);
}

// Runs the collection in a fixed order: scan .eh_frame, prune vtables, flag sections to keep, mark
// from the roots, mark the extras, then exclude what is unmarked. Each step reads what the earlier
// ones left. A backend without support gets a warning and a true result, so the link goes on with
// all sections.
bool zaf_elf_link_collect_garbage(zaf_file *output, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  const elf_backend_ops *backend = output ? zaf_elf_backend(output) : nullptr;
  if (!backend || !(backend->flags & ELF_BACKEND_CAN_GC_SECTIONS) || !table) {
    _zaf_report_error("warning: gc-sections option ignored");
    return true;
  }
  if (backend->gc_keep) backend->gc_keep(params);

  // The scan has to come before marking, because mark_one reads eh_frame_section and the
  // per-section FDE data to find what a kept function needs.
  if (params->eh_frame_hdr_kind != 2) {
    for (zaf_file *input = params->first_input; input; input = input->link_next) {
      if (!has_linked_sections(input)) continue;
      for (zaf_sect *s = input->sections; s; s = s->next) {
        // Accepts .eh_frame and names such as .eh_frame.foo. In .eh_frame_hdr character 9 is an
        // underscore, so it is skipped.
        if (strncmp(s->name, ".eh_frame", 9) != 0 || (s->name[9] != '\0' && s->name[9] != '.')) continue;
        if (strcmp(s->name, ".eh_frame") != 0 && strncmp(s->name, ".eh_frame_entry", 15) == 0) continue;
        elf_reloc_cookie cookie;
        if (!elf_reloc_cookie_init(&cookie, params, s, false)) break;
        _zaf_elf_eh_frame_scan_section(input, params, s, &cookie);
        elf_reloc_cookie_release(&cookie, s);
        if (s->info_kind == ELF_KIND_EH_FRAME && !(s->flags & ZAF_SECT_LINKER_MADE))
          zaf_elf_data(input)->eh_frame_section = s;
      }
    }
  }

  bool failed = false;
  // This walk must cover the whole table before the next one starts, or a slot used only through a
  // parent would be cleared.
  zaf_link_symtab_walk(table, elf_gc_propagate_vtable_use, &failed);
  if (failed) return false;
  elf_gc_clear_state clear{params, false};
  zaf_link_symtab_walk(table, elf_gc_clear_unused_vtable_relocs, &clear);
  // The maps have served their purpose once the relocations are cleared. Freeing them before the
  // check below covers the failure case as well.
  _zaf_elf_gc_free_vtable_maps(table);
  if (clear.failed) return false;

  // Placed ahead of the root search so that a section flagged ZAF_SECT_KEEP by the hook is seen by
  // is_root.
  if (table->dynamic_sections_created || params->gc_keep_exported) {
    auto *dynamic_ref = backend->gc_mark_dynamic_ref;
    if (dynamic_ref)
      zaf_link_symtab_walk(
          table, [](zaf_link_sym *entry, void *data) {
            auto *p = static_cast<zaf_link_params *>(data);
            return zaf_elf_backend(p->output)->gc_mark_dynamic_ref(static_cast<elf_link_sym *>(entry), data);
          },
          params);
  }

  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if (!collected_input(params, input, table)) continue;
    for (zaf_sect *s = input->sections; s; s = s->next) {
      if (s->gc_mark || (s->flags & ZAF_SECT_EXCLUDE) || !is_root(params, s)) continue;
      if (!_zaf_elf_gc_mark_section(params, s, backend->gc_mark_hook)) return false;
    }
  }
  if (backend->gc_mark_extra_sections && !backend->gc_mark_extra_sections(params, mark_hook_fn)) return false;

  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if (!collected_input(params, input, table)) continue;
    for (zaf_sect *s = input->sections; s; s = s->next) {
      const elf_sect_data *data = zaf_elf_section_data(s);
      // The group section takes its mark from the member it points to, as no relocation leads to
      // it. This comes before the test below, so the header goes when its members go.
      if ((s->flags & ZAF_SECT_GROUP) && data->next_in_group) s->gc_mark = data->next_in_group->gc_mark;
      if (s->gc_mark || (s->flags & ZAF_SECT_EXCLUDE)) continue;
      // The sweep removes nothing from the section list; the flag alone takes the section out of
      // the output.
      s->flags |= ZAF_SECT_EXCLUDE;
      if (params->print_gc_sections && s->size != 0 && params->callbacks && params->callbacks->info_message)
        params->callbacks->info_message("removing unused section '%pA' in file '%pB'\n", s, input);
    }
  }
  return true;
}

// Scans the .eh_frame_entry sections of each input. One cookie holds the file's symbols
// throughout, while its relocation part is loaded and dropped for each section.
bool zaf_elf_gc_parse_eh_frame_entries(zaf_file *, zaf_link_params *params) {
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if (!has_linked_sections(input)) continue;
    elf_reloc_cookie cookie;
    if (!elf_reloc_cookie_init_file(&cookie, params, input, false)) return false;
    bool ok = true;
    for (zaf_sect *s = input->sections; s && ok; s = s->next) {
      if (strncmp(s->name, ".eh_frame_entry", 15) != 0) continue;
      if (!elf_reloc_cookie_init_section(&cookie, params, input, s, false)) continue;
      ok = _zaf_elf_eh_frame_entry_scan(params, s, &cookie);
      // Relocations cached in link_relocs belong to the section and must survive; only a private
      // copy is freed.
      if (cookie.begin && zaf_elf_section_data(s)->link_relocs != cookie.begin) free(cookie.begin);
      // Cleared so that the final release of the cookie does not touch an array that is already
      // gone.
      cookie.begin = cookie.current = cookie.end = nullptr;
    }
    elf_reloc_cookie_release(&cookie, nullptr);
    if (!ok) return false;
  }
  return true;
}

// ---- Editing after layout ----------------------------------------------------------------------

int zaf_elf_link_discard_info(zaf_file *output, zaf_link_params *params) {
  // The result is 1 if anything was changed, 0 if not, and -1 on error. The chained inputs of the
  // output sections are walked, so input sections must already be assigned to them.
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table || params->traditional_format) return 0;
  int result = 0;
  const bool compact = params->eh_frame_hdr_kind == 2;

  zaf_sect *stab = zaf_find_section(output, ".stab");
  for (zaf_sect *s = stab ? zaf_elf_first_chained_input(stab) : nullptr; s; s = zaf_elf_next_chained_input(s)) {
    if (s->size == 0 || !(s->flags & ZAF_SECT_CONTENTS) || !(s->flags & ZAF_SECT_RELOC) ||
        s->info_kind != 1 || !is_elf_input(s->owner))
      continue;
    elf_reloc_cookie cookie;
    if (!elf_reloc_cookie_init(&cookie, params, s, false)) return -1;
    if (cookie.begin && _zaf_stabs_drop_removed_functions(s->owner, s, zaf_elf_section_data(s)->kind_data,
                                                           elf_reloc_symbol_deleted, &cookie))
      result = 1;
    elf_reloc_cookie_release(&cookie, s);
  }

  zaf_sect *eh = compact ? nullptr : zaf_find_section(output, ".eh_frame");
  if (eh) {
    bool changed = false;
    std::vector<zaf_sect *> inputs;
    for (zaf_sect *s = zaf_elf_first_chained_input(eh); s; s = zaf_elf_next_chained_input(s)) {
      // Added before the filter, because the padding step below needs every input in output order,
      // including those that are not edited.
      inputs.push_back(s);
      if (s->size == 0 || !(s->flags & ZAF_SECT_CONTENTS) || !is_elf_input(s->owner)) continue;
      elf_reloc_cookie cookie;
      if (!elf_reloc_cookie_init(&cookie, params, s, false)) return -1;
      _zaf_elf_eh_frame_scan_section(s->owner, params, s, &cookie);
      // The scan moves the cookie forward, and trimming has to start again from the first
      // relocation.
      cookie.current = cookie.begin;
      if (_zaf_elf_eh_frame_trim_section(s->owner, params, s, elf_reloc_symbol_deleted, &cookie)) changed = true;
      elf_reloc_cookie_release(&cookie, s);
    }
    // From the last input: empty ones drop out up to the first of more
    // than 4 bytes (a lone terminator); earlier ones are padded to the
    // output's alignment.  Without such an input nothing is padded.
    const uint64_t align = uint64_t{1} << eh->align_power;
    size_t i = inputs.size();
    // For sizes 24, 20, 4 and 0, the empty input is excluded, the terminator of 4 is passed over,
    // and the loop stops with i at 2. Only the first input is then a candidate for padding, as the
    // last large one is left as it is.
    for (; i > 0 && inputs[i - 1]->size <= 4; i--) {
      zaf_sect *s = inputs[i - 1];
      if (s->size == 0 && !(s->flags & ZAF_SECT_EXCLUDE)) {
        s->flags |= ZAF_SECT_EXCLUDE;
        changed = true;
      }
    }
    // inputs[i - 1] is the last of more than 4 bytes.
    for (size_t j = 0; j + 1 < i; j++) {
      zaf_sect *s = inputs[j];
      if (s->size == 0) continue;
      // A zero word ends the .eh_frame table, so a lone terminator ahead of other records would
      // hide them from the unwinder.
      ZAF_ELFLINK_ASSERT(s->size != 4);
      // Rounds up to a power of two: with an align_power of 3, a size of 20 becomes 24.
      const uint64_t rounded = (s->size + align - 1) & ~(align - 1);
      if (rounded != s->size) {
        s->size = rounded;
        changed = true;
      }
    }
    if (changed) {
      result = 1;
      // Trimming and padding move records, so global symbols defined in .eh_frame need new values.
      // It is done once, after all sizes are final.
      zaf_link_symtab_walk(table, _zaf_elf_eh_frame_adjust_global_sym, nullptr);
    }
  }

  if (zaf_sect *sframe = zaf_find_section(output, ".sframe")) {
    for (zaf_sect *s = zaf_elf_first_chained_input(sframe); s; s = zaf_elf_next_chained_input(s)) {
      if (s->size == 0 || !(s->flags & ZAF_SECT_CONTENTS) || !is_elf_input(s->owner)) continue;
      elf_reloc_cookie cookie;
      if (!elf_reloc_cookie_init(&cookie, params, s, false)) return -1;
      // Discarding works on what the parse produced, so it is tried only when the parse succeeds.
      if (zaf_elf_sframe_parse(s->owner, params, s, &cookie) &&
          zaf_elf_sframe_discard(s, elf_reloc_symbol_deleted, &cookie))
        result = 1;
      elf_reloc_cookie_release(&cookie, s);
    }
    if (!zaf_elf_sframe_set_output(output, params)) return -1;
  }

  const elf_backend_ops *backend = zaf_elf_backend(output);
  // The backend may hold tables of its own. It gets a cookie for the file's symbols with no
  // section's relocations loaded.
  if (backend->discard_section_info) {
    for (zaf_file *input = params->first_input; input; input = input->link_next) {
      if (!has_linked_sections(input)) continue;
      elf_reloc_cookie cookie;
      if (!elf_reloc_cookie_init_file(&cookie, params, input, false)) return -1;
      if (backend->discard_section_info(input, &cookie, params)) result = 1;
      elf_reloc_cookie_release(&cookie, nullptr);
    }
  }

  // The header comes last because the edits above determine how many entries it has to describe.
  if (compact && !_zaf_elf_eh_frame_entries_finish(params)) return -1;
  if (_zaf_elf_eh_frame_hdr_compute_size(params)) result = 1;
  return result;
}
