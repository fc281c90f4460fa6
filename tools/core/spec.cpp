/*
 * Renders one tool record in two forms: RenderDescription appends text sections in a fixed order,
 * and RenderSchema builds a JSON object, asking each Param for its own property. Both walk the
 * parameters, allowed values and examples in table order and take value help from one lookup. The
 * record is only read and nothing is cached, so the calls may come in either order.
 */
#include "tools/core/spec.h"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "internal/jsonio/writer.h"

namespace tools {

namespace {

// The help EnumHelp holds for value, empty when there is none.
std::string helpFor(const std::optional<EnumHelpTable>& table, const std::string& value) {
  // No table and no entry both give the empty string, so callers decide on the dash by that one
  // test.
  if (!table) return {};
  auto it = table->find(value);
  return it == table->end() ? std::string() : it->second;
}

// Absent arguments are shown and listed as the empty object.
boost::json::value argsOrEmpty(const boost::json::value& args) {
  return args.is_null() ? boost::json::value(boost::json::object{}) : args;
}

// The example's arguments as the program writes JSON (sorted keys, <>& and
// the two line separators escaped). Values JSON cannot carry give "{}".
std::string compactArgs(const boost::json::value& args) {
  jsonio::Writer w;
  w.Value(argsOrEmpty(args));
  if (w.error() || w.out().empty()) return "{}";
  return w.Take();
}

void appendParam(std::string& out, const Param& p) {
  out += "\n• ";
  out += p.Name;
  out += " — ";
  out += p.Title.empty() ? p.Name : p.Title;
  out += p.Required ? " (required)" : " (optional)";
  if (!p.Help.empty()) {
    out += ": ";
    out += p.Help;
  }
  // The text lists allowed values even without a help table; renderProp puts them in its
  // description only when there is one.
  if (p.Enum.empty()) return;
  out += "\n  Allowed values:";
  for (const auto& v : p.Enum) {
    out += "\n  - ";
    out += v;
    if (auto help = helpFor(p.EnumHelp, v); !help.empty()) {
      out += " — ";
      out += help;
    }
  }
}

}  // namespace

boost::json::object Param::renderProp() const {
  boost::json::object prop;
  prop["type"] = Type.empty() ? std::string("string") : Type;
  if (!Title.empty()) prop["title"] = Title;
  std::string description = Help;
  const bool listed = !Enum.empty() && EnumHelp.has_value();
  if (listed) {
    // The property's description spells the values out for clients that show
    // only descriptions; the text description has its own layout.
    description.clear();
    // The line break comes only with a help text, so the description never starts with an empty
    // line.
    if (!Help.empty()) description = Help + "\n";
    description += "Allowed values:";
    for (const auto& v : Enum) {
      description += "\n• " + v;
      if (auto help = helpFor(EnumHelp, v); !help.empty()) description += " — " + help;
    }
  }
  if (!description.empty()) prop["description"] = description;
  if (!Enum.empty()) {
    boost::json::array values;
    for (const auto& v : Enum) values.emplace_back(v);
    prop["enum"] = std::move(values);
  }
  if (listed) {
    boost::json::array helps;
    // Runs parallel to enum: a value without help still gets "", since skipping it would shift the
    // help of every later value.
    for (const auto& v : Enum) helps.emplace_back(helpFor(EnumHelp, v));
    prop["x-enumDescriptions"] = std::move(helps);
    boost::json::object table;
    // The table is written whole, so a key outside the allowed values still appears here.
    for (const auto& [v, help] : *EnumHelp) table[v] = help;
    prop["x-enumHelp"] = std::move(table);
  }
  // Tests whether a default was set, not its value, so false is written too.
  if (Default) prop["default"] = *Default;
  return prop;
}

std::string Spec::RenderDescription() const {
  // Each later section brings its own leading blank line, so one left out leaves no gap.
  std::string out = Summary;
  if (!When.empty()) out += "\n\nWhen: " + When;
  if (!HowToFill.empty()) out += "\n\nHow to fill:\n" + HowToFill;
  if (Params.empty()) {
    out += "\n\nArguments: none — call with {}.";
  } else {
    out += "\n\nArguments:";
    for (const auto& p : Params) appendParam(out, p);
  }
  if (!Examples.empty()) {
    out += "\n\nExamples:";
    for (size_t i = 0; i < Examples.size(); ++i) {
      const auto& ex = Examples[i];
      out += "\n• ";
      // The number is the place among all examples, titled ones included: an untitled second one
      // is "Example 2".
      out += ex.Title.empty() ? fmt::format("Example {}", i + 1) : ex.Title;
      out += " → ";
      out += compactArgs(ex.Args);
    }
  }
  if (!Related.empty()) {
    out += "\n\nNext: ";
    for (size_t i = 0; i < Related.size(); ++i) {
      if (i > 0) out += " → ";
      out += Related[i];
    }
  }
  return out;
}

boost::json::object Spec::RenderSchema() const {
  // Returns before the examples are reached, so a tool without parameters shows them only in its
  // description.
  if (Params.empty()) return EmptyObjectSchema();
  boost::json::object props;
  std::vector<std::string> required;
  for (const auto& p : Params) {
    // Replaces the whole property of an earlier parameter with this name; the two are not merged.
    props[p.Name] = p.renderProp();
    if (p.Required) required.push_back(p.Name);
  }
  boost::json::object schema = ObjectSchema(std::move(props), required);
  if (!Examples.empty()) {
    boost::json::array examples;
    boost::json::array titled;
    for (const auto& ex : Examples) {
      examples.push_back(argsOrEmpty(ex.Args));
      titled.push_back(boost::json::object{{"title", ex.Title}, {"arguments", argsOrEmpty(ex.Args)}});
    }
    schema["examples"] = std::move(examples);
    schema["x-examples"] = std::move(titled);
  }
  return schema;
}

boost::json::object EmptyObjectSchema() {
  return boost::json::object{
      {"type", "object"}, {"properties", boost::json::object{}}, {"additionalProperties", false}};
}

boost::json::object ObjectSchema(boost::json::object properties, const std::vector<std::string>& required) {
  boost::json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) {
    boost::json::array names;
    for (const auto& n : required) names.emplace_back(n);
    schema["required"] = std::move(names);
  }
  return schema;
}

}  // namespace tools
