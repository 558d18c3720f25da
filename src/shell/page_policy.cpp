/*
 * Holds the page to its own origin. page_policy writes the Content-Security-Policy text from the
 * asset table, is_local_page tests a URI against kScheme and the host app, and page_menu_items
 * decides which context-menu items survive. keep_to_page wires two WebKit signals to handlers that
 * apply the last two to every navigation and menu of the view; the handlers take no user data and
 * keep no state.
 */
#include "shell/page_policy.h"

#include "shell/answer_pickup.h"

#include <webkit2/webkit2.h>

#include <algorithm>

namespace mavrel::shell {

std::string page_policy(const AssetTable& assets) {
  // The page's script files (app.js and the modules it imports), each by its address.
  std::string script;
  for (const auto& row : assets.rows) {
    if (content_type_for(row.key) != "text/javascript") continue;
    if (!script.empty()) script += ' ';
    script += std::string(kOrigin) + std::string(row.key);
  }
  // The digest follows the addresses after a space; with no script rows and no digest, script-src
  // lists nothing.
  if (!assets.script_digest.empty()) script += " " + std::string(assets.script_digest);
  return "default-src 'none'; script-src " + script + "; style-src " + std::string(kOrigin) +
         "/style.css; img-src data:; connect-src " + std::string(kOrigin) +
         std::string(AnswerPickup::kPath) + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

bool is_local_page(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool local = scheme && host && kScheme == scheme && std::string_view(host) == "app" && g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return local;
}

std::vector<MenuItem> page_menu_items(MenuPlace place, const std::vector<MenuItem>& offered) {
  std::vector<MenuItem> kept;
  // Neither in a text field nor on a selection gives an empty list, which on_context_menu turns
  // into no menu.
  if (!place.editable && !place.selection) return kept;
  for (auto item : offered) {
    switch (item) {
      case MenuItem::Copy:
        kept.push_back(item);
        break;
      case MenuItem::Cut:
      case MenuItem::Paste:
      case MenuItem::PasteAsPlainText:
      case MenuItem::Delete:
      case MenuItem::SelectAll:
        // On selected text outside a field, an offer of Copy, SelectAll and Other keeps Copy only;
        // Other is never kept.
        if (place.editable) kept.push_back(item);
        break;
      case MenuItem::Other:
        break;
    }
  }
  return kept;
}

namespace {

// The page never leaves its own origin: every navigation elsewhere, and every new window, is
// refused, whoever asks for it.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Responses are left to WebKit's default handling; only navigation and new-window decisions are
  // judged.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A new-window request is ignored even for a local address, since only the navigation type may
  // pass.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_local_page(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

MenuItem menu_item(WebKitContextMenuItem* item) {
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return MenuItem::Copy;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return MenuItem::Cut;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return MenuItem::Paste;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return MenuItem::PasteAsPlainText;
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return MenuItem::Delete;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return MenuItem::SelectAll;
    default:
      return MenuItem::Other;
  }
}

// The view's own menu offers navigation (Reload restarts the page in the middle of an upload):
// only the clipboard's items are left, in text fields and on selected text.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  std::vector<MenuItem> offered;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
    offered.push_back(menu_item(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
  const unsigned context = webkit_hit_test_result_get_context(hit);
  const auto kept = page_menu_items({(context & WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE) != 0,
                                     (context & WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION) != 0},
                                    offered);
  // Removal waits for a second pass so that the menu's item list is not changed while it is
  // walked; items that map to Other, separators included, are never in kept and go.
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (std::find(kept.begin(), kept.end(), menu_item(item)) == kept.end()) dropped.push_back(item);
  }
  for (auto* item : dropped) webkit_context_menu_remove(menu, item);
  return kept.empty();  // TRUE: no menu at all
}

}  // namespace

void keep_to_page(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace mavrel::shell
