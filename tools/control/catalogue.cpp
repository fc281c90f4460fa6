/*
 * Builds the group's table of tools: the description, input schema and handler of each, with the
 * planner for those host.preflight covers. The parameters live in one map, controlParams(), which
 * feeds the published specs, the decoding rules of the service tools and strayArgument(), so that
 * what is advertised and what is accepted come from the same list. Rows() wraps one shared Control
 * in the handlers, gathers the names of the planned tools once the other rows exist, and adds
 * host.preflight last because its schema lists those names. The lookup tables are function-local
 * statics, built on first use.
 */
#include <algorithm>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "tools/control/internal.h"
#include "tools/core/args.h"
#include "tools/core/kept.h"

namespace tools::control {

namespace {

// An example host name, under a domain kept for documentation.
constexpr const char* kExampleHost = "web1.example.org";

// Being a local static, the parameter is built when controlParams() first asks for it, so the map
// does not depend on the order in which globals are initialised. The other parameter functions
// below work the same way.
const Param& nameParam() {
  static const Param p{
      .Name = "name",
      .Title = "Service",
      .Help = "the service's name, from host.service_list: the file name of its rc.d script, e.g. sshd",
      .Type = "string",
      .Required = true};
  return p;
}

const Param& onceParam() {
  static const Param p{
      .Name = "once",
      .Title = "Even if not enabled",
      .Help =
          "do it this once even though the service is not enabled in rc.conf (rc's onestart / "
          "onerestart). Leave false to have a service that is not enabled refused",
      .Type = "boolean",
      .Default = boost::json::value(false)};
  return p;
}

// Belongs to stop, restart and disable, the tools that can cut off access. Start and enable do not
// take it, so host.preflight refuses it for them even when it is false.
const Param& allowLockoutParam() {
  static const Param p{
      .Name = "allowLockout",
      .Title = "Allow for a way into the host",
      .Help =
          "required to be true for a service that is a way into this host (see protected in "
          "host.capabilities), such as sshd. Has no effect on the agent's own service, which is "
          "always refused",
      .Type = "boolean",
      .Default = boost::json::value(false)};
  return p;
}

// Required by both power tools. host.preflight's copy is optional, since its one schema also has
// to admit service calls that have no confirm.
const Param& confirmParam() {
  static const Param p{
      .Name = "confirm",
      .Title = "This host's name",
      .Help =
          "the name of the host you mean to take down, exactly as host.capabilities gives it in "
          "confirm_with. A call that names any other host is refused",
      .Type = "string",
      .Required = true};
  return p;
}

// kGrace fills two places in the help: the threshold below which a delay is raised, and the wait
// that results. The schema's own range is written as literals in closeInputAs, so look there too
// when these constants change.
const Param& delayParam() {
  static const Param p{
      .Name = "delaySeconds",
      .Title = "Delay (seconds)",
      .Help = fmt::format("how long to wait before the host goes down, 0 to {} seconds. Anything under {}, "
                          "including the default 0, waits {} seconds",
                          power::kMaxDelay.count(), power::kGrace.count(), power::kGrace.count()),
      .Type = "integer",
      .Default = boost::json::value(0)};
  return p;
}

// Neither required nor given a default, so a caller can leave it out. The length in the help comes
// from kMaxReason, while the schema's maxLength is a literal in closeInputAs.
const Param& reasonParam() {
  static const Param p{
      .Name = "reason",
      .Title = "Reason",
      .Help = fmt::format("why, in one line of at most {} characters; written to the service log",
                          power::kMaxReason),
      .Type = "string"};
  return p;
}

// Gives a reference to static storage in both cases, so callers may keep its address. An unknown
// tool and one without parameters look the same here: both give an empty list, and a misspelt name
// raises no error.
const std::vector<Param>& paramsOf(std::string_view tool) {
  static const std::vector<Param> none;
  auto it = controlParams().find(tool);
  return it == controlParams().end() ? none : it->second;
}

// Builds the arguments of an example call: {{"name", "nginx"}} becomes the object {"name":
// "nginx"}. Values are copied, because an initializer list only gives const access, and a repeated
// key would keep its last value.
boost::json::value args(std::initializer_list<std::pair<const char*, boost::json::value>> kv) {
  boost::json::object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

// AdjustSchema is handed a function that takes the schema alone, so these two fix the flag of
// closeInputAs: true for a tool that acts on a service name, false for host.preflight.
void closeInput(boost::json::object& schema) { closeInputAs(schema, true); }
void closePreflightInput(boost::json::object& schema) { closeInputAs(schema, false); }

// host.preflight's copy of a shared parameter: optional, with the tools it
// applies to after its help.
Param forPreflight(Param p, const char* appliesTo) {
  // p is a copy, so the shared static parameter stays required for the tools themselves. One
  // schema serves all the planned tools here: were name still required, a preflight of host.reboot
  // would have to send one.
  p.Required = false;
  p.Help += fmt::format(" ({})", appliesTo);
  return p;
}

}  // namespace

// Maps a tool to its bare verb, host.service_stop to "stop". Tools that are not in the map, such
// as host.service_list and host.reboot, give an empty string, which means there is no verb and not
// that the call failed.
std::string guardVerb(std::string_view tool) {
  static const std::map<std::string, std::string, std::less<>> verbs = {
      {"host.service_start", "start"},     {"host.service_stop", "stop"},
      {"host.service_restart", "restart"}, {"host.service_enable", "enable"},
      {"host.service_disable", "disable"},
  };
  auto it = verbs.find(tool);
  return it == verbs.end() ? std::string() : it->second;
}

// Besides naming the action, membership here decides routing: preflight sends a tool found in this
// map to planPower and the rest to planService. Note that host.shutdown maps to "poweroff", so the
// tool name can't be cut down to get the action.
const std::map<std::string, power::Action, std::less<>>& powerActions() {
  static const std::map<std::string, power::Action, std::less<>> actions = {{"host.reboot", "reboot"},
                                                                            {"host.shutdown", "poweroff"}};
  return actions;
}

// Adding a parameter to a tool here puts it in that tool's spec and lets it past strayArgument. A
// new name also needs a field in the argument structs that are decoded, a forPreflight entry in
// preflightSpec, and a line in closeInputAs if its values have limits.
const std::map<std::string, std::vector<Param>, std::less<>>& controlParams() {
  static const std::map<std::string, std::vector<Param>, std::less<>> params = {
      {"host.service_list", {}},
      {"host.service_status", {nameParam()}},
      {"host.service_start", {nameParam(), onceParam()}},
      {"host.service_stop", {nameParam(), allowLockoutParam()}},
      {"host.service_restart", {nameParam(), onceParam(), allowLockoutParam()}},
      {"host.service_enable", {nameParam()}},
      {"host.service_disable", {nameParam(), allowLockoutParam()}},
      {"host.reboot", {confirmParam(), delayParam(), reasonParam()}},
      {"host.shutdown", {confirmParam(), delayParam(), reasonParam()}},
  };
  return params;
}

// Finds the first argument sent that the tool does not take, by name only, whatever its value. For
// host.service_stop with action, name and once, action is skipped, name is in the list, and once
// is returned. preflight reads an empty answer as nothing stray.
std::string strayArgument(std::string_view tool, const std::map<std::string, jsonio::Verbatim>& args) {
  const auto& params = paramsOf(tool);
  // The map walks its names in byte order, so the answer is the same on
  // every call with the same arguments.
  for (const auto& entry : args) {
    const std::string& name = entry.first;
    // action is host.preflight's own argument and is in no tool's list, so without this skip every
    // preflight would be refused for it.
    if (name == "action") continue;
    bool takes = std::any_of(params.begin(), params.end(), [&](const Param& p) { return p.Name == name; });
    if (!takes) return name;
  }
  return "";
}

// Closes the schema to undeclared arguments and adds value limits. The limits of all the tools are
// listed together, and those for parameters a tool lacks fall away: host.service_stop has name
// tightened, while confirm, delaySeconds and reason are passed over. additionalProperties is set
// first, so it also holds for a schema without properties.
void closeInputAs(boost::json::object& schema, bool serviceName) {
  schema["additionalProperties"] = false;
  auto* props = schema.if_contains("properties");
  if (props == nullptr || !props->is_object()) return;
  auto& p = props->as_object();
  auto set = [&p](const char* name,
                  std::initializer_list<std::pair<const char*, boost::json::value>> limits) {
    // if_contains finds a property without creating it. Indexing with p[name] instead would add an
    // empty delaySeconds to the schema of a service tool and so advertise an argument it does not
    // take.
    auto* prop = p.if_contains(name);
    if (prop == nullptr || !prop->is_object()) return;
    for (const auto& [k, v] : limits) prop->as_object()[k] = v;
  };
  set("name", {{"maxLength", 64}});
  // The first character may not be a dot or a dash, so "sshd" and "_x" match but "-x" and ".." do
  // not. host.preflight goes without this rule: its schema leaves name optional and only caps it
  // at 64 characters.
  if (serviceName) set("name", {{"minLength", 1}, {"pattern", "^[A-Za-z0-9_][A-Za-z0-9_.-]*$"}});
  set("confirm", {{"maxLength", 255}});
  set("delaySeconds", {{"minimum", 0}, {"maximum", 86400}});
  set("reason", {{"maxLength", 200}});
}

namespace {

Spec capabilitiesSpec() {
  return Spec{
      .Name = "host.capabilities",
      .Summary =
          "What this agent offers on this host: every tool, whether it changes anything, whether it works "
          "here and "
          "why not if it does not, the services it protects, the limits it works within, the name "
          "host.reboot and "
          "host.shutdown take as confirmation, and the usage history: each series, its unit and whether this "
          "host has it, and each range with its step and how far back it reaches. Read-only.",
      .When =
          "Before showing controls for a host. Ask what is offered instead of assuming: a tool that is "
          "served everywhere can still be unavailable on one machine -- in a jail, or without root.",
      .Related = {"host.service_list", "host.preflight"},
  };
}

Spec serviceListSpec() {
  return Spec{
      .Name = "host.service_list",
      .Summary =
          "Every service on this host -- each rc.d script in /etc/rc.d and /usr/local/etc/rc.d -- with its "
          "description, the rc.conf variable that enables it, whether it is enabled and which file says so, "
          "whether it is running, and whether the agent protects it. Read from the scripts, rc.conf and "
          "pidfiles; nothing is run.",
      .When =
          "To show a host's services, or to find the name the other service tools take. running is \"yes\", "
          "\"no\" or \"unknown\": it comes from the pidfile, and a service whose script declares none is "
          "\"unknown\" -- ask host.service_status, which asks the script. note says what could not be read.",
      .Related = {"host.service_status", "host.preflight"},
  };
}

Spec serviceStatusSpec() {
  return Spec{
      .Name = "host.service_status",
      .Summary =
          "One service in full, and what its own script says when asked whether it is running (service NAME "
          "onestatus). Changes nothing.",
      .When =
          "When host.service_list says running is unknown, or before and after changing a service. "
          "status.exit_code 0 means the script says it is running; status.output is what it printed.",
      .Params = paramsOf("host.service_status"),
      .Examples = {{"Is sshd running?", args({{"name", "sshd"}})}},
      .Related = {"host.service_restart"},
      .AdjustSchema = closeInput,
  };
}

// Shared by start, stop and restart, which differ in wording and parameters. tool must be spelled
// as in controlParams(): any other name would publish a spec without parameters. The example sends
// name alone, as once and allowLockout are optional.
Spec serviceRunSpec(const char* tool, const char* summary, const char* when, const char* example) {
  return Spec{
      .Name = tool,
      .Summary = summary,
      .When = when,
      .HowToFill =
          "Ask host.preflight first with the same arguments to see what would happen. A script that exits "
          "non-zero is an error, with the end of what it printed.",
      .Params = paramsOf(tool),
      .Examples = {{example, args({{"name", "nginx"}})}},
      .Related = {"host.service_status"},
      .AdjustSchema = closeInput,
  };
}

// The counterpart for enable and disable. It is kept apart from serviceRunSpec because the advice
// differs: these answer with a change to rc.conf, not with the exit code and output of a script.
Spec serviceEnableSpec(const char* tool, const char* summary, const char* when, const char* example) {
  return Spec{
      .Name = tool,
      .Summary = summary,
      .When = when,
      .HowToFill =
          "change.file says which rc.conf was written, and change.changed whether anything was: setting "
          "what is already set writes nothing.",
      .Params = paramsOf(tool),
      .Examples = {{example, args({{"name", "nginx"}})}},
      .Related = {"host.service_status"},
      .AdjustSchema = closeInput,
  };
}

// own is the tool's first sentences and must end with a full stop, since the text on init is
// appended straight after it. The confirm in the example is a documentation host, so copying the
// example unchanged does not name a real machine.
Spec powerSpec(const char* tool, const char* own, const char* example) {
  return Spec{
      .Name = tool,
      .Summary =
          std::string(own) + " Done by signalling init, as shutdown(8) does, so /etc/rc.shutdown runs.",
      .When =
          "Only when you mean this machine. confirm must be this host's name; anything else is refused and "
          "nothing happens. Not offered in a jail or when the agent is not root.",
      .HowToFill =
          "1) Read confirm_with from host.capabilities and send it as confirm.\n"
          "2) Ask host.preflight first to see what would happen.\n"
          "3) The answer comes back before the host goes down; scheduled.at is when. host.power_cancel "
          "withdraws it until then.",
      .Params = paramsOf(tool),
      .Examples = {{example,
                    args({{"confirm", kExampleHost}, {"delaySeconds", 60}, {"reason", "kernel update"}})}},
      .Related = {"host.power_cancel"},
      .AdjustSchema = closeInput,
  };
}

Spec powerCancelSpec() {
  return Spec{
      .Name = "host.power_cancel",
      .Summary = "Withdraw the reboot or power-off that is scheduled, if init has not been signalled yet.",
      .When =
          "After host.reboot or host.shutdown with a delay, to call it off. cancelled is false when nothing "
          "was scheduled. Once init has been signalled the host is going down and this is refused.",
  };
}

// tools becomes the enum of action, copied as it stands now, so the list has to be complete before
// this is called. The help for each value is written by hand: a newly planned tool enters the enum
// by itself but needs its own line here.
Spec preflightSpec(const std::vector<std::string>& tools) {
  Param action{
      .Name = "action",
      .Title = "Tool",
      .Help = "the tool you are about to call",
      .Type = "string",
      .Required = true,
      .Enum = tools,
      .EnumHelp = EnumHelpTable{
          {"host.service_list", "list every service"},
          {"host.service_status", "ask one service whether it is running (needs name)"},
          {"host.service_start", "start a service (needs name; takes once)"},
          {"host.service_stop", "stop a service (needs name; takes allowLockout)"},
          {"host.service_restart", "restart a service (needs name; takes once, allowLockout)"},
          {"host.service_enable", "make a service start at boot (needs name)"},
          {"host.service_disable", "stop a service starting at boot (needs name; takes allowLockout)"},
          {"host.reboot", "reboot the host (needs confirm; takes delaySeconds, reason)"},
          {"host.shutdown", "power the host off (needs confirm; takes delaySeconds, reason)"},
      }};
  // action is the only required parameter. The others are the shared ones made optional, and the
  // tools named beside each repeat controlParams() in words, so both need the same edit.
  return Spec{
      .Name = "host.preflight",
      .Summary =
          "Whether a control tool is offered on this host and what it would do with these arguments, without "
          "doing it. Changes nothing, runs nothing, signals nothing.",
      .When =
          "Right before any service or power tool, with the arguments you are about to send. offered says "
          "whether the tool works on this host at all; viable whether this call would go ahead; blockers why "
          "not; would what it does. The tool itself applies the same checks, so a blocker here is the "
          "refusal there.",
      .HowToFill =
          "Set action to the tool you are about to call, and exactly the arguments you will give it: an "
          "argument that tool does not take is refused here as it is there, whatever its value.",
      .Params = {action, forPreflight(nameParam(), "service tools other than host.service_list"),
                 forPreflight(onceParam(), "host.service_start, host.service_restart"),
                 forPreflight(allowLockoutParam(),
                              "host.service_stop, host.service_restart, host.service_disable"),
                 forPreflight(confirmParam(), "host.reboot, host.shutdown"),
                 forPreflight(delayParam(), "host.reboot, host.shutdown"),
                 forPreflight(reasonParam(), "host.reboot, host.shutdown")},
      .Examples = {{"Before stopping sshd", args({{"action", "host.service_stop"}, {"name", "sshd"}})},
                   {"Before a reboot", args({{"action", "host.reboot"}, {"confirm", kExampleHost}})}},
      .AdjustSchema = closePreflightInput,
  };
}

}  // namespace

// Makes the table once from d. One const Control is owned jointly by the handlers and planners
// through shared_ptr, so it lives as long as any row does and the local variables here may go.
std::vector<Row> Rows(const Deps& d) {
  auto c = std::make_shared<const Control>(d);
  // host.preflight answers for every row that has a plan, in table order;
  // it reads that list once the table is made.
  auto planned = std::make_shared<std::vector<std::string>>();
  // A row host.preflight offers: whether it changes the host, and its plan.
  auto offered = [c, planned](Row row, bool changes) {
    row.changes = changes;
    // Captures the pointer to the list, not its contents: the list is still empty when this runs
    // and is filled further down. A copy taken here would make every plan refuse its action as
    // unknown.
    row.plan = [c, planned](std::string_view raw) { return c->preflight(raw, *planned); };
    return row;
  };
  // A changing row host.preflight does not offer.
  auto changing = [](Row row) {
    row.changes = true;
    return row;
  };
  // Takes the tool's name and returns the handler for it, which keeps its own copy of the string
  // because it runs long after this call. serviceArgs is one struct for several tools, so the
  // decoding rules are also given the list of parameters this tool takes.
  auto serviceRun = [c](std::string tool) {
    return [c, tool](const mcp::Context& ctx, std::string_view raw) -> base::Result<mcp::Reply> {
      serviceArgs a;
      if (auto err = decodeArgs(raw, a, controlRules(&paramsOf(tool)))) return err;
      return replyOf(c->serviceRun(&ctx, tool, a));
    };
  };
  // Same shape as serviceRun, for the two tools that edit rc.conf and do not run a script. The
  // tool name passed on is what tells enable from disable.
  auto serviceEnable = [c](std::string tool) {
    return [c, tool](const mcp::Context& ctx, std::string_view raw) -> base::Result<mcp::Reply> {
      serviceArgs a;
      if (auto err = decodeArgs(raw, a, controlRules(&paramsOf(tool)))) return err;
      return replyOf(c->serviceEnable(&ctx, tool, a));
    };
  };
  // No parameter list is given to the rules here: host.reboot and host.shutdown both take confirm,
  // delaySeconds and reason, the same three that powerArgs holds.
  auto powerDown = [c](std::string tool) {
    return [c, tool](const mcp::Context& ctx, std::string_view raw) -> base::Result<mcp::Reply> {
      powerArgs a;
      if (auto err = decodeArgs(raw, a, controlRules())) return err;
      return replyOf(c->powerDown(&ctx, tool, a));
    };
  };
  // The kept reply sits behind a shared_ptr so that copies of this handler share one, and so that
  // a handler whose call operator is const can still update it.
  auto serviceList = [c, kept = std::make_shared<KeptReply<ServiceListReply>>()](
                         std::string_view raw) -> base::Result<mcp::Reply> {
    // Nothing is read from none; the decoding is done for its error, so that bad input is answered
    // before the services are read.
    NoArgs none;
    if (auto err = decodeArgs(raw, none, controlRules())) return err;
    // Read afresh; only the encoding is kept while it reads the same.
    return kept->Same(c->serviceList());
  };
  // The order here is the order of registration, and also that of the names host.preflight offers.
  // A row must go through offered() to get a plan; host.capabilities and host.power_cancel have
  // none.
  std::vector<Row> rows{
      Typed<CapabilitiesReply>(capabilitiesSpec(),
                               [c](std::string_view raw) -> base::Result<mcp::Reply> {
                                 NoArgs none;
                                 if (auto err = decodeArgs(raw, none, controlRules())) return err;
                                 // capabilities() returns a plain reply and not a Result: an
                                 // adapter that does not work shows up as a reason inside it, so
                                 // there is no error to pass on.
                                 return mcp::Reply(c->capabilities());
                               }),
      offered(readsOnly(Typed<ServiceListReply>(serviceListSpec(), serviceList)), false),
      offered(Typed<ServiceStatusReply>(serviceStatusSpec(),
                                        [c](std::string_view raw) { return replyOf(c->serviceStatus(raw)); }),
              false),
      offered(
          Typed<ServiceActionReply>(
              serviceRunSpec(
                  "host.service_start", "Start a service now, by its rc.d script (service NAME start).",
                  "To bring a service up. A service that is not enabled is refused, as rc refuses it: enable "
                  "it first, or pass once: true. Starting does not make it start at boot; "
                  "host.service_enable does.",
                  "Start nginx"),
              serviceRun("host.service_start")),
          true),
      offered(
          Typed<ServiceActionReply>(
              serviceRunSpec(
                  "host.service_stop",
                  "Stop a service now, by its rc.d script (service NAME onestop). Works whether or not the "
                  "service is enabled.",
                  "To take a service down. It will start again at boot if it is enabled; "
                  "host.service_disable changes that. The agent's own service is always refused, and a way "
                  "into the host such as sshd is refused without allowLockout: true.",
                  "Stop nginx"),
              serviceRun("host.service_stop")),
          true),
      offered(
          Typed<ServiceActionReply>(
              serviceRunSpec(
                  "host.service_restart",
                  "Stop and start a service, by its rc.d script (service NAME restart).",
                  "After changing a service's configuration. A service that is not enabled is refused unless "
                  "once: true. The agent's own service is always refused, and a way into the host such as "
                  "sshd is refused without allowLockout: true.",
                  "Restart nginx"),
              serviceRun("host.service_restart")),
          true),
      offered(
          Typed<ServiceEnableReply>(
              serviceEnableSpec(
                  "host.service_enable",
                  "Make a service start at boot, by setting its rc.conf variable to YES. The file is "
                  "rewritten atomically with everything else in it kept. Does not start the service.",
                  "To have a service come up with the host. Follow with host.service_start to bring it up "
                  "now.",
                  "Enable nginx at boot"),
              serviceEnable("host.service_enable")),
          true),
      offered(Typed<ServiceEnableReply>(
                  serviceEnableSpec(
                      "host.service_disable",
                      "Stop a service starting at boot, by setting its rc.conf variable to NO. The file is "
                      "rewritten atomically with everything else in it kept. Does not stop the service.",
                      "To keep a service down across reboots. The agent's own service is always refused, and "
                      "a way into the host such as sshd is refused without allowLockout: true.",
                      "Disable nginx at boot"),
                  serviceEnable("host.service_disable")),
              true),
      offered(
          Typed<PowerReply>(powerSpec("host.reboot",
                                      "Reboot this host: every service is stopped in order, then the machine "
                                      "restarts.",
                                      "Reboot for a new kernel"),
                            powerDown("host.reboot")),
          true),
      offered(Typed<PowerReply>(
                  powerSpec("host.shutdown",
                            "Power this host off: every service is stopped in order, then the machine halts "
                            "and turns off. It stays off until someone turns it on.",
                            "Power off for maintenance"),
                  powerDown("host.shutdown")),
              true),
      changing(Typed<PowerCancelReply>(
          powerCancelSpec(),
          [c](const mcp::Context& ctx, std::string_view raw) -> base::Result<mcp::Reply> {
            // Cancelling takes no arguments, not even confirm: it withdraws whatever is scheduled.
            NoArgs none;
            if (auto err = decodeArgs(raw, none, controlRules())) return err;
            return replyOf(c->powerCancel(&ctx));
          })),
  };
  *planned = plannedActions(rows);
  // Added after the list is filled, because preflightSpec copies the names into its enum at once.
  // It follows that host.preflight is not in its own list and can't be asked about itself. The
  // handler reads the same shared list as the planners, so the enum and the check in preflight()
  // agree.
  rows.push_back(Typed<PreflightReply>(preflightSpec(*planned), [c, planned](std::string_view raw) {
    return replyOf(c->preflight(raw, *planned));
  }));
  // Nothing writes to the planned list from here on; the handlers only read it.
  return rows;
}

}  // namespace tools::control
