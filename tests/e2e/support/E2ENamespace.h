#pragma once
// True when the test process (and every process it starts) runs in a network namespace
// of its own with only loopback; false on the host's network.
bool E2EInPrivateNetwork();
