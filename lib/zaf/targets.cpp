// The target list and the lookup of format vectors: by name, by the
// configuration-name patterns of the alias table, the default vector and
// TAVEXTARGET; flavour names and target information.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "util/fnmatch.h"
#include "zaf/targets.h"

// ---- Slot layout ----------------------------------------------------------------------
//
// The operation slots are numbered 35 to 109 and lie one pointer apart in
// that order, right after the three tables indexed by format kind; a slot
// declared out of place fails here.

namespace {

// Slot 35 gives the offset of on_close itself, and slot 38 gives three pointers further on. The
// number must be 35 or more, since the unsigned subtraction would wrap below that. 110 is allowed
// as the position just past the last slot.
constexpr size_t slot_offset(unsigned number) {
  return offsetof(zaf_target_ops, on_close) + (number - 35) * sizeof(void (*)());
}

}  // namespace

// No padding or extra member may come between the last header accessor and the tables indexed by
// format kind.
static_assert(offsetof(zaf_target_ops, recognise) ==
              offsetof(zaf_target_ops, hdr_write_16) + sizeof(zaf_store_fn));
// This anchors slot 35. slot_offset measures from on_close, so the checks below prove only
// distances from it, and this one ties the run to the end of the tables.
static_assert(offsetof(zaf_target_ops, on_close) ==
              offsetof(zaf_target_ops, write_out) + sizeof(zaf_target_ops::write_out));
// Each check pins one member to its number, so swapping two slots breaks both of their lines. A
// slot inserted midway breaks the line of every slot after it.
static_assert(offsetof(zaf_target_ops, release_memory) == slot_offset(36));
static_assert(offsetof(zaf_target_ops, init_section) == slot_offset(37));
static_assert(offsetof(zaf_target_ops, read_section_data) == slot_offset(38));
static_assert(offsetof(zaf_target_ops, copy_file_private) == slot_offset(39));
static_assert(offsetof(zaf_target_ops, merge_file_private) == slot_offset(40));
static_assert(offsetof(zaf_target_ops, init_section_private) == slot_offset(41));
static_assert(offsetof(zaf_target_ops, copy_section_private) == slot_offset(42));
static_assert(offsetof(zaf_target_ops, copy_symbol_private) == slot_offset(43));
static_assert(offsetof(zaf_target_ops, copy_header_private) == slot_offset(44));
static_assert(offsetof(zaf_target_ops, store_format_flags) == slot_offset(45));
static_assert(offsetof(zaf_target_ops, dump_private_info) == slot_offset(46));
static_assert(offsetof(zaf_target_ops, core_command) == slot_offset(47));
static_assert(offsetof(zaf_target_ops, core_signal) == slot_offset(48));
static_assert(offsetof(zaf_target_ops, core_matches_exec) == slot_offset(49));
static_assert(offsetof(zaf_target_ops, core_pid) == slot_offset(50));
static_assert(offsetof(zaf_target_ops, read_symbol_map) == slot_offset(51));
static_assert(offsetof(zaf_target_ops, read_long_names) == slot_offset(52));
static_assert(offsetof(zaf_target_ops, build_long_names) == slot_offset(53));
static_assert(offsetof(zaf_target_ops, fit_member_name) == slot_offset(54));
static_assert(offsetof(zaf_target_ops, write_symbol_map) == slot_offset(55));
static_assert(offsetof(zaf_target_ops, read_member_header) == slot_offset(56));
static_assert(offsetof(zaf_target_ops, write_member_header) == slot_offset(57));
static_assert(offsetof(zaf_target_ops, next_member) == slot_offset(58));
static_assert(offsetof(zaf_target_ops, member_at_index) == slot_offset(59));
static_assert(offsetof(zaf_target_ops, member_stat) == slot_offset(60));
static_assert(offsetof(zaf_target_ops, refresh_map_timestamp) == slot_offset(61));
static_assert(offsetof(zaf_target_ops, symtab_size) == slot_offset(62));
static_assert(offsetof(zaf_target_ops, read_symbols) == slot_offset(63));
static_assert(offsetof(zaf_target_ops, new_symbol) == slot_offset(64));
static_assert(offsetof(zaf_target_ops, describe_symbol) == slot_offset(65));
static_assert(offsetof(zaf_target_ops, symbol_summary) == slot_offset(66));
static_assert(offsetof(zaf_target_ops, symbol_version_text) == slot_offset(67));
static_assert(offsetof(zaf_target_ops, local_label_test) == slot_offset(68));
static_assert(offsetof(zaf_target_ops, is_special_symbol) == slot_offset(69));
static_assert(offsetof(zaf_target_ops, line_numbers) == slot_offset(70));
static_assert(offsetof(zaf_target_ops, nearest_line) == slot_offset(71));
static_assert(offsetof(zaf_target_ops, nearest_line_alt) == slot_offset(72));
static_assert(offsetof(zaf_target_ops, symbol_line) == slot_offset(73));
static_assert(offsetof(zaf_target_ops, inlined_caller) == slot_offset(74));
static_assert(offsetof(zaf_target_ops, new_debug_symbol) == slot_offset(75));
static_assert(offsetof(zaf_target_ops, read_compact_symbols) == slot_offset(76));
static_assert(offsetof(zaf_target_ops, compact_to_symbol) == slot_offset(77));
static_assert(offsetof(zaf_target_ops, reloc_array_size) == slot_offset(78));
static_assert(offsetof(zaf_target_ops, read_relocs) == slot_offset(79));
static_assert(offsetof(zaf_target_ops, set_section_relocs) == slot_offset(80));
static_assert(offsetof(zaf_target_ops, reloc_desc_by_code) == slot_offset(81));
static_assert(offsetof(zaf_target_ops, reloc_desc_by_name) == slot_offset(82));
static_assert(offsetof(zaf_target_ops, set_machine) == slot_offset(83));
static_assert(offsetof(zaf_target_ops, write_section_data) == slot_offset(84));
static_assert(offsetof(zaf_target_ops, header_bytes) == slot_offset(85));
static_assert(offsetof(zaf_target_ops, relocated_contents) == slot_offset(86));
static_assert(offsetof(zaf_target_ops, relax) == slot_offset(87));
static_assert(offsetof(zaf_target_ops, new_link_table) == slot_offset(88));
static_assert(offsetof(zaf_target_ops, add_link_symbols) == slot_offset(89));
static_assert(offsetof(zaf_target_ops, mark_just_symbols) == slot_offset(90));
static_assert(offsetof(zaf_target_ops, copy_link_symbol_kind) == slot_offset(91));
static_assert(offsetof(zaf_target_ops, link_output) == slot_offset(92));
static_assert(offsetof(zaf_target_ops, split_for_link) == slot_offset(93));
static_assert(offsetof(zaf_target_ops, check_link_relocs) == slot_offset(94));
static_assert(offsetof(zaf_target_ops, collect_garbage) == slot_offset(95));
static_assert(offsetof(zaf_target_ops, match_section_flags) == slot_offset(96));
static_assert(offsetof(zaf_target_ops, merge_link_sections) == slot_offset(97));
static_assert(offsetof(zaf_target_ops, in_group) == slot_offset(98));
static_assert(offsetof(zaf_target_ops, group_signature) == slot_offset(99));
static_assert(offsetof(zaf_target_ops, drop_group) == slot_offset(100));
static_assert(offsetof(zaf_target_ops, handle_duplicate_section) == slot_offset(101));
static_assert(offsetof(zaf_target_ops, place_common_symbol) == slot_offset(102));
static_assert(offsetof(zaf_target_ops, hide_link_symbol) == slot_offset(103));
static_assert(offsetof(zaf_target_ops, define_boundary_symbol) == slot_offset(104));
static_assert(offsetof(zaf_target_ops, dyn_symtab_size) == slot_offset(105));
static_assert(offsetof(zaf_target_ops, read_dyn_symbols) == slot_offset(106));
static_assert(offsetof(zaf_target_ops, make_synthetic_symbols) == slot_offset(107));
static_assert(offsetof(zaf_target_ops, dyn_reloc_array_size) == slot_offset(108));
static_assert(offsetof(zaf_target_ops, read_dyn_relocs) == slot_offset(109));
// Slot 110 does not exist. Finding the next member there proves that nothing was added after slot
// 109: 110 - 35 = 75.
static_assert(offsetof(zaf_target_ops, other_byte_order) == slot_offset(110), "75 operation slots");
// format_private has to stay the last member, with no padding after it. A field appended to the
// struct fails here.
static_assert(sizeof(zaf_target_ops) == offsetof(zaf_target_ops, format_private) + sizeof(void *));

// ---- The list ---------------------------------------------------------------------------

const zaf_target_ops *const zaf_target_list[ZAF_TARGET_LIST_ENTRIES] = {
    &zaf_elf32_littlearm_vec,
    &zaf_elf32_littlearm_fdpic_vec,
    &zaf_elf32_bigarm_vec,
    &zaf_elf32_bigarm_fdpic_vec,
    &zaf_elf32_little_vec,
    &zaf_elf32_big_vec,
    &zaf_srec_vec,
    &zaf_symbolsrec_vec,
    &zaf_verilog_vec,
    &zaf_tekhex_vec,
    &zaf_binary_vec,
    &zaf_ihex_vec,
    &zaf_plugin_vec,
    nullptr,
};

// Only the pointer changes, never the vector it points to. zaf_find_target reads it at each
// defaulted lookup, so a new choice affects later lookups, while a file that was already given a
// target keeps it.
const zaf_target_ops *zaf_default_target = &zaf_elf32_littlearm_vec;

namespace {

// Configuration names that select a vector, matched with fnmatch in order.
// A row without a vector takes the vector of the next row that has one.
struct target_alias {
  const char *pattern;
  // Null means that the row shares the vector of a later row, so a row inserted between the two
  // must not carry a different vector.
  const zaf_target_ops *target;
};

// Order decides between overlapping patterns. "armeb-unknown-linux-gnu" fits both
// "arm*b-*-linux-*" and the later "arm*-*-linux-*"; the first one wins and leads to the big-endian
// vector of the "armeb-*-eabi*" row. With the big-endian rows moved below the general ones, such
// names would select the little-endian vector.
constexpr target_alias target_aliases[] = {
    {"arm-*-fuchsia*", &zaf_elf32_littlearm_vec},
    {"arm*-*-haiku*", &zaf_elf32_littlearm_vec},
    {"armeb-*-netbsd*", &zaf_elf32_bigarm_vec},
    {"arm-*-netbsd*", nullptr},
    {"arm-*-openbsd*", &zaf_elf32_littlearm_vec},
    {"arm-*-nto*", nullptr},
    {"nto*arm*", &zaf_elf32_littlearm_vec},
    {"arm-*-phoenix*", &zaf_elf32_littlearm_vec},
    {"armeb-*-elf", nullptr},
    {"arm*b-*-freebsd*", nullptr},
    {"arm*b-*-dragonfly*", nullptr},
    {"arm*b-*-linux-*", nullptr},
    {"armeb-*-eabi*", &zaf_elf32_bigarm_vec},
    {"arm-*-kaos*", &zaf_elf32_littlearm_vec},
    {"arm-*-elf", nullptr},
    {"arm*-*-freebsd*", nullptr},
    {"arm*-*-dragonfly*", nullptr},
    {"arm*-*-linux-*", nullptr},
    {"arm*-*-conix*", nullptr},
    {"arm*-*-uclinux*", nullptr},
    {"arm-*-kfreebsd*-gnu", nullptr},
    {"arm*-*-eabi*", nullptr},
    {"arm-*-rtems*", nullptr},
    {"arm*-*-uclinuxfdpiceabi", &zaf_elf32_littlearm_vec},
    {"arm9e-*-elf", &zaf_elf32_littlearm_vec},
};
static_assert(std::size(target_aliases) == 25);
// The walk in find_alias has no bounds check of its own. A vector in the last row is what stops it
// inside the table.
static_assert(target_aliases[std::size(target_aliases) - 1].target != nullptr,
              "every row finds a vector at or after it");

// Returns the vector for the first pattern that fits. A miss gives null without setting an error,
// which is left to zaf_find_target_by_name.
const zaf_target_ops *find_alias(const char *name) {
  for (size_t i = 0; i < std::size(target_aliases); i++) {
    // fnmatch returns 0 on a match, so any other result moves on to the next row.
    if (fnmatch(target_aliases[i].pattern, name, 0) != 0) continue;
    while (!target_aliases[i].target) i++;
    // By now i may have moved past the row that matched. "arm-none-elf" matches at index 14, whose
    // vector is null, and the walk ends at index 23 with the little-endian ARM vector.
    return target_aliases[i].target;
  }
  return nullptr;
}

// zaf_flavour_name indexes this table with the flavour's numeric value, so the entries must stand
// in the order of the enumeration.
constexpr const char *flavour_names[] = {
    "unknown file format", "a.out", "COFF", "ECOFF",  "XCOFF", "ELF", "Tekhex",   "Srec",     "Verilog",
    "Ihex",                "SOM",   "MSDOS", "Evax", "mmo",   "MACH_O", "PEF", "PEF_XLIB", "SYM",
};
// This compares the count alone; a new flavour needs its name inserted at the matching position.
static_assert(std::size(flavour_names) == ZAF_FLAVOUR_SYM + 1, "one name per flavour");

// Longest part of a vector name tried against the architecture names.
constexpr size_t arch_part_max = 71;

}  // namespace

// ---- Lookup --------------------------------------------------------------------------------

const zaf_target_ops *zaf_find_target_by_name(const char *name) {
  // A null name skips both searches and ends in the same error as an unknown one.
  if (name) {
    for (const zaf_target_ops *const *t = zaf_target_list; *t; t++)
      if (strcmp((*t)->target_name, name) == 0) return *t;
    // Patterns are tried only after every exact name has failed, so an alias cannot hide a listed
    // vector.
    if (const zaf_target_ops *target = find_alias(name)) return target;
  }
  zaf_set_error(ZAF_E_BAD_TARGET);
  return nullptr;
}

// An explicit name takes precedence over the environment, which is read only for a null name.
// Passing "default" therefore selects the library default even when TAVEXTARGET is set.
const zaf_target_ops *zaf_find_target(const char *name, zaf_file *file) {
  if (!name) name = getenv("TAVEXTARGET");
  if (name && strcmp(name, "default") != 0) {
    // The flag is cleared before the lookup, so it stays 0 even when the name turns out to be
    // unknown. In that case file->target keeps its previous value.
    if (file) file->target_defaulted = 0;
    const zaf_target_ops *target = zaf_find_target_by_name(name);
    if (file && target) file->target = target;
    return target;
  }
  // Reached for "default", from either source, or when neither source gives a name. This path
  // performs no lookup and sets no error.
  if (file) {
    file->target_defaulted = 1;
    file->target = zaf_default_target;
  }
  return zaf_default_target;
}

// Neither the environment nor the special meaning of "default" applies here, because the name goes
// straight to zaf_find_target_by_name. On failure the old default stays in place and the error is
// the one set by that lookup.
bool zaf_choose_default_target(const char *name) {
  // Naming the current default again succeeds without a search. The null test protects strcmp; a
  // null name then fails in the lookup below.
  if (name && strcmp(zaf_default_target->target_name, name) == 0) return true;
  const zaf_target_ops *target = zaf_find_target_by_name(name);
  if (!target) return false;
  zaf_default_target = target;
  return true;
}

// The result is the list's own pointer rather than a copy, so it lives as long as that entry's
// string.
const char *_zaf_name_in_list(const char *name, const char *const *list) {
  size_t name_length = strlen(name);
  for (; *list; list++) {
    const char *entry = *list;
    if (strcmp(entry, name) == 0) return entry;
    size_t entry_length = strlen(entry);
    // The length test comes first because the index would wrap for an entry no longer than the
    // name. For "arm:armv7" and "armv7" the index is 9 - 5 - 1 = 3, the colon, and the tail then
    // compares equal. "xarmv7" is rejected for want of a colon.
    if (entry_length > name_length && entry[entry_length - name_length - 1] == ':' &&
        strcmp(entry + entry_length - name_length, name) == 0)
      return entry;
  }
  return nullptr;
}

// With "arm" in the list, "elf32-arm-fdpic" first tries "arm-fdpic", then drops the last component
// and finds "arm".
const char *_zaf_target_arch_name(const char *target_name, const char *const *arch_names) {
  const char *dash = strchr(target_name, '-');
  const char *part = dash ? dash + 1 : target_name;
  // The full part is tried uncut, so the length limit below affects only the shortened attempts.
  if (const char *found = _zaf_name_in_list(part, arch_names)) return found;
  char copy[arch_part_max + 1];
  // At most 71 characters are taken, which leaves the last byte of copy for the terminator that
  // strrchr and strcmp need.
  size_t length = strnlen(part, arch_part_max);
  memcpy(copy, part, length);
  copy[length] = '\0';
  // Each pass removes one dash, so the loop ends once none is left. A part without a dash gets no
  // second attempt.
  while (char *last = strrchr(copy, '-')) {
    *last = '\0';
    // found points into arch_names, not into copy, so it remains valid after this buffer is gone.
    if (const char *found = _zaf_name_in_list(copy, arch_names)) return found;
  }
  return nullptr;
}

// Each output pointer may be null. A non-null file is updated as well, because the lookup goes
// through zaf_find_target.
const zaf_target_ops *zaf_find_target_info(const char *name, zaf_file *file, bool *big_endian,
                                           int *prefix, const char **arch_name) {
  // The outputs get their fallback values before the lookup, so a caller reads defined values even
  // when null is returned.
  if (big_endian) *big_endian = false;
  if (prefix) *prefix = -1;
  if (arch_name) *arch_name = nullptr;
  const zaf_target_ops *target = zaf_find_target(name, file);
  if (!target) return nullptr;
  // An unknown byte order reports false, just as little-endian does.
  if (big_endian) *big_endian = target->data_byte_order == ZAF_ORDER_BIG;
  // A found target overwrites the -1. A value of 0 is the header row's default prefix character,
  // so it differs from having no target.
  if (prefix) *prefix = target->symbol_prefix_char;
  // When the architecture list cannot be obtained, the target is still returned and *arch_name
  // stays null.
  if (arch_name) {
    if (const char **arch_names = zaf_list_arch_names()) {
      *arch_name = _zaf_target_arch_name(target->target_name, arch_names);
      // Only the array is released. *arch_name still points to one of its strings, so those
      // strings must not depend on the array's lifetime.
      free(arch_names);
    }
  }
  return target;
}

// The caller receives a new null-terminated array, while the strings in it remain those of the
// vectors. Null means that the allocation failed.
const char **zaf_list_target_names() {
  // ZAF_TARGET_LIST_ENTRIES counts the list's closing null too, so there is room for the
  // terminator even when no vector is skipped.
  auto **names = static_cast<const char **>(zaf_heap_alloc(sizeof(const char *) * ZAF_TARGET_LIST_ENTRIES));
  if (!names) return nullptr;
  size_t count = 0;
  for (const zaf_target_ops *const *t = zaf_target_list; *t; t++) {
    // A vector listed again after the head of the list is named once.
    if (t != zaf_target_list && *t == zaf_target_list[0]) continue;
    names[count++] = (*t)->target_name;
  }
  names[count] = nullptr;
  return names;
}

// Vectors are offered in list order and the first one accepted ends the search, so the predicate
// may not see them all. data is handed through untouched, and no match gives null without setting
// an error.
const zaf_target_ops *zaf_find_target_if(bool (*predicate)(const zaf_target_ops *target, void *data),
                                         void *data) {
  for (const zaf_target_ops *const *t = zaf_target_list; *t; t++)
    if (predicate(*t, data)) return *t;
  return nullptr;
}

const char *zaf_flavour_name(zaf_flavour flavour) {
  // ZAF_FLAVOUR_SYM is the last valid index, so the comparison excludes it. The check must precede
  // the table access.
  if (flavour > ZAF_FLAVOUR_SYM) ZAF_INTERNAL_ERROR();
  return flavour_names[flavour];
}
