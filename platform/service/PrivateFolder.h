#pragma once

// The folders the service makes files in by name (the control socket, the
// runtime state) must be folders no other user can write: in one they
// can, another user could take the name first, or swap what the service
// made for something of their own between two calls.

#include "Shared/Result.h"

#include <filesystem>
#include <string>

namespace tavro {

// checkPrivateFolder checks that `folder` is a folder owned by root or by
// this process's uid that neither its group nor others may write. While it
// does not exist yet, the folder above it that does, where the service
// will make it, is checked instead. `role` names the folder in the reason
// ("the control socket's folder").
Result<Done> checkPrivateFolder(const std::filesystem::path& folder, const std::string& role);

} // namespace tavro
