#pragma once

#include "ToviReporter/HttpPoster.hpp"

#include <chrono>

namespace tovi::reporter {

// HTTP through libcurl. Nothing of libcurl's reaches the standard streams: answer bodies are discarded, no
// verbose output, no signals (time-outs need none), and only http and https are spoken.
class CurlPoster final : public HttpPoster {
public:
    explicit CurlPoster(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

    HttpAnswer post(const HttpRequest& request) override;

private:
    std::chrono::milliseconds timeout_;
};

} // namespace tovi::reporter
