// Sizing the dynamic sections of a link once all its inputs were added:
// exporting and adjusting the dynamic symbols, the version definitions and
// needs, the stack flags and the standard dynamic tags.
#include <cstdlib>
#include <cstring>

#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-phdrs.h"
#include "zaf/elf/elf-syms.h"
#include "util/util.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

constexpr uint32_t SYMBOLS_ONLY = 4;  // zaf_sect.info_kind of a symbols-only input section
// What add_string returns on failure; as offset 0 is a usable string reference, callers compare
// with this value and never test for zero.
constexpr uint64_t NO_STRING = static_cast<uint64_t>(-1);
constexpr uint8_t STV_DEFAULT = 0;
constexpr uint8_t STV_INTERNAL = 1;

// Dynamic tags and flags written here.
enum : int64_t {
  TAG_INIT = 12,
  TAG_FINI = 13,
  TAG_SONAME = 14,
  TAG_RPATH = 15,
  TAG_SYMBOLIC = 16,
  TAG_BIND_NOW = 24,
  TAG_INIT_ARRAY = 25,
  TAG_FINI_ARRAY = 26,
  TAG_INIT_ARRAYSZ = 27,
  TAG_FINI_ARRAYSZ = 28,
  TAG_RUNPATH = 29,
  TAG_FLAGS = 30,
  TAG_PREINIT_ARRAY = 32,
  TAG_PREINIT_ARRAYSZ = 33,
  TAG_GNU_FLAGS_1 = 0x6ffffdf4,
  TAG_DEPAUDIT = 0x6ffffefb,
  TAG_AUDIT = 0x6ffffefc,
  TAG_FLAGS_1 = 0x6ffffffb,
  TAG_VERDEFNUM = 0x6ffffffd,
  TAG_VERNEEDNUM = 0x6fffffff,
  TAG_AUXILIARY = 0x7ffffffd,
  TAG_FILTER = 0x7fffffff,
};
constexpr uint64_t DF_SYMBOLIC = 0x2;
constexpr uint64_t DF_BIND_NOW = 0x8;
constexpr uint64_t DF_STATIC_TLS = 0x10;
// The sum of three bits, 0x8 + 0x20 + 0x40; push_closing_tags clears them from DT_FLAGS_1 unless
// the output is a shared library.
constexpr uint64_t DF_1_NOT_FOR_EXECUTABLES = 0x68;  // NODELETE, INITFIRST, NOOPEN

// Version definition and need records.
constexpr uint32_t VERDEF_SIZE = 20, VERDAUX_SIZE = 8, VERNEED_SIZE = 16, VERNAUX_SIZE = 16;
constexpr uint64_t VER_FLG_BASE = 1, VER_FLG_WEAK = 2;

bool has0(const elf_link_sym *e, uint8_t bit) { return (e->elf_flags[0] & bit) != 0; }
bool has1(const elf_link_sym *e, uint8_t bit) { return (e->elf_flags[1] & bit) != 0; }
bool has2(const elf_link_sym *e, uint8_t bit) { return (e->elf_flags[2] & bit) != 0; }
bool is_shared(const zaf_link_params *p) { return p->output_kind == ZAF_LINK_SHARED; }
bool is_relocatable(const zaf_link_params *p) { return p->output_kind == ZAF_LINK_RELOCATABLE; }
// Tests bit 0 of the output kind, so this depends on the numeric values of the kinds: an odd one
// counts as position independent. Renumbering them would change the PLT decision in
// elf_link_settle_sym_flags.
bool is_pic(const zaf_link_params *p) { return (p->output_kind & 1) != 0; }

// The backend of the link's output, or null.
const elf_backend_ops *output_backend(const zaf_link_params *params) {
  // The flavour is tested first because the backend is only looked up for an ELF output; callers
  // must be ready for null.
  return params->output && params->output->target->format_flavour == ZAF_FLAVOUR_ELF
             ? zaf_elf_backend(params->output)
             : nullptr;
}

// Does nothing when the output has no ELF backend or the backend has no hook, so a caller can't
// take the entry to be hidden afterwards.
void hide(zaf_link_params *params, elf_link_sym *entry, bool force_local) {
  const elf_backend_ops *backend = output_backend(params);
  if (backend && backend->hide_symbol) backend->hide_symbol(params, entry, force_local);
}

// Without a version script no symbol is hidden, whatever its name.
bool version_hides(const zaf_link_params *params, const elf_link_sym *entry) {
  return params->version_tree && zaf_link_version_hides_sym(params->version_tree, entry->key);
}

// The section of a defined entry's file, or null.
zaf_file *definition_file(const elf_link_sym *entry) {
  // Gives the owning file, not the section. Null covers an entry that is not defined, one without
  // a section and a section without an owner.
  return elf_link_is_defined(entry) && entry->u.def.section ? entry->u.def.section->owner : nullptr;
}

// The table's string pool is checked before it is used, and a missing one gives the same NO_STRING
// result as a failed add.
uint64_t add_string(elf_link_symtab *table, const char *text) {
  if (!elf_link_dynstr(table)) return NO_STRING;
  return zaf_elf_strpool_add(table->dynstr, text, false);
}

bool push(zaf_link_params *params, int64_t tag, uint64_t value) {
  return zaf_elf_link_push_dynamic_tag(params, tag, value);
}

// A string tag: the text enters .dynstr and the tag takes its reference.
bool push_string(zaf_link_params *params, elf_link_symtab *table, int64_t tag, const char *text) {
  const uint64_t index = add_string(table, text);
  return index != NO_STRING && push(params, tag, index);
}

// Only sets the flag; size and contents stay as they are. push_option_tags tests the same flag on
// .dynstr to decide whether the symbol table tags are wanted.
void exclude(zaf_sect *section) { section->flags |= ZAF_SECT_EXCLUDE; }

// Whether an input section of the link goes to output section out.
bool has_input_sections(const zaf_link_params *params, const zaf_sect *out) {
  // Scans the sections of the inputs until one matches, so it gives an answer only once input
  // sections have been assigned their output sections.
  for (zaf_file *input = params->first_input; input; input = input->link_next)
    for (zaf_sect *s = input->sections; s; s = s->next)
      if (s->output_section == out) return true;
  return false;
}

// Defines name as an absolute, defined, dynamic object symbol of the holder.
elf_link_sym *define_version_symbol(zaf_link_params *params, zaf_file *holder, const char *name,
                                    elf_version_node *node) {
  const elf_backend_ops *backend = zaf_elf_backend(holder);
  zaf_link_sym *found = nullptr;
  // The symbol gets value 0 in the absolute section, since it stands for a version name and not
  // for an address.
  if (!_zaf_generic_link_add_one_symbol(params, holder, name, ZAF_SYM_GLOBAL, &zaf_abs_section, 0, nullptr, false,
                                        (backend->flags & ELF_BACKEND_COLLECT_SYMBOLS) != 0, &found))
    return nullptr;
  // An add that succeeds but hands back no entry is turned into an error, because the code below
  // writes through the pointer.
  if (!found) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return nullptr;
  }
  auto *entry = static_cast<elf_link_sym *>(found);
  // The generic add knows nothing of the ELF flags, so they are set by hand. With the non-ELF mark
  // left on, elf_link_settle_sym_flags would take its branch for symbols from foreign objects.
  entry->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NON_ELF);
  entry->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
  entry->type = STT_OBJECT;
  entry->version = node;
  // Making the entry dynamic comes last and is required: size_version_definitions uses the entry's
  // dynstr_index as the name offset of the version record.
  if (!zaf_elf_link_make_sym_dynamic(params, entry)) return nullptr;
  return entry;
}

// ---- Version definitions ----------------------------------------------------------------

uint64_t dependency_count(const elf_version_node *node) {
  // Counts the listed dependencies only; the aux entry for the node's own name comes on top, hence
  // the deps + 1 in the size and offset sums.
  uint64_t count = 0;
  for (const elf_version_dep *d = node->deps; d; d = d->next) count++;
  return count;
}

// Returns the node itself when it is numbered, so a loop must pass node->next to advance. Nodes
// with version 0 get no record, and sizing and writing both use this function so that they agree
// on which nodes count.
elf_version_node *next_numbered(elf_version_node *node) {
  while (node && node->version == 0) node = node->next;
  return node;
}

// Both aux and next are byte distances from the start of this record, not from the section; a next
// of 0 ends the chain.
void write_verdef(zaf_file *output, unsigned char *at, uint64_t flags, uint64_t index, uint64_t count, uint64_t hash,
                  uint64_t aux, uint64_t next) {
  elf_verdef_rec rec{};
  rec.version = 1;
  rec.flags = flags;
  rec.index = index;
  rec.aux_count = count;
  rec.hash = hash;
  rec.aux_offset = aux;
  rec.next_offset = next;
  zaf_elf_verdef_out(output, &rec, reinterpret_cast<elf_ext_verdef *>(at));
}

// Here next is the distance to the following aux entry of the same definition, 0 for the last one.
void write_verdaux(zaf_file *output, unsigned char *at, uint64_t name, uint64_t next) {
  elf_verdaux_rec rec{};
  rec.name_offset = name;
  rec.next_offset = next;
  zaf_elf_verdaux_out(output, &rec, reinterpret_cast<elf_ext_verdaux *>(at));
}

// .gnu.version_d: the base definition (and the default one) naming the
// output, then one record per numbered version node.
bool size_version_definitions(zaf_file *output, zaf_link_params *params, elf_link_symtab *table,
                              const char *soname, uint64_t soname_index) {
  zaf_sect *verdef = zaf_find_section(table->dynobj, ".gnu.version_d");
  ZAF_ELFLINK_ASSERT(verdef != nullptr);
  if (!verdef) return true;
  elf_version_node *first = next_numbered(params->version_tree);
  const bool with_default = params->default_version;
  // With neither numbered nodes nor a default version there is nothing to define, so the section
  // is dropped before anything is allocated or any symbol is made.
  if (!first && !with_default) {
    exclude(verdef);
    return true;
  }
  // The base needs 20 + 8 = 28 bytes, and the default definition only 20 more, since it has no aux
  // entry of its own. A plain node then adds 28 and a node with one dependency 36, so base, plain
  // node and dependent node take 92 bytes.
  uint64_t size = VERDEF_SIZE + VERDAUX_SIZE + (with_default ? VERDEF_SIZE : 0);
  uint64_t definitions = with_default ? 2 : 1;
  for (elf_version_node *node = first; node; node = next_numbered(node->next)) {
    // Offsets are 32-bit words: the section stays below 4 GiB.
    const uint64_t deps = dependency_count(node);
    // The sums are done in 64 bits, and the dependency count is bounded first, so the comparison
    // itself can't wrap. Failing here leaves the section and the symbol table untouched.
    if (deps > UINT32_MAX / VERDAUX_SIZE || size + VERDEF_SIZE + (deps + 1) * VERDAUX_SIZE > UINT32_MAX) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    size += VERDEF_SIZE + (deps + 1) * VERDAUX_SIZE;
    definitions++;
  }
  // The buffer comes from the output's pool, as the section keeps pointing at it after this
  // function returns. It holds exactly size bytes, so the writing loop below must follow the
  // sizing loop above record for record.
  auto *contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(output, size));
  if (!contents) return false;

  // The output's own name: its soname, else the base name of its path.
  const char *name = soname;
  uint64_t name_index = soname_index;
  if (soname) {
    // The caller already entered the soname for DT_SONAME; this record is a second user of the
    // same string and takes its own reference.
    zaf_elf_strpool_ref(table->dynstr, soname_index);
  } else {
    name = path_last_component(output->path ? output->path : "");
    name_index = add_string(table, name);
    if (name_index == NO_STRING) return false;
  }
  const uint64_t hash = zaf_elf_hash_sysv(name);
  unsigned char *p = contents;
  // The layout with a default version is base at 0, default at 20, shared aux at 40, first node at
  // 48, so the base's aux distance is 40 and its next is 20. Without one the aux follows at 20 and
  // next is 28; that always leads to a node, because the case with neither was dropped above.
  write_verdef(output, p, VER_FLG_BASE, 1, 1, hash, with_default ? 2 * VERDEF_SIZE : VERDEF_SIZE,
               with_default ? VERDEF_SIZE : VERDEF_SIZE + VERDAUX_SIZE);
  p += VERDEF_SIZE;
  if (with_default) {
    // The output's own name becomes a symbol with no version node, as the default definition does
    // not come from the script.
    if (!define_version_symbol(params, table->dynobj, name, nullptr)) return false;
    // The default definition shares the base's aux entry.
    write_verdef(output, p, 0, 2, 1, hash, VERDEF_SIZE, first ? VERDEF_SIZE + VERDAUX_SIZE : 0);
    p += VERDEF_SIZE;
  }
  // Written once for the base and the default definition alike, which is why both carry an aux
  // count of 1.
  write_verdaux(output, p, name_index, 0);
  p += VERDAUX_SIZE;

  for (elf_version_node *node = first; node; node = next_numbered(node->next)) {
    // The symbol must exist before the record is written, because its dynstr_index supplies the
    // name offset in the first aux entry.
    elf_link_sym *entry = define_version_symbol(params, table->dynobj, node->name, node);
    if (!entry) return false;
    const uint64_t deps = dependency_count(node);
    // A node that lists no symbols and is not used by any is marked weak.
    const uint64_t flags = !node->globals && !node->locals && !node->used ? VER_FLG_WEAK : 0;
    // Index 1 belongs to the base and 2 to the default definition when there is one, so node
    // version 1 becomes index 2 or 3.
    const uint64_t index = node->version + (with_default ? 2 : 1);
    // The distance skips this record and its aux entries: with two dependencies it is 20 + 3 * 8 =
    // 44. Looking ahead with next_numbered makes the last numbered node end the chain even when
    // unnumbered ones follow it.
    const uint64_t next = next_numbered(node->next) ? VERDEF_SIZE + (deps + 1) * VERDAUX_SIZE : 0;
    write_verdef(output, p, flags, index, deps + 1, zaf_elf_hash_sysv(node->name), VERDEF_SIZE, next);
    p += VERDEF_SIZE;
    // The symbol holds one reference to the name and the version record takes another, so dropping
    // the symbol's reference does not lose the string.
    zaf_elf_strpool_ref(table->dynstr, entry->dynstr_index);
    // Recorded for the nodes still to come: a later node that depends on this one finds the offset
    // here and need not add the string again.
    node->dynstr_index = static_cast<int64_t>(entry->dynstr_index);
    write_verdaux(output, p, entry->dynstr_index, deps ? VERDAUX_SIZE : 0);
    p += VERDAUX_SIZE;
    for (elf_version_dep *d = node->deps; d; d = d->next) {
      // Stays 0 for a dependency that has no node or whose node has no name; the aux entry is
      // still written, since it was counted in the size.
      uint64_t dep_index = 0;
      // A negative offset means that the node's name has not been recorded yet, as when the
      // dependency comes later in the list or is unnumbered. Its name is then added to the pool
      // directly.
      if (d->node && d->node->dynstr_index >= 0) {
        dep_index = static_cast<uint64_t>(d->node->dynstr_index);
        zaf_elf_strpool_ref(table->dynstr, dep_index);
      } else if (d->node && d->node->name) {
        dep_index = add_string(table, d->node->name);
        if (dep_index == NO_STRING) return false;
      }
      write_verdaux(output, p, dep_index, d->next ? VERDAUX_SIZE : 0);
      p += VERDAUX_SIZE;
    }
  }
  // The section is filled in only after the last record was written, so an early failure leaves no
  // half-built contents attached to it.
  verdef->size = size;
  verdef->contents = contents;
  // The count includes the base and the default definition. size_version_needs starts its
  // numbering from it, and push_closing_tags uses it both as the DT_VERDEFNUM value and as the
  // test for emitting the tags.
  zaf_elf_data(output)->verdef_count = static_cast<uint32_t>(definitions);
  return true;
}

// ---- Version needs ----------------------------------------------------------------------

bool size_version_needs(zaf_file *output, zaf_link_params *params, elf_link_symtab *table) {
  zaf_sect *verneed = zaf_find_section(table->dynobj, ".gnu.version_r");
  ZAF_ELFLINK_ASSERT(verneed != nullptr);
  if (!verneed) return true;
  elf_file_data *data = zaf_elf_data(output);
  // The list and its count are reset before the walk, so the needs sized below come from this run
  // alone.
  data->verneeds = nullptr;
  data->verneed_count = 0;
  // The walk is seeded with the number of definitions, or 1 when there are none, so
  // size_version_definitions has to run first.
  elf_link_need_walk need{output, params, data->verdef_count ? data->verdef_count : 1u, false};
  zaf_link_symtab_walk(table, elf_link_collect_version_need, &need);
  if (need.failed) return false;
  // The backend may add a need of its own; this must happen before the counting pass, or the
  // buffer would be too small for it.
  if (const elf_backend_ops *backend = zaf_elf_backend(output); backend->add_relr_version_need) {
    backend->add_relr_version_need(&need);
    if (need.failed) return false;
  }
  uint64_t size = 0, needs = 0;
  // The first pass stores each file's aux count, which the second pass needs for the distance to
  // the next file's record. Both record kinds are 16 bytes, so a file with three needed versions
  // takes 16 * 4 = 64.
  for (elf_verneed_rec *n = data->verneeds; n; n = n->next) {
    uint64_t count = 0;
    for (elf_vernaux_rec *a = n->aux; a; a = a->next) count++;
    n->aux_count = count;
    size += VERNEED_SIZE * (count + 1);
    needs++;
  }
  // The section is dropped and verneed_count stays 0, which keeps push_closing_tags from emitting
  // DT_VERNEED.
  if (!needs) {
    exclude(verneed);
    return true;
  }
  auto *contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(output, size));
  if (!contents) return false;
  unsigned char *p = contents;
  for (elf_verneed_rec *n = data->verneeds; n; n = n->next) {
    // The name is looked for in order of preference: the library's needed name, then the name
    // stored in the record, then the last component of its path.
    const char *file_name = n->file ? zaf_elf_get_needed_name(n->file) : nullptr;
    if (!file_name)
      file_name = n->file_name ? n->file_name : path_last_component(n->file && n->file->path ? n->file->path : "");
    n->file_offset = add_string(table, file_name);
    if (n->file_offset == NO_STRING) return false;
    n->version = 1;
    n->aux_offset = VERNEED_SIZE;
    // Distances count from this record: the aux entries start right after its 16 bytes, and the
    // next file follows the last of them. The last file gets 0.
    n->next_offset = n->next ? VERNEED_SIZE * (n->aux_count + 1) : 0;
    zaf_elf_verneed_out(output, n, reinterpret_cast<elf_ext_verneed *>(p));
    p += VERNEED_SIZE;
    for (elf_vernaux_rec *a = n->aux; a; a = a->next) {
      // The hash covers the same text whose offset is stored next, so both must be taken from one
      // name.
      a->hash = zaf_elf_hash_sysv(a->name);
      a->name_offset = add_string(table, a->name);
      if (a->name_offset == NO_STRING) return false;
      a->next_offset = a->next ? VERNAUX_SIZE : 0;
      zaf_elf_vernaux_out(output, a, reinterpret_cast<elf_ext_vernaux *>(p));
      p += VERNAUX_SIZE;
    }
  }
  // Set last, like the definitions, so the section only gets contents that were written to the
  // end.
  verneed->size = size;
  verneed->contents = contents;
  data->verneed_count = static_cast<uint32_t>(needs);
  return true;
}

// ---- Version-script globals ---------------------------------------------------------------

// A literal global of the script is found when name@version (or
// name@@version) is defined outside shared libraries.
bool mark_script_globals(zaf_file *output, zaf_link_params *params, elf_link_symtab *table) {
  const char prefix = output->target->symbol_prefix_char;
  for (elf_version_node *node = params->version_tree; node; node = node->next) {
    if (!node->name) continue;
    for (elf_version_pattern *p = node->globals; p; p = p->next) {
      // Wildcards name no single symbol to look up, and patterns already marked need no second
      // search.
      if (!(p->flags & ELF_VERSION_LITERAL) || (p->flags & ELF_VERSION_VERSIONED) || !p->pattern) continue;
      const size_t plen = strlen(p->pattern), vlen = strlen(node->name);
      // The 4 spare bytes hold an optional prefix character, up to two @ signs and the terminating
      // zero.
      char *name = static_cast<char *>(zaf_heap_alloc(plen + vlen + 4));
      if (!name) return false;
      char *q = name;
      if (prefix) *q++ = prefix;
      memcpy(q, p->pattern, plen);
      q += plen;
      *q++ = '@';
      // Copying vlen + 1 bytes brings the terminator along. For pattern foo and node V1 the first
      // name tried is foo@V1, and the lookup does not create an entry when it finds none.
      memcpy(q, node->name, vlen + 1);
      auto *found = static_cast<elf_link_sym *>(zaf_link_sym_find(table, name, false, false, false));
      if (!found || !elf_link_is_defined(found)) {
        *q = '@';
        // The write position still stands just past the first @, so a second @ goes there and the
        // node name is copied again one byte further: foo@V1 becomes foo@@V1 in the same buffer.
        memcpy(q + 1, node->name, vlen + 1);
        found = static_cast<elf_link_sym *>(zaf_link_sym_find(table, name, false, false, false));
      }
      free(name);
      // A definition that also came from a shared library does not count. The flag set here keeps
      // check_script_globals from reporting the pattern as undefined.
      if (found && elf_link_is_defined(found) && !has0(found, ELF_LINK_DEF_DYNAMIC)) p->flags |= ELF_VERSION_VERSIONED;
    }
  }
  return true;
}

// Every literal global that neither a definition nor a match found.
bool check_script_globals(const zaf_link_params *params) {
  // Goes on after a miss, so one link reports all the undefined versions before it fails. It reads
  // the flags left by mark_script_globals and so must run after it.
  bool all_found = true;
  for (const elf_version_node *node = params->version_tree; node; node = node->next)
    for (const elf_version_pattern *p = node->globals; p; p = p->next)
      if ((p->flags & ELF_VERSION_LITERAL) && !(p->flags & (ELF_VERSION_VERSIONED | ELF_VERSION_MATCHED))) {
        _zaf_report_error("%s: undefined version: %s", p->pattern, node->name ? node->name : "");
        all_found = false;
      }
  if (!all_found) zaf_set_error(ZAF_E_BAD_VALUE);
  return all_found;
}

// ---- The executable stack ------------------------------------------------------------------

bool decide_stack(zaf_file *output, zaf_link_params *params) {
  elf_file_data *data = zaf_elf_data(output);
  // An output without ELF output data has no stack flags to decide, and that is not an error.
  if (!data || !data->output) return true;
  // A reference, so the assignments below change the output's flags directly; on the paths that
  // assign nothing the earlier value stays.
  uint32_t &flags = data->output->stack_flags;
  // The explicit options come before the input notes: execstack wins over noexecstack, and either
  // one ends the decision without looking at the inputs.
  if (params->execstack) {
    flags = PF_R | PF_W | PF_X;
    // For the explicit option only level 1 gives a message, whereas a stack made executable by an
    // input is reported at any level but 0.
    if (params->execstack_level == 1) {
      if (params->execstack_errors) {
        _zaf_report_error("error: creating an executable stack because of -z execstack command line option");
        zaf_set_error(ZAF_E_INVALID_OPERATION);
        return false;
      }
      _zaf_report_error("warning: enabling an executable stack because of -z execstack command line option");
    }
    return true;
  }
  if (params->noexecstack) {
    flags = PF_R | PF_W;
    return true;
  }
  const elf_backend_ops *backend = zaf_elf_backend(output);
  // An input without a note asks for an executable stack only when the backend has that convention
  // and the link accepts it; otherwise its absence is ignored.
  const bool missing_is_exec = (backend->flags & ELF_BACKEND_NO_STACK_NOTE_EXEC) && params->no_note_means_execstack;
  zaf_sect *note_seen = nullptr;
  zaf_file *with_exec_note = nullptr, *without_note = nullptr;
  zaf_sect *exec_note = nullptr;
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    // Shared libraries, executables and plugin objects have no say in this output's stack, so a
    // missing note in them must not count either.
    if (!elf_link_is_elf_file(input) || (input->flags & (ZAF_FILE_DYNAMIC | ZAF_FILE_EXECUTABLE | ZAF_FILE_PLUGIN_OBJECT)))
      continue;
    if (!input->sections || input->sections->info_kind == SYMBOLS_ONLY) continue;
    if (zaf_sect *note = zaf_find_section(input, ".note.GNU-stack")) {
      note_seen = note;
      // The note speaks through its code flag, not its contents. One executable note settles the
      // matter, so the scan stops there.
      if (note->flags & ZAF_SECT_CODE) {
        with_exec_note = input;
        exec_note = note;
        break;
      }
    } else if (missing_is_exec && !without_note) {
      // Only the first such input is kept, for the message. The scan goes on, because a later
      // executable note is the stronger reason and is the one reported.
      without_note = input;
    }
  }
  if (with_exec_note || without_note) {
    flags = PF_R | PF_W | PF_X;
    // In a relocatable link the request has to survive into the output object, so its note section
    // is marked as code too for the next link to see.
    if (exec_note && is_relocatable(params) && exec_note->output_section &&
        exec_note->output_section != &zaf_abs_section)
      exec_note->output_section->flags |= ZAF_SECT_CODE;
    if (params->execstack_level != 0) {
      const bool error = params->execstack_errors;
      if (with_exec_note) {
        if (error) {
          _zaf_report_error("error: %s: is triggering the generation of an executable stack (because it has an "
                            "executable .note.GNU-stack section)",
                            with_exec_note->path);
          zaf_set_error(ZAF_E_INVALID_OPERATION);
          return false;
        }
        _zaf_report_error("warning: %s: requires executable stack (because the .note.GNU-stack section is "
                          "executable)",
                          with_exec_note->path);
      } else {
        if (error) {
          _zaf_report_error("error: %s: is triggering the generation of an executable stack because it does not "
                            "have a .note.GNU-stack section",
                            without_note->path);
          zaf_set_error(ZAF_E_INVALID_OPERATION);
          return false;
        }
        _zaf_report_error("warning: %s: missing .note.GNU-stack section implies executable stack",
                          without_note->path);
        _zaf_report_error("NOTE: This behaviour is deprecated and will be removed in a future version of the linker");
      }
    }
    return true;
  }
  // A note that was seen without the code flag, or an explicit stack size, asks for a plain
  // read-write stack. With neither, the flags are left alone.
  if (note_seen || params->stack_size > 0) flags = PF_R | PF_W;
  return true;
}

// ---- Step 7: the dynamic tags of the link's options ------------------------------------------

// DT_INIT or DT_FINI for a function the link names, when used.
bool push_function_tag(zaf_link_params *params, elf_link_symtab *table, const char *name, int64_t tag) {
  // An unnamed function, an unknown one and one that only shared libraries mention all succeed
  // without a tag; false means that pushing failed.
  if (!name) return true;
  auto *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(table, name, false, false, false));
  // Needs the regular flags in their settled state, which is why push_option_tags runs the
  // adjusting walk before this is called.
  if (!entry || !(entry->elf_flags[0] & (ELF_LINK_REF_REGULAR | ELF_LINK_DEF_REGULAR))) return true;
  return push(params, tag, 0);
}

// The array tags of an output section that received input sections.
bool push_array_tags(zaf_file *output, zaf_link_params *params, const char *name, int64_t tag, int64_t size_tag) {
  zaf_sect *out = zaf_find_section(output, name);
  // An output section that exists but received no input gets no tags, as there would be no array
  // to describe.
  if (!out || !has_input_sections(params, out)) return true;
  // The error is raised only after the inputs were searched, so each offending section is reported
  // by its file before the link fails.
  if (tag == TAG_PREINIT_ARRAY && is_shared(params)) {
    for (zaf_file *input = params->first_input; input; input = input->link_next) {
      if (!elf_link_is_elf_file(input)) continue;
      for (zaf_sect *s = input->sections; s; s = s->next) {
        const elf_sect_data *sd = zaf_elf_section_data(s);
        if (sd && sd->header.type == SHT_PREINIT_ARRAY)
          _zaf_report_error("%pB: .preinit_array section is not allowed in DSO", input);
      }
    }
    zaf_set_error(ZAF_E_SECTION_NOT_REPRESENTABLE);
    return false;
  }
  return push(params, tag, 0) && push(params, size_tag, 0);
}

bool push_option_tags(zaf_file *output, zaf_link_params *params, elf_link_symtab *table, const char *rpath,
                      const char *filter, const char *audit, const char *depaudit,
                      const char *const *auxiliary_filters) {
  // The flag bit is set in addition to the old tag and is pushed later by push_closing_tags, so it
  // has to be in place before that runs.
  if (params->symbolic) {
    if (!push(params, TAG_SYMBOLIC, 0)) return false;
    params->dt_flags |= DF_SYMBOLIC;
  }
  // The same path goes out under one tag or the other, never both.
  if (rpath && !push_string(params, table, params->new_dtags ? TAG_RUNPATH : TAG_RPATH, rpath)) return false;
  if (filter && !push_string(params, table, TAG_FILTER, filter)) return false;
  // The list ends at a null pointer, and each name gets a tag of its own.
  if (auxiliary_filters)
    for (const char *const *f = auxiliary_filters; *f; f++)
      if (!push_string(params, table, TAG_AUXILIARY, *f)) return false;
  if (audit && !push_string(params, table, TAG_AUDIT, audit)) return false;
  if (depaudit && !push_string(params, table, TAG_DEPAUDIT, depaudit)) return false;

  // The walk settles the flags of the symbols and lets the backend adjust them; the init and fini
  // lookups below read those flags.
  elf_link_size_walk walk{params, false};
  zaf_link_symtab_walk(table, elf_link_adjust_dynamic_sym, &walk);
  if (walk.failed) return false;

  if (!push_function_tag(params, table, params->init_function, TAG_INIT) ||
      !push_function_tag(params, table, params->fini_function, TAG_FINI))
    return false;
  if (!push_array_tags(output, params, ".preinit_array", TAG_PREINIT_ARRAY, TAG_PREINIT_ARRAYSZ) ||
      !push_array_tags(output, params, ".init_array", TAG_INIT_ARRAY, TAG_INIT_ARRAYSZ) ||
      !push_array_tags(output, params, ".fini_array", TAG_FINI_ARRAY, TAG_FINI_ARRAYSZ))
    return false;

  zaf_sect *dynstr = zaf_find_section(table->dynobj, ".dynstr");
  // Without a kept .dynstr there is no dynamic symbol table to describe, so the hash, string and
  // symbol tags are skipped and the call still succeeds.
  if (!dynstr || (dynstr->flags & ZAF_SECT_EXCLUDE)) return true;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  if (params->emit_sysv_hash && !push(params, DT_HASH, 0)) return false;
  // A backend that records symbols in an extended hash of its own does not get the standard tag
  // here.
  if (params->emit_gnu_hash && !backend->record_extended_hash_symbol && !push(params, DT_GNU_HASH, 0)) return false;
  if (!push(params, DT_STRTAB, 0) || !push(params, DT_SYMTAB, 0) ||
      !push(params, DT_STRSZ, table->dynstr ? zaf_elf_strpool_size(table->dynstr) : 0) ||
      !push(params, DT_SYMENT, backend->class_ops->sym_size))
    return false;
  if (params->dt_gnu_flags_1 && !push(params, TAG_GNU_FLAGS_1, params->dt_gnu_flags_1)) return false;
  return true;
}

// ---- Step 9: the version and flag tags ---------------------------------------------------------

bool push_closing_tags(zaf_file *output, zaf_link_params *params, elf_link_symtab *table) {
  const elf_file_data *data = zaf_elf_data(output);
  if (data->verdef_count && (!push(params, DT_VERDEF, 0) || !push(params, TAG_VERDEFNUM, data->verdef_count)))
    return false;
  // With the new tags any nonzero flag word is pushed as DT_FLAGS. Otherwise DT_FLAGS appears only
  // for static TLS, and immediate binding gets its separate older tag: flags of 0x8 alone give
  // DT_BIND_NOW and no DT_FLAGS.
  if (params->new_dtags) {
    if (params->dt_flags && !push(params, TAG_FLAGS, params->dt_flags)) return false;
  } else {
    if ((params->dt_flags & DF_STATIC_TLS) && !push(params, TAG_FLAGS, params->dt_flags)) return false;
    if ((params->dt_flags & DF_BIND_NOW) && !push(params, TAG_BIND_NOW, 0)) return false;
  }
  if (params->dt_flags_1) {
    // For a word of 0x9 an executable keeps only 0x1, while a shared library keeps both bits.
    if (!is_shared(params)) params->dt_flags_1 &= ~DF_1_NOT_FOR_EXECUTABLES;
    if (!push(params, TAG_FLAGS_1, params->dt_flags_1)) return false;
  }
  if (data->verneed_count && (!push(params, DT_VERNEED, 0) || !push(params, TAG_VERNEEDNUM, data->verneed_count)))
    return false;
  zaf_sect *versym = zaf_find_section(table->dynobj, ".gnu.version");
  if (data->verdef_count || data->verneed_count) {
    uint64_t section_syms = 0;
    // The count includes the null symbol at index 0, so 1 or less means that no real dynamic
    // symbol is left to carry a version.
    const uint64_t count = zaf_elf_link_renumber_dynsyms(output, params, &section_syms);
    if (versym && count <= 1) exclude(versym);
  } else if (versym) {
    // With neither definitions nor needs a version table would say nothing, so it is dropped.
    exclude(versym);
  }
  return true;
}

}  // namespace

// ---- Settling an entry's flags ----------------------------------------------------------------

bool elf_link_settle_sym_flags(zaf_link_params *params, elf_link_sym *entry) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  const elf_backend_ops *backend = output_backend(params);
  // Nothing to settle counts as success, so the walk that calls this goes on.
  if (!table || !entry || !backend) return true;
  if (has1(entry, ELF_LINK_NON_ELF)) {
    // From here on the entry is the one at the end of the indirection, and the steps below act on
    // it and not on the argument.
    entry = elf_link_follow(table, entry);
    zaf_file *owner = definition_file(entry);
    // A symbol first met in a non-ELF file carries no regular flags. If such a file also defines
    // it, it counts as a regular definition, otherwise as a strong regular reference.
    if (elf_link_is_defined(entry) && !elf_link_is_elf_file(owner)) {
      entry->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
    } else {
      entry->elf_flags[0] |= ELF_LINK_REF_REGULAR | ELF_LINK_REF_REGULAR_NONWEAK;
    }
    // A shared library refers to or defines the symbol as well, so it needs a dynamic index unless
    // it has one already.
    if (entry->dyn_index == -1 && (entry->elf_flags[0] & (ELF_LINK_REF_DYNAMIC | ELF_LINK_DEF_DYNAMIC)) &&
        !zaf_elf_link_make_sym_dynamic(params, entry))
      return false;
  } else if (elf_link_is_defined(entry) && !has0(entry, ELF_LINK_DEF_REGULAR)) {
    zaf_file *owner = definition_file(entry);
    if ((owner && !elf_link_is_elf_file(owner)) ||
        (entry->u.def.section == &zaf_abs_section && !has0(entry, ELF_LINK_DEF_DYNAMIC)))
      entry->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
  }

  // Placed between the two flag corrections and the hiding rules, so the backend's changes are
  // seen by the tests below.
  if (backend->fixup_symbol && !backend->fixup_symbol(params, entry)) return false;

  // A common that became a definition in an ordinary object.
  if (elf_link_kind(entry) == ZAF_LINK_ENTRY_DEFINED && !has0(entry, ELF_LINK_DEF_REGULAR) &&
      has0(entry, ELF_LINK_REF_REGULAR) && !has0(entry, ELF_LINK_DEF_DYNAMIC)) {
    // A definition from a shared library or a plugin object is left out, since neither puts the
    // symbol into this output.
    zaf_file *owner = definition_file(entry);
    if (owner && !(owner->flags & (ZAF_FILE_DYNAMIC | ZAF_FILE_PLUGIN_OBJECT)))
      entry->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
  }

  // The low two bits hold the ELF visibility, from 0 for default to 3 for protected.
  const uint8_t visibility = entry->other & 3;
  if ((elf_link_kind(entry) == ZAF_LINK_ENTRY_UNDEFINED && entry->sym_index == -3) ||
      (elf_link_kind(entry) == ZAF_LINK_ENTRY_WEAK_UNDEFINED && visibility != STV_DEFAULT)) {
    // A weak reference with non-default visibility can't be met by another module, so it is made
    // local instead of being left for the dynamic linker.
    hide(params, entry, true);
  } else if (elf_link_output_is_executable(params) && !params->export_dynamic &&
             elf_link_version_state(entry) == ELF_LINK_VERSIONED_HIDDEN && has0(entry, ELF_LINK_DEF_REGULAR) &&
             !has0(entry, ELF_LINK_REF_DYNAMIC) && !has1(entry, ELF_LINK_DYNAMIC)) {
    // A hidden version in an executable that exports nothing and that no shared library refers to
    // has no user outside, so it needs no dynamic entry.
    hide(params, entry, true);
  } else if (has1(entry, ELF_LINK_NEEDS_PLT) && is_pic(params) && has0(entry, ELF_LINK_DEF_REGULAR) &&
             (elf_link_binds_locally(params, entry) || visibility != STV_DEFAULT)) {
    // A call that binds inside the output needs no PLT entry. Only internal and hidden symbols are
    // also forced local; a protected one passes false here, as it stays visible to other modules.
    hide(params, entry, visibility == STV_INTERNAL || visibility == STV_HIDDEN);
  }

  // A weak alias whose partner an ordinary object defines, or that is not
  // defined, is a weak alias no longer.
  if (has2(entry, ELF_LINK_IS_WEAKALIAS) && entry->alias) {
    elf_link_sym *partner = entry->alias;
    if (partner == entry || has0(partner, ELF_LINK_DEF_REGULAR) || !elf_link_is_defined(partner)) {
      // Round the ring (a partner met twice ends it, and so does a walk
      // longer than the table).
      int partner_seen = 0;
      uint64_t steps = 0;
      for (elf_link_sym *e = entry; e && partner_seen < 2 && steps <= table->entry_count; e = e->alias, steps++) {
        if (e == partner) partner_seen++;
        // The mark is cleared on the whole ring and not just on this entry, so that its other
        // members are no longer treated as aliases when the walk reaches them.
        e->elf_flags[2] &= static_cast<uint8_t>(~ELF_LINK_IS_WEAKALIAS);
        if (e->alias == entry) break;
      }
    } else {
      ZAF_ELFLINK_ASSERT(elf_link_is_defined(partner));
      ZAF_ELFLINK_ASSERT(has0(partner, ELF_LINK_DEF_DYNAMIC));
      if (backend->copy_indirect_symbol) backend->copy_indirect_symbol(params, partner, entry);
    }
  }
  return true;
}

// ---- The export and adjust walks ------------------------------------------------------------------

bool elf_link_export_dynamic_sym(zaf_link_sym *generic, void *data) {
  auto *walk = static_cast<elf_link_size_walk *>(data);
  auto *entry = static_cast<elf_link_sym *>(generic);
  zaf_link_params *params = walk->params;
  if (elf_link_kind(entry) == ZAF_LINK_ENTRY_INDIRECT) return true;
  // Without a general export only entries marked dynamic one by one go further.
  if (!params->export_dynamic && !has1(entry, ELF_LINK_DYNAMIC)) return true;
  // An entry with an index is done already, and one that only shared libraries mention has no
  // place in this output's table.
  if (entry->dyn_index != -1 || !(entry->elf_flags[0] & (ELF_LINK_REF_REGULAR | ELF_LINK_DEF_REGULAR))) return true;
  if (version_hides(params, entry)) return true;
  if (!zaf_elf_link_make_sym_dynamic(params, entry)) {
    // A false return merely stops the walk; the caller learns of the failure from this field, so
    // both must be set together.
    walk->failed = true;
    return false;
  }
  return true;
}

bool elf_link_adjust_dynamic_sym(zaf_link_sym *generic, void *data) {
  auto *walk = static_cast<elf_link_size_walk *>(data);
  auto *entry = static_cast<elf_link_sym *>(generic);
  zaf_link_params *params = walk->params;
  // The symbol it points to has an entry of its own, which is where the work is done.
  if (elf_link_kind(entry) == ZAF_LINK_ENTRY_INDIRECT) return true;
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    walk->failed = true;
    return false;
  }
  if (!elf_link_settle_sym_flags(params, entry)) {
    walk->failed = true;
    return false;
  }
  if (elf_link_kind(entry) == ZAF_LINK_ENTRY_WEAK_UNDEFINED) {
    // Zero hides undefined weak symbols, a positive value makes the eligible ones dynamic, and a
    // negative value leaves them as they are.
    if (params->dynamic_undefined_weak == 0) {
      hide(params, entry, true);
    } else if (params->dynamic_undefined_weak > 0 && has0(entry, ELF_LINK_REF_REGULAR) &&
               (entry->other & 3) == STV_DEFAULT && !version_hides(params, entry) &&
               !zaf_elf_link_make_sym_dynamic(params, entry)) {
      walk->failed = true;
      return false;
    }
  }
  if (!has1(entry, ELF_LINK_NEEDS_PLT) && entry->type != STT_GNU_IFUNC) {
    // Only a symbol that a shared library defines and this output does not, and that is referenced
    // here directly or through an alias, needs the backend's attention. The rest get their PLT
    // field reset and are finished, unless they need a PLT entry or are indirect functions.
    const bool dynamic_only = has0(entry, ELF_LINK_DEF_DYNAMIC) && !has0(entry, ELF_LINK_DEF_REGULAR);
    const bool alias_of_dynamic =
        has2(entry, ELF_LINK_IS_WEAKALIAS) && entry->alias && entry->alias->dyn_index != -1;
    if (!dynamic_only || (!has0(entry, ELF_LINK_REF_REGULAR) && !alias_of_dynamic)) {
      entry->plt = table->init_plt_offset;
      return true;
    }
  }
  if (entry->elf_flags[3] & ELF_LINK_DYNAMIC_ADJUSTED) return true;
  // Set before the recursion below: when the partner's alias leads back to this entry, the second
  // visit returns at the test above and the ring can't recurse forever.
  entry->elf_flags[3] |= ELF_LINK_DYNAMIC_ADJUSTED;
  if (has2(entry, ELF_LINK_IS_WEAKALIAS) && entry->alias) {
    elf_link_sym *partner = entry->alias;
    // A reference to the alias counts as one to its partner; without it the partner could leave
    // early as unreferenced and never reach the backend.
    partner->elf_flags[0] |= ELF_LINK_REF_REGULAR;
    // The partner goes first, so its adjustment is complete when the backend handles the alias.
    if (!elf_link_adjust_dynamic_sym(partner, walk)) return false;
  }
  if (entry->size == 0 && entry->type == STT_NOTYPE && !has1(entry, ELF_LINK_NEEDS_PLT))
    _zaf_report_error("warning: type and size of dynamic symbol `%s' are not defined", entry->key);
  const elf_backend_ops *backend = output_backend(params);
  if (backend && backend->adjust_dynamic_symbol && !backend->adjust_dynamic_symbol(params, entry)) {
    walk->failed = true;
    return false;
  }
  return true;
}

// ---- Sizing --------------------------------------------------------------------------------------------

bool zaf_elf_link_size_dynamic_sections(zaf_file *output, const char *soname, const char *rpath,
                                        const char *filter, const char *audit, const char *depaudit,
                                        const char *const *auxiliary_filters, zaf_link_params *params,
                                        zaf_sect **interp) {
  // Cleared before the first return, so the caller's pointer is defined on failure and for links
  // without dynamic sections.
  if (interp) *interp = nullptr;
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return true;
  // Entries made from now on start with offsets, not counts.
  table->init_got_refcount = table->init_got_offset;
  table->init_plt_refcount = table->init_plt_offset;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  if (backend->size_sections_early && !backend->size_sections_early(output, params)) return false;

  const bool dynamic = table->dynamic_sections_created && table->dynobj;
  if (dynamic) {
    if (params->export_dynamic || (params->dynamic_list && !is_relocatable(params))) {
      elf_link_size_walk walk{params, false};
      zaf_link_symtab_walk(table, elf_link_export_dynamic_sym, &walk);
      // Exporting has to come before the version steps, as the symbols it makes dynamic are among
      // those that get versions assigned.
      if (walk.failed) return false;
    }
    // Stays NO_STRING without a soname; size_version_definitions then tests the soname itself and
    // does not read the index.
    uint64_t soname_index = NO_STRING;
    if (soname) {
      soname_index = add_string(table, soname);
      if (soname_index == NO_STRING || !push(params, TAG_SONAME, soname_index)) return false;
    }
    // The marks must be set before check_script_globals, which would otherwise report versions
    // defined by name@version symbols.
    if (!mark_script_globals(output, params, table)) return false;
    elf_link_version_walk versions{params, false};
    zaf_link_symtab_walk(table, elf_link_assign_sym_version, &versions);
    if (versions.failed) return false;
    if (!params->allow_undefined_version && !check_script_globals(params)) return false;
    if (!size_version_definitions(output, params, table, soname, soname_index)) return false;
    // Unmarked symbols are hidden before the needs are collected, so that the collecting walk
    // already sees them in that state.
    if (params->gc_sections && (backend->flags & ELF_BACKEND_CAN_GC_SECTIONS))
      zaf_link_symtab_walk(table, elf_gc_hide_unmarked_sym, params);
    if (!size_version_needs(output, params, table)) return false;
  } else if (params->gc_sections) {
    // A link without dynamic sections has no versions to size but still hides the symbols left
    // unmarked.
    zaf_link_symtab_walk(table, elf_gc_hide_unmarked_sym, params);
  }
  if (is_relocatable(params) && !zaf_elf_link_fixup_input_groups(params)) return false;
  if (!decide_stack(output, params)) return false;
  if (dynamic) {
    zaf_sect *interp_section = zaf_find_section(table->dynobj, ".interp");
    // An executable must have an interpreter section unless the link asked for none; other outputs
    // may leave the caller with a null pointer.
    ZAF_ELFLINK_ASSERT(interp_section || !elf_link_output_is_executable(params) || params->no_interpreter);
    if (interp) *interp = interp_section;
    if (!push_option_tags(output, params, table, rpath, filter, audit, depaudit, auxiliary_filters)) return false;
  }
  // Runs for static links too, ahead of the backend's own sizing.
  if (!_zaf_elf_eh_frame_hdr_keep_or_drop(params)) return false;
  if (backend->size_dynamic_sections && !backend->size_dynamic_sections(output, params)) return false;
  // Comes after the backend's sizing, so flag bits that the backend adds to the link while sizing
  // still reach the tags pushed here.
  if (dynamic && !push_closing_tags(output, params, table)) return false;
  return true;
}

bool zaf_elf_link_fixup_input_groups(zaf_link_params *params) {
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    // Inputs that are not ELF, have no sections or supply only symbols have no section groups to
    // correct.
    if (!elf_link_is_elf_file(input) || !input->sections || input->sections->info_kind == SYMBOLS_ONLY) continue;
    // The absolute section is passed as the mark of a discarded member, and the first input that
    // fails ends the pass.
    if (!zaf_elf_fixup_groups(input, &zaf_abs_section)) return false;
  }
  return true;
}
