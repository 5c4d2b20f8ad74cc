// What a run leaves at OUTPUT: a complete file put in place only when the
// run succeeds, the old contents on every refusal, failure or interruption,
// and never a temporary file.
#include <fcntl.h>  // AT_FDCWD
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "filters/little_endian.h"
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

/// A run that is sent signal at step ("create" or "rename") by the preloaded shim.
ChildSetup signalAtStep(const std::string& step, int signal) {
  return ChildSetup{{{"LD_PRELOAD", SIGNAL_AT_STEP}, {"PACKTOOL_TEST_STEP", step},
                     {"PACKTOOL_TEST_SIGNAL", std::to_string(signal)}}};
}

/// Waits until a run has made its temporary file in directory.
bool awaitTemporaryFile(const std::string& directory) {
  for (int wait = 0; wait < 20000 && temporaryFiles(directory).empty(); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !temporaryFiles(directory).empty();
}

TEST(OutputFile, EverySignalThatEndsARunLeavesTheOutputAsItWas) {
  TempDir dir;
  // Packing this at level 19 takes seconds, long enough to be interrupted.
  writeAll(dir / "large", randomBytes(48 << 20, 3));
  const int endings[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                         SIGXCPU, SIGVTALRM, SIGPROF, SIGRTMIN + 3};
  // Faults clean up and then end the run as they would have.
  const int faults[] = {SIGSEGV, SIGABRT};
  std::vector<std::pair<int, Exit>> cases;
  for (const int signal : endings) cases.push_back({signal, Exit{128 + signal, 0}});
  for (const int signal : faults) cases.push_back({signal, Exit{-1, signal}});
  for (const auto& [signal, expected] : cases) {
    SCOPED_TRACE(signal);
    writeAll(dir / "out", kept);
    const pid_t pid = startProgram(packtool(), {"c", dir / "large", dir / "out", "19"});
    // Interrupted once the temporary file exists, that is, in the middle of the run.
    ASSERT_TRUE(awaitTemporaryFile(dir.path));
    kill(pid, signal);
    const Exit exit = waitProgram(pid);
    EXPECT_EQ(exit.signal, expected.signal);
    EXPECT_EQ(exit.status, expected.status);
    EXPECT_EQ(readAll(dir / "out"), kept);
    // A file left here would be taken for the next run's.
    ASSERT_TRUE(temporaryFiles(dir.path).empty());
  }
}

TEST(OutputFile, ASignalTheMomentTheTemporaryFileIsCreatedStillRemovesIt) {
  TempDir dir;
  writeAll(dir / "app.dll", peFixture());
  const std::pair<int, Exit> cases[] = {{SIGTERM, Exit{128 + SIGTERM, 0}},
                                        {SIGINT, Exit{128 + SIGINT, 0}},
                                        {SIGSEGV, Exit{-1, SIGSEGV}},
                                        {SIGABRT, Exit{-1, SIGABRT}}};
  for (const auto& [signal, expected] : cases) {
    SCOPED_TRACE(signal);
    writeAll(dir / "out", kept);
    const ChildSetup setup = signalAtStep("create", signal);
    const Exit exit = runProgram(packtool(), {"c", dir / "app.dll", dir / "out"}, setup);
    EXPECT_EQ(exit.signal, expected.signal);
    EXPECT_EQ(exit.status, expected.status);
    EXPECT_EQ(readAll(dir / "out"), kept);
    EXPECT_TRUE(temporaryFiles(dir.path).empty());
  }
}

TEST(OutputFile, AnInterruptedExpandLeavesNothingBehind) {
  TempDir dir;
  // 256 MiB of zeros pack into a small file whose expansion takes a while.
  {
    std::ofstream zeros(dir / "zeros", std::ios::binary);
    zeros.seekp((256ll << 20) - 1);
    zeros.put(0);
  }
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "zeros", dir / "zeros.pt"}).status, 0);
  std::filesystem::remove(dir / "zeros");
  writeAll(dir / "out", kept);
  const pid_t pid = startProgram(unpacktool(), {"d", dir / "zeros.pt", dir / "out"});
  ASSERT_TRUE(awaitTemporaryFile(dir.path));
  kill(pid, SIGQUIT);
  const Exit exit = waitProgram(pid);
  EXPECT_EQ(exit.status, 128 + SIGQUIT);
  EXPECT_EQ(readAll(dir / "out"), kept);
  EXPECT_TRUE(temporaryFiles(dir.path).empty());
}

TEST(OutputFile, ASignalAtTheRenameGivesAStatusThatSaysWhichFileIsThere) {
  TempDir dir;
  writeAll(dir / "app.dll", peFixture());
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "app.dll", dir / "reference.pt"}).status, 0);
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(signal);
    writeAll(dir / "out", kept);
    const ChildSetup setup = signalAtStep("rename", signal);
    const Exit exit = runProgram(packtool(), {"c", dir / "app.dll", dir / "out"}, setup);
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(readAll(dir / "out"), readAll(dir / "reference.pt"));
    EXPECT_TRUE(temporaryFiles(dir.path).empty());
  }
}

TEST(OutputFile, TheNewFileIsFlushedBeforeItsRenameAndTheDirectoryAfter) {
  if (system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  writeAll(dir / "app.dll", peFixture());
  const std::string command = "strace -qq -o '" + dir / "trace" +
                              "' -e trace=openat,fdatasync,fsync,renameat,renameat2,rename '" + packtool() + "' c '" +
                              dir / "app.dll" + "' '" + dir / "out" + "'";
  ASSERT_EQ(shell(command), 0);
  // The calls on the output, in order: the directory opened, the temporary
  // file created in it, its data flushed, the rename, the directory flushed.
  std::ifstream trace(dir / "trace");
  std::string line, directory, temporary;
  std::vector<std::string> steps;
  while (std::getline(trace, line)) {
    // strace pads a short call's line before its result.
    line = line.substr(0, line.find_last_not_of(' ', line.rfind(" = ")) + 1) + line.substr(line.rfind(" = "));
    const size_t result = line.rfind("= ");
    const std::string value = result == std::string::npos ? "" : line.substr(result + 2);
    if (line.find(".packtool-") != std::string::npos && line.rfind("openat(", 0) == 0) {
      temporary = value;
      steps.push_back("create");
    } else if (line.rfind("openat(AT_FDCWD, \"" + dir.path + "\", O_RDONLY|O_CLOEXEC|O_DIRECTORY", 0) == 0) {
      directory = value;
      steps.push_back("directory");
    } else if (!temporary.empty() && line == "fdatasync(" + temporary + ") = 0") {
      steps.push_back("flush");
    } else if (line.rfind("renameat(" + directory + ", ", 0) == 0 && !directory.empty()) {
      steps.push_back("rename");
    } else if (!directory.empty() && line == "fsync(" + directory + ") = 0") {
      steps.push_back("flush directory");
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"directory", "create", "flush", "rename", "flush directory"}));
  EXPECT_EQ(loadLittleEndian32(readAll(dir / "out").data()), peFixture().size());
}

TEST(OutputFile, OutputIsReachedOnlyAsTheKernelReachesIt) {
  TempDir dir;
  writeAll(dir / "app.dll", peFixture());
  const std::string pack = "'" + packtool() + "' c '" + dir / "app.dll" + "' ";
  struct Case {
    const char* what;     ///< the case, for the report
    std::string command;  ///< a shell command that runs packtool
  };
  const Case cases[] = {
      {"standard output appended to a file", pack + "/dev/stdout >> '" + dir / "log" + "'"},
      {"a descriptor of a file", "exec 5>>'" + dir / "log" + "'; " + pack + "/dev/fd/5"},
      {"a descriptor through /proc", "exec 5>>'" + dir / "log" + "'; " + pack + "/proc/self/fd/5"},
      {"a descriptor of a deleted file", "exec 5>'" + dir / "victim" + "'; rm '" + dir / "victim" + "'; " + pack + "/dev/fd/5"},
      {"a pipe", pack + "/dev/stdout | cat >/dev/null"},
      {"a link that leads nowhere", pack + "'" + dir / "dangling" + "'"},
      {"a link to a directory", pack + "'" + dir / "folder" + "'"},
  };
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("/tmp", (dir / "folder").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(dir / "log", kept);
    EXPECT_EQ(shell("bash -c \"" + c.command + "; exit \\${PIPESTATUS[0]}\""), 3);
    EXPECT_EQ(readAll(dir / "log"), kept);
    EXPECT_FALSE(exists(dir / "victim (deleted)"));
    EXPECT_FALSE(exists(dir / "nowhere"));
    EXPECT_TRUE(temporaryFiles(dir.path).empty());
  }
}

TEST(OutputFile, ALinkTheKernelWouldNotFollowIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  TempDir dir;
  writeAll(dir / "app.dll", peFixture());
  writeAll(dir / "secret", kept);
  // Another user's link in a sticky, world-writable directory, as in /tmp.
  ASSERT_EQ(mkdir((dir / "shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
  ASSERT_EQ(symlink((dir / "secret").c_str(), (dir / "shared/x.pt").c_str()), 0);
  ASSERT_EQ(lchown((dir / "shared/x.pt").c_str(), 65534, 65534), 0);
  std::string setting;
  std::ifstream("/proc/sys/fs/protected_symlinks") >> setting;
  if (setting.empty() || shell("sysctl -q -w fs.protected_symlinks=1") != 0) GTEST_SKIP() << "cannot set protected_symlinks";
  const Exit exit = runProgram(packtool(), {"c", dir / "app.dll", dir / "shared/x.pt"});
  shell("sysctl -q -w fs.protected_symlinks=" + setting);
  EXPECT_EQ(exit.status, 3);
  EXPECT_EQ(readAll(dir / "secret"), kept);
  struct stat info;
  ASSERT_EQ(lstat((dir / "shared/x.pt").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_TRUE(temporaryFiles(dir / "shared").empty());
}

TEST(OutputFile, TheResultLandsInTheDirectoryNamedWhenTheRunStarted) {
  TempDir dir;
  writeAll(dir / "large", randomBytes(8 << 20, 8));
  ASSERT_EQ(mkdir((dir / "A").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "B").c_str(), 0755), 0);
  ASSERT_EQ(symlink("A", (dir / "current").c_str()), 0);
  const pid_t pid = startProgram(packtool(), {"c", dir / "large", dir / "current/out", "19"});
  ASSERT_TRUE(awaitTemporaryFile(dir / "A"));
  // The link is turned to B while the run works.
  ASSERT_EQ(symlink("B", (dir / "next").c_str()), 0);
  ASSERT_EQ(rename((dir / "next").c_str(), (dir / "current").c_str()), 0);
  EXPECT_EQ(waitProgram(pid).status, 0);
  EXPECT_FALSE(exists(dir / "B/out"));
  EXPECT_TRUE(temporaryFiles(dir / "A").empty());
  EXPECT_TRUE(temporaryFiles(dir / "B").empty());
  ASSERT_EQ(runProgram(unpacktool(), {"d", dir / "A/out", dir / "back"}).status, 0);
  EXPECT_EQ(readAll(dir / "back"), readAll(dir / "large"));
}

TEST(OutputFile, LimitsOnFilesEndTheRunWithTheOldOutputKept) {
  TempDir dir;
  writeAll(dir / "app.dll", peFixture());
  writeAll(dir / "random", randomBytes(4 << 20, 6));
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "random", dir / "random.pt"}).status, 0);
  // A file-size limit makes the growing output fail to reserve its storage.
  for (const auto& [program, mode, input] : {std::tuple{packtool(), "c", dir / "random"},
                                             std::tuple{unpacktool(), "d", dir / "random.pt"}}) {
    SCOPED_TRACE(mode);
    writeAll(dir / "out", kept);
    ChildSetup limited;
    limited.fileSize = 1 << 20;
    const Exit exit = runProgram(program, {mode, input, dir / "out"}, limited);
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.status, 4);
    EXPECT_EQ(readAll(dir / "out"), kept);
    EXPECT_TRUE(temporaryFiles(dir.path).empty());
  }

  // An OUTPUT whose path is as long as a path may be: the temporary name,
  // relative to its directory, still fits, and a failed run leaves it alone.
  std::string deep = dir.path;
  const std::string part(200, 'd');
  while (deep.size() + 1 + part.size() + 1 + 60 < PATH_MAX) {
    deep += "/" + part;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  const std::string out = deep + "/" + std::string(PATH_MAX - 2 - deep.size() - 1, 'o');
  ASSERT_EQ(out.size(), size_t(PATH_MAX - 2));
  writeAll(out, kept);
  EXPECT_EQ(runProgram(unpacktool(), {"d", dir / "app.dll", out}).status, 6);
  EXPECT_EQ(readAll(out), kept);
  EXPECT_TRUE(temporaryFiles(deep).empty());
  EXPECT_EQ(runProgram(packtool(), {"c", dir / "app.dll", out}).status, 0);
  EXPECT_EQ(loadLittleEndian32(readAll(out).data()), peFixture().size());
  EXPECT_TRUE(temporaryFiles(deep).empty());
}

TEST(OutputFile, SmallFileSystemsRefuseWithoutTouchingTheOutput) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir, inodes, tiny;
  writeAll(dir / "app.dll", peFixture());
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "app.dll", dir / "app.pt"}).status, 0);
  // A file system with no inode left for the temporary file: status 4, and
  // OUTPUT is not written in place.
  if (mount("packtool-test", inodes.path.c_str(), "tmpfs", 0, "size=4m,nr_inodes=2") != 0)
    GTEST_SKIP() << "cannot mount tmpfs here";
  writeAll(inodes / "out", kept);
  Exit exit = runProgram(packtool(), {"c", dir / "app.dll", inodes / "out"});
  EXPECT_EQ(exit.status, 4);
  EXPECT_EQ(readAll(inodes / "out"), kept);
  EXPECT_TRUE(temporaryFiles(inodes.path).empty());
  umount(inodes.path.c_str());

  // A damaged packed file that claims 4 GiB costs nothing on a 1 MiB disk:
  // it is found damaged, not short of room.
  std::vector<uint8_t> claim = readAll(dir / "app.pt");
  claim.resize(117);
  storeLittleEndian32(claim.data(), 0xFFFFFFFF);
  writeAll(dir / "claim.pt", claim);
  ASSERT_EQ(mount("packtool-test", tiny.path.c_str(), "tmpfs", 0, "size=1m"), 0);
  writeAll(tiny / "out", kept);
  exit = runProgram(unpacktool(), {"d", dir / "claim.pt", tiny / "out"});
  EXPECT_EQ(exit.status, 6);
  EXPECT_EQ(readAll(tiny / "out"), kept);
  EXPECT_TRUE(temporaryFiles(tiny.path).empty());
  umount(tiny.path.c_str());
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
