// How the store reports what failed: every failure of an upload's file is a
// refusal the operator must be able to tell from the raw name field it
// follows on a shared terminal, so each is a line of its own on standard
// error, "upload refused: ", what failed and why.
#pragma once

namespace server {

// Reports the step `context` with errno's text; errno is kept.
void reportStoreFailure(const char *context);

} // namespace server
