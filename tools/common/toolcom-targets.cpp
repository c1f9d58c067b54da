// Lists of targets, architectures and matching formats, and the table of
// which target supports which architecture.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tools/common/toolcom.h"
#include "util/util.h"
#include "zaf/zaf.h"

namespace {

// "<program>: <what>:" or "<What>:", then " name" for each, then "\n".
void print_name_list(const char *program, FILE *stream, const char *what, const char *what_capital,
                     const char **names) {
  // The choice rests on the program pointer alone: null selects the capitalised heading with no
  // prefix.
  if (program)
    fprintf(stream, "%s: %s:", program, what);
  else
    fprintf(stream, "%s:", what_capital);
  // A null list prints no names, yet the line still gets its newline, and free() accepts the null
  // pointer.
  for (const char **name = names; name && *name; name++) fprintf(stream, " %s", *name);
  fputc('\n', stream);
  // The array is given up here, so a caller must not use its list after the call. The name strings
  // are left alone.
  free(names);
}

const char *byte_order_text(zaf_byte_order order) {
  switch (order) {
    case ZAF_ORDER_BIG:
      return "big endian";
    case ZAF_ORDER_LITTLE:
      return "little endian";
    default:
      return "endianness unknown";
  }
}

const char *arch_name(int arch) { return zaf_arch_mach_printable_name(static_cast<zaf_arch>(arch), 0); }

}  // namespace

void tool_print_targets(const char *program, FILE *stream) {
  print_name_list(program, stream, "supported targets", "Supported targets", zaf_list_target_names());
}

void tool_print_architectures(const char *program, FILE *stream) {
  print_name_list(program, stream, "supported architectures", "Supported architectures",
                  zaf_list_arch_names());
}

void tool_print_format_matches(const char **list) {
  (void)tool_flush_stdout();
  print_name_list(tool_program_name, stderr, "Matching formats", "Matching formats", list);
}

tool_target_row *tool_target_table_add(tool_target_table *table, const char *target_name) {
  // capacity counts bytes while row_count counts rows, hence the multiplication. The first call
  // finds a capacity of 0 and makes room for 128 rows; adding row 129 doubles that to 256.
  if ((table->row_count + 1) * sizeof(tool_target_row) > table->capacity) {
    size_t rows = table->row_count < 64 ? 128 : table->row_count * 2;
    size_t bytes = rows * sizeof(tool_target_row);
    table->rows = static_cast<tool_target_row *>(realloc_or_die(table->rows, bytes));
    // realloc does not clear what it adds. Zeroing just the new tail keeps the earlier rows and
    // makes each fresh row start with no architecture supported.
    memset(reinterpret_cast<char *>(table->rows) + table->capacity, 0, bytes - table->capacity);
    table->capacity = bytes;
  }
  // The returned pointer holds until the next add, which may move the whole array.
  tool_target_row *row = &table->rows[table->row_count++];
  // The pointer is stored, not the text, so the name must outlive the table.
  row->target_name = target_name;
  return row;
}

// Support is found by trial: the target is opened for output on the scratch path, and each
// architecture number is offered to its set_machine. What is accepted is printed at once and also
// marked in the row for the later matrix.
bool tool_probe_target(const zaf_target_ops *vector, void *data) {
  auto *table = static_cast<tool_target_table *>(data);
  tool_target_row *row = tool_target_table_add(table, vector->target_name);
  printf("%s\n (header %s, data %s)\n", vector->target_name, byte_order_text(vector->header_byte_order),
         byte_order_text(vector->data_byte_order));

  zaf_file *file = zaf_open_output(table->temp_path, vector->target_name);
  if (!file) {
    tool_report_lib_error(table->temp_path);
    table->error = true;
    // The row added above stays in the table, but the error flag keeps the matrix from being
    // printed.
    return true;
  }
  if (zaf_declare_format(file, ZAF_FORMAT_OBJECT)) {
    for (int arch = TOOL_ARCH_FIRST; arch <= TOOL_ARCH_LAST; arch++) {
      if (vector->set_machine(file, static_cast<zaf_arch>(arch), 0)) {
        printf("  %s\n", arch_name(arch));
        row->supported[arch - TOOL_ARCH_FIRST] = 1;
      }
    }
  } else if (zaf_last_error() != ZAF_E_INVALID_OPERATION) {
    // An invalid-operation error is not a failure: such a target simply keeps an all-zero row, and
    // the walk goes on.
    tool_report_lib_error(vector->target_name);
    table->error = true;
  }
  (void)zaf_close_without_write(file);
  return table->error;
}

void tool_print_target_matrix(const tool_target_table *table) {
  int name_width = 0;
  for (int arch = TOOL_ARCH_FIRST; arch <= TOOL_ARCH_LAST; arch++) {
    int length = static_cast<int>(strlen(arch_name(arch)));
    if (length > name_width) name_width = length;
  }
  const char *columns = getenv("COLUMNS");
  // atol gives 0 for text that does not start with a number, so such a value also falls back to
  // 80.
  long line_width = columns ? atol(columns) : 0;
  if (line_width == 0) line_width = 80;
  // Signed on purpose of the arithmetic: a narrow screen can make this negative. With 80 columns
  // and a longest name of 20, 59 remain for targets.
  long room = line_width - name_width - 1;

  for (size_t first = 0; first < table->row_count;) {
    // Take targets while their names (each with a space) fit beside the
    // architecture names; a block always holds at least one, however narrow
    // the screen.
    size_t last = first;
    long used = 0;
    do {
      // With room for 59, names of 10 characters cost 11 each: five use 55, and a sixth would need
      // 66, so it starts the next block.
      used += static_cast<long>(strlen(table->rows[last].target_name)) + 1;
      last++;
    } while (last < table->row_count &&
             used + static_cast<long>(strlen(table->rows[last].target_name)) + 1 <= room);

    // The padding equals the architecture column plus its space, so the headings stand above their
    // cells.
    printf("\n%*s", name_width + 1, " ");
    for (size_t t = first; t < last; t++) printf("%s ", table->rows[t].target_name);
    putchar('\n');

    for (int arch = TOOL_ARCH_FIRST; arch <= TOOL_ARCH_LAST; arch++) {
      const char *name = arch_name(arch);
      // Numbers for which the library has no name get no line.
      if (strcmp(name, "UNKNOWN!") == 0) continue;
      printf("%*s ", name_width, name);
      for (size_t t = first; t < last; t++) {
        const tool_target_row &row = table->rows[t];
        // A supported cell repeats the target name and an unsupported one has as many dashes, so
        // both are as wide as the heading.
        if (row.supported[arch - TOOL_ARCH_FIRST])
          fputs(row.target_name, stdout);
        else
          for (size_t n = strlen(row.target_name); n > 0; n--) putchar('-');
        if (t + 1 != last) putchar(' ');
      }
      putchar('\n');
    }
    first = last;
  }
}

bool tool_print_target_arch_table() {
  printf("ZAF header file version %s\n", ZAF_VERSION_TEXT);
  char *path = temp_file_with_suffix(nullptr);
  // No rows and a capacity of 0 make the first add allocate the array.
  tool_target_table table = {path, false, 0, 0, nullptr};
  (void)zaf_find_target_if(tool_probe_target, &table);
  // The probes share this one scratch path, so it can be removed only after the walk has ended.
  unlink(path);
  free(path);
  if (!table.error) tool_print_target_matrix(&table);
  free(table.rows);
  return table.error;
}
