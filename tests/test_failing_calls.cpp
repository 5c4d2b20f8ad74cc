// The output's file calls failing as a system can make them fail, through a
// preloaded shim: a signal interrupting any of them (EINTR) changes nothing,
// a failed flush of the directory after the rename is reported, a file
// system that refuses modes still takes the file, and a write through the
// mapping that finds the disk full ends with status 4.
#include <fcntl.h>  // AT_FDCWD
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>

#include "tests/cli.h"

namespace {

/// What OUTPUT holds before every run.
const std::vector<uint8_t> kept = {'k', 'e', 'p', 't'};

/// A run with the shim preloaded (after the others in preloads, if any),
/// failing what spec names ("call:errno:n", comma-separated) and logging
/// every call it sees to log, if given.
ChildSetup failing(const std::string& spec, const std::string& log = "", const std::string& preloads = "") {
  ChildSetup setup{
      {{"LD_PRELOAD", preloads.empty() ? FAIL_CALL : preloads + ":" + FAIL_CALL}, {"PACKTOOL_TEST_FAIL", spec}}};
  if (!log.empty()) setup.environment.push_back({"PACKTOOL_TEST_LOG", log});
  return setup;
}

/// The file calls a run made, in order, one name a line of the shim's log.
std::vector<std::string> callsLogged(const std::string& log) {
  std::vector<std::string> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

/// One run of the table below: what it does and what it must leave.
struct RunCase {
  const char* what;      ///< the case, for the report
  bool packing;          ///< packtool c, else unpacktool d
  const char* input;     ///< INPUT's name in the test's folder
  const char* output;    ///< OUTPUT's name there: "out", or a link to it
  int status;            ///< the exit status it gives uninterrupted
  const char* expected;  ///< the file whose bytes OUTPUT must then hold, null for the kept bytes
};

/// Mode and modification time of a file.
std::pair<mode_t, int64_t> attributesOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return {info.st_mode & 07777, int64_t(info.st_mtim.tv_sec)};
}

}  // namespace

TEST(FailingCalls, EveryFileCallInterruptedBySignalIsMadeAgain) {
  TempDir dir;
  writeAll(dir / "app.dll", peFixture());
  ASSERT_EQ(chmod((dir / "app.dll").c_str(), 0640), 0);
  const timespec past[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "app.dll").c_str(), past, 0), 0);
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "app.dll", dir / "app.pt"}).status, 0);
  const std::vector<uint8_t> packed = readAll(dir / "app.pt");
  writeAll(dir / "cut.pt", std::vector<uint8_t>(packed.begin(), packed.begin() + long(packed.size() / 2)));
  writeAll(dir / "empty", {});
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "empty", dir / "empty.pt"}).status, 0);
  ASSERT_EQ(symlink("out", (dir / "link").c_str()), 0);
  const RunCase cases[] = {
      {"packing", true, "app.dll", "out", 0, "app.pt"},
      {"packing through a link", true, "app.dll", "link", 0, "app.pt"},
      {"packing an empty file", true, "empty", "out", 0, "empty.pt"},
      {"expanding", false, "app.pt", "out", 0, "app.dll"},
      {"expanding a damaged file", false, "cut.pt", "out", 6, nullptr},
  };
  for (const RunCase& row : cases) {
    SCOPED_TRACE(row.what);
    const auto run = [&](const ChildSetup& setup) {
      return runProgram(row.packing ? packtool() : unpacktool(),
                        {row.packing ? "c" : "d", dir / row.input, dir / row.output}, setup);
    };
    // The calls the run makes, counted by a run that fails none of them.
    writeAll(dir / "out", kept);
    std::remove((dir / "log").c_str());
    ASSERT_EQ(run(failing("", dir / "log")).status, row.status);
    std::map<std::string, int> occurrences;
    for (const std::string& call : callsLogged(dir / "log")) ++occurrences[call];
    for (const char* call : row.status == 0
                                ? std::vector<const char*>{"openat", "fdatasync", "renameat", "fsync", "fchmod"}
                                : std::vector<const char*>{"openat", "unlinkat"})
      EXPECT_EQ(occurrences.count(call), 1u) << call << " unseen by the shim";
    // Then each occurrence of each call interrupted once in a run of its own.
    for (const auto& [call, count] : occurrences) {
      for (int n = 1; n <= count; ++n) {
        SCOPED_TRACE(call + " #" + std::to_string(n));
        writeAll(dir / "out", kept);
        const Exit exit = run(failing(call + ":" + std::to_string(EINTR) + ":" + std::to_string(n)));
        EXPECT_EQ(exit.signal, 0);
        EXPECT_EQ(exit.status, row.status);
        EXPECT_EQ(readAll(dir / "out"), row.expected == nullptr ? kept : readAll(dir / row.expected));
        if (row.status == 0) {
          EXPECT_EQ(attributesOf(dir / "out"), attributesOf(dir / row.input));
        }
        EXPECT_TRUE(temporaryFiles(dir.path).empty());
      }
    }
  }
}

TEST(FailingCalls, AFailedFlushOfTheDirectoryAfterTheRenameIsReported) {
  // The new file is at OUTPUT whatever the flush gives, and complete; only
  // whether the rename would survive a crash is in doubt, and then the run
  // does not say 0. A file system with no directory flush to offer
  // (EINVAL) has nothing more to give.
  TempDir dir;
  writeAll(dir / "app.dll", peFixture());
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "app.dll", dir / "reference.pt"}).status, 0);
  const std::pair<int, int> cases[] = {{EIO, 4}, {ENOSPC, 4}, {EDQUOT, 4}, {EINVAL, 0}};
  for (const auto& [error, status] : cases) {
    SCOPED_TRACE(error);
    writeAll(dir / "out", kept);
    const Exit packing =
        runProgram(packtool(), {"c", dir / "app.dll", dir / "out"}, failing("fsync:" + std::to_string(error) + ":0"));
    EXPECT_EQ(packing.signal, 0);
    EXPECT_EQ(packing.status, status);
    EXPECT_EQ(readAll(dir / "out"), readAll(dir / "reference.pt"));
    writeAll(dir / "back", kept);
    const Exit expanding = runProgram(unpacktool(), {"d", dir / "reference.pt", dir / "back"},
                                      failing("fsync:" + std::to_string(error) + ":0"));
    EXPECT_EQ(expanding.status, status);
    EXPECT_EQ(readAll(dir / "back"), readAll(dir / "app.dll"));
    EXPECT_TRUE(temporaryFiles(dir.path).empty());
  }
  // A signal sent at the rename waits for the flush, and its status says the
  // same as the run's would.
  writeAll(dir / "out", kept);
  ChildSetup signalled = failing("fsync:" + std::to_string(EIO) + ":0", "", SIGNAL_AT_STEP);
  signalled.environment.push_back({"PACKTOOL_TEST_STEP", "rename"});
  signalled.environment.push_back({"PACKTOOL_TEST_SIGNAL", std::to_string(SIGTERM)});
  const Exit exit = runProgram(packtool(), {"c", dir / "app.dll", dir / "out"}, signalled);
  EXPECT_EQ(exit.signal, 0);
  EXPECT_EQ(exit.status, 4);
  EXPECT_EQ(readAll(dir / "out"), readAll(dir / "reference.pt"));
  EXPECT_TRUE(temporaryFiles(dir.path).empty());
}

TEST(FailingCalls, AFileSystemThatRefusesModesOwnersAndTimesStillTakesTheFile) {
  // vfat, some network and FUSE file systems: the file keeps the owner-only
  // mode it was created with, which no one else can read.
  TempDir dir;
  writeAll(dir / "app.dll", peFixture());
  ASSERT_EQ(chmod((dir / "app.dll").c_str(), 0644), 0);
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "app.dll", dir / "reference.pt"}).status, 0);
  for (const int error : {EPERM, EOPNOTSUPP, EROFS, EIO}) {
    SCOPED_TRACE(error);
    const std::string code = std::to_string(error);
    writeAll(dir / "out", kept);
    const Exit exit = runProgram(packtool(), {"c", dir / "app.dll", dir / "out"},
                                 failing("fchmod:" + code + ":0,fchown:" + code + ":0,futimens:" + code + ":0"));
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(readAll(dir / "out"), readAll(dir / "reference.pt"));
    EXPECT_EQ(attributesOf(dir / "out").first, 0600u);
    EXPECT_TRUE(temporaryFiles(dir.path).empty());
  }
}

TEST(FailingCalls, AWriteThroughTheMappingThatFindsTheDiskFullEndsWithFour) {
  // A file system without fallocate gets only the file's length: the disk
  // filling up then shows as a bus error on the output's own pages, which
  // is its storage failing (4), not its input changing (8).
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir, disk;
  if (mount("packtool-test", disk.path.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
  writeAll(dir / "in", randomBytes(8 << 20, 5));
  ASSERT_EQ(runProgram(packtool(), {"c", dir / "in", dir / "packed"}).status, 0);
  const ChildSetup noFallocate = failing("posix_fallocate:" + std::to_string(EOPNOTSUPP) + ":0");
  writeAll(disk / "out", kept);
  const Exit expanding = runProgram(unpacktool(), {"d", dir / "packed", disk / "out"}, noFallocate);
  EXPECT_EQ(expanding.signal, 0);
  EXPECT_EQ(expanding.status, 4);
  const Exit packing = runProgram(packtool(), {"c", dir / "in", disk / "out"}, noFallocate);
  EXPECT_EQ(packing.signal, 0);
  EXPECT_EQ(packing.status, 4);
  EXPECT_EQ(readAll(disk / "out"), kept);
  EXPECT_TRUE(temporaryFiles(disk.path).empty());
  umount(disk.path.c_str());
}
