#pragma once
// What the page may do: the content policy that every page file is served with, the one origin
// it may be shown from, and the few items of the view's own context menu that it keeps.
#include "shell/asset_table.h"

#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace mavrel::shell {

// The scheme and origin of the page.
inline constexpr std::string_view kScheme = "mavrel";
inline constexpr std::string_view kOrigin = "mavrel://app";

// The policy that every page file is served with: the page's own scripts (each script file of
// the table by its address, which the shell serves only from the table; app.js also by its digest)
// and style sheet, images only from data: addresses (the style sheet's icons), the long answers
// fetched from the page's own origin (shell/answer_pickup.h), nothing else loaded, no eval, no
// frames, no form sent anywhere. WebKitGTK does not match a digest against a
// script loaded from a file: the address is what lets the script run there.
std::string page_policy(const AssetTable& assets);

// Whether a URI belongs to the page's own origin.
bool is_local_page(const char* uri);

// The items of the view's context menu, as far as the page's policy tells them apart.
enum class MenuItem { Copy, Cut, Paste, PasteAsPlainText, Delete, SelectAll, Other };
// Where the menu was asked for.
struct MenuPlace {
  bool editable = false;   // in a text field
  bool selection = false;  // on selected text
};
// The items that the page's context menu keeps of those the view offers: none (no menu) but where
// text can be copied or edited; the clipboard's items there.
std::vector<MenuItem> page_menu_items(MenuPlace place, const std::vector<MenuItem>& offered);

// Keeps the view on the page: navigations away from the local origin and new windows refused, the
// context menu cut down to page_menu_items.
void keep_to_page(WebKitWebView* view);

}  // namespace mavrel::shell
