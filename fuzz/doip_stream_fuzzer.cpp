// The DoIP client's receive path, fed arbitrary bytes in arbitrary chunks once routing is active:
// headers, lengths, alive checks and the queue of unrequested frames.

#include "doip_fuzz_client.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    kelvara::fuzz::ConnectedClient connected;
    while (input.remaining_bytes() > 0 && connected.client->isActive()) {
        const auto chunk = input.ConsumeBytes<char>(input.ConsumeIntegralInRange<std::size_t>(1, 4096));
        connected.channel->handlers.onData(QByteArray(chunk.data(), static_cast<qsizetype>(chunk.size())));
    }
    return 0;
}
