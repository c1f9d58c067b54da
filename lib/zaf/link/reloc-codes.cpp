// The printable names of the relocation codes.  The codes this library uses
// take their names from the enumerator lists in zaf.h; the values of the
// other processor families are named after their family and their place in
// it, so that every value keeps its position.

#include <array>

#include "zaf/libzaf.h"

namespace {

// A block of codes of one processor family.
struct family_block {
  // Also the key that codes_in compares, so blocks of one family must spell it alike to be added
  // up.
  const char *family;
  uint32_t first;
  // Inclusive, so a block of one code has first equal to last. Names count from first: SPARC's 73
  // becomes "ZAF_RELOC_SPARC_0" and its 148 "ZAF_RELOC_SPARC_75".
  uint32_t last;
  // Keeps BFIN's second block apart from its first, as both count from 0: 899 is
  // "ZAF_RELOC_BFIN_0" and 926 "ZAF_ARELOC_BFIN_0".
  bool areloc = false;  // named "ZAF_ARELOC_<family>_<n>"
};

// The families the library does not use, in value order; S12Z has two
// blocks, and the last 20 codes of BFIN a prefix of their own.
constexpr family_block other_families[] = {
    {"SPARC", 73, 148},         {"SPU", 149, 163},
    {"ALPHA", 164, 192},        {"MIPS", 193, 286},
    {"MOXIE", 287, 287},        {"FT32", 288, 296},
    {"FRV", 297, 335},          {"MN10300", 336, 356},
    {"386", 357, 381},          {"X86", 382, 421},
    {"NS32K", 422, 433},        {"PDP11", 434, 435},
    {"PJ", 436, 441},           {"PPC", 442, 608},
    {"I370", 609, 609},         {"SH", 733, 829},
    {"ARC", 830, 898},          {"BFIN", 899, 925},
    {"BFIN", 926, 945, true},        {"D10V", 946, 949},
    {"D30V", 950, 960},         {"DLX", 961, 963},
    {"M32C", 964, 967},         {"M32R", 968, 992},
    {"NDS32", 993, 1123},       {"V850", 1124, 1165},
    {"TIC30", 1166, 1166},      {"TIC54X", 1167, 1171},
    {"C6000", 1172, 1201},      {"FR30", 1202, 1209},
    {"MCORE", 1210, 1215},      {"MEP", 1216, 1235},
    {"METAG", 1236, 1273},      {"MMIX", 1274, 1297},
    {"AVR", 1298, 1329},        {"RISCV", 1330, 1378},
    {"RL78", 1379, 1412},       {"RX", 1413, 1439},
    {"390", 1440, 1494},        {"SCORE", 1495, 1507},
    {"IP2K", 1508, 1519},       {"VPE4KMATH", 1520, 1521},
    {"IA64", 1524, 1602},       {"M68HC11", 1603, 1629},
    {"S12Z", 1630, 1630},       {"CR16", 1631, 1663},
    {"CRX", 1664, 1683},        {"CRIS", 1684, 1716},
    {"OR1K", 1717, 1756},       {"H8", 1757, 1762},
    {"XSTORMY16", 1763, 1766},  {"RELC", 1767, 1767},
    {"VAX", 1768, 1770},        {"MT", 1771, 1776},
    {"MSP430", 1777, 1800},     {"PRU", 1801, 1812},
    {"IQ2000", 1813, 1815},     {"XTENSA", 1816, 1871},
    {"Z80", 1872, 1879},        {"Z8K", 1880, 1882},
    {"LM32", 1883, 1891},       {"MACH", 1892, 1908},
    {"MICROBLAZE", 1909, 1931}, {"KVX", 1932, 2016},
    {"AARCH64", 2017, 2141},    {"TILEPRO", 2142, 2220},
    {"TILEGX", 2221, 2329},     {"BPF", 2330, 2333},
    {"EPIPHANY", 2334, 2340},   {"VISIUM", 2341, 2347},
    {"WASM32", 2348, 2357},     {"CKCORE", 2358, 2422},
    {"S12Z", 2423, 2423},       {"LARCH", 2424, 2531},
};

constexpr bool same_text(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// Adds up all blocks of a family, so BFIN gives 27 + 20 = 47. A misspelt family gives 0 and fails
// its assertion.
constexpr uint32_t codes_in(const char *family) {
  uint32_t n = 0;
  for (const family_block &b : other_families)
    if (same_text(b.family, family)) n += b.last - b.first + 1;
  return n;
}

// Every family has the size it is known by.
static_assert(codes_in("SPARC") == 76 && codes_in("SPU") == 15 && codes_in("ALPHA") == 29 && codes_in("MIPS") == 94);
static_assert(codes_in("PPC") == 167 && codes_in("SH") == 97 && codes_in("ARC") == 69 && codes_in("BFIN") == 47);
static_assert(codes_in("NDS32") == 131 && codes_in("V850") == 42 && codes_in("IA64") == 79 && codes_in("S12Z") == 2);
static_assert(codes_in("M68HC11") == 27 && codes_in("KVX") == 85 && codes_in("AARCH64") == 125);
static_assert(codes_in("TILEPRO") == 79 && codes_in("TILEGX") == 109 && codes_in("CKCORE") == 65);
static_assert(codes_in("LARCH") == 108 && codes_in("XTENSA") == 56 && codes_in("390") == 55);

constexpr size_t NAME_BYTES = 40;
using name_text = std::array<char, NAME_BYTES>;

constexpr name_text text_of(const char *s) {
  // The array starts as zeros, which supplies the terminator. A text of exactly NAME_BYTES
  // characters would leave none, which every_code_named catches; a longer one indexes past the
  // array and does not compile.
  name_text t{};
  for (size_t i = 0; s[i]; i++) t[i] = s[i];
  return t;
}

// "ZAF_RELOC_<family>_<n>" (or "ZAF_ARELOC_...").
constexpr name_text numbered(const family_block &b, uint32_t n) {
  name_text t{};
  size_t i = 0;
  for (const char *part : {b.areloc ? "ZAF_ARELOC_" : "ZAF_RELOC_", b.family, "_"})
    for (size_t j = 0; part[j]; j++) t[i++] = part[j];
  char digits[10];
  size_t k = 0;
  // Digits come out lowest first and are copied backwards below: 107 is collected as 7, 0, 1 and
  // written "107". Testing n at the end gives 0 its one digit, and ten places hold any 32-bit
  // number.
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  while (k) t[i++] = digits[--k];
  return t;
}

#define ZAF_RELOC_NAME_(name) #name,
// Stringizing the enumerator lists keeps names and enum in step. A name's place in the list is its
// distance from the block's first code, which build_names relies on.
constexpr const char *generic_names[] = {ZAF_RELOC_GENERIC_CODES(ZAF_RELOC_NAME_)};
constexpr const char *arm_names[] = {ZAF_RELOC_ARM_CODES(ZAF_RELOC_NAME_)};
#undef ZAF_RELOC_NAME_

static_assert(std::size(generic_names) == 72, "the generic codes are 1 to 72");
static_assert(std::size(arm_names) == 122, "the ARM block is 611 to 732");

using name_table = std::array<name_text, ZAF_RELOC_CODE_COUNT>;

// Runs at compile time. A value that no step fills keeps an empty name, which every_code_named
// turns into a build error.
constexpr name_table build_names() {
  name_table t{};
  t[0] = text_of("@@uninitialized@@");
  for (uint32_t i = 0; i < std::size(generic_names); i++) t[ZAF_RELOC_64 + i] = text_of(generic_names[i]);
  t[ZAF_RELOC_CTOR] = text_of("ZAF_RELOC_CTOR");
  for (uint32_t i = 0; i < std::size(arm_names); i++) t[ZAF_RELOC_ARM_PCREL_BRANCH + i] = text_of(arm_names[i]);
  t[ZAF_RELOC_VTABLE_INHERIT] = text_of("ZAF_RELOC_VTABLE_INHERIT");
  t[ZAF_RELOC_VTABLE_ENTRY] = text_of("ZAF_RELOC_VTABLE_ENTRY");
  for (const family_block &b : other_families)
    for (uint32_t v = b.first; v <= b.last; v++) t[v] = numbered(b, v - b.first);
  t[ZAF_RELOC_UNUSED] = text_of("@@overflow: ZAF_RELOC_UNUSED@@");
  return t;
}

constexpr name_table names = build_names();

// Every value has exactly one name.
constexpr bool every_code_named() {
  // An empty first byte means a gap between blocks; a last byte in use means a name that filled
  // its array and lost its terminator.
  for (const name_text &t : names)
    if (t[0] == '\0' || t[NAME_BYTES - 1] != '\0') return false;
  return true;
}
static_assert(every_code_named(), "the blocks cover every value once");

constexpr bool blocks_disjoint() {
  // Counts how often each value is claimed. The name table cannot show an overlap, since a later
  // block would just replace the names of an earlier one.
  std::array<uint8_t, ZAF_RELOC_CODE_COUNT> used{};
  for (uint32_t v = 1; v <= 72; v++) used[v]++;
  // One more than the 122 ARM codes: this range and the two single values below also take in
  // ZAF_RELOC_CTOR and the two VTABLE codes, which build_names sets one by one.
  for (uint32_t v = 610; v <= 732; v++) used[v]++;
  used[1522]++;
  used[1523]++;
  for (const family_block &b : other_families)
    for (uint32_t v = b.first; v <= b.last; v++) used[v]++;
  // Value 0 and ZAF_RELOC_UNUSED have fixed texts of their own and belong to no block, so both
  // ends are left out.
  for (uint32_t v = 1; v < ZAF_RELOC_UNUSED; v++)
    if (used[v] != 1) return false;
  return true;
}
static_assert(blocks_disjoint(), "no value belongs to two blocks");

}  // namespace

const char *zaf_reloc_code_name(zaf_reloc_code code) {
  // Values past the table give null, which callers must expect before printing. Other results
  // point into the constant table: they stay valid for the whole run and are not to be freed.
  if (code >= ZAF_RELOC_CODE_COUNT) return nullptr;
  return names[code].data();
}
