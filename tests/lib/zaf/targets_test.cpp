// The target list, lookup by name and by configuration-name pattern, the
// default vector and TAVEXTARGET, target information, flavour names, the
// placeholder vectors and the core-file queries.
//
// The slot layout itself is checked at compile time: targets.cpp asserts the
// offset of every operation slot against its number, and targets.h turns a
// field designator given out of order into an error, so a vector or a base
// table with a slot in the wrong place does not build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zaf/targets.h"

namespace {

const char *const list_order[] = {
    "elf32-littlearm", "elf32-littlearm-fdpic", "elf32-bigarm", "elf32-bigarm-fdpic",
    "elf32-little",    "elf32-big",             "srec",         "symbolsrec",
    "verilog",         "tekhex",                "binary",       "ihex",
    "plugin",
};

// Keeps TAVEXTARGET and the default vector as the test found them.
class TargetsTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(zaf_initialize(), 272u);
    if (const char *env = getenv("TAVEXTARGET")) saved_env_ = env, had_env_ = true;
    unsetenv("TAVEXTARGET");
    saved_default_ = zaf_default_target;
  }
  void TearDown() override {
    if (had_env_)
      setenv("TAVEXTARGET", saved_env_.c_str(), 1);
    else
      unsetenv("TAVEXTARGET");
    zaf_default_target = saved_default_;
  }

 private:
  std::string saved_env_;
  bool had_env_ = false;
  const zaf_target_ops *saved_default_ = nullptr;
};

std::string name_of(const zaf_target_ops *target) { return target ? target->target_name : "(null)"; }

// ---- The list ------------------------------------------------------------------------------

TEST_F(TargetsTest, ListNamesThirteenVectorsInListOrder) {
  const char **names = zaf_list_target_names();
  ASSERT_NE(names, nullptr);
  size_t count = 0;
  while (names[count]) count++;
  ASSERT_EQ(count, std::size(list_order));
  for (size_t i = 0; i < count; i++) EXPECT_STREQ(names[i], list_order[i]) << i;
  free(names);

  for (size_t i = 0; i < std::size(list_order); i++) EXPECT_EQ(name_of(zaf_target_list[i]), list_order[i]);
  EXPECT_EQ(zaf_target_list[ZAF_TARGET_LIST_ENTRIES - 1], nullptr);
}

TEST_F(TargetsTest, FindTargetIfWalksTheListInOrder) {
  std::vector<std::string> seen;
  auto rank_two = [](const zaf_target_ops *target, void *data) {
    static_cast<std::vector<std::string> *>(data)->push_back(target->target_name);
    return target->match_rank == 2;
  };
  EXPECT_EQ(zaf_find_target_if(rank_two, &seen), &zaf_elf32_little_vec);
  EXPECT_EQ(seen, (std::vector<std::string>(list_order, list_order + 5)));

  int calls = 0;
  auto never = [](const zaf_target_ops *, void *data) {
    ++*static_cast<int *>(data);
    return false;
  };
  EXPECT_EQ(zaf_find_target_if(never, &calls), nullptr);
  EXPECT_EQ(calls, 13);
}

// ---- Header rows of the vectors ---------------------------------------------------------------

struct header_case {
  const zaf_target_ops *target;
  const char *name;
  zaf_flavour flavour;
  zaf_byte_order order;  // data and header
  uint32_t object_flags;
  uint32_t section_flags;
  char pad;
  uint8_t limit;
  uint8_t rank;
  const zaf_target_ops *other;
};

const header_case header_cases[] = {
    {&zaf_elf32_littlearm_vec, "elf32-littlearm", ZAF_FLAVOUR_ELF, ZAF_ORDER_LITTLE, 0xcec1ff, 0x3c1a13f, '/', 15, 1,
     &zaf_elf32_bigarm_vec},
    {&zaf_elf32_littlearm_fdpic_vec, "elf32-littlearm-fdpic", ZAF_FLAVOUR_ELF, ZAF_ORDER_LITTLE, 0xcec1ff,
     0x3c1a13f, '/', 15, 128, &zaf_elf32_bigarm_fdpic_vec},
    {&zaf_elf32_bigarm_vec, "elf32-bigarm", ZAF_FLAVOUR_ELF, ZAF_ORDER_BIG, 0xcec1ff, 0x3c1a13f, '/', 15, 1,
     &zaf_elf32_littlearm_vec},
    {&zaf_elf32_bigarm_fdpic_vec, "elf32-bigarm-fdpic", ZAF_FLAVOUR_ELF, ZAF_ORDER_BIG, 0xcec1ff, 0x3c1a13f, '/',
     15, 128, &zaf_elf32_littlearm_fdpic_vec},
    {&zaf_elf32_little_vec, "elf32-little", ZAF_FLAVOUR_ELF, ZAF_ORDER_LITTLE, 0xcec1ff, 0x3c1a13f, '/', 15, 2,
     &zaf_elf32_big_vec},
    {&zaf_elf32_big_vec, "elf32-big", ZAF_FLAVOUR_ELF, ZAF_ORDER_BIG, 0xcec1ff, 0x3c1a13f, '/', 15, 2,
     &zaf_elf32_little_vec},
    {&zaf_srec_vec, "srec", ZAF_FLAVOUR_SREC, ZAF_ORDER_UNKNOWN, 0x2, 0x173, ' ', 16, 0, nullptr},
    {&zaf_symbolsrec_vec, "symbolsrec", ZAF_FLAVOUR_SREC, ZAF_ORDER_UNKNOWN, 0x12, 0x173, ' ', 16, 0, nullptr},
    {&zaf_verilog_vec, "verilog", ZAF_FLAVOUR_VERILOG, ZAF_ORDER_UNKNOWN, 0x2, 0x173, ' ', 16, 0, nullptr},
    {&zaf_tekhex_vec, "tekhex", ZAF_FLAVOUR_TEKHEX, ZAF_ORDER_UNKNOWN, 0x12, 0x173, ' ', 16, 0, nullptr},
    {&zaf_binary_vec, "binary", ZAF_FLAVOUR_UNKNOWN, ZAF_ORDER_UNKNOWN, 0x2, 0x173, ' ', 16, 255, nullptr},
    {&zaf_ihex_vec, "ihex", ZAF_FLAVOUR_IHEX, ZAF_ORDER_UNKNOWN, 0, 0x103, ' ', 16, 0, nullptr},
    {&zaf_plugin_vec, "plugin", ZAF_FLAVOUR_UNKNOWN, ZAF_ORDER_LITTLE, 0x1ff, 0x177, '/', 15, 255, nullptr},
};

TEST_F(TargetsTest, VectorsCarryTheirHeaderRows) {
  for (const header_case &c : header_cases) {
    SCOPED_TRACE(c.name);
    const zaf_target_ops &v = *c.target;
    EXPECT_STREQ(v.target_name, c.name);
    EXPECT_EQ(v.format_flavour, c.flavour);
    EXPECT_EQ(v.data_byte_order, c.order);
    EXPECT_EQ(v.header_byte_order, c.order);
    EXPECT_EQ(v.valid_object_flags, c.object_flags);
    EXPECT_EQ(v.valid_section_flags, c.section_flags);
    EXPECT_EQ(v.symbol_prefix_char, 0);
    EXPECT_EQ(v.archive_name_pad_char, c.pad);
    EXPECT_EQ(v.archive_name_limit, c.limit);
    EXPECT_EQ(v.match_rank, c.rank);
    EXPECT_TRUE(v.keep_section_symbols);
    EXPECT_EQ(v.other_byte_order, c.other);
    // ELF vectors carry their backend tables, tested with the ELF units.
    if (c.flavour != ZAF_FLAVOUR_ELF) EXPECT_EQ(v.format_private, nullptr);
    // An unknown order reads big-endian, in both places.
    const unsigned char bytes[8] = {0x80, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    bool little = c.order == ZAF_ORDER_LITTLE;
    EXPECT_EQ(v.read_u16(bytes), little ? 0x0280u : 0x8002u);
    EXPECT_EQ(v.hdr_read_s32(bytes), little ? 0x04030280 : static_cast<int32_t>(0x80020304));
    EXPECT_EQ(v.hdr_read_u64(bytes), little ? 0x0807060504030280u : 0x8002030405060708u);
    unsigned char out[4] = {};
    v.write_32(0x11223344, out);
    EXPECT_EQ(out[0], little ? 0x44 : 0x11);
  }
}

// Every pointer from the first accessor to the last operation slot is set,
// and neither the shared base, nor the plugin vector while no plugin is
// chosen, nor ELF recognises an empty record (the formats with operations
// of their own are tested with them).
TEST_F(TargetsTest, EverySlotIsFilledAndPlaceholdersRecogniseNothing) {
  constexpr size_t first = offsetof(zaf_target_ops, read_u64);
  constexpr size_t end = offsetof(zaf_target_ops, other_byte_order);
  static_assert((end - first) % sizeof(void *) == 0);
  std::vector<const zaf_target_ops *> vectors = {&zaf_default_vector_ops};
  for (const zaf_target_ops *const *t = zaf_target_list; *t; t++) vectors.push_back(*t);
  for (const zaf_target_ops *v : vectors) {
    SCOPED_TRACE(name_of(v->target_name ? v : nullptr));
    for (size_t at = first; at < end; at += sizeof(void *)) {
      uintptr_t slot;
      memcpy(&slot, reinterpret_cast<const unsigned char *>(v) + at, sizeof slot);
      EXPECT_NE(slot, 0u) << "slot at offset " << at;
    }
    if (v != &zaf_plugin_vec && v != &zaf_default_vector_ops && v->format_flavour != ZAF_FLAVOUR_ELF) continue;
    zaf_file file{};
    file.target = v;
    for (unsigned kind = ZAF_FORMAT_UNKNOWN; kind <= ZAF_FORMAT_CORE; kind++) {
      zaf_set_error(ZAF_E_OK);
      EXPECT_EQ(v->recognise[kind](&file), nullptr) << kind;
      EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT) << kind;
    }
  }
}

TEST_F(TargetsTest, FormatsWithoutArchivesRefuseArchiveWork) {
  const zaf_target_ops &v = zaf_srec_vec;
  zaf_file archive{};
  archive.target = &v;
  auto refused = [](bool failed) { return failed && zaf_last_error() == ZAF_E_INVALID_OPERATION; };
  zaf_set_error(ZAF_E_OK);
  EXPECT_TRUE(refused(v.next_member(&archive, nullptr) == nullptr));
  zaf_set_error(ZAF_E_OK);
  EXPECT_TRUE(refused(v.member_at_index(&archive, 0) == nullptr));
  zaf_set_error(ZAF_E_OK);
  char *table = nullptr;
  uint64_t size = 0;
  const char *member = nullptr;
  EXPECT_TRUE(refused(!v.build_long_names(&archive, &table, &size, &member)));
  zaf_set_error(ZAF_E_OK);
  EXPECT_TRUE(refused(!v.write_symbol_map(&archive, 0, nullptr, 0, 0)));
  zaf_set_error(ZAF_E_OK);
  EXPECT_TRUE(refused(!v.write_member_header(&archive, &archive)));
  zaf_set_error(ZAF_E_OK);
  EXPECT_TRUE(refused(!v.read_symbol_map(&archive)));
  char header[16];
  memset(header, 'x', sizeof header);
  v.fit_member_name(&archive, "dir/name.o", header);
  EXPECT_EQ(std::string(header, sizeof header), std::string(16, 'x'));
}

// ---- Lookup by name and pattern -----------------------------------------------------------------

TEST_F(TargetsTest, FindByExactName) {
  for (const char *name : list_order) EXPECT_EQ(name_of(zaf_find_target_by_name(name)), name);
}

TEST_F(TargetsTest, UnknownNamesAreBadTargets) {
  // The NaCl and VxWorks vectors are not in the list; "default" is no name
  // here; names are case-sensitive.
  for (const char *name : {"elf32-littlearm-vxworks", "elf32-bigarm-nacl", "default", "ELF32-LITTLEARM", "",
                           "x86_64-pc-linux-gnu", "elf32"}) {
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_find_target_by_name(name), nullptr) << name;
    EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_TARGET) << name;
  }
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(zaf_find_target_by_name(nullptr), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_TARGET);
}

TEST_F(TargetsTest, FindByAliasPattern) {
  struct alias_case {
    const char *name;
    const char *vector;
  };
  const alias_case cases[] = {
      {"arm-gnueabi-dragonfly6.5", "elf32-littlearm"},   // row 17, through to row 24
      {"armeb-foo-netbsd", "elf32-bigarm"},              // row 3
      {"arm-foo-netbsd", "elf32-littlearm"},             // row 4, through to row 5
      {"arm-foo-nto", "elf32-littlearm"},                // row 6, through to row 7
      {"arm-foo-linux-eabi", "elf32-littlearm"},         // row 18, through to row 24
      {"armv7b-foo-linux-gnueabi", "elf32-bigarm"},      // row 12, through to row 13
      {"armeb-foo-elf", "elf32-bigarm"},                 // row 9, through to row 13
      {"armv6b-unknown-dragonfly7", "elf32-bigarm"},     // row 11, through to row 13
      {"arm-none-fuchsia", "elf32-littlearm"},           // row 1
      {"arm9e-foo-elf", "elf32-littlearm"},              // row 25
      {"armv7-foo-uclinuxfdpiceabi", "elf32-littlearm"}  // row 20, through to row 24
  };
  for (const alias_case &c : cases) EXPECT_EQ(name_of(zaf_find_target_by_name(c.name)), c.vector) << c.name;
}

// ---- The default vector and TAVEXTARGET ---------------------------------------------------------

TEST_F(TargetsTest, FindTargetFollowsNameThenEnvironmentThenDefault) {
  struct env_case {
    const char *env;   // null: unset
    const char *name;  // argument
    const zaf_target_ops *want;
    bool defaulted;
  };
  const env_case cases[] = {
      {nullptr, nullptr, &zaf_elf32_littlearm_vec, true},
      {nullptr, "default", &zaf_elf32_littlearm_vec, true},
      {nullptr, "ihex", &zaf_ihex_vec, false},
      {"binary", nullptr, &zaf_binary_vec, false},
      {"default", nullptr, &zaf_elf32_littlearm_vec, true},
      {"binary", "srec", &zaf_srec_vec, false},
      {"binary", "default", &zaf_elf32_littlearm_vec, true},
      {"armeb-foo-netbsd", nullptr, &zaf_elf32_bigarm_vec, false},
  };
  for (const env_case &c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " + (c.name ? c.name : "(null)"));
    if (c.env)
      setenv("TAVEXTARGET", c.env, 1);
    else
      unsetenv("TAVEXTARGET");
    zaf_file file{};
    file.target_defaulted = !c.defaulted;
    EXPECT_EQ(zaf_find_target(c.name, &file), c.want);
    EXPECT_EQ(file.target, c.want);
    EXPECT_EQ(file.target_defaulted, c.defaulted ? 1u : 0u);
    EXPECT_EQ(zaf_find_target(c.name, nullptr), c.want);
  }
}

TEST_F(TargetsTest, UnknownTargetLeavesTheFileVectorAlone) {
  setenv("TAVEXTARGET", "no-such-target", 1);
  zaf_file file{};
  file.target = &zaf_ihex_vec;
  file.target_defaulted = 1;
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(zaf_find_target(nullptr, &file), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_TARGET);
  EXPECT_EQ(file.target, &zaf_ihex_vec);
  EXPECT_EQ(file.target_defaulted, 0u);
}

TEST_F(TargetsTest, ChooseDefaultTarget) {
  EXPECT_TRUE(zaf_choose_default_target("arm-gnueabi-dragonfly6.5"));
  EXPECT_EQ(zaf_default_target, &zaf_elf32_littlearm_vec);

  EXPECT_TRUE(zaf_choose_default_target("elf32-big"));
  EXPECT_EQ(zaf_default_target, &zaf_elf32_big_vec);
  zaf_file file{};
  EXPECT_EQ(zaf_find_target(nullptr, &file), &zaf_elf32_big_vec);
  EXPECT_EQ(file.target_defaulted, 1u);

  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(zaf_choose_default_target("elf32-littlearm-nacl"));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_TARGET);
  EXPECT_FALSE(zaf_choose_default_target(nullptr));
  EXPECT_EQ(zaf_default_target, &zaf_elf32_big_vec);

  // The default's own name is accepted without a lookup.
  zaf_set_error(ZAF_E_OK);
  EXPECT_TRUE(zaf_choose_default_target("elf32-big"));
  EXPECT_EQ(zaf_last_error(), ZAF_E_OK);
}

// ---- Target information -------------------------------------------------------------------------

TEST_F(TargetsTest, FindTargetInfo) {
  bool big = true;
  int prefix = 7;
  const char *arch = "x";
  EXPECT_EQ(zaf_find_target_info("elf32-littlearm", nullptr, &big, &prefix, &arch), &zaf_elf32_littlearm_vec);
  EXPECT_FALSE(big);
  EXPECT_EQ(prefix, 0);
  EXPECT_EQ(arch, nullptr);

  EXPECT_EQ(zaf_find_target_info("elf32-bigarm-fdpic", nullptr, &big, &prefix, &arch), &zaf_elf32_bigarm_fdpic_vec);
  EXPECT_TRUE(big);
  // Unknown byte order is not big-endian.
  EXPECT_EQ(zaf_find_target_info("srec", nullptr, &big, nullptr, nullptr), &zaf_srec_vec);
  EXPECT_FALSE(big);

  big = true, prefix = 7, arch = "x";
  zaf_file file{};
  EXPECT_EQ(zaf_find_target_info("nonesuch", &file, &big, &prefix, &arch), nullptr);
  EXPECT_FALSE(big);
  EXPECT_EQ(prefix, -1);
  EXPECT_EQ(arch, nullptr);

  EXPECT_EQ(zaf_find_target_info(nullptr, &file, nullptr, nullptr, nullptr), zaf_default_target);
  EXPECT_EQ(file.target_defaulted, 1u);
}

TEST_F(TargetsTest, ArchitectureNameOfATargetName) {
  const char *const arch_names[] = {"armv4", "arm:littlearm", "big", "plain", nullptr};
  struct arch_case {
    const char *target;
    const char *want;  // null: none
  };
  const arch_case cases[] = {
      {"elf32-littlearm", "arm:littlearm"},        // ends with ':' and the part
      {"elf32-littlearm-fdpic", "arm:littlearm"},  // after dropping "-fdpic"
      {"x-big-a-b", "big"},                        // after dropping two components
      {"elf32-armv4", "armv4"},                    // equal
      {"plain", "plain"},                          // no '-': matched whole
      {"elf32-arm", nullptr},                      // "armv4" does not end with it
      {"elf32-little", nullptr},                   // "arm:littlearm" is not ":little"
      {"big-", nullptr},                           // the empty part matches nothing
  };
  for (const arch_case &c : cases) {
    const char *got = _zaf_target_arch_name(c.target, arch_names);
    EXPECT_STREQ(got ? got : "(null)", c.want ? c.want : "(null)") << c.target;
  }
  // The part is worked on in a copy of at most 71 characters: a '-' beyond
  // that is never reached.
  const std::string head(72, 'a');
  const char *const head_list[] = {head.c_str(), nullptr};
  EXPECT_EQ(_zaf_target_arch_name(("elf32-" + head + "-b").c_str(), head_list), nullptr);
  EXPECT_EQ(_zaf_target_arch_name(("elf32-" + head).c_str(), head_list), head_list[0]);
}

// ---- Flavour names --------------------------------------------------------------------------------

TEST_F(TargetsTest, FlavourNames) {
  const char *const names[] = {"unknown file format", "a.out", "COFF", "ECOFF", "XCOFF", "ELF",
                               "Tekhex",              "Srec",  "Verilog", "Ihex", "SOM",   "MSDOS",
                               "Evax",                "mmo",   "MACH_O",  "PEF",  "PEF_XLIB", "SYM"};
  for (uint32_t f = 0; f < std::size(names); f++)
    EXPECT_STREQ(zaf_flavour_name(static_cast<zaf_flavour>(f)), names[f]) << f;
  EXPECT_EXIT((void)zaf_flavour_name(static_cast<zaf_flavour>(18)), testing::ExitedWithCode(1),
              "internal error, aborting at targets:[0-9]+ in zaf_flavour_name");
}

// ---- Core files -------------------------------------------------------------------------------------

// A core-file vector whose queries answer from fixed values.
const char *core_command_text = "/usr/bin/prog";
const char *test_core_command(zaf_file *) { return core_command_text; }
int test_core_signal(zaf_file *) { return 11; }
int test_core_pid(zaf_file *) { return 4242; }

constinit const zaf_target_ops core_vec = [] {
  zaf_target_ops v = zaf_make_vector(zaf_default_vector_ops, {
                                                                 .target_name = "test-core",
                                                                 .format_flavour = ZAF_FLAVOUR_ELF,
                                                                 .data_byte_order = ZAF_ORDER_LITTLE,
                                                                 .header_byte_order = ZAF_ORDER_LITTLE,
                                                                 .valid_object_flags = 0,
                                                                 .valid_section_flags = 0,
                                                                 .archive_name_pad_char = '/',
                                                                 .archive_name_limit = 15,
                                                                 .match_rank = 1,
                                                             });
  v.core_command = test_core_command;
  v.core_signal = test_core_signal;
  v.core_matches_exec = _zaf_generic_core_matches_exec;
  v.core_pid = test_core_pid;
  return v;
}();

zaf_file make_file(zaf_format_kind kind, const char *path = "a.out") {
  zaf_file file{};
  file.target = &core_vec;
  file.format = kind;
  file.path = path;
  return file;
}

TEST_F(TargetsTest, CoreQueriesNeedACoreFile) {
  zaf_file core = make_file(ZAF_FORMAT_CORE);
  EXPECT_STREQ(zaf_core_command(&core), "/usr/bin/prog");
  EXPECT_EQ(zaf_core_signal(&core), 11);
  EXPECT_EQ(zaf_core_pid(&core), 4242);

  for (zaf_format_kind kind : {ZAF_FORMAT_UNKNOWN, ZAF_FORMAT_OBJECT, ZAF_FORMAT_ARCHIVE}) {
    zaf_file other = make_file(kind);
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_core_command(&other), nullptr) << kind;
    EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_core_signal(&other), 0) << kind;
    EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_core_pid(&other), 0) << kind;
    EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  }

  // A format without core files refuses even a file marked as one.
  zaf_file elf_core = make_file(ZAF_FORMAT_CORE);
  elf_core.target = &zaf_binary_vec;
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(zaf_core_command(&elf_core), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

TEST_F(TargetsTest, CoreMatchesExec) {
  zaf_file core = make_file(ZAF_FORMAT_CORE);
  zaf_file same = make_file(ZAF_FORMAT_OBJECT, "build/prog");
  zaf_file other = make_file(ZAF_FORMAT_OBJECT, "build/prog2");
  EXPECT_TRUE(zaf_core_matches_exec(&core, &same));
  EXPECT_FALSE(zaf_core_matches_exec(&core, &other));

  // Kinds that do not fit: wrong format.
  zaf_file archive = make_file(ZAF_FORMAT_ARCHIVE, "prog");
  zaf_file object = make_file(ZAF_FORMAT_OBJECT, "prog");
  for (auto [c, e] : {std::pair{&object, &same}, std::pair{&core, &archive}, std::pair{&core, &core}}) {
    zaf_set_error(ZAF_E_OK);
    EXPECT_FALSE(zaf_core_matches_exec(c, e));
    EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
  }
}

TEST_F(TargetsTest, GenericCoreMatchesExecComparesLastComponents) {
  zaf_file core = make_file(ZAF_FORMAT_CORE);
  struct match_case {
    const char *command;
    const char *exec_path;
    bool want;
  };
  const match_case cases[] = {
      {"/usr/bin/prog", "prog", true},    {"/usr/bin/prog", "/opt/x/prog", true},
      {"prog", "dir/prog", true},         {"/usr/bin/prog", "dir/Prog", false},
      {"/usr/bin/prog", "dir/prog/", false}, {nullptr, "dir/anything", true},
      {"/usr/bin/prog", nullptr, true},
  };
  for (const match_case &c : cases) {
    core_command_text = c.command;
    zaf_file exec = make_file(ZAF_FORMAT_OBJECT, c.exec_path);
    EXPECT_EQ(_zaf_generic_core_matches_exec(&core, &exec), c.want)
        << (c.command ? c.command : "(null)") << " vs " << (c.exec_path ? c.exec_path : "(null)");
  }
  core_command_text = "/usr/bin/prog";

  zaf_file exec = make_file(ZAF_FORMAT_OBJECT, "other");
  EXPECT_TRUE(_zaf_generic_core_matches_exec(nullptr, &exec));
  EXPECT_TRUE(_zaf_generic_core_matches_exec(&core, nullptr));
  zaf_set_error(ZAF_E_OK);
  EXPECT_TRUE(_zaf_generic_core_matches_exec(&exec, &exec));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

}  // namespace
