// A call a lower layer makes into a layer above it, which installs the function when the library
// loads. The lower layer names only the call, so it builds and is read without the layer above.
#pragma once

#include <atomic>
#include <type_traits>

template <typename Signature>
class Upcall;

template <typename R, typename... Args>
class Upcall<R(Args...)> {
public:
    using Fn = R (*)(Args...);

    constexpr Upcall() = default;
    void install(Fn fn) { fn_.store(fn); }
    bool installed() const { return fn_.load() != nullptr; }

    // Not installed: nothing happens and the result is R{} (0 for the 1/0 and 0/-1 calls).
    R operator()(Args... args) const {
        Fn fn = fn_.load();
        if constexpr (std::is_void_v<R>) {
            if (fn) fn(args...);
        } else {
            return fn ? fn(args...) : R{};
        }
    }

private:
    std::atomic<Fn> fn_{nullptr};
};
