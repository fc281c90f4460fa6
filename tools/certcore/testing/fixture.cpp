/*
 * Sets up the machine state a certificate test runs on, with helpers for shell commands, JSON
 * arguments and unprivileged calls. The constructor makes directories in the fake root, places the
 * dependencies under it, then issues the chain from the root down, since each signer must exist
 * first. Helper failures are non-fatal, so a test continues with whatever text came back.
 */
#include "tools/certcore/testing/fixture.h"

#include <unistd.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/jsonio/writer.h"
#include "internal/proc/run.h"

namespace tools::certcore::testing {

Fixture::Fixture() {
  root.Dir("/etc/ssl/certs");
  root.Dir("/etc/ssl/untrusted");
  root.Dir("/usr/local/share/certs");
  root.Dir("/usr/local/etc/nginx");
  root.Dir("/work");
  placeUnder(cd, root.path());
  // These lambdas read the fixture's members at call time, so later changes reach copies of cd;
  // the fixture must outlive those copies and not move.
  cd.hostname = [this] { return hostname; };
  cd.addresses = [] { return std::vector<std::string>{"192.0.2.7"}; };
  cd.now = [this] { return clock.IsZero() ? base::Time::Now() : clock; };
  d.logf = [this](const std::string& line) { journal.push_back(line); };
  d.identity = [] {
    agent::Identity id;
    id.AgentID = "h-1/host/i-1";
    id.Hostname = "box";
    return id;
  };

  ca = testsupport::Issue({.subject = {{"CN", "Test Root"}}, .ca = true});
  inter = testsupport::Issue({.subject = {{"CN", "Test Intermediate"}}, .serial = 2, .ca = true}, &ca);
  leaf = testsupport::Issue(
      {.subject = {{"CN", "web.test"}}, .serial = 3, .sans = {"DNS:web.test"}, .eku = "serverAuth"}, &inter);
}

std::string Fixture::sh(const std::string& script) const {
  proc::Command c;
  c.argv = {"/bin/sh", "-c", script};
  c.env = {"PATH=/usr/bin:/bin"};
  c.dir = work();
  c.timeout = std::chrono::seconds(120);
  c.max_output = 4 << 20;
  auto out = proc::Run(c);
  if (!out) {
    ADD_FAILURE() << out.error().Text();
    return "";
  }
  EXPECT_EQ(out->exit_code, 0) << script << ":\n" << out->output;
  return out->output;
}

std::string argsText(const boost::json::object& args) {
  jsonio::Writer w;
  w.Value(args);
  return w.Take();
}

std::string unprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group is dropped first, because setgid would be refused once setuid has given up root.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    std::string out = fn();
    size_t off = 0;
    // A pipe write may take only part of the bytes.
    while (off < out.size()) {
      ssize_t n = write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) _exit(4);
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  // While this copy of the write end stays open, the read loop never sees end of file.
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting only after draining matters: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged child failed: " << status;
  return got;
}

}  // namespace tools::certcore::testing
