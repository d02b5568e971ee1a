#include "brands/brand_readout.h"

namespace kelvara {

QCoro::Task<BrandReadout::Next> BrandReadout::onReply(const ReadPlanEntry&, DoipReadResult&, std::size_t&) {
    co_return Next::read;
}

QCoro::Task<> BrandReadout::afterReads(const std::vector<ReadPlanEntry>&) {
    co_return;
}

QCoro::Task<> BrandReadout::finish(bool) {
    co_return;
}

} // namespace kelvara
