// What a run leaves at OUTPUT: a complete file put in place only when the
// run succeeds, the old contents on every refusal, failure or interruption,
// and never a temporary file.
#include <fcntl.h>  // AT_FDCWD
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <random>
#include <thread>

#include "tests/cli.h"

namespace {

/// What OUTPUT holds before every run that must leave it alone.
const std::vector<uint8_t> kept = {'k', 'e', 'p', 't'};

/// A shell command's exit status.
int shell(const std::string& command) {
  const int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// One way a run can be refused or fail, with the status it must end with.
struct Failure {
  const char* what;                                            ///< the case, for the report
  int status;                                                  ///< the exit status it must give
  std::function<Exit(const TempDir&, const std::string& out)> run;  ///< runs the programs
};

}  // namespace

TEST(OutputFile, RefusedAndFailedRunsLeaveTheOutputAsItWas) {
  TempDir dir;
  writeAll(dir / "app.dll", peFixture());
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "app.dll", dir / "app.pt"}).status, 0);
  const std::vector<uint8_t> packed = readAll(dir / "app.pt");
  writeAll(dir / "cut.pt", std::vector<uint8_t>(packed.begin(), packed.begin() + long(packed.size() / 2)));
  writeAll(dir / "large", randomBytes(8 << 20, 9));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string app = dir / "app.dll";
  const auto pack = [](const std::string& input, ChildSetup setup = {}) {
    return [input, setup](const TempDir&, const std::string& out) {
      return runProgram(packtool(), {"c", input, out, "19"}, setup);
    };
  };
  const auto throughShell = [](const std::string& command) {
    return [command](const TempDir& d, const std::string& out) {
      return Exit{shell("bash -c \"" + command + " '" + out + "'\""), 0};
    };
  };
  std::vector<Failure> failures = {
      {"a named pipe", 4, pack(dir / "fifo")},
      {"a pipe as standard input", 4, throughShell("cat '" + app + "' | '" + packtool() + "' c /dev/stdin")},
      {"process substitution", 4, throughShell("'" + packtool() + "' c <(cat '" + app + "')")},
      {"a character device of zeros", 4, pack("/dev/zero")},
      {"a character device of random bytes", 4, pack("/dev/urandom")},
      {"a file whose length reads as 0", 4, pack("/proc/self/maps")},
      {"unpacktool with its arguments swapped", 6,
       [&](const TempDir&, const std::string& out) { return runProgram(unpacktool(), {"d", app, out}); }},
      {"packtool with its arguments swapped", 6,
       [&](const TempDir&, const std::string& out) { return runProgram(packtool(), {"d", app, out}); }},
      {"a packed file cut short", 6,
       [](const TempDir& d, const std::string& out) { return runProgram(unpacktool(), {"d", d / "cut.pt", out}); }},
      {"the input emptied while mapped", 8, pack(app, ChildSetup{{{"LD_PRELOAD", TRUNCATE_ON_MAP}}})},
      {"a stack limit that cannot be raised", 1, pack(app, ChildSetup{{}, 0, 256 << 10, 256 << 10})},
  };
#ifndef UNDER_ASAN
  // Enough for the program and the mappings, not for a level-19 context with
  // a 2^23 window: the run fails late, inside the pipeline's set-up.
  failures.push_back({"memory exhausted after the output was created", 1, pack(dir / "large", ChildSetup{{}, 96ull << 20})});
#endif
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.what);
    writeAll(dir / "out", kept);
    const Exit exit = failure.run(dir, dir / "out");
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.status, failure.status);
    EXPECT_EQ(readAll(dir / "out"), kept);
    EXPECT_TRUE(temporaryFiles(dir.path).empty());
  }
}

TEST(OutputFile, SuccessfulRunsReplaceTheOutputWithAWholeFile) {
  TempDir dir;
  const std::vector<uint8_t> original = peFixture();
  writeAll(dir / "app.dll", original);
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "app.dll", dir / "reference.pt"}).status, 0);
  const std::vector<uint8_t> reference = readAll(dir / "reference.pt");

  // A soft stack limit below what the coroutines need is raised.
  writeAll(dir / "out", kept);
  EXPECT_EQ(runProgram(packtool(), {"c", dir / "app.dll", dir / "out"}, ChildSetup{{}, 0, 256 << 10, 0}).status, 0);
  EXPECT_EQ(readAll(dir / "out"), reference);

  // Through a link the file it names is replaced; the link stays a link.
  writeAll(dir / "target", kept);
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  EXPECT_EQ(runProgram(packtool(), {"c", dir / "app.dll", dir / "link"}).status, 0);
  struct stat info;
  ASSERT_EQ(lstat((dir / "link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(readAll(dir / "target"), reference);

  // Mode bits and the modification time follow the input both ways.
  ASSERT_EQ(chmod((dir / "app.dll").c_str(), 0751), 0);
  const timespec past[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "app.dll").c_str(), past, 0), 0);
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "app.dll", dir / "app.pt"}).status, 0);
  ASSERT_EQ(runProgram(unpacktool(), {"d", dir / "app.pt", dir / "back.dll"}).status, 0);
  for (const char* name : {"app.pt", "back.dll"}) {
    ASSERT_EQ(stat((dir / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0751u) << name;
    EXPECT_EQ(info.st_mtim.tv_sec, 1200000000) << name;
    EXPECT_EQ(info.st_mtim.tv_nsec, 500) << name;
  }
  EXPECT_EQ(readAll(dir / "back.dll"), original);
  EXPECT_TRUE(temporaryFiles(dir.path).empty());
}

TEST(OutputFile, TheDirectoryDecidesHowTheOutputIsReplaced) {
  TempDir dir;
  writeAll(dir / "app.dll", peFixture());
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "app.dll", dir / "reference.pt"}).status, 0);
  ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
  writeAll(dir / "locked/out", kept);
  // Root writes into any directory; the programs then run as nobody, who
  // may write the file but not add one beside it. They run from copies here,
  // as nobody may not reach the build folder.
  ChildSetup setup;
  std::string pack = packtool(), unpack = unpacktool();
  if (geteuid() == 0) {
    setup.user = 65534;
    pack = dir / "packtool";
    unpack = dir / "unpacktool";
    std::filesystem::copy_file(packtool(), pack);
    std::filesystem::copy_file(unpacktool(), unpack);
    for (const std::string& path : {dir.path, dir / "app.dll", dir / "reference.pt", pack, unpack})
      chmod(path.c_str(), 0755);
    chmod((dir / "locked/out").c_str(), 0666);
    ASSERT_EQ(mkdir((dir / "open").c_str(), 0777), 0);
    chmod((dir / "open").c_str(), 0777);
  } else {
    chmod((dir / "locked").c_str(), 0555);
    ASSERT_EQ(mkdir((dir / "open").c_str(), 0755), 0);
  }
  // A read-only file in a directory that takes new ones is replaced, as a
  // second pack of a read-only input onto its own earlier output would need.
  writeAll(dir / "open/out", kept);
  chmod((dir / "open/out").c_str(), 0444);
  EXPECT_EQ(runProgram(pack, {"c", dir / "app.dll", dir / "open/out"}, setup).status, 0);
  EXPECT_EQ(readAll(dir / "open/out"), readAll(dir / "reference.pt"));

  struct stat before, after;
  ASSERT_EQ(stat((dir / "locked/out").c_str(), &before), 0);
  EXPECT_EQ(runProgram(pack, {"c", dir / "app.dll", dir / "locked/out"}, setup).status, 0);
  EXPECT_EQ(readAll(dir / "locked/out"), readAll(dir / "reference.pt"));
  ASSERT_EQ(stat((dir / "locked/out").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // A failed run cannot restore a file written in place: it leaves it empty
  // rather than holding a stream that does not expand.
  EXPECT_EQ(runProgram(unpack, {"d", dir / "app.dll", dir / "locked/out"}, setup).status, 6);
  EXPECT_TRUE(readAll(dir / "locked/out").empty());
  EXPECT_TRUE(temporaryFiles(dir / "locked").empty());
  chmod((dir / "locked").c_str(), 0755);
}

TEST(OutputFile, AnInterruptedRunLeavesTheOutputAsItWas) {
  TempDir dir;
  // Packing this at level 19 takes seconds, long enough to be interrupted.
  writeAll(dir / "large", randomBytes(48 << 20, 3));
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    writeAll(dir / "out", kept);
    const pid_t pid = startProgram(packtool(), {"c", dir / "large", dir / "out", "19"});
    // Interrupted once the temporary file exists, that is, in the middle of the run.
    for (int wait = 0; wait < 20000 && temporaryFiles(dir.path).empty(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(temporaryFiles(dir.path).empty());
    kill(pid, signal);
    const Exit exit = waitProgram(pid);
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.status, 128 + signal);
    EXPECT_EQ(readAll(dir / "out"), kept);
    EXPECT_TRUE(temporaryFiles(dir.path).empty());
  }
}

TEST(OutputFile, ConcurrentRunsIntoOneOutputLeaveOneWholeFile) {
  TempDir dir;
  writeAll(dir / "a", peFixture());
  writeAll(dir / "b", randomBytes(3 << 20, 4));
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "a", dir / "a.pt"}).status, 0);
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "b", dir / "b.pt"}).status, 0);
  const std::vector<uint8_t> packedA = readAll(dir / "a.pt"), packedB = readAll(dir / "b.pt");
  for (int trial = 0; trial < 8; ++trial) {
    SCOPED_TRACE(trial);
    const pid_t first = startProgram(packtool(), {"c", dir / "a", dir / "out"});
    const pid_t second = startProgram(packtool(), {"c", dir / "b", dir / "out"});
    EXPECT_EQ(waitProgram(first).status, 0);
    EXPECT_EQ(waitProgram(second).status, 0);
    const std::vector<uint8_t> out = readAll(dir / "out");
    EXPECT_TRUE(out == packedA || out == packedB);
    EXPECT_TRUE(temporaryFiles(dir.path).empty());
  }
}
