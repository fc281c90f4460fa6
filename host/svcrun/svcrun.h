// The one way the agent runs an rc.d verb: service(8) with a time limit and
// capped output.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace svcrun {

// The sentinel of every "services cannot be run here" error.
extern const base::Error ErrUnavailable;

class Runner {
 public:
  virtual ~Runner() = default;
  // Absent when services can be run here, else why not.
  virtual base::Error Available() const = 0;
};

struct ProgramSettings {
  std::string Path;               // the service(8) command
  std::vector<std::string> Dirs;  // rc.d script directories, in search order
  std::chrono::seconds Timeout{120};
  size_t MaxOutput = 65536;
};

class Program : public Runner {
 public:
  // `unavailable`, when set, is why no service(8) could be placed on this
  // machine at all (a Linux machine without a host root).
  explicit Program(ProgramSettings s, base::Error unavailable = {});
  base::Error Available() const override;
  const ProgramSettings& settings() const { return s_; }

 private:
  ProgramSettings s_;
  base::Error unavailable_;
};

// /usr/sbin/service over the FreeBSD rc.d directories, under the host root,
// 120 seconds and 65536 bytes a run.
std::shared_ptr<Program> Default();

}  // namespace svcrun
