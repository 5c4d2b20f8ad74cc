// Runs the real programs from tests and reads and writes whole files.
#pragma once
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_data.h"

// The programs under AddressSanitizer: far slower, and their shadow memory
// does not fit an address-space limit.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#endif

/// How a program run ended.
struct Exit {
  int status;  ///< exit status, or -1 when a signal ended it
  int signal;  ///< the signal that ended it, or 0
};

/// What a child gets beside its arguments.
struct ChildSetup {
  std::vector<std::pair<std::string, std::string>> environment;  ///< variables to set
  uint64_t addressSpace = 0;                                      ///< RLIMIT_AS in bytes, 0 = unchanged
  uint64_t stackSoft = 0;                                         ///< RLIMIT_STACK's soft limit, 0 = unchanged
  uint64_t stackHard = 0;                                         ///< RLIMIT_STACK's hard limit, 0 = unchanged
  uid_t user = 0;                                                 ///< user and group id to run as, 0 = unchanged
  uint64_t fileSize = 0;                                          ///< RLIMIT_FSIZE in bytes, 0 = unchanged
};

/// Starts program (a path) with args, no shell; returns its process id.
inline pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                          const ChildSetup& setup = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    // A test runner started as a background job ignores these; the program
    // under test must see them as a user's shell would send them.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
    for (const auto& [name, value] : setup.environment) setenv(name.c_str(), value.c_str(), 1);
    if (setup.addressSpace != 0) {
      const rlimit limit{setup.addressSpace, setup.addressSpace};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (setup.fileSize != 0) {
      const rlimit limit{setup.fileSize, setup.fileSize};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (setup.stackSoft != 0 || setup.stackHard != 0) {
      rlimit limit;
      getrlimit(RLIMIT_STACK, &limit);
      if (setup.stackHard != 0) limit.rlim_max = setup.stackHard;
      if (setup.stackSoft != 0) limit.rlim_cur = setup.stackSoft;
      setrlimit(RLIMIT_STACK, &limit);
    }
    if (setup.user != 0 && (setgid(setup.user) != 0 || setuid(setup.user) != 0)) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

/// Waits for a started program to end.
inline Exit waitProgram(pid_t pid) {
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFSIGNALED(wstatus)) return {-1, WTERMSIG(wstatus)};
  return {WEXITSTATUS(wstatus), 0};
}

/// Runs program (a path) with args, no shell, to its end.
inline Exit runProgram(const std::string& program, const std::vector<std::string>& args,
                       const ChildSetup& setup = {}) {
  return waitProgram(startProgram(program, args, setup));
}

inline std::string packtool() { return std::string(PACKTOOL_BINARY_DIR) + "/packtool"; }
inline std::string unpacktool() { return std::string(PACKTOOL_BINARY_DIR) + "/unpacktool"; }

/// A real PE32+ x86-64 DLL, small enough to commit (tests/files/README.md).
inline std::vector<uint8_t> peFixture() {
  return readAll(std::string(PACKTOOL_SOURCE_DIR) + "/tests/files/good-zlib1-win64.dll");
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

/// Names in directory that a run writes before it renames them into place.
inline std::vector<std::string> temporaryFiles(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".packtool-") != std::string::npos) names.push_back(name);
  }
  return names;
}

/// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/packtool-test-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ignored;  // a failed clean-up of /tmp is no test failure
    std::filesystem::remove_all(path, ignored);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};
