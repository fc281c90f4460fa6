/*
 * Records changes and the warnings that follow them, and words the errors around both. Unchanged
 * adds fixed phrases and a sentinel to an error, and Warn takes both out again, so the two must
 * agree on the wording. DiskFix supplies the disk remedy for Unchanged and Remedy alike.
 */
#include "internal/base/made.h"

#include <cerrno>
#include <string>

namespace base {

const Error ErrUnflushed = Error::New("the change was made, but not flushed to disk");
const Error ErrUnchanged = Error::New("nothing was changed");

namespace {

constexpr std::string_view kNothingChanged = "; nothing was changed";
constexpr std::string_view kRepeat = " and repeat the call";

// err's text without what Unchanged said in it, wherever a step's error was
// wrapped since.
std::string saidOfAChange(std::string text) {
  // These must match the texts DiskFix returns, or a remedy would stay behind in warnings. The
  // long form goes first: erasing the short phrase alone would leave "; check the disk and repeat
  // the call".
  for (std::string_view fix : {"free space on the disk", "check the disk"}) {
    const std::string said = std::string(kNothingChanged) + "; " + std::string(fix) + std::string(kRepeat);
    for (size_t at; (at = text.find(said)) != std::string::npos;) text.erase(at, said.size());
  }
  // Catches the phrase where no disk remedy followed it, as after EACCES.
  for (size_t at; (at = text.find(kNothingChanged)) != std::string::npos;) {
    text.erase(at, kNothingChanged.size());
  }
  return text;
}

}  // namespace

void Made::Warn(WarningID id, Error err) {
  if (!err) return;
  // Text is edited only when the sentinel is wrapped; the same words in another error stay.
  if (err.Is(ErrUnchanged)) err = err.Without(ErrUnchanged, saidOfAChange(err.Text()));
  Warnings.push_back(Warning{id, std::move(err)});
}

Error Made::Keep(Error err) {
  if (!err) return err;
  if (err.Is(ErrUnflushed)) {
    Warn(kUnflushed, std::move(err));
    // The empty error tells the caller to carry on, the failure now being held as a warning.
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

std::string_view DiskFix(const Error& err) {
  switch (err.Errno()) {
    case ENOSPC:
    case EDQUOT:
      return "free space on the disk";
    case EIO:
      return "check the disk";
    default:
      return "";
  }
}

std::string Remedy(const Error& err, std::string_view finish) {
  const std::string_view fix = DiskFix(err);
  if (fix.empty()) return std::string(finish);
  return std::string(fix) + ", then " + std::string(finish);
}

Error Unchanged(const Error& err) {
  // The second test keeps the phrase from being added twice.
  if (!err || err.Is(ErrUnchanged)) return err;
  std::string text = err.Text() + std::string(kNothingChanged);
  if (const std::string_view fix = DiskFix(err); !fix.empty())
    text += "; " + std::string(fix) + std::string(kRepeat);
  return Error::Wrap(std::move(text), {err, ErrUnchanged});
}

}  // namespace base
