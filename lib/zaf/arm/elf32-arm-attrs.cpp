// The processor-attribute hooks of the ARM backend tables: the value kind
// of a tag, the order in which tags are written, and unknown tags.
#include <array>
#include <cstring>
#include <iterator>

#include "zaf/arm/elf32-arm.h"

namespace {

// Gives each attribute tag its value kind and its place in the written order, and folds the
// attributes of link inputs into the output's. elf32_arm_merge_header_and_attrs is the way in:
// once byte order matches, merge_attrs copies the first input with attributes whole and marks that
// in slot 0, then merges later inputs in rising tag order. That order matters, since several tags
// consult output values settled by lower ones, above all the architecture from
// elf32_arm_combine_cpu_arch. Most conflicts only clear a success flag, so one pass can report
// several; an architecture conflict ends the merge at once.
constexpr int value_kind(uint32_t tag) {
  constexpr uint32_t TAG_COMPATIBILITY = 32;
  constexpr uint32_t TAG_NODEFAULTS = 64;
  if (tag == TAG_COMPATIBILITY) return OBJ_ATTR_INT | OBJ_ATTR_STRING;
  if (tag == TAG_NODEFAULTS) return OBJ_ATTR_INT | OBJ_ATTR_ALWAYS_WRITTEN;
  if (tag == 4 || tag == 5 || (tag >= 33 && (tag & 1))) return OBJ_ATTR_STRING;
  return OBJ_ATTR_INT;
}

}  // namespace

int elf32_arm_attr_value_kind(uint32_t tag) { return value_kind(tag); }

// Built at compile time from the same function that elf32_arm_attr_value_kind calls, so the table
// and the call cannot disagree. The kind flags have to fit in eight bits to survive the cast.
constinit const std::array<uint8_t, ELF32_ARM_ATTR_KINDS> elf32_arm_attr_kinds = [] {
  std::array<uint8_t, ELF32_ARM_ATTR_KINDS> kinds{};
  for (uint32_t tag = 0; tag < kinds.size(); tag++) kinds[tag] = static_cast<uint8_t>(value_kind(tag));
  return kinds;
}();

// Maps positions 2 to 67 onto the same range of tags, each once: 2 gives 67, 3 gives 64, 4 to 65
// give 2 to 63, and 66 and 67 give 65 and 66. Other positions map to themselves. A change to one
// range has to be balanced in the others, or a tag is written twice or lost.
uint32_t elf32_arm_attr_visit_order(uint32_t position) {
  // Tag_conformance first, then Tag_nodefaults, then the others in order.
  if (position == 2) return 67;
  if (position == 3) return 64;
  if (position >= 4 && position <= 65) return position - 2;
  if (position == 66 || position == 67) return position - 1;
  return position;
}

// The test is on one bit and not on a range: tag 70 (0x46) only warns and returns true, while tag
// 130 (0x82) lacks the bit, sets the error and returns false.
bool elf32_arm_unknown_attr_report(zaf_file *file, uint32_t tag) {
  // Tags with bit 6 set may be ignored safely.
  if (tag & 0x40) {
    _zaf_report_error("warning: %pB: unknown EABI object attribute %d", file, static_cast<int>(tag));
    return true;
  }
  _zaf_report_error("%pB: unknown mandatory EABI object attribute %d", file, static_cast<int>(tag));
  zaf_set_error(ZAF_E_BAD_VALUE);
  return false;
}

// ---- Merging a link input's attributes and header flags -----------------------------------------

namespace {

enum : uint32_t {
  TAG_CPU_RAW_NAME = 4,
  TAG_CPU_NAME = 5,
  TAG_CPU_ARCH = 6,
  TAG_CPU_ARCH_PROFILE = 7,
  TAG_VFP_ARCH = 10,
  TAG_ABI_PCS_R9_USE = 14,
  TAG_ABI_FP_NUMBER_MODEL = 23,
  TAG_ABI_HARDFP_USE = 27,
  TAG_ABI_VFP_ARGS = 28,
  TAG_MPEXTENSION_USE_LEGACY = 42,
  TAG_ALSO_COMPATIBLE_WITH = 65,
  TAG_MPEXTENSION_USE = 70,
};

// The highest architecture accepted from a file. The merge-only value after it has a name for
// messages but is rejected as input.
constexpr int ARCH_LAST_NAMED = 22;
// v4T together with v6-M: a value of its own while merging, never written.
constexpr int ARCH_V4T_PLUS_V6_M = 23;

constexpr const char *arch_names[] = {
    "Pre v4",    "ARM v4",           "ARM v4T",           "ARM v5T",     "ARM v5TE",    "ARM v5TEJ",
    "ARM v6",    "ARM v6KZ",         "ARM v6T2",          "ARM v6K",     "ARM v7",      "ARM v6-M",
    "ARM v6S-M", "ARM v7E-M",        "ARM v8",            "ARM v8-R",    "ARM v8-M.baseline",
    "ARM v8-M.mainline", "ARM v8.1-A", "ARM v8.2-A",      "ARM v8.3-A",  "ARM v8.1-M.mainline",
    "ARM v9",    "ARM v4T with v6-M"};
static_assert(std::size(arch_names) == ARCH_V4T_PLUS_V6_M + 1);

const char *arch_name(int arch) {
  return arch >= 0 && static_cast<size_t>(arch) < std::size(arch_names) ? arch_names[arch] : "<unknown>";
}

// Rows 8 to 23 of the architecture table, indexed by the smaller value; -1
// is a conflict, 0 in a row past its end never happens.
constexpr int C = -1;
// The row is the larger value minus 8. A result can exceed both operands when neither covers the
// other: 8 with 7 gives 10. Row 11, column 2 gives the merge-only value, which lets a later input
// still settle on either side.
constexpr int arch_rows[16][24] = {
    /* 8 */ {8, 8, 8, 8, 8, 8, 8, 10, 8},
    /* 9 */ {9, 9, 9, 9, 9, 9, 9, 7, 10, 9},
    /* 10 */ {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
    /* 11 */ {C, C, ARCH_V4T_PLUS_V6_M, 9, 9, 9, 9, 7, 10, 9, 10, 11},
    /* 12 */ {C, C, 9, 9, 9, 9, 9, 7, 10, 9, 10, 12, 12},
    /* 13 */ {C, C, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13},
    /* 14 */ {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14},
    /* 15 */ {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 14, 15},
    /* 16 */ {C, C, C, C, C, C, C, C, C, C, C, 16, 16, C, C, C, 16},
    /* 17 */ {C, C, C, C, C, C, C, C, C, C, 17, 17, 17, 17, C, C, 17, 17},
    /* 18 */ {C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C},
    /* 19 */ {C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C},
    /* 20 */ {C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C},
    /* 21 */ {C, C, C, C, C, C, C, C, C, C, 21, 21, 21, 21, C, C, 21, 21, C, C, C, 21},
    /* 22 */ {22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22},
    /* 23 */ {C, C, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, C, 16, 17, C, C, C, 21, 22, 23},
};

// Every cell up to the diagonal is filled: no merge yields 0 from a row.
static_assert([] {
  for (int row = 8; row <= ARCH_V4T_PLUS_V6_M; row++)
    for (int column = 0; column <= row; column++)
      if (arch_rows[row - 8][column] == 0) return false;
  return true;
}());

bool is_v4t_plus_v6_m(int arch, int secondary) {
  return (arch == 11 && secondary == 2) || (arch == 2 && secondary == 11);
}

// The secondary architecture of a file: Tag_also_compatible_with holding
// exactly {6, arch, 0} with arch below 128; otherwise -1.
int secondary_arch(zaf_file *file) {
  const char *s = zaf_elf_obj_attrs(file, OBJ_ATTR_PROC)[TAG_ALSO_COMPATIBLE_WITH].string;
  // The bytes are tested from left to right, so a short string ends the test at its terminator and
  // nothing after it is read. {6, 11, 0} gives 11.
  if (!s || s[0] != TAG_CPU_ARCH || s[1] == 0 || (s[1] & 0x80) || s[2] != 0) return -1;
  return s[1];
}

// An input's attributes, read only.
const elf_obj_attr *input_attrs(zaf_file *file) { return zaf_elf_obj_attrs(file, OBJ_ATTR_PROC); }
// The output's attributes, made when its merge begins.
elf_obj_attr *proc_attrs(zaf_file *output) { return zaf_elf_data(output)->obj_attrs[OBJ_ATTR_PROC]; }

void drop_attr(elf_obj_attr &attr) { attr = elf_obj_attr{}; }

void set_name_from_table(zaf_file *output, int arch) {
  elf_obj_attr &name = proc_attrs(output)[TAG_CPU_NAME];
  // Values without a real CPU name leave the output's name as it was. The table string is static,
  // so it needs no copy.
  if (arch > ARCH_LAST_NAMED) return;
  name.type = OBJ_ATTR_STRING;
  name.string = arch_names[arch];
}

// Tag_CPU_arch with Tag_also_compatible_with and the names; false stops
// the merge.
bool merge_cpu_arch(zaf_file *input, zaf_file *output) {
  const elf_obj_attr *in = input_attrs(input);
  elf_obj_attr *out = proc_attrs(output);
  // Read before anything in the output changes: the combine call both reads and rewrites this
  // value, and the old architecture is needed below to tell whose names survive.
  int secondary = secondary_arch(output);
  const int previous = static_cast<int>(out[TAG_CPU_ARCH].int_value);
  const int in_arch = static_cast<int>(in[TAG_CPU_ARCH].int_value);
  int result = elf32_arm_combine_cpu_arch(input, previous, &secondary, in_arch, secondary_arch(input));
  if (result == -1) return false;
  out[TAG_CPU_ARCH].int_value = static_cast<uint32_t>(result);

  elf_obj_attr &compat = out[TAG_ALSO_COMPATIBLE_WITH];
  if (secondary == -1) {
    drop_attr(compat);
  } else {
    // Taken from the output's pool because the attribute keeps pointing at these bytes after the
    // function returns.
    auto *s = static_cast<char *>(zaf_pool_alloc(output, 3));
    if (!s) return false;
    s[0] = TAG_CPU_ARCH;
    s[1] = static_cast<char>(secondary);
    s[2] = 0;
    compat.type = OBJ_ATTR_STRING;
    compat.string = s;
  }

  elf_obj_attr &name = out[TAG_CPU_NAME];
  elf_obj_attr &raw = out[TAG_CPU_RAW_NAME];
  // The output's architecture held, so its CPU names still fit; only a missing name is filled in.
  if (result == previous) {
    if (!name.string) set_name_from_table(output, result);
  } else if (result == in_arch) {
    // The input's architecture won, so its names replace both of the output's. Each target is
    // cleared first, so a name the input lacks does not linger from the older architecture.
    const elf_obj_attr *sources[] = {&in[TAG_CPU_NAME], &in[TAG_CPU_RAW_NAME]};
    elf_obj_attr *targets[] = {&name, &raw};
    for (size_t i = 0; i < 2; i++) {
      drop_attr(*targets[i]);
      if (!sources[i]->string) continue;
      const char *copy = zaf_elf_obj_attr_strdup(output, sources[i]->string);
      if (!copy) return false;
      targets[i]->type = OBJ_ATTR_STRING;
      targets[i]->string = copy;
    }
    if (!name.string) set_name_from_table(output, result);
  } else {
    // The result belongs to neither file, as when 8 and 7 give 10, so neither CPU name describes
    // it and the generic one from the table is used.
    drop_attr(name);
    drop_attr(raw);
    set_name_from_table(output, result);
  }
  return true;
}

// Tag_VFP_arch values as {version, registers}.
constexpr uint8_t vfp_versions[9][2] = {{0, 0},  {1, 16}, {2, 16}, {3, 32}, {3, 16},
                                        {4, 32}, {4, 16}, {8, 32}, {8, 16}};

void merge_vfp_arch(const elf_obj_attr *in, elf_obj_attr *out) {
  elf_obj_attr &out_vfp = out[TAG_VFP_ARCH];
  elf_obj_attr &out_hard = out[TAG_ABI_HARDFP_USE];
  const uint32_t in_value = in[TAG_VFP_ARCH].int_value;
  // An output without VFP takes the input's pair of tags together, as the second qualifies the
  // first.
  if (out_vfp.int_value == 0) {
    ZAF_ASSERT(out_hard.int_value == 0);
    out_vfp = in[TAG_VFP_ARCH];
    out_hard = in[TAG_ABI_HARDFP_USE];
    return;
  }
  if (in_value == 0) return;
  if (out_hard.int_value != in[TAG_ABI_HARDFP_USE].int_value) out_hard.int_value = 0;
  // Values past the table cannot be split into version and registers, so the larger number simply
  // wins: 9 replaces 8. Beyond the two returns that follow, both values are at most 8 and index
  // the table within bounds.
  const uint32_t bar = out_vfp.int_value > 8 ? out_vfp.int_value : 8;
  if (in_value > bar) {
    out_vfp = in[TAG_VFP_ARCH];
    return;
  }
  // An output value past the table met by one that is not larger stays.
  if (out_vfp.int_value > 8) return;
  const uint8_t *a = vfp_versions[in_value];
  const uint8_t *b = vfp_versions[out_vfp.int_value];
  // Version and register count are maximized separately, then looked up again: 3 is {3, 32} and 6
  // is {4, 16}, which gives {4, 32}, value 5.
  const uint8_t version = a[0] > b[0] ? a[0] : b[0];
  const uint8_t registers = a[1] > b[1] ? a[1] : b[1];
  uint32_t value = 0;
  for (uint32_t i = 8; i >= 1; i--) {
    if (vfp_versions[i][0] == version && vfp_versions[i][1] == registers) {
      value = i;
      break;
    }
  }
  out_vfp.int_value = value;
}

// Preference of Tag_ABI_PCS_GOT_use, Tag_ABI_FP_denormal and
// Tag_ABI_align_needed values up to 2: 0, then 2, then 1.
uint32_t rank_of(uint32_t value) { return value == 0 ? 0 : value == 2 ? 1 : 2; }

const char *enum_size_name(uint32_t value) {
  // The blank entries for 0 and 3 are not printed by the enum-size warning, which is reached only
  // when neither side has those values.
  static constexpr const char *names[] = {"", "variable-size", "32-bit", ""};
  return value < std::size(names) ? names[value] : "<unknown>";
}

bool is_r_or_m(uint32_t profile) { return profile == 'R' || profile == 'M'; }

// Whether a file's architecture has the divide instructions of Tag_DIV_use 0.
bool divide_by_default(const elf_obj_attr *attrs) {
  const uint32_t arch = attrs[TAG_CPU_ARCH].int_value;
  return (arch == 10 && is_r_or_m(attrs[TAG_CPU_ARCH_PROFILE].int_value)) || arch > 12;
}

// One tag of a later input; errors clear ok.
void merge_tag(zaf_file *input, zaf_file *output, uint32_t tag, bool &ok) {
  const elf_obj_attr *in_attrs = input_attrs(input);
  elf_obj_attr *out_attrs = proc_attrs(output);
  const elf_obj_attr &in_attr = in_attrs[tag];
  elf_obj_attr &out_attr = out_attrs[tag];
  const uint32_t in = in_attr.int_value;
  // A reference, so assignments below change the output's attribute directly, while the input's
  // value is a copy.
  uint32_t &out = out_attr.int_value;
  auto *arm_out = elf32_arm_data(output);
  // Records the failure without leaving the switch, so the output value may still be updated and
  // later tags are still checked.
  auto fail = [&ok](const char *format, zaf_file *a, zaf_file *b = nullptr) {
    _zaf_report_error(format, a, b);
    ok = false;
  };
  switch (tag) {
    // Tags 4, 5 and 65 are settled with the architecture, 27 together with tag 10, and 28 by
    // merge_vfp_args before the loop.
    case 4: case 5: case 27: case 28: case 30: case 31: case 32: case 64: case 65:
    case 6:  // merged before the other tags
      break;
    case 7:
      if (in == out || in == 0) break;
      if (out == 0) {
        out = in;
      } else if (out == 'S' && (in == 'A' || in == 'R')) {
        out = in;
      } else if (in == 'S' && (out == 'A' || out == 'R')) {
      } else {
        _zaf_report_error("error: %pB: conflicting architecture profiles %c/%c", input, static_cast<int>(in),
                          static_cast<int>(out));
        ok = false;
      }
      break;
    case 8: case 9: case 11: case 12: case 19: case 21: case 22: case 23: case 34: case 36: case 42:
    // For these tags the larger value wins. Tag 23 is among them, which is why merge_vfp_args has
    // to see the output's number model before this raises it.
    case 48: case 50: case 52: case 66: case 74: case 76:
      if (in > out) out = in;
      break;
    case TAG_VFP_ARCH:
      merge_vfp_arch(in_attrs, out_attrs);
      break;
    case 13:
      if (out == 0)
        out = in;
      else if (in != 0 && in != out)
        _zaf_report_error("warning: %pB: conflicting platform configuration", input);
      break;
    case TAG_ABI_PCS_R9_USE:
      // Value 3 is compatible with every use of R9 and yields to the other side's value; any other
      // difference is a conflict.
      if (in != out && in != 3 && out != 3) fail("error: %pB: conflicting use of R9", input);
      if (out == 3) out = in;
      break;
    case 15: {
      // Tag 14 is lower and therefore already merged, so this is the combined R9 use and includes
      // the current input's.
      const uint32_t r9 = out_attrs[TAG_ABI_PCS_R9_USE].int_value;
      if (in == 2 && r9 != 1 && r9 != 3) fail("error: %pB: SB relative addressing conflicts with use of R9", input);
      if (in < out) out = in;
      break;
    }
    case 16: case 25:
      if (in < out) out = in;
      break;
    case 17: case 20: case 24:
      // Above 2 the larger number wins. Up to 2 the ranking decides, so an input of 1 replaces an
      // output of 2, but not an output of 5.
      if (in > 2) {
        if (in > out) out = in;
      } else if (out <= 2 && rank_of(in) > rank_of(out)) {
        out = in;
      }
      break;
    case 18:
      if (out == 0) {
        if (in != 0) out = in;
      } else if (in != 0 && in != out && !(arm_out && arm_out->no_wchar_size_warning)) {
        _zaf_report_error(
            "warning: %pB uses %u-byte wchar_t yet the output is to use %u-byte wchar_t; use of wchar_t values "
            "across objects may fail",
            input, in, out);
      }
      break;
    case 26:
      if (in == 0) break;
      // 0 and 3 commit the output to no particular enum size, so the next nonzero value replaces
      // them without a warning.
      if (out == 0 || out == 3) {
        out = in;
      } else if (in != out && in != 3 && !(arm_out && arm_out->no_enum_size_warning)) {
        _zaf_report_error(
            "warning: %pB uses %s enums yet the output is to use %s enums; use of enum values across objects may "
            "fail",
            input, enum_size_name(in), enum_size_name(out));
      }
      break;
    case 29:
      if (in != out) fail("error: %pB uses iWMMXt register arguments, %pB does not", input, output);
      break;
    case 38:
      if (in == 0) break;
      if (out != 0 && out != in) fail("error: fp16 format mismatch between %pB and %pB", input, output);
      out = in;
      break;
    case 44:
      if (in == out) break;
      // Value 0 leaves division to the architecture, so its meaning depends on each side's tags 6
      // and 7. With the output at 1, an input of 0 from architecture 10 changes it to 0 for
      // profile 'M', but leaves 1 for profile 'A'. A value of 2 always wins.
      if (in == 1) {
        if (out == 0 && !divide_by_default(out_attrs)) out = 1;
      } else if (out == 1) {
        if (in == 2 || divide_by_default(in_attrs)) out = in;
      } else if (in == 2) {
        out = in;
      }
      break;
    case 46: {
      const uint32_t arch = in_attrs[TAG_CPU_ARCH].int_value;
      if (!((arch > 3 && in_attrs[TAG_CPU_ARCH_PROFILE].int_value != 'M') || arch == 13 || in_attr.type != 0)) break;
      const uint32_t out_arch = out_attrs[TAG_CPU_ARCH].int_value;
      const uint32_t profile = out_attrs[TAG_CPU_ARCH_PROFILE].int_value;
      // Computed from the merged architecture and profile, not from the input's number:
      // architecture 10 gives 0 with profile 'A' and 1 with profile 'M'. Tags 6 and 7 must
      // therefore be merged first.
      out = out_arch > 3 && (profile == 'A' || profile == 'R' || profile == 'S' || out_arch == 13) ? 0 : 1;
      break;
    }
    case 67:
      // A conformance claim survives only if both files make the same one; a missing string on
      // either side drops it.
      if (!(in_attr.string && out_attr.string && strcmp(in_attr.string, out_attr.string) == 0))
        out_attr.string = nullptr;
      break;
    case 68:
      if (out == 0) {
        out = in;
      } else if (in != 0 && in != out) {
        // Two different nonzero values up to 3 combine to 3, so 1 with 2 gives 3; larger ones have
        // no known combination.
        if (in <= 3 && out <= 3)
          out = 3;
        else
          fail("error: %pB: unable to merge virtualization attributes with %pB", output, input);
      }
      break;
    case TAG_MPEXTENSION_USE: {
      if (in == 0) break;
      const elf_obj_attr &legacy = in_attrs[TAG_MPEXTENSION_USE_LEGACY];
      if (legacy.int_value != 0 && legacy.int_value != in)
        fail("%pB has both the current and legacy Tag_MPextension_use attributes", input);
      // The output keeps this value under the legacy tag, where take_first_attrs moved it, so the
      // comparison is made there.
      if (out_attrs[TAG_MPEXTENSION_USE_LEGACY].int_value < in) out_attrs[TAG_MPEXTENSION_USE_LEGACY] = in_attr;
      break;
    }
    default:
      // The guard keeps an earlier failure from being overwritten by a later success.
      if (ok) ok = zaf_elf_merge_unknown_attr(input, output, tag);
      break;
  }
  if (in_attr.type != 0 && out_attr.type == 0) out_attr.type = in_attr.type;
}

// Tag_ABI_VFP_args, merged before the other tags.
bool merge_vfp_args(zaf_file *input, zaf_file *output) {
  const elf_obj_attr *in = input_attrs(input);
  elf_obj_attr *out = proc_attrs(output);
  const uint32_t a = in[TAG_ABI_VFP_ARGS].int_value;
  uint32_t &b = out[TAG_ABI_VFP_ARGS].int_value;
  if (a == b) return true;
  // A number model of 0 means no floating point, so that side's argument convention does not bind:
  // here the output adopts the input's, and in the mirrored case below it keeps its own.
  if (out[TAG_ABI_FP_NUMBER_MODEL].int_value == 0) {
    b = a;
    return true;
  }
  if (in[TAG_ABI_FP_NUMBER_MODEL].int_value == 0) return true;
  // Value 3 is compatible with both conventions and gives way to the definite one.
  if (b == 3) {
    b = a;
    return true;
  }
  if (a == 3) return true;
  // The message names the VFP side first: with an input of 0 the output must be the nonzero one,
  // so the files swap places.
  if (a != 0)
    _zaf_report_error("error: %pB uses VFP register arguments, %pB does not", input, output);
  else
    _zaf_report_error("error: %pB uses VFP register arguments, %pB does not", output, input);
  return false;
}

// The attributes of the first input become the output's.
bool take_first_attrs(zaf_file *input, zaf_file *output) {
  _zaf_elf_copy_obj_attributes(input, output);
  elf_obj_attr *out = proc_attrs(output);
  // Marks the output as initialized, so that later inputs are merged instead of copied. It is set
  // after the copy, which could otherwise overwrite it.
  out[0].int_value = 1;
  bool ok = true;
  elf_obj_attr &current = out[TAG_MPEXTENSION_USE];
  elf_obj_attr &legacy = out[TAG_MPEXTENSION_USE_LEGACY];
  if (current.int_value != 0) {
    if (legacy.int_value != 0 && legacy.int_value != current.int_value) {
      _zaf_report_error("Error: %pB has both the current and legacy Tag_MPextension_use attributes", input);
      ok = false;
    }
    legacy = current;
    drop_attr(current);
  }
  // Without a VFP architecture, 3 is reduced to 0, the value merge_vfp_arch asserts when a later
  // input brings VFP in.
  if (out[TAG_ABI_HARDFP_USE].int_value == 3 && out[TAG_VFP_ARCH].int_value == 0)
    out[TAG_ABI_HARDFP_USE].int_value = 0;
  return ok;
}

// Step 3 of the merge: false fails the merge.
bool merge_attrs(zaf_file *input, zaf_file *output, zaf_link_params *params) {
  // This has to succeed first, since proc_attrs only reads the output's table and does not create
  // it.
  if (!zaf_elf_obj_attrs_for_update(output, OBJ_ATTR_PROC)) return false;
  if (proc_attrs(output)[0].int_value == 0) return take_first_attrs(input, output);
  bool ok = merge_vfp_args(input, output);
  for (uint32_t tag = 2; tag < ELF_OBJ_ATTR_FIXED_TAGS; tag++) {
    if (tag == TAG_CPU_ARCH) {
      if (!merge_cpu_arch(input, output)) return false;
      const elf_obj_attr &in_attr = input_attrs(input)[tag];
      elf_obj_attr &out_attr = proc_attrs(output)[tag];
      // The architecture bypasses merge_tag, so the step that adopts the input's type is repeated
      // here.
      if (in_attr.type != 0 && out_attr.type == 0) out_attr.type = in_attr.type;
      continue;
    }
    merge_tag(input, output, tag, ok);
  }
  if (!zaf_elf_merge_attr_compat(input, params)) return false;
  if (!zaf_elf_merge_unknown_attr_lists(input, output)) return false;
  return ok;
}

}  // namespace

// Returns the combined architecture, or -1 after reporting an error. out_secondary is both input
// and result, and stays unchanged on failure.
int elf32_arm_combine_cpu_arch(zaf_file *input, int out_arch, int *out_secondary, int in_arch, int in_secondary) {
  // Checked before any table lookup. The merge-only value 23 must not come from a file, and a huge
  // unsigned attribute turns negative in the callers' cast, so both ends need a test.
  if (out_arch > ARCH_LAST_NAMED || in_arch > ARCH_LAST_NAMED || out_arch < 0 || in_arch < 0) {
    _zaf_report_error("error: %pB: unknown CPU architecture", input);
    return -1;
  }
  if (is_v4t_plus_v6_m(out_arch, *out_secondary)) out_arch = ARCH_V4T_PLUS_V6_M;
  int row;
  int column;
  // The input's own pair always selects row 23. If the output is the pair as well, the column is
  // 23 too, and the diagonal keeps the pair.
  if (is_v4t_plus_v6_m(in_arch, in_secondary)) {
    row = ARCH_V4T_PLUS_V6_M;
    column = out_arch;
  } else {
    row = out_arch > in_arch ? out_arch : in_arch;
    column = out_arch > in_arch ? in_arch : out_arch;
  }
  // Up to 7 the larger value covers the smaller, so 2 with 4 gives 4. This path leaves
  // out_secondary as it was.
  if (row < 8) return row;
  int result = arch_rows[row - 8][column];
  if (result == -1) {
    _zaf_report_error("error: conflicting CPU architectures %s vs %s in %pB", arch_name(out_arch),
                      arch_name(in_arch), input);
    return -1;
  }
  // The merge-only value is split again into 2 with secondary 11, so 23 does not reach the output.
  // The next call rebuilds it from that pair; an input of 13 then gives 13 from row 23.
  if (result == ARCH_V4T_PLUS_V6_M) {
    *out_secondary = 11;
    return 2;
  }
  *out_secondary = -1;
  return result;
}

bool elf32_arm_merge_header_and_attrs(zaf_file *input, zaf_link_params *params) {
  zaf_file *output = params->output;
  const bool matched = _zaf_generic_check_endian_match(input, params);
  if (!matched) return false;
  // Without ARM data on both sides there is nothing ARM-specific to merge, so the endian result
  // stands.
  if (!elf32_arm_data(input) || !elf32_arm_data(output)) return matched;
  const char *attr_section = zaf_elf_backend(input)->attr_section_name;
  // Linker-made files and files without an attribute section skip only the attribute merge; their
  // header flags are still merged below.
  if (!(input->flags & ZAF_FILE_LINKER_CREATED) && attr_section && zaf_find_section(input, attr_section) &&
      !merge_attrs(input, output, params))
    return false;
  return elf32_arm_merge_header_flags(input, output, matched);
}
