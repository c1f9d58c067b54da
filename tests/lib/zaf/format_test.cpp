// Format detection over injected format vectors: the named vector first,
// the default vector at once, raw binary only when named, archive fallbacks,
// match ranks and ambiguity, the plugin vector, the messages recognisers
// emit, a recogniser that refuses on its second run, a failed detection
// leaving the file as it was; then the intermediate-language kind, format
// declaration and the real target list; and that passing over the vectors
// that refuse a file from its first bytes changes no answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "file_support.h"
#include "support/run.h"
#include "zaf/format-quick.h"
#include "zaf/targets.h"

namespace {

// How a fake vector's recogniser behaves.
struct fake_section {
  const char *name;
  uint64_t file_pos;
  uint64_t size;
};

struct fake_behaviour {
  uint32_t kinds = 0;                 // bit 1 << kind for each kind it matches
  int matches_left = -1;              // refuses after this many matches (-1: never)
  bool symbol_map = true;             // an archive match finds a symbol map
  bool member_wrong_format = false;   // an archive match leaves ZAF_E_MEMBER_WRONG_FORMAT
  uint32_t set_flags = 0;             // added to the file's flags on a match
  std::vector<std::string> messages;  // reported on every attempt
  std::vector<fake_section> sections;  // made on a match
};

std::map<const zaf_target_ops *, fake_behaviour> behaviours;
std::vector<std::string> tried;     // vector names in the order recognisers ran
std::vector<std::string> cleanups;  // "cleanup:<name of the format data>"

struct fake_data {
  const char *name;
};

void fake_cleanup(zaf_file *file) {
  auto *data = static_cast<fake_data *>(file->format_data);
  cleanups.push_back(std::string("cleanup:") + (data ? data->name : "(none)"));
}

// Every attempt leaves traces in the file (format data, a section, flags,
// counters); only a match reports success.
zaf_cleanup_fn fake_recognise(zaf_file *file, zaf_format_kind kind) {
  const char *name = file->target->target_name;
  tried.push_back(name);
  fake_behaviour &b = behaviours[file->target];
  for (const std::string &message : b.messages) _zaf_report_error("%pB: %s", file, message.c_str());

  auto *data = zaf_pool_new<fake_data>(file, 1);
  data->name = name;
  file->format_data = data;
  file->start_address = 0x1234;
  file->symbol_count = 7;
  file->damage_warned = 1;
  if (const zaf_arch_desc *arm = zaf_lookup_arch(ZAF_ARCH_ARM, 0)) file->arch = arm;
  // Section creation fails only when the library lock is refused.
  (void)zaf_new_section(file, name);

  bool match = (b.kinds & (1u << kind)) && b.matches_left != 0;
  if (!match) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return nullptr;
  }
  if (b.matches_left > 0) b.matches_left--;
  file->flags |= b.set_flags;
  for (const fake_section &s : b.sections) {
    if (zaf_sect *section = zaf_new_section_flags(file, s.name, ZAF_SECT_CONTENTS)) {
      section->file_pos = s.file_pos;
      section->size = s.size;
    }
  }
  if (kind == ZAF_FORMAT_ARCHIVE) {
    file->has_symbol_map = b.symbol_map;
    if (b.member_wrong_format) zaf_set_error(ZAF_E_MEMBER_WRONG_FORMAT);
  }
  return fake_cleanup;
}

template <zaf_format_kind Kind>
zaf_cleanup_fn recognise_as(zaf_file *file) {
  return fake_recognise(file, Kind);
}

constexpr zaf_target_ops fake_vector(const char *name, uint8_t rank, zaf_flavour flavour = ZAF_FLAVOUR_SREC) {
  zaf_target_ops v = zaf_make_vector(zaf_default_vector_ops, {
                                                                 .target_name = name,
                                                                 .format_flavour = flavour,
                                                                 .data_byte_order = ZAF_ORDER_UNKNOWN,
                                                                 .header_byte_order = ZAF_ORDER_UNKNOWN,
                                                                 .valid_object_flags = 0,
                                                                 .valid_section_flags = 0,
                                                                 .archive_name_pad_char = ' ',
                                                                 .archive_name_limit = 16,
                                                                 .match_rank = rank,
                                                             });
  v.recognise[ZAF_FORMAT_OBJECT] = recognise_as<ZAF_FORMAT_OBJECT>;
  v.recognise[ZAF_FORMAT_ARCHIVE] = recognise_as<ZAF_FORMAT_ARCHIVE>;
  v.recognise[ZAF_FORMAT_CORE] = recognise_as<ZAF_FORMAT_CORE>;
  // Archives detected here carry no archive state to close.
  v.on_close = _zaf_generic_return_true;
  return v;
}

constinit const zaf_target_ops vec_a = fake_vector("fake-a", 1);
constinit const zaf_target_ops vec_b = fake_vector("fake-b", 1);
constinit const zaf_target_ops vec_c = fake_vector("fake-c", 2);
constinit const zaf_target_ops vec_default = fake_vector("fake-default", 1);
constinit const zaf_target_ops vec_binary = fake_vector("fake-binary", 255);
constinit const zaf_target_ops vec_plugin = fake_vector("fake-plugin", 255);
constinit const zaf_target_ops vec_elf = fake_vector("fake-elf", 1, ZAF_FLAVOUR_ELF);

constexpr uint32_t OBJECT = 1u << ZAF_FORMAT_OBJECT;
constexpr uint32_t ARCHIVE = 1u << ZAF_FORMAT_ARCHIVE;

using zt::section_names;

std::vector<std::string> name_list(const char **names) {
  std::vector<std::string> out;
  for (const char **n = names; n && *n; n++) out.push_back(*n);
  return out;
}

const char *data_name(zaf_file *file) {
  return file->format_data ? static_cast<fake_data *>(file->format_data)->name : nullptr;
}

using strings = std::vector<std::string>;

class DetectTest : public zt::zaf_test {
 protected:
  void SetUp() override {
    zt::zaf_test::SetUp();
    behaviours.clear();
    tried.clear();
    cleanups.clear();
    zt::recorded_messages.clear();
    zaf_set_error_handler(zt::record_message);
    bytes = std::string(64, 'x');
  }

  // A file read through callbacks; named makes target its named vector,
  // otherwise it starts with the default vector.
  zt::file_ptr open(const zaf_target_ops *named = nullptr) {
    zaf_file *file = zaf_open_callbacks("in.o", nullptr, zt::string_open, &bytes, zt::string_pread, nullptr,
                                        zt::string_stat);
    EXPECT_NE(file, nullptr);
    file->target = named ? named : &vec_default;
    file->target_defaulted = named ? 0 : 1;
    return zt::file_ptr(file);
  }

  bool detect(zaf_file *file, zaf_format_kind kind, std::vector<const zaf_target_ops *> list,
              const char ***matching = nullptr, bool plugins_loaded = false) {
    list.push_back(nullptr);
    zaf_detect_vectors vectors = {list.data(), &vec_binary, &vec_plugin, &vec_default, plugins_loaded};
    tried.clear();
    cleanups.clear();
    return _zaf_identify_format_among(file, kind, matching, vectors);
  }

  // What a freshly opened file looks like, to compare after a failure.
  void expect_untouched(zaf_file *file, const zaf_target_ops *start, uint32_t flags) {
    EXPECT_EQ(file->format, ZAF_FORMAT_UNKNOWN);
    EXPECT_EQ(file->target, start);
    EXPECT_EQ(file->format_data, nullptr);
    EXPECT_EQ(file->sections, nullptr);
    EXPECT_EQ(file->last_section, nullptr);
    EXPECT_EQ(file->section_count, 0u);
    EXPECT_EQ(file->section_table.entry_count, 0u);
    EXPECT_EQ(file->arch, &zaf_unknown_arch);
    EXPECT_EQ(file->flags, flags);
    EXPECT_EQ(file->symbol_count, 0u);
    EXPECT_EQ(file->start_address, 0u);
    EXPECT_FALSE(file->damage_warned);
    EXPECT_FALSE(file->uncloseable);
  }

  std::string bytes;
};

// ---- Order of attempts ------------------------------------------------------------------------------

TEST_F(DetectTest, NamedVectorFirstAndNotRetried) {
  behaviours[&vec_b].kinds = OBJECT;
  behaviours[&vec_a].kinds = OBJECT;
  {
    zt::file_ptr file = open(&vec_b);
    ASSERT_TRUE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_a, &vec_b, &vec_c}));
    EXPECT_EQ(tried, strings({"fake-b"}));
    EXPECT_EQ(file->target, &vec_b);
    EXPECT_EQ(file->format, ZAF_FORMAT_OBJECT);
    EXPECT_EQ(section_names(file.get()), strings({"fake-b"}));
  }
  behaviours[&vec_b].kinds = 0;
  zt::file_ptr file = open(&vec_b);
  ASSERT_TRUE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_a, &vec_b, &vec_c}));
  EXPECT_EQ(tried, strings({"fake-b", "fake-a", "fake-c"}));
  EXPECT_EQ(file->target, &vec_a);
  EXPECT_STREQ(data_name(file.get()), "fake-a");
  EXPECT_EQ(section_names(file.get()), strings({"fake-a"}));
}

TEST_F(DetectTest, DefaultVectorAcceptedAtOnce) {
  behaviours[&vec_a].kinds = OBJECT;
  behaviours[&vec_a].set_flags = ZAF_FILE_EXECUTABLE;
  behaviours[&vec_default].kinds = OBJECT;
  zt::file_ptr file = open();
  uint32_t flags = file->flags;
  ASSERT_TRUE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_a, &vec_default, &vec_b}));
  EXPECT_EQ(tried, strings({"fake-a", "fake-default"}));
  EXPECT_EQ(file->target, &vec_default);
  EXPECT_STREQ(data_name(file.get()), "fake-default");
  EXPECT_EQ(section_names(file.get()), strings({"fake-default"}));
  EXPECT_EQ(file->flags, flags) << "the earlier match's flags are gone";
  // The earlier match, held aside, is undone with its own format data.
  EXPECT_EQ(cleanups, strings({"cleanup:fake-a"}));
}

TEST_F(DetectTest, RawBinaryOnlyWhenNamed) {
  behaviours[&vec_binary].kinds = OBJECT;
  behaviours[&vec_a].kinds = ARCHIVE;
  {
    zt::file_ptr file = open();
    EXPECT_FALSE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_a, &vec_binary}));
    EXPECT_EQ(tried, strings({"fake-a"}));
    EXPECT_EQ(zaf_last_error(), ZAF_E_FORMAT_UNKNOWN);
  }
  {
    zt::file_ptr file = open(&vec_binary);
    EXPECT_TRUE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_a, &vec_binary}));
    EXPECT_EQ(tried, strings({"fake-binary"}));
  }
  // Named for an archive: no other vector is tried, even one that would match.
  zt::file_ptr file = open(&vec_binary);
  uint32_t flags = file->flags;
  EXPECT_FALSE(detect(file.get(), ZAF_FORMAT_ARCHIVE, {&vec_a, &vec_binary}));
  EXPECT_EQ(tried, strings({"fake-binary"}));
  EXPECT_EQ(zaf_last_error(), ZAF_E_FORMAT_UNKNOWN);
  EXPECT_STREQ(zaf_status_text(zaf_last_error()), "file format not recognized");
  expect_untouched(file.get(), &vec_binary, flags);
}

// ---- Archive fallbacks -------------------------------------------------------------------------------

TEST_F(DetectTest, ArchiveFallbacksOnlyWhenNothingElseMatched) {
  struct row {
    const char *what;
    fake_behaviour a, b, d;
    bool with_list;
    bool result;
    const zaf_target_ops *answer;
    zaf_status error;
  };
  fake_behaviour none;
  fake_behaviour no_map{.kinds = ARCHIVE, .symbol_map = false};
  fake_behaviour bad_member{.kinds = ARCHIVE, .member_wrong_format = true};
  fake_behaviour with_map{.kinds = ARCHIVE};
  const row rows[] = {
      {"a full match wins over a fallback", no_map, with_map, none, false, true, &vec_b, ZAF_E_OK},
      {"a lone fallback is taken", no_map, none, none, false, true, &vec_a, ZAF_E_OK},
      {"a member in the wrong format makes a fallback", bad_member, none, none, false, true, &vec_a, ZAF_E_OK},
      {"two fallbacks are ambiguous", no_map, no_map, none, false, false, nullptr, ZAF_E_FORMAT_AMBIGUOUS},
      {"with the list the first fallback is taken", no_map, no_map, none, true, true, &vec_a, ZAF_E_OK},
      {"the default as a fallback wins", no_map, no_map, no_map, false, true, &vec_default, ZAF_E_OK},
      {"the default with a map is taken at once", no_map, none, with_map, false, true, &vec_default, ZAF_E_OK},
  };
  for (const row &r : rows) {
    behaviours.clear();
    behaviours[&vec_a] = r.a;
    behaviours[&vec_b] = r.b;
    behaviours[&vec_default] = r.d;
    zt::file_ptr file = open();
    const char **names = nullptr;
    zaf_set_error(ZAF_E_OK);
    bool result = detect(file.get(), ZAF_FORMAT_ARCHIVE, {&vec_a, &vec_default, &vec_b},
                         r.with_list ? &names : nullptr);
    EXPECT_EQ(result, r.result) << r.what;
    if (r.result) {
      EXPECT_EQ(file->target, r.answer) << r.what;
      EXPECT_STREQ(data_name(file.get()), r.answer->target_name) << r.what;
      EXPECT_EQ(file->format, ZAF_FORMAT_ARCHIVE) << r.what;
    } else {
      EXPECT_EQ(zaf_last_error(), r.error) << r.what;
      EXPECT_EQ(file->target, &vec_default) << r.what;
    }
    free(names);
  }
}

// ---- Ranks and ambiguity -------------------------------------------------------------------------------

TEST_F(DetectTest, LowerRankWinsAndItsStateIsRebuilt) {
  behaviours[&vec_c].kinds = OBJECT;
  behaviours[&vec_a].kinds = OBJECT;
  zt::file_ptr file = open();
  uint32_t next_id = _zaf_next_section_id;
  ASSERT_TRUE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_c, &vec_a}));
  EXPECT_EQ(file->target, &vec_a);
  // The first match (held) was the worse one: the winner runs again.
  EXPECT_EQ(tried, strings({"fake-c", "fake-a", "fake-a"}));
  EXPECT_STREQ(data_name(file.get()), "fake-a");
  EXPECT_EQ(section_names(file.get()), strings({"fake-a"}));
  // Section ids of discarded attempts are used again.
  EXPECT_EQ(file->sections->id, next_id);
  EXPECT_EQ(_zaf_next_section_id, next_id + 1);
  EXPECT_EQ(cleanups, strings({"cleanup:fake-a", "cleanup:fake-c"}));
}

TEST_F(DetectTest, HeldFirstMatchIsKeptWhenItWins) {
  behaviours[&vec_a].kinds = OBJECT;
  behaviours[&vec_a].set_flags = ZAF_FILE_RELOCS;
  behaviours[&vec_c].kinds = OBJECT;
  behaviours[&vec_c].set_flags = ZAF_FILE_EXECUTABLE;
  zt::file_ptr file = open();
  uint32_t flags = file->flags;
  uint32_t next_id = _zaf_next_section_id;
  ASSERT_TRUE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_a, &vec_c}));
  EXPECT_EQ(tried, strings({"fake-a", "fake-c"}));
  EXPECT_EQ(file->target, &vec_a);
  EXPECT_STREQ(data_name(file.get()), "fake-a");
  EXPECT_EQ(section_names(file.get()), strings({"fake-a"}));
  EXPECT_EQ(zaf_find_section(file.get(), "fake-c"), nullptr);
  EXPECT_EQ(file->flags, flags | ZAF_FILE_RELOCS);
  EXPECT_EQ(file->sections->id, next_id);
  EXPECT_EQ(_zaf_next_section_id, next_id + 1);
  EXPECT_EQ(cleanups, strings({"cleanup:fake-c"}));
}

TEST_F(DetectTest, EqualBestRanks) {
  struct row {
    const char *what;
    std::vector<const zaf_target_ops *> matching_vectors;
    bool with_list;
    const zaf_target_ops *answer;  // null: ambiguous
    strings names;
  };
  const row rows[] = {
      {"two at the best rank", {&vec_a, &vec_b}, false, nullptr, {}},
      {"two at the best rank, with the list", {&vec_a, &vec_b}, true, nullptr, {"fake-a", "fake-b"}},
      {"one worse match, without the list", {&vec_a, &vec_b, &vec_c}, false, nullptr, {}},
      {"one worse match: first best in list order", {&vec_c, &vec_b, &vec_a}, true, &vec_b, {}},
  };
  for (const row &r : rows) {
    behaviours.clear();
    for (const zaf_target_ops *v : r.matching_vectors) behaviours[v].kinds = OBJECT;
    zt::file_ptr file = open();
    uint32_t flags = file->flags;
    const char **names = reinterpret_cast<const char **>(1);
    bool result = detect(file.get(), ZAF_FORMAT_OBJECT, r.matching_vectors, r.with_list ? &names : nullptr);
    if (r.answer) {
      EXPECT_TRUE(result) << r.what;
      EXPECT_EQ(file->target, r.answer) << r.what;
      EXPECT_STREQ(data_name(file.get()), r.answer->target_name) << r.what;
      if (r.with_list) EXPECT_EQ(names, nullptr) << r.what;
    } else {
      EXPECT_FALSE(result) << r.what;
      EXPECT_EQ(zaf_last_error(), ZAF_E_FORMAT_AMBIGUOUS) << r.what;
      if (r.with_list) EXPECT_EQ(name_list(names), r.names) << r.what;
      expect_untouched(file.get(), &vec_default, flags);
      // Every match was undone.
      EXPECT_EQ(cleanups.size(), r.matching_vectors.size()) << r.what;
    }
    if (r.with_list) free(names);
  }
}

TEST_F(DetectTest, NoMatchLeavesTheFileAsItWas) {
  zt::file_ptr file = open(&vec_b);
  uint32_t flags = file->flags;
  uint32_t next_id = _zaf_next_section_id;
  const char **names = nullptr;
  EXPECT_FALSE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_a, &vec_b, &vec_c}, &names));
  EXPECT_EQ(zaf_last_error(), ZAF_E_FORMAT_UNKNOWN);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(tried, strings({"fake-b", "fake-a", "fake-c"}));
  expect_untouched(file.get(), &vec_b, flags);
  EXPECT_EQ(_zaf_next_section_id, next_id);
  EXPECT_TRUE(cleanups.empty());
  // The file can be detected again afterwards.
  behaviours[&vec_c].kinds = OBJECT;
  EXPECT_TRUE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_a, &vec_c}));
  EXPECT_EQ(file->target, &vec_c);
}

TEST_F(DetectTest, SecondRunThatRefusesFailsTheDetection) {
  behaviours[&vec_c].kinds = OBJECT;
  behaviours[&vec_a].kinds = OBJECT;
  behaviours[&vec_a].matches_left = 1;
  zt::file_ptr file = open();
  uint32_t flags = file->flags;
  EXPECT_FALSE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_c, &vec_a}));
  EXPECT_EQ(tried, strings({"fake-c", "fake-a", "fake-a"}));
  // The assertion report is the one message captured, so it is printed.
  ASSERT_EQ(zt::recorded_messages.size(), 1u);
  EXPECT_NE(zt::recorded_messages[0].find("assertion fail format:"), std::string::npos)
      << zt::recorded_messages[0];
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
  expect_untouched(file.get(), &vec_default, flags);
}

// ---- The plugin vector ---------------------------------------------------------------------------------

TEST_F(DetectTest, PluginOnlyWhileNothingButFallbacksMatched) {
  struct row {
    const char *what;
    zaf_format_kind kind;
    fake_behaviour a;
    bool plugins_loaded;
    bool plugin_tried;
  };
  const row rows[] = {
      {"nothing matched yet", ZAF_FORMAT_OBJECT, {}, false, true},
      {"after a match", ZAF_FORMAT_OBJECT, {.kinds = OBJECT}, false, false},
      {"after an archive fallback", ZAF_FORMAT_ARCHIVE, {.kinds = ARCHIVE, .symbol_map = false}, false, true},
      {"plugins loaded", ZAF_FORMAT_OBJECT, {}, true, false},
  };
  for (const row &r : rows) {
    behaviours.clear();
    behaviours[&vec_a] = r.a;
    zt::file_ptr file = open();
    (void)detect(file.get(), r.kind, {&vec_a, &vec_plugin, &vec_c}, nullptr, r.plugins_loaded);
    bool plugin_tried = std::find(tried.begin(), tried.end(), "fake-plugin") != tried.end();
    EXPECT_EQ(plugin_tried, r.plugin_tried) << r.what;
  }
}

// ---- Messages ------------------------------------------------------------------------------------------

TEST_F(DetectTest, MessagesOfTheAcceptedVectorOnly) {
  behaviours[&vec_a].messages = {"a one", "a two"};
  behaviours[&vec_b].messages = {"b one"};
  behaviours[&vec_b].kinds = OBJECT;
  behaviours[&vec_c].messages = {"c one"};
  behaviours[&vec_c].kinds = OBJECT;
  zt::file_ptr file = open();
  ASSERT_TRUE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_a, &vec_c, &vec_b}));
  EXPECT_EQ(file->target, &vec_b);
  // The winner ran twice (the held match was another); what it said is
  // printed once.
  EXPECT_EQ(tried, strings({"fake-a", "fake-c", "fake-b", "fake-b"}));
  EXPECT_EQ(zt::recorded_messages, strings({"in.o: b one"}));
}

TEST_F(DetectTest, MessagesOnFailureOnlyWhenAllAgree) {
  struct row {
    const char *what;
    strings a, b;
    strings printed;
  };
  const row rows[] = {
      {"the same list from all", {"m1", "m2"}, {"m1", "m2"}, {"in.o: m1", "in.o: m2"}},
      {"one vector silent", {"m1"}, {}, {"in.o: m1"}},
      {"different texts", {"m1"}, {"m2"}, {}},
      {"different lengths", {"m1"}, {"m1", "m2"}, {}},
  };
  for (const row &r : rows) {
    behaviours.clear();
    behaviours[&vec_a].messages = r.a;
    behaviours[&vec_b].messages = r.b;
    zt::recorded_messages.clear();
    zt::file_ptr file = open();
    EXPECT_FALSE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_a, &vec_b}));
    EXPECT_EQ(zt::recorded_messages, r.printed) << r.what;
  }
  // Messages reach the handler directly again afterwards.
  zt::recorded_messages.clear();
  _zaf_report_error("after");
  EXPECT_EQ(zt::recorded_messages, strings({"after"}));
}

// ---- Calls that detect nothing ----------------------------------------------------------------------------

TEST_F(DetectTest, DetectedFileOnlyComparesKinds) {
  behaviours[&vec_a].kinds = OBJECT;
  zt::file_ptr file = open();
  ASSERT_TRUE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_a}));
  EXPECT_TRUE(detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_a}));
  EXPECT_FALSE(detect(file.get(), ZAF_FORMAT_ARCHIVE, {&vec_a}));
  EXPECT_TRUE(tried.empty());
  EXPECT_EQ(file->format, ZAF_FORMAT_OBJECT);
}

TEST_F(DetectTest, OnlyFilesOpenForReading) {
  zaf_file *file = _zaf_file_create();
  ASSERT_NE(file, nullptr);
  file->target = &vec_a;
  file->direction = ZAF_DIRECTION_WRITE;
  const char **names = reinterpret_cast<const char **>(1);
  EXPECT_FALSE(detect(file, ZAF_FORMAT_OBJECT, {&vec_a}, &names));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_EQ(names, nullptr);
  // Nor a file whose format value is corrupt.
  file->direction = ZAF_DIRECTION_READ;
  file->format = 5;
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(detect(file, ZAF_FORMAT_OBJECT, {&vec_a}));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_TRUE(tried.empty());
  file->format = ZAF_FORMAT_UNKNOWN;
  _zaf_file_free(file);
}

// A refused lock at any point of a detection leaves the file as it was.
int lock_calls;
int refuse_lock_call = -1;

TEST_F(DetectTest, RefusedLockLeavesTheFileAsItWas) {
  ASSERT_TRUE(zaf_thread_init([](void *) { return lock_calls++ != refuse_lock_call; },
                              [](void *) { return true; }, nullptr));
  behaviours[&vec_c].kinds = OBJECT;
  behaviours[&vec_a].kinds = OBJECT;
  int refusals = 0;
  for (int n = 0; n < 1000; n++) {
    zt::file_ptr file = open();
    uint32_t flags = file->flags;
    lock_calls = 0;
    refuse_lock_call = n;
    bool succeeded = detect(file.get(), ZAF_FORMAT_OBJECT, {&vec_c, &vec_a});
    refuse_lock_call = -1;
    if (lock_calls <= n) {
      // Every lock call of a whole detection was granted.
      EXPECT_TRUE(succeeded);
      EXPECT_EQ(file->target, &vec_a);
      break;
    }
    if (!succeeded) {
      SCOPED_TRACE("lock call " + std::to_string(n) + " refused");
      refusals++;
      expect_untouched(file.get(), &vec_default, flags);
      zt::recorded_messages.clear();
      _zaf_report_error("after");
      EXPECT_EQ(zt::recorded_messages, strings({"after"}));
    }
  }
  EXPECT_GT(refusals, 1);
}

// ---- Intermediate-language kind -------------------------------------------------------------------------

TEST_F(DetectTest, IntermediateLanguageKind) {
  // Headers: 16-bit major version, 16-bit minor version, slim flag.
  const std::string slim("\x01\x00\x00\x00\x01\x00\x00\x00", 8);
  const std::string fat("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
  const std::string slim_unversioned("\x00\x00\x00\x00\x01\x00\x00\x00", 8);
  const std::string fat_unversioned("\x00\x00\x00\x00\x00\x00\x00\x00", 8);
  struct row {
    const char *what;
    const zaf_target_ops *vector;
    uint32_t flags;
    std::vector<std::pair<const char *, std::string>> sections;
    unsigned kind;
    bool object_only;
  };
  const row rows[] = {
      {"plain object", &vec_a, 0, {{".text", "code"}}, 1, false},
      {"slim", &vec_a, 0, {{".gnu.lto_.lto.1", slim}}, 2, false},
      {"fat", &vec_a, 0, {{".gnu.lto_.lto.1", fat}}, 3, false},
      {"an unversioned header lets a later one count",
       &vec_a, 0, {{".gnu.lto_.lto.1", fat_unversioned}, {".gnu.lto_.lto.2", slim}}, 2, false},
      {"a versioned header is the last one read",
       &vec_a, 0, {{".gnu.lto_.lto.1", fat}, {".gnu.lto_.lto.2", slim}}, 3, false},
      {"an unversioned header alone still counts", &vec_a, 0, {{".gnu.lto_.lto.1", slim_unversioned}}, 2, false},
      {"a header too short to read", &vec_a, 0, {{".gnu.lto_.lto.1", "\x01\x00"}}, 1, false},
      {"object-only section", &vec_a, 0, {{".gnu.lto_.lto.1", slim}, {".gnu_object_only", "x"}}, 4, true},
      {"shared object", &vec_a, ZAF_FILE_DYNAMIC, {{".gnu_object_only", "x"}}, 0, false},
      {"non-ELF executable", &vec_a, ZAF_FILE_EXECUTABLE, {{".gnu_object_only", "x"}}, 4, true},
      {"ELF executable", &vec_elf, ZAF_FILE_EXECUTABLE, {{".gnu_object_only", "x"}}, 0, false},
  };
  for (const row &r : rows) {
    behaviours.clear();
    bytes.clear();
    fake_behaviour &b = behaviours[r.vector];
    b.kinds = OBJECT;
    b.set_flags = r.flags;
    for (const auto &[name, contents] : r.sections) {
      b.sections.push_back({name, bytes.size(), contents.size()});
      bytes += contents;
    }
    zt::file_ptr file = open();
    ASSERT_TRUE(detect(file.get(), ZAF_FORMAT_OBJECT, {r.vector})) << r.what;
    EXPECT_EQ(file->lto_kind, r.kind) << r.what;
    EXPECT_EQ(file->object_only_section != nullptr, r.object_only) << r.what;
    if (r.object_only) EXPECT_STREQ(file->object_only_section->name, ".gnu_object_only") << r.what;
  }
}

// ---- Declaring formats, kind names, the real list ----------------------------------------------------------

TEST_F(DetectTest, DeclareFormat) {
  zaf_file *file = _zaf_file_create();
  ASSERT_NE(file, nullptr);
  file->target = &vec_a;
  file->direction = ZAF_DIRECTION_WRITE;
  // The base vector cannot set up new files.
  EXPECT_FALSE(zaf_declare_format(file, ZAF_FORMAT_OBJECT));
  EXPECT_EQ(file->format, ZAF_FORMAT_UNKNOWN);
  file->format = ZAF_FORMAT_ARCHIVE;
  EXPECT_TRUE(zaf_declare_format(file, ZAF_FORMAT_ARCHIVE));
  EXPECT_FALSE(zaf_declare_format(file, ZAF_FORMAT_OBJECT));
  file->direction = ZAF_DIRECTION_BOTH;
  EXPECT_FALSE(zaf_declare_format(file, ZAF_FORMAT_ARCHIVE));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  _zaf_file_free(file);
}

TEST_F(DetectTest, FormatKindNames) {
  EXPECT_STREQ(zaf_format_kind_name(ZAF_FORMAT_UNKNOWN), "unknown");
  EXPECT_STREQ(zaf_format_kind_name(ZAF_FORMAT_OBJECT), "object");
  EXPECT_STREQ(zaf_format_kind_name(ZAF_FORMAT_ARCHIVE), "archive");
  EXPECT_STREQ(zaf_format_kind_name(ZAF_FORMAT_CORE), "core");
  EXPECT_STREQ(zaf_format_kind_name(static_cast<zaf_format_kind>(4)), "invalid");
}

TEST_F(DetectTest, TextFileMatchesNoListedVector) {
  bytes = "just some text\n";
  zaf_file *raw = zaf_open_callbacks("notes.txt", nullptr, zt::string_open, &bytes, zt::string_pread, nullptr,
                                     zt::string_stat);
  ASSERT_NE(raw, nullptr);
  zt::file_ptr file(raw);
  const zaf_target_ops *start = file->target;
  const char **names = nullptr;
  EXPECT_FALSE(zaf_identify_format_matches(file.get(), ZAF_FORMAT_OBJECT, &names));
  EXPECT_EQ(zaf_last_error(), ZAF_E_FORMAT_UNKNOWN);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(file->target, start);
  EXPECT_EQ(file->format, ZAF_FORMAT_UNKNOWN);
  EXPECT_TRUE(zt::recorded_messages.empty());
}


// ---- Passing over vectors that refuse from the first bytes -------------------------------------

// What one detection over the real target list decided and left behind.
struct detect_outcome {
  bool ok;
  zaf_status error;
  std::string target;
  zaf_format_kind format;
  strings matches;
  uint32_t flags;
  strings sections;
  strings messages;
  bool symbol_map, thin;
  uint64_t position;

  bool operator==(const detect_outcome &) const = default;
};

std::ostream &operator<<(std::ostream &out, const detect_outcome &o) {
  out << "ok=" << o.ok << " error=" << o.error << " target=" << o.target << " format=" << o.format
      << " flags=" << o.flags << " map=" << o.symbol_map << " thin=" << o.thin << " position=" << o.position
      << " matches=";
  for (const std::string &m : o.matches) out << m << ",";
  out << " sections=";
  for (const std::string &s : o.sections) out << s << ",";
  out << " messages=";
  for (const std::string &m : o.messages) out << m << "|";
  return out;
}

// Detects file as kind (with the list of matches when asked) and tells
// what it decided and left behind.
detect_outcome detect_once(zaf_file *file, zaf_format_kind kind, bool list) {
  const char **names = nullptr;
  detect_outcome o{};
  o.ok = zaf_identify_format_matches(file, kind, list ? &names : nullptr);
  o.error = zaf_last_error();
  o.target = file->target ? file->target->target_name : "";
  o.format = static_cast<zaf_format_kind>(file->format);
  o.matches = name_list(names);
  free(names);
  o.flags = file->flags;
  o.sections = section_names(file);
  o.messages = zt::recorded_messages;
  o.symbol_map = file->has_symbol_map;
  o.thin = file->thin_archive;
  o.position = file->pos;
  return o;
}

// The file is read through callbacks, or from disk (path) with its size
// known beforehand, as size's operands are.
detect_outcome detect_real(std::string bytes, const char *path, const char *target, zaf_format_kind kind, bool list,
                           bool quick) {
  _zaf_detect_quick_refusals = quick;
  zt::recorded_messages.clear();
  zaf_file *raw = path ? zaf_open_input(path, target)
                       : zaf_open_callbacks("in", target, zt::string_open, &bytes, zt::string_pread, nullptr,
                                            zt::string_stat);
  EXPECT_NE(raw, nullptr);
  zt::file_ptr file(raw);
  if (path) file->file_size = bytes.empty() ? ZAF_FILE_SIZE_NOT_FOUND : bytes.size();
  detect_outcome o = detect_once(file.get(), kind, list);
  _zaf_detect_quick_refusals = true;
  return o;
}

std::string patched(std::string bytes, size_t at, const std::string &with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

// Detection decides and leaves the file exactly as when every vector is run
// (the answer, error, matches, state and position): for objects of each
// byte order and machine, files whose magic matches but whose headers the
// recogniser refuses, short files, archives of each kind, the text formats,
// core files; for each kind, named vector, with or without the list of
// matches, read through callbacks and from disk.
TEST_F(DetectTest, PassingOverQuickRefusalsChangesNoAnswer) {
  zaf_set_error_handler(zt::record_message);
  const std::string le = zt::fixture_bytes("demo-le.o");
  const std::pair<const char *, std::string> inputs[] = {
      {"little-endian ARM object", le},
      {"big-endian ARM object", zt::fixture_bytes("demo-be.o")},
      {"generic ELF object", patched(le, 18, std::string(2, '\0'))},
      {"shared object", zt::fixture_bytes("arm-syms-le.so")},
      {"core file", zt::fixture_bytes("core-le.core")},
      {"big-endian core file", zt::fixture_bytes("core-be.core")},
      {"ELF magic, 64-bit class", patched(le, 4, "\x02")},
      {"ELF magic, bad version", patched(le, 6, "\x02")},
      {"ELF magic, section table past the end", patched(le, 32, "\xff\xff\xff\x7f")},
      {"ELF magic, truncated header", le.substr(0, 40)},
      {"archive with map", zt::fixture_bytes("ar-map.a")},
      {"archive without map", zt::fixture_bytes("ar-nomap.a")},
      {"thin archive", zt::fixture_bytes("ar-thin.a")},
      {"BSD archive", zt::fixture_bytes("ar-bsd.a")},
      {"archive of text files", zt::fixture_bytes("ar-text.a")},
      {"archive magic, then garbage", "!<arch>\nnot a member header at all, no"},
      {"archive magic cut short", "!<arc"},
      {"S-records", zt::fixture_bytes("srec-plain.srec")},
      {"Intel HEX", zt::fixture_bytes("ihex-start.hex")},
      {"Tektronix hex", zt::fixture_bytes("tekhex-section.tek")},
      {"text", "just some text\n"},
      {"one byte", "\x7f"},
      {"empty", ""},
  };
  const char *targets[] = {nullptr, "elf32-bigarm", "elf32-little", "srec", "binary"};
  zt::temp_dir dir;
  for (const auto &[what, bytes] : inputs) {
    const std::string path = dir.write("input", bytes);
    for (const char *on_disk : {static_cast<const char *>(nullptr), path.c_str()}) {
      for (const char *target : targets) {
        for (zaf_format_kind kind : {ZAF_FORMAT_OBJECT, ZAF_FORMAT_ARCHIVE, ZAF_FORMAT_CORE}) {
          for (bool list : {false, true}) {
            detect_outcome every = detect_real(bytes, on_disk, target, kind, list, false);
            detect_outcome quick = detect_real(bytes, on_disk, target, kind, list, true);
            EXPECT_EQ(quick, every) << what << (on_disk ? ", on disk" : "") << ", target "
                                    << (target ? target : "default") << ", kind " << kind
                                    << (list ? ", with list" : "");
          }
        }
      }
    }
  }
}

// What asking each member of a disk archive whether it is an archive
// itself (as size does) decided and left behind, with every vector run or
// with the refusals told from the first bytes.
std::vector<detect_outcome> member_archive_checks(const char *name, bool quick) {
  zaf_set_error_handler(zt::record_message);
  zt::file_ptr archive(zaf_open_input(zt::fixture(name).c_str(), nullptr));
  EXPECT_NE(archive, nullptr);
  std::vector<detect_outcome> out;
  if (!archive) return out;
  archive->file_size = zt::fixture_bytes(name).size();
  EXPECT_TRUE(zaf_identify_format(archive.get(), ZAF_FORMAT_ARCHIVE));
  _zaf_detect_quick_refusals = quick;
  zaf_file *last = nullptr;
  while (zaf_file *member = zaf_archive_next_member(archive.get(), last)) {
    if (member == last || out.size() > 20) break;
    if (last) (void)zaf_close_file(last);
    zt::recorded_messages.clear();
    out.push_back(detect_once(member, ZAF_FORMAT_ARCHIVE, false));
    out.back().position = archive->pos;  // a member moves its archive's position
    last = member;
  }
  if (last) (void)zaf_close_file(last);
  _zaf_detect_quick_refusals = true;
  return out;
}

// Members of archives on disk (objects, a text member, an archive member)
// come out of the question the same either way.
TEST_F(DetectTest, MembersAskedWhetherArchivesAsWhenEveryVectorRuns) {
  for (const char *name : {"ar-map.a", "ar-text.a", "ar-nested.a", "ar-bsd.a"}) {
    std::vector<detect_outcome> quick = member_archive_checks(name, true);
    EXPECT_GE(quick.size(), 2u) << name;
    EXPECT_EQ(quick, member_archive_checks(name, false)) << name;
  }
}

// Reads through callbacks, counted.
struct counted_bytes {
  std::string bytes;
  int reads = 0;
};

int64_t counted_pread(zaf_file *file, void *stream, void *buffer, uint64_t count, int64_t position) {
  auto *counted = static_cast<counted_bytes *>(stream);
  counted->reads++;
  return zt::string_pread(file, &counted->bytes, buffer, count, position);
}

// The vectors passed over are not run: asking whether an object is an
// archive reads the file twice (the first vector's recogniser, then the
// first bytes for the rest), where every vector's recogniser would read it
// again; an object that the first vector takes is read no more than before.
TEST_F(DetectTest, VectorsPassedOverAreNotRun) {
  int reads[2][2];
  for (bool quick : {true, false}) {
    _zaf_detect_quick_refusals = quick;
    counted_bytes in{zt::fixture_bytes("demo-le.o")};
    zt::file_ptr file(zaf_open_callbacks("in", nullptr, zt::string_open, &in, counted_pread, nullptr, nullptr));
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(zaf_identify_format(file.get(), ZAF_FORMAT_ARCHIVE));
    EXPECT_EQ(zaf_last_error(), ZAF_E_FORMAT_UNKNOWN);
    reads[quick][0] = in.reads;
    EXPECT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
    EXPECT_EQ(file->target, zaf_default_target);
    reads[quick][1] = in.reads - reads[quick][0];
  }
  _zaf_detect_quick_refusals = true;
  EXPECT_EQ(reads[true][0], 2);
  EXPECT_GT(reads[false][0], 5);
  EXPECT_EQ(reads[true][1], reads[false][1]);
}

// ---- One reading of an archive's symbol map per detection -----------------------------------

// A member header: name, zero date, owner and group, mode 644, size.
std::string member_header(const std::string &name, size_t size) {
  char header[61];
  snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "644", size);
  return std::string(header, 60);
}

std::string be32(uint32_t value) {
  const char bytes[] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                        static_cast<char>(value)};
  return std::string(bytes, 4);
}

// An archive of the given special member (name and data, none when the
// name is empty) and then the objects, each padded to an even size.
std::string archive_of(const std::string &special_name, const std::string &special,
                       const std::vector<std::string> &objects) {
  std::string out = "!<arch>\n";
  auto add = [&out](const std::string &name, const std::string &data) {
    out += member_header(name, data.size()) + data;
    if (out.size() & 1) out += '\n';
  };
  if (!special_name.empty()) add(special_name, special);
  for (size_t i = 0; i < objects.size(); i++) add("m" + std::to_string(i) + ".o/", objects[i]);
  return out;
}

// A "/" map of count entries naming the member headers at positions.
std::string sysv_map(const std::vector<std::pair<std::string, uint32_t>> &entries, uint32_t count) {
  std::string out = be32(count), names;
  for (const auto &[name, position] : entries) {
    out += be32(position);
    names += name + '\0';
  }
  return out + names;
}

// The byte range of a map's body, and how many reads took it whole.
std::pair<uint64_t, uint64_t> map_body = {0, 0};
int map_reads_seen = 0;

int64_t map_counting_pread(zaf_file *file, void *stream, void *buffer, uint64_t count, int64_t position) {
  if (map_body.second && static_cast<uint64_t>(position) <= map_body.first &&
      static_cast<uint64_t>(position) + count >= map_body.second)
    map_reads_seen++;
  return counted_pread(file, stream, buffer, count, position);
}

// The map an archive detection left: each entry's name and position.
strings symbol_map_of(zaf_file *file) {
  strings out;
  if (!file->has_symbol_map || file->format != ZAF_FORMAT_ARCHIVE) return out;
  zaf_archive_symbol symbol;
  for (int64_t i = zaf_archive_next_symbol(file, -1, &symbol); i >= 0 && out.size() < 1000;
       i = zaf_archive_next_symbol(file, i, &symbol))
    out.push_back(std::string(symbol.name) + "@" + std::to_string(symbol.position));
  return out;
}

// Asks whether bytes (through callbacks) are an archive, named target or
// not, keeping maps (quick) or reading them for every vector; the outcome
// with the map left and the number of reads made.
std::pair<detect_outcome, strings> detect_archive(std::string bytes, const char *target, bool quick, int *reads) {
  _zaf_detect_quick_refusals = quick;
  zt::recorded_messages.clear();
  counted_bytes in{std::move(bytes)};
  zt::file_ptr file(zaf_open_callbacks("in", target, zt::string_open, &in, map_counting_pread, nullptr, nullptr));
  EXPECT_NE(file, nullptr);
  detect_outcome o = detect_once(file.get(), ZAF_FORMAT_ARCHIVE, true);
  strings map = symbol_map_of(file.get());
  *reads = in.reads;
  _zaf_detect_quick_refusals = true;
  return {o, map};
}

// Detection reads an archive's symbol map once however many vectors try
// the archive, and leaves the same answer, error, map and position as when
// each vector reads it: archives of either byte order with and without
// maps, damaged maps (a count the map cannot hold, names missing, a map
// longer than the file), a second map, BSD and 64-bit maps, each with the
// default and a named vector.
TEST_F(DetectTest, SymbolMapReadOncePerDetection) {
  zaf_set_error_handler(zt::record_message);
  const std::string le = zt::fixture_bytes("demo-le.o"), be = zt::fixture_bytes("demo-be.o");
  const uint32_t first = 8 + 60;  // where the member after the magic starts
  auto with_map = [](const std::string &map, const std::vector<std::string> &objects) {
    return archive_of("/", map, objects);
  };
  // A map naming each member, at the position the map's own size gives it.
  auto map_for = [&](const std::vector<std::string> &objects) {
    std::vector<std::pair<std::string, uint32_t>> entries;
    for (size_t i = 0; i < objects.size(); i++) entries.push_back({"sym" + std::to_string(i), 0});
    std::string probe = sysv_map(entries, static_cast<uint32_t>(entries.size()));
    uint32_t at = first + static_cast<uint32_t>(probe.size() + (probe.size() & 1));
    for (size_t i = 0; i < objects.size(); i++) {
      entries[i].second = at;
      at += static_cast<uint32_t>(60 + objects[i].size() + (objects[i].size() & 1));
    }
    return sysv_map(entries, static_cast<uint32_t>(entries.size()));
  };
  const std::vector<std::string> bes = {be, be, be}, les = {le, le}, mixed = {be, le};
  std::string be_map = map_for(bes);
  std::string bsd_be_map = be32(8) + be32(0) + be32(first) + be32(4) + std::string("sym\0", 4);
  std::string map64 = std::string(4, '\0') + be32(1) + std::string(4, '\0') + be32(first) + "sym64" + '\0';
  const std::pair<const char *, std::string> inputs[] = {
      {"big-endian members, map", with_map(be_map, bes)},
      {"little-endian members, map", with_map(map_for(les), les)},
      {"mixed members, map", with_map(map_for(mixed), mixed)},
      {"big-endian members, no map", archive_of("", "", bes)},
      {"map with a count it cannot hold", with_map(sysv_map({{"a", first}}, 1000), bes)},
      {"map with names missing", with_map(sysv_map({{"a", first}}, 1).substr(0, 8) + be32(first), bes)},
      {"map longer than the file", archive_of("", "", {}) + member_header("/", 100000) + be_map},
      {"map cut short", with_map(be_map, bes).substr(0, 8 + 60 + 6)},
      {"second map behind the first", archive_of("", "", {}) + member_header("/", be_map.size()) + be_map +
                                          (be_map.size() & 1 ? "\n" : "") + member_header("/", 4) + be32(0) +
                                          member_header("m0.o/", be.size()) + be},
      {"BSD map", archive_of("__.SYMDEF", bsd_be_map, bes)},
      {"BSD map with a bad entry size", archive_of("__.SYMDEF", be32(7) + std::string(12, '\0'), bes)},
      {"64-bit map", archive_of("/SYM64/", map64, bes)},
      {"64-bit map cut short", archive_of("/SYM64/", map64.substr(0, 10), bes)},
  };
  for (const auto &[what, bytes] : inputs) {
    for (const char *target : {static_cast<const char *>(nullptr), "elf32-bigarm", "elf32-littlearm"}) {
      int every_reads = 0, quick_reads = 0;
      auto every = detect_archive(bytes, target, false, &every_reads);
      auto quick = detect_archive(bytes, target, true, &quick_reads);
      (void)every_reads, (void)quick_reads;
      EXPECT_EQ(quick.first, every.first) << what << ", target " << (target ? target : "default");
      EXPECT_EQ(quick.second, every.second) << what << ", target " << (target ? target : "default");
    }
  }
  // Of an archive of big-endian members every big-endian vector reads the
  // map when each reads it; kept, it is read once.
  std::vector<std::pair<std::string, uint32_t>> entries;
  for (int i = 0; i < 300; i++) entries.push_back({"symbol_" + std::to_string(i), first});
  std::string big_map = sysv_map(entries, 300);
  uint32_t member_at = first + static_cast<uint32_t>(big_map.size() + (big_map.size() & 1));
  for (auto &entry : entries) entry.second = member_at;
  big_map = sysv_map(entries, 300);
  const std::string archive = with_map(big_map, {be});
  int map_reads[2] = {0, 0};
  for (bool quick : {false, true}) {
    int reads = 0;
    map_reads_seen = 0;
    map_body = {first + 4, first + big_map.size()};
    auto outcome = detect_archive(archive, nullptr, quick, &reads);
    map_body = {0, 0};
    EXPECT_TRUE(outcome.first.ok);
    EXPECT_EQ(outcome.second.size(), 300u);
    map_reads[quick] = map_reads_seen;
  }
  EXPECT_GT(map_reads[false], 1);
  EXPECT_EQ(map_reads[true], 1);
}

}  // namespace
