/*
 * Carries the lists in force, each with the issuer certificate that verified it, across a restart.
 * Load reads the kept pairs back, checks each again and returns them keyed by folder path, the
 * form in which a reading holds its files; Keep then makes the directory match a reading, writing
 * what changed and removing what no longer counts. Both work through onDisk_, which maps a kept
 * file's name to the identity of its content, or to an empty text when that content is not to be
 * relied on. Neither takes a lock on that state, so calls on one object must not overlap.
 */
#include "crlcheck/kept.h"

#include <algorithm>

#include <fmt/ranges.h>
#include <openssl/pem.h>

#include "crlcheck/checker.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/fsutil/bounded.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/ops.h"
#include "internal/fsutil/write.h"
#include "internal/ossl/x509.h"

namespace crlcheck {

base::Error SettleKept(const std::string& dir) {
  if (auto err = fsutil::Settle(dir, {{fsutil::TempForm()}})) {
    return base::Fail("the revocation lists kept in {}: {}", dir, base::Cause(err));
  }
  return {};
}

namespace detail {

namespace {

constexpr std::string_view kSuffix = ".kept";
// A folder of ours holds a kept file per list file and the writer's
// temporaries; one stuffed with names is not read past this.
constexpr size_t kMaxEntries = 4 * kMaxLists;

// What a kept file holds, in one text: the list, and the issuer
// certificate that verified it.
std::string identity(const List& l, X509* signer) {
  // The list's part is the hash of its DER, so a folder file changed from DER to PEM around the
  // same list causes no new write, while another signer for the same list does.
  return base::Hex(std::string_view(reinterpret_cast<const char*>(l.crlSum.data()), l.crlSum.size())) + ":" +
         ossl::Fingerprint(signer);
}

std::string commonName(X509* cert) { return ossl::NameValue(X509_get_subject_name(cert), NID_commonName); }

base::Result<std::string> pemOf(const List& l, X509* signer) {
  ossl::ClearErrorOnReturn clear;
  ossl::BIOPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_CRL(out.get(), l.crl.get()) != 1 ||
      PEM_write_bio_X509(out.get(), signer) != 1) {
    return base::Fail("the list of {} cannot be written out: {}", l.file, ossl::TakeError());
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  // The text is copied because data points into memory that out frees on return.
  return std::string(data, static_cast<size_t>(len));
}

// Whether signer is one of the authorities, or an authority under them:
// a certificate they verify (without regard to the time, which only
// decides whether that authority's certificates are admitted now).
bool among(X509_STORE* authorities, X509* signer) {
  ossl::ClearErrorOnReturn clear;
  // Without authorities no signer is accepted, so Load drops every kept list.
  if (authorities == nullptr) return false;
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), authorities, signer, nullptr) != 1) return false;
  // As the handshakes verify: every certificate of the authorities'
  // file is an anchor.
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()),
                              X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  return X509_verify_cert(ctx.get()) == 1;
}

// The pair as read, not yet checked against each other; Load does that.
struct Kept {
  std::shared_ptr<List> list;
  ossl::X509Ptr signer;
};

// A kept file: the list first, then its issuer's certificate.
base::Result<Kept> readKept(const std::string& path, const std::string& listFile) {
  ossl::ClearErrorOnReturn clear;
  auto data = fsutil::ReadBounded(path, fsutil::kMaxOwnList, fsutil::Links::kRefuse);
  if (!data) return data.error();
  ossl::BIOPtr in(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
  if (!in) return base::Fail("it cannot be read: {}", ossl::TakeError());
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  if (PEM_read_bio(in.get(), &name, &header, &bytes, &len) != 1) {
    return base::Error::New("it holds no PEM block");
  }
  ossl::CharsPtr ownName(name), ownHeader(header);
  ossl::BytesPtr ownBytes(bytes);
  if (std::string_view(name) != "X509 CRL")
    return base::Fail("it begins with a PEM {} block", base::Quote(name));
  // The block is already decoded, so ParseList gets plain DER. The list is named by its folder
  // path and its sum stays zero: the folder's file is therefore parsed once more after a restart,
  // and the same list then passes ReplaceRefusal, its number being no lower.
  auto list = ParseList(listFile, std::string_view(reinterpret_cast<char*>(bytes), static_cast<size_t>(len)));
  if (!list) return list.error();
  // Reading goes on in the same BIO, just past the list's block, so the order in which pemOf
  // writes the two matters.
  ossl::X509Ptr signer(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!signer) return base::Error::New("it holds no issuer certificate after the list");
  return Kept{std::move(*list), std::move(signer)};
}

}  // namespace

std::string KeptName(const std::string& listFile) { return listFile + std::string(kSuffix); }

KeptLists::KeptLists(std::string dir, std::string folder, Log log)
    : dir_(std::move(dir)), folder_(std::move(folder)), log_(std::move(log)) {}

std::map<std::string, FileLists> KeptLists::Load(X509_STORE* authorities) {
  std::map<std::string, FileLists> out;
  if (auto err = SettleKept(dir_))
    log_("crlcheck: what an interrupted keeping left could not all be removed: " + err.Text());
  auto names = fsutil::ListIfAny(dir_, kMaxEntries);
  if (!names) {
    log_(fmt::format(
        "crlcheck: {}; the lists kept before the restart are not known, and each list file counts as it is",
        names.error().Text()));
    return out;
  }
  // Name order makes the lists that fall beyond the limit the same ones at each start.
  std::sort(names->begin(), names->end());
  int count = 0;
  for (const std::string& name : *names) {
    // The length test comes before the subtraction, which would wrap on a shorter name. For
    // "a.crl.kept" the comparison starts at 5 and leaves "a.crl". Names skipped here get no entry
    // in onDisk_, so Keep does not remove them.
    if (name.empty() || name.front() == '.' || name.size() <= kSuffix.size() ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    const std::string file = name.substr(0, name.size() - kSuffix.size());
    if (!ListFileName(file)) continue;
    const std::string path = fsutil::Join(dir_, name);
    const std::string listFile = fsutil::Join(folder_, file);
    // An empty text equals no identity, so the next Keep either writes this file anew or removes
    // it.
    onDisk_[name] = "";  // dropped unless it is taken below
    auto drop = [&](const std::string& why) {
      log_(fmt::format("crlcheck: the list kept for {} in {} is dropped: {}", listFile, path, why));
    };
    if (++count > kMaxLists) {
      drop(fmt::format("more than {} lists are kept", kMaxLists));
      continue;
    }
    auto kept = readKept(path, listFile);
    if (!kept) {
      drop(kept.error().Text());
      continue;
    }
    // Success also records the certificate as the list's Signer, which ReplaceRefusal needs to
    // hold later lists to the same key and Keep needs to keep the list again.
    if (kept->list->SignedBy(kept->signer.get()) != Signed::kYes) {
      drop("its signature is not made with the key of the issuer certificate kept with it");
      continue;
    }
    if (!among(authorities, kept->signer.get())) {
      drop(fmt::format("its issuer {} is no longer among the fleet masters' authorities",
                       base::Quote(commonName(kept->signer.get()))));
      continue;
    }
    onDisk_[name] = identity(*kept->list, kept->signer.get());
    FileLists f;
    f.good = std::move(kept->list);
    f.goodKnown = true;
    out[listFile] = std::move(f);
  }
  return out;
}

// A reading that could not list the folder, or found too many lists, carries the files of the one
// before, so their kept copies stay. A list file gone from the folder is absent from the reading,
// and its copy is removed.
void KeptLists::Keep(const FolderReading& reading) {
  struct Wanted {
    const List* list;
    ossl::X509Ptr signer;
  };
  std::map<std::string, Wanted> want;
  for (const auto& [path, f] : reading.files) {
    if (!f.good) continue;
    // A list that no certificate has verified yet is left out: there is no signer to store beside
    // it.
    if (ossl::X509Ptr signer = f.good->Signer())
      want[KeptName(fsutil::Base(path))] = {f.good.get(), std::move(signer)};
  }
  std::vector<std::string> failed;
  for (const auto& [name, w] : want) {
    std::string id = identity(*w.list, w.signer.get());
    if (auto it = onDisk_.find(name); it != onDisk_.end() && it->second == id) continue;
    auto pem = pemOf(*w.list, w.signer.get());
    base::Error err = pem ? fsutil::MkdirAll(dir_, 0700) : pem.error();
    // Reached with an empty err only, which also means that pem holds a text.
    if (!err) err = fsutil::WriteFileAtomic(fsutil::Join(dir_, name), *pem, 0600);
    if (err) {
      // Tried again at the next reading; a file whose flush failed after
      // it was put in place is written again then.
      failed.push_back(err.Text());
      // A new name gets an entry even on failure, so the removal below covers whatever the write
      // may have left once the list is no longer wanted.
      onDisk_.try_emplace(name, "");
      continue;
    }
    onDisk_[name] = std::move(id);
  }
  bool removed = false;
  for (auto it = onDisk_.begin(); it != onDisk_.end();) {
    if (want.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (base::Error err = fsutil::RemoveAll(fsutil::Join(dir_, it->first))) {
      failed.push_back(err.Text());
      // The entry stays, so the removal is tried again at the next call.
      ++it;
      continue;
    }
    removed = true;
    it = onDisk_.erase(it);
  }
  if (removed) {
    if (base::Error err = fsutil::FlushDir(dir_)) failed.push_back(err.Text());
  }
  std::string text = fmt::format("{}", fmt::join(failed, "; "));
  // A failure that repeats with the same text is logged once; a call without failures clears the
  // text, so the same failure is logged again if it returns.
  if (text == lastErr_) return;
  lastErr_ = text;
  if (text.empty()) return;
  log_(
      fmt::format("crlcheck: the lists in force could not all be kept in {} for the next start: {}; until "
                  "they are, a list "
                  "file that cannot be read at a restart loses the list it held",
                  dir_, text));
}

}  // namespace detail

}  // namespace crlcheck
