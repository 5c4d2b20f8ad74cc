// The library's contract at its edges: a NULL for every pointer argument,
// the version query against the package's version, and a host process
// under a file-size limit that keeps SIGXFSZ at its default.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packtool.h"
#include "tests/cli.h"
#include "tests/test_data.h"

namespace {

/// A destination filled with this shows whether a call wrote into it.
constexpr uint8_t untouched = 0xA5;

/// One call with a NULL somewhere, and what it must give.
struct NullCase {
  const char* name;           ///< the call and the argument that is NULL
  std::function<int()> call;  ///< makes the call
  int status;                 ///< the status it must return
  bool givesWritten;          ///< whether it is given written, so that *written must become 0
  bool givesSize;             ///< whether it is given size, so that *size must become 0
};

/// What an output argument holds before each call: a failure must set it to 0.
constexpr size_t unset = 12345;

/// Names in directory, sorted.
std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

/// Runs call in a child process whose file-size limit is limit bytes and
/// whose SIGXFSZ is at its default, and returns the child's wait status;
/// the child exits with what call returned.
int underFileSizeLimit(rlim_t limit, const std::function<int()>& call) {
  const pid_t pid = fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit current;
    getrlimit(RLIMIT_FSIZE, &current);
    const struct rlimit lowered = {limit, current.rlim_max};
    if (setrlimit(RLIMIT_FSIZE, &lowered) != 0) _exit(100);
    _exit(call());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(LibraryContract, ANullWhereAPointerIsNeededGivesAStatus) {
  const std::vector<uint8_t> original = randomBytes(1000, 1);
  std::vector<uint8_t> packed(packtool_pack_bound(original.size()));
  size_t packedSize = 0;
  ASSERT_EQ(packtool_pack(packed.data(), packed.size(), original.data(), original.size(), 1, &packedSize), 0);
  packed.resize(packedSize);
  std::vector<uint8_t> empty(packtool_pack_bound(0));
  size_t emptySize = 0;
  ASSERT_EQ(packtool_pack(empty.data(), empty.size(), nullptr, 0, 1, &emptySize), PACKTOOL_OK);
  empty.resize(emptySize);

  std::vector<uint8_t> dst(4096, untouched);
  size_t written = unset;
  uint64_t size = unset;
  TempDir dir;
  writeAll(dir / "in", original);
  const std::string in = dir / "in", out = dir / "out";
  const uint8_t* const p = packed.data();
  const size_t pn = packed.size();
  const uint8_t* const o = original.data();
  const size_t on = original.size();
  uint8_t* const d = dst.data();
  const int bad = PACKTOOL_BAD_ARGUMENT;
  packtool_ctx* const ctx = packtool_ctx_create();
  ASSERT_NE(ctx, nullptr);
  const std::vector<NullCase> cases{
      {"expanded_size, size", [&] { return packtool_expanded_size(p, pn, nullptr); }, bad, false, false},
      {"expanded_size, src", [&] { return packtool_expanded_size(nullptr, 8, &size); }, bad, false, true},
      {"expanded_size, src of 0 bytes", [&] { return packtool_expanded_size(nullptr, 0, &size); }, PACKTOOL_DAMAGED,
       false, true},
      {"expand, written", [&] { return packtool_expand(d, 4096, p, pn, nullptr); }, bad, false, false},
      {"expand, dst", [&] { return packtool_expand(nullptr, 4096, p, pn, &written); }, bad, true, false},
      {"expand, src", [&] { return packtool_expand(d, 4096, nullptr, 100, &written); }, bad, true, false},
      {"expand, src of 0 bytes", [&] { return packtool_expand(d, 4096, nullptr, 0, &written); }, PACKTOOL_DAMAGED,
       true, false},
      {"expand, dst of 0 bytes", [&] { return packtool_expand(nullptr, 0, p, pn, &written); },
       PACKTOOL_DST_TOO_SMALL, true, false},
      {"pack, written", [&] { return packtool_pack(d, 4096, o, on, 1, nullptr); }, bad, false, false},
      {"pack, dst", [&] { return packtool_pack(nullptr, 4096, o, on, 1, &written); }, bad, true, false},
      {"pack, src", [&] { return packtool_pack(d, 4096, nullptr, 10, 1, &written); }, bad, true, false},
      {"pack, dst of 0 bytes", [&] { return packtool_pack(nullptr, 0, o, on, 1, &written); }, PACKTOOL_DST_TOO_SMALL,
       true, false},
      {"expand_file, input", [&] { return packtool_expand_file(nullptr, out.c_str()); }, bad, false, false},
      {"expand_file, output", [&] { return packtool_expand_file(in.c_str(), nullptr); }, bad, false, false},
      {"pack_file, input", [&] { return packtool_pack_file(nullptr, out.c_str(), 1); }, bad, false, false},
      {"pack_file, output", [&] { return packtool_pack_file(in.c_str(), nullptr, 1); }, bad, false, false},
      {"pack_ctx, written", [&] { return packtool_pack_ctx(ctx, d, 4096, o, on, 1, nullptr); }, bad, false, false},
      {"pack_ctx, src", [&] { return packtool_pack_ctx(ctx, d, 4096, nullptr, 10, 1, &written); }, bad, true, false},
      {"expand_ctx, dst", [&] { return packtool_expand_ctx(ctx, nullptr, 4096, p, pn, &written); }, bad, true, false},
      {"pack_file_ctx, input", [&] { return packtool_pack_file_ctx(ctx, nullptr, out.c_str(), 1); }, bad, false, false},
      {"expand_file_ctx, output", [&] { return packtool_expand_file_ctx(ctx, in.c_str(), nullptr); }, bad, false,
       false},
      // A NULL context is what a failed packtool_ctx_create gives: out of memory.
      {"pack_ctx, ctx", [&] { return packtool_pack_ctx(nullptr, d, 4096, o, on, 1, &written); }, PACKTOOL_NO_MEMORY,
       true, false},
  };
  for (const NullCase& c : cases) {
    SCOPED_TRACE(c.name);
    written = unset;
    size = unset;
    EXPECT_EQ(c.call(), c.status);
    // An output argument given is set to 0 on a failure, one not given is
    // left alone, and no destination byte and no file is written.
    EXPECT_EQ(written, c.givesWritten ? 0u : unset) << "*written";
    EXPECT_EQ(size, c.givesSize ? 0u : uint64_t(unset)) << "*size";
    EXPECT_EQ(std::count(dst.begin(), dst.end(), untouched), ptrdiff_t(dst.size()));
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"in"});
  }
  packtool_ctx_free(ctx);
  EXPECT_STREQ(packtool_status_text(PACKTOOL_BAD_ARGUMENT), "a needed pointer argument is NULL");

  // NULL with a size of 0 is an empty buffer: the empty original expands into it.
  written = unset;
  EXPECT_EQ(packtool_expand(nullptr, 0, empty.data(), empty.size(), &written), PACKTOOL_OK);
  EXPECT_EQ(written, 0u);
}

TEST(LibraryContract, OutputArgumentsAfterAFailure) {
  const std::vector<uint8_t> original = randomBytes(5000, 2);
  std::vector<uint8_t> packed(packtool_pack_bound(original.size()));
  size_t written = unset;
  // Too small to pack into: *written is 0.
  EXPECT_EQ(packtool_pack(packed.data(), 100, original.data(), original.size(), 1, &written), PACKTOOL_DST_TOO_SMALL);
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(packtool_pack(packed.data(), packed.size(), original.data(), original.size(), 1, &written), PACKTOOL_OK);
  packed.resize(written);

  // A claim beyond the capacity: dst untouched, *written 0.
  std::vector<uint8_t> dst(original.size(), untouched);
  written = unset;
  EXPECT_EQ(packtool_expand(dst.data(), dst.size() - 1, packed.data(), packed.size(), &written),
            PACKTOOL_DST_TOO_SMALL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(std::count(dst.begin(), dst.end(), untouched), ptrdiff_t(dst.size()));

  // Damaged data: *written 0, and the bytes written stay inside the claim.
  std::vector<uint8_t> damaged = packed;
  damaged[damaged.size() / 2] ^= 0x40;
  std::vector<uint8_t> large(original.size() + 64, untouched);
  written = unset;
  EXPECT_EQ(packtool_expand(large.data(), large.size(), damaged.data(), damaged.size(), &written), PACKTOOL_DAMAGED);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(std::count(large.begin() + ptrdiff_t(original.size()), large.end(), untouched), 64);

  // No header: *size is 0.
  uint64_t size = unset;
  EXPECT_EQ(packtool_expanded_size(packed.data(), 3, &size), PACKTOOL_DAMAGED);
  EXPECT_EQ(size, 0u);
}

TEST(LibraryContract, VersionIsThePackagesVersion) {
  EXPECT_STREQ(packtool_version_string(), PACKTOOL_PACKAGE_VERSION);
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(PACKTOOL_PACKAGE_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  EXPECT_EQ(packtool_version_number(), major * 10000 + minor * 100 + patch);
  EXPECT_EQ(packtool_version_number(), unsigned(PACKTOOL_VERSION_NUMBER));
}

TEST(LibraryContract, AFileSizeLimitGivesStatus4AndLeavesNothing) {
  TempDir dir;
  const std::string in = dir / "in", zeros = dir / "zeros", packedZeros = dir / "zeros.pt", out = dir / "out";
  writeAll(in, randomBytes(1536 << 10, 3));
  writeAll(zeros, std::vector<uint8_t>(3 << 20, 0));
  ASSERT_EQ(packtool_pack_file(zeros.c_str(), packedZeros.c_str(), 1), PACKTOOL_OK);
  const std::vector<std::string> before = entries(dir.path);

  // Packing incompressible bytes and expanding 3 MiB, each past a 256 KiB limit.
  const rlim_t limit = 256 << 10;
  for (const bool packing : {true, false}) {
    SCOPED_TRACE(packing ? "pack_file" : "expand_file");
    const int status = underFileSizeLimit(limit, [&] {
      return packing ? packtool_pack_file(in.c_str(), out.c_str(), 1)
                     : packtool_expand_file(packedZeros.c_str(), out.c_str());
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), PACKTOOL_MAPPING_FAILED);
    EXPECT_EQ(entries(dir.path), before);
  }

  // An OUTPUT that was there keeps its bytes.
  writeAll(out, {1, 2, 3});
  const int status = underFileSizeLimit(limit, [&] { return packtool_pack_file(in.c_str(), out.c_str(), 1); });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), PACKTOOL_MAPPING_FAILED);
  EXPECT_EQ(readAll(out), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(temporaryFiles(dir.path).empty());

  // Within the limit the same calls succeed.
  const int fits = underFileSizeLimit(16 << 20, [&] { return packtool_expand_file(packedZeros.c_str(), out.c_str()); });
  ASSERT_TRUE(WIFEXITED(fits));
  EXPECT_EQ(WEXITSTATUS(fits), PACKTOOL_OK);
  EXPECT_EQ(readAll(out), readAll(zeros));
}
