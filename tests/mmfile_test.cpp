// Tensor files: unique, unlinked, sized, shared-mapped; and their failures.
#include "mmfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "host_fixture.h"

namespace {

// Checks the temporary file from both sides: through its descriptor, as a service would use it,
// and through the mapped buffer. Each test makes a host camera first and builds its template under
// that camera's directory. The failure tests keep the thrown text and the captured log lines and
// compare both after the capture has ended.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(MemoryMappedFileTest, MakesUniqueUnlinkedFilesOfTheGivenSize) {
  HostCamera camera;
  const std::string tmpl = camera.dir + "/larod.in.test-XXXXXX";
  MemoryMappedFile a(tmpl, 1);
  MemoryMappedFile b(tmpl, 400);
  EXPECT_NE(a.m_filename, b.m_filename);
  // Only the last six characters may differ from the template, so both names are compared with
  // those cut off.
  EXPECT_EQ(a.m_filename.substr(0, a.m_filename.size() - 6), tmpl.substr(0, tmpl.size() - 6));
  EXPECT_EQ(a.m_filename.find("XXXXXX"), std::string::npos);
  EXPECT_FALSE(exists(a.m_filename));
  EXPECT_FALSE(exists(b.m_filename));
  struct stat st;
  ASSERT_EQ(fstat(a.getFileDescriptor(), &st), 0);
  EXPECT_EQ(st.st_size, 1);
  ASSERT_EQ(fstat(b.getFileDescriptor(), &st), 0);
  EXPECT_EQ(st.st_size, 400);
  // New files read as zeros; the mapping is the file.
  const unsigned char* bytes = static_cast<const unsigned char*>(b.getBuffer());
  for (int i = 0; i < 400; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // Written through the mapping and read with pread on the descriptor: the 7 arrives only if the
  // mapping is shared, since a private one would leave the file's byte at 0.
  static_cast<unsigned char*>(a.getBuffer())[0] = 7;
  unsigned char read_back = 0;
  ASSERT_EQ(pread(a.getFileDescriptor(), &read_back, 1, 0), 1);
  EXPECT_EQ(read_back, 7);
}

TEST(MemoryMappedFileTest, RewindKeepsWhatTheServiceWroteThroughTheDescriptor) {
  HostCamera camera;
  MemoryMappedFile file(camera.dir + "/larod.out0.test-XXXXXX", 400);
  unsigned char data[400];
  // The product is cut to a byte, so index 37 gives 259 - 256 = 3. Neighbouring bytes differ,
  // which makes shifted data show up in the memcmp.
  for (int i = 0; i < 400; ++i) data[i] = static_cast<unsigned char>(i * 7);
  ASSERT_EQ(write(file.getFileDescriptor(), data, 400), 400);
  EXPECT_EQ(lseek(file.getFileDescriptor(), 0, SEEK_CUR), 400);
  EXPECT_TRUE(file.rewind());
  EXPECT_EQ(lseek(file.getFileDescriptor(), 0, SEEK_CUR), 0);
  EXPECT_EQ(memcmp(file.getBuffer(), data, 400), 0);
}

TEST(MemoryMappedFileTest, TemplateWithoutTheSixXsThrowsAfterItsLogLine) {
  HostCamera camera;
  const std::string tmpl = camera.dir + "/larod.in.test";
  hostcam::log_capture_begin();
  const char* thrown = nullptr;
  try {
    MemoryMappedFile file(tmpl, 10);
  } catch (const char* message) {
    thrown = message;
  }
  auto lines = hostcam::log_capture_end();
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "Failed to create temporary file");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].message,
            "MemoryMappedFile::MemoryMappedFile failed to create temporary file " + tmpl +
                " : Invalid argument");
}

// A file-size limit makes ftruncate fail (SIGXFSZ ignored): the descriptor is
// closed and the named file stays behind.
TEST(MemoryMappedFileTest, SizeThatCannotBeSetThrowsAndLeavesTheFile) {
  HostCamera camera;
  const char* thrown = nullptr;
  std::vector<hostcam::LogLine> lines;
  {
    // 5000 bytes are asked for under a limit of 1000, so creating the file works and only sizing
    // it fails.
    FileSizeLimit limit(1000);
    hostcam::log_capture_begin();
    try {
      MemoryMappedFile file(camera.dir + "/larod.in.test-XXXXXX", 5000);
    } catch (const char* message) {
      thrown = message;
    }
    lines = hostcam::log_capture_end();
  }
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "Failed to adjust file size");
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "MemoryMappedFile::MemoryMappedFile failed to adjust temporary file ";
  const std::string suffix = " to size 5000: File too large";
  const std::string& m = lines[0].message;
  ASSERT_EQ(m.compare(0, prefix.size(), prefix), 0) << m;
  // Strictly greater, so that the name cut out below is not empty and its length cannot wrap below
  // zero.
  ASSERT_GT(m.size(), prefix.size() + suffix.size());
  EXPECT_EQ(m.substr(m.size() - suffix.size()), suffix) << m;
  std::string name = m.substr(prefix.size(), m.size() - prefix.size() - suffix.size());
  EXPECT_TRUE(exists(name));
}

}  // namespace
