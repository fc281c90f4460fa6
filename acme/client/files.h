// Directories made with an exact mode: the web server reads http-01 answers
// as another user, and account directories must stay private, whatever
// umask the agent was started with.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "internal/base/error.h"

namespace acmecert {

// mkdir -p: every directory it makes gets exactly mode; those already there
// are left as they are. Errors read "mkdir <path>: <reason>".
base::Error makeDirs(const std::string& path, mode_t mode);

// Replaces path with data durably and with exactly mode through the one
// writer, like pki::WriteFileSync, but with a temporary name that does not
// grow with the target's (".answer-", its maker, "-" and a token): a CA's
// token may be 256 characters, too long to have a suffix added within the
// file name limit.
base::Error writeAnswerFile(const std::string& path, std::string_view data, mode_t mode);

// Removes from dir the temporaries of writeAnswerFile whose maker is gone
// (fsutil/hidden.h): what a crash while an answer was written left.
base::Error settleAnswerFiles(const std::string& dir);

}  // namespace acmecert
