// Editing an .eh_frame of COUNT FDEs: one input section holding a "zR" CIE
// and COUNT FDEs (R_ARM_REL32 initial locations), parsed, trimmed with one
// FDE in three dropped (the rest move down), written into an output with
// the search table filled, and the .eh_frame_hdr written.  Prints, for
// COUNT / 4, COUNT / 2 and COUNT, the best of five runs of each step in
// milliseconds and the total per FDE in nanoseconds.
//
// usage: bench_gc_eh_frame_edit [COUNT]
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/gc/gc_bench.h"
#include "zaf/elf/link/elf-eh-frame.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

using gc_bench::new_object;
using gc_bench::since;

constexpr int RUNS = 5;
constexpr uint32_t FDE_SIZE = 20;  // length, CIE pointer, location, range, 'z' size, padding
constexpr uint32_t CIE_SIZE = 20;

// Stores v least significant byte first: 0x12345678 becomes 78 56 34 12.
void put32(std::vector<unsigned char> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// The CIE, COUNT FDEs and a terminator, and the relocations of the FDEs.
void make_section(uint64_t count, std::vector<unsigned char> &bytes, std::vector<elf_rel_rec> &relocs) {
  // The zero fill already supplies the terminator, the 'z' sizes and the padding, so the loop
  // writes only the other four fields. Two FDEs take 20 + 40 + 4 = 64 bytes.
  bytes.assign(CIE_SIZE + count * FDE_SIZE + 4, 0);
  relocs.clear();
  const unsigned char cie[CIE_SIZE] = {16, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x7c, 14, 1, 0x1b, 0x0c, 13, 0};
  std::memcpy(bytes.data(), cie, CIE_SIZE);
  for (uint64_t i = 0; i < count; i++) {
    const size_t at = CIE_SIZE + i * FDE_SIZE;
    // The length does not count its own four bytes, so it is 16 for a 20-byte record.
    put32(bytes, at, FDE_SIZE - 4);
    // The CIE pointer is the distance back from this field to the CIE at offset 0. The first FDE
    // starts at 20, its pointer field is at 24, and so it holds 24.
    put32(bytes, at + 4, static_cast<uint32_t>(at + 4));
    put32(bytes, at + 8, static_cast<uint32_t>(i * 4));  // the addend: the function's offset in .text
    put32(bytes, at + 12, 4);
    // The symbol index sits above the low 8 bits, which hold the relocation type; the cookie's
    // sym_shift must match. Relocations are added in rising offset order.
    relocs.push_back(elf_rel_rec{at + 8, (1u << 8) | 3, 0});
  }
}

// Each step keeps its own minimum, so the three figures may come from different runs.
struct timings {
  double scan = 1e30, trim = 1e30, emit = 1e30;
};

// Builds a fresh link for each run, because trimming changes the section, and times only the three
// steps. The serial number keeps the file names distinct, and main uses it to remove them.
void run_once(const std::string &dir, uint64_t count, timings &best, int serial) {
  zaf_file *out = new_object(dir + "/out" + std::to_string(serial));
  zaf_file *in = new_object(dir + "/in" + std::to_string(serial));
  zaf_link_params params{};
  params.output = out;
  params.output_kind = ZAF_LINK_FIXED_EXECUTABLE;
  params.first_input = in;
  params.eh_frame_hdr_kind = 1;
  params.symtab = _zaf_elf_link_symtab_new(out);
  constexpr uint32_t ro = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY | ZAF_SECT_CONTENTS;
  zaf_sect *text_out = zaf_new_section_flags(out, ".text", ro | ZAF_SECT_CODE);
  zaf_sect *eh_out = zaf_new_section_flags(out, ".eh_frame", ro);
  zaf_sect *hdr_out = zaf_new_section_flags(out, ".eh_frame_hdr", ro);
  zaf_sect *text = zaf_new_section_flags(in, ".text", ro | ZAF_SECT_CODE);
  zaf_sect *eh = zaf_new_section_flags(in, ".eh_frame", ro | ZAF_SECT_MEMORY);
  zaf_sect *hdr_sec = zaf_new_section_flags(in, ".eh_frame_hdr", ro | ZAF_SECT_LINKER_MADE);
  text->size = text_out->size = count * 4;
  text->output_section = text_out;
  text_out->vma = 0x8000;
  std::vector<unsigned char> bytes;
  std::vector<elf_rel_rec> relocs;
  make_section(count, bytes, relocs);
  // The contents belong to the local vector, as the symbols do to theirs; both are detached before
  // the files are closed.
  eh->contents = bytes.data();
  eh->size = bytes.size();
  eh->output_section = eh_out;
  eh->reloc_count = static_cast<uint32_t>(relocs.size());
  zaf_elf_section_data(eh)->elf_index = 3;
  // Places the frames 0x1000 past the end of the code: for 100000 functions of 4 bytes, at
  // 0x6aa80.
  eh_out->vma = 0x8000 + count * 4 + 0x1000;
  zaf_elf_chain_input(eh_out, eh);
  hdr_sec->output_section = hdr_out;
  hdr_out->vma = 0x7000;
  eh_frame_hdr_state *hdr = zaf_elf_eh_frame_hdr_info(&params);
  hdr->hdr_sec = hdr_sec;
  hdr->dwarf.table = true;
  // Entry 0 is the null symbol and entry 1 the one that the relocations name. Both counts in the
  // cookie are 2, which makes symbol 1 a local.
  std::vector<elf_sym_rec> locals = {elf_sym_rec{}, elf_sym_rec{0, 0, 0, 3, 0, 0, 1}};
  // A cookie carries a moving position in the relocations, so the scan and the trim each start
  // with a new one.
  auto cookie_of = [&] {
    elf_reloc_cookie cookie{};
    cookie.file = in;
    cookie.begin = cookie.current = relocs.data();
    cookie.end = relocs.data() + relocs.size();
    cookie.local_syms = locals.data();
    cookie.local_count = locals.size();
    cookie.first_global = locals.size();
    cookie.sym_shift = 8;
    return cookie;
  };
  zaf_elf_data(in)->symtab_header.contents = reinterpret_cast<unsigned char *>(locals.data());

  auto start = std::chrono::steady_clock::now();
  elf_reloc_cookie cookie = cookie_of();
  _zaf_elf_eh_frame_scan_section(in, &params, eh, &cookie);
  const double scan = since(start);
  if (eh->info_kind != ELF_KIND_EH_FRAME) {
    fprintf(stderr, "the section did not parse\n");
    exit(1);
  }
  // One FDE in three describes deleted code.
  auto deleted = [](uint64_t offset, void *) { return ((offset - CIE_SIZE - 8) / FDE_SIZE) % 3 == 0; };
  start = std::chrono::steady_clock::now();
  cookie = cookie_of();
  (void)_zaf_elf_eh_frame_trim_section(in, &params, eh, deleted, &cookie);
  const double trim = since(start);
  // Trimming has shrunk the input section, so the output takes its size only now; the header is
  // then sized for the FDEs that remain.
  eh_out->size = eh->size;
  if (!_zaf_elf_eh_frame_hdr_compute_size(&params)) exit(1);
  hdr_out->size = hdr_sec->size;
  start = std::chrono::steady_clock::now();
  // The frames go first, since writing them fills the search table that the header then stores.
  // This step's time covers both.
  if (!_zaf_elf_eh_frame_emit_section(out, &params, eh, bytes.data()) || !write_compact_eh_frame_hdr(out, &params)) {
    fprintf(stderr, "cannot write\n");
    exit(1);
  }
  const double emit = since(start);
  if (scan < best.scan) best.scan = scan;
  if (trim < best.trim) best.trim = trim;
  if (emit < best.emit) best.emit = emit;
  zaf_elf_data(in)->symtab_header.contents = nullptr;
  eh->contents = nullptr;
  params.symtab->free_fn(out);
  (void)zaf_close_without_write(out);
  (void)zaf_close_without_write(in);
}

}  // namespace

int main(int argc, char **argv) {
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER) return 1;
  const uint64_t count = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100000;
  char dir[] = "/tmp/eh-frame-edit-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  printf("%10s %10s %10s %10s %12s\n", "FDEs", "parse ms", "trim ms", "write ms", "ns per FDE");
  // Counts on across the three sizes, so the 15 runs use the names 0 to 14 and the loop at the end
  // finds them all.
  int serial = 0;
  for (const uint64_t n : {count / 4, count / 2, count}) {
    timings best;
    for (int r = 0; r < RUNS; r++) run_once(dir, n, best, serial++);
    // The three best times are summed: 3 ms over 100000 FDEs prints as 30 ns each. A figure that
    // holds steady as n doubles means linear cost.
    printf("%10llu %10.2f %10.2f %10.2f %12.1f\n", static_cast<unsigned long long>(n), best.scan, best.trim, best.emit,
           (best.scan + best.trim + best.emit) * 1e6 / static_cast<double>(n));
  }
  for (int i = 0; i < serial; i++) {
    unlink((std::string(dir) + "/out" + std::to_string(i)).c_str());
    unlink((std::string(dir) + "/in" + std::to_string(i)).c_str());
  }
  // rmdir removes only an empty directory, so the files have to go first.
  rmdir(dir);
  return 0;
}
