// Times section merging on 1,000,000 generated symbol-like names (with
// repeats and shared tails) stored as literals in 100 mergeable string
// sections, beside a floor: the same names sorted by their reversed text
// with std::sort and their duplicates dropped.  Then looks up every input
// offset of the merged sections, with the same names cut into 10, 100 and
// 1,000 sections, and prints the time per lookup.  Best of five runs.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/elf32_image.cpp"  // the ELF32 image builder of the tests
#include "zaf/libzaf.h"
#include "zaf/link/merge.h"

namespace {

// Names shaped like those of a large ARM program: a third repeat an
// earlier name, a sixth are the tail of an earlier name, the others end in
// a few common tails.
std::vector<std::string> make_names(size_t count) {
  // The tables hold seven entries each, matching the % 7 at both places that index them; a changed
  // table needs its modulus changed too.
  static const char *const prefixes[] = {"_ZN3zaf", "_ZNK7derived", "__arm_", "sym_", "str.", ".L", "_ZN4core"};
  static const char *const suffixes[] = {"", "Ev", "_veneer", "EPKcm", "_init", "C2Ev", "D0Ev"};
  std::vector<std::string> names;
  names.reserve(count);
  // The seed is fixed, so every run gets the same names. It must not be zero: the xorshift step
  // below would then yield zero forever.
  uint64_t state = 88172645463325252u;
  for (size_t i = 0; i < count; i++) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    // Index 0 has no earlier name to copy, and % i would divide by zero there.
    if (i > 0 && state % 3 == 0) {
      names.push_back(names[(state >> 8) % i]);
      continue;
    }
    // Of the residues 0 to 5 modulo 6, the test above has already taken 0 and 3 and this one takes
    // 1, so 2, 4 and 5, half of the draws, go on to build a new name.
    if (i > 0 && state % 6 == 1) {
      const std::string &whole = names[(state >> 8) % i];
      // The start of the tail is below whole.size(), so at least one character stays. No name is
      // therefore ever empty, which keeps this modulus from dividing by zero when a tail is itself
      // picked later.
      names.push_back(whole.substr((state >> 40) % whole.size()));
      continue;
    }
    std::string name = prefixes[state % 7];
    // Three neighbouring indexes share a number: 6, 7 and 8 all give 2. The prefix, the random
    // number and the suffix tell such names apart.
    name += std::to_string(i / 3);
    name += "name";
    name += std::to_string(state % 1000);
    name += suffixes[(state >> 20) % 7];
    names.push_back(std::move(name));
  }
  return names;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool reversed_less(std::string_view a, std::string_view b) {
  // Walks both names from the last character backwards, so names with a common tail end up side by
  // side. When one name is the tail of the other, the shorter sorts first: "bar" comes before
  // "foobar".
  auto ia = a.rbegin(), ib = b.rbegin();
  // The cast to unsigned char makes the order of bytes from 0x80 up independent of whether plain
  // char is signed.
  for (; ia != a.rend() && ib != b.rend(); ++ia, ++ib)
    if (*ia != *ib) return static_cast<unsigned char>(*ia) < static_cast<unsigned char>(*ib);
  return a.size() < b.size();
}

int64_t image_pread(zaf_file *, void *stream, void *buffer, uint64_t count, int64_t position) {
  auto *bytes = static_cast<std::string *>(stream);
  // The sign is tested before the cast, since a negative position would turn into a huge unsigned
  // one. At or past the end the answer is 0 bytes.
  if (position < 0 || static_cast<uint64_t>(position) >= bytes->size()) return 0;
  // A read that crosses the end is cut short: 20 bytes asked at position 90 of a 100-byte image
  // give 10.
  uint64_t n = std::min<uint64_t>(count, bytes->size() - position);
  memcpy(buffer, bytes->data() + position, n);
  return static_cast<int64_t>(n);
}
// Hands back the pointer given to zaf_open_callbacks as the stream, which is why the other two
// callbacks can cast it to std::string.
void *image_open(zaf_file *, void *data) { return data; }
int image_stat(zaf_file *, void *stream, struct stat *st) {
  st->st_size = static_cast<off_t>(static_cast<std::string *>(stream)->size());
  return 0;
}

// The names as NUL-terminated literals in `sections` mergeable sections of
// one object.
std::string make_image(const std::vector<std::string> &names, size_t sections) {
  zt::elf32_builder b;
  // Rounds up so that no name is left over: 5 names in 2 sections give 3 a section, filled with 3
  // and 2. With 4 names in 3 sections the last one stays empty, as its start is already at the
  // end.
  size_t per = (names.size() + sections - 1) / sections;
  for (size_t s = 0; s < sections; s++) {
    std::string data;
    // The extra byte copies the terminating NUL that c_str() guarantees.
    for (size_t i = s * per; i < std::min(names.size(), (s + 1) * per); i++) data.append(names[i].c_str(), names[i].size() + 1);
    b.add(".rodata.str" + std::to_string(s), 1, 0x32, data, 0, 0, 1, 1);
  }
  return b.build();
}

struct merged_link {
  // Backs every read of the input, so it must outlive it. The destructor body closes the files
  // first; members are destroyed only after that.
  std::unique_ptr<std::string> image;
  zaf_file *input = nullptr;
  zaf_file *output = nullptr;
  zaf_merge_chain *chains = nullptr;
  // Just the mergeable sections of the input, in the order of its section list.
  std::vector<zaf_sect *> sections;

  ~merged_link() {
    _zaf_merge_info_release(chains);
    if (output) (void)zaf_close_without_write(output);
    if (input) (void)zaf_close_without_write(input);
  }
};

// Opens the image and its output; the merge itself is timed.
bool open_link(merged_link &l, const std::string &image) {
  // The callbacks keep a pointer to this copy, so the caller's string may be a temporary, as it is
  // in the lookup part of main.
  l.image = std::make_unique<std::string>(image);
  l.input = zaf_open_callbacks("in.o", nullptr, image_open, l.image.get(), image_pread, nullptr, image_stat);
  if (!l.input || !zaf_identify_format(l.input, ZAF_FORMAT_OBJECT)) return false;
  l.output = zaf_create("out.o", l.input);
  if (!l.output) return false;
  zaf_sect *out = zaf_new_section_flags(l.output, ".rodata", ZAF_SECT_ALLOC | ZAF_SECT_CONTENTS);
  if (!out) return false;
  for (zaf_sect *s = l.input->sections; s; s = s->next) {
    if (!(s->flags & ZAF_SECT_MERGE)) continue;
    // Each mergeable section goes to the same .rodata.
    s->output_section = out;
    l.sections.push_back(s);
  }
  return true;
}

// Works in two steps: the loop registers each section in the chains, then the last call merges
// what the chains hold, so it has to come after the whole loop. The slot filled here is the record
// that main later passes to the offset lookup.
bool merge(merged_link &l) {
  for (zaf_sect *s : l.sections) {
    void **slot = &zaf_elf_section_data(s)->kind_data;
    if (!_zaf_add_merge_section(l.output, &l.chains, s, slot)) return false;
    s->info_kind = 2;
  }
  return _zaf_merge_registered_sections(l.output, nullptr, &l.chains, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  size_t count = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1000000;
  (void)zaf_initialize();
  std::vector<std::string> names = make_names(count);
  std::string image = make_image(names, 100);

  double best_merge = 1e9, best_floor = 1e9;
  uint64_t merged_size = 0, floor_size = 0;
  for (int run = 0; run < 5; run++) {
    // A fresh link for each run, because merging changes the sections. Opening it and tearing it
    // down both fall outside the timed spans.
    merged_link l;
    if (!open_link(l, image)) return 1;
    auto start = std::chrono::steady_clock::now();
    if (!merge(l)) return 1;
    best_merge = std::min(best_merge, seconds_since(start));
    // The size reported as merged bytes is that of the first section alone, read after the merge.
    merged_size = l.sections[0]->size;

    start = std::chrono::steady_clock::now();
    // The views point into names, so no text is copied; building them counts towards the floor's
    // time.
    std::vector<std::string_view> order(names.begin(), names.end());
    std::sort(order.begin(), order.end(), reversed_less);
    // std::unique drops only adjacent equals. That is enough here, since reversed_less ranks two
    // names as equal only when they are identical.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    best_floor = std::min(best_floor, seconds_since(start));
    floor_size = 0;
    // Each distinct name counts in full with its NUL, and tails are not shared: "foobar" and "bar"
    // make 7 + 4 = 11 bytes.
    for (std::string_view name : order) floor_size += name.size() + 1;
  }
  printf("strings %zu in 100 sections\n", count);
  printf("merge             %.3f s (merged %llu bytes)\n", best_merge, static_cast<unsigned long long>(merged_size));
  printf("floor sort+unique %.3f s (distinct %llu bytes)\n", best_floor, static_cast<unsigned long long>(floor_size));
  printf("ratio %.2f (goal: at most 2)\n", best_merge / best_floor);

  for (size_t sections : {10, 100, 1000}) {
    merged_link l;
    if (!open_link(l, make_image(names, sections)) || !merge(l)) return 1;
    double best = 1e9;
    // The count restarts with each run, while the sum adds up over all five and is printed so that
    // the lookup results are used.
    uint64_t lookups = 0, sum = 0;
    for (int run = 0; run < 5; run++) {
      lookups = 0;
      auto start = std::chrono::steady_clock::now();
      for (zaf_sect *s : l.sections) {
        void *record = zaf_elf_section_data(s)->kind_data;
        // Goes through every byte offset, those inside a string included. The bound is the input
        // size, raw_size, as size no longer describes the input after the merge.
        for (uint64_t offset = 0; offset < s->raw_size; offset++, lookups++) {
          // The lookup takes the section by address and may replace it, so it gets a copy and s
          // stays the section being walked.
          zaf_sect *to = s;
          sum += _zaf_merged_offset_lookup(l.output, &to, record, offset);
        }
      }
      best = std::min(best, seconds_since(start));
    }
    printf("lookups, %4zu sections of %7zu bytes: %.1f ns each (%llu lookups, check %llu)\n", sections,
           static_cast<size_t>(l.sections[0]->raw_size), best * 1e9 / static_cast<double>(lookups),
           static_cast<unsigned long long>(lookups), static_cast<unsigned long long>(sum % 1000));
  }
  return 0;
}
