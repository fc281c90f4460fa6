/*
 * Pins the exact bytes of both renderings of a tool record, so a change in spacing, bullets, key
 * order or escaping fails here. One full record goes through the text and the schema; smaller ones
 * then cover a tool without parameters, an empty help table, a repeated name and a value JSON
 * cannot carry.
 */
#include "tools/core/spec.h"

#include <limits>

#include <gtest/gtest.h>

#include "internal/jsonio/writer.h"

namespace tools {
namespace {

// The schema as the registry writes it: keys sorted, the program's escapes.
std::string text(const boost::json::object& o) {
  // Comparing written text makes insertion order irrelevant: renderProp sets type first, yet the
  // expected strings have description and enum before it.
  jsonio::Writer w;
  w.Value(o);
  return w.Take();
}

// Each row reaches a different branch. verbose has neither title nor help, and a default of false;
// mode has a help table that lacks raw and holds the unlisted extra; format has values but no
// table. The last example is all defaults, so its arguments are null.
Spec fullSpec() {
  return Spec{
      .Name = "host.service_status",
      .Summary = "Reports one rc.d service's state.",
      .When = "Before starting or stopping a service.",
      .HowToFill = "Give the service's rc.d name.",
      .Params =
          {
              {.Name = "service", .Title = "Service", .Help = "The rc.d name.", .Required = true},
              {.Name = "verbose", .Type = "boolean", .Default = false},
              {.Name = "mode",
               .Title = "Mode",
               .Help = "What to report.",
               .Enum = {"brief", "full", "raw"},
               .EnumHelp =
                   EnumHelpTable{{"brief", "One line."}, {"full", "Everything."}, {"extra", "Not offered."}}},
              {.Name = "format", .Enum = {"text", "json"}},
          },
      .Examples =
          {
              {.Title = "Status of sshd", .Args = boost::json::object{{"service", "sshd"}}},
              {.Args = boost::json::object{{"service", "a<b"}, {"mode", "full"}}},
              {},
          },
      .Related = {"host.service_start", "host.service_stop"},
  };
}

// Values without help, such as raw, end without a dash. In the second example mode comes before
// service, though the record gives them the other way round.
TEST(Spec, DescriptionByteForByte) {
  EXPECT_EQ(fullSpec().RenderDescription(),
            "Reports one rc.d service's state.\n"
            "\n"
            "When: Before starting or stopping a service.\n"
            "\n"
            "How to fill:\n"
            "Give the service's rc.d name.\n"
            "\n"
            "Arguments:\n"
            "• service — Service (required): The rc.d name.\n"
            "• verbose — verbose (optional)\n"
            "• mode — Mode (optional): What to report.\n"
            "  Allowed values:\n"
            "  - brief — One line.\n"
            "  - full — Everything.\n"
            "  - raw\n"
            "• format — format (optional)\n"
            "  Allowed values:\n"
            "  - text\n"
            "  - json\n"
            "\n"
            "Examples:\n"
            "• Status of sshd → {\"service\":\"sshd\"}\n"
            "• Example 2 → {\"mode\":\"full\",\"service\":\"a\\u003cb\"}\n"
            "• Example 3 → {}\n"
            "\n"
            "Next: host.service_start → host.service_stop");
}

// format has no help table, so it gets enum but no description and no x-enum members. extra shows
// up in x-enumHelp alone. Untitled examples keep an empty title here, where the text numbers them.
TEST(Spec, InputSchemaByteForByte) {
  EXPECT_EQ(
      text(fullSpec().RenderSchema()),
      R"({"examples":[{"service":"sshd"},{"mode":"full","service":"a\u003cb"},{}],)"
      R"("properties":{)"
      R"("format":{"enum":["text","json"],"type":"string"},)"
      R"("mode":{"description":"What to report.\nAllowed values:\n• brief — One line.\n• full — Everything.\n• raw",)"
      R"("enum":["brief","full","raw"],"title":"Mode","type":"string",)"
      R"("x-enumDescriptions":["One line.","Everything.",""],)"
      R"("x-enumHelp":{"brief":"One line.","extra":"Not offered.","full":"Everything."}},)"
      R"("service":{"description":"The rc.d name.","title":"Service","type":"string"},)"
      R"("verbose":{"default":false,"type":"boolean"}},)"
      R"("required":["service"],"type":"object",)"
      R"("x-examples":[{"arguments":{"service":"sshd"},"title":"Status of sshd"},)"
      R"({"arguments":{"mode":"full","service":"a\u003cb"},"title":""},{"arguments":{},"title":""}]})");
}

// The example is in the text, while the schema has neither examples nor x-examples.
TEST(Spec, NoParametersIsClosedAndExamplesStayInTheText) {
  Spec s{.Name = "host.info",
         .Summary = "Facts.",
         .Examples = {{.Title = "All", .Args = boost::json::object{}}}};
  EXPECT_EQ(s.RenderDescription(), "Facts.\n\nArguments: none — call with {}.\n\nExamples:\n• All → {}");
  EXPECT_EQ(text(s.RenderSchema()), R"({"additionalProperties":false,"properties":{},"type":"object"})");
}

// Two values give two empty help strings. With EnumHelp unset, only enum and type would be
// written.
TEST(Spec, EmptyHelpTableStillListsValuesInTheSchema) {
  Param p{.Name = "tier", .Enum = {"hour", "day"}, .EnumHelp = EnumHelpTable{}};
  EXPECT_EQ(text(p.renderProp()),
            R"({"description":"Allowed values:\n• hour\n• day","enum":["hour","day"],"type":"string",)"
            R"("x-enumDescriptions":["",""],"x-enumHelp":{}})");
}

// The first parameter's help is gone from the result, which shows that the property was replaced
// and not merged.
TEST(Spec, LaterParameterOfTheSameNameWinsAndOpenSchemaHasNoRequired) {
  Spec s{.Params = {{.Name = "a", .Help = "first"}, {.Name = "a", .Type = "integer"}}};
  EXPECT_EQ(text(s.RenderSchema()), R"({"properties":{"a":{"type":"integer"}},"type":"object"})");
}

// One NaN turns the whole argument object into {}, not just x. The text starts with two line
// breaks because the summary is empty.
TEST(Spec, ArgumentsJSONCannotCarryAreShownAsEmpty) {
  Spec s{.Params = {{.Name = "x"}},
         .Examples = {
             {.Title = "bad", .Args = boost::json::object{{"x", std::numeric_limits<double>::quiet_NaN()}}}}};
  EXPECT_EQ(s.RenderDescription(), "\n\nArguments:\n• x — x (optional)\n\nExamples:\n• bad → {}");
}

}  // namespace
}  // namespace tools
