// ferrit as one static program that speaks Wayland itself: nothing for a loader to do or say,
// whatever the environment tells it, and the data-control protocol it binds, against the
// tests' own compositor offering the wlr protocol, the standard one, or both.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fake_compositor_process.h"
#include "files.h"
#include "harness.h"

namespace {

using namespace ferrittest;
using waylandtest::FakeCompositor;

// ferrit with a memfd of 64 bytes and the reply handle on standard error, where a loader would
// write its complaints, with nothing in its environment but `entries` and, above 0, a limit of
// `descriptors` open descriptors.
DirectRun run_ferrit(const std::vector<std::string>& entries, rlim_t descriptors = 0) {
  DirectOptions options;
  options.environment = entries;
  options.clear_environment = true;
  options.room = 64;
  options.reply_number = STDERR_FILENO;
  options.arguments = {"ferrit", std::to_string(kSharedNumber) + ";0;" + std::to_string(STDERR_FILENO) + ";0"};
  options.in_child = [descriptors] {
    if (descriptors == 0) return;
    // Only ferrit's own descriptors count against the limit, not whatever the test inherited.
    ::close_range(3, kSharedNumber - 1, 0);
    ::close_range(kSharedNumber + 1, ~0u, 0);
    struct rlimit limit {descriptors, descriptors};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
  return run_directly(options);
}

// The text and its NUL at the start of the block.
bool block_holds(const std::string& block, const std::string& text) {
  return block.size() > text.size() && block.compare(0, text.size(), text) == 0 && block[text.size()] == '\0';
}

// ferrit against a fake compositor of its own in `mode`, which the run outlives.
DirectRun run_against(const char* mode) {
  testsupport::ScratchDirectory scratch;
  std::string path = scratch.file("compositor");
  FakeCompositor compositor(path, mode);
  return run_ferrit({"WAYLAND_DISPLAY=" + path});
}

// A run that handed `text` over, and nothing else.
void expect_handed_over(const DirectRun& run, const std::string& text) {
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.word, word_of(static_cast<std::uint32_t>(text.size() + 1)));
  EXPECT_TRUE(block_holds(run.block, text));
  EXPECT_EQ(run.result.output, "");
}

TEST(FerritStatic, HasNoInterpreterAndNeedsNoLibrary) {
  if (!FERRIT_LINKED_STATICALLY) GTEST_SKIP() << "this build links ferrit against shared libraries";
  std::string image = testsupport::read_file(FERRIT_PATH);
  ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(header.e_type, ET_DYN) << "a position-independent executable";
  bool dynamic_seen = false;
  for (int index = 0; index < header.e_phnum; ++index) {
    Elf64_Phdr program;
    std::size_t at = header.e_phoff + static_cast<std::size_t>(index) * header.e_phentsize;
    ASSERT_LE(at + sizeof program, image.size());
    std::memcpy(&program, image.data() + at, sizeof program);
    EXPECT_NE(program.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "a program interpreter is named";
    if (program.p_type != PT_DYNAMIC) continue;
    dynamic_seen = true;
    for (std::size_t entry = program.p_offset; entry + sizeof(Elf64_Dyn) <= program.p_offset + program.p_filesz;
         entry += sizeof(Elf64_Dyn)) {
      Elf64_Dyn dynamic;
      ASSERT_LE(entry + sizeof dynamic, image.size());
      std::memcpy(&dynamic, image.data() + entry, sizeof dynamic);
      EXPECT_NE(dynamic.d_tag, DT_NEEDED) << "a shared library is needed";
      if (dynamic.d_tag == DT_NULL) break;
    }
  }
  // A static position-independent program relocates itself, from its own dynamic section.
  EXPECT_TRUE(dynamic_seen);
}

TEST(FerritStatic, PrintsNothingWhateverTheLoaderIsTold) {
  if (!FERRIT_LINKED_STATICALLY) GTEST_SKIP() << "this build links ferrit against shared libraries";
  testsupport::ScratchDirectory scratch;
  std::string path = scratch.file("compositor");
  FakeCompositor compositor(path, "ext");
  ASSERT_EQ(::mkdir(scratch.file("library").c_str(), 0755), 0);
  testsupport::write_file(scratch.file("library/libwayland-client.so.0"), "not a library\n");
  testsupport::write_file(scratch.file("library/libc.so.6"), "not a library\n");
  struct LoaderCase {
    std::string name;
    std::string entry;
  };
  const LoaderCase cases[] = {
      {"a preload that no longer exists", "LD_PRELOAD=/nonexistent.so"},
      {"the loader's tracing", "LD_DEBUG=all"},
      {"an audit library that does not exist", "LD_AUDIT=/nonexistent.so"},
      {"libraries that cannot be loaded, found first", "LD_LIBRARY_PATH=" + scratch.file("library")},
      {"libwayland's tracing", "WAYLAND_DEBUG=1"},
  };
  for (const LoaderCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectRun run = run_ferrit({"WAYLAND_DISPLAY=" + path, row.entry});
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.word, word_of(9)) << "the reply handle holds only the length word";
    EXPECT_TRUE(block_holds(run.block, "from ext"));
    EXPECT_EQ(run.result.output, "");
  }
}

TEST(FerritStatic, FailsQuietlyWithTooFewDescriptorsAndReadsWithJustEnough) {
  // A loader, and a sanitizer's run time, need descriptors of their own.
  if (!FERRIT_LINKED_STATICALLY) GTEST_SKIP() << "this build links ferrit against shared libraries";
  testsupport::ScratchDirectory scratch;
  std::string path = scratch.file("compositor");
  FakeCompositor compositor(path, "wlr");
  // The three standard streams, the reply handle moved off standard error, the compositor's
  // socket and the pipe's two ends.
  constexpr rlim_t kEnough = 7;
  struct LimitCase {
    std::string name;
    rlim_t descriptors;
    int status;
    std::string word;
  };
  const LimitCase cases[] = {
      {"one descriptor short", kEnough - 1, 1, ""},
      {"just enough", kEnough, 0, word_of(9)},
  };
  for (const LimitCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectRun run = run_ferrit({"WAYLAND_DISPLAY=" + path, "LD_PRELOAD=/nonexistent.so"}, row.descriptors);
    EXPECT_EQ(run.result.exit_code, row.status);
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_EQ(run.word, row.word);
    EXPECT_EQ(run.result.output, "");
    if (row.status == 0) {
      EXPECT_TRUE(block_holds(run.block, "from wlr"));
    }
  }
}

TEST(FerritWaylandProtocols, ReadsThroughTheStandardProtocolWhereOfferedAndTheWlrOneOtherwise) {
  struct ProtocolCase {
    std::string name;
    const char* mode;
    std::string text;
  };
  const ProtocolCase cases[] = {
      {"wlr only", "wlr", "from wlr"},
      {"ext only", "ext", "from ext"},
      {"both", "both", "from ext"},
  };
  for (const ProtocolCase& row : cases) {
    SCOPED_TRACE(row.name);
    expect_handed_over(run_against(row.mode), row.text);
  }
}

TEST(FerritWaylandProtocols, KeepsEachOfferUntilTheCompositorNamesIt) {
  struct OrderCase {
    std::string name;
    const char* mode;
    std::string text;
  };
  // Both offers come, each with its types, before either is named.
  const OrderCase cases[] = {
      {"ext, the clipboard named first", "offers-first-clipboard-ext", "from ext"},
      {"ext, the primary selection named first", "offers-first-primary-ext", "from ext"},
      {"wlr, the clipboard named first", "offers-first-clipboard-wlr", "from wlr"},
      {"wlr, the primary selection named first", "offers-first-primary-wlr", "from wlr"},
  };
  for (const OrderCase& row : cases) {
    SCOPED_TRACE(row.name);
    expect_handed_over(run_against(row.mode), row.text);
  }
}

TEST(FerritWaylandProtocols, EndsWithStatusOneOnEveryProtocolError) {
  struct ErrorCase {
    std::string name;
    const char* mode;
  };
  const ErrorCase cases[] = {
      // The display is never deleted: its error is fatal whatever the compositor said before.
      {"after the display's id was said to be deleted", "error-after-forgetting-display"},
      // The text came whole, but the compositor has refused the run before its pipe closed.
      {"while the text's pipe is open", "error-while-serving"},
      // Nothing comes through the pipe, and nothing ends it: the error alone ends the run.
      {"instead of the text, its pipe kept open", "error-instead-of-serving"},
  };
  for (const ErrorCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectRun run = run_against(row.mode);
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_EQ(run.word, "");
    EXPECT_EQ(run.result.output, "");
    // The compositor is heard while the pipe is read: its error ends the run, not the wait.
    EXPECT_LT(run.result.seconds, kShippedWaitSeconds);
  }
}

TEST(FerritWaylandProtocols, TakesTheTextAsTheClipboardStoodWhenTheCompositorPassedTheRequestOn) {
  struct ReplacedCase {
    std::string name;
    const char* mode;
    int status;
    std::string word;
  };
  const ReplacedCase cases[] = {
      // The offer asked for was no longer the clipboard's: what its pipe gives is no text, and
      // the compositor's answer ends the read although the pipe stays open.
      {"emptied before the request was passed on", "replaced-before-serving", 1, ""},
      // The owner was asked while it held the clipboard: a later change takes nothing from it.
      {"emptied once the request was passed on", "replaced-after-serving", 0, word_of(9)},
  };
  for (const ReplacedCase& row : cases) {
    SCOPED_TRACE(row.name);
    DirectRun run = run_against(row.mode);
    if (row.status == 0) {
      expect_handed_over(run, "from wlr");
    } else {
      EXPECT_EQ(run.result.exit_code, row.status);
      EXPECT_EQ(run.result.signal, 0);
      EXPECT_EQ(run.word, row.word);
      EXPECT_EQ(run.result.output, "");
    }
    EXPECT_LT(run.result.seconds, kShippedWaitSeconds);
  }
}

}  // namespace
