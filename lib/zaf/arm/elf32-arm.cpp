// The ARM ELF backend: the eight ARM format vectors and their four backend
// tables, the ARM machine records with their compatibility and name hooks,
// the processor names, machine recognition from the architecture note or
// the processor attributes, the ARM section types and the per-file and
// per-section ARM records.
#include "zaf/arm/elf32-arm.h"

#include <strings.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/elf/elf32-target.h"
#include "zaf/elf/link/elflink.h"

// ---- Machine records ----------------------------------------------------------------------------

namespace {

// Records differ only in machine number, name, link and default flag. The hooks are shared, so
// they have to tell the records apart by these fields.
constexpr zaf_arch_desc arm_arch(uint64_t machine, const char *name, const zaf_arch_desc *next,
                                 bool is_default = false) {
  return {
      .word_bits = 32,
      .address_bits = 32,
      .byte_bits = 8,
      .arch = ZAF_ARCH_ARM,
      .machine = machine,
      .arch_name = "arm",
      .display_name = name,
      .section_align_log2 = 4,
      .is_default = is_default,
      .pick_compatible = arm_arch_pick_compatible,
      .name_matches = arm_arch_name_matches,
      .make_fill = _zaf_default_fill,
      .next = next,
      .reserved = 0,
  };
}

}  // namespace

// Machine 11 has no record, so index and machine agree up to 10 and differ by one from 12 on:
// iwmmxt is machine 12 at index 11. Go through _zaf_arm_arch_record rather than indexing by
// machine. Machine 0 occurs twice, as the default "arm" at the front and as "arm_any" at the end,
// which is not a default.
constexpr zaf_arch_desc zaf_arm_arch_descs[ARM_ARCH_RECORD_COUNT] = {
    arm_arch(0, "arm", &zaf_arm_arch_descs[1], true),
    arm_arch(1, "armv2", &zaf_arm_arch_descs[2]),
    arm_arch(2, "armv2a", &zaf_arm_arch_descs[3]),
    arm_arch(3, "armv3", &zaf_arm_arch_descs[4]),
    arm_arch(4, "armv3m", &zaf_arm_arch_descs[5]),
    arm_arch(5, "armv4", &zaf_arm_arch_descs[6]),
    arm_arch(6, "armv4t", &zaf_arm_arch_descs[7]),
    arm_arch(7, "armv5", &zaf_arm_arch_descs[8]),
    arm_arch(8, "armv5t", &zaf_arm_arch_descs[9]),
    arm_arch(9, "armv5te", &zaf_arm_arch_descs[10]),
    arm_arch(10, "xscale", &zaf_arm_arch_descs[11]),
    arm_arch(12, "iwmmxt", &zaf_arm_arch_descs[12]),
    arm_arch(13, "iwmmxt2", &zaf_arm_arch_descs[13]),
    arm_arch(14, "armv5tej", &zaf_arm_arch_descs[14]),
    arm_arch(15, "armv6", &zaf_arm_arch_descs[15]),
    arm_arch(16, "armv6kz", &zaf_arm_arch_descs[16]),
    arm_arch(17, "armv6t2", &zaf_arm_arch_descs[17]),
    arm_arch(18, "armv6k", &zaf_arm_arch_descs[18]),
    arm_arch(19, "armv7", &zaf_arm_arch_descs[19]),
    arm_arch(20, "armv6-m", &zaf_arm_arch_descs[20]),
    arm_arch(21, "armv6s-m", &zaf_arm_arch_descs[21]),
    arm_arch(22, "armv7e-m", &zaf_arm_arch_descs[22]),
    arm_arch(23, "armv8-a", &zaf_arm_arch_descs[23]),
    arm_arch(24, "armv8-r", &zaf_arm_arch_descs[24]),
    arm_arch(25, "armv8-m.base", &zaf_arm_arch_descs[25]),
    arm_arch(26, "armv8-m.main", &zaf_arm_arch_descs[26]),
    arm_arch(27, "armv8.1-m.main", &zaf_arm_arch_descs[27]),
    arm_arch(28, "armv9-a", &zaf_arm_arch_descs[28]),
    arm_arch(0, "arm_any", nullptr),
};

namespace {

// For each machine below ARM_MACHINE_LIMIT, the index of the first record
// that a walk of the list takes for it, or -1 when none does.
constexpr uint64_t ARM_MACHINE_LIMIT = 32;
// Filled at compile time, so a lookup costs one array access. int8_t has room for the indexes 0 to
// 28 and for the -1 mark.
constexpr auto arm_record_by_machine = [] {
  std::array<int8_t, ARM_MACHINE_LIMIT> index{};
  for (uint64_t machine = 0; machine < ARM_MACHINE_LIMIT; machine++) {
    index[machine] = -1;
    // The loop ends at the first hit, which keeps the order of the list decisive where more than
    // one record fits a machine.
    for (size_t i = 0; i < ARM_ARCH_RECORD_COUNT && index[machine] < 0; i++)
      if (_zaf_arch_desc_matches(zaf_arm_arch_descs[i], ZAF_ARCH_ARM, machine)) index[machine] = static_cast<int8_t>(i);
  }
  return index;
}();
// The index stands for a walk of the chain: the records are chained in
// array order, all ARM, all with machines below the limit.
constexpr bool arm_records_indexable() {
  for (size_t i = 0; i < ARM_ARCH_RECORD_COUNT; i++) {
    const zaf_arch_desc &d = zaf_arm_arch_descs[i];
    const zaf_arch_desc *next = i + 1 < ARM_ARCH_RECORD_COUNT ? &zaf_arm_arch_descs[i + 1] : nullptr;
    // The last record must end the chain with null. A record inserted in the middle without
    // renumbering the links after it fails here, at compile time.
    if (d.arch != ZAF_ARCH_ARM || d.machine >= ARM_MACHINE_LIMIT || d.next != next) return false;
  }
  return true;
}
static_assert(arm_records_indexable());

}  // namespace

const zaf_arch_desc *_zaf_arm_arch_record(uint64_t machine) {
  // The range test has to come first, since the machine number is the subscript. Null tells the
  // caller that no record stands for the machine.
  if (machine >= ARM_MACHINE_LIMIT || arm_record_by_machine[machine] < 0) return nullptr;
  return &zaf_arm_arch_descs[arm_record_by_machine[machine]];
}

namespace {

// Processor names and the machine each one selects.
struct arm_processor_name {
  uint32_t machine;
  const char *name;
};

// Grouped by machine number, not by index into zaf_arm_arch_descs. Machines 7, 11, 20 and 27 have
// no processor here. A name may stand in one row only, because arm_arch_name_matches lets the
// first hit decide for or against a record.
constexpr arm_processor_name arm_processor_names[] = {
    {1, "arm2"},
    {2, "arm250"},        {2, "arm3"},
    {3, "arm6"},          {3, "arm60"},         {3, "arm600"},        {3, "arm610"},
    {3, "arm620"},        {3, "arm7"},          {3, "arm70"},         {3, "arm700"},
    {3, "arm700i"},       {3, "arm710"},        {3, "arm7100"},       {3, "arm710c"},
    {3, "arm720"},        {3, "arm7500"},       {3, "arm7500fe"},     {3, "arm7d"},
    {3, "arm7di"},
    {4, "arm7dm"},        {4, "arm7dmi"},       {4, "arm7m"},
    {5, "arm8"},          {5, "arm810"},        {5, "arm9"},          {5, "fa526"},
    {5, "fa626"},         {5, "sa1"},           {5, "strongarm"},     {5, "strongarm1"},
    {5, "strongarm110"},  {5, "strongarm1100"}, {5, "strongarm1110"},
    {6, "arm710t"},       {6, "arm720t"},       {6, "arm740t"},       {6, "arm7t"},
    {6, "arm7tdmi"},      {6, "arm7tdmi-s"},    {6, "arm920"},        {6, "arm920t"},
    {6, "arm922t"},       {6, "arm940t"},       {6, "arm9tdmi"},      {6, "ep9312"},
    {8, "arm1020t"},      {8, "arm10t"},        {8, "arm10tdmi"},
    {9, "arm946e"},       {9, "arm946e-r0"},    {9, "arm946e-s"},     {9, "arm966e"},
    {9, "arm966e-r0"},    {9, "arm966e-s"},     {9, "arm968e-s"},     {9, "arm9e"},
    {9, "arm9e-r0"},      {9, "arm1020"},       {9, "arm1020e"},      {9, "arm1022e"},
    {9, "arm10e"},        {9, "fa606te"},       {9, "fa616te"},       {9, "fa626te"},
    {9, "fa726te"},       {9, "fmp626"},
    {10, "i80200"},       {10, "xscale"},
    {12, "iwmmxt"},
    {13, "iwmmxt2"},
    {14, "arm926ej"},     {14, "arm926ejs"},    {14, "arm926ej-s"},   {14, "arm1026ejs"},
    {14, "arm1026ej-s"},
    {15, "arm1136j-s"},   {15, "arm1136js"},    {15, "arm1136jf-s"},  {15, "arm1136jfs"},
    {16, "arm1176jz-s"},  {16, "arm1176jzf-s"},
    {17, "arm1156t2-s"},  {17, "arm1156t2f-s"},
    {18, "mpcore"},       {18, "mpcorenovfp"},
    {19, "cortex-a5"},    {19, "cortex-a7"},    {19, "cortex-a8"},    {19, "cortex-a9"},
    {19, "cortex-a12"},   {19, "cortex-a15"},   {19, "cortex-a17"},   {19, "cortex-m3"},
    {19, "cortex-r4"},    {19, "cortex-r4f"},   {19, "cortex-r5"},    {19, "cortex-r7"},
    {19, "cortex-r8"},    {19, "marvell-pj4"},  {19, "marvell-whitney"},
    {21, "cortex-m0"},    {21, "cortex-m0plus"}, {21, "cortex-m1"},
    {22, "cortex-m4"},    {22, "cortex-m7"},
    {23, "cortex-a32"},   {23, "cortex-a35"},   {23, "cortex-a53"},   {23, "cortex-a55"},
    {23, "cortex-a57"},   {23, "cortex-a72"},   {23, "cortex-a73"},   {23, "cortex-a75"},
    {23, "cortex-a76"},   {23, "cortex-a76ae"}, {23, "cortex-a77"},   {23, "cortex-a78"},
    {23, "cortex-a78ae"}, {23, "cortex-a78c"},  {23, "cortex-x1"},    {23, "cortex-x1c"},
    {23, "exynos-m1"},    {23, "xgene1"},       {23, "xgene2"},
    {24, "cortex-r52"},   {24, "cortex-r52plus"},
    {25, "cortex-m23"},
    {26, "cortex-m33"},   {26, "cortex-m35p"},
    {28, "cortex-a710"},
    {0, "arm_any"},
};
// Pins the number of rows, so that a row lost or doubled in an edit stops the build. Change it
// together with the table.
static_assert(std::size(arm_processor_names) == 132);

// Architecture names of the note and the machines they stand for.
struct arm_note_arch_name {
  const char *name;
  uint32_t machine;
};

// Names are compared with strcmp, so case counts: the note spells "armv3M" where the machine
// record says "armv3m". Reading and writing are not exact mirrors: "ep9312" reads as machine 6,
// which is written back as "armv4t", and "arm_any" reads as 0, which is written back as "unknown".
constexpr arm_note_arch_name arm_note_arch_names[] = {
    {"armv2", 1},  {"armv2a", 2},  {"armv3", 3},   {"armv3M", 4},  {"armv4", 5},
    {"armv4t", 6}, {"armv5", 7},   {"armv5t", 8},  {"armv5te", 9}, {"XScale", 10},
    {"ep9312", 6}, {"iWMMXt", 12}, {"iWMMXt2", 13}, {"arm_any", 0},
};
static_assert(std::size(arm_note_arch_names) == 14);

// The note name of machines 1 to 13.
constexpr const char *arm_note_names_by_machine[] = {
    "armv2",   "armv2a", "armv3",   "armv3M", "armv4",  "armv4t",  "armv5",
    "armv5t", "armv5te", "XScale", "unknown", "iWMMXt", "iWMMXt2",
};
// The name of machine m sits in slot m - 1. The "unknown" in slot 10 holds the place of machine
// 11; without it the two iWMMXt names would move to the wrong machines.
static_assert(std::size(arm_note_names_by_machine) == 13);

}  // namespace

// Treats a higher machine number as able to run the code of a lower one, so the order of the
// numbers carries meaning. Machines 5 and 6 give the record of 6, armv4t. Null means that the two
// architectures don't mix.
const zaf_arch_desc *arm_arch_pick_compatible(const zaf_arch_desc *a, const zaf_arch_desc *b) {
  if (a->arch != b->arch) return nullptr;
  if (a->machine == b->machine) return a;
  // A default record says nothing about the machine, so the other one wins, whichever side it is
  // on.
  if (a->is_default) return b;
  if (b->is_default) return a;
  return a->machine > b->machine ? a : b;
}

// Takes a record's own name, a processor name or either with an architecture prefix such as
// "arm:cortex-a8", all without regard to case. The record's name is compared with the whole
// string, before a prefix is dropped.
bool arm_arch_name_matches(const zaf_arch_desc *desc, const char *name) {
  if (strcasecmp(name, desc->display_name) == 0) return true;

  // An architecture prefix before the first ':' must be (the beginning of)
  // "arm"; it is dropped.
  if (const char *colon = strchr(name, ':')) {
    // The comparison runs over the length of the prefix, so "a:" and an empty prefix pass too,
    // while "armx:" fails at the fourth character, where "arm" has ended.
    if (strncasecmp(name, "arm", static_cast<size_t>(colon - name)) != 0) return false;
    name = colon + 1;
  }

  // Names are distinct, so the first row that names it decides.
  for (size_t i = std::size(arm_processor_names); i-- > 0;) {
    // A known processor settles the answer even when the machine differs, so "cortex-a8" matches
    // the record of machine 19 and is refused by the others.
    if (strcasecmp(arm_processor_names[i].name, name) == 0) return arm_processor_names[i].machine == desc->machine;
  }
  // Plain "arm" has already matched the default record's own name at the top. This line serves
  // "arm:arm", where the name is left over after the prefix is dropped.
  return desc->is_default && strcasecmp(name, "arm") == 0;
}

// Folds the machine of one input into the output, so it is meant to run once per input. The output
// ends up with the higher of two known machines: 5 merged into 6 stays 6, and 9 merged into 6
// gives 9.
bool zaf_arm_combine_machines(zaf_file *input, zaf_file *output) {
  uint64_t in = zaf_file_mach(input);
  uint64_t out = zaf_file_mach(output);
  uint64_t result;
  // Machine 0 is handled apart from the numeric comparison. An output at 0 takes the input's
  // machine, while an input at 0 sets a known output back to 0, which a plain maximum would not
  // do.
  if (out == 0)
    result = in;
  else if (in == 0)
    result = 0;
  else
    result = out < in ? in : out;
  (void)_zaf_generic_set_arch_mach(output, ZAF_ARCH_ARM, result);
  return true;
}

// ---- Special symbol names ---------------------------------------------------------------------

bool zaf_arm_special_name_test(const char *name, unsigned kinds) {
  // The checks run from left to right and stop at the NUL, so a name of one character such as "$"
  // is never read past its end.
  if (!name || name[0] != '$') return false;
  unsigned kind;
  switch (name[1]) {
    case 'a':
    case 'd':
    case 't':
      kind = ARM_SPECIAL_MAPPING;
      break;
    case 'f':
    case 'm':
    case 'p':
      kind = ARM_SPECIAL_TAG;
      break;
    default:
      // This range test also turns away the NUL of a bare "$", before name[2] is looked at.
      if (name[1] < 'a' || name[1] > 'z') return false;
      kind = ARM_SPECIAL_OTHER;
      break;
  }
  // kinds is a mask, so a caller can ask for several classes in one call.
  if (!(kinds & kind)) return false;
  // The letter must end the name or be followed by a dot: "$a" and "$a.12" count, "$abc" does not.
  return name[2] == '\0' || name[2] == '.';
}

// ---- The architecture note ------------------------------------------------------------------------

namespace {

// Three 32-bit words: the name size, the description size and the note type.
constexpr uint64_t NOTE_HEADER_SIZE = 12;
// "arch: " takes 7 bytes with its NUL and is padded to 8, so that the description starts on a
// 4-byte boundary, at offset 12 + 8 = 20.
constexpr uint64_t NOTE_NAME_SIZE = 8;
constexpr char NOTE_NAME[] = "arch: ";

}  // namespace

bool zaf_arm_read_arch_note(const zaf_file *file, const unsigned char *bytes, uint64_t size, const char **name,
                            uint64_t *desc_size) {
  // On success *name points into bytes, so the caller must be done with it before it frees the
  // buffer. On failure neither output is written.
  if (!bytes || size < NOTE_HEADER_SIZE) return false;
  // Read through the file's target, since the words are in the byte order of the file and not of
  // the host.
  uint64_t namesz = file->target->read_u32(bytes);
  uint64_t descsz = file->target->read_u32(bytes + 4);
  // Both are 32-bit values: the sum cannot wrap in 64 bits.
  if (namesz + descsz + NOTE_HEADER_SIZE > size || namesz != NOTE_NAME_SIZE) return false;

  const auto *note_name = reinterpret_cast<const char *>(bytes + NOTE_HEADER_SIZE);
  // The memchr proves that a NUL lies within the 8 name bytes, which strcmp needs in order to stay
  // inside them.
  if (!memchr(note_name, '\0', NOTE_NAME_SIZE) || strcmp(note_name, NOTE_NAME) != 0) return false;

  const uint64_t desc_at = NOTE_HEADER_SIZE + NOTE_NAME_SIZE;
  const auto *desc = reinterpret_cast<const char *>(bytes + desc_at);
  // The description must be terminated before the section ends, since callers use it as a C
  // string. A section of exactly 20 bytes leaves nothing to search and fails here.
  if (!memchr(desc, '\0', size - desc_at)) return false;
  *name = desc;
  // This is the size stated in the note and may be larger than the string;
  // zaf_arm_refresh_arch_note uses it as the room for a new name.
  if (desc_size) *desc_size = descsz;
  return true;
}

// Returns 0 for a note that is absent, empty, unreadable or malformed and for an unknown name. The
// name "arm_any" gives 0 as well, so a caller can't tell these cases apart.
uint32_t zaf_arm_machine_from_note(zaf_file *file, const char *section_name) {
  zaf_sect *section = zaf_find_section(file, section_name);
  if (!section || !(section->flags & ZAF_SECT_CONTENTS) || section->size == 0) return 0;
  unsigned char *contents = nullptr;
  if (!zaf_malloc_and_get_section(file, section, &contents)) {
    // contents starts out as null, so this free is valid whether or not the failed read allocated
    // a buffer.
    free(contents);
    return 0;
  }
  uint32_t machine = 0;
  const char *name;
  if (zaf_arm_read_arch_note(file, contents, section->size, &name)) {
    for (size_t i = std::size(arm_note_arch_names); i-- > 0;) {
      if (strcmp(arm_note_arch_names[i].name, name) == 0) {
        machine = arm_note_arch_names[i].machine;
        break;
      }
    }
  }
  // name points into contents, so the buffer has to outlive the search above.
  free(contents);
  return machine;
}

const char *zaf_arm_note_name_of_machine(uint64_t machine) {
  // Subtracting 1 from machine 0 would wrap around, so the lower bound is tested as well. Machines
  // from 14 up have no name of their own in the note.
  if (machine < 1 || machine > std::size(arm_note_names_by_machine)) return "unknown";
  return arm_note_names_by_machine[machine - 1];
}

// Rewrites the name in an existing note to fit the file's machine; it neither adds a note nor
// makes one larger. True means that nothing is left to do, false that the note could not be read
// or updated.
bool zaf_arm_refresh_arch_note(zaf_file *file, const char *section_name) {
  zaf_sect *section = zaf_find_section(file, section_name);
  // A file without the note, or with a note section that has no contents, has nothing to refresh
  // and counts as a success.
  if (!section || !(section->flags & ZAF_SECT_CONTENTS)) return true;
  if (section->size == 0) return false;

  unsigned char *contents = nullptr;
  const char *current;
  uint64_t desc_size;
  // The read comes first in the condition, so the parser only sees a buffer that was filled.
  if (!zaf_malloc_and_get_section(file, section, &contents) ||
      !zaf_arm_read_arch_note(file, contents, section->size, &current, &desc_size)) {
    free(contents);
    return false;
  }
  const char *wanted = zaf_arm_note_name_of_machine(zaf_file_mach(file));
  // A note that already has the right name is left alone, which spares the write.
  if (strcmp(current, wanted) == 0) {
    free(contents);
    return true;
  }

  // The new name and its NUL must fit in the description the note has.
  size_t length = strlen(wanted) + 1;
  bool written = false;
  // "armv5te" needs 8 bytes with its NUL, so it fits a description of 8 bytes but not one of 4.
  // zaf_arm_read_arch_note has checked that desc_size lies within the section, so this test also
  // keeps the memcpy inside the buffer.
  if (length <= desc_size) {
    // The sizes in the header stay as they are, so the note keeps its layout. Bytes of a longer
    // old name may remain behind the new NUL, where string comparisons don't reach.
    memcpy(contents + NOTE_HEADER_SIZE + NOTE_NAME_SIZE, wanted, length);
    written = zaf_section_write_contents(file, section, contents, 0, section->size);
  }
  free(contents);
  // Covers both a name that doesn't fit and a write that failed.
  if (!written) {
    _zaf_report_error("warning: unable to update contents of %s section in %pB", section_name, file);
  }
  return written;
}

// ---- Machine recognition ----------------------------------------------------------------------------

namespace {

// Processor attributes (vendor 0) that recognition reads.
constexpr uint32_t TAG_CPU_NAME = 5;
constexpr uint32_t TAG_CPU_ARCH = 6;
constexpr uint32_t TAG_WMMX_ARCH = 11;

// The processor attribute of a tag with a fixed slot.
const elf_obj_attr &cpu_attr(zaf_file *file, uint32_t tag) { return zaf_elf_obj_attrs(file, OBJ_ATTR_PROC)[tag]; }

// The machine of Tag_CPU_arch 4 (v5TE), refined by the processor's name.
uint32_t v5te_machine(zaf_file *file) {
  const char *cpu = cpu_attr(file, TAG_CPU_NAME).string;
  // Without a processor name the architecture value alone decides, and machine 9 is plain armv5te.
  if (!cpu) return 9;
  if (strcmp(cpu, "IWMMXT2") == 0) return 13;
  if (strcmp(cpu, "IWMMXT") == 0) return 12;
  if (strcmp(cpu, "XSCALE") == 0) {
    // An XScale core may carry a WMMX unit, which has machines of its own: attribute value 1 gives
    // 12, value 2 gives 13 and anything else leaves plain xscale, 10.
    uint32_t wmmx = cpu_attr(file, TAG_WMMX_ARCH).int_value;
    return wmmx == 1 ? 12 : wmmx == 2 ? 13 : 10;
  }
  return 9;
}

// The machine that Tag_CPU_arch names.
uint32_t machine_from_attributes(zaf_file *file) {
  // Machines of the architecture values 0 to 22; -1 for 4 (see v5te_machine)
  // and for 18 to 20, which name no machine.
  static constexpr int32_t machines[] = {
      4, 5, 6, 8, -1, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, -1, -1, -1, 27, 28,
  };
  // Slots are addressed by the attribute's value, so an entry lost from the middle would shift the
  // ones after it. The count catches that.
  static_assert(std::size(machines) == 23);
  uint32_t arch = cpu_attr(file, TAG_CPU_ARCH).int_value;
  // Values past the table give 0, the number for an unknown machine, without an assertion. Within
  // it, value 10 gives machine 19, armv7.
  if (arch >= std::size(machines)) return 0;
  // Has to come before the test for negative slots, because slot 4 holds -1 too.
  if (arch == 4) return v5te_machine(file);
  if (machines[arch] < 0) {
    // Reached for the values 18 to 20 only. The return below still gives a usable answer if the
    // assertion merely reports.
    ZAF_ASSERT(machines[arch] >= 0);
    return 0;
  }
  return static_cast<uint32_t>(machines[arch]);
}

}  // namespace

bool elf32_arm_recognise_object(zaf_file *file) {
  uint32_t machine = zaf_arm_machine_from_note(file, ARM_NOTE_SECTION_NAME);
  // The note takes precedence, and the attributes are read only when it gives 0. As "arm_any" also
  // gives 0, a file with that note is decided by its attributes.
  if (machine == 0) machine = machine_from_attributes(file);
  (void)_zaf_generic_set_arch_mach(file, ZAF_ARCH_ARM, machine);
  return true;
}

// ---- Section headers ----------------------------------------------------------------------------------

bool elf32_arm_accept_section_header(zaf_file *file, elf_shdr_rec *header, const char *name, uint32_t index) {
  // Only the three ARM section types are built here. False tells the caller that this hook does
  // not take the header, and it is also the result when building the section fails.
  switch (header->type) {
    case SHT_ARM_EXIDX:
    case SHT_ARM_PREEMPTMAP:
    case SHT_ARM_ATTRIBUTES: return zaf_elf_build_section_from_header(file, header, name, index);
    default: return false;
  }
}

bool elf32_arm_apply_purecode_flag(const elf_shdr_rec *header) {
  // The header may not have a section attached, hence the null test. The flag is only added, never
  // cleared.
  if ((header->flags & SHF_ARM_PURECODE) && header->section) header->section->flags |= ZAF_SECT_PURECODE;
  return true;
}

uint64_t elf32_arm_section_flag_by_name(const char *name) {
  // 0 stands for a name that is not an ARM section flag.
  return strcmp(name, "SHF_ARM_PURECODE") == 0 ? SHF_ARM_PURECODE : 0;
}

// ---- Per-file and per-section records ---------------------------------------------------------------------

elf32_arm_file_data *elf32_arm_data(zaf_file *file) {
  // The flavour is tested before the format data is touched, because the data of a file in another
  // format is not an ELF record.
  if (!file->target || file->target->format_flavour != ZAF_FLAVOUR_ELF) return nullptr;
  elf_file_data *data = zaf_elf_data(file);
  // The target id proves that the record was made for ARM, which the downcast below depends on.
  // arm_backend_base sets the same id in the ARM tables.
  if (!data || data->target_id != ELF32_ARM_TARGET_ID) return nullptr;
  return static_cast<elf32_arm_file_data *>(data);
}

// Allocates the larger ARM record, whose generic ELF part is what zaf_elf_data returns and
// elf32_arm_data casts back.
bool elf32_arm_make_file_data(zaf_file *file) { return zaf_elf_alloc_file_data(file, sizeof(elf32_arm_file_data)); }

elf32_arm_sect_link *elf32_arm_link_data(zaf_sect *section) {
  // This cast holds only for sections that were set up by elf32_arm_init_section_data, which
  // attaches the ARM record.
  auto *data = static_cast<elf32_arm_sect_data *>(zaf_elf_section_data(section));
  // The link record is made on first use and kept, so later calls return the same one. It comes
  // from the pool of the section's owner and is not freed by itself. The result is null when the
  // pool has no memory.
  if (!data->link_data) data->link_data = zaf_pool_new<elf32_arm_sect_link>(section->owner, 1);
  return data->link_data;
}

bool elf32_arm_init_section_data(zaf_file *file, zaf_sect *section) {
  auto *data = zaf_pool_new<elf32_arm_sect_data>(file, 1);
  if (!data) return false;
  // The ARM record is attached before the generic setup runs, so that the setup finds it in place.
  // It is stored as a pointer to its generic base, the type that elf32_arm_link_data casts down
  // from.
  section->format_data = static_cast<elf_sect_data *>(data);
  return zaf_elf_init_new_section(file, section);
}

// ---- Backend tables and format vectors ------------------------------------------------------------------

constinit const elf_class_ops elf32_arm_class_ops = [] {
  // Starts from the generic 32-bit operations and replaces just the reading and writing of
  // symbols, where the branch type has to be turned into bit 0 of the address and back.
  elf_class_ops ops = zaf_elf32_class_ops;
  ops.symbol_in = elf32_arm_read_symbol_record;
  ops.symbol_out = elf32_arm_write_symbol_record;
  return ops;
}();

namespace {

// The flag words: REL relocations, a read-only PLT aligned to 4 bytes (16
// for NaCl), section garbage collection and reference counting, and the
// short process ids of 32-bit core notes; VxWorks uses RELA and a PLT
// symbol.
constexpr uint32_t ARM_FLAGS_COMMON =
    ELF_BACKEND_RELSZ_EXCLUDES_PLT | ELF_BACKEND_SEPARATE_GOT_PLT | ELF_BACKEND_PLT_READONLY |
    ELF_BACKEND_CAN_GC_SECTIONS | ELF_BACKEND_CAN_REFCOUNT | ELF_BACKEND_GOT_SYMBOL | ELF_BACKEND_WANT_DYNBSS |
    ELF_BACKEND_WANT_DYNRELRO | ELF_BACKEND_NO_STACK_NOTE_EXEC | ELF_BACKEND_PSINFO32_SHORT_IDS;
// The alignment is stored as a power of two, so 2 means 4 bytes and the 4 in the NaCl word means
// 16.
constexpr uint32_t ARM_FLAGS = ARM_FLAGS_COMMON | ELF_BACKEND_MAY_USE_REL | (2u << ELF_BACKEND_PLT_ALIGN_POWER_SHIFT);
constexpr uint32_t ARM_NACL_FLAGS =
    ARM_FLAGS_COMMON | ELF_BACKEND_MAY_USE_REL | (4u << ELF_BACKEND_PLT_ALIGN_POWER_SHIFT);
constexpr uint32_t ARM_VXWORKS_FLAGS = ARM_FLAGS_COMMON | ELF_BACKEND_MAY_USE_RELA | ELF_BACKEND_SECTIONS_USE_RELA |
                                       ELF_BACKEND_DYNAMIC_USES_RELA | ELF_BACKEND_PLT_SYMBOL |
                                       (2u << ELF_BACKEND_PLT_ALIGN_POWER_SHIFT);
// Pins the complete words, so a changed flag, here or in the header that defines the bits, shows
// up at compile time. The plain and the NaCl word differ only in the alignment field: 2 << 13 is
// 0x4000 and 4 << 13 is 0x8000.
static_assert(ARM_FLAGS == 0x113e4684 && ARM_NACL_FLAGS == 0x113e8684 && ARM_VXWORKS_FLAGS == 0x113e4eb8);

// What the four ARM tables share.  Hooks of the ARM backend that later
// units provide (relocation descriptors, header flags, linking, core
// notes) keep the generic table's value until then.
constexpr elf_backend_ops arm_backend_base = [] {
  // Takes over the generic table first, so a hook that is not named below keeps its generic value.
  elf_backend_ops b = zaf_elf32_backend_defaults;
  b.arch_id = ZAF_ARCH_ARM;
  // elf32_arm_data compares this id before it casts a file's data to the ARM record.
  b.elf_target_id = ELF32_ARM_TARGET_ID;
  b.elf_machine = EM_ARM;
  b.max_page_size = 0x1000;
  b.min_page_size = 0x1000;
  b.common_page_size = 0x1000;
  b.howto_from_rela = nullptr;  // ARM sections use REL records
  b.howto_from_rel = elf32_arm_howto_for_rel;
  b.dynamic_reloc_class = elf32_arm_dynreloc_class;
  b.object_recognized = elf32_arm_recognise_object;
  b.process_read_symbol = elf32_arm_mark_mapping_symbol;
  b.output_symbol_type = elf32_arm_classify_symbol_type;
  b.section_from_header = elf32_arm_accept_section_header;
  b.section_flags_from_header = elf32_arm_apply_purecode_flag;
  b.section_flag_by_name = elf32_arm_section_flag_by_name;
  b.maybe_function_symbol = elf32_arm_probe_function_symbol;
  b.class_ops = &elf32_arm_class_ops;
  // Three 4-byte words at the start of the GOT.
  b.got_header_size = 12;
  b.attr_vendor_name = "aeabi";
  b.attr_section_name = ".ARM.attributes";
  b.attr_section_type = SHT_ARM_ATTRIBUTES;
  b.attr_arg_type = elf32_arm_attr_value_kind;
  // The pointer and the count on the next line belong together and come from the same table.
  b.attr_kinds = elf32_arm_attr_kinds.data();
  b.attr_kind_count = ELF32_ARM_ATTR_KINDS;
  b.attr_order = elf32_arm_attr_visit_order;
  b.handle_unknown_attribute = elf32_arm_unknown_attr_report;
  b.init_file_header = elf32_arm_fill_file_header;
  b.adjust_section_header = elf32_arm_classify_output_section;
  b.gc_mark_hook = elf32_arm_gc_mark_target;
  b.relocate_section = elf32_arm_apply_section_relocs;
  b.read_prstatus_note = elf32_arm_read_core_prstatus;
  b.read_psinfo_note = elf32_arm_read_core_psinfo;
  b.write_core_note = elf32_arm_emit_core_note;
  b.extra_program_header_count = elf32_arm_extra_phdr_count;
  b.modify_segment_map = elf32_arm_add_exidx_segment;
  b.init_index_sections = _zaf_elf_pick_index_sections;
  b.copy_indirect_symbol = elf32_arm_merge_indirect_symbol;
  b.output_backend_local_symbols = elf32_arm_emit_local_code_symbols;
  b.begin_write_processing = elf32_arm_prepare_output_write;
  b.write_section = elf32_arm_write_section;
  b.filter_import_library_symbols = elf32_arm_select_implib_symbols;
  b.add_symbol_hook = elf32_arm_add_symbol_filter;
  b.create_dynamic_sections = elf32_arm_create_dynamic_sections;
  b.size_sections_early = elf32_arm_presize_fdpic_symbols;
  b.size_dynamic_sections = elf32_arm_layout_dynamic_sections;
  b.finish_dynamic_symbol = elf32_arm_complete_dynamic_symbol;
  b.finish_dynamic_sections = elf32_arm_complete_dynamic_sections;
  b.check_relocs = elf32_arm_check_relocs;
  b.adjust_dynamic_symbol = elf32_arm_settle_dynamic_symbol;
  b.gc_mark_extra_sections = elf32_arm_gc_mark_exidx_and_cmse;
  b.update_relocs = elf32_arm_update_relocs;
  b.count_additional_relocs = elf32_arm_exidx_extra_reloc_count;
  return b;
}();

// Turns the shared table into one for a given system. target_os is 0 for the plain and FDPIC
// tables, 2 for VxWorks and 3 for NaCl, and osabi sets FDPIC apart from plain. The assignments run
// after the copy, so they replace what the base has set.
constexpr elf_backend_ops arm_backend(uint32_t target_os, uint32_t osabi, uint32_t flags) {
  elf_backend_ops b = arm_backend_base;
  b.target_os = target_os;
  b.elf_osabi = osabi;
  b.flags = flags;
  if (target_os != 0 || osabi != 0) b.plt_symbol_value = elf32_arm_nacl_plt_entry_address;
  // The NaCl and VxWorks tables finish their files their own way.
  if (target_os == 0) b.final_write_processing = elf32_arm_finish_output_file;
  if (target_os == 3) {
    // Replaces the elf32_arm_add_exidx_segment that came with the base table.
    b.modify_segment_map = elf32_arm_nacl_add_exidx_segment;
    b.modify_program_headers = zaf_elf_nacl_modify_program_headers;
    b.final_write_processing = elf32_arm_nacl_finish_output_file;
  }
  if (target_os == 2) {
    b.emit_relocs = zaf_elf_vxworks_emit_relocs;
    b.final_write_processing = elf32_arm_vxworks_finish_output_file;
  }
  // FDPIC shares target_os 0 with the plain table, so the OS ABI value has to tell them apart here
  // and in the next test.
  if (osabi == ELFOSABI_ARM_FDPIC) b.omit_section_dynsym = elf32_arm_fdpic_skip_dynsym_section;
  if (target_os == 0 && osabi == 0) b.copy_special_section_fields = elf32_arm_fixup_special_section_header;
  return b;
}

// The vector operations the ARM vectors replace.
constexpr zaf_target_ops arm_vector(const char *name, zaf_byte_order order, uint8_t rank,
                                    const zaf_target_ops *other, const elf_backend_ops *backend,
                                    zaf_link_symtab *(*new_link_table)(zaf_file *)) {
  // Fills in the generic 32-bit ELF vector and then replaces the ARM entries. Operations that work
  // through the backend table need no entry here, as the vector carries a pointer to that table.
  zaf_target_ops v = zaf_elf32_vector(name, order, rank, other, backend);
  v.new_link_table = new_link_table;
  v.link_output = elf32_arm_run_final_link;
  // Together with init_section below, this gives ARM objects and their sections the ARM records
  // that elf32_arm_data and elf32_arm_link_data cast to.
  v.setup_empty[ZAF_FORMAT_OBJECT] = elf32_arm_make_file_data;
  v.init_section = elf32_arm_init_section_data;
  v.is_special_symbol = elf32_arm_special_symbol_test;
  v.inlined_caller = elf32_arm_inliner_info;
  v.copy_file_private = elf32_arm_copy_header_flags;
  v.merge_file_private = elf32_arm_merge_header_and_attrs;
  v.store_format_flags = elf32_arm_set_header_flags;
  v.dump_private_info = elf32_arm_print_header_flags;
  v.reloc_desc_by_code = elf32_arm_howto_for_code;
  v.reloc_desc_by_name = elf32_arm_howto_by_name;
  v.add_link_symbols = elf_link_add_object_symbols;
  v.copy_link_symbol_kind = _zaf_elf_copy_sym_attrs;
  v.merge_link_sections = _zaf_elf_link_merge_sections;
  v.define_boundary_symbol = _zaf_elf_define_section_bound_sym;
  // Compares addresses, which is allowed in a constant expression. Only the little-endian and
  // big-endian plain vectors use this table, so the FDPIC, NaCl and VxWorks vectors keep the
  // generic operation.
  if (backend == &elf32_arm_backend) v.make_synthetic_symbols = elf32_arm_make_plt_symbols;
  return v;
}

}  // namespace

// The backend tables don't depend on byte order, so the little-endian and the big-endian vector of
// a system share one.
constinit const elf_backend_ops elf32_arm_backend = arm_backend(0, 0, ARM_FLAGS);
constinit const elf_backend_ops elf32_arm_fdpic_backend = arm_backend(0, ELFOSABI_ARM_FDPIC, ARM_FLAGS);
constinit const elf_backend_ops elf32_arm_nacl_backend = arm_backend(3, 0, ARM_NACL_FLAGS);
constinit const elf_backend_ops elf32_arm_vxworks_backend = arm_backend(2, 0, ARM_VXWORKS_FLAGS);

// Each vector names its counterpart of the other byte order, so the two refer to each other.
// constinit makes sure that they are filled in at compile time and don't depend on the order in
// which units are initialised.
constinit const zaf_target_ops zaf_elf32_littlearm_vec =
    arm_vector("elf32-littlearm", ZAF_ORDER_LITTLE, 1, &zaf_elf32_bigarm_vec, &elf32_arm_backend,
               elf32_arm_new_link_symtab);
constinit const zaf_target_ops zaf_elf32_bigarm_vec =
    arm_vector("elf32-bigarm", ZAF_ORDER_BIG, 1, &zaf_elf32_littlearm_vec, &elf32_arm_backend,
               elf32_arm_new_link_symtab);
// The FDPIC pair has its own backend table and its own link table constructor, and both have to be
// switched together.
constinit const zaf_target_ops zaf_elf32_littlearm_fdpic_vec =
    arm_vector("elf32-littlearm-fdpic", ZAF_ORDER_LITTLE, 128, &zaf_elf32_bigarm_fdpic_vec, &elf32_arm_fdpic_backend,
               elf32_arm_fdpic_new_link_symtab);
constinit const zaf_target_ops zaf_elf32_bigarm_fdpic_vec =
    arm_vector("elf32-bigarm-fdpic", ZAF_ORDER_BIG, 128, &zaf_elf32_littlearm_fdpic_vec, &elf32_arm_fdpic_backend,
               elf32_arm_fdpic_new_link_symtab);
constinit const zaf_target_ops zaf_elf32_littlearm_nacl_vec =
    arm_vector("elf32-littlearm-nacl", ZAF_ORDER_LITTLE, 1, &zaf_elf32_bigarm_nacl_vec, &elf32_arm_nacl_backend,
               elf32_arm_nacl_new_link_symtab);
constinit const zaf_target_ops zaf_elf32_bigarm_nacl_vec =
    arm_vector("elf32-bigarm-nacl", ZAF_ORDER_BIG, 1, &zaf_elf32_littlearm_nacl_vec, &elf32_arm_nacl_backend,
               elf32_arm_nacl_new_link_symtab);
constinit const zaf_target_ops zaf_elf32_littlearm_vxworks_vec =
    arm_vector("elf32-littlearm-vxworks", ZAF_ORDER_LITTLE, 1, &zaf_elf32_bigarm_vxworks_vec,
               &elf32_arm_vxworks_backend, elf32_arm_vxworks_new_link_symtab);
constinit const zaf_target_ops zaf_elf32_bigarm_vxworks_vec =
    arm_vector("elf32-bigarm-vxworks", ZAF_ORDER_BIG, 1, &zaf_elf32_littlearm_vxworks_vec,
               &elf32_arm_vxworks_backend, elf32_arm_vxworks_new_link_symtab);
