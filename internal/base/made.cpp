#include "internal/base/made.h"

#include <cerrno>

namespace base {

const Error ErrUnflushed = Error::New("the change was made, but not flushed to disk");
const Error ErrUnchanged = Error::New("nothing was changed");

void Made::Warn(WarningID id, Error err) {
  if (!err) return;
  Warnings.push_back(Warning{id, std::move(err)});
}

Error Made::Keep(Error err) {
  if (!err) return err;
  if (err.Is(ErrUnflushed)) {
    Warn(kUnflushed, std::move(err));
    return Error();
  }
  return err;
}

void Made::Merge(Made other) {
  for (auto& c : other.Changes) Changes.push_back(std::move(c));
  for (auto& w : other.Warnings) Warnings.push_back(std::move(w));
}

std::string Made::WarningText() const {
  std::string out;
  for (const auto& w : Warnings) {
    if (!out.empty()) out += "; ";
    out += w.Text();
  }
  return out;
}

bool Made::Warned(WarningID id) const {
  for (const auto& w : Warnings) {
    if (w.ID == id) return true;
  }
  return false;
}

Error Unchanged(const Error& err) {
  if (!err || err.Is(ErrUnchanged)) return err;
  const int e = err.Errno();
  const bool full = e == ENOSPC || e == EDQUOT;
  return Error::Wrap(err.Text() + (full ? "; nothing was changed; free space on the disk and repeat the call"
                                        : "; nothing was changed"),
                     {err, ErrUnchanged});
}

}  // namespace base
