// The segment map of output files: the estimated program-header size, the
// segments built from sections given through the API, the section order,
// the link callback that decides where segments break, cleaning, and
// segment requests recorded before the map is built.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/elf/elf-phdrs.h"

namespace {

// The flag sets mirror what a linker gives the usual kinds of section. Only those with LOAD and
// CONTENTS put bytes in the file; read-only and code flags are what the writable and separate-code
// break rules look at.
constexpr uint32_t CODE = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_READONLY | ZAF_SECT_CODE;
constexpr uint32_t RO = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_READONLY;
constexpr uint32_t DATA = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS;
// Allocated but neither loaded nor with contents: it takes memory and no file bytes, so loaded
// contents cannot follow it in the same PT_LOAD.
constexpr uint32_t BSS = ZAF_SECT_ALLOC;
constexpr uint32_t TDATA = DATA | ZAF_SECT_TLS;
// Unlike BSS this must not end a PT_LOAD: a .tbss takes no address space there, so the section
// after it may start at the same address.
constexpr uint32_t TBSS = ZAF_SECT_ALLOC | ZAF_SECT_TLS;
// Marks a load address left to follow the vma. All bits set is used rather than 0, so that a case
// could still ask for load address 0.
constexpr uint64_t SAME = ~uint64_t{0};

// One section of a test file. The tables fill it by position, so the order of the fields matters,
// and a case that sets a late field such as info must spell out those before it.
struct sec {
  const char *name;
  uint32_t flags;
  uint64_t vma;
  uint64_t size;
  uint64_t lma = SAME;
  // A power of two: 2 means 4-byte alignment. Note sections of different alignment do not share a
  // PT_NOTE, which one of the cases tests by giving 3.
  uint32_t align_power = 2;
  uint32_t type = SHT_PROGBITS;
  uint64_t sh_flags = 0;
  uint32_t info = 0;
};

// Set-ups beyond the sections.
enum : unsigned {
  // The bits reach the code by two routes. PAGED, STACK, MBIND and SFRAME are applied to the file
  // by output(); RELRO, SEPARATE_CODE and LOAD_PHDRS become link parameters in params_for().
  PAGED = 1,
  // Read only by the table test, where it decides whether link parameters are passed at all.
  // Without it a case's RELRO, SEPARATE_CODE or LOAD_PHDRS bit would have no effect.
  PARAMS = 2,
  RELRO = 4,
  SEPARATE_CODE = 8,
  LOAD_PHDRS = 16,
  STACK = 32,
  MBIND = 64,
  SFRAME = 128,
};

// A single case. The estimate is in bytes, 32 for each program header, and is made before the map
// exists, so it may be larger than what the finished map needs.
struct map_case {
  const char *what;
  std::vector<sec> sections;
  unsigned setup;
  uint64_t estimate;  // headers
  const char *map;
};

// "TYPE(H)/flags:section,section" for each segment.
std::string describe(const zaf_file *file) {
  std::string out;
  // Walks the list in its own order, so a comparison with the expected string also checks the
  // order of the segments.
  for (const elf_segment_map *m = zaf_elf_data(file)->output->segment_map; m; m = m->next) {
    char type[32];
    const char *name = zaf_elf_segment_type_name(m->p_type);
    // Types without a name are printed in hex, which is why some expected maps hold numbers such
    // as 0x6474e558.
    if (!name) snprintf(type, sizeof type, "%#x", m->p_type);
    if (!out.empty()) out += ' ';
    out += name ? name : type;
    // Only includes_phdrs is shown here; includes_filehdr needs a check of its own, as
    // SegmentDetails does.
    if (m->includes_phdrs) out += "(H)";
    // Flags appear only when the map fixes them, in decimal: 4 is read, 5 read and execute, 6 read
    // and write. A segment printed without them has p_flags_valid unset.
    if (m->p_flags_valid) out += "/" + std::to_string(m->p_flags);
    for (uint32_t i = 0; i < m->count; i++) out += std::string(i ? "," : ":") + m->sections[i]->name;
  }
  return out;
}

class ElfSegmap : public zt::assertion_test {
 protected:
  // A new output of target holding the sections, in list order.
  zt::file_ptr output(const std::vector<sec> &sections, unsigned setup, const char *target) {
    // The serial number gives each output of a test its own path, since one test may create many
    // files in the same directory.
    zt::file_ptr file = zt::new_output_object(dir_, "out" + std::to_string(serial_++), target);
    if (!file) return file;
    if (setup & PAGED) file->flags |= ZAF_FILE_PAGED;
    if (setup & MBIND) zaf_elf_data(file.get())->osabi_features |= ELF_FEATURE_MBIND;
    if (setup & STACK) zaf_elf_data(file.get())->output->stack_flags = PF_R | PF_W;
    // Creation order is list order, and the section comparison falls back on list position when
    // addresses and sizes do not decide. Reordering a case's sections can therefore change its
    // expected map.
    for (const sec &s : sections) {
      zaf_sect *section = zaf_new_section_flags(file.get(), s.name, s.flags);
      if (!section) return nullptr;
      section->vma = s.vma;
      section->lma = s.lma == SAME ? s.vma : s.lma;
      section->size = s.size;
      section->align_power = s.align_power;
      elf_shdr_rec &header = zaf_elf_section_data(section)->header;
      // The ELF header fields are set directly because the map code looks at more than the generic
      // flags: SHT_NOTE selects notes, while SHF_GNU_MBIND together with sh_info selects MBIND
      // segments. The segment type is a base plus sh_info: info 3 gives 0x6474e558, and info 4096
      // (0x1000) gives 0x6474f555, both from base 0x6474e555.
      header.type = s.type;
      header.flags = s.sh_flags;
      header.info = s.info;
    }
    // Has to come after the loop, because the lookup finds .sframe only once it has been created.
    if (setup & SFRAME) zaf_elf_data(file.get())->output->sframe_section = zaf_find_section(file.get(), ".sframe");
    return file;
  }

  // Builds parameters from the setup bits alone and never touches the file. A test can thus pair
  // these with a file made from different bits, but must then pass PAGED to output() itself.
  static zaf_link_params params_for(unsigned setup) {
    zaf_link_params params{};
    params.relro = (setup & RELRO) != 0;
    // The range is filled in even when relro is off; the flag decides whether it counts. The end
    // is exclusive: a PT_LOAD starting at 0x9000 gets a PT_GNU_RELRO, one starting at 0xa000 does
    // not. The estimate counts the header from the flag alone, so .text at 0x8000 with RELRO gives
    // 96 bytes but no RELRO segment.
    params.relro_start = 0x9000;
    params.relro_end = 0xa000;
    // Separate code keeps read-only data and the headers out of the code's PT_LOAD. With .text at
    // 0x10080 the headers would fit below it on the same page, yet they get a PT_LOAD of their
    // own. At 0x80 there is no lower page to move to, so they share the segment after all.
    params.separate_code = (setup & SEPARATE_CODE) != 0;
    // Asks for loaded headers, but does not force them: at 0x40 there are only 64 bytes below
    // .text for 116 bytes of headers, and a file that is not paged leaves them out as well.
    params.load_phdrs = (setup & LOAD_PHDRS) != 0;
    params.stack_size = 0x20000;
    return params;
  }

  zt::temp_dir dir_;
  int serial_ = 0;
};

// Starts exactly on a page boundary, so no room is left below it on its page for the headers. That
// is why the maps of cases built on it show LOAD:.text without (H).
const sec text{".text", CODE, 0x8000, 0x100};
// Ends at 0x8114, already a multiple of 4. A following note touches it only if it starts right
// there; at 0x8118 it gets its own PT_NOTE.
const sec note_a{".note.a", RO, 0x8100, 0x14, SAME, 2, SHT_NOTE};
const sec note_b{".note.b", RO, 0x8118, 0x14, SAME, 2, SHT_NOTE};  // 4 bytes after .note.a

// The estimate starts from two PT_LOADs, 64 bytes, and adds 32 for each further header it
// foresees. A loaded, non-empty .interp adds two, PHDR and INTERP, giving 128; with the 52-byte
// file header that is 180, or 0xb4, so .interp at 0x80b4 leaves just enough room for the headers.
// Notes are counted by alignment and not by address: two notes with a gap count once here but make
// two segments. For gaps, .text ends at 0x8100, which rounds up to 0x9000: a section on page
// 0xa000 breaks the run, one at 0x9fff does not.
const map_case cases[] = {
    // The estimate, step by step.
    {"two loads", {text}, 0, 64, "LOAD:.text"},
    {"a loaded .interp", {{".interp", RO, 0x80b4, 0x13}, {".text", CODE, 0x80c8, 0x100}}, PAGED, 128,
     "PHDR(H)/4 INTERP:.interp LOAD(H):.interp,.text"},
    {"an empty .interp", {{".interp", RO, 0x7ff0, 0}, text}, 0, 64, "LOAD:.interp,.text"},
    {"a .dynamic, even unloaded", {text, {".dynamic", BSS, 0x8100, 0x40}}, 0, 96, "LOAD:.text,.dynamic"},
    {"a loaded .dynamic", {text, {".dynamic", DATA, 0x8100, 0x40}}, 0, 96,
     "LOAD:.text,.dynamic DYNAMIC:.dynamic"},
    {"relro", {text}, PARAMS | RELRO, 96, "LOAD:.text"},
    {"stack flags", {text}, PARAMS | STACK, 96, "LOAD:.text STACK/6"},
    {"an SFrame section", {text, {".sframe", RO, 0x8100, 0x20}}, SFRAME, 96,
     "LOAD:.text,.sframe SFRAME:.sframe"},
    {"program properties", {text, {".note.gnu.property", RO, 0x8100, 0x20, SAME, 2, SHT_NOTE}}, 0, 128,
     "LOAD:.text,.note.gnu.property NOTE:.note.gnu.property 0x6474e553/4:.note.gnu.property"},
    {"empty program properties", {text, {".note.gnu.property", RO, 0x8100, 0}}, 0, 64, "LOAD:.text,.note.gnu.property"},
    {"notes that do not touch", {text, note_a, note_b}, 0, 96,
     "LOAD:.text,.note.a,.note.b NOTE:.note.a NOTE:.note.b"},
    {"notes that touch", {text, note_a, {".note.b", RO, 0x8114, 0x14, SAME, 2, SHT_NOTE}}, 0, 96,
     "LOAD:.text,.note.a,.note.b NOTE:.note.a,.note.b"},
    {"notes of two alignments", {text, note_a, {".note.b", RO, 0x8118, 0x14, SAME, 3, SHT_NOTE}}, 0, 128,
     "LOAD:.text,.note.a,.note.b NOTE:.note.a NOTE:.note.b"},
    {"TLS", {text, {".tdata", TDATA, 0x9000, 8}, {".tbss", TBSS, 0x9008, 8}}, PAGED, 96,
     "LOAD:.text LOAD:.tdata,.tbss TLS/4:.tdata,.tbss"},
    {"MBIND", {text, {".mb", DATA, 0x9000, 0x10, SAME, 2, SHT_PROGBITS, SHF_GNU_MBIND, 3}}, PAGED | MBIND, 96,
     "LOAD:.text LOAD:.mb 0x6474e558/6:.mb"},
    {"MBIND code", {{".mb", CODE, 0x8000, 0x10, SAME, 2, SHT_PROGBITS, SHF_GNU_MBIND, 4096}}, PAGED | MBIND, 96,
     "LOAD:.mb 0x6474f555/5:.mb"},
    {"MBIND without the OS-ABI feature", {{".mb", DATA, 0x9000, 0x10, SAME, 2, SHT_PROGBITS, SHF_GNU_MBIND, 3}},
     PAGED, 64, "LOAD:.mb"},

    // PT_LOAD runs.
    {"a load-address change", {text, {".data", DATA, 0x20000000, 0x10, 0x8100}}, 0, 64, "LOAD:.text LOAD:.data"},
    {"load addresses that overlap", {text, {".data", DATA, 0x8080, 0x10, 0x8080}}, 0, 64, "LOAD:.text LOAD:.data"},
    {"a gap of a whole page", {text, {".rodata", RO, 0xa000, 0x10}}, 0, 64, "LOAD:.text LOAD:.rodata"},
    {"a gap of less than a page", {text, {".rodata", RO, 0x9fff, 0x10}}, 0, 64, "LOAD:.text,.rodata"},
    {"contents after unloaded space", {text, {".bss", BSS, 0x8100, 0x10}, {".data", DATA, 0x8200, 4}}, 0, 64,
     "LOAD:.text,.bss LOAD:.data"},
    {"writable on another page", {text, {".data", DATA, 0x9100, 0x10}}, PAGED, 64, "LOAD:.text LOAD:.data"},
    {"writable on the same page", {text, {".data", DATA, 0x8100, 0x10}}, PAGED, 64, "LOAD:.text,.data"},
    {"writable, not paged", {text, {".data", DATA, 0x9100, 0x10}}, 0, 64, "LOAD:.text,.data"},
    {"writable with link parameters", {text, {".data", DATA, 0x9100, 0x10}}, PAGED | PARAMS, 64,
     "LOAD:.text LOAD:.data"},
    {"read-only data after code", {text, {".rodata", RO, 0x9000, 0x10}}, PAGED | PARAMS, 64, "LOAD:.text,.rodata"},
    {"separate code", {text, {".rodata", RO, 0x9000, 0x10}}, PAGED | PARAMS | SEPARATE_CODE, 64,
     "LOAD:.text LOAD:.rodata"},
    {"a last .tbss", {text, {".tbss", TBSS, 0x9100, 0x10}}, PAGED, 96, "LOAD:.text TLS/4:.tbss"},
    {"a .tbss that is not last", {text, {".tbss", TBSS, 0x9100, 0x10}, {".data", DATA, 0x9100, 4}}, PAGED, 96,
     "LOAD:.text LOAD:.tbss,.data TLS/4:.tbss"},

    // Where the file and program headers go (52 + 64 bytes here).
    {"headers in the first PT_LOAD", {{".text", CODE, 0x10074, 0x10}}, PAGED, 64, "LOAD(H):.text"},
    {"headers that do not fit before the first section", {{".text", CODE, 0x10070, 0x10}}, PAGED, 64,
     "LOAD:.text"},
    {"headers below address 0", {{".text", CODE, 0x40, 0x10}}, PAGED | PARAMS | LOAD_PHDRS, 64, "LOAD:.text"},
    {"headers in a PT_LOAD of their own", {{".text", CODE, 0x11000, 0x10}},
     PAGED | PARAMS | SEPARATE_CODE | LOAD_PHDRS, 64, "LOAD(H) LOAD:.text"},
    {"headers ending on the first section's page", {{".text", CODE, 0x10080, 0x10}},
     PAGED | PARAMS | SEPARATE_CODE | LOAD_PHDRS, 64, "LOAD(H) LOAD:.text"},
    {"headers with no page below them", {{".text", CODE, 0x80, 0x10}}, PAGED | PARAMS | SEPARATE_CODE | LOAD_PHDRS,
     64, "LOAD(H):.text"},
    {"headers of a file that is not paged", {{".text", CODE, 0x10074, 0x10}}, PARAMS | LOAD_PHDRS, 64,
     "LOAD:.text"},

    // PT_GNU_RELRO over the first PT_LOAD that starts in the range.
    {"relro", {text, {".data.rel.ro", DATA, 0x9000, 0x10}}, PAGED | PARAMS | RELRO, 96,
     "LOAD:.text LOAD:.data.rel.ro RELRO"},
    {"relro over unloaded space only", {text, {".bss", BSS, 0x9000, 0x10}}, PAGED | PARAMS | RELRO, 96,
     "LOAD:.text LOAD:.bss"},
    {"relro outside the range", {text, {".data", DATA, 0xa000, 0x10}}, PAGED | PARAMS | RELRO, 96,
     "LOAD:.text LOAD:.data"},

    // Cleaning.
    {"excluded and unallocated sections", {text, {".excluded", RO | ZAF_SECT_EXCLUDE, 0x8100, 4},
                                            {".comment", ZAF_SECT_CONTENTS, 0, 0x20}},
     0, 64, "LOAD:.text"},
    {"a PT_LOAD left empty", {{".gone", CODE | ZAF_SECT_EXCLUDE, 0x8000, 4}}, 0, 64, ""},
};

TEST_F(ElfSegmap, EstimatesAndMaps) {
  // Both byte orders must give the same result for every case, as nothing in the map depends on
  // the order of bytes.
  for (const char *target : {"elf32-littlearm", "elf32-bigarm"}) {
    for (const map_case &c : cases) {
      SCOPED_TRACE(std::string(target) + ": " + c.what);
      zt::file_ptr file = output(c.sections, c.setup, target);
      ASSERT_TRUE(file);
      zaf_link_params params = params_for(c.setup);
      // A null link is a valid input: it stands for a file written without the linker, and the map
      // must then be built from the sections and file flags alone.
      zaf_link_params *link = c.setup & PARAMS ? &params : nullptr;
      // Called before the build, since this is the guess used while no map exists. For "two loads"
      // it is 64, while the map then needs one header.
      EXPECT_EQ(get_program_header_size(file.get(), link), c.estimate);
      ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), link, false));
      EXPECT_EQ(describe(file.get()), c.map);
      uint64_t segments = 0;
      for (const elf_segment_map *m = zaf_elf_data(file.get())->output->segment_map; m; m = m->next) segments++;
      // The build replaces the guess with the real size: for "two loads" one segment, so 32 bytes.
      EXPECT_EQ(zaf_elf_data(file.get())->output->program_header_size, static_cast<int64_t>(segments * 32));
      // The flag reports a map that was there before the build. Here the build made it, so the
      // flag must stay off.
      if (link) EXPECT_FALSE(params.had_segment_map);
    }
  }
  // Checked once after all cases: none of them, not even the excluded or ignored sections, may
  // produce a message or a failed internal assertion.
  EXPECT_TRUE(zt::recorded_messages.empty());
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

TEST_F(ElfSegmap, SegmentDetails) {
  {  // The headers' own PT_LOAD moves a page down from the first section's.
    zaf_link_params params = params_for(PAGED | PARAMS | SEPARATE_CODE | LOAD_PHDRS);
    // The load address differs from the vma by 0x10000, so the test can tell which one the
    // physical address comes from.
    zt::file_ptr file = output({{".text", CODE, 0x10080, 0x10, 0x20080}}, PAGED, "elf32-littlearm");
    ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), &params, false));
    const elf_segment_map *m = zaf_elf_data(file.get())->output->segment_map;
    EXPECT_TRUE(m->includes_filehdr && m->p_paddr_valid);
    // The load address 0x20080 rounds down to page 0x20000, and the headers go one page of 0x1000
    // below that.
    EXPECT_EQ(m->p_paddr, 0x1f000u);
    EXPECT_EQ(m->p_vaddr_offset, 0x10000u);
    // The headers belong to one PT_LOAD only; the segment holding .text must not claim them a
    // second time.
    EXPECT_FALSE(m->next->includes_filehdr);
  }
  {  // PT_GNU_STACK carries the flags, the backend's alignment and the size.
    zaf_link_params params = params_for(PARAMS);
    zt::file_ptr file = output({text}, STACK, "elf32-bigarm");
    ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), &params, false));
    // The stack segment follows the single PT_LOAD. The type is asserted next so that the
    // remaining checks cannot run on some other segment.
    const elf_segment_map *m = zaf_elf_data(file.get())->output->segment_map->next;
    ASSERT_EQ(m->p_type, PT_GNU_STACK);
    EXPECT_EQ(m->p_flags, PF_R | PF_W);
    EXPECT_TRUE(m->p_align_valid && m->p_size_valid);
    EXPECT_EQ(m->p_align, zaf_elf_backend(file.get())->stack_segment_align);
    EXPECT_EQ(m->p_size, 0x20000u);
  }
  {  // Without link parameters there is no stack size.
    zt::file_ptr file = output({text}, STACK, "elf32-littlearm");
    ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), nullptr, false));
    EXPECT_FALSE(zaf_elf_data(file.get())->output->segment_map->next->p_size_valid);
  }
}

TEST_F(ElfSegmap, TlsSectionsThatAreNotAdjacent) {
  zt::file_ptr file = output(
      {text, {".tdata", TDATA, 0x9000, 4}, {".data", DATA, 0x9004, 4}, {".tbss", TBSS, 0x9008, 4}}, PAGED,
      "elf32-littlearm");
  // Clears any earlier error, so that the code read below can only come from this build.
  zaf_set_error(ZAF_E_OK);
  // A PT_TLS covers one unbroken run of sections. With .data at 0x9004 between .tdata and .tbss
  // there is no such run, and the build has to fail instead of leaving a section out.
  EXPECT_FALSE(zaf_elf_build_segment_map(file.get(), nullptr, false));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  std::string name = file->path;
  // The report begins at the first TLS section, so .text before it is not listed, and marks which
  // sections break the run.
  EXPECT_EQ(zt::recorded_messages, (std::vector<std::string>{name + ": TLS sections are not adjacent:",
                                                              "\t    TLS: .tdata", "\tnon-TLS: .data",
                                                              "\t    TLS: .tbss"}));
  // A failed build leaves no partial map behind on the file.
  EXPECT_EQ(zaf_elf_data(file.get())->output->segment_map, nullptr);
}

TEST_F(ElfSegmap, MbindSectionWithABadInfo) {
  zt::file_ptr file = output({text, {".mb", DATA, 0x9000, 0x10, SAME, 2, SHT_PROGBITS, SHF_GNU_MBIND, 4097}},
                             PAGED | MBIND, "elf32-littlearm");
  // 4096 is the highest sh_info accepted. With 4097 the section adds no header, so only the two
  // PT_LOADs are counted, and the estimate reports the problem without failing.
  EXPECT_EQ(get_program_header_size(file.get(), nullptr), 64u);
  std::string name = file->path;
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{name + ": GNU_MBIND section `.mb' has invalid sh_info field: 4097"});
  // The bad section loses only its MBIND segment; it is still loaded like other data.
  ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), nullptr, false));
  EXPECT_EQ(describe(file.get()), "LOAD:.text LOAD:.mb");

  // A good one takes the common page alignment.
  zt::file_ptr good = output({{".mb", DATA, 0x9000, 0x10, SAME, 2, SHT_PROGBITS, SHF_GNU_MBIND, 1}},
                             PAGED | MBIND, "elf32-littlearm");
  // The estimate has a side effect on the section: it raises the alignment from the 2 given above
  // to 12, which is 4096 bytes. Code that places sections must therefore run after it.
  EXPECT_EQ(get_program_header_size(good.get(), nullptr), 96u);
  EXPECT_EQ(zaf_find_section(good.get(), ".mb")->align_power, 12u);
}

// The link callback decides, given the default.
std::vector<bool> defaults_seen;
// File-level state, because the callback is a plain function pointer and has no argument through
// which the test could hand it data.
bool answer;
// Records the default it is offered and returns the fixed answer. The value returned is what the
// map follows, whatever the default was.
bool record_break(zaf_link_params *, zaf_sect *, zaf_sect *, bool by_default) {
  defaults_seen.push_back(by_default);
  return answer;
}

TEST_F(ElfSegmap, SegmentBreakCallbackOverridesTheDefault) {
  zaf_link_callbacks callbacks{};
  callbacks.segment_break = record_break;
  for (bool a : {true, false}) {
    answer = a;
    // The list outlives each round, so without this the second round would also see the defaults
    // of the first.
    defaults_seen.clear();
    zaf_link_params params = params_for(PARAMS);
    params.callbacks = &callbacks;
    zt::file_ptr file = output({text, {".rodata", RO, 0x8100, 4}, {".data", DATA, 0x20000000, 4, 0x8200}}, 0,
                               "elf32-littlearm");
    ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), &params, false));
    // Three sections make two neighbouring pairs, hence two calls. .rodata directly follows .text
    // at 0x8100, so the default is no break; .data has a vma far from its load address, so the
    // default is a break. The answer given for the first pair does not change the default for the
    // second.
    EXPECT_EQ(defaults_seen, (std::vector<bool>{false, true}));
    EXPECT_EQ(describe(file.get()), a ? "LOAD:.text LOAD:.rodata LOAD:.data" : "LOAD:.text,.rodata,.data");
  }
}

TEST_F(ElfSegmap, RecordedRequestsAndCleaning) {
  zt::file_ptr file = output({text, {".comment", ZAF_SECT_CONTENTS, 0, 0x20}}, 0, "elf32-bigarm");
  zaf_sect *t = zaf_find_section(file.get(), ".text");
  zaf_sect *comment = zaf_find_section(file.get(), ".comment");
  zaf_sect *both[] = {t, comment};
  // Each valid flag comes before its value: here the flags and the load address are both fixed,
  // and the last two booleans include the file header and the program headers. The second section
  // is not allocated, which gives the later cleaning something to remove.
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, true, PF_R | PF_X, true, 0x100, true, true, 2, both));
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_NOTE, false, 0, false, 0, false, false, 1, &comment));
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, false, false, 1, &comment));
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_GNU_STACK, true, PF_R | PF_W, false, 0, false, false, 0, nullptr));
  const elf_segment_map *m = zaf_elf_data(file.get())->output->segment_map;
  // Requests are appended in call order and stored as given. Nothing is cleaned until the map is
  // built, so .comment is still in both PT_LOADs.
  EXPECT_EQ(describe(file.get()), "LOAD(H)/5:.text,.comment NOTE:.comment LOAD:.comment STACK/6");
  EXPECT_TRUE(m->includes_filehdr && m->p_paddr_valid);
  EXPECT_EQ(m->p_paddr, 0x100u);

  // A recorded map is kept; a PT_LOAD left empty stays while a link that
  // did not build the map asks.
  zaf_link_params params = params_for(PARAMS);
  ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), &params, false));
  EXPECT_TRUE(params.had_segment_map);
  // Cleaning takes unallocated sections out of PT_LOADs only, so the PT_NOTE keeps .comment. The
  // second PT_LOAD is now empty but still counts as a header.
  EXPECT_EQ(describe(file.get()), "LOAD(H)/5:.text NOTE:.comment LOAD STACK/6");
  EXPECT_EQ(zaf_elf_data(file.get())->output->program_header_size, 4 * 32);
  // Building again on an existing map is allowed. Without link parameters nobody asks to keep the
  // empty PT_LOAD, so it goes and the size drops by 32.
  ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), nullptr, false));
  EXPECT_EQ(describe(file.get()), "LOAD(H)/5:.text NOTE:.comment STACK/6");
  EXPECT_EQ(zaf_elf_data(file.get())->output->program_header_size, 3 * 32);

  // Other formats take no requests.
  std::string path = dir_.path() + "/raw.bin";
  zt::file_ptr raw(zaf_open_mode(path.c_str(), "binary", "w", -1));
  ASSERT_TRUE(raw);
  // The request succeeds without doing anything, so callers need not check the format of the
  // output first.
  EXPECT_TRUE(zaf_record_phdr(raw.get(), PT_LOAD, false, 0, false, 0, false, false, 0, nullptr));
}

TEST_F(ElfSegmap, SectionOrder) {
  // Most of these share address 0x8000 so that the later rules of the comparison decide; only
  // "first" and "low-lma" are there for the address rules.
  zt::file_ptr file = output({{"big", DATA, 0x8000, 16},
                              {"empty", DATA, 0x8000, 0},
                              {"nobits", BSS, 0x8000, 16},
                              {"tls", TBSS, 0x8000, 16},
                              {"first", DATA, 0x7000, 16},
                              {"low-lma", DATA, 0x9000, 16, 0x6000},
                              {"same", DATA, 0x8000, 16}},
                             0, "elf32-littlearm");
  auto s = [&](const char *name) { return zaf_find_section(file.get(), name); };
  struct {
    const char *p, *q;
    int sign;
  } const order[] = {
      {"empty", "big", -1},     // loaded: the smaller first
      {"big", "nobits", -1},    // unloaded after loaded
      {"empty", "nobits", -1},  // unloaded after loaded
      {"tls", "big", -1},       // a loaded section of non-zero size after one that is not loaded
      {"tls", "empty", 1},      // list position
      {"big", "same", -1},      // list position
      {"first", "big", -1},     // the lower address
      {"low-lma", "first", -1},  // the lower load address
  };
  for (const auto &o : order) {
    zaf_sect *p = s(o.p), *q = s(o.q);
    // The function takes pointers to section pointers, as a qsort comparison does. It is tried
    // both ways because a sort needs the two answers to be opposite.
    int forward = zaf_elf_compare_sections_for_segments(&p, &q);
    int backward = zaf_elf_compare_sections_for_segments(&q, &p);
    // Only the sign has a meaning, so the result is reduced to -1, 0 or 1 before it is compared.
    EXPECT_EQ((forward > 0) - (forward < 0), o.sign) << o.p << " " << o.q;
    EXPECT_EQ((backward > 0) - (backward < 0), -o.sign) << o.p << " " << o.q;
  }
  ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), nullptr, false));
  // The load-address offset of low-lma sets it apart. first ends at 0x7010, which rounds up to
  // 0x8000, so there is no full page of gap before empty. tls takes no address space, so big may
  // start at the same address, but same and nobits overlap what precedes them and each start a new
  // PT_LOAD.
  EXPECT_EQ(describe(file.get()), "LOAD:low-lma LOAD:first,empty,tls,big LOAD:same LOAD:nobits TLS/4:tls");
}

// More allocated sections than the file counts: the collection stops at
// the count.
TEST_F(ElfSegmap, MoreSectionsThanCounted) {
  zt::file_ptr file = output({text, {".a", RO, 0x8100, 4}, {".b", RO, 0x8104, 4}}, 0, "elf32-littlearm");
  // Makes the count disagree with the list of three sections. The build must stop after one and
  // note a failed assertion, yet still succeed with the section it has.
  file->section_count = 1;
  ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), nullptr, false));
  // Put back before the file is used further or released, so that the count matches the list
  // again.
  file->section_count = 3;
  EXPECT_EQ(zt::recorded_assertions.size(), 1u);
  EXPECT_EQ(describe(file.get()), "LOAD:.text");
}

}  // namespace

namespace {

// Backend hooks, through a copy of the ARM vector whose backend has them.
int extra_headers;
bool size_relocs_answer, modify_answer;
std::vector<std::string> link_errors;
int extra_count(zaf_file *, zaf_link_params *) { return extra_headers; }
// Returns false when the flag is off too, so a call made at the wrong time shows up as a failed
// build.
bool size_relocs(zaf_link_params *, bool *flag) { return *flag && size_relocs_answer; }
bool modify_map(zaf_file *, zaf_link_params *) { return modify_answer; }
// Keeps the format as it stands, without expanding it, and returns to the caller, so the test can
// see the build itself return false.
void link_error(const char *format, ...) { link_errors.push_back(format); }

TEST_F(ElfSegmap, BackendHooks) {
  zt::file_ptr file = output({text}, 0, "elf32-littlearm");
  // Target and backend tables are shared by all files of that format, so the hooks go into local
  // copies and only this file is pointed at them.
  zaf_target_ops target = *file->target;
  elf_backend_ops backend = *zaf_elf_backend(file.get());
  backend.extra_program_header_count = extra_count;
  backend.size_relative_relocs = size_relocs;
  backend.modify_segment_map = modify_map;
  target.format_private = &backend;
  const zaf_target_ops *own = file->target;
  file->target = &target;

  extra_headers = 3;
  // The two PT_LOADs of the basic estimate plus the three from the hook.
  EXPECT_EQ(get_program_header_size(file.get(), nullptr), 5u * 32);
  extra_headers = -1;
  // A negative count ends the process, so the call runs in a child process and the test itself can
  // go on.
  EXPECT_EXIT((void)get_program_header_size(file.get(), nullptr), testing::ExitedWithCode(1),
              "internal error, aborting at elf-segmap:[0-9]+ in get_program_header_size");
  // Reset at once, since later calls on this file would otherwise meet the same fatal count.
  extra_headers = 0;

  zaf_link_callbacks callbacks{};
  callbacks.error_message = link_error;
  zaf_link_params params = params_for(PARAMS);
  params.callbacks = &callbacks;
  params.pack_relative_relocs = 1;
  size_relocs_answer = false;
  modify_answer = true;
  EXPECT_TRUE(zaf_elf_build_segment_map(file.get(), &params, false));  // the flag is off: no call
  EXPECT_TRUE(link_errors.empty());
  // Drops the map just built. A map already in place is kept, and this step needs the build to
  // start from the sections again.
  zaf_elf_data(file.get())->output->segment_map = nullptr;
  EXPECT_FALSE(zaf_elf_build_segment_map(file.get(), &params, true));
  EXPECT_EQ(link_errors, std::vector<std::string>{"%F%P: failed to size relative relocations\n"});
  size_relocs_answer = true;
  EXPECT_TRUE(zaf_elf_build_segment_map(file.get(), &params, true));
  modify_answer = false;
  // A failure of the modify hook fails the whole build, even though the call before it succeeded
  // on the same file.
  EXPECT_FALSE(zaf_elf_build_segment_map(file.get(), &params, true));
  // The copies are locals declared after the file, so they are destroyed first. Without this the
  // file would be released through a dangling target. The test uses only EXPECT checks, so this
  // line is always reached.
  file->target = own;
}

}  // namespace
