// Merging processor attributes and header flags of link inputs into an ARM
// output: the merged attributes and the exact messages, case by case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/link/link_inputs.h"
#include "zaf/arm/elf32-arm.h"

namespace {

using strings = std::vector<std::string>;

// Merges small fixture objects into one ARM output and compares the resulting attributes, header
// flags, machine and message texts with what is expected. Each input goes through its target's
// merge_file_private hook with the shared link parameters, and the output gathers state from one
// merge to the next, so the order of inputs is part of a case. The table tests reset the link
// before each row. The last test skips the files' attributes and calls the architecture combiner
// directly with numbers. Fixture names are given in short form: "v7" becomes "merge-v7.o", which
// is also how the file appears in messages.
std::string fixture_name(const std::string &input) { return "merge-" + input + ".o"; }

class ArmMerge : public zt::link_test {
 protected:
  // Merges the fixtures in order (names without "merge-" and ".o"); the
  // last merge's result.
  bool merge_inputs(const strings &names) {
    // Overwritten by each merge and not accumulated, so a failure before the last input does not
    // show in the result; it can still show in the messages. An empty list gives true.
    bool ok = true;
    for (const std::string &name : names) {
      zaf_file *in = input(fixture_name(name));
      // A fixture that cannot be opened is reported as a test failure of its own, so that the
      // false returned here is not mistaken for an expected refusal.
      if (!in) {
        ADD_FAILURE() << name << " not opened";
        return false;
      }
      ok = in->target->merge_file_private(in, &params);
    }
    return ok;
  }
};

// An expected processor attribute of the output: its integer, and its
// string when one is given.
struct attr_check {
  // Index into the output's array of processor attributes, so a wrong tag reads another attribute
  // instead of failing.
  uint32_t tag;
  uint32_t value;
  // Null leaves the string unchecked; it does not demand that the attribute has none.
  const char *string = nullptr;
};

struct merge_case {
  const char *what;
  strings inputs;  // fixture names without "merge-" and ".o", merged in order
  bool ok;         // the last merge's result
  // Compared in full and in order, so an empty list requires the merges to be silent.
  strings messages;
  std::vector<attr_check> attrs;
  int silence = 0;  // 1 wchar_t, 2 enum warnings silenced
};

TEST_F(ArmMerge, Attributes) {
  // Merged values need not equal either input's: v6T2 with v6K gives 10 in tag 6, VFP 3 with 6
  // gives 5, and virtualization 1 with 2 gives 3. Nor need the larger win: DIV 1 with the 0 of a
  // v7E-M object gives 0. A refused merge still leaves attributes to check. In the unknown tag 40
  // case, tag 44 has reached 2 although the merge fails, which shows that the known tags were
  // merged as well. Conflicting sizes of wchar_t or enums merely warn, and the output keeps the
  // first input's value.
  const merge_case cases[] = {
      {"v6T2 with v6K", {"v6t2", "v6k"}, true, {}, {{6, 10}, {5, 0, "ARM v7"}}},
      {"v7 with v8-M.baseline",
       {"v7", "v8mbase"},
       false,
       {"error: conflicting CPU architectures ARM v7 vs ARM v8-M.baseline in merge-v8mbase.o"},
       {{6, 10}}},
      // The v4T object names its processor, and that name is kept.
      {"v4T meeting v6-M", {"v4t", "v6m"}, true, {}, {{6, 2}, {65, 0, "\x06\x0b"}, {5, 0, "arm7tdmi"}}},
      {"v6-M meeting v4T", {"v6m", "v4t"}, true, {}, {{6, 2}, {65, 0, "\x06\x0b"}, {5, 0, "arm7tdmi"}}},
      {"VFP 3 with 6", {"vfp3", "vfp6"}, true, {}, {{10, 5}}},
      {"VFP register arguments",
       {"vfpargs1", "vfpargs0"},
       false,
       {"error: out.o uses VFP register arguments, merge-vfpargs0.o does not"},
       {{28, 1}}},
      {"VFP arguments into an output without a number model", {"plain", "vfpargs1-bare"}, true, {}, {{28, 1}}},
      {"profiles R and M",
       {"prof-r", "prof-m"},
       false,
       {"error: merge-prof-m.o: conflicting architecture profiles M/R"},
       {{7, 'R'}}},
      {"profile S takes R", {"prof-s", "prof-r"}, true, {}, {{7, 'R'}}},
      {"R9 use", {"r9-1", "r9-0"}, false, {"error: merge-r9-0.o: conflicting use of R9"}, {{14, 1}}},
      {"SB-relative data",
       {"plain", "sbrel"},
       false,
       {"error: merge-sbrel.o: SB relative addressing conflicts with use of R9"},
       {{15, 0}}},
      {"wchar_t sizes",
       {"wchar2", "wchar4"},
       true,
       {"warning: merge-wchar4.o uses 4-byte wchar_t yet the output is to use 2-byte wchar_t; use of wchar_t "
        "values across objects may fail"},
       {{18, 2}}},
      {"wchar_t sizes silenced", {"wchar2", "wchar4"}, true, {}, {{18, 2}}, 1},
      {"enum sizes",
       {"enum1", "enum2"},
       true,
       {"warning: merge-enum2.o uses 32-bit enums yet the output is to use variable-size enums; use of enum "
        "values across objects may fail"},
       {{26, 1}}},
      {"enum sizes silenced", {"enum1", "enum2"}, true, {}, {{26, 1}}, 2},
      {"fp16 formats",
       {"fp16-1", "fp16-2"},
       false,
       {"error: fp16 format mismatch between merge-fp16-2.o and out.o"},
       {{38, 2}}},
      {"DIV 1 with 2", {"div1", "div2"}, true, {}, {{44, 2}}},
      {"DIV 1 with 0 of v7E-M", {"div1", "div0-v7em"}, true, {}, {{6, 13}, {44, 0}}},
      {"DSP of an A-profile input", {"dsp1", "plain"}, true, {}, {{46, 0}}},
      {"virtualization 1 with 2", {"virt1", "virt2"}, true, {}, {{68, 3}}},
      {"virtualization 1 with 5",
       {"virt1", "virt5"},
       false,
       {"error: out.o: unable to merge virtualization attributes with merge-virt5.o"},
       {{68, 1}}},
      {"current MP extension tag", {"plain", "mp-current"}, true, {}, {{42, 1}, {70, 0}}},
      {"both MP extension tags in the first input",
       {"mp-both"},
       false,
       {"Error: merge-mp-both.o has both the current and legacy Tag_MPextension_use attributes"},
       {{42, 1}, {70, 0}}},
      {"both MP extension tags in a later input",
       {"plain", "mp-both"},
       false,
       {"merge-mp-both.o has both the current and legacy Tag_MPextension_use attributes"},
       {{42, 2}}},
      {"compatibility tag",
       {"plain", "compat"},
       false,
       {"error: merge-compat.o: object has vendor-specific contents that must be processed by the 'other' "
        "toolchain"},
       {}},
      {"unknown mandatory tag after all tags",
       {"plain", "unknown40"},
       false,
       {"merge-unknown40.o: unknown mandatory EABI object attribute 40"},
       {{44, 2}}},
      {"unknown optional tag",
       {"plain", "unknown72"},
       true,
       {"warning: merge-unknown72.o: unknown EABI object attribute 72"},
       {}},
  };
  for (const merge_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the attributes and messages of one case would carry over into the next.
    reset();
    // Fetched again for each case because it belongs to the current output, and checked before use
    // because the next lines write through it.
    auto *arm = elf32_arm_data(out.get());
    ASSERT_NE(arm, nullptr);
    // Set before merging, since the warnings are issued during the merge. Silencing changes the
    // messages alone: the expected wchar_t value is 2 with or without it.
    arm->no_wchar_size_warning = c.silence == 1;
    arm->no_enum_size_warning = c.silence == 2;
    EXPECT_EQ(merge_inputs(c.inputs), c.ok);
    EXPECT_EQ(messages(), c.messages);
    // Read after the merges, so it shows the output's final state; the inputs' attributes are not
    // looked at.
    const elf_obj_attr *attrs = zaf_elf_obj_attrs(out.get(), OBJ_ATTR_PROC);
    for (const attr_check &a : c.attrs) {
      EXPECT_EQ(attrs[a.tag].int_value, a.value) << "tag " << a.tag;
      // A missing string is replaced by "(none)" so that a failure prints something readable in
      // place of a null pointer.
      if (a.string) EXPECT_STREQ(attrs[a.tag].string ? attrs[a.tag].string : "(none)", a.string) << "tag " << a.tag;
    }
  }
}

TEST_F(ArmMerge, HeaderFlags) {
  struct flags_case {
    const char *what;
    strings inputs;
    bool ok;
    strings messages;
  };
  // Where there are two inputs, the first gives the output its flags and the second is measured
  // against them; "plain" makes the output EABI 5. Version 4 is accepted into 5, version 3 is not.
  // A BE8 object is refused even as the first input. Between old-ABI objects an APCS mismatch is
  // an error, but missing interworking just warns and the merge succeeds.
  const flags_case cases[] = {
      {"BE8", {"flags-be8"}, false, {"error: merge-flags-be8.o is already in final BE8 format"}},
      {"EABI 4 into 5", {"plain", "flags-eabi4"}, true, {}},
      {"EABI 3 into 5",
       {"plain", "flags-eabi3"},
       false,
       {"error: source object merge-flags-eabi3.o has EABI version 3, but target out.o has EABI version 5"}},
      {"old ABI, APCS-26",
       {"flags-old-apcs26", "flags-old-plain"},
       false,
       {"error: merge-flags-old-plain.o is compiled for APCS-32, whereas target out.o uses APCS-26"}},
      {"old ABI, interworking",
       {"flags-old-interwork", "flags-old-plain"},
       true,
       {"warning: merge-flags-old-plain.o does not support interworking, whereas out.o does"}},
  };
  for (const flags_case &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    EXPECT_EQ(merge_inputs(c.inputs), c.ok);
    EXPECT_EQ(messages(), c.messages);
  }
}

TEST_F(ArmMerge, FirstInputSetsFlagsAndMachine) {
  zaf_file *in = input("merge-v7.o");
  ASSERT_NE(in, nullptr);
  // Puts the output on the default machine, the state from which the first input's machine is
  // taken over; the next line confirms that this precondition holds.
  ASSERT_TRUE(_zaf_generic_set_arch_mach(out.get(), ZAF_ARCH_ARM, 0));
  ASSERT_TRUE(zaf_file_arch_desc(out.get())->is_default);
  EXPECT_TRUE(in->target->merge_file_private(in, &params));
  // The EABI version sits in the top byte of the flags, so 0x05000000 is version 5 with no other
  // flag set.
  EXPECT_EQ(zaf_elf_data(out.get())->header.flags, 0x05000000u);
  EXPECT_EQ(zaf_elf_data(out.get())->output->header_flags_set, 1);
  // Guards the comparison that follows: if the input were machine 0 as well, equality would hold
  // even when nothing had been copied.
  EXPECT_NE(zaf_file_mach(in), 0u);
  EXPECT_EQ(zaf_file_mach(out.get()), zaf_file_mach(in));
  // The first input's attributes are the output's, marked initialised.
  EXPECT_EQ(zaf_elf_obj_attrs(out.get(), OBJ_ATTR_PROC)[0].int_value, 1u);
  EXPECT_EQ(zaf_elf_obj_attrs(out.get(), OBJ_ATTR_PROC)[6].int_value, 10u);
}

TEST_F(ArmMerge, BigEndianInputIntoLittleEndianOutput) {
  zaf_file *in = input("attrs-be.o");
  ASSERT_NE(in, nullptr);
  // Byte order is a reason for refusal in itself, reported both as a wrong-format error and as a
  // message naming the input.
  EXPECT_FALSE(in->target->merge_file_private(in, &params));
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
  EXPECT_EQ(messages(), strings{"attrs-be.o: compiled for a big endian system and target is little endian"});
}

TEST_F(ArmMerge, CombineCpuArch) {
  // Serves just to name a file in the messages; the architectures being combined come from the
  // arguments.
  zaf_file *in = input("merge-plain.o");
  ASSERT_NE(in, nullptr);
  struct arch_case {
    // A secondary of -1 means there is none. Otherwise it is a second architecture that the same
    // object is also compatible with.
    int out, out_secondary, in, in_secondary;
    int result, secondary;
  };
  // Three outcomes are covered. One side may include the other: 12 with 11 stays 12. Both may need
  // a third: 8 with 9 gives 10 in either order. Or the pair is kept as it is: 2 with 11 gives 2
  // with secondary 11. Such a pair collapses once something covers both, so 2 with 11 meeting 10
  // gives 10 and a secondary of -1.
  const arch_case cases[] = {
      {8, -1, 9, -1, 10, -1},   {9, -1, 8, -1, 10, -1},  {2, -1, 11, -1, 2, 11}, {11, -1, 2, -1, 2, 11},
      {5, 7, 3, -1, 5, 7},      {15, -1, 14, -1, 14, -1}, {2, 11, 10, -1, 10, -1}, {10, -1, 2, 11, 10, -1},
      {2, 11, 2, 11, 2, 11},    {12, -1, 11, -1, 12, -1}, {22, -1, 0, -1, 22, -1},
  };
  for (const arch_case &c : cases) {
    // The combiner reads the output's secondary through this pointer and writes the new one back,
    // so it works on a copy and the table row stays intact.
    int secondary = c.out_secondary;
    EXPECT_EQ(elf32_arm_combine_cpu_arch(in, c.out, &secondary, c.in, c.in_secondary), c.result)
        << c.out << " " << c.in;
    EXPECT_EQ(secondary, c.secondary) << c.out << " " << c.in;
  }
  // Confirms that the successful combinations were silent, so the messages compared at the end
  // come from the three failing calls.
  EXPECT_TRUE(messages().empty());
  // Conflicts and unknown values: -1 with the message; the combined v4T
  // with v6-M has a name of its own.
  int secondary = 11;
  EXPECT_EQ(elf32_arm_combine_cpu_arch(in, 2, &secondary, 15, -1), -1);
  // Cleared so that the 11 of the previous call does not pair with the 18 tried next.
  secondary = -1;
  EXPECT_EQ(elf32_arm_combine_cpu_arch(in, 18, &secondary, 10, -1), -1);
  // 23 is no known architecture, so the message has no name to give for it and mentions just the
  // file, unlike the two conflicts.
  EXPECT_EQ(elf32_arm_combine_cpu_arch(in, 23, &secondary, 10, -1), -1);
  EXPECT_EQ(messages(), (strings{"error: conflicting CPU architectures ARM v4T with v6-M vs ARM v8-R in merge-plain.o",
                                 "error: conflicting CPU architectures ARM v8.1-A vs ARM v7 in merge-plain.o",
                                 "error: merge-plain.o: unknown CPU architecture"}));
}

}  // namespace
