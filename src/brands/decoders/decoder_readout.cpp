#include "brands/decoders/decoder_readout.h"

#include "brands/decoders/renault_decoder.h"
#include "brands/decoders/volvo_decoder.h"

namespace kelvara {

Json DecoderReadout::decode(const ReadPlanEntry& read, const DoipReadResult& reply, std::size_t) {
    if (m_profile.brand() == "Volvo") {
        return VolvoDecoder::decodeDid(m_profile.profile(), read.didText, reply.data);
    }
    return RenaultDecoder::decodeDid(read.didText, reply.data);
}

} // namespace kelvara
