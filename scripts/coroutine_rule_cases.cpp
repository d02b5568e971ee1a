// The cases of scripts/coroutine_rule.py --self-test: the check must find exactly the lines that end in
// "// finding" and nothing on the others. Never compiled into the program.
#include <QCoroTask>

#include <cstddef>
#include <utility>
#include <vector>

namespace coroutine_rule_cases {

struct Pair {
    int first = 0;
    int second = 0;
};

Pair makePair(int first, int second) {
    return Pair{first, second}; // a plain function may use braces
}

QCoro::Task<int> answer(int value) {
    co_return value;
}

QCoro::Task<int> awaitLocals(QCoro::Task<int> parameter) {
    auto named = answer(1);
    const int fromNamed = co_await named;
    auto moved = answer(2);
    const int fromMoved = co_await std::move(moved);
    const int fromParameter = co_await std::move(parameter);
    co_return fromNamed + fromMoved + fromParameter;
}

QCoro::Task<int> awaitTemporaries() {
    const int fromCall = co_await answer(1);                      // finding
    const int fromNested = co_await answer(makePair(1, 2).first); // finding
    co_return fromCall + fromNested;
}

struct Holder {
    QCoro::Task<int> pending = answer(1);
    QCoro::Task<int> awaitMember();
    QCoro::Task<int> awaitMovedMember();
    QCoro::Task<int> awaitMemberThroughReference();
};

QCoro::Task<int> Holder::awaitMember() {
    co_return co_await pending; // finding
}

QCoro::Task<int> Holder::awaitMovedMember() {
    co_return co_await std::move(pending); // finding
}

QCoro::Task<int> Holder::awaitMemberThroughReference() {
    auto& alias = pending;
    co_return co_await std::move(alias); // finding
}

template <typename T>
QCoro::Task<T> passOn(QCoro::Task<T> task) {
    co_return co_await std::move(task);
}

template <typename T>
QCoro::Task<T> awaitAnswer(T value) {
    co_return co_await answer(value); // finding
}

QCoro::Task<int> instantiateTemplates() {
    auto task = passOn(answer(1));
    const int passed = co_await std::move(task);
    auto answered = awaitAnswer(2);
    const int fromAnswer = co_await std::move(answered);
    co_return passed + fromAnswer;
}

QCoro::Task<Pair> bracedInitialisers() {
    const Pair parenthesised = makePair(1, 2);
    const Pair braced{1, 2};                               // finding
    const std::vector<int> list{3, 4};                     // finding
    const Pair designated = Pair{.first = 5, .second = 6}; // finding
    auto plainLambda = [] { return Pair{7, 8}; };
    auto coroutineLambda = []() -> QCoro::Task<Pair> { co_return Pair{9, 10}; }; // finding
    auto inLambda = coroutineLambda();
    const Pair fromLambda = co_await std::move(inLambda);
    const int sum = parenthesised.first + braced.first + list.front() + designated.first + plainLambda().first +
                    fromLambda.first;
    co_return Pair{sum, 0}; // finding
}

QCoro::Task<Pair> bracedReturn() {
    co_return {1, 2}; // finding
}

QCoro::Task<std::size_t> countOf(std::vector<int> values = {1, 2}) {
    co_return values.size();
}

QCoro::Task<std::size_t> bracedArgument() {
    auto task = countOf({1, 2, 3}); // finding
    co_return co_await std::move(task);
}

QCoro::Task<int> bracedCaptures() {
    auto bracedCapture = [pair = Pair{1, 2}] { return pair.first; };                 // finding
    auto listCapture = [values = std::vector<int>{3, 4}] { return values.front(); }; // finding
    auto parenthesisedCapture = [pair = makePair(5, 6)] { return pair.second; };
    auto nested = [] {
        auto inner = [pair = Pair{7, 8}] { return pair.first; }; // evaluated in a plain lambda
        return inner();
    };
    auto defaultArgument = [](Pair pair = Pair{9, 10}) { return pair.first; }; // evaluated by its caller
    co_return bracedCapture() + listCapture() + parenthesisedCapture() + nested() + defaultArgument();
}

int plainCaptures() {
    auto bracedCapture = [pair = Pair{1, 2}] { return pair.first; }; // a plain function may use braces
    return bracedCapture();
}

} // namespace coroutine_rule_cases
