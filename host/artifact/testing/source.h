// An artifact source for tests: a Python HTTPS server on a loopback port
// with a certificate from a test authority made by the openssl command. It
// serves the files of its directory's "files" folder, a few fixed
// misbehaviours (/html, /empty, /to-http, /to-https, /huge), and logs each
// request line with its Cache-Control header.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "testsupport/tempdir.h"

namespace artifact::testing {

class Source {
 public:
  Source();
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The URL of path on the server.
  std::string URL(std::string_view path) const;
  // The authority the server's certificate chains to (a PEM file).
  std::string CA() const { return dir_.Sub("ca.pem"); }
  // Serves content as /name from now on.
  void Serve(std::string_view name, std::string_view content) const;
  // The request lines the server has seen, one per line.
  std::string Requests() const;

 private:
  void start();

  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace artifact::testing
