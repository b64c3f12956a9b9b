// The hands-free AT engine against a gateway that sends anything, in pieces of any size, while the program
// answers, hangs up and asks for the call audio, and commands time out on a manual clock.
//
// The first byte sets our features (its two low bits) and the size of the pieces (the rest). In what
// follows, a zero byte and the byte after it are the program's doing (answer, hang up, ask for audio, five
// seconds pass, the link ends); every other byte is the gateway's.

#include "Platform/Dispatch/ManualExecutor.hpp"
#include "ToviHandsFree/AtEngine.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using namespace tovi;
using namespace tovi::handsfree;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    dispatch::ManualExecutor executor;
    const HandsFreeFeatures features{(data[0] & 1) != 0, (data[0] & 2) != 0};
    const std::size_t piece = 1 + (data[0] >> 2);
    bool finished = false;
    std::size_t sent = 0;
    auto engine = std::make_unique<AtEngine>(executor.makeQueue("main"), features,
                                             AtEngine::Handlers{
                                                 [&sent](std::string_view bytes) { sent += bytes.size(); },
                                                 [] {},
                                                 [&finished](int) { finished = true; },
                                                 [&finished](int) { finished = true; },
                                                 [](Indicator, int) {},
                                             });
    engine->start();
    std::string pending;
    const auto flush = [&] {
        for (std::size_t at = 0; at < pending.size() && !finished; at += piece) {
            engine->receive(std::string_view(pending).substr(at, piece));
            executor.runReady();
        }
        pending.clear();
    };
    for (std::size_t i = 1; i < size && !finished; ++i) {
        if (data[i] != 0) {
            pending.push_back(static_cast<char>(data[i]));
            continue;
        }
        flush();
        const std::uint8_t action = i + 1 < size ? data[++i] : 0;
        if (finished) {
            break;
        }
        switch (action % 5) {
        case 0:
            engine->answer();
            break;
        case 1:
            engine->hangUp();
            break;
        case 2:
            engine->requestAudio();
            break;
        case 3:
            executor.advance(AtEngine::commandTimeLimit);
            break;
        default:
            engine->closed(action % 2 == 0 ? 0 : -ECONNRESET);
            break;
        }
        executor.runReady();
    }
    flush();
    if (!finished) {
        executor.advance(AtEngine::commandTimeLimit * 20);
        executor.runReady();
    }
    // Whatever was done, no more than a bounded dialogue went out for it.
    if (sent > 1024 + size * 64) {
        __builtin_trap();
    }
    return 0;
}
