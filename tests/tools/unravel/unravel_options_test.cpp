// The option bits that unravel hands to the demanglers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/unravel/unravel-core.h"
#include "util/demangle/demangle.h"
#include "util/getopt.h"

namespace {

// A snapshot of what one parse leaves behind: the returned action and copies of the globals it
// sets, so a later parse cannot change a result already taken.
struct parsed {
  unravel_action action;
  uint32_t options;
  bool strip;
  int style;
  // Taken from optind, so it counts from the program name in slot 0.
  int first_operand;
};

// The options, strip flag, style and getopt state are globals that outlive a call, so each is
// reset before parsing; otherwise one row's options would leak into the next. The program name
// goes in before the pointers are gathered, because inserting into the vector can move the strings
// they point to.
parsed parse(std::vector<std::string> args) {
  unravel_options = 0xB;
  strip_underscore = false;
  set_demangle_style(DEMANGLE_AUTO);
  optind = 0;
  opterr = 0;
  args.insert(args.begin(), "unravel");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char *bad = nullptr;
  unravel_action action = unravel_parse_options(static_cast<int>(args.size()), argv.data(), &bad);
  return {action, unravel_options, strip_underscore, current_demangle_style(), optind};
}

}  // namespace

TEST(UnravelOptions, Assembly) {
  using a = unravel_action;
  // P | B2 | V equals the 0xB that parse starts from, as the row without arguments shows. From
  // there "-pitr" clears P and V and adds T and NL, leaving B2 | T | NL.
  constexpr uint32_t P = DEMANGLE_PARAMS, B2 = DEMANGLE_BIT2, V = DEMANGLE_VERBOSE, T = DEMANGLE_TYPES,
                     NL = DEMANGLE_NO_DEPTH_LIMIT;
  struct {
    std::vector<std::string> args;
    a action;
    // The whole set after the parse, not just the bits that changed. Where an option ends the
    // parse, earlier ones still count: "-p", "-h", "-t" loses P but never gains T.
    uint32_t options;
    bool strip;
    // The style "none" reads back as -1.
    int style;
  } cases[] = {
      {{}, a::run, P | B2 | V, false, DEMANGLE_AUTO},
      {{"-p"}, a::run, B2 | V, false, DEMANGLE_AUTO},
      {{"--no-params"}, a::run, B2 | V, false, DEMANGLE_AUTO},
      {{"-i"}, a::run, P | B2, false, DEMANGLE_AUTO},
      {{"--no-verbose"}, a::run, P | B2, false, DEMANGLE_AUTO},
      {{"-t"}, a::run, P | B2 | V | T, false, DEMANGLE_AUTO},
      {{"--types"}, a::run, P | B2 | V | T, false, DEMANGLE_AUTO},
      {{"-r"}, a::run, P | B2 | V | NL, false, DEMANGLE_AUTO},
      {{"--no-recurse-limit"}, a::run, P | B2 | V | NL, false, DEMANGLE_AUTO},
      {{"--no-recursion-limit"}, a::run, P | B2 | V | NL, false, DEMANGLE_AUTO},
      {{"-r", "-R"}, a::run, P | B2 | V, false, DEMANGLE_AUTO},
      {{"-r", "--recurse-limit"}, a::run, P | B2 | V, false, DEMANGLE_AUTO},
      {{"-r", "--recursion-limit"}, a::run, P | B2 | V, false, DEMANGLE_AUTO},
      {{"-pitr"}, a::run, B2 | T | NL, false, DEMANGLE_AUTO},
      {{"-_"}, a::run, P | B2 | V, true, DEMANGLE_AUTO},
      {{"--strip-underscore"}, a::run, P | B2 | V, true, DEMANGLE_AUTO},
      {{"-_", "-n"}, a::run, P | B2 | V, false, DEMANGLE_AUTO},
      {{"-_", "--no-strip-underscore"}, a::run, P | B2 | V, false, DEMANGLE_AUTO},
      {{"-s", "oxel"}, a::run, P | B2 | V, false, DEMANGLE_OXEL},
      {{"-sjava"}, a::run, P | B2 | V, false, DEMANGLE_JAVA},
      {{"--format=none"}, a::run, P | B2 | V, false, -1},
      {{"--format", "rust"}, a::run, P | B2 | V, false, DEMANGLE_RUST},
      {{"-s", "nonsense"}, a::unknown_style, P | B2 | V, false, DEMANGLE_AUTO},
      {{"-p", "-h", "-t"}, a::help, B2 | V, false, DEMANGLE_AUTO},
      {{"-v", "-p"}, a::version, P | B2 | V, false, DEMANGLE_AUTO},
      {{"-x"}, a::usage_error, P | B2 | V, false, DEMANGLE_AUTO},
      {{"-s"}, a::usage_error, P | B2 | V, false, DEMANGLE_AUTO},
  };
  for (const auto &c : cases) {
    // The rows share the same checks, so the joined arguments tell which one failed.
    std::string label;
    for (const auto &w : c.args) label += w + " ";
    parsed p = parse(c.args);
    EXPECT_EQ(p.action, c.action) << label;
    EXPECT_EQ(p.options, c.options) << label;
    EXPECT_EQ(p.strip, c.strip) << label;
    EXPECT_EQ(p.style, c.style) << label;
  }
}

// Options are found even after an operand, but "--" ends them: the second "-t" look-alike stays an
// operand and DEMANGLE_TYPES stays clear.
TEST(UnravelOptions, OperandsFollowTheOptions) {
  parsed p = parse({"a", "-p", "b", "--", "-t"});
  EXPECT_EQ(p.action, unravel_action::run);
  EXPECT_EQ(p.options, static_cast<uint32_t>(DEMANGLE_BIT2 | DEMANGLE_VERBOSE));
  // Slots 0 to 2 hold unravel, -p and --, so the operands start at 3.
  EXPECT_EQ(p.first_operand, 3);  // -p first, then a, b, -t
}
