#include "pki/anchors/anchors.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <openssl/x509.h>

#include "host/truststore/reading.h"

#include "pki/cert.h"

namespace anchors {

std::vector<Anchor> Describe(const std::vector<truststore::Anchor>& in, base::Time now) {
  std::vector<Anchor> out;
  out.reserve(in.size());
  for (const auto& a : in) {
    // The trust store's parsed certificate is shared, not parsed again.
    const pki::Cert cert = pki::Cert::Adopt(ossl::Share(a.Cert.get()));
    out.push_back({pki::Describe(cert, now), a.File, a.Source, a.Name});
  }
  return out;
}

namespace {

// The last reading described, kept with it so the key cannot be reused by
// another reading while it is held.
struct Described {
  std::mutex mu;
  std::shared_ptr<const truststore::Reading> from;
  std::shared_ptr<const Listing> listing;
  std::atomic<uint64_t> runs{0};
};

Described& described() {
  static Described d;
  return d;
}

void refreshDaysLeft(std::vector<Anchor>& out, const std::vector<truststore::Anchor>& in, base::Time now) {
  for (size_t i = 0; i < out.size() && i < in.size(); ++i) {
    out[i].Certificate.DaysLeft = pki::DaysLeft(pki::Cert::Adopt(ossl::Share(in[i].Cert.get())), now);
  }
}

}  // namespace

uint64_t Descriptions() { return described().runs.load(); }

base::Result<Listing> List(const truststore::Store& store, base::Time now) { return Of(store.Current(), now); }

base::Result<Listing> Of(const std::shared_ptr<const truststore::Reading>& reading, base::Time now) {
  if (!reading->listing.ok()) return reading->listing.error();
  const truststore::Listing& listed = *reading->listing;
  std::shared_ptr<const Listing> made;
  {
    std::lock_guard lock(described().mu);
    if (described().from == reading) made = described().listing;
  }
  if (!made) {
    // Only the days left depend on the time: everything else, the
    // self-signature check included, is made once per reading.
    made = std::make_shared<const Listing>(Listing{Describe(listed.Trusted, now), Describe(listed.Untrusted, now)});
    described().runs.fetch_add(1);
    std::lock_guard lock(described().mu);
    described().from = reading;
    described().listing = made;
  }
  Listing out = *made;
  refreshDaysLeft(out.Trusted, listed.Trusted, now);
  refreshDaysLeft(out.Untrusted, listed.Untrusted, now);
  return out;
}

}  // namespace anchors
