// Where ocean_retrieval_batch writes, run as a user runs it: OUTPUT through
// symbolic links, OUTPUT a FIFO, a socket or a device node, OUTPUT the input
// file itself, and the temporary files of runs that were killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.h"

namespace {

using testing_support::install_tables;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::StartedProgram;
using testing_support::write_file;
namespace fs = std::filesystem;

// Run directly by most tests, and handed to /bin/sh as $0 where a shell has to set up the
// redirections.
constexpr char kBatch[] = OCEAN_RETRIEVAL_BATCH_EXE;
// Put in an output file beforehand, so that a file left alone can be told from one emptied or
// rewritten.
constexpr char kEarlier[] = "an earlier result\n";

// Rejected by the geometry, or retrieved: cheap either way.
constexpr char kInput[] =
    "TH0 AZ0 TH AZ U V R1 R2 R3 R4 R5 R6 R7\n"
    "86 0 20 0 3 4 0.1 0.09 0.08 0.05 0.03 0.02 0.01\n"
    "36 300 24 0 6 0 0.2 0.18 0.15 0.12 0.1 0.09 0.08\n";

// Every name in dir but the table files.
std::set<std::string> names_in(const std::string& dir) {
  // The tables lie in the same directory as the input and output, hence the filter. Subdirectories
  // are not entered and links appear under their own names, so comparing the whole set shows a
  // stray temporary file as well as a missing entry.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.find(".dat.v") == std::string::npos) names.insert(n);
  }
  return names;
}

// For "out.csv" and process 4242 this gives ".out.csv.ocean_retrieval_batch-tmp.4242". It has to
// match the program's own naming, or the tests of killed runs would wait for a file that never
// appears.
std::string temporary_of(const std::string& name, long pid) {
  return "." + name + ".ocean_retrieval_batch-tmp." + std::to_string(pid);
}

// Polls for cond for up to ten seconds.
template <class Cond>
bool eventually(Cond cond) {
  // cond is tried before the first sleep and not again once it has held. BlockedRun relies on
  // that: its cond opens a descriptor, and a further call would open a second one.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives each test its own scratch directory with the tables and in.txt. The program runs with that
// directory as its working directory, so tests pass relative names and find the same names in the
// messages.
class BatchOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    install_tables(d_.path());
    write_file(d_.file("in.txt"), kInput);
  }

  // The bytes the batch writes for kInput, taken from standard output.
  static const std::string& expected() {
    // Made once, on the first call, and shared by the tests in this process. It uses a scratch
    // directory of its own, so that the listings of d_ stay free of this run.
    static const std::string bytes = [] {
      ScratchDir d;
      install_tables(d.path());
      const RunResult r = run_program(kBatch, {"-", "-"}, d.path(), kInput);
      EXPECT_EQ(r.status, 0) << r.err;
      return r.out;
    }();
    return bytes;
  }

  // Passes no --tables, so the tables are looked for in ".", which is d_ here.
  RunResult batch(const std::string& input, const std::string& output) {
    return run_program(kBatch, {input, output}, d_.path());
  }

  // Looks at the link itself and compares its stored text. A link replaced by a regular file
  // fails, and so does one rewritten to reach the same file by another path.
  bool is_link_to(const std::string& name, const std::string& target) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(d_.file(name))) && fs::read_symlink(d_.file(name), ec) == target;
  }

  ScratchDir d_;
};

TEST_F(BatchOutput, SymbolicLinksAreWrittenThroughToTheFileTheyName) {
  fs::create_directory(d_.file("data"));
  fs::create_directory(d_.file("out"));
  write_file(d_.file("data/target.csv"), kEarlier);
  // A relative target counts from the directory of the link: this one starts at out/, not at the
  // working directory. chain.csv therefore needs both steps resolved, each from its own place.
  fs::create_symlink("../data/target.csv", d_.file("out/link.csv"));     // relative, other directory
  fs::create_symlink("out/link.csv", d_.file("chain.csv"));              // a link to the link
  fs::create_symlink(d_.file("data/absolute.csv"), d_.file("abs.csv"));  // absolute, nothing there yet
  fs::create_symlink("data/new.csv", d_.file("dangling.csv"));           // nothing there yet

  struct Case {
    const char* output;
    const char* target;
  };
  for (const Case& c : {Case{"out/link.csv", "data/target.csv"}, Case{"chain.csv", "data/target.csv"},
                        Case{"abs.csv", "data/absolute.csv"}, Case{"dangling.csv", "data/new.csv"}}) {
    // Put back for each case, or chain.csv would pass on the bytes that out/link.csv had just
    // written to the same target.
    write_file(d_.file("data/target.csv"), kEarlier);
    const RunResult r = batch("in.txt", c.output);
    EXPECT_EQ(r.status, 0) << c.output << ": " << r.err;
    EXPECT_EQ(read_file(d_.file(c.target)), expected()) << c.output;
  }
  EXPECT_TRUE(is_link_to("out/link.csv", "../data/target.csv"));
  EXPECT_TRUE(is_link_to("chain.csv", "out/link.csv"));
  EXPECT_TRUE(is_link_to("abs.csv", d_.file("data/absolute.csv")));
  EXPECT_TRUE(is_link_to("dangling.csv", "data/new.csv"));
  // Neither the directory of the targets nor that of the link may keep a temporary file.
  EXPECT_EQ(names_in(d_.file("data")), (std::set<std::string>{"absolute.csv", "new.csv", "target.csv"}));
  EXPECT_EQ(names_in(d_.file("out")), std::set<std::string>{"link.csv"});

  // A failed run leaves the file the link names as it was, and no temporary
  // file beside it.
  write_file(d_.file("data/target.csv"), kEarlier);
  write_file(d_.file("bad.txt"), "h\n1 2 3\n");
  const RunResult bad = batch("bad.txt", "chain.csv");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "ocean_retrieval_batch: bad.txt: line 2: fewer than 13 numbers in '1 2 3'\n");
  EXPECT_EQ(read_file(d_.file("data/target.csv")), kEarlier);
  EXPECT_EQ(names_in(d_.file("data")), (std::set<std::string>{"absolute.csv", "new.csv", "target.csv"}));

  // Links in a loop lead nowhere.
  fs::create_symlink("loop2.csv", d_.file("loop1.csv"));
  fs::create_symlink("loop1.csv", d_.file("loop2.csv"));
  const RunResult loop = batch("in.txt", "loop1.csv");
  EXPECT_EQ(loop.status, 2);
  EXPECT_EQ(loop.err,
            "ocean_retrieval_batch: loop1.csv: cannot follow its symbolic links: Too many levels of symbolic links\n");
  EXPECT_TRUE(is_link_to("loop1.csv", "loop2.csv"));
}

TEST_F(BatchOutput, AFifoIsWrittenDirectly) {
  const std::string fifo = d_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Open for reading first, so that the program's open for writing does not
  // wait; what it writes fits in the FIFO's buffer.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const RunResult r = batch("in.txt", "fifo");
  std::string got;
  char buf[4096];
  // The program has ended, so the FIFO has no writer left: read returns 0 once the buffer is
  // drained, which ends the loop.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(got, expected());
  // lstat does not follow links, so this is the type of what now stands under the name; a result
  // renamed over the FIFO would show as a regular file.
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(names_in(d_.path()), (std::set<std::string>{"fifo", "in.txt"}));
}

TEST_F(BatchOutput, ASocketIsNeverReplaced) {
  const std::string path = d_.file("sock");
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes size() + 1 bytes to include the terminating null.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  const RunResult r = batch("in.txt", "sock");
  ::close(s);
  EXPECT_EQ(r.status, 2);
  // This is the text of ENXIO, which open gives for a socket. The bound name outlives the closed
  // descriptor, so it can still be examined below.
  EXPECT_EQ(r.err, "ocean_retrieval_batch: sock: cannot open for writing: No such device or address\n");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(names_in(d_.path()), (std::set<std::string>{"in.txt", "sock"}));
}

// Private device nodes with the numbers of the system's null and full
// devices, made in the scratch directory (root only).
TEST_F(BatchOutput, DeviceNodesAreWrittenDirectlyEveryWriteChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  struct Device {
    const char* system;
    const char* name;
    int status;
    // Null where the run succeeds; then just the start of the summary line is compared.
    const char* err;
  };
  const Device devices[] = {
      {"/dev/null", "null", 0, nullptr},
      {"/dev/full", "full", 2, "ocean_retrieval_batch: full: cannot write: No space left on device\n"},
  };
  for (const Device& dev : devices) {
    struct stat sys;
    if (::stat(dev.system, &sys) != 0 || !S_ISCHR(sys.st_mode)) GTEST_SKIP() << "no " << dev.system;
    const std::string node = d_.file(dev.name);
    if (::mknod(node.c_str(), S_IFCHR | 0600, sys.st_rdev) != 0)
      GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
    // A file system mounted with nodev lets root make the node but not open it. Trying it here
    // skips the test in that case instead of blaming the program.
    const int fd = ::open(node.c_str(), O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "device nodes cannot be opened here: " << std::strerror(errno);
    ::close(fd);

    const RunResult r = batch("in.txt", dev.name);
    EXPECT_EQ(r.status, dev.status) << dev.name << ": " << r.err;
    // rfind with position 0 can match at the start alone, so it tests for a prefix. The 2 counts
    // both data lines of kInput, the rejected one included.
    if (dev.err) EXPECT_EQ(r.err, dev.err);
    else EXPECT_EQ(r.err.rfind("ocean_retrieval_batch: 2 observations, ", 0), 0u) << r.err;
    struct stat st;
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << dev.name << " replaced";
    // The same device number as well as the same type: the node is still the one made above.
    EXPECT_EQ(st.st_rdev, sys.st_rdev);
  }
  // A skip leaves the whole test, so this line is reached only when both nodes were made and
  // written to.
  EXPECT_EQ(names_in(d_.path()), (std::set<std::string>{"full", "in.txt", "null"}));
}

TEST_F(BatchOutput, TheInputFileIsRefusedBeforeAnythingIsWritten) {
  fs::create_directory(d_.file("sub"));
  fs::create_hard_link(d_.file("in.txt"), d_.file("hard.txt"));
  fs::create_symlink("in.txt", d_.file("link.txt"));
  fs::create_symlink("../link.txt", d_.file("sub/link2.txt"));
  // What the directory holds before the runs and must still hold after each: no temporary file,
  // not even for a refused run.
  const std::set<std::string> names = {"hard.txt", "in.txt", "link.txt", "sub"};
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The hard link and the symbolic links show that files are compared by identity, not by path.
  // The message gives OUTPUT first, then INPUT, each spelt as on the command line.
  const Case cases[] = {
      {{"in.txt", "in.txt"}, "in.txt: is the same file as in.txt"},
      {{"in.txt", "./in.txt"}, "./in.txt: is the same file as in.txt"},
      {{"in.txt", "sub/../in.txt"}, "sub/../in.txt: is the same file as in.txt"},
      {{"in.txt", "hard.txt"}, "hard.txt: is the same file as in.txt"},
      {{"in.txt", "link.txt"}, "link.txt: is the same file as in.txt"},
      {{"link.txt", "in.txt"}, "in.txt: is the same file as link.txt"},
      {{"in.txt", "sub/link2.txt"}, "sub/link2.txt: is the same file as in.txt"},
      // Before the tables are read.
      {{"--tables", "no/such/dir", "in.txt", "hard.txt"}, "hard.txt: is the same file as in.txt"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_program(kBatch, c.args, d_.path());
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, std::string("ocean_retrieval_batch: ") + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(d_.file("in.txt")), kInput) << c.message;
    EXPECT_EQ(names_in(d_.path()), names) << c.message;
    EXPECT_EQ(names_in(d_.file("sub")), std::set<std::string>{"link2.txt"}) << c.message;
  }

  // Through standard input and standard output, as a shell opens them.
  const std::pair<const char*, const char*> redirected[] = {
      {"exec \"$0\" - in.txt < in.txt", "in.txt: is the same file as standard input"},
      {"exec \"$0\" in.txt - >> in.txt", "standard output: is the same file as in.txt"},
      {"exec \"$0\" - - < in.txt 1<> link.txt", "standard output: is the same file as standard input"},
  };
  // The scripts open in.txt with ">>" and "1<>" because neither empties it; a plain ">" would have
  // the shell truncate the input before the program could refuse it.
  for (const auto& [script, message] : redirected) {
    // sh -c takes the argument after the script as $0, here the program's path. With exec the
    // program replaces the shell, so the status is its own.
    const RunResult r = run_program("/bin/sh", {"-c", script, kBatch}, d_.path());
    EXPECT_EQ(r.status, 2) << script;
    EXPECT_EQ(r.err, std::string("ocean_retrieval_batch: ") + message + "\n");
    EXPECT_EQ(read_file(d_.file("in.txt")), kInput) << script;
    EXPECT_EQ(names_in(d_.path()), names) << script;
  }
}

// A run blocked on reading a FIFO after its temporary file is made.
class BlockedRun {
 public:
  // The FIFO has to exist before the program starts, which is why program_ is a pointer filled in
  // here and not a plain member. A FIFO that never gets its reader is not thrown but shown by
  // started().
  explicit BlockedRun(const ScratchDir& d) : fifo_(d.file("slow.fifo")) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
    program_ = std::make_unique<StartedProgram>(kBatch, std::vector<std::string>{"slow.fifo", "out.csv"}, d.path());
    // Opened for writing once the program has it open for reading; the
    // header line only, then nothing.
    eventually([this] { return (fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
    // Seven bytes, the header and its LF. fd_ stays open afterwards, so the program meets no end
    // of input and goes on waiting. The "!" uses the result, as gcc warns of an ignored one
    // despite the cast to void.
    if (fd_ >= 0) (void)!::write(fd_, "header\n", 7);
    // Only the name, which needs the process number and so comes after the start. The file may not
    // be there yet; callers wait for it.
    temporary_ = d.file(temporary_of("out.csv", program_->pid()));
  }
  // Runs before program_ is destroyed, so a program still reading gets its end of input first.
  // Removing the FIFO lets the next BlockedRun in the same directory make it anew and keeps it out
  // of later listings.
  ~BlockedRun() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    fs::remove(fifo_, ec);
  }
  bool started() const { return fd_ >= 0; }
  int pid() const { return program_->pid(); }
  const std::string& temporary() const { return temporary_; }
  // Returns after the process has ended, so what the caller then finds in the directory includes
  // anything the program did on the signal.
  RunResult stop(int sig) {
    ::kill(program_->pid(), sig);
    return program_->wait();
  }

 private:
  std::string fifo_;
  std::unique_ptr<StartedProgram> program_;
  int fd_ = -1;
  std::string temporary_;
};

TEST_F(BatchOutput, TemporaryFilesOfKilledRunsAreRemovedByTheNextRun) {
  write_file(d_.file("out.csv"), kEarlier);
  // Outlives the block below, since a later file name needs the number of a process that has
  // ended.
  long killed_pid = 0;
  {
    BlockedRun run(d_);
    ASSERT_TRUE(run.started());
    // An open FIFO does not yet mean that the temporary file is made. A signal sent too early
    // would leave nothing to check.
    ASSERT_TRUE(eventually([&] { return fs::exists(run.temporary()); })) << run.temporary();
    killed_pid = run.pid();
    const RunResult r = run.stop(SIGKILL);
    EXPECT_EQ(r.signal, SIGKILL);
    // SIGKILL cannot be caught, so the program has no chance to remove the file.
    EXPECT_TRUE(fs::exists(run.temporary())) << "what SIGKILL leaves";
  }
  // A SIGTERM removes its own.
  {
    BlockedRun run(d_);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(run.temporary()); })) << run.temporary();
    const RunResult r = run.stop(SIGTERM);
    // The program still dies of the signal after its cleanup, so its parent sees a termination by
    // SIGTERM and not an ordinary exit.
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_FALSE(fs::exists(run.temporary()));
  }
  // Neither run got as far as replacing OUTPUT, so the earlier result is whole.
  EXPECT_EQ(read_file(d_.file("out.csv")), kEarlier);

  // Files the next run leaves alone: one of a process that still runs (this
  // one), one of another OUTPUT, one named by another program.
  const std::string live = temporary_of("out.csv", static_cast<long>(::getpid()));
  // Carries the number of the dead process, so nothing but the other output name protects it.
  const std::string other = temporary_of("other.csv", killed_pid);
  const std::string foreign = ".out.csv.tmp.a1b2c3";
  for (const std::string& name : {live, other, foreign}) write_file(d_.file(name), "kept\n");
  const RunResult r = batch("in.txt", "out.csv");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d_.file("out.csv")), expected());
  // The file of the killed run is not in this set, so it must be gone by now; which of the two
  // later runs removed it is not told apart.
  EXPECT_EQ(names_in(d_.path()), (std::set<std::string>{"in.txt", "out.csv", live, other, foreign}));
}

}  // namespace
