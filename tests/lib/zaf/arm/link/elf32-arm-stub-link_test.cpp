// Long-branch stubs through whole links: every call site of the stub
// fixtures followed through the veneers of ld.lld's executables (a check
// of the follower itself) and through the stubs of the driver's links, in
// both byte orders, arriving at the called function in its own state.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/branch_follower.h"
#include "support/elf32_image.h"
#include "support/run.h"

namespace {

// A call site: the calling function, the branch's offset in it and the
// function it must arrive at.
struct call_site {
  const char *caller;
  uint32_t offset;
  const char *callee;
};

const std::vector<call_site> calls_sites = {
    {"_start", 0, "thumb_near"},     {"_start", 4, "thumb_far"},      {"_start", 8, "arm_far"},
    {"_start", 12, "arm_far_tail"},  {"thumb_near", 0, "arm_near"},   {"thumb_near", 4, "arm_far"},
    {"thumb_near", 8, "thumb_far"},  {"thumb_near", 12, "thumb_far"}, {"arm_near", 0, "thumb_far"},
    {"arm_far", 0, "thumb_near"},    {"thumb_far", 0, "arm_near"},
};
const std::vector<call_site> thumb2_sites = {
    {"_start", 0, "t2_far_thumb"}, {"_start", 4, "t2_far_arm"}, {"_start", 10, "t2_cond"},
    {"_start", 14, "t2_far_thumb"}, {"t2_far_arm", 0, "_start"},
};
const std::vector<call_site> mprofile_sites = {
    {"_start", 0, "m_far"},
    {"_start", 4, "m_far_tail"},
    {"m_far", 0, "_start"},
};

// Follows every site of an image; one failure per site that does not
// arrive at its callee in the callee's state.  far_hops: how many sites
// went through at least one instruction besides the call.
struct follow_result {
  std::vector<std::string> problems;
  int far_hops = 0;
};

follow_result follow_sites(const std::string &image, const std::vector<call_site> &sites,
                           std::map<std::string, zt::branch_arrival> *arrivals = nullptr) {
  follow_result out;
  zt::branch_follower follower(image);
  for (const call_site &site : sites) {
    const std::string what = std::string(site.caller) + "+" + std::to_string(site.offset) + " -> " + site.callee;
    uint32_t caller = 0, callee = 0;
    bool caller_thumb = false, callee_thumb = false;
    if (!follower.find(site.caller, caller, caller_thumb) || !follower.find(site.callee, callee, callee_thumb)) {
      out.problems.push_back(what + ": no such function");
      continue;
    }
    const zt::branch_arrival arrival = follower.follow(caller + site.offset, caller_thumb);
    if (!arrival.ok) {
      out.problems.push_back(what + ": " + arrival.error);
      continue;
    }
    if (!arrival.arrives_at(site.callee) || arrival.address != callee || arrival.thumb != callee_thumb)
      out.problems.push_back(what + ": arrives at 0x" + std::to_string(arrival.address) +
                             (arrival.thumb ? " in Thumb state" : " in ARM state"));
    if (arrival.path.size() > 1) out.far_hops++;
    if (arrivals) (*arrivals)[std::string(site.caller) + "+" + std::to_string(site.offset)] = arrival;
  }
  return out;
}

// The follower gets through ld.lld's own veneers: ARM and Thumb, absolute
// and position-independent, ARMv5 (LDR PC) and ARMv7 (MOVW/MOVT) forms,
// ARMv6-M's PUSH/POP forms.
TEST(StubLink, FollowerGoesThroughTheVeneersOfAnotherLinker) {
  struct lld_case {
    const char *fixture;
    const std::vector<call_site> *sites;
    int far;  // sites that need a veneer
  };
  const lld_case cases[] = {
      {"stub-lld-calls-v5te-le.elf", &calls_sites, 9},     {"stub-lld-calls-v7a-le.elf", &calls_sites, 9},
      {"stub-lld-calls-pie-v5te-le.elf", &calls_sites, 9}, {"stub-lld-calls-pie-v7a-le.elf", &calls_sites, 9},
      {"stub-lld-thumb2-le.elf", &thumb2_sites, 5},        {"stub-lld-m-v6m.elf", &mprofile_sites, 3},
      {"stub-lld-m-v6m-pie.elf", &mprofile_sites, 3},      {"stub-lld-m-v7m-pure.elf", &mprofile_sites, 3},
  };
  for (const lld_case &c : cases) {
    SCOPED_TRACE(c.fixture);
    const follow_result r = follow_sites(zt::read_file(zt::fixture(c.fixture)), *c.sites);
    for (const std::string &p : r.problems) ADD_FAILURE() << p;
    EXPECT_EQ(r.far_hops, c.far);
  }
}

// ---- Links by the test driver ----------------------------------------------------------

class StubDriverLink : public testing::Test {
 protected:

  // Links the fixtures with the ARM vectors (big-endian ones when big) and
  // .far 64 MB after the start; the output's path.
  zt::run_result link(bool big, const std::vector<std::string> &options, const std::vector<std::string> &inputs,
                      const std::string &name = "out") {
    std::vector<std::string> args = {"link", "-O", big ? "elf32-bigarm" : "elf32-littlearm", "--arm"};
    if (inputs[0].rfind("stub-cmse", 0) != 0) args.insert(args.end(), {"--section-start", ".far=0x4010000"});
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", path(name)});
    for (const std::string &input : inputs) args.push_back(zt::fixture(input));
    return zt::run(ZAF_TEST_DRIVER, args);
  }
  std::string path(const std::string &name) const { return dir.path() + "/" + name; }
  zt::temp_dir dir;
};

// Every call of the ARMv4T, ARMv5TE and ARMv7-A fixtures arrives, in both
// byte orders, with and without BLX, plain and
// position-independent veneers, one stub group or groups of 64 bytes:
// ARMv4T without BLX needs a stub for every change of state (the near
// ones too); with BLX the near calls between ARM and Thumb are direct.
// Two calls from one group to one function share a stub.
TEST_F(StubDriverLink, FarAndInterworkingCallsArriveThroughStubs) {
  struct arch_case {
    const char *arch;
    std::vector<std::string> options;
    int direct;  // sites reached without a stub
  };
  const arch_case cases[] = {
      {"v4t", {}, 0},
      {"v4t", {"--pic-veneer"}, 0},
      {"v5te", {"--use-blx"}, 2},
      {"v5te", {"--use-blx", "--pic-veneer"}, 2},
      {"v7a", {"--use-blx"}, 2},
      {"v7a", {"--use-blx", "--pic-veneer", "--stub-group-size", "64"}, 2},
      {"v7a", {"--use-blx", "--stub-group-size", "-1"}, 2},
  };
  for (const arch_case &c : cases)
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.arch) + " " + testing::PrintToString(c.options) +
                   (big ? " big-endian" : " little-endian"));
      const zt::run_result r =
          link(big, c.options, {std::string("stub-calls-") + c.arch + (big ? "-be.o" : "-le.o")});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("assertion"), std::string::npos) << r.err;
      const std::string image = zt::read_file(path("out"));
      for (const std::string &problem : zt::check_elf32_layout(image)) ADD_FAILURE() << problem;
      std::map<std::string, zt::branch_arrival> arrivals;
      const follow_result f = follow_sites(image, calls_sites, &arrivals);
      for (const std::string &p : f.problems) ADD_FAILURE() << p;
      EXPECT_EQ(static_cast<int>(calls_sites.size()) - f.far_hops, c.direct);
      const zt::branch_arrival &first = arrivals["thumb_near+8"], &second = arrivals["thumb_near+12"];
      ASSERT_GE(first.path.size(), 2u);
      ASSERT_GE(second.path.size(), 2u);
      EXPECT_EQ(first.path[1], second.path[1]);
      if (std::string(c.arch) != "v4t") continue;
      // Each stub's symbol, named for the change of state it makes, is
      // where its branch goes.
      const zt::branch_follower follower(image);
      const std::pair<const char *, const char *> names[] = {
          {"_start+0", "__thumb_near_from_arm"}, {"_start+4", "__thumb_far_from_arm"},
          {"_start+8", "__arm_far_veneer"},      {"_start+12", "__arm_far_tail_veneer"},
          {"thumb_near+0", "__arm_near_from_thumb"}, {"thumb_near+4", "__arm_far_from_thumb"},
          {"thumb_near+8", "__thumb_far_veneer"},
      };
      for (const auto &[site, name] : names) {
        uint32_t address = 0;
        bool thumb = false;
        ASSERT_TRUE(follower.find(name, address, thumb)) << name;
        ASSERT_GE(arrivals[site].path.size(), 2u) << site;
        EXPECT_EQ(arrivals[site].path[1], address) << site << " " << name;
      }
    }
}

// Two callers of one far function in two input sections share its stub
// when both sections are in one group, and get one stub each in groups of
// their own.
TEST_F(StubDriverLink, OneStubPerGroupAndTarget) {
  struct group_case {
    const char *size;
    bool shared;
  };
  for (const group_case c : {group_case{"1", true}, group_case{"4", false}, group_case{"-4", false}})
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string("group size ") + c.size + (big ? " big-endian" : " little-endian"));
      const std::string e = big ? "-be.o" : "-le.o";
      const zt::run_result r =
          link(big, {"--use-blx", "--stub-group-size", c.size}, {"stub-calls-v7a" + e, "stub-second" + e});
      ASSERT_EQ(r.status, 0) << r.err;
      std::map<std::string, zt::branch_arrival> arrivals;
      std::vector<call_site> sites = calls_sites;
      sites.push_back({"second_caller", 0, "thumb_far"});
      const follow_result f = follow_sites(zt::read_file(path("out")), sites, &arrivals);
      for (const std::string &p : f.problems) ADD_FAILURE() << p;
      const zt::branch_arrival &first = arrivals["_start+4"], &second = arrivals["second_caller+0"];
      ASSERT_GE(first.path.size(), 2u);
      ASSERT_GE(second.path.size(), 2u);
      EXPECT_EQ(first.path[1] == second.path[1], c.shared);
    }
}

// Thumb-2 BL, B.W and the conditional B.W to far Thumb and ARM code, and an
// ARM jump back to Thumb code, arrive in both byte orders.
TEST_F(StubDriverLink, Thumb2BranchesArriveThroughStubs) {
  for (bool big : {false, true})
    for (bool pic : {false, true}) {
      SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + (pic ? " PIC veneers" : ""));
      std::vector<std::string> options = {"--use-blx"};
      if (pic) options.push_back("--pic-veneer");
      const zt::run_result r = link(big, options, {big ? "stub-thumb2-be.o" : "stub-thumb2-le.o"});
      ASSERT_EQ(r.status, 0) << r.err;
      const follow_result f = follow_sites(zt::read_file(path("out")), thumb2_sites);
      for (const std::string &p : f.problems) ADD_FAILURE() << p;
      EXPECT_EQ(f.far_hops, 5);
    }
}

// Thumb-only outputs never leave Thumb state: ARMv6-M's PUSH/LDR/POP/BX
// stub (plain, or adding the PC with PIC veneers), ARMv7-M's LDR.W PC, and
// in execute-only sections of outputs with MOVW the MOVW/MOVT/BX stub,
// which reads no literal (C code built with -mexecute-only too).  ARMv6-M
// execute-only code gets the literal stub and the warning.
TEST_F(StubDriverLink, ThumbOnlyStubsKeepToThumbAndExecuteOnlyCode) {
  const std::string warning =
      "long branch veneers used in section with SHF_ARM_PURECODE section attribute is only supported for M-profile "
      "targets that implement the movw instruction";
  struct m_case {
    const char *fixture;
    std::vector<std::string> options;
    size_t path;  // instructions from the call at _start to m_far
    bool warns;
  };
  const m_case cases[] = {
      {"stub-m-v6m.o", {}, 6, false},
      {"stub-m-v6m.o", {"--pic-veneer"}, 7, false},
      {"stub-m-v7m.o", {}, 2, false},
      {"stub-m-v7m-pure.o", {}, 4, false},
      {"stub-m-v8mbase-pure.o", {}, 4, false},
      {"stub-m-v6m-pure.o", {}, 6, true},
  };
  for (const m_case &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + testing::PrintToString(c.options));
    const zt::run_result r = link(false, c.options, {c.fixture});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warns) << r.err;
    std::map<std::string, zt::branch_arrival> arrivals;
    const follow_result f = follow_sites(zt::read_file(path("out")), mprofile_sites, &arrivals);
    for (const std::string &p : f.problems) ADD_FAILURE() << p;
    EXPECT_EQ(f.far_hops, 3);
    EXPECT_EQ(arrivals["_start+0"].path.size(), c.path);
  }
  // C code built with -mexecute-only: MOVW/MOVT/BX stubs.
  const std::vector<call_site> xo_sites = {{"xo_start", 4, "xo_far"}, {"xo_jump", 6, "xo_tail"}};
  for (const char *fixture : {"stub-xo-v7m.o", "stub-xo-v8mbase.o"}) {
    SCOPED_TRACE(fixture);
    const zt::run_result r = link(false, {}, {fixture});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(warning), std::string::npos) << r.err;
    std::map<std::string, zt::branch_arrival> arrivals;
    const follow_result f = follow_sites(zt::read_file(path("out")), xo_sites, &arrivals);
    for (const std::string &p : f.problems) ADD_FAILURE() << p;
    EXPECT_EQ(arrivals["xo_start+4"].path.size(), 4u);
    EXPECT_EQ(arrivals["xo_jump+6"].path.size(), 4u);
  }
}

// In a shared library, far calls to another library's function go through
// a stub to its PLT entry and leave through its GOT slot; far TLS
// descriptor calls from ARM and Thumb code reach the TLS trampoline through
// a stub, in ARM state whether or not calls may use BLX.
TEST_F(StubDriverLink, StubsLeadToPltEntriesAndTheTlsTrampoline) {
  for (bool big : {false, true})
    for (bool blx : {false, true}) {
      SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + (blx ? " --use-blx" : ""));
      std::vector<std::string> options = {"--shared"};
      if (blx) options.push_back("--use-blx");
      const zt::run_result r = link(big, options, {big ? "stub-plt-be.o" : "stub-plt-le.o"});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string image = zt::read_file(path("out"));
      zt::branch_follower follower(image);
      const zt::elf32_section *plt = zt::section_named(follower.headers(), ".plt");
      ASSERT_NE(plt, nullptr);
      // The TLS trampoline: its first word, ADD r0, lr, r0.
      uint32_t trampoline = 0;
      for (uint32_t at = 0; at + 4 <= plt->size; at += 4)
        if (zt::get_u32(image, plt->offset + at, big) == 0xe08e0000u) trampoline = plt->addr + at;
      ASSERT_NE(trampoline, 0u);
      follower.add_stop(trampoline, "TLS trampoline", false);
      struct site {
        const char *caller;
        uint32_t offset;
        const char *arrives;
      };
      std::vector<site> sites = {{"far_arm", 4, "ext_fn"}, {"far_thumb", 2, "ext_fn"},
                                 {"far_arm", 16, "TLS trampoline"}, {"far_thumb", 10, "TLS trampoline"}};
      for (const site &s : sites) {
        SCOPED_TRACE(std::string(s.caller) + "+" + std::to_string(s.offset));
        uint32_t caller = 0;
        bool thumb = false;
        ASSERT_TRUE(follower.find(s.caller, caller, thumb));
        const zt::branch_arrival a = follower.follow(caller + s.offset, thumb);
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_TRUE(a.arrives_at(s.arrives));
        EXPECT_EQ(a.imported, s.arrives == std::string("ext_fn"));
        EXPECT_GT(a.path.size(), 2u);
      }
    }
}

// ---- Secure gateway veneers ---------------------------------------------------------------

using SecureGatewayLink = StubDriverLink;

// The named symbols of an image's .symtab, first of a name.
std::map<std::string, zt::image_symbol> symbols_of(const std::string &image) {
  std::map<std::string, zt::image_symbol> out;
  for (const auto &[name, symbol] : zt::symtab_of(image, zt::read_elf32(image))) out.insert({name, symbol});
  return out;
}

// The veneer of an entry function: SG, then a branch to the entry
// function's code ("__acle_se_" + name) in Thumb state.
void expect_veneer(const std::string &image, const std::string &entry) {
  SCOPED_TRACE(entry);
  zt::branch_follower follower(image);
  uint32_t veneer = 0;
  bool thumb = false;
  ASSERT_TRUE(follower.find(entry, veneer, thumb));
  EXPECT_TRUE(thumb);
  const zt::elf32_section *sgstubs = zt::section_named(follower.headers(), ".gnu.sgstubs");
  ASSERT_NE(sgstubs, nullptr);
  ASSERT_TRUE(veneer >= sgstubs->addr && veneer + 8 <= sgstubs->addr + sgstubs->size);
  const size_t at = sgstubs->offset + (veneer - sgstubs->addr);
  EXPECT_EQ(zt::get_u32(image, at, false), 0xe97fe97fu);
  const zt::branch_arrival a = follower.follow(veneer, true, false);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.arrives_at("__acle_se_" + entry));
  EXPECT_TRUE(a.thumb);
  EXPECT_EQ(a.path.size(), 2u);
}

// Secure code linked with its veneers at 0x100000 and an output import
// library of its entry functions; the next version, linked with that
// library as input, keeps the veneers where they were, leaves the slot of
// the entry function it lost as 8 zero bytes and puts the new one after
// the old ones.
TEST_F(SecureGatewayLink, VeneersKeepTheirPlacesThroughImportLibraries) {
  const std::vector<std::string> place = {"--section-start", ".gnu.sgstubs=0x100000", "--cmse-implib"};
  std::vector<std::string> first_options = place;
  first_options.insert(first_options.end(), {"--out-implib", path("lib1.o")});
  zt::run_result r = link(false, first_options, {"stub-cmse-1.o"}, "secure1");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string first = zt::read_file(path("secure1"));
  for (const std::string &problem : zt::check_elf32_layout(first)) ADD_FAILURE() << problem;
  expect_veneer(first, "entry_one");
  expect_veneer(first, "entry_two");
  const auto first_symbols = symbols_of(first);
  const uint32_t one = first_symbols.at("entry_one").value, two = first_symbols.at("entry_two").value;
  EXPECT_EQ(std::min(one, two), 0x100001u);
  EXPECT_EQ(std::max(one, two), 0x100009u);
  // The import library: the entry functions at their veneers, absolute.
  const auto library = symbols_of(zt::read_file(path("lib1.o")));
  ASSERT_EQ(library.count("entry_one"), 1u);
  ASSERT_EQ(library.count("entry_two"), 1u);
  EXPECT_EQ(library.count("secure_helper"), 0u);
  EXPECT_EQ(library.count("__acle_se_entry_one"), 0u);
  EXPECT_EQ(library.at("entry_one").value, one);
  EXPECT_EQ(library.at("entry_two").value, two);
  EXPECT_EQ(library.at("entry_one").shndx, 0xfff1);

  std::vector<std::string> second_options = place;
  second_options.insert(second_options.end(), {"--in-implib", path("lib1.o"), "--out-implib", path("lib2.o")});
  r = link(false, second_options, {"stub-cmse-2.o"}, "secure2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("entry function `entry_two' disappeared from secure code"), std::string::npos) << r.err;
  const std::string second = zt::read_file(path("secure2"));
  expect_veneer(second, "entry_one");
  expect_veneer(second, "entry_three");
  const auto second_symbols = symbols_of(second);
  EXPECT_EQ(second_symbols.at("entry_one").value, one);
  EXPECT_EQ(second_symbols.at("entry_three").value, 0x100011u);
  // entry_two's old slot: zeros.
  const zt::elf32_headers h = zt::read_elf32(second);
  const zt::elf32_section *sgstubs = zt::section_named(h, ".gnu.sgstubs");
  ASSERT_NE(sgstubs, nullptr);
  EXPECT_EQ(second.substr(sgstubs->offset + (two & ~1u) - sgstubs->addr, 8), std::string(8, '\0'));
  const auto second_library = symbols_of(zt::read_file(path("lib2.o")));
  EXPECT_EQ(second_library.count("entry_one"), 1u);
  EXPECT_EQ(second_library.count("entry_three"), 1u);
  EXPECT_EQ(second_library.count("entry_two"), 0u);
}

// Without a .gnu.sgstubs output section the veneers have nowhere to go;
// an import library whose two entries share one veneer slot is refused
// (else one secure entry would lead into another function).
TEST_F(SecureGatewayLink, VeneersNeedTheirSectionAndDistinctSlots) {
  zt::run_result r = link(false, {"--cmse-implib"}, {"stub-cmse-1.o"});
  EXPECT_NE(r.err.find("no address assigned to the veneers output section .gnu.sgstubs"), std::string::npos) << r.err;

  const std::vector<std::string> place = {"--section-start", ".gnu.sgstubs=0x100000", "--cmse-implib"};
  std::vector<std::string> options = place;
  options.insert(options.end(), {"--out-implib", path("lib1.o")});
  r = link(false, options, {"stub-cmse-1.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  // entry_two's value made entry_one's.
  std::string library = zt::read_file(path("lib1.o"));
  const zt::elf32_headers h = zt::read_elf32(library);
  const zt::elf32_section *symtab = zt::section_named(h, ".symtab");
  ASSERT_NE(symtab, nullptr);
  const zt::elf32_section &strings = h.sections[symtab->link];
  size_t one = 0, two = 0;
  for (size_t at = symtab->offset + 16; at + 16 <= symtab->offset + size_t{symtab->size}; at += 16) {
    const std::string name = library.c_str() + strings.offset + zt::get_u32(library, at, false);
    if (name == "entry_one") one = at;
    if (name == "entry_two") two = at;
  }
  ASSERT_TRUE(one && two);
  zt::put_u32(library, two + 4, zt::get_u32(library, one + 4, false), false);
  {
    std::FILE *f = std::fopen(path("shared-slot.o").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(library.data(), 1, library.size(), f);
    std::fclose(f);
  }
  options = place;
  options.insert(options.end(), {"--in-implib", path("shared-slot.o")});
  r = link(false, options, {"stub-cmse-1.o"}, "refused");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("offset of veneer for entry function `"), std::string::npos) << r.err;
}

// A veneer too far from its entry function for its B.W ends the process
// (a child here) with status 1.
TEST_F(SecureGatewayLink, VeneerTooFarFromItsEntryFunctionIsFatal) {
  const zt::run_result r =
      link(false, {"--section-start", ".gnu.sgstubs=0x4010000", "--cmse-implib"}, {"stub-cmse-1.o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: CMSE stub ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" section) too far (0x4010000) from destination (0x"), std::string::npos) << r.err;
}

// A stub whose target section was left without an output section, when
// input sections may spread over several, ends the process (a child here).
TEST_F(StubDriverLink, StubToAnUnassignedSectionIsFatal) {
  const zt::run_result r = link(
      false, {"--use-blx", "--enable-non-contiguous-regions", "--unassign-after-layout", ".far"},
      {"stub-calls-v7a-le.o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Could not assign `.far' to an output section. Retry without "
                       "--enable-non-contiguous-regions."),
            std::string::npos)
      << r.err;
}

}  // namespace
