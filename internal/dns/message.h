// The few DNS messages the agent's stub resolver speaks (RFC 1035): one
// question out, address records back. Only what an address lookup needs is
// understood; everything else in an answer is carried as raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNXDomain = 3;
inline constexpr uint8_t kRcodeRefused = 5;

// The payload size this resolver offers through EDNS(0): the size that avoids
// IP fragmentation on every path seen in practice.
inline constexpr uint16_t kEDNSPayload = 1232;

// Dynamic updates (RFC 2136), which publish the TXT records of dns-01
// answers, and their transaction signatures (RFC 8945). An update's four
// sections are the query's four on the wire: the zone (in questions), the
// prerequisites (answers), the updates (authorities) and the additional
// records, where the signature comes last.
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypeTSIG = 250;
// In an update: delete this one record from its set.
inline constexpr uint16_t kClassNONE = 254;
inline constexpr uint16_t kClassANY = 255;

inline constexpr uint8_t kOpcodeQuery = 0;
inline constexpr uint8_t kOpcodeUpdate = 5;

inline constexpr uint8_t kRcodeNotAuth = 9;
inline constexpr uint8_t kRcodeNotZone = 10;

// The error codes a TSIG record carries.
inline constexpr uint16_t kTSIGBadSig = 16;
inline constexpr uint16_t kTSIGBadKey = 17;
inline constexpr uint16_t kTSIGBadTime = 18;

struct Question {
  std::string name;  // dotted, without the final dot
  uint16_t type = kTypeA;
  uint16_t cls = kClassIN;
};

struct Record {
  std::string name;  // dotted, without the final dot
  uint16_t type = 0;
  uint16_t cls = kClassIN;  // for OPT: the sender's payload size
  uint32_t ttl = 0;
  std::string data;    // the record data as it was on the wire
  std::string target;  // a CNAME's target, decoded (compression resolved)
  size_t offset = 0;   // where a decoded record began in its message
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  uint8_t rcode = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

// The wire form, names uncompressed. A name with an empty label, a label over
// 63 bytes or more than 255 bytes in all cannot be written.
base::Result<std::string> Encode(const Message& m);

// Reads a whole message; compression pointers are followed (never in a loop).
base::Result<Message> Decode(std::string_view wire);

// A recursive query for one name and type, offering EDNS(0).
Message NewQuery(uint16_t id, std::string_view name, uint16_t type);

// Whether two names are the same, letter case and a final dot aside.
bool SameName(std::string_view a, std::string_view b);

// The mnemonic of a response code or TSIG error ("NOERROR", "NOTAUTH",
// "BADSIG"); "RCODE<n>" for one without a name.
std::string RcodeName(uint16_t rcode);

// An update of zone (RFC 2136): opcode UPDATE, the zone section "zone SOA
// IN", nothing else yet.
Message NewUpdate(uint16_t id, std::string_view zone);

// A TXT record of one character string; over 255 bytes cannot be written.
base::Result<Record> TXTRecord(std::string_view name, uint16_t cls, uint32_t ttl, std::string_view text);

}  // namespace dns
