/*
 * Tests the CSV table code in native/csv_table.hpp: formatting and parsing text, appending a row
 * whose cells are matched to columns by heading, the streaming reader, and appending to files on
 * disk. The file tests check when a row goes in place and when the file is rewritten with new
 * headings, and what the code keeps from the file (byte order mark, line ends, links). They also
 * check how the lock is taken: through a lock file beside the CSV, or on the CSV itself where that
 * file cannot be used, and stopping the wait on a signal. CsvFileTest gives each test a fresh
 * folder named after the process id and removes it afterwards. The last tests cover
 * open_for_appending on pipes, FIFOs, sockets, /proc descriptor paths and links in shared folders.
 */
#include "native/csv_table.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::native {
namespace {

namespace fs = std::filesystem;

// The byte order mark; parse_csv must keep it out of the first heading, and appends must keep it
// at the front of the text.
const std::string kBom = "\xEF\xBB\xBF";

TEST(CsvTable, QuotesOnlyWhereNeededAndReadsBack) {
  // The first cell holds a comma and the second a quote and a line break, so both must be quoted;
  // "plain" and the empty cell need no quotes.
  CsvTable t{{"Model", "Note"}, {{"a,b.onnx", "say \"hi\"\nbye"}, {"plain", ""}}};
  std::string text = format_csv(t);
  // The quotes around hi are doubled inside the quoted cell, and the empty last cell leaves
  // nothing after its comma ("plain,").
  EXPECT_EQ(text, "Model,Note\n\"a,b.onnx\",\"say \"\"hi\"\"\nbye\"\nplain,\n");
  CsvTable back = parse_csv(text);
  EXPECT_EQ(back.header, t.header);
  EXPECT_EQ(back.rows, t.rows);
  // The blank "\r\n" line gives no record, and the short record "1" is padded with "" to the
  // header's two columns.
  EXPECT_EQ(parse_csv("a,b\r\n\r\n1\r\n").rows, (std::vector<std::vector<std::string>>{{"1", ""}}));
}

TEST(CsvTable, AppendMatchesByHeadingAndKeepsEarlierCells) {
  // On empty text the header is made in the order the cells are given, not sorted.
  std::string first = append_csv_row("", {{"Batch Size", "1"}, {"Ostrel Version", "3.10"}, {"Model", "m"}});
  EXPECT_EQ(first, "Batch Size,Ostrel Version,Model\n1,3.10,m\n");
  std::string second =
      append_csv_row(first, {{"Model", "n"}, {"Zeta", "z"}, {"Alpha", "a"}, {"Batch Size", "2"}});
  // Known headings keep their places and the new ones follow sorted (Alpha before Zeta though
  // given the other way round); the earlier row is padded with empty cells, and the new row leaves
  // "Ostrel Version" empty.
  EXPECT_EQ(second, "Batch Size,Ostrel Version,Model,Alpha,Zeta\n1,3.10,m,,\n2,,n,a,z\n");
}

TEST(CsvTable, MalformedTextIsRefused) {
  EXPECT_THROW(parse_csv("a,b\n\"open,1\n"), CsvError);
  // A record with more cells (2) than the header has headings (1) is refused.
  EXPECT_THROW(append_csv_row("a\n1,2\n", {{"a", "3"}}), CsvError);
}

TEST(CsvTable, ByteOrderMarkIsAMarkerAndStays) {
  // The mark does not become part of "Batch Size".
  CsvTable t = parse_csv(kBom + "Batch Size,Model\n1,m\n");
  EXPECT_EQ(t.header, (std::vector<std::string>{"Batch Size", "Model"}));
  // The header grows to include New, and the mark stays in front of it.
  EXPECT_EQ(append_csv_row(kBom + "Batch Size\n1\n", {{"Batch Size", "2"}, {"New", "x"}}),
            kBom + "Batch Size,New\n1,\n2,x\n");
}

// Every record with its line end, read from a text.
std::vector<std::pair<std::vector<std::string>, std::string>> records(CsvReader& reader) {
  // Pairs each record's cells with the line end that closed it; a last record without a line break
  // gets "".
  std::vector<std::pair<std::vector<std::string>, std::string>> out;
  std::vector<std::string> cells;
  std::string line_end;
  while (reader.next(cells, &line_end)) out.emplace_back(cells, line_end);
  return out;
}

TEST(CsvReader, RecordsLineEndsAndMarks) {
  using Records = std::vector<std::pair<std::vector<std::string>, std::string>>;
  struct Case {
    std::string text;
    Records want;
    bool bom;
  };
  // Each case gives a text, the records it must give and whether the reader reports a mark; blank
  // lines give no record, a lone "\r" ends a record as "\n" does, and empty text gives neither
  // records nor a mark.
  const std::vector<Case> cases = {
      {"a,b\n1,2\n", {{{"a", "b"}, "\n"}, {{"1", "2"}, "\n"}}, false},
      {"a,b\r\n1,2", {{{"a", "b"}, "\r\n"}, {{"1", "2"}, ""}}, false},
      {"\"x\ny\",b\n", {{{"x\ny", "b"}, "\n"}}, false},              // a line break inside quotes
      {"\"say \"\"hi\"\"\",\n", {{{"say \"hi\"", ""}, "\n"}}, false},  // doubled quotes
      {"\n\r\na,b\n\n\"\"\n", {{{"a", "b"}, "\n"}, {{""}, "\n"}}, false},  // blank lines; "" is no blank
      {kBom + "a\r1\r", {{{"a"}, "\r"}, {{"1"}, "\r"}}, true},
      {"\xEF\xBBx\n", {{{"\xEF\xBBx"}, "\n"}}, false},  // begins like a mark, is none
      {"", {}, false},
  };
  for (const auto& c : cases) {
    CsvReader reader(c.text);
    EXPECT_EQ(records(reader), c.want) << c.text;
    EXPECT_EQ(reader.bom(), c.bom) << c.text;
  }
  // An unclosed quote at the end of the text throws rather than giving a partial record.
  CsvReader open("a,b\n\"open,1\n");
  EXPECT_THROW(records(open), CsvError);
}

TEST(CsvReader, AFileReadInChunksGivesWhatTheTextGives) {
  // A mark, a quoted heading, a comma, a doubled quote and a "\r\n" inside quotes, a blank line,
  // and a last record with no line end.
  const std::string text = kBom + "Model,\"Note\"\r\n\"a,b.onnx\",\"say \"\"hi\"\"\r\nbye\"\r\n\r\nplain,x\r\nlast";
  // mkstemp replaces the trailing X characters in place, so name then holds the path it made.
  char name[] = "/tmp/csv_reader_test_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The records read from the whole string are what every chunked read must match.
  CsvReader whole(text);
  const auto want = records(whole);
  for (size_t chunk : {1, 2, 3, 5, 7, 64}) {  // every split of a mark, a quote pair and a "\r\n"
    // Each reader reads from the descriptor's current offset, which the previous reader left at
    // the end.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    CsvReader reader(fd, name, chunk);
    EXPECT_EQ(records(reader), want) << chunk;
    EXPECT_TRUE(reader.bom()) << chunk;
  }
  ::close(fd);
  ::unlink(name);
}

class CsvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing first clears what a run with the same process id may have left.
    dir_ = fs::temp_directory_path() / ("csv_file_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads in binary so "\r\n" and the mark come back byte for byte.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // The inode tells a write in place from a replacement file; st is zeroed, so a failed stat gives
  // 0.
  static ino_t inode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }
  fs::path dir_;
};

TEST_F(CsvFileTest, SameHeadingsAppendInPlaceNewOnesRewrite) {
  const fs::path p = dir_ / "r.csv";
  append_csv_row_to_file(p.string(), {{"a", "1"}, {"b", "x,y"}});
  EXPECT_EQ(slurp(p), "a,b\n1,\"x,y\"\n");
  // The lock file is made beside the CSV and left there.
  EXPECT_TRUE(fs::exists(dir_ / "r.csv.lock"));
  const ino_t before = inode(p);
  append_csv_row_to_file(p.string(), {{"b", "2"}});
  // Only heading b is given and b is already known, so the row is ",2" with a empty.
  EXPECT_EQ(slurp(p), "a,b\n1,\"x,y\"\n,2\n");
  EXPECT_EQ(inode(p), before);  // written in place
  append_csv_row_to_file(p.string(), {{"c", "3"}, {"a", "4"}});
  // The new heading c changes the header, so every earlier row gains an empty third cell.
  EXPECT_EQ(slurp(p), "a,b,c\n1,\"x,y\",\n,2,\n4,,3\n");
}

TEST_F(CsvFileTest, KeepsTheFileConventions) {
  struct Case {
    std::string before, after;
  };
  // The mark and "\r\n" line ends are kept, a missing final line end is added before the new row,
  // and an empty file gets its header from the row.
  for (const Case& c : std::vector<Case>{
           {kBom + "Batch Size,Model\n1,m\n", kBom + "Batch Size,Model\n1,m\n2,n\n"},
           {"Batch Size,Model\r\n1,m\r\n", "Batch Size,Model\r\n1,m\r\n2,n\r\n"},
           {"Batch Size,Model\n1,m", "Batch Size,Model\n1,m\n2,n\n"},  // no final line end
           {"", "Batch Size,Model\n2,n\n"},
       }) {
    const fs::path p = dir_ / "r.csv";
    put(p, c.before);
    append_csv_row_to_file(p.string(), {{"Batch Size", "2"}, {"Model", "n"}});
    EXPECT_EQ(slurp(p), c.after) << c.before;
  }
}

TEST_F(CsvFileTest, ARewriteKeepsMarkLineEndsAndEveryCell) {
  const fs::path p = dir_ / "r.csv";
  put(p, kBom + "a,b\r\n\"x,1\",\"q\"\"\"\r\n\r\n2\r\n");
  append_csv_row_to_file(p.string(), {{"c", "3"}, {"a", "4"}});
  // The rewrite drops the blank line, pads the short row "2" to three cells, keeps the doubled
  // quote quoted and writes every line with "\r\n".
  EXPECT_EQ(slurp(p), kBom + "a,b,c\r\n\"x,1\",\"q\"\"\",\r\n2,,\r\n4,,3\r\n");
}

TEST_F(CsvFileTest, WhereNoLockFileCanBeMadeTheCsvItselfIsLocked) {
  const fs::path p = dir_ / "r.csv";
  fs::create_directories(dir_ / "r.csv.lock");  // the lock file's path cannot be opened as a file
  append_csv_row_to_file(p.string(), {{"a", "1"}});  // made
  append_csv_row_to_file(p.string(), {{"a", "2"}});  // appended in place
  append_csv_row_to_file(p.string(), {{"b", "3"}});  // rewritten
  EXPECT_EQ(slurp(p), "a,b\n1,\n2,\n,3\n");
  // The folder in the lock file's place is left as it was.
  EXPECT_TRUE(fs::is_directory(dir_ / "r.csv.lock"));
}

TEST_F(CsvFileTest, RowsReachALinksTarget) {
  fs::create_directories(dir_ / "data");
  put(dir_ / "data" / "r.csv", "a\n1\n");
  fs::create_symlink("data/r.csv", dir_ / "link.csv");
  append_csv_row_to_file((dir_ / "link.csv").string(), {{"a", "2"}});
  append_csv_row_to_file((dir_ / "link.csv").string(), {{"z", "3"}});  // a rewrite too
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.csv"));
  // The link stays a link; both the append and the rewrite land in its target.
  EXPECT_EQ(slurp(dir_ / "data" / "r.csv"), "a,z\n1,\n2,\n,3\n");
  fs::create_symlink("missing.csv", dir_ / "dangling.csv");
  append_csv_row_to_file((dir_ / "dangling.csv").string(), {{"a", "1"}});
  // A dangling link's target, named relative to the link's folder, is made.
  EXPECT_EQ(slurp(dir_ / "missing.csv"), "a\n1\n");
}

TEST_F(CsvFileTest, RefusesWhatItCannotExtend) {
  put(dir_ / "bad.csv", "a,b\n\"open\n");
  EXPECT_THROW(append_csv_row_to_file((dir_ / "bad.csv").string(), {{"c", "1"}}), CsvError);
  // A refused file is left byte for byte as it was.
  EXPECT_EQ(slurp(dir_ / "bad.csv"), "a,b\n\"open\n");
  EXPECT_THROW(append_csv_row_to_file(dir_.string(), {{"a", "1"}}), std::system_error);
  // A folder given as the CSV throws a system error.
  EXPECT_FALSE(fs::exists(dir_.string() + ".lock"));  // nothing is made beside a folder
}

TEST_F(CsvFileTest, AFifoAsLockFileIsLetGoAndTheCsvItselfIsLocked) {
  const fs::path p = dir_ / "r.csv";
  ASSERT_EQ(::mkfifo((dir_ / "r.csv.lock").c_str(), 0666), 0);
  append_csv_row_to_file(p.string(), {{"a", "1"}});  // would wait for a writer of the FIFO in its open
  append_csv_row_to_file(p.string(), {{"b", "2"}});
  EXPECT_EQ(slurp(p), "a,b\n1,\n,2\n");
  // The FIFO in the lock file's place stays.
  EXPECT_TRUE(fs::is_fifo(dir_ / "r.csv.lock"));
  ASSERT_EQ(::mkfifo((dir_ / "fifo.csv").c_str(), 0666), 0);
  // A FIFO given as the CSV itself is refused.
  EXPECT_THROW(append_csv_row_to_file((dir_ / "fifo.csv").string(), {{"a", "1"}}), std::system_error);
}

// An empty handler lets SIGUSR1 interrupt the wait without ending the process.
void on_signal(int) {}

TEST_F(CsvFileTest, TheWaitForALockEndsWhenASignalAsksSo) {
  const fs::path p = dir_ / "r.csv";
  put(p, "a\n1\n");
  // Holding the lock file's exclusive lock makes the append below wait.
  UniqueFd holder(::open((dir_ / "r.csv.lock").c_str(), O_RDONLY | O_CREAT, 0666));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  struct sigaction action{}, old{};
  action.sa_handler = &on_signal;  // no SA_RESTART: the signal interrupts the wait
  ::sigaction(SIGUSR1, &action, &old);
  std::atomic<int> asked{0};
  std::atomic<bool> done{false};
  const pthread_t waiter = ::pthread_self();
  // Sends a signal every 50 ms until done, so a second signal comes after the first "go on
  // waiting".
  std::thread signaller([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::pthread_kill(waiter, SIGUSR1);
    }
  });
  // The first signal is answered "go on waiting", the second "stop".
  EXPECT_THROW(append_csv_row_to_file(p.string(), {{"a", "2"}}, [&] { return ++asked == 2; }), LockInterrupted);
  // Set before join so the signaller's loop ends.
  done = true;
  signaller.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  // The callback is asked once per signal and the wait stops at its first true.
  EXPECT_EQ(asked.load(), 2);
  // The row is never written, since the lock was never taken.
  EXPECT_EQ(slurp(p), "a\n1\n");
}

TEST_F(CsvFileTest, ARegularFileIsOpenedForAppending) {
  const fs::path log = dir_ / "log.txt";
  put(log, "x\n");
  UniqueFd fd = open_for_appending(log.string());
  // Opened write-only for appending and blocking.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & (O_NONBLOCK | O_APPEND | O_ACCMODE), O_APPEND | O_WRONLY);
  write_all(fd.get(), "y\n", log.string());
  EXPECT_EQ(slurp(log), "x\ny\n");
  fs::create_symlink("made.txt", dir_ / "link.txt");  // a dangling link names the file it makes
  open_for_appending((dir_ / "link.txt").string());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "made.txt"));
  // A name holding a NUL byte is refused, never cut short at it (to "log.txt" here).
  const std::string cut = log.string() + std::string("\0.other", 7);
  EXPECT_THROW(open_for_appending(cut), std::system_error);
  // The file the cut name would have reached is untouched.
  EXPECT_EQ(slurp(log), "x\ny\n");
  EXPECT_FALSE(fs::exists(dir_ / "log.txt.other"));
}

// The message and errno of what `open` throws; "" and 0 when it opens.
template <typename Open>
std::pair<std::string, int> refusal(Open open) {
  try {
    open();
    return {"", 0};
  } catch (const std::system_error& e) {
    return {e.what(), e.code().value()};
  }
}

TEST_F(CsvFileTest, AStreamTakesWhatTeeTakesAndNeverBlocks) {
  int pipe_fds[2];
  // Both pipe ends are non-blocking, so reading back cannot hang.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0666), 0);
  // The reader is opened first, so a writer's open of the FIFO finds a reader.
  UniqueFd fifo_reader(::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // A deleted file held open: /proc shows "... (deleted)", which names no file.
  const fs::path gone = dir_ / "gone.txt";
  UniqueFd held(::open(gone.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  // The file is removed while held open, so only its descriptor still reaches it.
  fs::remove(gone);
  const std::string pipe_link = "/dev/fd/" + std::to_string(pipe_write.get());
  struct Case {
    std::string path;
    int read_back;  // the descriptor that sees what is written, -1: none
  };
  for (const Case& c : std::vector<Case>{{"/dev/null", -1},
                                         {pipe_link, pipe_read.get()},
                                         {"/proc/self/fd/" + std::to_string(pipe_write.get()), pipe_read.get()},
                                         {(dir_ / "fifo").string(), fifo_reader.get()},
                                         {"/proc/self/fd/" + std::to_string(held.get()), held.get()}}) {
    SCOPED_TRACE(c.path);
    UniqueFd fd = open_for_appending(c.path);
    // Even the pipe whose write end was made O_NONBLOCK must be opened without that flag.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    write_all(fd.get(), "line\n", c.path);
    if (c.read_back < 0) continue;
    char got[16];
    // The held file is read at offset 0 with pread, since the write through /proc/self/fd may move
    // held's own offset to the end.
    const ssize_t n = c.read_back == held.get() ? ::pread(held.get(), got, sizeof got, 0)
                                                : ::read(c.read_back, got, sizeof got);
    // A failed read (n < 0) is clamped to 0 and compares as an empty string.
    EXPECT_EQ(std::string(got, static_cast<size_t>(std::max<ssize_t>(n, 0))), "line\n");
  }
  // A results CSV needs a folder of its own to be rewritten in.
  const auto [csv_message, csv_code] = refusal([&] { append_csv_row_to_file(pipe_link, {{"a", "1"}}); });
  // The pipe has no folder, so the append is refused with EINVAL.
  EXPECT_EQ(csv_code, EINVAL) << csv_message;
  EXPECT_NE(csv_message.find("not a file in a folder"), std::string::npos) << csv_message;
}

// A file the shell opened with ">" for the process's output, named as /dev/stdout names it: what the
// log and the process's own stream write ends up in one sequence, neither writing over the other.
TEST_F(CsvFileTest, AFileOfTheProcessNamedThroughProcSharesItsOffset) {
  const fs::path out = dir_ / "out.txt";
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    SCOPED_TRACE(prefix);
    UniqueFd stream(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    write_all(stream.get(), "status 1\n", out.string());
    for (int i = 0; i < 2; ++i) {
      UniqueFd log = open_for_appending(prefix + std::to_string(stream.get()));
      write_all(log.get(), "log\n", out.string());
      write_all(stream.get(), "status 2\n", out.string());
    }
    // The stream's second write lands after "log", not over it: the log's write moved the offset
    // the stream and log share.
    EXPECT_EQ(slurp(out), "status 1\nlog\nstatus 2\nlog\nstatus 2\n");
  }
}

// Another user's link in a sticky world-writable folder is not followed wherever it stands on the path.
TEST_F(CsvFileTest, AnotherUsersLinkAmongTheFoldersIsRefused) {
  // Changing a link's owner with lchown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const fs::path shared = dir_ / "shared", mine = dir_ / "mine";
  fs::create_directories(shared);
  fs::create_directories(mine);
  // Sticky and world-writable, as a shared temporary folder is.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_symlink(mine, shared / "dir");
  // Gives the link dir to another user's id.
  ASSERT_EQ(::lchown((shared / "dir").c_str(), 4242, 4242), 0);
  fs::create_symlink("dir/sub/..", shared / "mine");  // the caller's own link, leading through the other's
  // Both paths reach the other user's link, one directly and one through the caller's own link,
  // and both must name dir.
  for (const fs::path& path : {shared / "dir" / "log.txt", shared / "mine" / "log.txt"}) {
    const auto [message, code] = refusal([&] { open_for_appending(path.string()); });
    EXPECT_EQ(code, EACCES) << message;
    EXPECT_NE(message.find("refusing to follow the link " + (shared / "dir").string()), std::string::npos) << message;
  }
  // Nothing is made in the folder the refused link points to.
  EXPECT_TRUE(fs::is_empty(mine));
  ASSERT_EQ(::lchown((shared / "dir").c_str(), 0, 0), 0);  // the caller's own: followed
  // "dir/sub/.." resolves only once sub exists.
  fs::create_directories(mine / "sub");
  open_for_appending((shared / "mine" / "log.txt").string());
  EXPECT_TRUE(fs::is_regular_file(mine / "log.txt"));
}

TEST_F(CsvFileTest, AStreamThatCannotBeWrittenIsAClearErrorAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0666), 0);
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "socket").string();
  // Copies at most one byte fewer than sun_path holds, and address is zeroed, so the path ends in
  // a NUL.
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::string path;
    int code;
    std::string says;
  };
  // A FIFO without a reader and a socket both give ENXIO, a folder EISDIR, and a missing parent
  // folder ENOENT, each with its own message.
  for (const Case& c : std::vector<Case>{
           {(dir_ / "fifo").string(), ENXIO, ": it is a FIFO without a reader; start the program that reads it first"},
           {socket_path, ENXIO, ": it is a socket"},
           {dir_.string(), EISDIR, "cannot append to " + dir_.string() + ": it is a folder"},
           {(dir_ / "missing" / "log").string(), ENOENT, "cannot open " + (dir_ / "missing" / "log").string()}}) {
    const auto [message, code] = refusal([&] { open_for_appending(c.path); });
    EXPECT_EQ(code, c.code) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace ostrel::native
