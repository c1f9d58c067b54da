// Symbol versions in ELF links: binding entries to version-script nodes,
// hiding what the script makes local, and the version needs of the output
// on the shared libraries it links against.
#include "zaf/elf/link/elflink.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "zaf/elf/elf-dynamic.h"
#include "zaf/libzaf.h"

namespace {

constexpr uint32_t MERGED_KIND = 2;  // zaf_sect.info_kind of a section handed to merging
constexpr char GLIBC_PREFIX[] = "GLIBC_2.";
// sizeof counts the terminating NUL, so one is taken off to leave the 8 characters that strncmp
// compares.
constexpr size_t GLIBC_PREFIX_LENGTH = sizeof GLIBC_PREFIX - 1;
constexpr char LIBC_PREFIX[] = "libc.so.";

bool has_flag(const elf_link_sym *entry, unsigned byte, uint8_t bit) { return entry->elf_flags[byte] & bit; }

// Reads u.def, so the entry must already be known to be defined. A section counts as discarded
// when its output is the absolute section although it is not that section itself; a merged section
// can look the same and is excluded by its kind.
bool in_discarded_section(const elf_link_sym *entry) {
  const zaf_sect *section = entry->u.def.section;
  return section && section != &zaf_abs_section && section->output_section == &zaf_abs_section &&
         section->info_kind != MERGED_KIND;
}

// The backend's own hook takes precedence, and the generic routine serves when there is no output,
// no backend or no hook.
void hide_entry(zaf_link_params *params, elf_link_sym *entry) {
  const elf_backend_ops *backend = params->output ? zaf_elf_backend(params->output) : nullptr;
  if (backend && backend->hide_symbol)
    backend->hide_symbol(params, entry, true);
  else
    _zaf_elf_link_sym_force_local(params, entry, true);
}

bool matches(const elf_version_node *node, elf_version_pattern *list, const char *name) {
  return list && node->match && node->match(list, nullptr, name) != nullptr;
}

// The version text of name@ver or name@@ver (null without '@').
const char *version_text(const char *name) {
  const char *at = strchr(name, '@');
  if (!at) return nullptr;
  // "foo@@V2" and "foo@V2" both give "V2", while "foo@" gives an empty string rather than null, so
  // callers can tell an empty version from a missing one.
  return at[1] == '@' ? at + 2 : at + 1;
}

// Step 2 of version assignment: the script node matching the whole name.
// True when it hid the entry.
bool bind_by_script(zaf_link_params *params, elf_link_sym *entry) {
  // An entry that already has a version keeps it, which lets callers run this step unconditionally
  // after binding by name.
  if (entry->version || !params->version_tree) return false;
  bool hide = false;
  elf_version_node *node = zaf_link_version_for_sym(params->version_tree, entry->key, &hide);
  entry->version = node;
  if (!node || !hide) return false;
  hide_entry(params, entry);
  return true;
}

// A new script node named version for an executable's versioned symbol,
// numbered after the existing ones and appended to the script.
elf_version_node *append_node(zaf_link_params *params, const char *version) {
  // Both allocations come before the list is touched, so a failure returns null with the script
  // unchanged.
  zaf_file *output = params->output;
  auto *node = zaf_pool_new<elf_version_node>(output, 1);
  char *name = node ? _zaf_pool_copy(output, version, strlen(version)) : nullptr;
  if (!name) return nullptr;
  uint32_t count = 0;
  elf_version_node **slot = &params->version_tree;
  for (; *slot; slot = &(*slot)->next) count++;
  // 0 numbers only an anonymous first node: named ones count from 1.
  if (!params->version_tree || params->version_tree->version != 0) count++;
  // With no script the new node gets 1; after named nodes 1 and 2 it gets 3; after a lone
  // anonymous node 0 it gets 1.
  node->name = name;
  node->version = count;
  node->dynstr_index = -1;
  node->used = true;
  // The matcher is borrowed from the first node, and must be read before the new node is linked:
  // with an empty script, slot points at version_tree itself.
  node->match = params->version_tree ? params->version_tree->match : nullptr;
  *slot = node;
  return node;
}

// The output's need record of a library, or null.
elf_verneed_rec *need_of(zaf_file *output, zaf_file *library) {
  for (elf_verneed_rec *need = zaf_elf_data(output)->verneeds; need; need = need->next)
    if (need->file == library) return need;
  return nullptr;
}

// The name under which a need record's library is needed.
const char *needed_name(const elf_verneed_rec *need) {
  const char *name = need->file ? zaf_elf_get_needed_name(need->file) : nullptr;
  return name ? name : need->file_name;
}

// Prepends an aux record {name, flags, index} to a need record.
elf_vernaux_rec *add_aux(zaf_file *output, elf_verneed_rec *need, const char *name, uint64_t flags,
                         uint64_t index) {
  // The name pointer is stored as given, so it must live as long as the record. Prepending leaves
  // the list in reverse order of addition, and aux_count has to grow with every link.
  auto *aux = zaf_pool_new<elf_vernaux_rec>(output, 1);
  if (!aux) return nullptr;
  aux->name = name;
  aux->flags = flags;
  aux->other = index;
  aux->next = need->aux;
  need->aux = aux;
  need->aux_count++;
  return aux;
}

// The decimal number after "GLIBC_2.", kept within an int.
int glibc_minor(const char *name) {
  // Callers check the prefix first, since the pointer skips it blindly. "GLIBC_2.34" gives 34,
  // "GLIBC_2.2.5" gives 2 because parsing stops at the second dot, and no digits gives 0.
  const char *p = name + GLIBC_PREFIX_LENGTH;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    // Clamping after each digit also keeps the next multiplication by ten well inside long long.
    if (value > INT_MAX) value = INT_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

bool has_glibc_prefix(const char *name) { return strncmp(name, GLIBC_PREFIX, GLIBC_PREFIX_LENGTH) == 0; }

}  // namespace

// Returns whether a node has this name; hide is a separate answer that matters only on true.
// Anonymous nodes are passed over.
bool elf_link_find_version_node(zaf_link_params *params, elf_link_sym *entry, const char *version,
                                elf_version_node **node, bool *hide) {
  *node = nullptr;
  *hide = false;
  elf_version_node *found = params->version_tree;
  while (found && !(found->name && strcmp(found->name, version) == 0)) found = found->next;
  if (!found) return false;
  *node = found;
  // The name without its version decides whether the node makes it local.
  const char *name = entry->key;
  const char *at = strchr(name, '@');
  // For "foo@@V1" the length is 3, so the patterns are tried against "foo".
  const size_t length = at ? static_cast<size_t>(at - name) : strlen(name);
  char *bare = static_cast<char *>(zaf_heap_alloc(length + 1));
  if (!bare) return true;
  memcpy(bare, name, length);
  bare[length] = '\0';
  // A global match beats a local one. Hiding also requires that the symbol has a dynamic index and
  // that the link does not export all dynamic symbols.
  if (!matches(found, found->globals, bare) && matches(found, found->locals, bare) && entry->dyn_index != -1 &&
      !params->export_dynamic)
    *hide = true;
  free(bare);
  return true;
}

// Walk callback handling one entry: flags are settled first because the later tests depend on
// them, then the version in the name is tried, then the script's patterns. False is returned only
// with walk->failed set, so skipped entries return true.
bool elf_link_assign_sym_version(zaf_link_sym *link_entry, void *data) {
  auto *walk = static_cast<elf_link_version_walk *>(data);
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  zaf_link_params *params = walk->params;
  if (!elf_link_settle_sym_flags(params, entry)) {
    walk->failed = true;
    return false;
  }
  if (!elf_link_defined_here(entry)) {
    // What was defined in a discarded section goes out of sight.
    if (elf_link_is_defined(entry) && in_discarded_section(entry)) hide_entry(params, entry);
    return true;
  }
  if (const char *version = version_text(entry->key); version && !entry->version) {
    // A name ending in a bare '@' stays unversioned, and the script patterns are not tried either.
    if (!*version) return true;
    elf_version_node *node = nullptr;
    bool hide = false;
    if (elf_link_find_version_node(params, entry, version, &node, &hide)) {
      entry->version = node;
      node->used = true;
      if (hide) hide_entry(params, entry);
    } else if (params->output_kind == ZAF_LINK_SHARED || params->output_kind == ZAF_LINK_RELOCATABLE) {
      _zaf_report_error("%pB: version node not found for symbol %s", params->output, entry->key);
      zaf_set_error(ZAF_E_BAD_VALUE);
      walk->failed = true;
      return false;
    } else {
      // Any other output may introduce versions of its own, but a symbol without a dynamic index
      // needs none.
      if (entry->dyn_index == -1) return true;
      node = append_node(params, version);
      if (!node) {
        walk->failed = true;
        return false;
      }
      entry->version = node;
    }
  }
  (void)bind_by_script(params, entry);
  return true;
}

// Returns true only when this call hid the entry. A node found through the name is used just to
// decide hiding and is not stored, whereas the script step may bind the entry even when the result
// is false.
bool zaf_elf_link_apply_version_hiding(zaf_link_params *params, elf_link_sym *entry) {
  if (!elf_link_defined_here(entry)) return false;
  if (const char *version = version_text(entry->key)) {
    if (entry->version) return false;
    elf_version_node *node = nullptr;
    bool hide = false;
    if (elf_link_find_version_node(params, entry, version, &node, &hide) && hide) {
      hide_entry(params, entry);
      return true;
    }
  }
  return bind_by_script(params, entry);
}

bool elf_link_collect_version_need(zaf_link_sym *link_entry, void *data) {
  auto *walk = static_cast<elf_link_need_walk *>(data);
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  // Only symbols supplied by a shared library, not defined by a regular object, present in the
  // dynamic table and versioned create a need.
  if (!has_flag(entry, 0, ELF_LINK_DEF_DYNAMIC) || has_flag(entry, 0, ELF_LINK_DEF_REGULAR) ||
      entry->dyn_index == -1 || !entry->version)
    return true;
  // For these entries version points to the library's definition record, not to a script node as
  // in the assignment functions above.
  auto *definition = static_cast<elf_verdef_rec *>(entry->version);
  zaf_file *library = definition->file;
  if (!library || !definition->name) return true;
  if (zaf_elf_get_dyn_lib_class(library) & (ELF_DYN_LIB_AS_NEEDED | ELF_DYN_LIB_DT_NEEDED | ELF_DYN_LIB_NO_ADD_NEEDED))
    return true;
  zaf_file *output = walk->output;
  elf_verneed_rec *need = need_of(output, library);
  if (!need) {
    need = zaf_pool_new<elf_verneed_rec>(output, 1);
    if (!need) {
      walk->failed = true;
      return false;
    }
    need->version = 1;
    need->file = library;
    elf_file_data *data_out = zaf_elf_data(output);
    need->next = data_out->verneeds;
    data_out->verneeds = need;
  }
  // Names are compared by pointer, which works because the aux record stored the definition's own
  // name pointer.
  for (const elf_vernaux_rec *aux = need->aux; aux; aux = aux->next)
    if (aux->name == definition->name) return true;
  // The aux index is one above ref_number: with index at 1, ref_number becomes 1, the aux record
  // gets 2, and the next version gets 3.
  definition->ref_number = walk->index++;
  if (!add_aux(output, need, definition->name, definition->flags, definition->ref_number + 1)) {
    walk->failed = true;
    return false;
  }
  return true;
}

// A null need means the first call, which finds the libc record and fills lowest_minor; later
// calls pass both back in. Null is returned when nothing is added as well as on failure, and only
// state->failed tells these apart.
elf_verneed_rec *zaf_elf_add_glibc_version_need(elf_link_need_walk *state, elf_verneed_rec *need,
                                                const char *version, int *lowest_minor) {
  if (need) {
    for (const elf_vernaux_rec *aux = need->aux; aux; aux = aux->next)
      if (aux->name && strcmp(aux->name, version) == 0) return need;
  } else {
    for (need = zaf_elf_data(state->output)->verneeds; need; need = need->next) {
      const char *name = needed_name(need);
      if (name && strncmp(name, LIBC_PREFIX, sizeof LIBC_PREFIX - 1) == 0) break;
    }
    if (!need || !need->aux) return nullptr;
    bool seen = false;
    int last = 0;
    for (const elf_vernaux_rec *aux = need->aux; aux; aux = aux->next) {
      if (!aux->name) continue;
      if (strcmp(aux->name, version) == 0) return need;
      if (!has_glibc_prefix(aux->name)) continue;
      last = glibc_minor(aux->name);
      seen = true;
      // If libc is needed for GLIBC_2.34 and GLIBC_2.2.5, this ends at 2, so a request for
      // GLIBC_2.2 is dropped below and one for GLIBC_2.36 is added.
      if (last < *lowest_minor) *lowest_minor = last;
    }
    if (!seen || last < 0) return nullptr;
  }
  // A version the existing needs already cover is not needed again.
  if (has_glibc_prefix(version) && glibc_minor(version) <= *lowest_minor) return nullptr;
  zaf_file *output = state->output;
  // The copy lives in the output's pool, so the record does not depend on the caller's string.
  const char *name = _zaf_pool_copy(output, version, strlen(version));
  if (!name || !add_aux(output, need, name, 0, state->index + 1)) {
    state->failed = true;
    return nullptr;
  }
  // Advanced only after success, keeping the same numbering as the symbol walk: the stored index
  // is always the old value plus one.
  state->index++;
  return need;
}

void zaf_elf_add_glibc_version_needs(elf_link_need_walk *state, const char *const *versions) {
  elf_verneed_rec *need = nullptr;
  int lowest_minor = INT_MAX;
  for (const char *const *version = versions; *version; version++) {
    // Feeding the result back avoids a second libc search. A null must end the loop, because
    // passing it on would start that search again.
    need = zaf_elf_add_glibc_version_need(state, need, *version, &lowest_minor);
    if (!need) break;
  }
}

void _zaf_elf_need_dt_relr_version(elf_link_need_walk *state) {
  if (!state->params->pack_relative_relocs) return;
  // This name lacks the "GLIBC_2." prefix, so the minor number test never drops it. Needing it
  // makes a glibc loader without DT_RELR support refuse the output at startup instead of running
  // it with relocations unapplied.
  static const char *const versions[] = {"GLIBC_ABI_DT_RELR", nullptr};
  zaf_elf_add_glibc_version_needs(state, versions);
}
