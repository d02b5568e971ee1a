// A UDS request's answer path: whatever frames arrive after a ReadDataByIdentifier is sent
// (acknowledgements, refusals, pending answers, answers for other addresses, the answer).

#include "doip_fuzz_client.h"
#include "core/error.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara;
    FuzzedDataProvider input(data, size);
    std::vector<QByteArray> frames;
    while (input.remaining_bytes() > 0 && frames.size() < 8) {
        // A frame type of the diagnostic range and a payload of the fuzzer's choice.
        const auto type = static_cast<std::uint16_t>(0x8001 + input.ConsumeIntegralInRange<int>(0, 2));
        const auto payload = input.ConsumeBytes<char>(input.ConsumeIntegralInRange<std::size_t>(0, 512));
        frames.push_back(
            encodeDoipFrame(type, QByteArrayView(payload.data(), static_cast<qsizetype>(payload.size())), 2));
    }
    // The connection gets the usual time-outs, since a loaded machine can take more than a millisecond to
    // activate routing; whatever the frames leave unanswered waits out the read's short deadline.
    fuzz::ConnectedClient connected;
    connected.onRequest = [&frames](test::FakeTlsChannel& channel, const QByteArray&) {
        for (const auto& frame : frames) {
            if (channel.handlers.onData) {
                channel.handlers.onData(frame);
            }
        }
    };
    try {
        (void)test::runSync(connected.client->readDid(0x1059, 0xF190, std::chrono::milliseconds(1)),
                            std::chrono::minutes(2));
    } catch (const Error&) {}
    return 0;
}
