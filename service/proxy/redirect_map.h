// The service's one view of the redirect map (see common/lsp_socks.h), shared
// by the sessions and the quarantine release: opened on first use with the
// group CORVANE_LSP_GROUP names (else the service's own). A map that fails its
// checks is refused once with a log line; writes are then ignored.
//
// Threads: any thread; entries are single 32-bit stores.
#pragma once

#include "common/lsp_socks.h"

TLspSocks& RedirectMap();
