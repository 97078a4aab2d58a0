// The svdkit tool as a program: exit statuses and messages for bad input, output that is
// never left partial, round trips through every input and output format, batches equal to
// separate runs, the spectrum plot, --help and --version. Every run is under a timeout, so
// a hang fails instead of stalling. Numerical properties belong to the API tests.
#include <grp.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <svdkit/svdkit.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "checks.h"
#include "cli_support.h"
#include "commands.hpp"
#include "input.hpp"
#include "process.h"

namespace {

using clitest::npy_bytes;
using svdtest::ProcessResult;

// The build supplies the path, so the tests run the program as a separate process and see only its
// exit status, streams and files.
const std::string kTool = SVDKIT_TOOL_PATH;

// Puts the program in front of the arguments and passes input as its standard input. A run over
// the timeout comes back with timed_out set instead of blocking the suite; the 700 x 700 test
// raises the limit to 600 s.
ProcessResult tool(std::vector<std::string> args, const std::string& input = {},
                   double timeout = 60.0) {
  args.insert(args.begin(), kTool);
  return svdtest::run_process(args, input, timeout);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. from must not be empty: an empty string is found at every position and the
// loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
  return s;
}

std::string f8(std::vector<double> v) { return clitest::f8_bytes(v); }

const std::string kMM = "%%MatrixMarket matrix array real general\n2 2\n";
const std::string kMMc = "%%MatrixMarket matrix coordinate real general\n";

// One row of the table that EachBadInputExitsTwoWithItsMessage walks. The last two fields have
// defaults, so most rows give only the first four; a row that needs its own b_input must also
// spell out the status before it.
struct Bad {
  const char* name;
  std::string input;                // written to the file @A (or given on stdin for "-")
  std::vector<std::string> args;    // "@A" and "@B" are replaced by file paths
  std::string fragment;             // expected in the message; ":" first: after A's name;
                                    // "@A" and "@B" stand for the paths
  int status = 2;
  // Written to @B for each case, even when the arguments do not mention it. The default has two
  // rows, which is what makes the three-row A of "B rows differ" fail.
  std::string b_input = "1\n2\n";
};

std::vector<Bad> bad_inputs() {
  const std::vector<std::string> values = {"values", "@A"};
  auto nan = std::numeric_limits<double>::quiet_NaN();
  auto inf = std::numeric_limits<double>::infinity();
  std::string half_nan = std::string("\x00\x7e", 2);  // <f2 quiet NaN
  std::string f4_inf = std::string("\x00\x00\x80\x7f", 4);
  return {
      // NaN and Inf: first entry, last entry, a whole row, every entry, in each format.
      {"text NaN first", "nan 1 2\n3 4 5\n", values, ":1:1: NaN 'nan' where a finite number is required"},
      {"text Inf last", "1 2 3\n4 5 -inf\n", values, ":2:5: infinity '-inf' where a finite"},
      {"text NaN row", "1 2 3\nNaN, NaN, NaN\n", values, ":2:1: NaN"},
      {"text Inf every", "Infinity inf\ninf INF\n", values, ":1:1: infinity 'Infinity'"},
      {"mm NaN first", kMM + "nan\n1\n2\n3\n", values, ":3:1: NaN"},
      {"mm Inf last", kMM + "1\n2\n3\ninf\n", values, ":6:1: infinity"},
      {"mm NaN row", kMM + "1\nnan\n2\nnan\n", values, ":4:1: NaN"},
      {"mm Inf every", kMM + "inf\ninf\ninf\ninf\n", values, ":3:1: infinity"},
      {"mm coordinate NaN", kMMc + "2 2 2\n1 1 1\n2 2 nan\n", values, ":4:5: NaN"},
      {"npy NaN first", npy_bytes("<f8", "(2, 2)", f8({nan, 1, 2, 3})), values, ":byte 128: NaN at element (0, 0)"},
      {"npy Inf last", npy_bytes("<f8", "(2, 2)", f8({1, 2, 3, -inf})), values, ":byte 152: infinity at element (1, 1)"},
      {"npy NaN row", npy_bytes("<f8", "(2, 2)", f8({1, 2, nan, nan})), values, ":byte 144: NaN at element (1, 0)"},
      {"npy Inf every", npy_bytes("<f8", "(2, 2)", f8({inf, inf, inf, inf})), values, ":byte 128: infinity at element (0, 0)"},
      {"npy NaN Fortran", npy_bytes("<f8", "(2, 2)", f8({1, 2, nan, 3}), true), values, ":byte 144: NaN at element (0, 1)"},
      {"npy f4 Inf", npy_bytes("<f4", "(1, 2)", std::string(4, '\0') + f4_inf), values, ":byte 132: infinity at element (0, 1)"},
      {"npy f2 NaN", npy_bytes("<f2", "(1, 1)", half_nan), values, ":byte 128: NaN"},
      {"stdin NaN", "1 2\nnan 3\n", {"values", "-"}, "<stdin>:2:1: NaN"},
      {"B NaN", "1 2\n3 4\n", {"solve", "@A", "@B"}, "@B:2:1: NaN", 2, "1\nnan\n"},
      // Delimited text.
      {"text empty", "", values, ":1:1: empty input"},
      {"text only comments", "# nothing\n\n   \n", values, ":1:1: empty input"},
      {"text short row", "1 2 3\n4 5\n", values, ":2:4: row has 2 entries; expected 3 like the first row (line 1)"},
      {"text long row", "1 2\n3 4 5\n", values, ":2:5: row has more than 2 entries"},
      {"text not a number", "1 2\n3 x4\n", values, ":2:3: expected a number, found 'x4'"},
      {"text empty field", "1,,2\n", values, ":1:3: expected a number between commas"},
      {"text trailing comma", "1,2,\n", values, ":1:5: expected a number after ','"},
      {"text overflow", "1 1e999\n", values, ":1:3: number '1e999' is outside the double range"},
      {"text binary", std::string("\x01\x02\x7f", 3), values, ":1:1: expected a number, found '\\x01\\x02\\x7f'"},
      // Matrix Market.
      {"mm fewer values", kMM + "1\n2\n3\n", values, "declares 4"},
      {"mm more values", kMM + "1\n2\n3\n4\n5\n", values, ":7:1: more values than the 4 declared by the size line"},
      {"mm fewer entries", kMMc + "2 2 3\n1 1 1\n", values, "input ends after 1 entry, the size line (line 2) declares 3"},
      {"mm more entries", kMMc + "2 2 1\n1 1 1\n2 2 2\n", values, ":4:1: more entries than the 1 declared"},
      {"mm index out of range", kMMc + "2 2 1\n3 1 1\n", values, ":3:1: expected a row index from 1 to 2, found '3'"},
      {"mm duplicate", kMMc + "2 2 2\n1 1 1\n1 1 2\n", values, ":4:1: duplicate entry (1, 1)"},
      {"mm no size line", "%%MatrixMarket matrix array real general\n% only a comment\n", values, ":3:1: missing size line"},
      {"mm bad size line", "%%MatrixMarket matrix array real general\n2 x\n", values, ":2:3: expected a non-negative integer in the size line"},
      {"mm complex", "%%MatrixMarket matrix array complex general\n1 1\n1 0\n", values, ":1:29: unsupported field 'complex'"},
      {"mm symmetric not square", "%%MatrixMarket matrix array real symmetric\n2 3\n", values, "must be square"},
      {"mm size beyond memory", "%%MatrixMarket matrix array real general\n2000000000 2000000000\n1\n", values, ":2:1: shape (2000000000, 2000000000) needs"},
      {"mm dimension beyond int", "%%MatrixMarket matrix coordinate real general\n4000000000 0 0\n", values, ":2:1: shape (4000000000, 0) has a dimension above 2147483647"},
      {"mm integer field", "%%MatrixMarket matrix array integer general\n1 1\n1.5\n", values, ":3:1: expected an integer, found '1.5'"},
      // .npy.
      {"npy bad magic", "\x93NUMPX\x01\x00" + std::string(100, ' '), values, ":byte 0: bad magic"},
      {"npy truncated header", npy_bytes("<f8", "(2, 2)", f8({1, 2, 3, 4})).substr(0, 40), values, ":byte 40: truncated .npy header"},
      {"npy lying shape", npy_bytes("<f8", "(3, 3)", f8({1, 2, 3, 4})), values, ":byte 160: shape (3, 3) of '<f8' needs 72 bytes of data, the file has 32"},
      {"npy extra data", npy_bytes("<f8", "(1, 1)", f8({1, 2})), values, ":byte 136: shape (1, 1) of '<f8' needs 8 bytes of data, the file has 16"},
      {"npy bad dict", npy_bytes("<f8", "(1, 1)", f8({1})).replace(47, 5, "Maybe"), values, "expected True or False for fortran_order"},
      {"npy unknown key", replace_all(npy_bytes("<f8", "(1, 1)", f8({1})), "'shape'", "'shope'"), values, "unexpected key 'shope'"},
      {"npy complex dtype", npy_bytes("<c16", "(1, 1)", std::string(16, '\0')), values, ":byte 10: unsupported dtype '<c16'"},
      {"npy object dtype", npy_bytes("|O", "(1, 1)", std::string(8, '\0')), values, "unsupported dtype '|O'"},
      {"npy structured dtype", replace_all(npy_bytes("<f8", "(1, 1)", f8({1})), "'<f8'", "[('a', '<f8')]"), values, "unsupported dtype"},
      {"npy version 4", replace_all(npy_bytes("<f8", "(1, 1)", f8({1})), std::string("NUMPY\x01", 6), std::string("NUMPY\x04", 6)), values, ":byte 6: unsupported .npy format version 4.0"},
      {"npy shape overflows", npy_bytes("<f8", "(2147483647, 2147483647, 2147483647)", ""), values, "more elements than 2^64"},
      {"npy shape beyond memory", npy_bytes("<f8", "(100000000, 100000000)", ""), values, "of memory available"},
      {"npy int64 not exact", npy_bytes("<i8", "(1, 2)", std::string(8, '\0') + std::string("\x01\x00\x00\x00\x00\x00\x20\x00", 8)), values, ":byte 136: integer 9007199254740993 at element (0, 1) cannot be represented exactly"},
      {"npy 1-D A", npy_bytes("<f8", "(2,)", f8({1, 2})), values, ": expected a 2-D matrix or a 3-D stack"},
      {"npy 4-D", npy_bytes("<f8", "(1, 1, 1, 1)", f8({1})), values, "more than 3 dimensions"},
      {"npz given as input", std::string("PK\x03\x04", 4) + std::string(40, '\0'), values, ":byte 0: this is a zip (.npz) archive"},
      // Files.
      {"missing file", "", {"values", "/nonexistent/a.txt"}, "svdkit: /nonexistent/a.txt: cannot open: No such file or directory"},
      {"directory", "", {"values", "/"}, "svdkit: /: cannot read: is a directory"},
      // Usage.
      {"no command", "", {}, "missing command"},
      {"unknown command", "", {"frobnicate", "@A"}, "unknown command 'frobnicate'"},
      {"unknown option", "1\n", {"values", "--fast", "@A"}, "unknown option '--fast'"},
      {"missing A", "", {"values"}, "values: missing input file A"},
      {"missing B", "1\n", {"solve", "@A"}, "solve: missing input file B"},
      {"extra argument", "1\n", {"values", "@A", "@A"}, "unexpected argument"},
      {"npy for several arrays", "1\n", {"decompose", "--format", "npy", "@A"}, "decompose gives several arrays; use --format npz"},
      {"bad format", "1\n", {"values", "--format=xml", "@A"}, "--format: expected text, csv, json, npy or npz, found 'xml'"},
      {"negative rcond", "1\n", {"rank", "--rcond", "-1", "@A"}, "--rcond: expected a finite number >= 0"},
      {"NaN rcond", "1\n", {"rank", "--rcond=nan", "@A"}, "--rcond: expected a finite number >= 0"},
      {"bad threads", "1\n", {"values", "--threads", "two", "@A"}, "--threads: expected an integer"},
      {"bad engine", "1\n", {"values", "--engine", "turbo", "@A"}, "--engine: expected fast or reference"},
      {"bad algorithm", "1\n", {"values", "--algorithm", "fast", "@A"}, "--algorithm: expected classic or blocked, found 'fast'"},
      {"empty algorithm", "1\n", {"pinv", "--algorithm=", "@A"}, "--algorithm: expected classic or blocked, found ''"},
      {"missing algorithm", "1\n", {"rank", "@A", "--algorithm"}, "--algorithm: missing value"},
      {"bad index column", "1\n", {"values", "--index-column=first", "@A"}, "--index-column: expected drop or keep, found 'first'"},
      {"index column of a .npy", npy_bytes("<f8", "(1, 1)", f8({1})), {"values", "--index-column", "drop", "@A"}, ":byte 0: --index-column applies to text and CSV input; this is a .npy file"},
      {"named pandas index", "idx,x,y\n0,3,0\n1,0,4\n", {"values", "@A"}, ":1:1: the first column 'idx' holds the consecutive integers 0, 1, ..., like an index column written by pandas with a name; --index-column=drop leaves it out, --index-column=keep reads it as data"},
      {"missing option value", "1\n", {"values", "@A", "-o"}, "-o: missing value"},
      {"stdin twice", "1\n", {"solve", "-", "-"}, "standard input can be only one of A and B"},
      {"B rows differ", "1 2\n3 4\n5 6\n", {"solve", "@A", "@B"}, "@B: B has 2 rows, expected 3 (the rows of A in @A)"},
      {"plot a batch", npy_bytes("<f8", "(2, 1, 1)", f8({1, 2})), {"values", "--plot", "p.svg", "@A"}, "--plot draws one matrix's spectrum"},
  };
}

// Besides its own message, every case must keep the common contract: the expected exit status,
// nothing on standard output, and exactly one line on standard error that starts with the
// program's name.
TEST(ToolErrors, EachBadInputExitsTwoWithItsMessage) {
  clitest::TempDir dir;
  for (const Bad& c : bad_inputs()) {
    // Adds the case's name to any failure below, which would otherwise show only the shared line
    // of this loop.
    SCOPED_TRACE(c.name);
    // Both files are rewritten under the same names for every case, so the paths stay the same
    // while the contents change.
    const std::string a = dir.write("a.in", c.input);
    const std::string b = dir.write("b.in", c.b_input);
    std::vector<std::string> args;
    // Only an argument that is exactly "@A" or "@B" is replaced; options and literal paths such as
    // "/nonexistent/a.txt" pass through as they are.
    for (const std::string& s : c.args) args.push_back(s == "@A" ? a : s == "@B" ? b : s);
    // The size check comes before args[1] is read, because "no command" has no arguments and
    // "missing A" has just one. The input goes to standard input only when "-" stands in A's
    // place.
    const bool stdin_a = !c.args.empty() && c.args.size() > 1 && c.args[1] == "-";
    const ProcessResult r = tool(args, stdin_a ? c.input : "");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // A fragment that starts with ':' gets A's path in front, so the file name and the position
    // are checked as one piece. For example ":2:3: ..." becomes "<path of a.in>:2:3: ...". The
    // markers inside other fragments, as in "B rows differ", are replaced afterwards.
    const std::string want = replace_all(replace_all(c.fragment[0] == ':' ? a + c.fragment : c.fragment, "@A", a), "@B", b);
    EXPECT_NE(r.err.find(want), std::string::npos) << "message: " << r.err << "expected: " << want;
    EXPECT_EQ(r.err.rfind("svdkit: ", 0), 0u) << r.err;
    // Bytes of the input quoted in a message must therefore not break the line; "text binary"
    // expects them as escapes.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "not one line: " << r.err;
  }
}

// One folder serves four runs in sequence, and the last assertion looks at what all of them left
// behind. kept.txt has to survive the two failing runs unchanged before the successful one
// replaces it, so the order of the runs matters.
TEST(ToolOutput, AFailedRunCreatesNoFileAndKeepsAnExistingOne) {
  clitest::TempDir dir;
  const std::string bad = dir.write("bad.txt", "1 2\n3\n");
  const std::string good = dir.write("good.txt", "3 0\n0 4\n");
  const std::string fresh = dir.file("fresh.txt");
  const std::string kept = dir.write("kept.txt", "old content\n");

  // The second row of bad.txt is one value short, so the run fails while reading its input.
  ProcessResult r = tool({"values", "-o", fresh, bad});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_FALSE(clitest::exists(fresh));
  r = tool({"values", "-o", kept, bad});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(clitest::read_file(kept), "old content\n");
  // The output is fine but the plot cannot be written: nothing is replaced either.
  r = tool({"values", "-o", kept, "--plot", dir.path(), good});
  // The plot's destination is the folder itself. The values are already computed by then, so this
  // shows that one unwritable destination holds back the other as well.
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
  EXPECT_EQ(clitest::read_file(kept), "old content\n");
  // Success replaces it; no temporary is left behind in any case.
  r = tool({"values", "-o", kept, good});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The matrix is diagonal with entries 3 and 4, so its singular values are exactly 4 and 3,
  // printed from largest to smallest.
  EXPECT_EQ(clitest::read_file(kept), "4\n3\n");
  auto names = clitest::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  // The complete listing is compared, so a stray temporary under any name would show. fresh.txt is
  // absent because its only run failed.
  EXPECT_EQ(names, (std::vector<std::string>{"bad.txt", "good.txt", "kept.txt"}));
}

// A link to a regular file: the target gets the new content, the link stays a link.
TEST(ToolOutput, ALinkToAFileReplacesTheTargetAndKeepsTheLink) {
  clitest::TempDir dir;
  const std::string good = dir.write("good.txt", "3 0\n0 4\n");
  const std::string target = dir.write("target.txt", "old\n");
  const std::string link = dir.file("link.txt");
  // The link's text is relative and resolves from the folder that holds the link, not from the
  // tool's working directory. A tool that opened "target.txt" as it stands would write somewhere
  // else.
  ASSERT_EQ(symlink("target.txt", link.c_str()), 0);
  const ProcessResult r = tool({"values", "-o", link, good});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  struct stat st {};
  // lstat describes the link itself. stat would follow it and could not tell a kept link from a
  // regular file put in its place.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(clitest::read_file(target), "4\n3\n");
  EXPECT_EQ(clitest::list_dir(dir.path()).size(), 3u);  // no temporaries
}

TEST(ToolOutput, DirectoryDestinationExitsTwo) {
  clitest::TempDir dir;
  const std::string good = dir.write("good.txt", "1\n");
  const ProcessResult r = tool({"values", "-o", dir.path(), good});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find(dir.path() + ": cannot write: Is a directory"), std::string::npos) << r.err;
  // A failed write must leave the folder as a folder, not removed or replaced by a result file.
  struct stat st {};
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Device nodes made in a private folder (the machine's /dev is never touched): a full
// device makes the write fail with exit 2 and stays a device; a null device is written in
// place and stays a device.
TEST(ToolOutput, DevicesAreWrittenInPlaceAndNeverReplaced) {
  clitest::TempDir dir;
  const std::string full = dir.file("full");
  const std::string null = dir.file("null");
  // Making device nodes needs a privilege that test machines and containers often withhold, so a
  // refusal skips the test instead of failing it.
  if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0 ||
      mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot create device nodes here: " << std::strerror(errno);
  const std::string good = dir.write("good.txt", "1 2\n3 4\n");
  // lstat keeps a symbolic link from passing as the device, and st_rdev tells which device the
  // node stands for, so a node of another device fails too.
  auto is_device = [](const std::string& p, dev_t want) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == want;
  };
  // Text output, a plot and a binary array each meet the full device. The node has to survive
  // every round: if one run replaced it by a regular file, the next write would succeed and the
  // test would no longer reach the error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"decompose", "-o", full, good},
        std::vector<std::string>{"values", "--plot", full, good},
        std::vector<std::string>{"values", "--format", "npy", "-o", full, good}}) {
    const ProcessResult r = tool(args);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find(full + ": write error: No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(is_device(full, makedev(1, 7)));
  }
  const ProcessResult r = tool({"decompose", "-o", null, "--plot", null, good});
  EXPECT_EQ(r.exit_status, 2);  // the same file twice is refused
  // With the null device as the only destination the run succeeds, which shows that the refusal
  // above came from naming it twice and not from its being a device.
  const ProcessResult ok = tool({"decompose", "-o", null, good});
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_TRUE(is_device(null, makedev(1, 3)));
  auto names = clitest::list_dir(dir.path());
  // The two nodes and good.txt.
  EXPECT_EQ(names.size(), 3u);  // no temporaries
}

// Runs the tool as user and group 65534 (nobody), where permission bits apply even when
// the tests run as root. Returns the exit status and standard error, or -1 when the
// privileges cannot be dropped.
int run_as_nobody(const std::vector<std::string>& args, std::string& err) {
  // The pipe carries the child's standard error only; its standard output stays that of the test.
  // Status 97 is reserved for a failed change of user and becomes -1 for the caller, 98 means the
  // program could not be started, and -2 means that a signal, such as the alarm's, ended the
  // child.
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return -1;
  std::vector<std::string> argv;
#ifdef SVDKIT_TEST_EMULATOR
  // With an emulator configured, that is the program to start and the tool becomes its first
  // argument. execv does not search PATH, so the macro has to hold a path.
  argv.push_back(SVDKIT_TEST_EMULATOR);
#endif
  argv.push_back(kTool);
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. The supplementary groups go first, so that none of root's memberships still grants
    // access. _exit ends the child without running the exit handlers or flushing the output
    // buffers copied from the test process.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(97);
    // After dup2, descriptor 2 is the pipe's write end, so both original descriptors can be closed
    // and the pipe ends when the tool does.
    dup2(pipe_fd[1], 2);
    close(pipe_fd[0]);
    close(pipe_fd[1]);
    alarm(60);  // survives exec: a hang ends the child
    std::vector<char*> p;
    // execv wants an array of pointers closed by a null pointer. The pointers refer to the strings
    // in argv, which must not change between here and the call.
    for (auto& s : argv) p.push_back(s.data());
    p.push_back(nullptr);
    execv(p[0], p.data());
    _exit(98);
  }
  // The parent has to give up its own write end before it reads, or read would never report the
  // end of the pipe.
  close(pipe_fd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  close(pipe_fd[0]);
  int st = 0;
  // Waiting comes after the pipe is drained. The other way round, a child with more output than
  // the pipe holds would block on its write while the parent waits for it to exit.
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st)) return -2;
  return WEXITSTATUS(st) == 97 ? -1 : WEXITSTATUS(st);
}

TEST(ToolOutput, PermissionDeniedExitsTwo) {
  // Only root can take on another user's identity, and for root itself the permission bits would
  // not deny anything.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user";
  clitest::TempDir dir;
  // Lets the other user enter the folder and look up names, while creating files in it stays
  // reserved to the owner. The first run can thus reach good.txt and fails at the output.
  chmod(dir.path().c_str(), 0755);
  const std::string good = dir.write("good.txt", "1 2\n3 4\n");
  const std::string secret = dir.write("secret.txt", "1\n");
  // Only the owner may read this file, so the second run fails when it opens its input, before any
  // output matters.
  chmod(secret.c_str(), 0600);
  const std::string target = dir.file("out.txt");  // dir is root's, 0755

  std::string err;
  int st = run_as_nobody({"values", "-o", target, good}, err);
  if (st == -1) GTEST_SKIP() << "cannot switch to user 65534";
  EXPECT_EQ(st, 2) << err;
  EXPECT_NE(err.find(target + ": cannot write"), std::string::npos) << err;
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  EXPECT_FALSE(clitest::exists(target));

  // run_as_nobody appends to err, so the first run's message has to go or it could satisfy the
  // checks on the second.
  err.clear();
  st = run_as_nobody({"values", secret}, err);
  EXPECT_EQ(st, 2) << err;
  EXPECT_NE(err.find(secret + ": cannot open: Permission denied"), std::string::npos) << err;
}

TEST(ToolInfo, HelpAndVersionOnStandardOutput) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
        std::vector<std::string>{"nosuchcommand", "--help"}}) {
    const ProcessResult r = tool(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(r.out.rfind("Usage: svdkit COMMAND", 0), 0u) << r.out;
    for (const char* word : {"values", "decompose", "solve", "pinv", "rank", "--rcond", "--unsorted",
                             "--format", "--output", "--plot", "--algorithm", "--engine", "--threads", "--index-column",
                             "--quiet", "--version", "Exit status"})
      EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  const ProcessResult v = tool({"--version"});
  EXPECT_EQ(v.exit_status, 0);
  EXPECT_TRUE(v.err.empty());
  ASSERT_EQ(v.out.rfind("svdkit ", 0), 0u) << v.out;
  EXPECT_EQ(v.out.find_first_not_of("0123456789.", 7), v.out.size() - 1) << v.out;
}

// Every command of the table is listed by --help, has a help of its own after its name
// (which wins over anything else on the line, as the general one does) and names its
// missing operands.
TEST(ToolInfo, EveryCommandOfTheTableHasItsOwnHelp) {
  const ProcessResult general = tool({"--help"});
  ASSERT_EQ(general.exit_status, 0);
  const auto table = svdkit::cli::commands();
  ASSERT_FALSE(table.empty());
  for (const svdkit::cli::CommandSpec& c : table) {
    const std::string name(c.name), operands(c.operands);
    EXPECT_NE(general.out.find("\n  " + name + " "), std::string::npos) << name;
    EXPECT_NE(general.out.find(std::string(c.summary.substr(0, c.summary.find('\n')))), std::string::npos) << name;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{name, "--help"}, std::vector<std::string>{name, "-h"},
          std::vector<std::string>{name, "--rcond", "bad", "--help", "too", "many", "files"}}) {
      const ProcessResult r = tool(args);
      EXPECT_EQ(r.exit_status, 0) << name;
      EXPECT_TRUE(r.err.empty()) << r.err;
      EXPECT_EQ(r.out.rfind("Usage: svdkit " + name + " [options] " + operands + "\n\n" + std::string(c.details), 0), 0u)
          << r.out;
      for (const char* word : {"--rcond", "--unsorted", "--format", "--output", "--plot", "--algorithm", "--engine",
                               "--threads", "--index-column", "--quiet", "Exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << name << ": " << word;
      for (const svdkit::cli::CommandSpec& other : table) {
        if (other.name != c.name) {
          EXPECT_EQ(r.out.find("svdkit " + std::string(other.name)), std::string::npos) << name;
        }
      }
    }
    const ProcessResult none = tool({name});
    EXPECT_EQ(none.exit_status, 2);
    EXPECT_NE(none.err.find(name + ": missing input file " + operands.substr(0, 1)), std::string::npos) << none.err;
  }
  const ProcessResult unknown = tool({"nosuchcommand", "a.txt"});
  EXPECT_EQ(unknown.exit_status, 2);
  for (const svdkit::cli::CommandSpec& c : table)
    EXPECT_NE(unknown.err.find(std::string(c.name)), std::string::npos) << unknown.err;
}

// The same 3 x 2 matrix in every input format gives byte-identical results.
TEST(ToolFormats, EveryInputFormatGivesTheSameResult) {
  clitest::TempDir dir;
  // Row by row: (4, -2), (1, 3), (0, 5). The values are small integers, so each format, the
  // integer ones included, can hold them exactly.
  const std::vector<double> a = {4, -2, 1, 3, 0, 5};
  std::string i4;
  // '<i4': little-endian bytes whatever the host's byte order.
  for (int v : {4, -2, 1, 3, 0, 5})
    for (int b = 0; b < 4; ++b)
      i4.push_back(static_cast<char>((static_cast<unsigned>(v) >> (8 * b)) & 0xffu));
  // The Matrix Market array and the Fortran .npy list the same matrix by columns. The coordinate
  // form gives its entries out of order and leaves out the zero, hence 5 entries for 6 elements.
  const std::map<std::string, std::string> inputs = {
      {"text", "4 -2\n1 3\n0 5\n"},
      {"commas and comments", "# A\n4,-2\n\n1, 3\n0 ,5\n"},
      {"mm array", "%%MatrixMarket matrix array real general\n3 2\n4\n1\n0\n-2\n3\n5\n"},
      {"mm coordinate", "%%MatrixMarket matrix coordinate integer general\n3 2 5\n3 2 5\n1 1 4\n1 2 -2\n2 1 1\n2 2 3\n"},
      {"npy C", npy_bytes("<f8", "(3, 2)", f8(a))},
      {"npy Fortran", npy_bytes("<f8", "(3, 2)", f8({4, 1, 0, -2, 3, 5}), true)},
      {"npy int32", npy_bytes("<i4", "(3, 2)", i4)},
  };
  std::string reference;
  for (const auto& [name, bytes] : inputs) {
    // Each format is read once from a file and once from standard input. As the outputs are
    // compared byte for byte, the result must not mention where the input came from.
    for (bool use_stdin : {false, true}) {
      const std::string path = dir.write("a", bytes);
      const ProcessResult r = tool({"decompose", "--format", "json", use_stdin ? "-" : path},
                                   use_stdin ? bytes : "");
      ASSERT_EQ(r.exit_status, 0) << name << ": " << r.err;
      // The first run sets the reference for all later ones. The map is walked in key order, so
      // that is "commas and comments", not the first row written above.
      if (reference.empty()) reference = r.out;
      EXPECT_EQ(r.out, reference) << name << (use_stdin ? " on stdin" : "");
    }
  }
  const clitest::Json j = clitest::parse_json(reference);
  // The comparison only shows that the runs agree, so the shape is checked on its own: 3 x 2 has
  // min(3, 2) = 2 singular values, 3 rows in U and 2 in V.
  EXPECT_EQ(j["m"].num, 3);
  EXPECT_EQ(j["n"].num, 2);
  EXPECT_EQ(j["singular_values"].items.size(), 2u);
  EXPECT_EQ(j["U"].items.size(), 3u);
  EXPECT_EQ(j["V"].items.size(), 2u);
}

// Takes one array out of an unpacked .npz, where each array is stored as its name plus ".npy". A
// missing member is recorded as a failure and gives an empty vector, with *shape left untouched;
// callers that index the shape check first that it is not empty.
std::vector<double> npz_member(const std::map<std::string, std::string>& zip, const std::string& name,
                               std::vector<std::size_t>* shape = nullptr) {
  const auto it = zip.find(name + ".npy");
  if (it == zip.end()) {
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // vector, hence ADD_FAILURE and an explicit return.
    ADD_FAILURE() << "no " << name << ".npy in the archive";
    return {};
  }
  svdkit::cli::Array a = svdkit::cli::parse_npy(it->second, name);
  if (shape) *shape = a.shape;
  return a.data.vec();
}

// Every output format read back gives the bits of the npz output (17 significant digits in
// text, csv and JSON round-trip).
TEST(ToolFormats, EveryOutputFormatReadsBackToTheSameBits) {
  clitest::TempDir dir;
  // Decimals such as 0.1 have no exact binary form and 1e-300 adds a very small magnitude, so
  // output printed with too few digits would not read back to the same values.
  const std::string a = dir.write("a.txt", "0.1 0.2 0.3\n0.4 0.5 0.6\n0.7 0.8 1.1\n1e-300 2 3\n");
  // No --format is given: the .npz ending of the file name selects it. The arrays from this run
  // are what the other formats are compared with.
  const ProcessResult z = tool({"decompose", "-o", dir.file("r.npz"), a});
  ASSERT_EQ(z.exit_status, 0) << z.err;
  const std::string npz = clitest::read_file(dir.file("r.npz"));
  const auto zip = clitest::read_zip(npz);
  std::vector<std::size_t> ws, us, vs;
  const std::vector<double> w = npz_member(zip, "w", &ws), u = npz_member(zip, "U", &us),
                            v = npz_member(zip, "V", &vs);
  // The factors are the reduced ones: for a 4 x 3 input U is 4 x 3, not 4 x 4.
  EXPECT_EQ(ws, (std::vector<std::size_t>{3}));
  EXPECT_EQ(us, (std::vector<std::size_t>{4, 3}));
  EXPECT_EQ(vs, (std::vector<std::size_t>{3, 3}));
  // A second opinion from a zip reader that shares no code with the tests. testzip checks every
  // member's checksum, and compress_type 0 means stored without compression. Machines without
  // Python skip just this part.
  if (clitest::shell_ok("command -v python3")) {
    const std::string py = "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                           "assert z.testzip() is None; assert sorted(z.namelist())==['U.npy','V.npy','w.npy']; "
                           "assert all(i.compress_type==0 for i in z.infolist())\" " + dir.file("r.npz");
    EXPECT_TRUE(clitest::shell_ok(py)) << "Python's zipfile rejects the archive";
  }

  for (const char* fmt : {"text", "csv"}) {
    const ProcessResult r = tool({"decompose", "--format", fmt, a});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto secs = clitest::sections(r.out);
    ASSERT_EQ(secs.size(), 3u) << r.out;
    EXPECT_EQ(secs[0].header, "# singular values (3)");
    EXPECT_EQ(secs[1].header, "# U (4 x 3)");
    EXPECT_EQ(secs[2].header, "# V (3 x 3)");
    // The comparison is exact, with no tolerance: a value that comes back one unit off in its last
    // place fails.
    EXPECT_EQ(svdkit::cli::parse_text(secs[0].body, "w").data.vec(), w) << fmt;
    EXPECT_EQ(svdkit::cli::parse_text(secs[1].body, "U").data.vec(), u) << fmt;
    EXPECT_EQ(svdkit::cli::parse_text(secs[2].body, "V").data, v) << fmt;
  }
  const ProcessResult j = tool({"decompose", "--format", "json", a});
  ASSERT_EQ(j.exit_status, 0);
  const clitest::Json doc = clitest::parse_json(j.out);
  EXPECT_EQ(doc["singular_values"].flat(), w);
  EXPECT_EQ(doc["U"].flat(), u);
  EXPECT_EQ(doc["V"].flat(), v);

  // One-array results as .npy, the format chosen from the file name.
  const ProcessResult n = tool({"values", "-o", dir.file("w.npy"), a});
  ASSERT_EQ(n.exit_status, 0) << n.err;
  EXPECT_EQ(svdkit::cli::parse_npy(clitest::read_file(dir.file("w.npy")), "w.npy").data, w);
  const ProcessResult t = tool({"values", a});
  // Without -o and --format the result goes to standard output as text.
  EXPECT_EQ(svdkit::cli::parse_text(t.out, "values").data, w);
}

TEST(ToolFormats, SolvePinvRankShapes) {
  clitest::TempDir dir;
  const std::string a = dir.write("a.txt", "1 2\n3 4\n5 6\n");    // 3 x 2
  const std::string b1 = dir.write("b1.txt", "1\n2\n3\n");         // one value per line
  const std::string b2 = dir.write("b2.txt", "1 0\n0 1\n1 1\n");  // 3 x 2
  const std::string bv = dir.write("bv.npy", npy_bytes("<f8", "(3,)", f8({1, 2, 3})));

  ProcessResult r = tool({"solve", a, b1});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const svdkit::cli::Array x1 = svdkit::cli::parse_text(r.out, "X");
  // X has one row per column of A and one column per right-hand side; b1.txt is read as a 3 x 1
  // matrix, so X is 2 x 1.
  EXPECT_EQ(x1.shape, (std::vector<std::size_t>{2, 1}));
  // A 1-D B gives a 1-D X, as NumPy's lstsq does; the values are those of the column.
  r = tool({"solve", "--format", "npy", a, bv});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const svdkit::cli::Array xv = svdkit::cli::parse_npy(r.out, "X");
  EXPECT_EQ(xv.shape, (std::vector<std::size_t>{2}));
  // Only the shapes differ, {2, 1} against {2}. The numbers must be equal even though one result
  // went through text and the other through .npy.
  EXPECT_EQ(xv.data, x1.data);
  r = tool({"solve", "--format", "json", a, b2});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const clitest::Json x2 = clitest::parse_json(r.out);
  // Two right-hand sides give a 2 x 2 X, written in JSON as a list of rows.
  EXPECT_EQ(x2["X"].items.size(), 2u);
  EXPECT_EQ(x2["X"].items[0].items.size(), 2u);

  r = tool({"pinv", "--format", "json", a});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const clitest::Json p = clitest::parse_json(r.out);
  // The pseudoinverse has the transposed shape: 2 x 3 for the 3 x 2 input.
  EXPECT_EQ(p["pinv"].items.size(), 2u);
  EXPECT_EQ(p["pinv"].items[0].items.size(), 3u);

  r = tool({"rank", a});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("rank 2\ncond ", 0), 0u) << r.out;
  r = tool({"rank", "--format", "json", dir.write("z.txt", "0 0\n0 0\n")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const clitest::Json k = clitest::parse_json(r.out);
  EXPECT_EQ(k["rank"].num, 0);
  // JSON has no number for infinity, so the condition number of the zero matrix is written as
  // null.
  EXPECT_EQ(k["cond"].kind, clitest::Json::null);  // infinite
}

// A 3-D .npy runs the batch interface; each matrix's results equal a separate run on it.
TEST(ToolBatch, EachMatrixEqualsASeparateRun) {
  clitest::TempDir dir;
  // The fixed seed gives the same matrices on every run, so a failure can be repeated.
  svdtest::Rng rng(7);
  const std::size_t count = 4, m = 4, n = 3;
  std::vector<double> all, shared_b, stacked_b;
  std::vector<std::string> singles, single_bs;
  for (std::size_t i = 0; i < count; ++i) {
    svdtest::Mat s = svdtest::random_matrix(rng, static_cast<int>(m), static_cast<int>(n));
    if (i == 2) for (std::size_t j = 0; j < n; ++j) s.a[n + j] = s.a[j];  // rank-deficient
    // The matrices are stored by rows, so appending them one after another gives exactly the data
    // of a C-ordered stack of shape (4, 4, 3). The same values also go to a file of their own for
    // the separate runs.
    all.insert(all.end(), s.a.begin(), s.a.end());
    singles.push_back(dir.write("single" + std::to_string(i) + ".npy", npy_bytes("<f8", "(4, 3)", f8(s.a))));
    svdtest::Mat b = svdtest::random_matrix(rng, static_cast<int>(m), 2);
    stacked_b.insert(stacked_b.end(), b.a.begin(), b.a.end());
    single_bs.push_back(dir.write("single_b" + std::to_string(i) + ".npy", npy_bytes("<f8", "(4, 2)", f8(b.a))));
    if (i == 0) shared_b = b.a;
  }
  const std::string a3 = dir.write("a3.npy", npy_bytes("<f8", "(4, 4, 3)", f8(all)));
  const std::string b3 = dir.write("b3.npy", npy_bytes("<f8", "(4, 4, 2)", f8(stacked_b)));

  // One command in its two forms. A function builds the arguments of the separate run because they
  // depend on the matrix's index; it refers to the file lists above, which outlive it.
  struct Run {
    std::vector<std::string> batch;                      // arguments for the batch run
    std::function<std::vector<std::string>(std::size_t)> single;
    std::vector<std::string> names;                      // npz members to compare
  };
  // The two solve rows differ in B: one gives each matrix its own right-hand sides from a 3-D
  // file, the other shares a single 2-D B among all four.
  const std::vector<Run> runs = {
      {{"decompose", a3}, [&](std::size_t i) { return std::vector<std::string>{"decompose", singles[i]}; }, {"w", "U", "V"}},
      {{"values", "--unsorted", a3}, [&](std::size_t i) { return std::vector<std::string>{"values", "--unsorted", singles[i]}; }, {"w"}},
      {{"solve", a3, b3}, [&](std::size_t i) { return std::vector<std::string>{"solve", singles[i], single_bs[i]}; }, {"X"}},
      {{"solve", a3, single_bs[0]}, [&](std::size_t i) { return std::vector<std::string>{"solve", singles[i], single_bs[0]}; }, {"X"}},
      {{"pinv", a3}, [&](std::size_t i) { return std::vector<std::string>{"pinv", singles[i]}; }, {"pinv"}},
      {{"rank", "--rcond", "1e-3", a3}, [&](std::size_t i) { return std::vector<std::string>{"rank", "--rcond", "1e-3", singles[i]}; }, {"rank", "cond"}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.batch[0] + " " + run.batch.back());
    std::vector<std::string> args = run.batch;
    // The batch runs with two threads while the separate runs below leave the count at its
    // default, so the results must not depend on it.
    const std::vector<std::string> opts = {"--format", "npz", "--threads", "2"};
    // The options go in right after the command, at index 1, so the input files keep their order
    // at the end.
    args.insert(args.begin() + 1, opts.begin(), opts.end());
    const ProcessResult br = tool(args);
    ASSERT_EQ(br.exit_status, 0) << br.err;
    const auto bzip = clitest::read_zip(br.out);
    for (const std::string& name : run.names) {
      std::vector<std::size_t> bshape;
      const std::vector<double> bdata = npz_member(bzip, name, &bshape);
      // An empty shape means that the member was not found; going on would read bshape[0] of an
      // empty vector.
      ASSERT_FALSE(bshape.empty());
      EXPECT_EQ(bshape[0], count) << name;
      // The number of values per matrix. U has 4 * 4 * 3 = 48 values for four matrices, so 12
      // each, and those of matrix 2 start at 24.
      const std::size_t per = bdata.size() / count;
      for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::string> sargs = run.single(i);
        const std::vector<std::string> npz = {"--format", "npz"};
        sargs.insert(sargs.begin() + 1, npz.begin(), npz.end());
        const ProcessResult sr = tool(sargs);
        ASSERT_EQ(sr.exit_status, 0) << sr.err;
        std::vector<std::size_t> sshape;
        const std::vector<double> sdata = npz_member(clitest::read_zip(sr.out), name, &sshape);
        // Without its leading count the batch's shape must be that of the single result. A result
        // with one number per matrix has nothing left after the count, so an empty sshape is
        // acceptable here.
        EXPECT_EQ(std::vector<std::size_t>(bshape.begin() + 1, bshape.end()), sshape) << name;
        ASSERT_EQ(sdata.size(), per);
        // memcmp compares the bits, which is stricter than ==: 0.0 and -0.0 differ here, and equal
        // NaN patterns match.
        EXPECT_EQ(0, std::memcmp(sdata.data(), bdata.data() + i * per, per * sizeof(double)))
            << name << " of matrix " << i << " differs from a separate run";
      }
    }
  }
  // Text marks each matrix.
  const ProcessResult t = tool({"values", a3});
  ASSERT_EQ(t.exit_status, 0);
  for (std::size_t i = 0; i < count; ++i)
    EXPECT_NE(t.out.find("# matrix " + std::to_string(i) + "\n"), std::string::npos) << t.out;
  // An empty batch gives empty results of the batch's shape.
  const std::string a0 = dir.write("a0.npy", npy_bytes("<f8", "(0, 4, 3)", ""));
  // A stack of zero matrices is valid input and not an error.
  const ProcessResult e = tool({"decompose", "--format", "npz", a0});
  ASSERT_EQ(e.exit_status, 0) << e.err;
  std::vector<std::size_t> ushape;
  EXPECT_TRUE(npz_member(clitest::read_zip(e.out), "U", &ushape).empty());
  // The data alone would be empty for a missing array too; the shape shows that U is there with a
  // count of 0 and its usual 4 x 3.
  EXPECT_EQ(ushape, (std::vector<std::size_t>{0, 4, 3}));
  // A 3-D B must match A's count.
  const std::string b_wrong = dir.write("bw.npy", npy_bytes("<f8", "(3, 4, 2)", f8(std::vector<double>(24, 1.0))));
  // The row count, 4, fits A, so the number of matrices, 3 against 4, is the only thing wrong with
  // this B.
  const ProcessResult w = tool({"solve", a3, b_wrong});
  EXPECT_EQ(w.exit_status, 2);
  EXPECT_NE(w.err.find("B holds 3 matrices"), std::string::npos) << w.err;
}

// --algorithm reaches the library on every command, single and batch: classic is the
// default (the same bytes with and without it), and blocked gives exactly the library's
// bits under options::algorithm = blocked, on one thread and on three.
TEST(ToolAlgorithm, EveryCommandPassesItToTheLibrary) {
  clitest::TempDir dir;
  svdtest::Rng rng(11);
  const int m = 9, n = 3;
  const svdtest::Mat a = svdtest::random_matrix(rng, m, n);
  const svdtest::Mat b = svdtest::random_matrix(rng, m, 2);
  std::vector<double> stack = a.a;
  const svdtest::Mat a1 = svdtest::random_matrix(rng, m, n);
  stack.insert(stack.end(), a1.a.begin(), a1.a.end());
  const std::string fa = dir.write("a.npy", npy_bytes("<f8", "(9, 3)", f8(a.a)));
  const std::string fb = dir.write("b.npy", npy_bytes("<f8", "(9, 2)", f8(b.a)));
  const std::string f3 = dir.write("a3.npy", npy_bytes("<f8", "(2, 9, 3)", f8(stack)));
  const svdkit::const_matrix_view av(a.a.data(), m, n), bv(b.a.data(), m, 2);

  svdkit::options blocked;
  blocked.algorithm = svdkit::algorithm::blocked;
  // The library's results under blocked, as the tool names them.
  std::map<std::string, std::map<std::string, std::vector<double>>> want;
  {
    const svdkit::decomposition d = svdkit::svd(av, blocked);
    const svdkit::decomposition dv = svdkit::svd_values(av, blocked);
    const auto w = d.values();
    want["decompose"]["w"].assign(w.begin(), w.end());
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) want["decompose"]["U"].push_back(d.u()(i, j));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) want["decompose"]["V"].push_back(d.v()(i, j));
    want["values"]["w"].assign(dv.values().begin(), dv.values().end());
    const svdkit::matrix x = svdkit::lstsq(av, bv, blocked);
    want["solve"]["X"].assign(x.values().begin(), x.values().end());
    const svdkit::matrix p = svdkit::pinv(av, blocked);
    want["pinv"]["pinv"].assign(p.values().begin(), p.values().end());
    want["rank"]["rank"] = {static_cast<double>(dv.rank(blocked))};
    want["rank"]["cond"] = {dv.cond()};
  }

  const std::vector<std::vector<std::string>> commands = {
      {"values", fa}, {"decompose", fa}, {"solve", fa, fb}, {"pinv", fa}, {"rank", fa},
      {"values", f3}, {"decompose", f3}, {"solve", f3, fb}, {"pinv", f3}, {"rank", f3}};
  for (const std::vector<std::string>& c : commands) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    auto run = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = {c[0], "--format", "npz"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), c.begin() + 1, c.end());
      return tool(args);
    };
    const ProcessResult plain = run({});
    const ProcessResult classic = run({"--algorithm", "classic"});
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    ASSERT_EQ(classic.exit_status, 0) << classic.err;
    EXPECT_EQ(plain.out, classic.out) << "classic is not the default";
    for (const char* threads : {"1", "3"}) {
      const ProcessResult r = run({"--algorithm=blocked", "--threads", threads});
      ASSERT_EQ(r.exit_status, 0) << r.err;
      const auto zip = clitest::read_zip(r.out);
      for (const auto& [name, bits] : want.at(c[0])) {
        const std::vector<double> got = npz_member(zip, name);
        if (c[1] == fa) {
          EXPECT_EQ(got, bits) << name << ": not the library's blocked result";
        } else {  // the batch's first matrix is a
          ASSERT_GE(got.size(), bits.size()) << name;
          EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(bits.size())), bits)
              << name << " of the batch's first matrix";
        }
      }
    }
  }
}

TEST(ToolPlot, WellFormedSvgWithOnePointPerValue) {
  clitest::TempDir dir;
  const std::string svg_path = dir.file("s.svg");
  // k is the number of singular values expected, the smaller of the matrix's two dimensions: 3 for
  // 4 x 3, and 2 for both 3 x 2 and 2 x 3.
  struct Case {
    std::string matrix;
    std::size_t k;
  };
  const Case cases[] = {
      {"3 1 4\n1 5 9\n2 6 5\n3 5 8\n", 3},
      {"1 0\n2 0\n3 0\n", 2},  // a zero column: a zero value
      {"0 0 0\n0 0 0\n", 2},    // all zero, no cutoff line
  };
  for (const Case& c : cases) {
    const std::string a = dir.write("a.txt", c.matrix);
    const ProcessResult r = tool({"values", "--plot", svg_path, a});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The same run prints the values and writes the plot, so the picture is checked against
    // exactly the numbers it was drawn from.
    const std::vector<double> w = svdkit::cli::parse_text(r.out, "w").data.vec();
    ASSERT_EQ(w.size(), c.k);
    const std::string svg = clitest::read_file(svg_path);
    std::size_t points = 0, zeros = 0;
    // Every search starts one past the last match, so each occurrence is counted once.
    for (std::size_t i = svg.find("<circle"); i != std::string::npos; i = svg.find("<circle", i + 1)) ++points;
    for (std::size_t i = svg.find("point zero"); i != std::string::npos; i = svg.find("point zero", i + 1)) ++zeros;
    EXPECT_EQ(points, c.k);
    // The expected count comes from the printed values and not from the table. Zeros are included
    // in the circle count above as well: a zero value gets its own mark instead of being dropped.
    EXPECT_EQ(zeros, static_cast<std::size_t>(std::count(w.begin(), w.end(), 0.0)));
    EXPECT_NE(svg.find("<title>Singular values of " + a), std::string::npos);
    // Counting substrings does not show that the file parses, so Python's XML parser reads it
    // where available and counts the circles again.
    if (clitest::shell_ok("command -v python3")) {
      const std::string py =
          "python3 -c \"import sys, xml.dom.minidom as m; d=m.parse(sys.argv[1]); "
          "assert d.documentElement.tagName=='svg'; "
          "assert len(d.getElementsByTagName('circle'))==int(sys.argv[2])\" " + svg_path + " " +
          std::to_string(c.k);
      EXPECT_TRUE(clitest::shell_ok(py)) << "not well-formed XML:\n" << svg;
    }
  }
}

#ifndef SVDKIT_TEST_EMULATOR
// Runs the tool with standard input, output and error on a new pseudo-terminal and
// returns everything it wrote there, or sets status to -1 when no terminal is available.
std::string run_on_terminal(const std::vector<std::string>& args, int& status) {
  // Left out of emulator builds, where its only caller skips the terminal part. As standard output
  // and error share the terminal, the returned text holds both.
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  int master = -1;
  // forkpty makes the new terminal the child's standard input, output and error, and the parent
  // keeps the master side, from which everything the child writes can be read.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    status = -1;
    return {};
  }
  if (pid == 0) {
    alarm(300);  // survives exec: a hang ends the child
    std::vector<char*> p;
    for (auto& s : argv) p.push_back(s.data());
    p.push_back(nullptr);
    execv(p[0], p.data());
    // Reached only if execv fails; the status then fails the caller's check for 0.
    _exit(127);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(master);  // read ends with EIO once the child has closed the terminal
  int st = 0;
  // As with the pipe above, the output is read to its end before waiting, so a child with much to
  // write cannot block for good. A child ended by a signal gives -2, which differs from the -1 of
  // a missing terminal.
  waitpid(pid, &st, 0);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
  return out;
}
#endif

// A run long enough for the progress line (700 x 700): in a pipe standard error stays
// empty; on a terminal the line shows a stage and a percentage and is erased at the end;
// -q suppresses it.
TEST(ToolProgress, OnlyOnATerminalAndErasedAtTheEnd) {
  clitest::TempDir dir;
  svdtest::Rng rng(11);
  // Large enough to run for more than the half second before the line appears (under an
  // emulator, where only the run without a terminal is made, any size shows that).
#ifdef SVDKIT_TEST_EMULATOR
  constexpr int kSize = 200;
#else
  constexpr int kSize = 1500;
#endif
  const svdtest::Mat a = svdtest::random_matrix(rng, kSize, kSize);
  const std::string shape = "(" + std::to_string(kSize) + ", " + std::to_string(kSize) + ")";
  const std::string path = dir.write("big.npy", npy_bytes("<f8", shape, f8(a.a)));
  const ProcessResult r = tool({"values", "-o", dir.file("w.txt"), path}, "", 600.0);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.err.empty()) << r.err;
#ifdef SVDKIT_TEST_EMULATOR
  GTEST_SKIP() << "terminal runs skipped under the emulator (minutes per run)";
#else
  int st = 0;
  const std::string shown = run_on_terminal({"values", "-o", dir.file("w.txt"), path}, st);
  if (st == -1) GTEST_SKIP() << "no pseudo-terminal available";
  EXPECT_EQ(st, 0);
  EXPECT_NE(shown.find("\rsvdkit: decomposing "), std::string::npos) << shown;
  // Each line ends by erasing what a longer line before it left.
  EXPECT_NE(shown.find("left\033[K"), std::string::npos) << shown;
  const std::string erase = "\r\033[K";
  ASSERT_GE(shown.size(), erase.size());
  EXPECT_EQ(shown.substr(shown.size() - erase.size()), erase) << "line not erased at the end";
  const std::string quiet = run_on_terminal({"values", "-q", "-o", dir.file("w.txt"), path}, st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(quiet.empty()) << quiet;
  // Within one decomposition the line names the library's stages.
  const std::string staged = run_on_terminal({"decompose", "-o", dir.file("r.npz"), path}, st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(staged.find("(bidiagonalisation ") != std::string::npos ||
              staged.find("(accumulation ") != std::string::npos ||
              staged.find("(diagonalisation ") != std::string::npos)
      << staged;
  EXPECT_EQ(staged.substr(staged.size() - erase.size()), erase) << "line not erased at the end";
#endif
}

}  // namespace

namespace {

// A CSV file as pandas writes it (index column, header, CRLF): read without options, the
// index left out with a note (none with -q), the column names in the JSON output.
TEST(ToolFormats, PandasCsvWithHeaderAndIndex) {
  clitest::TempDir dir;
  // The header's first name is empty, which marks the index column. Without that column the rows
  // are (3, 0) and (0, 4); the quoted "4" has to be read as a number.
  const std::string a = dir.write("a.csv", "\xEF\xBB\xBF,x,y\r\n0,3,0\r\n1,0,\"4\"\r\n");
  ProcessResult r = tool({"values", "--format", "json", a});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // A note may appear on standard error although the run succeeds, so for this tool text there
  // does not by itself mean failure.
  EXPECT_NE(r.err.find("taken as pandas' index and left out"), std::string::npos) << r.err;
  const clitest::Json j = clitest::parse_json(r.out);
  // Two columns and not three: the index is left out of the matrix as well as of the names.
  EXPECT_EQ(j["n"].num, 2);
  ASSERT_EQ(j["columns"].items.size(), 2u);
  EXPECT_EQ(j["columns"].items[0].str, "x");
  EXPECT_EQ(j["columns"].items[1].str, "y");
  EXPECT_EQ(j["singular_values"].flat(), (std::vector<double>{4, 3}));
  r = tool({"values", "-q", a});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // -q silences the note and changes nothing else: the index column is still left out, as the same
  // values 4 and 3 show.
  EXPECT_EQ(r.out, "4\n3\n");
}

// The same with a named index (refused without the option, see ToolErrors): left out with
// a note under --index-column=drop, in A and in B alike; read as data under keep.
TEST(ToolFormats, NamedPandasIndexDroppedOrKeptOnRequest) {
  clitest::TempDir dir;
  const std::string a = dir.write("a.csv", "idx,x,y\n0,3,0\n1,0,4\n");
  const std::string b = dir.write("b.csv", "idx,r\n0,6\n1,8\n");
  ProcessResult r = tool({"solve", "--index-column=drop", a, b});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("a.csv: the first column 'idx' is left out as an index (--index-column=drop)"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("b.csv: the first column 'idx' is left out as an index"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "2\n2\n");
  r = tool({"values", "-q", "--index-column", "keep", "--format", "json", a});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const clitest::Json j = clitest::parse_json(r.out);
  EXPECT_EQ(j["n"].num, 3);
  ASSERT_EQ(j["columns"].items.size(), 3u);
  EXPECT_EQ(j["columns"].items[0].str, "idx");
}

}  // namespace

namespace {

// A Fortran-ordered .npy is read by the library in place through its strides: every
// command gives the bytes it gives for the same matrices in C order, tall, wide and as a
// batch.
TEST(ToolFormats, FortranOrderInPlaceGivesTheBytesOfCOrder) {
  clitest::TempDir dir;
  svdtest::Rng rng(5);
  struct Shape {
    std::size_t count, m, n;  // count 0: a single matrix
  };
  for (const Shape s : {Shape{0, 40, 30}, Shape{0, 30, 40}, Shape{5, 7, 4}}) {
    // A single matrix is treated as a batch of one, so the same index formulas serve both: with
    // count 1 and b 0 the Fortran position becomes i + m * j.
    const std::size_t count = s.count ? s.count : 1;
    // c holds the values in C order and f the same ones rearranged. In the 5 x 7 x 4 batch,
    // element (1, 2, 3) is at (1 * 7 + 2) * 4 + 3 = 39 in c and at 1 + 5 * (2 + 7 * 3) = 116 in f,
    // so in f the elements of one matrix lie 5 apart.
    std::vector<double> c(count * s.m * s.n), f(c.size());
    for (double& x : c) x = rng.uniform(-1, 1);
    // Fortran order: element (b, i, j) at b + count * (i + m * j).
    for (std::size_t b = 0; b < count; ++b)
      for (std::size_t i = 0; i < s.m; ++i)
        for (std::size_t j = 0; j < s.n; ++j)
          f[b + count * (i + s.m * j)] = c[(b * s.m + i) * s.n + j];
    const std::string shape = s.count ? "(" + std::to_string(s.count) + ", " + std::to_string(s.m) + ", " +
                                            std::to_string(s.n) + ")"
                                      : "(" + std::to_string(s.m) + ", " + std::to_string(s.n) + ")";
    const std::string pc = dir.write("c.npy", npy_bytes("<f8", shape, f8(c)));
    const std::string pf = dir.write("f.npy", npy_bytes("<f8", shape, f8(f), true));
    // One 1-D right-hand side with a value per row of A; for the batch all five matrices share it.
    std::vector<double> rhs(s.m);
    for (double& x : rhs) x = rng.uniform(-1, 1);
    const std::string b = dir.write("b.npy", npy_bytes("<f8", "(" + std::to_string(s.m) + ",)", f8(rhs)));
    // Each command uses a machine-readable format. decompose gives several arrays and needs npz,
    // since npy holds just one.
    const std::vector<std::vector<std::string>> commands = {
        {"values", "--format", "npy"}, {"decompose", "--format", "npz"}, {"pinv", "--format", "npy"},
        {"rank", "--format", "json"}, {"solve", "--format", "npy"}};
    for (const auto& cmd : commands) {
      std::string out[2];
      for (int k = 0; k < 2; ++k) {
        std::vector<std::string> args = cmd;
        // The first round reads the C-ordered file, the second the Fortran-ordered one. The solve
        // command also needs b, which has to come after A.
        args.push_back(k ? pf : pc);
        if (cmd[0] == "solve") args.push_back(b);
        const ProcessResult r = tool(args);
        ASSERT_EQ(r.exit_status, 0) << cmd[0] << ": " << r.err;
        out[k] = r.out;
      }
      // Two empty outputs would be equal too, so this keeps the comparison below meaningful.
      EXPECT_FALSE(out[0].empty());
      // The whole output is compared, archive structure included, so an .npz must not hold
      // anything that changes between runs, such as a time stamp. EXPECT_TRUE keeps the binary
      // bytes out of the failure message, where EXPECT_EQ would print them.
      EXPECT_TRUE(out[0] == out[1]) << cmd[0] << " " << shape << ": Fortran order differs from C order";
    }
  }
}

}  // namespace

// top: the same bits from a coordinate Matrix Market file (kept sparse) and from the same
// matrix as text; a matrix whose dense form would not fit; K's errors.
TEST(ToolTop, SparseAndDenseInputGiveTheSameBits) {
  clitest::TempDir dir;
  const int m = 40, n = 25;
  std::string mtx = "%%MatrixMarket matrix coordinate real general\n";
  std::string text;
  std::vector<std::string> entries;
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      const int h = (i * 7919 + j * 104729) % 97;
      const bool stored = h % 5 == 0;
      const std::string v = stored ? std::to_string(h - 48) + ".25" : "0";
      if (stored) entries.push_back(std::to_string(i + 1) + " " + std::to_string(j + 1) + " " + v + "\n");
      text += (j ? " " : "") + v;
    }
    text += "\n";
  }
  mtx += std::to_string(m) + " " + std::to_string(n) + " " + std::to_string(entries.size()) + "\n";
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) mtx += *it;  // any order
  const ProcessResult sparse = tool({"top", "3", dir.write("a.mtx", mtx), "--format", "json"});
  const ProcessResult dense = tool({"top", "3", dir.write("a.txt", text), "--format", "json"});
  ASSERT_EQ(sparse.exit_status, 0) << sparse.err;
  ASSERT_EQ(dense.exit_status, 0) << dense.err;
  EXPECT_EQ(sparse.out, dense.out);
  const clitest::Json j = clitest::parse_json(sparse.out);
  const std::vector<double> w = j["singular_values"].flat();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_GE(w[0], w[1]);
  EXPECT_GE(w[1], w[2]);
  EXPECT_EQ(j["U"].flat().size(), 3u * m);
  EXPECT_EQ(j["V"].flat().size(), 3u * n);

  // 4 10^5 x 2 10^5: 640 GB dense, three entries sparse (under an emulator, whose fma is
  // software, 4 10^4 x 2 10^4: still 6.4 GB dense).
#ifdef SVDKIT_TEST_EMULATOR
  const char* big_mtx = "%%MatrixMarket matrix coordinate real general\n40000 20000 3\n1 1 2\n500 7 -3\n39999 19999 1\n";
#else
  const char* big_mtx = "%%MatrixMarket matrix coordinate real general\n400000 200000 3\n1 1 2\n500 7 -3\n399999 199999 1\n";
#endif
  const std::string big = dir.write("big.mtx", big_mtx);
  const ProcessResult b = tool({"top", "2", big, "--format", "json"});
  ASSERT_EQ(b.exit_status, 0) << b.err;
  const std::vector<double> bw = clitest::parse_json(b.out)["singular_values"].flat();
  ASSERT_EQ(bw.size(), 2u);
  EXPECT_NEAR(bw[0], 3.0, 1e-12);
  EXPECT_NEAR(bw[1], 2.0, 1e-12);

  struct Bad {
    std::vector<std::string> args;
    std::string fragment;
  };
  const std::string dup = dir.write("dup.mtx", "%%MatrixMarket matrix coordinate real general\n3 3 2\n2 2 1\n2 2 5\n");
  for (const Bad& c : {Bad{{"top", "0", dir.file("a.mtx")}, "K must be a positive integer"},
                       Bad{{"top", "x2", dir.file("a.mtx")}, "K must be a positive integer"},
                       Bad{{"top", "26", dir.file("a.txt")}, "K = 26 exceeds min(m, n) = 25"},
                       Bad{{"top", "1", dup}, "dup.mtx:4:1: duplicate entry (2, 2)"}}) {
    const ProcessResult r = tool(c.args);
    EXPECT_EQ(r.exit_status, 2) << c.fragment;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
  }
  const ProcessResult warn = tool({"top", "13", dir.file("a.txt"), "--format", "json"});
  EXPECT_EQ(warn.exit_status, 0);
  EXPECT_NE(warn.err.find("better tool"), std::string::npos) << warn.err;
}

// top's method options: the defaults spelt out change nothing, every option reaches the
// method (other bits), sparse and dense input still agree, --tol warns when it is not met,
// and bad values, or the options on another command, are usage errors.
TEST(ToolTop, MethodOptions) {
  clitest::TempDir dir;
  const int m = 60, n = 30;
  std::string mtx = "%%MatrixMarket matrix coordinate real general\n";
  std::string text, body;
  int stored = 0;
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      const int h = (i * 7919 + j * 104729) % 89;
      const std::string v = h % 3 == 0 ? std::to_string(h - 44) + ".5" : "0";
      if (h % 3 == 0) body += std::to_string(i + 1) + " " + std::to_string(j + 1) + " " + v + "\n", ++stored;
      text += (j ? " " : "") + v;
    }
    text += "\n";
  }
  mtx += std::to_string(m) + " " + std::to_string(n) + " " + std::to_string(stored) + "\n" + body;
  const std::string a = dir.write("a.mtx", mtx), t = dir.write("a.txt", text);
  const auto run = [&](std::vector<std::string> args) {
    const ProcessResult r = tool(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r;
  };
  const std::string base = run({"top", "3", a, "--format", "json"}).out;
  EXPECT_EQ(run({"top", "3", a, "--format", "json", "--seed", "0", "--power-iter", "4", "--oversamples", "10"}).out, base);
  for (const std::vector<std::string>& o : {std::vector<std::string>{"--seed", "18446744073709551615"},
                                            {"--power-iter", "0"}, {"--power-iter=7"}, {"--oversamples", "0"},
                                            {"--tol", "50"}}) {  // met: the estimate is up to
                                                                   // 10 sqrt(2 n) s_4 here
    std::vector<std::string> sparse = {"top", "3", a, "--format", "json"}, dense = {"top", "3", t, "--format", "json"};
    sparse.insert(sparse.end(), o.begin(), o.end());
    dense.insert(dense.end(), o.begin(), o.end());
    const ProcessResult r = run(sparse);
    // A tolerance met after the 4 iterations stops there: the default's result.
    if (o[0] == "--tol")
      EXPECT_EQ(r.out, base);
    else
      EXPECT_NE(r.out, base) << o[0];
    EXPECT_EQ(r.out, run(dense).out) << o[0];
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_EQ(clitest::parse_json(r.out)["singular_values"].flat().size(), 3u);
  }
  // A tolerance the 3 leading triplets cannot meet (the residual is s_4): a warning, the
  // result written all the same.
  const ProcessResult unmet = run({"top", "3", a, "--format", "json", "--tol", "1e-9"});
  EXPECT_NE(unmet.err.find("exceeds --tol"), std::string::npos) << unmet.err;
  EXPECT_EQ(clitest::parse_json(unmet.out)["singular_values"].flat().size(), 3u);

  struct Bad {
    std::vector<std::string> args;
    std::string fragment;
  };
  for (const Bad& c : {Bad{{"top", "2", a, "--seed", "-1"}, "--seed: expected an integer"},
                       Bad{{"top", "2", a, "--seed", "18446744073709551616"}, "--seed: expected an integer"},
                       Bad{{"top", "2", a, "--seed", "1x"}, "--seed: expected an integer"},
                       Bad{{"top", "2", a, "--power-iter", "1001"}, "--power-iter: expected an integer from 0 to 1000"},
                       Bad{{"top", "2", a, "--power-iter", "-1"}, "--power-iter: expected"},
                       Bad{{"top", "2", a, "--oversamples", "-1"}, "--oversamples: expected"},
                       Bad{{"top", "2", a, "--oversamples", "2.5"}, "--oversamples: expected"},
                       Bad{{"top", "2", a, "--tol", "0"}, "--tol: expected a finite number > 0"},
                       Bad{{"top", "2", a, "--tol", "-1e-3"}, "--tol: expected"},
                       Bad{{"top", "2", a, "--tol", "nan"}, "--tol: expected"},
                       Bad{{"top", "2", a, "--tol", "inf"}, "--tol: expected"},
                       Bad{{"top", "2", a, "--tol"}, "--tol: missing value"},
                       Bad{{"values", a, "--seed", "3"}, "--seed applies to top only"},
                       Bad{{"decompose", a, "--tol", "1e-3"}, "--tol applies to top only"}}) {
    const ProcessResult r = tool(c.args);
    EXPECT_EQ(r.exit_status, 2) << c.fragment;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
  }
  const ProcessResult help = run({"top", "--help"});
  for (const char* o : {"--seed", "--power-iter", "--oversamples", "--tol"})
    EXPECT_NE(help.out.find(o), std::string::npos) << o;
}
