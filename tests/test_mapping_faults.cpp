// A fault on a mapped file's page ends the process with the status the
// driver chose; any other fault is passed on untouched.
// portable: needs no POSIX call, so the Windows build runs it too.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <csignal>
#endif

#include "driver/file_access.h"

namespace {

constexpr int faultStatus = 8;   ///< what the driver asks for
constexpr int passedOnStatus = 9;  ///< what the test's own last-resort handler exits with

#ifdef _WIN32
// What Windows raises when a mapped page cannot be brought in.
void raiseMappingFault() { RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 0, nullptr); }

LONG CALLBACK lastResort(EXCEPTION_POINTERS*) { ExitProcess(passedOnStatus); }

// A fault that is not the mapping's, with a handler behind ours that tells
// whether ours let it through.
void raiseOtherFault() {
  AddVectoredExceptionHandler(0, lastResort);
  RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
}
#else
// What a POSIX kernel raises when a mapped page has no file behind it.
void raiseMappingFault() { std::raise(SIGBUS); }

void raiseOtherFault() {
  std::signal(SIGSEGV, [](int) { ::_exit(passedOnStatus); });
  std::raise(SIGSEGV);
}
#endif

}  // namespace

TEST(MappingFaultsDeathTest, EndTheProcessWithTheChosenStatus) {
  EXPECT_EXIT(
      {
        catchMappingFaults(faultStatus);
        raiseMappingFault();
      },
      testing::ExitedWithCode(faultStatus), "");
}

TEST(MappingFaultsDeathTest, OtherFaultsArePassedOn) {
  EXPECT_EXIT(
      {
        catchMappingFaults(faultStatus);
        raiseOtherFault();
      },
      testing::ExitedWithCode(passedOnStatus), "");
}
