/*
 * Switches a service on or off by editing the configuration file whose assignment rc obeys, then
 * reads the service again to prove the edit took effect. SetEnabled refuses before writing if the
 * deciding file cannot be known, and otherwise hands the edit to rcconf. Settle runs rcconf's
 * settling over the configured files and directories.
 */
#include <fmt/format.h>

#include "host/rcd/internal.h"

namespace rcd {

base::Error System::SetEnabled(std::string_view name, bool enable, Change& change, base::Made& made) const {
  change = Change{};
  auto f = find(name);
  if (!f) return f.error();
  const std::string n(name);

  confCache cache;
  meta m;
  Service before = describe(f->dir, n, f->bytes, cache, &m);
  if (m.rcvar.empty()) {
    return base::Error::New(fmt::format(
        "{} has no enable setting to change: {}", n,
        before.Note.empty() ? "the script declares no rcvar, so rc runs it whenever its turn comes"
                            : before.Note));
  }
  if (layout_.ConfFiles.empty()) return base::Error::New("this layout has no rc.conf to write");
  for (const auto& path : layout_.ConfFiles) {
    // An unreadable file is passed over here; the loop below reports it if it is among this
    // service's settings files.
    const auto& e = cache.load(path);
    if (e.err || e.file->All("rc_conf_files").empty()) continue;
    return base::Error::New(
        fmt::format("{} was not changed: {} sets rc_conf_files, so rc reads files this does not, and which "
                    "one decides is not known; edit it by hand",
                    m.rcvar, path));
  }
  // The last file rc reads that assigns the variable decides, so that is the
  // one to change; with none, the first rc.conf gets the new line.
  std::string target = layout_.ConfFiles.front();
  for (const auto& path : settings(m.name)) {
    const auto& e = cache.load(path);
    if (e.err) {
      return base::Fail("{} was not changed: {} could not be read, so which file decides is not known: {}",
                          m.rcvar, path, base::Cause(e.err));
    }
    if (!e.file->All(m.rcvar).empty()) target = path;
  }

  const std::string value = enable ? "YES" : "NO";
  // An error leaves change empty, while a false result means the file already held this exact
  // setting, so made records nothing.
  auto replaced = rcconf::Update(target, [&](rcconf::File& file) { return file.Set(m.rcvar, value); }, made);
  if (!replaced) return replaced.error();
  if (*replaced) made.Change(fmt::format("set {}=\"{}\" in {}", m.rcvar, value, target));

  // The first cache may still hold the text loaded before the edit, so the check needs an empty
  // one.
  confCache fresh;
  Service after = describe(f->dir, n, f->bytes, fresh);
  // Filled in before the check, so a caller who gets the error below still learns which file was
  // written.
  change = Change{m.rcvar, target, before.Enabled, after.Enabled, *replaced};
  if (after.Enabled != enable) {
    return base::Error::New(fmt::format(
        "{} was set to {} in {}, but the service still reads as enabled={} (from {}): {}", m.rcvar, value,
        target, after.Enabled, after.EnabledFrom.empty() ? "nowhere" : after.EnabledFrom,
        after.Note.empty() ? "another file overrides it" : after.Note));
  }
  return {};
}

base::Error System::Settle() const {
  if (unavailable_) return {};
  base::Error first;
  // Keeps the first error but lets both loops run on, so one bad file does not stop the others
  // from being settled.
  auto keep = [&first](base::Error err) {
    if (err && !first) first = std::move(err);
  };
  for (const auto& path : layout_.ConfFiles) keep(rcconf::Settle(path));
  for (const auto& dir : layout_.ConfDirs) keep(rcconf::SettleDir(dir));
  return first;
}

}  // namespace rcd
