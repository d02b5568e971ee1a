#include "cloud/background_token_store.h"

#include "core/async.h"
#include "core/serial_chain.h"

namespace kelvara {
namespace {

constexpr const char* kTokenChain = "tokens";
constexpr const char* kNoAnswer = "The account's token store did not answer";

} // namespace

struct BackgroundTokenStore::Queue {
    std::shared_ptr<CognitoTokenStore> store;
    SaveFailed saveFailed;
    std::chrono::milliseconds limit;
    Clock& clock;
    SerialChain chain;
};

BackgroundTokenStore::BackgroundTokenStore(std::shared_ptr<CognitoTokenStore> store, SaveFailed saveFailed,
                                           std::chrono::milliseconds limit, Clock& clock)
    // The chain waits as long as a caller does: a job stuck behind a hung one fails unrun then.
    : m_queue(std::make_shared<Queue>(
          Queue{std::move(store), std::move(saveFailed), limit, clock, SerialChain(limit, clock)})) {}

BackgroundTokenStore::~BackgroundTokenStore() = default;

QCoro::Task<std::optional<CognitoStoredTokens>> BackgroundTokenStore::load() {
    const auto queue = m_queue;
    auto queued = queue->chain.run<std::optional<CognitoStoredTokens>>(
        kTokenChain, [store = queue->store] { return store->load(); });
    auto withTimeoutTask = withTimeout(std::move(queued), queue->limit, kNoAnswer, queue->clock);
    co_return co_await std::move(withTimeoutTask);
}

QCoro::Task<> BackgroundTokenStore::save(CognitoStoredTokens tokens) {
    detach(saveInOrder(m_queue, std::move(tokens)));
    co_return;
}

QCoro::Task<> BackgroundTokenStore::clear() {
    const auto queue = m_queue;
    auto queued = queue->chain.run<void>(kTokenChain, [store = queue->store] { return store->clear(); });
    auto withTimeoutTask = withTimeout(std::move(queued), queue->limit, kNoAnswer, queue->clock);
    co_await std::move(withTimeoutTask);
}

QCoro::Task<> BackgroundTokenStore::saveInOrder(std::shared_ptr<Queue> queue, CognitoStoredTokens tokens) {
    auto queued = queue->chain.run<void>(
        kTokenChain, [store = queue->store, tokens = std::move(tokens)] { return store->save(tokens); });
    auto bounded = withTimeout(std::move(queued), queue->limit, kNoAnswer, queue->clock);
    auto settledTask = settled(std::move(bounded));
    const Settled<void> saved = co_await std::move(settledTask);
    if (!saved && queue->saveFailed) {
        queue->saveFailed(saved.failure);
    }
}

} // namespace kelvara
