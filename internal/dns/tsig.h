// Transaction signatures (RFC 8945): an HMAC over a message and the
// signature's own variables, carried as the message's last record. The
// agent signs its updates and checks that the answer is signed by the same
// key over the request's MAC, so neither can be forged or altered on the way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/dns/message.h"

namespace dns {

struct TSIGKey {
  std::string name;       // the key's name, as the server knows it
  std::string algorithm;  // "hmac-sha256.", "hmac-sha384." or "hmac-sha512."
  base::Secret secret;    // the raw key bytes
};

// A TSIG record's data.
struct TSIG {
  std::string algorithm;
  uint64_t timeSigned = 0;  // seconds since 1970, 48 bits on the wire
  uint16_t fudge = 0;       // seconds of clock difference allowed
  std::string mac;
  uint16_t originalID = 0;
  uint16_t error = 0;
  std::string other;
};

// Whether algorithm (with or without the final dot, any letter case) is one
// this code can sign with.
bool TSIGAlgorithmKnown(std::string_view algorithm);

struct Signed {
  std::string wire;  // the message with its TSIG record
  std::string mac;   // what the answer's signature must cover
};

// Signs m with key at the given time. An answer is signed over the MAC of
// the request it answers (requestMAC), a request over nothing before it.
base::Result<Signed> SignTSIG(const Message& m, const TSIGKey& key, uint64_t timeSigned, uint16_t fudge,
                              std::string_view requestMAC = {});

// The TSIG record that ends a decoded message; an error when it has none,
// when a TSIG stands anywhere else, or when the record is malformed.
base::Result<TSIG> ReadTSIG(std::string_view wire, const Message& m);

// Checks that the message (wire, decoded as m) ends in a TSIG by key that
// reports no error, whose MAC covers requestMAC (empty for a request) and
// the message, and that was made within its fudge of now.
base::Error VerifyTSIG(std::string_view wire, const Message& m, const TSIGKey& key,
                       std::string_view requestMAC, uint64_t now);

}  // namespace dns
