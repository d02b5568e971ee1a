#pragma once

#include "localcloud/local_https_server.h"

namespace kelvara::test {

/// A self-signed certificate for 127.0.0.1, made for this run, for the local HTTPS services.
localcloud::ServerCertificate loopbackServerCertificate();

} // namespace kelvara::test
