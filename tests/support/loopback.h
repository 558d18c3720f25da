#pragma once
// Test servers on 127.0.0.1.

namespace httplib {
class Server;
}

namespace mavrel::testing {

// Binds the server to a free port on 127.0.0.1 and returns it (0 or less: it could not). The
// server listens with a queue long enough for a client that opens many connections at once:
// cpp-httplib's own queue holds 5, and a burst beyond it loses connection requests that the
// client's system sends again only after a second or more.
int bind_loopback(httplib::Server& server);

}  // namespace mavrel::testing
