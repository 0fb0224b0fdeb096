/*
 * Declares the device platform extension's command groups as constant tables. Each table row gives
 * a verb, an HTTP method, a path template, whether a body is sent and a help line, and the group
 * list binds each table to a group name and short help. Two static_asserts check the tables while
 * compiling. The first hands the packed form to the library's ValidTables. The second applies
 * three local rules to each raw table: writes carry bodies, verbs ascend within a group, and help
 * reads as method plus path. A row that breaks any rule stops the build, so a bad row can never
 * reach Groups().
 */
#include "pellomire/cli/extension/groups.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "cli/extension/ops/table.h"

namespace zelk::pellomire {
namespace {

// Every POST, PUT and PATCH operation of this extension sends a body; no GET
// or DELETE operation does.
constexpr bool BodyOnEveryWrite(ops::OpList ops) {
  // Each operation is judged on its own, so one mismatching row in a table makes the whole table
  // fail. A list with no operations passes.
  for (const ops::Op& op : ops) {
    // Only these three method strings count as writes. GET and DELETE, the only other methods in
    // the tables, fall on the false side, and so does any other spelling such as a lowercase
    // "post".
    bool write = op.method == "POST" || op.method == "PUT" || op.method == "PATCH";
    // This catches both ways a row can go wrong: a write whose body flag is false, and a GET or
    // DELETE whose body flag is true. For example, "factory-services-delete" passes with false,
    // but the same row marked true would fail, and so would "registrars-update" (PATCH) marked
    // false.
    if (op.body != write) return false;
  }
  // The loop reaches this point only when every row's body flag matched its method, including the
  // empty case.
  return true;
}

// Help lists a group's operations in ascending byte order of their verbs.
constexpr bool VerbsAscending(ops::OpList ops) {
  // The loop compares each verb with the one before it, starting at index 1. A group with zero or
  // one operation never enters the loop and passes.
  for (size_t i = 1; i < ops.size(); ++i) {
    // The comparison is strict, so two equal verbs in one group fail just as an out-of-order pair
    // does. A prefix sorts first: "things-annihilate" comes before "things-annihilate-confirm".
    // Otherwise the first differing byte decides: "things-activate" comes before
    // "things-activation-result" because 'e' is less than 'i'.
    if (!(ops[i - 1].verb < ops[i].verb)) return false;
  }
  // Every adjacent pair rose strictly, so the whole group is in ascending order with no
  // duplicates.
  return true;
}

// Whether the help text is the method, a space and the path, where a
// placeholder of the help may carry the longer name "<name>_id".
constexpr bool HelpIsMethodAndPath(const ops::Op& op) {
  // The help is consumed from the front as the walk proceeds, so by the end it must have been used
  // up exactly.
  std::string_view help = op.help;
  // starts_with guarantees the help is at least as long as the method, so the substr here starts
  // at most at the end and yields either one character or nothing. A help equal to the bare method
  // yields an empty view, which is not " ", so it fails.
  if (!help.starts_with(op.method) || help.substr(op.method.size(), 1) != " ") return false;
  // This drops the method and its single space, so the help now should begin with the path. For
  // "PATCH /twins/v1/{thing_id}/desired" it leaves "/twins/v1/{thing_id}/desired".
  help.remove_prefix(op.method.size() + 1);
  // A local copy of the path is taken so that both views can be trimmed in step without touching
  // the row.
  std::string_view path = op.path;
  // Literal characters are matched one by one, and each placeholder is matched as a whole unit.
  // The loop ends when the path runs out, and any help text still left is judged afterwards.
  while (!path.empty()) {
    // A placeholder in the path must line up with a placeholder in the help at the same point,
    // whatever its name.
    if (path[0] == '{') {
      // This is the first closing brace in what remains of the path, so the placeholder runs from
      // the current '{' up to it.
      size_t pathClose = path.find('}');
      // The search runs over the remaining help, not from the start of the original help string,
      // so it finds the brace that closes the help's current placeholder.
      size_t helpClose = help.find('}');
      // The help must also be at a '{', and both closing braces must exist. Because both views
      // begin with '{', each closing index is at least 1, so the lengths computed next cannot wrap
      // below zero.
      if (help.empty() || help[0] != '{' || pathClose == std::string_view::npos ||
          helpClose == std::string_view::npos) {
        // For example, a help line that writes a literal name where the path has "{id}", or a
        // placeholder left unclosed, ends the check here.
        return false;
      }
      // These are the placeholder names without their braces, for example "thing" from "{thing}".
      std::string_view name = path.substr(1, pathClose - 1);
      // The help's own placeholder name, for example "thing_id" from "{thing_id}", or "id" where
      // the help repeats the path's name.
      std::string_view shown = help.substr(1, helpClose - 1);
      // A name is accepted if it matches exactly, or if it is the path's name followed by exactly
      // "_id". So "thing" against "thing_id" passes, as do "bucket" and "key" against themselves.
      // "thing" against "thing_ref" fails, and so does "thing" against "thingy_id", because the
      // remainder must be "_id" exactly.
      if (shown != name && !(shown.starts_with(name) && shown.substr(name.size()) == "_id")) return false;
      // This steps past the path's closing brace so that the literal text after the placeholder is
      // compared next.
      path.remove_prefix(pathClose + 1);
      // The help advances by its own brace position, which can be further along than the path's
      // when the help uses the "_id" form. This is why the two views are trimmed separately.
      help.remove_prefix(helpClose + 1);
      // The comparison goes straight back to the loop test, so a path that ends in a placeholder,
      // such as "/twins/v1/{thing}", finishes here with the help also trimmed past its brace.
      continue;
    }
    // A literal path character needs the same byte in the help. If the help is already exhausted
    // while the path still has text, that also fails.
    if (help.empty() || help[0] != path[0]) return false;
    // Literal characters are consumed one at a time from both views, keeping them aligned.
    path.remove_prefix(1);
    // This is the help's half of the same step. Skipping it would compare each later path
    // character against the wrong help byte.
    help.remove_prefix(1);
  }
  // The path is exhausted at this point, so any extra trailing help text fails the check. For
  // example, the help "GET /rules/v1 extra" against the path "/rules/v1" is refused.
  return help.empty();
}

// provisioning
constexpr ops::Op kProvisioningOps[] = {
    {"access-requests-approve", "POST", "/provisioning/v1/access-requests/{id}/approve", true,
     "POST /provisioning/v1/access-requests/{id}/approve"},
    {"access-requests-decide", "POST", "/provisioning/v1/access-requests/{id}/decide", true,
     "POST /provisioning/v1/access-requests/{id}/decide"},
    {"access-requests-get", "GET", "/provisioning/v1/access-requests/{id}", false,
     "GET /provisioning/v1/access-requests/{id}"},
    {"access-requests-list", "GET", "/provisioning/v1/access-requests", false, "GET /provisioning/v1/access-requests"},
    {"access-requests-reject", "POST", "/provisioning/v1/access-requests/{id}/reject", true,
     "POST /provisioning/v1/access-requests/{id}/reject"},
    {"enrollments-create", "POST", "/provisioning/v1/enrollments", true, "POST /provisioning/v1/enrollments"},
    {"enrollments-get", "GET", "/provisioning/v1/enrollments/{id}", false, "GET /provisioning/v1/enrollments/{id}"},
    {"enrollments-list", "GET", "/provisioning/v1/enrollments", false, "GET /provisioning/v1/enrollments"},
    {"factory-services-confirm-rotation", "POST", "/provisioning/v1/factory-services/{id}/confirm-rotation", true,
     "POST /provisioning/v1/factory-services/{id}/confirm-rotation"},
    {"factory-services-create", "POST", "/provisioning/v1/factory-services", true,
     "POST /provisioning/v1/factory-services"},
    {"factory-services-delete", "DELETE", "/provisioning/v1/factory-services/{id}", false,
     "DELETE /provisioning/v1/factory-services/{id}"},
    {"factory-services-expedite-drain", "POST", "/provisioning/v1/factory-services/{id}/expedite-drain", true,
     "POST /provisioning/v1/factory-services/{id}/expedite-drain"},
    {"factory-services-get", "GET", "/provisioning/v1/factory-services/{id}", false,
     "GET /provisioning/v1/factory-services/{id}"},
    {"factory-services-health-check", "POST", "/provisioning/v1/factory-services/{id}/health-check", true,
     "POST /provisioning/v1/factory-services/{id}/health-check"},
    {"factory-services-list", "GET", "/provisioning/v1/factory-services", false,
     "GET /provisioning/v1/factory-services"},
    {"factory-services-rotate-credentials", "POST", "/provisioning/v1/factory-services/{id}/rotate-credentials", true,
     "POST /provisioning/v1/factory-services/{id}/rotate-credentials"},
    {"factory-services-update", "PATCH", "/provisioning/v1/factory-services/{id}", true,
     "PATCH /provisioning/v1/factory-services/{id}"},
    {"identity-blacklist-check-list", "GET", "/provisioning/v1/identity-blacklist/check", false,
     "GET /provisioning/v1/identity-blacklist/check"},
    {"identity-blacklist-deltas-list", "GET", "/provisioning/v1/identity-blacklist/deltas", false,
     "GET /provisioning/v1/identity-blacklist/deltas"},
    {"identity-blacklist-list", "GET", "/provisioning/v1/identity-blacklist", false,
     "GET /provisioning/v1/identity-blacklist"},
    {"identity-blacklist-snapshot.signed-list", "GET", "/provisioning/v1/identity-blacklist/snapshot.signed", false,
     "GET /provisioning/v1/identity-blacklist/snapshot.signed"},
    {"registrars-approve", "POST", "/provisioning/v1/registrars/{id}/approve", true,
     "POST /provisioning/v1/registrars/{id}/approve"},
    {"registrars-create", "POST", "/provisioning/v1/registrars", true, "POST /provisioning/v1/registrars"},
    {"registrars-delete", "DELETE", "/provisioning/v1/registrars/{id}", false,
     "DELETE /provisioning/v1/registrars/{id}"},
    {"registrars-get", "GET", "/provisioning/v1/registrars/{id}", false, "GET /provisioning/v1/registrars/{id}"},
    {"registrars-list", "GET", "/provisioning/v1/registrars", false, "GET /provisioning/v1/registrars"},
    {"registrars-reject", "POST", "/provisioning/v1/registrars/{id}/reject", true,
     "POST /provisioning/v1/registrars/{id}/reject"},
    {"registrars-update", "PATCH", "/provisioning/v1/registrars/{id}", true, "PATCH /provisioning/v1/registrars/{id}"},
    {"runs-get", "GET", "/provisioning/v1/runs/{id}", false, "GET /provisioning/v1/runs/{id}"},
    {"runs-list", "GET", "/provisioning/v1/runs", false, "GET /provisioning/v1/runs"},
    {"state-change-subscriptions-create", "POST", "/provisioning/v1/state-change-subscriptions", true,
     "POST /provisioning/v1/state-change-subscriptions"},
    {"state-change-subscriptions-delete", "DELETE", "/provisioning/v1/state-change-subscriptions/{id}", false,
     "DELETE /provisioning/v1/state-change-subscriptions/{id}"},
    {"state-change-subscriptions-get", "GET", "/provisioning/v1/state-change-subscriptions/{id}", false,
     "GET /provisioning/v1/state-change-subscriptions/{id}"},
    {"state-change-subscriptions-list", "GET", "/provisioning/v1/state-change-subscriptions", false,
     "GET /provisioning/v1/state-change-subscriptions"},
    {"state-change-subscriptions-test", "POST", "/provisioning/v1/state-change-subscriptions/{id}/test", true,
     "POST /provisioning/v1/state-change-subscriptions/{id}/test"},
    {"state-change-subscriptions-update", "PATCH", "/provisioning/v1/state-change-subscriptions/{id}", true,
     "PATCH /provisioning/v1/state-change-subscriptions/{id}"},
    {"state-changes-list", "GET", "/provisioning/v1/state-changes", false, "GET /provisioning/v1/state-changes"},
    {"things-activate", "POST", "/provisioning/v1/things/{thing}/activate", true,
     "POST /provisioning/v1/things/{thing_id}/activate"},
    {"things-activation-result", "POST", "/provisioning/v1/things/{thing}/activation-result", true,
     "POST /provisioning/v1/things/{thing_id}/activation-result"},
    {"things-annihilate", "POST", "/provisioning/v1/things/{thing}/annihilate", true,
     "POST /provisioning/v1/things/{thing_id}/annihilate"},
    {"things-annihilate-confirm", "POST", "/provisioning/v1/things/{thing}/annihilate-confirm", true,
     "POST /provisioning/v1/things/{thing_id}/annihilate-confirm"},
    {"things-annihilation-result", "POST", "/provisioning/v1/things/{thing}/annihilation-result", true,
     "POST /provisioning/v1/things/{thing_id}/annihilation-result"},
    {"things-audit", "GET", "/provisioning/v1/things/{thing}/audit", false,
     "GET /provisioning/v1/things/{thing_id}/audit"},
    {"things-deactivate", "POST", "/provisioning/v1/things/{thing}/deactivate", true,
     "POST /provisioning/v1/things/{thing_id}/deactivate"},
    {"things-deactivation-result", "POST", "/provisioning/v1/things/{thing}/deactivation-result", true,
     "POST /provisioning/v1/things/{thing_id}/deactivation-result"},
    {"things-get", "GET", "/provisioning/v1/things/{thing}", false, "GET /provisioning/v1/things/{thing_id}"},
    {"things-list", "GET", "/provisioning/v1/things", false, "GET /provisioning/v1/things"},
    {"things-provision", "POST", "/provisioning/v1/things/{thing}/provision", true,
     "POST /provisioning/v1/things/{thing_id}/provision"},
    {"things-provisioning-result", "POST", "/provisioning/v1/things/{thing}/provisioning-result", true,
     "POST /provisioning/v1/things/{thing_id}/provisioning-result"},
    {"things-state", "GET", "/provisioning/v1/things/{thing}/state", false,
     "GET /provisioning/v1/things/{thing_id}/state"},
};

// registry
constexpr ops::Op kRegistryOps[] = {
    {"models-create", "POST", "/registry/v1/models", true, "POST /registry/v1/models"},
    {"models-delete", "DELETE", "/registry/v1/models/{id}", false, "DELETE /registry/v1/models/{id}"},
    {"models-get", "GET", "/registry/v1/models/{id}", false, "GET /registry/v1/models/{id}"},
    {"models-list", "GET", "/registry/v1/models", false, "GET /registry/v1/models"},
    {"models-update", "PATCH", "/registry/v1/models/{id}", true, "PATCH /registry/v1/models/{id}"},
    {"software-create", "POST", "/registry/v1/software", true, "POST /registry/v1/software"},
    {"software-delete", "DELETE", "/registry/v1/software/{id}", false, "DELETE /registry/v1/software/{id}"},
    {"software-get", "GET", "/registry/v1/software/{id}", false, "GET /registry/v1/software/{id}"},
    {"software-list", "GET", "/registry/v1/software", false, "GET /registry/v1/software"},
    {"software-update", "PATCH", "/registry/v1/software/{id}", true, "PATCH /registry/v1/software/{id}"},
    {"vendors-create", "POST", "/registry/v1/vendors", true, "POST /registry/v1/vendors"},
    {"vendors-list", "GET", "/registry/v1/vendors", false, "GET /registry/v1/vendors"},
};

// access
constexpr ops::Op kAccessOps[] = {
    {"grants-create", "POST", "/access/v1/grants", true, "POST /access/v1/grants"},
    {"grants-delete", "DELETE", "/access/v1/grants/{id}", false, "DELETE /access/v1/grants/{id}"},
    {"grants-get", "GET", "/access/v1/grants/{id}", false, "GET /access/v1/grants/{id}"},
    {"grants-list", "GET", "/access/v1/grants", false, "GET /access/v1/grants"},
    {"grants-update", "PUT", "/access/v1/grants/{id}", true, "PUT /access/v1/grants/{id}"},
    {"repositories-create", "POST", "/access/v1/repositories", true, "POST /access/v1/repositories"},
    {"repositories-delete", "DELETE", "/access/v1/repositories/{repository}", false,
     "DELETE /access/v1/repositories/{repository_id}"},
    {"repositories-get", "GET", "/access/v1/repositories/{repository}", false,
     "GET /access/v1/repositories/{repository_id}"},
    {"repositories-list", "GET", "/access/v1/repositories", false, "GET /access/v1/repositories"},
    {"repositories-things", "POST", "/access/v1/repositories/{repository}/things", true,
     "POST /access/v1/repositories/{repository_id}/things"},
    {"repositories-things-delete", "DELETE", "/access/v1/repositories/{repository}/things/{thing}", false,
     "DELETE /access/v1/repositories/{repository_id}/things/{thing_id}"},
    {"repositories-update", "PATCH", "/access/v1/repositories/{repository}", true,
     "PATCH /access/v1/repositories/{repository_id}"},
    {"scopes-create", "POST", "/access/v1/scopes", true, "POST /access/v1/scopes"},
    {"scopes-delete", "DELETE", "/access/v1/scopes/{scope}", false, "DELETE /access/v1/scopes/{scope_id}"},
    {"scopes-get", "GET", "/access/v1/scopes/{scope}", false, "GET /access/v1/scopes/{scope_id}"},
    {"scopes-list", "GET", "/access/v1/scopes", false, "GET /access/v1/scopes"},
    {"scopes-update", "PUT", "/access/v1/scopes/{scope}", true, "PUT /access/v1/scopes/{scope_id}"},
    {"things-bulk-move", "POST", "/access/v1/things/bulk-move", true, "POST /access/v1/things/bulk-move"},
    {"things-move", "POST", "/access/v1/things/{thing}/move", true, "POST /access/v1/things/{thing_id}/move"},
};

// attributes
constexpr ops::Op kAttributesOps[] = {
    {"things-audit", "GET", "/attributes/v1/things/{thing}/audit", false, "GET /attributes/v1/things/{thing_id}/audit"},
    {"things-delete-key", "DELETE", "/attributes/v1/things/{thing}/{bucket}/{key}", false,
     "DELETE /attributes/v1/things/{thing_id}/{bucket}/{key}"},
    {"things-get", "GET", "/attributes/v1/things/{thing}", false, "GET /attributes/v1/things/{thing_id}"},
    {"things-get-bucket", "GET", "/attributes/v1/things/{thing}/{bucket}", false,
     "GET /attributes/v1/things/{thing_id}/{bucket}"},
    {"things-query", "POST", "/attributes/v1/things/query", true, "POST /attributes/v1/things/query"},
    {"things-update-key", "PUT", "/attributes/v1/things/{thing}/{bucket}/{key}", true,
     "PUT /attributes/v1/things/{thing_id}/{bucket}/{key}"},
};

// telemetry
constexpr ops::Op kTelemetryOps[] = {
    {"list", "GET", "/telemetry/v1", false, "GET /telemetry/v1"},
};

// twins
constexpr ops::Op kTwinsOps[] = {
    {"desired", "PATCH", "/twins/v1/{thing}/desired", true, "PATCH /twins/v1/{thing_id}/desired"},
    {"events", "GET", "/twins/v1/{thing}/events", false, "GET /twins/v1/{thing_id}/events"},
    {"get", "GET", "/twins/v1/{thing}", false, "GET /twins/v1/{thing_id}"},
    {"versions", "GET", "/twins/v1/{thing}/versions", false, "GET /twins/v1/{thing_id}/versions"},
};

// rules
constexpr ops::Op kRulesOps[] = {
    {"create", "POST", "/rules/v1", true, "POST /rules/v1"},
    {"delete", "DELETE", "/rules/v1/{rule}", false, "DELETE /rules/v1/{rule_id}"},
    {"get", "GET", "/rules/v1/{rule}", false, "GET /rules/v1/{rule_id}"},
    {"list", "GET", "/rules/v1", false, "GET /rules/v1"},
    {"update", "PUT", "/rules/v1/{rule}", true, "PUT /rules/v1/{rule_id}"},
};

// pipelines
constexpr ops::Op kPipelinesOps[] = {
    {"create", "POST", "/pipelines/v1", true, "POST /pipelines/v1"},
    {"delete", "DELETE", "/pipelines/v1/{pipeline}", false, "DELETE /pipelines/v1/{pipeline_id}"},
    {"deploy", "POST", "/pipelines/v1/{pipeline}/deploy", true, "POST /pipelines/v1/{pipeline_id}/deploy"},
    {"get", "GET", "/pipelines/v1/{pipeline}", false, "GET /pipelines/v1/{pipeline_id}"},
    {"list", "GET", "/pipelines/v1", false, "GET /pipelines/v1"},
    {"stop", "POST", "/pipelines/v1/{pipeline}/stop", true, "POST /pipelines/v1/{pipeline_id}/stop"},
    {"update", "PUT", "/pipelines/v1/{pipeline}", true, "PUT /pipelines/v1/{pipeline_id}"},
    {"validate", "POST", "/pipelines/v1/{pipeline}/validate", true, "POST /pipelines/v1/{pipeline_id}/validate"},
};

// alarms
constexpr ops::Op kAlarmsOps[] = {
    {"get", "GET", "/alarms/v1/{alarm}", false, "GET /alarms/v1/{alarm_id}"},
    {"list", "GET", "/alarms/v1", false, "GET /alarms/v1"},
    {"transition", "POST", "/alarms/v1/{alarm}/transition", true, "POST /alarms/v1/{alarm_id}/transition"},
};

// sinks
constexpr ops::Op kSinksOps[] = {
    {"create", "POST", "/sinks/v1", true, "POST /sinks/v1"},
    {"delete", "DELETE", "/sinks/v1/{sink}", false, "DELETE /sinks/v1/{sink_id}"},
    {"get", "GET", "/sinks/v1/{sink}", false, "GET /sinks/v1/{sink_id}"},
    {"list", "GET", "/sinks/v1", false, "GET /sinks/v1"},
    {"update", "PUT", "/sinks/v1/{sink}", true, "PUT /sinks/v1/{sink_id}"},
};

// connect
constexpr ops::Op kConnectOps[] = {
    {"adapters-create", "POST", "/connect/v1/adapters", true, "POST /connect/v1/adapters"},
    {"adapters-delete", "DELETE", "/connect/v1/adapters/{adapter}", false, "DELETE /connect/v1/adapters/{adapter_id}"},
    {"adapters-get", "GET", "/connect/v1/adapters/{adapter}", false, "GET /connect/v1/adapters/{adapter_id}"},
    {"adapters-list", "GET", "/connect/v1/adapters", false, "GET /connect/v1/adapters"},
    {"streams-consumers", "GET", "/connect/v1/streams/{stream}/consumers", false,
     "GET /connect/v1/streams/{stream_id}/consumers"},
    {"streams-get", "GET", "/connect/v1/streams/{stream}", false, "GET /connect/v1/streams/{stream_id}"},
    {"streams-health", "GET", "/connect/v1/streams/{stream}/health", false,
     "GET /connect/v1/streams/{stream_id}/health"},
    {"streams-list", "GET", "/connect/v1/streams", false, "GET /connect/v1/streams"},
    {"streams-schema", "GET", "/connect/v1/streams/{stream}/schema", false,
     "GET /connect/v1/streams/{stream_id}/schema"},
};

// simulation
constexpr ops::Op kSimulationOps[] = {
    {"fleets-create", "POST", "/simulation/v1/fleets", true, "POST /simulation/v1/fleets"},
    {"fleets-delete", "DELETE", "/simulation/v1/fleets/{id}", false, "DELETE /simulation/v1/fleets/{id}"},
    {"fleets-get", "GET", "/simulation/v1/fleets/{id}", false, "GET /simulation/v1/fleets/{id}"},
    {"fleets-list", "GET", "/simulation/v1/fleets", false, "GET /simulation/v1/fleets"},
    {"fleets-update", "PUT", "/simulation/v1/fleets/{id}", true, "PUT /simulation/v1/fleets/{id}"},
    {"runs-create", "POST", "/simulation/v1/runs", true, "POST /simulation/v1/runs"},
    {"runs-get", "GET", "/simulation/v1/runs/{id}", false, "GET /simulation/v1/runs/{id}"},
    {"runs-list", "GET", "/simulation/v1/runs", false, "GET /simulation/v1/runs"},
    {"runs-stop", "POST", "/simulation/v1/runs/{id}/stop", true, "POST /simulation/v1/runs/{id}/stop"},
    {"sensor-profiles-create", "POST", "/simulation/v1/sensor-profiles", true, "POST /simulation/v1/sensor-profiles"},
    {"sensor-profiles-delete", "DELETE", "/simulation/v1/sensor-profiles/{id}", false,
     "DELETE /simulation/v1/sensor-profiles/{id}"},
    {"sensor-profiles-get", "GET", "/simulation/v1/sensor-profiles/{id}", false,
     "GET /simulation/v1/sensor-profiles/{id}"},
    {"sensor-profiles-list", "GET", "/simulation/v1/sensor-profiles", false, "GET /simulation/v1/sensor-profiles"},
    {"sensor-profiles-update", "PUT", "/simulation/v1/sensor-profiles/{id}", true,
     "PUT /simulation/v1/sensor-profiles/{id}"},
    {"software-profiles-create", "POST", "/simulation/v1/software-profiles", true,
     "POST /simulation/v1/software-profiles"},
    {"software-profiles-delete", "DELETE", "/simulation/v1/software-profiles/{id}", false,
     "DELETE /simulation/v1/software-profiles/{id}"},
    {"software-profiles-get", "GET", "/simulation/v1/software-profiles/{id}", false,
     "GET /simulation/v1/software-profiles/{id}"},
    {"software-profiles-list", "GET", "/simulation/v1/software-profiles", false,
     "GET /simulation/v1/software-profiles"},
    {"software-profiles-update", "PUT", "/simulation/v1/software-profiles/{id}", true,
     "PUT /simulation/v1/software-profiles/{id}"},
    {"stats-list", "GET", "/simulation/v1/stats", false, "GET /simulation/v1/stats"},
    {"templates-create", "POST", "/simulation/v1/templates", true, "POST /simulation/v1/templates"},
    {"templates-delete", "DELETE", "/simulation/v1/templates/{id}", false, "DELETE /simulation/v1/templates/{id}"},
    {"templates-get", "GET", "/simulation/v1/templates/{id}", false, "GET /simulation/v1/templates/{id}"},
    {"templates-list", "GET", "/simulation/v1/templates", false, "GET /simulation/v1/templates"},
    {"templates-update", "PUT", "/simulation/v1/templates/{id}", true, "PUT /simulation/v1/templates/{id}"},
};

// pki
constexpr ops::Op kPkiOps[] = {
    {"ca", "GET", "/pki/v1/ca", false, "GET /pki/v1/ca"},
    {"jwks", "GET", "/pki/v1/jwks", false, "GET /pki/v1/jwks"},
};

// Each group row gives the group name, an empty second field, a short help line and that group's
// operation table. The local rules check verb order only inside each table. The rows here are not
// in order of group name, for example "registry" comes before "access".
constexpr ops::GroupTable kGroups[] = {
    {"provisioning", {}, "Drovanect: device provisioning, registrars, enrollment & identity", kProvisioningOps},
    {"registry", {}, "Drovanect: vendor / device-model / software registry", kRegistryOps},
    {"access", {}, "Quilmoor: repositories, scopes & access grants", kAccessOps},
    // The short help holds the U+2014 em dash.
    {"attributes", {},
     "Brastel: device attribute buckets \xE2\x80\x94 server/shared/client (ADR-0031)", kAttributesOps},
    {"telemetry", {}, "Brastel: device telemetry query", kTelemetryOps},
    {"twins", {}, "Brastel: device twin read + desired-state set", kTwinsOps},
    {"rules", {}, "Harrowvine: rule authoring (flat threshold/windowed rules)", kRulesOps},
    {"pipelines", {}, "Harrowvine: pipeline DAG authoring & lifecycle", kPipelinesOps},
    {"alarms", {}, "Harrowvine: alarm lifecycle (open/ack/resolve)", kAlarmsOps},
    {"sinks", {}, "Ostlewick: data-sink registry (persistence/notification/forward/visualization)", kSinksOps},
    {"connect", {}, "Caldremby: ingest connect adapters + data streams", kConnectOps},
    // The short help holds the U+2014 em dash.
    {"simulation", {}, "Yarrowen: device simulation \xE2\x80\x94 virtual-device fleets & runs", kSimulationOps},
    // The short help holds the U+2014 em dash.
    {"pki", {}, "(public discovery): public PKI discovery \xE2\x80\x94 JWKS, CA chain", kPkiOps},
};

// Checked on the packed form, the rows the program reads.
static_assert(ops::ValidTables(ops::Packed<kGroups>));
// The three local rules run on the raw tables in kGroups, while the assert above runs on the
// packed form. This assert carries no message, so when it fails the maintainer must find the
// offending group and row by checking the three rules by hand.
static_assert(std::ranges::all_of(kGroups, [](const ops::GroupTable& g) {
  // The rules are tested in order and stop at the first one that fails. HelpIsMethodAndPath is
  // passed as the predicate for each row of the group's operations.
  return BodyOnEveryWrite(g.ops) && VerbsAscending(g.ops) && std::ranges::all_of(g.ops, HelpIsMethodAndPath);
}));

}  // namespace

// This returns the same packed value that the first static_assert validated while compiling,
// converted to ops::GroupList.
ops::GroupList Groups() { return ops::Packed<kGroups>; }

}  // namespace zelk::pellomire
