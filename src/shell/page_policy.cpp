#include "shell/page_policy.h"

#include "shell/shell.h"

#include <algorithm>

namespace mavrel::shell {

std::string page_policy(const AssetTable& assets) {
  std::string script = std::string(kOrigin) + "/app.js";
  if (!assets.script_digest.empty()) script += " " + std::string(assets.script_digest);
  return "default-src 'none'; script-src " + script + "; style-src " + std::string(kOrigin) +
         "/style.css; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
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

std::vector<WebKitContextMenuAction> page_menu_actions(unsigned hit_context,
                                                       const std::vector<WebKitContextMenuAction>& offered) {
  std::vector<WebKitContextMenuAction> kept;
  const bool editable = hit_context & WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE;
  const bool selection = hit_context & WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION;
  if (!editable && !selection) return kept;
  for (auto action : offered) {
    switch (action) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        kept.push_back(action);
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        if (editable) kept.push_back(action);
        break;
      default:
        break;
    }
  }
  return kept;
}

namespace {

// The page never leaves its own origin: every navigation elsewhere, and every new window, is
// refused, whoever asks for it.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_local_page(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The view's own menu offers navigation (Reload restarts the page in the middle of an upload):
// only the clipboard's items are left, in text fields and on selected text.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  std::vector<WebKitContextMenuAction> offered;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
    offered.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
  const auto kept = page_menu_actions(webkit_hit_test_result_get_context(hit), offered);
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (std::find(kept.begin(), kept.end(), webkit_context_menu_item_get_stock_action(item)) == kept.end())
      dropped.push_back(item);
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
