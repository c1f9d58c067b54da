// Status codes, the error state, handlers, message capture, start-up,
// assertion and internal-error reports, lock hooks and small entry points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file_support.h"
#include "util/util.h"
#include "zaf/libzaf.h"

namespace {

// Death tests re-execute the test program, so each child starts with the
// library's process-wide state untouched.
using ZafTest = zt::zaf_test;

// Indexed by status code, so the order of the entries is what is tested. Codes 0 to 20 have fixed
// texts, apart from 1; 21 is the template for input errors, shown with its %s unfilled until an
// input error is recorded; 22 is the text for anything out of range.
const char *const expected_texts[] = {
    "no error",
    nullptr,  // the text of errno
    "invalid zaf target",
    "file in wrong format",
    "archive object file in wrong format",
    "invalid operation",
    "memory exhausted",
    "no symbols",
    "archive has no index; run symdex to add one",
    "no more archived files",
    "malformed archive",
    "DSO missing from command line",
    "file format not recognized",
    "file format is ambiguous",
    "section has no contents",
    "nonrepresentable section on output",
    "symbol needs debug section which does not exist",
    "bad value",
    "file truncated",
    "file too big",
    "sorry, cannot handle this file",
    "error reading %s: %s",
    "#<invalid error code>",
};

TEST_F(ZafTest, StatusTextsInCodeOrder) {
  for (uint32_t code = 0; code < std::size(expected_texts); code++) {
    // Its entry is null because the text changes with errno; the next test covers it.
    if (code == ZAF_E_SYSCALL) continue;
    EXPECT_STREQ(zaf_status_text(static_cast<zaf_status>(code)), expected_texts[code]) << code;
  }
  // 23 is the first code past the table. 0xffffffff would be -1 in a signed comparison and could
  // slip below an upper bound, so it checks that the range test is unsigned.
  for (uint32_t code : {23u, 30u, 0xffffffffu})
    EXPECT_STREQ(zaf_status_text(static_cast<zaf_status>(code)), "#<invalid error code>") << code;
}

// The text is looked up from errno when it is asked for: the same code gives two different texts
// as errno changes.
TEST_F(ZafTest, SyscallTextIsThatOfErrno) {
  errno = ENOENT;
  EXPECT_STREQ(zaf_status_text(ZAF_E_SYSCALL), strerror(ENOENT));
  errno = EACCES;
  EXPECT_STREQ(zaf_status_text(ZAF_E_SYSCALL), strerror(EACCES));
}

TEST_F(ZafTest, InitializeResetsThisThreadsStatus) {
  zaf_file file{};
  file.path = "a.o";
  zaf_set_input_error(&file, ZAF_E_FILE_TRUNCATED);
  ASSERT_EQ(zaf_last_error(), ZAF_E_INPUT_READ);
  EXPECT_EQ(zaf_initialize(), ZAF_INTERFACE_NUMBER);
  EXPECT_EQ(zaf_last_error(), ZAF_E_OK);
  // Initializing drops the recorded input error along with the code, so the bare template is back.
  EXPECT_STREQ(zaf_status_text(ZAF_E_INPUT_READ), "error reading %s: %s");
}

TEST_F(ZafTest, InputErrorTextNamesTheFile) {
  zaf_file file{};
  file.path = "a.o";
  // The code passed in is the underlying cause. The thread's status becomes ZAF_E_INPUT_READ, and
  // the cause survives only in the text, after the file's path.
  zaf_set_input_error(&file, ZAF_E_FILE_TRUNCATED);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INPUT_READ);
  EXPECT_STREQ(zaf_status_text(ZAF_E_INPUT_READ), "error reading a.o: file truncated");

  errno = ENOENT;
  // A second input error replaces the first one's text. With ZAF_E_SYSCALL the cause is spelled
  // out from errno.
  zaf_set_input_error(&file, ZAF_E_SYSCALL);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INPUT_READ);
  EXPECT_EQ(std::string(zaf_status_text(ZAF_E_INPUT_READ)),
            std::string("error reading a.o: ") + strerror(ENOENT));

  // Cleanup resets the status and discards the composed text, much as zaf_initialize does above.
  zaf_thread_cleanup();
  EXPECT_EQ(zaf_last_error(), ZAF_E_OK);
  EXPECT_STREQ(zaf_status_text(ZAF_E_INPUT_READ), "error reading %s: %s");
}

TEST_F(ZafTest, ErrorStateIsPerThread) {
  zaf_set_error(ZAF_E_BAD_VALUE);
  // Starts as a value other than ZAF_E_OK, so the check below can pass only if the other thread
  // really read its own fresh state. Joining before the checks makes reading seen well defined.
  zaf_status seen = ZAF_E_CANNOT_HANDLE;
  std::thread other([&] {
    seen = zaf_last_error();
    zaf_set_error(ZAF_E_NO_SYMBOLS);
  });
  other.join();
  EXPECT_EQ(seen, ZAF_E_OK);
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
}

TEST_F(ZafTest, PrintErrorWithAndWithoutPrefix) {
  zaf_set_error(ZAF_E_FILE_TRUNCATED);
  testing::internal::CaptureStderr();
  zaf_print_error("x.o");
  // A null prefix and an empty one both leave out the ": ". Printing does not clear the status, so
  // all three calls report the same error.
  zaf_print_error(nullptr);
  zaf_print_error("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "x.o: file truncated\nfile truncated\nfile truncated\n");
}

TEST_F(ZafTest, CodesAboveTheTableAreInternalErrors) {
  // ZAF_E_INPUT_READ is a valid code but needs a file to go with it, so zaf_set_error refuses it
  // and zaf_set_input_error is the way to set it.
  EXPECT_EXIT(zaf_set_error(ZAF_E_INPUT_READ), testing::ExitedWithCode(1),
              "^prog: ZAF \\(Tavex Kestrel\\) 2\\.44 internal error, aborting at zaf:[0-9]+ in "
              "zaf_set_error\nPlease report this bug\\.\n$");
  EXPECT_EXIT(zaf_set_error(static_cast<zaf_status>(40)), testing::ExitedWithCode(1), "in zaf_set_error");
  zaf_file file{};
  file.path = "a.o";
  // An input error cannot be the cause of another input error: the cause must itself be a code
  // that zaf_set_error accepts.
  EXPECT_EXIT(zaf_set_input_error(&file, ZAF_E_INPUT_READ), testing::ExitedWithCode(1),
              "aborting at zaf:[0-9]+ in zaf_set_input_error");
  // The code is stored before the process ends, and codes up to 20 are fine.
  zaf_set_error(ZAF_E_CANNOT_HANDLE);
  EXPECT_EQ(zaf_last_error(), ZAF_E_CANNOT_HANDLE);
}

// The report names the source file without its extension, opncls for opncls.cpp, and a null
// function leaves out the " in ..." part.
TEST_F(ZafTest, InternalErrorWithoutFunctionAndStdoutFlushedFirst) {
  // Standard output joins standard error in the child; output still held in
  // its buffer must come out before the report.
  EXPECT_EXIT(
      {
        fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        fputs("pending output|", stdout);
        _zaf_internal_abort("opncls.cpp", 446, nullptr);
      },
      testing::ExitedWithCode(1),
      "^pending output\\|prog: ZAF \\(Tavex Kestrel\\) 2\\.44 internal error, aborting at opncls:446\nPlease report this bug\\.\n$");
}

// No fixture: the child of the death test runs only this test, in a fresh
// process where no name has been set.
TEST(ZafStartUp, ProgramNameIsZafUntilSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A wrong default name ends the child with status 2 instead of 1, so it cannot pass for the
  // expected abort.
  EXPECT_EXIT(
      {
        if (strcmp(_zaf_program_name(), "ZAF") != 0) _exit(2);
        _zaf_internal_abort("unit.cpp", 1, "f");
      },
      testing::ExitedWithCode(1), "^ZAF: ZAF \\(Tavex Kestrel\\) 2\\.44 internal error, aborting at unit:1 in f\n");
  zaf_set_program_name("size");
  EXPECT_STREQ(_zaf_program_name(), "size");
  // Null brings back the default name, which also leaves this process as the test found it.
  zaf_set_program_name(nullptr);
  EXPECT_STREQ(_zaf_program_name(), "ZAF");
}

// ---- Handlers ------------------------------------------------------------------------

std::vector<std::string> &handled = zt::recorded_messages;

TEST_F(ZafTest, DefaultErrorHandlerForm) {
  zaf_file archive{};
  archive.path = "lib.a";
  zaf_file member{};
  member.path = "b.o";
  member.container = &archive;
  testing::internal::CaptureStderr();
  // The default handler adds the program name in front and a newline at the end; callers pass
  // neither.
  _zaf_report_error("%pB: bad value %d", &member, 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: lib.a(b.o): bad value 7\n");
}

TEST_F(ZafTest, HandlersAreReplacedAndReinstalledByInitialize) {
  // The list is shared by all tests that use this recorder, so it may hold messages from an
  // earlier one.
  handled.clear();
  zaf_error_handler old = zaf_set_error_handler(zt::record_message);
  // Setting a handler returns the one it replaces, here the default.
  EXPECT_EQ(old, &_zaf_default_error_handler);
  _zaf_report_error("%s %d", "one", 1);
  EXPECT_EQ(handled, std::vector<std::string>{"one 1"});

  (void)zaf_initialize();
  testing::internal::CaptureStderr();
  _zaf_report_error("two");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: two\n");
  // Still one message: "two" went to the reinstalled default handler and not to the recorder.
  EXPECT_EQ(handled.size(), 1u);
}

// A global, because an assert handler gets no argument through which a test could pass its own
// storage.
std::string assert_seen;

// Keeps the raw format next to the expanded text, so a test can see that the handler receives the
// format and its arguments separately.
void recording_assert_handler(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char text[200];
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  assert_seen = std::string(format) + " => " + text;
}

TEST_F(ZafTest, AssertionsReportAndContinue) {
  testing::internal::CaptureStderr();
  // The failing assertion must stay on the very next line; a line put between them makes the
  // expected number wrong.
  int line = __LINE__ + 1;
  ZAF_ASSERT(1 + 1 == 3);
  ZAF_ASSERT(true);
  std::string err = testing::internal::GetCapturedStderr();
  // One report for two assertions: the failed one returned to the test, and the true one printed
  // nothing.
  EXPECT_EQ(err, "prog: ZAF (Tavex Kestrel) 2.44 assertion fail zaf_test:" + std::to_string(line) + "\n");

  // A replacement handler gets the format and its arguments.
  zaf_set_assert_handler(recording_assert_handler);
  _zaf_assert_fail("elflink.cpp", 12);
  // The arguments are the version, the file without its extension and the line. The format has no
  // program name and no newline; the default handler supplies those.
  EXPECT_EQ(assert_seen, "ZAF %s assertion fail %s:%d => ZAF (Tavex Kestrel) 2.44 assertion fail elflink:12");
}

// ---- Message capture ---------------------------------------------------------------------

void free_captured(zaf_captured_messages *head) {
  // Frees every message of every node, and each node but the head, which is a local variable of
  // the test. The next pointers are read before the free. The head's own pointers are not reset,
  // so its list must not be read afterwards.
  for (zaf_captured_messages *node = head; node;) {
    for (zaf_captured_message *m = node->first; m;) {
      zaf_captured_message *next = m->next;
      free(m);
      m = next;
    }
    zaf_captured_messages *next = node->next;
    if (node != head) free(node);
    node = next;
  }
}

// Copies the messages of this one node in the order they were reported. It does not go on to
// node->next, so each target's list is checked separately.
std::vector<std::string> texts(const zaf_captured_messages *node) {
  std::vector<std::string> out;
  for (const zaf_captured_message *m = node->first; m; m = m->next) out.push_back(m->text());
  return out;
}

TEST_F(ZafTest, CaptureKeepsFiveMessagesPerVector) {
  zaf_target_ops vec_a{};
  zaf_target_ops vec_b{};
  zaf_file file{};
  file.path = "t.o";
  file.target = &vec_a;
  // Only the file is given. The rest starts out null, and the capture fills in the target when the
  // first message arrives.
  zaf_captured_messages head = {&file, nullptr, nullptr, nullptr};

  testing::internal::CaptureStderr();
  zaf_message_capture previous = zaf_message_capture_begin(&head);
  // One message more than a node holds; the sixth is dropped without any report.
  for (int i = 1; i <= 6; i++) _zaf_report_error("%pB: message %d", &file, i);
  // Messages are sorted by the target the file has when they are reported, so this change starts a
  // second node.
  file.target = &vec_b;
  _zaf_report_error("from b");
  file.target = &vec_a;
  // Back on the first target, the message goes to the node that target already has. That node is
  // full, so the message is lost and no third node appears.
  _zaf_report_error("more from a");
  zaf_message_capture_end(previous);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(head.target, &vec_a);
  EXPECT_EQ(texts(&head), (std::vector<std::string>{"t.o: message 1", "t.o: message 2", "t.o: message 3",
                                                    "t.o: message 4", "t.o: message 5"}));
  ASSERT_NE(head.next, nullptr);
  EXPECT_EQ(head.next->target, &vec_b);
  EXPECT_EQ(head.next->file, &file);
  EXPECT_EQ(texts(head.next), std::vector<std::string>{"from b"});
  EXPECT_EQ(head.next->next, nullptr);
  free_captured(&head);

  // After the capture ends, messages reach the handler again.
  testing::internal::CaptureStderr();
  _zaf_report_error("after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: after\n");
}

TEST_F(ZafTest, CapturedMessagesAreCutAt1023Characters) {
  zaf_target_ops vec{};
  zaf_file file{};
  file.target = &vec;
  zaf_captured_messages head = {&file, nullptr, nullptr, nullptr};
  std::string long_text(2000, 'x');
  zaf_message_capture previous = zaf_message_capture_begin(&head);
  // The message has 2002 characters and is cut to "ab" and 1021 x's. The next one has exactly 1023
  // and must come through whole.
  _zaf_report_error("%s%s", "ab", long_text.c_str());
  // The string is a temporary, gone after this statement, so the captured message has to hold its
  // own copy of the text.
  _zaf_report_error("%s", std::string(1023, 'y').c_str());
  zaf_message_capture_end(previous);
  std::vector<std::string> got = texts(&head);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "ab" + std::string(1021, 'x'));
  EXPECT_EQ(got[1], std::string(1023, 'y'));
  free_captured(&head);
}

TEST_F(ZafTest, NestedCaptureDropsMessages) {
  zaf_target_ops vec{};
  zaf_file file{};
  file.target = &vec;
  zaf_captured_messages outer = {&file, nullptr, nullptr, nullptr};
  zaf_captured_messages inner = {&file, nullptr, nullptr, nullptr};

  testing::internal::CaptureStderr();
  zaf_message_capture before_outer = zaf_message_capture_begin(&outer);
  _zaf_report_error("outer 1");
  // The return value stands for the outer capture. Handing it back to zaf_message_capture_end
  // resumes that capture, so captures must end in the reverse order of their start.
  zaf_message_capture before_inner = zaf_message_capture_begin(&inner);
  _zaf_report_error("dropped");
  ZAF_ASSERT(false);  // assertion reports go the same way
  zaf_message_capture_end(before_inner);
  _zaf_report_error("outer 2");
  zaf_message_capture_end(before_outer);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(texts(&outer), (std::vector<std::string>{"outer 1", "outer 2"}));
  // The inner head was left untouched, so there is nothing in it to free; the dropped messages
  // went neither to the outer list nor to standard error.
  EXPECT_EQ(inner.first, nullptr);
  EXPECT_EQ(inner.target, nullptr);
  free_captured(&outer);
}

// ---- Lock hooks ------------------------------------------------------------------------------

TEST_F(ZafTest, LockHooksInstallOnceAndBothAreRequired) {
  // Without hooks, locking and unlocking simply succeed. This must be checked first, since hooks
  // once installed cannot be replaced through zaf_thread_init.
  EXPECT_FALSE(zaf_thread_hooks_set());
  EXPECT_TRUE(_zaf_lock());
  EXPECT_TRUE(_zaf_unlock());

  // Static because a lambda must capture nothing to convert to the plain function pointer that
  // zaf_lock_fn needs.
  static int calls;
  static void *seen_data;
  zaf_lock_fn lock = [](void *data) {
    calls++;
    seen_data = data;
    return true;
  };
  zaf_lock_fn refuse = [](void *) { return false; };
  int token;

  // A missing unlock function refuses the pair as a whole: the lock function is not installed
  // either, so the valid call below still counts as the first.
  EXPECT_FALSE(zaf_thread_init(lock, nullptr, &token));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_FALSE(zaf_thread_hooks_set());

  EXPECT_TRUE(zaf_thread_init(lock, refuse, &token));
  EXPECT_TRUE(zaf_thread_hooks_set());
  EXPECT_TRUE(_zaf_lock());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_data, &token);
  // The hook's own result is passed on to the caller.
  EXPECT_FALSE(_zaf_unlock());

  // Clears the earlier error so that the check below sees a new one. The pair is valid this time
  // and is refused because hooks are already installed.
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(zaf_thread_init(lock, lock, nullptr));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

// ---- Small entry points ----------------------------------------------------------------------

TEST_F(ZafTest, RelocationQueriesNeedAnObject) {
  zaf_target_ops vec{};
  vec.reloc_array_size = _zaf_norelocs_reloc_array_size;
  vec.read_relocs = _zaf_norelocs_read_relocs;
  zaf_file file{};
  file.target = &vec;
  zaf_sect section{};
  // Filled with a pointer that is not null, so that the null written at the end can be noticed. It
  // does not point to a real relocation and must not be followed.
  zaf_reloc_entry *relocs[1] = {reinterpret_cast<zaf_reloc_entry *>(&file)};

  file.format = ZAF_FORMAT_ARCHIVE;
  EXPECT_EQ(zaf_reloc_storage_bound(&file, &section), -1);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  zaf_set_error(ZAF_E_OK);
  EXPECT_EQ(zaf_read_section_relocs(&file, &section, relocs, nullptr), -1);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);

  file.format = ZAF_FORMAT_OBJECT;
  // Room for one 8-byte pointer: even with no relocations the array ends with a null entry, which
  // the read below stores while returning a count of 0.
  EXPECT_EQ(zaf_reloc_storage_bound(&file, &section), 8);
  EXPECT_EQ(zaf_read_section_relocs(&file, &section, relocs, nullptr), 0);
  EXPECT_EQ(relocs[0], nullptr);
}

TEST_F(ZafTest, StoreObjectFlags) {
  zaf_target_ops vec{};
  vec.valid_object_flags = ZAF_FILE_RELOCS | ZAF_FILE_EXECUTABLE;
  // The rows follow the checks: an archive fails on its format, a file open for reading on its
  // direction, and both keep their flags at 0. In the last row 0x41 contains 0x40, which the
  // target does not allow; the call fails, yet the flags are stored all the same.
  struct row {
    zaf_format_kind format;
    uint32_t direction;
    uint32_t flags;
    bool ok;
    zaf_status code;
    uint32_t stored;
  } rows[] = {
      {ZAF_FORMAT_ARCHIVE, ZAF_DIRECTION_WRITE, 0x1, false, ZAF_E_WRONG_FORMAT, 0},
      {ZAF_FORMAT_OBJECT, ZAF_DIRECTION_READ, 0x1, false, ZAF_E_INVALID_OPERATION, 0},
      {ZAF_FORMAT_OBJECT, ZAF_DIRECTION_WRITE, 0x3, true, ZAF_E_OK, 0x3},
      {ZAF_FORMAT_OBJECT, ZAF_DIRECTION_BOTH, 0x2, true, ZAF_E_OK, 0x2},
      {ZAF_FORMAT_OBJECT, ZAF_DIRECTION_WRITE, 0x41, false, ZAF_E_INVALID_OPERATION, 0x41},
  };
  for (const row &r : rows) {
    // A new file for each row, so a stored value of 0 means that the call left the flags alone.
    zaf_file file{};
    file.target = &vec;
    file.format = r.format;
    file.direction = r.direction;
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(zaf_store_object_flags(&file, r.flags), r.ok) << r.flags;
    EXPECT_EQ(zaf_last_error(), r.code) << r.flags;
    EXPECT_EQ(file.flags, r.stored) << r.flags;
  }
}

TEST_F(ZafTest, EntryAddressAndAddressParsing) {
  zaf_file file{};
  EXPECT_TRUE(zaf_set_entry_address(&file, 0x8000));
  EXPECT_EQ(file.start_address, 0x8000u);
  char *end;
  // Base 16 accepts the 0x prefix, and parsing stops at the space, where end is left pointing.
  EXPECT_EQ(zaf_parse_address("0x1234 rest", &end, 16), 0x1234u);
  EXPECT_STREQ(end, " rest");
  // The end pointer may be null, and sixteen f's fill all 64 bits without being taken as negative
  // or too large.
  EXPECT_EQ(zaf_parse_address("ffffffffffffffff", nullptr, 16), UINT64_MAX);
}

}  // namespace
