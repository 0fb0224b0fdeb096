/*
 * Holds the identity group's resource tables. Each ops::Op array lists one resource's operations,
 * each as a command word, an HTTP method, a path template under /identity/v1 with braced segments,
 * a boolean and a help line. kResources pairs each array with its resource word. Two compile-time
 * checks guard the tables: ResourcesSorted requires strictly ascending words as written, and
 * ops::ValidTables checks the packed rows. IdentityResources hands out the packed list directly,
 * and ResourceGroups wraps it in a single resource-group row, so both expose the same rows. As in
 * the flat groups, the boolean is true only on POST or PUT rows.
 */
#include "Morix/cli/extension/identity.h"

#include <algorithm>

namespace zelk::morix {

// -----------------------------------------------------------------------------
// Identity group resource tables.

namespace {

// Whether the resource words are unique and in ascending byte order, the
// order they are kept in (a new resource goes in its place).
constexpr bool ResourcesSorted(std::span<const ops::Resource> resources) {
  // Compares each neighbour pair from the second element on, so a span of zero or one resource
  // returns true without any comparison. The test is strict, so equal neighbours fail too, which
  // also rules out a duplicate word. In byte order a proper prefix sorts first, so "service-user"
  // must come before "service-user-credential-policy". For the same reason "group" precedes
  // "iam-group", and "role" precedes "root-credential" because 'l' is below 'o'.
  for (size_t i = 1; i < resources.size(); ++i) {
    if (!(resources[i - 1].word < resources[i].word)) return false;
  }
  // This return is reached only when every neighbour pair was ascending, which includes the empty
  // span.
  return true;
}

// access-key
constexpr ops::Op kAccessKeyOps[] = {
    {"expiring", "GET", "/identity/v1/accounts/{account}/access-keys/expiring", false,
     "List access keys nearing expiry"},
    {"unused", "GET", "/identity/v1/accounts/{account}/access-keys/unused", false, "List unused access keys"},
};

// assignment
constexpr ops::Op kAssignmentOps[] = {
    {"list", "GET", "/identity/v1/organizations/{org}/account-assignments", false, "List account assignments"},
    {"create", "POST", "/identity/v1/organizations/{org}/account-assignments", true, "Create an account assignment"},
    {"get", "GET", "/identity/v1/organizations/{org}/account-assignments/{assignment}", false,
     "Get an account assignment"},
    {"delete", "DELETE", "/identity/v1/organizations/{org}/account-assignments/{assignment}", false,
     "Delete an account assignment"},
};

// authorize
constexpr ops::Op kAuthorizeOps[] = {
    {"check", "POST", "/identity/v1/authorize", true, "Evaluate a single authorization decision"},
    {"batch", "POST", "/identity/v1/authorize/batch", true, "Evaluate a batch of authorization decisions"},
};

// credential
constexpr ops::Op kCredentialOps[] = {
    {"create", "POST", "/identity/v1/accounts/{account}/credentials", true, "Create an access-key credential"},
    {"list", "GET", "/identity/v1/accounts/{account}/credentials", false, "List access-key credentials"},
    {"get", "GET", "/identity/v1/accounts/{account}/credentials/{credential}", false, "Get an access-key credential"},
    {"update", "PUT", "/identity/v1/accounts/{account}/credentials/{credential}", true,
     "Update (activate/deactivate) an access-key credential"},
    {"rotate", "POST", "/identity/v1/accounts/{account}/credentials/{credential}/rotate", false,
     "Rotate an access-key credential"},
    {"delete", "DELETE", "/identity/v1/accounts/{account}/credentials/{credential}", false,
     "Delete an access-key credential"},
};

// delegation
constexpr ops::Op kDelegationOps[] = {
    {"create", "POST", "/identity/v1/accounts/{account}/delegations", true, "Create a delegation"},
    {"list", "GET", "/identity/v1/accounts/{account}/delegations", false, "List delegations granted by an account"},
    {"received", "GET", "/identity/v1/accounts/{account}/delegations/received", false,
     "List delegations received by an account"},
    {"delete", "DELETE", "/identity/v1/accounts/{account}/delegations/{delegation}", false, "Delete a delegation"},
};

// group
constexpr ops::Op kGroupOps[] = {
    {"list", "GET", "/identity/v1/organizations/{org}/groups", false, "List groups"},
    {"create", "POST", "/identity/v1/organizations/{org}/groups", true, "Create a group"},
    {"get", "GET", "/identity/v1/organizations/{org}/groups/{group}", false, "Get a group"},
    {"update", "PUT", "/identity/v1/organizations/{org}/groups/{group}", true, "Update a group"},
    {"delete", "DELETE", "/identity/v1/organizations/{org}/groups/{group}", false, "Delete a group"},
    {"members", "GET", "/identity/v1/organizations/{org}/groups/{group}/members", false, "List group members"},
    {"add-member", "POST", "/identity/v1/organizations/{org}/groups/{group}/members", true, "Add a group member"},
    {"remove-member", "DELETE", "/identity/v1/organizations/{org}/groups/{group}/members/{principal}", false,
     "Remove a group member"},
};

// iam-group
constexpr ops::Op kIamGroupOps[] = {
    {"list", "GET", "/identity/v1/accounts/{account}/iam-groups", false, "List IAM groups"},
    {"create", "POST", "/identity/v1/accounts/{account}/iam-groups", true, "Create an IAM group"},
    {"get", "GET", "/identity/v1/accounts/{account}/iam-groups/{group}", false, "Get an IAM group"},
    {"update", "PUT", "/identity/v1/accounts/{account}/iam-groups/{group}", true, "Update an IAM group"},
    {"delete", "DELETE", "/identity/v1/accounts/{account}/iam-groups/{group}", false, "Delete an IAM group"},
    {"members", "GET", "/identity/v1/accounts/{account}/iam-groups/{group}/members", false, "List IAM group members"},
    {"add-member", "POST", "/identity/v1/accounts/{account}/iam-groups/{group}/members", true,
     "Add a member to an IAM group"},
    {"remove-member", "DELETE", "/identity/v1/accounts/{account}/iam-groups/{group}/members/{user}", false,
     "Remove a member from an IAM group"},
    {"policies", "GET", "/identity/v1/accounts/{account}/iam-groups/{group}/policies", false,
     "List an IAM group's attached managed policies"},
    {"inline-policies", "GET", "/identity/v1/accounts/{account}/iam-groups/{group}/inline-policies", false,
     "List an IAM group's inline policies"},
};

// idc-user
constexpr ops::Op kIdcUserOps[] = {
    {"list", "GET", "/identity/v1/organizations/{org}/identity-center/users", false, "List Identity Center users"},
    {"create", "POST", "/identity/v1/organizations/{org}/identity-center/users", true,
     "Create an Identity Center user"},
    {"get", "GET", "/identity/v1/organizations/{org}/identity-center/users/{user}", false,
     "Get an Identity Center user"},
    {"update", "PUT", "/identity/v1/organizations/{org}/identity-center/users/{user}", true,
     "Update an Identity Center user"},
    {"delete", "DELETE", "/identity/v1/organizations/{org}/identity-center/users/{user}", false,
     "Delete an Identity Center user"},
    {"reset-password", "POST", "/identity/v1/organizations/{org}/identity-center/users/{user}/reset-password", false,
     "Reset an IdC user's password"},
    {"security", "GET", "/identity/v1/organizations/{org}/identity-center/users/{user}/security", false,
     "Get source-aware password and MFA administration state"},
    {"remove-mfa", "DELETE",
     "/identity/v1/organizations/{org}/identity-center/users/{user}/mfa-devices/{credential}", false,
     "Remove an IdC user's MFA device"},
    {"require-mfa-enrollment", "POST",
     "/identity/v1/organizations/{org}/identity-center/users/{user}/mfa-enrollment", true,
     "Require an Organization-approved MFA method at next sign-in"},
    {"disable", "POST", "/identity/v1/organizations/{org}/identity-center/users/{user}/disable", false,
     "Disable an IdC user"},
    {"enable", "POST", "/identity/v1/organizations/{org}/identity-center/users/{user}/enable", false,
     "Enable an IdC user"},
};

// inline-policy
constexpr ops::Op kInlinePolicyOps[] = {
    {"list", "GET", "/identity/v1/accounts/{account}/iam-inline-policies", false, "List inline policies"},
    {"create", "POST", "/identity/v1/accounts/{account}/iam-inline-policies", true,
     "Put an inline policy on a principal"},
    {"get", "GET", "/identity/v1/accounts/{account}/iam-inline-policies/{policy}", false, "Get an inline policy"},
    {"update", "PUT", "/identity/v1/accounts/{account}/iam-inline-policies/{policy}", true, "Update an inline policy"},
    {"delete", "DELETE", "/identity/v1/accounts/{account}/iam-inline-policies/{policy}", false,
     "Delete an inline policy"},
};

// ou-assignment
constexpr ops::Op kOuAssignmentOps[] = {
    {"list", "GET", "/identity/v1/organizations/{org}/ous/{ou}/assignments", false, "List OU assignments"},
    {"create", "POST", "/identity/v1/organizations/{org}/ous/{ou}/assignments", true, "Create an OU assignment"},
    {"delete", "DELETE", "/identity/v1/organizations/{org}/ous/{ou}/assignments/{assignment}", false,
     "Delete an OU assignment"},
};

// permission-boundary
constexpr ops::Op kPermissionBoundaryOps[] = {
    {"list", "GET", "/identity/v1/accounts/{account}/permission-boundaries", false, "List permission boundaries"},
    {"set", "POST", "/identity/v1/accounts/{account}/permission-boundaries", true,
     "Set a permission boundary on a principal"},
    {"get", "GET", "/identity/v1/accounts/{account}/permission-boundaries/{user}", false,
     "Get a principal's permission boundary"},
    {"delete", "DELETE", "/identity/v1/accounts/{account}/permission-boundaries/{user}", false,
     "Remove a principal's permission boundary"},
};

// permission-set
constexpr ops::Op kPermissionSetOps[] = {
    {"list", "GET", "/identity/v1/organizations/{org}/permission-sets", false, "List permission sets"},
    {"create", "POST", "/identity/v1/organizations/{org}/permission-sets", true, "Create a permission set"},
    {"managed-policies", "GET", "/identity/v1/organizations/{org}/permission-sets/managed-policies", false,
     "List available managed policies"},
    {"get", "GET", "/identity/v1/organizations/{org}/permission-sets/{ps}", false, "Get a permission set"},
    {"update", "PUT", "/identity/v1/organizations/{org}/permission-sets/{ps}", true, "Update a permission set"},
    {"delete", "DELETE", "/identity/v1/organizations/{org}/permission-sets/{ps}", false, "Delete a permission set"},
    {"policies", "GET", "/identity/v1/organizations/{org}/permission-sets/{ps}/policies", false,
     "List policies attached to a permission set"},
    {"attach-policy", "POST", "/identity/v1/organizations/{org}/permission-sets/{ps}/policies/{policy}", false,
     "Attach a managed policy to a permission set"},
    {"detach-policy", "DELETE", "/identity/v1/organizations/{org}/permission-sets/{ps}/policies/{policy}", false,
     "Detach a managed policy from a permission set"},
    {"add-customer-policy", "POST", "/identity/v1/permission-sets/{ps}/customer-policies", true,
     "Attach a customer-managed policy by name"},
    {"remove-customer-policy", "DELETE", "/identity/v1/permission-sets/{ps}/customer-policies/{name}", false,
     "Detach a customer-managed policy by name"},
};

// policy
constexpr ops::Op kPolicyOps[] = {
    {"create", "POST", "/identity/v1/accounts/{account}/iam-policies", true, "Create an IAM policy"},
    {"list", "GET", "/identity/v1/accounts/{account}/iam-policies", false, "List IAM policies"},
    {"get", "GET", "/identity/v1/accounts/{account}/iam-policies/{policy}", false, "Get an IAM policy"},
    {"update", "PUT", "/identity/v1/accounts/{account}/iam-policies/{policy}", true, "Update an IAM policy"},
    {"delete", "DELETE", "/identity/v1/accounts/{account}/iam-policies/{policy}", false, "Delete an IAM policy"},
    {"publish", "POST", "/identity/v1/accounts/{account}/iam-policies/{policy}/publish", false,
     "Publish an IAM policy version"},
    {"attachments", "GET", "/identity/v1/accounts/{account}/iam-policies/{policy}/attachments", false,
     "List policy attachments"},
    {"attach", "POST", "/identity/v1/accounts/{account}/iam-policies/{policy}/attachments", true,
     "Attach a policy to a principal"},
    {"detach", "DELETE", "/identity/v1/accounts/{account}/iam-policies/{policy}/attachments/{principal}", false,
     "Detach a policy from a principal"},
    {"versions", "GET", "/identity/v1/accounts/{account}/iam-policies/{policy}/versions", false,
     "List managed-policy versions"},
    {"version-get", "GET", "/identity/v1/accounts/{account}/iam-policies/{policy}/versions/{version}", false,
     "Get a managed-policy version"},
    {"version-delete", "DELETE", "/identity/v1/accounts/{account}/iam-policies/{policy}/versions/{version}", false,
     "Delete a managed-policy version"},
    {"set-default-version", "POST",
     "/identity/v1/accounts/{account}/iam-policies/{policy}/versions/{version}/set-default", false,
     "Set the default managed-policy version"},
};

// resource-policy
constexpr ops::Op kResourcePolicyOps[] = {
    {"list", "GET", "/identity/v1/accounts/{account}/resource-policies", false, "List resource policies"},
    {"create", "POST", "/identity/v1/accounts/{account}/resource-policies", true, "Create a resource policy"},
    {"get", "GET", "/identity/v1/accounts/{account}/resource-policies/{policy}", false, "Get a resource policy"},
    {"update", "PUT", "/identity/v1/accounts/{account}/resource-policies/{policy}", true, "Update a resource policy"},
    {"delete", "DELETE", "/identity/v1/accounts/{account}/resource-policies/{policy}", false,
     "Delete a resource policy"},
};

// role
constexpr ops::Op kRoleOps[] = {
    {"create", "POST", "/identity/v1/accounts/{account}/roles", true, "Create a role"},
    {"list", "GET", "/identity/v1/accounts/{account}/roles", false, "List roles"},
    {"get", "GET", "/identity/v1/accounts/{account}/roles/{role}", false, "Get a role"},
    {"update", "PUT", "/identity/v1/accounts/{account}/roles/{role}", true, "Update a role"},
    {"delete", "DELETE", "/identity/v1/accounts/{account}/roles/{role}", false, "Delete a role"},
    {"attach-policy", "POST", "/identity/v1/accounts/{account}/roles/{role}/policies", true,
     "Attach a policy to a role"},
    {"policies", "GET", "/identity/v1/accounts/{account}/roles/{role}/policies", false,
     "List policies attached to a role"},
    {"detach-policy", "DELETE", "/identity/v1/accounts/{account}/roles/{role}/policies/{policy}", false,
     "Detach a policy from a role"},
};

// root-credential
constexpr ops::Op kRootCredentialOps[] = {
    {"metadata", "GET", "/identity/v1/accounts/{account}/root-credential/metadata", false,
     "Get root-credential metadata"},
    {"audit", "GET", "/identity/v1/accounts/{account}/root-credential/audit", false, "Get root-credential audit trail"},
};

// self
constexpr ops::Op kSelfOps[] = {
    {"get", "GET", "/identity/v1/self", false, "Get the current human profile"},
    {"security", "GET", "/identity/v1/self/security", false, "Get the current human's effective security policy"},
    {"sessions", "GET", "/identity/v1/self/sessions", false, "List the current human's sessions"},
    {"contexts", "GET", "/identity/v1/contexts", false, "List the contexts the current human can act in"},
};

// service-user
constexpr ops::Op kServiceUserOps[] = {
    {"create", "POST", "/identity/v1/accounts/{account}/service-users", true, "Create a service user"},
    {"list", "GET", "/identity/v1/accounts/{account}/service-users", false, "List service users"},
    {"delete", "DELETE", "/identity/v1/accounts/{account}/service-users/{user}", false, "Delete a service user"},
};

// service-user-credential-policy
constexpr ops::Op kServiceUserCredentialPolicyOps[] = {
    {"get", "GET", "/identity/v1/accounts/{account}/service-user-credential-policy", false,
     "Get the account service-user credential policy"},
    {"update", "PUT", "/identity/v1/accounts/{account}/service-user-credential-policy", true,
     "Update the account service-user credential policy"},
};

// sts
constexpr ops::Op kStsOps[] = {
    {"assume-role", "POST", "/identity/v1/sts/assume-role", true, "Assume a role and mint temporary credentials"},
    {"get-session-token", "POST", "/identity/v1/sts/get-session-token", true, "Mint a temporary session token"},
    {"sessions", "GET", "/identity/v1/sts/sessions", false, "List active STS sessions"},
    {"revoke-session", "POST", "/identity/v1/sts/revoke-session", true, "Revoke a single STS session"},
    {"revoke-all-sessions", "POST", "/identity/v1/sts/revoke-all-sessions", false, "Revoke all STS sessions"},
};

// trust-policy
constexpr ops::Op kTrustPolicyOps[] = {
    {"list", "GET", "/identity/v1/accounts/{account}/trust-policies", false, "List role trust policies"},
    {"create", "POST", "/identity/v1/accounts/{account}/trust-policies", true, "Create a role trust policy"},
    {"delete", "DELETE", "/identity/v1/accounts/{account}/trust-policies/{policy}", false,
     "Delete a role trust policy"},
};

// workforce-invite
constexpr ops::Op kWorkforceInviteOps[] = {
    {"create", "POST", "/identity/v1/workforce-invites", true, "Create a workforce invite"},
    {"accept", "POST", "/identity/v1/workforce-invites/accept", true, "Accept a workforce invite"},
    {"inspect", "POST", "/identity/v1/workforce-invites/inspect", true, "Inspect a workforce invite token"},
    {"resend", "POST", "/identity/v1/workforce-invites/{invite}/resend", false, "Resend a workforce invite"},
};

// workload-identity
constexpr ops::Op kWorkloadIdentityOps[] = {
    {"create-federated", "POST", "/identity/v1/accounts/{account}/workload-identities/federated", true,
     "Register a federated workload identity"},
};

// Resource words must stay in strictly ascending order, as the static_assert below demands, so a
// new resource has to go in its sorted place or the build fails. Each operation array keeps its
// own source order, which is not alphabetical; credential, for example, opens with create. Similar
// words cover different scopes: group and assignment sit under /organizations/{org}, iam-group
// sits under /accounts/{account}, and ou-assignment sits under an OU of an org. Two permission-set
// rows address /identity/v1/permission-sets/{ps} with no {org} segment, and self's contexts row
// reaches /identity/v1/contexts outside /self.
constexpr ops::Resource kResources[] = {
    {"access-key", kAccessKeyOps},
    {"assignment", kAssignmentOps},
    {"authorize", kAuthorizeOps},
    {"credential", kCredentialOps},
    {"delegation", kDelegationOps},
    {"group", kGroupOps},
    {"iam-group", kIamGroupOps},
    {"idc-user", kIdcUserOps},
    {"inline-policy", kInlinePolicyOps},
    {"ou-assignment", kOuAssignmentOps},
    {"permission-boundary", kPermissionBoundaryOps},
    {"permission-set", kPermissionSetOps},
    {"policy", kPolicyOps},
    {"resource-policy", kResourcePolicyOps},
    {"role", kRoleOps},
    {"root-credential", kRootCredentialOps},
    {"self", kSelfOps},
    {"service-user", kServiceUserOps},
    {"service-user-credential-policy", kServiceUserCredentialPolicyOps},
    {"sts", kStsOps},
    {"trust-policy", kTrustPolicyOps},
    {"workforce-invite", kWorkforceInviteOps},
    {"workload-identity", kWorkloadIdentityOps},
};

// Runs ResourcesSorted during compilation on the rows as written. For example, placing sts ahead
// of self would test "sts" < "self", which is false because 't' is above 'e', and that stops the
// build. The next assertion checks the packed form instead.
static_assert(ResourcesSorted(kResources));
// Checked on the packed form, the rows the program reads.
static_assert(ops::ValidTables(ops::Packed<kResources>));

// The only resource-group row holds the kIdentity name, alias and short-help constants, the same
// packed list IdentityResources returns, and a final title string. Because both take
// ops::Packed<kResources>, a resource added to kResources appears through both accessors with no
// second edit.
constexpr ops::ResourceGroupTable kResourceGroups[] = {
    {kIdentityName, kIdentityAliases, kIdentityShortHelp, ops::Packed<kResources>, "ZELK Morix identity"},
};

}  // namespace

// Returns the packed rows validated above, whose content is fixed at compile time.
ops::ResourceList IdentityResources() { return ops::Packed<kResources>; }

// Returns a span over the one-row kResourceGroups array. The array has static storage, so the span
// stays valid for the rest of the run.
std::span<const ops::ResourceGroupTable> ResourceGroups() { return kResourceGroups; }

// End of the identity group resource tables.
// -----------------------------------------------------------------------------

}  // namespace zelk::morix
