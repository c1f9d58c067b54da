// Section garbage collection of ELF links: roots, marking through
// relocations, the sweep, vtable slot pruning, and the editing of .stab,
// .eh_frame and .sframe inputs once discarded code is known.
//
// Marking never recurses: a mark puts the section on a work list, and the
// outermost _zaf_elf_gc_mark_section drains it, so chains of any length
// take no stack.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elflink.h"
#include "zaf/libzaf.h"

namespace {

// Decides which input sections survive a garbage-collecting link. Each work item pairs a flagged
// section with the hook that maps its relocations to the sections they need. Marking a section
// walks its group, relocations and unwind data, and every target found goes back through
// _zaf_elf_gc_mark_section, which queues it while a marking is running. Separate passes set
// ZAF_SECT_KEEP on sections that exported or listed symbols need, and settle debugging and
// linked-to sections by what is already marked. All of them share the gc_mark bit, which is set
// before a section is queued so that cycles end.
struct gc_work_item {
  zaf_sect *section;
  elf_gc_mark_hook_fn hook;
};

// The work list of the marking in progress, or null between markings.
thread_local std::vector<gc_work_item> *active_work = nullptr;

bool is_elf_input(const zaf_file *file) {
  // format_data is required because callers go on to read the file's ELF data without checking it
  // again.
  return file && file->target && file->target->format_flavour == ZAF_FLAVOUR_ELF && file->format_data &&
         file->format == ZAF_FORMAT_OBJECT;
}

// An ELF input whose first section is not symbols-only.
bool has_linked_sections(const zaf_file *file) {
  return is_elf_input(file) && file->sections && file->sections->info_kind != 4;
}

bool is_debug_section(const zaf_sect *section) { return (section->flags & ZAF_SECT_DEBUG) != 0; }

void report_fatal(zaf_link_params *params, const char *format, zaf_file *file, zaf_sect *section) {
  if (params->callbacks && params->callbacks->error_message) params->callbacks->error_message(format, file, section);
}

// Walks the relocations of section, marking what each keeps alive.
bool mark_section_relocs(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook) {
  if (!(section->flags & ZAF_SECT_RELOC) || section->reloc_count == 0) return true;
  elf_reloc_cookie cookie;
  if (!elf_reloc_cookie_init(&cookie, params, section, false)) return false;
  bool ok = true;
  // One relocation in the file can expand to several internal records, so the walk steps over
  // whole groups: with 3 per relocation it visits records 0, 3 and 6.
  for (; ok && cookie.current < cookie.end; cookie.current += zaf_elf_backend(section->owner)->class_ops->relocs_per_ext_reloc)
    ok = zaf_elf_gc_mark_reloc(params, section, hook, &cookie);
  // Released on failure as well, which is why the loop records ok instead of returning.
  elf_reloc_cookie_release(&cookie, section);
  return ok;
}

// What marking one section (already flagged) takes: the rest of its group,
// what its relocations, its FDEs and its .eh_frame_entry keep alive.
bool mark_one(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook,
              std::vector<gc_work_item> &work) {
  elf_sect_data *data = zaf_elf_section_data(section);
  // Group members form a ring, and each one queues only its successor. In A, B, C, marking A
  // queues B, B queues C, and C finds A marked and stops.
  if (data->next_in_group && !data->next_in_group->gc_mark) {
    data->next_in_group->gc_mark = 1;
    work.push_back({data->next_in_group, hook});
  }
  zaf_sect *eh_frame = zaf_elf_data(section->owner)->eh_frame_section;
  // The relocations of .eh_frame are not walked as a whole, since they refer to every function
  // described there and would keep them all alive.
  if (section != eh_frame && !mark_section_relocs(params, section, hook)) return false;
  // Only the FDEs that describe this section are followed, so personality routines and exception
  // tables stay just for kept code. The cookie is opened on .eh_frame because those relocations
  // belong to it.
  if (eh_frame && data->eh_frame_data && eh_frame != section) {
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

bool _zaf_elf_gc_mark_section(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook) {
  // Set before the section is queued or scanned, so a reference back to it finds it marked.
  section->gc_mark = 1;
  // In a nested call, true means queued, not scanned. A later failure is reported by the outermost
  // call alone.
  if (active_work) {
    active_work->push_back({section, hook});
    return true;
  }
  std::vector<gc_work_item> work;
  work.push_back({section, hook});
  active_work = &work;
  bool ok = true;
  // The newest item is taken first. On failure the rest of the list is dropped while the marks
  // already set remain.
  while (ok && !work.empty()) {
    const gc_work_item item = work.back();
    work.pop_back();
    ok = mark_one(params, item.section, item.hook, work);
  }
  // The list is a local variable, so the pointer must be cleared on success and failure alike;
  // otherwise the next marking would push into a dead vector.
  active_work = nullptr;
  return ok;
}

zaf_sect *zaf_elf_gc_reloc_target(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook,
                                  elf_reloc_cookie *cookie, bool *start_stop) {
  elf_rel_rec *reloc = cookie->current;
  // The symbol index is the upper part of info. With the 64-bit shift of 32, an info of
  // 0x500000002 gives index 5.
  const uint64_t index = reloc->info >> cookie->sym_shift;
  // Index 0 names no symbol, so the relocation keeps nothing alive.
  if (index == 0) return nullptr;
  // The binding is tested as well as the range, so a non-local symbol found among the local ones
  // is resolved through the entries below.
  if (index < cookie->local_count && cookie->local_syms &&
      elf_st_bind(cookie->local_syms[index].info) == STB_LOCAL)
    return hook(section, params, reloc, nullptr, &cookie->local_syms[index]);

  elf_link_sym *entry = nullptr;
  // Global entries are stored from first_global on: with first_global 10, index 12 is entries[2].
  // The lower bound is tested first because the subtraction is unsigned.
  if (cookie->entries && index >= cookie->first_global && index - cookie->first_global < cookie->entry_count)
    entry = cookie->entries[index - cookie->first_global];
  if (!entry) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    if (params->callbacks && params->callbacks->error_message)
      params->callbacks->error_message("%F%P: corrupt input: %pB\n", cookie->file);
    return nullptr;
  }
  const zaf_link_symtab *table = params->symtab;
  entry = elf_link_follow(table, entry);
  // Remembered before the mark is set, to tell the first reference to this symbol from later ones.
  const bool was_marked = (entry->elf_flags[1] & ELF_LINK_MARK) != 0;
  entry->elf_flags[1] |= ELF_LINK_MARK;
  // The weak aliases form a ring through alias.
  uint64_t steps = 0;
  // Ends at a null link, on return to entry, or once the steps exceed the number of table entries,
  // so a ring that never leads back to entry cannot loop forever.
  for (elf_link_sym *alias = entry->alias; alias && alias != entry && steps <= table->entry_count;
       alias = alias->alias, steps++)
    alias->elf_flags[1] |= ELF_LINK_MARK;

  // Applies to the first reference to a start/stop symbol that the linker script did not define.
  // Later references find the mark and go to the hook like any other symbol.
  if ((entry->elf_flags[2] & ELF_LINK_START_STOP) && !(entry->flags & ZAF_LINK_SYM_SCRIPT_DEFINED) && !was_marked) {
    // With start_stop_gc, such a reference does not keep the sections it delimits.
    if (params->start_stop_gc) return nullptr;
    if (start_stop && elf_link_is_defined(entry)) {
      *start_stop = true;
      return entry->u.def.section;
    }
  }
  return hook(section, params, reloc, entry, nullptr);
}

bool zaf_elf_gc_mark_reloc(zaf_link_params *params, zaf_sect *section, elf_gc_mark_hook_fn hook,
                           elf_reloc_cookie *cookie) {
  bool start_stop = false;
  zaf_sect *target = zaf_elf_gc_reloc_target(params, section, hook, cookie, &start_stop);
  // An ordinary target takes one turn. For a start/stop symbol each turn marks one section and
  // then looks for another unmarked one of that name, so the loop ends when none is left.
  while (target) {
    if (!target->gc_mark) {
      zaf_file *owner = target->owner;
      // Scanning needs ELF data, so a target with no owner, of another format or in a shared
      // library is only flagged.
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
    // Starts over from the first input on each turn; sections handled earlier are skipped by their
    // mark.
    for (zaf_file *input = params->first_input; input && !next; input = input->link_next)
      for (zaf_sect *s = input->sections; s && !next; s = s->next)
        if (!s->gc_mark && s != target && strcmp(s->name, name) == 0) next = s;
    target = next;
  }
  return true;
}

zaf_sect *_zaf_elf_gc_target_section(zaf_sect *section, zaf_link_params *, elf_rel_rec *, elf_link_sym *entry,
                                     elf_sym_rec *symbol) {
  // The entry takes precedence over the local symbol. A common symbol leads to the section set
  // aside for it, and an undefined one leads nowhere.
  if (entry) {
    if (elf_link_is_defined(entry)) return entry->u.def.section;
    if (elf_link_kind(entry) == ZAF_LINK_ENTRY_COMMON && entry->u.common.common_info)
      return entry->u.common.common_info->section;
    return nullptr;
  }
  // Index 0 is undefined. Negative values must be stopped here too, since the cast below would
  // turn -1 into 4294967295.
  if (!symbol || symbol->shndx <= 0 || !section || !section->owner) return nullptr;
  return zaf_elf_section_by_index(section->owner, static_cast<uint32_t>(symbol->shndx));
}

zaf_sect *elf_gc_debug_section_target(zaf_sect *section, zaf_link_params *params, elf_rel_rec *reloc,
                                      elf_link_sym *entry, elf_sym_rec *symbol) {
  // Undefined and common symbols are dropped first, so commons never reach the default hook from
  // here.
  if (entry && !elf_link_is_defined(entry)) return nullptr;
  zaf_sect *target = _zaf_elf_gc_target_section(section, params, reloc, entry, symbol);
  // The filter lets debugging sections keep other debugging sections alive without bringing back
  // the code they describe.
  return target && is_debug_section(target) ? target : nullptr;
}

namespace {

// Whether the version script makes name local: some node lists it as
// local and none as global.
bool version_script_hides(zaf_link_params *params, const char *name) {
  bool local = false;
  for (elf_version_node *node = params->version_tree; node; node = node->next) {
    if (!node->match) continue;
    // A global match in any node wins at once, while a local match is only remembered until all
    // nodes are seen. With local * in one node and global foo in another, foo stays visible and
    // bar is hidden.
    if (node->globals && node->match(node->globals, nullptr, name)) return false;
    if (node->locals && node->match(node->locals, nullptr, name)) local = true;
  }
  return local;
}

bool no_alloc_load_reloc(const zaf_sect *s) {
  return (s->flags & (ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_RELOC)) == 0;
}

}  // namespace

// Runs after the roots have been marked, since its choices depend on gc_mark. It settles linked-to
// and linker-made sections, then adds debugging sections for files with kept code, drops line
// fragments of discarded code, and last follows references between the debugging sections that
// remain.
bool _zaf_elf_gc_mark_extra(zaf_link_params *params, elf_gc_mark_fn mark) {
  bool fragmented_lines = false;
  bool debug_kept = false;
  std::vector<zaf_sect *> chain;
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if (!has_linked_sections(input)) continue;
    bool kept_code = false;
    for (zaf_sect *s = input->sections; s; s = s->next) {
      // Flagged directly without being queued, so its relocations are not followed.
      if (s->flags & ZAF_SECT_LINKER_MADE) s->gc_mark = 1;
      const elf_sect_data *data = zaf_elf_section_data(s);
      // Notes do not count as kept content; a file whose only surviving allocated section is a
      // note does not keep its debugging sections.
      if (s->gc_mark && (s->flags & ZAF_SECT_ALLOC) && data->header.type != SHT_NOTE) {
        kept_code = true;
      } else if (!s->gc_mark && data->linked_to) {
        // Follow the linked-to chain (each section once) to a marked one.
        chain.clear();
        bool reaches = false;
        // Being linked to a kept section, directly or through others, is enough: if A links to B
        // and B to a marked C, then A is kept.
        for (zaf_sect *l = data->linked_to; l; l = zaf_elf_section_data(l)->linked_to) {
          if (l->gc_mark) {
            reaches = true;
            break;
          }
          bool seen = false;
          for (zaf_sect *c : chain) seen |= c == l;
          // A repeated section means a cycle without a marked member. A section outside an ELF
          // object has no linked-to data to read, so the walk stops there too.
          if (seen || !is_elf_input(l->owner)) break;
          chain.push_back(l);
        }
        if (reaches && !mark(params, s)) return false;
      }
      // The prefix is 12 characters long with its final dot, so .debug_line.text.foo matches and
      // plain .debug_line does not.
      if (is_debug_section(s) && strncmp(s->name, ".debug_line.", 12) == 0) fragmented_lines = true;
      // Without a linked-to section it cannot be told which function the entries belong to, so the
      // link is refused whether or not the section is marked.
      if (!data->linked_to && strcmp(s->name, "__patchable_function_entries") == 0) {
        zaf_set_error(ZAF_E_BAD_VALUE);
        report_fatal(params, "%F%P: %pB(%pA): error: need linked-to section for --gc-sections\n", input, s);
        return false;
      }
    }
    // Debugging data of a file that contributes nothing else is left to be discarded.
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
        // Goes once round the group ring, with the file's section count as a limit. One member of
        // ordinary loaded code clears both flags, and the group is then not kept on this ground.
        do {
          all_debug &= is_debug_section(member);
          all_bare &= no_alloc_load_reloc(member);
          member = zaf_elf_section_data(member)->next_in_group;
        } while (member && member != s && ++steps < input->section_count + 1);
        if ((all_debug || all_bare) && !mark(params, s)) return false;
      } else if ((is_debug_section(s) || no_alloc_load_reloc(s)) && !data->linked_to) {
        // Sections with a linked-to target are left out, as the first loop has already decided
        // them by that target.
        if (!mark(params, s)) return false;
      }
    }
  }
  if (fragmented_lines) {
    for (zaf_file *input = params->first_input; input; input = input->link_next) {
      if (!has_linked_sections(input)) continue;
      for (zaf_sect *code = input->sections; code; code = code->next) {
        if (code->gc_mark || !(code->flags & ZAF_SECT_CODE)) continue;
        const size_t code_length = strlen(code->name);
        for (zaf_sect *s = input->sections; s; s = s->next) {
          if (!s->gc_mark || !is_debug_section(s)) continue;
          const size_t length = strlen(s->name);
          // The fragment belongs to the discarded code if its name ends in the code section's
          // name. For .text.foo and .debug_line.text.foo the lengths are 9 and 20, so the
          // comparison starts at offset 11 and matches.
          if (length > code_length && strcmp(s->name + length - code_length, code->name) == 0) s->gc_mark = 0;
        }
      }
    }
  }
  for (zaf_file *input = params->first_input; input && !debug_kept; input = input->link_next)
    if (has_linked_sections(input))
      for (zaf_sect *s = input->sections; s && !debug_kept; s = s->next) debug_kept = s->gc_mark && is_debug_section(s);
  if (debug_kept) {
    for (zaf_file *input = params->first_input; input; input = input->link_next) {
      if (!has_linked_sections(input)) continue;
      // These sections are marked already but go through marking again on purpose, so that their
      // relocations are walked with the hook that accepts only debugging targets.
      for (zaf_sect *s = input->sections; s; s = s->next)
        if (s->gc_mark && is_debug_section(s) && !_zaf_elf_gc_mark_section(params, s, elf_gc_debug_section_target))
          return false;
    }
  }
  return true;
}

// Called per symbol; it returns true on every path, so a symbol that needs nothing does not end
// the traversal.
bool _zaf_elf_gc_keep_dynamic_refs(elf_link_sym *entry, void *data) {
  auto *params = static_cast<zaf_link_params *>(data);
  if (elf_link_kind(entry) == ZAF_LINK_ENTRY_WARNING) entry = elf_link_follow(params->symtab, entry);
  if (!elf_link_is_defined(entry) || !entry->u.def.section) return true;
  if ((entry->elf_flags[2] & ELF_LINK_START_STOP) && !(entry->flags & ZAF_LINK_SYM_SCRIPT_DEFINED) &&
      params->start_stop_gc)
    return true;
  zaf_sect *section = entry->u.def.section;
  const uint8_t visibility = entry->other & 3;
  // A reference from a shared library keeps the definition, unless the symbol was forced local and
  // so cannot be reached from there.
  bool keep = (entry->elf_flags[0] & ELF_LINK_REF_DYNAMIC) && !(entry->elf_flags[1] & ELF_LINK_FORCED_LOCAL);
  // Only default (0) and protected (3) visibility can be exported; internal and hidden symbols are
  // left to ordinary marking.
  if (!keep && elf_link_defined_here(entry) && (visibility == 0 || visibility == 3)) {
    bool exported = !elf_link_output_is_executable(params) || params->gc_keep_exported || params->export_dynamic;
    // In an executable without a general export option, a symbol can still be exported by matching
    // the dynamic list.
    if (!exported && (entry->elf_flags[1] & ELF_LINK_DYNAMIC) && params->dynamic_export_list &&
        params->dynamic_export_list->match)
      exported = params->dynamic_export_list->match(params->dynamic_export_list->globals, nullptr, entry->key) !=
                 nullptr;
    if (exported) {
      // An entry that already carries a version is kept without asking the script; other names
      // must not be made local by it.
      keep = entry->version || !version_script_hides(params, entry->key);
    }
  }
  // Only the keep flag is set. gc_mark is untouched, so nothing this section refers to is followed
  // yet.
  if (keep) section->flags |= ZAF_SECT_KEEP;
  return true;
}

void _zaf_elf_gc_keep_listed(zaf_link_params *params) {
  if (!params->symtab) return;
  for (zaf_link_name_list *name = params->gc_keep_sections; name; name = name->next) {
    // The listed names are looked up as symbols, without creating them, and it is the section
    // defining each one that is kept. Unknown or undefined names are passed over silently.
    auto *entry = static_cast<elf_link_sym *>(
        reinterpret_cast<zaf_link_sym *>(zaf_strhash_lookup(params->symtab, name->name, false, false)));
    if (!entry || !elf_link_is_defined(entry)) continue;
    zaf_sect *section = entry->u.def.section;
    // A section that belongs to no file is left alone.
    if (section && section->owner) section->flags |= ZAF_SECT_KEEP;
  }
}
