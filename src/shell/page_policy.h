#pragma once
// What the page may do: the content policy that every page file is served with, the one origin
// it may be shown from, and the few items of the view's own context menu that it keeps.
#include "shell/asset_table.h"

#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace mavrel::shell {

// The policy that every page file is served with: the page's own script (by its address, which
// the shell serves only from the embedded table, and by its digest) and style sheet, images only
// from data: addresses (the style sheet's icons), nothing else loaded, no eval, no frames, no form
// sent anywhere. WebKitGTK does not match a digest against a script loaded from a file: the
// address is what lets the script run there.
std::string page_policy(const AssetTable& assets);

// Whether a URI belongs to the page's own origin.
bool is_local_page(const char* uri);

// The items that the page's context menu keeps of those the view offers: none (no menu) but where
// text can be copied or edited; the clipboard's items there.
std::vector<WebKitContextMenuAction> page_menu_actions(unsigned hit_context,
                                                       const std::vector<WebKitContextMenuAction>& offered);

// Keeps the view on the page: navigations away from the local origin and new windows refused, the
// context menu cut down to page_menu_actions.
void keep_to_page(WebKitWebView* view);

}  // namespace mavrel::shell
