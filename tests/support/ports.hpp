// Loopback ports for the private servers of the tests.
#pragma once

namespace sitewarden::test {

// A loopback port nothing listens on at the moment of the call; 0 on failure.
int unusedPort();
// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool acceptsConnections(int port);

}  // namespace sitewarden::test
