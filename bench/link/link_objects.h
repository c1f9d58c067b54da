// The inputs of one benchmark link: ARM objects opened by path and
// recognised, closed without writing when the link is done.  Header-only.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/link_steps.h"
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

// Writes and closes the output of a link that went well (ok); otherwise,
// or when writing fails, prints the link's messages and closes the output
// without writing.  True when the output was written.
inline bool close_linked_output(zaf_file *out, bool ok, const link_steps::session &session) {
  if (ok && zaf_close_file(out)) return true;
  for (const std::string &m : session.messages) fprintf(stderr, "%s\n", m.c_str());
  (void)zaf_close_without_write(out);
  return false;
}
