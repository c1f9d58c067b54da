// The ARM machine records and their hooks, processor-name matching, merging
// machines, the special '$' names and the architecture note buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/arm/elf_image.h"
#include "lib/zaf/file_support.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/targets.h"

namespace {

// Checks the ARM machine records through the library's own lookup and scan calls, then the helpers
// that merge machines, classify '$' names, and read and name architecture notes. Most tests find
// their records through record(), which yields null for a machine the list lacks. arm_any is taken
// by position instead: it shares machine 0 with the default record, and a lookup of 0 answers the
// first. Expectations are mostly tables of cases compared in a loop, so a new record or rule
// usually means a new row as well as a changed number.
const zaf_arch_desc *record(uint64_t machine) { return zaf_lookup_arch(ZAF_ARCH_ARM, machine); }
const zaf_arch_desc &arm_any = zaf_arm_arch_descs[ARM_ARCH_RECORD_COUNT - 1];

// ---- The records ----------------------------------------------------------------------------

TEST(ArmArch, RecordsFormTheLibraryList) {
  // Order matters, since the loop compares by position. Up to position 10 the position is the
  // machine number; after the gap at 11 it is one less, so armv7e-m at position 21 is machine 22.
  // The last entry breaks the pattern, being machine 0 again.
  const char *const names[] = {
      "arm",     "armv2",    "armv2a",   "armv3",        "armv3m",       "armv4",          "armv4t",
      "armv5",   "armv5t",   "armv5te",  "xscale",       "iwmmxt",       "iwmmxt2",        "armv5tej",
      "armv6",   "armv6kz",  "armv6t2",  "armv6k",       "armv7",        "armv6-m",        "armv6s-m",
      "armv7e-m", "armv8-a", "armv8-r",  "armv8-m.base", "armv8-m.main", "armv8.1-m.main", "armv9-a",
      "arm_any",
  };
  size_t n = 0;
  for (const zaf_arch_desc *d = zaf_arch_list; d; d = d->next, n++) {
    // Stops the test before names[n] is read past its end when the list has grown; a list that is
    // too short is caught by the count after the loop.
    ASSERT_LT(n, std::size(names));
    EXPECT_STREQ(d->display_name, names[n]);
    EXPECT_EQ(d->arch, ZAF_ARCH_ARM);
    EXPECT_STREQ(d->arch_name, "arm");
    EXPECT_EQ(d->word_bits, 32);
    EXPECT_EQ(d->address_bits, 32);
    EXPECT_EQ(d->byte_bits, 8);
    EXPECT_EQ(d->section_align_log2, 4u);
    // Machine 0 alone does not make a default: arm_any has that number too, yet must not carry the
    // flag.
    EXPECT_EQ(d->is_default, n == 0) << d->display_name;
  }
  EXPECT_EQ(n, std::size(names));

  // Machine numbers: 0 to 10, no 11, then 12 to 28, and arm_any is 0.
  EXPECT_EQ(record(0), &zaf_arm_arch_descs[0]);
  EXPECT_EQ(record(11), nullptr);
  EXPECT_STREQ(record(12)->display_name, "iwmmxt");
  EXPECT_STREQ(record(28)->display_name, "armv9-a");
  EXPECT_EQ(arm_any.machine, 0u);
  EXPECT_STREQ(zaf_arch_mach_printable_name(ZAF_ARCH_ARM, 22), "armv7e-m");
}

// Lookups in the library's list are indexed by machine; they must answer
// what a walk of the same records answers.
TEST(ArmArch, LookupsAgreeWithAWalkOfTheRecords) {
  // The copied next pointers still lead into the library's array, so they are redirected to the
  // copy; otherwise the walk would leave it after one record. The last record keeps its own next,
  // which ends the list.
  std::vector<zaf_arch_desc> copy(zaf_arm_arch_descs, zaf_arm_arch_descs + ARM_ARCH_RECORD_COUNT);
  for (size_t i = 0; i + 1 < copy.size(); i++) copy[i].next = &copy[i + 1];
  // The two answers point into different arrays, so positions are compared rather than addresses,
  // with -1 standing for no record. This also tells the two machine 0 records apart: both ways
  // must answer position 0, not the last.
  auto index_of = [](const zaf_arch_desc *d, const zaf_arch_desc *first) -> ptrdiff_t { return d ? d - first : -1; };
  std::vector<uint64_t> machines;
  for (uint64_t m = 0; m < 70; m++) machines.push_back(m);
  // Values far past the highest machine, 28. Cut to 8 bits, 256 would become 0, and so would 2^32
  // cut to 32 bits; either would wrongly find the default record.
  machines.insert(machines.end(), {255, 256, uint64_t{1} << 32, UINT64_MAX});
  // For the two other architectures the walk finds nothing, so an index that looked at the machine
  // alone would fail here.
  for (zaf_arch arch : {ZAF_ARCH_ARM, ZAF_ARCH_UNKNOWN, static_cast<zaf_arch>(ZAF_ARCH_ARM + 1)}) {
    for (uint64_t m : machines) {
      const zaf_arch_desc *walked = _zaf_arch_search(copy.data(), arch, m);
      EXPECT_EQ(index_of(zaf_lookup_arch(arch, m), zaf_arm_arch_descs), index_of(walked, copy.data()))
          << "arch " << arch << " machine " << m;
    }
  }

  // Setting a machine the list lacks leaves the placeholder and the error.
  zaf_file file{};
  // Cleared first so that the error seen below must come from this call and not from an earlier
  // test.
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(_zaf_generic_set_arch_mach(&file, ZAF_ARCH_ARM, 11));
  EXPECT_EQ(file.arch, &zaf_unknown_arch);
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  // The same file, left on the placeholder by the failure, can still be given a valid machine.
  // Machine 19 sits at position 18 because 11 is skipped.
  EXPECT_TRUE(_zaf_generic_set_arch_mach(&file, ZAF_ARCH_ARM, 19));
  EXPECT_EQ(file.arch, &zaf_arm_arch_descs[18]);
}

TEST(ArmArch, PickCompatible) {
  // Keeps the machine of record 9, so the architecture is the one difference that can make the
  // hook refuse the pair.
  zaf_arch_desc other = *record(9);
  other.arch = ZAF_ARCH_UNKNOWN;
  struct pick_case {
    const zaf_arch_desc *a, *b, *want;
  };
  // Pairs appear in both orders where the rule should be symmetric: 19 with 9 gives 19 either way.
  // With equal machines the answer is the first argument, which shows when two distinct records
  // share machine 0.
  const pick_case cases[] = {
      {record(9), &other, nullptr},       // other architecture
      {record(9), record(9), record(9)},  // same machine
      {record(0), record(12), record(12)},  // a is the default
      {record(12), record(0), record(12)},  // b is the default
      {record(19), record(9), record(19)},  // otherwise the larger machine
      {record(9), record(19), record(19)},
      {&arm_any, record(0), &arm_any},  // machine 0 both: a
  };
  for (const pick_case &c : cases) EXPECT_EQ(arm_arch_pick_compatible(c.a, c.b), c.want);
}

TEST(ArmArch, NameMatching) {
  // Which records each name selects.
  struct match_case {
    const char *name;
    std::vector<const zaf_arch_desc *> matches;
  };
  // Expected records are in list order, because the walk below collects them that way. A name may
  // match by display name or by way of a processor name that maps to a machine, and a name with no
  // match has an empty list.
  const match_case cases[] = {
      {"cortex-m4", {record(22)}},
      {"ARM:Cortex-M4", {record(22)}},  // case ignored, prefix dropped
      {"ar:cortex-m4", {record(22)}},   // a prefix that begins "arm" will do
      {"thumb:cortex-m4", {}},          // any other prefix matches nothing
      {"armv7e-m", {record(22)}},       // the display name
      {"ARMV5TE", {record(9)}},
      {"arm", {record(0)}},             // only the default record
      {"arm:arm", {record(0)}},
      {"xscale", {record(10)}},         // display name and processor name agree
      {"i80200", {record(10)}},
      {"ep9312", {record(6)}},
      {"cortex-a710", {record(28)}},
      {"cortex-m99", {}},
      // By its display name, and through the processor table every record
      // of machine 0: the default record too.
      {"arm_any", {record(0), &arm_any}},
  };
  for (const match_case &c : cases) {
    std::vector<const zaf_arch_desc *> got;
    // Calls each record's own hook instead of scanning, since a scan answers a single record and
    // would hide a second match such as arm_any.
    for (const zaf_arch_desc *d = zaf_arch_list; d; d = d->next)
      if (d->name_matches(d, c.name)) got.push_back(d);
    EXPECT_EQ(got, c.matches) << c.name;
  }
  EXPECT_EQ(zaf_scan_arch("Cortex-A8"), record(19));
  EXPECT_EQ(zaf_scan_arch("nonsense"), nullptr);
}

// ---- Merging machines ------------------------------------------------------------------------

class ArmCombine : public zt::zaf_test {};

// The result is not simply the larger number: an input of machine 0 takes an output of 9 back to
// 0, whereas an input of 9 leaves an output of 19 alone. Each case starts from fresh files, so no
// merge builds on the one before. The call takes the input first and the output second, the
// reverse of the table's columns.
TEST_F(ArmCombine, OutputTakesTheLaterMachine) {
  struct combine_case {
    uint64_t out, in, want;
  };
  const combine_case cases[] = {{0, 9, 9}, {9, 0, 0}, {9, 12, 12}, {19, 9, 19}, {0, 0, 0}};
  for (const combine_case &c : cases) {
    zaf_file in{}, out{};
    in.arch = record(c.in);
    out.arch = record(c.out);
    EXPECT_TRUE(zaf_arm_combine_machines(&in, &out));
    EXPECT_EQ(zaf_file_arch(&out), ZAF_ARCH_ARM);
    EXPECT_EQ(zaf_file_mach(&out), c.want) << c.out << " " << c.in;
  }
}

// ---- Special names -------------------------------------------------------------------------------

TEST(ArmSpecialNames, KindsAndEndings) {
  struct name_case {
    const char *name;
    unsigned kind;  // 0: no special name
  };
  // A special name is '$', a lower-case letter, then either the end or a dot with anything after
  // it. So "$t" and "$t.foo" count, while "$tx" fails on its third character and "$T" on its case.
  const name_case cases[] = {
      {"$a", ARM_SPECIAL_MAPPING}, {"$t", ARM_SPECIAL_MAPPING}, {"$t.foo", ARM_SPECIAL_MAPPING},
      {"$d.1", ARM_SPECIAL_MAPPING}, {"$m.1", ARM_SPECIAL_TAG},   {"$f", ARM_SPECIAL_TAG},
      {"$p", ARM_SPECIAL_TAG},     {"$x", ARM_SPECIAL_OTHER},   {"$b.2", ARM_SPECIAL_OTHER},
      {"$tx", 0},                  {"$", 0},                    {"$T", 0},
      {"$1", 0},                   {"t", 0},                    {"", 0},
  };
  for (const name_case &c : cases) {
    // Asking for each kind separately shows that a name belongs to exactly one of them; a row of
    // kind 0 must be refused for all three and for ARM_SPECIAL_ANY.
    for (unsigned kind : {ARM_SPECIAL_MAPPING, ARM_SPECIAL_TAG, ARM_SPECIAL_OTHER}) {
      EXPECT_EQ(zaf_arm_special_name_test(c.name, kind), c.kind == kind) << c.name << " kind " << kind;
    }
    EXPECT_EQ(zaf_arm_special_name_test(c.name, ARM_SPECIAL_ANY), c.kind != 0) << c.name;
  }
  // A null name is answered with false rather than read.
  EXPECT_FALSE(zaf_arm_special_name_test(nullptr, ARM_SPECIAL_ANY));
}

// ---- The architecture note -------------------------------------------------------------------------

TEST(ArmNote, ReadingValidatesTheWholeNote) {
  zaf_file le{}, be{};
  // The target is the one field filled in, as the reader needs it to know the byte order of the
  // note's words.
  le.target = &zaf_elf32_littlearm_vec;
  be.target = &zaf_elf32_bigarm_vec;
  // The explicit length keeps the trailing NULs, which a plain literal would lose: six characters
  // and two NULs make the 8 bytes given as namesz.
  const std::string arch_name("arch: \0\0", 8);
  const std::string xscale("XScale\0\0", 8);

  struct note_case {
    const char *what;
    std::vector<unsigned char> bytes;
    const char *want;  // null: refused
  };
  // A valid note here is 12 bytes of header, 8 of name and 8 of description, 28 in all. A descsz
  // of 9 asks for 29 and is refused; 11 bytes cannot even hold the header. The refused rows
  // otherwise change one thing each, so a failure points to the check concerned.
  const note_case cases[] = {
      {"valid", zt::arm_note(false, 8, 8, arch_name, xscale), "XScale"},
      {"descsz larger than the text", zt::arm_note(false, 8, 8, arch_name, std::string("armv4\0\0\0", 8)), "armv4"},
      {"namesz not 8", zt::arm_note(false, 7, 8, arch_name, xscale), nullptr},
      {"other name", zt::arm_note(false, 8, 8, std::string("arch  \0\0", 8), xscale), nullptr},
      {"total beyond the buffer", zt::arm_note(false, 8, 9, arch_name, xscale), nullptr},
      // 8 + 0xfffffff8 + 12 wraps to 12 in 32 bits: still refused.
      {"sizes that wrap in 32 bits", zt::arm_note(false, 8, 0xfffffff8u, arch_name, xscale), nullptr},
      {"name without NUL", zt::arm_note(false, 8, 8, "arch: xx", xscale), nullptr},
      {"description without NUL", zt::arm_note(false, 8, 8, arch_name, "XScaleXX"), nullptr},
      {"short", std::vector<unsigned char>(11, 0), nullptr},
  };
  for (const note_case &c : cases) {
    const char *name = nullptr;
    bool ok = zaf_arm_read_arch_note(&le, c.bytes.data(), c.bytes.size(), &name);
    EXPECT_EQ(ok, c.want != nullptr) << c.what;
    // The name is compared just for accepted notes; for a refused one the test expects nothing of
    // it.
    if (ok && c.want) EXPECT_STREQ(name, c.want) << c.what;
  }

  // The words are in the file's byte order.
  std::vector<unsigned char> big = zt::arm_note(true, 8, 8, arch_name, xscale);
  const char *name = nullptr;
  EXPECT_TRUE(zaf_arm_read_arch_note(&be, big.data(), big.size(), &name));
  // Read in the wrong order, the namesz of 8 becomes 0x08000000, so the same bytes are refused.
  EXPECT_FALSE(zaf_arm_read_arch_note(&le, big.data(), big.size(), &name));
}

TEST(ArmNote, NamesOfMachines) {
  // Indexed by machine number, with "unknown" at 0, at the missing 11 and at 14. The spelling is
  // the note's own and differs in case from some display names: "XScale" here, "xscale" there.
  const char *const names[] = {"unknown", "armv2", "armv2a", "armv3", "armv3M", "armv4", "armv4t", "armv5",
                               "armv5t",  "armv5te", "XScale", "unknown", "iWMMXt", "iWMMXt2", "unknown"};
  for (uint64_t m = 0; m < std::size(names); m++) EXPECT_STREQ(zaf_arm_note_name_of_machine(m), names[m]) << m;
  // A machine can have a record, as 28 does, and still have no note name.
  EXPECT_STREQ(zaf_arm_note_name_of_machine(28), "unknown");
}

TEST(ArmSectionFlags, PurecodeByName) {
  // The match is exact, case included, and 0 means the name is not one this hook handles, as with
  // the generic SHF_ALLOC.
  EXPECT_EQ(elf32_arm_section_flag_by_name("SHF_ARM_PURECODE"), 0x20000000u);
  EXPECT_EQ(elf32_arm_section_flag_by_name("shf_arm_purecode"), 0u);
  EXPECT_EQ(elf32_arm_section_flag_by_name("SHF_ALLOC"), 0u);
}

}  // namespace
