/*
 * Declares the command tables of seven flat groups as compile-time constants and exposes them
 * packed through FlatGroups. Each ops::Op row gives a command word, an HTTP method, a path
 * template with braced segments such as {org}, a boolean and a help line. The boolean is true only
 * on POST, PUT or PATCH rows, though not on all of them; account close, for example, is a POST
 * with false. Paths span several prefixes: account organization reaches /identity/v1, and org
 * account-scps reaches /organizations/v1/accounts/{account}. kGroups binds each operation array to
 * a group word, alias words and a short help line, and a static_assert on the packed rows stops
 * the build if they are invalid.
 */
#include "Morix/cli/extension/groups.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace zelk::morix {
namespace {

// account
constexpr ops::Op kAccountOps[] = {
    {"directory", "GET", "/accounts/v1", false, "List all accounts (admin directory)"},
    {"provision", "POST", "/accounts/v1/provision", true, "Provision a member account in your organization"},
    {"provision-batch", "POST", "/accounts/v1/provision/batch", true, "Provision member accounts in a batch"},
    {"provision-job", "GET", "/accounts/v1/provision/batch/{batch}", false, "Get a batch provisioning job"},
    {"provision-jobs", "GET", "/accounts/v1/provision/jobs", false, "List provisioning jobs"},
    {"organization", "GET", "/identity/v1/accounts/{account}/organization", false,
     "Get the account's resident organization"},
    {"get", "GET", "/accounts/v1/{account}", false, "Get an account"},
    {"update", "PUT", "/accounts/v1/{account}", true, "Update an account"},
    {"set-status", "PUT", "/accounts/v1/{account}/status", true, "Set an account's status"},
    {"close", "POST", "/accounts/v1/{account}/close", false, "Close an account"},
    {"reopen", "POST", "/accounts/v1/{account}/reopen", false, "Reopen a closed account"},
    {"suspend", "POST", "/accounts/v1/{account}/suspend", false, "Suspend an account"},
    {"restore", "POST", "/accounts/v1/{account}/restore", false, "Restore a suspended account"},
    {"service-installations", "GET", "/accounts/v1/{account}/service-installations", false,
     "List account service installations"},
    {"install-service", "POST", "/accounts/v1/{account}/service-installations", true,
     "Install a service into an account"},
    {"provision-job-status", "GET", "/accounts/v1/provision/jobs/{job}", false, "Poll a single provisioning job"},
};

// org
constexpr ops::Op kOrgOps[] = {
    {"directory", "GET", "/organizations/v1", false, "List all organizations"},
    {"create", "POST", "/organizations/v1", true, "Create an organization"},
    {"get", "GET", "/organizations/v1/{org}", false, "Get an organization"},
    {"update", "PUT", "/organizations/v1/{org}", true, "Update an organization"},
    {"delete", "DELETE", "/organizations/v1/{org}", false, "Delete an organization"},
    {"tree", "GET", "/organizations/v1/{org}/tree", false, "Get the organization tree"},
    {"scp-list", "GET", "/organizations/v1/{org}/scps", false, "List SCPs"},
    {"scp-create", "POST", "/organizations/v1/{org}/scps", true, "Create an SCP"},
    {"scp-get", "GET", "/organizations/v1/{org}/scps/{scp}", false, "Get an SCP"},
    {"scp-update", "PUT", "/organizations/v1/{org}/scps/{scp}", true, "Update an SCP"},
    {"scp-delete", "DELETE", "/organizations/v1/{org}/scps/{scp}", false, "Delete an SCP"},
    {"scp-attachments", "GET", "/organizations/v1/{org}/scps/{scp}/attachments", false, "List SCP attachments"},
    {"scp-attach", "POST", "/organizations/v1/{org}/scps/{scp}/attachments", true, "Attach an SCP to a target"},
    {"scp-detach", "DELETE", "/organizations/v1/{org}/scps/{scp}/attachments/{target-type}/{target-id}", false,
     "Detach an SCP from a target"},
    {"accounts", "GET", "/organizations/v1/{org}/accounts", false, "List member accounts"},
    {"account-get", "GET", "/organizations/v1/{org}/accounts/{account}", false, "Get an organization member account"},
    {"account-update", "PUT", "/organizations/v1/{org}/accounts/{account}", true,
     "Update an organization member account"},
    {"account-suspend", "POST", "/organizations/v1/{org}/accounts/{account}/suspend", false,
     "Suspend an organization member account"},
    {"account-restore", "POST", "/organizations/v1/{org}/accounts/{account}/restore", false,
     "Restore an organization member account"},
    {"remove-account", "DELETE", "/organizations/v1/{org}/accounts/{account}", false, "Remove a member account"},
    {"move-account", "PUT", "/organizations/v1/{org}/accounts/{account}/ou", true, "Move a member account to an OU"},
    {"ou-list", "GET", "/organizations/v1/{org}/ous", false, "List OUs"},
    {"ou-create", "POST", "/organizations/v1/{org}/ous", true, "Create an OU"},
    {"ou-batch", "POST", "/organizations/v1/{org}/ous/batch", true, "Apply a batch of OU changes"},
    {"ou-get", "GET", "/organizations/v1/{org}/ous/{ou}", false, "Get an OU"},
    {"ou-update", "PUT", "/organizations/v1/{org}/ous/{ou}", true, "Update an OU"},
    {"ou-delete", "DELETE", "/organizations/v1/{org}/ous/{ou}", false, "Delete an OU"},
    {"ou-accounts", "GET", "/organizations/v1/{org}/ous/{ou}/accounts", false, "List accounts in an OU"},
    {"leave", "POST", "/organizations/v1/{org}/leave", false, "Leave an organization"},
    {"invite-create", "POST", "/organizations/v1/{org}/member-accounts/invitations", true, "Invite a member account"},
    {"invite-list", "GET", "/organizations/v1/{org}/member-accounts/invitations", false,
     "List member-account invitations"},
    {"invite-accept", "POST", "/organizations/v1/{org}/member-accounts/invitations/{invite}/accept", false,
     "Accept a member-account invitation"},
    {"invite-decline", "POST", "/organizations/v1/{org}/member-accounts/invitations/{invite}/decline", false,
     "Decline a member-account invitation"},
    {"delegation-list", "GET", "/organizations/v1/{org}/delegations", false, "List account delegations"},
    {"delegation-create", "POST", "/organizations/v1/{org}/delegations", true, "Create an account delegation"},
    {"delegation-delete", "DELETE", "/organizations/v1/{org}/delegations/{delegation}", false,
     "Delete an account delegation"},
    {"service-installations", "GET", "/organizations/v1/{org}/service-installations", false,
     "List org service installations"},
    {"install-service", "POST", "/organizations/v1/{org}/service-installations", true,
     "Install a service into an organization"},
    {"delegated-admins", "GET", "/organizations/v1/{org}/delegated-admins", false, "List delegated administrators"},
    {"register-delegated-admin", "POST", "/organizations/v1/{org}/delegated-admins", true,
     "Register a delegated administrator"},
    {"deregister-delegated-admin", "DELETE", "/organizations/v1/{org}/delegated-admins/{service}", false,
     "Deregister a delegated administrator"},
    {"reparent-ou", "PATCH", "/organizations/v1/{org}/ous/{ou}/parent", true, "Reparent an OU"},
    {"account-scps", "GET", "/organizations/v1/accounts/{account}/scps", false,
     "List effective SCPs constraining an account"},
};

// quota
constexpr ops::Op kQuotaOps[] = {
    {"my-quotas", "GET", "/quota/v1/accounts/me/quotas", false, "List your account quotas"},
    {"my-requests", "GET", "/quota/v1/accounts/me/quota-requests", false, "List your quota requests"},
    {"request", "POST", "/quota/v1/accounts/me/quota-requests", true, "Submit a quota request"},
    {"org-quotas", "GET", "/quota/v1/organizations/{org}/quotas", false, "List org quotas"},
    {"org-quota-get", "GET", "/quota/v1/organizations/{org}/quotas/{quota}", false, "Get an org quota"},
    {"org-requests", "GET", "/quota/v1/organizations/{org}/quota-requests", false, "List org quota requests"},
    {"org-request", "POST", "/quota/v1/organizations/{org}/quota-requests", true, "Submit an org quota request"},
    {"org-request-delete", "DELETE", "/quota/v1/organizations/{org}/quota-requests/{request}", false,
     "Delete an org quota request"},
    {"defaults", "GET", "/quota/v1/defaults", false, "Get the quota defaults catalog"},
    {"plans", "GET", "/quota/v1/plans", false, "List quota plans"},
    {"plan-get", "GET", "/quota/v1/plans/{plan}", false, "Get a quota plan"},
};

// audit
constexpr ops::Op kAuditOps[] = {
    {"list", "GET", "/audit/v1/me", false, "Your recent audit events"},
    {"account-events", "GET", "/audit/v1/accounts/{account}/events", false, "List an account's audit events"},
    {"event", "GET", "/audit/v1/events/{event}", false, "Get an audit event by id"},
};

// developer
constexpr ops::Op kDeveloperOps[] = {
    {"create", "POST", "/developer/v1/services", true, "Register a developer service"},
    {"list", "GET", "/developer/v1/services", false, "List developer services"},
    {"get", "GET", "/developer/v1/services/{service}", false, "Get a developer service"},
    {"delete", "DELETE", "/developer/v1/services/{service}", false, "Delete a developer service"},
    {"submit", "POST", "/developer/v1/services/{service}/submit", false, "Submit a service for review"},
    {"review", "GET", "/developer/v1/services/{service}/review", false, "Get a service's review status"},
    {"credentials", "GET", "/developer/v1/services/{service}/credentials", false, "Get a service's credentials"},
    {"rotate-credentials", "POST", "/developer/v1/services/{service}/credentials:rotate", false,
     "Rotate a service's credentials"},
    {"test-user-create", "POST", "/developer/v1/test-users", true,
     "Create a sandbox test operator (headless account_id-bearing user)"},
    {"test-user-list", "GET", "/developer/v1/test-users", false, "List sandbox test operators"},
    {"test-user-delete", "DELETE", "/developer/v1/test-users/{user}", false, "Delete a sandbox test operator"},
};

// service-catalog
constexpr ops::Op kServiceCatalogOps[] = {
    {"list", "GET", "/service-catalog/v1/services", false, "Browse the service catalog"},
    {"get", "GET", "/service-catalog/v1/services/{service}", false, "Get a catalog service"},
    {"installation", "GET", "/service-catalog/v1/installations/{installation}", false, "Get an installation"},
    {"uninstall", "DELETE", "/service-catalog/v1/installations/{installation}", false, "Uninstall an installation"},
};

// wendlock
constexpr ops::Op kWendlockOps[] = {
    {"application", "GET", "/wendlock/v1/applications/{app}", false, "Get a Wendlock application"},
    {"launch-link", "POST", "/wendlock/v1/launch-links", true, "Create a launch link"},
    {"redeem", "POST", "/wendlock/v1/launches/redeem", true, "Redeem a launch"},
    {"validate-launch-ticket", "POST", "/wendlock/v1/launch-tickets/validate", true, "Validate a launch ticket"},
};

// Alias words for the account row in kGroups, here just the plural. Namespace-scope constexpr
// storage keeps them alive for the whole run, however the group row refers to them. A word added
// here that is already another group's word or alias would be carried by two rows.
constexpr std::string_view kAccountAliases[] = {"accounts"};
// These three words go on the org row. The word "organization" also appears inside kAccountOps, as
// the operation that GETs /identity/v1/accounts/{account}/organization. The two uses sit at
// different levels, group word versus operation word.
constexpr std::string_view kOrgAliases[] = {"orgs", "organization", "organizations"};
// This is the only alias of developer, a shortening of the group word. Its table mixes service
// commands and test-user commands, and the latter carry a test-user- prefix so they stay apart
// from the service words create, list, get and delete.
constexpr std::string_view kDeveloperAliases[] = {"dev"};
// This is the only alias of service-catalog. Its uninstall row deletes an installation by id,
// while the install-service rows of the account and org groups are the ones that POST new
// installations.
constexpr std::string_view kServiceCatalogAliases[] = {"catalog"};

// Each row gives the group word, its alias words, a short help line and the operation table, in
// the order groups.h documents for FlatGroups. The quota, audit and wendlock rows pass {} for no
// aliases. Source rows inside a group are not alphabetical, and the static_assert below accepts
// that; account, for example, ends with provision-job-status after install-service. Words such as
// directory, service-installations and install-service repeat across account and org, but each is
// distinct within its own table.
constexpr ops::GroupTable kGroups[] = {
    {"account", kAccountAliases, "Account control-plane commands.", kAccountOps},
    {"org", kOrgAliases, "Organization control-plane commands.", kOrgOps},
    {"quota", {}, "Quota read/request commands.", kQuotaOps},
    {"audit", {}, "Audit read commands.", kAuditOps},
    {"developer", kDeveloperAliases, "Developer service registration commands.", kDeveloperOps},
    {"service-catalog", kServiceCatalogAliases, "Service catalog discovery/install commands.", kServiceCatalogOps},
    {"wendlock", {}, "Wendlock application launch commands.", kWendlockOps},
};

// Checked on the packed form, the rows the program reads.
static_assert(ops::ValidTables(ops::Packed<kGroups>));

}  // namespace

// Returns ops::Packed<kGroups>, the same rows the static_assert above validated, so what callers
// read is what compilation checked. Its content is fixed at compile time.
ops::GroupList FlatGroups() { return ops::Packed<kGroups>; }

}  // namespace zelk::morix
