// A small strict DER reader and writer for the few records this package
// reads and writes itself (encrypted keys, certificate bundles, PKCS#12
// cost fields). Certificates and keys go through OpenSSL; these records do
// not, because their refusals must say which part of the record was wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pki::der {

// Identifier octets of the elements these records use.
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOID = 0x06;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
// Context-specific, constructed: [0] and [1].
inline constexpr uint8_t kContext0 = 0xA0;
inline constexpr uint8_t kContext1 = 0xA1;

// One element as it lies in the input.
struct Element {
  uint8_t id = 0;             // first identifier octet (class, constructed bit, low tag)
  uint32_t tag = 0;           // tag number, also for the multi-octet form
  std::string_view full;      // identifier, length and contents
  std::string_view contents;  // the contents octets alone

  bool Is(uint8_t identifier) const { return id == identifier && tag < 31; }
};

// Reads the element at the front of in and advances in past it. Only the
// definite, minimal length forms are accepted.
base::Result<Element> Next(std::string_view& in);

// Next, requiring the given identifier octet (a low tag number).
base::Result<Element> Expect(std::string_view& in, uint8_t identifier);

// Next when the element at the front has this identifier; an absent optional
// element gives an empty Element (id 0) and leaves in as it was.
base::Result<Element> Optional(std::string_view& in, uint8_t identifier);

// The value of an INTEGER that fits in 64 bits, minimally encoded.
base::Result<int64_t> Int(const Element& e);

// Reads an INTEGER from the front of in into *out; the optional form leaves
// *out alone when the next element is not an INTEGER.
base::Error ReadInt(std::string_view& in, int64_t* out);
base::Error ReadOptionalInt(std::string_view& in, int64_t* out);

// The contents of the one element that full must be, with nothing after it.
base::Result<std::string_view> Only(std::string_view full, uint8_t identifier);

// The dotted decimal text of an OBJECT IDENTIFIER ("1.2.840.113549.1.5.13").
base::Result<std::string> OID(const Element& e);

// A SEQUENCE that opens with an OBJECT IDENTIFIER naming what follows it:
// an algorithm and its parameters, a content type and its content.
struct Identified {
  std::string oid;        // dotted, as OID gives it
  std::string_view rest;  // the sequence's contents after the OID, unread
};

// Expect of such a SEQUENCE, advancing in past it.
base::Result<Identified> ExpectIdentified(std::string_view& in);

// Writing: an element of the given identifier around contents, and the
// encodings of an OBJECT IDENTIFIER, an INTEGER and an OCTET STRING.
std::string Wrap(uint8_t identifier, std::string_view contents);
std::string EncodeOID(std::string_view dotted);
std::string EncodeInt(int64_t v);
std::string EncodeOctets(std::string_view bytes);

}  // namespace pki::der
