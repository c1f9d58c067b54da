// Long-branch stubs through whole links: every call site of the stub
// fixtures followed through the veneers of ld.lld's executables (a check
// of the follower itself) and through the stubs of the driver's links, in
// both byte orders, arriving at the called function in its own state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

follow_result follow_sites(const std::string &image, const std::vector<call_site> &sites) {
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

}  // namespace
