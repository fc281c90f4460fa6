#include "host/artifact/artifact.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include "host/root/root.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "internal/ossl/digest.h"

namespace artifact {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

Catalogue builtin() {
  Catalogue c;
  c.Entries.push_back(entry{
      .Name = "nested-demo.sh",
      .Source = "https://" + std::string(kSourceHost) + "/nested-demo.sh",
      .Path = "/usr/local/libexec/quorvane-demo/nested-demo.sh",
      .Mode = 0755,
      .Prefix = "#!",
  });
  return c;
}

fsutil::HiddenForm tempForm() { return fsutil::HiddenForm::Prefixed(".sync-"); }

base::Error settleDir(const std::string& dir) {
  // Before their names carried the process id, the temporaries were
  // ".sync-" and digits; only this agent writes such names in the
  // catalogue's directories.
  return fsutil::Settle(dir, {{tempForm().WithEarlierNames()}});
}

}  // namespace

std::string sum(std::string_view bytes) { return ossl::SHA256Hex(bytes); }

base::Result<std::string> sumFile(const std::string& path) {
  auto fd = fsutil::Open(path, O_RDONLY);
  if (!fd) return fd.error();
  // SHA-256 cannot fail short of memory exhaustion inside OpenSSL; should
  // it, the digest is empty and matches nothing.
  ossl::SHA256Stream h;
  char buf[64 * 1024];
  for (;;) {
    auto n = fsutil::ReadSome(fd->get(), buf, sizeof buf, path);
    if (!n) return n.error();
    if (*n == 0) break;
    h.Update(std::string_view(buf, *n));
  }
  return h.Hex();
}

base::Error install(const entry& e, const std::string& path, std::string_view bytes, base::Made& made) {
  const std::string dir = fsutil::Dir(path);
  if (auto err = fsutil::MkdirAll(dir, 0755)) return err;
  fsutil::AtomicOptions opts;
  opts.temp = tempForm();
  if (auto err = made.Keep(fsutil::WriteFileAtomic(path, bytes, e.Mode, opts))) return err;
  made.Change("replaced " + path);
  return {};
}

base::Result<std::vector<Result>> Catalogue::run(std::string_view name, bool sync) const {
  std::vector<const entry*> todo;
  for (const auto& e : Entries) {
    if (name.empty() || e.Name == name) todo.push_back(&e);
  }
  if (!name.empty() && todo.empty()) {
    return base::Error::New(
        fmt::format("unknown artifact {} (this host knows: {})", base::Quote(name), join(Names(), ", ")));
  }

  std::vector<Result> out;
  for (const entry* e : todo) {
    Result& r = out.emplace_back();
    r.Name = e->Name;
    r.Path = e->Path;
    r.Source = e->Source;
    // Without a FreeBSD layout there is no place for the copy: say so
    // rather than fetch what could not be compared or kept.
    auto local = hostroot::Path(e->Path);
    if (!local) {
      r.Error = local.error().Text();
      continue;
    }
    auto have = sumFile(*local);
    if (have) {
      r.Local = *have;
    } else if (have.error().Errno() == ENOENT) {
      r.Absent = true;
    } else {
      r.Error = "cannot read the local copy: " + have.error().Text();
      continue;
    }
    auto got = artifact::fetch(e->Source, e->Prefix, Options);
    if (!got) {
      r.Error = got.error().Text();
      continue;
    }
    r.Remote = got->SHA;
    r.Match = !r.Local.empty() && r.Local == r.Remote;
    if (!sync || r.Match) continue;
    // What an earlier sync cut short left beside the copy goes first; one
    // that cannot be removed does not stop this sync, and is told.
    if (auto err = settleDir(fsutil::Dir(*local))) {
      r.Made.Warn(
          base::kUnsettled,
          base::Fail("what an earlier sync cut short left beside {} could not all be removed: {}; the "
                     "agent's next start tries again",
                     *local, base::Cause(err)));
    }
    if (auto err = install(*e, *local, got->Body, r.Made)) {
      r.Error = base::Unchanged(err).Text();
      continue;
    }
    auto now = sumFile(*local);
    if (!now) {
      r.Error = "wrote the file but cannot read it back: " + now.error().Text();
      continue;
    }
    r.Local = *now;
    r.Match = r.Local == r.Remote;
    r.Changed = true;
    if (!r.Match) r.Error = "the file was written but still does not match the source";
  }
  return out;
}

base::Result<std::vector<Result>> Catalogue::Check(std::string_view name) const { return run(name, false); }
base::Result<std::vector<Result>> Catalogue::Sync(std::string_view name) const { return run(name, true); }

base::Error Catalogue::Settle() const {
  base::Error first;
  for (const auto& e : Entries) {
    auto local = hostroot::Path(e.Path);
    if (!local) continue;  // no place for a copy, so none for a leftover
    if (auto err = settleDir(fsutil::Dir(*local)); err && !first) first = err;
  }
  return first;
}

std::vector<std::string> Catalogue::Names() const {
  std::vector<std::string> out;
  for (const auto& e : Entries) out.push_back(e.Name);
  return out;
}

const Catalogue& Builtin() {
  static const Catalogue c = builtin();
  return c;
}

base::Result<std::vector<Result>> Check(std::string_view name) { return Builtin().Check(name); }
base::Result<std::vector<Result>> Sync(std::string_view name) { return Builtin().Sync(name); }
std::vector<std::string> Names() { return Builtin().Names(); }
base::Error Settle() { return Builtin().Settle(); }

}  // namespace artifact
