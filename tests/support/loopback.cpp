#include "support/loopback.h"

#include <httplib.h>

#include <sys/socket.h>

#include <memory>

namespace mavrel::testing {

int bind_loopback(httplib::Server& server) {
  auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
  server.set_socket_options([listening](socket_t sock) {
    httplib::default_socket_options(sock);
    *listening = sock;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // Listening again on a listening socket only changes the length of its queue.
  if (port > 0 && *listening != INVALID_SOCKET && ::listen(*listening, SOMAXCONN) != 0) return -1;
  return port;
}

}  // namespace mavrel::testing
