// Architecture descriptors: lookups by code and machine, the default name
// matcher, compatibility of two files, printable names and the placeholder.
// The walks run over a list of records made here; the library's own list
// is only checked for what holds whatever records it carries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zaf/libzaf.h"

namespace {

// A pick_compatible hook that always answers its first record.
const zaf_arch_desc *first_always(const zaf_arch_desc *a, const zaf_arch_desc *) { return a; }

constexpr zaf_arch M68K = static_cast<zaf_arch>(2);
constexpr zaf_arch MIPS = static_cast<zaf_arch>(7);

// ARM-like records, a second architecture whose display names carry the
// "<arch>:<machine>" form, and one numbered by the default matcher's table.
extern const zaf_arch_desc records[];
const zaf_arch_desc records[] = {
    {32, 32, 8, ZAF_ARCH_ARM, 0, "arm", "arm", 4, true, _zaf_default_compatible, _zaf_default_arch_name_matches,
     _zaf_default_fill, &records[1], 0},
    {32, 32, 8, ZAF_ARCH_ARM, 6, "arm", "armv4t", 4, false, _zaf_default_compatible,
     _zaf_default_arch_name_matches, _zaf_default_fill, &records[2], 0},
    {32, 32, 8, ZAF_ARCH_ARM, 9, "arm", "armv5te", 4, false, _zaf_default_compatible,
     _zaf_default_arch_name_matches, _zaf_default_fill, &records[3], 0},
    {32, 32, 8, M68K, 0, "m68k", "m68k", 2, true, _zaf_default_compatible, _zaf_default_arch_name_matches,
     _zaf_default_fill, &records[4], 0},
    {32, 32, 8, M68K, 1, "m68k", "m68k:68000", 2, false, _zaf_default_compatible,
     _zaf_default_arch_name_matches, _zaf_default_fill, &records[5], 0},
    {32, 32, 8, M68K, 12, "m68k", "m68k:5307", 2, false, _zaf_default_compatible,
     _zaf_default_arch_name_matches, _zaf_default_fill, &records[6], 0},
    {64, 64, 8, MIPS, 4000, "mips", "r4k", 3, false, first_always, _zaf_default_arch_name_matches,
     _zaf_default_fill, nullptr, 0},
};
const zaf_arch_desc *const list = &records[0];
const zaf_arch_desc &arm = records[0];
const zaf_arch_desc &armv4t = records[1];
const zaf_arch_desc &armv5te = records[2];
const zaf_arch_desc &m68k = records[3];
const zaf_arch_desc &m68k_5307 = records[5];
const zaf_arch_desc &r4k = records[6];

class ArchTest : public testing::Test {
 protected:
  void SetUp() override { (void)zaf_initialize(); }
};

// A file record of a named format.
struct arch_file {
  zaf_target_ops target{};
  zaf_file file{};
  explicit arch_file(const zaf_arch_desc *desc, const char *format = "elf32-test") {
    target.target_name = format;
    target.format_flavour = ZAF_FLAVOUR_ELF;
    file.target = &target;
    file.arch = desc;
  }
};

TEST_F(ArchTest, LookupByCodeAndMachine) {
  struct lookup_case {
    zaf_arch arch;
    uint64_t machine;
    const zaf_arch_desc *want;
  };
  const lookup_case cases[] = {
      {ZAF_ARCH_ARM, 0, &arm},     // machine 0 finds the default record
      {ZAF_ARCH_ARM, 6, &armv4t},  {ZAF_ARCH_ARM, 9, &armv5te},  {ZAF_ARCH_ARM, 11, nullptr},
      {M68K, 0, &m68k},            {M68K, 12, &m68k_5307},       {MIPS, 4000, &r4k},
      {MIPS, 0, nullptr},  // no default record
      {ZAF_ARCH_UNKNOWN, 0, nullptr},
  };
  for (const lookup_case &c : cases) EXPECT_EQ(_zaf_arch_search(list, c.arch, c.machine), c.want) << c.machine;
  EXPECT_EQ(_zaf_arch_search(nullptr, ZAF_ARCH_ARM, 0), nullptr);

  // The library's list has no ARM machine 11 whatever it holds.
  EXPECT_EQ(zaf_lookup_arch(ZAF_ARCH_ARM, 11), nullptr);
  EXPECT_STREQ(zaf_arch_mach_printable_name(ZAF_ARCH_ARM, 11), "UNKNOWN!");
  EXPECT_EQ(zaf_arch_mach_octets(ZAF_ARCH_ARM, 11), 1u);
  // The placeholder is not in the list.
  EXPECT_EQ(zaf_lookup_arch(ZAF_ARCH_UNKNOWN, 0), nullptr);
}

TEST_F(ArchTest, SettingTheMachineOfAFile) {
  arch_file f(&zaf_unknown_arch);
  ASSERT_TRUE(_zaf_set_arch_mach_in(list, &f.file, ZAF_ARCH_ARM, 9));
  EXPECT_EQ(zaf_file_arch_desc(&f.file), &armv5te);
  EXPECT_EQ(zaf_file_arch(&f.file), ZAF_ARCH_ARM);
  EXPECT_EQ(zaf_file_mach(&f.file), 9u);
  EXPECT_STREQ(zaf_file_printable_name(&f.file), "armv5te");

  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(_zaf_set_arch_mach_in(list, &f.file, ZAF_ARCH_ARM, 11));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(zaf_file_arch_desc(&f.file), &zaf_unknown_arch);

  // The real list does not hold the placeholder either.
  f.file.arch = &armv4t;
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(_zaf_generic_set_arch_mach(&f.file, ZAF_ARCH_UNKNOWN, 0));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(f.file.arch, &zaf_unknown_arch);

  zaf_set_arch_desc(&f.file, &r4k);
  EXPECT_EQ(zaf_file_address_bits(&f.file), 64);
  EXPECT_EQ(zaf_file_bits_per_byte(&f.file), 8);
  EXPECT_STREQ(zaf_file_printable_name(&f.file), "r4k");
}

TEST_F(ArchTest, ThePlaceholder) {
  const zaf_arch_desc &u = zaf_unknown_arch;
  EXPECT_EQ(u.word_bits, 32);
  EXPECT_EQ(u.address_bits, 32);
  EXPECT_EQ(u.byte_bits, 8);
  EXPECT_EQ(u.arch, ZAF_ARCH_UNKNOWN);
  EXPECT_EQ(u.machine, 0u);
  EXPECT_STREQ(u.arch_name, "unknown");
  EXPECT_STREQ(u.display_name, "unknown");
  EXPECT_EQ(u.section_align_log2, 2u);
  EXPECT_TRUE(u.is_default);
  EXPECT_EQ(u.next, nullptr);

  // A file whose record was never set reads as the placeholder.
  arch_file f(nullptr, "binary");
  EXPECT_EQ(zaf_file_arch_desc(&f.file), &zaf_unknown_arch);
  EXPECT_STREQ(zaf_file_printable_name(&f.file), "unknown");
  EXPECT_EQ(zaf_addr_unit_octets(&f.file, nullptr), 1u);

  struct name_case {
    const char *name;
    bool matches;
  };
  const name_case cases[] = {
      {"unknown", true},          {"UNKNOWN", true},         {"unknown:", true},  // nothing after the colon
      {"Unknown:unknown", true},  {"unknown68000", false},   {"unknown:68000", false},
      {"unknown:x", false},       {"unknow", true},  // the common beginning is skipped, nothing is left
      {"known", false},
  };
  for (const name_case &c : cases) EXPECT_EQ(u.name_matches(&u, c.name), c.matches) << c.name;
}

TEST_F(ArchTest, ScanByNameWithTheDefaultMatcher) {
  struct scan_case {
    const char *name;
    const zaf_arch_desc *want;
  };
  const scan_case cases[] = {
      {"arm", &arm},                 // the architecture name selects the default machine
      {"ARMv5TE", &armv5te},         // display names, ignoring case
      {"arm:armv4t", &armv4t},       // "<arch>:<display>"
      {"armarmv4t", &armv4t},        // "<arch><display>"
      {"m68k:68000", &records[4]},   // a display name with a colon
      {"M68K68000", &records[4]},    // ... whose colon may be left out
      {"m68k:5206", &m68k_5307},     // a number from the default matcher's table
      {"m68k:5307xyz", &m68k_5307},  // what follows the digits is ignored
      {"m68k:", &m68k},              // nothing after the colon: the default machine
      {"mips:4000", &r4k},           // a number that is its own machine
      {"mips:3000", nullptr},        {"mips", nullptr},  // no default mips machine
      {"arm68000", nullptr},         {"m68k:99999999999999999999999", nullptr},
      {"sparc", nullptr},            {"armv4", nullptr},
  };
  for (const scan_case &c : cases) EXPECT_EQ(_zaf_scan_arch_in(list, c.name), c.want) << c.name;
  EXPECT_EQ(_zaf_scan_arch_in(nullptr, "arm"), nullptr);
}

TEST_F(ArchTest, ListOfPrintableNames) {
  const char **names = _zaf_list_arch_names_in(list);
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got;
  for (const char **n = names; *n; n++) got.emplace_back(*n);
  free(names);
  EXPECT_EQ(got, (std::vector<std::string>{"arm", "armv4t", "armv5te", "m68k", "m68k:68000", "m68k:5307", "r4k"}));

  // The library's list: one name per record, in list order.
  names = zaf_list_arch_names();
  ASSERT_NE(names, nullptr);
  const char **n = names;
  for (const zaf_arch_desc *d = zaf_arch_list; d; d = d->next, n++) EXPECT_STREQ(*n, d->display_name);
  EXPECT_EQ(*n, nullptr);
  free(names);
}

TEST_F(ArchTest, DefaultCompatibility) {
  EXPECT_EQ(_zaf_default_compatible(&armv4t, &armv5te), &armv5te);
  EXPECT_EQ(_zaf_default_compatible(&armv5te, &armv4t), &armv5te);
  EXPECT_EQ(_zaf_default_compatible(&armv4t, &armv4t), &armv4t);
  EXPECT_EQ(_zaf_default_compatible(&arm, &m68k), nullptr);  // other architecture

  zaf_arch_desc wide = armv5te;
  wide.word_bits = 64;
  EXPECT_EQ(_zaf_default_compatible(&armv4t, &wide), nullptr);  // other word size
}

TEST_F(ArchTest, CompatibilityOfTwoFiles) {
  arch_file v4t(&armv4t), v5te(&armv5te), mips(&r4k);
  arch_file unknown(&zaf_unknown_arch), plugin(&zaf_unknown_arch), binary(&zaf_unknown_arch, "binary");
  plugin.file.plugin_state = 1;

  struct compat_case {
    const zaf_file *first;
    const zaf_file *second;
    bool accept;
    const zaf_arch_desc *want;
  };
  const compat_case cases[] = {
      // Both known: the first file's record decides.
      {&v4t.file, &v5te.file, false, &armv5te},
      {&mips.file, &v5te.file, false, &r4k},
      {&v5te.file, &mips.file, false, nullptr},
      // One unknown: the known record when unknowns are accepted, ...
      {&unknown.file, &v4t.file, false, nullptr},
      {&unknown.file, &v4t.file, true, &armv4t},
      {&v4t.file, &unknown.file, true, &armv4t},
      // ... or when the unknown file came through the plugin or is raw binary.
      {&plugin.file, &v5te.file, false, &armv5te},
      {&v5te.file, &binary.file, false, &armv5te},
      // Both unknown: the second's record.
      {&unknown.file, &binary.file, true, &zaf_unknown_arch},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const compat_case &c = cases[i];
    EXPECT_EQ(zaf_arch_compatible(c.first, c.second, c.accept), c.want) << i;
  }

  plugin.file.plugin_state = 2;  // declined by the plugin
  EXPECT_EQ(zaf_arch_compatible(&plugin.file, &v5te.file, false), nullptr);
}

TEST_F(ArchTest, OctetsFillAndUnsupported) {
  arch_file f(&armv5te);
  zaf_sect octets{};
  octets.flags = ZAF_SECT_OCTETS;
  EXPECT_EQ(zaf_addr_unit_octets(&f.file, &octets), 1u);
  EXPECT_EQ(zaf_addr_unit_octets(&f.file, nullptr), 1u);

  auto *fill = static_cast<unsigned char *>(_zaf_default_fill(64, true, true));
  ASSERT_NE(fill, nullptr);
  for (int i = 0; i < 64; i++) EXPECT_EQ(fill[i], 0) << i;
  free(fill);

  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(_zaf_arch_unsupported());
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

}  // namespace
