// Vehicle identification datagrams as discovery receives them from the network.

#include "fuzz_support.h"
#include "protocol/doip/doip_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kelvara::DoipClient::parseIdentification(kelvara::fuzz::bytes(data, size), "169.254.10.2", 13400);
    return 0;
}
