#pragma once
// The application as the window shell takes it (shell::AppInfo), made of its identity
// (identity.h). Part of the program, which joins the application to the window (main.cpp), not of
// the app layer, which does not reach the shell; the window tests build the window with it too.
#include "app/identity.h"
#include "shell/shell.h"

#include <string>

namespace mavrel::app {

inline shell::AppInfo window_app() {
  namespace id = identity;
  shell::AppInfo app;
  app.product_name = id::product_name;
  app.version = id::version;
  app.identifier = id::identifier;
  app.package_name = id::package_name;
  app.authors = {std::string(id::author)};
  app.description = id::description();
  app.title = id::product_name;
  app.width = id::window_width;
  app.height = id::window_height;
  app.min_width = id::window_min_width;
  app.min_height = id::window_min_height;
  const auto* bg = id::window_background;
  app.background = {bg[0], bg[1], bg[2], bg[3]};
  return app;
}

}  // namespace mavrel::app
