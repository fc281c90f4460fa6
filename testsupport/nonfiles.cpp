/*
 * Puts a socket or a named pipe at a path for tests, reporting failures through gtest.
 */
#include "testsupport/nonfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

namespace testsupport {

void SocketAt(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Strictly less leaves room for the final zero, which copy does not write; the zeroed struct
  // supplies it.
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  path.copy(sa.sun_path, path.size());
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(s);
}

int FifoWithWriter(const std::string& path) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A writer opens without waiting only while a reader has it open.
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // The writer stays open without a reader, but a write to it would then fail with EPIPE or raise
  // SIGPIPE.
  if (reader >= 0) ::close(reader);
  EXPECT_GE(writer, 0);
  return writer;
}

}  // namespace testsupport
