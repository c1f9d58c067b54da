// Notes and core files: byte-built ARM cores whose notes come from every
// owner the reader knows, the core queries, whether a core belongs to an
// executable (by build id or by program name), the note walker's edge
// cases, and notes written by the writers read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-notes.h"

namespace {

using zt::elf32_builder;
using zt::image_file;

// Section types from the ELF standard, passed to elf32_builder::add. Segment types are numbered
// separately: in core_image a program header of type 4 is a note segment and one of type 1 is
// loadable.
constexpr uint32_t NOTE = 7, PROGBITS = 1;

// One note before encoding. The name is stored exactly as given, so a terminating NUL has to be
// part of it, which is what named() adds.
struct note_spec {
  std::string name;  // bytes of the name field, NUL included unless namesz says otherwise
  uint32_t type;
  std::string desc;
  // Setting this makes the size word disagree with the bytes really written. The NetBSD '@' case
  // writes the 12 bytes "NetBSD-CORE@" but declares 11, so the '@' lies in the padding and must
  // not be read as the start of a thread id.
  int namesz = -1;  // -1: name's length
};

// Rounds the length up to a multiple of 4 with zero bytes: 5 becomes 8, while 8 and 0 stay as they
// are.
std::string pad4(std::string s) {
  s.resize((s.size() + 3) & ~size_t{3}, '\0');
  return s;
}

// Each note is three 4-byte words (name size, descriptor size, type) followed by the padded name
// and the padded descriptor. The size words hold the lengths before padding. For "CORE" with its
// NUL and an ARM status of 148 bytes this gives 12 + 8 + 148 = 168 bytes, a sum that several tests
// below rely on.
std::string encode_notes(bool big, const std::vector<note_spec> &notes) {
  std::string out;
  for (const note_spec &n : notes) {
    // The one 4-byte buffer is reused for all three words, so each value must be appended before
    // the next one overwrites it.
    std::string word(4, '\0');
    zt::put_u32(word, 0, n.namesz < 0 ? static_cast<uint32_t>(n.name.size()) : static_cast<uint32_t>(n.namesz), big);
    out += word;
    zt::put_u32(word, 0, static_cast<uint32_t>(n.desc.size()), big);
    out += word;
    zt::put_u32(word, 0, n.type, big);
    out += word;
    out += pad4(n.name) + pad4(n.desc);
  }
  return out;
}

// A name field with its NUL.
std::string named(const char *text) { return std::string(text) + '\0'; }

// A descriptor of size bytes with 32-bit and 16-bit words and strings put
// at given offsets.
struct desc_builder {
  std::string bytes;
  bool big;
  // The whole descriptor starts as zeros, so a field that a test does not set reads as 0 or as an
  // empty string.
  desc_builder(size_t size, bool big_endian = false) : bytes(size, '\0'), big(big_endian) {}
  desc_builder &u32(size_t at, uint32_t value) {
    zt::put_u32(bytes, at, value, big);
    return *this;
  }
  desc_builder &u16(size_t at, uint32_t value) {
    zt::put_u16(bytes, at, value, big);
    return *this;
  }
  desc_builder &text(size_t at, const std::string &s) {
    // Replaces as many bytes as it inserts, so the descriptor keeps its size as long as the text
    // ends inside it. That matters because the layouts are told apart by descriptor size. The NUL
    // after the text is one of the zeros already there.
    bytes.replace(at, s.size(), s);
    return *this;
  }
};

// An ARM core file: one PT_NOTE segment over the notes (alignment align),
// then a PT_LOAD per extra image.
std::string core_image(bool big, const std::string &notes, uint32_t align = 4,
                       const std::vector<std::string> &loads = {}) {
  // File type 4 is a core file and machine 40 is ARM. RecognitionRefusesWhatIsNoCoreFile changes
  // exactly these two header fields to see the file refused.
  elf32_builder b(big, 4, 40);
  uint32_t index = b.add(".notes", NOTE, 0, notes, 0, 0, 4);
  // The fields follow the order of an ELF32 program header: type, offset, two addresses, file
  // size, memory size, flags, alignment. The offset is left at 0 here, and the section index in
  // the second argument ties the segment to the note bytes.
  b.add_segment({4, 0, 0, 0, static_cast<uint32_t>(notes.size()), 0, 4, align}, static_cast<int>(index));
  uint32_t address = 0x8000;
  for (const std::string &load : loads) {
    // The address is printed in decimal and keeps the section names distinct: the first image
    // becomes ".load32768", the second ".load1081344".
    uint32_t i = b.add(".load" + std::to_string(address), PROGBITS, 0, load, 0, 0, 4);
    b.add_segment({1, 0, address, 0, static_cast<uint32_t>(load.size()), static_cast<uint32_t>(load.size()), 5, 4},
                  static_cast<int>(i));
    // Images are placed 1 MiB apart in memory, so each must be no larger than that if the segments
    // are not to overlap.
    address += 0x100000;
  }
  return b.build();
}

class ElfNotesTest : public zt::symbol_test {
 protected:
  // The image recognised as a core file of vector target; null when not.
  zaf_file *open_core(const std::string &bytes, const char *target = "elf32-littlearm") {
    // The fixture keeps every image it opens, refused ones too. The pointer returned is therefore
    // not the caller's to release, and a test can hold several open cores at once.
    images.push_back(std::make_unique<image_file>(bytes, target));
    zaf_file *file = images.back()->get();
    return file && zaf_identify_format(file, ZAF_FORMAT_CORE) ? file : nullptr;
  }
  // Dereferences the core record without a check, so it is meant for a file that open_core has
  // accepted.
  const elf_core_info &core(zaf_file *file) { return *zaf_elf_data(file)->core; }
  // The core recogniser of one vector alone.
  bool recognise(const std::string &bytes, const zaf_target_ops *target) {
    images.push_back(std::make_unique<image_file>(bytes));
    zaf_file *file = images.back()->get();
    // Target and format are set by hand and the position is put back to the start, because the
    // recogniser is called directly and not through zaf_identify_format. The last error seen
    // afterwards is then the one this single call left.
    file->target = target;
    file->format = ZAF_FORMAT_CORE;
    return zaf_io_seek(file, 0, SEEK_SET) == 0 && zaf_elf32_recognize_core(file) != nullptr;
  }
};

// The sections after the note segment's own ("note0").
std::vector<std::string> note_sections(zaf_file *file) {
  std::vector<std::string> names = zt::section_names(file);
  // Removes the name only when it comes first. A "note0" anywhere else would stay in the list and
  // fail the comparison.
  if (!names.empty() && names[0] == "note0") names.erase(names.begin());
  return names;
}

// The 148-byte ARM layout has the signal as a 16-bit value at 12 and the thread id at 24. The
// registers are the 72 bytes from offset 72, which stay zero here.
std::string arm_prstatus(uint32_t lwpid, uint32_t signal, bool big = false) {
  return desc_builder(148, big).u16(12, signal).u32(24, lwpid).bytes;
}

// ---- Owners and layouts ------------------------------------------------------------------------------

struct owner_case {
  const char *what;
  std::vector<note_spec> notes;
  // Compared in order and in full, with "note0" already taken out by note_sections; an empty list
  // means that the note makes no section.
  std::vector<std::string> sections;
  // A value of 0 means that the notes of the case leave that field of the core record unset.
  int32_t signal, pid, lwpid;
  const char *command;  // null: none recorded
};

// Builds a little-endian core from the notes of each case, lets the vector recognise it, then
// compares the sections and the core record. A note that is too short or belongs to another owner
// must still leave the core recognised, just without its section.
TEST_F(ElfNotesTest, EachOwnerMakesItsSectionsAndFillsTheCoreRecord) {
  // A register section is made twice, once numbered and once plain. The number is the thread id if
  // there is one, else the process id, else 0: pid 77 with thread 78 gives ".reg/78", OpenBSD's
  // pid 66 alone gives ".reg/66", and a lone LINUX register note gives "/0". The win32 thread
  // differs: its id 7 appears in the section name while the record's thread id stays 0. Commands
  // lose a trailing space, so "./prog -v " is recorded as "./prog -v".
  const owner_case cases[] = {
      {"ARM status", {{named("CORE"), 1, arm_prstatus(4242, 11)}}, {".reg/4242", ".reg"}, 11, 0, 4242, nullptr},
      {"ARM information",
       {{named("CORE"), 3, desc_builder(124).u32(12, 99).text(28, "prog").text(44, "./prog -v ").bytes}},
       {},
       0,
       99,
       0,
       "./prog -v"},
      {"status layout of 432 bytes",
       {{named("CORE"), 1, desc_builder(432).u16(136, 6).u32(216, 77).u32(308, 78).bytes}},
       {".reg/78", ".reg"},
       6,
       77,
       78,
       nullptr},
      {"thread layout of 800 bytes",
       {{named("CORE"), 16, desc_builder(800).u32(4, 9).u16(12, 3).bytes}},
       {".reg/9", ".reg", ".reg2/9", ".reg2"},
       3,
       0,
       9,
       nullptr},
      {"information layout of 260 bytes",
       {{named("CORE"), 3, desc_builder(260).text(84, "init").text(100, "init -x").bytes}},
       {},
       0,
       0,
       0,
       "init -x"},
      {"thread id of 128 bytes", {{named("CORE"), 17, desc_builder(128).u32(4, 31).bytes}}, {}, 0, 0, 31, nullptr},
      {"LINUX register note", {{named("LINUX"), 1024, std::string(8, 'v')}}, {".reg-arm-vfp/0", ".reg-arm-vfp"}, 0, 0,
       0, nullptr},
      {"register type under another name", {{named("CORE"), 1024, std::string(8, 'v')}}, {}, 0, 0, 0, nullptr},
      {"GDB description", {{named("GDB"), 0xff000000, "<xml/>"}}, {".gdb-tdesc/0", ".gdb-tdesc"}, 0, 0, 0, nullptr},
      {"file note under any name", {{named("XYZ"), 0x46494c45, "f"}}, {".note.linuxcore.file/0", ".note.linuxcore.file"},
       0, 0, 0, nullptr},
      {"auxiliary vector", {{named("CORE"), 6, std::string(16, 'a')}}, {".auxv"}, 0, 0, 0, nullptr},
      {"FreeBSD status and information",
       {{named("FreeBSD"), 1, desc_builder(36).u32(0, 1).u32(8, 8).u32(20, 5).u32(24, 12).bytes},
        {named("FreeBSD"), 3, desc_builder(112).u32(0, 1).text(8, "sh").text(25, "sh -c x").u32(108, 321).bytes}},
       {".reg/12", ".reg"},
       5,
       321,
       12,
       "sh -c x"},
      {"FreeBSD auxiliary vector too short", {{named("FreeBSD"), 16, "ab"}}, {}, 0, 0, 0, nullptr},
      {"NetBSD thread in the name",
       {{named("NetBSD-CORE@17"), 33, std::string(8, 'r')}},
       {".reg/17", ".reg"},
       0,
       0,
       17,
       nullptr},
      {"NetBSD process information",
       {{named("NetBSD-CORE"), 1, desc_builder(156).u32(8, 4).u32(80, 55).text(124, "ls -l").bytes}},
       {".note.netbsdcore.procinfo/55", ".note.netbsdcore.procinfo"},
       4,
       55,
       0,
       "ls -l"},
      {"NetBSD '@' outside the name", {{"NetBSD-CORE@", 33, std::string(8, 'r'), 11}}, {".reg/0", ".reg"}, 0, 0, 0,
       nullptr},
      {"NetBSD auxiliary vector too short", {{named("NetBSD-CORE"), 2, "ab"}}, {}, 0, 0, 0, nullptr},
      {"OpenBSD",
       {{named("OpenBSD"), 10, desc_builder(104).u32(8, 9).u32(32, 66).text(72, "vi x").bytes},
        {named("OpenBSD"), 20, std::string(8, 'r')}},
       {".reg/66", ".reg"},
       9,
       66,
       0,
       "vi x"},
      {"QNX status and registers",
       {{named("QNX"), 8, desc_builder(16).u32(0, 70).u32(4, 3).u32(8, 0x80).bytes},
        {named("QNX"), 9, std::string(8, 'r')}},
       {".qnx_core_status/3", ".qnx_core_status", ".reg/3", ".reg"},
       0,
       70,
       3,
       nullptr},
      {"SPU context", {{named("SPU/7/regs"), 1, "ctx"}}, {"SPU/7/regs"}, 0, 0, 0, nullptr},
      {"win32 thread",
       {{named("win32"), 18, desc_builder(20).u32(0, 2).u32(4, 7).u32(8, 1).bytes}},
       {".reg/7", ".reg"},
       0,
       0,
       0,
       nullptr},
      {"win32 process", {{named("win32"), 18, desc_builder(12).u32(0, 1).u32(4, 40).u32(8, 2).bytes}}, {}, 2, 40, 0,
       nullptr},
  };
  for (const owner_case &c : cases) {
    // The message list is shared between cases, so it is emptied first; the check at the end of
    // the loop then speaks for this case alone.
    zt::recorded_messages.clear();
    zaf_file *file = open_core(core_image(false, encode_notes(false, c.notes)));
    ASSERT_NE(file, nullptr) << c.what;
    EXPECT_EQ(note_sections(file), c.sections) << c.what;
    EXPECT_EQ(core(file).signal, c.signal) << c.what;
    EXPECT_EQ(core(file).pid, c.pid) << c.what;
    EXPECT_EQ(core(file).lwpid, c.lwpid) << c.what;
    // A missing command must be a null pointer; an empty string would not do.
    if (c.command)
      EXPECT_STREQ(core(file).command, c.command) << c.what;
    else
      EXPECT_EQ(core(file).command, nullptr) << c.what;
    EXPECT_TRUE(zt::recorded_messages.empty()) << c.what;
  }
}

TEST_F(ElfNotesTest, ThreadsGetSectionsOfTheirOwnAndTheFirstIsAliased) {
  for (bool big : {false, true}) {
    std::string notes = encode_notes(big, {{named("CORE"), 1, arm_prstatus(10, 6, big)},
                                           {named("CORE"), 1, arm_prstatus(11, 6, big)}});
    // The notes, the ELF header and the vector must all agree on byte order, so the one flag picks
    // all three.
    zaf_file *file = open_core(core_image(big, notes), big ? "elf32-bigarm" : "elf32-littlearm");
    ASSERT_NE(file, nullptr);
    // The plain ".reg" appears once, straight after the first thread's section. The second thread
    // gets its numbered section and leaves the alias alone.
    EXPECT_EQ(note_sections(file), (std::vector<std::string>{".reg/10", ".reg", ".reg/11"}));
    zaf_sect *first = zaf_find_section(file, ".reg/10");
    zaf_sect *alias = zaf_find_section(file, ".reg");
    ASSERT_TRUE(first && alias);
    // Both sections point at the same bytes of the file, so the alias is a second name for the
    // data, not a second copy in the core.
    EXPECT_EQ(alias->file_pos, first->file_pos);
    // 72 bytes are 18 register words of 4 bytes each.
    EXPECT_EQ(alias->size, 72u);
    // The registers of the first note start 72 bytes into its descriptor.
    std::string image = core_image(big, notes);
    // The descriptor follows the 12-byte note header and the name "CORE" with its NUL, padded to 8
    // bytes, hence 20.
    size_t desc = zt::read_elf32(image).segments[0].offset + 20;
    EXPECT_EQ(first->file_pos, desc + 72);
    EXPECT_EQ(first->flags, ZAF_SECT_CONTENTS);
    // A power of two: 2 stands for 4-byte alignment.
    EXPECT_EQ(first->align_power, 2u);
  }
}

// The first note ends before its type's fixed fields do. The second has its three words, 12 bytes,
// but then declares a name of 8 bytes with 4 left: 12 + 8 is more than 16. Both are reported in
// note order and neither stops the core from being recognised.
TEST_F(ElfNotesTest, Win32NotesTooSmallAreReported) {
  zaf_file *file = open_core(core_image(
      false, encode_notes(false, {{named("win32"), 18, desc_builder(14).u32(0, 4).bytes},
                                  {named("win32"), 18, desc_builder(16).u32(0, 3).u32(4, 0x1000).u32(8, 8).bytes}})));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(zt::recorded_messages,
            (std::vector<std::string>{
                "img.o: warning: win32pstatus NOTE_INFO_MODULE64 of size 14 bytes is too small",
                "img.o: win32pstatus NOTE_INFO_MODULE of size 16 is too small to contain a name of size 8"}));
  // The module section is made although the name does not fit. It is named after the base address
  // in eight hexadecimal digits and has no contents.
  ASSERT_NE(zaf_find_section(file, ".module/00001000"), nullptr);
  EXPECT_EQ(zaf_find_section(file, ".module/00001000")->size, 0u);
}

// ---- Queries ---------------------------------------------------------------------------------------------

TEST_F(ElfNotesTest, QueriesReadTheCoreRecord) {
  for (const char *name : {"core-le.core", "core-be.core"}) {
    std::string bytes = zt::fixture_bytes(name);
    // The sixth character of the fixture's name, 'l' or 'b', gives the byte order. A fixture added
    // to this list has to follow the same naming pattern.
    zaf_file *file = open_core(bytes, name[5] == 'l' ? "elf32-littlearm" : "elf32-bigarm");
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(zaf_core_signal(file), 11) << name;
    EXPECT_EQ(zaf_core_pid(file), 4242) << name;
    EXPECT_STREQ(zaf_core_command(file), "./prog -v") << name;
    EXPECT_EQ(zt::section_names(file), (std::vector<std::string>{"note0", ".reg/4242", ".reg", "load1", "load2a",
                                                                 "load2b", "load3", "load4"}));
    // The first register word is 0x100 in the file's byte order.
    zaf_sect *reg = zaf_find_section(file, ".reg");
    ASSERT_NE(reg, nullptr);
    // Reads the raw fixture bytes at the section's file position, which shows that the position
    // counts from the start of the file.
    EXPECT_EQ(zt::get_u32(bytes, reg->file_pos, name[5] == 'b'), 0x100u);
  }
}

// Owns an object file opened by path. If the file cannot be opened or is not an object, get()
// returns null, so callers assert on it first. The pointer is valid for as long as this object
// lives.
class opened_file {
 public:
  explicit opened_file(const std::string &path) : file_(zaf_open_input(path.c_str(), "elf32-littlearm")) {
    if (file_ && !zaf_identify_format(file_.get(), ZAF_FORMAT_OBJECT)) file_.reset();
  }
  zaf_file *get() const { return file_.get(); }

 private:
  zt::file_ptr file_;
};

TEST_F(ElfNotesTest, CoreMatchesAnExecutableByBuildIdOrProgramName) {
  opened_file with_id(zt::fixture("demo-buildid-le.elf"));
  opened_file without_id(zt::fixture("demo-le.elf"));
  ASSERT_TRUE(with_id.get() && without_id.get());
  ASSERT_NE(with_id.get()->build_id, nullptr);
  // The comparison of the two ids further down reads 20 bytes, the size established here.
  EXPECT_EQ(with_id.get()->build_id->size, 20u);
  EXPECT_EQ(without_id.get()->build_id, nullptr);

  // The program name goes at 28 and the arguments at 44. The arguments are "x" in every core, so
  // what varies between the rows is the program name, never the command line.
  auto psinfo = [](const char *program) {
    return note_spec{named("CORE"), 3, desc_builder(124).text(28, program).text(44, "x").bytes};
  };
  // The executable's first page inside a PT_LOAD gives the core its id.
  std::string image = zt::fixture_bytes("demo-buildid-le.elf").substr(0, 4096);
  // The program is called "other" on purpose: a match with the executable can then come from the
  // id alone.
  zaf_file *by_id = open_core(core_image(false, encode_notes(false, {psinfo("other")}), 4, {image}));
  ASSERT_NE(by_id, nullptr);
  ASSERT_NE(by_id->build_id, nullptr);
  EXPECT_EQ(memcmp(by_id->build_id->data, with_id.get()->build_id->data, 20), 0);

  zaf_file *by_name = open_core(core_image(false, encode_notes(false, {psinfo("demo-le.elf")})));
  zaf_file *other = open_core(core_image(false, encode_notes(false, {psinfo("prog")})));
  zaf_file *unnamed = open_core(core_image(false, encode_notes(false, {})));
  ASSERT_TRUE(by_name && other && unnamed);
  EXPECT_EQ(by_name->build_id, nullptr);

  struct row {
    const char *what;
    zaf_file *core;
    zaf_file *exec;
    bool matches;
  };
  // Equal ids decide the match even if the names differ. When one side has no id, the program name
  // is compared with the base name of the executable's path, which is why the second row fails on
  // "other" against "demo-le.elf". A core that records no name cannot be ruled out and counts as a
  // match.
  const row rows[] = {
      {"same id, other name", by_id, with_id.get(), true},
      {"id against none, other name", by_id, without_id.get(), false},
      {"same base name", by_name, without_id.get(), true},
      {"other name", other, without_id.get(), false},
      {"no name recorded", unnamed, without_id.get(), true},
  };
  for (const row &r : rows) EXPECT_EQ(zaf_core_matches_exec(r.core, r.exec), r.matches) << r.what;

  // Another vector: never the same program.
  zaf_file *big = open_core(core_image(true, encode_notes(true, {psinfo("demo-le.elf")})), "elf32-bigarm");
  // The program name here is the one that matched above, so the refusal comes from the differing
  // vectors.
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(zaf_core_matches_exec(big, without_id.get()));
}

// ---- Recognition and the walker ------------------------------------------------------------------------------

TEST_F(ElfNotesTest, RecognitionRefusesWhatIsNoCoreFile) {
  std::string good = core_image(false, encode_notes(false, {{named("CORE"), 1, arm_prstatus(1, 1)}}));
  // The unchanged image has to be accepted first; otherwise the refusals below could have some
  // cause other than the altered field.
  ASSERT_NE(open_core(good), nullptr);
  struct row {
    const char *what;
    size_t offset;
    uint32_t value;
    int bytes;
  };
  // Each row overwrites one field of the ELF header. Offset 42 holds the size of a program header,
  // which is 32 in a 32-bit file, so 40 does not fit the format.
  const row rows[] = {
      {"object type", zt::ELF32_E_TYPE, 1, 2},
      {"other machine", zt::ELF32_E_MACHINE, 3, 2},
      {"no program headers", zt::ELF32_E_PHOFF, 0, 4},
      {"program header size", 42, 40, 2},
  };
  for (const row &r : rows) {
    // Every row starts from a fresh copy, so the changes do not add up.
    std::string bad = good;
    if (r.bytes == 2)
      zt::put_u16(bad, r.offset, r.value, false);
    else
      zt::put_u32(bad, r.offset, r.value, false);
    EXPECT_FALSE(recognise(bad, &zaf_elf32_littlearm_vec)) << r.what;
    EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT) << r.what;
  }
  // A big-endian vector refuses a little-endian core.
  EXPECT_FALSE(recognise(good, &zaf_elf32_bigarm_vec));
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
  // Program headers beyond the end of the file.
  std::string many = good;
  // Offset 44 holds the number of program headers. 0x3000 of them at 32 bytes each would take
  // 393216 bytes, far more than the image has.
  zt::put_u16(many, 44, 0x3000, false);
  EXPECT_FALSE(recognise(many, &zaf_elf32_littlearm_vec));
}

TEST_F(ElfNotesTest, NotesReadOverAndOverAreRefused) {
  // Program headers that all point at the same notes: up to the file's
  // size in note bytes is read, then recognition stops.
  for (int headers : {2, 400}) {
    elf32_builder b(false, 4, 40);
    std::string notes = encode_notes(false, {{named("CORE"), 1, arm_prstatus(7, 1)}});
    uint32_t index = b.add(".notes", NOTE, 0, notes, 0, 0, 4);
    for (int i = 0; i < headers; i++)
      b.add_segment({4, 0, 0, 0, static_cast<uint32_t>(notes.size()), 0, 4, 4}, static_cast<int>(index));
    std::string image = b.build();
    // These two checks keep the test meaningful: twice the 168 note bytes must stay below the
    // file's size, while 400 times, 67200 bytes, must exceed it. If the builder's layout changes,
    // they fail before the recogniser is blamed.
    ASSERT_LT(2 * notes.size(), image.size());
    ASSERT_GT(400 * notes.size(), image.size());
    EXPECT_EQ(recognise(image, &zaf_elf32_littlearm_vec), headers == 2) << headers;
    // This error differs from the wrong-format one, so the refusal is known to come from the
    // amount of note data and not from a malformed header.
    if (headers != 2) EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TOO_BIG);
  }
}

TEST_F(ElfNotesTest, WalkerEdgeCases) {
  // An empty note segment gives a recognised core with its record in place, which the walker can
  // then be called on with buffers of our own.
  zaf_file *file = open_core(core_image(false, ""));
  ASSERT_NE(file, nullptr);
  std::string one = encode_notes(false, {{named("CORE"), 1, arm_prstatus(5, 2)}});
  // Only the return value is examined. All rows share one file, so sections made by an earlier row
  // may still be there when a later one runs.
  auto walk = [&](const std::string &buffer, uint64_t align) {
    return zaf_elf_parse_notes(file, reinterpret_cast<const unsigned char *>(buffer.data()), buffer.size(), 0,
                               align);
  };
  std::string long_name = one;
  // The name size is the word at offset 0 and the descriptor size the word at offset 4; the note
  // bytes themselves stay unchanged.
  zt::put_u32(long_name, 0, 0x1000, false);
  std::string long_desc = one;
  // One byte too many: the descriptor starts at 20, and 20 + 149 = 169 passes the end of the
  // 168-byte buffer.
  zt::put_u32(long_desc, 4, 149, false);
  std::string huge_desc = one;
  // Rounding this size up to a multiple of 4 in 32 bits would wrap to 0 and make the descriptor
  // look empty, so the bounds check must hold without such a wrap.
  zt::put_u32(huge_desc, 4, 0xffffffff, false);
  struct row {
    const char *what;
    std::string buffer;
    uint64_t align;
    bool ok;
  };
  // A note header takes 12 bytes, so 11 bytes alone, or 8 left over after a complete note, are an
  // error. The walk has to end exactly at the end of the buffer, and an empty buffer does so at
  // once.
  const row rows[] = {
      {"empty", "", 4, true},
      {"ends exactly at the end", one, 4, true},
      {"alignment 0 counts as 4", one, 0, true},
      {"8 stray bytes after it", one + std::string(8, '\0'), 4, false},
      {"too short for a header", std::string(11, '\0'), 4, false},
      {"alignment 16", one, 16, false},
      {"name beyond the buffer", long_name, 4, false},
      {"descriptor beyond the buffer", long_desc, 4, false},
      {"descriptor size near 2^32", huge_desc, 4, false},
  };
  for (const row &r : rows) EXPECT_EQ(walk(r.buffer, r.align), r.ok) << r.what;

  // A PT_NOTE aligned to 16 fails recognition.
  EXPECT_EQ(open_core(core_image(false, one, 16)), nullptr);
}

TEST_F(ElfNotesTest, ObjectNotes) {
  // File type 1 is a relocatable object. Here the notes are read from note sections, as the file
  // has no segments.
  elf32_builder b(false, 1, 40);
  b.add(".note.gnu.build-id", NOTE, 2, encode_notes(false, {{named("GNU"), 3, "\x01\x02\x03\x04"}}), 0, 0, 4);
  // Both notes have type 3, so it is the owner's name that tells a build id from a probe note.
  b.add(".note.stapsdt", NOTE, 0, encode_notes(false, {{named("stapsdt"), 3, "probe"}}), 0, 0, 4);
  zaf_file *file = open_image(b.build(), "elf32-littlearm");
  ASSERT_NE(file, nullptr);
  ASSERT_NE(file->build_id, nullptr);
  // Compared by length, as the id is binary data and does not end in a NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(file->build_id->data), file->build_id->size),
            "\x01\x02\x03\x04");
  const elf_stapsdt_note *sdt = zaf_elf_data(file)->sdt_notes;
  ASSERT_NE(sdt, nullptr);
  // The recorded size is the 5 bytes of the descriptor, without the 3 bytes of padding that follow
  // it in the section.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(sdt->data), sdt->size), "probe");

  // An empty build id stops the walk.
  std::string empty = encode_notes(false, {{named("GNU"), 3, ""}});
  EXPECT_FALSE(zaf_elf_parse_notes(file, reinterpret_cast<const unsigned char *>(empty.data()), empty.size(), 0, 4));
}

// ---- Writers -------------------------------------------------------------------------------------------------------

struct note_buffer {
  char *bytes = nullptr;
  int size = 0;
  ~note_buffer() { free(bytes); }
  std::string str() const { return std::string(bytes, static_cast<size_t>(size)); }
};

TEST_F(ElfNotesTest, WrittenNotesReadBack) {
  for (bool big : {false, true}) {
    const char *target = big ? "elf32-bigarm" : "elf32-littlearm";
    // The writer supplies the vector, and with it the byte order of the notes; the new notes go
    // into the buffer, not into this file.
    zaf_file *writer = open_core(core_image(big, ""), target);
    ASSERT_NE(writer, nullptr);
    note_buffer notes;
    unsigned char registers[72];
    // Every register byte has a different value, so a block read back from a shifted position
    // would not compare equal.
    for (int i = 0; i < 72; i++) registers[i] = static_cast<unsigned char>(i);
    notes.bytes = elf32_arm_emit_core_note(writer, notes.bytes, &notes.size, 1, 321L, 6, registers);
    ASSERT_NE(notes.bytes, nullptr);
    EXPECT_EQ(notes.size, 12 + 8 + 148);
    zaf_elf_prpsinfo info{};
    info.pid = 321;
    strcpy(info.program, "writer");
    // The trailing space is written to the note and dropped on reading, as the command checked
    // below shows.
    strcpy(info.arguments, "writer --all ");
    notes.bytes = zaf_elf_write_prpsinfo32_note(writer, notes.bytes, &notes.size, &info);
    ASSERT_NE(notes.bytes, nullptr);
    // ARM process ids are 16-bit: the short layout of 124 bytes.
    EXPECT_EQ(notes.size, 168 + 12 + 8 + 124);
    notes.bytes = zaf_elf_write_file_note(writer, notes.bytes, &notes.size, "files", 5);
    ASSERT_NE(notes.bytes, nullptr);

    zaf_file *file = open_core(core_image(big, notes.str()), target);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(zaf_core_signal(file), 6);
    EXPECT_EQ(zaf_core_pid(file), 321);
    EXPECT_STREQ(zaf_core_command(file), "writer --all");
    EXPECT_STREQ(core(file).program, "writer");
    // The process information makes no section. The file note comes later and takes its number,
    // 321, from what the earlier notes recorded.
    EXPECT_EQ(note_sections(file),
              (std::vector<std::string>{".reg/321", ".reg", ".note.linuxcore.file/321", ".note.linuxcore.file"}));
    zaf_sect *reg = zaf_find_section(file, ".reg");
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(zt::read_at(file, static_cast<int64_t>(reg->file_pos), 72),
              std::string(reinterpret_cast<char *>(registers), 72));
  }
}

TEST_F(ElfNotesTest, RegisterNotesReadBackUnderTheirNames) {
  const char *names[] = {".reg2",           ".reg-xfp",         ".reg-xstate",       ".reg-x86-segbases",
                         ".reg-ppc-vmx",    ".reg-ppc-tm-cdscr", ".reg-s390-high-gprs", ".reg-s390-gs-bc",
                         ".reg-arm-vfp",    ".reg-aarch-tls",   ".reg-aarch-zt",     ".reg-arc-v2",
                         ".gdb-tdesc",      ".reg-riscv-csr",   ".reg-loongarch-cpucfg", ".reg-loongarch-lbt"};
  zaf_file *writer = open_core(core_image(false, ""));
  ASSERT_NE(writer, nullptr);
  // Each name gets a buffer and a core of its own, so a section cannot be found merely because an
  // earlier note had made it.
  for (const char *name : names) {
    note_buffer notes;
    notes.bytes = zaf_elf_write_register_note(writer, nullptr, &notes.size, name, "regs", 4);
    ASSERT_NE(notes.bytes, nullptr) << name;
    zaf_file *file = open_core(core_image(false, notes.str()));
    ASSERT_NE(file, nullptr) << name;
    EXPECT_NE(zaf_find_section(file, name), nullptr) << name;
  }
  // The named writers are the same notes.
  note_buffer vfp;
  vfp.bytes = zaf_elf_write_arm_vfp_note(writer, nullptr, &vfp.size, "regs", 4);
  note_buffer by_name;
  by_name.bytes = zaf_elf_write_register_note(writer, nullptr, &by_name.size, ".reg-arm-vfp", "regs", 4);
  EXPECT_EQ(vfp.str(), by_name.str());
  EXPECT_EQ(vfp.str(), encode_notes(false, {{named("LINUX"), 1024, "regs"}}));

  // No note for an unknown name; the buffer is left as it was.
  note_buffer kept;
  // Allocated with malloc because the note_buffer releases it with free.
  kept.bytes = static_cast<char *>(malloc(4));
  memcpy(kept.bytes, "abcd", 4);
  kept.size = 4;
  // The result is compared and not stored: putting the null into kept.bytes would lose the block
  // that the destructor still has to free.
  EXPECT_EQ(zaf_elf_write_register_note(writer, kept.bytes, &kept.size, ".reg-unknown", "x", 1), nullptr);
  EXPECT_EQ(kept.str(), "abcd");
}

TEST_F(ElfNotesTest, AppendingPastThirtyTwoBitsLeavesTheBufferAlone) {
  zaf_file *writer = open_core(core_image(false, ""));
  ASSERT_NE(writer, nullptr);
  note_buffer buffer;
  buffer.bytes = zaf_elf_append_note(writer, nullptr, &buffer.size, "CORE", 1, "abc", 3);
  ASSERT_NE(buffer.bytes, nullptr);
  EXPECT_EQ(buffer.str(), encode_notes(false, {{named("CORE"), 1, "abc"}}));
  // The call gets a copy of the size, so the original remains to compare against.
  int size = buffer.size;
  // The length alone still fits an int, but the 12-byte header and the padded 8-byte name bring it
  // to 2147483652, past the limit of 2147483647. The data is really just "abc", so the refusal
  // must come before any copying.
  EXPECT_EQ(zaf_elf_append_note(writer, buffer.bytes, &size, "CORE", 1, "abc", 0x7ffffff0), nullptr);
  EXPECT_EQ(size, buffer.size);
  EXPECT_EQ(buffer.str(), encode_notes(false, {{named("CORE"), 1, "abc"}}));
  // Without a backend hook the process-status writer frees the buffer.
  zaf_file *generic = open_core(core_image(false, ""), "elf32-little");
  ASSERT_NE(generic, nullptr);
  // A plain pointer on purpose: the call below frees the block, and a note_buffer would free it a
  // second time.
  char *block = static_cast<char *>(malloc(8));
  int block_size = 8;
  EXPECT_EQ(zaf_elf_write_prstatus_note(generic, block, &block_size, 1L, 2, nullptr), nullptr);
}

}  // namespace
