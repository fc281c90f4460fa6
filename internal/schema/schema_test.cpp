#include "internal/schema/schema.h"

#include <cstdint>
#include <functional>

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include "internal/jsonio/raw.h"

namespace schematest {

using jsonio::F;
using jsonio::kSkipEmpty;

struct Disk {
  std::string name;
  uint64_t bytes = 0;
  std::vector<uint16_t> ids;

  static constexpr auto json_fields() {
    return std::tuple{F("name", &Disk::name), F("bytes", &Disk::bytes), F("ids", &Disk::ids, kSkipEmpty)};
  }
};

struct Reply {
  std::string zeta;  // declared first, required last
  int64_t count = 0;
  double ratio = 0;
  bool ok = false;
  base::Time at;
  std::optional<base::Time> seen;
  std::vector<Disk> disks;
  std::map<std::string, std::vector<std::string>> tags;
  std::map<std::string, Disk> byName;
  Disk primary;
  Disk spare;
  std::optional<Disk> extra;

  static constexpr auto json_fields() {
    using R = Reply;
    return std::tuple{F("zeta", &R::zeta),       F("count", &R::count), F("ratio", &R::ratio),
                      F("ok", &R::ok),           F("at", &R::at),       F("seen", &R::seen, kSkipEmpty),
                      F("disks", &R::disks),     F("tags", &R::tags),   F("by_name", &R::byName, kSkipEmpty),
                      F("primary", &R::primary), F("spare", &R::spare), F("extra", &R::extra, kSkipEmpty)};
  }
};

const std::string kDisk =
    R"({"type":"object","properties":{"bytes":{"type":"integer","minimum":0},)"
    R"("ids":{"type":"array","items":{"type":"integer","minimum":0}},"name":{"type":"string"}},)"
    R"("required":["bytes","name"],"additionalProperties":false})";

TEST(Schema, ReplyRecordByteForByte) {
  auto text = schema::JSON<Reply>();
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(
      *text,
      R"({"type":"object","properties":{"at":{"type":"string","format":"date-time"},)"
      R"("by_name":{"type":"object","additionalProperties":)" +
          kDisk +
          R"(},)"
          R"("count":{"type":"integer"},)"
          R"("disks":{"type":"array","items":)" +
          kDisk +
          R"(},)"
          R"("extra":)" +
          kDisk +
          R"(,)"
          R"("ok":{"type":"boolean"},)"
          R"("primary":)" +
          kDisk +
          R"(,)"
          R"("ratio":{"type":"number"},)"
          R"("seen":{"type":"string","format":"date-time"},)"
          R"("spare":)" +
          kDisk +
          R"(,)"
          R"("tags":{"type":"object","additionalProperties":{"type":"array","items":{"type":"string"}}},)"
          R"("zeta":{"type":"string"}},)"
          R"("required":["at","count","disks","ok","primary","ratio","spare","tags","zeta"],)"
          R"("additionalProperties":false})");
  // Only the type matters, and a top-level optional is looked through.
  EXPECT_EQ(*schema::JSON(std::optional<Reply>{}), *text);
}

struct OnlyOptional {
  std::string note;
  static constexpr auto json_fields() { return std::tuple{F("note", &OnlyOptional::note, kSkipEmpty)}; }
};
struct NoFields {
  static constexpr auto json_fields() { return std::tuple{}; }
};

TEST(Schema, RecordsAreClosedEvenWhenEmpty) {
  EXPECT_EQ(*schema::JSON<OnlyOptional>(),
            R"({"type":"object","properties":{"note":{"type":"string"}},"additionalProperties":false})");
  EXPECT_EQ(*schema::JSON<NoFields>(), R"({"type":"object","additionalProperties":false})");
}

// Refused kinds, each in a record so the path shows where it sits.
struct Bytes {
  std::vector<uint8_t> raw;
  static constexpr auto json_fields() { return std::tuple{F("raw", &Bytes::raw)}; }
};
struct FixedBytes {
  std::array<uint8_t, 4> addr{};
  static constexpr auto json_fields() { return std::tuple{F("addr", &FixedBytes::addr)}; }
};
struct BarePointer {
  std::string name;
  std::optional<base::Time> seen;
  static constexpr auto json_fields() {
    return std::tuple{F("name", &BarePointer::name), F("seen", &BarePointer::seen)};
  }
};
struct PointerItems {
  std::vector<std::optional<int>> items;
  static constexpr auto json_fields() { return std::tuple{F("items", &PointerItems::items)}; }
};
struct PointerValues {
  std::map<std::string, std::optional<int>> values;
  static constexpr auto json_fields() { return std::tuple{F("values", &PointerValues::values)}; }
};
struct IntKeys {
  std::map<int, std::string> byId;
  static constexpr auto json_fields() { return std::tuple{F("by_id", &IntKeys::byId)}; }
};
struct Open {
  boost::json::value extra;
  static constexpr auto json_fields() { return std::tuple{F("extra", &Open::extra, kSkipEmpty)}; }
};
struct Raw {
  jsonio::Verbatim body;
  static constexpr auto json_fields() { return std::tuple{F("body", &Raw::body)}; }
};
struct SelfWriting {
  void Encode(jsonio::Writer& w) const { w.Null(); }
};
struct HoldsSelfWriting {
  SelfWriting blob;
  static constexpr auto json_fields() { return std::tuple{F("blob", &HoldsSelfWriting::blob)}; }
};
struct Tree {
  std::string name;
  std::vector<Tree> children;
  static constexpr auto json_fields() {
    return std::tuple{F("name", &Tree::name), F("children", &Tree::children)};
  }
};
struct Deep {
  std::string ok;
  std::map<std::string, std::vector<Bytes>> groups;
  IntKeys later;  // refused too, but after the first refusal
  static constexpr auto json_fields() {
    return std::tuple{F("ok", &Deep::ok), F("groups", &Deep::groups), F("later", &Deep::later)};
  }
};

struct RefusalCase {
  std::string name;
  std::function<base::Result<std::string>()> derive;
  std::string want;
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, NamesThePath) {
  auto got = GetParam().derive();
  ASSERT_FALSE(got.ok()) << *got;
  EXPECT_EQ(got.error().Text(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Schema, Refusal,
    testing::Values(
        RefusalCase{"nil", [] { return schema::JSON<std::nullptr_t>(); }, "schema: nil has no type"},
        RefusalCase{"byte_list", [] { return schema::JSON<Bytes>(); },
                    "schema: schematest::Bytes.raw: bytes are encoded as base64 text; use a string"},
        RefusalCase{"fixed_byte_array", [] { return schema::JSON<FixedBytes>(); },
                    "schema: schematest::FixedBytes.addr: bytes are encoded as base64 text; use a string"},
        RefusalCase{"optional_without_omitempty", [] { return schema::JSON<BarePointer>(); },
                    "schema: schematest::BarePointer.seen: a pointer field must be omitempty; a nil one is "
                    "written as null"},
        RefusalCase{
            "optional_elements", [] { return schema::JSON<PointerItems>(); },
            "schema: schematest::PointerItems.items: pointer elements marshal as null when nil; use values"},
        RefusalCase{
            "optional_map_values", [] { return schema::JSON<PointerValues>(); },
            "schema: schematest::PointerValues.values: pointer values marshal as null when nil; use values"},
        RefusalCase{"integer_keys", [] { return schema::JSON<IntKeys>(); },
                    "schema: schematest::IntKeys.by_id: map keys must be strings, not int"},
        RefusalCase{"open_value", [] { return schema::JSON<Open>(); },
                    "schema: schematest::Open.extra: boost::json::value cannot be described precisely; use a "
                    "concrete type"},
        RefusalCase{
            "raw_bytes", [] { return schema::JSON<Raw>(); },
            "schema: schematest::Raw.body: jsonio::Verbatim cannot be described precisely; use a concrete "
            "type"},
        RefusalCase{
            "writes_itself", [] { return schema::JSON<HoldsSelfWriting>(); },
            "schema: schematest::HoldsSelfWriting.blob: schematest::SelfWriting marshals itself; its schema "
            "cannot be derived from its fields"},
        RefusalCase{"contains_itself", [] { return schema::JSON<Tree>(); },
                    "schema: schematest::Tree.children[]: schematest::Tree contains itself"},
        RefusalCase{
            "first_in_depth_order", [] { return schema::JSON<Deep>(); },
            "schema: schematest::Deep.groups{}[].raw: bytes are encoded as base64 text; use a string"},
        RefusalCase{"top_level_optional_path", [] { return schema::JSON<std::optional<IntKeys>>(); },
                    "schema: std::optional<schematest::IntKeys>.by_id: map keys must be strings, not int"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace schematest
