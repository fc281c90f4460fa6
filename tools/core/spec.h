// A tool's documentation record. Every tool is described to its callers
// twice, by a description an AI agent reads to decide whether and how to call
// it and by a JSON Schema of its input that the client builds arguments from;
// both are rendered from this one record so they cannot disagree. Tool groups
// keep their records as tables and never change them after start-up.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tools {

// Help per allowed value. Whether the table is there at all (even empty)
// changes the input schema, so it is optional rather than merely empty.
using EnumHelpTable = std::map<std::string, std::string>;

// One argument of a tool. Every member of these records has an initializer
// so that a table row names only the members it sets.
struct Param {
  std::string Name{};   // the argument's JSON name
  std::string Title{};  // a short label; may be empty
  std::string Help{};   // a sentence or two; may be empty
  std::string Type{};   // the JSON Schema type name; empty means "string"
  bool Required = false;
  std::vector<std::string> Enum{};          // allowed values, in order; empty: any value
  std::optional<EnumHelpTable> EnumHelp{};  // help per allowed value
  std::optional<boost::json::value> Default{};

  // The argument's property in the input schema.
  boost::json::object renderProp() const;
};

// One example call. Args is a JSON object of argument name to value; null
// stands for no arguments and is shown as {}.
struct Example {
  std::string Title{};  // may be empty: the description numbers it instead
  boost::json::value Args{};
};

struct Spec {
  std::string Name{};  // for example "host.info"
  std::string Summary{};
  std::string When{};
  std::string HowToFill{};
  std::vector<Param> Params{};
  std::vector<Example> Examples{};
  std::vector<std::string> Related{};  // tools to call next
  // Changes the rendered input schema in place; how a tool family closes its
  // schema or adds length limits. May be empty.
  std::function<void(boost::json::object&)> AdjustSchema{};

  // The description text (without the reply schema that typed registration
  // appends).
  std::string RenderDescription() const;
  // The input schema. The registry writes it with its keys in sorted order.
  // AdjustSchema is not applied here: registration applies it.
  boost::json::object RenderSchema() const;
};

// {"type":"object","properties":{},"additionalProperties":false}: the schema
// of a tool without parameters.
boost::json::object EmptyObjectSchema();

// {"type":"object","properties":properties}, with "required" only when the
// list is not empty. The schema stays open: it has no additionalProperties.
boost::json::object ObjectSchema(boost::json::object properties, const std::vector<std::string>& required);

}  // namespace tools
