// A link test whose output owns an ARM link table: assertion reports are
// recorded rather than printed, and the table is freed after each case.
#pragma once

#include <string>
#include <vector>

#include "lib/zaf/file_support.h"
#include "lib/zaf/link/link_inputs.h"
#include "zaf/arm/elf32-arm-link.h"

namespace zt {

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
