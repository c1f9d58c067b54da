// A link test whose output owns an ARM link table: assertion reports are
// recorded rather than printed, and the table is freed after each case.
#pragma once

#include <string>
#include <vector>

#include "lib/zaf/file_support.h"
#include "lib/zaf/link/link_inputs.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/elf/elf-zaf.h"

namespace zt {

// Gives an output the architecture its link decides by: Tag_CPU_arch, and
// the profile and Tag_THUMB_ISA_use where not 0.
inline bool set_arm_arch(zaf_file *file, int arch, char profile = 0, int thumb_isa = 0) {
  return zaf_elf_add_obj_attr_int(file, OBJ_ATTR_PROC, 6, static_cast<uint32_t>(arch)) &&
         (!profile || zaf_elf_add_obj_attr_int(file, OBJ_ATTR_PROC, 7, static_cast<uint32_t>(profile))) &&
         (!thumb_isa || zaf_elf_add_obj_attr_int(file, OBJ_ATTR_PROC, 9, static_cast<uint32_t>(thumb_isa)));
}

class arm_link_table_test : public link_test {
 protected:
  void SetUp() override {
    link_test::SetUp();
    recorded_assertions.clear();
    previous_assert_ = zaf_set_assert_handler(record_assertion);
  }
  void TearDown() override {
    release();
    zaf_set_assert_handler(previous_assert_);
    link_test::TearDown();
  }

  // Frees the output's table.
  void release() {
    if (out && out->link_symtab) out->link_symtab->free_fn(out.get());
    params.symtab = nullptr;
    table = nullptr;
  }

  // A fresh output of the vector, named directly (the NaCl and VxWorks
  // vectors cannot be found by name), as the link's output.
  void use_output(const zaf_target_ops *vec) {
    release();
    out.reset();
    const std::string path = dir.path() + "/out.o";
    file_ptr file(zaf_open_mode(path.c_str(), "elf32-littlearm", "w", -1));
    ASSERT_TRUE(file);
    file->target = vec;
    ASSERT_TRUE(zaf_declare_format(file.get(), ZAF_FORMAT_OBJECT));
    out = std::move(file);
    params.output = out.get();
  }

  // The assertion reports, each without the version before the unit.
  static std::vector<std::string> assertions() {
    std::vector<std::string> result;
    for (const std::string &a : recorded_assertions) result.push_back(a.substr(a.rfind(' ') + 1));
    return result;
  }

  elf32_arm_link_symtab *table = nullptr;

 private:
  zaf_assert_handler previous_assert_ = nullptr;
};

}  // namespace zt
