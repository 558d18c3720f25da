#pragma once
// The page's own origin (mavrel://app/): page files answered from a copy of the embedded table,
// each with the page's content policy, and the long answers that the page fetches once
// (shell/answer_pickup.h).
#include "shell/answer_pickup.h"
#include "shell/asset_table.h"

#include <memory>

typedef struct _WebKitWebContext WebKitWebContext;

namespace mavrel::shell {

// Registers the scheme in the context, serving the table's files and the answers kept in `pickup`,
// as a secure and local scheme.
void serve_page_files(WebKitWebContext* context, const AssetTable& assets, std::shared_ptr<AnswerPickup> pickup);

}  // namespace mavrel::shell
