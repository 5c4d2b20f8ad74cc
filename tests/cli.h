// Runs the real programs from tests and reads and writes whole files.
#pragma once
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

/// How a program run ended.
struct Exit {
  int status;  ///< exit status, or -1 when a signal ended it
  int signal;  ///< the signal that ended it, or 0
};

/// What a child gets beside its arguments.
struct ChildSetup {
  std::vector<std::pair<std::string, std::string>> environment;  ///< variables to set
  uint64_t addressSpace = 0;                                      ///< RLIMIT_AS in bytes, 0 = unchanged
};

/// Runs program (a path) with args, no shell.
inline Exit runProgram(const std::string& program, const std::vector<std::string>& args,
                       const ChildSetup& setup = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : setup.environment) setenv(name.c_str(), value.c_str(), 1);
    if (setup.addressSpace != 0) {
      const rlimit limit{setup.addressSpace, setup.addressSpace};
      setrlimit(RLIMIT_AS, &limit);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFSIGNALED(wstatus)) return {-1, WTERMSIG(wstatus)};
  return {WEXITSTATUS(wstatus), 0};
}

inline std::string packtool() { return std::string(PACKTOOL_BINARY_DIR) + "/packtool"; }
inline std::string unpacktool() { return std::string(PACKTOOL_BINARY_DIR) + "/unpacktool"; }

inline std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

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
