// ARM long-branch stubs: the kind a branch needs over placements,
// architectures and output kinds, the stub table's entries and sections,
// every template written and relocated in both byte orders (checked by
// following what the stub's instructions compute), and the stub symbols.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/zaf/arm/link/arm_link_table_test.h"
#include "lib/zaf/link/link_inputs.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"

namespace {

// ELF relocation type numbers for ARM. The tests build r_info as symbol index << 8 | type, so 1u
// << 8 | R_THM_CALL is 0x10a: symbol 1, type 10.
constexpr uint32_t R_THM_CALL = 10, R_CALL = 28, R_JUMP24 = 29, R_THM_JUMP24 = 30, R_THM_JUMP19 = 51,
                   R_PLT32 = 27, R_TLS_CALL = 91, R_THM_TLS_CALL = 93;

// Pins byte size and entry state by literal kind number, so inserting or renumbering a kind shows
// up here. Sizes need not be multiples of four: kind 18 is 10 bytes. The thumb column is the state
// in which a branch must enter the stub, not the state of the function it leads to.
TEST(ArmStubKinds, TemplatesAndEntryState) {
  struct row {
    uint32_t kind;
    uint64_t bytes;
    bool thumb;
  };
  const row rows[] = {{1, 8, false},   {2, 12, false},  {3, 16, true},   {4, 16, false},  {5, 12, true},
                      {6, 8, true},    {7, 12, false},  {8, 16, false},  {9, 20, false},  {10, 16, false},
                      {11, 16, true},  {12, 16, true},  {13, 12, false}, {14, 16, true},  {15, 32, false},
                      {16, 32, false}, {17, 8, true},   {18, 10, false}, {19, 4, false},  {20, 4, false},
                      {21, 4, false},  {22, 8, true},   {23, 12, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.kind);
    // Starting from null and -1, neither of which a good answer can be, shows that the call filled
    // in both out-parameters.
    const elf32_arm_stub_insn *insns = nullptr;
    int32_t count = -1;
    EXPECT_EQ(elf32_arm_stub_template_size(r.kind, &insns, &count), r.bytes);
    ASSERT_TRUE(insns);
    EXPECT_GT(count, 0);
    EXPECT_EQ(elf32_arm_stub_kind_is_thumb(r.kind), r.thumb);
  }
  // 24 is the first number past the last kind in the rows and 0x7fffffff is far past it; both must
  // be answered with false.
  EXPECT_FALSE(elf32_arm_stub_kind_is_thumb(24));
  EXPECT_FALSE(elf32_arm_stub_kind_is_thumb(0x7fffffff));
}

// ---- A link with stub groups ----------------------------------------------------------------

// The stub sections the add-stub-section callback made, with their
// arguments.
struct made_section {
  std::string name;
  zaf_sect *output;
  zaf_sect *link;
  // A power of two, as in align_power: 3 asks for 8 bytes, 4 for 16.
  unsigned align;
  zaf_sect *section;
};
// The callback takes no context argument, so the file it adds sections to and the list it records
// into are globals. start() sets the one and clears the other for each link.
zaf_file *stub_file_of_test = nullptr;
std::vector<made_section> made;

// Gives the new section its output section and alignment but no offset or size; a test sets those
// with place_section() before it measures the stubs. A section that cannot be made is reported as
// null and leaves no record.
zaf_sect *add_stub_section(const char *name, zaf_sect *output, zaf_sect *link, unsigned align) {
  zaf_sect *s = zaf_new_section_flags(stub_file_of_test, name,
                                      ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS | ZAF_SECT_LOAD);
  if (!s) return nullptr;
  s->output_section = output;
  s->align_power = align;
  made.push_back({name, output, link, align, s});
  return s;
}

// Fixture for one small link at a time. start() builds the files, sections and table; choose()
// asks for a stub kind; measured_stub() makes, places and sizes a stub; a test then fills the stub
// sections and decodes the bytes with word() and half(). Messages and assertions are collected
// rather than printed, so tests can demand that there were none.
class ArmStubs : public zt::link_test {
 protected:
  void SetUp() override {
    zt::link_test::SetUp();
    // From here on a failed assertion in the library is recorded instead of reported, and the
    // tests check that the list stays empty.
    previous_assert_ = zaf_set_assert_handler(zt::record_assertion);
  }
  void TearDown() override {
    // The table has to let go of groups_ before the base class takes the link down.
    drop_table();
    zaf_set_assert_handler(previous_assert_);
    zt::link_test::TearDown();
  }

  void drop_table() {
    // stub_groups points into the storage of groups_, which the vector owns. Clearing it means
    // that whatever tears the table down finds no pointer it could free.
    if (table) table->stub_groups = nullptr;
    table = nullptr;
  }

  // nacl makes start() swap the output's target for the NaCl vector of the same byte order.
  enum class vector_kind { plain, nacl };

  // A fresh link in one byte order: the output's architecture, an ARM
  // table, an input with .text at 0x8000 and .text.far at 0x8000 + far,
  // a stub file, and a group slot for each section (ungrouped).
  void start(bool big, int arch = 10, char profile = 'A', int thumb_isa = 2, vector_kind kind = vector_kind::plain,
             uint64_t far = 0x1000) {
    // drop_table() writes through table, so it must run while the old table still exists, before
    // reset().
    drop_table();
    zt::link_test::reset();
    zt::recorded_assertions.clear();
    made.clear();
    in_.reset();
    stub_file_.reset();
    big_ = big;
    const char *vec = big ? "elf32-bigarm" : "elf32-littlearm";
    out = zt::new_output_object(dir, "out.o", vec);
    in_ = zt::new_output_object(dir, "in.o", vec);
    stub_file_ = zt::new_output_object(dir, "stubs.o", vec);
    ASSERT_TRUE(out && in_ && stub_file_);
    stub_file_of_test = stub_file_.get();
    params.output = out.get();
    // The swap has to come before new_link_table, which is called through out->target: the vector
    // in place at that moment decides what kind of table is made.
    if (kind == vector_kind::nacl) out->target = big ? &zaf_elf32_bigarm_nacl_vec : &zaf_elf32_littlearm_nacl_vec;
    params.symtab = out->target->new_link_table(out.get());
    ASSERT_TRUE(params.symtab);
    table = elf32_arm_link_table(params.symtab);
    ASSERT_TRUE(table);
    // The numbers are build attribute values. The tests use architecture 2 for ARMv4T, 4 for
    // ARMv5TE, 10 for ARMv7, 11 for ARMv6-M and 16 for ARMv8-M baseline; profile is 'A' or 'M';
    // Thumb ISA is 1 or 2.
    ASSERT_TRUE(zt::set_arm_arch(out.get(), arch, profile, thumb_isa));
    // With an EABI version in the flags, calls between ARM and Thumb code give no interworking
    // warning; WarningsWordForWord clears the flags to get one.
    zaf_elf_data(in_.get())->header.flags = 0x05000000;  // EABI 5
    out_text = zaf_new_section_flags(out.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
    text = zaf_new_section_flags(in_.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
    text2 = zaf_new_section_flags(in_.get(), ".text.b", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
    target = zaf_new_section_flags(in_.get(), ".text.far", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
    data = zaf_new_section_flags(in_.get(), ".data", ZAF_SECT_ALLOC | ZAF_SECT_CONTENTS);
    ASSERT_TRUE(out_text && text && text2 && target && data);
    // With this base .text lies at 0x8000, .text.b at 0x8100, .data at 0x8200 and .text.far at
    // 0x9000 by default. Stubs are placed from 0x8400 on, in the gap before .text.far.
    out_text->vma = 0x8000;
    place_section(text, 0, 0x100);
    place_section(text2, 0x100, 0x100);
    place_section(target, far, 0x100);
    place_section(data, 0x200, 0x10);
    // Slots are indexed by section id. .data is created last and so has the highest id of the
    // four; its id + 1 slots cover them all.
    groups_.assign(data->id + 1, elf32_arm_stub_group{});
    for (zaf_sect *s : {text, text2, target, data}) groups_[s->id].link_section = s;
    table->stub_groups = groups_.data();
    // The last id that has a slot. A section created after this point has a higher id and must be
    // turned away rather than looked up, see SectionsWithoutGroupSlotGetNoStub.
    table->top_id = data->id;
    table->stub_file = stub_file_.get();
    table->add_stub_section = add_stub_section;
  }

  // Puts the section into the output .text. A test that wants another output section overwrites
  // output_section afterwards. Stub sections are placed with size 0, since measuring adds the
  // stubs' sizes to what is there.
  void place_section(zaf_sect *s, uint64_t offset, uint64_t size) {
    s->output_section = out_text;
    s->output_offset = offset;
    s->size = size;
  }

  // Needs a section that has been placed: output_section is followed without a check.
  uint64_t address(const zaf_sect *s) const { return s->output_section->vma + s->output_offset; }

  // The kind chosen for a branch of type at .text+0 to destination.
  uint32_t choose(uint32_t type, int *branch, uint64_t destination, elf32_arm_link_sym *entry = nullptr,
                  zaf_sect *sym_section = nullptr, zaf_sect *from = nullptr) {
    // The branch is at offset 0 of its section with addend 0, so a distance in the tests counts
    // from address(text), or from the section given as from.
    elf_rel_rec rel{0, 1u << 8 | type, 0};
    return elf32_arm_choose_stub_kind(&params, from ? from : text, &rel, STT_FUNC, branch, entry, destination,
                                      sym_section ? sym_section : target, in_.get(), "f");
  }

  // A new stub of kind for a branch of type at .text+0 to .text.far+value,
  // its section placed at .text + at and every stub measured.
  elf32_arm_stub_entry *measured_stub(uint32_t kind, int branch, uint64_t value = 0, uint64_t at = 0x400,
                                      uint32_t type = R_THM_CALL) {
    // The type must be that of the branch the test relocates later: the stub's names and the way
    // it is looked up derive from this record.
    elf_rel_rec rel{0, 1u << 8 | type, 0};
    bool is_new = false;
    elf32_arm_stub_entry *stub =
        elf32_arm_make_stub_entry(table, kind, text, &rel, target, nullptr, "f", value, branch, &is_new);
    // A stub that already existed fails here: the helper expects to be the first to ask for this
    // key after start().
    EXPECT_TRUE(stub && is_new);
    if (!stub) return nullptr;
    // Placing must come before the walk. It sets the size to 0, which the walk then raises to hold
    // the stubs; the other way round the measured size would be lost.
    place_section(stub->stub_section, at, 0);
    zaf_strhash_walk(&table->stub_table, elf32_arm_measure_stub_cb, nullptr);
    return stub;
  }

  // A global entry of the table, defined in section at value.
  elf32_arm_link_sym *global(const char *name, zaf_sect *section, uint64_t value) {
    auto *e = static_cast<elf32_arm_link_sym *>(zaf_link_sym_find(params.symtab, name, true, true, false));
    EXPECT_TRUE(e);
    // The base class has to be named because the derived entry has a type of its own, the ELF
    // symbol type, which the indirect function test sets through elf_link_sym::type.
    e->zaf_link_sym::type = ZAF_LINK_ENTRY_DEFINED;
    e->u.def.section = section;
    e->u.def.value = value;
    return e;
  }

  // The recorded messages with the temporary directory cut from the paths of in.o and stubs.o, so
  // that a test can write the expected text out in full, as in "in.o(.text): warning: ...".
  std::vector<std::string> texts() const {
    std::vector<std::string> all = messages();
    for (const zt::file_ptr *f : {&in_, &stub_file_}) {
      // Relies on the path having a directory part: the name is then shorter than the path and
      // cannot contain it, so the replacing loop below comes to an end.
      const std::string path = (*f)->path, name = path.substr(path.rfind('/') + 1);
      for (std::string &m : all)
        for (size_t at; (at = m.find(path)) != std::string::npos;) m.replace(at, path.size(), name);
    }
    return all;
  }

  // Reads four bytes in the byte order of the link: e5 1f f0 04 in a big-endian link and 04 f0 1f
  // e5 in a little-endian one both give 0xe51ff004.
  uint32_t word(const unsigned char *p) const {
    uint32_t w = 0;
    for (int i = 0; i < 4; i++) w |= uint32_t{p[big_ ? 3 - i : i]} << (8 * i);
    return w;
  }
  // A 32-bit Thumb instruction is two halfwords with the leading one at the lower address in
  // either byte order, so it is read with two calls of half() and not with word().
  uint32_t half(const unsigned char *p) const {
    return big_ ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
  }

  zaf_assert_handler previous_assert_ = nullptr;
  zt::file_ptr in_, stub_file_;
  bool big_ = false;
  // Set by start() from params.symtab; null before the first start() and after drop_table().
  elf32_arm_link_symtab *table = nullptr;
  zaf_sect *out_text = nullptr, *text = nullptr, *text2 = nullptr, *target = nullptr, *data = nullptr;
  // The storage behind table->stub_groups. Resizing it while the table is in use would leave the
  // table with a dangling pointer.
  std::vector<elf32_arm_stub_group> groups_;
};

// ---- Choosing a kind ----------------------------------------------------------------------

TEST_F(ArmStubs, KindsOverPlacementsArchitecturesAndOutputs) {
  // pic is a position-independent executable and shared a shared library; pic_veneers is a fixed
  // executable with the table's pic_veneer set, which must bring the same position-independent
  // kinds.
  enum output_kind { fixed, pic, shared, pic_veneers };
  struct row {
    const char *what;
    int arch;
    char profile;
    int thumb_isa;
    bool use_blx;
    output_kind output;
    uint32_t type;
    int branch;
    int64_t offset;  // destination - branch address
    // Marks the calling section, not the target, as execute-only.
    bool purecode;
    uint32_t kind;
    // What the chooser leaves in *branch. Each row here expects it unchanged; the tests for
    // absolute symbols and PLT entries expect it rewritten.
    int branch_after;
  };
  constexpr int A = ARM_BRANCH_ARM, T = ARM_BRANCH_THUMB;
  // The distances straddle the limits of each encoding. The PC reads 4 ahead in Thumb state and 8
  // ahead in ARM state. Thumb BL before Thumb-2 reaches from -4194304 + 4 = -4194300 to 4194302 +
  // 4 = 4194306, so +4194304 passes and +4194308 does not. ARM BL ends at 33554428 + 8 = 33554436,
  // and BLX, with its extra halfword bit, at 33554438. Thumb-2 BL ends at 16777214 + 4 = 16777218,
  // the conditional branch at 1048574 + 4 = 1048578.
  const row rows[] = {
      // Thumb BL to ARM code on v4T: the short form while the BL could
      // reach, the long one past it; with BLX no stub until out of reach.
      {"v4T Thumb BL to ARM +100", 2, 'A', 1, false, fixed, R_THM_CALL, A, 100, false, 6, A},
      {"v4T Thumb BL to ARM +4194304", 2, 'A', 1, false, fixed, R_THM_CALL, A, 4194304, false, 6, A},
      {"v4T Thumb BL to ARM +4194308", 2, 'A', 1, false, fixed, R_THM_CALL, A, 4194308, false, 5, A},
      {"v5TE Thumb BL to ARM with BLX +4194304", 4, 'A', 1, true, fixed, R_THM_CALL, A, 4194304, false, 0, A},
      {"v5TE Thumb BL to ARM with BLX +4194308", 4, 'A', 1, true, fixed, R_THM_CALL, A, 4194308, false, 1, A},
      {"v5TE Thumb BL to Thumb -4194300", 4, 'A', 1, false, fixed, R_THM_CALL, T, -4194300, false, 0, T},
      {"v5TE Thumb BL to Thumb -4194302", 4, 'A', 1, false, fixed, R_THM_CALL, T, -4194302, false, 4, T},
      // ARM BL to Thumb with BLX.
      {"ARM BL to Thumb with BLX +33554438", 4, 'A', 1, true, fixed, R_CALL, T, 33554438, false, 0, T},
      {"ARM BL to Thumb with BLX +33554440", 4, 'A', 1, true, fixed, R_CALL, T, 33554440, false, 1, T},
      {"ARM BL to Thumb without BLX", 2, 'A', 1, false, fixed, R_CALL, T, 64, false, 2, T},
      {"ARM B to Thumb with BLX", 10, 'A', 2, true, fixed, R_JUMP24, T, 64, false, 1, T},
      {"ARM BL to ARM +33554436", 10, 'A', 2, true, fixed, R_CALL, A, 33554436, false, 0, A},
      {"ARM BL to ARM +33554440", 10, 'A', 2, true, fixed, R_CALL, A, 33554440, false, 1, A},
      {"ARM BL to ARM -33554428", 10, 'A', 2, true, fixed, R_PLT32, A, -33554428, false, 1, A},
      // Thumb-2 reach of BL and of the conditional branch.
      {"v7 Thumb BL to Thumb +16777216", 10, 'A', 2, true, fixed, R_THM_CALL, T, 16777216, false, 0, T},
      {"v7 Thumb BL to Thumb +16777220", 10, 'A', 2, true, fixed, R_THM_CALL, T, 16777220, false, 1, T},
      {"v7 Thumb B.W to Thumb +16777220", 10, 'A', 2, true, fixed, R_THM_JUMP24, T, 16777220, false, 4, T},
      {"v7 conditional branch +1048578", 10, 'A', 2, true, fixed, R_THM_JUMP19, T, 1048578, false, 0, T},
      {"v7 conditional branch +1048580", 10, 'A', 2, true, fixed, R_THM_JUMP19, T, 1048580, false, 4, T},
      {"v7 conditional branch -1048572", 10, 'A', 2, true, fixed, R_THM_JUMP19, T, -1048572, false, 0, T},
      {"v7 conditional branch -1048574", 10, 'A', 2, true, fixed, R_THM_JUMP19, T, -1048574, false, 4, T},
      {"v7 conditional branch to ARM", 10, 'A', 2, true, fixed, R_THM_JUMP19, A, 64, false, 6, A},
      {"v7 conditional branch to ARM far", 10, 'A', 2, true, fixed, R_THM_JUMP19, A, 4194308, false, 5, A},
      // Position-independent stubs.
      {"PIC Thumb BL to ARM with BLX", 10, 'A', 2, true, pic, R_THM_CALL, A, 16777220, false, 7, A},
      {"PIC ARM BL to ARM far", 10, 'A', 2, true, shared, R_CALL, A, 33554440, false, 7, A},
      {"PIC ARM BL to Thumb with BLX far", 10, 'A', 2, true, shared, R_CALL, T, 33554440, false, 8, T},
      {"PIC Thumb BL to Thumb with BLX far", 10, 'A', 2, true, pic_veneers, R_THM_CALL, T, 16777220, false, 8, T},
      {"PIC Thumb B.W to Thumb far", 10, 'A', 2, true, shared, R_THM_JUMP24, T, 16777220, false, 9, T},
      {"PIC ARM B to Thumb without BLX", 2, 'A', 1, false, shared, R_JUMP24, T, 64, false, 10, T},
      {"PIC Thumb BL to ARM without BLX", 2, 'A', 1, false, shared, R_THM_CALL, A, 64, false, 11, A},
      {"PIC Thumb-only BL far", 10, 'M', 2, true, shared, R_THM_CALL, T, 16777220, false, 12, T},
      // Thumb-only outputs.
      {"v6-M BL +16777216", 11, 'M', 1, false, fixed, R_THM_CALL, T, 16777216, false, 0, T},
      {"v6-M BL +16777220", 11, 'M', 1, false, fixed, R_THM_CALL, T, 16777220, false, 3, T},
      {"v7-M BL far", 10, 'M', 2, true, fixed, R_THM_CALL, T, 16777220, false, 22, T},
      {"v7-M pure code BL far", 10, 'M', 2, true, fixed, R_THM_CALL, T, 16777220, true, 23, T},
      {"v8-M baseline pure code BL far", 16, 'M', 1, false, fixed, R_THM_CALL, T, 16777220, true, 23, T},
      {"v7-M BL to an ARM symbol", 10, 'M', 2, true, fixed, R_THM_CALL, A, 16777220, false, 0, A},
      {"v7-M BL of unknown type", 10, 'M', 2, true, fixed, R_THM_CALL, ARM_BRANCH_UNKNOWN, 16777220, false, 0,
       ARM_BRANCH_UNKNOWN},
      // TLS calls of a shared library to a far trampoline.
      {"Thumb TLS call with BLX", 10, 'A', 2, true, shared, R_THM_TLS_CALL, A, 16777220, false, 13, A},
      {"Thumb TLS call without BLX", 2, 'A', 1, false, shared, R_THM_TLS_CALL, A, 4194308, false, 14, A},
      {"ARM TLS call", 10, 'A', 2, true, shared, R_TLS_CALL, A, 33554440, false, 13, A},
      // A long branch type needs nothing.
      {"long branch type", 2, 'A', 1, false, fixed, R_THM_CALL, ARM_BRANCH_LONG, 4194308, false, 0, ARM_BRANCH_LONG},
  };
  for (bool big : {false, true}) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (big ? ", big-endian" : ", little-endian"));
      // A new link for each row, since rows change the flags of .text and fields of the table that
      // must not leak into the next one.
      start(big, r.arch, r.profile, r.thumb_isa);
      table->use_blx = r.use_blx;
      params.output_kind = r.output == pic ? ZAF_LINK_PIE : r.output == shared ? ZAF_LINK_SHARED : ZAF_LINK_FIXED_EXECUTABLE;
      table->pic_veneer = r.output == pic_veneers;
      if (r.purecode) text->flags |= ZAF_SECT_PURECODE;
      int branch = r.branch;
      // Negative offsets are added modulo 2^64: 0x8000 - 4194300 wraps round to a huge address,
      // and the chooser's subtraction of the branch address has to bring the small negative
      // distance back.
      EXPECT_EQ(choose(r.type, &branch, address(text) + static_cast<uint64_t>(r.offset)), r.kind);
      EXPECT_EQ(branch, r.branch_after);
      // front() is evaluated only when the check fails, so it is not called on an empty list.
      EXPECT_TRUE(texts().empty()) << texts().front();
      EXPECT_TRUE(zt::recorded_assertions.empty());
    }
  }
}

TEST_F(ArmStubs, NaClStubsByDirectReference) {
  for (bool shared : {false, true}) {
    start(false, 10, 'A', 2, vector_kind::nacl);
    params.output_kind = shared ? ZAF_LINK_SHARED : ZAF_LINK_FIXED_EXECUTABLE;
    int branch = ARM_BRANCH_ARM;
    // 33554440 is just past the 33554436 that an ARM BL reaches. Kind 15 holds the absolute
    // address of the target and suits a fixed executable; kind 16 holds a distance from its own
    // PC, which a shared library needs.
    EXPECT_EQ(choose(R_CALL, &branch, address(text) + 33554440), shared ? 16u : 15u);
  }
}

TEST_F(ArmStubs, AbsoluteArmSymbolOnThumbOnlyOutputIsThumb) {
  start(false, 10, 'M', 2);
  int branch = ARM_BRANCH_ARM;
  // An ordinary ARM symbol at this distance gets kind 0, as the row "v7-M BL to an ARM symbol"
  // shows. The absolute section makes the difference: the branch type is turned to Thumb and the
  // usual v7-M stub follows.
  EXPECT_EQ(choose(R_THM_CALL, &branch, address(text) + 16777220, nullptr, &zaf_abs_section), 22u);
  EXPECT_EQ(branch, ARM_BRANCH_THUMB);
}

TEST_F(ArmStubs, BranchesThroughPltEntries) {
  struct row {
    const char *what;
    uint32_t type;
    bool use_blx;
    // 0x2000000 is beyond Thumb BL of either kind. 0x200000 is 2097152: past the 1048578 of the
    // conditional branch but well within the 16777218 of a Thumb-2 BL, so that row tests the
    // shorter limit.
    uint64_t plt_offset;  // of .plt from .text
    uint32_t kind;
    // When no stub is needed the type stays as it was passed in, even where the PLT entry is in
    // another state; it is rewritten to the state of the entry along with the choice of a stub.
    int branch_after;
    bool thumb_only = false;  // ARMv7-M, else ARMv5TE
    int branch_before = ARM_BRANCH_THUMB;
  };
  // The Thumb call reaches the entry's Thumb stub 4 bytes before it; out
  // of reach it is taken to the ARM entry itself.  A Thumb-only output's
  // entries are Thumb code, reached through Thumb stubs whatever the
  // symbol's own type (an undefined symbol's is ARM).
  const row rows[] = {
      {"near Thumb BL without BLX", R_THM_CALL, false, 0x1000, 0, ARM_BRANCH_THUMB},
      {"far Thumb BL without BLX", R_THM_CALL, false, 0x2000000, 5, ARM_BRANCH_ARM},
      {"far Thumb BL with BLX", R_THM_CALL, true, 0x2000000, 1, ARM_BRANCH_ARM},
      {"near ARM BL", R_CALL, true, 0x1000, 0, ARM_BRANCH_THUMB},
      {"far ARM BL", R_CALL, true, 0x4000000, 1, ARM_BRANCH_ARM},
      {"near Thumb-only BL", R_THM_CALL, false, 0x1000, 0, ARM_BRANCH_ARM, true, ARM_BRANCH_ARM},
      {"far Thumb-only BL", R_THM_CALL, false, 0x2000000, 22, ARM_BRANCH_THUMB, true, ARM_BRANCH_ARM},
      {"far Thumb-only B.W", R_THM_JUMP24, false, 0x2000000, 22, ARM_BRANCH_THUMB, true, ARM_BRANCH_ARM},
      {"far Thumb-only conditional B.W", R_THM_JUMP19, false, 0x200000, 22, ARM_BRANCH_THUMB, true,
       ARM_BRANCH_ARM},
      {"far Thumb-only BL of unknown type", R_THM_CALL, false, 0x2000000, 22, ARM_BRANCH_THUMB, true,
       ARM_BRANCH_UNKNOWN},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.thumb_only)
      start(false, 10, 'M', 2);
    else
      start(false, 4, 'A', 1);
    table->use_blx = r.use_blx;
    zaf_sect *plt = zaf_new_section_flags(in_.get(), ".plt", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
    ASSERT_TRUE(plt);
    place_section(plt, r.plt_offset, 0x100);
    table->plt = plt;
    elf32_arm_link_sym *f = global("f", target, 0);
    // Offset of the symbol's entry in .plt. With the section at 0x1000 from .text, the entry is at
    // 0x8000 + 0x1000 + 0x24 = 0x9024 and the Thumb stub before it at 0x9020.
    f->plt = 0x24;
    int branch = r.branch_before;
    // The symbol's own address would need no stub: the PLT entry decides.
    EXPECT_EQ(choose(r.type, &branch, address(text) + 8, f), r.kind);
    EXPECT_EQ(branch, r.branch_after);
  }
}

TEST_F(ArmStubs, IndirectFunctionsThroughTheirIpltEntries) {
  start(false, 10, 'A', 2);
  table->use_blx = 1;
  zaf_sect *iplt = zaf_new_section_flags(in_.get(), ".iplt", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  ASSERT_TRUE(iplt);
  place_section(iplt, 0x2000000, 0x100);
  elf32_arm_iplt(table) = iplt;
  elf32_arm_link_sym *f = global("f", target, 0);
  // Bit 0 is a flag and not part of the offset: the entry itself starts at 0x10.
  f->plt = 0x11;  // written: bit 0
  f->is_iplt = 1;
  f->elf_link_sym::type = STT_GNU_IFUNC;
  elf_rel_rec rel{0, 1u << 8 | R_THM_CALL, 0};
  int branch = ARM_BRANCH_THUMB;
  // The destination passed in is 8 bytes ahead and needs no stub, so kind 1 shows that the .iplt
  // entry, 0x2000000 away, was measured instead. The entry is ARM code, hence the change of branch
  // type.
  EXPECT_EQ(elf32_arm_choose_stub_kind(&params, text, &rel, STT_GNU_IFUNC, &branch, f, address(text) + 8, target,
                                       in_.get(), "f"),
            1u);
  EXPECT_EQ(branch, ARM_BRANCH_ARM);
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

TEST_F(ArmStubs, SectionsWithoutGroupSlotGetNoStub) {
  start(false, 2, 'A', 1);
  // Created after start() sized the slots, so its id is above top_id and indexing the groups with
  // it would read past their end.
  zaf_sect *late = zaf_new_section_flags(in_.get(), ".text.late", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  ASSERT_TRUE(late);
  place_section(late, 0x300, 0x10);
  int branch = ARM_BRANCH_ARM;
  // The same call from .text would get kind 5, being 4194308 away on ARMv4T. The missing slot
  // alone makes it 0.
  EXPECT_EQ(choose(R_THM_CALL, &branch, address(late) + 4194308, nullptr, nullptr, late), 0u);
  elf_rel_rec rel{0, 1u << 8 | R_THM_CALL, 0};
  // The lookup at relocation time has to make the same check, since it too starts from the group
  // of the calling section.
  EXPECT_EQ(elf32_arm_lookup_stub_entry(late, target, nullptr, &rel, table, 5), nullptr);
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

// Kind 23 builds the address with MOVW and MOVT and reads no data from the code section. ARMv6-M
// lacks them, so kind 3, which loads a literal, is still chosen but comes with a warning.
TEST_F(ArmStubs, PureCodeWarningOnlyWithoutMovw) {
  start(false, 10, 'M', 2);
  text->flags |= ZAF_SECT_PURECODE;
  int branch = ARM_BRANCH_THUMB;
  EXPECT_EQ(choose(R_THM_CALL, &branch, address(text) + 16777220), 23u);
  EXPECT_TRUE(texts().empty());
  // Only the movw form suits pure code: without it the warning comes too.
  start(false, 11, 'M', 1);
  text->flags |= ZAF_SECT_PURECODE;
  branch = ARM_BRANCH_THUMB;
  EXPECT_EQ(choose(R_THM_CALL, &branch, address(text) + 16777220), 3u);
  const std::string purecode =
      "in.o(.text): warning: long branch veneers used in section with SHF_ARM_PURECODE section attribute is only "
      "supported for M-profile targets that implement the movw instruction";
  EXPECT_EQ(texts(), std::vector<std::string>{purecode});
}

TEST_F(ArmStubs, WarningsWordForWord) {
  start(false, 2, 'A', 1);
  text->flags |= ZAF_SECT_PURECODE;
  zaf_elf_data(in_.get())->header.flags = 0;  // old ABI, no interworking
  int branch = ARM_BRANCH_ARM;
  // On ARMv4T even a call 64 bytes away needs a stub to change state, so both calls here reach the
  // code that warns.
  EXPECT_EQ(choose(R_THM_CALL, &branch, address(text) + 64), 6u);
  branch = ARM_BRANCH_THUMB;
  EXPECT_EQ(choose(R_CALL, &branch, address(text) + 64), 2u);
  // The order is part of what is checked: the Thumb call reports interworking before pure code,
  // the ARM call the other way round.
  const std::vector<std::string> expected = {
      "in.o(f): warning: interworking not enabled; first occurrence: in.o: Thumb call to ARM",
      "in.o(.text): warning: long branch veneers used in section with SHF_ARM_PURECODE section attribute is only "
      "supported for M-profile targets that implement the movw instruction",
      "in.o(.text): warning: long branch veneers used in section with SHF_ARM_PURECODE section attribute is only "
      "supported for M-profile targets that implement the movw instruction",
      "in.o(f): warning: interworking not enabled; first occurrence: in.o: ARM call to Thumb",
  };
  EXPECT_EQ(texts(), expected);
}

// ---- Entries, names and sections ----------------------------------------------------------------

TEST_F(ArmStubs, NamesSharingAndSections) {
  start(false, 2, 'A', 1);
  // .text and .text.b form one group whose link section is .text.b.
  groups_[text->id].link_section = text2;
  elf32_arm_link_sym *f = global("f", target, 0x10);
  elf_rel_rec rel{0, 1u << 8 | R_THM_CALL, 0};
  bool is_new = false;
  elf32_arm_stub_entry *one =
      elf32_arm_make_stub_entry(table, 5, text, &rel, target, f, "f", 0x10, ARM_BRANCH_ARM, &is_new);
  ASSERT_TRUE(one);
  EXPECT_TRUE(is_new);
  char expected_key[64];
  // The key is the id of the group's link section in eight hex digits, the symbol, the addend and
  // the kind; with id 0x12 it would be 00000012_f+0_5. Using the link section's id instead of the
  // caller's is what lets callers of one group share a stub.
  snprintf(expected_key, sizeof expected_key, "%08x_f+0_5", text2->id);
  EXPECT_STREQ(one->key, expected_key);
  EXPECT_STREQ(one->output_name, "__f_from_thumb");
  EXPECT_EQ(one->id_section, text2);
  // UINT64_MAX marks a stub that has no place in its section yet.
  EXPECT_EQ(one->stub_offset, UINT64_MAX);
  ASSERT_EQ(made.size(), 1u);
  // The name comes from the link section of the group, .text.b, though the call is in .text.
  EXPECT_EQ(made[0].name, ".text.b.__stub");
  EXPECT_EQ(made[0].output, out_text);
  EXPECT_EQ(made[0].link, text2);
  EXPECT_EQ(made[0].align, 3u);
  EXPECT_EQ(one->stub_section, made[0].section);
  // start() made out_text without ZAF_SECT_KEEP; the flag was added along with the stub section.
  EXPECT_TRUE(out_text->flags & ZAF_SECT_KEEP);

  // The second branch of the group shares the stub.
  elf_rel_rec rel2{8, 1u << 8 | R_THM_CALL, 0};
  EXPECT_EQ(elf32_arm_make_stub_entry(table, 5, text2, &rel2, target, f, "f", 0x14, ARM_BRANCH_ARM, &is_new), one);
  EXPECT_FALSE(is_new);
  // Asking again for an existing stub updates it: the value of the latest call, 0x14, replaces
  // 0x10.
  EXPECT_EQ(one->target_value, 0x14u);
  EXPECT_EQ(made.size(), 1u);

  // Another group makes another.
  groups_[text->id] = {text, nullptr};
  // .text is now its own link section, so the key starts with its id and misses the shared stub.
  // The rewritten slot has no stub section either, which brings a second call of the callback.
  elf32_arm_stub_entry *two =
      elf32_arm_make_stub_entry(table, 5, text, &rel, target, f, "f", 0x10, ARM_BRANCH_ARM, &is_new);
  ASSERT_TRUE(two);
  EXPECT_TRUE(is_new);
  EXPECT_NE(two, one);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1].name, ".text.__stub");

  // Relocation finds each group's stub (and keeps the last one found).
  EXPECT_EQ(elf32_arm_lookup_stub_entry(text, target, f, &rel, table, 5), two);
  EXPECT_EQ(f->stub_cache, two);
  EXPECT_EQ(elf32_arm_lookup_stub_entry(text2, target, f, &rel, table, 5), one);
  EXPECT_EQ(f->stub_cache, one);
  // The cache holds a stub of kind 5 for this very group; a request for kind 1 must not be
  // answered with it.
  EXPECT_EQ(elf32_arm_lookup_stub_entry(text2, target, f, &rel, table, 1), nullptr);
  EXPECT_EQ(elf32_arm_lookup_stub_entry(data, target, f, &rel, table, 5), nullptr);  // not code

  // Local targets are named by section and symbol index; TLS calls by
  // section alone.
  elf_rel_rec local{0, 7u << 8 | R_CALL, 0x20};
  char *name = elf32_arm_format_stub_name(text, target, nullptr, &local, 2);
  // Without a global entry the target is named by section id, symbol index and addend, the numbers
  // in hex: index 7 and addend 0x20 give ":7+20".
  snprintf(expected_key, sizeof expected_key, "%08x_%x:7+20_2", text->id, target->id);
  EXPECT_STREQ(name, expected_key);
  // The name is allocated for the caller, who has to free it.
  free(name);
  elf_rel_rec tls{0, 7u << 8 | R_THM_TLS_CALL, 0};
  name = elf32_arm_format_stub_name(text, target, nullptr, &tls, 14);
  // Symbol index 7 is written as 0: TLS calls for different symbols go to the same trampoline and
  // so can share one stub per group.
  snprintf(expected_key, sizeof expected_key, "%08x_%x:0+0_14", text->id, target->id);
  EXPECT_STREQ(name, expected_key);
  free(name);

  // Output names by direction.
  struct row {
    uint32_t type;
    int branch;
    const char *sym;
    const char *output;
  };
  // The suffix follows from the state of the branch, given by its relocation type, and that of the
  // target. Different states give _from_arm or _from_thumb, equal ones _veneer; a missing symbol
  // name becomes "unnamed".
  const row rows[] = {{R_CALL, ARM_BRANCH_THUMB, "g", "__g_from_arm"},
                      {R_JUMP24, ARM_BRANCH_THUMB, "h", "__h_from_arm"},
                      {R_THM_JUMP19, ARM_BRANCH_ARM, "i", "__i_from_thumb"},
                      {R_CALL, ARM_BRANCH_ARM, "j", "__j_veneer"},
                      {R_THM_CALL, ARM_BRANCH_THUMB, nullptr, "__unnamed_veneer"}};
  int64_t distinct = 0;  // a key of its own for each row
  for (const row &r : rows) {
    // The key of a local target does not contain r.sym. Section, symbol index and kind are equal
    // in each row, so without different addends the rows would share one stub.
    elf_rel_rec each{0, 3u << 8 | r.type, distinct++};
    elf32_arm_stub_entry *e =
        elf32_arm_make_stub_entry(table, 1, text, &each, target, nullptr, r.sym, 0, r.branch, &is_new);
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->output_name, r.output);
  }
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

TEST_F(ArmStubs, NaClStubSectionsAreSixteenByteAligned) {
  start(false, 10, 'A', 2, vector_kind::nacl);
  elf_rel_rec rel{0, 1u << 8 | R_CALL, 0};
  bool is_new = false;
  ASSERT_TRUE(elf32_arm_make_stub_entry(table, 15, text, &rel, target, nullptr, "f", 0, ARM_BRANCH_ARM, &is_new));
  ASSERT_EQ(made.size(), 1u);
  // 1 << 4 = 16 bytes, the size of a NaCl instruction bundle, against 1 << 3 = 8 with the plain
  // vectors.
  EXPECT_EQ(made[0].align, 4u);
}

// ---- Writing --------------------------------------------------------------------------------

// Decoders of the instructions the stubs use.
int64_t sext(uint64_t v, unsigned bits) {
  // Flipping the sign bit and subtracting it again extends the sign without shifting signed
  // values. For 24 bits 0xfffffe becomes 0x7ffffe, and less 0x800000 that is -2.
  const uint64_t sign = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((v & ((sign << 1) - 1)) ^ sign) - static_cast<int64_t>(sign);
}
// ARM B/BL at address a: its destination.
uint64_t arm_b(uint32_t insn, uint64_t a) { return a + 8 + static_cast<uint64_t>(sext(insn & 0xffffff, 24) * 4); }
// Thumb B.W/BL pair at address a: its destination.
uint64_t thumb_bw(uint32_t hw1, uint32_t hw2, uint64_t a) {
  const uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
  // The encoding stores the two upper bits as J = NOT(I) XOR S. A BL from before Thumb-2 has J1 =
  // J2 = 1, which gives I1 = I2 = S, plain sign extension, so this decoder serves both ranges.
  const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
  // Traced for 0xf7ff 0xfffe: S, I1 and I2 are 1, the fields 0x3ff and 0x7fe, so imm is 0x1fffffc,
  // which is -4 in 25 bits. With the PC 4 ahead, the branch goes to itself.
  const uint64_t imm = (uint64_t{s} << 24) | (uint64_t{i1} << 23) | (uint64_t{i2} << 22) |
                       (uint64_t{hw1 & 0x3ff} << 12) | (uint64_t{hw2 & 0x7ff} << 1);
  return a + 4 + static_cast<uint64_t>(sext(imm, 25));
}
// MOVW/MOVT (Thumb) immediate.
uint32_t thumb_mov_imm(uint32_t hw1, uint32_t hw2) {
  // The 16 bits are scattered as imm4:i:imm3:imm8. The pair 0xf249 0x0c41 gives 9 << 12 | 0x41 =
  // 0x9041.
  return ((hw1 & 0xf) << 12) | (((hw1 >> 10) & 1) << 11) | (((hw2 >> 12) & 7) << 8) | (hw2 & 0xff);
}

TEST_F(ArmStubs, EveryTemplateWrittenAndRelocated) {
  // For each kind: where control arrives (with the Thumb bit) as computed
  // from the written bytes at stub address s.
  struct row {
    uint32_t kind;
    int branch;
  };
  // Kind 18 is left to the next test, as it has two destinations. Kinds 1 and 7 come twice because
  // they serve both target states, and the Thumb bit they store must follow the branch type.
  const row rows[] = {{1, ARM_BRANCH_THUMB}, {2, ARM_BRANCH_THUMB}, {3, ARM_BRANCH_THUMB}, {4, ARM_BRANCH_THUMB},
                      {5, ARM_BRANCH_ARM},   {6, ARM_BRANCH_ARM},   {7, ARM_BRANCH_ARM},   {8, ARM_BRANCH_THUMB},
                      {9, ARM_BRANCH_THUMB}, {10, ARM_BRANCH_THUMB}, {11, ARM_BRANCH_ARM}, {12, ARM_BRANCH_THUMB},
                      {13, ARM_BRANCH_ARM},  {14, ARM_BRANCH_ARM},  {15, ARM_BRANCH_ARM},  {16, ARM_BRANCH_ARM},
                      {17, ARM_BRANCH_THUMB}, {19, ARM_BRANCH_THUMB}, {20, ARM_BRANCH_THUMB}, {21, ARM_BRANCH_ARM},
                      {22, ARM_BRANCH_THUMB}, {23, ARM_BRANCH_THUMB}, {1, ARM_BRANCH_ARM},   {7, ARM_BRANCH_THUMB}};
  for (bool big : {false, true}) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << "kind " << r.kind << " branch " << r.branch << (big ? " BE" : " LE"));
      start(big, 10, 'A', 2, vector_kind::plain, 0x123400);
      elf_rel_rec rel{0, 1u << 8 | R_THM_CALL, 0};
      bool is_new = false;
      zaf_sect *stubs = nullptr;
      elf32_arm_stub_entry *stub = nullptr;
      // The section for kind 17 is taken from the table, so it has to be there before the stub is
      // made.
      if (r.kind == 17) {
        stubs = add_stub_section(".gnu.sgstubs.__stub", out_text, nullptr, 5);
        ASSERT_TRUE(stubs);
        table->cmse_stub_section = stubs;
      }
      stub = elf32_arm_make_stub_entry(table, r.kind, text, &rel, target, nullptr, "f", 0x40, r.branch, &is_new);
      ASSERT_TRUE(stub);
      stubs = stub->stub_section;
      place_section(stubs, 0x400, 0);
      // Sizes the section, which was placed with size 0 just above; the fill writes into the space
      // measured here.
      zaf_strhash_walk(&table->stub_table, elf32_arm_measure_stub_cb, nullptr);
      table->fix_cortex_a8 = r.kind == 19 || r.kind == 20;  // written in a walk of their own
      ASSERT_TRUE(zaf_elf32_arm_fill_stub_sections(&params)) << (texts().empty() ? "" : texts().front());
      EXPECT_EQ(stub->stub_offset, 0u);
      const uint64_t s = address(stubs);
      // .text.far is at 0x8000 + 0x123400 = 0x12b400, so the target is 0x12b440 for ARM code and
      // 0x12b441 for Thumb code. The stub is at 0x8400, near enough for the kinds that end in a
      // direct branch.
      const uint64_t t = address(target) + 0x40 + (r.branch == ARM_BRANCH_THUMB ? 1 : 0);
      const unsigned char *c = stubs->contents;
      ASSERT_TRUE(c);
      uint64_t size = elf32_arm_stub_template_size(r.kind, nullptr, nullptr);
      EXPECT_EQ(stubs->size, size);
      auto w = [&](int at) { return word(c + at); };
      auto h = [&](int at) { return half(c + at); };
      uint64_t arrives = 0;
      // Position-independent kinds store the target's distance from the PC as read by the ADD or
      // MOV that uses it: 8 past that instruction in ARM state, 4 past it in Thumb state. The
      // constants added to s below are those PC values.
      switch (r.kind) {
        case 1: EXPECT_EQ(w(0), 0xe51ff004u); arrives = w(4); break;
        case 2: EXPECT_EQ(w(4), 0xe12fff1cu); arrives = w(8); break;
        // The NOP at offset 10 pads five halfwords to 12 bytes, so that the literal is
        // word-aligned.
        case 3: EXPECT_EQ(h(0), 0xb401u); EXPECT_EQ(h(10), 0xbf00u); arrives = w(12); break;
        // BX PC in Thumb state reads s + 4 with bit 0 clear and so continues there in ARM state.
        // The halfword 0xe7fd behind it is skipped and fills the gap up to the ARM code.
        case 4: EXPECT_EQ(h(0), 0x4778u); EXPECT_EQ(h(2), 0xe7fdu); arrives = w(12); break;
        case 5: EXPECT_EQ(h(0), 0x4778u); EXPECT_EQ(w(4), 0xe51ff004u); arrives = w(8); break;
        case 6: EXPECT_EQ(h(2), 0xe7fdu); EXPECT_EQ(w(4) >> 24, 0xeau); arrives = arm_b(w(4), s + 4); break;
        // The ADD at s + 4 reads the PC as s + 12. For the Thumb target the word at 8 is thus
        // 0x12b441 - 0x840c = 0x123035.
        case 7: EXPECT_EQ(w(4), 0xe08ff00cu); arrives = s + 12 + w(8); break;
        case 8:
        case 10: EXPECT_EQ(w(8), 0xe12fff1cu); arrives = s + 12 + w(12); break;
        case 9: EXPECT_EQ(w(12), 0xe12fff1cu); arrives = s + 16 + w(16); break;
        case 11: EXPECT_EQ(w(8), 0xe08cf00fu); arrives = s + 16 + w(12); break;
        case 12: EXPECT_EQ(h(4), 0x46fcu); arrives = s + 8 + w(12); break;
        case 13: EXPECT_EQ(w(0), 0xe59f1000u); arrives = s + 12 + w(8); break;
        case 14: EXPECT_EQ(w(8), 0xe081f00fu); arrives = s + 16 + w(12); break;
        // 0xe125be70 is a BKPT at the head of the second 16-byte bundle, which holds the address:
        // control that strays into the data traps. The zero word is padding.
        case 15: EXPECT_EQ(w(16), 0xe125be70u); EXPECT_EQ(w(24), 0u); arrives = w(20); break;
        case 16: EXPECT_EQ(w(8), 0xe3ccc13fu); EXPECT_EQ(w(28), 0u); arrives = s + 12 + w(20); break;
        case 17:
          EXPECT_EQ(h(0), 0xe97fu);
          EXPECT_EQ(h(2), 0xe97fu);
          // B.W keeps the Thumb state and carries no state bit in its offset, so bit 0 is set here
          // to make the result comparable with t.
          arrives = thumb_bw(h(4), h(6), s + 4) | 1;
          break;
        case 19:
        case 20: arrives = thumb_bw(h(0), h(2), s) | 1; break;
        case 21: arrives = arm_b(w(0), s); break;
        // LDR.W PC, [PC] reads the word at s + 4, which needs a stub address that is a multiple of
        // four.
        case 22: EXPECT_EQ(h(0), 0xf85fu); EXPECT_EQ(h(2), 0xf000u); arrives = w(4); break;
        case 23:
          // The mask drops bits 0 to 3 and bit 10, which hold parts of the address, and keeps the
          // opcode: 0xf240 is MOVW, 0xf2c0 is MOVT.
          EXPECT_EQ(h(0) & 0xfbf0, 0xf240u);
          EXPECT_EQ(h(4) & 0xfbf0, 0xf2c0u);
          EXPECT_EQ(h(8), 0x4760u);
          arrives = thumb_mov_imm(h(0), h(2)) | uint64_t{thumb_mov_imm(h(4), h(6))} << 16;
          break;
      }
      // Compared in 32 bits because a stored distance is a 32-bit word that may stand for a
      // negative number, and the sum in uint64_t would then carry into bit 32.
      EXPECT_EQ(arrives & 0xffffffff, t & 0xffffffff) << std::hex << arrives << " " << t;
      EXPECT_TRUE(texts().empty());
      EXPECT_TRUE(zt::recorded_assertions.empty());
    }
  }
}

TEST_F(ArmStubs, ConditionOfTheReplacedBranchInserted) {
  for (bool big : {false, true}) {
    start(big);
    elf32_arm_stub_entry *stub = measured_stub(18, ARM_BRANCH_THUMB, 0x40);
    ASSERT_TRUE(stub);
    // The conditional B.W has its condition in bits 22 to 25; NE is 1.
    stub->orig_insn = 0xf4000000u | (1u << 22);  // condition NE
    stub->source_value = 0x20;
    table->fix_cortex_a8 = 1;
    ASSERT_TRUE(zaf_elf32_arm_fill_stub_sections(&params));
    const unsigned char *c = stub->stub_section->contents;
    const uint64_t s = address(stub->stub_section);
    // The condition has moved to bits 8 to 11 of a 16-bit branch, 0xd000 | 1 << 8, with offset 1.
    // It goes to s + 4 + 2 = s + 6, the second B.W, if the condition holds, and falls through to
    // the first at s + 2 if not.
    EXPECT_EQ(half(c), 0xd101u);
    // The first branch returns after the replaced one (in the target
    // section, as the fix records it), the second goes on.
    EXPECT_EQ(thumb_bw(half(c + 2), half(c + 4), s + 2), address(target) + 0x24);
    EXPECT_EQ(thumb_bw(half(c + 6), half(c + 8), s + 6), address(target) + 0x40);
  }
}

TEST_F(ArmStubs, StubThatCannotReachItsTargetFailsTheFill) {
  // The stub at 0x8400 is placed near its caller, but .text.far is 64 MB further on, twice what
  // the ARM B inside kind 6 can reach.
  start(false, 2, 'A', 1, vector_kind::plain, 0x4000000);
  elf32_arm_stub_entry *stub = measured_stub(6, ARM_BRANCH_ARM);
  ASSERT_TRUE(stub);
  // Cleared first so that the error read below must come from this fill.
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(zaf_elf32_arm_fill_stub_sections(&params));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  // The offset is that of the ARM branch, which follows the 4 bytes of BX PC and its filler.
  const std::string expected = std::string("stubs.o(.text.__stub+0x4): stub `") + stub->key + "' cannot reach its target";
  EXPECT_EQ(texts(), std::vector<std::string>{expected});
}

TEST_F(ArmStubs, TargetLeftOutOfTheOutputWithNonContiguousRegions) {
  for (bool spread : {false, true}) {
    start(false, 2, 'A', 1);
    params.non_contiguous_regions = spread;
    ASSERT_TRUE(measured_stub(5, ARM_BRANCH_ARM));
    // Taken away after the stub was made and measured, so the fill is the first to meet a target
    // without an output section. Its result is ignored; the test is about the message, which comes
    // only with non_contiguous_regions set.
    target->output_section = nullptr;
    (void)zaf_elf32_arm_fill_stub_sections(&params);
    std::vector<std::string> expected;
    if (spread)
      expected.push_back(
          "%F%P: Could not assign `.text.far' to an output section. Retry without "
          "--enable-non-contiguous-regions.\n");
    EXPECT_EQ(texts(), expected);
  }
}

TEST_F(ArmStubs, StubsFollowOneAnotherAndKeepPlacedSlots) {
  start(false, 2, 'A', 1);
  zaf_sect *sg = add_stub_section(".gnu.sgstubs.__stub", out_text, nullptr, 5);
  ASSERT_TRUE(sg);
  place_section(sg, 0x800, 0);
  table->cmse_stub_section = sg;
  bool is_new = false;
  // Two veneers: one kept at offset 8 (from an import library), one new;
  // an emptied slot at 0 stays zeros.
  elf32_arm_stub_entry *kept =
      elf32_arm_make_stub_entry(table, 17, text, nullptr, target, nullptr, "kept", 0, ARM_BRANCH_THUMB, &is_new);
  // Veneers are made without a relocation. kept and gone even have the same value, so it is the
  // name that tells the three apart.
  elf32_arm_stub_entry *fresh =
      elf32_arm_make_stub_entry(table, 17, text, nullptr, target, nullptr, "fresh", 8, ARM_BRANCH_THUMB, &is_new);
  elf32_arm_stub_entry *gone =
      elf32_arm_make_stub_entry(table, 17, text, nullptr, target, nullptr, "gone", 0, ARM_BRANCH_THUMB, &is_new);
  ASSERT_TRUE(kept && fresh && gone);
  // Offsets given in advance must be set before the walk and have to survive both it and the fill;
  // fresh still has none and is the one to be placed.
  kept->stub_offset = 8;
  gone->stub_offset = 0;
  // A template size of 0 turns the entry into a reserved hole: the fill writes no code for it.
  gone->stub_template_size = 0;
  // The first offset after the two old slots of 8 bytes each, at 0 and 8. The section starts out
  // with that size, and measuring adds 8 for fresh alone: 16 + 8 = 24.
  table->new_cmse_stub_offset = 16;
  sg->size = table->new_cmse_stub_offset;
  zaf_strhash_walk(&table->stub_table, elf32_arm_measure_stub_cb, nullptr);
  EXPECT_EQ(sg->size, 24u);
  ASSERT_TRUE(zaf_elf32_arm_fill_stub_sections(&params));
  EXPECT_EQ(kept->stub_offset, 8u);
  EXPECT_EQ(fresh->stub_offset, 16u);
  EXPECT_EQ(sg->size, 24u);
  // The slot that was given up must read as zeros, so memory for the contents has to come cleared.
  for (int i = 0; i < 8; i++) EXPECT_EQ(sg->contents[i], 0) << i;
  EXPECT_EQ(half(sg->contents + 8), 0xe97fu);
  EXPECT_EQ(half(sg->contents + 16), 0xe97fu);
}

TEST_F(ArmStubs, BranchFromTheVeneerSectionThatNeedsAStubEndsTheLink) {
  start(false, 10, 'M', 2);
  zaf_sect *sg = add_stub_section(".gnu.sgstubs.__stub", out_text, nullptr, 5);
  ASSERT_TRUE(sg);
  zaf_sect *out_sg = zaf_new_section_flags(out.get(), ".gnu.sgstubs", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  ASSERT_TRUE(out_sg);
  // About 256 MB from the target at 0x9000 + 0x40 = 0x9040, while the B.W of a veneer reaches 16
  // MB.
  out_sg->vma = 0x10000000;
  sg->output_section = out_sg;
  table->cmse_stub_section = sg;
  bool is_new = false;
  elf32_arm_stub_entry *veneer =
      elf32_arm_make_stub_entry(table, 17, text, nullptr, target, nullptr, "entry", 0x40, ARM_BRANCH_THUMB, &is_new);
  ASSERT_TRUE(veneer);
  zaf_strhash_walk(&table->stub_table, elf32_arm_measure_stub_cb, nullptr);
  auto fill = [&] {
    // Set inside the lambda, so the handler is replaced in the child process alone. It prints to
    // stderr, where EXPECT_EXIT looks for the message.
    zaf_set_error_handler([](const char *format, va_list args) { vfprintf(stderr, format, args); });
    (void)zaf_elf32_arm_fill_stub_sections(&params);
  };
  EXPECT_EXIT(fill(), testing::ExitedWithCode(1),
              "ERROR: CMSE stub \\(\\.gnu\\.sgstubs section\\) too far \\(0x10000000\\) from destination "
              "\\(0x9040\\)");
}

// ---- Relocation through stubs ------------------------------------------------------------------

TEST_F(ArmStubs, BranchesGoThroughTheirStubs) {
  struct row {
    const char *what;
    int arch;
    int thumb_isa;
    bool use_blx;
    uint32_t type;
    // Each of these instructions branches to its own address: its offset cancels the PC bias, -8
    // for ARM and -4 for Thumb. 0xebfffffe, for instance, holds -2 words.
    uint32_t before;
    int branch;
    uint64_t far;
    uint32_t kind;
    enum { arm_bl, thumb_bl, thumb_blx, thumb_b_cond } form;
  };
  const row rows[] = {
      {"ARM BL to far Thumb", 4, 1, true, R_CALL, 0xebfffffe, ARM_BRANCH_THUMB, 0x3000000, 1, row::arm_bl},
      {"ARM B to near Thumb without BLX", 2, 1, false, R_JUMP24, 0xeafffffe, ARM_BRANCH_THUMB, 0x1000, 2,
       row::arm_bl},
      {"Thumb BL to far ARM with BLX", 4, 1, true, R_THM_CALL, 0xf7fffffe, ARM_BRANCH_ARM, 0x800000, 1,
       row::thumb_blx},
      {"Thumb BL to near ARM on v4T", 2, 1, false, R_THM_CALL, 0xf7fffffe, ARM_BRANCH_ARM, 0x1000, 6, row::thumb_bl},
      {"Thumb B.W to far Thumb", 10, 2, true, R_THM_JUMP24, 0xf7ffbffe, ARM_BRANCH_THUMB, 0x1800000, 4,
       row::thumb_bl},
      {"Thumb conditional branch to ARM", 10, 2, true, R_THM_JUMP19, 0xf43faffe, ARM_BRANCH_ARM, 0x1000, 6,
       row::thumb_b_cond},
  };
  for (bool big : {false, true}) {
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << (big ? ", big-endian" : ", little-endian"));
      start(big, r.arch, 'A', r.thumb_isa, vector_kind::plain, r.far);
      table->use_blx = r.use_blx;
      elf_rel_rec rel{0, 1u << 8 | r.type, 0};
      int branch = r.branch;
      const uint64_t symbol = address(target) + 0x40;
      // branch may be changed by the choice and is then used to make the stub, while the
      // relocation below is given the symbol's own type in r.branch.
      ASSERT_EQ(choose(r.type, &branch, symbol), r.kind);
      // The stub gets the symbol index, addend and kind that the relocation will look it up by,
      // and value 0x40 to match symbol.
      elf32_arm_stub_entry *stub = measured_stub(r.kind, branch, 0x40, 0x800, r.type);
      ASSERT_TRUE(stub);
      ASSERT_TRUE(zaf_elf32_arm_fill_stub_sections(&params));
      const uint64_t stub_at = address(stub->stub_section) + stub->stub_offset;

      std::vector<unsigned char> contents(0x100, 0);
      const bool thumb = r.form != row::arm_bl;
      auto put = [&](uint64_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
          contents[at + (big ? bytes - 1 - i : i)] = static_cast<unsigned char>(v >> (8 * i));
      };
      if (thumb) {
        // Halfword by halfword with the leading one first, which is the layout in both byte
        // orders; as one little-endian word the halves would be swapped.
        put(0, r.before >> 16, 2);
        put(2, r.before & 0xffff, 2);
      } else {
        put(0, r.before, 4);
      }
      bool unresolved = true;
      const char *message = nullptr;
      // The relocation is handed the address of the symbol, not of the stub: it has to find out by
      // itself that a stub is needed and which one.
      EXPECT_EQ(elf32_arm_final_link_relocate(elf32_arm_reloc_desc(r.type), in_.get(), out.get(), text,
                                              contents.data(), &rel, symbol, &params, target, "f", STT_FUNC,
                                              r.branch, nullptr, &unresolved, &message),
                ZAF_RELOC_ST_OK);
      const uint64_t P = address(text);
      switch (r.form) {
        case row::arm_bl: {
          const uint32_t insn = word(contents.data());
          // Kinds 1 and 2 start in ARM state, so BL stays BL (0xeb) and B stays B (0xea), even
          // though the function behind the stub is Thumb code.
          EXPECT_EQ(insn >> 24, r.type == R_CALL ? 0xebu : 0xeau) << std::hex << insn;
          EXPECT_EQ(arm_b(insn, P), stub_at);
          break;
        }
        case row::thumb_bl:
        case row::thumb_blx: {
          const uint32_t hw1 = half(contents.data()), hw2 = half(contents.data() + 2);
          // B.W, BL or BLX.
          const uint32_t form = r.type == R_THM_JUMP24 ? 0x9000u : r.form == row::thumb_bl ? 0xd000u : 0xc000u;
          // The mask leaves out J1 (0x2000) and J2 (0x800), which belong to the offset.
          EXPECT_EQ(hw2 & 0xd000, form) << std::hex << hw2;
          // Serves BLX too: BLX counts from the PC rounded down to a multiple of four, which
          // changes nothing at P = 0x8000.
          EXPECT_EQ(thumb_bw(hw1, hw2, P), stub_at);
          break;
        }
        case row::thumb_b_cond: {
          const uint32_t hw1 = half(contents.data()), hw2 = half(contents.data() + 2);
          EXPECT_EQ((hw1 >> 6) & 0xf, 0u);  // the condition stays EQ
          // The conditional form stores J1 and J2 directly, without the XOR undone in thumb_bw(),
          // and J2 is the higher bit of the two. With S on top this makes 21 bits.
          const uint64_t imm = (uint64_t{(hw1 >> 10) & 1} << 20) | (uint64_t{(hw2 >> 11) & 1} << 19) |
                               (uint64_t{(hw2 >> 13) & 1} << 18) | (uint64_t{hw1 & 0x3f} << 12) |
                               (uint64_t{hw2 & 0x7ff} << 1);
          EXPECT_EQ(P + 4 + static_cast<uint64_t>(sext(imm, 21)), stub_at);
          break;
        }
      }
      EXPECT_TRUE(texts().empty());
      EXPECT_TRUE(zt::recorded_assertions.empty());
    }
  }
}

// ---- Symbols ----------------------------------------------------------------------------------

struct seen_symbol {
  std::string name;
  uint64_t value;
  uint64_t size;
  // Binding in the upper four bits and type in the lower: 0x02 is a local function, 0 a local
  // symbol without a type.
  uint8_t info;
};

// Gets the list through argument, the pointer given to the emitter, and returns 1 so that the
// emitter goes on to the next symbol.
int collect(void *argument, const char *name, elf_sym_rec *symbol, zaf_sect *, elf_link_sym *) {
  static_cast<std::vector<seen_symbol> *>(argument)->push_back({name, symbol->value, symbol->size, symbol->info});
  return 1;
}

TEST_F(ArmStubs, StubSymbolsAndMappingSymbols) {
  start(false, 2, 'A', 1);
  elf32_arm_stub_entry *stub = measured_stub(5, ARM_BRANCH_ARM);
  ASSERT_TRUE(stub);
  zaf_sect *stubs = stub->stub_section;
  zaf_sect *sg = add_stub_section(".gnu.sgstubs.__stub", out_text, nullptr, 5);
  ASSERT_TRUE(sg);
  place_section(sg, 0x800, 0);
  table->cmse_stub_section = sg;
  // A real table entry this time: the fill is expected to redefine it, as checked further down.
  elf32_arm_link_sym *entry = global("entry", target, 0x10);
  bool is_new = false;
  elf32_arm_stub_entry *veneer =
      elf32_arm_make_stub_entry(table, 17, text, nullptr, target, entry, "entry", 0x10, ARM_BRANCH_THUMB, &is_new);
  ASSERT_TRUE(veneer);
  zaf_strhash_walk(&table->stub_table, elf32_arm_measure_stub_cb, nullptr);
  ASSERT_TRUE(zaf_elf32_arm_fill_stub_sections(&params));

  std::vector<seen_symbol> seen;
  EXPECT_EQ(elf32_arm_emit_local_code_symbols(out.get(), &params, &seen, collect), 1);
  const uint64_t s = address(stubs);
  // Kind 5 at s is 4 bytes of Thumb code, an ARM instruction at s + 4 and a literal at s + 8, with
  // a mapping symbol at each change. The function symbol has the Thumb bit (s + 1); the mapping
  // symbols are plain addresses. The veneer brings just its $t, since the entry symbol itself
  // names it.
  const std::vector<std::tuple<std::string, uint64_t, uint64_t, uint8_t>> expected = {
      {"__f_from_thumb", s + 1, 12, 0x02}, {"$t", s, 0, 0}, {"$a", s + 4, 0, 0}, {"$d", s + 8, 0, 0},
      {"$t", address(sg), 0, 0}};
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].name, std::get<0>(expected[i]));
    EXPECT_EQ(seen[i].value, std::get<1>(expected[i]));
    EXPECT_EQ(seen[i].size, std::get<2>(expected[i]));
    EXPECT_EQ(seen[i].info, std::get<3>(expected[i]));
  }
  // The secure entry function now stands at its veneer.
  EXPECT_EQ(entry->u.def.section, sg);
  // The value is the offset in the veneer section without the Thumb bit; the size is that of the
  // veneer, a 4-byte SG and a 4-byte B.W.
  EXPECT_EQ(entry->u.def.value, 0u);
  EXPECT_EQ(entry->size, 8u);

  // Nothing when every symbol is stripped.
  seen.clear();
  params.strip = 3;
  // The return value is still 1: having nothing to emit counts as success.
  EXPECT_EQ(elf32_arm_emit_local_code_symbols(out.get(), &params, &seen, collect), 1);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
