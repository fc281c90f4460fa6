#include "acme/client/accounts.h"

#include <algorithm>
#include <errno.h>

#include <sys/stat.h>

#include "acme/client/files.h"
#include "acme/dnsprovider/config.h"
#include "internal/base/text.h"
#include "internal/fsutil/bounded.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "internal/fsutil/fileid.h"
#include "internal/fsutil/keyfile.h"
#include "internal/fsutil/kept.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "pki/files.h"
#include "pki/material.h"

namespace acmecert {

const base::Error ErrNoAccount =
    base::Error::New("no ACME account by that name is registered on this machine");

namespace {

// account.json is a few hundred bytes and key.pem well under a kilobyte;
// these caps only keep a damaged file from costing memory.
constexpr size_t kMaxAccountFile = 65536;
using fsutil::kMaxKeyFile;

constexpr const char* kAccountFile = "account.json";
// The mark of the hidden directory an account is built in.
constexpr const char* kWorking = ".new-";
constexpr const char* kKeyFile = "key.pem";

// Accounts are named by the rule that names DNS providers.
bool nameOK(std::string_view n) { return dnsprovider::NameOK(n); }

// The working directories of Add, this version's names and earlier ones.
fsutil::HiddenForm workingForm() { return fsutil::HiddenForm::Marked(kWorking).WithEarlierNames(); }

// The key file's bytes, read from the file itself after it was opened
// without following a link, so that what was checked is what is read.
base::Result<base::Secret> readKeyFile(const std::string& name, const std::string& path) {
  using Fault = fsutil::KeyFile::Fault;
  fsutil::KeyFile k = fsutil::ReadKeyFile(path, kMaxKeyFile);
  switch (k.fault) {
    case Fault::kNone:
      return std::move(k.text);
    case Fault::kLink:
    case Fault::kNotRegular:
    case Fault::kNotOwnersAlone:
      return base::Fail("account {}: its key file is not a regular file readable by its owner alone", name);
    default:
      return base::Fail("account {}: its key: {}", name, base::Cause(k.err));
  }
}

// The names in dir an account may have, in the directory's order; none
// when dir is missing. Hidden names (where Add builds) never pass.
base::Result<std::vector<std::string>> accountNames(const std::string& dir) {
  std::vector<std::string> names;
  auto all = fsutil::ListIfAny(dir);
  if (!all.ok()) return all.error();
  for (auto& n : *all) {
    if (nameOK(n)) names.push_back(std::move(n));
  }
  return names;
}

// A process lists one directory of accounts; its tests a few at a time.
fsutil::Kept<AccountList>& kept() {
  static fsutil::Kept<AccountList> k(8);
  return k;
}

// Records the identity of everything List reads, before it reads it; false
// when one cannot be had, and the reading is then not kept.
bool watch(const std::string& dir, fsutil::Watched& w) {
  return fsutil::RecordEntries(w, dir, accountNames, {kAccountFile, kKeyFile});
}

}  // namespace

base::Error CheckAccountName(std::string_view name) {
  if (nameOK(name)) return {};
  return base::Fail("account: {} is not a name; use 1 to 32 lower-case letters, digits, _ and -",
                    base::QuoteN(name, 40));
}

base::Result<std::pair<Account, pki::Key>> Accounts::Get(std::string_view nameView) const {
  if (auto err = CheckAccountName(nameView)) return err;
  std::string name(nameView);
  std::string dir = fsutil::Join(Dir, name);
  // Read without waiting and only as a regular file: a named pipe put in its
  // place holds no caller.
  auto text = fsutil::ReadBounded(fsutil::Join(dir, kAccountFile), kMaxAccountFile);
  if (!text) {
    if (text.error().Errno() == ENOENT) return base::Fail("{}: {}", base::Cause(ErrNoAccount), name);
    return text.error();
  }
  Account a;
  if (auto err = jsonio::Decode(*text, a)) return base::Fail("account {}: {}", name, base::Cause(err));
  auto pem = readKeyFile(name, fsutil::Join(dir, kKeyFile));
  if (!pem) return pem.error();
  auto key = pki::ParseKeyPEM(pem->view());
  if (!key) return base::Fail("account {}: its key cannot be read", name);
  return std::pair{std::move(a), std::move(*key)};
}

base::Result<AccountList> Accounts::List() const {
  AccountList out;
  // A registration's working directory is hidden and named by no account
  // name, so it is never listed: one under way shows once it is whole, and
  // one a crash cut short is settled at the next start.
  auto names = accountNames(Dir);
  if (!names) return names.error();
  for (const auto& name : *names) {
    struct stat st {};
    if (::lstat(fsutil::Join(Dir, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto got = Get(name);
    if (!got) {
      out.Bad.insert_or_assign(name, got.error());
      continue;
    }
    out.Accounts.push_back(std::move(got->first));
  }
  std::sort(out.Accounts.begin(), out.Accounts.end(),
            [](const Account& a, const Account& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::shared_ptr<const AccountList>> Accounts::Current() const {
  // A list with an unreadable account is read again at every call: what
  // made it unreadable may be passing (a descriptor or memory short), and
  // it says nothing the next read would not.
  return kept().Get(
      Dir, [&](fsutil::Watched& w) { return watch(Dir, w); }, [&] { return List(); },
      [](const AccountList& l) { return l.Bad.empty(); });
}

uint64_t CurrentReads() { return kept().Reads(); }

bool Accounts::Exists(std::string_view name) const {
  struct stat st {};
  return ::lstat(fsutil::Join(Dir, name).c_str(), &st) == 0;
}

base::Error Accounts::Settle() const {
  const std::vector<fsutil::SettleRule> rules = {
      {workingForm(), [](std::string_view n) { return nameOK(n); }, fsutil::Leftover::kDir}};
  return fsutil::Settle(Dir, rules);
}

base::Error Accounts::Add(const Account& account, const pki::Key& key, base::Made& made) const {
  if (auto err = CheckAccountName(account.Name)) return err;
  if (Exists(account.Name)) return base::Fail("account {} exists already", account.Name);
  if (auto err = makeDirs(Dir, 0700)) return err;
  // What an earlier registration cut short left holds the key of an account
  // its provider knows; nobody reads it, so it goes before another is
  // made. One that cannot be removed does not stop this one, and is told.
  if (auto err = Settle()) {
    made.Warn(
        base::kUnsettled,
        base::Fail("what an earlier registration cut short left in {} could not all be removed: {}; the "
                   "agent's next start tries again",
                   Dir, base::Cause(err)));
  }
  std::string target = fsutil::Join(Dir, account.Name);
  auto work = pki::makeWorkDir(target, kWorking, {});
  if (!work) return work.error();
  pki::WorkDir building(*work);  // removed on every way out unless published

  auto pem = pki::KeyPEM(key);
  if (!pem) return pem.error();
  if (auto err = pki::WriteWorkFile(fsutil::Join(building.path(), kKeyFile), pem->view(), 0600)) return err;
  auto doc = jsonio::EncodeIndented(account);
  if (!doc) return doc.error();
  if (auto err = pki::WriteWorkFile(fsutil::Join(building.path(), kAccountFile), *doc, 0644)) return err;
  if (::chmod(building.path().c_str(), 0700) != 0) {
    return base::Error::FromErrno(errno, "chmod " + building.path());
  }
  if (auto err = fsutil::Rename(building.path(), target)) return err;
  building.published();
  made.Change("kept the account " + account.Name + " in " + target);
  // The account is in place: a failed flush from here on is a warning.
  if (auto err = fsutil::FlushDir(Dir)) made.Warn(base::kUnflushed, fsutil::MadeButUnflushed(err));
  return {};
}

}  // namespace acmecert
