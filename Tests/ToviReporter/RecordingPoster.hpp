/*
 * A test HttpPoster that stores every request posted to it and answers from a queue set by script,
 * returning 200 once the queue is empty. Calling script again replaces the queue rather than
 * extending it. One mutex guards both lists, so post can run on another thread while the test
 * calls requests, which returns a copy.
 */
#pragma once

#include "ToviReporter/HttpPoster.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace tovi::reporter::testing {

// Records what is posted and answers from a script (then 200).
class RecordingPoster final : public HttpPoster {
public:
    HttpAnswer post(const HttpRequest& request) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (answers_.empty()) {
            return HttpAnswer{200};
        }
        const HttpAnswer answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    void script(std::vector<HttpAnswer> answers) {
        std::lock_guard lock(mutex_);
        answers_.assign(answers.begin(), answers.end());
    }

    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::deque<HttpAnswer> answers_;
};

} // namespace tovi::reporter::testing
