// Erratum workarounds: the VFP11 decoder as a table and the map and UDF
// helpers in process, then whole links of the erratum fixtures: VFP11
// veneers on ARMv6 (scalar and vector), STM32L4XX veneers on ARMv7E-M row
// by row, the IT-block error, and Cortex-A8 stubs on ARMv7-A in both byte
// orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/arm/link/arm_link_table_test.h"
#include "support/branch_follower.h"
#include "support/elf32_image.h"
#include "support/run.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/libzaf.h"

namespace {

TEST(ArmVfp11Decode, PipesWritesAndInputs) {
  struct decode_case {
    const char *name;
    uint32_t insn;
    int pipe;
    uint32_t mask;
    std::vector<int> inputs;  // {-1}: left as they were
  };
  const decode_case cases[] = {
      {"vmul.f32 s0, s1, s2", 0xee200a81, ARM_VFP11_FMAC, 0x1, {1, 2}},
      {"vadd.f32 s1, s3, s4", 0xee710a82, ARM_VFP11_FMAC, 0x2, {3, 4}},
      {"vmla.f32 s0, s1, s2", 0xee000a81, ARM_VFP11_FMAC, 0x1, {0, 1, 2}},
      {"vdiv.f32 s0, s1, s2", 0xee800a81, ARM_VFP11_DS, 0x1, {1, 2}},
      {"vsqrt.f32 s0, s1", 0xeeb10ae0, ARM_VFP11_DS, 0x1, {-1}},
      {"vcvt.f64.f32 d0, s0", 0xeeb70ac0, ARM_VFP11_FMAC, 0x1, {}},
      {"vmov.f32 s0, s1", 0xeeb00a60, ARM_VFP11_FMAC, 0x0, {}},
      {"vmul.f64 d0, d1, d2", 0xee210b02, ARM_VFP11_FMAC, 0x3, {33, 34}},
      {"vmul.f64 d16, d1, d2", 0xee610b02, ARM_VFP11_FMAC, 0x0, {33, 34}},
      {"vmov s0, s1, r0, r1", 0xec410a10, ARM_VFP11_LS, 0x3, {-1}},
      {"vldmia r0, {s0-s3}", 0xec900a04, ARM_VFP11_LS, 0xf, {-1}},
      {"vldr s2, [r0]", 0xed901a00, ARM_VFP11_LS, 0x4, {-1}},
      {"vmov s0, r0", 0xee000a10, ARM_VFP11_LS, 0x1, {-1}},
      // Loads past the last register of the bank write only up to it; the
      // single after s31 counts as the first double.
      {"vldmia r0, 8 singles from s28", 0xec90ea08, ARM_VFP11_LS, 0xf0000000, {-1}},
      {"vldmia r0, 4 doubles from d14", 0xec90eb08, ARM_VFP11_LS, 0xf0000000, {-1}},
      {"vldmia r0, doubles from d16", 0xecd00b04, ARM_VFP11_LS, 0x0, {-1}},
      {"vmov s31, s32, r0, r1", 0xec410a3f, ARM_VFP11_LS, 0x80000003, {-1}},
      {"vmov.32 d1[0], r0", 0xee010b10, ARM_VFP11_LS, 0xc, {-1}},
      {"load with P U W 0", 0x0c100a00, ARM_VFP11_BAD, 0x0, {-1}},
      {"load with P U W 1", 0xec300a00, ARM_VFP11_BAD, 0x0, {-1}},
      {"vmov r0, s0", 0xee100a10, ARM_VFP11_BAD, 0x0, {-1}},
      {"mov r0, r0", 0xe1a00000, ARM_VFP11_BAD, 0x0, {-1}},
  };
  for (const decode_case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t mask = 0;
    int regs[3] = {-7, -7, -7};
    int count = -7;
    EXPECT_EQ(zaf_arm_vfp11_insn_decode(c.insn, &mask, regs, &count), c.pipe);
    EXPECT_EQ(mask, c.mask);
    if (c.inputs.size() == 1 && c.inputs[0] == -1) {
      EXPECT_EQ(count, -7);
      continue;
    }
    ASSERT_EQ(count, static_cast<int>(c.inputs.size()));
    for (size_t i = 0; i < c.inputs.size(); i++) EXPECT_EQ(regs[i], c.inputs[i]) << i;
  }
  // The mask is added to, not replaced.
  uint32_t mask = 0x100;
  int regs[3], count = 0;
  (void)zaf_arm_vfp11_insn_decode(0xee200a81, &mask, regs, &count);
  EXPECT_EQ(mask, 0x101u);
}

TEST(ArmErrataHelpers, MapGrowsByDoublingAndKeepsOrderOfAppends) {
  elf32_arm_sect_data data{};
  for (uint32_t i = 0; i < 5; i++) elf32_arm_map_append(&data, "atd"[i % 3], 4 * i);
  ASSERT_EQ(data.map_count, 5u);
  EXPECT_EQ(data.map_capacity, 8u);
  EXPECT_EQ(data.map[3].address, 12u);
  EXPECT_EQ(data.map[3].type, 'a');
  EXPECT_EQ(data.map[4].type, 't');
  free(data.map);
}

// A map that cannot grow is dropped and stays so: the scans then see a
// section without one.
TEST(ArmErrataHelpers, MapThatCannotGrowIsDropped) {
  elf32_arm_sect_data data{};
  elf32_arm_map_append(&data, 'a', 0);
  elf32_arm_map_append(&data, 't', 8);
  _zaf_fail_heap_allocation(1);
  elf32_arm_map_append(&data, 'd', 16);
  _zaf_fail_heap_allocation(0);
  EXPECT_EQ(data.map, nullptr);
  EXPECT_EQ(data.map_count, 0u);
  elf32_arm_map_append(&data, 'a', 24);
  EXPECT_EQ(data.map, nullptr);
  EXPECT_EQ(data.map_count, 0u);
}

class ArmErrataTable : public zt::arm_link_table_test {};

// UDF fill: a 16-bit UDF when the position is halfway into a word, then
// UDF.W halfword pairs, in code order.
TEST_F(ArmErrataTable, VeneersArePaddedWithUdf) {
  use_output(&zaf_elf32_littlearm_vec);
  unsigned char bytes[12];
  memset(bytes, 0x55, sizeof bytes);
  elf32_arm_pad_with_udf(nullptr, out.get(), bytes, bytes + 2, bytes + 12);
  const unsigned char expected[12] = {0x55, 0x55, 0x00, 0xde, 0xf0, 0xf7, 0x00, 0xa0, 0xf0, 0xf7, 0x00, 0xa0};
  EXPECT_EQ(0, memcmp(bytes, expected, sizeof bytes));
}

// The Cortex-A8 redirection of a section being written: a BL goes to its
// stub; a stub in the branch's own page or out of a branch's reach is
// reported, stops the walk and marks the table.
TEST_F(ArmErrataTable, CortexA8RedirectionChecksTheStubsPlace) {
  use_output(&zaf_elf32_littlearm_vec);
  params.output_kind = ZAF_LINK_FIXED_EXECUTABLE;
  params.symtab = out->target->new_link_table(out.get());
  table = elf32_arm_link_table(&params);
  ASSERT_NE(table, nullptr);
  zaf_sect out_text{}, text{}, stubs{};
  out_text.vma = 0x8000;
  text.owner = out.get();
  text.output_section = &out_text;
  text.size = 0x1004;
  stubs.output_section = &out_text;
  unsigned char contents[0x1004] = {};
  elf32_arm_stub_entry stub{};
  stub.stub_kind = ARM_STUB_A8_BL;
  stub.target_section = &text;
  stub.source_value = 0xffe;
  stub.stub_section = &stubs;
  elf32_arm_a8_write_context context{out.get(), &text, contents, table};
  struct place_case {
    const char *name;
    uint64_t stub_offset;
    bool ok;
    const char *text;
  };
  const place_case cases[] = {
      {"next page", 0x1004, true, nullptr},
      {"same page", 0x800, false, "error: Cortex-A8 erratum stub is allocated in unsafe location"},
      {"too far", 0x2000000, false, "error: Cortex-A8 erratum stub out of range (input file too large)"},
  };
  for (const place_case &c : cases) {
    SCOPED_TRACE(c.name);
    zt::recorded_messages.clear();
    table->erratum_failed = false;
    memset(contents, 0, sizeof contents);
    stubs.output_offset = c.stub_offset;
    EXPECT_EQ(elf32_arm_redirect_a8_branch_cb(&stub, &context), c.ok);
    EXPECT_EQ(table->erratum_failed, !c.ok);
    if (c.ok) {
      // BL from 0x8ffe to 0x9004: offset 2.
      const unsigned char bl[4] = {0x00, 0xf0, 0x01, 0xf8};
      EXPECT_EQ(0, memcmp(contents + 0xffe, bl, 4));
    } else {
      ASSERT_EQ(zt::recorded_messages.size(), 1u);
      EXPECT_NE(zt::recorded_messages[0].find(c.text), std::string::npos) << zt::recorded_messages[0];
    }
  }
}

class ArmErrataLink : public zt::zaf_test {
 protected:
  zt::run_result link(bool big, const std::vector<std::string> &options, const std::string &input) {
    std::vector<std::string> args = {"link", "-O", big ? "elf32-bigarm" : "elf32-littlearm", "--arm"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", out(), zt::fixture(input)});
    return zt::run(ZAF_TEST_DRIVER, args);
  }
  std::string out() const { return dir.path() + "/out"; }
  zt::temp_dir dir;
};

void expect_clean(const zt::run_result &r) {
  EXPECT_EQ(r.err.find("assertion fail"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
}

// The bytes at address in a loaded section; empty when none holds them.
std::string bytes_at(const std::string &image, const zt::elf32_headers &h, uint32_t address, uint32_t length) {
  for (const zt::elf32_section &s : h.sections)
    if ((s.flags & 2) && s.type != 8 && address >= s.addr && address - s.addr + length <= s.size &&
        s.offset + (address - s.addr) + length <= image.size())
      return image.substr(s.offset + (address - s.addr), length);
  return {};
}

uint32_t word(const std::string &image, const zt::elf32_headers &h, uint32_t address, bool big) {
  const std::string b = bytes_at(image, h, address, 4);
  return b.size() == 4 ? zt::get_u32(b, 0, big) : 0xdeadbeef;
}

// Thumb code as halfwords, each in the given order.
std::vector<uint32_t> halfwords(const std::string &image, const zt::elf32_headers &h, uint32_t address, uint32_t count,
                                bool big) {
  const std::string b = bytes_at(image, h, address, 2 * count);
  std::vector<uint32_t> result;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    const uint32_t lo = static_cast<unsigned char>(b[i + (big ? 1 : 0)]);
    const uint32_t hi = static_cast<unsigned char>(b[i + (big ? 0 : 1)]);
    result.push_back(lo | hi << 8);
  }
  return result;
}

// An ARM B's destination.
uint32_t arm_branch_target(uint32_t at, uint32_t insn) {
  const int32_t offset = static_cast<int32_t>((insn & 0xffffff) << 8) >> 6;
  return at + 8 + static_cast<uint32_t>(offset);
}

// In scalar mode FMULS s0, s1, s2 followed by FADDS s1, ... gets one
// veneer: the multiply moves there, a B to it takes its place, and the
// veneer branches back to the return point.  In vector mode the later
// multiply, whose input is overwritten two instructions on, gets one too.
TEST_F(ArmErrataLink, Vfp11HazardsMoveToVeneers) {
  // A position-independent executable has dynamic sections, whose sizing
  // runs the scans.
  for (const char *mode : {"scalar", "vector", "scalar --pie"}) {
    SCOPED_TRACE(mode);
    const bool pie = std::string(mode).find("--pie") != std::string::npos;
    std::vector<std::string> options = {pie ? "--vfp11-fix=scalar" : std::string("--vfp11-fix=") + mode};
    if (pie) options.push_back("--pie");
    const zt::run_result r = link(false, options, "errata-vfp11.o");
    ASSERT_EQ(r.status, 0) << r.err;
    expect_clean(r);
    const std::string image = zt::read_file(out());
    const zt::branch_follower follower(image);
    const zt::elf32_headers &h = follower.headers();
    const zt::elf32_section *veneers = zt::section_named(h, ".vfp11_veneer");
    const bool vector = std::string(mode) == "vector";
    ASSERT_NE(veneers, nullptr);
    EXPECT_EQ(veneers->size, vector ? 16u : 8u);
    uint32_t start = 0, veneer = 0, back = 0;
    bool thumb = false;
    ASSERT_TRUE(follower.find("_start", start, thumb));
    ASSERT_TRUE(follower.find("__vfp11_veneer_0", veneer, thumb));
    ASSERT_TRUE(follower.find("__vfp11_veneer_0_r", back, thumb));
    EXPECT_EQ(veneer, veneers->addr);
    EXPECT_EQ(back, start + 4);
    const uint32_t branch = word(image, h, start, false);
    EXPECT_EQ(branch & 0xff000000, 0xea000000u);
    EXPECT_EQ(arm_branch_target(start, branch), veneer);
    EXPECT_EQ(word(image, h, veneer, false), 0xee200a81u);
    const uint32_t ret = word(image, h, veneer + 4, false);
    EXPECT_EQ(ret & 0xff000000, 0xea000000u);
    EXPECT_EQ(arm_branch_target(veneer + 4, ret), start + 4);
    uint32_t second = 0;
    EXPECT_EQ(follower.find("__vfp11_veneer_1", second, thumb), vector);
    if (vector) {
      EXPECT_EQ(word(image, h, second, false), 0xee632a23u);
      EXPECT_EQ(arm_branch_target(start + 8, word(image, h, start + 8, false)), second);
    }
  }
  // Without a mode (or on ARMv7 and later) nothing is made.
  const zt::run_result r = link(false, {}, "errata-vfp11.o");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string image = zt::read_file(out());
  EXPECT_EQ(zt::section_named(zt::read_elf32(image), ".vfp11_veneer"), nullptr);
}

// The instruction that shows a hazard starts no window of its own: the scan
// goes on after it, so a multiply overwriting the input of the one before,
// whose own input is overwritten next, leaves one veneer in either mode and
// byte order.
TEST_F(ArmErrataLink, Vfp11ScanGoesOnAfterTheHazard) {
  for (const bool big : {false, true}) {
    for (const char *mode : {"scalar", "vector"}) {
      SCOPED_TRACE(std::string(mode) + (big ? " big-endian" : " little-endian"));
      const zt::run_result r =
          link(big, {std::string("--vfp11-fix=") + mode}, big ? "errata-vfp11-chain-be.o" : "errata-vfp11-chain-le.o");
      ASSERT_EQ(r.status, 0) << r.err;
      expect_clean(r);
      const std::string image = zt::read_file(out());
      const zt::branch_follower follower(image);
      const zt::elf32_headers &h = follower.headers();
      const zt::elf32_section *veneers = zt::section_named(h, ".vfp11_veneer");
      ASSERT_NE(veneers, nullptr);
      EXPECT_EQ(veneers->size, 8u);
      uint32_t start = 0, veneer = 0;
      bool thumb = false;
      ASSERT_TRUE(follower.find("_start", start, thumb));
      ASSERT_TRUE(follower.find("__vfp11_veneer_0", veneer, thumb));
      EXPECT_EQ(arm_branch_target(start, word(image, h, start, big)), veneer);
      EXPECT_EQ(word(image, h, veneer, big), 0xee200a81u);
      EXPECT_EQ(word(image, h, start + 4, big), 0xee610a82u);
      EXPECT_EQ(word(image, h, start + 8, big), 0xee721a83u);
    }
  }
}

// A workaround asked of an architecture that does not need it warns.
TEST_F(ArmErrataLink, NeedlessWorkaroundsWarn) {
  const zt::run_result vfp = link(false, {"--vfp11-fix=vector"}, "errata-a8-le.o");
  ASSERT_EQ(vfp.status, 0) << vfp.err;
  EXPECT_NE(vfp.err.find(": warning: selected VFP11 erratum workaround is not necessary for target architecture"),
            std::string::npos)
      << vfp.err;
  EXPECT_EQ(zt::section_named(zt::read_elf32(zt::read_file(out())), ".vfp11_veneer"), nullptr);
  const zt::run_result stm = link(false, {"--stm32l4xx-fix"}, "errata-vfp11.o");
  ASSERT_EQ(stm.status, 0) << stm.err;
  EXPECT_NE(stm.err.find(": warning: selected STM32L4XX erratum workaround is not necessary for target architecture"),
            std::string::npos)
      << stm.err;
}

// The STM32L4XX veneer of each load of the fixture, its halfwords decoded:
// ten registers with write-back split in two LDMIA and a B.W back; a
// 16-word VLDM in two chunks of eight; a POP with pc in two LDMIA and no
// branch back; the rest UDF.  An LDM ending its IT block is moved too.
TEST_F(ArmErrataLink, Stm32l4xxLoadsAreSplitInVeneers) {
  const zt::run_result r = link(false, {"--stm32l4xx-fix"}, "errata-stm32.o");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_clean(r);
  const std::string image = zt::read_file(out());
  const zt::branch_follower follower(image);
  const zt::elf32_headers &h = follower.headers();
  const zt::elf32_section *veneers = zt::section_named(h, ".text.stm32l4xx_veneer");
  ASSERT_NE(veneers, nullptr);
  EXPECT_EQ(veneers->size, 16u + 24u + 16u + 16u);
  uint32_t start = 0, v = 0;
  bool thumb = false;
  ASSERT_TRUE(follower.find("_start", start, thumb));
  struct row {
    uint32_t load;  // offset in _start
    std::vector<uint32_t> head;  // halfwords before the branch back (if any)
    bool branch_back;
    uint32_t size;
  };
  const row rows[] = {
      {0x0, {0xe8b0, 0x007e, 0xe8b0, 0x0780}, true, 16},
      {0xc, {0xecb0, 0x0a08, 0xecb0, 0x4a08}, true, 24},
      {0x10, {0xe8bd, 0x007f, 0xe8bd, 0x8180}, false, 16},
      {0x18, {0xe8b0, 0x007e, 0xe8b0, 0x0780}, true, 16},
  };
  for (uint32_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const row &c = rows[i];
    ASSERT_TRUE(follower.find("__stm32l4xx_veneer_" + std::to_string(i), v, thumb));
    const std::vector<uint32_t> hw = halfwords(image, h, v, c.size / 2, false);
    ASSERT_EQ(hw.size(), c.size / 2);
    for (size_t k = 0; k < c.head.size(); k++) EXPECT_EQ(hw[k], c.head[k]) << k;
    size_t k = c.head.size();
    if (c.branch_back) {
      EXPECT_EQ(hw[k] & 0xf800, 0xf000u);
      EXPECT_EQ(hw[k + 1] & 0xd000, 0x9000u);
      k += 2;
    }
    for (; k + 1 < hw.size(); k += 2) {
      EXPECT_EQ(hw[k], 0xf7f0u) << k;
      EXPECT_EQ(hw[k + 1], 0xa000u) << k;
    }
    // The load's place holds a B.W.
    const std::vector<uint32_t> at = halfwords(image, h, (start & ~1u) + c.load, 2, false);
    EXPECT_EQ(at[0] & 0xf800, 0xf000u);
    EXPECT_EQ(at[1] & 0xd000, 0x9000u);
  }
  EXPECT_FALSE(follower.find("__stm32l4xx_veneer_4", v, thumb));
  // The 8- and 2-register loads stay; mode all moves every load.
  EXPECT_EQ(halfwords(image, h, (start & ~1u) + 4, 2, false), (std::vector<uint32_t>{0xe890, 0x01fe}));
  const zt::run_result all = link(false, {"--stm32l4xx-fix=all"}, "errata-stm32.o");
  ASSERT_EQ(all.status, 0) << all.err;
  const std::string image2 = zt::read_file(out());
  const zt::branch_follower follower2(image2);
  ASSERT_TRUE(follower2.find("__stm32l4xx_veneer_2", v, thumb));
  EXPECT_EQ(halfwords(image2, follower2.headers(), v, 2, false), (std::vector<uint32_t>{0xe890, 0x0006}));
}

// Errors that leave hazardous code fail the link: a load not ending its
// IT block, veneers and a Cortex-A8 stub too far for their branches, a
// veneer whose symbol is gone from the output.
TEST_F(ArmErrataLink, UnfixableHazardsFailTheLink) {
  struct error_case {
    const char *name;
    std::vector<std::string> options;
    const char *input;
    std::string text;
  };
  const error_case cases[] = {
      {"IT block",
       {"--stm32l4xx-fix"},
       "errata-stm32-it.o",
       "errata-stm32-it.o(.text+0x2): error: multiple load detected in non-last IT block instruction: STM32L4XX "
       "veneer cannot be generated; use vexcc option -mrestrict-it to generate only one instruction per IT block"},
      {"VFP11 veneer far",
       {"--vfp11-fix=scalar", "--section-start", ".vfp11_veneer=0x10000000"},
       "errata-vfp11.o",
       ": error: VFP11 veneer out of range"},
      {"STM32L4XX veneer far",
       {"--stm32l4xx-fix", "--section-start", ".text.stm32l4xx_veneer=0x10000000"},
       "errata-stm32.o",
       "error: cannot create STM32L4XX veneer; jump out of range by "},
      {"STM32L4XX return far",
       {"--stm32l4xx-fix", "--section-start", ".text.stm32l4xx_veneer=0x10000000"},
       "errata-stm32.o",
       ": error: cannot create STM32L4XX veneer\n"},
      // One stub group over the BLX's section and 16 MB of code after it:
      // the stub lies beyond the BLX's reach.
      {"Cortex-A8 stub far",
       {"--cortex-a8-fix", "--stub-group-size", "0x7fffffff"},
       "errata-a8-far.o",
       "errata-a8-far.o: error: Cortex-A8 erratum stub out of range (input file too large)\n"},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.name);
    const zt::run_result r = link(false, c.options, c.input);
    expect_clean(r);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
  const zt::run_result r =
      link(false, {"--vfp11-fix=scalar", "--unassign-after-layout", ".vfp11_veneer"}, "errata-vfp11.o");
  EXPECT_NE(r.err.find("errata-vfp11.o: unable to find VFP11 veneer `__vfp11_veneer_0'"), std::string::npos) << r.err;
}

// A BL whose first halfword ends a page, after a 32-bit ALU instruction
// and aimed into that page, goes to a kind-20 stub that branches on to
// the target; the same BL after a 16-bit instruction stays.  Big-endian
// code gets the same stub.
TEST_F(ArmErrataLink, CortexA8BranchesGoThroughStubs) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const zt::run_result r = link(big, {"--cortex-a8-fix"}, big ? "errata-a8-be.o" : "errata-a8-le.o");
    ASSERT_EQ(r.status, 0) << r.err;
    expect_clean(r);
    const std::string image = zt::read_file(out());
    const zt::branch_follower follower(image);
    const zt::elf32_headers &h = follower.headers();
    uint32_t start = 0;
    bool thumb = false;
    ASSERT_TRUE(follower.find("_start", start, thumb));
    start &= ~1u;
    ASSERT_EQ(start & 0xfff, 0u);
    const std::vector<uint32_t> bl = halfwords(image, h, start + 0xffe, 2, big);
    ASSERT_EQ(bl.size(), 2u);
    EXPECT_EQ(bl[1] & 0xd000, 0xd000u);  // still a BL
    const zt::branch_arrival a = follower.follow(start + 0xffe, true);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.address, start);
    ASSERT_GE(a.path.size(), 2u);
    EXPECT_NE(a.path[1] & ~0xfffu, start);  // through a stub outside the page
    // The second BL is as assembled: back to 0x1002.
    EXPECT_EQ(halfwords(image, h, start + 0x1ffe, 2, big), (std::vector<uint32_t>{0xf7ff, 0xf800}));
    // B.W (kind 19) and BLX (kind 21) stubs reach their targets; BEQ.W
    // becomes a B.W to a kind-18 stub holding the condition.
    struct site {
      uint32_t offset;
      const char *target;
      uint32_t form;  // of the second halfword
    };
    for (const site &c : {site{0x2ffe, "t19", 0x9000}, site{0x4ffe, "a21", 0xc000}}) {
      SCOPED_TRACE(c.target);
      const std::vector<uint32_t> hw = halfwords(image, h, start + c.offset, 2, big);
      ASSERT_EQ(hw.size(), 2u);
      EXPECT_EQ(hw[1] & 0xd000, c.form);
      const zt::branch_arrival b = follower.follow(start + c.offset, true, false);
      ASSERT_TRUE(b.ok) << b.error;
      EXPECT_TRUE(b.arrives_at(c.target));
      ASSERT_GE(b.path.size(), 2u);
      EXPECT_NE(b.path[1] & ~0xfffu, (start + c.offset) & ~0xfffu);
    }
    const std::vector<uint32_t> beq = halfwords(image, h, start + 0x3ffe, 2, big);
    ASSERT_EQ(beq.size(), 2u);
    EXPECT_EQ(beq[1] & 0xd000, 0x9000u);
  }
}

// Branches at a page's last halfword that another stub serves get no
// Cortex-A8 stub of their own: a B.W to ARM code in its own page goes
// through its state-changing stub, a BL to a far function becomes a BLX to
// its long-branch stub, and the stub section holds those two alone.
TEST_F(ArmErrataLink, CortexA8LeavesBranchesOtherStubsServe) {
  const zt::run_result r = link(false, {"--cortex-a8-fix", "--section-start", ".far=0x8000000"}, "errata-a8-served.o");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_clean(r);
  const std::string image = zt::read_file(out());
  const zt::branch_follower follower(image);
  const zt::elf32_headers &h = follower.headers();
  uint32_t start = 0, to_arm = 0, far_veneer = 0;
  bool thumb = false;
  ASSERT_TRUE(follower.find("_start", start, thumb));
  start &= ~1u;
  ASSERT_TRUE(follower.find("__arm_fn_from_thumb", to_arm, thumb));
  ASSERT_TRUE(follower.find("__far_veneer", far_veneer, thumb));
  to_arm &= ~1u;
  const zt::elf32_section *text = zt::section_named(h, ".text");
  ASSERT_NE(text, nullptr);
  // Code, padded to 8, then the two 8-byte stubs.
  EXPECT_EQ(text->size, 0x2008u + 16u);
  EXPECT_EQ(std::max(to_arm, far_veneer) + 8, text->addr + text->size);
  struct site {
    uint32_t offset;
    const char *target;
    uint32_t form;  // of the second halfword
    uint32_t stub;
  };
  for (const site &c : {site{0xffe, "arm_fn", 0x9000, to_arm}, site{0x1ffe, "far", 0xc000, far_veneer}}) {
    SCOPED_TRACE(c.target);
    const std::vector<uint32_t> hw = halfwords(image, h, start + c.offset, 2, false);
    ASSERT_EQ(hw.size(), 2u);
    EXPECT_EQ(hw[1] & 0xd000, c.form);
    const zt::branch_arrival a = follower.follow(start + c.offset, true, false);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.arrives_at(c.target));
    ASSERT_GE(a.path.size(), 2u);
    EXPECT_EQ(a.path[1], c.stub);
  }
}

}  // namespace
