// Every file the configuration names, replaced by each kind of thing that
// is not the file it must be, as a careless deploy script or a foothold in
// the configuration's folder would: the start ends at once, with one
// sentence that names the file, what it is and what to do.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/proc/run.h"
#include "tests/agentproc.h"
#include "testsupport/fakeroot.h"
#include "testsupport/nonfiles.h"
#include "testsupport/pki.h"

namespace {

// A file the configuration names: its name in the root, and its bound.
struct Named {
  std::string name;
  std::string file;
  size_t max;
  std::string emptyWhy = "is empty";  // what the sentence says of an empty one
};

// What is put where the file was, and what the sentence says of it.
struct Kind {
  std::string name;
  std::function<void(const std::string& path, size_t max, int& writer)> make;
  std::string why;  // empty: the file's own emptyWhy
};

struct Case {
  Named file;
  Kind kind;
};

void write(const std::string& path, const std::string& content, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

const std::vector<Named>& files() {
  static const std::vector<Named> all = {
      {"configuration", "agent.json", 1 << 20}, {"token", "token", 65536, "holds no token"},
      {"tls_cert", "cert.pem", 262144},         {"tls_key", "key.pem", 262144},
      {"masters", "masters.pem", 1 << 20},
  };
  return all;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"pipe", [](const std::string& p, size_t, int&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is a named pipe, not a regular file"},
      {"pipe_with_a_writer", [](const std::string& p, size_t, int& w) { w = testsupport::FifoWithWriter(p); },
       "is a named pipe, not a regular file"},
      {"socket", [](const std::string& p, size_t, int&) { testsupport::SocketAt(p); },
       "is a socket, not a regular file"},
      {"directory", [](const std::string& p, size_t, int&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "is a directory, not a regular file"},
      {"link_to_dev_zero",
       [](const std::string& p, size_t, int&) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "is a device, not a regular file"},
      // No missing file, not even the configuration, which may be missing.
      {"link_to_nothing", [](const std::string& p, size_t, int&) { ASSERT_EQ(::symlink("gone", p.c_str()), 0); },
       "is a symbolic link to gone, which leads to no file"},
      {"empty", [](const std::string& p, size_t, int&) { write(p, ""); }, ""},
      {"oversize", [](const std::string& p, size_t max, int&) { write(p, std::string(max + 1, '#')); },
       "is larger than"},
      {"unreadable", [](const std::string& p, size_t, int&) { write(p, "x", 0000); }, "permission denied"},
  };
  return all;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const Named& f : files()) {
    for (const Kind& k : kinds()) out.push_back({f, k});
  }
  return out;
}

class NamedFileAtStart : public testing::TestWithParam<Case> {};

TEST_P(NamedFileAtStart, EndsTheStartWithOneSentence) {
  const Case& c = GetParam();
  if (c.kind.name == "unreadable" && ::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 0000";
  testsupport::FakeRoot root;
  write(root.Sub("token"), std::string(agenttest::kToken) + "\n");
  testsupport::ServerCert("agent").Write(root.Sub("cert.pem"), root.Sub("key.pem"));
  testsupport::Authority("masters").Write(root.Sub("masters.pem"));
  write(root.Sub("agent.json"),
        R"({"fqdn":"a.test","auth":{"tokenFile":")" + root.Sub("token") +
            R"("},"mcp":{"listen":"127.0.0.1:0",)"
            R"("auditTrail":"off","tlsCert":")" +
            root.Sub("cert.pem") + R"(","tlsKey":")" + root.Sub("key.pem") + R"(","fleetMasterCAFile":")" +
            root.Sub("masters.pem") + R"("}})",
        0644);

  const std::string path = root.Sub(c.file.file);
  std::filesystem::remove(path);
  int writer = -1;
  c.kind.make(path, c.file.max, writer);
  if (HasFatalFailure()) return;

  // Two seconds is the promise; the deadline only keeps a hang from
  // holding the suite.
  auto r = proc::Run({.argv = {agenttest::Binary(), "-config", root.Sub("agent.json")},
                      .env = {"PATH=/usr/bin:/bin", "QUORVANE_HOST_ROOT=" + root.path()},
                      .timeout = std::chrono::seconds(10)});
  if (writer >= 0) ::close(writer);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_FALSE(r->timed_out) << "the start did not end:\n" << r->output;
  EXPECT_EQ(r->exit_code, 1) << r->output;
  const std::string why = c.kind.why.empty() ? c.file.emptyWhy : c.kind.why;
  // The last line is the sentence: it names the file and says what it is.
  std::string out = r->output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const std::string last = out.substr(out.rfind('\n') + 1);
  EXPECT_NE(last.find(path + " " + why), std::string::npos) << r->output;
}

INSTANTIATE_TEST_SUITE_P(Table, NamedFileAtStart, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.file.name + "_" + info.param.kind.name; });

}  // namespace
