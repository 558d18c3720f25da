#pragma once
// The page's own origin (mavrel://app/): page files answered from a copy of the embedded table,
// each with the page's content policy.
#include "shell/asset_table.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace mavrel::shell {

// Registers the scheme in the context, serving the table's files, as a secure and local scheme.
void serve_page_files(WebKitWebContext* context, const AssetTable& assets);

}  // namespace mavrel::shell
