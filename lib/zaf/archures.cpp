// Architecture descriptors: the list of machine records, the placeholder
// for files of unknown architecture, lookups by code and machine and by
// name, and the queries derived from a file's record.
#include <strings.h>

#include <cstring>

#include "zaf/libzaf.h"

const zaf_arch_desc zaf_unknown_arch = {
    .word_bits = 32,
    .address_bits = 32,
    .byte_bits = 8,
    .arch = ZAF_ARCH_UNKNOWN,
    .machine = 0,
    .arch_name = "unknown",
    .display_name = "unknown",
    .section_align_log2 = 2,
    .is_default = true,
    .pick_compatible = _zaf_default_compatible,
    .name_matches = _zaf_default_arch_name_matches,
    .make_fill = _zaf_default_fill,
    .next = nullptr,
    .reserved = 0,
};

// The machine records of the architectures this library supports: the ARM
// records (elf32-arm.cpp), already chained.
extern const zaf_arch_desc zaf_arm_arch_descs[];
const zaf_arch_desc *const zaf_arch_list = zaf_arm_arch_descs;

namespace {

// A file whose record was never set counts as unknown.
const zaf_arch_desc &arch_of(const zaf_file *file) { return file->arch ? *file->arch : zaf_unknown_arch; }

// Numeric machine names understood by the default matcher ("<arch>:<n>"),
// with the architecture code and machine they stand for.  A machine of 0
// stands for n itself.
struct numeric_machine {
  uint32_t number;
  uint32_t arch;
  uint64_t machine;
};

constexpr numeric_machine numeric_machines[] = {
    {68000, 2, 1},  {68010, 2, 3},  {68020, 2, 4},   {68030, 2, 5},  {68040, 2, 6},
    {68060, 2, 7},  {68332, 2, 8},  {5200, 2, 10},   {5206, 2, 12},  {5307, 2, 12},
    {5282, 2, 16},  {5407, 2, 18},  {3000, 7, 0},    {4000, 7, 0},   {6000, 17, 0},
    {7410, 28, 45}, {7708, 28, 48}, {7729, 28, 61},  {7750, 28, 64},
};

// Rule 4 of the default matcher: the name after the longest common
// beginning with arch_name (and one ':').
bool numeric_name_matches(const zaf_arch_desc *desc, const char *name) {
  const char *arch_name = desc->arch_name;
  while (*name && *name == *arch_name) {
    name++;
    arch_name++;
  }
  if (*name == ':') name++;
  if (*name == '\0') return desc->is_default;
  if (*name < '0' || *name > '9') return false;

  // Only the leading digits count; any number longer than the table's is
  // no match, so stop before it can overflow.
  uint64_t number = 0;
  for (; *name >= '0' && *name <= '9'; name++) {
    number = number * 10 + static_cast<uint64_t>(*name - '0');
    if (number > UINT32_MAX) return false;
  }
  for (const numeric_machine &row : numeric_machines) {
    if (row.number != number) continue;
    uint64_t machine = row.machine ? row.machine : number;
    return desc->arch == row.arch && desc->machine == machine;
  }
  return false;
}

}  // namespace

// ---- Default hooks --------------------------------------------------------------------------

const zaf_arch_desc *_zaf_default_compatible(const zaf_arch_desc *a, const zaf_arch_desc *b) {
  if (a->arch != b->arch || a->word_bits != b->word_bits) return nullptr;
  return a->machine < b->machine ? b : a;
}

bool _zaf_default_arch_name_matches(const zaf_arch_desc *desc, const char *name) {
  if (strcasecmp(name, desc->arch_name) == 0 && desc->is_default) return true;
  if (strcasecmp(name, desc->display_name) == 0) return true;

  const char *colon = strchr(desc->display_name, ':');
  if (!colon) {
    // "<arch_name><display_name>" or "<arch_name>:<display_name>".
    size_t length = strlen(desc->arch_name);
    if (strncasecmp(name, desc->arch_name, length) == 0) {
      const char *rest = name + length;
      if (*rest == ':') rest++;
      if (strcasecmp(rest, desc->display_name) == 0) return true;
    }
  } else {
    // A display name "<prefix>:<machine>" also matches "<prefix><machine>".
    auto prefix = static_cast<size_t>(colon - desc->display_name);
    if (strncasecmp(name, desc->display_name, prefix) == 0 && strcasecmp(name + prefix, colon + 1) == 0) {
      return true;
    }
  }
  return numeric_name_matches(desc, name);
}

void *_zaf_default_fill(size_t count, bool, bool) { return zaf_heap_alloc_zeroed(count); }

bool _zaf_arch_unsupported() {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

// ---- Lookups over a list ----------------------------------------------------------------------

const zaf_arch_desc *_zaf_arch_search(const zaf_arch_desc *list, zaf_arch arch, uint64_t machine) {
  // The library's own list holds the ARM records alone, indexed by machine.
  if (list == zaf_arch_list) return arch == ZAF_ARCH_ARM ? _zaf_arm_arch_record(machine) : nullptr;
  for (const zaf_arch_desc *desc = list; desc; desc = desc->next) {
    if (_zaf_arch_desc_matches(*desc, arch, machine)) return desc;
  }
  return nullptr;
}

bool _zaf_set_arch_mach_in(const zaf_arch_desc *list, zaf_file *file, zaf_arch arch, uint64_t machine) {
  const zaf_arch_desc *desc = _zaf_arch_search(list, arch, machine);
  if (!desc) {
    file->arch = &zaf_unknown_arch;
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  file->arch = desc;
  return true;
}

const zaf_arch_desc *_zaf_scan_arch_in(const zaf_arch_desc *list, const char *name) {
  for (const zaf_arch_desc *desc = list; desc; desc = desc->next) {
    if (desc->name_matches(desc, name)) return desc;
  }
  return nullptr;
}

const char **_zaf_list_arch_names_in(const zaf_arch_desc *list) {
  size_t count = 0;
  for (const zaf_arch_desc *desc = list; desc; desc = desc->next) count++;
  auto **names = static_cast<const char **>(zaf_heap_alloc((count + 1) * sizeof(const char *)));
  if (!names) return nullptr;
  size_t i = 0;
  for (const zaf_arch_desc *desc = list; desc; desc = desc->next) names[i++] = desc->display_name;
  names[i] = nullptr;
  return names;
}

// ---- Public operations ---------------------------------------------------------------------------

const zaf_arch_desc *zaf_lookup_arch(zaf_arch arch, uint64_t machine) {
  return _zaf_arch_search(zaf_arch_list, arch, machine);
}

bool _zaf_generic_set_arch_mach(zaf_file *file, zaf_arch arch, uint64_t machine) {
  return _zaf_set_arch_mach_in(zaf_arch_list, file, arch, machine);
}

void zaf_set_arch_desc(zaf_file *file, const zaf_arch_desc *desc) { file->arch = desc; }

zaf_arch zaf_file_arch(const zaf_file *file) { return arch_of(file).arch; }
uint64_t zaf_file_mach(const zaf_file *file) { return arch_of(file).machine; }
int zaf_file_address_bits(const zaf_file *file) { return arch_of(file).address_bits; }
int zaf_file_bits_per_byte(const zaf_file *file) { return arch_of(file).byte_bits; }
const zaf_arch_desc *zaf_file_arch_desc(const zaf_file *file) { return &arch_of(file); }
const char *zaf_file_printable_name(const zaf_file *file) { return arch_of(file).display_name; }

const char *zaf_arch_mach_printable_name(zaf_arch arch, uint64_t machine) {
  const zaf_arch_desc *desc = zaf_lookup_arch(arch, machine);
  return desc ? desc->display_name : "UNKNOWN!";
}

unsigned zaf_arch_mach_octets(zaf_arch arch, uint64_t machine) {
  const zaf_arch_desc *desc = zaf_lookup_arch(arch, machine);
  return desc ? static_cast<unsigned>(desc->byte_bits / 8) : 1;
}

unsigned zaf_addr_unit_octets(const zaf_file *file, const zaf_sect *section) {
  if (section && (section->flags & ZAF_SECT_OCTETS) && file->target &&
      file->target->format_flavour == ZAF_FLAVOUR_ELF) {
    return 1;
  }
  return zaf_arch_mach_octets(zaf_file_arch(file), zaf_file_mach(file));
}

const zaf_arch_desc *zaf_scan_arch(const char *name) { return _zaf_scan_arch_in(zaf_arch_list, name); }

const char **zaf_list_arch_names() { return _zaf_list_arch_names_in(zaf_arch_list); }

const zaf_arch_desc *zaf_arch_compatible(const zaf_file *first, const zaf_file *second, bool accept_unknowns) {
  const zaf_arch_desc &a = arch_of(first);
  const zaf_arch_desc &b = arch_of(second);
  if (a.arch != ZAF_ARCH_UNKNOWN && b.arch != ZAF_ARCH_UNKNOWN) return a.pick_compatible(&a, &b);

  const zaf_file *unknown = a.arch == ZAF_ARCH_UNKNOWN ? first : second;
  const zaf_file *known = unknown == first ? second : first;
  bool raw_binary = unknown->target && unknown->target->target_name &&
                    strcmp(unknown->target->target_name, "binary") == 0;
  if (accept_unknowns || unknown->plugin_state == 1 || raw_binary) return &arch_of(known);
  return nullptr;
}
