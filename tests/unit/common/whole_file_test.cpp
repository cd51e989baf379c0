// Reading whole files as bytes: sizes around the read buffer's, a file whose
// size the kernel reports as 0 although it has content, and the error texts.
#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "testkit/temp_dir.h"

namespace corvane {
namespace {

TEST(ReadWholeFileBytes, ReadsEveryByteOfFilesOfAnySize) {
  testkit::TempDir dir;
  for (const std::size_t size : {0u, 1u, 4095u, 4096u, 3u * 4096u + 1u, 1u << 20}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + i / 7);
    const std::string path = dir / ("file-" + std::to_string(size));
    testkit::WriteFile(path, content);
    const auto got = ReadWholeFileBytes(path);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(std::string(got->begin(), got->end()), content);
  }
}

TEST(ReadWholeFileBytes, ReadsPastTheSizeTheKernelReports) {
  // Files under /proc report a size of 0 and have content all the same.
  const auto got = ReadWholeFileBytes("/proc/self/cmdline");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->empty());
  const auto text = ReadWholeFile("/proc/self/cmdline");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(got->begin(), got->end()), *text);
}

TEST(ReadWholeFileBytes, NamesTheFailedStepAndPath) {
  testkit::TempDir dir;
  const auto missing = ReadWholeFileBytes(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + (dir / "missing") + ": no such file or directory");
  const auto directory = ReadWholeFileBytes(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "read " + dir.path().string() + ": is a directory");
}

}  // namespace
}  // namespace corvane
