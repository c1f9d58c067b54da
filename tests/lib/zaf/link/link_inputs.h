// Helpers of the tests that play a link without a driver: fixtures opened
// as link inputs under short names, a new ARM output, zero-filled link
// parameters whose callbacks record every message, and messages with the
// temporary output path replaced by "out.o".
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"

namespace zt {

// Messages that reached the link callbacks.  The link directives %W and %v
// print a number in hex without prefix, %pB a file's name, %pA a section's,
// %s a string and %pT a symbol's name.
inline std::vector<std::string> callback_messages;

inline void record_link_message(const char *format, va_list args) {
  std::string text;
  for (const char *p = format; *p; p++) {
    if (*p != '%') {
      text += *p;
      continue;
    }
    p++;
    char number[32];
    if (*p == 'W' || *p == 'v') {
      snprintf(number, sizeof number, "%llx", static_cast<unsigned long long>(va_arg(args, uint64_t)));
      text += number;
    } else if (*p == 'p' && p[1] == 'B') {
      p++;
      text += va_arg(args, zaf_file *)->path;
    } else if (*p == 'p' && p[1] == 'A') {
      p++;
      text += va_arg(args, zaf_sect *)->name;
    } else if (*p == 's' || (*p == 'p' && p[1] == 'T')) {
      if (*p == 'p') p++;
      text += va_arg(args, const char *);
    } else if (*p == 'F' || *p == 'P') {
      text += std::string("%") + *p;
    } else {
      text += '%';
      text += *p;
    }
  }
  callback_messages.push_back(text);
}

inline void record_callback(const char *format, ...) {
  va_list args;
  va_start(args, format);
  record_link_message(format, args);
  va_end(args);
}

// The callbacks that take no format, each recorded as one line naming it
// and its arguments; add_archive_member and notice answer yes unless
// refuse_notice says otherwise.
inline bool refuse_notice = false;

inline std::string entry_name(const zaf_link_sym *entry) { return entry ? entry->key : "-"; }
inline std::string file_name(const zaf_file *file) { return file ? file->path : "-"; }

inline void record_line(std::string line) { callback_messages.push_back(std::move(line)); }

inline const zaf_link_callbacks recording_callbacks = [] {
  zaf_link_callbacks c{};
  c.add_archive_member = [](zaf_link_params *, zaf_file *member, const char *name, zaf_file **) {
    record_line("add_archive_member " + file_name(member) + " " + name);
    return true;
  };
  c.multiple_definition = [](zaf_link_params *, zaf_link_sym *entry, zaf_file *, zaf_sect *, uint64_t) {
    record_line("multiple_definition " + entry_name(entry));
  };
  c.multiple_common = [](zaf_link_params *, zaf_link_sym *entry, zaf_file *, zaf_link_sym_kind kind,
                         uint64_t size) {
    record_line("multiple_common " + entry_name(entry) + " " + std::to_string(kind) + " " + std::to_string(size));
  };
  c.add_to_set = [](zaf_link_params *, zaf_link_sym *entry, zaf_reloc_code, zaf_file *, zaf_sect *, uint64_t) {
    record_line("add_to_set " + entry_name(entry));
  };
  c.constructor = [](zaf_link_params *, bool is_constructor, const char *name, zaf_file *, zaf_sect *,
                     uint64_t) { record_line(std::string("constructor ") + (is_constructor ? "I " : "D ") + name); };
  c.warning = [](zaf_link_params *, const char *text, const char *name, zaf_file *file, zaf_sect *, uint64_t) {
    record_line(std::string("warning ") + (text ? text : "-") + " " + (name ? name : "-") + " " + file_name(file));
  };
  c.undefined_symbol = [](zaf_link_params *, const char *name, zaf_file *, zaf_sect *, uint64_t, bool) {
    record_line(std::string("undefined_symbol ") + name);
  };
  c.reloc_overflow = [](zaf_link_params *, zaf_link_sym *, const char *name, const char *reloc_name, int64_t addend,
                        zaf_file *, zaf_sect *, uint64_t) {
    record_line(std::string("reloc_overflow ") + (name ? name : "-") + " " + (reloc_name ? reloc_name : "-") + " " +
                std::to_string(addend));
  };
  c.reloc_dangerous = [](zaf_link_params *, const char *message, zaf_file *, zaf_sect *, uint64_t) {
    record_line(std::string("reloc_dangerous ") + message);
  };
  c.unattached_reloc = [](zaf_link_params *, const char *name, zaf_file *, zaf_sect *, uint64_t) {
    record_line(std::string("unattached_reloc ") + name);
  };
  c.notice = [](zaf_link_params *, zaf_link_sym *entry, zaf_link_sym *, zaf_file *, zaf_sect *, uint64_t,
                uint32_t) {
    record_line("notice " + entry_name(entry));
    return !refuse_notice;
  };
  c.error_message = record_callback;
  c.info_message = record_callback;
  c.map_message = record_callback;
  return c;
}();

class link_test : public recording_test {
 protected:
  void SetUp() override {
    recording_test::SetUp();
    reset();
  }

  // A fresh output, parameters and message lists, for the next case.
  void reset() {
    recorded_messages.clear();
    callback_messages.clear();
    refuse_notice = false;
    inputs.clear();
    images.clear();
    out.reset();
    out = new_output_object(dir, "out.o");
    ASSERT_TRUE(out);
    params = {};
    params.output = out.get();
    params.callbacks = &recording_callbacks;
    tail = &params.first_input;
  }

  // A fixture opened as an object under its own name, chained through
  // link_next behind the earlier inputs; null when it is not recognised.
  zaf_file *input(const std::string &name) {
    auto bytes = std::make_unique<std::string>(fixture_bytes(name));
    file_ptr file(zaf_open_callbacks(name.c_str(), nullptr, string_open, bytes.get(), string_pread, nullptr,
                                     string_stat));
    if (!file || !zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT)) return nullptr;
    zaf_file *f = file.get();
    images.push_back(std::move(bytes));
    inputs.push_back(std::move(file));
    *tail = f;
    tail = &f->link_next;
    return f;
  }

  // A fixture opened as an archive, a link input; null when it is not
  // recognised.  Not chained: archives are walked, not linked whole.
  zaf_file *archive(const std::string &name) {
    auto bytes = std::make_unique<std::string>(fixture_bytes(name));
    file_ptr file(zaf_open_callbacks(name.c_str(), nullptr, string_open, bytes.get(), string_pread, nullptr,
                                     string_stat));
    if (!file || !zaf_identify_format(file.get(), ZAF_FORMAT_ARCHIVE)) return nullptr;
    zaf_file *f = file.get();
    f->linker_input = 1;
    images.push_back(std::move(bytes));
    inputs.push_back(std::move(file));
    return f;
  }

  // Library and callback messages, the output's path shown as "out.o".
  std::vector<std::string> messages() const {
    std::vector<std::string> all = recorded_messages;
    all.insert(all.end(), callback_messages.begin(), callback_messages.end());
    const std::string path = out->path;
    for (std::string &m : all) {
      for (size_t at; (at = m.find(path)) != std::string::npos;) m.replace(at, path.size(), "out.o");
    }
    return all;
  }

  temp_dir dir;
  file_ptr out;
  zaf_link_params params{};
  std::vector<std::unique_ptr<std::string>> images;  // outlive their files
  std::vector<file_ptr> inputs;
  zaf_file **tail = &params.first_input;
};

}  // namespace zt
