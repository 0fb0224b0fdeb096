/*
 * Declares the marketplace's command tables at compile time. Each operation row gives a verb, an
 * HTTP method, a path whose {names} are its placeholders, whether a body is sent, and a short help
 * text. Each group row binds a name, an alias list, a short help and its operation array, and
 * kGroups lists the nine groups in registration order. A static_assert checks the packed form of
 * kGroups, and Groups returns that same packed form, so a row that fails the check fails the
 * build. The tests pin each group's row count and body count, so adding, removing or reflagging a
 * row means updating them.
 */
#include "tarnel/cli/extension/groups.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "cli/extension/ops/table.h"

namespace zelk::tarnel {
namespace {

// entitlements
constexpr ops::Op kEntitlementsOps[] = {
    {"requests-list", "GET", "/v1/entitlements/requests", false, "List license requests"},
    {"requests-create", "POST", "/v1/entitlements/requests", true, "Create a license request (draft)"},
    {"requests-get", "GET", "/v1/entitlements/requests/{request}", false, "Get a license request"},
    {"requests-submit", "POST", "/v1/entitlements/requests/{request}/submit", true, "Submit a request for decision"},
    {"requests-decision", "POST", "/v1/entitlements/requests/{request}/decision", true, "Approve/deny a request"},
    {"requests-issue", "POST", "/v1/entitlements/requests/{request}/issue", true, "Issue a grant from a request"},
    {"requests-ledger", "GET", "/v1/entitlements/requests/{request}/ledger", false, "Get a request's audit ledger"},
    {"grant-assign", "POST", "/v1/entitlements/grants/{grant}/assignments", true, "Assign grant capacity"},
    {"assignment-unassign", "POST", "/v1/entitlements/assignments/{assignment}/unassign", true,
     "Unassign an assignment"},
    {"grant-revoke", "POST", "/v1/entitlements/grants/{grant}/revoke", true, "Revoke a grant"},
    {"grant-renew", "POST", "/v1/entitlements/grants/{grant}/renew", true, "Renew a grant"},
};

// commerce
constexpr ops::Op kCommerceOps[] = {
    {"overview", "GET", "/v1/commerce/overview", false, "Account commerce overview"},
    {"profile-update", "PUT", "/v1/commerce/profile", true, "Update the billing profile"},
    {"change-preview", "POST", "/v1/commerce/changes/preview", true, "Preview a commercial change"},
    {"change-confirm", "POST", "/v1/commerce/changes/{change}/confirm", true, "Confirm a previewed change"},
};

// licensing
constexpr ops::Op kLicensingOps[] = {
    {"requests-list", "GET", "/v1/integrations/licensing/requests", false, "Poll pending licensing requests"},
    {"request-decision", "POST", "/v1/integrations/licensing/requests/{request}/decisions", true,
     "Post an integrator decision"},
    {"request-compensation", "POST", "/v1/integrations/licensing/requests/{request}/compensations", true,
     "Post a compensation/rollback"},
    {"changes-list", "GET", "/v1/integrations/licensing/changes", false, "Poll the licensing change feed"},
    {"webhook-register", "POST", "/v1/integrations/licensing/webhooks", true, "Register an integrator webhook"},
    {"sandbox-scenario", "POST", "/v1/integrations/licensing/sandbox/scenarios/{scenario}", true,
     "Trigger a sandbox test scenario"},
};

// rollouts
constexpr ops::Op kRolloutsOps[] = {
    {"preview", "POST", "/v1/rollouts/previews", true, "Preview a rollout plan"},
    {"create", "POST", "/v1/rollouts", true, "Create a rollout"},
    {"list", "GET", "/v1/rollouts", false, "List rollouts"},
    {"get", "GET", "/v1/rollouts/{rollout}", false, "Get a rollout"},
    // The help holds the U+2026 ellipsis.
    {"action", "POST", "/v1/rollouts/{rollout}/actions", true, "Drive a rollout (start/pause/\xE2\x80\xA6)"},
    {"outcome", "POST", "/v1/rollouts/{rollout}/outcomes", true, "Report a device outcome"},
    {"reconcile", "POST", "/v1/rollouts/{rollout}/reconcile", false, "Force reconcile a rollout"},
    {"platform-health", "GET", "/v1/rollouts/platform/health", false, "Rollout platform health"},
};

// publisher
constexpr ops::Op kPublisherOps[] = {
    {"profile-create", "POST", "/v1/publisher/profiles", true, "Create a publisher profile"},
    {"profile-me", "GET", "/v1/publisher/profiles/me", false, "Get my publisher profile"},
    {"product-create", "POST", "/v1/publisher/products", true, "Create a product"},
    {"product-list", "GET", "/v1/publisher/products", false, "List products"},
    {"product-get", "GET", "/v1/publisher/products/{product}", false, "Get a product"},
    {"release-create", "POST", "/v1/publisher/products/{product}/releases", true, "Create a release"},
    {"release-list", "GET", "/v1/publisher/products/{product}/releases", false, "List releases"},
    {"release-get", "GET", "/v1/publisher/releases/{release}", false, "Get a release"},
    {"release-submit", "POST", "/v1/publisher/releases/{release}/submit", false, "Submit a release for review"},
    {"review-get", "GET", "/v1/publisher/reviews/{review}", false, "Get a review status"},
    {"review-withdraw", "POST", "/v1/publisher/reviews/{review}/withdraw", false, "Withdraw a review"},
    {"review-decision", "POST", "/v1/publisher/reviews/{review}/decision", true, "Publisher-side review decision"},
    {"release-channel", "POST", "/v1/publisher/releases/{release}/channel", true, "Set a release channel"},
    {"offer-create", "POST", "/v1/publisher/products/{product}/offers", true, "Create an offer"},
    {"rollout-request", "POST", "/v1/publisher/releases/{release}/rollout-requests", true, "Request a rollout"},
    {"rollout-request-get", "GET", "/v1/publisher/rollout-requests/{request}", false, "Get a rollout request"},
    {"release-lifecycle", "POST", "/v1/publisher/releases/{release}/lifecycle", true, "Transition release lifecycle"},
    {"release-history", "GET", "/v1/publisher/releases/{release}/history", false, "Get release history"},
};

// marketplace
constexpr ops::Op kMarketplaceOps[] = {
    {"list", "GET", "/v1/public/listings", false, "Browse marketplace listings"},
    {"get", "GET", "/v1/public/listings/{listing}", false, "Get a listing detail"},
};

// inventory
constexpr ops::Op kInventoryOps[] = {
    {"list", "GET", "/v1/account/applications", false, "List acquired applications"},
    {"get", "GET", "/v1/account/applications/{provisioning}", false, "Get an acquired application"},
    {"assign", "POST", "/v1/account/applications/{provisioning}/assignments", true,
     "Assign an application to a terminal"},
    {"reclaim", "POST", "/v1/account/applications/{provisioning}/assignments/{assignment}/reclaim", false,
     "Reclaim an assignment"},
};

// app-provisioning
constexpr ops::Op kAppProvisioningOps[] = {
    {"create", "POST", "/v1/provisioning", true, "Create a provisioning (acquire)"},
    {"assign", "POST", "/v1/provisioning/{provisioning}/assign", true, "Assign provisioned capacity"},
    {"unassign", "POST", "/v1/provisioning/{provisioning}/unassign", true, "Unassign provisioned capacity"},
    {"configure-url", "GET", "/v1/provisioning/{provisioning}/configure-url", false, "Get the configure/entry URL"},
    {"request-vote", "POST", "/v1/provisioning-requests/{request}/vote", true, "Vote on a provisioning request"},
};

// signing-keys
constexpr ops::Op kSigningKeysOps[] = {
    {"platform", "GET", "/v1/signing-keys/platform", false, "Org-wide artifact-signing public key"},
    {"tenant", "GET", "/v1/signing-keys/tenants/{slug}", false, "Per-tenant signing public key"},
};

// Each alias list is its own named constexpr array so a group row can refer to it; every list here
// holds exactly one alias, and the group test expects these exact strings, such as licenses for
// entitlements.
constexpr std::string_view kEntitlementsAliases[] = {"licenses"};
// The commerce group answers to billing as well; renaming an alias changes what users type and
// what the group test expects.
constexpr std::string_view kCommerceAliases[] = {"billing"};
// rollouts takes ota; its table has eight rows, four of which send a body: preview, create, action
// and outcome.
constexpr std::string_view kRolloutsAliases[] = {"ota"};
// publisher takes kovit; its table is the largest, with eighteen rows, eight of which send a body.
constexpr std::string_view kPublisherAliases[] = {"kovit"};
// marketplace takes listings; both of its rows are GET reads with no body.
constexpr std::string_view kMarketplaceAliases[] = {"listings"};
// app-provisioning takes acquire; four of its five rows send a body, and configure-url, the GET,
// is the one that does not.
constexpr std::string_view kAppProvisioningAliases[] = {"acquire"};
// signing-keys takes keys; both of its rows are GETs, and one of them carries the {slug}
// placeholder.
constexpr std::string_view kSigningKeysAliases[] = {"keys"};

// Row order here is the registration order that Groups returns, and the test reads Groups()[0] as
// entitlements, so reordering rows changes what every index sees. licensing and inventory pass {}
// and so have no alias. Four POST rows send no body: rollouts reconcile, publisher release-submit
// and review-withdraw, and inventory reclaim; the test expects exactly that set. Only two texts
// leave ASCII, the em dash in the licensing short help and the ellipsis in the rollouts action
// help, and both are written as escaped UTF-8 bytes.
constexpr ops::GroupTable kGroups[] = {
    {"entitlements", kEntitlementsAliases,
     "Plevantrix: license request lifecycle + grants/assignments", kEntitlementsOps},
    {"commerce", kCommerceAliases, "Plevantrix: account billing profile & commercial changes", kCommerceOps},
    // The short help holds the U+2014 em dash.
    {"licensing", {}, "Integrator licensing-API (AK/SK) \xE2\x80\x94 poll requests, post decisions", kLicensingOps},
    {"rollouts", kRolloutsAliases, "Skervane: OTA rollout lifecycle (preview/create/drive/reconcile)", kRolloutsOps},
    {"publisher", kPublisherAliases, "Kovit: publisher profiles, products, releases, reviews, offers", kPublisherOps},
    {"marketplace", kMarketplaceAliases, "Gantrimeade: public marketplace listing browse", kMarketplaceOps},
    {"inventory", {}, "Plevantrix: account's acquired applications + terminal assignments", kInventoryOps},
    {"app-provisioning", kAppProvisioningAliases,
     "Plevantrix: acquire/assign application provisioning + request voting", kAppProvisioningOps},
    {"signing-keys", kSigningKeysAliases, "(public discovery): artifact-signing public keys", kSigningKeysOps},
};

// Checked on the packed form, the rows the program reads.
static_assert(ops::ValidTables(ops::Packed<kGroups>));

}  // namespace

// Returns the packed form that the static_assert above checked, so callers only ever see rows that
// passed it; the entitlements group, for example, reports 11 rows, 8 of which send a body.
ops::GroupList Groups() { return ops::Packed<kGroups>; }

}  // namespace zelk::tarnel
