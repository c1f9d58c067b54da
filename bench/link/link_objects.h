// The inputs of one benchmark link: ARM objects opened by path and
// recognised, closed without writing when the link is done.  Header-only.
#pragma once

#include <memory>
#include <vector>

#include "zaf/libzaf.h"

struct closer {
  void operator()(zaf_file *file) const { (void)zaf_close_without_write(file); }
};

struct link_objects {
  std::vector<std::unique_ptr<zaf_file, closer>> owned;
  std::vector<zaf_file *> files;

  // Opens the count objects of paths; false when one is missing or no object.
  bool open(int count, char **paths) {
    for (int i = 0; i < count; i++) {
      zaf_file *file = zaf_open_input(paths[i], nullptr);
      if (!file || !zaf_identify_format(file, ZAF_FORMAT_OBJECT)) return false;
      owned.emplace_back(file);
      files.push_back(file);
    }
    return true;
  }
};
