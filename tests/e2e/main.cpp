// The end-to-end tests' entry: each test process serves on port 3000 in a
// network of its own where it may, so the tests can run side by side and
// beside a `make run` on the host.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "e2e/private_network.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests starts no service and needs no network of its own.
  if (!testing::GTEST_FLAG(list_tests)) {
    e2e::PrivateNetwork network = e2e::enter_private_network();
    if (network.broken) {
      std::fprintf(stderr, "e2e: a network of its own, but no loopback in it: %s\n", network.why.c_str());
      return 1;
    }
    if (network.entered) {
      // The kernel's memory for TCP buffers is shared by every network of the
      // host. A test that leaves hundreds of answers unread would let each
      // socket's send buffer grow to 4 MiB, near the host's pressure mark,
      // and stall the tests beside it; in this test's own network the
      // buffers stay small.
      std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 262144\n";
    }
    if (!network.entered) {
      std::fprintf(stderr,
                   "e2e: on the host's network, so port 3000 must be free (%s; as root each test "
                   "process gets a network of its own)\n",
                   network.why.c_str());
    }
  }
  return RUN_ALL_TESTS();
}
