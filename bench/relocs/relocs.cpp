// Output and dynamic relocation sorts on a million records.
//
//   bench_relocs_relocs [RECORDS] [INPUTS]
//
// adjust: elf_link_adjust_relocs with sort over RECORDS REL records that
// come from INPUTS inputs, each input's records ascending and the inputs
// laid out in an order of their own (a shuffle), then the same records
// already in order.  dynamic: elf_link_sort_dynamic_relocs over a .rel.dyn
// of RECORDS records (a quarter relative, the rest against RECORDS/8
// symbols) in INPUTS inputs, beside the floor: the same records read,
// sorted twice with std::sort and written back.  Prints the best of seven
// runs of each in milliseconds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

constexpr int runs = 7;

double now_ms() {
  // The clock's epoch is arbitrary, so only the difference of two readings means anything.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void put32(unsigned char *p, uint32_t v) {
  // Stores the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
// The top byte is widened to uint32_t before the shift; as a promoted int, a value of 0x80 or more
// would be shifted into the sign bit.
uint32_t get32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// REL records of inputs laid out in a shuffled order: input k's records
// sit ascending at the addresses of its place.
std::vector<unsigned char> output_relocs(uint64_t records, uint64_t inputs, bool shuffled) {
  // Rounds down, so a remainder is left out: 10 records from 3 inputs give 3 each, 9 in all, and
  // the resize at the end cuts the unused room.
  const uint64_t per_input = records / inputs;
  std::vector<uint64_t> place(inputs);
  for (uint64_t i = 0; i < inputs; i++) place[i] = i;
  // The fixed seed repeats the same shuffle in every run of the program.
  if (shuffled) std::shuffle(place.begin(), place.end(), std::mt19937(7));
  std::vector<unsigned char> bytes(records * 8);
  uint64_t n = 0;
  for (uint64_t k = 0; k < inputs; k++) {
    for (uint64_t i = 0; i < per_input; i++, n++) {
      // Places are a permutation, so no two records share an address. With 1,000 records an input,
      // record 5 of an input at place 2 gets (2 * 1000 + 5) * 4 = 8020.
      put32(&bytes[n * 8], static_cast<uint32_t>((place[k] * per_input + i) * 4));
      put32(&bytes[n * 8 + 4], static_cast<uint32_t>((n % 1000) << 8 | 2));
    }
  }
  bytes.resize(n * 8);
  return bytes;
}

double time_adjust(zaf_file *output, zaf_sect *section, const std::vector<unsigned char> &records) {
  double best = 1e300;
  std::vector<unsigned char> work(records.size());
  for (int r = 0; r < runs; r++) {
    // The sort works in place, so each run needs the unsorted bytes back; otherwise the later runs
    // would time sorted input. The copy is made before the clock starts.
    std::memcpy(work.data(), records.data(), records.size());
    elf_shdr_rec hdr{};
    hdr.entsize = 8;
    hdr.size = work.size();
    hdr.contents = work.data();
    // The count is in records, the size above in bytes, eight to a record.
    elf_reloc_header header{&hdr, work.size() / 8, nullptr};
    zaf_link_params params{};
    const double start = now_ms();
    if (!elf_link_adjust_relocs(output, section, &header, true, &params)) {
      fprintf(stderr, "adjust failed\n");
      exit(1);
    }
    best = std::min(best, now_ms() - start);
    // Checks each record's offset against the one before it, after the time is taken. Equal
    // offsets pass, and so do zero or one records.
    for (size_t i = 8; i < work.size(); i += 8) {
      if (get32(&work[i - 8]) > get32(&work[i])) {
        fprintf(stderr, "adjust left the records out of order\n");
        exit(1);
      }
    }
  }
  return best;
}

// The dynamic relocations: a quarter relative, the others against symbols.
std::vector<unsigned char> dynamic_relocs(uint64_t records) {
  std::mt19937 random(11);
  std::vector<unsigned char> bytes(records * 8);
  for (uint64_t n = 0; n < records; n++) {
    // Clearing the low two bits aligns the offset to a word: 4099 becomes 4096. Offsets may
    // repeat.
    const uint32_t offset = static_cast<uint32_t>(random() % (records * 16)) & ~3u;
    const bool is_relative = random() % 4 == 0;
    // Gives 1 to records / 8 + 1, never 0; 8 records use symbols 1 and 2. It is drawn for relative
    // records too, so each record takes three random numbers.
    const uint32_t symbol = static_cast<uint32_t>(random() % (records / 8 + 1)) + 1;
    put32(&bytes[n * 8], offset);
    put32(&bytes[n * 8 + 4], is_relative ? 23 : (symbol << 8 | 21));
  }
  return bytes;
}

// The floor: read, sort twice with std::sort, write back.
struct floor_item {
  // Serves twice: in the first sort it is a mask applied to info, in the second the lowest offset
  // of the record's symbol.
  uint64_t key;
  int reloc_class;
  uint64_t offset;
  uint64_t info;
};

void floor_sort(std::vector<unsigned char> &bytes) {
  const size_t count = bytes.size() / 8;
  std::vector<floor_item> items(count);
  for (size_t i = 0; i < count; i++) {
    items[i].offset = get32(&bytes[i * 8]);
    items[i].info = get32(&bytes[i * 8 + 4]);
    items[i].reloc_class = (items[i].info & 0xff) == 23 ? 1 : 0;
    // Masks off the type byte, so that the first sort compares symbols alone.
    items[i].key = ~uint64_t{0xff};
  }
  // Puts the relative records first, then orders by symbol and, within a symbol, by offset. The
  // grouping below depends on this order.
  std::sort(items.begin(), items.end(), [](const floor_item &a, const floor_item &b) {
    if ((a.reloc_class == 1) != (b.reloc_class == 1)) return a.reloc_class == 1;
    if ((a.info & a.key) != (b.info & b.key)) return (a.info & a.key) < (b.info & b.key);
    return a.offset < b.offset;
  });
  // Counts the leading relative records. They are already in their final place, and the second
  // sort leaves them alone.
  size_t relative = 0;
  while (relative < count && items[relative].reloc_class == 1) relative++;
  uint64_t group = 0;
  for (size_t i = relative; i < count; i++) {
    // The first record of a symbol's run has its lowest offset, which becomes the key of the whole
    // run. The test for i == relative keeps the first symbol record from being compared with a
    // relative one, or with an index before the array when there are none.
    if (i == relative || (items[i].info >> 8) != (items[i - 1].info >> 8)) group = items[i].offset;
    items[i].key = group;
  }
  // Orders symbols by their lowest offset and keeps each one's records together. With symbol 3 at
  // 0x60 and symbol 5 at 0x40 and 0x80, the keys are 0x60 and 0x40, and the result is 0x40, 0x80,
  // 0x60. Symbols that share a lowest offset are mixed by offset, as the symbol itself is not
  // compared.
  std::sort(items.begin() + static_cast<long>(relative), items.end(), [](const floor_item &a, const floor_item &b) {
    if (a.reloc_class != b.reloc_class) return a.reloc_class < b.reloc_class;
    if (a.key != b.key) return a.key < b.key;
    return a.offset < b.offset;
  });
  for (size_t i = 0; i < count; i++) {
    put32(&bytes[i * 8], static_cast<uint32_t>(items[i].offset));
    put32(&bytes[i * 8 + 4], static_cast<uint32_t>(items[i].info));
  }
}

}  // namespace

int main(int argc, char **argv) {
  const uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t inputs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  // Zero inputs would divide by zero, and more inputs than records would leave each input empty.
  if (records < 8 || inputs == 0 || inputs > records) return 2;
  (void)zaf_initialize();
  char path[] = "/tmp/zaf-relocs-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  // Just the unique name is needed; the library opens the path itself.
  close(fd);
  zaf_file *output = zaf_open_mode(path, "elf32-littlearm", "w", -1);
  if (!output) return 1;
  zaf_sect *text = zaf_new_section_flags(output, ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);

  const double shuffled = time_adjust(output, text, output_relocs(records, inputs, true));
  const double ordered = time_adjust(output, text, output_relocs(records, inputs, false));
  printf("adjust   %llu records from %llu inputs: shuffled inputs %.1f ms, in order %.1f ms\n",
         static_cast<unsigned long long>(records), static_cast<unsigned long long>(inputs), shuffled, ordered);

  // .rel.dyn of the output, made of inputs of the output itself.
  const std::vector<unsigned char> dynamic = dynamic_relocs(records);
  zaf_sect *rel_dyn = zaf_new_section_flags(output, ".rel.dyn", ZAF_SECT_ALLOC | ZAF_SECT_LOAD);
  // Owns the bytes the input sections point at, so it has to stay alive as long as they do.
  std::vector<std::vector<unsigned char>> parts(inputs);
  std::vector<zaf_sect *> input_sections;
  const uint64_t per_input = records / inputs;
  for (uint64_t k = 0; k < inputs; k++) {
    // The last input takes the remainder: 10 records in 3 inputs split into 3, 3 and 4.
    const uint64_t first = k * per_input, last = k + 1 == inputs ? records : first + per_input;
    parts[k].assign(dynamic.begin() + static_cast<long>(first * 8), dynamic.begin() + static_cast<long>(last * 8));
    zaf_sect *in = zaf_new_section_always_flags(output, ".rel.dyn.in", ZAF_SECT_ALLOC);
    in->size = parts[k].size();
    in->output_section = rel_dyn;
    // Keeps the output section's size equal to the sum of its inputs.
    rel_dyn->size += in->size;
    // Links each input to .rel.dyn, in the order of the parts.
    zaf_link_order *order = zaf_link_order_append(output, rel_dyn);
    order->kind = ZAF_LINK_ORDER_INDIRECT;
    order->u.indirect.section = in;
    input_sections.push_back(in);
  }
  double ours = 1e300, floor = 1e300;
  for (int r = 0; r < runs; r++) {
    for (uint64_t k = 0; k < inputs; k++) {
      // Restores the unsorted records before each run and points the section at them again, all
      // before the clock starts.
      parts[k].assign(dynamic.begin() + static_cast<long>(k * per_input * 8),
                      dynamic.begin() + static_cast<long>((k + 1 == inputs ? records : (k + 1) * per_input) * 8));
      input_sections[k]->contents = parts[k].data();
    }
    zaf_link_params params{};
    params.output = output;
    zaf_sect *chosen = nullptr;
    double start = now_ms();
    const uint64_t relative = elf_link_sort_dynamic_relocs(output, &params, &chosen);
    ours = std::min(ours, now_ms() - start);
    // The sort has to pick .rel.dyn and report some relative records; otherwise its time would be
    // worthless.
    if (chosen != rel_dyn || relative == 0) {
      fprintf(stderr, "dynamic sort failed\n");
      return 1;
    }
    // The floor sorts in place too, so it gets its own copy, made outside the timed span.
    std::vector<unsigned char> copy = dynamic;
    start = now_ms();
    floor_sort(copy);
    floor = std::min(floor, now_ms() - start);
  }
  printf("dynamic  %llu records: %.1f ms, floor (two std::sort) %.1f ms, ratio %.2f\n",
         static_cast<unsigned long long>(records), ours, floor, ours / floor);
  // These buffers belong to parts, not to the library, so the sections let go of them before the
  // file is closed.
  for (zaf_sect *in : input_sections) in->contents = nullptr;
  (void)zaf_close_file(output);
  unlink(path);
  return 0;
}
