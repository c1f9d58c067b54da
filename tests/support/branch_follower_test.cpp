// The branch follower on a small image built here, in each byte order
// (little-endian, big-endian, BE8): Thumb calls through an interworking
// veneer (BX PC, then LDR PC in ARM state), a Thumb-2 LDR.W PC veneer and
// a MOVW/MOVT/BX veneer; and what it reports for code it cannot follow.
#include <gtest/gtest.h>

#include <string>

#include "support/branch_follower.h"
#include "support/elf32_image.h"

namespace {

// A Thumb-2 BL (or B.W) at from to to.
std::pair<uint32_t, uint32_t> thumb_branch(uint32_t from, uint32_t to, bool link) {
  const uint32_t offset = to - (from + 4);
  const uint32_t s = offset >> 31 & 1, i1 = offset >> 23 & 1, i2 = offset >> 22 & 1;
  const uint32_t j1 = !(i1 ^ s), j2 = !(i2 ^ s);
  return {0xf000 | s << 10 | (offset >> 12 & 0x3ff), (link ? 0xd000 : 0x9000) | j1 << 13 | j2 << 11 | (offset >> 1 & 0x7ff)};
}

struct image_case {
  bool big, be8;
};

std::string build_image(const image_case &c) {
  constexpr uint32_t base = 0x8000;
  std::string text(0x1104, '\0');
  const bool code_big = c.big && !c.be8;
  auto half = [&](uint32_t at, uint32_t value) { zt::put_u16(text, at - base, value, code_big); };
  auto word = [&](uint32_t at, uint32_t value) { zt::put_u32(text, at - base, value, code_big); };
  auto data = [&](uint32_t at, uint32_t value) { zt::put_u32(text, at - base, value, c.big); };
  auto branch = [&](uint32_t at, uint32_t to, bool link) {
    const auto [h1, h2] = thumb_branch(at, to, link);
    half(at, h1);
    half(at + 2, h2);
  };
  branch(0x8000, 0x8010, true);   // to the interworking veneer
  branch(0x8004, 0x8020, true);   // to the LDR.W PC veneer
  branch(0x8008, 0x8030, false);  // B.W to the MOVW/MOVT veneer
  half(0x800c, 0xde00);           // an undefined instruction
  half(0x8010, 0x4778);           // BX PC
  half(0x8012, 0xe7fd);           // B.N back
  word(0x8014, 0xe51ff004);       // LDR PC, [PC, #-4]
  data(0x8018, 0x9100);           // arm_fn
  half(0x8020, 0xf85f);           // LDR.W PC, [PC, #-0]
  half(0x8022, 0xf000);
  data(0x8024, 0x9001);  // thumb_fn
  half(0x8030, 0xf249);  // MOVW IP, #0x9001
  half(0x8032, 0x0c01);
  half(0x8034, 0xf2c0);  // MOVT IP, #0
  half(0x8036, 0x0c00);
  half(0x8038, 0x4760);  // BX IP
  word(0x8040, 0xe3130001);  // TST r3, #1: an ARMv4 BX veneer
  word(0x8044, 0x01a0f003);  // MOVEQ PC, r3
  word(0x8048, 0xe12fff13);  // BX r3

  zt::elf32_builder b(c.big, 2);
  const uint32_t text_index = b.add(".text", 1, 6, text, 0, 0, 4, 0, base);
  const uint32_t strtab = b.add(".strtab", 3, 0, std::string("\0arm_fn\0thumb_fn\0", 17));
  std::string symbols(16, '\0');
  for (auto [name, value] : {std::pair<uint32_t, uint32_t>{1, 0x9100}, {8, 0x9001}}) {
    std::string entry = b.u32(name) + b.u32(value) + b.u32(4) + std::string(1, '\x12') + std::string(1, '\0') +
                        b.u16(text_index);
    symbols += entry;
  }
  b.add(".symtab", 2, 0, symbols, strtab, 1, 4, 16);
  std::string image = b.build();
  if (c.be8) zt::put_u32(image, 36, 0x05800000, true);
  return image;
}

TEST(BranchFollower, ArrivesThroughVeneersInEachByteOrder) {
  for (const image_case c : {image_case{false, false}, image_case{true, false}, image_case{true, true}}) {
    SCOPED_TRACE(c.be8 ? "BE8" : c.big ? "big-endian" : "little-endian");
    const zt::branch_follower follower(build_image(c));
    struct expected {
      uint32_t site;
      const char *name;
      uint32_t address;
      bool thumb;
      size_t path;
    };
    for (const expected &e : {expected{0x8000, "arm_fn", 0x9100, false, 3}, expected{0x8004, "thumb_fn", 0x9000, true, 2},
                              expected{0x8008, "thumb_fn", 0x9000, true, 4}}) {
      SCOPED_TRACE(e.site);
      const zt::branch_arrival a = follower.follow(e.site, true);
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_TRUE(a.arrives_at(e.name));
      EXPECT_EQ(a.address, e.address);
      EXPECT_EQ(a.thumb, e.thumb);
      EXPECT_EQ(a.path.size(), e.path);
    }
    // No branch at the site; an unknown instruction; a site outside the
    // image.
    for (uint32_t site : {0x8030u, 0x800cu, 0x20000u}) {
      const zt::branch_arrival a = follower.follow(site, true);
      EXPECT_FALSE(a.ok);
      EXPECT_FALSE(a.error.empty());
    }
  }
}

// An ARMv4 BX veneer runs under its conditions: MOVEQ for ARM code, BX
// for Thumb code, by the register's bit 0; unknown flags stop the run.
TEST(BranchFollower, RunsConditionalInstructionsByTheirFlags) {
  for (const image_case c : {image_case{false, false}, image_case{true, false}, image_case{true, true}}) {
    SCOPED_TRACE(c.be8 ? "BE8" : c.big ? "big-endian" : "little-endian");
    const zt::branch_follower follower(build_image(c));
    zt::branch_arrival a = follower.follow(0x8040, false, false, 48, {{3, 0x9100}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.arrives_at("arm_fn"));
    EXPECT_FALSE(a.thumb);
    EXPECT_EQ(a.path.size(), 2u);
    a = follower.follow(0x8040, false, false, 48, {{3, 0x9001}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.arrives_at("thumb_fn"));
    EXPECT_TRUE(a.thumb);
    EXPECT_EQ(a.path.size(), 3u);
    a = follower.follow(0x8040, false, false);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("unknown flags"), std::string::npos) << a.error;
  }
}

}  // namespace
