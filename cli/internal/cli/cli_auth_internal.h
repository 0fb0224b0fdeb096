// The pieces of the configure and auth commands (cli_auth.cpp) that the
// package's own code and tests call one by one; the commands themselves
// are reached through cli.h.
#pragma once

#include <string_view>

#include "cli/internal/auth/store.h"
#include "cli/internal/cli/cli.h"

namespace zelk::cli {

int runAuthModes(Writer& out, Writer& err, bool json);
int runAuthLogin(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store, Reader& in);
int runAuthServiceUser(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store, Reader& in);
int runAuthWorkload(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store);
int runAuthStatus(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store);
int runAuthLogout(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store);

// Reports a credential just saved under name: its public part, read back
// from the store (JSON or text). 1 with nothing written when it cannot be
// read back.
int writeCredentialSaved(Writer& out, Writer& err, std::string_view path, bool json, const auth::Store& store,
                         std::string_view name);
bool writePublicCredential(Writer& out, const auth::PublicCredential& c);
int writeConfigureHelp(Writer& out, Writer& err);
int writeAuthHelp(Writer& out, Writer& err);

}  // namespace zelk::cli
