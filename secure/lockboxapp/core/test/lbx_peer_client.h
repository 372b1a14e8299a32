// The secure world's peer client for the tests and benchmarks of
// lockboxapp: the one of the secure world's own tests.
#pragma once

#include "sw_peer_client.h"

namespace lbx_test {

using sw_test::bytes;
using sw_test::hex;
using sw_test::peer;
using sw_test::unhex;

}  // namespace lbx_test
