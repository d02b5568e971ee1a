#pragma once

#include "brands/brand_readout.h"

namespace kelvara {

/// The run steps of a brand whose replies decode one by one, without steps of their own:
/// Volvo by its profile, every other brand by the Renault decoder.
class DecoderReadout final : public BrandReadout {
public:
    explicit DecoderReadout(DiagnosticProfile profile) : m_profile(profile) {}

    Json decode(const ReadPlanEntry& read, const DoipReadResult& reply, std::size_t recordIndex) override;

private:
    DiagnosticProfile m_profile;
};

} // namespace kelvara
